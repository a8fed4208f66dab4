// The damped least-squares solve on toy problems with known minima, against
// SciPy's least_squares (lm_reference.py), and its edge cases on small
// scripted evaluation sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <cstring>
#include <map>
#include <numbers>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fit/lm_kernels.h"
#include "fit/lm_solver.h"
#include "fit/schur_solve.h"
#include "od/solver_knobs.h"
#include "support/command_output.h"
#include "text/fault.h"

namespace korvanis::fit::lm_test {
namespace {

using Cx = std::complex<double>;
constexpr double kComplexStep = 1e-30;

const std::map<std::string, std::vector<double>>& scipy_reference() {
  static const auto table = [] {
    std::map<std::string, std::vector<double>> t;
    std::istringstream lines(testing::python_output("tests/fit/lm_reference.py"));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream s(line);
      std::string name, token;
      s >> name;
      while (s >> token) t[name].push_back(std::strtod(token.c_str(), nullptr));
    }
    return t;
  }();
  return table;
}

const std::vector<double>& table(const std::string& name) { return scipy_reference().at(name); }

template <std::size_t N>
math::Vector<N> ref_vector(const std::string& name) {
  const auto& v = table(name);
  EXPECT_EQ(v.size(), N) << name;
  math::Vector<N> out{};
  std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
  return out;
}

// A residual model r(p) over the full parameters p = reference + x, written
// once for doubles and complex numbers; the Jacobian comes by complex step, so
// it is exact to rounding.
template <std::size_t N>
struct Model {
  std::function<std::vector<Cx>(const std::array<Cx, N>&)> residuals;
  math::Vector<N> reference{};
};

// An exact evaluation source over a model. Hooks let a test script failures.
template <std::size_t N>
class ModelSource : public EvaluationSource<N> {
 public:
  explicit ModelSource(Model<N> model) : model_(std::move(model)) {}

  std::expected<FitAssembly<N>, AssemblyError> assemble_at(const math::Vector<N>& x) override {
    if (serve_linearised && !base_.system.rows.empty() && (always_serve || x != committed_)) {
      served_ = true;
      last_ = linearised(x);
      return last_;
    }
    served_ = false;
    auto a = exact(x);
    base_x_ = x;
    base_ = a;
    last_ = a;
    return a;
  }

  // The exact assembly at x.
  FitAssembly<N> exact(const math::Vector<N>& x) {
    ++assemblies;
    if (throw_on_assemble_after && assemblies > *throw_on_assemble_after) throw std::runtime_error("model exploded");
    std::array<Cx, N> p{};
    for (std::size_t j = 0; j < N; ++j) p[j] = model_.reference[j] + x[j];
    const std::vector<Cx> r0 = model_.residuals(p);
    FitAssembly<N> a;
    a.system.rows.assign(r0.size(), math::Vector<N>{});
    for (std::size_t j = 0; j < N; ++j) {
      std::array<Cx, N> q = p;
      q[j] += Cx(0.0, kComplexStep);
      const std::vector<Cx> rj = model_.residuals(q);
      for (std::size_t i = 0; i < rj.size(); ++i) a.system.rows[i][j] = rj[i].imag() / kComplexStep;
    }
    for (std::size_t i = 0; i < r0.size(); ++i) {
      const double r = r0[i].real();
      a.system.rhs.push_back(-r);
      a.data_cost += r * r;
      for (std::size_t j = 0; j < N; ++j) {
        a.gradient[j] -= a.system.rows[i][j] * r;
        for (std::size_t k = 0; k < N; ++k) a.normal[j * N + k] += a.system.rows[i][j] * a.system.rows[i][k];
      }
    }
    return a;
  }

  // The linearisation about the last exact point, as a cache would serve it.
  FitAssembly<N> linearised(const math::Vector<N>& x) const {
    FitAssembly<N> a = base_;
    a.data_cost = 0.0;
    a.gradient = {};
    for (std::size_t i = 0; i < a.system.rows.size(); ++i) {
      double r = -base_.system.rhs[i];
      for (std::size_t j = 0; j < N; ++j) r += a.system.rows[i][j] * (x[j] - base_x_[j]);
      a.system.rhs[i] = -r;
      a.data_cost += r * r;
      for (std::size_t j = 0; j < N; ++j) a.gradient[j] -= a.system.rows[i][j] * r;
    }
    return a;
  }
  bool last_assembly_served() const override { return served_; }

  std::expected<StagedTrial, DetermineError> stage_trial(const math::Vector<N>& x) override {
    trials.push_back(x);
    if (stage_error) return std::unexpected(*stage_error);
    staged_ = true;
    if (stage_nan) return StagedTrial{std::nan(""), 0.0};
    if (serve_linearised) return StagedTrial{linearised(x).data_cost, stage_allowance};
    std::array<Cx, N> p{};
    for (std::size_t j = 0; j < N; ++j) p[j] = model_.reference[j] + x[j];
    double chi2 = 0.0;
    for (const Cx& r : model_.residuals(p)) chi2 += r.real() * r.real();
    return StagedTrial{chi2, stage_allowance};
  }
  bool holds_staged() const override { return staged_; }
  void discard_staged() override { staged_ = false; }
  void on_step_accepted(const math::Vector<N>& x) override {
    staged_ = false;
    committed_ = x;
    committed_cost_ = last_.data_cost;
    has_committed_ = true;
  }
  bool has_committed_payload() const override { return has_committed_; }

  // d²r(p + t·v)/dt² at t = 0: the central difference of complex-step
  // directional derivatives (exact for residuals quadratic in p).
  std::optional<std::vector<double>> second_directional_derivative(const math::Vector<N>& x,
                                                                   const math::Vector<N>& v) override {
    if (!second_derivatives) return std::nullopt;
    ++second_derivative_calls;
    const double h = 1e-3;
    const auto slope = [&](double t) {
      std::array<Cx, N> p{};
      for (std::size_t j = 0; j < N; ++j) p[j] = Cx(model_.reference[j] + x[j] + t * v[j], kComplexStep * v[j]);
      std::vector<double> out;
      for (const Cx& r : model_.residuals(p)) out.push_back(r.imag() / kComplexStep);
      return out;
    };
    std::vector<double> plus = slope(h);
    const std::vector<double> minus = slope(-h);
    for (std::size_t i = 0; i < plus.size(); ++i) plus[i] = (plus[i] - minus[i]) / (2.0 * h);
    if (second_derivative_extra) plus.push_back(0.0);
    return plus;
  }
  std::vector<double> committed_optical_chi2() const override { return {committed_cost_}; }

  int assemblies = 0;  // exact ones
  std::vector<math::Vector<N>> trials;  // every staged point, in order
  bool serve_linearised = false;
  bool second_derivatives = false;
  bool second_derivative_extra = false;  // one entry too many
  int second_derivative_calls = 0;
  bool always_serve = false;
  std::optional<int> throw_on_assemble_after;
  std::optional<DetermineError> stage_error;
  bool stage_nan = false;
  double stage_allowance = 0.0;  // reported with every staged chi-square

  math::Vector<N> committed_{};
  double committed_cost_ = 0.0;

 private:
  Model<N> model_;
  FitAssembly<N> last_;
  FitAssembly<N> base_;
  math::Vector<N> base_x_{};
  bool served_ = false;
  bool staged_ = false;
  bool has_committed_ = false;
};

template <std::size_t N>
LmInputs<N> inputs_for(const math::Vector<N>& reference) {
  LmInputs<N> in;
  in.config.gtol = 1e-12;
  in.config.qtol = 1e-16;
  in.config.ftol = 0.0;  // the cost test would stop within 1e-7 of the minimum
  in.r_ref = {reference[0], reference[1], reference[2]};
  in.v_ref = {reference[3], reference[4], reference[5]};
  in.layout.width = N;
  in.n_optical = 100;
  return in;
}

template <std::size_t N>
void expect_matches_scipy(const LmSolution<N>& sol, const math::Vector<N>& reference, const std::string& name,
                          bool covariance = true) {
  const auto want_min = ref_vector<N>(name + "_min");
  const auto want_cov = ref_vector<N * N>(name + "_cov");
  for (std::size_t i = 0; i < N; ++i) {
    const double sigma = std::sqrt(want_cov[i * N + i]);
    EXPECT_NEAR(reference[i] + sol.x[i], want_min[i], 1e-8 * std::max(std::fabs(want_min[i]), sigma))
        << name << " parameter " << i;
  }
  for (std::size_t i = 0; i < N && covariance; ++i) {
    for (std::size_t j = 0; j < N; ++j) {
      const double scale = std::sqrt(want_cov[i * N + i] * want_cov[j * N + j]);
      EXPECT_NEAR(sol.covariance[i * N + j], want_cov[i * N + j], 1e-8 * scale) << name << " covariance " << i << "," << j;
    }
  }
}

Model<6> rosenbrock() {
  Model<6> m;
  m.reference = ref_vector<6>("rosen_start");
  m.residuals = [](const std::array<Cx, 6>& p) {
    std::vector<Cx> r;
    for (std::size_t k = 0; k < 3; ++k) {
      r.push_back(10.0 * (p[2 * k + 1] - p[2 * k] * p[2 * k]));
      r.push_back(1.0 - p[2 * k]);
    }
    r.push_back(0.5 * (p[0] + p[2] + p[4] - 1.0));
    r.push_back(0.3 * (p[1] - p[3]));
    return r;
  };
  return m;
}

// atan2 whose derivative rides in the imaginary part.
Cx atan2_cx(Cx y, Cx x) {
  return {std::atan2(y.real(), x.real()), (x.real() * y.imag() - y.real() * x.imag()) / std::norm(Cx(x.real(), y.real()))};
}

// Heliocentric two-body motion by Kepler's equation in ΔE with the f and g
// functions (Danby 1988, ch. 6.8); the Earth on a circle of 1 AU.
std::array<Cx, 3> two_body_position(const std::array<Cx, 6>& s, double dt) {
  constexpr double gm = 0.01720209895 * 0.01720209895;
  const Cx r0 = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
  const Cx v2 = s[3] * s[3] + s[4] * s[4] + s[5] * s[5];
  const Cx a = 1.0 / (2.0 / r0 - v2 / gm);
  const Cx n = std::sqrt(gm / (a * a * a));
  const Cx s0 = (s[0] * s[3] + s[1] * s[4] + s[2] * s[5]) / std::sqrt(gm * a);
  const Cx c0 = 1.0 - r0 / a;
  Cx de = n * dt;
  for (int it = 0; it < 50; ++it) {
    const Cx f = de - c0 * std::sin(de) + s0 * (1.0 - std::cos(de)) - n * dt;
    const Cx fp = 1.0 - c0 * std::cos(de) + s0 * std::sin(de);
    const Cx step = f / fp;
    de -= step;
    if (std::fabs(step.real()) < 1e-15 && std::fabs(step.imag()) < 1e-300) break;
  }
  const Cx ff = 1.0 - a / r0 * (1.0 - std::cos(de));
  const Cx gg = dt + (std::sin(de) - de) / n;
  return {ff * s[0] + gg * s[3], ff * s[1] + gg * s[4], ff * s[2] + gg * s[5]};
}

// Whitened (predicted − observed) angle pairs of the observations named
// `data` ("twobody" or "schur").
Model<6> two_body(const std::string& data = "twobody") {
  Model<6> m;
  m.reference = ref_vector<6>("twobody_start");
  m.residuals = [data](const std::array<Cx, 6>& s) {
    const auto& t = table("twobody_t");
    const auto& ra_o = table(data + "_ra");
    const auto& dec_o = table(data + "_dec");
    const double sigma = table("twobody_sigma")[0];
    std::vector<Cx> r;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const auto pos = two_body_position(s, t[i]);
      const double w = 2.0 * std::numbers::pi / 365.25;
      const std::array<Cx, 3> rho{pos[0] - std::cos(w * t[i]), pos[1] - std::sin(w * t[i]), pos[2]};
      const Cx ra = atan2_cx(rho[1], rho[0]);
      const Cx dec = std::asin(rho[2] / std::sqrt(rho[0] * rho[0] + rho[1] * rho[1] + rho[2] * rho[2]));
      Cx d = ra - ra_o[i];
      d -= 2.0 * std::numbers::pi * std::round(d.real() / (2.0 * std::numbers::pi));
      r.push_back(d * std::cos(dec_o[i]) / sigma);
      r.push_back((dec - dec_o[i]) / sigma);
    }
    return r;
  };
  return m;
}

Model<7> rank_deficient() {
  Model<7> m;
  m.reference = ref_vector<7>("rankdef_ref");
  m.residuals = [](const std::array<Cx, 7>& p) {
    const auto& a = table("rankdef_A");
    const auto& y = table("rankdef_y");
    std::vector<Cx> r;
    for (std::size_t i = 0; i < y.size(); ++i) {
      Cx v = -y[i];
      for (std::size_t j = 0; j < 7; ++j) v += a[i * 7 + j] * p[j];
      r.push_back(v);
    }
    return r;
  };
  return m;
}

// A linear model r = x − t with its minimum at t.
Model<6> shifted(const math::Vector<6>& target, double scale = 1.0) {
  Model<6> m;
  m.reference = {1, 0, 0, 0, 0.01, 0};
  m.residuals = [target, scale](const std::array<Cx, 6>& p) {
    std::vector<Cx> r;
    const math::Vector<6> ref{1, 0, 0, 0, 0.01, 0};
    for (std::size_t j = 0; j < 6; ++j) r.push_back(scale * (p[j] - ref[j] - target[j]));
    return r;
  };
  return m;
}

TEST(LmSolve, RosenbrockAgreesWithScipy) {
  ModelSource<6> source(rosenbrock());
  const auto in = inputs_for<6>(ref_vector<6>("rosen_start"));
  const auto sol = lm_solve<6>(source, in);
  ASSERT_TRUE(sol.has_value()) << sol.error().to_string();
  EXPECT_TRUE(sol->converged) << sol->stop.to_string();
  expect_matches_scipy<6>(*sol, ref_vector<6>("rosen_start"), "rosen");
  // The delivered point is the evaluated one: its cost is the committed cost.
  EXPECT_EQ(sol->cost, source.committed_cost_);
  for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ(sol->x[j], source.committed_[j]);
}

TEST(LmSolve, TwoBodyOrbitFromAnglesAgreesWithScipy) {
  ModelSource<6> source(two_body());
  auto in = inputs_for<6>(ref_vector<6>("twobody_start"));
  in.n_optical = table("twobody_t").size();
  const auto sol = lm_solve<6>(source, in);
  ASSERT_TRUE(sol.has_value()) << sol.error().to_string();
  EXPECT_TRUE(sol->converged) << sol->stop.to_string();
  expect_matches_scipy<6>(*sol, ref_vector<6>("twobody_start"), "twobody");
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sol->position[i], in.r_ref[i] + sol->x[i]);
    EXPECT_EQ(sol->velocity[i], in.v_ref[i] + sol->x[3 + i]);
  }
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ(sol->state_covariance[i * 6 + j], sol->covariance[i * 6 + j]);
  }
}

TEST(LmSolve, RankDeficientProblemIsHeldByThePrior) {
  const auto reference = ref_vector<7>("rankdef_ref");
  ModelSource<7> source(rank_deficient());
  auto in = inputs_for<7>(reference);
  OrbitPrior<7> prior;
  prior.precision[6 * 7 + 6] = table("rankdef_prior")[0];
  in.prior = &prior;
  in.layout.amrat_slot = 6;
  in.base.amrat = 10.0;
  const auto sol = lm_solve<7>(source, in);
  ASSERT_TRUE(sol.has_value()) << sol.error().to_string();
  EXPECT_TRUE(sol->converged) << sol->stop.to_string();
  expect_matches_scipy<7>(*sol, reference, "rankdef");
  EXPECT_EQ(sol->parameters.amrat, 10.0 + sol->x[6]);

  // Without the prior the two equal columns leave the normal matrix singular.
  in.prior = nullptr;
  ModelSource<7> bare(rank_deficient());
  const auto singular = lm_solve<7>(bare, in);
  ASSERT_FALSE(singular.has_value());
  EXPECT_TRUE(std::holds_alternative<DetermineError::SingularNormalMatrix>(singular.error().kind))
      << singular.error().debug();
}

TEST(LmKernels, ReusedRowFactorGivesBitIdenticalSteps) {
  ModelSource<6> source(two_body());
  const auto a = source.assemble_at(math::Vector<6>{});
  ASSERT_TRUE(a.has_value());
  math::Vector<6> d{};
  const double max_d = update_scaling<6>(d, a->normal);
  const TriangularFactor<6> once = factor_rows<6>(a->system, d, max_d);
  for (const double mu : {0.0, 1e-9, 1e-3, 1.0, 7.5e4, 1e30}) {
    const auto reused = damped_step_from_factor<6>(once, d, max_d, mu);
    const auto fresh = qr_damped_step<6>(a->system, d, max_d, mu);
    ASSERT_EQ(reused.has_value(), fresh.has_value()) << mu;
    if (reused) {
      EXPECT_EQ(std::memcmp(reused->data(), fresh->data(), sizeof(*reused)), 0) << mu;
    }
  }
}

TEST(LmSolve, ServedEvaluationsAreRefreshedBeforeDelivery) {
  // Every trial and every assembly away from the last exact point comes from
  // a linearisation; the solve must still end on an exact evaluation at the
  // very point it delivers, at SciPy's minimum.
  ModelSource<6> source(two_body());
  source.serve_linearised = true;
  auto in = inputs_for<6>(ref_vector<6>("twobody_start"));
  const auto sol = lm_solve<6>(source, in);
  ASSERT_TRUE(sol.has_value()) << sol.error().to_string();
  EXPECT_TRUE(sol->converged);
  EXPECT_FALSE(source.last_assembly_served());
  EXPECT_GT(source.assemblies, 1);
  expect_matches_scipy<6>(*sol, ref_vector<6>("twobody_start"), "twobody");
  const FitAssembly<6> at_delivered = source.exact(sol->x);
  EXPECT_EQ(sol->cost, at_delivered.data_cost);

  // A cache that keeps serving even the refresh is a broken contract.
  ModelSource<6> stuck(two_body());
  stuck.serve_linearised = true;
  stuck.always_serve = true;
  const auto refused = lm_solve<6>(stuck, in);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string().find("solver contract violation (internal bug): "), 0u) << refused.error().to_string();
  EXPECT_NE(refused.error().to_string().find("InexactAssemblyPersisted"), std::string::npos);
}

TEST(LmSolve, GeodesicAccelerationAtWidthSix) {
  ModelSource<6> source(rosenbrock());
  source.second_derivatives = true;
  const auto in = inputs_for<6>(ref_vector<6>("rosen_start"));
  ::setenv("TAMBOREL_ACCEL_PROBE", "", 1);
  ::testing::internal::CaptureStderr();
  const auto sol = lm_solve<6>(source, in);
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ::unsetenv("TAMBOREL_ACCEL_PROBE");
  ASSERT_TRUE(sol.has_value()) << sol.error().to_string();
  EXPECT_TRUE(sol->converged);
  expect_matches_scipy<6>(*sol, ref_vector<6>("rosen_start"), "rosen", false);
  ASSERT_GT(source.second_derivative_calls, 0);
  const std::string first = diagnostics.substr(0, diagnostics.find('\n'));
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(      ACCEL it=1 mu=[1-9]\.\d{3}e-?[1-9]\d* v=[1-9]\.\d{4}e-?\d+ )"
                                                 R"(a=\d\.\d{4}e-?\d+ ratio=\d+\.\d{3} verdict=(APPLY|VETO))")))
      << first;
  EXPECT_EQ(static_cast<int>(std::count(diagnostics.begin(), diagnostics.end(), '\n')), source.second_derivative_calls);

  // A derivative vector whose length is not the row count ends the solve.
  ModelSource<6> wrong(rosenbrock());
  wrong.second_derivatives = true;
  wrong.second_derivative_extra = true;
  const auto refused = lm_solve<6>(wrong, in);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("DimensionMismatch { iteration: 1, residuals: 9, jacobian: 8 }"),
            std::string::npos)
      << refused.error().to_string();
}

TEST(LmSolve, StalledFitIsDeliveredOnlyWithOpticalDegreesOfFreedom) {
  // At the minimum with every test off, each trial fails until the damping
  // passes its ceiling; the fit is delivered when 2n > N and the reduced
  // chi-squares meet the gate.
  struct Case {
    std::uint64_t n_optical;
    bool delivered;
  };
  for (const Case& c : {Case{4, true}, Case{3, false}}) {
    ModelSource<6> source(shifted({}));
    auto in = inputs_for<6>({1, 0, 0, 0, 0.01, 0});
    in.config.gtol = 0.0;
    in.config.qtol = 0.0;
    in.n_optical = c.n_optical;
    const auto sol = lm_solve<6>(source, in);
    ASSERT_TRUE(sol.has_value()) << sol.error().to_string();
    EXPECT_EQ(sol->converged, c.delivered);
    EXPECT_EQ(sol->update_norm, c.delivered ? 0.0 : INFINITY);
    if (c.delivered) {
      EXPECT_TRUE(std::holds_alternative<StopReason::StalledDelivered>(sol->stop.kind));
      ASSERT_TRUE(sol->underlying_stop.has_value());
      EXPECT_EQ(sol->underlying_stop->to_string().substr(0, 17), "damping exhausted");
      EXPECT_EQ(sol->stalled_gate, 3.0);
    } else {
      EXPECT_EQ(sol->stop.to_string().substr(0, 17), "damping exhausted");
    }
  }
}

// The stall gate holds both reduced chi-squares, the whole one over every
// row and the optical one over the optical rows: either above it alone keeps
// the fit undelivered. Six residuals x − ref fit exactly and one more stays
// at 2, so the cost is 4 at the minimum; the optical share of it is set.
TEST(LmSolve, StalledFitMeetsTheGateOnBothReducedChiSquares) {
  class SharedSource : public ModelSource<6> {
   public:
    SharedSource(Model<6> m, double share) : ModelSource<6>(std::move(m)), share_(share) {}
    std::vector<double> committed_optical_chi2() const override {
      return {share_ * ModelSource<6>::committed_optical_chi2()[0]};
    }

   private:
    double share_;
  };
  Model<6> m = shifted({});
  const auto exact = m.residuals;
  m.residuals = [exact](const std::array<Cx, 6>& p) {
    std::vector<Cx> r = exact(p);
    r.push_back(Cx(2.0));
    return r;
  };
  struct Case {
    std::uint64_t n_radar;
    double share, gate;
    bool delivered;
    double whole, optical;  // 4 / (2·4 + n_radar − 6), share · 4 / (2·4 − 6)
  };
  const Case cases[] = {
      {0, 1.0, 2.0, true, 2.0, 2.0},     {0, 1.0, 1.99, false, 2.0, 2.0},   // both at the gate, both above
      {2, 1.0, 1.5, false, 1.0, 2.0},    {2, 1.0, 2.0, true, 1.0, 2.0},     // the optical one alone above
      {0, 0.25, 1.5, false, 2.0, 0.5},   {0, 0.25, 2.0, true, 2.0, 0.5},    // the whole one alone above
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "radar " << c.n_radar << " share " << c.share << " gate " << c.gate);
    SharedSource source(m, c.share);
    auto in = inputs_for<6>({1, 0, 0, 0, 0.01, 0});
    in.config.gtol = 0.0;
    in.config.qtol = 0.0;
    in.n_optical = 4;
    in.n_radar = c.n_radar;
    in.stall_gate = c.gate;
    const auto sol = lm_solve<6>(source, in);
    ASSERT_TRUE(sol.has_value()) << sol.error().to_string();
    EXPECT_EQ(sol->converged, c.delivered);
    EXPECT_EQ(std::holds_alternative<StopReason::StalledDelivered>(sol->stop.kind), c.delivered);
    if (c.delivered) {
      EXPECT_NEAR(sol->stalled_reduced_chi2, c.whole, 1e-12);
      EXPECT_NEAR(sol->stalled_optical_reduced_chi2, c.optical, 1e-12);
      EXPECT_EQ(sol->stalled_gate, c.gate);
    }
  }
}

// The two-body fit seen by the Schur solve: observation i comes from station
// i mod 2, whose RA and Dec biases are nuisance columns 2s and 2s + 1; column
// 4 is a modelled station without observations.
class TwoStationSource : public SchurSource<6> {
 public:
  std::expected<std::vector<SchurObservation<6>>, DetermineError> evaluate(const math::Vector<6>& x) override {
    ++evaluations;
    last_x = x;
    std::array<Cx, 6> p{};
    for (std::size_t j = 0; j < 6; ++j) p[j] = model_.reference[j] + x[j];
    const std::vector<Cx> r0 = model_.residuals(p);
    std::vector<SchurObservation<6>> out(r0.size() / 2);
    for (std::size_t j = 0; j < 6; ++j) {
      std::array<Cx, 6> q = p;
      q[j] += Cx(0.0, kComplexStep);
      const std::vector<Cx> rj = model_.residuals(q);
      for (std::size_t i = 0; i < out.size(); ++i) {
        out[i].j[j] = rj[2 * i].imag() / kComplexStep;
        out[i].j[6 + j] = rj[2 * i + 1].imag() / kComplexStep;
      }
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
      SchurObservation<6>& o = out[i];
      o.r = {-r0[2 * i].real(), -r0[2 * i + 1].real()};
      o.w = {1, 0, 0, 1};
      o.chi2 = o.r[0] * o.r[0] + o.r[1] * o.r[1];
      const std::uint64_t station = i % 2;
      o.partials = {{2 * station, 1.0, 0.0}, {2 * station + 1, 0.0, 1.0}};
    }
    return out;
  }
  int evaluations = 0;
  math::Vector<6> last_x{};

 private:
  Model<6> model_ = two_body("schur");
};

// The bias prior's precision of the two-station problem, and its blocks: one
// RA/Dec pair per station and a third modelled bias no observation sees.
double schur_bias_precision() { return 1.0 / std::pow(table("schur_prior_sigma")[0], 2); }

SchurNuisanceBlock two_station_block() {
  const double prior = schur_bias_precision();
  return SchurNuisanceBlock{{2, 2, 1}, {{prior, 0, 0, prior}, {prior, 0, 0, prior}, {prior}}};
}

TEST(NuisanceBlockSolve, AgreesWithScipyJointFitAndDeliversTheEvaluatedPoint) {
  const double prior = schur_bias_precision();
  const SchurNuisanceBlock block = two_station_block();
  auto in = inputs_for<6>(ref_vector<6>("twobody_start"));
  in.config.qtol = 1e-20;
  TwoStationSource source;
  const auto got = nuisance_block_solve<6>(source, block, in, {});
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  const LmSolution<6>& sol = got->solution;
  EXPECT_TRUE(sol.converged);
  EXPECT_TRUE(std::holds_alternative<StopReason::SchurStepTolerance>(sol.stop.kind));
  // The last evaluation is at the delivered point, after the last step: one
  // at the start, one per trial (the converging undamped step needs none)
  // and one at the end.
  for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ(source.last_x[j], sol.x[j]);
  EXPECT_EQ(source.evaluations, static_cast<int>(sol.accepted_moves + sol.rejected_trials) + 1);

  const auto want = ref_vector<121>("schur_cov");
  const auto want_min = ref_vector<11>("schur_min");
  const auto start = ref_vector<6>("twobody_start");
  for (std::size_t i = 0; i < 11; ++i) {
    const double sigma = std::sqrt(want[i * 11 + i]);
    const double value = i < 6 ? start[i] + sol.x[i] : got->nuisance[i - 6];
    EXPECT_NEAR(value, want_min[i], 1e-8 * std::max(std::fabs(want_min[i]), sigma)) << i;
  }
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) {
      EXPECT_NEAR(sol.covariance[i * 6 + j], want[i * 11 + j], 1e-8 * std::sqrt(want[i * 11 + i] * want[j * 11 + j]));
    }
  }
  // Each group's covariance is the joint covariance's block.
  const std::array<std::size_t, 3> first{6, 8, 10};
  for (std::size_t g = 0; g < 3; ++g) {
    const std::size_t side = block.group_sizes[g];
    for (std::size_t i = 0; i < side; ++i) {
      for (std::size_t j = 0; j < side; ++j) {
        const std::size_t a = first[g] + i, b = first[g] + j;
        EXPECT_NEAR(got->group_covariances[g][i * side + j], want[a * 11 + b],
                    1e-8 * std::sqrt(want[a * 11 + a] * want[b * 11 + b]));
      }
    }
  }
  // The unseen station keeps its prior.
  EXPECT_EQ(got->nuisance[4], 0.0);
  EXPECT_NEAR(got->group_covariances[2][0], 1.0 / prior, 1e-15);
  // The reported cost is the χ² of the residuals without the biases at the
  // delivered point: Σ r² over the model's rows there.
  TwoStationSource again;
  const auto rows = again.evaluate(sol.x);
  ASSERT_TRUE(rows.has_value());
  double chi2 = 0.0;
  for (const SchurObservation<6>& o : *rows) chi2 += o.r[0] * o.r[0] + o.r[1] * o.r[1];
  EXPECT_NEAR(sol.cost, chi2, 1e-12 * chi2);
}

// With a prior on the orbit as well (a precision on the state's offset from
// the reference as strong as the data's, correlated in x and y), the
// delivered point is the minimum of the whole cost
//   J(x, b) = Σ (r(x) + b_station)² + Σ b²/σ_b² + xᵀ·P·x,
// written out here: its gradient (complex-step in x, by hand in b) vanishes
// there on the scale of each parameter's σ.
TEST(NuisanceBlockSolve, AnOrbitPriorTakesPartInTheMinimum) {
  const double prior_b = schur_bias_precision();
  const SchurNuisanceBlock block = two_station_block();
  const math::Vector<6> reference = ref_vector<6>("twobody_start");
  const auto data_cov = ref_vector<121>("schur_cov");
  OrbitPrior<6> prior;
  for (std::size_t i = 0; i < 6; ++i) prior.precision[i * 7] = 1.0 / data_cov[i * 12];
  prior.precision[1] = prior.precision[6] = 0.5 * std::sqrt(prior.precision[0] * prior.precision[7]);
  auto in = inputs_for<6>(reference);
  in.config.qtol = 1e-12;  // the step's measure ends near 1e-15, where the cost can no longer tell
  in.prior = &prior;
  TwoStationSource source;
  const auto got = nuisance_block_solve<6>(source, block, in, {});
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  const LmSolution<6>& sol = got->solution;
  ASSERT_TRUE(sol.converged) << sol.stop.to_string();
  const std::vector<double>& b = got->nuisance;
  ASSERT_EQ(b.size(), 5u);

  const Model<6> model = two_body("schur");
  const auto cost = [&](const std::array<Cx, 6>& x) {
    std::array<Cx, 6> p{};
    for (std::size_t j = 0; j < 6; ++j) p[j] = reference[j] + x[j];
    const std::vector<Cx> r = model.residuals(p);
    Cx j = 0.0;
    for (std::size_t i = 0; i < r.size(); ++i) {
      const std::size_t station = (i / 2) % 2;
      const Cx e = r[i] + b[2 * station + i % 2];
      j += e * e;
    }
    for (const double v : b) j += prior_b * v * v;
    for (std::size_t m = 0; m < 6; ++m) {
      for (std::size_t n = 0; n < 6; ++n) j += x[m] * prior.precision[m * 6 + n] * x[n];
    }
    return j;
  };
  for (std::size_t k = 0; k < 6; ++k) {
    std::array<Cx, 6> x{};
    for (std::size_t j = 0; j < 6; ++j) x[j] = sol.x[j];
    x[k] += Cx(0.0, kComplexStep);
    const double gradient = cost(x).imag() / kComplexStep;
    EXPECT_LT(std::fabs(gradient) * std::sqrt(sol.covariance[k * 7]), 1e-6) << k;
  }
  std::array<double, 5> gradient_b{};
  {
    std::array<Cx, 6> p{};
    for (std::size_t j = 0; j < 6; ++j) p[j] = reference[j] + sol.x[j];
    const std::vector<Cx> r = model.residuals(p);
    for (std::size_t i = 0; i < r.size(); ++i) {
      const std::size_t c = 2 * ((i / 2) % 2) + i % 2;
      gradient_b[c] += 2.0 * (r[i].real() + b[c]);
    }
    for (std::size_t c = 0; c < 5; ++c) gradient_b[c] += 2.0 * prior_b * b[c];
  }
  const std::array<double, 5> sigma_b{std::sqrt(got->group_covariances[0][0]), std::sqrt(got->group_covariances[0][3]),
                                      std::sqrt(got->group_covariances[1][0]), std::sqrt(got->group_covariances[1][3]),
                                      std::sqrt(got->group_covariances[2][0])};
  for (std::size_t c = 0; c < 5; ++c) EXPECT_LT(std::fabs(gradient_b[c]) * sigma_b[c], 1e-6) << c;
  // The prior moved the orbit: the point is not the one without it (by some
  // 100σ of the data alone on one axis: the reference is the far start).
  const auto without = ref_vector<11>("schur_min");
  double moved = 0.0;
  for (std::size_t k = 0; k < 6; ++k) {
    moved = std::max(moved, std::fabs(reference[k] + sol.x[k] - without[k]) / std::sqrt(data_cov[k * 12]));
  }
  EXPECT_GT(moved, 0.1);
}

// The two-station problem with one considered parameter that moves every
// right ascension by sin(i) and declination by cos(i) (whitened units), of
// variance 0.3: with the biases solved, the delivered covariance is the
// state block of the joint consider covariance P + P·H·P_cc·Hᵀ·P, where P is
// the inverse of the joint normal matrix over orbit and biases (their prior
// included) and H the joint cross-information with the considered column,
// formed and inverted here by Gauss-Jordan.
TEST(NuisanceBlockSolve, ConsideredParametersInflateByTheJointCrossInformation) {
  constexpr std::size_t C = kMaxParameterColumns;
  class ConsideringSource : public TwoStationSource {
   public:
    std::expected<std::vector<SchurObservation<6>>, DetermineError> evaluate(const math::Vector<6>& x) override {
      auto out = TwoStationSource::evaluate(x);
      if (!out) return out;
      for (std::size_t i = 0; i < out->size(); ++i) {
        (*out)[i].k[0] = std::sin(static_cast<double>(i));
        (*out)[i].k[C] = std::cos(static_cast<double>(i));
      }
      return out;
    }
  };
  const double prior_b = schur_bias_precision();
  const SchurNuisanceBlock block = two_station_block();
  auto in = inputs_for<6>(ref_vector<6>("twobody_start"));
  in.config.qtol = 1e-20;
  OrbitPrior<6> prior;
  prior.k = 1;
  prior.p_cc[0] = 0.3;
  in.prior = &prior;
  ConsideringSource source;
  const auto got = nuisance_block_solve<6>(source, block, in, {});
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  const LmSolution<6>& sol = got->solution;
  ASSERT_TRUE(sol.converged) << sol.stop.to_string();

  // The joint system at the delivered point: columns x0..x5, b0..b4.
  constexpr std::size_t J = 11;
  ConsideringSource again;
  const auto rows = again.evaluate(sol.x);
  ASSERT_TRUE(rows.has_value());
  std::array<double, J * J> a{};
  std::array<double, J> h{};
  for (const SchurObservation<6>& o : *rows) {
    for (std::size_t c = 0; c < 2; ++c) {  // RA, Dec rows; unit weights
      std::array<double, J> row{};
      for (std::size_t n = 0; n < 6; ++n) row[n] = o.j[c * 6 + n];
      for (const NuisancePartial& e : o.partials) row[6 + e.column] += c == 0 ? e.p_ra : e.p_dec;
      for (std::size_t m = 0; m < J; ++m) {
        for (std::size_t n = 0; n < J; ++n) a[m * J + n] += row[m] * row[n];
        h[m] += row[m] * o.k[c * C];
      }
    }
  }
  for (std::size_t m = 6; m < J; ++m) a[m * J + m] += prior_b;
  // Gauss-Jordan with partial pivoting: p = a⁻¹.
  std::array<double, J * J> p{};
  for (std::size_t m = 0; m < J; ++m) p[m * J + m] = 1.0;
  for (std::size_t col = 0; col < J; ++col) {
    std::size_t pivot = col;
    for (std::size_t r = col + 1; r < J; ++r) {
      if (std::fabs(a[r * J + col]) > std::fabs(a[pivot * J + col])) pivot = r;
    }
    for (std::size_t c = 0; c < J; ++c) {
      std::swap(a[col * J + c], a[pivot * J + c]);
      std::swap(p[col * J + c], p[pivot * J + c]);
    }
    const double d = a[col * J + col];
    for (std::size_t c = 0; c < J; ++c) a[col * J + c] /= d, p[col * J + c] /= d;
    for (std::size_t r = 0; r < J; ++r) {
      if (r == col) continue;
      const double f = a[r * J + col];
      for (std::size_t c = 0; c < J; ++c) a[r * J + c] -= f * a[col * J + c], p[r * J + c] -= f * p[col * J + c];
    }
  }
  std::array<double, J> ph{};
  for (std::size_t m = 0; m < J; ++m) {
    for (std::size_t n = 0; n < J; ++n) ph[m] += p[m * J + n] * h[n];
  }
  for (std::size_t m = 0; m < 6; ++m) {
    for (std::size_t n = 0; n < 6; ++n) {
      const double want = p[m * J + n] + ph[m] * 0.3 * ph[n];
      const double scale = std::sqrt((p[m * J + m] + 0.3 * ph[m] * ph[m]) * (p[n * J + n] + 0.3 * ph[n] * ph[n]));
      EXPECT_NEAR(sol.covariance[m * 6 + n], want, 1e-8 * scale) << m << "," << n;
    }
  }
  // The inflation is not lost in the rounding: the considered parameter
  // widens the state's variances visibly.
  EXPECT_GT(0.3 * ph[0] * ph[0], 1e-3 * p[0]);
}

TEST(NuisanceBlockSolve, SingularBlocksAndMissingPriors) {
  auto in = inputs_for<6>(ref_vector<6>("twobody_start"));
  struct Case {
    std::vector<std::uint64_t> sizes;
    std::vector<std::vector<double>> priors;
  };
  // A group without prior whose station is unseen; a prior of the wrong shape;
  // a prior list shorter than the groups.
  for (const Case& c : {Case{{2, 2, 1}, {{1, 0, 0, 1}, {1, 0, 0, 1}, {0.0}}},
                        Case{{2, 2, 1}, {{1, 0, 0, 1}, {1}, {1}}}, Case{{2, 2, 1}, {{1, 0, 0, 1}}}}) {
    TwoStationSource source;
    const auto got = nuisance_block_solve<6>(source, SchurNuisanceBlock{c.sizes, c.priors}, in, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(std::holds_alternative<DetermineError::SingularNormalMatrix>(got.error().kind)) << got.error().debug();
  }
  // Partials that name a column outside the block break the source's
  // contract: that is this solve's failure, not the caller's.
  TwoStationSource source;
  const auto none = nuisance_block_solve<6>(source, SchurNuisanceBlock{}, in, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string().find("solver contract violation (internal bug): nuisance_block_solve: a nuisance "
                                          "column lies beyond the block"),
            0u);
}

TEST(LmSolve, RowFactorIsKeptAcrossRejectedTrials) {
  // A flat arctangent makes the undamped steps overshoot: trials are rejected
  // and only μ changes between them.
  Model<7> m;
  m.reference = {1, 0, 0, 0, 0.01, 0, 0};
  m.residuals = [](const std::array<Cx, 7>& p) {
    const math::Vector<7> ref{1, 0, 0, 0, 0.01, 0, 0};
    std::vector<Cx> r;
    for (std::size_t j = 0; j < 6; ++j) r.push_back(p[j] - ref[j]);
    r.push_back(std::atan(5.0 * (p[6] - 2.0)));
    r.push_back(0.1 * p[6]);
    return r;
  };
  ModelSource<7> source(m);
  auto in = inputs_for<7>(m.reference);
  in.config.tau = 1e-9;
  const auto sol = lm_solve<7>(source, in);
  ASSERT_TRUE(sol.has_value()) << sol.error().to_string();
  EXPECT_TRUE(sol->converged);
  EXPECT_GT(sol->rejected_trials, 0u);
  EXPECT_LE(sol->row_factorisations, sol->accepted_moves + 1);
}

// The damping trial by trial against NumPy (lm_mu_reference.py): a step that
// overshoots is rejected and μ grows by ν, doubling ν; an accepted step scales
// μ by Nielsen's max(1/3, 1 − (2ρ − 1)³) and resets ν. Each trial point is
// the damped step of the μ in force, and the last μ is the rules' product.
TEST(LmSolve, DampingFollowsNielsensRuleTrialByTrial) {
  const testing::NamedValues ref = testing::parse_named_values(testing::python_output("tests/fit/lm_mu_reference.py"));
  Model<7> m;
  m.reference = {1, 0, 0, 0, 0.01, 0, 0};
  m.residuals = [](const std::array<Cx, 7>& p) {
    const math::Vector<7> at{1, 0, 0, 0, 0.01, 0, 0};
    std::vector<Cx> r;
    for (std::size_t j = 0; j < 6; ++j) r.push_back(p[j] - at[j]);
    r.push_back(std::atan(5.0 * (p[6] - 2.0)));
    r.push_back(0.1 * p[6]);
    return r;
  };
  ModelSource<7> source(m);
  auto in = inputs_for<7>(m.reference);
  in.config.tau = ref.at("tau")[0];
  const auto sol = lm_solve<7>(source, in);
  ASSERT_TRUE(sol.has_value()) << sol.error().to_string();
  EXPECT_TRUE(sol->converged);
  // Both branches occur before the solve converges, an accepted step with
  // ρ far from 1 (where the rule's cube matters) among them.
  ASSERT_GE(source.trials.size(), 12u);
  ASSERT_LE(source.trials.size(), 24u);
  const auto name = [](std::size_t k) { return std::string(k < 10 ? "trial0" : "trial") + std::to_string(k); };
  std::size_t accepted = 0, rejected = 0;
  for (std::size_t k = 0; k < source.trials.size(); ++k) {
    const std::vector<double>& want = ref.at(name(k));
    EXPECT_NEAR(source.trials[k][6], want[0], 1e-9 * std::max(1.0, std::fabs(want[0]))) << "trial " << k;
    for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ(source.trials[k][j], 0.0) << "trial " << k;
    (want[1] == 1.0 ? accepted : rejected) += 1;
  }
  EXPECT_GE(accepted, 5u);
  EXPECT_GE(rejected, 5u);
  const double mu_last = ref.at(name(source.trials.size() - 1))[2];
  EXPECT_NEAR(sol->mu, mu_last, 1e-9 * mu_last);
}

TEST(LmKernels, DampedStepMinimisesTheDampedLeastSquares) {
  // The normal equations of ‖Jδ − b‖² + μ‖D'δ‖² hold at the QR step.
  ModelSource<6> source(rosenbrock());
  const auto a = source.assemble_at(math::Vector<6>{});
  math::Vector<6> d{};
  const double max_d = update_scaling<6>(d, a->normal);
  const double mu = 0.37;
  const auto step = qr_damped_step<6>(a->system, d, max_d, mu);
  ASSERT_TRUE(step.has_value());
  for (std::size_t i = 0; i < 6; ++i) {
    double lhs = mu * d[i] * d[i] * (*step)[i];
    for (std::size_t j = 0; j < 6; ++j) lhs += a->normal[i * 6 + j] * (*step)[j];
    EXPECT_NEAR(lhs, a->gradient[i], 1e-10 * std::max(1.0, std::fabs(a->gradient[i])));
  }
  // Without damping a zero column cannot be solved.
  SquareRootSystem<6> zero_column = a->system;
  for (auto& row : zero_column.rows) row[5] = 0.0;
  math::Vector<6> dz{};
  const double max_dz = update_scaling<6>(dz, math::Matrix<6>{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
                                                                0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_FALSE(qr_damped_step<6>(zero_column, dz, max_dz, 0.0).has_value());
  EXPECT_TRUE(qr_damped_step<6>(zero_column, dz, max_dz, 1e-3).has_value());
}

TEST(LmKernels, StateClamp) {
  struct Case {
    std::array<double, 3> r_ref;
    std::array<double, 3> dr;
    double want_length;
    bool clamped;
  };
  for (const Case& c : {Case{{1, 0, 0}, {1, 0, 0}, 0.5, true}, Case{{1e-7, 0, 0}, {0, 1, 0}, 5e-6, true},
                        Case{{1, 0, 0}, {0, 0.4, 0}, 0.4, false}}) {
    math::Vector<6> step{c.dr[0], c.dr[1], c.dr[2], 0, 0, 0};
    const bool clamped = clamp_state_step<6>(step, math::Vector<6>{}, c.r_ref, {0.01, 0, 0});
    EXPECT_EQ(clamped, c.clamped);
    EXPECT_DOUBLE_EQ(std::hypot(step[0], step[1], step[2]), c.want_length);
  }
}

TEST(LmSolve, StartAtTheMinimumStopsOnTheGradient) {
  ModelSource<6> source(shifted({}));
  const auto sol = lm_solve<6>(source, inputs_for<6>({1, 0, 0, 0, 0.01, 0}));
  ASSERT_TRUE(sol.has_value());
  EXPECT_TRUE(std::holds_alternative<StopReason::GradientTolerance>(sol->stop.kind));
  EXPECT_EQ(sol->iterations, 1u);
  EXPECT_EQ(sol->update_norm, 0.0);
  EXPECT_EQ(sol->accepted_moves, 0u);
}

TEST(LmSolve, IterationBudgetOfOneTakesOneStep) {
  ModelSource<6> source(rosenbrock());
  auto in = inputs_for<6>(ref_vector<6>("rosen_start"));
  in.config.max_iterations = 1;
  const auto sol = lm_solve<6>(source, in);
  ASSERT_TRUE(sol.has_value());
  EXPECT_TRUE(std::holds_alternative<StopReason::MaxIterations>(sol->stop.kind));
  EXPECT_FALSE(sol->converged);
  EXPECT_EQ(sol->accepted_moves, 1u);
  EXPECT_GT(sol->update_norm, 0.0);
}

// A staged trial is charged its truncation allowance: its cost is the staged
// chi-square plus the allowance, so an allowance as large as the whole cost at
// the start leaves no trial a decrease (every one is rejected, nothing moves),
// while without one the same first trial is taken.
TEST(LmSolve, TrialsAreChargedTheirTruncationAllowance) {
  const double start_cost = ModelSource<6>(rosenbrock()).exact(math::Vector<6>{}).data_cost;
  ASSERT_GT(start_cost, 0.0);
  for (const double allowance : {0.0, start_cost}) {
    SCOPED_TRACE(allowance);
    ModelSource<6> source(rosenbrock());
    source.stage_allowance = allowance;
    auto in = inputs_for<6>(ref_vector<6>("rosen_start"));
    in.config.max_iterations = 1;
    const auto sol = lm_solve<6>(source, in);
    ASSERT_TRUE(sol.has_value()) << sol.error().to_string();
    EXPECT_EQ(sol->accepted_moves, allowance > 0.0 ? 0u : 1u);
    EXPECT_EQ(sol->rejected_trials > 0, allowance > 0.0);
    if (allowance > 0.0) EXPECT_EQ(sol->cost, start_cost);
  }
}

TEST(LmSolve, FailuresBecomeThatSolvesDetermineError) {
  const math::Vector<6> ref0{1, 0, 0, 0, 0.01, 0};
  const math::Vector<6> target{1e-3, 0, 0, 0, 0, 0};
  const auto run = [&](auto&& setup, LmInputs<6> in) {
    ModelSource<6> source(shifted(target));
    setup(source);
    return lm_solve<6>(source, in);
  };
  const auto none = [](ModelSource<6>&) {};
  const LmInputs<6> in = inputs_for<6>(ref0);

  // Five stagings that fail with a propagation error return that error.
  auto r = run([](ModelSource<6>& s) { s.stage_error = DetermineError::PropagationOutOfCoverage{1.5, "gone"}; }, in);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug(), DetermineError(DetermineError::PropagationOutOfCoverage{1.5, "gone"}).debug());

  r = run([](ModelSource<6>& s) { s.stage_nan = true; }, in);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug(), DetermineError(DetermineError::NonFiniteTrialCosts{5}).debug());

  // An internal fault or any exception inside the source is this solve's failure.
  r = run([](ModelSource<6>& s) { s.throw_on_assemble_after = 1; }, in);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), DetermineError(DetermineError::SolverContractViolation{"model exploded"}).to_string());

  // A zero Jacobian has nothing to scale by.
  {
    ModelSource<6> zero(shifted(target, 0.0));
    r = lm_solve<6>(zero, in);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(std::holds_alternative<DetermineError::NoValidObservations>(r.error().kind));
  }

  LmInputs<6> bad_prior = in;
  OrbitPrior<6> prior;
  prior.precision[3 * 6 + 3] = -2.5;
  bad_prior.prior = &prior;
  r = run(none, bad_prior);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug(), DetermineError(DetermineError::PriorConstruction{
                                                  PriorError(PriorError::NegativeDiagonal{3, -2.5}).debug()})
                                   .debug());
  prior.precision[3 * 6 + 3] = 0.0;
  prior.precision[2 * 6 + 5] = std::nan("");
  r = run(none, bad_prior);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug(), DetermineError(DetermineError::PriorConstruction{
                                                  PriorError(PriorError::NonFiniteCovarianceInv{2, 5}).debug()})
                                   .debug());

  // An indefinite precision has no square-root rows to step with.
  prior.precision = {};
  prior.precision[0] = prior.precision[7] = 1.0;
  prior.precision[1] = prior.precision[6] = 2.0;
  r = run(none, bad_prior);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "solver contract violation (internal bug): SquareRootSystemUnavailable { iteration: 1 }");

  LmInputs<6> bad_config = in;
  bad_config.config.max_iterations = 0;
  r = run(none, bad_config);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug(), DetermineError(DetermineError::InvalidSolverConfig{"MaxIterationsZero"}).debug());
}

TEST(SolverKnobs, FirstBadKnobIsReportedWithItsMessage) {
  struct Case {
    std::function<void(od::ODConfig&)> set;
    std::string text;  // empty: passes
  };
  const double nan = std::nan("");
  const double inf = INFINITY;
  const std::vector<Case> cases{
      {[](od::ODConfig&) {}, ""},
      {[](od::ODConfig& c) { c.tau = 0.0; }, "invalid solver configuration: tau must be finite and > 0 (got 0)"},
      {[&](od::ODConfig& c) { c.tau = nan; }, "invalid solver configuration: tau must be finite and > 0 (got NaN)"},
      {[](od::ODConfig& c) { c.gtol = -0.0; }, ""},
      {[](od::ODConfig& c) { c.gtol = -1e-300; c.ftol = -1.0; },
       "invalid solver configuration: gtol must be finite and >= 0 (got -0." + std::string(299, '0') + "1)"},
      {[](od::ODConfig& c) { c.ftol = -1.0; c.convergence_tol = -1.0; },
       "invalid solver configuration: ftol must be finite and >= 0 (got -1)"},
      {[&](od::ODConfig& c) { c.convergence_tol = inf; },
       "invalid solver configuration: convergence_tol must be finite and >= 0 (got inf)"},
      {[&](od::ODConfig& c) { c.outward_chi2_entrance_gate = inf; }, ""},
      {[](od::ODConfig& c) { c.outward_chi2_entrance_gate = -0.0; }, ""},
      {[&](od::ODConfig& c) { c.outward_chi2_entrance_gate = nan; },
       "invalid solver configuration: outward_chi2_entrance_gate must be >= 0 or INFINITY (got NaN)"},
      {[](od::ODConfig& c) { c.outward_post_fit_chi2_growth = 1.0; }, ""},
      {[](od::ODConfig& c) { c.outward_post_fit_chi2_growth = 0.999; },
       "invalid solver configuration: outward_post_fit_chi2_growth must be finite and >= 1 (got 0.999)"},
      {[](od::ODConfig& c) { c.use_span_grouping = true; }, "ODConfig::use_span_grouping is retired: span-grouped"},
      {[](od::ODConfig& c) { c.linear_cache_policy.sigma_fraction = 0.0; },
       "invalid solver configuration: LinearCachePolicy.sigma_fraction must be finite and in (0, 1]"},
  };
  for (const Case& c : cases) {
    od::ODConfig config;
    c.set(config);
    const auto got = od::validate_solver_knobs(config);
    if (c.text.empty()) {
      EXPECT_FALSE(got.has_value()) << got->to_string();
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(got->to_string().substr(0, c.text.size()), c.text);
    }
  }
  // tau above the damping ceiling passes the knobs and fails the settings.
  od::ODConfig config;
  config.tau = 1e33;
  EXPECT_FALSE(od::validate_solver_knobs(config).has_value());
  const auto bad = od::solver_config(config).validate();
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->debug(), "TauExceedsMuMax { tau: 1e33, mu_max: 1e32 }");
  EXPECT_EQ(od::stall_gate(config), 3.0);
  config.acceptability.reduced_chi2 = nan;
  EXPECT_EQ(od::stall_gate(config), 10.0);
}

}  // namespace
}  // namespace korvanis::fit::lm_test

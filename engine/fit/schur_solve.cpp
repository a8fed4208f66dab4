#include "fit/schur_solve.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "fit/nuisance.h"
#include "text/fault.h"

namespace korvanis::fit {

namespace {

constexpr std::size_t C = kMaxParameterColumns;

// The Marquardt factor of the first damped trial, its bounds, and the
// factor beyond which no step is tried: the solve starts next to the
// minimum (from the fit without biases), where a nearly undamped step is
// right, and a trial is taken only when it lowers the cost.
constexpr double kSchurFirstDamping = 1e-3;
constexpr double kSchurMinDamping = 1e-9;
constexpr double kSchurMaxDamping = 1e10;

// The inverse of one group's small square block, absent when it is singular.
std::optional<std::vector<double>> invert_group_block(std::vector<double> a, std::size_t n) {
  auto inv = DenseMatrix{n, n, std::move(a)}.inverse();
  if (!inv) return std::nullopt;
  return std::move(inv->data);
}

// The Schur system of one evaluation, reduced to the solved parameters.
template <std::size_t N>
struct Reduced {
  math::Matrix<N> s{};           // N_xx − Q·Mᵀ
  math::Vector<N> gs{};          // g_x − Q·g_b
  ConsiderBlock<N> ex{};         // E_x − Q·E_b
  std::vector<double> m;         // N × K
  std::vector<double> gb;        // K
  std::vector<std::vector<double>> inv;  // per group
  double data_cost = -0.0;               // the finite χ² of the residuals, which hold no bias
  // What the fit minimises: the data χ² with each group's biases at their
  // best for this x (Σ rᵀWr − g_bᵀ·H⁻¹·g_b, the nuisance prior inside H)
  // plus the orbit prior's xᵀ·P·x.
  double cost = -0.0;
};

template <std::size_t N>
class SchurRun {
  using Vec = math::Vector<N>;
  using Mat = math::Matrix<N>;

 public:
  SchurRun(const SchurNuisanceBlock& block, const LmInputs<N>& in) : block_(block), in_(in) {
    for (std::size_t g = 0; g < block.group_sizes.size(); ++g) {
      first_.push_back(k_);
      for (std::uint64_t i = 0; i < block.group_sizes[g]; ++i) {
        group_of_.push_back(g);
        offset_of_.push_back(i);
      }
      k_ += block.group_sizes[g];
    }
  }

  std::size_t width() const { return k_; }

  // Forms and reduces the system at x; absent when a group prior or block
  // makes it singular.
  std::optional<Reduced<N>> reduce(const std::vector<SchurObservation<N>>& obs, const Vec& x) const {
    const std::size_t k = k_;
    Reduced<N> red;
    Mat nxx{};
    Vec gx{};
    red.m.assign(N * k, 0.0);
    red.gb.assign(k, 0.0);
    std::vector<double> eb(k * C, 0.0);
    std::vector<std::vector<double>> h(block_.group_sizes.size());
    for (std::size_t g = 0; g < h.size(); ++g) h[g].assign(block_.group_sizes[g] * block_.group_sizes[g], 0.0);

    for (const SchurObservation<N>& o : obs) {
      if (std::isfinite(o.chi2)) red.data_cost += o.chi2;
      if (std::all_of(o.j.begin(), o.j.end(), [](double v) { return v == 0.0; })) continue;
      // JᵀW, N×2.
      std::array<std::array<double, 2>, N> jtw{};
      for (std::size_t n = 0; n < N; ++n) {
        for (std::size_t a = 0; a < 2; ++a) jtw[n][a] = o.j[n] * o.w[a] + o.j[N + n] * o.w[2 + a];
      }
      for (std::size_t n = 0; n < N; ++n) {
        for (std::size_t mm = 0; mm < N; ++mm) nxx[n * N + mm] += jtw[n][0] * o.j[mm] + jtw[n][1] * o.j[N + mm];
        gx[n] += jtw[n][0] * o.r[0] + jtw[n][1] * o.r[1];
        for (std::size_t c = 0; c < C; ++c) red.ex[n * C + c] += jtw[n][0] * o.k[c] + jtw[n][1] * o.k[C + c];
      }
      for (const NuisancePartial& e : o.partials) {
        if (e.column >= k) fault("nuisance_block_solve: a nuisance column lies beyond the block");
        const double w0 = o.w[0] * e.p_ra + o.w[1] * e.p_dec;
        const double w1 = o.w[2] * e.p_ra + o.w[3] * e.p_dec;
        for (std::size_t n = 0; n < N; ++n) red.m[n * k + e.column] += o.j[n] * w0 + o.j[N + n] * w1;
        red.gb[e.column] += w0 * o.r[0] + w1 * o.r[1];
        for (std::size_t c = 0; c < C; ++c) eb[e.column * C + c] += w0 * o.k[c] + w1 * o.k[C + c];
      }
      for (const NuisancePartial& a : o.partials) {
        for (const NuisancePartial& b : o.partials) {
          const std::size_t g = group_of_[a.column];
          if (group_of_[b.column] != g) continue;
          const double wa0 = o.w[0] * a.p_ra + o.w[1] * a.p_dec;
          const double wa1 = o.w[2] * a.p_ra + o.w[3] * a.p_dec;
          h[g][offset_of_[a.column] * block_.group_sizes[g] + offset_of_[b.column]] += b.p_ra * wa0 + b.p_dec * wa1;
        }
      }
    }
    red.cost = red.data_cost;
    if (in_.prior) {
      const Mat& p = in_.prior->precision;
      for (std::size_t n = 0; n < N; ++n) {
        double px = 0.0;
        for (std::size_t mm = 0; mm < N; ++mm) {
          nxx[n * N + mm] += p[n * N + mm];
          px += p[n * N + mm] * x[mm];
        }
        gx[n] -= px;
        red.cost += x[n] * px;
      }
    }
    if (block_.group_priors.size() != h.size()) return std::nullopt;
    red.inv.resize(h.size());
    for (std::size_t g = 0; g < h.size(); ++g) {
      if (block_.group_priors[g].size() != h[g].size()) return std::nullopt;
      for (std::size_t i = 0; i < h[g].size(); ++i) h[g][i] += block_.group_priors[g][i];
      auto inv = invert_group_block(h[g], block_.group_sizes[g]);
      if (!inv) return std::nullopt;
      red.inv[g] = std::move(*inv);
      const std::size_t side = block_.group_sizes[g];
      for (std::size_t i = 0; i < side; ++i) {
        for (std::size_t j = 0; j < side; ++j) {
          red.cost -= red.gb[first_[g] + i] * red.inv[g][i * side + j] * red.gb[first_[g] + j];
        }
      }
    }

    // Q = M·Inv, group by group; then S, g_s and E_x.
    std::vector<double> q(N * k, 0.0);
    for (std::size_t n = 0; n < N; ++n) {
      for (std::size_t col = 0; col < k; ++col) {
        const std::size_t g = group_of_[col];
        const std::size_t side = block_.group_sizes[g];
        double v = 0.0;
        for (std::size_t i = 0; i < side; ++i) v += red.m[n * k + first_[g] + i] * red.inv[g][i * side + offset_of_[col]];
        q[n * k + col] = v;
      }
    }
    red.s = nxx;
    red.gs = gx;
    for (std::size_t n = 0; n < N; ++n) {
      for (std::size_t col = 0; col < k; ++col) {
        const double qv = q[n * k + col];
        for (std::size_t mm = 0; mm < N; ++mm) red.s[n * N + mm] -= qv * red.m[mm * k + col];
        red.gs[n] -= qv * red.gb[col];
        for (std::size_t c = 0; c < C; ++c) red.ex[n * C + c] -= qv * eb[col * C + c];
      }
    }
    return red;
  }

  // b = Inv·g_b, group by group: the nuisance values that go with the
  // solved parameters where they are (the residuals never hold the biases).
  std::vector<double> nuisance(const Reduced<N>& red) const {
    const std::vector<double>& rhs = red.gb;
    std::vector<double> b(k_, 0.0);
    for (std::size_t col = 0; col < k_; ++col) {
      const std::size_t g = group_of_[col];
      const std::size_t side = block_.group_sizes[g];
      double v = 0.0;
      for (std::size_t i = 0; i < side; ++i) v += red.inv[g][offset_of_[col] * side + i] * rhs[first_[g] + i];
      b[col] = v;
    }
    return b;
  }

  // Cov_g = Inv_g + T_g·P·T_gᵀ, T_g = Inv_g·M_gᵀ.
  std::vector<std::vector<double>> group_covariances(const Reduced<N>& red, const Mat& p) const {
    std::vector<std::vector<double>> out;
    for (std::size_t g = 0; g < red.inv.size(); ++g) {
      const std::size_t side = block_.group_sizes[g];
      std::vector<double> t(side * N, 0.0);
      for (std::size_t i = 0; i < side; ++i) {
        for (std::size_t n = 0; n < N; ++n) {
          double v = 0.0;
          for (std::size_t l = 0; l < side; ++l) v += red.inv[g][i * side + l] * red.m[n * k_ + first_[g] + l];
          t[i * N + n] = v;
        }
      }
      std::vector<double> cov = red.inv[g];
      for (std::size_t i = 0; i < side; ++i) {
        for (std::size_t j = 0; j < side; ++j) {
          double v = 0.0;
          for (std::size_t a = 0; a < N; ++a) {
            double pa = 0.0;
            for (std::size_t b = 0; b < N; ++b) pa += p[a * N + b] * t[j * N + b];
            v += t[i * N + a] * pa;
          }
          cov[i * side + j] += v;
        }
      }
      out.push_back(std::move(cov));
    }
    return out;
  }

 private:
  const SchurNuisanceBlock& block_;
  const LmInputs<N>& in_;
  std::size_t k_ = 0;
  std::vector<std::size_t> first_;
  std::vector<std::size_t> group_of_;
  std::vector<std::size_t> offset_of_;
};

template <std::size_t N>
std::expected<SchurSolution<N>, DetermineError> run_schur(SchurSource<N>& source, const SchurNuisanceBlock& block,
                                                          const LmInputs<N>& in, const math::Vector<N>& start) {
  using Vec = math::Vector<N>;
  const DetermineError singular = DetermineError::SingularNormalMatrix{};
  if (block.group_sizes.size() != block.group_priors.size()) return std::unexpected(singular);
  SchurRun<N> run(block, in);
  const double tol = in.config.qtol;
  const auto evaluate = [&](const Vec& at) -> std::expected<Reduced<N>, DetermineError> {
    auto obs = source.evaluate(at);
    if (!obs) return std::unexpected(std::move(obs.error()));
    auto red = run.reduce(*obs, at);
    if (!red) return std::unexpected(singular);
    return std::move(*red);
  };

  Vec x = start;
  auto current = evaluate(x);
  if (!current) return std::unexpected(std::move(current.error()));
  double lambda = kSchurFirstDamping;
  std::uint64_t k = 0;
  std::uint64_t moves = 0;
  std::uint64_t rejected = 0;
  double measure = 0.0;
  bool converged = false;
  std::optional<StopReason> stop;
  while (k < in.config.max_iterations) {
    ++k;
    // Convergence is judged on the undamped step: a damped one is short
    // because of the damping, not because the minimum is near.
    const auto gn = math::solve_linear_system<N>(current->s, current->gs);
    if (!gn) return std::unexpected(singular);
    measure = quadratic_norm<N>(*gn, symmetrize_normal_matrix<N>(current->s));
    if (tol > measure) {
      for (std::size_t n = 0; n < N; ++n) x[n] += (*gn)[n];
      ++moves;
      converged = true;
      break;
    }
    // Damped trials from x; only a step that lowers the cost (biases at
    // their best for the trial orbit, priors included) is taken.
    bool moved = false;
    while (!moved && lambda <= kSchurMaxDamping) {
      math::Matrix<N> a = current->s;
      for (std::size_t n = 0; n < N; ++n) a[n * N + n] *= 1.0 + lambda;
      const auto dx = math::solve_linear_system<N>(a, current->gs);
      if (!dx) return std::unexpected(singular);
      Vec trial = x;
      for (std::size_t n = 0; n < N; ++n) trial[n] += (*dx)[n];
      auto next = evaluate(trial);
      if (!next) return std::unexpected(std::move(next.error()));
      if (next->cost < current->cost) {
        x = trial;
        current = std::move(next);
        lambda = std::max(lambda / 3.0, kSchurMinDamping);
        ++moves;
        moved = true;
      } else {
        ++rejected;
        lambda *= 10.0;
      }
    }
    if (!moved) {
      // No step lowers the cost. When even the undamped step promised less
      // than the cost test's share of the cost (its predicted decrease is
      // half its measure), what is left is below what the evaluation can
      // tell apart, and this is the minimum: in a valley that the biases and
      // the orbit share, the measure can stay just above the tolerance there.
      if (in.config.ftol > 0.0 && 0.5 * measure <= in.config.ftol * current->cost) {
        converged = true;
        stop = StopReason::CostTolerance{};
      } else {
        stop = StopReason::DampingExhausted{lambda};
      }
      break;
    }
  }

  // The delivered point is evaluated once more, so that the rows, cost,
  // covariance and nuisance values belong to it (the source keeps its last
  // evaluation, which may have been a refused trial).
  const auto red = evaluate(x);
  if (!red) return std::unexpected(std::move(red.error()));
  const math::Matrix<N> s_sym = symmetrize_normal_matrix<N>(red->s);
  auto p = math::invert_matrix<N>(s_sym);
  if (!p) p = invert_normal_matrix<N>(s_sym);
  if (!p) return std::unexpected(singular);
  const math::Matrix<N> cov = symmetrize_normal_matrix<N>(*p);

  SchurSolution<N> out;
  LmSolution<N>& sol = out.solution;
  const ConsideredCovariance<N> considered = consider_covariance<N>(cov, red->ex, in.prior);
  sol.covariance = considered.covariance;
  sol.consider_cross = considered.cross;
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) sol.state_covariance[i * 6 + j] = sol.covariance[i * N + j];
  }
  set_delivered_values<N>(sol, x, in);
  sol.stop = stop ? std::move(*stop)
                 : converged ? StopReason(StopReason::SchurStepTolerance{})
                             : StopReason(StopReason::MaxIterations{});
  sol.converged = converged;
  sol.iterations = k;
  sol.accepted_moves = moves;
  sol.rejected_trials = rejected;
  sol.mu = lambda;
  sol.convergence_tol = tol;
  sol.update_norm = measure;
  sol.cost = red->data_cost;
  out.nuisance = run.nuisance(*red);
  out.group_covariances = run.group_covariances(*red, cov);
  return out;
}

}  // namespace

template <std::size_t N>
std::expected<SchurSolution<N>, DetermineError> nuisance_block_solve(SchurSource<N>& source,
                                                                     const SchurNuisanceBlock& block,
                                                                     const LmInputs<N>& inputs,
                                                                     const math::Vector<N>& start) {
  return guarded_solve<SchurSolution<N>>([&] { return run_schur<N>(source, block, inputs, start); });
}

#define KORVANIS_SCHUR_SOLVE(N)                                                                                \
  template std::expected<SchurSolution<N>, DetermineError> nuisance_block_solve<N>(                           \
      SchurSource<N>&, const SchurNuisanceBlock&, const LmInputs<N>&, const math::Vector<N>&);
KORVANIS_SCHUR_SOLVE(6)
KORVANIS_SCHUR_SOLVE(7)
KORVANIS_SCHUR_SOLVE(9)
KORVANIS_SCHUR_SOLVE(10)
KORVANIS_SCHUR_SOLVE(11)
KORVANIS_SCHUR_SOLVE(12)
KORVANIS_SCHUR_SOLVE(13)
KORVANIS_SCHUR_SOLVE(14)
KORVANIS_SCHUR_SOLVE(15)
KORVANIS_SCHUR_SOLVE(16)
KORVANIS_SCHUR_SOLVE(17)
#undef KORVANIS_SCHUR_SOLVE

}  // namespace korvanis::fit

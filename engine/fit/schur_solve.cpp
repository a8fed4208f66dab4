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
      if (std::isfinite(o.chi2)) red.cost += o.chi2;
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
    if (in_.prior) {
      const Mat& p = in_.prior->precision;
      for (std::size_t n = 0; n < N; ++n) {
        double px = 0.0;
        for (std::size_t mm = 0; mm < N; ++mm) {
          nxx[n * N + mm] += p[n * N + mm];
          px += p[n * N + mm] * x[mm];
        }
        gx[n] -= px;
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
                                                          const LmInputs<N>& in) {
  using Vec = math::Vector<N>;
  const DetermineError singular = DetermineError::SingularNormalMatrix{};
  if (block.group_sizes.size() != block.group_priors.size()) return std::unexpected(singular);
  SchurRun<N> run(block, in);
  const double tol = in.config.qtol;

  Vec x{};
  double lambda = 10.0;
  double prev_cost = std::numeric_limits<double>::infinity();
  std::uint64_t k = 0;
  double measure = 0.0;
  bool converged = false;
  do {
    ++k;
    auto obs = source.evaluate(x);
    if (!obs) return std::unexpected(std::move(obs.error()));
    const auto red = run.reduce(*obs, x);
    if (!red) return std::unexpected(singular);
    math::Matrix<N> a = red->s;
    for (std::size_t n = 0; n < N; ++n) a[n * N + n] *= 1.0 + lambda;
    const auto dx = math::solve_linear_system<N>(a, red->gs);
    if (!dx) return std::unexpected(singular);
    measure = quadratic_norm<N>(*dx, symmetrize_normal_matrix<N>(red->s));
    if (tol > measure) {
      for (std::size_t n = 0; n < N; ++n) x[n] += (*dx)[n];
      converged = true;
      break;
    }
    lambda = (prev_cost <= red->cost || std::isnan(prev_cost) || std::isnan(red->cost)) ? std::min(3.0 * lambda, 1e4)
                                                                                      : std::max(lambda / 3.0, 1e-6);
    for (std::size_t n = 0; n < N; ++n) x[n] += (*dx)[n];
    prev_cost = red->cost;
  } while (k < in.config.max_iterations);

  // Every step moved x after its evaluation: evaluate once more, so that the
  // rows, cost, covariance and nuisance values belong to the delivered point.
  auto obs = source.evaluate(x);
  if (!obs) return std::unexpected(std::move(obs.error()));
  const auto red = run.reduce(*obs, x);
  if (!red) return std::unexpected(singular);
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
  sol.stop = converged ? StopReason(StopReason::SchurStepTolerance{}) : StopReason(StopReason::MaxIterations{});
  sol.converged = converged;
  sol.iterations = k;
  sol.accepted_moves = k;
  sol.mu = lambda;
  sol.convergence_tol = tol;
  sol.update_norm = measure;
  sol.cost = red->cost;
  out.nuisance = run.nuisance(*red);
  out.group_covariances = run.group_covariances(*red, cov);
  return out;
}

}  // namespace

template <std::size_t N>
std::expected<SchurSolution<N>, DetermineError> nuisance_block_solve(SchurSource<N>& source,
                                                                     const SchurNuisanceBlock& block,
                                                                     const LmInputs<N>& inputs) {
  return guarded_solve<SchurSolution<N>>([&] { return run_schur<N>(source, block, inputs); });
}

#define KORVANIS_SCHUR_SOLVE(N)                                                                                \
  template std::expected<SchurSolution<N>, DetermineError> nuisance_block_solve<N>(                           \
      SchurSource<N>&, const SchurNuisanceBlock&, const LmInputs<N>&);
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

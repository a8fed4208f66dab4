// The damped least-squares solver's own cost per iteration, without
// propagation: 1,000 optical observations (2,000 whitened rows) and 6 or 9
// solved parameters, from an evaluation source that only forms residuals of a
// mildly nonlinear model over fixed rows. Per iteration the solver rotates
// the rows into R once, takes damped steps from it, predicts reductions over
// the rows and runs the convergence tests.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "fit/lm_solver.h"

namespace korvanis::bench {
namespace {

// The constructor fixes the rows, noise, target and normal matrix, and later calls only read them.
// The staged flag is the only state that changes, so one source can serve any number of solves on
// identical data.
template <std::size_t N>
class SyntheticSource final : public fit::EvaluationSource<N> {
 public:
  explicit SyntheticSource(std::size_t rows) {
    std::uint64_t seed = 3601;
    const auto uniform = [&seed] {
      // The unsigned product wraps modulo 2^64, which the generator relies on. The fixed seed
      // gives the same problem on every run.
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      // The shift keeps the top 53 bits, which a double holds exactly; dividing by 2^53 gives [0,
      // 1), and the result lies in [-0.5, 0.5).
      return static_cast<double>(seed >> 11) / 9007199254740992.0 - 0.5;
    };
    // These scales are the inverse of the row scales below up to a common factor of 10, so every
    // column weighs alike: a term is at most 5000 * 1.5e-3 = 7.5 in the first group, and 7.5 in
    // the others too.
    for (std::size_t j = 0; j < N; ++j) target_[j] = (j < 3 ? 1e-3 : j < 6 ? 1e-5 : 1e-9) * (1.0 + uniform());
    rows_.resize(rows);
    for (auto& row : rows_) {
      for (std::size_t j = 0; j < N; ++j) row[j] = uniform() * (j < 3 ? 1e4 : j < 6 ? 1e6 : 1e10);
    }
    noise_.resize(rows);
    for (double& n : noise_) n = uniform();
    for (const auto& row : rows_) {
      for (std::size_t j = 0; j < N; ++j) {
        // The full JᵀJ, both triangles, stored by rows. It is summed once here because the rows
        // never depend on x.
        for (std::size_t k = 0; k < N; ++k) normal_[j * N + k] += row[j] * row[k];
      }
    }
  }

  std::expected<fit::FitAssembly<N>, fit::AssemblyError> assemble_at(const math::Vector<N>& x) override {
    fit::FitAssembly<N> a;
    a.system.rows = rows_;
    a.system.rhs.resize(rows_.size());
    a.normal = normal_;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const double r = residual(i, x);
      // The right-hand side is the negated residual, and the gradient below takes the same sign:
      // it is rowsᵀ·rhs. The two must change together.
      a.system.rhs[i] = -r;
      a.data_cost += r * r;
      for (std::size_t j = 0; j < N; ++j) a.gradient[j] -= rows_[i][j] * r;
    }
    return a;
  }
  bool last_assembly_served() const override { return false; }
  // The sum is the same one that assemble_at puts in data_cost, so a trial and an assembly at the
  // same x agree. The staged mark holds until the trial is discarded or a step is accepted.
  std::expected<fit::StagedTrial, fit::DetermineError> stage_trial(const math::Vector<N>& x) override {
    staged_ = true;
    double chi2 = 0.0;
    for (std::size_t i = 0; i < rows_.size(); ++i) chi2 += residual(i, x) * residual(i, x);
    return fit::StagedTrial{chi2, 0.0};
  }
  bool holds_staged() const override { return staged_; }
  void discard_staged() override { staged_ = false; }
  void on_step_accepted(const math::Vector<N>&) override { staged_ = false; }
  bool has_committed_payload() const override { return true; }
  std::vector<double> committed_optical_chi2() const override { return {}; }

 private:
  double residual(std::size_t i, const math::Vector<N>& x) const {
    double l = 0.0;
    for (std::size_t j = 0; j < N; ++j) l += rows_[i][j] * (x[j] - target_[j]);
    // At the target l is 0 and only the noise remains. The quadratic term bends the model
    // slightly: l = 5 gives 5.5. The slope is 1 + 0.04 l, while the rows handed to the solver are
    // those of the linear part.
    return l + 0.02 * l * l + noise_[i];
  }

  std::vector<math::Vector<N>> rows_;
  std::vector<double> noise_;
  math::Vector<N> target_{};
  math::Matrix<N> normal_{};
  bool staged_ = false;
};

template <std::size_t N>
void BM_LmSolvePerIteration(benchmark::State& state) {
  // Two rows per optical observation, so this must stay twice n_optical below.
  SyntheticSource<N> source(2000);
  fit::LmInputs<N> in;
  in.r_ref = {2.0, 0.5, 0.1};
  in.v_ref = {-0.002, 0.01, 0.001};
  in.layout.width = N;
  in.n_optical = 1000;
  std::uint64_t iterations = 0;
  for (auto _ : state) {
    auto sol = fit::lm_solve<N>(source, in);
    if (!sol) state.SkipWithError("the solve failed");
    iterations += sol ? sol->iterations : 0;
    benchmark::DoNotOptimize(sol);
  }
  state.counters["iterations_per_solve"] =
      benchmark::Counter(static_cast<double>(iterations) / static_cast<double>(state.iterations()));
  // The rate divides the count by the elapsed time and the inversion turns it over: 400 iterations
  // in 2 s give 200 per second, reported as 0.005 s.
  state.counters["time_per_iteration"] =
      benchmark::Counter(static_cast<double>(iterations), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LmSolvePerIteration<6>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LmSolvePerIteration<9>)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvanis::bench

// One attempt of one DOP853 step (dop853_tableau.h) on the second-order system
// written as y = (x, v), y' = (v, a(t, x, v)).
//
// Every stage acts on whole scalars, so jets carry their partials through the
// step; the error estimate and the step control read values only. The attempt
// accepts the step (and returns the new point with its acceleration), rejects
// it with a smaller proposed step, or fails; the driver decides what follows.
//
// Differences from Hairer's code: the end-point derivative is evaluated before
// the error test (twelve evaluations per completed attempt, accepted or not);
// facold starts at 0 and the stabilising factor applies only when facold > 0;
// no limit on the step after a rejection, no maximum step (the driver shortens
// to the remaining interval), no stiffness test; the floor is max(dt_min,
// |enc|); every driver call starts from dt_initial; the dense output weights
// the thirteen stored slopes (dense_step.h).
//
// Storage: the attempt writes its stages straight into a spare dense record of
// the workspace, and acceptance swaps that record with the state's last one,
// so neither the stages nor the record are copied or allocated per step.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>

#include "integrators/attempt.h"
#include "integrators/dense_step.h"
#include "integrators/dop853_tableau.h"
#include "integrators/driver_error.h"
#include "integrators/point.h"

namespace korvanis::integrators {

// The DOP853 part of the integration state. Setup fills dt_initial, dt_min,
// max_steps and rtol; the constants are fixed.
template <StateScalar S>
struct Dop853State {
  double dt_initial = 0.0;
  std::unique_ptr<Dop853DenseRecord<S>> last_dense;  // the last accepted step; none at setup
  double dt_min = 0.0;
  std::uint64_t max_steps = 0;  // read by the driver
  double rtol = 0.0;
  double atol = 1e-14;
  double beta = 0.04;
  double safe = 0.9;
  double fac1 = 0.333;
  double fac2 = 6.0;
  std::uint64_t evaluations = 0;
  double facold = 0.0;  // error of the last accepted step (floored at 1e-4); 0 before the first
};

// The working set of the attempt, allocated once per run and reused: the stage
// and end positions, and the spare dense record into which the stage slopes
// are written.
template <StateScalar S>
class Dop853Workspace {
 public:
  struct Buffers {
    Vec3<S> x{};   // stage position
    Vec3<S> x1{};  // end position
  };

  Dop853Workspace() : buffers_(std::make_unique<Buffers>()), spare_(std::make_unique<Dop853DenseRecord<S>>()) {}

  Buffers& buffers() noexcept { return *buffers_; }
  // The record the next attempt writes; refilled only when the state released
  // its last record (an origin switch), so once per run in steady use.
  Dop853DenseRecord<S>& spare() {
    if (!spare_) spare_ = std::make_unique<Dop853DenseRecord<S>>();
    return *spare_;
  }
  // Acceptance: the spare record becomes the state's last one.
  void promote(std::unique_ptr<Dop853DenseRecord<S>>& last_dense) noexcept { std::swap(spare_, last_dense); }

 private:
  std::unique_ptr<Buffers> buffers_;
  std::unique_ptr<Dop853DenseRecord<S>> spare_;
};

namespace dop853_detail {
// out = base + sum_t f[t] k[idx[t]] over runs of m doubles (k: 13 runs), t ascending.
void combine(double* out, const double* base, const double* k, const int* idx, const double* f, int count,
             int m) noexcept;
// The combined fifth- and third-order error of the step over the six values
// y0 (start) and y1 (end), position then velocity; slope[i][q] is component q
// of the slope of stage i + 1.
double error_norm(const double y0[6], const double y1[6], const double slope[12][6], double h, double rtol,
                  double atol) noexcept;

struct Control {
  AttemptOutcome outcome;
  double dt_next;
};
// Acceptance and the proposed next step from the error err of a step h with
// encounter floor enc; on acceptance facold becomes max(err, 1e-4). Failed
// means a rejected step that is already at its floor.
Control control(double err, double h, double enc, double dt_min, double beta, double safe, double fac1, double fac2,
                double& facold) noexcept;

// The nonzero a_ij of each stage i (1-based index i - 1): count, then the
// 0-based j. Stage 13 lists the nonzero weights b_j.
struct StageTerms {
  int count = 0;
  int j[11] = {};
};
constexpr std::array<StageTerms, 13> stage_terms() {
  std::array<StageTerms, 13> terms{};
  for (int i = 1; i < 13; ++i) {
    const auto& row = i < 12 ? kDop853A[i] : kDop853B;
    for (int j = 0; j < 12; ++j)
      if (row[j] != 0.0) terms[i].j[terms[i].count++] = j;
  }
  return terms;
}
inline constexpr std::array<StageTerms, 13> kStageTerms = stage_terms();
}  // namespace dop853_detail

// One attempt of a DOP853 step of signed size dt (non-zero; the driver has
// shortened it to the remaining interval) from `start`, whose a must be the
// right-hand side at its (t, x, v). enc is the encounter floor of the step (0
// for none). Writes the result into out, which must not alias start.
//
// Each completed attempt costs eleven stage evaluations and one at the end
// point, counted in state.evaluations. Accepted (error <= 1): the new point,
// dt_next = max(|dt| fac, floor) with the stabilised factor limited to
// [fac1, fac2] (fac2 when the error is 0), facold updated, and the step's
// dense record becomes state.last_dense. Rejected (error > 1, or not a
// number): the input point, dt_next = max(|dt| max(fac1, safe err^-expo),
// floor) (fac1 for a NaN error), state unchanged but for evaluations. Failed:
// ForceModel with the force model's text when an evaluation fails (the state
// keeps its facold and last_dense), or StepTooSmall {dt, t} when a rejected
// step is already at the floor and would shrink below it.
//
// The floor is max(dt_min, |enc|), dt_min alone when enc is not a number, and
// at least 1e-30 (a NaN or non-positive floor counts as 1e-30). Without that
// bound a floor of zero let a step whose error stays NaN or above 1 shrink and
// be rejected without end; with it, each rejection shrinks the step by at
// least the factor 0.9 (0.333 for a NaN error) until the floor fails it.
template <StateScalar S, class Rhs>
  requires RightHandSide<Rhs, S>
void dop853_integrate(StepAttempt<S>& out, Dop853State<S>& state, const TrajectoryPoint<S>& start, Rhs&& rhs,
                      double dt, double enc, Dop853Workspace<S>& ws) {
  constexpr int m = vec3_doubles<S>;
  auto& w = ws.buffers();
  Dop853DenseRecord<S>& rec = ws.spare();
  const double h = dt;
  const double t0 = start.t;

  const auto fail_force = [&](std::string& text) {
    out.outcome = AttemptOutcome::Failed;
    out.error = DriverError(ForceModelError{std::move(text)});
  };

  rec.kx[0] = start.v;
  rec.kv[0] = start.a;
  double f[11];
  for (int i = 2; i <= 13; ++i) {
    const auto& terms = dop853_detail::kStageTerms[i - 1];
    for (int t = 0; t < terms.count; ++t)
      f[t] = (i == 13 ? kDop853B[terms.j[t]] : kDop853A[i - 1][terms.j[t]]) * h;
    Vec3<S>& x = i == 13 ? w.x1 : w.x;
    dop853_detail::combine(flat(x), flat(start.x), flat(rec.kx), terms.j, f, terms.count, m);
    dop853_detail::combine(flat(rec.kx[i - 1]), flat(start.v), flat(rec.kv), terms.j, f, terms.count, m);
    const double t = i == 13 ? t0 + h : kDop853C[i - 1] * h + t0;
    if (auto r = rhs(t, x, rec.kx[i - 1], rec.kv[i - 1]); !r) return fail_force(r.error());
    ++state.evaluations;
  }

  double y0[6], y1[6], slope[12][6];
  for (int q = 0; q < 3; ++q) {
    y0[q] = math::value_of(start.x[q]);
    y0[q + 3] = math::value_of(start.v[q]);
    y1[q] = math::value_of(w.x1[q]);
    y1[q + 3] = math::value_of(rec.kx[12][q]);
    for (int i = 0; i < 12; ++i) {
      slope[i][q] = math::value_of(rec.kx[i][q]);
      slope[i][q + 3] = math::value_of(rec.kv[i][q]);
    }
  }
  const double err = dop853_detail::error_norm(y0, y1, slope, h, state.rtol, state.atol);
  const auto decision = dop853_detail::control(err, h, enc, state.dt_min, state.beta, state.safe, state.fac1,
                                               state.fac2, state.facold);
  out.outcome = decision.outcome;
  out.dt_next = decision.dt_next;
  if (decision.outcome == AttemptOutcome::Failed) {
    out.error = DriverError(StepTooSmall{h, t0});
    return;
  }
  out.error.reset();
  if (decision.outcome == AttemptOutcome::Rejected) {
    out.point = start;
    return;
  }
  out.point.t = t0 + h;
  out.point.x = w.x1;
  out.point.v = rec.kx[12];
  out.point.a = rec.kv[12];
  rec.origin.reset();
  rec.table = &dop853_dense_coefficients();
  rec.t_start = t0;
  rec.dt = h;
  rec.x0 = start.x;
  rec.v0 = start.v;
  rec.a0 = start.a;
  ws.promote(state.last_dense);
}

}  // namespace korvanis::integrators

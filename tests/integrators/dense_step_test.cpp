// Dense output inside one step against the two-body conic (its order), the
// exact end values of each kind, the lookup of the record covering an epoch,
// ordering and origins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integrators/dense_step.h"
#include "integrators/stepping.h"
#include "text/fault.h"

namespace korvanis::integrators {
namespace {

using namespace testing;

// A state 20 days past perihelion of an orbit of 1 AU.
std::array<double, 6> start_state(double e) { return two_body_reference(perihelion_state(1.0, e), 20.0); }

DenseStep<double> gr15_record(const TrajectoryPoint<double>& p, double h) {
  // One step from a fresh integrator state, so no earlier step enters and the error measured later
  // is that of this step alone.
  auto st = std::make_unique<Gr15State<double>>();
  Gr15Workspace<double> ws;
  TwoBody<double> rhs;
  EXPECT_TRUE(gauss_radau_15_step(*st, p, rhs, h, ws).has_value());
  Gr15DenseRecord<double> r;
  r.t_start = p.t;
  r.dt = h;
  r.x0 = p.x, r.v0 = p.v, r.a0 = p.a;
  r.b = ws.b();
  return DenseStep<double>(r);
}

DenseStep<double> dop853_record(const TrajectoryPoint<double>& p, double h) {
  Dop853State<double> st;
  st.rtol = 1.0;  // accept whatever the step gives
  Dop853Workspace<double> ws;
  StepAttempt<double> attempt;
  TwoBody<double> rhs;
  dop853_integrate(attempt, st, p, rhs, h, 0.0, ws);
  EXPECT_EQ(attempt.outcome, AttemptOutcome::Accepted);
  // last_dense belongs to the local state, which ends with this function, so the record is copied
  // to the heap and the step takes ownership of the copy.
  return DenseStep<double>(std::make_unique<Dop853DenseRecord<double>>(*st.last_dense));
}

// Largest position and velocity error inside the step, against the conic.
std::pair<double, double> dense_error(const DenseStep<double>& step, const std::array<double, 6>& y0) {
  double ex = 0.0, ev = 0.0;
  for (double s : {0.2, 0.45, 0.7, 0.9}) {
    // The reference takes the time elapsed since y0, so the comparison holds only for a step that
    // starts at the epoch of y0, as the records made at t = 0 do.
    const auto ref = two_body_reference(y0, s * step.dt());
    const auto x = step.interpolate_a(s);
    const auto v = step.interpolate_b(s);
    for (int i = 0; i < 3; ++i) {
      ex = std::fmax(ex, std::fabs(x[i] - ref[i]));
      ev = std::fmax(ev, std::fabs(v[i] - ref[i + 3]));
    }
  }
  return {ex, ev};
}

// The error inside a step falls at least 128-fold per halving of the step:
// Gauss-Radau on an e = 0.5 orbit, DOP853 on a circular one. The DOP853 weights
// are of degree six, so its local error is exactly of order h^7: on the
// eccentric orbit its ratio climbs towards 128 from below (about 118 at 5-day
// steps) before rounding takes over, so the circular orbit shows the asymptote.
TEST(DenseOrder, InsideStepErrorFallsAtLeast128FoldPerHalving) {
  struct Case {
    const char* name;
    double e;
    DenseStep<double> (*record)(const TrajectoryPoint<double>&, double);
  };
  const Case cases[] = {{"gr15", 0.5, gr15_record}, {"dop853", 0.0, dop853_record}};
  for (const Case& c : cases) {
    const auto y0 = start_state(c.e);
    const auto p = start_point<double>(0.0, y0);
    // Each pass compares a step with its half: 40 against 20 days, then 20 against 10. An error of
    // order h^n falls by a factor of 2^n, and 128 is 2^7.
    for (double h : {40.0, 20.0}) {
      SCOPED_TRACE(std::string(c.name) + ", h = " + std::to_string(h));
      const auto coarse = dense_error(c.record(p, h), y0);
      const auto fine = dense_error(c.record(p, h / 2), y0);
      EXPECT_GE(coarse.first / fine.first, 128.0) << coarse.first << " " << fine.first;
      EXPECT_GE(coarse.second / fine.second, 128.0) << coarse.second << " " << fine.second;
    }
  }
}

TEST(DenseGr15, StartReadsTheCompensatedStartAndEndMatchesTheClosedStep) {
  const auto p = start_point<double>(0.0, start_state(0.5));
  auto st = std::make_unique<Gr15State<double>>();
  st->csx = {1e-17, -2e-17, 3e-17};
  st->csv = {-1e-19, 2e-19, 0.0};
  Gr15Workspace<double> ws;
  TwoBody<double> rhs;
  ASSERT_TRUE(gauss_radau_15_step(*st, p, rhs, 10.0, ws).has_value());
  // The record takes b from the workspace after the step, and the compensations as they stood at
  // its start; the close below changes only copies of them.
  Gr15DenseRecord<double> r{std::nullopt, 0.0, 10.0, p.x, p.v, p.a, ws.b(), st->csx, st->csv};
  const DenseStep<double> step(r);
  const auto x0 = step.interpolate_a(0.0), v0 = step.interpolate_b(0.0), a0 = step.interpolate_c(0.0);
  Vec3<double> csx = st->csx, csv = st->csv, x1, v1;
  gauss_radau_15_close(p, ws.b(), 10.0, csx, csv, x1, v1);
  const auto xe = step.interpolate_a(1.0), ve = step.interpolate_b(1.0);
  // The end acceleration comes from the force at the closed end, independently of the polynomial
  // it is compared with.
  Vec3<double> a1;
  ASSERT_TRUE(rhs(10.0, x1, v1, a1).has_value());
  const auto ae = step.interpolate_c(1.0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(x0[i], p.x[i] - r.csx[i]);
    EXPECT_EQ(v0[i], p.v[i] - r.csv[i]);
    EXPECT_EQ(a0[i], p.a[i]);
    // The polynomial at fraction 1 has to meet the closed end less its updated compensation. It
    // sums its terms in another way than the close, so a little rounding is allowed: 4e-16 is
    // about two spacings of the doubles just above 1.
    EXPECT_NEAR(xe[i], x1[i] - csx[i], 4e-16);
    EXPECT_NEAR(ve[i], v1[i] - csv[i], 1e-17);
    EXPECT_NEAR(ae[i], a1[i], 1e-7 * std::fabs(a1[i]));  // truncation of the acceleration polynomial
  }
}

TEST(DenseHermite, EndsAreExactAndTheQuinticIsReproduced) {
  // x(t) = 1 + 2t - t^2 + 0.5 t^3 - 0.25 t^4 + 0.1 t^5 per axis (scaled), over [3, 3 - 2].
  const auto poly = [](double t, int d) {
    const double c[6] = {1.0, 2.0, -1.0, 0.5, -0.25, 0.1};
    double sum = 0.0;
    for (int k = d; k < 6; ++k) {
      // Differentiating t^k d times brings down the factors k, k - 1, down to k - d + 1. For k = 5
      // and d = 2 the term 0.1 t^5 becomes 0.1 * 5 * 4 t^3 = 2 t^3. Powers below d vanish, so the
      // loop starts at k = d.
      double f = c[k];
      for (int j = 0; j < d; ++j) f *= k - j;
      sum += f * std::pow(t, k - d);
    }
    return sum;
  };
  HermiteDenseRecord<double> r;
  r.t_start = 3.0;
  // A backward step: fraction 0 is t = 3 and fraction 1 is t = 1, so a time derivative that lost
  // the sign of dt would show. Position, velocity and acceleration at both ends make six
  // conditions per axis, just enough to fix a quintic.
  r.dt = -2.0;
  for (int i = 0; i < 3; ++i) {
    const double scale = i + 1.0;
    r.x0[i] = scale * poly(3.0, 0), r.v0[i] = scale * poly(3.0, 1), r.a0[i] = scale * poly(3.0, 2);
    r.x1[i] = scale * poly(1.0, 0), r.v1[i] = scale * poly(1.0, 1), r.a1[i] = scale * poly(1.0, 2);
  }
  const DenseStep<double> step(r);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(step.interpolate_a(0.0)[i], r.x0[i]);
    EXPECT_EQ(step.interpolate_b(0.0)[i], r.v0[i]);
    EXPECT_EQ(step.interpolate_c(0.0)[i], r.a0[i]);
    EXPECT_EQ(step.interpolate_a(1.0)[i], r.x1[i]);
    EXPECT_EQ(step.interpolate_b(1.0)[i], r.v1[i]);
    EXPECT_EQ(step.interpolate_c(1.0)[i], r.a1[i]);
  }
  for (double s : {0.25, 0.6}) {
    const double t = 3.0 - 2.0 * s;
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(step.interpolate_a(s)[i], (i + 1.0) * poly(t, 0), 1e-13);
      EXPECT_NEAR(step.interpolate_b(s)[i], (i + 1.0) * poly(t, 1), 1e-13);
      EXPECT_NEAR(step.interpolate_c(s)[i], (i + 1.0) * poly(t, 2), 1e-12);
    }
  }
}

TEST(DenseDop853, BoxedRecordsCopyDeepAndTheSixteenSlopeKindUsesItsOwnTable) {
  const auto p = start_point<double>(0.0, start_state(0.5));
  const DenseStep<double> original = dop853_record(p, 5.0);
  const DenseStep<double> copy = original;
  const auto& a = std::get<Boxed<Dop853DenseRecord<double>>>(original.record());
  const auto& b = std::get<Boxed<Dop853DenseRecord<double>>>(copy.record());
  // Distinct addresses show that the copy owns a record of its own. The coefficient table is held
  // by pointer, and records from the integrator point at the one shared table.
  EXPECT_NE(&*a, &*b);
  EXPECT_EQ(a->table, &dop853_dense_coefficients());
  EXPECT_EQ(copy.interpolate_a(0.3), original.interpolate_a(0.3));

  // w_1 = theta and w_16 = 2 theta^7: x = x0 + dt (theta kx0 + 2 theta^7 kx15),
  // a = kv0 + 14 theta^6 kv15.
  static const Dop853ExtendedTable table = [] {
    Dop853ExtendedTable t{};
    t[0][1] = 1.0;
    t[15][7] = 2.0;
    return t;
  }();
  auto ext = std::make_unique<Dop853ExtendedRecord<double>>();
  ext->table = &table;
  ext->dt = 2.0;
  ext->x0 = {1.0, 2.0, 3.0};
  ext->v0 = {0.5, 0.0, -0.5};
  ext->kx[0] = {1.0, 1.0, 1.0};
  ext->kx[15] = {0.0, 1.0, 0.0};
  ext->kv[0] = {0.0, 0.0, 4.0};
  ext->kv[15] = {1.0, 0.0, 0.0};
  ext->kx[7] = ext->kv[7] = {9.0, 9.0, 9.0};  // weight zero throughout
  const DenseStep<double> step(std::move(ext));
  // At s = 0.5, s6 is 1/64 and s7 is 1/128, so x[1] = 2 + 2 (0.5 + 2/128) = 3.03125, v[0] = 0.5 +
  // 4/128 = 0.53125 and acc[0] = 14/64 = 0.21875. Velocity comes from its own slopes kv, not from
  // the derivative of the position, and dt cancels in the acceleration.
  const double s = 0.5, s6 = std::pow(s, 6), s7 = s6 * s;
  const auto x = step.interpolate_a(s), v = step.interpolate_b(s), acc = step.interpolate_c(s);
  EXPECT_DOUBLE_EQ(x[0], 1.0 + 2.0 * s);
  EXPECT_DOUBLE_EQ(x[1], 2.0 + 2.0 * (s + 2.0 * s7));
  EXPECT_DOUBLE_EQ(v[0], 0.5 + 2.0 * 2.0 * s7);
  EXPECT_DOUBLE_EQ(v[2], -0.5 + 2.0 * 4.0 * s);
  EXPECT_DOUBLE_EQ(acc[0], 14.0 * s6);
  EXPECT_DOUBLE_EQ(acc[2], 4.0);
}

// Records over [start, start + dt) with only the span set.
std::vector<DenseStep<double>> spans(std::initializer_list<std::pair<double, double>> list) {
  std::vector<DenseStep<double>> out;
  for (const auto& [t, dt] : list) {
    HermiteDenseRecord<double> r;
    r.t_start = t;
    r.dt = dt;
    out.emplace_back(r);
  }
  return out;
}

TEST(DenseStepIndex, FindsTheCoveringRecordNearestByItsEnds) {
  struct Case {
    const char* name;
    std::vector<DenseStep<double>> records;
    double t;
    std::optional<std::size_t> want;
  };
  // At a shared end the record that starts there wins: index 1 at t = 1 going forward, index 0
  // going backward. Among overlapping records the nearer end decides. At 2.2 the record over 0 to
  // 3 has its nearest end 0.8 away and the one over 0.5 to 2.5 only 0.3, so index 1 is taken; the
  // last record stops at 2.1 and does not cover 2.2.
  const Case cases[] = {
      {"forward, shared end", spans({{0, 1}, {1, 1}}), 1.0, 1},
      {"forward, inside first", spans({{0, 1}, {1, 1}}), 0.4, 0},
      {"forward, just past the end", spans({{0, 1}, {1, 1}}), 2 + 5e-11, 1},
      {"forward, beyond the margin", spans({{0, 1}, {1, 1}}), 2 + 2e-10, std::nullopt},
      {"forward, just before the start", spans({{0, 1}, {1, 1}}), -5e-11, 0},
      {"backward sorted, inside", spans({{1, -1}, {2, -1}}), 1.5, 1},
      {"backward sorted, shared end", spans({{1, -1}, {2, -1}}), 1.0, 0},
      {"overlap beyond the window, nearer end wins", spans({{0, 3}, {0.5, 2}, {1, 0.1}, {2, 0.1}}), 2.2, 1},
      {"tie at a shared end, the earlier wins", spans({{0, 1}, {1, 1}}), 1 - 5e-11, 0},
      {"one record", spans({{5, 1}}), 4.5, std::nullopt},
      {"far from the window", spans({{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 10}}), 13.0, 4},
      {"not a number", spans({{0, 1}}), std::nan(""), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(dense_step_index(c.records, c.t), c.want) << c.name;
}

TEST(DenseStepOrder, SortIsStableAndRefusesNaN) {
  // Two records start at 2 and are told apart by the sign of dt. The forward one comes first in
  // the input and must still come first after the sort.
  auto records = spans({{2, 1}, {0, 1}, {2, -1}, {1, 1}});
  sort_dense_records_by_epoch(records);
  const double starts[] = {0, 1, 2, 2};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(records[i].t_start(), starts[i]);
  EXPECT_EQ(records[2].dt(), 1.0);
  EXPECT_EQ(records[3].dt(), -1.0);
  // NaN compares false with every number, so it has no place in an ordering; the sort has to fault
  // instead of returning an arbitrary order.
  auto bad = spans({{1, 1}, {std::nan(""), 1}});
  EXPECT_THROW(sort_dense_records_by_epoch(bad), InternalFault);
}

TEST(DenseStepOrigin, NaifIdsOfTheOrigin) {
  // auto copies the element, so the step outlives the temporary vector it is taken from.
  auto step = spans({{0, 1}})[0];
  EXPECT_EQ(step.origin(), std::nullopt);
  step.set_origin(coords::Origin::Moon);
  EXPECT_EQ(step.origin(), 301);
  step.set_origin(coords::Origin::asteroid(4));
  // A numbered asteroid has a NAIF id of 2000000 plus its number, so 4 gives 2000004.
  EXPECT_EQ(step.origin(), 2000004);
  step.set_origin(coords::Origin::observatory("703"));
  // Caught by hand because the text of the fault is checked as well as its type. A call that
  // returns normally reaches the explicit failure.
  try {
    (void)step.origin();
    ADD_FAILURE() << "an observatory origin has no NAIF id";
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "Observatory 703 does not have a NAIF ID");
  }
}

}  // namespace
}  // namespace korvanis::integrators

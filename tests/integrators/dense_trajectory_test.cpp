// The dense trajectory on a two-body orbit integrated with Jet1<16> partials by
// plain step loops: states between steps against the closed-form conic,
// covariances through the transition blocks, and optical and radar observables
// whose gradients agree with finite differences of the same observables with
// the light time solved again for every perturbed initial state.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <tuple>
#include <string>
#include <vector>

#include "coords/observation_geometry.h"
#include "coords/origin_shift.h"
#include "integrators/dense_output.h"
#include "integrators/dense_trajectory.h"
#include "integrators/stepping.h"
#include "text/fault.h"

namespace korvanis::integrators {
namespace {

using namespace testing;
using J16 = math::Jet1<16>;
using J6 = math::Jet1<6>;
using Trajectory = DenseTrajectory<J16>;
using coords::Frame;
using coords::Origin;
using State = std::array<double, 6>;

constexpr double kC = 173.1446326742403;
constexpr double kSpan = 60.0;

// 10 days past perihelion of a 1.2 AU, e = 0.3 orbit.
State start_state() { return two_body_reference(perihelion_state(1.2, 0.3), 10.0); }

// Takes steps of h from t0 and trims the last one to the span: 2.5 days with h = 1 give steps of
// 1, 1 and 0.5. The jets carry the partials with respect to the initial state through the
// integration, so a record can later be read for state and transition matrix alike.
std::vector<DenseStep<J16>> gr15_steps(const State& y, double t0, double span, double h) {
  TwoBody<J16> rhs;
  auto p = start_point<J16>(t0, seed<J16>(y));
  auto st = std::make_unique<Gr15State<J16>>();
  auto ws = std::make_unique<Gr15Workspace<J16>>();
  std::vector<DenseStep<J16>> out;
  const double t_end = t0 + span;
  // The epoch grows by repeated addition and can end a rounding error short of t_end. The slack of
  // 1e-12 keeps that from adding one more, minute step.
  while (p.t < t_end - 1e-12) {
    const double dt = std::fmin(h, t_end - p.t);
    EXPECT_TRUE(gauss_radau_15_step(*st, p, rhs, dt, *ws).has_value());
    // The record describes the step from its start, so it is built before p and the compensations
    // move on, but after the step has left its b in the workspace.
    out.emplace_back(Gr15DenseRecord<J16>{std::nullopt, p.t, dt, p.x, p.v, p.a, ws->b(), st->csx, st->csv});
    Vec3<J16> csx = st->csx, csv = st->csv;
    TrajectoryPoint<J16> next;
    gauss_radau_15_close(p, ws->b(), dt, csx, csv, next.x, next.v);
    next.t = p.t + dt;
    // The close fills in position and velocity only. The acceleration is evaluated here because
    // the next step and its record start from the one held in the point.
    EXPECT_TRUE(rhs(next.t, next.x, next.v, next.a).has_value());
    // The close never touches the integrator state, so b, the compensations and the step length
    // are carried over by hand for the next step.
    st->b = ws->b();
    st->csx = csx;
    st->csv = csv;
    st->dt_last = dt;
    p = next;
  }
  return out;
}

std::vector<DenseStep<J16>> dop853_steps(const State& y, double t0, double span, double h) {
  TwoBody<J16> rhs;
  auto p = start_point<J16>(t0, seed<J16>(y));
  Dop853State<J16> st;
  st.rtol = 1.0;  // fixed steps: accept each one
  Dop853Workspace<J16> ws;
  StepAttempt<J16> attempt;
  std::vector<DenseStep<J16>> out;
  const double t_end = t0 + span;
  while (p.t < t_end - 1e-12) {
    const double dt = std::fmin(h, t_end - p.t);
    dop853_integrate(attempt, st, p, rhs, dt, 0.0, ws);
    EXPECT_EQ(attempt.outcome, AttemptOutcome::Accepted);
    // EXPECT does not stop the function, so after a refused step the loop is left here, before
    // last_dense is read or p is moved on.
    if (attempt.outcome != AttemptOutcome::Accepted) break;
    // Copied, since the state is used again for the next step while the records have to last as
    // long as the trajectory.
    out.emplace_back(std::make_unique<Dop853DenseRecord<J16>>(*st.last_dense));
    p = attempt.point;
  }
  return out;
}

Trajectory::Covariance no_covariance() { return Trajectory::Covariance{}; }

Trajectory make_trajectory(std::vector<DenseStep<J16>> steps, double t0, double span,
                           std::shared_ptr<const kernels::GmTable> gm = nullptr,
                           const Trajectory::Covariance& cov = no_covariance()) {
  return Trajectory(std::move(steps), t0, t0 + span, DenseSettings{}, std::move(gm), cov);
}

// Built on first use and shared read-only between tests. Its records have no origin, so no body is
// added to them and no kernel or GM table is needed: the positions count as barycentric when
// labelled so.
const Trajectory& icrf_trajectory() {
  static const Trajectory t = make_trajectory(gr15_steps(start_state(), 0.0, kSpan, 1.0), 0.0, kSpan);
  return t;
}

// Epochs inside steps and on one step boundary.
constexpr double kSampleEpochs[] = {0.37, 5.5, 10.0, 13.01, 29.9, 44.444, 59.95};

TEST(DenseTrajectoryStates, AgreeWithTheConicBetweenStepsAndCarryItsTransitionMatrix) {
  struct Case {
    const char* name;
    std::vector<DenseStep<J16>> (*steps)(const State&, double, double, double);
  };
  const Case cases[] = {{"gr15", gr15_steps}, {"dop853", dop853_steps}};
  const State y0 = start_state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Trajectory traj = make_trajectory(c.steps(y0, 0.0, kSpan, 1.0), 0.0, kSpan);
    for (double t : kSampleEpochs) {
      SCOPED_TRACE(t);
      const auto record = traj.state_record_at(Frame::EclipticJ2000, Origin::Sun, t);
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(record->epoch, t);
      EXPECT_EQ(record->scale, time::TimeScale::TDB);
      EXPECT_EQ(record->origin, Origin::Sun);  // a label only: nothing is transformed
      EXPECT_EQ(record->frame, Frame::EclipticJ2000);
      const State want = two_body_reference(y0, t);
      // The closed-form conic evaluated on jets seeded with the six initial components gives the
      // reference transition matrix as its partials.
      const auto stm = two_body_reference(seed<J6>(y0), t);
      // The elements of the matrix differ widely in size, so the tolerance is set by the largest
      // one; a small element is not held to a relative accuracy of its own.
      double scale = 0.0;
      for (int k = 0; k < 6; ++k)
        for (int j = 0; j < 6; ++j) scale = std::fmax(scale, std::fabs(stm[k].grad(j)));
      for (int k = 0; k < 6; ++k) {
        EXPECT_NEAR(record->state[k].value(), want[k], k < 3 ? 1e-12 : 1e-14) << k;
        for (int j = 0; j < 6; ++j) EXPECT_NEAR(record->state[k].grad(j), stm[k].grad(j), 1e-9 * scale);
        // Parameters 6 to 15 do not enter the two-body force, so their partials stay exactly zero
        // through the whole integration.
        for (int j = 6; j < 16; ++j) EXPECT_EQ(record->state[k].grad(j), 0.0);
      }
    }
  }
}

TEST(DenseTrajectoryStates, EdgesGapsAndNaNEpochsGiveNone) {
  const Trajectory& traj = icrf_trajectory();
  const Origin ssb = Origin::SolarSystemBarycenter;
  // The margin reaches 1e-10 beyond the end of the run, where a state is still given; 2e-10 on
  // either side is refused below.
  EXPECT_TRUE(traj.state_record_at(Frame::ICRF, ssb, kSpan + 1e-10).has_value());
  EXPECT_TRUE(traj.state_record_at(Frame::ICRF, ssb, -5e-11).has_value());
  for (double t : {kSpan + 2e-10, -2e-10, std::nan(""), double(INFINITY), -double(INFINITY)}) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(traj.state_record_at(Frame::ICRF, ssb, t).has_value());
    EXPECT_FALSE(traj.state_and_stm_at(Frame::ICRF, ssb, t).has_value());
    EXPECT_FALSE(traj.state_jets_at(Frame::ICRF, ssb, t).has_value());
  }
  const Trajectory empty({}, 0.0, 1.0, DenseSettings{}, nullptr, no_covariance());
  EXPECT_FALSE(empty.state_record_at(Frame::ICRF, ssb, 0.5).has_value());

  // Two steps with a gap between them: inside the span, yet uncovered.
  auto steps = gr15_steps(start_state(), 0.0, 2.0, 1.0);
  // The second step is replaced by one over 5 to 6, leaving 1 to 5 uncovered. Only its start and
  // length are given, because the checks ask whether a state exists and not what it is.
  steps[1] = DenseStep<J16>(Gr15DenseRecord<J16>{std::nullopt, 5.0, 1.0});
  const Trajectory gapped = make_trajectory(std::move(steps), 0.0, 6.0);
  EXPECT_FALSE(gapped.state_record_at(Frame::ICRF, ssb, 3.0).has_value());
  EXPECT_TRUE(gapped.state_record_at(Frame::ICRF, ssb, 5.5).has_value());
}

TEST(DenseTrajectoryStates, StateJetsHoldThePartialsWithValuesZero) {
  const Trajectory& traj = icrf_trajectory();
  const auto record = traj.state_record_at(Frame::ICRF, Origin::SolarSystemBarycenter, 13.01);
  const auto jets = traj.state_jets_at(Frame::ICRF, Origin::SolarSystemBarycenter, 13.01);
  ASSERT_TRUE(record && jets);
  for (int k = 0; k < 6; ++k) {
    // A non-zero value in the record shows that the zero in the jet was put there and did not
    // simply come from the state.
    EXPECT_NE(record->state[k].value(), 0.0);
    EXPECT_EQ((*jets)[k].value(), 0.0);
    for (int j = 0; j < 16; ++j) EXPECT_EQ((*jets)[k].grad(j), record->state[k].grad(j));
  }
}

// Sigma = B B^T for a fixed B with entries of mixed sign.
Trajectory::Covariance full_covariance() {
  Trajectory::Covariance b{}, out{};
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) b[i * 16 + j] = std::sin(1.0 + 3.0 * i + 7.0 * j) * (i == j ? 2.0 : 0.3) * 1e-4;
  // The product of a matrix with its own transpose is symmetric and has no negative eigenvalue, as
  // a covariance requires.
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j)
      for (int k = 0; k < 16; ++k) out[i * 16 + j] += b[i * 16 + k] * b[j * 16 + k];
  return out;
}

// P Sigma P^T summed directly, with the listed parameters dropped.
std::array<double, 36> congruence(const std::array<J16, 6>& p, const Trajectory::Covariance& sigma,
                                  std::initializer_list<int> dropped) {
  std::array<double, 36> out{};
  // A dropped parameter loses its whole row and column of Sigma: a pair (i, j) counts only if both
  // indices are kept.
  const auto kept = [&](int i) { return std::find(dropped.begin(), dropped.end(), i) == dropped.end(); };
  for (int k = 0; k < 6; ++k)
    for (int l = 0; l < 6; ++l)
      for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j)
          if (kept(i) && kept(j)) out[k * 6 + l] += p[k].grad(i) * sigma[i * 16 + j] * p[l].grad(j);
  return out;
}

TEST(DenseTrajectoryCovariance, RecordMapsSigmaAndDropsParametersWithoutPositiveVariance) {
  JetStateRecord<J16> record;
  // The record is filled by hand so that all 16 partials are non-zero. In a two-body run those
  // beyond the sixth vanish, and dropping parameters 7 and 9 would change nothing.
  for (int k = 0; k < 6; ++k) {
    std::array<double, 16> grad;
    for (int i = 0; i < 16; ++i) grad[i] = std::cos(0.5 + k * 1.3 + i * 0.7) * (1.0 + i);
    record.state[k] = J16(1.0 + k, grad);
  }
  Trajectory::Covariance sigma = full_covariance();
  const auto full = covariance_record_from_jets(record, sigma);
  const auto want_full = congruence(record.state, sigma, {});
  // Only the diagonal entry is changed. The off-diagonal entries of row and column 7 keep their
  // values, and the result must ignore them all the same.
  sigma[7 * 16 + 7] = 0.0;    // zero variance: correlations of 7 vanish
  sigma[9 * 16 + 9] = -1e-8;  // negative variance likewise
  const auto dropped = covariance_record_from_jets(record, sigma);
  const auto want_dropped = congruence(record.state, sigma, {7, 9});
  for (int n = 0; n < 36; ++n) {
    EXPECT_NEAR(full.covariance[n], want_full[n], 1e-12 * std::fabs(want_full[n]) + 1e-20);
    EXPECT_NEAR(dropped.covariance[n], want_dropped[n], 1e-12 * std::fabs(want_dropped[n]) + 1e-20);
    // The transition matrix is the first six partials of each component, stored by rows: n = 8 is
    // row 1, column 2.
    EXPECT_EQ(full.stm[n], record.state[n / 6].grad(n % 6));
  }
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(full.state[k], 1.0 + k);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(full.partials[k * 16 + i], record.state[k].grad(i));
  }
}

TEST(DenseTrajectoryCovariance, StateCovarianceIsThePropagatedInitialCovariance) {
  const State y0 = start_state();
  const Trajectory::Covariance sigma = full_covariance();
  const Trajectory traj = make_trajectory(gr15_steps(y0, 0.0, kSpan, 1.0), 0.0, kSpan, nullptr, sigma);
  for (double t : {5.5, 44.444}) {
    SCOPED_TRACE(t);
    const auto got = traj.state_and_stm_at(Frame::ICRF, Origin::SolarSystemBarycenter, t);
    ASSERT_TRUE(got.has_value());
    const auto phi = two_body_reference(seed<J6>(y0), t);
    for (int k = 0; k < 6; ++k)
      for (int l = 0; l < 6; ++l) {
        double want = 0.0;
        // Only the leading 6 by 6 block of Sigma is summed, since the partials with respect to the
        // other ten parameters are zero on this orbit.
        for (int i = 0; i < 6; ++i)
          for (int j = 0; j < 6; ++j) want += phi[k].grad(i) * sigma[i * 16 + j] * phi[l].grad(j);
        EXPECT_NEAR(got->covariance[k * 6 + l], want, 1e-8 * std::fabs(want) + 1e-22) << k << " " << l;
        EXPECT_NEAR(got->stm[k * 6 + l], phi[k].grad(l), 1e-8);
      }
  }
  // The first 16 jets carry one row of the covariance each as their partials, with value zero; the
  // jet at index 16 has no partials at all.
  const auto rows = traj.jets_from_partials();
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(rows[i].value(), 0.0);
    for (int j = 0; j < 16; ++j) EXPECT_EQ(rows[i].grad(j), sigma[i * 16 + j]);
  }
  for (int j = 0; j < 16; ++j) EXPECT_EQ(rows[16].grad(j), 0.0);
}

// --- observables -----------------------------------------------------------

coords::ObserverState observer_at(double t_obs) {
  // Position and velocity are fixed numbers that do not depend on t_obs, so the light time to this
  // station depends on the epoch only through the target's motion.
  coords::ObserverState o;
  o.epoch = time::Epoch::tdb(t_obs);
  o.position = {0.31, -0.93, 0.02};
  o.velocity = {0.0163, 0.0052, -0.0001};
  o.code = coords::obs_code_from_text("500");
  return o;
}

double distance(const State& x, const std::array<double, 3>& p) {
  return std::hypot(x[0] - p[0], x[1] - p[1], x[2] - p[2]);
}

// The closed-form state at t from the initial state y at epoch 0.
State conic(const State& y, double t) { return two_body_reference(y, t); }

// Light time to a station at `pos` at epoch t, solved by iteration.
double light_time(const State& y, double t, const std::array<double, 3>& pos) {
  // Starts from a zero light time and substitutes repeatedly. A pass reduces the error by about
  // the ratio of the target's speed to that of light, near 1e-4, so the iteration settles long
  // before 30 passes.
  double tau = 0.0;
  for (int k = 0; k < 30; ++k) tau = distance(conic(y, t - tau), pos) / kC;
  return tau;
}

// The angles of the conic at a fixed emission epoch (the light time held).
std::pair<double, double> ra_dec_at(const State& y, const coords::ObserverState& o, double t_e) {
  const State x = conic(y, t_e);
  const double dx = x[0] - o.position[0], dy = x[1] - o.position[1], dz = x[2] - o.position[2];
  double ra = std::atan2(dy, dx);
  // Brings the angle from atan2 into the range 0 to 2 pi that the observed right ascension uses:
  // -0.1 becomes about 6.183.
  if (ra < 0) ra += 2 * M_PI;
  return {ra, std::asin(dz / std::hypot(dx, dy, dz))};
}

std::pair<double, double> ra_dec(const State& y, const coords::ObserverState& o) {
  const double t = o.epoch.mjd;
  return ra_dec_at(y, o, t - light_time(y, t, o.position));
}

// The first three steps are in AU, the last three in AU per day. They balance the truncation
// error, which grows with the square of the step, against rounding, which grows as the step
// shrinks.
constexpr double kStepSizes[6] = {1e-6, 1e-6, 1e-6, 1e-8, 1e-8, 1e-8};

// Central differences of f (two values) in the six initial-state components.
template <class F>
std::array<std::array<double, 6>, 2> differences(const State& y0, F f) {
  std::array<std::array<double, 6>, 2> out;
  for (int j = 0; j < 6; ++j) {
    State plus = y0, minus = y0;
    plus[j] += kStepSizes[j];
    minus[j] -= kStepSizes[j];
    const auto a = f(plus), b = f(minus);
    out[0][j] = (a.first - b.first) / (2 * kStepSizes[j]);
    out[1][j] = (a.second - b.second) / (2 * kStepSizes[j]);
  }
  return out;
}

double largest(const std::array<double, 6>& v) {
  double m = 0.0;
  for (double x : v) m = std::fmax(m, std::fabs(x));
  return m;
}

// An empty set is enough wherever the records have no origin, because no body state has to be
// looked up.
const kernels::SPKSet& no_kernels() {
  static const kernels::SPKSet set;
  return set;
}

TEST(DenseTrajectoryOptical, AnglesAndLightTimePartialsAgreeWithFiniteDifferences) {
  const State y0 = start_state();
  const double t_obs = 40.0;
  const auto o = observer_at(t_obs);
  const double tau = light_time(y0, t_obs, o.position);
  const auto sample = icrf_trajectory().observe(Frame::ICRF, Frame::ICRF, Origin::SolarSystemBarycenter, no_kernels(),
                                                OpticalRequest{tau, o});
  ASSERT_EQ(sample.kind, SampleKind::Optical);
  EXPECT_EQ(sample.radar_request, 0u);
  EXPECT_EQ(sample.count, 16u);
  // The light time is solved by the caller and passed in; the sample is taken at the receive epoch
  // less that value, without solving again.
  EXPECT_EQ(sample.t_e, t_obs - tau);
  EXPECT_EQ(sample.timing, (std::array<double, 4>{tau, t_obs, t_obs, 0.0}));
  const auto [ra, dec] = ra_dec(y0, o);
  EXPECT_NEAR(sample.value_1, ra, 1e-11);
  EXPECT_NEAR(sample.value_2, dec, 1e-11);
  EXPECT_EQ(sample.gradient_1.value(), 0.0);
  EXPECT_EQ(sample.gradient_2.value(), 0.0);

  // Each perturbed orbit solves its own light time, so these differences include the shift of the
  // emission epoch that the analytic partials have to account for.
  const auto fd = differences(y0, [&](const State& y) { return ra_dec(y, o); });
  // The same gradient without the light-time term, to show that term matters here.
  const auto fixed = icrf_trajectory().state_record_at(Frame::ICRF, Origin::SolarSystemBarycenter, t_obs - tau);
  ASSERT_TRUE(fixed.has_value());
  const auto plain = coords::direction_to_ra_dec(coords::topocentric_from_aberrated(*fixed, o));
  const J16* got[2] = {&sample.gradient_1, &sample.gradient_2};
  const J16* naive[2] = {&plain.lon, &plain.lat};
  for (int q = 0; q < 2; ++q) {
    const double tol = 2e-7 * largest(fd[q]);
    double naive_error = 0.0;
    for (int j = 0; j < 6; ++j) {
      EXPECT_NEAR(got[q]->grad(j), fd[q][j], tol) << q << " " << j;
      naive_error = std::fmax(naive_error, std::fabs(naive[q]->grad(j) - fd[q][j]));
    }
    // The gradient without the light-time term must miss by more than 20 times the tolerance, that
    // is by over 4e-6 of the largest partial. Otherwise the agreement above would not prove that
    // the term is present.
    EXPECT_GT(naive_error, 20 * tol) << q;
    for (int j = 6; j < 16; ++j) EXPECT_EQ(got[q]->grad(j), 0.0);
  }
  // The rates are those of the unshifted state.
  EXPECT_EQ(sample.aux_1, plain.vlon.value());
  EXPECT_EQ(sample.aux_2, plain.vlat.value());
}

// Central differences at steps h and h/2 joined by Richardson's rule: exact to
// fourth order, so steps large enough to keep rounding near 1e-11 of the
// gradient leave no truncation error above it.
template <class F>
std::array<std::array<double, 6>, 2> richardson_differences(const State& y0, F f) {
  std::array<std::array<double, 6>, 2> out;
  for (int j = 0; j < 6; ++j) {
    const auto central = [&](double h) {
      State plus = y0, minus = y0;
      plus[j] += h;
      minus[j] -= h;
      // Adding h to a component rounds, so the distance between the two perturbed values is not
      // exactly 2 h. Dividing by the difference actually taken removes that error.
      const double dx = plus[j] - minus[j];
      const auto a = f(plus), b = f(minus);
      return std::array<double, 2>{(a.first - b.first) / dx, (a.second - b.second) / dx};
    };
    const double h = j < 3 ? 1e-4 : 1e-6;
    const auto wide = central(h), narrow = central(h / 2);
    // A central difference at step h is off by c h^2 and at h / 2 by c h^2 / 4. Four times the
    // narrow one less the wide one cancels c h^2 and leaves three times the derivative.
    for (int q = 0; q < 2; ++q) out[q][j] = (4 * narrow[q] - wide[q]) / 3;
  }
  return out;
}

// The light-time term of the angle partials, v ∂t_e/∂y seen through the
// direction, is about 1e-4 of the partials: the test above cannot tell it from
// one off by a part in 1e4. Here it stands alone on both sides (the partials
// less those with the emission epoch held), so the integration's own error
// cancels and the differences resolve it to a few parts in 1e7 of itself.
TEST(DenseTrajectoryOptical, LightTimeTermOfThePartialsAgreesWithFiniteDifferences) {
  const State y0 = start_state();
  for (const double t_obs : {12.5, 40.0, 58.0}) {
    SCOPED_TRACE(t_obs);
    const auto o = observer_at(t_obs);
    const double tau = light_time(y0, t_obs, o.position);
    const double t_e = t_obs - tau;
    const auto sample = icrf_trajectory().observe(Frame::ICRF, Frame::ICRF, Origin::SolarSystemBarycenter,
                                                  no_kernels(), OpticalRequest{tau, o});
    ASSERT_EQ(sample.kind, SampleKind::Optical);
    const auto fixed = icrf_trajectory().state_record_at(Frame::ICRF, Origin::SolarSystemBarycenter, t_e);
    ASSERT_TRUE(fixed.has_value());
    const auto plain = coords::direction_to_ra_dec(coords::topocentric_from_aberrated(*fixed, o));
    const auto full = richardson_differences(y0, [&](const State& y) { return ra_dec(y, o); });
    // The emission epoch of the unperturbed orbit is kept for every perturbed one, so only the
    // direct effect of the state on the angles is left. Subtracting this from the full differences
    // isolates the light-time term.
    const auto held = richardson_differences(y0, [&](const State& y) { return ra_dec_at(y, o, t_e); });
    const J16* got[2] = {&sample.gradient_1, &sample.gradient_2};
    const J16* naive[2] = {&plain.lon, &plain.lat};
    for (int q = 0; q < 2; ++q) {
      std::array<double, 6> want;
      for (int j = 0; j < 6; ++j) want[j] = full[q][j] - held[q][j];
      const double tol = 1e-5 * largest(want);
      // The left side is the analytic partials less those of the state at the fixed epoch, and so
      // the same light-time term as on the right.
      for (int j = 0; j < 6; ++j) EXPECT_NEAR(got[q]->grad(j) - naive[q]->grad(j), want[j], tol) << q << " " << j;
    }
  }
}

TEST(DenseTrajectoryOptical, EclipticRunGivesPartialsInTheParameterFrame) {
  const State y0 = start_state();
  // The run itself is integrated in ecliptic components, so its 16-partial jets are seeded on the
  // ecliptic initial state and not on the ICRF one.
  const State y_ecl = coords::ecliptic_from_icrf(y0);
  const Trajectory ecl = make_trajectory(gr15_steps(y_ecl, 0.0, kSpan, 1.0), 0.0, kSpan);
  const auto o = observer_at(40.0);
  const OpticalRequest request{light_time(y0, 40.0, o.position), o};
  const Origin ssb = Origin::SolarSystemBarycenter;
  const auto icrf = icrf_trajectory().observe(Frame::ICRF, Frame::ICRF, ssb, no_kernels(), request);
  // The first frame is that of the run, the second the one in which the partials are wanted. The
  // angles are ICRF angles in both calls; only the gradient changes between them.
  const auto to_icrf = ecl.observe(Frame::EclipticJ2000, Frame::ICRF, ssb, no_kernels(), request);
  const auto kept = ecl.observe(Frame::EclipticJ2000, Frame::EclipticJ2000, ssb, no_kernels(), request);
  ASSERT_EQ(to_icrf.kind, SampleKind::Optical);
  EXPECT_NEAR(to_icrf.value_1, icrf.value_1, 1e-11);
  EXPECT_NEAR(to_icrf.value_2, icrf.value_2, 1e-11);
  const double c = coords::kCosObliquity, s = coords::kSinObliquity;
  for (const auto& [got_icrf, got_ecl, want] :
       {std::tuple{&to_icrf.gradient_1, &kept.gradient_1, &icrf.gradient_1},
        std::tuple{&to_icrf.gradient_2, &kept.gradient_2, &icrf.gradient_2}}) {
    double scale = 0.0;
    for (int j = 0; j < 6; ++j) scale = std::fmax(scale, std::fabs(want->grad(j)));
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(got_icrf->grad(j), want->grad(j), 1e-8 * scale) << j;
    // Position and velocity partials rotate separately, so block takes the values 0 and 3. A
    // rotation is orthogonal, which lets a gradient turn with the same matrix as a vector.
    for (int block = 0; block < 6; block += 3) {
      // Ecliptic partials: the ICRF ones rotated into the ecliptic.
      const double x = want->grad(block), y = want->grad(block + 1), z = want->grad(block + 2);
      EXPECT_NEAR(got_ecl->grad(block), x, 1e-8 * scale);
      EXPECT_NEAR(got_ecl->grad(block + 1), c * y + s * z, 1e-8 * scale);
      EXPECT_NEAR(got_ecl->grad(block + 2), -s * y + c * z, 1e-8 * scale);
    }
  }
}

// A transmitter on a cubic path about epoch 0.
struct Transmitter {
  // The jerk is constant, so state, acceleration and jerk at one epoch describe the path exactly
  // at any other. The radar request can therefore carry the transmitter's motion without loss.
  std::array<double, 3> p{-0.52, 0.84, 0.03}, v{-0.0148, -0.0091, 0.0004}, a{1.6e-4, -2.6e-4, 1e-6},
      j{4e-6, 2e-6, -1e-7};
  State at(double t) const {
    State out;
    for (int i = 0; i < 3; ++i) {
      out[i] = p[i] + v[i] * t + a[i] * t * t / 2 + j[i] * t * t * t / 6;
      out[i + 3] = v[i] + a[i] * t + j[i] * t * t / 2;
    }
    return out;
  }
  std::array<double, 3> acceleration(double t) const {
    return {a[0] + j[0] * t, a[1] + j[1] * t, a[2] + j[2] * t};
  }
};

struct RadarGeometry {
  double t_rx = 45.0;
  State receiver{0.2, -0.96, 0.01, 0.0167, 0.0036, 0.0};
  std::array<double, 3> sun{2e-3, -4e-3, 1e-4};
  double frequency = 8560e6;
  Transmitter tx;

  // Bounce and transmit epochs solved for the initial state y.
  std::pair<double, double> epochs(const State& y) const {
    const std::array<double, 3> rx{receiver[0], receiver[1], receiver[2]};
    // Epochs are solved backwards from reception: first the bounce, one light time before t_rx,
    // then the transmission, which needs the target's position at the bounce.
    const double t_b = t_rx - light_time(y, t_rx, rx);
    const State x = conic(y, t_b);
    // The transmitter moves while the signal is on its way up, so this leg is iterated too,
    // starting from the bounce epoch.
    double t_t = t_b;
    for (int k = 0; k < 30; ++k) {
      const State p = tx.at(t_t);
      t_t = t_b - distance(x, {p[0], p[1], p[2]}) / kC;
    }
    return {t_b, t_t};
  }
  std::pair<double, double> observables(const State& y) const {
    const auto [t_b, t_t] = epochs(y);
    const auto trip = coords::radar_round_trip<double>(conic(y, t_b), tx.at(t_t), receiver, sun, frequency);
    return {trip.delay, trip.doppler};
  }
  RadarRequest request(const State& y) const {
    // The request is built for the unperturbed orbit: the transmitter's state and acceleration are
    // those at its own transmit epoch. In observables the epochs are solved anew for whichever
    // state is passed.
    const auto [t_b, t_t] = epochs(y);
    RadarRequest r;
    r.transmitter_acceleration = tx.acceleration(t_t);
    r.transmitter_jerk = tx.j;
    r.sun = sun;
    r.frequency = frequency;
    // This and echo_2 are arbitrary distinct markers; they have to come back unchanged in the
    // first and third timing entries of the sample.
    r.echo_1 = 7.0;
    // The light time of the down leg only, from bounce to reception. The up leg enters through the
    // transmitter's state.
    r.light_time = t_rx - t_b;
    r.echo_2 = 9.0;
    r.t_rx = t_rx;
    r.transmitter = tx.at(t_t);
    r.receiver = receiver;
    return r;
  }
};

TEST(DenseTrajectoryRadar, DelayDopplerAndTheirLightTimePartialsAgreeWithFiniteDifferences) {
  const State y0 = start_state();
  const RadarGeometry g;
  const RadarRequest request = g.request(y0);
  const auto sample = icrf_trajectory().observe(Frame::ICRF, Frame::ICRF, Origin::SolarSystemBarycenter,
                                                no_kernels(), request);
  ASSERT_EQ(sample.kind, SampleKind::Radar);
  EXPECT_EQ(sample.radar_request, 1u);
  EXPECT_EQ(sample.timing, (std::array<double, 4>{7.0, request.light_time, 9.0, g.t_rx}));
  EXPECT_EQ(sample.t_e, g.t_rx - request.light_time);
  const auto [delay, doppler] = g.observables(y0);
  EXPECT_NEAR(sample.value_1, delay, 1e-8);
  EXPECT_NEAR(sample.value_2, doppler, 1e-6 * std::fabs(doppler));
  // The delay is the round-trip light time plus both Shapiro legs.
  const auto [t_b, t_t] = g.epochs(y0);
  const State x = conic(y0, t_b), p = g.tx.at(t_t);
  // Both terms are in days, like the epochs, and are added before the factor of 86400 turns the
  // sum into seconds.
  const double shapiro =
      coords::shapiro_delay<double>({p[0], p[1], p[2]}, {x[0], x[1], x[2]}, g.sun) +
      coords::shapiro_delay<double>({x[0], x[1], x[2]}, {g.receiver[0], g.receiver[1], g.receiver[2]}, g.sun);
  EXPECT_NEAR(sample.value_1, 86400.0 * (g.t_rx - t_t + shapiro), 1e-7);

  // Bounce and transmit epochs are solved again for every perturbed state, so the differences
  // contain the shift of both, and the analytic partials must too.
  const auto fd = differences(y0, [&](const State& y) { return g.observables(y); });
  const J16* got[2] = {&sample.gradient_1, &sample.gradient_2};
  for (int q = 0; q < 2; ++q) {
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(got[q]->grad(j), fd[q][j], 2e-7 * largest(fd[q])) << q << " " << j;
    EXPECT_EQ(got[q]->value(), 0.0);
  }
}

TEST(DenseTrajectoryObserve, EpochsOffTheRunGiveKindNone) {
  const auto o = observer_at(40.0);
  const Origin ssb = Origin::SolarSystemBarycenter;
  const Trajectory& traj = icrf_trajectory();
  // Starts as a valid observer and spoils only its epoch, so the missing sample can be put down to
  // the NaN alone.
  auto nan_epoch = o;
  nan_epoch.epoch = time::Epoch{std::nan(""), time::TimeScale::UTC};
  RadarRequest late = RadarGeometry{}.request(start_state());
  // Reception is a day past the end of the run while the light time is only a small fraction of a
  // day, so the bounce also falls outside.
  late.t_rx = kSpan + 1.0;
  RadarRequest nan_rx = late;
  nan_rx.t_rx = std::nan("");
  // The light time of 41 days with reception at 40 puts the emission at -1, before the run starts;
  // the other optical requests have a NaN in the light time or in the epoch.
  const ObservationRequest requests[] = {OpticalRequest{std::nan(""), o}, OpticalRequest{0.01, nan_epoch},
                                         OpticalRequest{41.0, o}, late, nan_rx};
  for (const auto& r : requests) {
    EXPECT_EQ(traj.observe(Frame::ICRF, Frame::ICRF, ssb, no_kernels(), r).kind, SampleKind::None);
  }
  const Trajectory empty({}, 0.0, 1.0, DenseSettings{}, nullptr, no_covariance());
  // The epoch is inside the stated span of 0 to 1, so it is the lack of steps that leaves nothing
  // to observe.
  EXPECT_EQ(empty.observe(Frame::ICRF, Frame::ICRF, ssb, no_kernels(), OpticalRequest{0.0, observer_at(0.5)}).kind,
            SampleKind::None);
}

TEST(DenseTrajectoryObserve, ContractViolationsFaultWithTheirTexts) {
  const Trajectory& traj = icrf_trajectory();
  const State y0 = start_state();
  const auto o = observer_at(40.0);
  const double tau = light_time(y0, 40.0, o.position);
  auto ecliptic_observer = o;
  ecliptic_observer.frame = Frame::EclipticJ2000;
  ecliptic_observer.origin = Origin::Sun;  // the frame is checked first
  auto sun_observer = o;
  sun_observer.origin = Origin::Sun;
  auto bad_code = o;
  // The byte 0xff never occurs in valid UTF-8, so the code cannot be turned into text.
  bad_code.code = {0xff, 'a', 'b'};
  // The label is what the caller claims as the origin of the run. It is checked as given, so the
  // Earth label faults although the trajectory itself is the one used in the other cases.
  struct Case {
    Origin label;
    coords::ObserverState observer;
    std::string text;
  } cases[] = {
      {Origin::SolarSystemBarycenter, ecliptic_observer,
       "Observer::position requires ICRF state (got EclipticJ2000); call .transform(Frame::ICRF, "
       "Origin::SolarSystemBarycenter, &spk) first"},
      {Origin::SolarSystemBarycenter, sun_observer,
       "Observer::position requires SSB-relative state (got Sun); call .transform(Frame::ICRF, "
       "Origin::SolarSystemBarycenter, &spk) first"},
      {Origin::Earth, o, "topocentric_from_aberrated requires an SSB-relative aberrated state (got Earth)"},
      {Origin::SolarSystemBarycenter, bad_code, "observatory code is valid UTF-8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fault_text([&] {
                traj.observe(Frame::ICRF, Frame::ICRF, c.label, no_kernels(), OpticalRequest{tau, c.observer});
              }),
              c.text);
  }
  // The function is called directly on a record left at its defaults except for the frame, so the
  // wrong frame is what the fault must report.
  JetStateRecord<J16> ecliptic_target;
  ecliptic_target.frame = Frame::EclipticJ2000;
  EXPECT_EQ(fault_text([&] { coords::topocentric_from_aberrated(ecliptic_target, o); }),
            "topocentric_from_aberrated requires an ICRF aberrated state (got EclipticJ2000)");
}

TEST(Topocentric, AlongThePoleTheDeclinationIsAQuarterTurnAndTheRateOfRightAscensionZero) {
  const auto o = observer_at(40.0);
  JetStateRecord<double> target;
  // The target is straight below the observer along z, so dx = dy = 0. The rates of both angles
  // would divide by the distance from the pole axis, which is zero here, and are expected to be
  // zero instead of NaN.
  target.state = {o.position[0], o.position[1], o.position[2] - 0.5, 0.01, 0.02, 0.03};
  const auto topo = coords::direction_to_ra_dec(coords::topocentric_from_aberrated(target, o));
  EXPECT_EQ(topo.lat, -M_PI / 2);
  EXPECT_EQ(topo.vlon, 0.0);
  EXPECT_EQ(topo.vlat, 0.0);
  EXPECT_EQ(topo.r, 0.5);
  // The line of sight points along -z, so the range rate is minus the relative z velocity: -(0.03
  // + 0.0001) = -0.0301.
  EXPECT_NEAR(topo.vr, -(0.03 - o.velocity[2]), 1e-17);
  EXPECT_EQ(topo.t, o.epoch);
  EXPECT_EQ(topo.origin, Origin::observatory(o.code));
  EXPECT_EQ(topo.frame, Frame::ICRF);
}

}  // namespace
}  // namespace korvanis::integrators

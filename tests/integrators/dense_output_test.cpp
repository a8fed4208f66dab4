// Plain-double dense states (record choice at step boundaries, the edges of the
// run, degenerate steps, their barycentric look-up with a gap between records),
// kernel states in AU against the kernel's own km
// values, and observations from a trajectory integrated about the Sun, made
// barycentric with the DE405 sample kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "coords/origin_shift.h"
#include "integrators/dense_output.h"
#include "integrators/dense_trajectory.h"
#include "integrators/stepping.h"
#include "text/fault.h"

namespace korvanis::integrators {
namespace {

using namespace testing;
using coords::Frame;
using coords::Origin;

// Hermite record over [t, t + 1] moving from x = 10 t to x = 10 t + 5 along x.
DenseStep<double> hermite(double t, std::optional<Origin> origin = std::nullopt) {
  // Velocity at both ends matches the 5 units covered in dt = 1, so x is linear inside a record:
  // the one from 0 reads 2.5 at 0.5. Neighbouring records do not join up, as the one from 0 ends
  // at 5 and the one from 1 starts at 10, so a position tells which record served it.
  HermiteDenseRecord<double> r;
  r.origin = origin;
  r.t_start = t;
  r.dt = 1.0;
  r.x0 = {10 * t, 0, 0};
  r.v0 = {5, 0, 0};
  r.x1 = {10 * t + 5, 0, 0};
  r.v1 = {5, 0, 0};
  return DenseStep<double>(r);
}

TEST(PlainDenseState, PicksTheStepThatStartsAtAnEpochAndServesTheEdges) {
  // Only the second record has an origin, so the origin returned also tells the two apart. The
  // margin around the run is bracketed from both sides: 5e-11 outside still gives a state, 2e-10
  // outside gives none.
  PlainDenseTrajectory traj{{hermite(0.0), hermite(1.0, Origin::Moon)}, 0.0, 2.0};
  struct Case {
    double t;
    std::optional<double> x;
  } cases[] = {
      {1.0, 10.0},  // the second step's start, not the first one's end (5)
      {0.5, 2.5},
      {2.0 + 5e-11, 15.0},  // clamped to the end of the last step
      {-5e-11, 0.0},
      {2.0 + 2e-10, std::nullopt},
      {-2e-10, std::nullopt},
      {std::nan(""), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    const auto got = dense_state_at(traj, c.t);
    ASSERT_EQ(got.has_value(), c.x.has_value());
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->position[0], *c.x);
    EXPECT_EQ(got->velocity[0], 5.0);
    EXPECT_EQ(got->origin, c.t >= 1.0 ? std::optional(Origin::Moon) : std::nullopt);
  }
  // The epoch lies inside the stated span of 0 to 2, so the empty result follows from the empty
  // list of steps and not from the span.
  EXPECT_FALSE(dense_state_at(PlainDenseTrajectory{{}, 0.0, 2.0}, 1.0).has_value());
}

TEST(PlainDenseState, AStepShorterThan1e30DayGivesItsCompensatedStart) {
  Gr15DenseRecord<double> r;
  r.t_start = 3.0;
  // Taking the fraction of the step as (t - t_start) / dt would give about 5e-11 / 1e-31 = 5e20 at
  // the epoch asked for below, and the terms in b, which grow with powers of that fraction, would
  // swamp the state. The expected result is the start state alone.
  r.dt = 1e-31;
  r.x0 = {1, 2, 3};
  r.v0 = {4, 5, 6};
  r.a0 = {1, 1, 1};
  r.b[0] = {7, 7, 7};
  r.csx = {1e-17, 0, 0};
  r.csv = {0, 1e-18, 0};
  const PlainDenseTrajectory traj{{DenseStep<double>(r)}, 3.0, 3.0};
  const auto got = dense_state_at(traj, 3.0 + 5e-11);
  ASSERT_TRUE(got.has_value());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got->position[i], r.x0[i] - r.csx[i]);
    EXPECT_EQ(got->velocity[i], r.v0[i] - r.csv[i]);
  }
}

const kernels::SPKSet& de405() {
  static const kernels::SPKSet set = [] {
    auto file = kernels::SPKSet::load_file(std::string(KORVANIS_SAMPLE_DATA_DIR) + "/de405.bsp");
    // ASSERT macros return without a value, so they cannot be used in a lambda that returns a set.
    // The non-fatal failure marks the test that triggered the load, and an empty set is returned
    // instead of reading a file that did not load.
    if (!file) ADD_FAILURE() << file.error().to_string();
    return file ? kernels::spk_set_absorb_file(std::move(*file)) : kernels::SPKSet{};
  }();
  return set;
}

// A run whose records leave a gap: the barycentric look-up has no state there
// (not one interpolated or extrapolated from a neighbour), serves a
// barycentric record as it is, and adds the Moon's kernel state (in the
// records' frame) to a record integrated about the Moon.
TEST(PlainDenseState, BodyStateCheckedHasNoStateInAGapAndAddsTheOrigin) {
  const double t0 = 60000.0;
  const auto line = [](double start, std::optional<Origin> origin) {
    HermiteDenseRecord<double> r;
    r.origin = origin;
    r.t_start = start;
    r.dt = 1.0;
    r.x0 = {1.0, -0.5, 0.25};
    r.v0 = {0.01, 0.0, 0.0};
    r.x1 = {1.01, -0.5, 0.25};
    r.v1 = r.v0;
    return DenseStep<double>(r);
  };
  // The run claims the whole span from t0 to t0 + 3, so the day between the two records is inside
  // the run but uncovered.
  const PlainDenseTrajectory traj{{line(t0, std::nullopt), line(t0 + 2.0, Origin::Moon)}, t0, t0 + 3.0};
  for (const Frame frame : {Frame::ICRF, Frame::EclipticJ2000}) {
    SCOPED_TRACE(static_cast<int>(frame));
    // Doubles near 60000 are about 7e-12 apart, so an offset of 2e-10 survives the addition and
    // falls just outside the margin of the neighbouring record.
    for (const double gap : {t0 + 1.0 + 2e-10, t0 + 1.5, t0 + 2.0 - 2e-10}) {
      EXPECT_FALSE(body_state_checked(traj, de405(), frame, gap).has_value()) << gap;
    }
    EXPECT_FALSE(body_state_checked(traj, de405(), frame, t0 + 3.0 + 2e-10).has_value());
    const auto bary = body_state_checked(traj, de405(), frame, t0 + 0.5);
    ASSERT_TRUE(bary.has_value());
    EXPECT_NEAR((*bary)[0], 1.005, 1e-15);
    EXPECT_NEAR((*bary)[3], 0.01, 1e-16);
    const double t = t0 + 2.5;
    const auto about_moon = body_state_checked(traj, de405(), frame, t);
    ASSERT_TRUE(about_moon.has_value());
    const auto local = dense_state_at(traj, t);
    const auto moon = spk_state_au(de405(), 301, 0, frame, t);
    for (int i = 0; i < 3; ++i) {
      // The frame decides only how the Moon's state is rotated. The record's own numbers are taken
      // to be in that frame already, hence the plain sum and the exact comparison.
      EXPECT_EQ((*about_moon)[i], local->position[i] + moon[i]);
      EXPECT_EQ((*about_moon)[i + 3], local->velocity[i] + moon[i + 3]);
    }
  }
  EXPECT_FALSE(body_state_checked(PlainDenseTrajectory{{}, t0, t0 + 3.0}, de405(), Frame::ICRF, t0 + 1.0));
}

TEST(SpkStateAu, ScalesTheKernelStateAndRotatesIntoTheEcliptic) {
  const double t = 60123.25;
  const auto km = de405().state(5, 0, t);
  ASSERT_TRUE(km.has_value());
  const auto icrf = spk_state_au(de405(), 5, 0, Frame::ICRF, t);
  const auto ecl = spk_state_au(de405(), 5, 0, Frame::EclipticJ2000, t);
  const double c = 0.9174820620691818, s = 0.39777715593191365;
  for (int k = 0; k < 2; ++k) {
    const int o = 3 * k;
    for (int i = 0; i < 3; ++i) {
      // Position is divided by the kilometres in an AU; velocity, in km/s, is also multiplied by
      // the seconds in a day. Exact equality fixes the order as well, since dividing first and
      // then multiplying can round differently from one combined factor.
      EXPECT_EQ(icrf[o + i], k == 0 ? (*km)[i] / 149597870.7 : (*km)[o + i] / 149597870.7 * 86400.0);
    }
    // The rotation is about the x axis, which both frames share, so x must come through bit for
    // bit while y and z mix.
    EXPECT_EQ(ecl[o], icrf[o]);
    EXPECT_NEAR(ecl[o + 1], c * icrf[o + 1] + s * icrf[o + 2], 1e-15 * std::fabs(icrf[o + 1]) + 1e-17);
    EXPECT_NEAR(ecl[o + 2], -s * icrf[o + 1] + c * icrf[o + 2], 1e-15 * std::fabs(icrf[o + 1]) + 1e-17);
  }
}

TEST(SpkStateAu, OtherFramesAndUncoveredEpochsFault) {
  const std::string tail = " is not supported for body re-centering — only ICRF and EclipticJ2000 have an implemented "
                           "rotation; ITRF93/Galactic would need a non-constant transform";
  // The kernel set is empty, yet the fault names the frame, so an unsupported frame is reported in
  // preference to the missing body.
  EXPECT_EQ(fault_text([] { spk_state_au(kernels::SPKSet{}, 399, 0, Frame::ITRF93, 60000.0); }),
            "body_state: could not place body 399 relative to 0 at MJD TDB 60000: frame ITRF93" + tail);
  EXPECT_EQ(fault_text([] { spk_state_au(kernels::SPKSet{}, 10, 3, Frame::Galactic, 60000.5); }),
            "body_state: could not place body 10 relative to 3 at MJD TDB 60000.5: frame Galactic" + tail);
  const std::string uncovered = fault_text([] { spk_state_au(de405(), 5, 0, Frame::ICRF, 100000.0); });
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
  // The reason that follows the prefix is not pinned down.
  EXPECT_EQ(uncovered.rfind("body_state: could not place body 5 relative to 0 at MJD TDB 100000: ", 0), 0u)
      << uncovered;
}

// --- observations of a trajectory integrated about the Sun -----------------

using J16 = math::Jet1<16>;

// DE405's values (km^3/s^2), the barycentres of Mercury and Venus under 1 and 2.
const kernels::GmEntries kDe405Gm{
    {10, 132712440017.987}, {1, 22032.080},  {2, 324858.599},     {399, 398600.433},
    {301, 4902.801},        {4, 42828.314},  {5, 126712767.858}, {6, 37940626.061},
    {7, 5794549.007},       {8, 6836534.064}, {9, 981.601},
};

DenseTrajectory<J16> heliocentric(std::shared_ptr<const kernels::GmTable> gm) {
  TwoBody<J16> rhs;
  auto p = start_point<J16>(kT0, seed<J16>(perihelion_state(1.3, 0.2)));
  auto st = std::make_unique<Gr15State<J16>>();
  auto ws = std::make_unique<Gr15Workspace<J16>>();
  std::vector<DenseStep<J16>> steps;
  for (int n = 0; n < 20; ++n) {
    EXPECT_TRUE(gauss_radau_15_step(*st, p, rhs, 1.0, *ws).has_value());
    steps.emplace_back(Gr15DenseRecord<J16>{Origin::Sun, p.t, 1.0, p.x, p.v, p.a, ws->b(), st->csx, st->csv});
    // The close updates the compensations in place. It gets copies, so the state keeps the values
    // from the start of the step until the new ones are carried over below.
    Vec3<J16> csx = st->csx, csv = st->csv;
    TrajectoryPoint<J16> next;
    gauss_radau_15_close(p, ws->b(), 1.0, csx, csv, next.x, next.v);
    next.t = p.t + 1.0;
    EXPECT_TRUE(rhs(next.t, next.x, next.v, next.a).has_value());
    st->b = ws->b();
    st->csx = csx;
    st->csv = csv;
    st->dt_last = 1.0;
    p = next;
  }
  return DenseTrajectory<J16>(std::move(steps), kT0, kT0 + 20.0, DenseSettings{}, std::move(gm),
                              DenseTrajectory<J16>::Covariance{});
}

// Barycentric position at t: the trajectory's heliocentric one plus the Sun's.
std::array<double, 3> barycentric(const DenseTrajectory<J16>& traj, double t) {
  // The barycentre asked for here is only a label on the record: the position is still
  // heliocentric, which is why the Sun's is added below.
  const auto r = traj.state_record_at(Frame::ICRF, Origin::SolarSystemBarycenter, t);
  EXPECT_TRUE(r.has_value());
  const auto sun = spk_state_au(de405(), 10, 0, Frame::ICRF, t);
  return {r->state[0].value() + sun[0], r->state[1].value() + sun[1], r->state[2].value() + sun[2]};
}

TEST(DenseTrajectoryBodycentric, ObservationsAreFormedFromTheBarycentricState) {
  const auto traj = heliocentric(std::make_shared<kernels::GmTable>(kDe405Gm, kernels::kGmScaleAuDay));
  coords::ObserverState o;
  o.epoch = time::Epoch::tdb(kT0 + 12.0);
  o.position = {0.4, -0.9, 0.05};
  o.code = coords::obs_code_from_text("568");
  double tau = 0.0;
  std::array<double, 3> x{};
  // Fixed-point iteration for the light time. Each pass shrinks the error by about the target's
  // speed over that of light, around 1e-4 here, so 20 passes are far more than double precision
  // needs.
  for (int k = 0; k < 20; ++k) {
    x = barycentric(traj, o.epoch.mjd - tau);
    tau = std::hypot(x[0] - o.position[0], x[1] - o.position[1], x[2] - o.position[2]) / 173.1446326742403;
  }
  // The loop leaves x at the emission epoch of the previous tau, so it is evaluated once more at
  // the final one, the same tau that goes into the request.
  x = barycentric(traj, o.epoch.mjd - tau);
  const auto sample =
      traj.observe(Frame::ICRF, Frame::ICRF, Origin::SolarSystemBarycenter, de405(), OpticalRequest{tau, o});
  ASSERT_EQ(sample.kind, SampleKind::Optical);
  const double dx = x[0] - o.position[0], dy = x[1] - o.position[1], dz = x[2] - o.position[2];
  // atan2 gives an angle between -pi and pi. A negative dy means a negative angle, which is moved
  // up by a full turn, so that -0.5 becomes about 5.783.
  EXPECT_NEAR(sample.value_1, std::atan2(dy, dx) + (dy < 0 ? 2 * M_PI : 0.0), 1e-12);
  EXPECT_NEAR(sample.value_2, std::asin(dz / std::hypot(dx, dy, dz)), 1e-12);

  // Without GM values the Sun cannot be accelerated.
  const auto no_gm = heliocentric(nullptr);
  const std::string text = fault_text([&] {
    no_gm.observe(Frame::ICRF, Frame::ICRF, Origin::SolarSystemBarycenter, de405(), OpticalRequest{tau, o});
  });
  const std::string head = "jet_state_and_rate_at_ssb: could not accelerate encounter body 10 at MJD TDB ";
  const std::string tail = ". The step is bodycentric, so its rate is relative to that body and cannot be published "
                           "as SSB without it.";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  // Without this check a shorter text would make the unsigned difference of sizes below wrap
  // round, and substr would throw.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
}

}  // namespace
}  // namespace korvanis::integrators

// The determination of one object: what it refuses before any fit, the rules
// it applies to an initial orbit, the plans and schedules of its retries, and
// whole determinations on synthetic astrometry (determine_fixtures.h) that
// must recover the orbit they were made from within the delivered
// uncertainty.
#include "od/determine.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/determine_fixtures.h"
#include "ephemerides/radar.h"
#include "math/constants.h"
#include "od/escalation.h"
#include "od/residual_evaluation.h"

namespace korvanis::od::determine_testing {
namespace {

using fit::DetermineError;
using observations::OpticalObservation;
using observations::RadarObservation;

constexpr double kDetT0 = ephemerides::testing::kT0;  // MJD TDB 60000
constexpr double kDetGmSun = 0.00029591220828411956;

ODConfig sun_config() {
  ODConfig c;
  c.origin = coords::Origin::Sun;
  return c;
}

std::string failure_text(const std::expected<ODResult, OdFailure>& r) {
  return r ? std::string("delivered") : od_failure_message(r.error());
}

// ---------------------------------------------------------------------------
// Refusals before any fit

TEST(DetermineObject, RefusalsBeforeAnyFit) {
  const Synthetic s = synthesize(ephemerides::testing::main_belt(kDetT0),
                                 nights({kDetT0, kDetT0 + 1, kDetT0 + 2}, 2, {"500"}), 1, 0.4, 0, "2020 AB");
  RadarObservation echo;
  echo.kind = observations::RadarKind::Delay;
  echo.value = 1000.0;
  echo.rms = 1.0;
  echo.trx = "253";
  echo.rcv = "253";
  echo.obs_time = "2023-02-25T00:00:00Z";
  echo.frq = 8560.0;
  echo.prov_id = "2020 AB";

  ODConfig amrat = sun_config();
  amrat.solve_for = fit::SolveForParams::with({fit::Disposition::Fixed, fit::Disposition::Fixed, fit::Disposition::Solved});
  ODConfig considered = sun_config();
  considered.solve_for = fit::SolveForParams::with({fit::Disposition::Considered});
  std::vector<OpticalObservation> zero_sigma = s.records;
  zero_sigma[3].rms_ra = 0.0;

  struct Case {
    std::string name;
    std::vector<OpticalObservation> optical;
    std::vector<RadarObservation> radar;
    ODConfig config;
    std::int32_t status;
    std::string text_start;
  };
  const std::vector<Case> cases{
      // A refine-path solve is reported even before the missing optical data.
      {"state_and_amrat", {}, {echo}, amrat, 6,
       "differential correction failed: invalid solver configuration: solve_for = state_and_amrat is a refine-path "
       "solve: determine_object's IOD seed carries no SRPForceParams to fit."},
      {"considered Marsden", s.records, {}, considered, 6, "differential correction failed: invalid solver"},
      {"radar only", {}, {echo, echo}, sun_config(), 8,
       "radar-only orbit determination is under-determined: 2 radar observation(s) but no optical astrometry."},
      {"rmsRA = 0", zero_sigma, {}, sun_config(), 6, "differential correction failed: "},
  };
  // Every force parameter but a solved Marsden one needs the refine path:
  // a delay, or a thrust of any of the three segments, solved or considered.
  std::vector<Case> refine_path = cases;
  for (std::size_t column = 1; column < 6; ++column) {
    for (const fit::Disposition d : {fit::Disposition::Solved, fit::Disposition::Considered}) {
      std::array<fit::Disposition, 6> dispositions{};
      dispositions[column] = d;
      ODConfig c = sun_config();
      c.solve_for = fit::SolveForParams::with(dispositions);
      const std::string name = c.solve_for.display_name();
      refine_path.push_back(
          {name + " (column " + std::to_string(column) + ")", s.records, {}, std::move(c), 6,
           "differential correction failed: invalid solver configuration: solve_for = " + name + " is a refine-path"});
    }
  }
  for (const Case& c : refine_path) {
    const auto r = determine_object(c.optical, c.radar, nullptr, data(), c.config);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().status(), c.status) << c.name;
    EXPECT_EQ(od_failure_message(r.error()).rfind(c.text_start, 0), 0u) << c.name << ": " << failure_text(r);
  }
  const auto zero = determine_object(zero_sigma, {}, nullptr, data(), sun_config());
  const auto* correction = std::get_if<OdFailure::DifferentialCorrection>(&zero.error().kind);
  ASSERT_NE(correction, nullptr);
  const auto* sigma = std::get_if<DetermineError::InvalidObservationUncertainty>(&correction->error.kind);
  ASSERT_NE(sigma, nullptr) << correction->error.to_string();
  EXPECT_EQ(sigma->error.row, 3u);
}

// Nothing to fit is a failure of the object, never a fault: no records at
// all, or only records whose observer cannot be built, from IOD or from a
// supplied orbit.
TEST(DetermineObject, NothingToFitFailsTheObject) {
  const orbits::Orbits start = ephemerides::testing::table({"s"}, {ephemerides::testing::main_belt(kDetT0)});
  Synthetic s = synthesize(ephemerides::testing::main_belt(kDetT0), nights({kDetT0, kDetT0 + 1}, 2, {"500"}), 1, 0.4,
                           0, "2020 AB");
  for (auto& r : s.records) r.stn = "ZZZ";
  for (const orbits::Orbits* initial : {static_cast<const orbits::Orbits*>(nullptr), &start}) {
    const std::vector<OpticalObservation> none;
    const std::vector<OpticalObservation>* const lists[] = {&s.records, &none};
    for (const std::vector<OpticalObservation>* records : lists) {
      const auto r = determine_object(*records, {}, initial, data(), sun_config());
      EXPECT_FALSE(r.has_value()) << (initial ? "supplied orbit" : "IOD");
    }
  }
}

// ---------------------------------------------------------------------------
// The plausibility gate and the automatic tier

iod::IodState heliocentric(const std::array<double, 3>& r, const std::array<double, 3>& v) {
  iod::IodState s;
  s.epoch = time::Epoch::tdb(kDetT0);
  s.origin = coords::Origin::Sun;
  s.position = r;
  s.velocity = v;
  return s;
}

TEST(DetermineObject, PathologicalIodStatesAreRefusedEccentricityFirst) {
  // e = 150 and a = −5000 AU: r = a(1 − e) at perihelion, v² = μ(2/r − 1/a).
  const double a = -5000.0, e = 150.0;
  const double q = a * (1.0 - e);
  const auto refused = pathological_iod(heliocentric({q, 0, 0}, {0, std::sqrt(kDetGmSun * (2.0 / q - 1.0 / a)), 0}),
                                        data());
  ASSERT_TRUE(refused.has_value());
  const auto* p = std::get_if<DetermineError::PathologicalIOD>(&refused->kind);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->reason, fit::kPathologicalEccentricityReason);
  EXPECT_NEAR(p->e, 150.0, 1e-6);
  // A parabola with E exactly 0 (v = 2⁻⁵ AU/day, r = 2048 μ AU, both sides
  // exact in binary): a = +∞ and the semi-major-axis reason.
  const double v = 0.03125;
  const auto parabolic = pathological_iod(heliocentric({2048.0 * kDetGmSun, 0, 0}, {0, v, 0}), data());
  ASSERT_TRUE(parabolic.has_value());
  const auto* pp = std::get_if<DetermineError::PathologicalIOD>(&parabolic->kind);
  ASSERT_NE(pp, nullptr);
  EXPECT_EQ(pp->reason, fit::kPathologicalSemiMajorAxisReason);
  EXPECT_TRUE(std::isinf(pp->a));
  EXPECT_NEAR(pp->e, 1.0, 1e-12);
  // A main-belt state passes.
  EXPECT_FALSE(pathological_iod(heliocentric({2.5, 0, 0}, {0, std::sqrt(kDetGmSun / 2.5), 0}), data()).has_value());
  // Bound orbits at perihelion q = 5 AU, v² = μ(2/q − 1/a): a = 1500 AU is
  // refused with its semi-major axis, a = 800 AU (and a = −800 AU) passes.
  for (const double semi : {1500.0, 800.0, -800.0}) {
    const double vq = std::sqrt(kDetGmSun * (2.0 / 5.0 - 1.0 / semi));
    const auto far = pathological_iod(heliocentric({5.0, 0, 0}, {0, vq, 0}), data());
    ASSERT_EQ(far.has_value(), semi > 1000.0) << semi;
    if (!far) continue;
    const auto* pa = std::get_if<DetermineError::PathologicalIOD>(&far->kind);
    ASSERT_NE(pa, nullptr);
    EXPECT_EQ(pa->reason, fit::kPathologicalSemiMajorAxisReason);
    EXPECT_NEAR(pa->a, semi, 1e-6 * semi);
    EXPECT_NEAR(pa->e, 1.0 - 5.0 / semi, 1e-9);
  }
  // The limit e = 100 is exclusive: a perihelion state whose eccentricity,
  // (v²/μ − 1/q)·q, is exactly 100 passes; two ulps farther out is refused.
  bool at_limit = false;
  for (double v = 0.03125; v < 0.032 && !at_limit; v = std::nextafter(v, 1.0)) {
    double q = 101.0 * kDetGmSun / (v * v);
    for (int k = 0; k < 64 && !at_limit; ++k, q = std::nextafter(q, 0.0)) {
      if ((v * v / kDetGmSun - 1.0 / q) * q != 100.0) continue;
      at_limit = true;
      EXPECT_FALSE(pathological_iod(heliocentric({q, 0, 0}, {0, v, 0}), data()).has_value());
      const double out = std::nextafter(std::nextafter(q, 1e9), 1e9);
      ASSERT_GT((v * v / kDetGmSun - 1.0 / out) * out, 100.0);
      EXPECT_TRUE(pathological_iod(heliocentric({out, 0, 0}, {0, v, 0}), data()).has_value());
    }
  }
  EXPECT_TRUE(at_limit);
  // About the Earth the Earth's GM judges: 20 km/s at 0.001 AU is a hyperbola
  // of e = q v²/μ − 1 ≈ 150 about the Earth (about the Sun it would be bound).
  const auto earth_gm = data().gm().get(399);
  ASSERT_TRUE(earth_gm.has_value());
  iod::IodState geocentric = heliocentric({0.001, 0, 0}, {0, 0.01158, 0});
  geocentric.origin = coords::Origin::Earth;
  const auto flung = pathological_iod(geocentric, data());
  ASSERT_TRUE(flung.has_value());
  const auto* g = std::get_if<DetermineError::PathologicalIOD>(&flung->kind);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->reason, fit::kPathologicalEccentricityReason);
  EXPECT_NEAR(g->e, 0.001 * 0.01158 * 0.01158 / *earth_gm - 1.0, 1e-9);
}

// At perihelion on the x axis, the orbit's plane tilted by `inclination` (rad)
// about that axis.
orbits::Orbits table_at_perihelion(double a, double e, coords::Origin origin = coords::Origin::Sun,
                                   double inclination = 0.0) {
  coords::Coordinate c = ephemerides::testing::main_belt(kDetT0);
  c.origin = origin;
  const double q = a * (1.0 - e);
  const double vq = std::sqrt(kDetGmSun * (2.0 / q - 1.0 / a));
  c.elements = {q, 0, 0, 0, vq * std::cos(inclination), vq * std::sin(inclination)};
  return ephemerides::testing::table({"t"}, {c});
}

TEST(DetermineObject, AutomaticTierFollowsTheStartingOrbit) {
  using T = forces::ForceModelTier;
  struct Case {
    double a, e;
    T expected;
  };
  // a = 40 AU with q = 35 AU is Basic; q = 1.2 AU or a hyperbola is Standard;
  // an orbit inside 25 AU is Standard. The orbit's tilt changes none of it.
  for (const Case& c : {Case{40.0, 0.125, T::Basic}, Case{40.0, 0.97, T::Standard}, Case{-3.0, 1.5, T::Standard},
                        Case{10.0, 0.1, T::Standard}}) {
    for (const double tilt : {0.0, 0.5}) {
      const auto tier =
          automatic_force_model(table_at_perihelion(c.a, c.e, coords::Origin::Sun, tilt), data(), T::Approximate);
      ASSERT_TRUE(tier.has_value()) << tier.error().to_string();
      EXPECT_EQ(*tier, c.expected) << c.a << " " << c.e << " " << tilt;
    }
  }
  // About another centre the configured tier stays.
  const auto earth = automatic_force_model(table_at_perihelion(40.0, 0.125, coords::Origin::Earth), data(), T::Approximate);
  ASSERT_TRUE(earth.has_value());
  EXPECT_EQ(*earth, T::Approximate);
  // A barycentric start is judged by its heliocentric orbit: circular orbits
  // just beyond (within) 25 AU moving against (along) the Sun's own
  // barycentric motion, whose barycentric state taken as heliocentric would
  // put a on the other side of 25 AU (the Sun's some 13 m/s move it 0.1 AU).
  const auto sun = propagation::testing::spk_au(10, 0, kDetT0);
  const double sun_speed = std::hypot(sun[3], sun[4], sun[5]);
  for (const Case& c : {Case{25.005, 0.0, T::Basic}, Case{24.995, 0.0, T::Standard}}) {
    const double sign = c.expected == T::Basic ? -1.0 : 1.0;
    const double speed = std::sqrt(kDetGmSun / c.a);
    // Position perpendicular to the Sun's velocity, so the orbit is circular.
    std::array<double, 3> u{sun[3] / sun_speed, sun[4] / sun_speed, sun[5] / sun_speed};
    std::array<double, 3> p{-u[1], u[0], 0.0};
    const double pn = std::hypot(p[0], p[1]);
    coords::Coordinate b = ephemerides::testing::main_belt(kDetT0);
    b.origin = coords::Origin::SolarSystemBarycenter;
    for (std::size_t k = 0; k < 3; ++k) {
      b.elements[k] = c.a * p[k] / pn + sun[k];
      b.elements[3 + k] = sign * speed * u[k] + sun[3 + k];
    }
    const double r_bary = std::hypot(b.elements[0], b.elements[1], b.elements[2]);
    const double v2_bary = std::pow(std::hypot(b.elements[3], b.elements[4], b.elements[5]), 2);
    const double a_bary = 1.0 / (2.0 / r_bary - v2_bary / kDetGmSun);
    ASSERT_EQ(a_bary > 25.0, c.expected == T::Standard) << a_bary;  // the case tells the two apart
    const auto tier = automatic_force_model(ephemerides::testing::table({"b"}, {b}), data(), T::Approximate);
    ASSERT_TRUE(tier.has_value()) << tier.error().to_string();
    EXPECT_EQ(*tier, c.expected) << c.a << " barycentric";
  }
}

// A barycentric start just either side of each bound of the tier, judged by
// its heliocentric orbit: q = 1.5 AU (a = 40 AU), a = 25 AU (circular) and
// the parabola (q = 30 AU), each at perihelion on a coordinate axis, placed
// about the barycentre with the Sun's state from jplephem on the sample
// kernel at MJD TDB 60000. Each orientation is one where taking the
// barycentric state as heliocentric would cross the bound.
TEST(DetermineObject, AutomaticTierOfABarycentricStartAtEachBound) {
  using T = forces::ForceModelTier;
  constexpr std::array<double, 6> kSun = {-0.008983418257505071,  -0.0004470029053405037, 3.7733051182190376e-05,
                                          1.6291899643458423e-06, -8.103063396509368e-06, -3.476841544930588e-06};
  const auto sun = propagation::testing::spk_au(10, 0, kDetT0);
  for (std::size_t k = 0; k < 6; ++k) ASSERT_NEAR(sun[k], kSun[k], k < 3 ? 1e-12 : 1e-14) << k;
  struct Case {
    double q, e;
    std::size_t position_axis;  // x, y, z
    double position_sign;
    std::size_t velocity_axis;
    double velocity_sign;
    T expected;
  };
  const Case cases[] = {
      {1.5 * (1.0 + 1e-4), 1.0 - 1.5 * (1.0 + 1e-4) / 40.0, 0, 1.0, 2, 1.0, T::Basic},
      {1.5 * (1.0 - 1e-4), 1.0 - 1.5 * (1.0 - 1e-4) / 40.0, 0, -1.0, 2, 1.0, T::Standard},
      {25.0 * (1.0 + 1e-4), 0.0, 0, 1.0, 1, 1.0, T::Basic},
      {25.0 * (1.0 - 1e-4), 0.0, 0, 1.0, 1, -1.0, T::Standard},
      {30.0, 1.0 - 1e-3, 0, 1.0, 1, -1.0, T::Basic},
      {30.0, 1.0 + 1e-3, 0, 1.0, 1, 1.0, T::Standard},
  };
  for (const Case& c : cases) {
    coords::Coordinate b = ephemerides::testing::main_belt(kDetT0);
    b.origin = coords::Origin::SolarSystemBarycenter;
    b.frame = coords::Frame::ICRF;
    const double vq = std::sqrt(kDetGmSun * (1.0 + c.e) / c.q);
    for (std::size_t k = 0; k < 3; ++k) {
      b.elements[k] = (k == c.position_axis ? c.position_sign * c.q : 0.0) + kSun[k];
      b.elements[3 + k] = (k == c.velocity_axis ? c.velocity_sign * vq : 0.0) + kSun[3 + k];
    }
    const auto tier = automatic_force_model(ephemerides::testing::table({"b"}, {b}), data(), T::Approximate);
    ASSERT_TRUE(tier.has_value()) << tier.error().to_string();
    EXPECT_EQ(*tier, c.expected) << "q " << c.q << " e " << c.e;
  }
}

// ---------------------------------------------------------------------------
// Outward stages, the annealing schedule, the chi-square split

std::vector<observations::WorkingObservation> at_days(const std::vector<double>& days) {
  std::vector<observations::WorkingObservation> out;
  for (std::size_t i = 0; i < days.size(); ++i) {
    observations::WorkingObservation o;
    o.epoch = time::Epoch::tdb(kDetT0 + days[i]);
    o.obs_id = "o" + std::to_string(i);
    out.push_back(std::move(o));
  }
  return out;
}

iod::IodResult iod_at_t0() {
  iod::IodResult r;
  r.state.epoch = time::Epoch::tdb(kDetT0);
  return r;
}

TEST(OutwardExpansionStages, PlansTable) {
  using Plan = StagePlan;
  iod::IodResult with_groups = iod_at_t0();
  with_groups.opposition_groups = std::vector<std::vector<std::size_t>>{{0, 1, 2}, {3, 4}};
  iod::IodResult with_subset = with_groups;
  with_subset.subset = std::vector<std::size_t>{0, 2, 3};
  struct Case {
    const char* name;
    iod::IodResult iod;
    std::vector<double> days;
    std::optional<Plan> expected;
  };
  const std::vector<Case> cases{
      {"alternating", iod_at_t0(), {-50, -20, -10, 0, 5, 14, 20, 40, 44, 80}, Plan{{2, 3, 4, 5}, {6, 7, 8}, {1, 0}, {9}}},
      {"seed too small", iod_at_t0(), {-50, -20, 0, 5, 20}, std::nullopt},
      {"two observations", with_subset, {0, 1}, std::nullopt},
      {"inclusive batch edge", iod_at_t0(), {-1, 0, 1, 20, 50, 50.000001}, Plan{{0, 1, 2}, {3, 4}, {5}}},
      {"equal epochs keep index order", iod_at_t0(), {0, 1, 2, 30, 30, -20, -20}, Plan{{0, 1, 2}, {3, 4}, {5, 6}}},
      // The IOD's own list is the seed; index 1 inside its span joins no stage.
      {"solution list", with_subset, {0, 1, 2, 3, 40}, Plan{{0, 2, 3}, {4}}},
      // Without a list, the first group's span gathers every observation in it.
      {"first group span", with_groups, {0, 1, 2, 3, 1.5, 40}, Plan{{0, 1, 2, 4}, {3}, {5}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outward_expansion_stages(c.iod, at_days(c.days)), c.expected) << c.name;
  }
}

TEST(RadarAnnealing, SchedulesAndRefusals) {
  struct Case {
    double s0, factor;
    std::vector<double> schedule;  // empty: refused
    const char* refusal;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases{
      {10000.0, 0.1, {10000.0, 1000.0, 100.0, 10.0, 1.0}, nullptr},
      {1.0, 0.1, {1.0}, nullptr},
      {8.0, 0.5, {8.0, 4.0, 2.0, 1.0}, nullptr},
      {3.0, 0.5, {3.0, 1.5, 1.0}, nullptr},
      {0.5, 0.1, {}, "RadarAnnealingPolicy.s0 must be finite and ≥ 1 (an inflation factor below 1 would sharpen radar "
                     "beyond its true weight), got 0.5"},
      {inf, 0.1, {}, "RadarAnnealingPolicy.s0 must be finite"},
      {nan, 0.1, {}, "RadarAnnealingPolicy.s0 must be finite"},
      {10.0, 1.0, {}, "RadarAnnealingPolicy.factor must lie in (0, 1) so the schedule contracts toward true weights, got 1"},
      {10.0, 0.0, {}, "RadarAnnealingPolicy.factor must lie in (0, 1)"},
      {10.0, -0.5, {}, "RadarAnnealingPolicy.factor must lie in (0, 1)"},
      {10.0, nan, {}, "RadarAnnealingPolicy.factor must lie in (0, 1)"},
  };
  for (const Case& c : cases) {
    const auto s = annealing_schedule(RadarAnnealingPolicy{c.s0, c.factor});
    if (!c.refusal) {
      ASSERT_TRUE(s.has_value()) << c.s0;
      EXPECT_EQ(*s, c.schedule);
      continue;
    }
    ASSERT_FALSE(s.has_value()) << c.s0 << " " << c.factor;
    EXPECT_EQ(s.error().to_string().rfind(std::string("invalid solver configuration: ") + c.refusal, 0), 0u)
        << s.error().to_string();
  }
  EXPECT_EQ(annealing_schedule(RadarAnnealingPolicy{10.0, 0.999})->back(), 1.0);
}

TEST(StructuralEscalation, CountsAndTrigger) {
  using K = fit::RejectionReason::Kind;
  const auto row = [](bool selected, std::optional<K> reason) {
    FitObservation r;
    r.selected = selected;
    if (reason) r.rejection = fit::RejectionDecision{{}, {}, fit::RejectionReason{*reason, {}}, 0.0, 0.0, false};
    return r;
  };
  // 300 rows, 19 structurally excluded: q ≈ 0.063 but fewer than 20.
  std::vector<FitObservation> rows;
  for (int i = 0; i < 279; ++i) rows.push_back(row(true, std::nullopt));
  rows.push_back(row(false, K::Adaptive));   // a rejection, not structural
  rows.push_back(row(true, K::OutsideArc));  // selected: not structural
  for (int i = 0; i < 19; ++i) rows.push_back(row(false, i % 2 ? K::OutsideArc : K::NeverAbsorbed));
  EXPECT_EQ(structural_count(rows, 90.0), 19u);

  ODResult chosen{ephemerides::testing::table({"t"}, {ephemerides::testing::main_belt(kDetT0)})};
  chosen.observations = rows;
  const ObjectFit none{};
  ODConfig config;
  auto [kept, report] =
      structural_escalation(std::move(chosen), true, none, nullptr, config, forces::ForceModelTier::Standard);
  EXPECT_EQ(report.status, StructuralEscalationReport::Status::NotTriggered);
  EXPECT_EQ(report.structural_count, 19u);
  EXPECT_EQ(report.row_count, 300u);
  EXPECT_NEAR(report.structural_fraction, 19.0 / 300.0, 1e-15);
  EXPECT_FALSE(report.triggered);
  auto [same, off] =
      structural_escalation(std::move(kept), false, none, nullptr, config, forces::ForceModelTier::Standard);
  EXPECT_EQ(off.status, StructuralEscalationReport::Status::NotApplicable);
  EXPECT_EQ(off.row_count, 0u);
  EXPECT_EQ(same.observations.size(), 300u);
}

// The along/cross-track ratio the gate reads: the larger RMS over the smaller,
// either way round; none without two finite, positive RMS.
TEST(AutoEscalation, TrackRatioOfAFitsStatistics) {
  const double nan = math::kNaN, inf = math::kInf;
  const struct {
    double along, cross;
    std::optional<double> ratio;
  } cases[] = {
      {2.0, 0.5, 4.0},          {0.5, 2.0, 4.0},          {0.3, 0.3, 1.0},          {1e-300, 1e-300, 1.0},
      {0.0, 1.0, std::nullopt}, {1.0, 0.0, std::nullopt}, {-1.0, 0.5, std::nullopt}, {nan, 1.0, std::nullopt},
      {1.0, nan, std::nullopt}, {inf, 1.0, std::nullopt}, {1.0, inf, std::nullopt},
  };
  for (const auto& c : cases) {
    FitStatistics s;
    s.rms_along_track = c.along;
    s.rms_cross_track = c.cross;
    EXPECT_EQ(track_ratio(s), c.ratio) << c.along << " " << c.cross;
  }
}

// The escalation gates on both sides of every boundary, with the default
// knobs: at least 50 observations over at least 30 days are judged; a reduced
// chi-square (whole, optical or radar) above 10 or an along/cross-track ratio
// above 3 triggers; a stall needs the same and an optical reduced chi-square
// below 100; the final escalation needs 20 structural rows and 5% of them.
TEST(AutoEscalation, GatesOnBothSidesOfEachBoundary) {
  const AutoEscalation gate;
  const double nan = math::kNaN;
  const double above_10 = std::nextafter(10.0, 11.0);
  struct Judged {
    std::size_t n;
    double arc;
    bool judged;
  };
  for (const Judged& c : {Judged{50, 30.0, true}, Judged{49, 30.0, false}, Judged{50, std::nextafter(30.0, 0.0), false},
                          Judged{50, nan, false}, Judged{51, 400.0, true}}) {
    EXPECT_EQ(escalation_judged(c.n, c.arc, gate), c.judged) << c.n << " " << c.arc;
  }
  struct Trigger {
    ChiSquareSplit split;
    std::optional<double> ratio;
    bool triggered;
  };
  for (const Trigger& c : {Trigger{{std::nullopt, 10.0, 10.0}, 3.0, false},
                           Trigger{{std::nullopt, above_10, 1.0}, std::nullopt, true},
                           Trigger{{std::nullopt, 1.0, above_10}, std::nullopt, true},
                           Trigger{{10.0, 1.0, 1.0}, std::nullopt, false}, Trigger{{above_10, 1.0, 1.0}, 1.0, true},
                           Trigger{{std::nullopt, 1.0, 1.0}, std::nextafter(3.0, 4.0), true},
                           Trigger{{std::nullopt, nan, nan}, std::nullopt, false}}) {
    EXPECT_EQ(escalation_triggered(c.split, c.ratio, gate), c.triggered)
        << c.split.reduced_chi2 << " " << c.split.optical_reduced_chi2 << " " << c.ratio.value_or(-1.0);
  }
  struct Stall {
    std::size_t n;
    double reduced, optical;
    std::optional<double> radar;
    bool allowed;
  };
  for (const Stall& c : {Stall{50, 1.0, 99.0, std::nullopt, true}, Stall{49, 1.0, 99.0, std::nullopt, false},
                         Stall{50, 1.0, 100.0, std::nullopt, false}, Stall{50, 50.0, nan, std::nullopt, false},
                         Stall{50, above_10, 1.0, std::nullopt, true}, Stall{50, 10.0, 10.0, std::nullopt, false},
                         Stall{50, 1.0, 1.0, above_10, true}}) {
    fit::StalledFit s;
    s.reduced_chi2 = c.reduced;
    s.optical_reduced_chi2 = c.optical;
    s.radar_reduced_chi2 = c.radar;
    EXPECT_EQ(stall_escalation_allowed(c.n, 30.0, s, gate), c.allowed) << c.n << " " << c.reduced << " " << c.optical;
  }
  EXPECT_FALSE(stall_escalation_allowed(50, 29.0, fit::StalledFit{}, gate));
  const StructuralEscalation knobs;
  struct Structural {
    std::size_t count;
    double fraction;
    bool triggered;
  };
  for (const Structural& c : {Structural{20, 0.05, true}, Structural{19, 0.5, false},
                              Structural{30, std::nextafter(0.05, 0.0), false}, Structural{1000, 1.0, true}}) {
    EXPECT_EQ(structural_escalation_triggered(c.count, c.fraction, knobs), c.triggered) << c.count << " " << c.fraction;
  }
}

// A fit that stalls (one iteration allowed, from a start 1e-4 AU off) with the
// escalation gate opened to every stall: the Marsden block is added to the
// stalled state and fitted again. That fit stalls too, and the determination
// fails with the stall it met first (a reduced chi-square near 1.1 after the
// one step), exactly as when the gate keeps it shut.
TEST(AutoEscalation, AFailedStallEscalationReportsTheStall) {
  const coords::Coordinate truth = ephemerides::testing::main_belt(kDetT0);
  std::vector<double> starts;
  for (double d = 0.0; d <= 20.0; d += 4.0) starts.push_back(kDetT0 + d);
  const Synthetic s = synthesize(truth, nights(starts, 2, {"568"}), 17, 0.4, 0, "2020 ST");
  coords::Coordinate off = truth;
  off.elements[0] += 1e-4;
  const orbits::Orbits initial = ephemerides::testing::table({"start"}, {off});
  ODConfig open = sun_config();
  open.max_iterations = 1;
  open.auto_escalation.min_n_obs = 0;
  open.auto_escalation.min_arc_days = 0.0;
  open.auto_escalation.reduced_chi2 = 0.0;
  ODConfig shut = open;
  shut.auto_escalation.min_n_obs = 1000;
  const auto escalated = determine_object(s.records, {}, &initial, data(), open);
  const auto plain = determine_object(s.records, {}, &initial, data(), shut);
  ASSERT_FALSE(plain.has_value());
  const auto* correction = std::get_if<OdFailure::DifferentialCorrection>(&plain.error().kind);
  ASSERT_NE(correction, nullptr) << od_failure_message(plain.error());
  const auto* stalled = std::get_if<DetermineError::NotConverged>(&correction->error.kind);
  ASSERT_NE(stalled, nullptr) << od_failure_message(plain.error());
  ASSERT_TRUE(stalled->stalled.has_value());
  // The open gate lets this stall through: reduced chi-square above 0, optical below 100.
  EXPECT_TRUE(stall_escalation_allowed(s.records.size(), 20.0, **stalled->stalled, open.auto_escalation));
  ASSERT_FALSE(escalated.has_value()) << "delivered";
  EXPECT_EQ(od_failure_message(escalated.error()), od_failure_message(plain.error()));
}

// An opposition that the outlier gate rejected for the most part counts as a
// dropped sub-arc; scattered gate rejections do not.
TEST(StructuralEscalation, AnOppositionLostToTheGateIsStructural) {
  using K = fit::RejectionReason::Kind;
  const auto row = [](double t, bool selected, std::optional<K> reason) {
    FitObservation r;
    r.epoch_mjd_tdb = t;
    r.selected = selected;
    if (reason) r.rejection = fit::RejectionDecision{{}, {}, fit::RejectionReason{*reason, {}}, 0.0, 0.0, false};
    return r;
  };
  // Two oppositions of 10 rows, 400 days apart; the second has `lost` rows
  // out of the fit for `reason`, the first two scattered adaptive rejections.
  const auto arc = [&](std::size_t lost, K reason) {
    std::vector<FitObservation> rows;
    for (int i = 0; i < 10; ++i) {
      const bool out = i % 5 == 2;
      rows.push_back(row(60000.0 + 5.0 * i, !out, out ? std::optional<K>(K::Adaptive) : std::nullopt));
    }
    for (int i = 0; i < 10; ++i) {
      rows.push_back(row(60400.0 + 5.0 * i, static_cast<std::size_t>(i) >= lost, static_cast<std::size_t>(i) < lost
                                                                                       ? std::optional<K>(reason)
                                                                                       : std::nullopt));
    }
    return rows;
  };
  struct Case {
    const char* name;
    std::size_t lost;
    K reason;
    std::optional<double> gap;
    std::size_t expected;
  };
  for (const Case& c : {Case{"all adaptive", 10, K::Adaptive, 90.0, 10},
                        Case{"8 of 10 cmc2003", 8, K::Cmc2003, 90.0, 8},
                        Case{"5 of 10: not most", 5, K::Adaptive, 90.0, 0}, Case{"7 of 10", 7, K::Adaptive, 90.0, 7},
                        Case{"7 of 10, but one opposition of 20 at a gap of 500 days", 7, K::Adaptive, 500.0, 0},
                        Case{"no split", 10, K::Adaptive, std::nullopt, 0},
                        Case{"non-finite chi2 is no gate verdict", 10, K::NonFiniteChi2, 90.0, 0}}) {
    EXPECT_EQ(structural_count(arc(c.lost, c.reason), c.gap), c.expected) << c.name;
  }
}

// The automatic origin: what sends a heliocentric fit to the geocentric run,
// and the choice between the two outcomes, on both sides of each rule.
TEST(AutoOrigin, CausesAndChoice) {
  using K = fit::RejectionReason::Kind;
  const auto fit_of = [](const char* id, std::vector<double> chi2) {
    ODResult r{ephemerides::testing::table({id}, {ephemerides::testing::main_belt(kDetT0)})};
    for (std::size_t i = 0; i < chi2.size(); ++i) {
      FitObservation row;
      row.obs_id = "o" + std::to_string(i);
      row.chi2 = chi2[i];
      r.observations.push_back(row);
    }
    r.acceptability = FitAcceptability{};
    return r;
  };

  ODResult plain = fit_of("h", {1.0, 2.0});
  EXPECT_FALSE(auto_origin_causes(plain, false).any());
  EXPECT_TRUE(auto_origin_causes(plain, true).earth_bound);
  for (const double reduced : {100.0, math::kNaN}) {
    plain.acceptability->reduced_chi2_value = reduced;
    EXPECT_FALSE(auto_origin_causes(plain, false).poor) << reduced;
  }
  plain.acceptability->reduced_chi2_value = std::nextafter(100.0, 200.0);
  EXPECT_TRUE(auto_origin_causes(plain, false).poor);
  plain.acceptability->reduced_chi2_value = 1.0;
  plain.observations[1].rejection = dropped_decision(K::NeverAbsorbed);
  EXPECT_FALSE(auto_origin_causes(plain, false).truncated);
  plain.observations[1].rejection = dropped_decision(K::OutsideArc);
  EXPECT_TRUE(auto_origin_causes(plain, false).truncated);

  const AutoOriginCauses earth_only{true, false, false};
  const AutoOriginCauses earth_and_truncated{true, true, false};
  const AutoOriginCauses earth_and_poor{true, false, true};
  const AutoOriginCauses poor_only{false, false, true};
  struct Case {
    const char* name;
    std::vector<double> h, g;  // chi-squares by obs_id o0, o1, ...
    AutoOriginCauses causes;
    bool g_acceptable;
    const char* want;
  };
  const double nan = math::kNaN;
  const std::vector<Case> cases = {
      {"Earth-bound only, acceptable geocentric fit", {1, 1}, {5, 5}, earth_only, true, "g"},
      {"Earth-bound only, geocentric fit not acceptable", {1, 1}, {5, 5}, earth_only, false, "h"},
      {"Earth-bound and truncated: compared", {1, 1}, {5, 5}, earth_and_truncated, true, "h"},
      {"Earth-bound and poor: compared", {1, 1}, {5, 5}, earth_and_poor, true, "h"},
      {"Earth-bound and poor, geocentric smaller", {5, 5}, {1, 1}, earth_and_poor, false, "g"},
      {"smaller geocentric sum", {150, 150}, {100, 120}, poor_only, false, "g"},
      {"larger geocentric sum", {100, 120}, {150, 150}, poor_only, false, "h"},
      {"equal sums", {3, 4}, {4, 3}, poor_only, false, "h"},
      {"fewer geocentric non-finite", {nan, 1}, {9, 9}, poor_only, false, "g"},
      {"more geocentric non-finite", {9, 9}, {nan, 1}, poor_only, false, "h"},
      {"equal non-finite, smaller sum", {nan, 9}, {1, nan}, poor_only, false, "g"},
      {"only shared rows count", {9}, {1, 1e9}, poor_only, false, "g"},
      {"no shared rows", {}, {1}, poor_only, false, "h"},
  };
  for (const Case& c : cases) {
    ODResult h = fit_of("h", c.h);
    ODResult g = fit_of("g", c.g);
    g.acceptability->fit_acceptable = c.g_acceptable;
    const auto got = choose_auto_origin(std::move(h), std::move(g), c.causes, false);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->orbit.ids()[0], c.want) << c.name;
  }

  // Failures: the heliocentric one yields to an Earth-bound geocentric orbit alone.
  const auto failed = [](std::uint64_t n) { return std::unexpected(OdFailure(OdFailure::RadarOnly{n})); };
  const auto radar_count = [](const std::expected<ODResult, OdFailure>& r) {
    return r ? 0u : std::get<OdFailure::RadarOnly>(r.error().kind).n_radar;
  };
  EXPECT_EQ(radar_count(choose_auto_origin(failed(1), failed(2), {}, false)), 1u);
  EXPECT_EQ(radar_count(choose_auto_origin(failed(1), fit_of("g", {1}), {}, false)), 1u);
  const auto bound = choose_auto_origin(failed(1), fit_of("g", {1}), {}, true);
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->orbit.ids()[0], "g");
  const auto kept = choose_auto_origin(fit_of("h", {9}), failed(2), earth_only, true);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->orbit.ids()[0], "h");
}

TEST(ChiSquareSplit, WithoutRadarEveryValueIsTheFits) {
  ODResult fit{ephemerides::testing::table({"t"}, {ephemerides::testing::main_belt(kDetT0)})};
  fit.statistics.chi2 = 40.0;
  fit.statistics.dof = 20;
  fit.statistics.reduced_chi2 = 2.0;
  const auto split = chi_square_split(fit, ObjectFit{}, ODConfig{});
  ASSERT_TRUE(split.has_value());
  EXPECT_FALSE(split->radar_reduced_chi2.has_value());
  EXPECT_EQ(split->reduced_chi2, 2.0);
  EXPECT_EQ(split->optical_reduced_chi2, 2.0);
}

TEST(WithDefaultMarsdenBlock, AddsThePriorOnlyWhereNoneIsDeclared) {
  orbits::Orbits bare = ephemerides::testing::table({"t"}, {ephemerides::testing::main_belt(kDetT0)});
  const auto seeded = with_default_marsden_block(bare);
  ASSERT_TRUE(seeded.has_value());
  ASSERT_TRUE(seeded->non_grav()[0].has_value());
  const orbits::NonGravParams& ng = *seeded->non_grav()[0];
  EXPECT_EQ(ng.a1, 0.0);
  // (1e-7 AU/day²)² on each of A1, A2, A3 and nothing between them.
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ((*ng.covariance)[i], i % 4 == 0 ? 9.999999999999998e-15 : 0.0) << i;
  }
  EXPECT_EQ(ng.ng_m, 2.0);
  orbits::NonGravParams own;
  own.a2 = 3e-9;
  bare.non_grav()[0] = own;
  EXPECT_EQ(with_default_marsden_block(bare)->non_grav()[0]->a2, 3e-9);
}

// ---------------------------------------------------------------------------
// Whole determinations

// The generator moves exactly the outliers asked for, and only them: a
// recovery test whose outliers never reached the data would prove nothing.
TEST(SyntheticAstrometry, MovesEveryRequestedOutlier) {
  const coords::Coordinate truth = ephemerides::testing::main_belt(kDetT0);
  std::vector<double> starts;
  for (int k = 0; k < 19; ++k) starts.push_back(kDetT0 + 2.0 * k);
  const std::vector<Shot> all = nights(starts, 3, {"568", "807"});
  struct Case {
    std::size_t shots, outliers;
  };
  for (const Case c : {Case{20, 1}, Case{24, 2}, Case{27, 2}, Case{45, 3}, Case{57, 2}, Case{3, 5}}) {
    const std::vector<Shot> shots(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.shots));
    const Synthetic clean = synthesize(truth, shots, 1, 0.0, 0, "x");
    const Synthetic moved = synthesize(truth, shots, 1, 0.0, c.outliers, "x");
    std::vector<std::size_t> differing;
    for (std::size_t i = 0; i < shots.size(); ++i) {
      if (moved.records[i].ra != clean.records[i].ra) differing.push_back(i);
      EXPECT_EQ(moved.records[i].dec, clean.records[i].dec);
    }
    EXPECT_EQ(moved.outliers.size(), std::min(c.outliers, c.shots)) << c.shots << " " << c.outliers;
    EXPECT_EQ(differing, moved.outliers) << c.shots << " " << c.outliers;
  }
}

struct Recovery {
  const char* name;
  coords::Coordinate truth;
  std::vector<Shot> shots;
  std::size_t outliers;
};

// The delivered orbit at the truth's epoch must lie within 3σ of the truth
// for every seed; the outliers must end unselected, and an object without
// non-gravitational forces must stay a six-parameter fit under the automatic
// mode, its outliers no reason to escalate.
void expect_recovered(const Recovery& c, std::initializer_list<std::uint64_t> seeds) {
  ODConfig config = sun_config();
  config.output_epoch = fit::OutputEpoch{fit::OutputEpochMode::Explicit, kDetT0};
  for (const std::uint64_t seed : seeds) {
    const Synthetic s = synthesize(c.truth, c.shots, seed, 0.4, c.outliers, "2020 AB");
    const auto r = determine_object(s.records, {}, nullptr, data(), config);
    ASSERT_TRUE(r.has_value()) << c.name << " seed " << seed << ": " << failure_text(r);
    EXPECT_TRUE(r->iod.has_value());
    EXPECT_EQ(r->orbit.coordinates()[0].t.mjd_tdb(), kDetT0);
    EXPECT_TRUE(coords::same_origin(r->orbit.coordinates()[0].origin, coords::Origin::Sun));
    const double m = mahalanobis_to_truth(*r, c.truth);
    EXPECT_LT(m, kChi2Six3Sigma) << c.name << " seed " << seed;
    ASSERT_EQ(r->observations.size(), c.shots.size());
    for (const std::size_t i : s.outliers) {
      const std::string id = "2020 AB_" + std::to_string(i);
      for (const FitObservation& row : r->observations) {
        if (row.obs_id == id) {
          EXPECT_FALSE(row.selected) << c.name << " seed " << seed << " " << id;
        }
      }
    }
    EXPECT_EQ(r->statistics.num_obs, c.shots.size());
    EXPECT_LT(r->statistics.reduced_chi2, 2.0) << c.name << " seed " << seed;
    EXPECT_FALSE(r->state_and_marsden_covariance.has_value()) << c.name << " seed " << seed;
    ASSERT_TRUE(r->escalation.has_value());
    EXPECT_EQ(r->escalation->status, StructuralEscalationReport::Status::NotTriggered) << c.name << " seed " << seed;
    EXPECT_EQ(r->escalation->structural_count, 0u) << c.name << " seed " << seed;
  }
}

TEST(DetermineObject, MainBeltOverTwoOppositionsRecoversTheTruth) {
  std::vector<double> starts;
  for (const double d : {-12.0, -6.0, 0.0, 7.0, 13.0}) starts.push_back(kDetT0 + d);
  for (const double d : {-8.0, 0.0, 9.0}) starts.push_back(kDetT0 + 470.0 + d);
  expect_recovered({"main belt", ephemerides::testing::main_belt(kDetT0), nights(starts, 3, {"568", "807", "500"}), 2},
                   {11, 12});
  // Enough observations and arc for the automatic escalation rules to judge
  // it (at least 50 over at least 30 days), five of them outliers.
  starts.clear();
  for (const double d : {-20.0, -14.0, -8.0, -3.0, 0.0, 4.0, 9.0, 15.0, 21.0}) starts.push_back(kDetT0 + d);
  for (const double d : {-15.0, -8.0, 0.0, 8.0, 15.0}) starts.push_back(kDetT0 + 470.0 + d);
  expect_recovered({"main belt, 56 observations", ephemerides::testing::main_belt(kDetT0),
                    nights(starts, 4, {"568", "807", "500"}), 5},
                   {13});
}

// A fractional σa limit no initial orbit meets: over two oppositions the
// IOD's poorly constrained orbit is still the start (the fit over both fixes
// a) and the truth is found; over one opposition of 40 days, too long for
// the alternatives, the determination is refused with the IOD's reason.
TEST(DetermineObject, APoorlyConstrainedInitialOrbitStartsOnlyAFitOverSeveralOppositions) {
  ODConfig config = sun_config();
  config.output_epoch = fit::OutputEpoch{fit::OutputEpochMode::Explicit, kDetT0};
  config.iod.max_iod_fractional_sigma_a = 1e-12;
  std::vector<double> two;
  for (const double d : {-12.0, -6.0, 0.0, 7.0, 13.0}) two.push_back(kDetT0 + d);
  for (const double d : {-8.0, 0.0, 9.0}) two.push_back(kDetT0 + 470.0 + d);
  const coords::Coordinate truth = ephemerides::testing::main_belt(kDetT0);
  const Synthetic both = synthesize(truth, nights(two, 3, {"568", "807", "500"}), 11, 0.4, 0, "2020 AB");
  const auto r = determine_object(both.records, {}, nullptr, data(), config);
  ASSERT_TRUE(r.has_value()) << failure_text(r);
  EXPECT_LT(mahalanobis_to_truth(*r, truth), kChi2Six3Sigma);
  const std::vector<Shot> forty_days = nights({kDetT0 - 20, kDetT0 - 8, kDetT0, kDetT0 + 9, kDetT0 + 20}, 3, {"568"});
  const Synthetic one = synthesize(truth, forty_days, 11, 0.4, 0, "2020 AB");
  const auto refused = determine_object(one.records, {}, nullptr, data(), config);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(std::holds_alternative<OdFailure::IodFailure>(refused.error().kind)) << failure_text(refused);
}

// One observation 90° off (another object taken for this one) in the second
// of two oppositions (56 observations): the fit of all fails with it, so the
// oppositions are fitted one after the other, and the group that brings it
// in must not fail for it. It waits outside the fit, judged by the gate, and
// the other 19 observations of its opposition are fitted; before, the whole
// opposition left the fit as outside the arc.
TEST(DetermineObject, AFarOutlierCostsNothingButItself) {
  std::vector<double> starts;
  for (const double d : {-20.0, -14.0, -8.0, -3.0, 0.0, 4.0, 9.0, 15.0, 21.0}) starts.push_back(kDetT0 + d);
  for (const double d : {-15.0, -8.0, 0.0, 8.0, 15.0}) starts.push_back(kDetT0 + 470.0 + d);
  const Synthetic clean = synthesize(ephemerides::testing::main_belt(kDetT0), nights(starts, 4, {"568", "807", "500"}),
                                     13, 0.4, 0, "2020 AB");
  ODConfig config = sun_config();
  config.output_epoch = fit::OutputEpoch{fit::OutputEpochMode::Explicit, kDetT0};
  for (const std::size_t outlier : {std::size_t{37}, std::size_t{50}}) {
    std::vector<OpticalObservation> records = clean.records;
    records[outlier].ra = std::fmod(records[outlier].ra + 90.0, 360.0);
    const auto r = determine_object(records, {}, nullptr, data(), config);
    ASSERT_TRUE(r.has_value()) << outlier << ": " << failure_text(r);
    std::size_t lost = 0;
    for (const FitObservation& row : r->observations) {
      if (row.obs_id == records[outlier].obs_id) {
        EXPECT_FALSE(row.selected) << outlier;
        ASSERT_TRUE(row.rejection.has_value()) << outlier;
        EXPECT_EQ(row.rejection->reason.kind, fit::RejectionReason::Kind::Adaptive) << outlier;
        EXPECT_GT(row.rejection->chi2, 1e6) << outlier;
      } else if (!row.selected) {
        ++lost;
      }
    }
    EXPECT_EQ(lost, 0u) << "outlier " << outlier;
    EXPECT_LT(mahalanobis_to_truth(*r, ephemerides::testing::main_belt(kDetT0)), kChi2Six3Sigma) << outlier;
  }
}

TEST(DetermineObject, NearEarthOverOneOppositionRecoversTheTruth) {
  std::vector<double> starts;
  for (double d = -15.0; d <= 15.0; d += 3.0) starts.push_back(kDetT0 + d);
  expect_recovered({"near-Earth", near_earth_in_opposition(), nights(starts, 2, {"568", "807"}), 1},
                   {21, 22});
}

// An rms of 1e300″ squares beyond the doubles: that observation cannot be
// weighted, takes part in no solve, and its row gives that reason with the
// weight's defect, not a non-finite chi-square.
TEST(DetermineObject, AnObservationWithoutAUsableWeightSaysSo) {
  std::vector<double> starts;
  for (double d = -15.0; d <= 15.0; d += 3.0) starts.push_back(kDetT0 + d);
  Synthetic s = synthesize(near_earth_in_opposition(), nights(starts, 2, {"568", "807"}), 5, 0.4, 0, "2020 AB");
  s.records[7].rms_ra = 1e300;
  s.records[7].rms_dec = 1e300;
  const auto r = determine_object(s.records, {}, nullptr, data(), sun_config());
  ASSERT_TRUE(r.has_value()) << failure_text(r);
  std::size_t found = 0;
  for (const FitObservation& row : r->observations) {
    ASSERT_TRUE(!row.rejection || row.rejection->reason.kind != fit::RejectionReason::Kind::NonFiniteChi2)
        << row.obs_id;
    if (row.obs_id != s.records[7].obs_id) continue;
    ++found;
    EXPECT_FALSE(row.selected);
    ASSERT_TRUE(row.rejection.has_value());
    EXPECT_EQ(row.rejection->reason.kind, fit::RejectionReason::Kind::InvalidWeight);
    EXPECT_EQ(row.rejection->reason.detail.rfind("non-positive-definite weight matrix: ", 0), 0u)
        << row.rejection->reason.detail;
    EXPECT_EQ(fit::rejection_reason_code(row.rejection->reason), 16);
  }
  EXPECT_EQ(found, 1u);
  EXPECT_EQ(r->statistics.num_selected, s.records.size() - 1);
}

// An object bound to the Earth (a geocentric orbit of 0.006 AU, inside the
// Hill sphere, period near 100 days) with the origin left to the engine: the
// heliocentric fit comes out Earth-bound, the geocentric run follows, and its
// acceptable fit is delivered, about the Earth.
TEST(DetermineObject, AnEarthBoundObjectIsDeliveredAboutTheEarth) {
  const auto earth = propagation::testing::spk_au(399, 10, kDetT0);
  const double gm_earth = data().gm().get(399).value();
  const double r = 0.006;
  const double v = std::sqrt(gm_earth / r);
  const double tilt = 0.4;  // rad out of the plane of the two directions below
  coords::Coordinate truth = ephemerides::testing::near_earth(kDetT0);
  truth.elements = {earth[0] + 0.6 * r,
                    earth[1] + 0.8 * r,
                    earth[2],
                    earth[3] - 0.8 * v * std::cos(tilt),
                    earth[4] + 0.6 * v * std::cos(tilt),
                    earth[5] + v * std::sin(tilt)};
  std::vector<double> starts;
  for (double d = -6.0; d <= 6.0; d += 2.0) starts.push_back(kDetT0 + d);
  const Synthetic s = synthesize(truth, nights(starts, 2, {"568", "807"}), 31, 0.4, 0, "2020 CD3");
  const orbits::Orbits initial = ephemerides::testing::table({"start"}, {truth});
  ODConfig config;  // automatic origin
  config.output_epoch = fit::OutputEpoch{fit::OutputEpochMode::Explicit, kDetT0};
  const auto got = determine_object(s.records, {}, &initial, data(), config);
  ASSERT_TRUE(got.has_value()) << failure_text(got);
  EXPECT_TRUE(coords::same_origin(got->orbit.coordinates()[0].origin, coords::Origin::Earth));
  EXPECT_TRUE(earth_bound_test(got->orbit, data()));
  ASSERT_TRUE(got->acceptability.has_value());
  EXPECT_TRUE(got->acceptability->fit_acceptable);
  EXPECT_EQ(got->statistics.num_selected, s.records.size());
  // The heliocentric answer alone: the same orbit, Earth-bound, about the Sun.
  const auto helio = determine_object(s.records, {}, &initial, data(), sun_config());
  ASSERT_TRUE(helio.has_value()) << failure_text(helio);
  EXPECT_TRUE(coords::same_origin(helio->orbit.coordinates()[0].origin, coords::Origin::Sun));
  EXPECT_TRUE(auto_origin_causes(*helio, earth_bound_test(helio->orbit, data())).earth_bound);
}

// Occultation-mode records get their own unselected rows, and the statistics
// are taken again over the extended list.
TEST(DetermineObject, OccultationRowsJoinTheDeliveredRows) {
  std::vector<double> starts;
  for (double d = -15.0; d <= 15.0; d += 3.0) starts.push_back(kDetT0 + d);
  const Synthetic s =
      synthesize(near_earth_in_opposition(), nights(starts, 2, {"568", "807"}), 5, 0.4, 0, "2020 AB");
  std::vector<OpticalObservation> records = s.records;
  for (const std::size_t i : {std::size_t{4}, std::size_t{9}}) {
    OpticalObservation occ = records[i];
    occ.obs_id = "occ" + std::to_string(i);
    occ.mode = "OCC";
    records.push_back(occ);
  }
  const auto r = determine_object(records, {}, nullptr, data(), sun_config());
  ASSERT_TRUE(r.has_value()) << failure_text(r);
  ASSERT_EQ(r->observations.size(), records.size());
  std::size_t occ = 0;
  for (std::size_t k = 0; k < r->observations.size(); ++k) {
    const FitObservation& row = r->observations[k];
    if (k > 0) {
      EXPECT_LE(r->observations[k - 1].epoch_mjd_tdb, row.epoch_mjd_tdb);
    }
    if (row.obs_id.rfind("occ", 0) != 0) continue;
    ++occ;
    EXPECT_FALSE(row.selected);
    EXPECT_EQ(row.rejection->reason.name(), "occultation_observations_unsupported");
  }
  EXPECT_EQ(occ, 2u);
  EXPECT_EQ(r->statistics.num_obs, records.size());
  EXPECT_LE(r->statistics.num_selected + 2, records.size());
  // Rows set aside change no statistic of the fit: the same six parameters
  // and degrees of freedom as without them.
  const auto plain = determine_object(s.records, {}, nullptr, data(), sun_config());
  ASSERT_TRUE(plain.has_value()) << failure_text(plain);
  EXPECT_EQ(r->statistics.num_selected, plain->statistics.num_selected);
  EXPECT_EQ(r->statistics.dof, plain->statistics.dof);
  EXPECT_EQ(r->statistics.dof, 2 * r->statistics.num_selected - 6);
  EXPECT_EQ(r->statistics.chi2, plain->statistics.chi2);
  EXPECT_EQ(r->statistics.reduced_chi2, plain->statistics.reduced_chi2);
}

// With the origin left to the engine, a main-belt object is fitted once,
// about the Sun.
TEST(DetermineObject, AutomaticOriginKeepsAGoodHeliocentricFit) {
  std::vector<double> starts;
  for (const double d : {-12.0, -6.0, 0.0, 7.0, 13.0}) starts.push_back(kDetT0 + d);
  const Synthetic s = synthesize(ephemerides::testing::main_belt(kDetT0), nights(starts, 3, {"568", "807"}), 8, 0.4,
                                 0, "2020 AB");
  const auto r = determine_object(s.records, {}, nullptr, data(), ODConfig{});
  ASSERT_TRUE(r.has_value()) << failure_text(r);
  EXPECT_TRUE(coords::same_origin(r->orbit.coordinates()[0].origin, coords::Origin::Sun));
  EXPECT_FALSE(earth_bound_test(r->orbit, data()));
}

// Two radar echoes of the truth (a delay and a Doppler shift, geocentre to
// geocentre, as the engine's radar generator predicts them) beside the
// optical data: the optical pre-fit, the fit with radar, and one radar row
// per echo in the delivered rows, consistent with the truth.
TEST(DetermineObject, RadarEchoesGetTheirRows) {
  std::vector<double> starts;
  for (const double d : {-12.0, -6.0, 0.0, 7.0, 13.0}) starts.push_back(kDetT0 + d);
  const coords::Coordinate truth = ephemerides::testing::main_belt(kDetT0);
  const Synthetic s = synthesize(truth, nights(starts, 3, {"568", "807"}), 9, 0.4, 0, "2020 AB");
  const std::vector<double> echo_epochs{kDetT0 - 5.0, kDetT0 + 5.0};
  std::vector<ephemerides::RadarRequest> requests;
  for (const double t : echo_epochs) {
    requests.push_back({coords::Observer::by_code("500"), coords::Observer::by_code("500"), time::Epoch::tdb(t), 8.56e9});
  }
  ephemerides::EphemerisConfig econfig = ephemerides::testing::config();
  econfig.propagation.force_model = forces::ForceModelTier::Standard;
  const auto predicted = ephemerides::generate_radar(ephemerides::testing::table({"truth"}, {truth}), requests,
                                                     ephemerides::testing::system(forces::ForceModelTier::Standard),
                                                     data(), econfig);
  ASSERT_TRUE(predicted.has_value()) << predicted.error().to_string();
  std::vector<RadarObservation> radar;
  for (std::size_t j = 0; j < requests.size(); ++j) {
    RadarObservation r;
    r.kind = j == 0 ? observations::RadarKind::Delay : observations::RadarKind::Doppler;
    r.value = j == 0 ? predicted->predictions[j].delay : predicted->predictions[j].doppler;
    r.rms = j == 0 ? 2.0 : 0.5;  // µs, Hz
    r.trx = "500";
    r.rcv = "500";
    r.obs_time = time::format_iso_utc(echo_epochs[j], time::TimeScale::TDB).value();
    r.frq = 8560.0;
    r.prov_id = "2020 AB";
    radar.push_back(r);
  }
  const auto r = determine_object(s.records, radar, nullptr, data(), sun_config());
  ASSERT_TRUE(r.has_value()) << failure_text(r);
  ASSERT_EQ(r->observations.size(), s.records.size() + 2);
  std::size_t rows = 0;
  for (const FitObservation& row : r->observations) {
    if (!row.radar) continue;
    ++rows;
    EXPECT_LT(row.radar->radar_chi2, 9.0) << row.obs_id;
  }
  EXPECT_EQ(rows, 2u);
  EXPECT_EQ(r->statistics.num_obs, s.records.size() + 2);
}

// A Jupiter-family comet (q = 1.6 AU, e = 0.55) whose transverse
// non-gravitational acceleration A2 = 3e-9 AU/day² (g(r) = (1 AU / r)²), or
// `a2`, is in the astrometry of two apparitions (76 observations, 0.4" noise).
// The state alone fits one apparition and its gate rejects the other.
constexpr double kCometA2 = 3e-9;

std::vector<OpticalObservation> comet_over_two_apparitions(double a2 = kCometA2) {
  const CometTruth comet = jupiter_family_comet(0.0, a2, 0.0, kDetT0);
  std::vector<double> starts;
  for (const double centre : {kDetT0, kDetT0 + comet.period_days}) {
    for (double d = -90.0; d <= 90.0; d += 10.0) starts.push_back(centre + d);
  }
  const std::vector<Shot> shots = nights(starts, 2, {"568", "807"});
  const Synthetic s = synthesize(comet.table, shots, 99, 0.4, 0, "2020 C1");
  EXPECT_EQ(s.records.size(), shots.size());
  return s.records;
}

// Asked for A1..A3 explicitly, or left to the automatic mode, the comet must
// be delivered with A2 back within 3σ of its delivered uncertainty and with
// both apparitions in the fit.
TEST(DetermineObject, CometWithA2EscalatesAndRecoversIt) {
  const std::vector<OpticalObservation> records = comet_over_two_apparitions();
  struct Case {
    const char* name;
    fit::SolveForParams solve_for;
  };
  for (const Case& c : {Case{"state_and_non_grav", fit::SolveForParams::with({fit::Disposition::Solved})},
                        Case{"auto", fit::SolveForParams{}}}) {
    ODConfig config = sun_config();
    config.output_epoch = fit::OutputEpoch{fit::OutputEpochMode::Explicit, kDetT0};
    config.solve_for = c.solve_for;
    const auto r = determine_object(records, {}, nullptr, data(), config);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << failure_text(r);
    EXPECT_EQ(r->statistics.num_selected, records.size()) << c.name;
    if (c.solve_for.is_auto) {
      // The state-only fit loses an apparition to the outlier gate; the final
      // escalation takes that as a dropped sub-arc.
      ASSERT_TRUE(r->escalation.has_value());
      EXPECT_EQ(r->escalation->status, StructuralEscalationReport::Status::Escalated);
      EXPECT_GE(r->escalation->structural_count, 20u);
      EXPECT_EQ(r->escalation->new_fraction, 0.0);
    }
    ASSERT_TRUE(r->state_and_marsden_covariance.has_value()) << c.name;
    ASSERT_TRUE(r->orbit.non_grav()[0].has_value()) << c.name;
    const double sigma_a2 = std::sqrt((*r->state_and_marsden_covariance)[7 * 9 + 7]);
    EXPECT_LT(std::abs(r->orbit.non_grav()[0]->a2 - kCometA2), 3.0 * sigma_a2)
        << c.name << ": " << r->orbit.non_grav()[0]->a2 << " ± " << sigma_a2;
    EXPECT_LT(sigma_a2, kCometA2 / 3.0) << c.name;  // A2 is measured, not merely bounded
  }
}

// A gravity-only fit of a comet with A2 = 1e-9 AU/day², started 0.01 AU off
// and allowed 20 iterations, stops short of its optimum with a reduced
// chi-square near 15: a stall the default gate lets through (above 10, below
// 100). The Marsden fit from that stall converges within the same budget and
// explains every observation; the automatic mode delivers it, with A2 and the
// state back at the truth. Asked for the state alone, the determination fails
// with that stall.
TEST(AutoEscalation, AStallTheMarsdenFitExplainsIsDeliveredEscalated) {
  constexpr double a2 = 1e-9;
  const CometTruth comet = jupiter_family_comet(0.0, a2, 0.0, kDetT0);
  const std::vector<OpticalObservation> records = comet_over_two_apparitions(a2);
  coords::Coordinate off = comet.state;
  off.elements[0] += 0.01;
  const orbits::Orbits initial = ephemerides::testing::table({"start"}, {off});
  ODConfig config = sun_config();
  config.output_epoch = fit::OutputEpoch{fit::OutputEpochMode::Explicit, kDetT0};
  config.max_iterations = 20;
  ODConfig state_only = config;
  state_only.solve_for = fit::SolveForParams::with({});

  const auto plain = determine_object(records, {}, &initial, data(), state_only);
  ASSERT_FALSE(plain.has_value()) << "delivered";
  const auto* correction = std::get_if<OdFailure::DifferentialCorrection>(&plain.error().kind);
  ASSERT_NE(correction, nullptr) << od_failure_message(plain.error());
  const auto* not_converged = std::get_if<DetermineError::NotConverged>(&correction->error.kind);
  ASSERT_NE(not_converged, nullptr) << od_failure_message(plain.error());
  ASSERT_TRUE(not_converged->stalled.has_value());
  const fit::StalledFit& stall = **not_converged->stalled;
  // The shots span a period and 180 days.
  EXPECT_TRUE(stall_escalation_allowed(records.size(), comet.period_days + 180.0, stall, config.auto_escalation))
      << stall.reduced_chi2 << " " << stall.optical_reduced_chi2;

  const auto r = determine_object(records, {}, &initial, data(), config);
  ASSERT_TRUE(r.has_value()) << failure_text(r);
  EXPECT_EQ(r->solve_for_used.marsden(), fit::Disposition::Solved);
  EXPECT_EQ(r->statistics.num_selected, records.size());
  EXPECT_LT(r->statistics.reduced_chi2, stall.reduced_chi2);
  // The stall's fit is final: no structural escalation follows it.
  ASSERT_TRUE(r->escalation.has_value());
  EXPECT_EQ(r->escalation->status, StructuralEscalationReport::Status::NotApplicable);
  ASSERT_TRUE(r->orbit.non_grav()[0].has_value());
  ASSERT_TRUE(r->state_and_marsden_covariance.has_value());
  const double sigma_a2 = std::sqrt((*r->state_and_marsden_covariance)[7 * 9 + 7]);
  EXPECT_LT(std::abs(r->orbit.non_grav()[0]->a2 - a2), 3.0 * sigma_a2) << r->orbit.non_grav()[0]->a2 << " ± " << sigma_a2;
  EXPECT_LT(sigma_a2, a2 / 3.0);
  EXPECT_LT(mahalanobis_to_truth(*r, comet.state), kChi2Six3Sigma);
}

// Asked explicitly for the Marsden parameters on three nights, where no
// fit can recover them, the determination is refused as such: a fixed
// request is never delivered as a state-only fit.
TEST(DetermineObject, AnExplicitNonGravitationalRequestTheArcCannotServeIsRefused) {
  const std::vector<Shot> three_nights = nights({kDetT0, kDetT0 + 1, kDetT0 + 2}, 2, {"568"});
  const Synthetic s = synthesize(ephemerides::testing::main_belt(kDetT0), three_nights, 3, 0.4, 0, "2020 AB");
  ODConfig config = sun_config();
  config.output_epoch = fit::OutputEpoch{fit::OutputEpochMode::Explicit, kDetT0};
  std::array<fit::Disposition, 6> d{};
  d[0] = fit::Disposition::Solved;
  config.solve_for = fit::SolveForParams::with(d);
  const auto r = determine_object(s.records, {}, nullptr, data(), config);
  ASSERT_FALSE(r.has_value()) << r->solve_for_used.display_name();
  EXPECT_TRUE(std::holds_alternative<OdFailure::NonGravRecovery>(r.error().kind)) << failure_text(r);
  EXPECT_EQ(r.error().status(), 9);
  const std::string said = failure_text(r);
  EXPECT_EQ(said.rfind("explicit state_and_non_grav fit could not recover non-gravitational parameters", 0), 0u) << said;
}

// Asked for the state alone, the same comet is fitted with the state alone,
// however poorly: escalation is the automatic mode's choice, never a fixed one's.
TEST(DetermineObject, AStateOnlyRequestIsNeverEscalated) {
  const std::vector<OpticalObservation> records = comet_over_two_apparitions();
  ODConfig config = sun_config();
  config.output_epoch = fit::OutputEpoch{fit::OutputEpochMode::Explicit, kDetT0};
  config.solve_for = fit::SolveForParams::with({});
  const auto r = determine_object(records, {}, nullptr, data(), config);
  if (!r.has_value()) {
    // A refusal is sound too; a non-gravitational fit is not.
    EXPECT_FALSE(std::holds_alternative<OdFailure::NonGravRecovery>(r.error().kind)) << failure_text(r);
    return;
  }
  EXPECT_FALSE(r->orbit.non_grav()[0].has_value());
  EXPECT_FALSE(r->state_and_marsden_covariance.has_value());
}

}  // namespace
}  // namespace korvanis::od::determine_testing

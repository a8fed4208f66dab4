// Impact probabilities and B-planes through the C interface, on an Earth
// flyby: the rows are the propagation's own possible impacts and periapses
// (korvanis_propagate with the same options), the B-plane's |B| is the
// two-body hyperbola's |r × v| / v∞ from the periapsis state, and every
// refusal carries its status and text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "../orbit_record.h"
#include "capi/context_handle.h"
#include "data/context.h"
#include "kernels/gm_table.h"
#include "korvanis.h"

namespace korvanis::capi {
namespace {

// Impact rows and B-plane rows from the C interface are checked against a second source: the
// events of a separate korvanis_propagate run, and two-body formulas worked out here from those
// events. Each test builds an orbit from a body's own state plus a small offset, calls the
// interface, and, where the call should succeed, pairs the returned rows with the run's events by
// position. That pairing holds only while both runs cover the same span and options, so they share
// this end epoch, about ten days past closest approach. All tests use one engine context, and
// every returned result is freed through its own function.
constexpr double kEnd = 60020.0;

// The context is static, built before the first test and freed after the last, so tests must not
// free or replace it. The helpers are static too and work only between those two points.
class Impact : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const CDataDirOptions options = {KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
    context_ = korvanis_context_from_data_dir_with(KORVANIS_SAMPLE_DATA_DIR "/datadir", &options);
    ASSERT_NE(context_, nullptr) << korvanis_last_error();
  }
  static void TearDownTestSuite() { korvanis_context_free(context_); }

  // Starts 0.02 AU from the Earth at MJD 60000 and passes it at about 75,000 km
  // ten days later (barycentric ecliptic), with a position-velocity covariance.
  static COrbit flyby(const char* id, bool covariance) {
    // The offset sets the timing: 0.02 AU closed at 0.002 AU/day takes ten days, so closest
    // approach falls near MJD 60010, midway to kEnd. The 0.0005 AU sideways offset is the roughly
    // 75,000 km of the pass.
    const double t0 = 60000.0;
    CStateResult earth{};
    // A function that returns a value cannot use ASSERT, so a failed lookup is recorded here and
    // the null check in the loop below keeps the helper from reading missing states.
    EXPECT_EQ(korvanis_get_states(context_, 399, 0, &t0, 1, 1, &earth), 0) << korvanis_last_error();
    double x[6] = {};
    for (int i = 0; i < 6 && earth.states != nullptr; ++i) x[i] = earth.states[0].state[i];
    korvanis_state_result_free(&earth);
    x[0] += 0.02;
    x[1] += 0.0005;
    x[3] -= 0.002;
    COrbit o = plain_orbit(id, t0, x, 1, 0);
    if (covariance) {
      // Index 7i walks the diagonal of the 6×6 matrix: 0, 7, 14 for position and 21, 28, 35 for
      // velocity. The variances are one-sigma spreads of 1e-6 AU (about 150 km) and 1e-8 AU/day
      // (about 17 mm/s).
      for (int i = 0; i < 6; ++i) o.state.covariance[7 * i] = i < 3 ? 1e-12 : 1e-16;
      o.state.has_covariance = 1;
    }
    return o;
  }

  // Clearing the whole struct leaves the settings of the other methods, such as sample counts and
  // mixture thresholds, at zero; only the tag is set.
  static CUncertaintyMethod first_order() {
    CUncertaintyMethod m;
    std::memset(&m, 0, sizeof m);
    m.tag = KORVANIS_UNCERTAINTY_FIRST_ORDER;
    return m;
  }

  // The events of the event run as korvanis_propagate reports them.
  static CPropagationResult propagated(const std::vector<COrbit>& orbits) {
    CPropagationOptions o;
    // Zeroing also leaves the body filter null with length 0, which matches the null filter the
    // tests pass to the impact and B-plane calls.
    std::memset(&o, 0, sizeof o);
    o.force_model = 2;
    o.frame = 1;
    o.compute_stm = 1;
    o.events.close_approaches = o.events.impacts = o.events.atmospheric = 1;
    o.events.possible_impacts = o.events.shadow_events = 1;
    CPropagationResult r;
    const double end = kEnd;
    EXPECT_EQ(korvanis_propagate(context_, orbits.data(), orbits.size(), &end, 1, &o, &r), 0)
        << korvanis_last_error();
    return r;
  }

  static double earth_gm_km3_s2() {
    // The table's value is divided by the scale to give km³/s², the unit the hyperbola formulas
    // need with distances in km and speeds in km/s.
    return *engine_context(context_)->ephemeris()->gm().get(399) / kernels::kGmScaleAuDay;
  }

  static KorvanisContext* context_;
};

KorvanisContext* Impact::context_ = nullptr;

TEST_F(Impact, ProbabilitiesAreThePropagationsPossibleImpacts) {
  const std::vector<COrbit> orbits = {flyby("flyby", true)};
  // The same method twice shows how rows are laid out: one full block of possible impacts per
  // method, with equal values in both blocks.
  const CUncertaintyMethod methods[2] = {first_order(), first_order()};
  CImpactResult result{};
  ASSERT_EQ(korvanis_compute_impact_probabilities(context_, orbits.data(), 1, methods, 2, nullptr, kEnd, 0, &result),
            0)
      << korvanis_last_error();
  CPropagationResult p = propagated(orbits);
  std::vector<const CEventRecord*> possible;
  for (std::size_t k = 0; k < p.n_events; ++k) {
    if (std::strcmp(p.events[k].event_type, "possible_impact") == 0) possible.push_back(&p.events[k]);
  }
  // Without this, a run with no possible impacts would satisfy the count check as 0 = 0 and
  // compare nothing.
  ASSERT_FALSE(possible.empty());
  ASSERT_EQ(result.count, 2 * possible.size());
  for (std::size_t i = 0; i < result.count; ++i) {
    const CImpactRecord& row = result.records[i];
    // The remainder maps each method's block onto the same events: with three possible impacts,
    // rows 0 to 2 and rows 3 to 5 both meet events 0 to 2.
    const CEventRecord& e = *possible[i % possible.size()];
    EXPECT_EQ(row.method_tag, KORVANIS_UNCERTAINTY_FIRST_ORDER);
    EXPECT_STREQ(row.orbit_id, "orbit_0");  // impact runs name orbits by position
    EXPECT_STREQ(row.object_id, "");
    EXPECT_STREQ(row.body, e.body);
    EXPECT_EQ(row.body_naif_id, e.body_naif_id);
    // Exact equality is intended here and below, since the row is expected to carry the event's
    // own values and not a recomputation.
    EXPECT_EQ(row.epoch_mjd_tdb, e.epoch_mjd_tdb);
    EXPECT_EQ(row.miss_distance_au, e.distance_au);
    EXPECT_EQ(row.sigma_distance_au, e.sigma_distance_au);
    EXPECT_EQ(row.ip_linear, e.ip_linear);
    EXPECT_TRUE(std::isnan(row.ip_mc) && row.mc_n_samples == 0);
  }
  korvanis_propagation_result_free(&p);
  korvanis_compute_impact_probabilities_result_free(&result);
  // Freeing clears the pointer and the count, so a second free of the same result, or a free of
  // null, has to be harmless.
  EXPECT_EQ(result.records, nullptr);
  EXPECT_EQ(result.count, 0u);
  korvanis_compute_impact_probabilities_result_free(&result);
  korvanis_compute_impact_probabilities_result_free(nullptr);
}

TEST_F(Impact, BPlanesAreThePeriapsesOfTheRun) {
  // The orbit without a covariance comes first, so rows tell orbits apart by index.
  const std::vector<COrbit> orbits = {flyby("bare", false), flyby("flyby", true)};
  const CUncertaintyMethod method = first_order();
  CBPlaneResult result{};
  ASSERT_EQ(korvanis_compute_b_planes(context_, orbits.data(), 2, &method, 1, nullptr, kEnd, 0, &result), 0)
      << korvanis_last_error();
  CPropagationResult p = propagated(orbits);
  std::vector<const CEventRecord*> periapses;
  for (std::size_t k = 0; k < p.n_events; ++k) {
    if (std::strcmp(p.events[k].event_type, "periapsis") == 0) periapses.push_back(&p.events[k]);
  }
  ASSERT_EQ(result.count, periapses.size());
  // At least one periapsis for each of the two orbits.
  ASSERT_GE(result.count, 2u);
  const double gm = earth_gm_km3_s2();
  for (std::size_t i = 0; i < result.count; ++i) {
    const CBPlaneRecord& row = result.records[i];
    const CEventRecord& e = *periapses[i];
    EXPECT_STREQ(row.body, e.body);
    EXPECT_EQ(row.epoch_mjd_tdb, e.epoch_mjd_tdb);
    EXPECT_EQ(row.orbit_index, std::strcmp(e.orbit_id, "bare") == 0 ? 0 : 1);
    // Rows for other bodies are checked only for body, epoch and orbit, because the GM and radius
    // below are the Earth's.
    if (std::strcmp(e.body, "Earth") != 0) continue;
    // Two-body hyperbola from the periapsis state: |B| = |r × v| / v∞.
    const double k = 149597870.7, kv = k / 86400.0;
    const double r[3] = {e.relative_x * k, e.relative_y * k, e.relative_z * k};
    const double v[3] = {e.relative_vx * kv, e.relative_vy * kv, e.relative_vz * kv};
    const double h[3] = {r[1] * v[2] - r[2] * v[1], r[2] * v[0] - r[0] * v[2], r[0] * v[1] - r[1] * v[0]};
    const double rn = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    // Energy is conserved on the two-body path, so v∞² = v² − 2μ/r. A bound state would give NaN,
    // which fails the comparisons below.
    const double v_inf = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] - 2.0 * gm / rn);
    const double b = std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]) / v_inf;
    EXPECT_NEAR(row.b_mag_km, b, 1e-9 * b);
    EXPECT_NEAR(row.v_inf_km_s, v_inf, 1e-12 * v_inf);
    EXPECT_NEAR(std::hypot(row.b_dot_t_km, row.b_dot_r_km), b, 1e-9 * b);
    // The B-plane rows use 6371 km for the Earth, not the 6378.137 km that body_radius_km in
    // grid_encounters.h returns.
    EXPECT_EQ(row.body_radius_km, 6371.0);
    // Gravity widens the target: at v∞ = 3.5 km/s and μ near 398,600 km³/s², the root is about
    // 3.35, so 6371 km becomes a capture radius of about 21,300 km.
    EXPECT_NEAR(row.effective_radius_km, 6371.0 * std::sqrt(1.0 + 2.0 * gm / (6371.0 * v_inf * v_inf)), 1e-6);
    // Orbit 0 has no covariance, so its spread, ellipse and probability are NaN and not zero,
    // which would read as a certain miss.
    if (row.orbit_index == 0) {
      EXPECT_TRUE(std::isnan(row.cov_tt_km2) && std::isnan(row.semi_major_3sig_km) && std::isnan(row.ip_linear));
    } else {
      EXPECT_GT(row.cov_tt_km2, 0.0);
      EXPECT_GT(row.cov_rr_km2, 0.0);
      EXPECT_GE(row.semi_major_3sig_km, row.semi_minor_3sig_km);
      EXPECT_GE(row.ip_linear, 0.0);
      EXPECT_LE(row.ip_linear, 1.0);
    }
  }
  korvanis_propagation_result_free(&p);
  korvanis_compute_b_planes_result_free(&result);
  EXPECT_EQ(result.records, nullptr);
  korvanis_compute_b_planes_result_free(&result);
}

// Uranus has no radius in the B-plane's table: its rows carry the plane, a
// radius of 0 and NaN for the capture radius and the probability, covariance
// or not.
TEST_F(Impact, ABodyWithoutATabulatedRadiusHasRadiusZeroAndNoProbability) {
  const double t0 = 60000.0;
  CStateResult uranus{};
  ASSERT_EQ(korvanis_get_states(context_, 7, 0, &t0, 1, 1, &uranus), 0) << korvanis_last_error();
  double x[6];
  std::memcpy(x, uranus.states[0].state, sizeof x);
  korvanis_state_result_free(&uranus);
  // About 750,000 km from the centre at closest, well outside the capture
  // radius that Uranus's gravity gives its 25,559 km.
  x[0] += 0.02;
  x[1] += 0.005;
  x[3] -= 0.002;
  // Both orbits start from the same state, so any difference between their rows comes from the
  // covariance alone.
  COrbit orbits[2] = {plain_orbit("bare", t0, x, 1, 0), plain_orbit("flyby", t0, x, 1, 0)};
  for (int i = 0; i < 6; ++i) orbits[1].state.covariance[7 * i] = i < 3 ? 1e-12 : 1e-16;
  orbits[1].state.has_covariance = 1;
  const CUncertaintyMethod method = first_order();
  CBPlaneResult result{};
  ASSERT_EQ(korvanis_compute_b_planes(context_, orbits, 2, &method, 1, nullptr, kEnd, 0, &result), 0)
      << korvanis_last_error();
  const double gm = *engine_context(context_)->ephemeris()->gm().get(7) / kernels::kGmScaleAuDay;
  CPropagationResult p = propagated({orbits[0], orbits[1]});
  std::vector<const CEventRecord*> periapses;
  for (std::size_t k = 0; k < p.n_events; ++k) {
    if (std::strcmp(p.events[k].event_type, "periapsis") == 0) periapses.push_back(&p.events[k]);
  }
  ASSERT_EQ(result.count, periapses.size());
  std::size_t seen = 0;
  for (std::size_t i = 0; i < result.count; ++i) {
    SCOPED_TRACE(i);
    const CBPlaneRecord& row = result.records[i];
    const CEventRecord& e = *periapses[i];
    EXPECT_STREQ(row.body, e.body);
    if (e.body_naif_id != 7) continue;
    ++seen;
    EXPECT_EQ(row.orbit_index, std::strcmp(e.orbit_id, "bare") == 0 ? 0 : 1);
    const double k = 149597870.7, kv = k / 86400.0;
    const double r[3] = {e.relative_x * k, e.relative_y * k, e.relative_z * k};
    const double v[3] = {e.relative_vx * kv, e.relative_vy * kv, e.relative_vz * kv};
    const double h[3] = {r[1] * v[2] - r[2] * v[1], r[2] * v[0] - r[0] * v[2], r[0] * v[1] - r[1] * v[0]};
    const double rn = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    const double v_inf = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] - 2.0 * gm / rn);
    const double b = std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]) / v_inf;
    EXPECT_NEAR(row.b_mag_km, b, 1e-9 * b);
    EXPECT_NEAR(row.v_inf_km_s, v_inf, 1e-12 * v_inf);
    EXPECT_EQ(row.body_radius_km, 0.0);
    EXPECT_TRUE(std::isnan(row.effective_radius_km));
    EXPECT_TRUE(std::isnan(row.ip_linear));
    // The covariance still maps onto the plane without a radius; only the capture radius and the
    // probability are lost for both orbits.
    EXPECT_EQ(std::isnan(row.cov_tt_km2), row.orbit_index == 0);
    EXPECT_EQ(std::isnan(row.semi_major_3sig_km), row.orbit_index == 0);
  }
  // One Uranus periapsis per orbit; this also fails if the loop skipped every row and so checked
  // nothing.
  EXPECT_EQ(seen, 2u);
  korvanis_propagation_result_free(&p);
  korvanis_compute_b_planes_result_free(&result);
}

// Each case spoils one argument of an otherwise valid call, so the expected text can come from
// that argument only. Both entry points must refuse it with the same status and text.
TEST_F(Impact, RefusalsCarryTheirStatusAndText) {
  const COrbit orbit = flyby("flyby", true);
  CUncertaintyMethod method = first_order();
  CUncertaintyMethod bad = first_order();
  bad.tag = 9;
  const int32_t earth_moon[2] = {399, 301};
  const int32_t barycentre_3[1] = {3};
  const int32_t asteroid_0[1] = {2000000};
  struct Case {
    const KorvanisContext* ctx;
    const CUncertaintyMethod* methods;
    std::size_t n_methods;
    const int32_t* filter;
    std::size_t n_filter;
    double end;
    const char* error;
  } cases[] = {
      {nullptr, &method, 1, nullptr, 0, kEnd, "null pointer argument"},
      {context_, &method, 0, nullptr, 0, kEnd, "methods array must be non-empty"},
      {context_, &method, 1, barycentre_3, 1, kEnd, "unknown NAIF id in body_filter: 3"},
      {context_, &method, 1, asteroid_0, 1, kEnd, "unknown NAIF id in body_filter: 2000000"},
      {context_, &method, 1, nullptr, 2, kEnd, "body_filter: non-zero length (2) with a null pointer"},
      {context_, &bad, 1, earth_moon, 2, kEnd, "unknown uncertainty method tag: 9"},
      {context_, &method, 1, earth_moon, 2, std::nan(""), "end_mjd_tdb must be finite, got NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    CImpactResult ip{};
    EXPECT_EQ(korvanis_compute_impact_probabilities(c.ctx, &orbit, 1, c.methods, c.n_methods, c.filter, c.end,
                                                    c.n_filter, &ip),
              -1);
    // The text is read before the next call, which sets its own. It is fetched without a context,
    // so it is available for the null context case too.
    EXPECT_STREQ(korvanis_last_error(), c.error);
    EXPECT_EQ(ip.records, nullptr);
    CBPlaneResult bp{};
    EXPECT_EQ(
        korvanis_compute_b_planes(c.ctx, &orbit, 1, c.methods, c.n_methods, c.filter, c.end, c.n_filter, &bp), -1);
    EXPECT_STREQ(korvanis_last_error(), c.error);
  }
}

TEST_F(Impact, AnOrbitStartingOnAPerturberFailsTheCall) {
  // On the Pluto system's barycentre, which lies outside Pluto: the run answers
  // from the kernels without integrating, so there is no approach to report.
  const double t0 = 60000.0;
  CStateResult pluto{};
  ASSERT_EQ(korvanis_get_states(context_, 9, 0, &t0, 1, 1, &pluto), 0) << korvanis_last_error();
  const COrbit orbit = plain_orbit("on_pluto", t0, pluto.states[0].state, 1, 0);
  korvanis_state_result_free(&pluto);
  const CUncertaintyMethod method = first_order();
  CImpactResult ip{};
  // Status −2 marks a run that failed on valid arguments, as opposed to the −1 of the refused
  // arguments above.
  EXPECT_EQ(korvanis_compute_impact_probabilities(context_, &orbit, 1, &method, 1, nullptr, kEnd, 0, &ip), -2);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the rest of the message open. The orbit appears as orbit_0, by position, not as
  // on_pluto.
  EXPECT_EQ(std::string(korvanis_last_error()).rfind("Ephemeris overlap: orbit orbit_0 starts 0.000 AU / 0.000 AU/day from ", 0), 0u)
      << korvanis_last_error();
  EXPECT_EQ(ip.records, nullptr);
}

}  // namespace
}  // namespace korvanis::capi

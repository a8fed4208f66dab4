// Batch determination through the C interface, on synthetic astrometry of
// known orbits made by the engine's ephemeris generator on the sample data
// (support/determine_fixtures.h), passed as the caller's C records.
//
// The C entry points must hand back exactly what the engine's batch driver
// gives for the same converted inputs, through the context and through a
// BuiltSystem handle, and the delivered orbit must lie within 3σ of the
// truth; initial orbits must reach the object their ids name whatever the
// order of the records; every refusal comes with its status and text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "capi/context_handle.h"
#include "capi/observation_records.h"
#include "capi/od/data_context.h"
#include "capi/od_config.h"
#include "capi/orbit_conversion.h"
#include "data/determine.h"
#include "capi/od/c_results.h"
#include "korvanis.h"
#include "support/determine_fixtures.h"

namespace korvanis::capi::determine_testing {
namespace {

using od::determine_testing::Shot;
using od::determine_testing::synthesize;
using observations::OpticalObservation;

constexpr double kT0 = ephemerides::testing::kT0;

// Library-owned C copies of engine records.
struct CRecords {
  COpticalObservation* records = nullptr;
  std::size_t count = 0;
  explicit CRecords(const std::vector<OpticalObservation>& values) {
    auto made = optical_to_c(values);
    EXPECT_TRUE(made.has_value()) << made.error();
    if (made) {
      records = *made;
      count = values.size();
    }
  }
  ~CRecords() { free_optical_records(records, count); }
  CRecords(const CRecords&) = delete;
  CRecords& operator=(const CRecords&) = delete;
};

using Results = testing::DetermineResultsOwner;
using Handle = testing::BuiltSystemOwner;

// Two nights a week apart and one between, two shots a night from two sites:
// enough for an initial orbit and a fit, cheap in CI.
std::vector<Shot> short_arc() {
  return od::determine_testing::nights({kT0 - 6.0, kT0, kT0 + 6.0}, 2, {"568", "807"});
}

// Standard tier (the synthetic sky's), heliocentric, delivered at kT0.
COdConfig sun_config() {
  COdConfig c;
  std::memset(&c, 0, sizeof c);
  c.force_model = 2;
  c.origin.policy = 1;
  c.origin.explicit_naif = 10;
  c.output_epoch.mode = 2;
  c.output_epoch.mjd_tdb = kT0;
  return c;
}

// A heliocentric ICRF Cartesian record of `c` (moved there first) with a
// loose covariance.
COrbit orbit_record(const coords::Coordinate& c) {
  coords::TransformCache cache(ephemerides::testing::data().gm(), &ephemerides::testing::data().spk());
  const auto moved = coords::transform_coordinate_state(c, coords::Representation::Cartesian, coords::Frame::ICRF,
                                                        coords::Origin::Sun, cache);
  EXPECT_TRUE(moved.has_value());
  COrbit o;
  std::memset(&o, 0, sizeof o);
  o.state.epoch_mjd_tdb = c.t.mjd_tdb();
  for (std::size_t i = 0; i < 6; ++i) o.state.elements[i] = moved->coordinate.elements[i];
  o.state.origin = 10;
  // A loose prior: the fit starts from it, the data decide.
  for (std::size_t i = 0; i < 6; ++i) o.state.covariance[i * 7] = i < 3 ? 1e-4 : 1e-8;
  o.state.has_covariance = 1;
  o.non_grav_dt = NAN;
  o.non_grav_dt_variance = NAN;
  o.phot_system = -1;
  o.h_mag = NAN;
  o.srp_amrat_variance = NAN;
  return o;
}

// The engine's batch of the same converted inputs.
od::DetermineBatchOutput engine_batch(const KorvanisContext* ctx, const CRecords& records, const COdConfig& config,
                                      const std::map<std::string, orbits::Orbits>* initial) {
  auto optical = optical_from_c(records.records, records.count);
  auto parsed = od_config_from_c(config);
  EXPECT_TRUE(optical && parsed);
  auto out = data::determine_batch(engine_context(ctx), *optical, {}, initial, *parsed);
  EXPECT_TRUE(out.has_value()) << out.error();
  return std::move(*out);
}

void expect_same_entry(const CDetermineEntry& e, const std::string& id, const od::ODResult& want) {
  ASSERT_NE(e.object_id, nullptr);
  EXPECT_EQ(e.object_id, id);
  ASSERT_EQ(e.delivered, 1) << (e.error ? e.error : "");
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.error, nullptr);
  const coords::Coordinate& row = want.orbit.coordinates()[0];
  EXPECT_EQ(e.result.orbit.epoch_mjd_tdb, row.t.mjd_tdb());
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(e.result.orbit.state[i], row.elements[i]) << i;
  ASSERT_EQ(e.result.orbit.has_covariance, 1);
  for (std::size_t i = 0; i < 36; ++i) EXPECT_EQ(e.result.orbit.covariance[i], want.state_covariance[i]) << i;
  EXPECT_EQ(e.result.covariance_representation, 0);
  const CFitStatistics& s = e.result.statistics;
  EXPECT_EQ(s.num_obs, want.statistics.num_obs);
  EXPECT_EQ(s.num_selected, want.statistics.num_selected);
  EXPECT_EQ(s.chi2, want.statistics.chi2);
  EXPECT_EQ(s.rms_ra, want.statistics.rms_ra);
  EXPECT_EQ(s.rms_dec, want.statistics.rms_dec);
  ASSERT_EQ(e.result.n_residuals, want.observations.size());
  for (std::size_t i = 0; i < e.result.n_residuals; ++i) {
    const CResidual& c = e.result.residuals[i];
    const od::FitObservation& w = want.observations[i];
    EXPECT_EQ(c.obs_id, w.obs_id);
    EXPECT_EQ(c.epoch_mjd_tdb, w.epoch_mjd_tdb);
    EXPECT_EQ(c.selected, w.selected ? 1 : 0);
    EXPECT_EQ(c.ra_residual_arcsec, w.ra_residual_arcsec) << i;
    EXPECT_EQ(c.dec_residual_arcsec, w.dec_residual_arcsec) << i;
  }
}

std::vector<std::string> warnings_of(const CDetermineResults& r) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < r.n_warnings; ++i) out.emplace_back(r.warnings[i] ? r.warnings[i] : "(null)");
  return out;
}

TEST(CDetermine, RecoversTheTruthAndEqualsTheEngineThroughContextAndHandle) {
  auto ctx = testing::data_dir_context();
  const coords::Coordinate truth = ephemerides::testing::main_belt(kT0);
  std::vector<OpticalObservation> optical = synthesize(truth, short_arc(), 11, 0.4, 0, "2020 AB").records;
  optical.push_back(optical[0]);  // no designation: left out, and said so
  optical.back().prov_id.reset();
  optical.back().obs_id = "anonymous";
  const CRecords records(optical);
  const COdConfig config = sun_config();

  const od::DetermineBatchOutput want = engine_batch(ctx.get(), records, config, nullptr);
  ASSERT_EQ(want.object_ids, std::vector<std::string>{"2020 AB"});
  ASSERT_TRUE(want.results[0].has_value()) << od::od_failure_message(want.results[0].error());
  EXPECT_LT(od::determine_testing::mahalanobis_to_truth(*want.results[0], truth),
            od::determine_testing::kChi2Six3Sigma);

  Results viaContext;
  ASSERT_EQ(korvanis_determine(ctx.get(), records.records, records.count, nullptr, 0, nullptr, 0, &config,
                               &viaContext.r),
            0)
      << korvanis_last_error();
  ASSERT_EQ(viaContext.r.n_entries, 1u);
  expect_same_entry(viaContext.r.entries[0], "2020 AB", *want.results[0]);
  // A quiet main-belt arc fitted in the state alone: trusted, which the record
  // carries as verdict 1 with no event and no width.
  EXPECT_EQ(want.results[0]->covariance_trust,
            std::optional<od::CovarianceTrust>(od::CovarianceTrust{od::CovarianceTrust::Trusted{6, true}}));
  const COdResult& fitted = viaContext.r.entries[0].result;
  EXPECT_EQ(fitted.covariance_trust_verdict, 1);
  EXPECT_EQ(fitted.covariance_trust_event_kind, 0);
  EXPECT_EQ(fitted.covariance_trust_solved_width, 0u);
  EXPECT_EQ(fitted.covariance_trust_body, nullptr);
  EXPECT_TRUE(std::isnan(fitted.covariance_trust_epoch_mjd_tdb));
  EXPECT_EQ(warnings_of(viaContext.r),
            std::vector<std::string>{"1 observation record(s) without a designation (permID, provID or trkSub) "
                                     "belong to no object and were left out"});

  Handle handle;
  ASSERT_EQ(korvanis_builtsystem_new_for_od(ctx.get(), 2, &handle.h), 0) << korvanis_last_error();
  Results viaHandle;
  ASSERT_EQ(korvanis_builtsystem_determine(handle.h, ctx.get(), records.records, records.count, nullptr, 0, nullptr,
                                           0, &config, &viaHandle.r),
            0)
      << korvanis_last_error();
  ASSERT_EQ(viaHandle.r.n_entries, 1u);
  expect_same_entry(viaHandle.r.entries[0], "2020 AB", *want.results[0]);

  // Released once, then again: the second finds nothing.
  korvanis_determine_results_free(&viaContext.r);
  EXPECT_EQ(viaContext.r.entries, nullptr);
  EXPECT_EQ(viaContext.r.n_entries, 0u);
  EXPECT_EQ(viaContext.r.warnings, nullptr);
  EXPECT_EQ(viaContext.r.n_warnings, 0u);
  korvanis_determine_results_free(&viaContext.r);
  korvanis_determine_results_free(nullptr);
}

// The fitted orbit's covariance must carry over to prediction: a month past
// the last night, the truth's sky position lies within the ephemeris's own
// 1σ ellipse scaled to 3σ. Both ephemerides come from the same C call, so
// the gap is the fit's error alone (noise 0.4", three nights).
TEST(CDetermine, FittedEphemerisAMonthLaterCoversTheTruth) {
  auto ctx = testing::data_dir_context();
  const coords::Coordinate truth = ephemerides::testing::main_belt(kT0);
  const CRecords records(synthesize(truth, short_arc(), 31, 0.4, 0, "2020 AB").records);
  const COdConfig config = sun_config();
  Results fit;
  ASSERT_EQ(korvanis_determine(ctx.get(), records.records, records.count, nullptr, 0, nullptr, 0, &config, &fit.r),
            0)
      << korvanis_last_error();
  ASSERT_EQ(fit.r.n_entries, 1u);
  ASSERT_EQ(fit.r.entries[0].delivered, 1);
  const ::CPropagationRow& row = fit.r.entries[0].result.orbit;
  ASSERT_EQ(row.has_covariance, 1);

  COrbit orbits[2] = {orbit_record(truth), orbit_record(truth)};
  orbits[0].state.has_covariance = 0;
  COrbit& fitted = orbits[1];
  fitted.state.epoch_mjd_tdb = row.epoch_mjd_tdb;
  std::memcpy(fitted.state.elements, row.state, sizeof row.state);
  std::memcpy(fitted.state.covariance, row.covariance, sizeof row.covariance);
  fitted.state.frame = static_cast<std::int32_t>(row.frame);
  fitted.state.origin = row.origin_naif_id;

  // Two nights, the first a month past the last observation.
  double last = 0.0;
  for (std::size_t i = 0; i < fit.r.entries[0].result.n_residuals; ++i) {
    last = std::max(last, fit.r.entries[0].result.residuals[i].epoch_mjd_tdb);
  }
  const char* codes[] = {"568"};
  const double epochs[] = {last + 30.0, last + 34.0};
  CObserverResult observers{};
  ASSERT_EQ(korvanis_get_observers(ctx.get(), codes, 1, epochs, 2, 0, 0, &observers), 0) << korvanis_last_error();
  CEphemerisConfig eph;
  std::memset(&eph, 0, sizeof eph);
  eph.propagation.force_model = 2;
  CEphemerisResult sky{};
  const std::int32_t status =
      korvanis_generate_ephemeris(ctx.get(), orbits, 2, observers.observers, observers.count, &eph, &sky);
  korvanis_observer_result_free(&observers);
  ASSERT_EQ(status, 0) << korvanis_last_error();
  ASSERT_EQ(sky.n_entries, 4u);
  // Entries are grouped by orbit: the truth's two, then the fit's two.
  for (std::size_t k = 0; k < 2; ++k) {
    const CEphemerisEntry& t = sky.entries[k];
    const CEphemerisEntry& f = sky.entries[2 + k];
    ASSERT_EQ(f.has_covariance, 1);
    // Sky-plane offsets (deg): RA scaled by cos(dec); the covariance is over
    // (rho, ra, dec, ...), so its RA rows take the same scale.
    const double c = std::cos(f.dec_deg * std::numbers::pi / 180.0);
    const double d_ra = std::remainder(t.ra_deg - f.ra_deg, 360.0) * c;
    const double d_dec = t.dec_deg - f.dec_deg;
    const double s_rr = f.covariance[7] * c * c;
    const double s_rd = f.covariance[8] * c;
    const double s_dd = f.covariance[14];
    const double det = s_rr * s_dd - s_rd * s_rd;
    ASSERT_GT(det, 0.0);
    const double m2 = (d_ra * d_ra * s_dd - 2.0 * d_ra * d_dec * s_rd + d_dec * d_dec * s_rr) / det;
    // The 99.73 % point of χ²(2): "within 3σ" on the sky plane.
    EXPECT_LT(m2, 11.829) << "epoch " << f.epoch_mjd_tdb << ": offset " << d_ra * 3600.0 << ", " << d_dec * 3600.0
                          << " arcsec, sigma " << std::sqrt(s_rr) * 3600.0 << ", " << std::sqrt(s_dd) * 3600.0;
    // The prediction must be uncertain on this short arc, and the
    // uncertainty must not be so large that the check says nothing.
    EXPECT_GT(std::sqrt(s_rr + s_dd) * 3600.0, 0.1);
    EXPECT_LT(std::sqrt(s_rr + s_dd) * 3600.0, 3600.0);
  }
  korvanis_ephemeris_result_free(&sky);
}

// Observations of "B" come first, so "B" is the first designation to appear
// while "A" is the first entry. Each initial orbit names its object; a third
// names none that was observed.
TEST(CDetermine, InitialOrbitsReachTheObjectTheirIdsName) {
  auto ctx = testing::data_dir_context();
  const coords::Coordinate a = ephemerides::testing::main_belt(kT0);
  coords::Coordinate b = a;
  b.elements[2] += 0.03;
  std::vector<OpticalObservation> optical = synthesize(b, short_arc(), 21, 0.4, 0, "B").records;
  for (auto& r : synthesize(a, short_arc(), 22, 0.4, 0, "A").records) optical.push_back(std::move(r));
  const CRecords records(optical);
  const COdConfig config = sun_config();

  COrbit orbits[4] = {orbit_record(a), orbit_record(b), orbit_record(b), orbit_record(a)};
  orbits[0].object_id = "A";
  orbits[1].orbit_id = "B";  // matched by orbit id
  orbits[2].object_id = "Z";
  orbits[3].orbit_id = "Y";  // names an unobserved object: keeps its id, never taken by position
  std::map<std::string, orbits::Orbits> by_id;
  for (const auto& [key, record] : {std::pair{"A", orbits[0]}, std::pair{"B", orbits[1]}}) {
    by_id.emplace(key, *od_orbits_from_c_records(record, key));
  }
  const od::DetermineBatchOutput want = engine_batch(ctx.get(), records, config, &by_id);
  ASSERT_EQ(want.object_ids, (std::vector<std::string>{"A", "B"}));

  Results got;
  ASSERT_EQ(korvanis_determine(ctx.get(), records.records, records.count, nullptr, 0, orbits, 4, &config, &got.r), 0)
      << korvanis_last_error();
  ASSERT_EQ(got.r.n_entries, 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    ASSERT_TRUE(want.results[k].has_value());
    expect_same_entry(got.r.entries[k], want.object_ids[k], *want.results[k]);
    EXPECT_LT(od::determine_testing::mahalanobis_to_truth(*want.results[k], k == 0 ? a : b),
              od::determine_testing::kChi2Six3Sigma);
  }
  EXPECT_EQ(warnings_of(got.r), (std::vector<std::string>{"initial orbit Y matches no observed object and was not used",
                                                          "initial orbit Z matches no observed object and was not used"}));

  // Without ids the records fall back to their positions among the
  // designations in order of first appearance ("B", then "A"), and say so.
  COrbit anonymous[2] = {orbit_record(b), orbit_record(a)};
  Results positional;
  ASSERT_EQ(korvanis_determine(ctx.get(), records.records, records.count, nullptr, 0, anonymous, 2, &config,
                               &positional.r),
            0)
      << korvanis_last_error();
  ASSERT_EQ(positional.r.n_entries, 2u);
  for (std::size_t k = 0; k < 2; ++k) expect_same_entry(positional.r.entries[k], want.object_ids[k], *want.results[k]);
  EXPECT_EQ(warnings_of(positional.r),
            (std::vector<std::string>{"initial orbit 0 names no observed object: matched by position to B",
                                      "initial orbit 1 names no observed object: matched by position to A"}));
}

// Observations from stations the observatory list does not hold (real MPC
// sites the sample omits) take no part in the fit: the object is delivered,
// and its result says how many were set aside, and where, beside their rows.
TEST(CDetermine, ObservationsFromUnlistedStationsAreSetAsideAndSaidSo) {
  auto ctx = testing::data_dir_context();
  const coords::Coordinate truth = ephemerides::testing::main_belt(kT0);
  std::vector<OpticalObservation> optical = synthesize(truth, short_arc(), 11, 0.4, 0, "2020 AB").records;
  const std::size_t fitted = optical.size();
  for (const auto& [k, station] : {std::pair<std::size_t, const char*>{1, "G96"}, {4, "703"}, {7, "G96"}}) {
    optical.push_back(optical[k]);
    optical.back().stn = station;
    optical.back().obs_id = "unlisted-" + std::to_string(k);
  }
  const CRecords records(optical);
  const COdConfig config = sun_config();
  Results got;
  ASSERT_EQ(korvanis_determine(ctx.get(), records.records, records.count, nullptr, 0, nullptr, 0, &config, &got.r), 0)
      << korvanis_last_error();
  ASSERT_EQ(got.r.n_entries, 1u);
  const CDetermineEntry& e = got.r.entries[0];
  ASSERT_EQ(e.delivered, 1) << (e.error ? e.error : "");
  const COdResult& r = e.result;
  std::vector<std::string> warnings;
  for (std::size_t i = 0; i < r.n_warnings; ++i) warnings.emplace_back(r.warnings[i] ? r.warnings[i] : "(null)");
  EXPECT_EQ(warnings, std::vector<std::string>{"3 of " + std::to_string(fitted + 3) +
                                               " observations set aside: unsupported_observatory (2 stations: G96, "
                                               "703)"});
  ASSERT_EQ(r.n_residuals, fitted + 3);
  std::size_t unlisted = 0;
  for (std::size_t i = 0; i < r.n_residuals; ++i) {
    const CResidual& row = r.residuals[i];
    if (std::string(row.obs_id).rfind("unlisted-", 0) != 0) continue;
    ++unlisted;
    EXPECT_EQ(row.selected, 0);
    EXPECT_EQ(row.rejection_reason, KORVANIS_REJECTION_UNSUPPORTED_OBSERVATORY);
  }
  EXPECT_EQ(unlisted, 3u);
  // Batch warnings are about objects and orbits, not observations.
  EXPECT_EQ(got.r.n_warnings, 0u);
}

// Two observations make no initial orbit: the only object fails, the call
// returns -4 with its entry in place.
TEST(CDetermine, NoOrbitDeliveredKeepsTheEntries) {
  auto ctx = testing::data_dir_context();
  const std::vector<Shot> shots = short_arc();
  const CRecords two(synthesize(ephemerides::testing::main_belt(kT0), {shots[0], shots[4]}, 5, 0.4, 0, "2020 AB")
                         .records);
  const COdConfig config = sun_config();
  Results got;
  ASSERT_EQ(korvanis_determine(ctx.get(), two.records, two.count, nullptr, 0, nullptr, 0, &config, &got.r), -4);
  ASSERT_EQ(got.r.n_entries, 1u);
  const CDetermineEntry& e = got.r.entries[0];
  EXPECT_STREQ(e.object_id, "2020 AB");
  EXPECT_EQ(e.delivered, 0);
  EXPECT_EQ(e.status, 5);
  ASSERT_NE(e.error, nullptr);
  EXPECT_EQ(std::string(e.error).rfind("IOD failed: ", 0), 0u) << e.error;
  EXPECT_EQ(e.result.residuals, nullptr);
  EXPECT_EQ(std::string(korvanis_last_error()),
            "orbit determination delivered no orbits (1 object(s) attempted): 2020 AB: " + std::string(e.error));

  // No observation at all.
  Results none;
  ASSERT_EQ(korvanis_determine(ctx.get(), two.records, 0, nullptr, 0, nullptr, 0, &config, &none.r), -4);
  EXPECT_STREQ(korvanis_last_error(),
               "orbit determination delivered no orbits (0 object(s) attempted): no observations to group");
  EXPECT_EQ(none.r.n_entries, 0u);
  EXPECT_EQ(none.r.entries, nullptr);
}

struct Arguments {
  const KorvanisContext* ctx;
  const COpticalObservation* obs;
  const CRadarObservation* radar = nullptr;
  std::size_t n_radar = 0;
  const COrbit* orbits = nullptr;
  std::size_t n_orbits = 0;
  COdConfig config;
  bool null_config = false;
  bool null_out = false;
  KorvanisBuiltSystem* handle;
};

struct Refusal {
  const char* name;
  bool context_form, handle_form;
  std::int32_t status;
  std::string text;  // empty: the handle check's own text
  void (*spoil)(Arguments&);
};

TEST(CDetermineRefusals, EachWithItsStatusAndText) {
  auto ctx = testing::data_dir_context();
  const CRecords records(synthesize(ephemerides::testing::main_belt(kT0), {short_arc()[0]}, 1, 0.4, 0, "X").records);
  Handle standard, icrf;
  ASSERT_EQ(korvanis_builtsystem_new_for_od(ctx.get(), 2, &standard.h), 0);
  ASSERT_EQ(korvanis_builtsystem_new(ctx.get(), 2, 0, &icrf.h, 1000.0), 0);
  static KorvanisBuiltSystem* icrf_handle = nullptr;
  icrf_handle = icrf.h;

  static COpticalObservation bad_obs;
  bad_obs = records.records[0];
  bad_obs.obs_time = nullptr;
  const auto obs_text = optical_from_c(&bad_obs, 1);
  static COrbit bad_orbit;
  bad_orbit = orbit_record(ephemerides::testing::main_belt(kT0));
  bad_orbit.state.frame = 99;
  const auto orbit_text = od_orbits_from_c_records(bad_orbit, "X");
  COdConfig bad_tier = sun_config();
  bad_tier.force_model = 7;
  const auto config_text = od_config_from_c(bad_tier);
  ASSERT_FALSE(obs_text || orbit_text || config_text);

  const std::vector<Refusal> cases{
      {"null context", true, true, -1, "null pointer argument", [](Arguments& a) { a.ctx = nullptr; }},
      {"null observations", true, true, -1, "null pointer argument", [](Arguments& a) { a.obs = nullptr; }},
      {"null configuration", true, true, -1, "null pointer argument", [](Arguments& a) { a.null_config = true; }},
      {"null out", true, true, -1, "null pointer argument", [](Arguments& a) { a.null_out = true; }},
      {"bad observation", true, true, -1, obs_text.error(), [](Arguments& a) { a.obs = &bad_obs; }},
      {"radar count without radar", true, true, -1, "radar pointer is null but num_radar > 0",
       [](Arguments& a) { a.n_radar = 2; }},
      {"bad configuration", true, true, -1, config_text.error(), [](Arguments& a) { a.config.force_model = 7; }},
      {"null handle", false, true, -1, "null pointer argument", [](Arguments& a) { a.handle = nullptr; }},
      {"automatic tier with a handle", false, true, -25,
       "ODConfig::auto_force_model cannot be combined with a pre-built force-model handle: the fit re-picks its own "
       "force-model tier part-way through, and no frozen handle can follow it — the handle would be dropped mid-fit "
       "and every solve would reassemble the force model while this call reported success. Clear auto_force_model "
       "and freeze the handle at the tier you want, or drop the handle and call the one-shot entry point, which "
       "selects the tier freely.",
       [](Arguments& a) { a.config.auto_force_model = 1; }},
      {"handle of another frame", false, true, -21, "", [](Arguments& a) { a.handle = icrf_handle; }},
      {"orbit count without orbits", true, true, -1, "initial_orbits pointer is null but num_initial_orbits > 0",
       [](Arguments& a) { a.n_orbits = 1; }},
      {"bad initial orbit", true, true, -1, "initial orbit 0: " + orbit_text.error(),
       [](Arguments& a) {
         a.orbits = &bad_orbit;
         a.n_orbits = 1;
       }},
  };
  for (const Refusal& k : cases) {
    for (const bool through_handle : {false, true}) {
      if (!(through_handle ? k.handle_form : k.context_form)) continue;
      Arguments a{ctx.get(), records.records, nullptr, 0, nullptr, 0, sun_config(), false, false, standard.h};
      k.spoil(a);
      Results out;
      std::memset(&out.r, 0x5a, sizeof out.r);
      const COdConfig* config = a.null_config ? nullptr : &a.config;
      CDetermineResults* target = a.null_out ? nullptr : &out.r;
      const std::int32_t status =
          through_handle ? korvanis_builtsystem_determine(a.handle, a.ctx, a.obs, 1, a.radar, a.n_radar, a.orbits,
                                                          a.n_orbits, config, target)
                         : korvanis_determine(a.ctx, a.obs, 1, a.radar, a.n_radar, a.orbits, a.n_orbits, config,
                                              target);
      EXPECT_EQ(status, k.status) << k.name << (through_handle ? " (handle)" : "");
      if (!k.text.empty()) {
        EXPECT_EQ(korvanis_last_error(), k.text) << k.name;
      }
      // Nothing written on a refusal.
      EXPECT_EQ(reinterpret_cast<const unsigned char*>(&out.r)[9], 0x5a) << k.name;
      std::memset(&out.r, 0, sizeof out.r);
    }
  }
}

}  // namespace
}  // namespace korvanis::capi::determine_testing

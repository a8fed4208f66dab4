// Plan evaluation through the C entry point on the sample data: the result read
// back is the planner's own, bit for bit, for a plan built here with the radar
// stations' published values written out (so the presets are checked too);
// every refusal comes with its status and exact text and leaves `out` alone.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "../orbit_record.h"
#include "capi/context_handle.h"
#include "capi/orbit_conversion.h"
#include "ephemerides/radar_fixtures.h"
#include "korvanis.h"
#include "od/plan.h"

namespace korvanis::capi {
namespace {

// Evaluates observing plans twice, through the C entry point and directly through the planner, and
// compares the two results bit for bit. Small builders make the C records, and parallel code
// writes the same plans in the planner's own types, so a mistake in the entry's conversion shows
// up as a difference. The tests share one context, and the direct runs borrow its ephemeris so
// that both sides compute from the same data. Other tests cover radar preset pairs, releasing
// results, and refusals, which must leave the output untouched.
constexpr double kT0 = ephemerides::testing::kT0;
// Marks an absent optional number in the records. Zero would not do, since it is an ordinary value
// for fields such as the H magnitude.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// About 0.03 AU from the Earth with a covariance, barycentric ICRF.
COrbit orbit_record() {
  // Built on the first call and kept, since several tests ask for the same orbit. The returned
  // record holds its own copy of the elements and covariance.
  static const coords::Coordinate c = ephemerides::testing::close_orbit();
  COrbit o = plain_orbit("close", kT0, c.elements.data(), 0, 0);
  std::memcpy(o.state.covariance, c.covariance->data(), sizeof o.state.covariance);
  // The numbers alone are not enough: with this flag at 0 the planner refuses the orbit as having
  // no covariance, which the refusal table relies on.
  o.state.has_covariance = 1;
  return o;
}

CPlannedObservation optical(const char* code, double t, double sigma_ra, double sigma_dec) {
  // The record stores the `code` pointer and not the text, so the string must outlive the record.
  // The callers pass literals, or nullptr to provoke a refusal.
  CPlannedObservation p;
  std::memset(&p, 0, sizeof p);
  p.epoch_mjd_tdb = t;
  p.kind = 0;
  p.obs_code = code;
  p.sigma_ra_arcsec = sigma_ra;
  p.sigma_dec_arcsec = sigma_dec;
  p.snr = kNaN;
  return p;
}

// Target fields absent; `snr` NaN asks for the link budget.
CPlannedObservation radar(std::uint8_t transmit, std::uint8_t receive, std::uint8_t mode, double t, double snr) {
  // `transmit` and `receive` are preset numbers (0 Goldstone, 1 Green Bank, 2 Arecibo) and `mode`
  // is 0 delay, 1 Doppler or 2 both. Values outside these ranges are stored as given, which the
  // refusal cases need.
  CPlannedObservation p;
  std::memset(&p, 0, sizeof p);
  p.epoch_mjd_tdb = t;
  p.kind = 1;
  p.transmit = transmit;
  p.receive = receive;
  p.mode = mode;
  // Bandwidth and frequency resolution must match the numbers written into the planner's specs
  // below, or the bitwise comparisons lose their meaning.
  p.bandwidth_hz = 1e6;
  p.freq_resolution_hz = 0.5;
  p.snr = snr;
  // Clearing the record set these to 0, which would read as real target data, so they are
  // overwritten with NaN. `integration_s` does stay 0 until a caller sets it.
  p.target_h_mag = p.target_visual_albedo = p.target_radar_albedo = kNaN;
  p.target_diameter_km = p.target_spin_period_hours = kNaN;
  return p;
}

CPlanConfig plan_config() {
  // The direct runs set just the force model on an otherwise default `PlanningConfig`. A value
  // changed here that affects the result has to be changed there too.
  CPlanConfig c;
  std::memset(&c, 0, sizeof c);
  c.force_model = 1;
  c.epsilon = 1e-9;
  c.num_threads = -1;
  return c;
}

// Out of epoch order on purpose: optical at two stations (one twice), an
// Arecibo delay-and-Doppler echo with a given SNR, a Goldstone-to-Green-Bank
// delay whose SNR comes from H, the two albedos and the spin.
std::vector<CPlannedObservation> sample_plan() {
  // The diameter stays NaN, so the target's size has to come from H and the visual albedo. The
  // preset test below supplies a diameter instead, covering the other route.
  CPlannedObservation bistatic = radar(0, 1, 0, kT0 + 2.0, kNaN);
  bistatic.target_h_mag = 20.0;
  bistatic.target_visual_albedo = 0.2;
  bistatic.target_radar_albedo = 0.1;
  bistatic.target_spin_period_hours = 5.0;
  bistatic.integration_s = 600.0;
  // Submitted at offsets 1.0, 1.2, 0.5, 2.0 and 2.5 days, so sorting moves F51 from third place to
  // first.
  return {optical("568", kT0 + 1.0, 0.5, 0.4), radar(2, 2, 2, kT0 + 1.2, 40.0), optical("F51", kT0 + 0.5, 0.3, 0.3),
          bistatic, optical("568", kT0 + 2.5, 0.2, 0.25)};
}

// The stations as their facilities publish them: power, gain (74, 76 and 73
// dBi), system temperature and carrier frequency.
od::RadarStation station(const char* code, double power_w, double gain_dbi, double temperature_k,
                         double frequency_hz) {
  od::RadarStation s;
  s.site = coords::Observer::by_code(code);
  s.transmit_power_w = power_w;
  // Converts decibels to a plain ratio: 74 dBi becomes 10^7.4, about 2.5e7. The comparisons are
  // exact, so even a last-digit difference from the preset's gain could surface in the SNR.
  s.gain = std::pow(10.0, gain_dbi / 10.0);
  s.system_temperature_k = temperature_k;
  s.frequency_hz = frequency_hz;
  return s;
}

// The planner's inputs for `sample_plan`, written independently of the entry's conversion.
std::vector<od::PlannedObservation> engine_plan() {
  const od::RadarStation goldstone = station("253", 450e3, 74.0, 15.0, 8.56e9);
  // Zero transmit power makes this station a receiver only, which is the role it has in this plan.
  const od::RadarStation green_bank = station("256", 0.0, 76.0, 18.0, 8.56e9);
  const od::RadarStation arecibo = station("251", 900e3, 73.0, 25.0, 2.38e9);
  // The last two options are written out because `optical` has no parameters for them.
  const auto at = [](const char* code, double t, double ra, double dec) {
    return od::PlannedObservation{time::Epoch::tdb(t), od::OpticalAtCode{code},
                                  od::OpticalPlanOptions{ra, dec, 26.0, 60.0}};
  };
  od::RadarMeasurementSpec echo;
  echo.transmitter = arecibo;
  echo.receiver = arecibo;
  // With the SNR given, no target property is needed, so the remaining target fields of this spec
  // stay unset.
  echo.snr = 40.0;
  echo.bandwidth_hz = 1e6;
  echo.freq_resolution_hz = 0.5;
  echo.mode = od::kRadarModeBoth;
  od::RadarMeasurementSpec bistatic;
  bistatic.transmitter = goldstone;
  bistatic.receiver = green_bank;
  bistatic.h_mag = 20.0;
  bistatic.visual_albedo = 0.2;
  bistatic.radar_albedo = 0.1;
  bistatic.spin_period_hours = 5.0;
  bistatic.integration_s = 600.0;
  bistatic.bandwidth_hz = 1e6;
  bistatic.freq_resolution_hz = 0.5;
  bistatic.mode = od::kRadarModeDelay;
  // Kept in the submission order of `sample_plan`, not sorted, so the planner has the same
  // reordering to do on both sides.
  return {at("568", kT0 + 1.0, 0.5, 0.4), {time::Epoch::tdb(kT0 + 1.2), echo, std::nullopt},
          at("F51", kT0 + 0.5, 0.3, 0.3), {time::Epoch::tdb(kT0 + 2.0), bistatic, std::nullopt},
          at("568", kT0 + 2.5, 0.2, 0.25)};
}

// Stricter than ==: it tells +0 from -0, and it accepts two NaNs with the same bits, which ==
// would reject. Absent values can therefore be compared like the rest.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Holds one context for the whole suite, opened before the first test and freed after the last.
// The tests hand it to the entry point and read its ephemeris.
class Plan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With refresh off, the data come from the sample directory as it stands.
    const CDataDirOptions options = {KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
    context_ = korvanis_context_from_data_dir_with(KORVANIS_SAMPLE_DATA_DIR "/datadir", &options);
    ASSERT_NE(context_, nullptr) << korvanis_last_error();
  }
  static void TearDownTestSuite() { korvanis_context_free(context_); }
  static KorvanisContext* context_;
};
KorvanisContext* Plan::context_ = nullptr;

// The five values must arrive in the order of `want`: position sigma, velocity sigma, semi-major
// axis, semi-minor axis, log determinant. A swapped pair at a call site would look like a wrong
// result.
void expect_summary(const od::CovarianceSummary& s, const double (&c)[5], const char* what) {
  const double want[5] = {s.position_sigma_km, s.velocity_sigma_m_s, s.semi_major_km, s.semi_minor_km, s.log_det};
  for (int k = 0; k < 5; ++k) EXPECT_TRUE(same_bits(c[k], want[k])) << what << " " << k << ": " << c[k];
}

TEST_F(Plan, TheResultIsThePlannersOwnBitForBit) {
  const COrbit orbit = orbit_record();
  const std::vector<CPlannedObservation> planned = sample_plan();
  const CPlanConfig config = plan_config();
  CPlanResult out{};
  // A fatal assertion, because the rest of the test follows pointers inside `out` that are filled
  // on success.
  ASSERT_EQ(korvanis_evaluate_plan(context_, &orbit, "close", planned.data(), planned.size(), &config, &out), 0)
      << korvanis_last_error();

  // The orbit goes through the library's own conversion here, so this test checks the conversion
  // of the plan and the result, not that of the orbit. `engine_plan` is the independent part.
  auto table = od_orbits_from_c_records(orbit, "close");
  ASSERT_TRUE(table.has_value()) << table.error();
  od::PlanningConfig planning;
  planning.force_model = forces::ForceModelTier::Basic;
  // Uses the ephemeris of the same context. Another one could differ in the last digits and break
  // the bitwise comparison.
  auto want = od::evaluate_plan_worker(*engine_context(context_)->ephemeris(), *table, engine_plan(), planning);
  ASSERT_TRUE(want.has_value()) << want.error().message;

  EXPECT_STREQ(out.orbit_id, "close");
  expect_summary(want->prior,
                 {out.prior_position_sigma_km, out.prior_velocity_sigma_m_s, out.prior_semi_major_km,
                  out.prior_semi_minor_km, out.prior_log_det},
                 "prior");
  expect_summary(want->posterior,
                 {out.posterior_position_sigma_km, out.posterior_velocity_sigma_m_s, out.posterior_semi_major_km,
                  out.posterior_semi_minor_km, out.posterior_log_det},
                 "posterior");
  EXPECT_EQ(out.active_width, want->active_width);

  // Both counts are fatal checks, since the loop below indexes the rows and the hand-written
  // tables of five by the same `i`.
  ASSERT_EQ(out.n_candidates, want->rows.size());
  ASSERT_EQ(out.n_candidates, planned.size());
  // Epoch order: F51, 568, Arecibo, Goldstone-Green Bank, 568.
  const double epochs[] = {kT0 + 0.5, kT0 + 1.0, kT0 + 1.2, kT0 + 2.0, kT0 + 2.5};
  // A radar row carries the code of its receiver: the bistatic echo is listed as 256, Green Bank,
  // and not as 253, which transmits.
  const char* codes[] = {"F51", "568", "251", "256", "568"};
  for (std::size_t i = 0; i < out.n_candidates; ++i) {
    SCOPED_TRACE(::testing::Message() << "candidate " << i);
    const CPlanCandidate& c = out.candidates[i];
    const od::PlanRow& r = want->rows[i];
    EXPECT_EQ(c.epoch_mjd_tdb, epochs[i]);
    EXPECT_STREQ(c.obs_code, codes[i]);
    EXPECT_EQ(c.kind, r.radar ? 1 : 0);
    EXPECT_EQ(c.observable, r.observable ? 1 : 0);
    // `fields` and `values` are matched by position, so a new quantity must be added at the same
    // place in both. The index in the failure message is that position.
    const double fields[] = {c.along_track_sigma_arcsec,      c.cross_track_sigma_arcsec,
                             c.ra_sigma_arcsec,               c.dec_sigma_arcsec,
                             c.position_angle_deg,            c.marginal_volume_reduction,
                             c.marginal_position_improvement, c.post_along_track_sigma_arcsec,
                             c.post_cross_track_sigma_arcsec};
    const double values[] = {r.along_track_sigma_arcsec,      r.cross_track_sigma_arcsec,
                             r.ra_sigma_arcsec,               r.dec_sigma_arcsec,
                             r.position_angle_deg,            r.marginal_volume_reduction,
                             r.marginal_position_improvement, r.post_along_track_sigma_arcsec,
                             r.post_cross_track_sigma_arcsec};
    for (std::size_t k = 0; k < std::size(fields); ++k) EXPECT_TRUE(same_bits(fields[k], values[k])) << "field " << k;
    expect_summary(r.cumulative,
                   {c.cumulative_position_sigma_km, c.cumulative_velocity_sigma_m_s, c.cumulative_semi_major_km,
                    c.cumulative_semi_minor_km, c.cumulative_log_det},
                   "cumulative");
    EXPECT_EQ(c.active_width, r.active_width);
    // An optical row has no radar part. Its mode must be -1, because 0 already means delay, and
    // its numbers NaN. The `continue` also keeps the code below from reading an empty optional.
    if (!r.radar) {
      EXPECT_TRUE(std::isnan(c.radar_snr) && std::isnan(c.radar_range_km));
      EXPECT_EQ(c.radar_provenance, nullptr);
      EXPECT_EQ(c.n_radar_provenance, 0u);
      EXPECT_EQ(c.radar_mode, -1);
      continue;
    }
    EXPECT_TRUE(same_bits(c.radar_snr, r.radar->snr));
    EXPECT_TRUE(same_bits(c.radar_range_km, r.radar->range_km));
    EXPECT_EQ(c.radar_mode, r.radar->mode);
    // The counts must agree before the notes are compared, as the loop reads both lists up to the
    // C side's count.
    ASSERT_EQ(c.n_radar_provenance, r.radar->provenance.size());
    for (std::size_t k = 0; k < c.n_radar_provenance; ++k) {
      EXPECT_STREQ(c.radar_provenance[k], r.radar->provenance[k].c_str());
    }
  }
  // The given SNR goes through untouched and without notes; the bistatic
  // echo's is the link budget's, with its notes.
  EXPECT_EQ(out.candidates[2].radar_snr, 40.0);
  // Indices refer to epoch order: 2 is the Arecibo echo at 1.2 days, with both observables, and 3
  // is the bistatic delay at 2.0 days.
  EXPECT_EQ(out.candidates[2].radar_mode, 2);
  EXPECT_EQ(out.candidates[2].n_radar_provenance, 0u);
  EXPECT_EQ(out.candidates[3].radar_mode, 0);
  EXPECT_GT(out.candidates[3].n_radar_provenance, 0u);

  ASSERT_TRUE(want->ephemeris.has_value());
  const auto& sky = want->ephemeris->rows.sky_states;
  ASSERT_EQ(out.n_ephemeris, sky.size());
  // Three of the five candidates are optical, and the two radar ones add no sky position.
  ASSERT_EQ(out.n_ephemeris, 3u);
  for (std::size_t i = 0; i < out.n_ephemeris; ++i) {
    EXPECT_TRUE(same_bits(out.ephemeris[i].epoch_mjd_tdb, sky[i].epoch.mjd_tdb()));
    // Elements 1 and 2 of a sky state are its longitude and latitude, here right ascension and
    // declination in degrees.
    EXPECT_TRUE(same_bits(out.ephemeris[i].ra_deg, sky[i].elements[1]));
    EXPECT_TRUE(same_bits(out.ephemeris[i].dec_deg, sky[i].elements[2]));
  }

  // No approach to the Earth within the plan: no B-planes.
  EXPECT_TRUE(want->bplanes.empty());
  EXPECT_EQ(out.bplanes, nullptr);
  EXPECT_EQ(out.n_bplanes, 0u);

  // Released twice: the second call finds nothing; the summaries stay.
  const double posterior = out.posterior_position_sigma_km;
  // Freeing clears the pointers and counts as well as the memory. That is what makes the second
  // call below harmless, and the saved posterior shows that plain numbers are left as they were.
  korvanis_plan_result_free(&out);
  EXPECT_EQ(out.orbit_id, nullptr);
  EXPECT_EQ(out.candidates, nullptr);
  EXPECT_EQ(out.n_candidates, 0u);
  EXPECT_EQ(out.ephemeris, nullptr);
  EXPECT_EQ(out.n_ephemeris, 0u);
  korvanis_plan_result_free(&out);
  // A null result is accepted too.
  korvanis_plan_result_free(nullptr);
  EXPECT_EQ(out.posterior_position_sigma_km, posterior);
}

// Over an Earth approach the result carries the planner's B-planes, the
// prior's first and one after each candidate, as CBPlaneRecord rows of one
// first-order orbit without capture radius or probability.
TEST_F(Plan, TheBPlanesAreThePlannersOwnBitForBit) {
  coords::Coordinate c = propagation::testing::earth_approach(0.01, 0.005, 0.0002, {0.3, 1.0, 0.2});
  // Replaces the covariance with a simple diagonal one. Some covariance is required, both for
  // planning at all and for the error ellipses compared below.
  c.covariance = propagation::testing::diagonal_covariance(1e-6, 1e-8);
  COrbit orbit = plain_orbit("neo", kT0, c.elements.data(), 0, 0);
  std::memcpy(orbit.state.covariance, c.covariance->data(), sizeof orbit.state.covariance);
  orbit.state.has_covariance = 1;
  // Again out of order, 3.0 days before 0.5, so the planes after each candidate must follow epoch
  // order and not submission order.
  const std::vector<CPlannedObservation> planned{optical("568", kT0 + 3.0, 0.2, 0.2),
                                                 optical("807", kT0 + 0.5, 0.2, 0.2)};
  const CPlanConfig config = plan_config();
  CPlanResult out{};
  ASSERT_EQ(korvanis_evaluate_plan(context_, &orbit, "neo", planned.data(), planned.size(), &config, &out), 0)
      << korvanis_last_error();

  auto table = od_orbits_from_c_records(orbit, "neo");
  ASSERT_TRUE(table.has_value()) << table.error();
  od::PlanningConfig planning;
  planning.force_model = forces::ForceModelTier::Basic;
  const std::vector<od::PlannedObservation> engine{
      {time::Epoch::tdb(kT0 + 3.0), od::OpticalAtCode{"568"}, od::OpticalPlanOptions{0.2, 0.2, 26.0, 60.0}},
      {time::Epoch::tdb(kT0 + 0.5), od::OpticalAtCode{"807"}, od::OpticalPlanOptions{0.2, 0.2, 26.0, 60.0}}};
  auto want = od::evaluate_plan_worker(*engine_context(context_)->ephemeris(), *table, engine, planning);
  ASSERT_TRUE(want.has_value()) << want.error().message;
  // One plane for the prior plus one after each of the two candidates makes three.
  ASSERT_EQ(want->bplanes.size(), 3u);
  ASSERT_EQ(out.n_bplanes, 3u);
  ASSERT_NE(out.bplanes, nullptr);
  for (std::size_t k = 0; k < out.n_bplanes; ++k) {
    SCOPED_TRACE(::testing::Message() << "B-plane " << k);
    const CBPlaneRecord& b = out.bplanes[k];
    const events::BPlane& w = want->bplanes[k];
    EXPECT_EQ(b.method_tag, KORVANIS_UNCERTAINTY_FIRST_ORDER);
    EXPECT_EQ(b.orbit_index, 0);
    EXPECT_STREQ(b.body, "Earth");
    // Paired by position with `values`, under different names on each side: `body_radius_km` goes
    // with `radius_used`, `v_inf_km_s` with `encounter_speed`.
    const double got[] = {b.epoch_mjd_tdb, b.b_dot_t_km,  b.b_dot_r_km,         b.b_mag_km,
                          b.v_inf_km_s,    b.body_radius_km, b.cov_tt_km2,      b.cov_tr_km2,
                          b.cov_rr_km2,    b.semi_major_3sig_km, b.semi_minor_3sig_km, b.ellipse_angle_rad};
    // The three ellipse values are optionals and are read without a check, so this comparison
    // needs an approach that has an error ellipse.
    const double values[] = {w.epoch,     w.b_dot_t,           w.b_dot_r,           w.b_magnitude,
                             w.encounter_speed, w.radius_used, w.sigma_tt,          w.sigma_tr,
                             w.sigma_rr,  *w.semi_major_3sigma, *w.semi_minor_3sigma, *w.ellipse_angle};
    for (std::size_t f = 0; f < std::size(got); ++f) EXPECT_TRUE(same_bits(got[f], values[f])) << "field " << f;
    EXPECT_EQ(b.body_radius_km, 6371.0);
    // Not computed for a plan, and therefore NaN and not 0, which would read as a real radius or a
    // real probability.
    EXPECT_TRUE(std::isnan(b.effective_radius_km) && std::isnan(b.ip_linear));
  }
  // Plane 0 is the prior and plane 2 follows both observations, so the long axis of the ellipse
  // must have shrunk.
  EXPECT_LT(out.bplanes[2].semi_major_3sig_km, out.bplanes[0].semi_major_3sig_km);
  korvanis_plan_result_free(&out);
  EXPECT_EQ(out.bplanes, nullptr);
  EXPECT_EQ(out.n_bplanes, 0u);
}

// Every pair of radar presets, as transmitter and receiver, plans as the
// stations their facilities publish: the link budget's SNR, the range and the
// receiving station's code of each row are the planner's for those stations.
// Green Bank transmits nothing, so an echo it sends has no SNR and the plan is
// refused.
TEST_F(Plan, EveryRadarPresetPairIsThePublishedStations) {
  // The position in this array is the preset number, and `codes` below follows the same order.
  // Both are indexed with the values sent in the records.
  const od::RadarStation published[] = {station("253", 450e3, 74.0, 15.0, 8.56e9),
                                        station("256", 0.0, 76.0, 18.0, 8.56e9),
                                        station("251", 900e3, 73.0, 25.0, 2.38e9)};
  const char* codes[] = {"253", "256", "251"};
  // The SNR is NaN, so the link budget has to use both stations' figures. With a given SNR a wrong
  // preset could pass unnoticed.
  const auto planned_pair = [](std::uint8_t t, std::uint8_t r, double epoch) {
    CPlannedObservation p = radar(t, r, 2, epoch, kNaN);
    p.target_diameter_km = 0.3;
    p.target_radar_albedo = 0.1;
    p.target_spin_period_hours = 5.0;
    p.integration_s = 600.0;
    return p;
  };
  std::vector<CPlannedObservation> planned;
  std::vector<od::PlannedObservation> engine;
  std::vector<std::uint8_t> receivers;
  // Preset 1 is left out as transmitter. It has no power, and one such echo would have the whole
  // plan refused; it is tested separately below.
  for (const std::uint8_t t : {0, 2}) {
    for (std::uint8_t r = 0; r < 3; ++r) {
      // Offsets run 0.5, 0.6, 0.7 for transmitter 0 and 1.1, 1.2, 1.3 for transmitter 2. They
      // increase in the order of insertion, so sorting changes nothing and `receivers[i]` belongs
      // to row i.
      const double epoch = kT0 + 0.5 + 0.1 * (3 * t + r);
      planned.push_back(planned_pair(t, r, epoch));
      receivers.push_back(r);
      od::RadarMeasurementSpec spec;
      spec.transmitter = published[t];
      spec.receiver = published[r];
      spec.diameter_km = 0.3;
      spec.radar_albedo = 0.1;
      spec.spin_period_hours = 5.0;
      spec.integration_s = 600.0;
      spec.bandwidth_hz = 1e6;
      spec.freq_resolution_hz = 0.5;
      spec.mode = od::kRadarModeBoth;
      // Pushed in step with `planned`, so both lists describe the same six echoes.
      engine.push_back({time::Epoch::tdb(epoch), spec, std::nullopt});
    }
  }
  const COrbit orbit = orbit_record();
  const CPlanConfig config = plan_config();
  CPlanResult out{};
  ASSERT_EQ(korvanis_evaluate_plan(context_, &orbit, "close", planned.data(), planned.size(), &config, &out), 0)
      << korvanis_last_error();
  auto table = od_orbits_from_c_records(orbit, "close");
  ASSERT_TRUE(table.has_value()) << table.error();
  od::PlanningConfig planning;
  planning.force_model = forces::ForceModelTier::Basic;
  auto want = od::evaluate_plan_worker(*engine_context(context_)->ephemeris(), *table, engine, planning);
  ASSERT_TRUE(want.has_value()) << want.error().message;
  // Two transmitters times three receivers.
  ASSERT_EQ(out.n_candidates, 6u);
  ASSERT_EQ(want->rows.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(::testing::Message() << "transmit " << (i < 3 ? 0 : 2) << ", receive " << int(receivers[i]));
    const CPlanCandidate& c = out.candidates[i];
    const od::PlanRow& r = want->rows[i];
    ASSERT_TRUE(r.radar.has_value());
    EXPECT_STREQ(c.obs_code, codes[receivers[i]]);
    EXPECT_TRUE(same_bits(c.radar_snr, r.radar->snr)) << c.radar_snr << " " << r.radar->snr;
    EXPECT_TRUE(same_bits(c.radar_range_km, r.radar->range_km));
    EXPECT_TRUE(same_bits(c.marginal_volume_reduction, r.marginal_volume_reduction));
    // Equal bits alone would also hold if both sides gave zero, so the SNR must be positive as
    // well.
    EXPECT_GT(c.radar_snr, 0.0);
  }
  korvanis_plan_result_free(&out);

  // Each receiver gets a plan of its own, since a refusal covers the whole plan and would
  // otherwise show just one of them.
  for (std::uint8_t r = 0; r < 3; ++r) {
    SCOPED_TRACE(::testing::Message() << "Green Bank to " << codes[r]);
    const CPlannedObservation from_green_bank = planned_pair(1, r, kT0 + 1.0);
    CPlanResult refused{};
    // The record itself is well formed, so the entry accepts it. Zero power gives an SNR of 0, and
    // the planner refuses that with -3.
    EXPECT_EQ(korvanis_evaluate_plan(context_, &orbit, "close", &from_green_bank, 1, &config, &refused), -3);
    EXPECT_STREQ(korvanis_last_error(),
                 "planning failed: invalid radar measurement spec: effective SNR must be finite and > 0, got 0");
    EXPECT_EQ(refused.candidates, nullptr);
  }
}

// A given SNR is carried even when every target field is absent; a NULL
// orbit_id names the orbit "orbit_0"; a radar-only plan has no ephemeris.
TEST_F(Plan, AGivenSnrNeedsNoTarget) {
  const COrbit orbit = orbit_record();
  // The target fields are NaN here, so a conversion that insisted on them would refuse this
  // record.
  const CPlannedObservation planned[] = {radar(0, 0, 0, kT0 + 1.0, 12.5)};
  const CPlanConfig config = plan_config();
  CPlanResult out{};
  ASSERT_EQ(korvanis_evaluate_plan(context_, &orbit, nullptr, planned, 1, &config, &out), 0) << korvanis_last_error();
  EXPECT_STREQ(out.orbit_id, "orbit_0");
  ASSERT_EQ(out.n_candidates, 1u);
  EXPECT_EQ(out.candidates[0].radar_snr, 12.5);
  EXPECT_STREQ(out.candidates[0].obs_code, "253");
  EXPECT_EQ(out.candidates[0].n_radar_provenance, 0u);
  EXPECT_EQ(out.ephemeris, nullptr);
  EXPECT_EQ(out.n_ephemeris, 0u);
  // The log determinant measures the size of the uncertainty, so one echo with a usable SNR has to
  // lower it.
  EXPECT_LT(out.posterior_log_det, out.prior_log_det);
  korvanis_plan_result_free(&out);
}

// The status tells where a plan was turned down: -1 for input the entry rejects, -3 for reasons
// the planner gives, the latter prefixed with "planning failed: ".
TEST_F(Plan, RefusalsCarryTheirStatusAndText) {
  const COrbit good_orbit = orbit_record();
  const CPlanConfig good_config = plan_config();
  struct Case {
    const char* name;
    std::vector<CPlannedObservation> planned;
    std::int32_t status;
    std::string text;
    // Changes the orbit or the configuration for one case. It is a plain function pointer, so the
    // lambdas given here cannot capture; nullptr leaves both as they are.
    void (*edit)(COrbit&, CPlanConfig&) = nullptr;
  };
  // A valid optical record apart from its kind, so that the kind is the one thing to refuse.
  const auto bad_kind = [] {
    CPlannedObservation p = optical("568", kT0 + 1.0, 1.0, 1.0);
    p.kind = 2;
    return p;
  };
  const std::string presets = " (0=Goldstone, 1=GreenBank, 2=Arecibo)";
  // Records with several faults fix the order of the checks: {3, 9, 7} must name the transmitter.
  // A sigma of 1e-300 has a weight of 1e600, far above the double limit near 1.8e308, and is
  // caught on entry; an SNR of 1e300 gets past the entry and overflows in the planner, hence -3.
  const std::vector<Case> cases = {
      {"kind", {bad_kind()}, -1, "unknown planned-observation kind 2 (0=optical, 1=radar)"},
      // The transmitter is looked at first, then the receiver, then the mode.
      {"transmit", {radar(3, 9, 7, kT0 + 1.0, 10.0)}, -1, "unknown radar transmit station preset 3" + presets},
      {"receive", {radar(0, 3, 7, kT0 + 1.0, 10.0)}, -1, "unknown radar receive station preset 3" + presets},
      {"mode", {radar(0, 1, 3, kT0 + 1.0, 10.0)}, -1, "unknown radar mode 3 (0=Delay, 1=Doppler, 2=Both)"},
      {"null code", {optical("568", kT0 + 1.0, 1.0, 1.0), optical(nullptr, kT0 + 1.5, 1.0, 1.0)}, -1,
       "optical station code: null string pointer"},
      {"code utf-8", {optical("5\xff", kT0 + 1.0, 1.0, 1.0)}, -1,
       "optical station code: invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"epoch", {optical("568", kT0 + 1.0, 1.0, 1.0), radar(0, 0, 0, kNaN, 10.0)}, -1,
       "planned observation 1: epoch_mjd_tdb must be finite, got NaN"},
      {"sigma zero", {optical("568", kT0 + 1.0, 0.0, 1.0)}, -1,
       "planned observation 0: sigma_ra_arcsec must be finite and > 0, got 0"},
      {"sigma negative", {optical("568", kT0 + 1.0, 1.0, -0.5)}, -1,
       "planned observation 0: sigma_dec_arcsec must be finite and > 0, got -0.5"},
      {"sigma nan", {optical("568", kT0 + 1.0, kNaN, 1.0)}, -1,
       "planned observation 0: sigma_ra_arcsec must be finite and > 0, got NaN"},
      // Sigmas and SNRs whose information overflows: never a NaN posterior.
      {"sigma too small", {optical("568", kT0 + 1.0, 1e-300, 1.0)}, -1,
       "planned observation 0: sigma_ra_arcsec = 1e-300 is too small: its weight 1/sigma² overflows"},
      {"snr too large", {radar(0, 0, 0, kT0 + 1.0, 1e300)}, -3,
       "planning failed: accumulated information matrix is not finite: a planned measurement's weight overflows"},
      {"force model 3", {optical("568", kT0 + 1.0, 1.0, 1.0)}, -1,
       "ForceModelTier::Full is reserved for a future release pending its catalog-scale validation campaign — "
       "pass 2 for Standard tier",
       [](COrbit&, CPlanConfig& c) { c.force_model = 3; }},
      {"force model 7", {optical("568", kT0 + 1.0, 1.0, 1.0)}, -1, "unknown force model tier: 7",
       [](COrbit&, CPlanConfig& c) { c.force_model = 7; }},
      {"epsilon", {optical("568", kT0 + 1.0, 1.0, 1.0)}, -1, "epsilon must be finite and > 0, got NaN",
       [](COrbit&, CPlanConfig& c) { c.epsilon = kNaN; }},
      {"observatory code", {optical("568", kT0 + 1.0, 1.0, 1.0)}, -1, "observatory code: null string pointer",
       [](COrbit&, CPlanConfig& c) {
         // Static because the configuration keeps just a pointer to it, which must still be valid
         // when the plan is evaluated after this lambda returns.
         static const CPlanObservatory unnamed = {nullptr, 1.0, 1.0, 22.0, 60.0, 20.0, 0, 0.0};
         c.observatories = &unnamed;
         c.n_observatories = 1;
       }},
      // An orbit the planner cannot start from is refused like a bad record.
      {"nan covariance", {optical("568", kT0 + 1.0, 1.0, 1.0)}, -1, "orbit covariance has a non-finite entry",
       [](COrbit& o, CPlanConfig&) { o.state.covariance[7] = kNaN; }},
      // Past the entry: the planner's own reasons.
      {"no covariance", {optical("568", kT0 + 1.0, 1.0, 1.0)}, -3,
       "planning failed: orbit must carry a covariance matrix",
       [](COrbit& o, CPlanConfig&) { o.state.has_covariance = 0; }},
      {"empty plan", {}, -3, "planning failed: no observations provided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case, so an edit does not carry over into the next one.
    COrbit orbit = good_orbit;
    CPlanConfig config = good_config;
    if (c.edit != nullptr) c.edit(orbit, config);
    // n_planned 0 with a pointer is passed on to the planner.
    const CPlannedObservation spare{};
    // An empty vector may hand out a null pointer, so a spare record stands in to test a zero
    // count with a real pointer. The null variant comes at the end of the test.
    const CPlannedObservation* planned = c.planned.empty() ? &spare : c.planned.data();
    CPlanResult out;
    // Fills the whole result, padding included, with a pattern that a cleared or partly written
    // result would disturb.
    std::memset(&out, 0xA5, sizeof out);
    EXPECT_EQ(korvanis_evaluate_plan(context_, &orbit, "o", planned, c.planned.size(), &config, &out), c.status);
    EXPECT_EQ(korvanis_last_error(), c.text);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&out);
    // Stops at the first changed byte instead of reporting a failure for each one.
    for (std::size_t k = 0; k < sizeof out; ++k) ASSERT_EQ(bytes[k], 0xA5) << "byte " << k;
  }

  // An orbit_id that is not UTF-8, and every NULL argument (planned only with records to read).
  const std::vector<CPlannedObservation> one = {optical("568", kT0 + 1.0, 1.0, 1.0)};
  CPlanResult out{};
  // 0xC3 opens a two-byte sequence and the string ends there, which gives the "incomplete"
  // wording. The 0xFF in the table can start no sequence and gives the "invalid" one.
  EXPECT_EQ(korvanis_evaluate_plan(context_, &good_orbit, "\xc3", one.data(), 1, &good_config, &out), -1);
  EXPECT_STREQ(korvanis_last_error(), "orbit_id: invalid UTF-8: incomplete utf-8 byte sequence from index 0");
  // Each row sets one pointer to null and keeps the others valid, so a forgotten check cannot hide
  // behind another.
  const struct {
    const KorvanisContext* ctx;
    const COrbit* orbit;
    const CPlannedObservation* planned;
    std::size_t n;
    const CPlanConfig* config;
    CPlanResult* out;
  } nulls[] = {{nullptr, &good_orbit, one.data(), 1, &good_config, &out},
               {context_, nullptr, one.data(), 1, &good_config, &out},
               {context_, &good_orbit, nullptr, 1, &good_config, &out},
               {context_, &good_orbit, one.data(), 1, nullptr, &out},
               {context_, &good_orbit, one.data(), 1, &good_config, nullptr}};
  for (const auto& n : nulls) {
    EXPECT_EQ(korvanis_evaluate_plan(n.ctx, n.orbit, "o", n.planned, n.n, n.config, n.out), -1);
    EXPECT_STREQ(korvanis_last_error(), "null pointer argument");
  }
  // `out` took part in the refused calls above and must still be empty.
  EXPECT_EQ(out.candidates, nullptr);
  // No planned records, as NULL: the planner's own refusal, not the pointer's.
  EXPECT_EQ(korvanis_evaluate_plan(context_, &good_orbit, "o", nullptr, 0, &good_config, &out), -3);
  EXPECT_STREQ(korvanis_last_error(), "planning failed: no observations provided");
}

}  // namespace
}  // namespace korvanis::capi

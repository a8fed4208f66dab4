// Refine and evaluate through the C interface, on astrometry of a known
// main-belt orbit computed by an independent NumPy/SciPy model
// (tests/od/astrometry_reference.py, geocentric, noise-free).
//
// Each entry point must hand back exactly what the engine's own operation
// gives for the same converted inputs, through the context and through a
// BuiltSystem handle; every refusal comes with its status and text; a
// Keplerian delivery carries the Cartesian fit's covariance mapped by the
// Jacobian of the element conversion, which the test takes by central
// differences of the library's own coordinate transform.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "capi/context_handle.h"
#include "capi/observation_records.h"
#include "capi/od_config.h"
#include "capi/orbit_conversion.h"
#include "capi/od/data_context.h"
#include "capi/od/truth_records.h"
#include "data/context_system.h"
#include "capi/od/c_results.h"
#include "korvanis.h"
#include "od/refine_inputs.h"
#include "time/iso.h"

namespace korvanis::capi::refine_testing {
namespace {

using testing::kDeg;
using testing::kTruth;
using testing::Records;
using testing::truth_records;

// The truth at MJD TDB 60000: heliocentric ICRF, AU and AU/day.
constexpr std::array<double, 6> kTruthState{-2.1, 1.6, 0.2, -0.0068, -0.0079, 0.0009};

// A start 150 km and 17 mm/s off the truth, with a loose covariance.
COrbit start_orbit() {
  // The memset comes first, so each field that the later lines do not name is zero. The NaN and -1
  // assignments further down must stay after it, or they would be wiped.
  COrbit o;
  std::memset(&o, 0, sizeof o);
  o.state.epoch_mjd_tdb = 60000.0;
  std::copy(kTruthState.begin(), kTruthState.end(), o.state.elements);
  // Only x and the y velocity are moved: 1e-6 AU is about 150 km, and 1e-8 AU/day is about 1.5 km
  // a day, or 17 mm/s. The other four elements start at the truth.
  o.state.elements[0] += 1e-6;
  o.state.elements[4] -= 1e-8;
  // Index i * 7 walks the diagonal of a row-major 6x6 matrix (0, 7, 14 up to 35). The variances
  // give standard deviations of 0.01 AU in position and 1e-4 AU/day in velocity, far wider than
  // the actual offset, so the starting covariance says little about where the truth lies.
  for (std::size_t i = 0; i < 6; ++i) o.state.covariance[i * 7] = i < 3 ? 1e-4 : 1e-8;
  o.state.has_covariance = 1;
  // Representation 0 is Cartesian, which refine insists on; the refusal table below sets 1 to
  // provoke that error. Origin 10 is the Sun's NAIF id, matching the heliocentric truth.
  o.state.representation = 0;
  o.state.frame = 0;
  o.state.origin = 10;
  // Zero would be an ordinary number in these fields, so the zeros left by the memset are replaced
  // by NaN, and the photometric system by -1.
  o.non_grav_dt = NAN;
  o.non_grav_dt_variance = NAN;
  o.phot_system = -1;
  o.h_mag = NAN;
  o.srp_amrat_variance = NAN;
  return o;
}

COdConfig approximate_config() {
  // Tests start from this record and change single fields. Zero in a numeric setting selects the
  // engine's default, as with max_iterations and epsilon in the tests below, so an untouched field
  // never means a literal limit of zero.
  COdConfig c;
  std::memset(&c, 0, sizeof c);
  return c;  // zero: the Approximate tier, state only, Cartesian
}

using OdOut = testing::OdResultOwner;
using EvalOut = testing::EvaluateResultOwner;
using Handle = testing::BuiltSystemOwner;

// The engine's refine of the same converted inputs.
od::ODResult engine_refine(const KorvanisContext* ctx, const COrbit& orbit, const Records& records,
                           const COdConfig& config) {
  const data::EngineContext& context = engine_context(ctx);
  // The inputs pass through the converters whose refusal texts the C entry points report, so a
  // difference found later lies in the fit or its delivery and not in how the inputs were read.
  auto observations = optical_from_c(records.records.data(), records.records.size());
  auto table = od_orbits_from_c_records(orbit, "orbit_0");
  auto parsed = od_config_from_c(config);
  EXPECT_TRUE(observations && table && parsed);
  // The force-model system is resolved from the context and the parsed configuration on each call;
  // no prebuilt handle is involved on the reference side.
  auto result = od::refine_records(*table, *observations, *context.ephemeris(),
                                   data::resolve_od_system(context, *parsed));
  EXPECT_TRUE(result.has_value()) << result.error().to_string();
  return std::move(*result);
}

// Floating-point values are compared for exact equality, without a tolerance. Both sides are meant
// to run the same arithmetic on the same inputs, so a difference in the last bit already means
// that the two paths diverged.
void expect_same_statistics(const CFitStatistics& c, const od::FitStatistics& e) {
  EXPECT_EQ(c.num_obs, e.num_obs);
  EXPECT_EQ(c.num_selected, e.num_selected);
  EXPECT_EQ(c.num_rejected, e.num_rejected);
  EXPECT_EQ(c.dof, static_cast<std::int64_t>(e.dof));
  // The first entry names std::pair so that the list's element type can be deduced; the braced
  // entries after it are then converted to that type. A new statistic can be added as a plain
  // braced pair.
  for (auto [got, want] : {std::pair{c.chi2, e.chi2}, {c.reduced_chi2, e.reduced_chi2}, {c.rms_ra, e.rms_ra},
                           {c.rms_dec, e.rms_dec}, {c.rms_combined, e.rms_combined},
                           {c.weighted_rms_ra, e.weighted_rms_ra}, {c.weighted_rms_dec, e.weighted_rms_dec},
                           {c.weighted_rms_combined, e.weighted_rms_combined}, {c.mean_ra, e.mean_ra},
                           {c.mean_dec, e.mean_dec}, {c.std_ra, e.std_ra}, {c.std_dec, e.std_dec},
                           {c.rms_along_track, e.rms_along_track}, {c.rms_cross_track, e.rms_cross_track}}) {
    // NaN is unequal to itself, so EXPECT_EQ would fail on two matching NaN values. A statistic
    // the engine leaves undefined must come out undefined through the C record as well.
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

void expect_same_rows(const CResidual* rows, std::size_t n, const std::vector<od::FitObservation>& want) {
  // The sizes must agree before the loop indexes both sides. A fatal assertion here leaves only
  // this helper, and the calling test carries on with its next statement.
  ASSERT_EQ(n, want.size());
  for (std::size_t i = 0; i < n; ++i) {
    const od::FitObservation& w = want[i];
    // The id is a C string compared by content with a std::string on the next line, and that
    // comparison must not be given a null pointer.
    ASSERT_NE(rows[i].obs_id, nullptr);
    EXPECT_EQ(rows[i].obs_id, w.obs_id);
    EXPECT_EQ(rows[i].epoch_mjd_tdb, w.epoch_mjd_tdb);
    EXPECT_EQ(rows[i].selected, w.selected ? 1 : 0);
    // Residuals and chi2 are compared only for rows that took part in the fit. For the others the
    // selection flag and the rejection reason are the whole contract checked here.
    if (w.selected) {
      EXPECT_EQ(rows[i].ra_residual_arcsec, w.ra_residual_arcsec) << i;
      EXPECT_EQ(rows[i].dec_residual_arcsec, w.dec_residual_arcsec) << i;
      EXPECT_EQ(rows[i].chi2, w.chi2) << i;
    }
    // A row without a rejection carries -1 in the C record, where the engine has an empty
    // optional; otherwise the reason is translated to its numeric code.
    EXPECT_EQ(rows[i].rejection_reason, w.rejection ? fit::rejection_reason_code(w.rejection->reason) : -1) << i;
  }
}

// This comparison suits Cartesian deliveries only: it expects covariance representation 0 and
// compares the state with the engine's row element by element. A Keplerian result needs the mapped
// comparison made in its own test.
void expect_same_fit(const COdResult& c, const od::ODResult& e) {
  const coords::Coordinate& row = e.orbit.coordinates()[0];
  EXPECT_EQ(c.orbit.epoch_mjd_tdb, row.t.mjd_tdb());
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(c.orbit.state[i], row.elements[i]);
  // The C record holds the covariance twice, once inside the orbit and once beside it, and both
  // copies must equal the engine's matrix.
  for (std::size_t i = 0; i < 36; ++i) {
    EXPECT_EQ(c.orbit.covariance[i], e.state_covariance[i]);
    EXPECT_EQ(c.covariance[i], e.state_covariance[i]);
  }
  EXPECT_EQ(c.orbit.has_covariance, 1);
  EXPECT_EQ(c.covariance_representation, 0);
  EXPECT_EQ(c.iterations, static_cast<std::int32_t>(e.iterations));
  EXPECT_EQ(c.update_norm, e.update_norm);
  expect_same_statistics(c.statistics, e.statistics);
  expect_same_rows(c.residuals, c.n_residuals, e.observations);
}

// Two set-aside records (radar mode, an unknown station) beside the truth.
Records records_with_set_aside() {
  // Both extra records are copies of good ones with one disqualifying property each, so the reason
  // given for setting them aside can only be that property. They go at the end, which keeps the
  // indices of the truth records unchanged.
  Records r = truth_records();
  COpticalObservation radar_mode = r.records[3];
  radar_mode.mode = "RAD";
  radar_mode.obs_id = "radar-mode";
  COpticalObservation nowhere = r.records[0];
  // Four bytes copy the three letters together with the terminating NUL, so nothing of the former
  // station code is left behind.
  std::memcpy(nowhere.stn, "ZZZ", 4);
  nowhere.obs_id = "nowhere";
  r.records.push_back(radar_mode);
  r.records.push_back(nowhere);
  return r;
}

TEST(CRefine, EqualsTheEngineThroughTheContextAndAHandle) {
  auto ctx = testing::data_dir_context();
  const Records records = records_with_set_aside();
  const COrbit orbit = start_orbit();
  const COdConfig config = approximate_config();
  // One engine result serves as the reference for both C paths, so matching it also shows that the
  // context and the handle agree with each other.
  const od::ODResult want = engine_refine(ctx.get(), orbit, records, config);

  OdOut viaContext;
  ASSERT_EQ(korvanis_refine(ctx.get(), &orbit, records.records.data(), records.records.size(), &config, &viaContext.r),
            KORVANIS_OK)
      << korvanis_last_error();
  expect_same_fit(viaContext.r, want);
  // Records that were set aside still get a residual row, so the count is that of the input and
  // not of the fitted observations.
  EXPECT_EQ(viaContext.r.n_residuals, std::size(kTruth) + 2);
  // The two records no fit used are said, each with its reason and station.
  const std::string of = "1 of " + std::to_string(std::size(kTruth) + 2) + " observations set aside: ";
  ASSERT_EQ(viaContext.r.n_warnings, 2u);
  // The warnings do not follow input order: the radar record was appended before the one with the
  // unknown station, yet the station's warning comes first.
  EXPECT_EQ(viaContext.r.warnings[0], of + "unsupported_observatory (1 station: ZZZ)");
  EXPECT_EQ(viaContext.r.warnings[1], of + "radar_observations_unsupported (1 station: 500)");
  // The refine came back to the truth: every fitted residual below a mas.
  for (std::size_t i = 0; i < viaContext.r.n_residuals; ++i) {
    const CResidual& row = viaContext.r.residuals[i];
    if (row.selected) {
      EXPECT_LT(std::hypot(row.ra_residual_arcsec, row.dec_residual_arcsec), 1e-3) << i;
    }
  }
  // Any code from the gradient-tolerance one upwards is accepted, because the test does not depend
  // on which stopping criterion happens to be met first.
  EXPECT_EQ(viaContext.r.termination >= KORVANIS_STOP_GRADIENT_TOLERANCE, true);
  EXPECT_EQ(viaContext.r.has_stall_delivery, 0);
  EXPECT_EQ(viaContext.r.force_model_used, 0);
  EXPECT_EQ(viaContext.r.solve_for_used, 0);

  Handle handle;
  // The handle is built for tier 0, the same tier the zeroed configuration asks for. A handle of
  // another tier would be refused with status -22, as the refusal table shows.
  ASSERT_EQ(korvanis_builtsystem_new_for_od(ctx.get(), 0, &handle.h), KORVANIS_OK) << korvanis_last_error();
  OdOut viaHandle;
  ASSERT_EQ(korvanis_builtsystem_refine(handle.h, ctx.get(), &orbit, records.records.data(), records.records.size(),
                                        &config, &viaHandle.r),
            KORVANIS_OK)
      << korvanis_last_error();
  expect_same_fit(viaHandle.r, want);
}

// A solve cut short before it meets any convergence criterion is still
// delivered with status 0; the record says so in the fields the header names
// first, and the same start given room to iterate converges.
TEST(CRefine, AFitThatDidNotConvergeSaysSoFirst) {
  auto ctx = testing::data_dir_context();
  const Records records = truth_records();
  COrbit orbit = start_orbit();
  orbit.state.elements[0] += 2e-3;  // 300 000 km off: several steps to the truth
  COdConfig config = approximate_config();
  // A single iteration cannot cover the offset of 2e-3 AU, two thousand times the one in
  // start_orbit, so the solver stops at its limit.
  config.max_iterations = 1;
  OdOut cut;
  ASSERT_EQ(korvanis_refine(ctx.get(), &orbit, records.records.data(), records.records.size(), &config, &cut.r),
            KORVANIS_OK)
      << korvanis_last_error();
  // The call itself returned KORVANIS_OK, so a caller that looks only at the status would take
  // this for a finished fit. All three acceptability flags must be down along with the converged
  // field.
  EXPECT_EQ(cut.r.converged, 0);
  EXPECT_EQ(cut.r.acceptability.converged_ok, 0);
  EXPECT_EQ(cut.r.acceptability.fit_acceptable, 0);
  EXPECT_EQ(cut.r.acceptability.extrapolation_acceptable, 0);
  EXPECT_EQ(cut.r.termination, KORVANIS_STOP_MAX_ITERATIONS);

  config.max_iterations = 0;  // the default 100
  OdOut full;
  ASSERT_EQ(korvanis_refine(ctx.get(), &orbit, records.records.data(), records.records.size(), &config, &full.r),
            KORVANIS_OK)
      << korvanis_last_error();
  EXPECT_EQ(full.r.converged, 1);
  EXPECT_EQ(full.r.acceptability.converged_ok, 1);
  EXPECT_NE(full.r.termination, KORVANIS_STOP_MAX_ITERATIONS);
  // The longer run has to end with smaller residuals too, which shows that the flags describe a
  // real difference in the fit and not just a different label.
  EXPECT_LT(full.r.statistics.rms_combined, cut.r.statistics.rms_combined);
}

// The Keplerian delivery of the same fit: its elements are the conversion of
// the Cartesian delivery, and its covariance J·P·Jᵀ with J by central
// differences (steps 1e-7 of each element's scale; the conversion is smooth
// there, so the difference quotient is good to about 1e-7 relative).
TEST(CRefine, AKeplerianDeliveryCarriesTheMappedCovariance) {
  auto ctx = testing::data_dir_context();
  const Records records = truth_records();
  const COrbit orbit = start_orbit();
  COdConfig cartesian = approximate_config();
  COdConfig keplerian = cartesian;
  // The delivery format is the only setting that differs between the two runs, so the solve
  // underneath should be identical; the chi2 comparison at the end relies on that.
  keplerian.output_representation = 1;

  OdOut c, k;
  ASSERT_EQ(korvanis_refine(ctx.get(), &orbit, records.records.data(), records.records.size(), &cartesian, &c.r), 0)
      << korvanis_last_error();
  ASSERT_EQ(korvanis_refine(ctx.get(), &orbit, records.records.data(), records.records.size(), &keplerian, &k.r), 0)
      << korvanis_last_error();
  EXPECT_EQ(k.r.covariance_representation, 1);

  // Source and target share the frame and origin, so the transform changes the representation
  // alone. The zeroed record carries no covariance; only the six elements are mapped, which is
  // what the difference quotients need.
  auto to_keplerian = [&](const std::array<double, 6>& x) {
    CoordinateState in;
    std::memset(&in, 0, sizeof in);
    in.epoch_mjd_tdb = c.r.orbit.epoch_mjd_tdb;
    std::copy(x.begin(), x.end(), in.elements);
    in.representation = 0;
    in.frame = static_cast<std::int32_t>(c.r.orbit.frame);
    in.origin = c.r.orbit.origin_naif_id;
    CoordinateState out;
    EXPECT_EQ(korvanis_transform_coordinates_single(ctx.get(), &in, 1, in.frame, in.origin, &out), 0)
        << korvanis_last_error();
    std::array<double, 6> e{};
    std::copy(std::begin(out.elements), std::end(out.elements), e.begin());
    return e;
  };
  std::array<double, 6> x{};
  std::copy(std::begin(c.r.orbit.state), std::end(c.r.orbit.state), x.begin());
  const std::array<double, 6> elements = to_keplerian(x);
  // The tolerance is absolute for elements below 1 and relative above. An angle of 80 degrees may
  // differ by 8e-8, an eccentricity of 0.1 by 1e-9.
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(k.r.orbit.state[i], elements[i], 1e-9 * std::max(1.0, std::fabs(elements[i]))) << i;
  }

  std::array<double, 36> j{};  // d(element i)/d(x k)
  for (std::size_t kcol = 0; kcol < 6; ++kcol) {
    // The step is 1e-7 AU for the three positions and 1e-9 AU/day for the three velocities, whose
    // values are about a hundred times smaller.
    const double h = 1e-7 * (kcol < 3 ? 1.0 : 0.01);
    std::array<double, 6> up = x, down = x;
    up[kcol] += h;
    down[kcol] -= h;
    const auto eu = to_keplerian(up), ed = to_keplerian(down);
    // The matrix is row-major, with the output element as the row and the perturbed Cartesian
    // component as the column. The sum below depends on this layout: swapping the indices would
    // compute with the transpose.
    for (std::size_t i = 0; i < 6; ++i) j[i * 6 + kcol] = (eu[i] - ed[i]) / (2 * h);
  }
  for (std::size_t r = 0; r < 6; ++r) {
    for (std::size_t s = 0; s < 6; ++s) {
      double want = 0.0;
      for (std::size_t a = 0; a < 6; ++a) {
        for (std::size_t b = 0; b < 6; ++b) want += j[r * 6 + a] * c.r.covariance[a * 6 + b] * j[s * 6 + b];
      }
      // The scale is the product of the two standard deviations, since r * 7 and s * 7 pick
      // diagonal entries. Measuring the error against it keeps a nearly zero off-diagonal entry
      // from demanding an impossible relative accuracy.
      const double scale = std::sqrt(std::fabs(k.r.covariance[r * 7] * k.r.covariance[s * 7]));
      EXPECT_NEAR(k.r.covariance[r * 6 + s], want, 1e-5 * scale) << r << "," << s;
      EXPECT_EQ(k.r.orbit.covariance[r * 6 + s], k.r.covariance[r * 6 + s]);
    }
  }
  // The residuals are those of one fit.
  ASSERT_EQ(k.r.n_residuals, c.r.n_residuals);
  // Exact equality holds only if the Keplerian run converts the finished Cartesian fit. A fit
  // carried out in Keplerian elements would end at a slightly different chi2.
  EXPECT_EQ(k.r.statistics.chi2, c.r.statistics.chi2);
}

TEST(CEvaluate, EqualsTheEngineAndTakesAnyRepresentation) {
  auto ctx = testing::data_dir_context();
  const Records records = records_with_set_aside();
  const COrbit orbit = start_orbit();
  const COdConfig config = approximate_config();

  // The engine's answer is computed here step by step instead of through engine_refine, because
  // the operation under test is evaluate_orbit, which leaves the orbit as given.
  const data::EngineContext& context = engine_context(static_cast<const KorvanisContext*>(ctx.get()));
  auto observations = optical_from_c(records.records.data(), records.records.size());
  auto table = od_orbits_from_c_records(orbit, "orbit_0");
  auto parsed = od_config_from_c(config);
  ASSERT_TRUE(observations && table && parsed);
  const auto want = od::evaluate_orbit(*table, *observations, *context.ephemeris(),
                                       data::resolve_od_system(context, *parsed));
  ASSERT_TRUE(want.has_value()) << want.error().to_string();

  EvalOut viaContext;
  ASSERT_EQ(korvanis_evaluate(ctx.get(), &orbit, records.records.data(), records.records.size(), &config,
                              &viaContext.r),
            0)
      << korvanis_last_error();
  expect_same_statistics(viaContext.r.statistics, want->statistics);
  expect_same_rows(viaContext.r.residuals, viaContext.r.n_residuals, want->observations);
  // The observation total includes the two records that were set aside.
  EXPECT_EQ(viaContext.r.statistics.num_obs, std::size(kTruth) + 2);

  Handle handle;
  ASSERT_EQ(korvanis_builtsystem_new_for_od(ctx.get(), 0, &handle.h), KORVANIS_OK) << korvanis_last_error();
  EvalOut viaHandle;
  ASSERT_EQ(korvanis_builtsystem_evaluate(handle.h, ctx.get(), &orbit, records.records.data(),
                                          records.records.size(), &config, &viaHandle.r),
            0)
      << korvanis_last_error();
  expect_same_rows(viaHandle.r.residuals, viaHandle.r.n_residuals, want->observations);

  // The same orbit as Keplerian elements (degrees) is evaluated, not refused,
  // and sees the same sky to well below a milliarcsecond.
  COrbit kep = orbit;
  CoordinateState out;
  // The arguments after the input ask for one state in representation 1 (Keplerian), frame 0 and
  // origin 10, so frame and origin stay those of the start orbit.
  ASSERT_EQ(korvanis_transform_coordinates_single(ctx.get(), &orbit.state, 1, 0, 10, &out), 0);
  kep.state = out;
  // Evaluation needs no covariance, whereas refine refuses an orbit without one with status -3.
  kep.state.has_covariance = 0;
  EvalOut viaKeplerian;
  ASSERT_EQ(korvanis_evaluate(ctx.get(), &kep, records.records.data(), records.records.size(), &config,
                              &viaKeplerian.r),
            0)
      << korvanis_last_error();
  ASSERT_EQ(viaKeplerian.r.n_residuals, viaContext.r.n_residuals);
  for (std::size_t i = 0; i < viaContext.r.n_residuals; ++i) {
    if (!viaContext.r.residuals[i].selected) continue;
    // The limit is 0.1 milliarcsecond and not exact equality, because the trip through Keplerian
    // elements and back rounds the state.
    EXPECT_NEAR(viaKeplerian.r.residuals[i].ra_residual_arcsec, viaContext.r.residuals[i].ra_residual_arcsec, 1e-4);
  }

  // Released twice: the second finds nothing.
  korvanis_evaluate_result_free(&viaContext.r);
  // A release must null the pointer and clear the count in the caller's record. That is what makes
  // the repeated call below harmless.
  EXPECT_EQ(viaContext.r.residuals, nullptr);
  EXPECT_EQ(viaContext.r.n_residuals, 0u);
  korvanis_evaluate_result_free(&viaContext.r);
  korvanis_evaluate_result_free(nullptr);

  // No observations at all reach the evaluation, also as a NULL array (count 0
  // is not read); a NULL array with observations to read does not.
  EvalOut none, null;
  EXPECT_EQ(korvanis_evaluate(ctx.get(), &orbit, records.records.data(), 0, &config, &none.r), 0)
      << korvanis_last_error();
  EXPECT_EQ(none.r.n_residuals, 0u);
  EXPECT_EQ(korvanis_evaluate(ctx.get(), &orbit, nullptr, 0, &config, &null.r), 0) << korvanis_last_error();
  EXPECT_EQ(null.r.n_residuals, 0u);
  EXPECT_EQ(korvanis_evaluate(ctx.get(), &orbit, nullptr, 2, &config, &null.r), -1);
  EXPECT_STREQ(korvanis_last_error(), "null pointer argument");
}

// The configured tolerance is the one the predictions integrate with: over
// the three-year arc the loosest one allowed and a tighter one than the
// default each move the residuals, the tighter one by below a microarcsecond.
TEST(CEvaluate, TheToleranceIsTheOneThePredictionsIntegrateWith) {
  auto ctx = testing::data_dir_context();
  const Records records = truth_records();
  const COrbit orbit = start_orbit();
  // Returns right ascension and declination residuals interleaved, two values per observation, for
  // one integration tolerance. Everything else is rebuilt identically on each call, so a
  // difference between two results comes from epsilon alone.
  const auto residuals = [&](double epsilon) {
    COdConfig config = approximate_config();
    config.epsilon = epsilon;
    EvalOut out;
    EXPECT_EQ(korvanis_evaluate(ctx.get(), &orbit, records.records.data(), records.records.size(), &config, &out.r),
              0)
        << korvanis_last_error();
    std::vector<double> values;
    for (std::size_t i = 0; i < out.r.n_residuals; ++i) {
      values.push_back(out.r.residuals[i].ra_residual_arcsec);
      values.push_back(out.r.residuals[i].dec_residual_arcsec);
    }
    return values;
  };
  // An epsilon of 0.0 selects the default, so the first vector is the baseline for the other two.
  const std::vector<double> standard = residuals(0.0), loose = residuals(1e-3), tight = residuals(1e-12);
  ASSERT_EQ(standard.size(), 2 * std::size(kTruth));
  ASSERT_EQ(loose.size(), standard.size());
  ASSERT_EQ(tight.size(), standard.size());
  // If the setting were dropped on the way to the integrator, all three vectors would be bitwise
  // identical and these two checks would fail.
  EXPECT_NE(loose, standard);
  EXPECT_NE(tight, standard);
  // The bound of 1e-6 arcsecond is one microarcsecond: tightening the tolerance must change the
  // residuals, but only by that little.
  for (std::size_t i = 0; i < standard.size(); ++i) EXPECT_NEAR(tight[i], standard[i], 1e-6) << i;
}

enum class Entry { Refine, BuiltRefine, Evaluate, BuiltEvaluate };

// One row of the refusal table: the entry points it applies to, and the status and message each
// must give. An empty text means that only the status is checked. The spoil member is a plain
// function pointer, so its lambdas cannot capture, and whatever they need from the test has to be
// static.
struct Refusal {
  const char* name;
  std::vector<Entry> entries;
  std::int32_t status;
  std::string text;
  // Changes the arguments of a good call.
  void (*spoil)(const KorvanisContext*&, COrbit&, const COpticalObservation*&, COdConfig&, bool& null_out,
                KorvanisBuiltSystem*& handle);
};

TEST(CRefineRefusals, EachWithItsStatusAndText) {
  auto ctx = testing::data_dir_context();
  const Records records = truth_records();
  Handle approximate, basic, icrf;
  ASSERT_EQ(korvanis_builtsystem_new_for_od(ctx.get(), 0, &approximate.h), 0);
  ASSERT_EQ(korvanis_builtsystem_new_for_od(ctx.get(), 1, &basic.h), 0);
  ASSERT_EQ(korvanis_builtsystem_new(ctx.get(), 0, 0, &icrf.h, 1000.0), 0);
  // Static so that the captureless lambdas in the table can reach them. They are assigned
  // separately because a static initializer would run only once, while each run of the test
  // creates new handles. Ownership stays with the Handle objects above.
  static KorvanisBuiltSystem* basic_handle = nullptr;
  static KorvanisBuiltSystem* icrf_handle = nullptr;
  basic_handle = basic.h;
  icrf_handle = icrf.h;

  // The expected messages for bad input are taken from the converters themselves, so the table
  // checks that the C interface passes them on unchanged and need not repeat their wording.
  COdConfig bad_tier = approximate_config();
  bad_tier.force_model = 7;
  COpticalObservation bad_obs = records.records[0];
  bad_obs.obs_time = nullptr;
  const auto refused_obs = optical_from_c(&bad_obs, 1);
  ASSERT_FALSE(refused_obs.has_value());
  const std::string obs_text = refused_obs.error();
  COrbit bad_frame = start_orbit();
  bad_frame.state.frame = 99;
  const auto refused_orbit = od_orbits_from_c_records(bad_frame, "orbit_0");
  ASSERT_FALSE(refused_orbit.has_value());
  const std::string frame_text = refused_orbit.error();
  const auto refused_config = od_config_from_c(bad_tier);
  ASSERT_FALSE(refused_config.has_value());
  static COpticalObservation spoiled_obs[std::size(kTruth)];
  std::copy(records.records.begin(), records.records.end(), spoiled_obs);
  // The bad record sits at index 0, the same position it had when converted alone above, so a
  // message that mentioned the position would still match.
  spoiled_obs[0] = bad_obs;

  // A start 0.001 AU from the Sun's centre is refused by propagation at once;
  // refine and evaluate refuse it with propagation's own text.
  static const auto inside_sun = [](COrbit& orbit) {
    // The Sun's radius is about 0.00465 AU, so a distance of 0.001 AU, roughly 150 000 km, is well
    // inside it.
    const double state[6] = {0.001, 0.0, 0.0, 0.0, 0.01, 0.0};
    std::copy(std::begin(state), std::end(state), orbit.state.elements);
  };
  std::string inside_text;
  {
    COrbit orbit = start_orbit();
    inside_sun(orbit);
    // The target epoch lies ten days after the start epoch, so a real propagation is requested.
    const double epoch = 60010.0;
    CPropagationOptions options;
    std::memset(&options, 0, sizeof options);
    CPropagationResult out;
    std::memset(&out, 0, sizeof out);
    ASSERT_EQ(korvanis_propagate(ctx.get(), &orbit, 1, &epoch, 1, &options, &out), KORVANIS_OPERATION_FAILED);
    const std::string text = korvanis_last_error();
    const std::string prefix = "Propagation error: ";
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The rest of the message is left open and carried over as it stands.
    ASSERT_EQ(text.rfind(prefix + "orbit orbit_0: the initial state at MJD TDB 60000 lies inside Sun", 0), 0u) << text;
    // The prefix of the propagate call is exchanged for the one used when predictions fail.
    // "Propagation error: orbit orbit_0: ..." becomes "ephemeris generation failed: orbit orbit_0:
    // ...", and the table puts "refine failed: " or "evaluate failed: " in front.
    inside_text = "ephemeris generation failed: " + text.substr(prefix.size());
  }

  const std::vector<Entry> all{Entry::Refine, Entry::BuiltRefine, Entry::Evaluate, Entry::BuiltEvaluate};
  const std::vector<Entry> evaluates{Entry::Evaluate, Entry::BuiltEvaluate};
  // Refine has its own group because it demands a Cartesian start with a covariance, while
  // evaluate accepts orbits lacking either.
  const std::vector<Entry> refines{Entry::Refine, Entry::BuiltRefine};
  const std::vector<Entry> built{Entry::BuiltRefine, Entry::BuiltEvaluate};
  const std::vector<Refusal> cases{
      {"null context", all, -1, "null pointer argument",
       [](const KorvanisContext*& c, COrbit&, const COpticalObservation*&, COdConfig&, bool&, KorvanisBuiltSystem*&) {
         c = nullptr;
       }},
      {"null observations", all, -1, "null pointer argument",
       [](const KorvanisContext*&, COrbit&, const COpticalObservation*& o, COdConfig&, bool&, KorvanisBuiltSystem*&) {
         o = nullptr;
       }},
      {"null out", all, -1, "null pointer argument",
       [](const KorvanisContext*&, COrbit&, const COpticalObservation*&, COdConfig&, bool& n, KorvanisBuiltSystem*&) {
         n = true;
       }},
      {"bad observation", all, -1, obs_text,
       [](const KorvanisContext*&, COrbit&, const COpticalObservation*& o, COdConfig&, bool&, KorvanisBuiltSystem*&) {
         o = spoiled_obs;
       }},
      {"bad orbit frame", all, -1, frame_text,
       [](const KorvanisContext*&, COrbit& orbit, const COpticalObservation*&, COdConfig&, bool&,
          KorvanisBuiltSystem*&) { orbit.state.frame = 99; }},
      {"bad tier", all, -1, refused_config.error(),
       [](const KorvanisContext*&, COrbit&, const COpticalObservation*&, COdConfig& c, bool&, KorvanisBuiltSystem*&) {
         c.force_model = 7;
       }},
      {"keplerian orbit", refines, -3, "refine failed: initial orbit must be Cartesian",
       [](const KorvanisContext*&, COrbit& orbit, const COpticalObservation*&, COdConfig&, bool&,
          KorvanisBuiltSystem*&) {
         orbit.state.representation = 1;
         // The elements are replaced along with the flag, so the orbit is a plausible Keplerian
         // one and the representation is the only ground for refusal.
         const double kep[6] = {2.7, 0.1, 10.0, 80.0, 60.0, 30.0};
         std::copy(std::begin(kep), std::end(kep), orbit.state.elements);
       }},
      {"no covariance", refines, -3, "refine failed: initial orbit must carry a covariance matrix",
       [](const KorvanisContext*&, COrbit& orbit, const COpticalObservation*&, COdConfig&, bool&,
          KorvanisBuiltSystem*&) { orbit.state.has_covariance = 0; }},
      {"refine inside the Sun", refines, -3, "refine failed: " + inside_text,
       [](const KorvanisContext*&, COrbit& orbit, const COpticalObservation*&, COdConfig&, bool&,
          KorvanisBuiltSystem*&) { inside_sun(orbit); }},
      {"evaluate inside the Sun", evaluates, -3, "evaluate failed: " + inside_text,
       [](const KorvanisContext*&, COrbit& orbit, const COpticalObservation*&, COdConfig&, bool&,
          KorvanisBuiltSystem*&) { inside_sun(orbit); }},
      {"null handle", built, -1, "null pointer argument",
       [](const KorvanisContext*&, COrbit&, const COpticalObservation*&, COdConfig&, bool&, KorvanisBuiltSystem*& h) {
         h = nullptr;
       }},
      {"automatic tier with a handle", built, -25,
       "ODConfig::auto_force_model cannot be combined with a pre-built force-model handle: the fit re-picks its own "
       "force-model tier part-way through, and no frozen handle can follow it — the handle would be dropped mid-fit "
       "and every solve would reassemble the force model while this call reported success. Clear auto_force_model "
       "and freeze the handle at the tier you want, or drop the handle and call the one-shot entry point, which "
       "selects the tier freely.",
       [](const KorvanisContext*&, COrbit&, const COpticalObservation*&, COdConfig& c, bool&, KorvanisBuiltSystem*&) {
         // The handle still matches the configured tier here, so the refusal comes from combining
         // a handle with automatic selection and not from a tier mismatch.
         c.auto_force_model = 1;
       }},
      {"handle of another tier", built, -22, "",
       [](const KorvanisContext*&, COrbit&, const COpticalObservation*&, COdConfig&, bool&, KorvanisBuiltSystem*& h) {
         // This handle was built for tier 1 while the configuration still asks for tier 0.
         h = basic_handle;
       }},
      {"handle of another frame", built, -21, "",
       [](const KorvanisContext*&, COrbit&, const COpticalObservation*&, COdConfig&, bool&, KorvanisBuiltSystem*& h) {
         h = icrf_handle;
       }},
  };
  for (const Refusal& k : cases) {
    for (Entry entry : k.entries) {
      // All arguments are built afresh for each entry point, since spoil changes them in place and
      // one case must not leak into the next.
      const KorvanisContext* c = ctx.get();
      COrbit orbit = start_orbit();
      const COpticalObservation* obs = records.records.data();
      COdConfig config = approximate_config();
      bool null_out = false;
      KorvanisBuiltSystem* handle = approximate.h;
      k.spoil(c, orbit, obs, config, null_out, handle);
      OdOut od;
      EvalOut ev;
      // The result is filled with a recognisable byte instead of zeros, so that a refused call
      // which cleared or partly filled the record would show.
      std::memset(&od.r, 0x5a, sizeof od.r);
      std::int32_t status = 0;
      const std::size_t n = records.records.size();
      switch (entry) {
        case Entry::Refine: status = korvanis_refine(c, &orbit, obs, n, &config, null_out ? nullptr : &od.r); break;
        case Entry::BuiltRefine:
          status = korvanis_builtsystem_refine(handle, c, &orbit, obs, n, &config, null_out ? nullptr : &od.r);
          break;
        case Entry::Evaluate: status = korvanis_evaluate(c, &orbit, obs, n, &config, null_out ? nullptr : &ev.r); break;
        case Entry::BuiltEvaluate:
          status = korvanis_builtsystem_evaluate(handle, c, &orbit, obs, n, &config, null_out ? nullptr : &ev.r);
          break;
      }
      EXPECT_EQ(status, k.status) << k.name << " entry " << static_cast<int>(entry);
      if (!k.text.empty()) {
        EXPECT_EQ(korvanis_last_error(), k.text) << k.name << " entry " << static_cast<int>(entry);
      }
      // Nothing written on failure.
      EXPECT_EQ(reinterpret_cast<const unsigned char*>(&od.r)[100], 0x5a) << k.name;
      // The fill pattern has to go before the owner leaves scope; otherwise a release of the
      // record would take 0x5a bytes for pointers.
      std::memset(&od.r, 0, sizeof od.r);
    }
  }
}

}  // namespace
}  // namespace korvanis::capi::refine_testing

// Determinations that must not pass a wrong orbit as a good one: station
// biases solved beside the orbit, a gross error among the observations the
// initial orbit is made from, an output epoch far from a short arc, fits that
// nothing can save, and failures that say why nothing was left to fit. The
// observations are the truth's astrometry (determine_fixtures.h) over two
// months, three a night.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fit/nuisance.h"
#include "observations/ades.h"
#include "od/determine.h"
#include "support/determine_fixtures.h"

namespace korvanis::od::determine_testing {
namespace {

using fit::DetermineError;
using observations::OpticalObservation;

constexpr double kSoundT0 = ephemerides::testing::kT0;  // MJD TDB 60000

// Nine nights over two months, three observations each (27), stations in turn.
std::vector<Shot> two_months(const std::vector<std::string>& stations) {
  std::vector<double> starts;
  for (const double d : {0.0, 1.0, 9.0, 21.0, 22.0, 38.0, 52.0, 53.0, 60.0}) starts.push_back(kSoundT0 + d);
  return nights(starts, 3, stations);
}

ODConfig sun_at(double epoch) {
  ODConfig c;
  c.origin = coords::Origin::Sun;
  c.output_epoch = fit::OutputEpoch{fit::OutputEpochMode::Explicit, epoch};
  return c;
}

std::string failure_of(const std::expected<ODResult, OdFailure>& r) {
  return r ? std::string("delivered") : od_failure_message(r.error());
}

bool warns(const ODResult& r, const std::string& part) {
  for (const std::string& w : r.warnings) {
    if (w.find(part) != std::string::npos) return true;
  }
  return false;
}

bool poor(const ODResult& r) {
  return r.covariance_trust && std::holds_alternative<CovarianceTrust::PoorFit>(r.covariance_trust->verdict);
}

const fit::StationBiasEstimate* bias_of(const ODResult& r, const std::string& station) {
  if (!r.station_biases) return nullptr;
  for (const fit::StationBiasEstimate& b : *r.station_biases) {
    if (b.obs_code == station) return &b;
  }
  return nullptr;
}

// With no bias in the data, a bias solved beside the orbit under any prior
// from tight to loose leaves the orbit where the fit without it put it (within
// the bias fit's 1σ), rejects nothing more and finds a bias consistent with 0.
// From the raw initial orbit, a prior of 1″ or more used to end 0.16 AU away
// with most observations rejected, and 100″ in no fit at all.
TEST(SoundFits, BiasesOfAnUnbiasedStationLeaveTheOrbitWhereItWas) {
  const Synthetic s = synthesize(ephemerides::testing::main_belt(kSoundT0), two_months({"568"}), 31, 0.3, 0, "2021 QB");
  const ODConfig plain_config = sun_at(kSoundT0);
  const auto plain = determine_object(s.records, {}, nullptr, data(), plain_config);
  ASSERT_TRUE(plain.has_value()) << failure_of(plain);
  for (const double sigma : {0.1, 1.0, 10.0, 100.0}) {
    ODConfig config = sun_at(kSoundT0);
    config.fit_station_biases = fit::interface_station_biases(true, sigma, 0);
    const auto r = determine_object(s.records, {}, nullptr, data(), config);
    ASSERT_TRUE(r.has_value()) << sigma << ": " << failure_of(r);
    EXPECT_EQ(r->statistics.num_selected, plain->statistics.num_selected) << sigma;
    EXPECT_LT(r->statistics.reduced_chi2, 2.0) << sigma;
    // dᵀC⁻¹d of the difference under the bias fit's covariance, against the
    // 68.27 % point of χ²(6): the orbit moves only along what the bias and
    // the orbit share, by what the data cannot tell apart.
    std::array<double, 6> d{};
    for (std::size_t k = 0; k < 6; ++k) {
      d[k] = r->orbit.coordinates()[0].elements[k] - plain->orbit.coordinates()[0].elements[k];
    }
    const auto inverse = math::invert_6x6(r->state_covariance);
    ASSERT_TRUE(inverse.has_value()) << sigma;
    double m = 0.0;
    for (std::size_t i = 0; i < 6; ++i) {
      for (std::size_t j = 0; j < 6; ++j) m += d[i] * (*inverse)[i * 6 + j] * d[j];
    }
    EXPECT_LT(m, 7.04) << sigma;
    const fit::StationBiasEstimate* b = bias_of(*r, "568");
    ASSERT_NE(b, nullptr) << sigma;
    EXPECT_LT(std::fabs(b->ra_arcsec), 3.0 * b->sigma_ra_arcsec) << sigma;
    EXPECT_LT(std::fabs(b->dec_arcsec), 3.0 * b->sigma_dec_arcsec) << sigma;
    EXPECT_FALSE(poor(*r)) << sigma;
  }
}

// A 1.5″ offset in declination at one of two stations is found as the
// difference of their biases (within 3σ), with nothing rejected and the orbit
// within 3σ of the truth.
TEST(SoundFits, APlantedStationBiasIsRecovered) {
  const coords::Coordinate truth = ephemerides::testing::main_belt(kSoundT0);
  Synthetic s = synthesize(truth, two_months({"568", "807"}), 32, 0.3, 0, "2021 QC");
  for (OpticalObservation& o : s.records) {
    if (o.stn == "807") o.dec += 1.5 / 3600.0;
  }
  ODConfig config = sun_at(kSoundT0);
  config.fit_station_biases = fit::interface_station_biases(true, 10.0, 0);
  const auto r = determine_object(s.records, {}, nullptr, data(), config);
  ASSERT_TRUE(r.has_value()) << failure_of(r);
  EXPECT_EQ(r->statistics.num_selected, s.records.size());
  const fit::StationBiasEstimate* a = bias_of(*r, "568");
  const fit::StationBiasEstimate* b = bias_of(*r, "807");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The stations take turns within each night, so no orbit can mimic the
  // difference of their biases: it is the difference of two means of 13 and
  // 14 observations of 0.3″ noise, σ = 0.3″·√(1/13 + 1/14) = 0.116″. Each
  // bias alone is poorly known (their sum trades against the orbit).
  const double difference = b->dec_arcsec - a->dec_arcsec;
  EXPECT_LT(std::fabs(difference - 1.5), 3.0 * 0.116) << difference;
  EXPECT_LT(std::fabs(b->ra_arcsec - a->ra_arcsec), 3.0 * 0.116) << b->ra_arcsec - a->ra_arcsec;
  EXPECT_LT(mahalanobis_to_truth(*r, truth), kChi2Six3Sigma);
}

// Gross errors in the data as well: the biases are solved beside an orbit the
// outliers still pull, and the gates must judge each observation with the
// biases taken out and by its own weight. The joint fit's orbit covariance,
// wide along what the bias and the orbit trade, used to let every outlier
// back into a fit that was then delivered poor.
TEST(SoundFits, OutliersLeaveABiasedFitAsTheyLeaveAPlainOne) {
  const coords::Coordinate truth = ephemerides::testing::main_belt(kSoundT0);
  const Synthetic s = synthesize(truth, two_months({"568"}), 40, 0.3, 3, "2021 QL");
  const auto plain = determine_object(s.records, {}, nullptr, data(), sun_at(kSoundT0));
  ASSERT_TRUE(plain.has_value()) << failure_of(plain);
  for (const double sigma : {10.0, 100.0}) {
    ODConfig config = sun_at(kSoundT0);
    config.fit_station_biases = fit::interface_station_biases(true, sigma, 0);
    const auto r = determine_object(s.records, {}, nullptr, data(), config);
    ASSERT_TRUE(r.has_value()) << sigma << ": " << failure_of(r);
    EXPECT_FALSE(poor(*r)) << sigma;
    EXPECT_LT(r->statistics.reduced_chi2, 2.0) << sigma;
    EXPECT_EQ(r->statistics.num_selected, plain->statistics.num_selected) << sigma;
    for (const std::size_t i : s.outliers) {
      for (const FitObservation& row : r->observations) {
        if (row.obs_id == s.records[i].obs_id) EXPECT_FALSE(row.selected) << sigma << " " << i;
      }
    }
    EXPECT_LT(mahalanobis_to_truth(*r, truth), kChi2Six3Sigma) << sigma;
  }
}

// 30″ on one of the first observations: the initial orbit made with it is
// wrong enough that the fit from it converges to a poor orbit (it used to be
// delivered hyperbolic, most rows outside the arc, covariance trusted). The
// initial orbit is made again without it, the fit from there rejects it, and
// the orbit is the truth's.
TEST(SoundFits, AGrossErrorAmongTheInitialOrbitsObservationsIsLeftBehind) {
  const coords::Coordinate truth = ephemerides::testing::main_belt(kSoundT0);
  const Synthetic clean = synthesize(truth, two_months({"568"}), 33, 0.3, 0, "2021 QD");
  for (const std::size_t bad : {std::size_t{0}, std::size_t{4}}) {
    std::vector<OpticalObservation> records = clean.records;
    records[bad].dec += 30.0 / 3600.0;
    const auto r = determine_object(records, {}, nullptr, data(), sun_at(kSoundT0));
    ASSERT_TRUE(r.has_value()) << bad << ": " << failure_of(r);
    EXPECT_FALSE(poor(*r)) << bad;
    EXPECT_LT(r->statistics.reduced_chi2, 2.0) << bad;
    EXPECT_EQ(r->statistics.num_selected, records.size() - 1) << bad;
    for (const FitObservation& row : r->observations) {
      if (row.obs_id == records[bad].obs_id) EXPECT_FALSE(row.selected) << bad;
    }
    EXPECT_LT(mahalanobis_to_truth(*r, truth), kChi2Six3Sigma) << bad;
  }
}

// The same 30″ (or 300″) on the first observation in time, far from the
// initial orbit's triplet, with the outlier passes off: the first fit keeps
// it and is poor. The observation it fits worst is a suspect as those of the
// triplet are: the initial orbit made again without it and the fit from
// there, which it joins last, leave it outside the arc, and the orbit is the
// truth's.
TEST(SoundFits, TheWorstFittedObservationFirstInTimeIsLeftBehind) {
  const coords::Coordinate truth = ephemerides::testing::main_belt(kSoundT0);
  const Synthetic clean = synthesize(truth, two_months({"568"}), 33, 0.3, 0, "2021 QD");
  for (const double arcsec : {30.0, 300.0}) {
    std::vector<OpticalObservation> records = clean.records;
    records[0].dec += arcsec / 3600.0;
    // The initial orbit leans on neither of the first two rows (with the
    // passes on, the first fit stands and carries it): only the worst fit
    // names row 0 a suspect.
    const auto passes_on = determine_object(records, {}, nullptr, data(), sun_at(kSoundT0));
    ASSERT_TRUE(passes_on.has_value()) << arcsec << ": " << failure_of(passes_on);
    ASSERT_TRUE(passes_on->iod && passes_on->iod->triplet) << arcsec;
    for (const std::size_t i : *passes_on->iod->triplet) EXPECT_GT(i, 1u) << arcsec;
    ODConfig config = sun_at(kSoundT0);
    config.max_passes = 0;
    const auto r = determine_object(records, {}, nullptr, data(), config);
    ASSERT_TRUE(r.has_value()) << arcsec << ": " << failure_of(r);
    EXPECT_FALSE(poor(*r)) << arcsec;
    EXPECT_FALSE(warns(*r, "not a sound orbit")) << arcsec;
    EXPECT_LT(r->statistics.reduced_chi2, 2.0) << arcsec;
    EXPECT_EQ(r->statistics.num_selected, records.size() - 1) << arcsec;
    for (const FitObservation& row : r->observations) {
      const bool first = row.obs_id == records[0].obs_id;
      EXPECT_EQ(row.selected, !first) << arcsec << " " << row.obs_id;
      if (!first) continue;
      ASSERT_TRUE(row.rejection.has_value()) << arcsec;
      EXPECT_EQ(row.rejection->reason.kind, fit::RejectionReason::Kind::OutsideArc) << arcsec;
    }
    EXPECT_LT(mahalanobis_to_truth(*r, truth), kChi2Six3Sigma) << arcsec;
  }
}

// The example's 27 observations (three of them gross errors, at rows 7, 13
// and 22), as the caller's records.
std::vector<OpticalObservation> example_records() {
  std::ifstream file(std::string(KORVANIS_SOURCE_DIR) + "/examples/determine_observations.psv");
  std::stringstream text;
  text << file.rdbuf();
  auto set = observations::read_ades_psv(text.str());
  EXPECT_TRUE(set.has_value());
  return set ? set->optical : std::vector<OpticalObservation>{};
}

// The example's truth at MJD 61079.0 TDB: the generator's heliocentric
// ecliptic elements (examples/determine_observations.py) through Kepler's
// equation with the sample kernel's GM of the Sun, rotated to ICRF by the
// J2000 obliquity 84381.448″, in NumPy.
coords::Coordinate example_truth() {
  coords::Coordinate c = ephemerides::testing::main_belt(61079.0);
  c.elements = {-0.9007955346698308,    1.9005024615197499,     0.8300023305948794,
                -0.010187780309768224, -0.006019909479013206, -0.000999323154948077};
  return c;
}

// 30″ more on row 13, or the arc begun at row 13 (its own 9″ error first):
// the initial orbit made with that row is far off, and the fit from it used
// to come back hyperbolic or with reduced chi-square 88,506, trusted. The
// initial orbit is made again without it, the others are fitted first, the
// row is judged by their orbit and left out, and the orbit is the truth's.
// Under the automatic origin, the heliocentric fit wins (the geocentric one
// used to, for a main-belt asteroid).
TEST(SoundFits, TheExamplesGrossErrorAtTheStartOfTheInitialOrbitIsLeftBehind) {
  const std::vector<OpticalObservation> all = example_records();
  ASSERT_EQ(all.size(), 27u);
  std::vector<OpticalObservation> moved = all;
  moved[13].dec += 30.0 / 3600.0;
  const std::vector<OpticalObservation> late(all.begin() + 13, all.end());
  ODConfig automatic = sun_at(61079.0);
  automatic.origin.reset();
  const struct {
    const std::vector<OpticalObservation>* records;
    ODConfig config;
    std::size_t selected;  // every row but the gross errors
  } cases[] = {{&moved, sun_at(61079.0), 24}, {&late, sun_at(61079.0), 12}, {&moved, automatic.clone(), 24}};
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.records->size()) + (c.config.origin ? " sun" : " auto");
    const auto r = determine_object(*c.records, {}, nullptr, data(), c.config);
    ASSERT_TRUE(r.has_value()) << label << ": " << failure_of(r);
    EXPECT_FALSE(poor(*r)) << label;
    EXPECT_LT(r->statistics.reduced_chi2, 2.0) << label;
    EXPECT_EQ(r->statistics.num_selected, c.selected) << label;
    EXPECT_TRUE(coords::same_origin(r->orbit.coordinates()[0].origin, coords::Origin::Sun)) << label;
    for (const FitObservation& row : r->observations) {
      if (row.obs_id == "o13") EXPECT_FALSE(row.selected) << label;
    }
    EXPECT_LT(mahalanobis_to_truth(*r, example_truth()), kChi2Six3Sigma) << label;
  }
}

// From the truth itself, as the caller's initial orbit, the first solve of
// the example with 30″ more on row 13 is dragged by that row so far that the
// gate would reject all but two of the others ("fewer than 3 observations are
// left", a failure). Only the row that carries most of the misfit goes; the
// next solve, free of it, finds the three gross errors and nothing else.
TEST(SoundFits, OneGrossErrorDoesNotCostTheOtherObservations) {
  std::vector<OpticalObservation> moved = example_records();
  ASSERT_EQ(moved.size(), 27u);
  moved[13].dec += 30.0 / 3600.0;
  const orbits::Orbits start = ephemerides::testing::table({"2026 AB"}, {example_truth()});
  for (const auto scheme : {RejectionKind::Scheme::Adaptive, RejectionKind::Scheme::Cmc2003}) {
    const int label = static_cast<int>(scheme);
    ODConfig config = sun_at(61079.0);
    config.rejection.scheme = scheme;
    const auto r = determine_object(moved, {}, &start, data(), config);
    ASSERT_TRUE(r.has_value()) << label << ": " << failure_of(r);
    EXPECT_FALSE(poor(*r)) << label;
    EXPECT_EQ(r->statistics.num_selected, 24u) << label;
    for (const FitObservation& row : r->observations) {
      const bool gross = row.obs_id == "o07" || row.obs_id == "o13" || row.obs_id == "o22";
      EXPECT_EQ(row.selected, !gross) << label << " " << row.obs_id;
    }
    EXPECT_LT(mahalanobis_to_truth(*r, example_truth()), kChi2Six3Sigma) << label;
  }
}

// A fit with nothing left to judge it by: three observations, or the
// example's 27 with rmsCorr 0.99 on every row, which the first fit used to
// reject down to three (no degrees of freedom, no chi-square, and a trusted
// covariance). With no degrees of freedom it is delivered marked: a warning
// that says why, and a covariance not trusted.
TEST(SoundFits, AFitWithNothingLeftToJudgeItIsMarked) {
  const std::vector<OpticalObservation> all = example_records();
  ASSERT_EQ(all.size(), 27u);
  std::vector<OpticalObservation> correlated = all;
  for (OpticalObservation& o : correlated) o.rms_corr = 0.99;
  const std::vector<OpticalObservation> three{all[0], all[12], all[24]};
  for (const std::vector<OpticalObservation>* records : {&three, &std::as_const(correlated)}) {
    const std::string label = std::to_string(records->size());
    const auto r = determine_object(*records, {}, nullptr, data(), sun_at(61079.0));
    ASSERT_TRUE(r.has_value()) << label << ": " << failure_of(r);
    if (records == &three) EXPECT_EQ(r->statistics.dof, 0u);
    if (r->statistics.dof != 0) {
      EXPECT_LE(r->statistics.reduced_chi2, Acceptability{}.reduced_chi2) << label;
      continue;
    }
    EXPECT_TRUE(poor(*r)) << label;
    const std::string why = "the fit is not a sound orbit of the object: it has no degrees of freedom (3 of " +
                            label + " observations selected)";
    EXPECT_TRUE(warns(*r, why)) << label << ": " << (r->warnings.empty() ? std::string("no warning") : r->warnings[0]);
  }
}

TEST(SoundFits, PoorFitReasons) {
  struct Case {
    std::uint64_t selected, dof;
    double reduced_chi2;
    bool covariance_ok;
    const char* reason;  // nullptr: sound
  };
  const Case cases[] = {
      {27, 48, 0.9, true, nullptr},
      {27, 48, 3.0, true, nullptr},
      {27, 48, 3.5, true, "its reduced chi-square 3.5 exceeds the acceptability limit 3"},
      {3, 0, NAN, true, "it has no degrees of freedom (3 of 27 observations selected)"},
      {27, 48, NAN, true, "its reduced chi-square is NaN"},
      {27, 48, INFINITY, true, "its reduced chi-square is inf"},
      {27, 48, 0.9, false, "its covariance is not finite and positive"},
  };
  for (const Case& c : cases) {
    ODResult r{ephemerides::testing::table({"fit"}, {ephemerides::testing::main_belt(kSoundT0)})};
    r.statistics.num_obs = 27;
    r.statistics.num_selected = c.selected;
    r.statistics.dof = c.dof;
    r.statistics.reduced_chi2 = c.reduced_chi2;
    r.acceptability = FitAcceptability{};
    r.acceptability->covariance_ok = c.covariance_ok;
    const auto reason = poor_fit_reason(r, Acceptability{});
    if (c.reason == nullptr) {
      EXPECT_FALSE(reason.has_value()) << *reason;
    } else {
      ASSERT_TRUE(reason.has_value()) << c.reason;
      EXPECT_EQ(*reason, c.reason);
    }
  }
}

// Far from a two-month arc the state is ill-determined and solving there can
// fail; the fit made within the arc is then carried there with its
// covariance, and the result says so. Either way the orbit is delivered at
// the epoch asked for, and agrees with the fit delivered within the arc
// carried there by the same force model.
TEST(SoundFits, AFarOutputEpochNeverCostsTheFit) {
  const Synthetic s = synthesize(ephemerides::testing::main_belt(kSoundT0), two_months({"568"}), 35, 0.3, 0, "2021 QF");
  for (const double epoch : {kSoundT0 - 700.0, kSoundT0 + 960.0}) {
    const auto r = determine_object(s.records, {}, nullptr, data(), sun_at(epoch));
    ASSERT_TRUE(r.has_value()) << epoch << ": " << failure_of(r);
    EXPECT_EQ(r->orbit.coordinates()[0].t.mjd_tdb(), epoch);
    EXPECT_FALSE(poor(*r)) << epoch;
    EXPECT_LT(r->statistics.reduced_chi2, 2.0) << epoch;
    for (std::size_t k = 0; k < 6; ++k) EXPECT_GT(r->state_covariance[k * 7], 0.0) << epoch;
  }
}

// The same far epochs for a near-Earth object, whose state there depends
// far more steeply on the arc's: delivered there all the same.
TEST(SoundFits, AFarOutputEpochOfANearEarthObject) {
  std::vector<double> starts;
  for (double d = 0.0; d <= 60.0; d += 6.0) starts.push_back(kSoundT0 + d);
  const Synthetic s = synthesize(near_earth_in_opposition(), nights(starts, 3, {"568"}), 38, 0.3, 0, "2021 QJ");
  for (const double epoch : {kSoundT0 - 4000.0, kSoundT0 - 700.0, kSoundT0 + 960.0, kSoundT0 + 3000.0}) {
    const auto r = determine_object(s.records, {}, nullptr, data(), sun_at(epoch));
    ASSERT_TRUE(r.has_value()) << epoch << ": " << failure_of(r);
    EXPECT_EQ(r->orbit.coordinates()[0].t.mjd_tdb(), epoch);
    EXPECT_LT(r->statistics.reduced_chi2, 2.0) << epoch;
    for (std::size_t k = 0; k < 6; ++k) EXPECT_GT(r->state_covariance[k * 7], 0.0) << epoch;
  }
}

// Every observation set aside before the fit (a station the observatory list
// does not know): the failure says how many, why and where, not only that
// none was left.
TEST(SoundFits, NothingLeftToFitSaysWhatWasSetAside) {
  Synthetic s = synthesize(ephemerides::testing::main_belt(kSoundT0), two_months({"568"}), 36, 0.3, 0, "2021 QG");
  for (OpticalObservation& o : s.records) o.stn = "Z9Z";
  const auto r = determine_object(s.records, {}, nullptr, data(), sun_at(kSoundT0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(failure_of(r),
            "IOD failed: need at least 3 observations, got 0; 27 of 27 observations set aside: unsupported_observatory "
            "(1 station: Z9Z)");
}

// A caller's initial orbit that starts inside the Earth is refused by name,
// not taken for a pathological initial orbit of the engine's own.
TEST(SoundFits, ACallersOrbitInsideTheEarthIsNamed) {
  const Synthetic s = synthesize(ephemerides::testing::main_belt(kSoundT0), two_months({"568"}), 39, 0.3, 0, "2021 QK");
  const auto earth = propagation::testing::spk_au(399, 10, kSoundT0);
  coords::Coordinate inside = ephemerides::testing::main_belt(kSoundT0);
  for (std::size_t k = 0; k < 6; ++k) inside.elements[k] = earth[k];
  inside.elements[0] += 1000.0 / 149597870.7;  // 1000 km from the centre
  const orbits::Orbits initial = ephemerides::testing::table({"mine"}, {inside});
  const auto r = determine_object(s.records, {}, &initial, data(), sun_at(kSoundT0));
  ASSERT_FALSE(r.has_value());
  const std::string text = failure_of(r);
  EXPECT_NE(text.find("orbit mine: the initial state at MJD TDB 60000 lies inside Earth"), std::string::npos) << text;
  EXPECT_EQ(text.find("IOD"), std::string::npos) << text;
}

// The same measurement under two ids is fitted twice: the result says so.
TEST(SoundFits, OneMeasurementUnderTwoIdsIsNamed) {
  Synthetic s = synthesize(ephemerides::testing::main_belt(kSoundT0), two_months({"568"}), 37, 0.3, 0, "2021 QH");
  OpticalObservation twin = s.records[10];
  twin.obs_id = "twin";
  s.records.push_back(twin);
  const auto r = determine_object(s.records, {}, nullptr, data(), sun_at(kSoundT0));
  ASSERT_TRUE(r.has_value()) << failure_of(r);
  EXPECT_TRUE(warns(*r, "observations 2021 QH_10 and twin are one measurement (station 568, same time and position) "
                        "under two ids: it is fitted twice"));
  EXPECT_EQ(std::count_if(r->warnings.begin(), r->warnings.end(),
                          [](const std::string& w) { return w.find("one measurement") != std::string::npos; }),
            1);
}

}  // namespace
}  // namespace korvanis::od::determine_testing

// Reported uncertainties that cannot become a positive-definite weight are
// refused where the inputs are checked; observer failures get their verdicts;
// catalogue names their letters.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "od/inputs.h"
#include "support/sample_systems.h"

namespace korvanis::od {
namespace {

// Fills just the fields the sigma check needs. An argument left as nullopt stays absent in the
// record, which is different from a reported 0.0: absent means nothing was claimed, while 0.0 is
// refused.
observations::OpticalObservation optical(std::optional<double> ra, std::optional<double> dec,
                                         std::optional<double> corr = std::nullopt) {
  observations::OpticalObservation o;
  o.stn = "F51";
  o.obs_time = "2024-01-01T00:00:00Z";
  o.rms_ra = ra;
  o.rms_dec = dec;
  o.rms_corr = corr;
  return o;
}

TEST(ReportedSigmas, RefusedWhereConverted) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // `want` leaves out the leading text that the messages share. An empty string cannot serve as a
  // prefix check, since every string starts with it, so the loop treats it as the mark for
  // acceptance.
  struct Row {
    observations::OpticalObservation record;
    std::string want;  // empty: accepted
  };
  // The identifier has to show up in parentheses after the row number, so this record checks the
  // "(07)" form while the rows without one expect the number followed directly by a colon.
  auto with_id = optical(0.2, -0.3);
  with_id.trk_sub = "07";
  // In the second row the correlation 5.0 is far outside its range and still passes: without both
  // sigmas there is no pair to correlate, so it is not examined. The rows after it spoil one field
  // at a time.
  const std::vector<Row> rows = {
      {optical(0.2, 0.3, 0.5), ""},
      {optical(0.2, std::nullopt, 5.0), ""},  // one sigma alone is not a weight pair
      {optical(kNaN, 0.3), "observation row 0: reported rmsRA is non-finite (NaN)"},
      {optical(0.0, 0.3), "observation row 0: reported rmsRA must be > 0, got 0"},
      {with_id, "observation row 0 (07): reported rmsDec must be > 0, got -0.3"},
      {optical(0.2, 0.3, 1.0), "observation row 0: reported rmsCorr must lie strictly between -1 and 1, got 1"},
      {optical(0.2, 0.3, -1.5), "observation row 0: reported rmsCorr must lie strictly between -1 and 1, got -1.5"},
      {optical(0.2, 0.3, kNaN), "observation row 0: reported rmsCorr is non-finite (NaN)"},
  };
  for (const Row& row : rows) {
    // The record is wrapped in a list of its own, which is why the expected texts in the table
    // name row 0.
    const auto got = check_reported_sigmas(std::vector{row.record});
    if (row.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so the empty optional
      // is not dereferenced on the passing path.
      EXPECT_FALSE(got.has_value()) << got->to_string();
      continue;
    }
    // ASSERT instead of EXPECT, because the next statement dereferences `got`. A failure here
    // leaves the whole test, so later rows are not run.
    ASSERT_TRUE(got.has_value()) << row.want;
    EXPECT_TRUE(got->to_string().starts_with("invalid reported observation uncertainty: " + row.want))
        << got->to_string();
  }
  // The first offender in input order.
  const auto second = check_reported_sigmas(std::vector{optical(0.2, 0.3), optical(0.2, 0.0), optical(-1.0, 0.3)});
  // Rows 1 and 2 are both bad, row 1 in its declination and row 2 in its right ascension. Naming
  // row 1 shows that the order of rows decides, not the order in which fields are checked.
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->to_string().starts_with("invalid reported observation uncertainty: observation row 1: "));
  EXPECT_FALSE(check_reported_sigmas({}).has_value());

  // The kind picks the field name in the message: a Doppler record is reported as rms_doppler, a
  // delay record as rms_delay. With no other designation set, the provisional one is shown in
  // parentheses.
  observations::RadarObservation radar;
  radar.kind = observations::RadarKind::Doppler;
  radar.rms = 0.0;
  radar.prov_id = "2024 AB";
  const auto r = check_radar_sigmas(std::vector{radar});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->to_string().starts_with(
      "invalid reported observation uncertainty: observation row 0 (2024 AB): reported rms_doppler must be > 0, got 0"));
  // Nothing but the sigma changes, so acceptance here ties the refusal above to the value 0.0.
  radar.rms = 0.1;
  EXPECT_FALSE(check_radar_sigmas(std::vector{radar}).has_value());
}

// Every check of a reported sigma or correlation at its exact boundaries:
// a correlation is accepted strictly inside (-1, 1), a sigma strictly above 0,
// both only when finite; optical and radar alike.
TEST(ReportedSigmas, EveryCheckAtItsBoundaries) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kTiny = std::numeric_limits<double>::denorm_min();
  // The doubles next to the open bounds. The lower one is -0.9999999999999999, the closest
  // accepted correlation to -1, so a check that used a tolerance around the bound would fail here.
  const double inside_low = std::nextafter(-1.0, 0.0), inside_high = std::nextafter(1.0, 0.0);
  // One value is tried both as a correlation and as a sigma, with a separate expectation for the
  // two uses. 1.0, for instance, is refused as a correlation but is a valid sigma.
  struct Case {
    double value;
    const char* correlation;  // nullptr: accepted
    const char* sigma;        // nullptr: accepted
  };
  // Negative zero is not greater than zero, so it is refused as a sigma, and its sign survives in
  // the text as "-0". The smallest denormal is accepted, which rules out a hidden lower threshold
  // above zero.
  const Case cases[] = {
      {-1.0, "must lie strictly between -1 and 1, got -1", "must be > 0, got -1"},
      {1.0, "must lie strictly between -1 and 1, got 1", nullptr},
      {inside_low, nullptr, "must be > 0, got -0.9999999999999999"},
      {inside_high, nullptr, nullptr},
      {kNaN, "is non-finite (NaN)", "is non-finite (NaN)"},
      {kInf, "is non-finite (inf)", "is non-finite (inf)"},
      {-kInf, "is non-finite (-inf)", "is non-finite (-inf)"},
      {0.0, nullptr, "must be > 0, got 0"},
      {-0.0, nullptr, "must be > 0, got -0"},
      {kTiny, nullptr, nullptr},
  };
  const std::string prefix = "invalid reported observation uncertainty: observation row 0: reported ";
  // The ASSERT inside a lambda returns from the lambda alone, so the remaining cases still run
  // after a failure. It also obliges the lambda to return void.
  const auto expect = [&](const std::optional<fit::DetermineError>& got, const char* want, const std::string& field,
                          double value) {
    if (!want) {
      EXPECT_FALSE(got.has_value()) << field << " " << value << ": " << got->to_string();
      return;
    }
    ASSERT_TRUE(got.has_value()) << field << " " << value;
    EXPECT_TRUE(got->to_string().starts_with(prefix + field + " " + want)) << got->to_string();
  };
  for (const Case& c : cases) {
    // The two other fields hold accepted values in these calls, so a refusal can come from the
    // varied field only. The sigmas must be present here, or the correlation would not be looked
    // at.
    expect(check_reported_sigmas(std::vector{optical(0.2, 0.3, c.value)}), c.correlation, "rmsCorr", c.value);
    expect(check_reported_sigmas(std::vector{optical(c.value, 0.3, 0.5)}), c.sigma, "rmsRA", c.value);
    expect(check_reported_sigmas(std::vector{optical(0.2, c.value)}), c.sigma, "rmsDec", c.value);
    observations::RadarObservation delay;
    delay.kind = observations::RadarKind::Delay;
    delay.rms = c.value;
    expect(check_radar_sigmas(std::vector{delay}), c.sigma, "rms_delay", c.value);
  }
}

// The offender alone, first or last of several rows is found and named by its
// row, for optical and radar rows alike.
TEST(ReportedSigmas, TheOffenderAtEveryPosition) {
  struct Case {
    std::size_t n, bad;
  };
  for (const Case c : {Case{1, 0}, Case{3, 0}, Case{3, 2}}) {
    // The rows start out identical and acceptable, then one is spoiled, so the reported index can
    // be matched against `bad` without doubt.
    std::vector<observations::OpticalObservation> rows(c.n, optical(0.2, 0.3, 0.1));
    rows[c.bad].rms_corr = -1.0;
    std::vector<observations::RadarObservation> echoes(c.n);
    for (auto& e : echoes) e.rms = 0.1;
    echoes[c.bad].rms = 0.0;
    // The closing colon is part of the prefix: it keeps row 1 from matching a report about row 10,
    // and shows that no identifier is printed for records that have none.
    const std::string row = "invalid reported observation uncertainty: observation row " + std::to_string(c.bad) + ":";
    const auto got = check_reported_sigmas(rows);
    ASSERT_TRUE(got.has_value()) << c.n << " " << c.bad;
    EXPECT_TRUE(got->to_string().starts_with(row)) << got->to_string();
    const auto radar = check_radar_sigmas(echoes);
    ASSERT_TRUE(radar.has_value()) << c.n << " " << c.bad;
    EXPECT_TRUE(radar->to_string().starts_with(row)) << radar->to_string();
  }
}

// The classifier returns one of two things: a RejectionReason, which concerns the observation, or
// an OdFailure, which ends the object. Missing or insufficient Earth orientation gives the second,
// the other kinds tried here the first.
TEST(ObserverVerdicts, OnlyEarthOrientationStopsTheObject) {
  using E = coords::ObserverError;
  // std::get throws if the verdict is an OdFailure, so a kind that changes sides fails the test by
  // itself. The kind is taken by value, which leaves `other` below intact for the comparison of
  // its text.
  const auto reason = [](E::Kind k) { return std::get<fit::RejectionReason>(classify_observer_error(E(std::move(k)))); };
  EXPECT_EQ(reason(E::UnknownObservatoryCode{"ZZZ"}).name(), "unsupported_observatory");
  EXPECT_EQ(reason(E::NoFixedSite{"Roving Observer", coords::obs_code_from_text("247")}).name(),
            "per_observation_site_required");
  EXPECT_EQ(reason(E::SpaceObserverSpk{-48, coords::obs_code_from_text("250")}).name(), "spacecraft_kernel_missing");
  // An error without a reason name of its own falls back to a general one, and its complete text
  // is kept in the detail so that the cause is not lost.
  const E other{E::RegistryNotLoaded{}};
  const fit::RejectionReason failed = reason(other.kind);
  EXPECT_EQ(failed.name(), "observer_construction_failed");
  EXPECT_EQ(failed.detail, other.to_string());

  const auto no_bpc = std::get<OdFailure>(classify_observer_error(E(E::NoBPC{})));
  EXPECT_EQ(no_bpc.status(), 4);
  const auto& eo = std::get<OdFailure::EarthOrientationCoverage>(no_bpc.kind);
  EXPECT_EQ(eo.loaded, "none — pelmondrie ObserverError::NoBPC (no Earth-orientation BPC loaded in EphemerisData)");
  // The last two numbers become the required span and the window becomes the loaded one. The
  // leading 50000.0 appears in neither text.
  const auto coverage = std::get<OdFailure>(
      classify_observer_error(E(E::EarthOrientationCoverage{50000.0, kernels::MjdWindow{37665.0, 60500.5}, 37665.0, 70000.0})));
  const auto& c = std::get<OdFailure::EarthOrientationCoverage>(coverage.kind);
  EXPECT_EQ(c.required, "(37665.0, 70000.0)");
  EXPECT_EQ(c.loaded, "Some((37665.0, 60500.5))");
  // A missing window is written "None", which differs from the longer text beginning "none" that
  // NoBPC produces above.
  const auto none = std::get<OdFailure>(classify_observer_error(E(E::EarthOrientationCoverage{50000.0, std::nullopt, 1.0, 2.0})));
  EXPECT_EQ(std::get<OdFailure::EarthOrientationCoverage>(none.kind).loaded, "None");
}

TEST(ObserverVerdicts, EquippingObservationsOnTheSampleData) {
  const auto& data = *forces::testing::sample_context().ephemeris();
  const time::Epoch t = time::Epoch::tdb(60000.0);
  const auto geocentre = equip_observer(coords::Observer::by_code("500"), t, data);
  // The alternative is asserted before std::get, which would otherwise throw and hide which
  // verdict came back.
  ASSERT_TRUE(std::holds_alternative<coords::ObserverState>(geocentre));
  EXPECT_EQ(std::get<coords::ObserverState>(geocentre).origin, coords::Origin::SolarSystemBarycenter);
  // Code 247 is known but has no fixed position, while "~~~" is not known at all; the two must
  // keep different reasons.
  const auto roving = equip_observer(coords::Observer::by_code("247"), t, data);
  ASSERT_TRUE(std::holds_alternative<fit::RejectionReason>(roving));
  EXPECT_EQ(std::get<fit::RejectionReason>(roving).name(), "per_observation_site_required");
  const auto unknown = equip_observer(coords::Observer::by_code("~~~"), t, data);
  ASSERT_TRUE(std::holds_alternative<fit::RejectionReason>(unknown));
  EXPECT_EQ(std::get<fit::RejectionReason>(unknown).name(), "unsupported_observatory");
}

// Every catalogue name of the MPC's table to its one-character code, exact
// and case-sensitive; any other name has none.
TEST(OdInputs, EveryCatalogueNameHasItsCode) {
  // Listed in letter order, A to Z and then a to z, 52 rows, so that a missing or repeated letter
  // is easy to spot.
  const struct {
    char code;
    const char* name;
  } table[] = {{'A', "AC"}, {'B', "SAO1984"}, {'C', "SAO"}, {'D', "AGK3"}, {'E', "FK4"}, {'F', "ACRS"}, {'G', "LickGas"}, {'H', "Ida93"}, {'I', "Perth70"}, {'J', "COSMOS"}, {'K', "Yale"}, {'L', "2MASS"}, {'M', "GSC2.3"}, {'N', "SDSS7"}, {'O', "SSTRC1"}, {'P', "MPOSC3"}, {'Q', "CMC15"}, {'R', "SSTRC4"}, {'S', "URAT1"}, {'T', "URAT2"}, {'U', "Gaia1"}, {'V', "Gaia2"}, {'W', "Gaia3"}, {'X', "Gaia3E"}, {'Y', "UCAC5"}, {'Z', "ATLAS2"}, {'a', "USNOA1"}, {'b', "USNOSA1"}, {'c', "USNOA2"}, {'d', "USNOSA2"}, {'e', "UCAC1"}, {'f', "Tyc1"}, {'g', "Tyc2"}, {'h', "GSC1.0"}, {'i', "GSC1.1"}, {'j', "GSC1.2"}, {'k', "GSC2.2"}, {'l', "ACT"}, {'m', "GSCACT"}, {'n', "SDSS8"}, {'o', "USNOB1"}, {'p', "PPM"}, {'q', "UCAC4"}, {'r', "UCAC2"}, {'s', "USNOB2"}, {'t', "PPMXL"}, {'u', "UCAC3"}, {'v', "NOMAD"}, {'w', "CMC14"}, {'x', "Hip2"}, {'y', "Hip1"}, {'z', "GSC"}};
  for (const auto& row : table) EXPECT_EQ(mpc_catalogue_code(row.name), row.code) << row.name;
  // Near misses: a change of case, an added space, a longer name and an added hyphen. "Gaia3EE"
  // would pass if the lookup compared prefixes.
  for (const char* other : {"gaia3", "GAIA3", "Gaia 3", "", "UCAC6", "Gaia3EE", "USNO-B1"}) {
    EXPECT_LT(mpc_catalogue_code(other), 0) << other;
  }
}

// "Gaia3" is a prefix of "Gaia3E" and yet has its own letter, and "Gaia" is a prefix of several
// names and has none, so names must be compared whole.
TEST(CatalogueCodes, ExactNames) {
  EXPECT_EQ(mpc_catalogue_code("Gaia3E"), 'X');
  EXPECT_EQ(mpc_catalogue_code("Gaia3"), 'W');
  EXPECT_EQ(mpc_catalogue_code("AC"), 'A');
  EXPECT_EQ(mpc_catalogue_code("Perth70"), 'I');
  EXPECT_EQ(mpc_catalogue_code("gaia3"), -1);
  EXPECT_EQ(mpc_catalogue_code("Gaia"), -1);
  EXPECT_EQ(mpc_catalogue_code(""), -1);
}

}  // namespace
}  // namespace korvanis::od

// The inputs of a determination: records converted and refused where they
// enter, radar measurement lists, star-catalogue debiasing against healpy's
// cells and a NumPy evaluation of the correction, observers on the sample
// data against closed forms, time order and duplicate identifiers.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fit/observable_rows.h"
#include "kernels/spk.h"
#include "observations/healpix.h"
#include "od/observation_inputs.h"
#include "support/sample_systems.h"
#include "text/fault.h"

namespace korvanis::od {
namespace {

using observations::ObservationKind;
using observations::OpticalObservation;
using observations::RadarObservation;
using observations::WorkingObservation;

constexpr double kInputsNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInputsInf = std::numeric_limits<double>::infinity();
// Kilometres per astronomical unit. Observer positions are in AU, and the closed forms below are
// in kilometres.
constexpr double kInputsAuKm = 149597870.7;

constexpr const char* kInputsTime = "2024-03-01T10:00:00Z";

// Mode, identifiers and sigmas stay unset, so a plain record converts to an optical observation
// with a synthesized identifier. Tests then set just the field they are about.
OpticalObservation optical_record(std::string stn = "F51", std::string time = kInputsTime, double ra = 123.25,
                                  double dec = -12.5) {
  OpticalObservation r;
  r.stn = std::move(stn);
  r.obs_time = std::move(time);
  r.ra = ra;
  r.dec = dec;
  return r;
}

// The values are in the units of the record, not of the fit: a delay's rms is scaled by 1e-6 on
// conversion and the frequency by 1e6, as RadarConversion checks.
RadarObservation radar_record(observations::RadarKind kind, double value, double rms) {
  RadarObservation r;
  r.kind = kind;
  r.value = value;
  r.rms = rms;
  r.trx = "253";
  r.rcv = "253";
  r.obs_time = "2024-03-01T10:00:00Z";
  r.frq = 8560.0;
  return r;
}

// The refusal of `r` as the second of two records. Alone or first of two, it
// is refused the same way under its own index.
ObservationInputError conversion_error(const OpticalObservation& r) {
  // A valid record goes first, so the index in the message is 1 and cannot be confused with a
  // default of 0.
  const std::vector<OpticalObservation> records{optical_record(), r};
  auto split = convert_optical_observations(records);
  EXPECT_FALSE(split.has_value());
  // The failed expectation above has already marked the test. Returning a default error avoids
  // reading an error that is not there and lets the caller finish.
  if (split) return ObservationInputError{};
  std::string at_first = split.error().to_string();
  // "observation " is 12 characters long, so position 12 holds the index digit. Time failures
  // carry no index, hence the condition: their text must be the same at any position.
  if (at_first.starts_with("observation 1:")) at_first.replace(12, 1, "0");
  for (const auto& first : {std::vector<OpticalObservation>{r}, std::vector<OpticalObservation>{r, optical_record()}}) {
    const auto refused = convert_optical_observations(first);
    EXPECT_FALSE(refused.has_value()) << first.size();
    if (!refused) {
      EXPECT_EQ(refused.error().to_string(), at_first) << first.size();
    }
  }
  return split.error();
}

TEST(OpticalConversion, FieldsModesAndOrder) {
  // Seven records that differ in mode, identifiers and site, so that one call shows how they are
  // split into three lists and that input order is kept within a list.
  std::vector<OpticalObservation> records(7, optical_record());
  records[0].mode = "CCD";
  records[0].obs_id = "id-0";
  records[0].obs_sub_id = "sub-0";
  records[0].rms_ra = 0.3;
  records[0].rms_dec = 0.4;
  records[0].rms_corr = 0.1;
  records[0].mag = 19.5;
  records[0].ast_cat = "Gaia2";
  records[1].mode = "rad";
  // The sub-identifier takes the place of a missing identifier. Record 0 has both, and there the
  // identifier wins.
  records[1].obs_sub_id = "sub-1";
  records[1].rms_ra = 0.3;  // alone: no own sigmas
  // "RADAR" is not the radar mode; this record has to come out in the optical list, unlike "rad"
  // above.
  records[2].mode = "RADAR";
  records[2].obs_id = "id-2";
  records[2].sys = "WGS84";
  records[2].pos1 = 10.0;
  records[2].pos2 = 20.0;  // pos3 absent: no site
  records[3].mode = "occ";
  records[3].obs_id = "id-3";
  records[4].obs_id = "id-4";
  records[4].sys = "ICRF_KM";
  records[4].pos1 = 1.0;
  records[4].pos2 = 2.0;
  records[4].pos3 = 3.0;
  // The centre code is a floating-point number in the record and is truncated, not rounded: 399.9
  // becomes 399, which is the Earth's centre code accepted by build_observers.
  records[4].ctr = 399.9;
  records[4].mag = 21.0;
  records[4].band = "G";
  records[4].phot_cat = "Gaia3";
  records[4].rms_mag = 0.2;
  records[5].obs_id = "id-5";
  records[6].obs_id = "id-6";
  // Checks that the occultation mode is matched without regard to case: this record and "occ"
  // above end in the same list.
  records[6].mode = "Occ";
  auto split = convert_optical_observations(records);
  ASSERT_TRUE(split.has_value()) << split.error().to_string();

  std::vector<std::string> ids;
  for (const auto& o : split->optical) ids.push_back(o.obs_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"id-0", "id-2", "id-4", "id-5"}));
  ASSERT_EQ(split->radar_mode.size(), 1u);
  EXPECT_EQ(split->radar_mode[0].obs_id, "sub-1");
  ASSERT_EQ(split->occultation.size(), 2u);
  EXPECT_EQ(split->occultation[1].obs_id, "id-6");

  const WorkingObservation& a = split->optical[0];
  // Both sigmas are present, so the observation carries its own weights. Record 1, with one sigma,
  // stays plain Optical in the check further down.
  EXPECT_EQ(a.kind, ObservationKind::OpticalWithSigmas);
  EXPECT_EQ(a.sigma_ra_arcsec, 0.3);
  EXPECT_EQ(a.sigma_dec_arcsec, 0.4);
  EXPECT_EQ(a.correlation, 0.1);
  // Exact equality is intended: the conversion has to multiply by this same double for π/180, and
  // another way of writing the factor could differ in the last bit.
  EXPECT_EQ(a.ra_rad, 123.25 * 0.017453292519943295);
  EXPECT_EQ(a.dec_rad, -12.5 * 0.017453292519943295);
  // The epoch keeps its UTC scale on conversion, so code that needs TDB must convert it.
  EXPECT_EQ(a.epoch.scale, time::TimeScale::UTC);
  EXPECT_EQ(a.epoch, *time::Epoch::from_iso_utc("2024-03-01T10:00:00Z"));
  EXPECT_EQ(a.ast_cat, "Gaia2");
  // Conversion records the catalogue name but applies no correction; the correction is filled in
  // later by apply_star_catalogue_debias.
  EXPECT_FALSE(a.debias.has_value());
  ASSERT_TRUE(a.photometry.has_value());
  // A magnitude alone is enough for photometry; the missing band becomes an empty string instead
  // of dropping the entry.
  EXPECT_EQ(a.photometry->band, "");
  EXPECT_FALSE(a.site.has_value());
  EXPECT_EQ(split->radar_mode[0].kind, ObservationKind::Optical);
  // This is record 2, whose third coordinate is absent. An incomplete site is dropped without an
  // error.
  EXPECT_FALSE(split->optical[1].site.has_value());

  const WorkingObservation& e = split->optical[2];
  ASSERT_TRUE(e.site.has_value());
  EXPECT_EQ(*e.site, (observations::ObservationSite{1.0, 2.0, 3.0, "ICRF_KM", 399}));
  EXPECT_EQ(*e.photometry, (observations::ObservationPhotometry{21.0, "G", 0.2, "Gaia3"}));
}

TEST(OpticalConversion, CentreCodeSaturates) {
  struct Case {
    double ctr;
    std::int32_t expected;
  };
  // Truncation is toward zero on both sides, NaN becomes 0, and values beyond the 32-bit range
  // stop at its ends. A plain cast of such values would be undefined behaviour.
  for (const Case c : {Case{10.7, 10}, Case{-10.7, -10}, Case{kInputsNaN, 0}, Case{1e12, 2147483647},
                       Case{-1e12, -2147483647 - 1}, Case{kInputsInf, 2147483647}}) {
    OpticalObservation r = optical_record();
    r.sys = "ICRF_KM";
    // All three coordinates must be present for a site to exist, and zeros count as present.
    r.pos1 = r.pos2 = r.pos3 = 0.0;
    r.ctr = c.ctr;
    const std::vector<OpticalObservation> records{r};
    auto split = convert_optical_observations(records);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->optical[0].site->ctr, c.expected) << c.ctr;
  }
}

// The synthesized identifier: station, time and the low 16 bits of
// bits(ra) ^ (bits(dec) >> 32). Expected hashes from Python's struct module.
TEST(OpticalConversion, SynthesizedIdentifiers) {
  struct Case {
    double ra, dec;
    const char* hash;
  };
  // Worked through for the first row: the low 16 bits of bits(123.456) are be77 and those of
  // bits(-45.678) >> 32 are d6c8, and their exclusive or is 68bf. One step up in right ascension
  // gives be78 and so 68b0. The row 10, 20 gives zero because both parts end in zero bits, and
  // 042b shows the padding to four digits.
  const Case cases[] = {
      {123.456, -45.678, "68bf"},
      {std::nextafter(123.456, 200.0), -45.678, "68b0"},
      {3.3, 0.001, "042b"},
      {10.0, 20.0, "0000"},
      {359.99999999, 89.9, "2957"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ra);
    EXPECT_EQ(synthesized_id_hash(c.ra, c.dec), c.hash);
  }
  // Same station and time, angles a bit apart: different identifiers; the
  // same angles: a duplicate.
  std::vector<OpticalObservation> records{optical_record("F51", kInputsTime, 123.456, -45.678),
                                          optical_record("F51", kInputsTime, std::nextafter(123.456, 200.0), -45.678),
                                          optical_record("F51", kInputsTime, 123.456, -45.678)};
  auto split = convert_optical_observations(records);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->optical[0].obs_id, "F51_2024-03-01T10:00:00Z_68bf");
  EXPECT_EQ(split->optical[1].obs_id, "F51_2024-03-01T10:00:00Z_68b0");
  // The first two identifiers alone pass, so the duplicate found over the full list comes from the
  // third record.
  EXPECT_FALSE(check_duplicate_obs_ids(std::span(split->optical).first(2)).has_value());
  const auto duplicate = check_duplicate_obs_ids(split->optical);
  ASSERT_TRUE(duplicate.has_value());
  EXPECT_EQ(od_failure_message(*duplicate), "duplicate obs_ids: F51_2024-03-01T10:00:00Z_68bf");
}

TEST(OpticalConversion, TimeFailureEndsTheConversion) {
  const ObservationInputError e = conversion_error(optical_record("F51", "2024-13-01T00:00:00Z"));
  ASSERT_TRUE(std::holds_alternative<ObservationInputError::Time>(e.kind));
  const auto& time = std::get<ObservationInputError::Time>(e.kind);
  EXPECT_EQ(time.time_text, "2024-13-01T00:00:00Z");
  // The text names the offending time, not the record's index. The detail comes from the time
  // parser and is compared with itself, so its wording is free to change.
  EXPECT_EQ(e.to_string(), "time conversion failed for '2024-13-01T00:00:00Z': " + time.detail);
  const OdFailure failure = e.to_od_failure();
  EXPECT_EQ(failure.status(), 1);
  EXPECT_EQ(od_failure_message(failure), "observation conversion failed: " + e.to_string());
}

// Codes that are not 1 to 4 printable ASCII characters are refused with the
// record's index, never cut or passed on.
TEST(OpticalConversion, StationCodesAreRefusedWhereTheyEnter) {
  // Includes the shortest and the longest accepted lengths, one character and four.
  for (const char* good : {"F51", "500", "C", "Z9Z9"}) {
    const std::vector<OpticalObservation> records{optical_record(good)};
    EXPECT_TRUE(convert_optical_observations(records).has_value()) << good;
  }
  struct Case {
    std::string code;
    const char* text;
  };
  const Case cases[] = {
      {"", "observation 1: station code \"\" is not 1 to 4 printable ASCII characters"},
      {"F51XY", "observation 1: station code \"F51XY\" is not 1 to 4 printable ASCII characters"},
      {"F\xc3\xa9", "observation 1: station code \"F\u00e9\" is not 1 to 4 printable ASCII characters"},
      {"F5\xff", "observation 1: station code \"F5\ufffd\" is not 1 to 4 printable ASCII characters"},
      {"F 51", "observation 1: station code \"F 51\" is not 1 to 4 printable ASCII characters"},
      {"F5\n", "observation 1: station code \"F5\\n\" is not 1 to 4 printable ASCII characters"},
  };
  for (const Case& c : cases) {
    const ObservationInputError e = conversion_error(optical_record(c.code));
    EXPECT_EQ(e.to_string(), c.text);
    // A station or direction refusal goes out under "differential correction failed", while a time
    // failure has the shorter prefix tested above, so the two take different failure kinds.
    EXPECT_EQ(od_failure_message(e.to_od_failure()),
              std::string("differential correction failed: observation conversion failed: ") + c.text);
  }
}

// A direction that is not finite or leaves its range never reaches the
// debiasing lookup.
TEST(OpticalConversion, DirectionsAreRefusedWhereTheyEnter) {
  struct Case {
    double ra, dec;
    std::string text;
  };
  // Besides, one step beyond each bound (the smallest negative double reads
  // back as -0.000…05, 323 zeros after the point).
  const Case cases[] = {
      {kInputsNaN, 0.0, "observation 1: right ascension NaN degrees is not a finite angle in [0, 360)"},
      {kInputsInf, 0.0, "observation 1: right ascension inf degrees is not a finite angle in [0, 360)"},
      {-0.5, 0.0, "observation 1: right ascension -0.5 degrees is not a finite angle in [0, 360)"},
      {360.0, 0.0, "observation 1: right ascension 360 degrees is not a finite angle in [0, 360)"},
      {10.0, kInputsNaN, "observation 1: declination NaN degrees is not a finite angle in [-90, 90]"},
      {10.0, -kInputsInf, "observation 1: declination -inf degrees is not a finite angle in [-90, 90]"},
      {10.0, 90.0000001, "observation 1: declination 90.0000001 degrees is not a finite angle in [-90, 90]"},
      {std::nextafter(0.0, -1.0), 0.0,
       "observation 1: right ascension -0." + std::string(323, '0') + "5 degrees is not a finite angle in [0, 360)"},
      {10.0, std::nextafter(90.0, 91.0),
       "observation 1: declination 90.00000000000001 degrees is not a finite angle in [-90, 90]"},
      {10.0, std::nextafter(-90.0, -91.0),
       "observation 1: declination -90.00000000000001 degrees is not a finite angle in [-90, 90]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conversion_error(optical_record("F51", kInputsTime, c.ra, c.dec)).to_string(), c.text);
  }
  // The bounds themselves are accepted.
  const std::vector<OpticalObservation> edges{optical_record("F51", kInputsTime, 0.0, 90.0),
                                              optical_record("F51", kInputsTime, std::nextafter(360.0, 0.0), -90.0)};
  EXPECT_TRUE(convert_optical_observations(edges).has_value());
}

TEST(RadarConversion, MeasurementsIdentifiersAndLists) {
  using observations::RadarKind;
  // Two delays around one Doppler, so that a mistake in the order of the parallel lists made
  // further down would show.
  std::vector<RadarObservation> records{radar_record(RadarKind::Delay, 123.25, 2.0),
                                        radar_record(RadarKind::Doppler, -345.5, 0.5),
                                        radar_record(RadarKind::Delay, 99.5, 1.0)};
  // The designations test their precedence: the permanent one comes before the provisional one,
  // which comes before the tracklet's. Record 1 has the last two and uses "2024 AB"; record 2 has
  // the first two and uses "433".
  records[0].trk_sub = "K24A01B";
  records[1].prov_id = "2024 AB";
  records[1].trk_sub = "X1";
  records[1].com = false;
  records[1].rcv = "251";
  records[1].frq = 2380.0;
  records[2].perm_id = "433";
  records[2].prov_id = "2024 AB";
  records[2].com = true;
  auto working = radar_working_observations(records);
  ASSERT_TRUE(working.has_value()) << working.error().to_string();
  ASSERT_EQ(working->size(), 3u);
  const WorkingObservation& d = (*working)[0];
  EXPECT_EQ(d.kind, ObservationKind::RadarDelay);
  EXPECT_EQ(d.obs_id, "K24A01B_253_253_2024-03-01T10:00:00Z_delay");
  // The field order is transmitter, receiver, centre-of-mass flag, value, sigma, frequency. The
  // flag was not reported and defaults to true. The sigma 2.0 becomes 2.0e-6 and 8560 becomes
  // 8.56e9, while the measured value is left as it was.
  EXPECT_EQ(*d.radar, (observations::RadarMeasurement{"253", "253", true, 123.25, 2.0e-6, 8.56e9}));
  EXPECT_EQ(d.stn, "253");
  EXPECT_FALSE(d.photometry.has_value());
  EXPECT_FALSE(d.debias.has_value());
  const WorkingObservation& f = (*working)[1];
  EXPECT_EQ(f.kind, ObservationKind::RadarDoppler);
  EXPECT_EQ(f.obs_id, "2024 AB_253_251_2024-03-01T10:00:00Z_doppler");
  // A Doppler sigma is not scaled, in contrast to a delay sigma: 0.5 stays 0.5.
  EXPECT_EQ(*f.radar, (observations::RadarMeasurement{"253", "251", false, -345.5, 0.5, 2.38e9}));
  // The station of a radar observation is its receiver, here 251 and not the transmitter 253.
  // build_observers also places the echo at the receiver.
  EXPECT_EQ(f.stn, "251");
  EXPECT_EQ((*working)[2].obs_id, "433_253_253_2024-03-01T10:00:00Z_delay");
  // With no designation left, the identifier falls back to "radar".
  RadarObservation anonymous = records[0];
  anonymous.trk_sub.reset();
  EXPECT_EQ(radar_working_observation(anonymous, 0)->obs_id, "radar_253_253_2024-03-01T10:00:00Z_delay");

  // The lists are parallel, with index i describing the same echo in each of them. Delays are
  // coded 0 and Dopplers 1.
  auto inputs = fit::RadarInputs::from_radar_observations(*working);
  ASSERT_TRUE(inputs.has_value());
  EXPECT_EQ(inputs->observed, (std::vector<double>{123.25, -345.5, 99.5}));
  EXPECT_EQ(inputs->kinds, (std::vector<std::uint8_t>{0, 1, 0}));
  EXPECT_EQ(inputs->sigmas, (std::vector<double>{2.0e-6, 0.5, 1.0e-6}));
  ASSERT_EQ(inputs->requests.size(), 3u);
  EXPECT_EQ(inputs->requests[1], (fit::RadarRequest{"253", "251", f.epoch, 2.38e9}));
  // No radar observations is a valid input that gives empty lists, not an error.
  EXPECT_EQ(*fit::RadarInputs::from_radar_observations({}), fit::RadarInputs{});
  // A default observation is an optical one, which this function must refuse instead of reading a
  // radar measurement that is not there.
  WorkingObservation optical;
  const auto refused = fit::RadarInputs::from_radar_observations(std::span(&optical, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "ephemeris generation failed: RadarInputs::from_radar_observations received an optical observation");
}

TEST(RadarConversion, RefusalsNameTheRecord) {
  using observations::RadarKind;
  // The offender alone, first or last.
  struct At {
    std::size_t n, bad;
  };
  for (const At at : {At{1, 0}, At{3, 0}, At{3, 2}}) {
    // Alone, first and last are the positions where an index that is off by one or fixed at zero
    // would show.
    std::vector<RadarObservation> list(at.n, radar_record(RadarKind::Doppler, 1.0, 1.0));
    list[at.bad].trx = "";
    const auto refused = radar_working_observations(list);
    ASSERT_FALSE(refused.has_value()) << at.n << " " << at.bad;
    EXPECT_EQ(refused.error().to_string(), "radar observation " + std::to_string(at.bad) +
                                               ": transmitting station code \"\" is not 1 to 4 printable ASCII "
                                               "characters");
  }
  // Several faults are planted at once and then repaired one after another, so that each call
  // brings the next refusal to light. Record 2's bad time stays until the end.
  std::vector<RadarObservation> records(3, radar_record(RadarKind::Delay, 1.0, 1.0));
  records[2].obs_time = "yesterday";
  records[1].rcv = "25\xc3\xa9";  // the first refusal ends the call
  auto e = radar_working_observations(records);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().to_string(),
            "radar observation 1: receiving station code \"25\u00e9\" is not 1 to 4 printable ASCII characters");
  records[1].rcv = "253";
  records[1].trx = "25333";
  EXPECT_EQ(radar_working_observations(records).error().to_string(),
            "radar observation 1: transmitting station code \"25333\" is not 1 to 4 printable ASCII characters");
  records[1].trx = "253";
  // With record 1 repaired, the conversion gets as far as record 2. As for optical records, the
  // time failure quotes the text and gives no index.
  e = radar_working_observations(records);
  ASSERT_FALSE(e.has_value());
  const auto& time = std::get<ObservationInputError::Time>(e.error().kind);
  EXPECT_EQ(time.time_text, "yesterday");
  EXPECT_EQ(od_failure_message(e.error().to_od_failure()),
            "observation conversion failed: time conversion failed for 'yesterday': " + time.detail);
}

// The entries of the reference tables, as debias_reference.py makes them.
observations::DebiasEntry reference_entry(std::uint64_t cell, std::uint64_t column) {
  auto f = [](std::int64_t numerator, std::int64_t modulus, std::int64_t offset, double scale) {
    // The product is formed in double and narrowed once at the end; computing in float could round
    // differently from the reference.
    return static_cast<float>(static_cast<double>(numerator % modulus - offset) * scale);
  };
  const auto c = static_cast<std::int64_t>(cell), k = static_cast<std::int64_t>(column);
  return {f(c * 7 + k * 3, 41, 20, 0.013), f(c * 5 + k * 11, 37, 18, 0.011), f(c * 3 + k, 23, 11, 0.7),
          f(c * 13 + k * 5, 29, 14, 0.9)};
}

observations::DebiasTable reference_table(unsigned depth) {
  observations::DebiasTable table;
  table.nside = 1u << depth;
  table.catalog_codes = {'q', 'V'};  // UCAC4, Gaia2
  // A HEALPix grid has 12 · nside² cells, and nside is 2^depth: 192 cells at depth 2 and 12288 at
  // depth 5.
  const std::uint64_t cells = 12ull << (2 * depth);
  // Entries are stored cell by cell with the catalogue columns side by side, so the entry of a
  // cell and column is at cell · 2 + column, in the order of `catalog_codes`.
  for (std::uint64_t cell = 0; cell < cells; ++cell)
    for (std::uint64_t column = 0; column < 2; ++column) table.entries.push_back(reference_entry(cell, column));
  return table;
}

// The field order must match the rows of the included file, which initialise this struct by
// position. Angles are in radians, corrections in arcseconds.
struct DebiasCase {
  unsigned depth;
  int column;
  double ra, dec, mjd_tdb;
  double ra_after, dec_after, ra_correction, dec_correction;
  bool corrected;
};
constexpr DebiasCase kDebiasCases[] = {
#include "debias_cases.inc"
};

// The epoch is given directly in TDB, so the date in a case enters the correction without a change
// of time scale.
WorkingObservation working_at(double ra, double dec, double mjd_tdb, std::optional<std::string> catalogue) {
  WorkingObservation o;
  o.stn = "F51";
  o.epoch = time::Epoch::tdb(mjd_tdb);
  o.ra_rad = ra;
  o.dec_rad = dec;
  o.ast_cat = std::move(catalogue);
  return o;
}

TEST(StarCatalogueDebias, AgreesWithHealpyCellsAndNumPy) {
  for (unsigned depth : {2u, 5u}) {
    const observations::DebiasTable table = reference_table(depth);
    // The two lists are filled together and share an index, which lets the results be matched to
    // their cases after the observations are changed in place.
    std::vector<WorkingObservation> observations;
    std::vector<const DebiasCase*> cases;
    for (const DebiasCase& c : kDebiasCases) {
      if (c.depth != depth) continue;
      observations.push_back(working_at(c.ra, c.dec, c.mjd_tdb, c.column == 0 ? "UCAC4" : "Gaia2"));
      cases.push_back(&c);
    }
    // Guards against an included file with too few rows for a depth, where the comparisons below
    // would pass by not running.
    ASSERT_GT(cases.size(), 100u);
    apply_star_catalogue_debias(table, observations);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const DebiasCase& c = *cases[i];
      SCOPED_TRACE(::testing::Message() << "depth " << depth << " ra " << c.ra << " dec " << c.dec);
      // Within a few ulps: NumPy's cosine may differ from the C library's in the last bit.
      EXPECT_NEAR(observations[i].ra_rad, c.ra_after, 4e-15);
      // The angles are compared even for cases without a correction; the early exit below skips
      // just the details of the applied one.
      EXPECT_NEAR(observations[i].dec_rad, c.dec_after, 4e-16);
      ASSERT_EQ(observations[i].debias.has_value(), c.corrected);
      if (!c.corrected) continue;
      EXPECT_EQ(observations[i].debias->catalogue, c.column == 0 ? "UCAC4" : "Gaia2");
      EXPECT_NEAR(observations[i].debias->ra_arcsec, c.ra_correction, 1e-12);
      EXPECT_NEAR(observations[i].debias->dec_arcsec, c.dec_correction, 1e-12);
    }
  }
}

// The deepest tables the HEALPix lookup serves are applied; one level deeper
// is left alone. Each table holds its first cell only, where healpy puts the
// centre of nested pixel 0 (depths 28 and 29; 30 is past healpy's range too).
TEST(StarCatalogueDebias, TablesAtTheDeepestLevelsServed) {
  // The declinations are about (2/3) / 2^depth: 2.48e-9 at depth 28 and half of that at depth 29.
  // The row for depth 30 reuses the value of depth 29, since no lookup should take place.
  const struct {
    unsigned depth;
    double dec;
    bool applied;
  } cases[] = {{28, 2.4835267176115394e-09, true}, {29, 1.2417633588057697e-09, true}, {30, 1.2417633588057697e-09, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    observations::DebiasTable table;
    table.catalog_codes = {'q', 'V'};  // UCAC4, Gaia2
    table.nside = std::uint32_t{1} << c.depth;
    // One cell with two catalogue columns, where a full table would need 12 · nside² cells. The
    // lookup must therefore land in cell 0, as any other cell lies outside this list.
    table.entries = {{0.5f, 0.25f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}};
    std::vector<WorkingObservation> observations{working_at(0.7853981633974483, c.dec, 55000.0, "UCAC4")};
    apply_star_catalogue_debias(table, observations);
    ASSERT_EQ(observations[0].debias.has_value(), c.applied);
    if (!c.applied) continue;
    // Exact comparison works because 0.5 and 0.25 have exact binary forms and the entry's other
    // two fields are zero.
    EXPECT_EQ(observations[0].debias->ra_arcsec, 0.5);
    EXPECT_EQ(observations[0].debias->dec_arcsec, 0.25);
  }
}

TEST(StarCatalogueDebias, ObservationsLeftAlone) {
  observations::DebiasTable table = reference_table(2);
  // The lookup takes the angle from the pole, not the declination, hence π/2 − 0.7. The depth must
  // agree with that of the table, and the direction with the first observation below.
  const std::int64_t zero_cell = observations::healpix_nested_pixel(2, 1.5707963267948966 - 0.7, 0.3);
  // Two columns per cell, so the index is cell · 2 for the first catalogue, UCAC4.
  table.entries[static_cast<std::size_t>(zero_cell) * 2] = {0.0f, 0.0f, 0.0f, 0.0f};  // UCAC4 there
  std::vector<WorkingObservation> observations{
      working_at(0.3, 0.7, 55000.0, "UCAC4"),                  // an all-zero entry
      working_at(0.3, 0.2, 55000.0, std::nullopt),             // no catalogue
      working_at(0.3, 0.2, 55000.0, "ucac4"),                  // not a catalogue name
      working_at(0.3, 0.2, 55000.0, "Gaia3"),                  // not in the table
      working_at(0.3, 1.6, 55000.0, "UCAC4"),                  // beyond the pole
      working_at(0.3, kInputsNaN, 55000.0, "UCAC4"),
  };
  // Its catalogue name is in the table, so it is the radar kind that has to keep it from being
  // corrected.
  WorkingObservation echo;
  echo.kind = ObservationKind::RadarDelay;
  echo.ast_cat = "UCAC4";
  echo.radar = observations::RadarMeasurement{};
  observations.push_back(echo);
  const std::vector<WorkingObservation> before = observations;
  apply_star_catalogue_debias(table, observations);
  for (std::size_t i = 0; i < observations.size(); ++i) {
    // This is the row with the NaN declination. NaN is unequal to itself, so comparing the whole
    // observation would fail even though nothing changed.
    if (i == 5) {
      EXPECT_TRUE(std::isnan(observations[i].dec_rad));
      EXPECT_FALSE(observations[i].debias.has_value());
      continue;
    }
    EXPECT_EQ(observations[i], before[i]) << i;
  }
  // A table deeper than the HEALPix lookup serves, and one without columns.
  observations::DebiasTable deep;
  deep.nside = 1u << 30;
  deep.catalog_codes = {'q'};
  // The entries are nonzero, so a correction wrongly taken from this table would show in the
  // comparison at the end.
  deep.entries.assign(4, observations::DebiasEntry{1.0f, 1.0f, 0.0f, 0.0f});
  std::vector<WorkingObservation> one{working_at(0.3, 0.2, 55000.0, "UCAC4")};
  apply_star_catalogue_debias(deep, one);
  apply_star_catalogue_debias(observations::DebiasTable{}, one);
  // The same observation goes through both calls, and one comparison covers the two.
  EXPECT_EQ(one[0], working_at(0.3, 0.2, 55000.0, "UCAC4"));
}

const kernels::EphemerisData& sample_data() { return *forces::testing::sample_context().ephemeris(); }

WorkingObservation working_from(std::string stn, double mjd_tdb, std::string id) {
  WorkingObservation o = working_at(1.0, 0.2, mjd_tdb, std::nullopt);
  o.stn = std::move(stn);
  o.obs_id = std::move(id);
  return o;
}

// The three numbers are longitude, latitude and height for WGS84, and x, y, z in kilometres for
// ICRF_KM. An absent centre code is accepted for the latter, as the "icrf" case shows.
WorkingObservation with_site(WorkingObservation o, std::string sys, double p1, double p2, double p3,
                             std::optional<std::int32_t> ctr = std::nullopt) {
  o.site = observations::ObservationSite{p1, p2, p3, std::move(sys), ctr};
  return o;
}

// Meaningful only for two states at the same epoch and with the same origin, where the motion of
// the Earth cancels.
double separation_km(const coords::ObserverState& a, const coords::ObserverState& b) {
  return std::hypot(a.position[0] - b.position[0], a.position[1] - b.position[1], a.position[2] - b.position[2]) *
         kInputsAuKm;
}

TEST(Observers, AcceptedFailedAndStations) {
  const double t = 60000.25;
  std::vector<WorkingObservation> observations;
  // Five failures of one station at different epochs: each must be listed among the failed
  // observations, but the station just once.
  for (int k = 0; k < 5; ++k) observations.push_back(working_from("ZZZ", t + k, "unknown-" + std::to_string(k)));
  observations.push_back(working_from("500", t, "geocentre"));
  observations.push_back(working_from("247", t, "roving"));
  // F51 is given sites of its own here. The distances checked below are those of the sites, so a
  // site takes precedence over the station's registered place.
  observations.push_back(with_site(working_from("F51", t, "equator"), "WGS84", 0.0, 0.0, 0.0));
  observations.push_back(with_site(working_from("F51", t, "pole"), "WGS84", 40.0, 90.0, 0.0));
  observations.push_back(with_site(working_from("XYZ", t, "icrf"), "ICRF_KM", 1000.0, -2000.0, 3000.0));
  observations.push_back(with_site(working_from("XYZ", t, "ctr10"), "ICRF_KM", 1.0, 1.0, 1.0, 10));
  observations.push_back(with_site(working_from("XYZ", t, "frame"), "GEODETIC", 1.0, 1.0, 1.0));
  // Four characters pass the optical conversion, but the observer code is shorter, so this one is
  // refused here and fails as an observation, not as an object.
  observations.push_back(with_site(working_from("XYZW", t, "long"), "WGS84", 1.0, 1.0, 1.0));
  observations.push_back(with_site(working_from("XYZ", t, "nan"), "WGS84", 1.0, kInputsNaN, 1.0));
  WorkingObservation echo = working_from("253", t, "echo");
  echo.kind = ObservationKind::RadarDelay;
  // The transmitter is unknown and the echo is still accepted, since the observer is placed at the
  // receiver.
  echo.radar = observations::RadarMeasurement{"ZZZ", "807", true, 1.0, 1e-6, 8.56e9};
  observations.push_back(echo);
  echo.obs_id = "lost echo";
  // The list holds a copy of the first echo, so changing the receiver here affects the second one
  // alone.
  echo.radar->receiver = "QQQ";
  echo.stn = "QQQ";
  observations.push_back(echo);

  auto assigned = build_observers(observations, sample_data());
  ASSERT_TRUE(assigned.has_value()) << od_failure_message(assigned.error());
  std::vector<std::string> accepted;
  for (const auto& o : assigned->accepted) accepted.push_back(o.obs_id);
  // Input order is kept among the accepted, and `observers` runs parallel to it; the index-based
  // checks below depend on both.
  EXPECT_EQ(accepted, (std::vector<std::string>{"geocentre", "equator", "pole", "icrf", "echo"}));
  ASSERT_EQ(assigned->observers.size(), accepted.size());
  // Stations appear in the order of their first failure and without repeats. F51 is not among
  // them, as both of its observations were accepted.
  EXPECT_EQ(assigned->failed_stations, (std::vector<std::string>{"ZZZ", "247", "XYZ", "XYZW", "QQQ"}));
  std::vector<std::pair<std::string, std::string>> failed;
  for (const auto& [o, reason] : assigned->failed) failed.emplace_back(o.obs_id, reason.name());
  // Five unknown stations, the roving one, four bad sites and the lost echo make 11. Entries 6 to
  // 9 are the bad sites in input order.
  ASSERT_EQ(failed.size(), 11u);
  EXPECT_EQ(failed[0], (std::pair<std::string, std::string>{"unknown-0", "unsupported_observatory"}));
  EXPECT_EQ(failed[4].first, "unknown-4");
  EXPECT_EQ(failed[5], (std::pair<std::string, std::string>{"roving", "per_observation_site_required"}));
  EXPECT_EQ(failed[10], (std::pair<std::string, std::string>{"lost echo", "unsupported_observatory"}));
  auto detail = [&](std::size_t i) { return assigned->failed[i].second.detail; };
  EXPECT_EQ(detail(6), "ICRF_KM with ctr=10 (only ctr=399 supported)");
  EXPECT_EQ(detail(7), "unsupported coordinate system: GEODETIC");
  EXPECT_NE(detail(8).find("\"XYZW\" is 4 bytes long"), std::string::npos) << detail(8);
  EXPECT_EQ(detail(9), "WGS84 site position (1, NaN, 1) is not finite");

  // Closed forms about the geocentre: the WGS84 equator point lies a = 6378.137
  // km from it and the pole b = a sqrt(1 - e^2); the ICRF_KM offset is as given.
  const coords::ObserverState& geocentre = assigned->observers[0];
  EXPECT_NEAR(separation_km(assigned->observers[1], geocentre), 6378.137, 1e-6);
  // The long constant is e² of the WGS84 ellipsoid, which puts the pole at about 6356.752 km. The
  // longitude 40 given for the pole must not matter.
  const double polar_radius = 6378.137 * std::sqrt(1.0 - 0.0066943799901413165);
  EXPECT_NEAR(separation_km(assigned->observers[2], geocentre), polar_radius, 1e-6);
  const coords::ObserverState& icrf = assigned->observers[3];
  const double offset[3] = {1000.0, -2000.0, 3000.0};
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR((icrf.position[k] - geocentre.position[k]) * kInputsAuKm, offset[k], 1e-6);
    // An ICRF offset does not turn with the Earth, so the velocity is that of the geocentre with
    // no rotation added.
    EXPECT_NEAR(icrf.velocity[k], geocentre.velocity[k], 1e-15);
  }
  EXPECT_EQ(icrf.origin, coords::Origin::SolarSystemBarycenter);
  EXPECT_EQ(icrf.frame, coords::Frame::ICRF);
  // Index 9 is the "icrf" observation in the unsplit input; its epoch has to come through
  // unchanged.
  EXPECT_EQ(icrf.epoch, observations[9].epoch);
  // The echo is placed at its receiver, Cerro Tololo.
  const auto tololo = coords::observatory_state_at("807", observations[0].epoch, sample_data());
  ASSERT_TRUE(tololo.has_value());
  EXPECT_EQ(assigned->observers[4].position, tololo->position);
}

TEST(Observers, MissingEarthOrientationFailsTheObject) {
  // Loads the planetary ephemeris alone, so positions of the Earth are available but its
  // orientation is not.
  auto file = kernels::SPKSet::load_file(std::string(KORVANIS_SAMPLE_DATA_DIR) + "/de405.bsp");
  ASSERT_TRUE(file.has_value());
  const kernels::EphemerisData no_orientation(kernels::spk_set_absorb_file(std::move(*file)), kernels::GmTable());
  // The first site is given in inertial axes and needs no Earth rotation. The second is fixed to
  // the ground and cannot be placed without it.
  const std::vector<WorkingObservation> observations{
      with_site(working_from("XYZ", 60000.0, "a"), "ICRF_KM", 1.0, 1.0, 1.0),  // needs none
      with_site(working_from("XYZ", 60000.0, "b"), "WGS84", 10.0, 20.0, 30.0)};
  auto assigned = build_observers(observations, no_orientation);
  // One observation lacking Earth orientation ends the whole call, even though the other could
  // have been accepted. This differs from the unknown stations above, which are set aside one by
  // one.
  ASSERT_FALSE(assigned.has_value());
  EXPECT_EQ(assigned.error().status(), 4);
  EXPECT_NE(od_failure_message(assigned.error()).find("loaded: none"), std::string::npos);
  // The first observation passes by itself, which shows that the failure came from the second.
  auto first = build_observers(std::span(observations).first(1), no_orientation);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->accepted.size(), 1u);
}

// The epoch serves as a tag by which an observer can be recognised after sorting.
coords::ObserverState observer_at_epoch(double mjd) {
  coords::ObserverState s;
  s.epoch = time::Epoch::tdb(mjd);
  return s;
}

TEST(EpochOrder, ObservationsAndObserversMoveTogether) {
  // Reversed, with a UTC epoch among TDB ones and two equal epochs.
  const time::Epoch utc = *time::Epoch::from_iso_utc("2023-02-25T00:00:00Z");  // MJD 60000 UTC
  std::vector<WorkingObservation> observations{working_from("F51", 60003.0, "d"), working_from("F51", 60001.0, "b1"),
                                               working_from("F51", 60001.0, "b2"), working_from("F51", 60000.0, "a")};
  observations[3].epoch = utc;
  // The observer of "b2" is tagged 60001.5, unlike its observation's 60001.0, so that it can be
  // told apart from the observer of "b1" after the sort.
  std::vector<coords::ObserverState> observers{observer_at_epoch(60003.0), observer_at_epoch(60001.0),
                                               observer_at_epoch(60001.5), observer_at_epoch(60000.0)};
  sort_by_epoch_with_observers(observations, observers);
  std::vector<std::string> ids;
  for (const auto& o : observations) ids.push_back(o.obs_id);
  // "b1" and "b2" have equal epochs and must keep their input order, so the sort has to be stable.
  // The UTC epoch is about 69 seconds later in TDB, still well before 60001.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b1", "b2", "d"}));
  EXPECT_EQ(observers[0].epoch.mjd, 60000.0);
  EXPECT_EQ(observers[2].epoch.mjd, 60001.5);
  EXPECT_EQ(observers[3].epoch.mjd, 60003.0);
  const auto sorted = observations;
  const auto sorted_observers = observers;
  // Sorting input that is already in order must leave it as it is.
  sort_by_epoch_with_observers(observations, observers);
  EXPECT_EQ(observations, sorted);
  EXPECT_EQ(observers.size(), sorted_observers.size());

  // Lists of unequal length cannot be paired, which is treated as a fault of the caller and
  // thrown, not returned.
  observers.pop_back();
  EXPECT_THROW(sort_by_epoch_with_observers(observations, observers), InternalFault);
  // Restores the length, so that the next throw can come from the NaN epoch alone. NaN has no
  // place in an ordering and would break the comparison a sort relies on.
  observers.push_back(observer_at_epoch(0.0));
  observations[1].epoch = time::Epoch::tdb(kInputsNaN);
  EXPECT_THROW(sort_by_epoch_with_observers(observations, observers), InternalFault);
}

TEST(DuplicateIdentifiers, ListedInOrderOfSecondOccurrence) {
  std::vector<WorkingObservation> observations;
  // "a" repeats at index 2 and "b" at index 4, which gives the order "a, b". The third "a" at
  // index 5 must not list it again.
  for (const char* id : {"a", "b", "a", "c", "b", "a", "d"}) observations.push_back(working_from("F51", 60000.0, id));
  const auto failure = check_duplicate_obs_ids(observations);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(od_failure_message(*failure), "duplicate obs_ids: a, b");
  EXPECT_EQ(failure->status(), 7);
  EXPECT_FALSE(check_duplicate_obs_ids({}).has_value());
}

}  // namespace
}  // namespace korvanis::od

// The C orbit-determination configuration into the engine's: a zero-filled
// record is a usable configuration, "not set" fields keep their defaults, and
// every refusal names its field, in the order the record is applied.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "capi/od_config.h"
#include "ephemerides/request.h"
#include "observations/debias.h"
#include "korvanis.h"
#include "observations/photometry_settings.h"

namespace korvanis::capi {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();

// Clears the whole struct, padding included, so pointers are null, counts 0 and numbers 0.0, as a
// C caller's memset would leave them. It returns by value, so a case can spoil its own record
// without touching the next one's.
COdConfig zero() {
  COdConfig c;
  std::memset(&c, 0, sizeof c);
  return c;
}

// `code` holds the field's four bytes (a shorter literal is NUL-padded).
template <std::size_t N>
COdWeightingLayer rule(const char (&code)[N]) {
  static_assert(N == 4 || N == 5);
  COdWeightingLayer l{};
  l.kind = KORVANIS_WEIGHTING_LAYER_OBSERVATORY_RULE;
  // From "F51" this takes the three characters and the NUL. From "F51X" it takes the four
  // characters and leaves the terminator behind, so the field has no NUL at all, which the refusal
  // of an over-long code relies on.
  std::memcpy(l.obs_code, code, 4);
  l.sigma_ra_arcsec = l.sigma_dec_arcsec = 0.5;
  l.start_epoch_mjd_tdb = kNotANumber;
  l.end_epoch_mjd_tdb = 60000.0;
  l.scale = 1.0;
  return l;
}

COdWeightingLayer nightly(double gap) {
  COdWeightingLayer l{};
  l.kind = KORVANIS_WEIGHTING_LAYER_NIGHTLY_DEWEIGHTING;
  l.start_epoch_mjd_tdb = kNotANumber;
  l.end_epoch_mjd_tdb = kInfinity;
  l.max_gap_days = gap;
  return l;
}

TEST(OdConfigFromC, ZeroFilledRecordConverts) {
  const auto c = od_config_from_c(zero());
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->force_model, forces::ForceModelTier::Approximate);
  EXPECT_FALSE(c->weighting_enabled);
  EXPECT_EQ(c->debias_table, nullptr);
  EXPECT_TRUE(c->excluded_perturbers.empty());
  EXPECT_FALSE(c->origin.has_value());
  EXPECT_EQ(c->output_epoch.mode, fit::OutputEpochMode::MidArc);
  EXPECT_FALSE(c->solve_for.is_auto);  // state only
  EXPECT_EQ(c->max_passes, 0u);        // no rejection
  EXPECT_EQ(c->photometry, nullptr);
  EXPECT_EQ(c->output_representation, coords::Representation::Cartesian);
  EXPECT_EQ(c->epsilon, 1e-9);
  EXPECT_EQ(c->max_light_time_iterations, 3u);
  EXPECT_EQ(c->max_iterations, 100u);
  EXPECT_EQ(c->convergence_tol, 1e-5);
  // The expected settings start from the engine's own defaults instead of a list of numbers, and
  // the comparison covers the whole struct. A zero field copied through as a literal 0, where the
  // default differs, would break the equality.
  iod::IodSettings iod;
  iod.coorbital_enabled = false;  // the zero byte switches the test off
  EXPECT_EQ(c->iod, iod);         // every other IOD setting at its default
}

// The tolerance takes the propagation requests' domain, (0, 1e-3]: what lies
// within it is used as given, what is not positive takes the default, and a
// looser one is refused (it would step over encounters, not tune the fit).
TEST(OdConfigFromC, ToleranceWithinThePropagationDomain) {
  // The first element spells out std::pair because a braced list has no type of its own to deduce;
  // the others take theirs from it. 1e-3 is the inclusive upper bound, and 0, -1 and NaN all fail
  // a test for being above 0, so they end at 1e-9.
  for (const auto& [given, used] :
       {std::pair{1e-3, 1e-3}, {1e-12, 1e-12}, {0.0, 1e-9}, {-1.0, 1e-9}, {kNotANumber, 1e-9}}) {
    COdConfig r = zero();
    r.epsilon = given;
    const auto c = od_config_from_c(r);
    ASSERT_TRUE(c.has_value()) << given << ": " << c.error();
    EXPECT_EQ(c->epsilon, used) << given;
  }
  // 0.0010000000000000002 is the next double above 0.001 (the spacing there is about 2.2e-19), so
  // the bound has no slack. The message must print the digits needed to tell it from 0.001, or it
  // would say that 0.001 itself is not usable.
  for (const auto& [given, text] :
       {std::pair<double, const char*>{1.0, "epsilon: tolerance 1 is not usable: it must lie in (0, 0.001]"},
        {0.0010000000000000002,
         "epsilon: tolerance 0.0010000000000000002 is not usable: it must lie in (0, 0.001]"}}) {
    COdConfig r = zero();
    r.epsilon = given;
    const auto c = od_config_from_c(r);
    ASSERT_FALSE(c.has_value()) << given;
    EXPECT_EQ(c.error(), text);
  }
}

// The cap is the engine's own: a count the determination accepts is one the
// light-time solutions take.
TEST(OdConfigFromC, LightTimeIterationsCappedWhereTheEngineCapsThem) {
  COdConfig r = zero();
  r.max_light_time_iterations = ephemerides::kMaxLightTimeIterations;
  const auto at_cap = od_config_from_c(r);
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error();
  EXPECT_EQ(at_cap->max_light_time_iterations, 1000u);
  r.max_light_time_iterations = ephemerides::kMaxLightTimeIterations + 1;
  EXPECT_EQ(od_config_from_c(r).error(), "max_light_time_iterations = 1001 exceeds the limit of 1000");
}

TEST(OdConfigFromC, FieldsSetAndDefaultsKept) {
  COdConfig r = zero();
  r.force_model = 2;
  r.weighting.enabled = 1;
  r.weighting.default_sigma_arcsec = 0.5;
  // The record holds just a pointer and a count, so this array, like the excluded ids below, has
  // to outlive the conversion. With no preset chosen these two are the whole chain, and the
  // converted layers must be exactly two, in this order.
  COdWeightingLayer layers[2] = {rule("F51"), nightly(0.5)};
  r.weighting.additional_layers = layers;
  r.weighting.n_additional_layers = 2;
  const int32_t excluded[2] = {399, 2000433};
  r.excluded_perturbers = excluded;
  r.n_excluded_perturbers = 2;
  // Not the same as 0: a negative gap leaves the engine's setting empty, whereas the zero of an
  // untouched record keeps the default, as ZeroFilledRecordConverts expects.
  r.iod.opposition_gap_days = -1.0;
  r.output_epoch.mode = 2;
  r.output_epoch.mjd_tdb = 60100.5;
  r.solve_for = 3;
  r.solve_for_flags.marsden = 1;
  r.solve_for_flags.dt = 2;
  r.rejection.enabled = 1;
  r.rejection.kind = KORVANIS_REJECTION_KIND_ADAPTIVE;
  // A lambda that is not positive falls back to 1.0, and the chi2_base left at 0 becomes 9.21.
  // Likewise the zero pass count becomes 4 once rejection is enabled, though the same zero means
  // no passes in a record with rejection off.
  r.rejection.lambda = -1.0;
  r.has_photometry = 1;
  r.photometry.model = 3;
  const auto c = od_config_from_c(r);
  ASSERT_TRUE(c.has_value()) << c.error();
  ASSERT_NE(c->weighting, nullptr);
  EXPECT_EQ(c->weighting->default_sigma_arcsec, 0.5);
  ASSERT_EQ(c->weighting->layers.size(), 2u);
  const auto& first = std::get<observations::ObservatoryRule>(c->weighting->layers[0]);
  EXPECT_EQ(first.obs_code, "F51");
  EXPECT_FALSE(first.start_epoch_mjd_tdb.has_value());
  EXPECT_TRUE(first.end_epoch_mjd_tdb.has_value());
  EXPECT_EQ(c->excluded_perturbers.size(), 2u);
  EXPECT_FALSE(c->iod.opposition_gap_days.has_value());
  EXPECT_EQ(c->output_epoch.mode, fit::OutputEpochMode::Explicit);
  EXPECT_EQ(c->output_epoch.explicit_mjd_tdb, 60100.5);
  EXPECT_EQ(c->solve_for.marsden(), fit::Disposition::Solved);
  EXPECT_EQ(c->solve_for.dt(), fit::Disposition::Considered);
  EXPECT_EQ(c->rejection.adaptive.lambda, 1.0);
  EXPECT_EQ(c->rejection.adaptive.chi2_base, 9.21);
  EXPECT_EQ(c->max_passes, 4u);
  ASSERT_NE(c->photometry, nullptr);
  EXPECT_EQ(c->photometry->model, observations::PhotometryModelChoice::HG12);
  EXPECT_EQ(c->photometry->huber_k, 1.5);
}

// The station-bias flag becomes one RA/Dec model over every station: the
// record's prior sigma when above 0 (else 0.3"), its minimum count when not 0
// (else 5); without the flag the two fields are not read.
TEST(OdConfigFromC, StationBiasFlagBecomesOneRaDecModel) {
  struct Case {
    std::uint8_t flag;
    double sigma;
    std::uint64_t min_obs;
    double want_sigma;
    std::uint64_t want_min;
  };
  // The third row mixes the two readings: sigma -1 gives 0.3 while the count of 1 is kept, so each
  // field falls back alone. A flag of 7 acts as 1 does. The last row gives good values under a
  // flag of 0, and its expected numbers are not looked at.
  const std::vector<Case> cases = {{1, 0.5, 3, 0.5, 3},   {1, 0.0, 0, 0.3, 5},        {1, -1.0, 1, 0.3, 1},
                                   {7, 2.0, 9, 2.0, 9},   {1, kNotANumber, 0, 0.3, 5}, {0, 0.5, 3, 0.0, 0}};
  for (const Case& k : cases) {
    COdConfig r = zero();
    r.fit_station_biases = k.flag;
    r.station_radec.sigma_prior_arcsec = k.sigma;
    r.station_radec.min_obs_per_station = k.min_obs;
    const auto c = od_config_from_c(r);
    ASSERT_TRUE(c.has_value()) << c.error();
    if (k.flag == 0) {
      EXPECT_TRUE(c->fit_station_biases.empty());
      continue;
    }
    ASSERT_EQ(c->fit_station_biases.size(), 1u) << k.sigma;
    const auto* radec = std::get_if<fit::StationRaDecConfig>(&c->fit_station_biases[0]);
    ASSERT_NE(radec, nullptr);
    EXPECT_EQ(radec->filter.kind, fit::StationFilter::Kind::All);
    EXPECT_TRUE(radec->sigma_overrides_arcsec.empty());
    EXPECT_EQ(radec->default_sigma_arcsec, k.want_sigma) << k.sigma;
    EXPECT_EQ(radec->min_observations, k.want_min) << k.min_obs;
  }
}

// A valid table of NSIDE 1: twelve tiles of six catalogues, every value `v`.
std::string debias_table(double v) {
  // NSIDE 1 splits the sky into 12 x 1 x 1 = 12 tiles, one line each, and 24 numbers a line make
  // four per catalogue. std::to_string writes six decimals, so the 0.5 and 0.25 used below come
  // through as 0.500000 and 0.250000, which a float holds exactly and the tests can compare with
  // EXPECT_EQ.
  std::string text = "! NSIDE=1\n! A B C D E F\n";
  for (int tile = 0; tile < 12; ++tile) {
    for (int k = 0; k < 24; ++k) text += std::to_string(v) + (k == 23 ? "\n" : " ");
  }
  return text;
}

// Any byte but 0 switches on; every printable ASCII character may stand in a
// station code.
TEST(OdConfigFromC, SwitchesAndCodesAtTheirEdges) {
  // -1 catches a switch read as "above 0" or "equal to 1"; for the unsigned flag the cast turns it
  // into 255. The value 0 in the same list checks the off side with the same three fields.
  for (const std::int8_t value : {std::int8_t{1}, std::int8_t{-1}, std::int8_t{7}, std::int8_t{0}}) {
    COdConfig r = zero();
    r.allow_arc_truncation = value;
    r.coorbital_enabled = value;
    r.allow_unbracketed_maneuvers = static_cast<std::uint8_t>(value);
    const auto c = od_config_from_c(r);
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_EQ(c->allow_arc_truncation, value != 0) << int{value};
    EXPECT_EQ(c->iod.coorbital_enabled, value != 0) << int{value};
    EXPECT_EQ(c->allow_unbracketed_maneuvers, value != 0) << int{value};
  }
  static COdWeightingLayer edges[2] = {rule("!5~"), rule("F51")};
  COdConfig r = zero();
  r.weighting.enabled = 1;
  r.weighting.additional_layers = edges;
  r.weighting.n_additional_layers = 2;
  const auto c = od_config_from_c(r);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(std::get<observations::ObservatoryRule>(c->weighting->layers[0]).obs_code, "!5~");
}

TEST(OdConfigFromC, PresetPoliciesGiveWayToTheRecords) {
  // Under one and the same preset, 0 is a policy of its own (DefaultOnly) and not a request for
  // Floor, which 1 and -1 both give. The layer count is 31 in each turn, so the policy does not
  // change how many rules the preset brings.
  for (const auto& [policy, want] : {std::pair{0, observations::SigmaPolicy::DefaultOnly},
                                     {1, observations::SigmaPolicy::Floor},
                                     {-1, observations::SigmaPolicy::Floor}}) {
    COdConfig r = zero();
    r.weighting.enabled = 1;
    r.weighting.preset = KORVANIS_WEIGHTING_PRESET_VFCC2017;
    r.weighting.sigma_policy = policy;
    const auto c = od_config_from_c(r);
    ASSERT_TRUE(c.has_value()) << c.error();
    ASSERT_NE(c->weighting, nullptr);
    EXPECT_EQ(c->weighting->sigma_policy, want) << policy;
    EXPECT_EQ(c->weighting->layers.size(), 31u);
    EXPECT_EQ(c->weighting->rule_source.kind, observations::RuleSource::Kind::BuiltIn);
  }
}

// Debiasing asked for runs with a table or not at all: the default table,
// missing or broken, refuses the configuration as a named one does.
TEST(OdConfigFromC, DebiasingNeedsItsTable) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("korvanis_od_config_default_debias_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const char* saved = std::getenv("KORVANIS_DATA_DIR");
  // getenv returns a pointer into the environment, whose text may change with setenv, so the value
  // is copied first. Afterwards saved is just compared with null, to tell a variable that was
  // unset from one that was empty.
  const std::string restore = saved ? saved : "";
  ::setenv("KORVANIS_DATA_DIR", dir.c_str(), 1);
  COdConfig r = zero();
  r.debiasing.enabled = 1;
  const auto missing = od_config_from_c(r);
  ASSERT_FALSE(missing.has_value());
  // rfind with position 0 finds the text at the very start or not at all, so this is a prefix
  // check. What follows the path is the reason for the failed read, and its wording is left open.
  EXPECT_EQ(missing.error().rfind("failed to load the default debiasing table: debiasing I/O error: " +
                                      (dir / "bias.dat").string() + ": ",
                                  0),
            0u)
      << missing.error();
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the conversion opens it. The line "1 2 3" comes where the catalogue codes should be,
  // hence the text expected below.
  std::ofstream(dir / "bias.dat") << "! NSIDE=64\n1 2 3\n";
  const auto corrupt = od_config_from_c(r);
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_EQ(corrupt.error(),
            "failed to load the default debiasing table: invalid debiasing table: data line before catalog codes "
            "header");
  // The high resolution reads its own file from the same directory.
  std::ofstream(dir / "bias_hires.dat") << debias_table(0.5);
  // bias.dat is still the broken file here, so a successful conversion shows that it was not used.
  // The two tables hold 0.5 and 0.25 to tell which file an entry came from.
  r.debiasing.resolution = 1;
  const auto hires = od_config_from_c(r);
  ASSERT_TRUE(hires.has_value()) << hires.error();
  ASSERT_NE(hires->debias_table, nullptr);
  EXPECT_EQ(hires->debias_table->entries.front().ra_bias_arcsec, 0.5f);
  std::ofstream(dir / "bias.dat") << debias_table(0.25);
  r.debiasing.resolution = 0;
  const auto standard = od_config_from_c(r);
  ASSERT_TRUE(standard.has_value()) << standard.error();
  ASSERT_NE(standard->debias_table, nullptr);
  EXPECT_EQ(standard->debias_table->entries.front().ra_bias_arcsec, 0.25f);
  // So does a named path: the resolution's file beside it.
  std::filesystem::remove(dir / "bias.dat");
  // No file called table is created: just the path's directory matters, together with the
  // resolution. The string is kept in a variable because the record borrows its characters until
  // the conversion is done.
  const std::string path = (dir / "table").string();
  r.debiasing.bias_dat_path = path.c_str();
  r.debiasing.resolution = 1;
  const auto named = od_config_from_c(r);
  ASSERT_TRUE(named.has_value()) << named.error();
  EXPECT_EQ(named->debias_table->entries.front().ra_bias_arcsec, 0.5f);
  // The environment belongs to the whole process, so later tests would look for their tables in
  // the deleted directory if the variable kept its value.
  if (saved) {
    ::setenv("KORVANIS_DATA_DIR", restore.c_str(), 1);
  } else {
    ::unsetenv("KORVANIS_DATA_DIR");
  }
  std::filesystem::remove_all(dir);
}

TEST(OdConfigFromC, DebiasingReadsTheResolutionsFileBesideThePath) {
  const auto dir = std::filesystem::temp_directory_path() / "korvanis_od_config_debias";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "bias_hires.dat") << "not a table\n";
  COdConfig r = zero();
  r.debiasing.enabled = 1;
  r.debiasing.resolution = 1;
  const std::string path = (dir / "any_name.txt").string();
  r.debiasing.bias_dat_path = path.c_str();
  const auto c = od_config_from_c(r);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().rfind("failed to load debiasing table from " + path + ": ", 0), 0u) << c.error();
  std::filesystem::remove_all(dir);
}

TEST(OdConfigFromC, RefusalsNameTheirField) {
  static COdWeightingLayer two_nightly[2] = {nightly(0.5), nightly(0.5)};
  // The literal is split because "\01" would be read as one octal escape. As written the bytes are
  // F, 5, NUL, 1, so a character follows the terminator inside the field.
  static COdWeightingLayer late_nul[1] = {rule("F5\0" "1")};
  static COdWeightingLayer blank[1] = {rule("F 1")};
  static COdWeightingLayer four[1] = {rule("F51X")};
  static COdWeightingLayer dated_nightly[1] = {nightly(0.5)};
  dated_nightly[0].end_epoch_mjd_tdb = 60000.0;
  static COdWeightingLayer no_gap[1] = {nightly(0.0)};
  // In NAIF's numbering 3 is the Earth-Moon barycentre, not a body. The array is static so that
  // the lambda in the table can name it without a capture.
  static const int32_t barycentre_3[1] = {3};
  const auto layers = [](COdWeightingLayer* l, std::size_t n) {
    return [l, n](COdConfig& c) {
      c.weighting.enabled = 1;
      c.weighting.additional_layers = l;
      c.weighting.n_additional_layers = n;
    };
  };
  struct Case {
    std::function<void(COdConfig&)> set;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](auto& c) { c.force_model = 7; }, "unknown force model tier: 7"},
      {[](auto& c) { c.epsilon = kInfinity; }, "epsilon must be finite, got inf"},
      {[](auto& c) { c.max_light_time_iterations = 1001; },
       "max_light_time_iterations = 1001 exceeds the limit of 1000"},
      {[](auto& c) { c.num_threads = 1u << 20; }, "num_threads = 1048576 exceeds the limit of 1024"},
      {[](auto& c) {
         c.weighting.enabled = 1;
         c.weighting.default_sigma_arcsec = -0.1;
       },
       "weighting default_sigma_arcsec must be finite and >= 0 (0.0 means \"unset\", resolving to 1.0 arcsec); got -0.1"},
      {[](auto& c) {
         c.weighting.enabled = 1;
         c.weighting.default_sigma_arcsec = kInfinity;
       },
       "weighting default_sigma_arcsec must be finite (0.0 means \"unset\", resolving to 1.0 arcsec); got inf"},
      {[](auto& c) {
         c.weighting.enabled = 1;
         c.weighting.preset = 3;
       },
       "unsupported weighting.preset = 3 (expected NONE = 0 / VFCC2017 = 1 / NEODYS = 2)"},
      {layers(two_nightly, 2),
       "weighting layer chain contains 2 NIGHTLY_DEWEIGHTING layers; each additional pass compounds the per-night "
       "1/sqrt(N) de-weighting multiplicatively — include exactly one"},
      {layers(late_nul, 1),
       "weighting.additional_layers[0]: obs_code has non-zero bytes after the NUL terminator (\"F5\\01\"); pack the "
       "code left-aligned and NUL-pad"},
      {layers(blank, 1),
       "weighting.additional_layers[0]: obs_code \"F 1\" must be printable ASCII with no whitespace — MPC station "
       "matching is exact and case-sensitive"},
      {layers(four, 1),
       "weighting.additional_layers[0]: obs_code is longer than 3 bytes (its fourth byte is not NUL); station codes "
       "are 3 bytes"},
      {layers(dated_nightly, 1),
       "weighting.additional_layers[0]: NIGHTLY_DEWEIGHTING does not support a time range (start/end_epoch_mjd_tdb "
       "are not read); set them to NaN or 0.0"},
      {layers(no_gap, 1),
       "weighting.additional_layers[0]: NIGHTLY_DEWEIGHTING max_gap_days must be finite and > 0 (days), got 0; the "
       "production default is 0.5"},
      {[](auto& c) {
         c.debiasing.enabled = 1;
         c.debiasing.table_id = 2;
       },
       "unsupported debiasing.table_id = 2 (expected EFCC2020 = 0)"},
      {[](auto& c) {
         c.excluded_perturbers = barycentre_3;
         c.n_excluded_perturbers = 1;
       },
       "unknown NAIF id in excluded_perturbers: 3"},
      {[](auto& c) { c.iod.max_triplet_attempts = -1; }, "iod.max_triplet_attempts must not be negative, got -1"},
      {[](auto& c) { c.origin.policy = 2; }, "unknown origin.policy: 2"},
      {[](auto& c) { c.output_epoch.mode = 4; }, "unknown output_epoch.mode: 4"},
      {[](auto& c) {
         c.output_epoch.mode = 2;
         c.output_epoch.mjd_tdb = kNotANumber;
       },
       "output_epoch.mjd_tdb must be finite with the explicit mode, got NaN"},
      {[](auto& c) { c.max_iterations = -5; }, "max_iterations must not be negative, got -5"},
      {[](auto& c) { c.convergence_tol = -kInfinity; }, "convergence_tol must be finite, got -inf"},
      {[](auto& c) { c.convergence_tol = kNotANumber; }, "convergence_tol must be finite, got NaN"},
      {[](auto& c) { c.convergence_tol = -1.0; }, "convergence_tol must not be negative, got -1"},
      {[](auto& c) {
         // The flags are given under solve_for 3, as in the accepted record of
         // FieldsSetAndDefaultsKept; a dt of 3 is one past the last legal disposition, 2.
         c.solve_for = 3;
         c.solve_for_flags.dt = 3;
       },
       "solve_for_flags.dt = 3 is not a parameter disposition; the legal values are 0 (fixed), 1 (solved) and 2 "
       "(considered)"},
      {[](auto& c) {
         c.has_photometry = 1;
         c.photometry.model = 5;
       },
       "unknown photometry model code: 5"},
      {[](auto& c) {
         c.rejection.enabled = 1;
         c.rejection.kind = KORVANIS_REJECTION_KIND_CMC2003;
         // chi2_rec stays 0 and takes its default of 7 before the two limits are compared, so a
         // chi2_rej of 5 lies below it and is refused, though the caller set just one of the pair.
         c.rejection.chi2_rej = 5.0;
       },
       "CMC2003 config: chi2_rec (7) must be strictly less than chi2_rej (5) for hysteresis"},
      {[](auto& c) {
         c.rejection.enabled = 1;
         c.rejection.max_passes = -2;
       },
       "rejection.max_passes must not be negative, got -2"},
      {[](auto& c) { c.output_representation = 4; }, "unknown output_representation code: 4"},
  };
  // Each case changes a fresh zero record, which converts by itself, so the refusal comes from the
  // change made by set. The whole text is compared, so rewording a message means changing it here
  // too.
  for (const Case& c : cases) {
    COdConfig r = zero();
    c.set(r);
    const auto converted = od_config_from_c(r);
    ASSERT_FALSE(converted.has_value()) << c.error;
    EXPECT_EQ(converted.error(), c.error);
  }
}

}  // namespace
}  // namespace korvanis::capi

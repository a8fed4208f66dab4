/*
 * Pins the code and the exact wording of context errors, whether they are built directly or
 * converted from a lower layer. Most tests are tables whose rows hold an error, the expected code
 * and the expected text, and a loop compares each row. Loader errors pass through
 * context_error_from_load_error and data-directory errors through context_error_from_data_error,
 * after which the result is judged in the same way as a directly built error. Paths and file names
 * in the rows are only text; no kernel is opened. A change of wording, number format or variant
 * order in the error types has to be matched here.
 */
#include "data/context_error.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

namespace korvanis::data {
namespace {

using kernels::EarthRole;
using kernels::MjdWindow;
using Code = ContextError::Code;

// Tail shared by the coverage rows. It begins with the full stop that ends the sentence before it,
// so rows append it straight after the required window.
const std::string kAllThree =
    ". All three Earth kernels are required — historical (earth_620120_*.bpc), high-precision "
    "(earth_latest_high_prec.bpc), and long-term predict (earth_*_predict.bpc)";

// Rows that share a variant exist to reach different branches of its text: a window present or
// absent, a serving epoch present or absent, and each of the three Earth roles.
TEST(ContextError, EveryVariantHasItsCodeAndText) {
  struct Case {
    ContextError error;
    Code code;
    std::string text;
  };
  // The system's own message is used to build the expected text, since its wording depends on the
  // platform.
  const std::error_code enoent = std::make_error_code(std::errc::no_such_file_or_directory);
  // Several rows fix number formats. The overlap distance 0.00012345 prints as 0.000 and the speed
  // 0.0105 as 0.011, both with three decimals. Sigma values drop trailing zeros, so 2.5 stays 2.5
  // and 3.0 becomes 3. Window bounds take one decimal, and 37700.25, an exact tie in binary,
  // rounds to the even digit and gives 37700.2. The serving epoch takes five decimals,
  // 60000.25000. An empty list of missing files still prints the prefix with nothing after it.
  const Case cases[] = {
      {ContextError::Transform{coords::TransformError(
           coords::TransformError::UnsupportedFrameRotation{coords::Frame::ICRF, coords::Frame::Galactic})},
       Code::Transform, "Transform error: Unsupported frame rotation: ICRF → Galactic"},
      {ContextError::io(enoent), Code::Io, "I/O error: " + enoent.message()},
      {ContextError::io_other("download cancelled"), Code::Io, "I/O error: download cancelled"},
      {ContextError::Daf{kernels::DafError::invalid_format("bad LOCIDW")}, Code::Daf,
       "DAF error: Invalid Format: bad LOCIDW"},
      {ContextError::Tpc{kernels::TpcError{kernels::TpcError::InvalidHeader{"KPL/FK"}}}, Code::Tpc,
       "TPC error: TPC invalid header: expected KPL/PCK, got KPL/FK"},
      {ContextError::malformed("observatory code registry: x"), Code::MalformedData,
       "Malformed data: observatory code registry: x"},
      {ContextError::MissingDataFiles{{"bias.dat", "de440.bsp"}}, Code::MissingDataFiles,
       "Missing data files: bias.dat, de440.bsp"},
      {ContextError::MissingDataFiles{{}}, Code::MissingDataFiles, "Missing data files: "},
      {ContextError::DownloadFailed{"GET https://x: 404"}, Code::DownloadFailed,
       "Data download failed: GET https://x: 404"},
      {ContextError::DataUnavailable{"no radar data"}, Code::DataUnavailable, "Data unavailable: no radar data"},
      {ContextError::EphemerisOverlap{"2024 YR4", "Earth", 0.00012345, 0.0105}, Code::EphemerisOverlap,
       "Ephemeris overlap: orbit 2024 YR4 starts 0.000 AU / 0.011 AU/day from Earth, its own perturber, so the "
       "default SubstituteSpk policy returned SPK samples without integrating — there is no STM and no sensitivity "
       "chain, and this entry point computes only differential quantities. Re-run through propagate() with "
       "ephemeris_overlap_policy: ExcludeAndIntegrate"},
      {ContextError::invalid_argument("bad tier"), Code::InvalidArgument, "Invalid argument: bad tier"},
      {ContextError::Propagation{"System build error: x"}, Code::Propagation,
       "Propagation error: System build error: x"},
      {ContextError::SystemBuild{"no GM for Sun"}, Code::SystemBuild, "System build error: no GM for Sun"},
      {ContextError::AutoSigmaFallback{2.5, 16}, Code::AutoSigmaFallback,
       "Unrepresentable Auto sigma-point fallback: pelmondrie n_sigma=2.5, samples_per_plane=16 differ from "
       "korvanis-core defaults (n_sigma=1.0, samples_per_plane=8) and are not exposed at this surface"},
      {ContextError::AutoSigmaFallback{3.0, 8}, Code::AutoSigmaFallback,
       "Unrepresentable Auto sigma-point fallback: pelmondrie n_sigma=3, samples_per_plane=8 differ from "
       "korvanis-core defaults (n_sigma=1.0, samples_per_plane=8) and are not exposed at this surface"},
      {ContextError::EarthOrientationCoverage{MjdWindow{37696.5, 97100.0}, std::nullopt, 37696.0, 97200.0},
       Code::EarthOrientationCoverage,
       "Earth-orientation coverage is incomplete: loaded MJD TDB [37696.5, 97100.0], required [37696.0, 97200.0]" +
           kAllThree},
      {ContextError::EarthOrientationCoverage{MjdWindow{37696.5, 97100.0}, time::Epoch::tdb(60000.25), 37696.0,
                                              97200.0},
       Code::EarthOrientationCoverage,
       "Earth-orientation coverage is incomplete while serving MJD TDB 60000.25000: loaded MJD TDB [37696.5, "
       "97100.0], required [37696.0, 97200.0]" +
           kAllThree},
      {ContextError::EarthOrientationCoverage{std::nullopt, std::nullopt, 37696.0, 97200.0},
       Code::EarthOrientationCoverage,
       "Earth-orientation coverage is incomplete: no Earth-orientation segments are loaded at all, required "
       "[37696.0, 97200.0]" +
           kAllThree},
      {ContextError::EarthKernelMandate{MjdWindow{60000.0, 96000.0}, EarthRole::Predict},
       Code::EarthKernelMandate,
       "Earth kernel Predict — earth_*_predict.bpc (long-term predict) — covers only MJD TDB [60000.0, 96000.0] "
       "but must reach the mandate horizon MJD TDB 97200 (2125-01-01)"},
      {ContextError::EarthKernelMandate{MjdWindow{37700.25, 55000.0}, EarthRole::Historical},
       Code::EarthKernelMandate,
       "Earth kernel Historical — earth_620120_*.bpc (historical) — covers only MJD TDB [37700.2, 55000.0] but "
       "must cover the deep past down to the mandate floor MJD TDB 37696 (1962-02-01) and up to MJD TDB 55000 "
       "(≈2009)"},
      {ContextError::EarthKernelMandate{std::nullopt, EarthRole::HighPrecision}, Code::EarthKernelMandate,
       "Earth kernel HighPrecision — earth_latest_high_prec.bpc (high-precision, measured EOP) — carries no "
       "Earth-orientation segments but must span the measured near-present band MJD TDB [55000, 60310] (≈2009 to "
       "2024-01-01)"},
  };
  // The free function and the member must give the same text. The text is also streamed with the
  // code check, because the code alone would not tell which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code) << c.text;
    EXPECT_EQ(fmt_context_error(c.error), c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

// Codes are compared as plain numbers here, so inserting or moving a variant fails this test even
// when every name still compiles. With 15 alternatives the last index is 14, held by
// EarthKernelMandate.
TEST(ContextError, VariantCodesFollowTheFixedOrder) {
  EXPECT_EQ(std::variant_size_v<ContextError::Kind>, 15u);
  EXPECT_EQ(ContextError(ContextError::EarthKernelMandate{}).kind.index(), 14u);
  // Default-constructed contents are enough, since only the position of the variant matters.
  EXPECT_EQ(static_cast<int>(ContextError(ContextError::AutoSigmaFallback{}).code()), 12);
  EXPECT_EQ(static_cast<int>(ContextError::io_other("x").code()), 1);
}

// The inner kind decides the code, not the kernel type around it. An I/O failure becomes Io with
// just the system message, whether it came from an SPK, a BPC, a GM table, the observatory codes
// or a gravity field. Format failures keep Daf or Tpc where such a code exists; observatory and
// gravity failures become MalformedData, with a label for the source put before the inner message.
TEST(ContextError, LoadErrorsConvertByInnerKind) {
  using L = kernels::EphemerisDataError;
  // Permission denied stands for any I/O failure; its message is taken from the library for the
  // same reason as in the first test.
  const std::error_code eacces = std::make_error_code(std::errc::permission_denied);
  struct Case {
    L error;
    Code code;
    std::string text;
  };
  // None of these rows names a file, so the inner message follows the prefix directly. Mind the
  // argument order of EarthCoverageIncomplete: the required bounds come first and the loaded
  // window last, while ContextError::EarthOrientationCoverage takes the loaded window first. The
  // row with 37696, 97200 and the window 40000 to 90000 would print its two ranges swapped if the
  // conversion mixed them up.
  const Case cases[] = {
      {L{L::Spk{kernels::DafError::io_error(eacces)}}, Code::Io, "I/O error: " + eacces.message()},
      {L{L::Bpc{kernels::DafError::io_error(eacces)}}, Code::Io, "I/O error: " + eacces.message()},
      {L{L::Spk{kernels::DafError::decode("short read")}}, Code::Daf, "DAF error: Decode Error: short read"},
      {L{L::Bpc{kernels::DafError::invalid_format("no summary")}}, Code::Daf,
       "DAF error: Invalid Format: no summary"},
      {L{L::Gm{kernels::TpcError{kernels::TpcError::Io{eacces}}}}, Code::Io, "I/O error: " + eacces.message()},
      {L{L::Gm{kernels::TpcError{kernels::TpcError::Parse{3, "bad number", "BODY10_GM = ( x )"}}}}, Code::Tpc,
       "TPC error: TPC parse error at line 3: bad number\n  line: BODY10_GM = ( x )"},
      {L{L::ObservatoryCodes{kernels::ObservatoryRegistryError{kernels::ObservatoryRegistryError::Io{eacces}}}},
       Code::Io, "I/O error: " + eacces.message()},
      {L{L::ObservatoryCodes{
           kernels::ObservatoryRegistryError{kernels::ObservatoryRegistryError::InvalidCode{"XXXX"}}}},
       Code::MalformedData, "Malformed data: observatory code registry: invalid MPC observatory code: XXXX"},
      {L{L::IcgemGravityField{kernels::IcgemError{kernels::GravityIoError{eacces}}}}, Code::Io,
       "I/O error: " + eacces.message()},
      {L{L::IcgemGravityField{kernels::IcgemError{kernels::IcgemError::MissingHeaderField{"radius"}}}},
       Code::MalformedData, "Malformed data: ICGEM gravity field: Missing required header field: radius"},
      {L{L::PdsShaGravityField{kernels::PdsShaError{kernels::GravityIoError{eacces}}}}, Code::Io,
       "I/O error: " + eacces.message()},
      {L{L::PdsShaGravityField{kernels::PdsShaError{kernels::PdsShaError::UnsupportedNormalizationState{0}}}},
       Code::MalformedData,
       "Malformed data: PDS SHA gravity field: Unsupported normalization state: 0 (only 1 = fully normalized is "
       "supported)"},
      {L{L::EarthCoverageIncomplete{37696.0, 97200.0, MjdWindow{40000.0, 90000.0}}}, Code::EarthOrientationCoverage,
       "Earth-orientation coverage is incomplete: loaded MJD TDB [40000.0, 90000.0], required [37696.0, 97200.0]" +
           kAllThree},
      {L{L::EarthKernelRole{EarthRole::Predict, std::nullopt}}, Code::EarthKernelMandate,
       "Earth kernel Predict — earth_*_predict.bpc (long-term predict) — carries no Earth-orientation segments but "
       "must reach the mandate horizon MJD TDB 97200 (2125-01-01)"},
  };
  for (const auto& c : cases) {
    // The conversion result is kept in a variable so that code and text are checked on the same
    // object.
    const ContextError converted = context_error_from_load_error(c.error);
    EXPECT_EQ(converted.code(), c.code) << c.text;
    EXPECT_EQ(converted.to_string(), c.text);
  }
  // The loader's file is named right after each variant's prefix.
  const Case named[] = {
      {L{L::Spk{kernels::DafError::io_error(eacces)}, "/k/de440.bsp"}, Code::Io,
       "I/O error: /k/de440.bsp: " + eacces.message()},
      {L{L::Bpc{kernels::DafError::invalid_format("no summary")}, "/k/moon.bpc"}, Code::Daf,
       "DAF error: /k/moon.bpc: Invalid Format: no summary"},
      {L{L::Gm{kernels::TpcError{kernels::TpcError::Parse{3, "bad number", "BODY10_GM = ( x )"}}}, "/k/gm.tpc"},
       Code::Tpc, "TPC error: /k/gm.tpc: TPC parse error at line 3: bad number\n  line: BODY10_GM = ( x )"},
      {L{L::PdsShaGravityField{kernels::PdsShaError{kernels::PdsShaError::UnsupportedNormalizationState{0}}},
         "/k/mars.sha"},
       Code::MalformedData,
       "Malformed data: /k/mars.sha: PDS SHA gravity field: Unsupported normalization state: 0 (only 1 = fully "
       "normalized is supported)"},
      {L{L::EarthKernelRole{EarthRole::Predict, MjdWindow{60000.0, 96000.0}}, "/k/earth_predict.bpc"},
       Code::EarthKernelMandate,
       "Earth kernel Predict — earth_*_predict.bpc (long-term predict) — /k/earth_predict.bpc covers only MJD TDB "
       "[60000.0, 96000.0] but must reach the mandate horizon MJD TDB 97200 (2125-01-01)"},
      {L{L::EarthKernelRole{EarthRole::Predict, std::nullopt}, "/k/moon.bpc"}, Code::EarthKernelMandate,
       "Earth kernel Predict — earth_*_predict.bpc (long-term predict) — /k/moon.bpc carries no Earth-orientation "
       "segments but must reach the mandate horizon MJD TDB 97200 (2125-01-01)"},
  };
  // With a file set, the path stands between the prefix and the inner message. The Earth role
  // errors differ: there it follows the description of the role and becomes the subject of "covers
  // only" or "carries no".
  for (const auto& c : named) {
    const ContextError converted = context_error_from_load_error(c.error);
    EXPECT_EQ(converted.code(), c.code) << c.text;
    EXPECT_EQ(converted.to_string(), c.text);
    // The path must survive as a field too, not just inside the text, so that callers can read it
    // without parsing the message.
    EXPECT_EQ(converted.file, c.error.file);
  }
  // The loader error has a wording of its own, which names the kernel type and then the file. The
  // extra parentheses keep the commas inside the braces from being taken as separators of macro
  // arguments.
  EXPECT_EQ((L{L::Gm{kernels::TpcError{kernels::TpcError::InvalidHeader{"KPL/FK"}}}, "/k/gm.tpc"}.to_string()),
            "failed to load GM: /k/gm.tpc: TPC invalid header: expected KPL/PCK, got KPL/FK");
  // The coverage variant converts without a serving epoch and keeps the window.
  const auto coverage = context_error_from_load_error(L{L::EarthCoverageIncomplete{1.0, 2.0, std::nullopt}});
  // The typed getter gives a pointer, so the assertion below has to come before the fields are
  // read.
  const auto* e = coverage.get<ContextError::EarthOrientationCoverage>();
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->serving_epoch);
  // The two bounds have different values, so an exchange of start and end would show.
  EXPECT_EQ(e->required_start, 1.0);
  EXPECT_EQ(e->required_end, 2.0);
}

// Conversion of the errors met while preparing the data directory. Missing files and HTTP failures
// have codes of their own; cancellation, disk errors and an unusable directory all become Io and
// differ only in their text.
TEST(ContextError, DataErrorsConvertByVariant) {
  struct Case {
    DataError error;
    Code code;
    std::string text;
  };
  // For an invalid directory the path and the reason are joined into one sentence after the words
  // "data directory".
  const Case cases[] = {
      {DataError::missing({"de440.bsp", "bias.dat"}), Code::MissingDataFiles,
       "Missing data files: de440.bsp, bias.dat"},
      {DataError::http("GET https://x: 500"), Code::DownloadFailed, "Data download failed: GET https://x: 500"},
      {DataError::cancelled(), Code::Io, "I/O error: download cancelled"},
      {DataError::io("disk full"), Code::Io, "I/O error: disk full"},
      {DataError::invalid_dir("/d/data", "exists but is not a directory"), Code::Io,
       "I/O error: data directory /d/data exists but is not a directory"},
  };
  // Same pair of checks as for the loader errors: the code first, with the text to name the row,
  // then the whole text.
  for (const auto& c : cases) {
    const ContextError converted = context_error_from_data_error(c.error);
    EXPECT_EQ(converted.code(), c.code) << c.text;
    EXPECT_EQ(converted.to_string(), c.text);
  }
  // The names are given out of alphabetical order, so a conversion that sorted them would fail.
  // The list is also checked as data here, not only as the joined text.
  const auto missing = context_error_from_data_error(DataError::missing({"b", "a"}));
  EXPECT_EQ(missing.get<ContextError::MissingDataFiles>()->names, (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace korvanis::data

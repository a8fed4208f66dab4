// Context errors as a C host receives them: text, missing files and status.
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "capi/context_error_report.h"
#include "capi/error_state.h"
#include "korvanis.h"

namespace korvanis::capi {
namespace {

using data::ContextError;
using namespace std::string_literals;

// Turns fifteen ContextError cases into C results through report_context_error, then reads back
// the three things a host sees: the returned status, the last error text and the list of missing
// files. The text is compared with what fmt_context_error gives for the same error, so wording is
// pinned only in the second test. read_missing_files copies the C array into C++ strings before
// freeing it, so its result outlives the C memory.
std::vector<std::string> read_missing_files() {
  CMissingDataFiles m{};
  EXPECT_EQ(korvanis_missing_data_files(&m), 0);
  // A count of zero gives an empty vector, even with a null array, because adding zero to a null
  // pointer is valid in C++.
  std::vector<std::string> names(m.names, m.names + m.count);
  korvanis_missing_data_files_free(&m);
  return names;
}

TEST(ReportContextError, StatusOfEveryVariant) {
  struct Case {
    ContextError error;
    std::int32_t status;
  };
  const Case cases[] = {
      {ContextError::Transform{coords::TransformError(
           coords::TransformError::UnsupportedFrameRotation{coords::Frame::ICRF, coords::Frame::Galactic})},
       -3},
      {ContextError::io(std::make_error_code(std::errc::permission_denied)), -5},
      {ContextError::Daf{kernels::DafError::invalid_format("bad LOCIDW")}, -2},
      {ContextError::Tpc{kernels::TpcError{kernels::TpcError::InvalidHeader{"KPL/FK"}}}, -2},
      {ContextError::malformed("registry"), -2},
      {ContextError::MissingDataFiles{{"de440.bsp"}}, -2},
      {ContextError::DownloadFailed{"GET: 404"}, -2},
      {ContextError::DataUnavailable{"none"}, -2},
      {ContextError::EphemerisOverlap{"1", "Earth", 0.1, 0.01}, -1},
      {ContextError::invalid_argument("bad tier"), -1},
      {ContextError::Propagation{"diverged"}, -4},
      {ContextError::SystemBuild{"no GM for Sun"}, -2},
      {ContextError::AutoSigmaFallback{2.5, 16}, -1},
      {ContextError::EarthOrientationCoverage{std::nullopt, std::nullopt, 37696.0, 97200.0}, -2},
      {ContextError::EarthKernelMandate{std::nullopt, kernels::EarthRole::Predict}, -2},
  };
  ASSERT_EQ(std::size(cases), 15u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The variant's code must equal its row number, because the expected file list below is chosen
    // by row. A row out of order ends the test here.
    ASSERT_EQ(static_cast<std::size_t>(c.error.code()), i) << "cases follow the variant order";
    // Plants a leftover name before each report, so an error without files passes only if
    // reporting it clears the list.
    set_missing_files(std::vector<std::string>{"stale.bsp"});
    EXPECT_EQ(report_context_error(c.error), c.status) << "variant " << i;
    EXPECT_EQ(korvanis_last_error(), data::fmt_context_error(c.error)) << "variant " << i;
    // Row 5 is MissingDataFiles, the one case that leaves names behind.
    const std::vector<std::string> expected_files =
        i == 5 ? std::vector<std::string>{"de440.bsp"} : std::vector<std::string>{};
    EXPECT_EQ(read_missing_files(), expected_files) << "variant " << i;
  }
}

TEST(ReportContextError, MissingFilesKeepTheirOrder) {
  // The s suffix keeps all nine characters of the third name. As a plain literal it would end at
  // the NUL and arrive as "ne".
  const ContextError error = ContextError::MissingDataFiles{{"bias.dat", "de440.bsp", "ne\0ws.bpc"s}};
  EXPECT_EQ(report_context_error(error), KORVANIS_OPERATION_FAILED);
  // The stored text holds the NUL of the third name, so it is replaced as a whole.
  EXPECT_STREQ(korvanis_last_error(), "unknown error");
  // In the list, only the name with the NUL becomes "?". Its neighbours and the count of three are
  // unaffected.
  EXPECT_EQ(read_missing_files(), (std::vector<std::string>{"bias.dat", "de440.bsp", "?"}));

  EXPECT_EQ(report_context_error(ContextError::MissingDataFiles{{"bias.dat", "de440.bsp"}}), -2);
  EXPECT_STREQ(korvanis_last_error(), "Missing data files: bias.dat, de440.bsp");
  EXPECT_EQ(read_missing_files(), (std::vector<std::string>{"bias.dat", "de440.bsp"}));

  // Any later failure of another kind empties the list.
  EXPECT_EQ(report_context_error(ContextError::invalid_argument("bad tier")), -1);
  EXPECT_STREQ(korvanis_last_error(), "Invalid argument: bad tier");
  EXPECT_TRUE(read_missing_files().empty());
}

}  // namespace
}  // namespace korvanis::capi

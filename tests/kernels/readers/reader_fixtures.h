// The fixture files of the kernel-reader tests, and a malformed input with the
// text its refusal must carry.
#pragma once

#include <filesystem>
#include <string>

namespace korvanis::testing {

inline const std::filesystem::path kFixtures =
    std::filesystem::path(KORVANIS_SOURCE_DIR) / "tests/kernels/readers/fixtures";

struct Rejected {
  std::string contents;
  std::string text;
};

}  // namespace korvanis::testing

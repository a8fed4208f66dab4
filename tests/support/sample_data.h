// The sample data set that the build writes (DE405 and the files made from it),
// and the engine data directory inside it.
#pragma once

#include <filesystem>

namespace korvanis::testing {

inline const std::filesystem::path kSample = KORVANIS_SAMPLE_DATA_DIR;
inline const std::filesystem::path kDataDir = kSample / "datadir";

}  // namespace korvanis::testing

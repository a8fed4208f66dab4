// The two station-weighting presets as ready weighting configurations: the
// built-in VFCC2017 table of 31 station sigmas, and the rules of a NEODyS
// station weight file found through the environment or a few relative paths.
//
// Sigmas are arcseconds; windows are inclusive MJD TDB. Every rule made here
// has scale 1, so presets supply sigmas and never scale weights. Nothing is
// cached: each load reads the environment and the file again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "observations/records.h"

namespace korvanis::observations {

struct WeightFileError {
  enum class Kind : std::uint8_t { Io = 0, Parse = 1, NoRules = 2, NotFound = 3 };
  Kind kind = Kind::Io;
  std::string path;    // Io
  std::string cause;   // Io: the system error text
  std::uint64_t line = 0;   // Parse: 1-based
  std::string line_text;    // Parse: the raw line without its terminator
  std::string detail;       // Parse: "{path}: {what}"
  std::vector<std::string> tried;  // NotFound, in search order

  std::string to_string() const;
  bool operator==(const WeightFileError&) const = default;
};

// VFCC2017: 31 rules without window, default sigma 1 arcsec, `Floor`.
WeightingConfig default_station_weights();

// NEODYS: the first existing candidate of $TARSK_NEODYS_WEIGHTS, $NEODYS_WEIGHTS,
// "../data/station_weight.tab", "data/station_weight.tab" and
// "../../data/station_weight.tab", read whole; default sigma 1 arcsec, `Floor`.
std::expected<WeightingConfig, WeightFileError> load_neodys_weights();

// The rules of one weight file's text, in file order; `path` names it in errors.
// A sigma that is not finite and positive is refused: it would make an
// infinite or indefinite weight.
std::expected<std::vector<ObservatoryRule>, WeightFileError> parse_station_weights(std::string_view text,
                                                                                   std::string_view path);

}  // namespace korvanis::observations

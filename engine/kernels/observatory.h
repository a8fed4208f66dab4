// The MPC observatory codes with their names, longitudes and parallax constants,
// read from the JSON list the data directory keeps (obscodes_extended.json).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <variant>

#include "kernels/regular_file.h"

namespace korvanis::kernels {

// The list holds a few thousand sites in about two megabytes; a larger file is
// refused before it is read.
inline constexpr std::uint64_t kObservatoryListSizeBound = 256 * kMiB;

using ObservatoryCode = std::array<char, 3>;

struct ObservatoryEntry {
  std::string name;  // empty when the file gives none
  double longitude = 0.0;  // degrees east, as in the file
  double rho_cos_phi = 0.0;  // Earth equatorial radii
  double rho_sin_phi = 0.0;
  ObservatoryCode code{};

  std::string_view code_text() const { return {code.data(), code.size()}; }
};

struct ObservatoryRegistryError {
  struct Io {
    std::error_code error;
  };
  struct Json {
    std::string message;
  };
  struct InvalidCode {
    std::string code;
  };
  struct MissingField {
    std::string code;
    std::string field;
  };
  struct UnknownObservatory {
    std::string code;
  };
  // A position field that holds neither a number nor a text that reads as
  // one (`value` as JSON).
  struct InvalidField {
    std::string code;
    std::string field;
    std::string value;
  };
  std::variant<Io, Json, InvalidCode, MissingField, UnknownObservatory, InvalidField> kind;

  // "MPC I/O error: {}", "MPC JSON parse error: {}", ...
  std::string to_string() const;
  // Structural form, as the ephemeris loading error embeds it: `Json("...")`,
  // `MissingField { code: "...", field: "..." }`.
  std::string debug() const;
};

class ObservatoryRegistry {
 public:
  // None for any code that is not exactly three bytes, or that is not listed.
  const ObservatoryEntry* get(std::string_view code) const;
  std::size_t size() const { return entries_.size(); }

  // Stores the entry under its code, replacing an earlier one.
  void insert(ObservatoryEntry entry);

 private:
  struct Hash {
    std::size_t operator()(const ObservatoryCode& c) const {
      std::uint32_t v = 0;
      std::memcpy(&v, c.data(), c.size());
      return std::hash<std::uint32_t>{}(v);
    }
  };
  std::unordered_map<ObservatoryCode, ObservatoryEntry, Hash> entries_;
};

// Parses the JSON list: an object keyed by code, or an array of objects each
// naming its code. The caller reads the file.
std::expected<ObservatoryRegistry, ObservatoryRegistryError> load_observatory_codes(std::string_view json);

}  // namespace korvanis::kernels

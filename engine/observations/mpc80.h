// The Minor Planet Center's 80-column observation records, read into optical
// observation records with ADES-style fields.
//
// Columns are 1-based byte positions; a line shorter than 80 bytes is padded
// with blanks, and a longer one may hold only white space past column 80
// (anything else there is refused, naming the line). Packed designations
// become a permanent number text, an unpacked provisional designation or a
// tracklet text; the date becomes ISO-8601 UTC with whole milliseconds;
// positions become degrees. Second lines of satellite ('s') and roving ('v')
// observations fill the position fields of the line before them, and a first
// ('S', 'V') or second line without its partner is refused, naming the line;
// radar records ('R', 'r') are not optical positions and are passed over, and
// said in the warnings (a text of radar records only is an error, not an empty
// list). Dates, right ascensions and declinations outside their domains are
// refused, naming the line and the field.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "observations/records.h"

namespace korvanis::observations {

struct Mpc80Error {
  enum class Kind : std::uint8_t { Io = 0, Line = 1 };
  Kind kind = Kind::Line;
  std::string detail;        // Io: the system error; Line: what is wrong
  std::uint64_t line = 0;    // Line only

  // "MPC 80-col I/O error: {}" or "MPC 80-col line {}: {}".
  std::string to_string() const;
  bool operator==(const Mpc80Error&) const = default;
};

// Every observation line in line order, or the first bad line. What was
// passed over is appended to `warnings` when it is given.
std::expected<std::vector<OpticalObservation>, Mpc80Error> read_mpc80_text(
    std::string_view text, std::vector<std::string>* warnings = nullptr);

// The ADES catalogue name of a one-letter MPC star-catalogue code (case-sensitive).
std::optional<std::string_view> mpc_catalogue_name(char code);

// "bad {field}: '{raw}'", quoting the untrimmed column text.
std::string mpc80_field_error(std::string_view raw, std::string_view field);
// "{field} out of range: '{raw}'", for a value that reads but names no date
// or direction.
std::string mpc80_range_error(std::string_view raw, std::string_view field);

}  // namespace korvanis::observations

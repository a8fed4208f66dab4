// Observation text: ADES pipe-separated values (PSV) or MPC 80-column records,
// told apart by the ADES markers, read into an `ObservationSet`.
//
// PSV is read line by line: "# " keyword lines ("# observatory" starts a new
// block and forgets the column header once the block holds rows), "! " keyword
// entries (metadata, never stored), header rows of ADES field names and data
// rows under the last header. A header with ra and dec is an optical table,
// else one with delay or doppler a radar table; rows of any other table, rows
// before the first header and lines without a bar are passed over. Values keep
// their ADES units. The first bad line ends the reading; nothing read before
// it is returned.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "observations/mpc80.h"
#include "observations/records.h"

namespace korvanis::observations {

struct ObservationParseError {
  enum class Kind : std::uint8_t {
    Io = 0,               // "I/O error: {}"
    MissingField = 1,     // "line {}: missing required field '{}'"
    InvalidFloat = 2,     // "line {}: cannot parse '{}' as float for '{}'"
    InvalidInteger = 3,   // "line {}: cannot parse '{}' as integer for '{}'"
    NoDataHeader = 4,     // "no data table header found"
    RadarBothValues = 5,  // "line {}: radar record has both a delay and a Doppler value (only one is allowed)"
    RadarNoValue = 6,     // "line {}: radar record has neither a delay nor a Doppler value"
  };
  Kind kind = Kind::MissingField;
  std::uint64_t line = 0;
  std::string field;  // ADES column name
  std::string value;  // the trimmed cell; Io: the system error
  std::string to_string() const;
  bool operator==(const ObservationParseError&) const = default;
};

// The error of `read_observations_text`: "PSV parse error: {}" or
// "MPC80 parse error: {}" around the reader's own text.
struct ObservationTextError {
  std::variant<ObservationParseError, Mpc80Error> error;
  std::string to_string() const;
  bool operator==(const ObservationTextError&) const = default;
};

enum class AdesTableKind : std::uint8_t { Optical, Radar, Other };

// True when a line (after leading white space) starts with "# version=",
// "# observatory", "permID|", "provID|" or "trkSub|".
bool is_ades_text(std::string_view text);

std::expected<ObservationSet, ObservationTextError> read_observations_text(std::string_view text);
std::expected<ObservationSet, ObservationParseError> read_ades_psv(std::string_view text);

// A trimmed cell as a finite real; anything else is `InvalidFloat` for `field`.
std::expected<double, ObservationParseError> parse_float_field(std::string_view cell, std::string_view field,
                                                               std::uint64_t line);
// A trimmed nStars cell: an unsigned 32-bit integer, else a real saturated into
// 0..4294967295 (NaN 0); `InvalidInteger` when neither reads.
std::expected<std::uint32_t, ObservationParseError> parse_count_field(std::string_view cell, std::uint64_t line);

// Optical with ra and dec, else radar with delay or doppler, else other.
AdesTableKind classify_ades_header(std::span<const std::string_view> names);

// Whether `name` is one of the 66 ADES field names (case-sensitive).
bool is_ades_field_name(std::string_view name);

}  // namespace korvanis::observations

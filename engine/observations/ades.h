// Observation text: ADES pipe-separated values (PSV) or MPC 80-column records,
// told apart by the ADES markers, read into an `ObservationSet`.
//
// PSV is read line by line: "# " keyword lines ("# observatory" starts a new
// block and forgets the column header once the block holds rows), "! " keyword
// entries and other '#' or '!' lines (metadata and comments, never stored),
// header rows and data rows under the last header. A header row names columns
// only (letters, digits, '_', the first a letter) and at least one ADES field;
// names the reader does not know are ignored columns. A header with ra and dec
// is an optical table, else one with delay or doppler a radar table. Values
// keep their ADES units and are checked against their domains (ra, dec,
// obsTime, the uncertainties, frq).
//
// Nothing readable is dropped without a word. A data row without a header and
// a line that is neither a row nor a keyword line (an 80-column record, say)
// end the reading with an error. Rows of a table of neither kind (offset or
// occultation astrometry) are passed over and said in the set's warnings, and
// so are ignored columns; a text in which every data row was passed over is an
// error, not an empty set. The first bad line ends the reading; nothing read
// before it is returned.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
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
    NoHeader = 7,         // "line {}: data row without a table header (a header row must follow ...)"
    NotAdesLine = 8,      // "line {}: neither a table row nor a keyword line: ..."
    InvalidValue = 9,     // "line {}: invalid value '{}' for '{}': {}" (line, cell, field, reason)
    NothingRead = 10,     // "line {}: no observation read: ..." (the first row passed over)
  };
  Kind kind = Kind::MissingField;
  std::uint64_t line = 0;
  std::string field;  // ADES column name
  std::string value;  // the trimmed cell; Io: the system error
  std::string reason;  // InvalidValue: why the value is refused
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

// Whether `name` is one of the 66 ADES field names the reader reads or skips
// by name (case-sensitive).
bool is_ades_field_name(std::string_view name);

// Whether `name` is a field of the ADES standard: the 66 names above and the
// standard's others (disc, uncTime, deprecated, rmsTime, the residual fields
// ...), which the reader ignores without a warning.
bool is_standard_ades_name(std::string_view name);

// Why a trimmed obsTime cannot be an instant ("month 13 out of range 1-12",
// "missing 'T' separator"), or none. The form is the one the determinations
// read (YYYY-MM-DDThh:mm:ss[.frac] and 'Z'); dates before UTC began and real
// leap seconds are accepted here, as the readers do not judge usability.
std::optional<std::string> obs_time_problem(std::string_view cell);

}  // namespace korvanis::observations

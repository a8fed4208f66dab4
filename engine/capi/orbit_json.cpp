/*
 * Turns a JSON array of orbit records into an allocated COrbitsBatch, and a batch back into such
 * text, copying the numbers without converting units. When reading, nlohmann's SAX parser drives
 * OrbitJsonReader, which fills OrbitJsonRecord values event by event; they are checked and copied
 * into the batch only after the whole text has parsed, so one refusal yields no batch at all. The
 * iterators and the reader share one `furthest` pointer, from which a refusal gets its line and
 * column. When writing, json_refusal has to pass each record before append_json_record runs,
 * because the latter indexes by code and reads orbit ids unchecked.
 */
#include "capi/orbit_json.h"

#include <array>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "capi/orbit_conversion.h"
#include "math/constants.h"
#include "orbit_files/row_params.h"
#include "tables/result_table.h"
#include "text/format.h"
#include "text/utf8.h"

namespace korvanis::capi {

namespace {

// The keys of a record, in the order they are written and of the array form.
enum OrbitJsonKey : std::size_t {
  // The values run from 0 without gaps because they serve three uses: index into
  // kOrbitJsonKeyNames, bit in `seen_`, and position in an array record. Inserting a key in the
  // middle changes the meaning of existing array records.
  kJsonOrbitId,
  kJsonObjectId,
  kJsonEpoch,
  kJsonElements,
  kJsonRepresentation,
  kJsonFrame,
  kJsonOrigin,
  kJsonCovariance,
  // Coefficient k has key kJsonFirstCoefficient + k: ng_r0 is coefficient 4, so its key is 8 + 4 =
  // 12.
  kJsonFirstCoefficient,  // a1, a2, a3, ng_alpha, ng_r0, ng_m, ng_n, ng_k
  kJsonKeyCount = kJsonFirstCoefficient + 8,
};

// Must stay in the order of OrbitJsonKey. Names match exactly, case included; a misspelt key
// counts as unknown and its value is skipped.
constexpr std::array<std::string_view, kJsonKeyCount> kOrbitJsonKeyNames = {
    "orbit_id", "object_id", "epoch_mjd_tdb", "elements", "representation", "frame", "origin", "covariance",
    "a1",       "a2",        "a3",            "ng_alpha", "ng_r0",          "ng_m",  "ng_n",   "ng_k"};

// Keys an object record must give; the others default to null or 0.0.
constexpr std::array<OrbitJsonKey, 6> kOrbitJsonRequired = {kJsonOrbitId,        kJsonEpoch, kJsonElements,
                                                            kJsonRepresentation, kJsonFrame, kJsonOrigin};

// One record as parsed, before any check of its names or numbers. The initial values are what an
// object record gets for optional keys it leaves out.
struct OrbitJsonRecord {
  std::string orbit_id;
  std::optional<std::string> object_id;
  double epoch = 0.0;
  std::array<double, 6> elements{};
  std::string representation;
  std::string frame;
  std::int32_t origin = 0;
  std::optional<std::array<double, 36>> covariance;
  std::array<double, 8> coefficients{};
};

// An iterator over the text that records how far the parser has read, so that
// a refusal can name the line and column of the value it refuses.
class TrackedChars {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Copies of an iterator share the `furthest` cell, so progress is seen whichever copy the parser
  // advances. The cell must outlive them all.
  TrackedChars(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
  reference operator*() const { return *at_; }
  // Stores the address after the byte just consumed, so the last byte read is at `*furthest_ - 1`.
  TrackedChars& operator++() {
    *furthest_ = ++at_;
    return *this;
  }
  // Goes through the prefix form so that this way of advancing is recorded too.
  TrackedChars operator++(int) {
    TrackedChars before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackedChars& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** furthest_;
};

// " at line {} column {}" of the byte at `index` (one past the end at the end
// of the text; -1 before anything was read), lines and columns from 1.
std::string json_position(std::string_view text, std::ptrdiff_t index) {
  std::size_t line = 1;
  std::ptrdiff_t line_start = 0;
  for (std::ptrdiff_t i = 0; i < index && i < static_cast<std::ptrdiff_t>(text.size()); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + text::integer(line) + " column " + text::integer(index - line_start + 1);
}

// A scalar as the parser delivers it.
struct JsonNull {};
struct JsonFloat {
  double value;
};
using JsonScalar = std::variant<JsonNull, bool, std::int64_t, std::uint64_t, JsonFloat, std::string>;

// Words a value for an "invalid type" or "invalid value" message, with its kind and its content.
std::string unexpected_scalar(const JsonScalar& v) {
  struct Describe {
    std::string operator()(JsonNull) const { return "null"; }
    std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
    std::string operator()(std::int64_t i) const { return "integer `" + text::integer(i) + "`"; }
    std::string operator()(std::uint64_t u) const { return "integer `" + text::integer(u) + "`"; }
    std::string operator()(JsonFloat f) const { return "floating point `" + text::debug(f.value) + "`"; }
    std::string operator()(const std::string& s) const { return "string " + text::quoted(s); }
  };
  return std::visit(Describe{}, v);
}

// Integers are accepted wherever a double is wanted, rounded when they exceed what a double holds
// exactly. Null, booleans and strings give nothing, so "1.5" in quotes is refused as a number.
std::optional<double> json_number(const JsonScalar& v) {
  if (const auto* f = std::get_if<JsonFloat>(&v)) return f->value;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return static_cast<double>(*u);
  return std::nullopt;
}

// The parser's events into records. Each refusal is kept in `error` and stops
// the parse. Nesting the document does not use (a skipped value's) is only
// counted, so no input grows this handler beyond its records.
class OrbitJsonReader {
 public:
  OrbitJsonReader(std::string_view text, const char** furthest) : text_(text), furthest_(furthest) {}

  // The last entry is the record being filled. After a refusal it may be incomplete, so the
  // records count only when the parse succeeded.
  std::vector<OrbitJsonRecord> records;
  std::string error;

  // The flag passed along with each scalar says whether it was a number. The parser must read one
  // byte beyond a number to know it has ended, and `fail` corrects the position for that.
  bool null() { return scalar(JsonNull{}, false); }
  bool boolean(bool b) { return scalar(b, false); }
  // The parser reports negative integers here and the others through number_unsigned, so code that
  // takes an integer has to handle both alternatives.
  bool number_integer(std::int64_t i) { return scalar(i, true); }
  bool number_unsigned(std::uint64_t u) { return scalar(u, true); }
  bool number_float(double x, const std::string&) { return scalar(JsonFloat{x}, true); }
  bool string(std::string& s) { return scalar(std::move(s), false); }
  bool binary(nlohmann::json::binary_t&) { return fail("binary values are not JSON", false); }

  // The skip test comes first: inside an ignored value, braces only change the depth. Otherwise an
  // object is valid solely as an element of the document array.
  bool start_object(std::size_t) {
    if (skip_enter()) return true;
    if (level_ == kTop) return fail("invalid type: map, expected a sequence", false);
    if (level_ == kDocument) {
      open_record(false);
      return true;
    }
    // No key of a record holds an object, so this call returns false on each of its paths and only
    // picks the message.
    return container_value("map");
  }

  // Keys inside a skipped value are ignored, even if they are spelled like known ones.
  bool key(std::string& name) {
    if (skipping_ > 0) return true;
    std::size_t k = 0;
    while (k < kJsonKeyCount && kOrbitJsonKeyNames[k] != name) ++k;
    // An unknown key marks its coming value to be skipped. It is not entered in `seen_`, so
    // repeating an unknown key is no error.
    if (k == kJsonKeyCount) {
      skip_next_ = true;
      return true;
    }
    if (seen_[k]) return fail("duplicate field `" + name + "`", false);
    seen_.set(k);
    key_ = static_cast<OrbitJsonKey>(k);
    return true;
  }

  // Objects nested in a record are either skipped or refused, so a brace that gets past skip_leave
  // closes the record itself. Only then is it known which required keys are missing.
  bool end_object() {
    if (skip_leave()) return true;
    for (OrbitJsonKey k : kOrbitJsonRequired) {
      if (!seen_[k]) return fail("missing field `" + std::string(kOrbitJsonKeyNames[k]) + "`", false);
    }
    level_ = kDocument;
    return true;
  }

  // An array can be the document, a record in positional form, the elements, the covariance, or
  // one covariance row. `level_` and `nest_` together tell which one is opening.
  bool start_array(std::size_t) {
    if (skip_enter()) return true;
    if (level_ == kTop) {
      level_ = kDocument;
      return true;
    }
    if (level_ == kDocument) {
      open_record(true);
      return true;
    }
    switch (nest_) {
      case Nest::None:
        // Comes before the tests on `key_`, since in an array record this call is what sets it.
        if (!begin_value()) return false;
        if (key_ == kJsonElements) {
          nest_ = Nest::Elements;
        } else if (key_ == kJsonCovariance) {
          nest_ = Nest::Rows;
          // Creates the 36 numbers now, because `scalar` writes straight into them as the rows
          // arrive.
          records.back().covariance.emplace();
        } else {
          return fail("invalid type: sequence, expected " + expected(key_), false);
        }
        count_ = 0;
        return true;
      case Nest::Rows:
        // Tested as a seventh row opens, so `count_` stays below 6 while a row is read and the
        // index count_ * 6 + n stays within 36.
        if (count_ == 6) return fail("invalid length 7, expected an array of length 6", false);
        nest_ = Nest::Row;
        row_count_ = 0;
        return true;
      default: return fail("invalid type: sequence, expected f64", false);
    }
  }

  // Innermost first: a row, then the elements or covariance, then the document or a positional
  // record. Lengths are checked here because only the closing bracket shows that an array was too
  // short.
  bool end_array() {
    if (skip_leave()) return true;
    switch (nest_) {
      case Nest::Row:
        if (row_count_ != 6) return short_array(row_count_);
        nest_ = Nest::Rows;
        ++count_;
        return true;
      case Nest::Elements:
      case Nest::Rows:
        if (count_ != 6) return short_array(count_);
        nest_ = Nest::None;
        // The elements or covariance count as one value of an array record, and only once they are
        // complete.
        end_value();
        return true;
      case Nest::None: break;
    }
    if (level_ == kDocument) {
      level_ = kTop;
      return true;
    }
    // The end of a record given as an array of its values.
    if (positional_ != kJsonKeyCount) {
      // An array record has no defaults: all 16 values must be there, with null for an absent
      // object id or covariance. Object records never get here, as they close through end_object.
      return fail("invalid length " + text::integer(positional_) + ", expected struct OrbitRow with 16 elements",
                  false);
    }
    level_ = kDocument;
    return true;
  }

  // Called by the parser for malformed text, not after a handler has returned false, so it does
  // not overwrite a message kept by `fail`.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax
    // error ..." without the library's tag and position, which is given ours.
    std::string_view what = e.what();
    // Removes the library's tag. A number overflow carries a tag but no "parse error at ..." lead,
    // so the second cut below is conditional.
    if (std::size_t close = what.find("] "); what.starts_with("[json.exception.") && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    if (what.starts_with("parse error")) {
      if (std::size_t colon = what.find(": "); colon != what.npos) what.remove_prefix(colon + 2);
    }
    // The library's text can quote raw input bytes, which need not be UTF-8, hence the lossy
    // decoding. `position` counts bytes read, so one less is the index of the last.
    error = text::decode_lossy(what) + json_position(text_, static_cast<std::ptrdiff_t>(position) - 1);
    return false;
  }

 private:
  // kTop is outside the document array, kDocument between records, kRecord inside one. `nest_`
  // refines kRecord only and is None elsewhere.
  enum Level { kTop, kDocument, kRecord };
  enum class Nest { None, Elements, Rows, Row };

  std::string expected(OrbitJsonKey k) const {
    switch (k) {
      case kJsonOrbitId:
      case kJsonObjectId:
      case kJsonRepresentation:
      case kJsonFrame: return "a string";
      case kJsonElements:
      case kJsonCovariance: return "an array of length 6";
      case kJsonOrigin: return "i32";
      default: return "f64";
    }
  }

  // Clears what the previous record left behind. `count_` and `row_count_` are not reset here
  // because start_array zeroes them when their array opens.
  void open_record(bool positional) {
    level_ = kRecord;
    positional_record_ = positional;
    positional_ = 0;
    seen_.reset();
    nest_ = Nest::None;
    records.emplace_back();
  }

  // Starts the value of the current key; false past the 16th value of an
  // array record.
  bool begin_value() {
    // In an object record `key()` has already chosen the key. In an array record the number of
    // values finished so far is the key: after three, the next is 3, kJsonElements.
    if (!positional_record_) return true;
    if (positional_ == kJsonKeyCount) {
      return fail("invalid length 17, expected struct OrbitRow with 16 elements", false);
    }
    key_ = static_cast<OrbitJsonKey>(positional_);
    return true;
  }
  // Must run exactly once per finished value; a missed or doubled call would shift all later
  // values of an array record to the wrong key.
  void end_value() {
    if (positional_record_) ++positional_;
  }

  // A value under an unknown key is read past; true while that goes on.
  bool skip_enter() {
    // The flag turns into depth 1 at the opening bracket of the skipped value. For "x": [[1], 2]
    // the depth goes 1, 2, 1, 0, and the next key is read normally.
    if (skip_next_) {
      skip_next_ = false;
      skipping_ = 1;
      return true;
    }
    if (skipping_ > 0) ++skipping_;
    return skipping_ > 0;
  }
  // Returns true also for the bracket that brings the depth back to 0, since that one still
  // belongs to the skipped value.
  bool skip_leave() {
    if (skipping_ == 0) return false;
    --skipping_;
    return true;
  }

  // Picks the message by what stood at this place: a covariance row, a number inside an array, or
  // the value of a key.
  bool container_value(const char* kind) {
    if (nest_ == Nest::Rows) return fail(std::string("invalid type: ") + kind + ", expected an array of length 6", false);
    if (nest_ != Nest::None) return fail(std::string("invalid type: ") + kind + ", expected f64", false);
    if (!begin_value()) return false;
    return fail(std::string("invalid type: ") + kind + ", expected " + expected(key_), false);
  }

  bool short_array(std::size_t n) {
    return fail("invalid length " + text::integer(n) + ", expected an array of length 6", false);
  }

  bool type_error(const JsonScalar& v, const std::string& what, bool number) {
    return fail("invalid type: " + unexpected_scalar(v) + ", expected " + what, number);
  }

  // Takes every scalar event. Outside arrays it is a whole value and goes through begin_value,
  // assign and end_value; inside one it is a single number that does not advance the position.
  bool scalar(JsonScalar v, bool number) {
    // A scalar under an unknown key is over in one event, so clearing the flag is enough and no
    // depth is counted.
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    if (skipping_ > 0) return true;
    if (level_ == kTop) return type_error(v, "a sequence", number);
    if (level_ == kDocument) return type_error(v, "struct OrbitRow", number);
    // Fetched anew for each event, since adding a record can reallocate the vector and move the
    // earlier ones.
    OrbitJsonRecord& r = records.back();
    switch (nest_) {
      case Nest::Elements:
      case Nest::Row: {
        auto x = json_number(v);
        if (!x) return type_error(v, "f64", number);
        // The counter of the open array. In a covariance `count_` is the number of finished rows,
        // so row 2, column 3 is stored at 2 * 6 + 3 = 15.
        std::size_t& n = nest_ == Nest::Elements ? count_ : row_count_;
        // Must precede the store: a seventh number would land outside the elements, or in the next
        // row of the covariance.
        if (n == 6) return fail("invalid length 7, expected an array of length 6", number);
        if (nest_ == Nest::Elements) r.elements[n] = *x;
        else (*r.covariance)[count_ * 6 + n] = *x;
        ++n;
        return true;
      }
      case Nest::Rows: return type_error(v, "an array of length 6", number);
      case Nest::None: break;
    }
    if (!begin_value()) return false;
    if (!assign(r, std::move(v), number)) return false;
    end_value();
    return true;
  }

  // Stores a scalar under `key_`. Null is accepted for object_id and covariance alone; elsewhere
  // it is a type error.
  bool assign(OrbitJsonRecord& r, JsonScalar v, bool number) {
    const bool null = std::holds_alternative<JsonNull>(v);
    switch (key_) {
      case kJsonObjectId:
        if (null) {
          r.object_id.reset();
          return true;
        }
        // An object id that is not null has to be a string, like the other texts.
        [[fallthrough]];
      case kJsonOrbitId:
      case kJsonRepresentation:
      case kJsonFrame: {
        // `v` is this function's own copy, so the text can be moved out of it.
        auto* s = std::get_if<std::string>(&v);
        if (!s) return type_error(v, "a string", number);
        if (key_ == kJsonObjectId) r.object_id = std::move(*s);
        else if (key_ == kJsonOrbitId) r.orbit_id = std::move(*s);
        else if (key_ == kJsonRepresentation) r.representation = std::move(*s);
        else r.frame = std::move(*s);
        return true;
      }
      case kJsonCovariance:
        if (null) {
          r.covariance.reset();
          return true;
        }
        // The arrays themselves are stored through start_array and `scalar`, so a scalar arriving
        // under either key has the wrong type.
        [[fallthrough]];
      case kJsonElements: return type_error(v, "an array of length 6", number);
      // Both integer alternatives are range-checked before the narrowing cast: 2147483647 passes,
      // 2147483648 is refused. A number written as 10.0 arrives as a float and is a type error.
      case kJsonOrigin: {
        constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
        constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
        if (const auto* i = std::get_if<std::int64_t>(&v)) {
          if (*i < lo || *i > hi) return fail("invalid value: " + unexpected_scalar(v) + ", expected i32", number);
          r.origin = static_cast<std::int32_t>(*i);
          return true;
        }
        if (const auto* u = std::get_if<std::uint64_t>(&v)) {
          if (*u > static_cast<std::uint64_t>(hi)) {
            return fail("invalid value: " + unexpected_scalar(v) + ", expected i32", number);
          }
          r.origin = static_cast<std::int32_t>(*u);
          return true;
        }
        return type_error(v, "i32", number);
      }
      // The epoch and the eight coefficients. Subtracting kJsonFirstCoefficient gives the array
      // index, so ng_r0 goes to 12 - 8 = 4.
      default: {
        auto x = json_number(v);
        if (!x) return type_error(v, "f64", number);
        if (key_ == kJsonEpoch) r.epoch = *x;
        else r.coefficients[key_ - kJsonFirstCoefficient] = *x;
        return true;
      }
    }
  }

  // Keeps `message` with the position of the token just read: its last byte,
  // which for a number is one before the byte the parser looked ahead to.
  bool fail(std::string message, bool number) {
    // `furthest_` points after the last byte read, so this is that byte's index in the text.
    std::ptrdiff_t last = *furthest_ - text_.data() - 1;
    // A JSON number ends in a digit, so any other byte here is the one looked ahead to. For "[7,"
    // the last byte read is the comma at index 2, and the message names the 7 at index 1. A number
    // that ends the text has no such byte and needs no step back.
    if (number && last > 0 && (text_[last] < '0' || text_[last] > '9')) --last;
    error = std::move(message) + json_position(text_, last);
    return false;
  }

  std::string_view text_;
  const char** furthest_;
  Level level_ = kTop;
  bool positional_record_ = false;
  // Finished values of the current array record, and thus the position of the next one.
  std::size_t positional_ = 0;
  // Known keys met in the current object record, for the duplicate and missing-field tests; array
  // records leave it empty.
  std::bitset<kJsonKeyCount> seen_;
  OrbitJsonKey key_ = kJsonOrbitId;
  Nest nest_ = Nest::None;
  // Numbers read while Elements is open, finished rows while Rows or Row is.
  std::size_t count_ = 0;
  std::size_t row_count_ = 0;
  // Set by an unknown key and cleared by the very next value, scalar or bracket. `skipping_` is
  // the number of brackets still open inside that value.
  bool skip_next_ = false;
  std::size_t skipping_ = 0;
};

// Changes A to Z only and leaves other bytes as they are, so the result does not depend on the
// locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The index in the list is the code in the C record: "keplerian" gives 1. append_json_record holds
// the same list for the way back, and the two must keep the same order. The name has to be in
// lower case already.
std::optional<std::int32_t> json_representation_code(std::string_view lower) {
  constexpr std::array<std::string_view, 4> names = {"cartesian", "keplerian", "cometary", "spherical"};
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (lower == names[k]) return static_cast<std::int32_t>(k);
  }
  return std::nullopt;
}

// Three spellings are read for code 1; the writer uses "ecliptic_j2000". Frame codes 2 and 3 have
// no name in this format.
std::optional<std::int32_t> json_frame_code(std::string_view lower) {
  if (lower == "icrf") return 0;
  if (lower == "ecliptic" || lower == "eclipticj2000" || lower == "ecliptic_j2000") return 1;
  return std::nullopt;
}

// Record `index` as `COrbit` holds it (every block the document has no key
// for absent), or why it is refused.
std::expected<COrbit, std::string> json_record_to_c(const OrbitJsonRecord& r, std::size_t index) {
  // Lowering comes before the lookup, so names match in any case and the refusal shows the lowered
  // text.
  const std::string representation = ascii_lower(r.representation);
  const auto rep = json_representation_code(representation);
  if (!rep) return std::unexpected("unknown representation: " + representation);
  const std::string frame_text = ascii_lower(r.frame);
  const auto frame = json_frame_code(frame_text);
  if (!frame) return std::unexpected("unknown frame: " + frame_text);

  // Numbers that parse but name no state (e = -0.5, an a that overflowed to
  // infinity, an inclination of 606.8 degrees) are refused here, as the other
  // orbit files refuse them.
  coords::Coordinate state;
  // A temporary state made only for the check below; the C record is filled from `r`. The cast
  // relies on the representation enumerators having the same values as the C codes.
  state.representation = static_cast<coords::Representation>(*rep);
  state.t = time::Epoch{r.epoch, time::TimeScale::TDB};
  state.elements = r.elements;
  if (r.covariance) state.covariance.emplace(*r.covariance);
  if (auto problem = orbit_files::file_state_error(state, true)) {
    return std::unexpected("orbit " + text::integer(index) + " (" + text::quoted(r.orbit_id) + "): " + *problem);
  }

  COrbit c;
  // Zeroes the lengths, flags and pointers of all blocks not set below, so they read as absent.
  // Fields for which zero is a real value are overwritten at the end.
  std::memset(&c, 0, sizeof c);
  c.state.epoch_mjd_tdb = r.epoch;
  std::copy(r.elements.begin(), r.elements.end(), c.state.elements);
  if (r.covariance) {
    c.state.has_covariance = 1;
    std::copy(r.covariance->begin(), r.covariance->end(), c.state.covariance);
  }
  c.state.representation = *rep;
  c.state.frame = *frame;
  c.state.origin = r.origin;
  // Must follow the order of the last eight names in kOrbitJsonKeyNames; a swap would silently
  // exchange coefficients.
  double* coefficients[8] = {&c.a1, &c.a2, &c.a3, &c.ng_alpha, &c.ng_r0, &c.ng_m, &c.ng_n, &c.ng_k};
  for (std::size_t k = 0; k < 8; ++k) *coefficients[k] = r.coefficients[k];
  // Absence needs NaN here, since json_refusal takes any finite DT, 0 included, as present. Left
  // at zero, a batch just read could not be written again.
  c.non_grav_dt = math::kNaN;
  c.non_grav_dt_variance = math::kNaN;
  // Zero is a valid photometric system, so absence is -1.
  c.phot_system = -1;
  c.h_mag = math::kNaN;
  c.srp_amrat_variance = math::kNaN;
  return c;
}

std::expected<COrbitsBatch, std::string> json_records_to_batch(const std::vector<OrbitJsonRecord>& records) {
  COrbitsBatch batch{nullptr, nullptr, nullptr, 0};
  const std::size_t n = records.size();
  // An empty document is a success with NULL arrays. Leaving early also avoids calloc(0), which
  // may return NULL and would look like a failed allocation.
  if (n == 0) return batch;
  const std::string no_memory = "allocation failed for orbit batch";
  batch.orbits = static_cast<COrbit*>(std::calloc(n, sizeof(COrbit)));
  batch.orbit_ids = static_cast<char**>(std::calloc(n, sizeof(char*)));
  batch.object_ids = static_cast<char**>(std::calloc(n, sizeof(char*)));
  // The arrays start zeroed, so releasing the batch frees exactly what was filled.
  batch.count = n;
  // Tested together after `count` is set, so a partial failure is released the same way as a full
  // batch.
  if (batch.orbits == nullptr || batch.orbit_ids == nullptr || batch.object_ids == nullptr) {
    release_c_orbits_batch(batch);
    return std::unexpected(no_memory);
  }
  for (std::size_t i = 0; i < n; ++i) {
    auto record = json_record_to_c(records[i], i);
    if (!record) {
      // The first refused record discards the whole batch, including the identifiers already
      // copied.
      release_c_orbits_batch(batch);
      return std::unexpected(std::move(record.error()));
    }
    batch.orbits[i] = *record;
    batch.orbit_ids[i] = c_identifier(records[i].orbit_id);
    // A record without an object id keeps the NULL from calloc, which the writer turns back into
    // null; an empty text stays distinct from it.
    if (records[i].object_id) batch.object_ids[i] = c_identifier(*records[i].object_id);
    // A NULL object id means a failed allocation only if the record had one to copy.
    if (batch.orbit_ids[i] == nullptr || (records[i].object_id && batch.object_ids[i] == nullptr)) {
      release_c_orbits_batch(batch);
      return std::unexpected(no_memory);
    }
  }
  return batch;
}

// --- writing -------------------------------------------------------------------

std::string json_record_prefix(std::size_t i) { return "orbit " + text::integer(i) + ": "; }

// Why the document cannot hold record `i` as it is, or nothing.
std::optional<std::string> json_refusal(const COrbitsBatch& batch, std::size_t i) {
  const COrbit& r = batch.orbits[i];
  const std::string at = json_record_prefix(i);
  constexpr std::string_view joint = ". Write parquet, which carries the full joint; this format holds the 6×6 only.";
  // Cross-covariances are refused rather than dropped, since writing the 6×6 alone would lose them
  // without notice.
  if (r.state.has_non_grav_cross) {
    return at + "the JSON orbit format cannot represent a state↔Marsden cross-covariance (`state.has_non_grav_cross = 1`)" +
           std::string(joint);
  }
  if (r.state_param_cross_len != 0 || r.param_pair_cross_len != 0) {
    return at + "the JSON orbit format cannot represent a wide cross-covariance carrier (" +
           text::integer(r.state_param_cross_len) + " state column(s), " + text::integer(r.param_pair_cross_len) +
           " parameter pair(s))" + std::string(joint);
  }
  // The identifiers are checked before anything is written, because append_json_record passes them
  // on as C strings and JSON text has to be UTF-8.
  const char* id = batch.orbit_ids[i];
  if (id == nullptr) return "null orbit_id at index " + text::integer(i);
  if (auto valid = text::validate_utf8(id); !valid) {
    return "invalid UTF-8 in orbit_id[" + text::integer(i) + "]: " + valid.error().to_string();
  }
  if (batch.object_ids != nullptr && batch.object_ids[i] != nullptr) {
    if (auto valid = text::validate_utf8(batch.object_ids[i]); !valid) {
      return "invalid UTF-8 in object_id[" + text::integer(i) + "]: " + valid.error().to_string();
    }
  }

  // Also keeps the representation within the four names that append_json_record indexes with it.
  if (r.state.representation < 0 || r.state.representation > 3) {
    return at + "unknown representation code: " + text::integer(r.state.representation);
  }
  if (r.state.frame == 2 || r.state.frame == 3) {
    return at + "the JSON orbit format holds the ICRF and EclipticJ2000 frames only, not " +
           (r.state.frame == 2 ? "ITRF93" : "Galactic") + ". Write CSV or parquet, which carry every frame.";
  }
  if (r.state.frame != 0 && r.state.frame != 1) return at + "unknown frame code: " + text::integer(r.state.frame);

  // JSON has no NaN or infinity, and the reader takes no null for a number.
  const auto non_finite = [&](double v, const std::string& field) -> std::optional<std::string> {
    // Returns nothing for a finite value, so each call below can return at the first field that
    // fails.
    if (std::isfinite(v)) return std::nullopt;
    return at + "the JSON orbit format cannot hold the non-finite value " + text::plain(v) + " of " + field +
           ": JSON has no NaN or infinity";
  };
  if (auto e = non_finite(r.state.epoch_mjd_tdb, "epoch_mjd_tdb")) return e;
  for (std::size_t k = 0; k < 6; ++k) {
    if (auto e = non_finite(r.state.elements[k], "elements[" + text::integer(k) + "]")) return e;
  }
  // Without the flag the 36 numbers are never written, so whatever they hold does not matter.
  if (r.state.has_covariance) {
    for (std::size_t k = 0; k < 36; ++k) {
      // Names the row and column of the flat index: k = 15 is covariance[2][3].
      const std::string field = "covariance[" + text::integer(k / 6) + "][" + text::integer(k % 6) + "]";
      if (auto e = non_finite(r.state.covariance[k], field)) return e;
    }
  }
  const double coefficients[8] = {r.a1, r.a2, r.a3, r.ng_alpha, r.ng_r0, r.ng_m, r.ng_n, r.ng_k};
  for (std::size_t k = 0; k < 8; ++k) {
    if (auto e = non_finite(coefficients[k], std::string(kOrbitJsonKeyNames[kJsonFirstCoefficient + k]))) return e;
  }

  // Blocks the document has no keys for, by the record's own "absent" rules
  // (the orbit-file reading of photometry: by the system alone).
  const auto block = [&](std::string_view what, const std::string& field, std::string_view carried_by) {
    return at + "the JSON orbit format cannot represent " + std::string(what) + " (`" + field + "`). " +
           std::string(carried_by);
  };
  constexpr std::string_view by_files = "Write CSV or parquet, which carry it.";
  // Any finite DT counts as present, zero included, whereas its variance below must also be above
  // zero.
  if (std::isfinite(r.non_grav_dt)) {
    return block("a non-gravitational DT", "non_grav_dt = " + text::plain(r.non_grav_dt), by_files);
  }
  if (std::isfinite(r.non_grav_dt_variance) && r.non_grav_dt_variance > 0.0) {
    return block("a non-gravitational DT variance", "non_grav_dt_variance = " + text::plain(r.non_grav_dt_variance),
                 by_files);
  }
  if (r.has_non_grav_cov) {
    return block("a non-gravitational covariance", "has_non_grav_cov = 1",
                 "Write parquet, which carries the full joint.");
  }
  // Other codes, -1 among them, mean no photometry, whatever the remaining photometric fields
  // hold.
  if (r.phot_system >= 0 && r.phot_system <= 2) {
    return block("photometry", "phot_system = " + text::integer(r.phot_system), by_files);
  }
  // Both NaN and zero stand for no variance; the reader in this file leaves NaN.
  const bool srp_variance = std::isfinite(r.srp_amrat_variance) && r.srp_amrat_variance != 0.0;
  if (r.has_srp || r.srp_amrat != 0.0 || r.srp_cr != 0.0 || srp_variance) {
    // Shows the first field that made the block present, tested in the same order as the condition
    // above.
    const std::string field = r.has_srp               ? "has_srp = " + text::integer(r.has_srp)
                              : r.srp_amrat != 0.0    ? "srp_amrat = " + text::plain(r.srp_amrat)
                              : r.srp_cr != 0.0       ? "srp_cr = " + text::plain(r.srp_cr)
                                                      : "srp_amrat_variance = " + text::plain(r.srp_amrat_variance);
    return block("solar-radiation pressure", field, by_files);
  }
  if (r.thrust_arcs_len != 0 || r.dv_corrections_len != 0 || r.correction_covariances_len != 0) {
    return block("thrust arcs", "thrust_arcs_len = " + text::integer(r.thrust_arcs_len),
                 "No orbit file holds them.");
  }
  return std::nullopt;
}

// The comma goes before each key but the first, so no trailing comma can arise.
void append_json_key(std::string& out, OrbitJsonKey k, bool first) {
  out += first ? "\n    " : ",\n    ";
  tables::append_json_string(out, kOrbitJsonKeyNames[k]);
  out += ": ";
}

// `n` numbers, one a line at `indent` spaces, the brackets one level out.
void append_json_numbers(std::string& out, const double* v, std::size_t n, std::size_t indent) {
  // `indent` must be at least 2, as the closing bracket is placed at `indent - 2` and the
  // subtraction is unsigned. The elements use 6, so their bracket closes at 4.
  out += '[';
  for (std::size_t k = 0; k < n; ++k) {
    out += k ? ",\n" : "\n";
    out.append(indent, ' ');
    tables::append_table_number(out, v[k], true);
  }
  out += '\n';
  out.append(indent - 2, ' ');
  out += ']';
}

// Requires that json_refusal found nothing for this record. All 16 keys are written, with null for
// an absent object id or covariance, so the reader needs no defaults.
void append_json_record(std::string& out, const COrbitsBatch& batch, std::size_t i) {
  static constexpr std::array<const char*, 4> representations = {"cartesian", "keplerian", "cometary", "spherical"};
  const COrbit& r = batch.orbits[i];
  out += i ? ",\n  {" : "\n  {";
  append_json_key(out, kJsonOrbitId, true);
  tables::append_json_string(out, batch.orbit_ids[i]);
  append_json_key(out, kJsonObjectId, false);
  const char* object_id = batch.object_ids != nullptr ? batch.object_ids[i] : nullptr;
  if (object_id != nullptr) tables::append_json_string(out, object_id);
  else out += "null";
  append_json_key(out, kJsonEpoch, false);
  tables::append_table_number(out, r.state.epoch_mjd_tdb, true);
  append_json_key(out, kJsonElements, false);
  append_json_numbers(out, r.state.elements, 6, 6);
  append_json_key(out, kJsonRepresentation, false);
  tables::append_json_string(out, representations[static_cast<std::size_t>(r.state.representation)]);
  append_json_key(out, kJsonFrame, false);
  // Two names suffice because json_refusal lets only codes 0 and 1 through.
  tables::append_json_string(out, r.state.frame == 1 ? "ecliptic_j2000" : "icrf");
  append_json_key(out, kJsonOrigin, false);
  out += text::integer(r.state.origin);
  append_json_key(out, kJsonCovariance, false);
  if (r.state.has_covariance) {
    out += '[';
    for (std::size_t row = 0; row < 6; ++row) {
      out += row ? ",\n      " : "\n      ";
      // The covariance is stored row by row, so row 2 starts at number 12.
      append_json_numbers(out, r.state.covariance + 6 * row, 6, 8);
    }
    out += "\n    ]";
  } else {
    out += "null";
  }
  const double coefficients[8] = {r.a1, r.a2, r.a3, r.ng_alpha, r.ng_r0, r.ng_m, r.ng_n, r.ng_k};
  for (std::size_t k = 0; k < 8; ++k) {
    append_json_key(out, static_cast<OrbitJsonKey>(kJsonFirstCoefficient + k), false);
    tables::append_table_number(out, coefficients[k], true);
  }
  out += "\n  }";
}

}  // namespace

// The text is needed only during the call, since the records and then the batch take copies. On
// success the caller owns the batch and releases it with korvanis_orbits_batch_free.
std::expected<COrbitsBatch, std::string> read_orbit_json_text(std::string_view text) {
  // Starts at the first byte, which stands for nothing read yet. Both iterators and the reader get
  // this one cell.
  const char* furthest = text.data();
  OrbitJsonReader reader(text, &furthest);
  const TrackedChars first(text.data(), &furthest);
  const TrackedChars last(text.data() + text.size(), &furthest);
  // On a false result `reader.error` holds either the reader's own refusal or the parser's syntax
  // error, with its position already added.
  if (!nlohmann::json::sax_parse(first, last, &reader)) return std::unexpected("json parse: " + reader.error);
  return json_records_to_batch(reader.records);
}

std::expected<std::string, std::string> orbit_json_bytes(const COrbitsBatch& batch) {
  // `object_ids` may be NULL for a batch without any; the other two arrays are required once there
  // are records.
  if (batch.count != 0 && (batch.orbits == nullptr || batch.orbit_ids == nullptr)) {
    return std::unexpected(std::string("null pointer in orbit batch"));
  }
  // All records are checked before any text is built, so a refusal in the last one leaves no
  // partial document.
  for (std::size_t i = 0; i < batch.count; ++i) {
    if (auto refusal = json_refusal(batch, i)) return std::unexpected(std::move(*refusal));
  }
  if (batch.count == 0) return std::string("[]");
  std::string out = "[";
  for (std::size_t i = 0; i < batch.count; ++i) append_json_record(out, batch, i);
  out += "\n]";
  return out;
}

}  // namespace korvanis::capi

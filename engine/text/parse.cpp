/*
 * Turns text into doubles and fixed-width integers, returning an error value on bad input. Reals
 * pass a grammar check before std::from_chars converts them; the check also yields the size of the
 * number, which decides between infinity and zero when from_chars reports a range error. The
 * integer readers share one template that accumulates digits with overflow checks. The whole text
 * must match, so surrounding spaces are refused.
 */
#include "text/parse.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <limits>
#include <system_error>

namespace korvanis::text {
namespace {

// Lowers a alone, so b must already be in lower case, as the literals passed by parse_double are.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Decimal literal: digits, an optional point and digits (at least one digit in
// all), then an optional exponent with an optional sign and at least one digit.
// On success, `magnitude` is the decimal exponent of the leading non-zero digit,
// or none when every digit is zero.
bool decimal_literal(std::string_view s, std::optional<long long>& magnitude) {
  std::size_t i = 0;
  long long lead = 0;  // position of the leading non-zero digit relative to the point
  bool seen_nonzero = false;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && digit(s[i])) {
    if (!seen_nonzero && s[i] != '0') seen_nonzero = true;
    // Counts integer digits from the first non-zero one, while zeros right after the point count
    // down: "123" gives 3, "0.5" gives 0 and "0.05" gives -1.
    if (seen_nonzero) ++lead;
    ++int_digits;
    ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) {
      if (!seen_nonzero) {
        if (s[i] != '0') seen_nonzero = true;
        else --lead;
      }
      ++frac_digits;
      ++i;
    }
  }
  if (int_digits + frac_digits == 0) return false;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return false;
    while (i < s.size() && digit(s[i])) {
      // Stops growing at a billion, so the value stays below ten billion and cannot overflow;
      // further digits are still consumed and checked.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (negative) exponent = -exponent;
  }
  if (i != s.size()) return false;
  magnitude = seen_nonzero ? std::optional<long long>(lead + exponent) : std::nullopt;
  return true;
}

template <class T>
std::expected<T, ParseIntError> parse_integer(std::string_view s) {
  if (s.empty()) return std::unexpected(ParseIntError::Empty);
  bool negative = false;
  // For an unsigned type a minus sign stays in place and fails the digit check, so "-0" is
  // InvalidDigit there.
  if (s.front() == '+' || (std::is_signed_v<T> && s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::unexpected(ParseIntError::InvalidDigit);
  T value = 0;
  // A full pass before the arithmetic makes a bad character win over an overflow, however many
  // digits precede it.
  for (char c : s) {
    if (!digit(c)) return std::unexpected(ParseIntError::InvalidDigit);
  }
  for (char c : s) {
    T d = static_cast<T>(c - '0');
    // Negative numbers are built by subtraction, because the lowest value has no positive
    // counterpart: for 32 bits, -214748364 * 10 - 8 reaches -2147483648 without overflow.
    if (__builtin_mul_overflow(value, T{10}, &value) ||
        (negative ? __builtin_sub_overflow(value, d, &value) : __builtin_add_overflow(value, d, &value))) {
      return std::unexpected(negative ? ParseIntError::NegOverflow : ParseIntError::PosOverflow);
    }
  }
  return value;
}

}  // namespace

std::string to_string(ParseFloatError e) {
  switch (e) {
    case ParseFloatError::Empty: return "cannot parse float from empty string";
    case ParseFloatError::Invalid: return "invalid float literal";
  }
  return "invalid float literal";
}

std::string to_string(ParseIntError e) {
  switch (e) {
    case ParseIntError::Empty: return "cannot parse integer from empty string";
    case ParseIntError::InvalidDigit: return "invalid digit found in string";
    case ParseIntError::PosOverflow: return "number too large to fit in target type";
    case ParseIntError::NegOverflow: return "number too small to fit in target type";
  }
  return "invalid digit found in string";
}

std::expected<double, ParseFloatError> parse_double(std::string_view s) {
  if (s.empty()) return std::unexpected(ParseFloatError::Empty);
  double sign = 1.0;
  if (s.front() == '+' || s.front() == '-') {
    sign = s.front() == '-' ? -1.0 : 1.0;
    // The sign is applied at the end, since from_chars takes no '+'; a second sign, as in "+-1",
    // fails the literal check.
    s.remove_prefix(1);
  }
  if (iequals(s, "inf") || iequals(s, "infinity")) return sign * std::numeric_limits<double>::infinity();
  if (iequals(s, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  std::optional<long long> magnitude;
  if (!decimal_literal(s, magnitude)) return std::unexpected(ParseFloatError::Invalid);
  // All-zero digits return here, so "-0" keeps its sign and the range branch below can rely on a
  // magnitude.
  if (!magnitude) return sign * 0.0;
  double value = 0.0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // "1e400" has magnitude 401 and becomes infinity; "1e-400" has -399 and becomes zero.
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the range of doubles: the nearest value is an infinity or a zero.
    value = *magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::unexpected(ParseFloatError::Invalid);
  }
  return sign * value;
}

std::expected<std::int64_t, ParseIntError> parse_i64(std::string_view s) { return parse_integer<std::int64_t>(s); }
std::expected<std::uint64_t, ParseIntError> parse_u64(std::string_view s) { return parse_integer<std::uint64_t>(s); }
std::expected<std::int32_t, ParseIntError> parse_i32(std::string_view s) { return parse_integer<std::int32_t>(s); }
std::expected<std::uint32_t, ParseIntError> parse_u32(std::string_view s) { return parse_integer<std::uint32_t>(s); }

}  // namespace korvanis::text

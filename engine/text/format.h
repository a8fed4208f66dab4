// The forms in which every message of the engine prints numbers and values.
//
// Messages are fixed texts with placeholders; these functions render the values
// that fill them. The forms are deliberately not those of printf or iostreams:
// reals print in their shortest exactly-reading-back form, texts in a quoted and
// escaped one-line form, records as `Name { field: value }`.
#pragma once

#include <concepts>
#include <initializer_list>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvanis::text {

// `{}` of a real: shortest digits that read back exactly, never in exponent form,
// no decimal point on integral values ("2", "-0", "0.0000001"); "NaN", "inf", "-inf".
std::string plain(double x);

// Debug form of a real: shortest round-trip digits with ".0" on integral values
// ("60000.0"); exponent form when the magnitude is below 1e-4 or at least 1e16
// ("1e-5", "1e16", "1.5e-7"); zero is "0.0".
std::string debug(double x);

// `{:e}`: shortest digits in exponent form without '+' or zero padding ("1.5e-7", "0e0").
std::string sci(double x);

// `{:.Ne}`: `decimals` digits after the point in exponent form ("1.235e3", "5.000e-1").
std::string sci(double x, int decimals);

// `{:.N}`: `decimals` fixed digits after the point, rounded from the exact binary
// value with ties to even.
std::string fixed(double x, int decimals);

// Decimal form of an integer.
template <std::integral T>
std::string integer(T value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else {
    return std::to_string(value);
  }
}

// Debug form of a text: in double quotes, with \" \\ \t \r \n \0 escapes and
// \u{hex} for other control and non-printable characters. Invalid UTF-8 bytes
// are shown as U+FFFD, so the result is always valid UTF-8 on one line.
std::string quoted(std::string_view s);
// Exact-match overloads, so that argument-dependent lookup never prefers std::quoted.
inline std::string quoted(const std::string& s) { return quoted(std::string_view(s)); }
inline std::string quoted(const char* s) { return quoted(std::string_view(s)); }

// Debug form of a boolean: "true" or "false".
inline std::string debug(bool b) { return b ? "true" : "false"; }

// Debug forms of counts and ids are their decimal forms.
template <std::integral T>
  requires(!std::same_as<T, bool>)
std::string debug(T value) {
  return integer(value);
}

inline std::string debug(std::string_view s) { return quoted(s); }
inline std::string debug(const std::string& s) { return quoted(s); }
inline std::string debug(const char* s) { return quoted(s); }

// `Some(x)` / `None` with `x` rendered by `render`.
template <class T, class Render>
std::string optional(const std::optional<T>& value, Render&& render) {
  if (!value) return "None";
  return "Some(" + std::string(render(*value)) + ")";
}

// `Some(x)` / `None` with `x` in its debug form.
template <class T>
std::string optional(const std::optional<T>& value) {
  return optional(value, [](const T& v) { return debug(v); });
}

// A message template with each "{}" replaced, in order, by an already rendered
// value. A template with more placeholders than values is an internal fault.
// Call it qualified (`text::fill`): unqualified, a std::string argument would
// bring std::fill in by argument-dependent lookup.
std::string fill_list(std::string_view templ, std::initializer_list<std::string_view> values);
template <class... Texts>
std::string fill(std::string_view templ, const Texts&... values) {
  return fill_list(templ, {std::string_view(values)...});
}

// `[a, b, c]` with each element rendered by `render`; "[]" when empty.
template <class Range, class Render>
std::string list(const Range& items, Render&& render) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += render(item);
  }
  out += "]";
  return out;
}

// `[a, b, c]` with each element in its debug form.
template <class Range>
std::string list(const Range& items) {
  return list(items, [](const auto& v) { return debug(v); });
}

// `(a, b)` of two already rendered values.
inline std::string pair(std::string_view a, std::string_view b) {
  std::string out = "(";
  out += a;
  out += ", ";
  out += b;
  out += ")";
  return out;
}

// `Name(value)` of an already rendered value: a variant with one unnamed field.
inline std::string tuple(std::string_view name, std::string_view value) {
  std::string out(name);
  out += "(";
  out += value;
  out += ")";
  return out;
}

// Builds the debug form of a record or a variant with named fields:
// `Name { a: 1, b: "x" }`, or just `Name` when it has no fields.
class Record {
 public:
  explicit Record(std::string_view name) : out_(name) {}

  // Adds a field whose value is already rendered.
  Record& raw(std::string_view name, std::string_view rendered) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += rendered;
    return *this;
  }

  // Adds a field in its debug form.
  template <class T>
  Record& field(std::string_view name, const T& value) {
    return raw(name, debug(value));
  }

  std::string str() const { return first_ ? out_ : out_ + " }"; }
  operator std::string() const { return str(); }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace korvanis::text

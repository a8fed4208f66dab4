/*
 * Turns a column-held table into CSV, JSON or Parquet bytes and stores them through one shared
 * replace step. The CSV and JSON builders walk the rows and, inside them, the columns, and the
 * field's kind picks which store of the column is read. So fields and columns must run in
 * parallel, and each column needs a value for every row. Finite reals are split into digits and a
 * decimal exponent, then laid out positionally or with an exponent; the builders handle NaN and
 * infinities before that. A failure comes back as text that starts with the failing step's prefix.
 */
#include "tables/result_table.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <span>

#include "data/io.h"
#include "parquet/buffers.h"
#include "parquet/writer.h"

namespace korvanis::tables {

namespace {

using parquet::Column;
using parquet::Kind;

// Shortest round-trip digits of |v| (no point) and the decimal exponent of the first.
struct Digits {
  // Not NUL-terminated, so every read is bounded by count. A double needs at most 17 significant
  // digits to round-trip, which fits.
  char digits[24];
  int count = 0;
  // Power of ten of the first digit: 1234.5 is held as digits 12345 with exponent 3.
  int exponent = 0;
};

// Splits the scientific text of to_chars: 0.00125 gives "1.25e-03", hence digits 125 and exponent
// -3, and zero gives the single digit 0 with exponent 0. The sign is dropped, so callers write it
// themselves. The value must be finite, since the letters of "inf" would be taken for digits.
Digits shortest_digits(double v) {
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  Digits d;
  const char* p = buf;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') d.digits[d.count++] = *p;
  // The exponent: "e", a sign, digits.
  int sign = p + 1 < end && p[1] == '-' ? -1 : 1;
  // Starts past the 'e' and the sign, which the scientific form always has; the zero padding in
  // "03" adds nothing to the sum.
  for (const char* q = p + 2; q < end; ++q) d.exponent = d.exponent * 10 + (*q - '0');
  d.exponent *= sign;
  return d;
}

void append_positional(std::string& out, const Digits& d, bool integral_point) {
  if (d.exponent >= 0) {
    // Number of digits in front of the point, as exponent 0 already means one.
    int whole = d.exponent + 1;
    if (d.count <= whole) {
      out.append(d.digits, d.count);
      // The digits run out before the point, so zeros fill the gap: 1500 is digits 15 with
      // exponent 3, so two zeros follow.
      out.append(whole - d.count, '0');
      if (integral_point) out += ".0";
    } else {
      // The point falls inside the digits: 12345 with exponent 3 splits into "1234" and "5".
      out.append(d.digits, whole);
      out += '.';
      out.append(d.digits + whole, d.count - whole);
    }
  } else {
    out += "0.";
    // 0.00125 has exponent -3, so two zeros stand between the point and 125.
    out.append(-d.exponent - 1, '0');
    out.append(d.digits, d.count);
  }
}

}  // namespace

void append_csv_field(std::string& out, std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could compare below 0x20 and
    // multibyte UTF-8 would be escaped byte by byte.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

namespace {

void append_int(std::string& out, std::int64_t v) {
  // The longest value, the minimum of int64, takes 20 characters including its sign.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

std::string os_error_text(std::error_code ec) {
  // Refusals of our own (not a regular file, over a size bound) have no errno.
  if (ec.category() != std::system_category() && ec.category() != std::generic_category()) return ec.message();
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                              std::string_view create_prefix, std::string_view write_prefix) {
  auto replaced = data::detail::replace_file(path, bytes);
  if (!replaced) {
    // Only a failure in the Create step takes create_prefix; a failure in any later step is
    // reported with write_prefix.
    const bool create = replaced.error().step == data::detail::ReplaceFailure::Step::Create;
    return std::unexpected(std::string(create ? create_prefix : write_prefix) + os_error_text(replaced.error().error));
  }
  return {};
}

namespace {

// No CSV of the table is longer: a number takes at most 24 characters
// ("-2.2250738585072014e-308"), a quoted text twice its bytes and its quotes,
// and each cell its separator.
std::size_t csv_size_bound(const ResultTable& table) {
  std::size_t size = 1;
  for (std::size_t c = 0; c < table.fields.size(); ++c) {
    size += 2 * table.fields[c].name.size() + 3;
    size += table.fields[c].kind == Kind::Text ? 2 * table.columns[c].bytes.size() + 3 * table.rows
                                               : 25 * table.rows;
  }
  return size + table.rows;
}

}  // namespace

void append_table_number(std::string& out, double v, bool json) {
  // signbit rather than v < 0, so that negative zero keeps its sign and prints as "-0.0".
  if (std::signbit(v)) out += '-';
  Digits d = shortest_digits(v);
  // Both ends are inclusive: 1e-5 prints as "0.00001" and 1e15 with all its zeros and ".0", while
  // 1e16 goes on to the exponent form.
  if (d.exponent >= -5 && d.exponent <= 15) {
    append_positional(out, d, true);
    return;
  }
  out += d.digits[0];
  // A single digit gets no point, so 1e16 starts "1e" and not "1.e".
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, d.count - 1);
  }
  out += 'e';
  if (d.exponent < 0) out += '-';
  else if (json) out += '+';
  // The sign is already written, so only the magnitude follows, without padding: 1.5e-7 ends in
  // "e-7".
  append_int(out, std::abs(d.exponent));
}

void append_residual_number(std::string& out, double v) {
  if (std::signbit(v)) out += '-';
  // No exponent range is checked here, so 1e20 is written as a 1 and twenty zeros.
  append_positional(out, shortest_digits(v), false);
}

std::string csv_bytes(const ResultTable& table, CsvLayout layout) {
  std::string out;
  parquet::reserve_buffer(out, csv_size_bound(table));
  for (std::size_t c = 0; c < table.fields.size(); ++c) {
    if (c) out += ',';
    append_csv_field(out, table.fields[c].name);
  }
  out += '\n';
  for (std::size_t r = 0; r < table.rows; ++r) {
    for (std::size_t c = 0; c < table.fields.size(); ++c) {
      if (c) out += ',';
      const Column& col = table.columns[c];
      switch (table.fields[c].kind) {
        case Kind::Text: append_csv_field(out, col.text(r)); break;
        case Kind::Boolean: out += col.ints[r] ? "true" : "false"; break;
        case Kind::Double: {
          double v = col.reals[r];
          // Non-finite values must be caught before either number formatter, because their digit
          // split works on finite values only.
          if (std::isnan(v)) out += "NaN";
          else if (std::isinf(v)) out += v > 0 ? "inf" : "-inf";
          else if (layout.numbers == CsvNumbers::Table) append_table_number(out, v, false);
          else append_residual_number(out, v);
          break;
        }
        // Every kind without a case of its own is read from ints and printed as a signed 64-bit
        // number.
        default: append_int(out, col.ints[r]); break;
      }
    }
    out += '\n';
  }
  return out;
}

std::string json_bytes(const ResultTable& table, std::span<const std::size_t> key_order) {
  // The indices are used unchecked, so each must be below the number of fields. A non-empty order
  // that omits a column leaves it out of every object.
  std::vector<std::size_t> order(key_order.begin(), key_order.end());
  if (order.empty())
    for (std::size_t c = 0; c < table.fields.size(); ++c) order.push_back(c);
  std::string out = "[";
  for (std::size_t r = 0; r < table.rows; ++r) {
    // The comma goes in front of the second and later rows, so none trails the last object.
    out += r ? ",\n  {" : "\n  {";
    for (std::size_t k = 0; k < order.size(); ++k) {
      std::size_t c = order[k];
      out += k ? ",\n    " : "\n    ";
      append_json_string(out, table.fields[c].name);
      out += ": ";
      const Column& col = table.columns[c];
      switch (table.fields[c].kind) {
        case Kind::Text: append_json_string(out, col.text(r)); break;
        case Kind::Boolean: out += col.ints[r] ? "true" : "false"; break;
        case Kind::Double: {
          double v = col.reals[r];
          // JSON has no NaN or infinity: null, as the documents our users read
          // expect (an infinite Cook's distance of a short arc is still a row).
          if (std::isfinite(v)) append_table_number(out, v, true);
          else out += "null";
          break;
        }
        default: append_int(out, col.ints[r]); break;
      }
    }
    out += "\n  }";
  }
  // A table without rows gives "[]"; otherwise the bracket closes on a line of its own.
  out += table.rows ? "\n]" : "]";
  return out;
}

std::expected<void, std::string> write_csv(const std::filesystem::path& path, const ResultTable& table,
                                           CsvLayout layout) {
  return replace_file(path, csv_bytes(table, layout), "csv create: ", "csv write: ");
}

std::expected<void, std::string> write_json(const std::filesystem::path& path, const ResultTable& table,
                                            std::span<const std::size_t> key_order) {
  return replace_file(path, json_bytes(table, key_order), "create: ", "json write: ");
}

std::expected<void, std::string> write_parquet(const std::filesystem::path& path, const ResultTable& table) {
  auto bytes = parquet::write_table(table.fields, table.columns, table.rows);
  // An encoding failure returns here, before the target path is touched.
  if (!bytes) return std::unexpected("record batch: " + bytes.error());
  return replace_file(path, *bytes, "create: ", "parquet write: ");
}

}  // namespace korvanis::tables

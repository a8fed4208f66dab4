/*
 * Turns an orbit table into CSV text and back. Writing refuses unsupported orbits first, then
 * appends a header and one positional line per orbit to a buffer sized in advance, so the order of
 * cells in append_row must match the column numbering behind column_name. Reading runs the other
 * way: RecordReader splits the text, read_header maps file fields to columns, LineDecoder fills a
 * WideRow, and coordinate_of and wide_row_params turn that row into a coordinate and its parameter
 * blocks. Failures travel as OrbitIoError values, and the first one ends the work.
 */
#include "orbit_files/csv.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "data/io.h"
#include "orbit_files/columns.h"
#include "orbit_files/row_params.h"
#include "orbit_files/wire_names.h"
#include "parquet/buffers.h"
#include "tables/result_table.h"
#include "text/format.h"
#include "text/parse.h"
#include "text/utf8.h"

namespace korvanis::orbit_files {

namespace {

using coords::Representation;

// Bound of an orbit CSV file read whole (a million orbits with full 9x9
// covariances take about 1.2 GB).
constexpr std::uint64_t kMaxCsvBytes = std::uint64_t{16} << 30;

// NaN is tested first because it is neither infinite nor comparable: the sign test of the infinite
// case would be false for it. The sign of a NaN is dropped.
void append_number(std::string& out, double v) {
  if (std::isnan(v)) out += "NaN";
  else if (std::isinf(v)) out += v > 0 ? "inf" : "-inf";
  else tables::append_table_number(out, v, false);
}

// The comma comes before the value, so this cannot write the first cell of a line. A plain double
// converts to a filled optional, so a NaN is written as text while an absent value leaves the cell
// empty.
void append_cell(std::string& out, const std::optional<double>& v) {
  out += ',';
  if (v) append_number(out, *v);
}

// As a comma opens a cell, n commas are n empty cells.
void append_cells(std::string& out, std::size_t n) { out.append(n, ','); }

// Cells have no names here, so both branches of each optional block must give the same number of
// cells: 12 for identity, epoch, elements, frame and origin, then 47 for covariance, 10
// non-gravitational, 3 srp and 10 photometry, 82 in all. A block one comma short would shift the
// later values under wrong headers.
void append_row(std::string& out, const orbits::Orbits& table, std::size_t i, const std::string& origin) {
  const coords::Coordinate& c = table.coordinates()[i];
  tables::append_csv_field(out, table.ids()[i]);
  out += ',';
  if (const auto& object = table.object_ids()[i]) tables::append_csv_field(out, *object);
  append_cell(out, c.t.mjd);
  out += ',';
  out += time_scale_wire_name(c.t.scale);
  for (double e : c.elements) append_cell(out, e);
  out += ',';
  out += frame_wire_name(c.frame);
  out += ',';
  tables::append_csv_field(out, origin);

  const auto& ng = table.non_grav()[i];
  // The dimension, the 45 triangle cells and the covariance representation stay empty together.
  if (!c.covariance) {
    append_cells(out, 1 + 45 + 1);
  } else {
    const coords::StateCovariance& p = *c.covariance;
    // Picks the source of the three parameter rows. The extended covariance wins because it
    // carries real cross terms; a covariance held by the non-gravitational block alone is written
    // with zero cross terms. With neither, params stays null and the dimension is 6.
    const orbits::Matrix3* params = nullptr;
    const std::array<double, 18>* cross = nullptr;
    static constexpr std::array<double, 18> kZeroCross{};
    if (c.extended_covariance) {
      params = &c.extended_covariance->params;
      cross = &c.extended_covariance->cross;
    } else if (ng && ng->covariance) {
      params = &*ng->covariance;
      cross = &kZeroCross;
    }
    out += params ? ",9" : ",6";
    // Lower triangle of the row-major 6x6 matrix, 21 cells with the diagonal.
    for (std::size_t r = 0; r < 6; ++r) {
      for (std::size_t k = 0; k <= r; ++k) append_cell(out, p[6 * r + k]);
    }
    // Rows 7 to 9 of the triangle add 7 + 8 + 9 = 24 cells, which makes 45.
    for (std::size_t a = 0; a < 3; ++a) {
      for (std::size_t k = 0; k <= 6 + a; ++k) {
        if (!params) {
          out += ',';
        } else if (k < 6) {
          // cross is 6x3, with a row per state element and a column per parameter: a = 1, k = 2
          // reads cross[7].
          append_cell(out, (*cross)[3 * k + a]);
        } else {
          // From k = 6 on the cell lies in the 3x3 parameter block: a = 2, k = 7 reads params[7].
          append_cell(out, (*params)[3 * a + (k - 6)]);
        }
      }
    }
    out += ',';
    out += representation_wire_name(c.representation);
  }

  if (ng) {
    append_cell(out, ng->a1);
    append_cell(out, ng->a2);
    append_cell(out, ng->a3);
    append_cell(out, ng->non_grav_dt);
    append_cell(out, ng->non_grav_dt_variance);
    // A default g function is shown by five empty cells instead of its numbers, which keeps the
    // block at ten cells.
    if (default_g_function(*ng)) {
      append_cells(out, 5);
    } else {
      for (double g : {ng->ng_alpha, ng->ng_r0, ng->ng_m, ng->ng_n, ng->ng_k}) append_cell(out, g);
    }
  } else {
    append_cells(out, 10);
  }
  if (const auto& srp = table.srp()[i]) {
    append_cell(out, srp->srp_amrat);
    append_cell(out, srp->srp_cr);
    append_cell(out, srp->srp_amrat_variance);
  } else {
    append_cells(out, 3);
  }
  if (const auto& phot = table.photometry()[i]) {
    out += ',';
    out += phot_system_name(phot->model);
    append_cell(out, phot->h);
    append_cell(out, phot->slope1);
    // slope2 has a meaning for HG1G2 alone; for other models its cell is left empty, whatever the
    // field holds.
    append_cell(out, phot->model == orbits::PhotometricModel::HG1G2 ? std::optional(phot->slope2) : std::nullopt);
    if (const auto& k = phot->covariance) {
      // Lower triangle of the 3x3 matrix, six cells.
      for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t q = 0; q <= r; ++q) append_cell(out, (*k)[3 * r + q]);
      }
    } else {
      append_cells(out, 6);
    }
  } else {
    append_cells(out, 10);
  }
  out += '\n';
}

// No file of the table is longer: a number takes at most 24 characters
// ("-2.2250738585072014e-308") and its comma, a quoted text twice its bytes and
// its quotes; 128 covers a line's fixed names, empty cells and its end.
std::size_t csv_size_bound(const orbits::Orbits& table, const std::vector<std::string>& origins) {
  // The starting 4096 leaves room for the header line.
  std::size_t size = 4096;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const coords::Coordinate& c = table.coordinates()[i];
    const auto& object = table.object_ids()[i];
    // Seven numbers are in each line: the epoch and six elements. The blocks below add their own
    // numeric cells; photometry adds 9 and not 10 because its system name is text, covered by the
    // 128.
    std::size_t cells = 7;
    if (c.covariance) cells += 45;
    if (table.non_grav()[i]) cells += 10;
    if (table.srp()[i]) cells += 3;
    if (table.photometry()[i]) cells += 9;
    // 25 is a number of 24 characters and its comma. An orbit with a state covariance and no other
    // block has 52 cells, so 128 + 1300 = 1428 bytes plus twice its texts.
    size += 128 + 25 * cells + 2 * (table.ids()[i].size() + (object ? object->size() : 0) + origins[i].size());
  }
  return size;
}

// --- reading -------------------------------------------------------------------

OrbitIoError csv_error(std::string message) { return OrbitIoError::Csv{std::move(message)}; }

// Splits the text into records: comma-separated fields, double quotes with
// doubled inner quotes, LF, CR or CRLF line ends; blank lines are skipped.
class RecordReader {
 public:
  // The text is borrowed and must outlive the reader; the fields handed out are copies.
  explicit RecordReader(std::string_view text) : text_(text) {}

  // False at the end of the text.
  std::expected<bool, OrbitIoError> next(std::vector<std::string>& fields) {
    while (pos_ < text_.size() && (text_[pos_] == '\n' || text_[pos_] == '\r')) skip_line_end();
    // Also reached when nothing but line ends was left, so trailing blank lines give no record. A
    // line holding a space is not blank and gives one field.
    if (pos_ >= text_.size()) return false;
    // Saved before the fields are read, since a quoted field may span lines; messages then name
    // the line where the record starts.
    record_line_ = line_;
    // The field texts are kept from record to record, so that their buffers are reused.
    std::size_t count = 0;
    while (true) {
      if (count == fields.size()) fields.emplace_back();
      std::string& field = fields[count++];
      // The caller may have moved the text out of this string, so it is emptied before use.
      field.clear();
      // A quote opens a quoted field only as its first character; in a"b it is ordinary text.
      if (pos_ < text_.size() && text_[pos_] == '"') {
        ++pos_;
        while (true) {
          if (pos_ >= text_.size()) return std::unexpected(csv_error(at("quoted field not closed")));
          const char c = text_[pos_++];
          if (c == '"') {
            // Two quotes inside a quoted field stand for one: "a""b" reads as a"b.
            if (pos_ < text_.size() && text_[pos_] == '"') {
              field += '"';
              ++pos_;
              continue;
            }
            break;
          }
          // Counts line ends inside the quotes. CRLF is counted once, at its LF; a CR alone counts
          // by itself.
          if (c == '\n' || (c == '\r' && (pos_ >= text_.size() || text_[pos_] != '\n'))) ++line_;
          field += c;
        }
        // After the closing quote only a comma, a line end or the end of the text may follow, so
        // "a"b is refused.
        if (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '\n' && text_[pos_] != '\r') {
          return std::unexpected(csv_error(at("character after a closing quote")));
        }
      } else {
        const std::size_t end = text_.find_first_of(",\r\n", pos_);
        const std::size_t stop = end == std::string_view::npos ? text_.size() : end;
        field.assign(text_.substr(pos_, stop - pos_));
        pos_ = stop;
      }
      // A comma promises another field even at the end of the text: "a," followed by nothing gives
      // two fields, the second one empty.
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      // The last record may end with the text instead of a line end.
      if (pos_ < text_.size()) skip_line_end();
      // Drops strings left over from a longer earlier record, so that the size is this record's
      // field count.
      fields.resize(count);
      return true;
    }
  }

  std::size_t line() const { return record_line_; }
  std::string at(std::string_view message) const {
    return text::fill("line {}: {}", text::integer(record_line_), message);
  }

 private:
  // Must be called with pos_ on a CR or LF. CRLF is consumed as one line end, so it advances the
  // line count by one.
  void skip_line_end() {
    if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
    ++line_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  // Line at pos_, counted from 1; record_line_ is the line where the latest record began.
  std::size_t line_ = 1;
  std::size_t record_line_ = 1;
};

// The order matters: the first of these that the header lacks is the one reported. The object id
// is not among them.
constexpr std::size_t kRequired[] = {col::kOrbitId, col::kT, col::kTimeScale, col::kElements, col::kElements + 1,
                                     col::kElements + 2, col::kElements + 3, col::kElements + 4, col::kElements + 5,
                                     col::kFrame, col::kOrigin};

// What one header line says about the lines after it. A missing or duplicate column is kept here
// as a finding and becomes an error when a line is decoded.
struct Header {
  Representation representation = Representation::Cartesian;
  std::vector<std::ptrdiff_t> column_of_field;  // per file field: the column index, or -1
  std::optional<std::string> missing;           // first required column not in the header
  // First known column name that occurs again; repeated unknown names are not recorded.
  std::optional<std::string> duplicate;
  std::size_t fields = 0;
};

// Infers the representation from a pair of element names, then looks up each name among that
// representation's columns. The pairs are tried in order, so a header with x, vx, a and ma is read
// as Cartesian. A header with no such pair is an error at once.
std::expected<Header, OrbitIoError> read_header(const std::vector<std::string>& names) {
  const auto has = [&](std::string_view name) {
    for (const auto& n : names) {
      if (n == name) return true;
    }
    return false;
  };
  Header h;
  if (has("x") && has("vx")) h.representation = Representation::Cartesian;
  else if (has("a") && has("ma")) h.representation = Representation::Keplerian;
  else if (has("q") && has("tp")) h.representation = Representation::Cometary;
  else if (has("r") && has("lon")) h.representation = Representation::Spherical;
  else return std::unexpected(unsupported("cannot infer orbit representation from CSV header"));
  h.fields = names.size();
  std::array<bool, col::kCount> seen{};
  for (const auto& name : names) {
    std::ptrdiff_t column = -1;
    for (std::size_t c = 0; c < col::kCount; ++c) {
      if (column_name(h.representation, c) == name) {
        column = static_cast<std::ptrdiff_t>(c);
        break;
      }
    }
    // Unknown names keep -1 and are skipped when lines are decoded.
    if (column >= 0) {
      if (seen[column] && !h.duplicate) h.duplicate = name;
      seen[column] = true;
    }
    h.column_of_field.push_back(column);
  }
  for (std::size_t c : kRequired) {
    if (!seen[c]) {
      h.missing = std::string(column_name(h.representation, c));
      break;
    }
  }
  return h;
}

// Decodes one record under a header, which it holds by reference and which must outlive it.
class LineDecoder {
 public:
  LineDecoder(const Header& header, std::size_t line) : header_(header), line_(line) {}

  // Consumes the fields, since text cells are moved into the row. The caller must have checked
  // that there are as many fields as header names, because the index f is used on column_of_field
  // unchecked.
  std::expected<WideRow, OrbitIoError> decode(std::vector<std::string>& fields) {
    if (header_.missing) return std::unexpected(csv_error("missing field `" + *header_.missing + "`"));
    if (header_.duplicate) return std::unexpected(csv_error("duplicate field `" + *header_.duplicate + "`"));
    WideRow row;
    for (std::size_t f = 0; f < fields.size(); ++f) {
      const std::ptrdiff_t c = header_.column_of_field[f];
      // Cells of unknown columns are not parsed or validated.
      if (c < 0) continue;
      if (auto ok = cell(row, static_cast<std::size_t>(c), fields[f]); !ok) return std::unexpected(ok.error());
    }
    return row;
  }

 private:
  OrbitIoError field_error(std::size_t c, std::string_view reason) const {
    return csv_error(text::fill("line {}: field `{}`: {}", text::integer(line_),
                                column_name(header_.representation, c), reason));
  }

  // For cells that must hold a number: an empty text goes to the parser like any other, while
  // optional_number takes it as absent.
  std::expected<double, OrbitIoError> number(std::size_t c, std::string_view s) const {
    auto v = text::parse_double(s);
    if (!v) return std::unexpected(field_error(c, text::to_string(v.error())));
    return *v;
  }
  std::expected<Cell, OrbitIoError> optional_number(std::size_t c, std::string_view s) const {
    // This is a success that holds no value, not an error.
    if (s.empty()) return std::nullopt;
    auto v = number(c, s);
    if (!v) return std::unexpected(v.error());
    return *v;
  }
  // The bytes are checked as UTF-8 before the move, so a refused text leaves out as it was.
  std::expected<void, OrbitIoError> text_cell(std::size_t c, std::string& s, std::string& out) const {
    if (auto valid = text::validate_utf8(s); !valid) return std::unexpected(field_error(c, valid.error().to_string()));
    out = std::move(s);
    return {};
  }

  // Stores one cell in its place in the row. Single columns are matched by the switch, and runs of
  // neighbouring columns by the ranges after it.
  std::expected<void, OrbitIoError> cell(WideRow& row, std::size_t c, std::string& s) const {
    const auto set = [&](Cell& slot) -> std::expected<void, OrbitIoError> {
      auto v = optional_number(c, s);
      if (!v) return std::unexpected(v.error());
      slot = *v;
      return {};
    };
    const auto optional_text = [&](std::optional<std::string>& slot) -> std::expected<void, OrbitIoError> {
      // Returns before emplace, so an empty cell stays absent instead of becoming an empty string.
      if (s.empty()) return {};
      return text_cell(c, s, slot.emplace());
    };
    switch (c) {
      case col::kOrbitId: return text_cell(c, s, row.orbit_id);
      case col::kObjectId: return optional_text(row.object_id);
      case col::kT: {
        auto v = number(c, s);
        if (!v) return std::unexpected(v.error());
        row.t = *v;
        return {};
      }
      case col::kTimeScale: return text_cell(c, s, row.time_scale);
      case col::kFrame: return text_cell(c, s, row.frame);
      case col::kOrigin: return text_cell(c, s, row.origin);
      case col::kCovDim: {
        if (s.empty()) return {};
        auto v = text::parse_u64(s);
        if (!v) return std::unexpected(field_error(c, text::to_string(v.error())));
        // The row keeps the dimension in 8 bits. Without this test 256 would be stored as 0; it is
        // reported as an overflow instead.
        if (*v > 255) return std::unexpected(field_error(c, text::to_string(text::ParseIntError::PosOverflow)));
        row.cov_dim = static_cast<std::uint8_t>(*v);
        return {};
      }
      case col::kCovarianceRepresentation: return optional_text(row.covariance_representation);
      case col::kA1: return set(row.a1);
      case col::kA2: return set(row.a2);
      case col::kA3: return set(row.a3);
      case col::kNonGravDt: return set(row.non_grav_dt);
      case col::kNonGravDtVariance: return set(row.non_grav_dt_variance);
      case col::kSrpAmrat: return set(row.srp_amrat);
      case col::kSrpCr: return set(row.srp_cr);
      case col::kSrpAmratVariance: return set(row.srp_amrat_variance);
      case col::kPhotSystem: return optional_text(row.phot_system);
      case col::kHMag: return set(row.h_mag);
      case col::kSlope1: return set(row.slope1);
      case col::kSlope2: return set(row.slope2);
      default: break;
    }
    // The six elements are required, so they go through number and not through set.
    if (c >= col::kElements && c < col::kElements + 6) {
      auto v = number(c, s);
      if (!v) return std::unexpected(v.error());
      row.elements[c - col::kElements] = *v;
      return {};
    }
    if (c >= col::kCov && c < col::kCov + 45) return set(row.cov[c - col::kCov]);
    if (c >= col::kNg && c < col::kNg + 5) return set(row.ng[c - col::kNg]);
    if (c >= col::kPhotCov && c < col::kPhotCov + 6) return set(row.phot_cov[c - col::kPhotCov]);
    // Takes whatever column is left, so a new column needs a case or range of its own above. One
    // numbered below kWide would otherwise wrap the unsigned subtraction and index far outside the
    // array.
    return set(row.wide[c - col::kWide]);
  }

  const Header& header_;
  std::size_t line_;
};

// The extended covariance of a row whose cov_dim is 9 with all 45 cells given.
std::optional<coords::ExtendedCovariance> extended_from_cells(const WideRow& row, const CovDim& dim) {
  if (dim.dimension != 9) return std::nullopt;
  // One empty cell is enough to give no extended covariance; it is not an error here.
  for (const auto& cell : row.cov) {
    if (!cell) return std::nullopt;
  }
  coords::ExtendedCovariance x;
  for (std::size_t p = 0; p < 3; ++p) {
    const std::size_t r = 6 + p;
    // Number of triangle cells before row r: 21, 28 and 36 for r = 6, 7 and 8.
    const std::size_t first = r * (r + 1) / 2;
    // Inverse of the layout in append_row: p = 1, s = 2 takes cell 30 into cross[7].
    for (std::size_t s = 0; s < 6; ++s) x.cross[3 * s + p] = *row.cov[first + s];
    for (std::size_t q = 0; q <= p; ++q) {
      // The file holds half of the symmetric block, so each value is stored on both sides: p = 2,
      // q = 1 puts cell 43 into params[7] and params[5].
      x.params[3 * p + q] = *row.cov[first + 6 + q];
      x.params[3 * q + p] = *row.cov[first + 6 + q];
    }
  }
  return x;
}

// A UTC epoch must convert: from 1960 on, and finite.
std::expected<void, OrbitIoError> check_epoch(const time::Epoch& t) {
  // Epochs in other time scales pass without a check here.
  if (t.scale != time::TimeScale::UTC) return {};
  auto checked = time::Epoch::try_new(t.mjd, t.scale);
  if (!checked) return std::unexpected(unsupported("time_scale=UTC: " + time::to_string(checked.error())));
  return {};
}

// Builds the coordinate from the row's wire texts. The steps run in the order epoch, frame,
// origin, dimension, which decides the error reported for a row with several faults.
std::expected<coords::Coordinate, OrbitIoError> coordinate_of(const WideRow& row, Representation representation) {
  auto epoch = epoch_from_wire(row.time_scale, row.t);
  if (!epoch) return std::unexpected(epoch.error());
  if (auto ok = check_epoch(*epoch); !ok) return std::unexpected(ok.error());
  auto frame = parse_frame_field(row.frame);
  if (!frame) return std::unexpected(frame.error());
  auto origin = parse_origin_field(row.origin);
  if (!origin) return std::unexpected(origin.error());
  // The first 21 of the 45 cells are the triangle of the 6x6 state covariance, 6 * 7 / 2.
  std::array<Cell, 21> state_cells;
  std::copy_n(row.cov.begin(), 21, state_cells.begin());
  coords::Coordinate c;
  c.representation = representation;
  c.t = *epoch;
  c.origin = *origin;
  c.elements = row.elements;
  c.frame = *frame;
  c.covariance = covariance_from_lower_triangle(state_cells);
  auto dim = parse_cov_dim(row.orbit_id, row.cov_dim);
  if (!dim) return std::unexpected(dim.error());
  c.extended_covariance = extended_from_cells(row, *dim);
  return c;
}

}  // namespace

// All refusals come before the first byte is built. Thrust is checked over the whole table before
// the wide terms, so a table with both faults reports thrust.
std::expected<std::string, OrbitIoError> orbit_csv_bytes(const orbits::Orbits& table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table.thrust()[i]) return std::unexpected(OrbitIoError::ThrustParamsNotWritable{table.ids()[i], "CSV"});
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto* wide = table.wide_cross_covariance(i);
    // A carrier whose two lists are both empty loses nothing in this format and is let through.
    if (wide && (!wide->state_param_cross.empty() || !wide->param_pair_cross.empty())) {
      return std::unexpected(OrbitIoError::WideCrossNotWritable{table.ids()[i]});
    }
  }
  // Names are resolved once, as both the size bound and the rows need them and a lookup can fail.
  std::vector<std::string> origins;
  origins.reserve(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& origin = table.coordinates()[i].origin;
    auto name = origin_wire_name(origin);
    if (!name) return std::unexpected(OrbitIoError::UnsupportedObserverFrame{{}, unwritable_origin_text(origin)});
    origins.push_back(std::move(*name));
  }
  std::string out;
  if (table.empty()) return out;
  // Supplies the element names of the header; the empty table has returned already, so index 0
  // exists.
  const Representation representation = table.coordinates()[0].representation;
  parquet::reserve_buffer(out, csv_size_bound(table, origins));
  for (std::size_t c = 0; c < col::kCsvWritten; ++c) {
    if (c) out += ',';
    out += column_name(representation, c);
  }
  out += '\n';
  for (std::size_t i = 0; i < table.size(); ++i) append_row(out, table, i, origins[i]);
  return out;
}

std::expected<void, OrbitIoError> write_orbit_table_csv(const std::filesystem::path& path,
                                                        const orbits::Orbits& table) {
  // A refused table returns before the file at path is touched.
  auto bytes = orbit_csv_bytes(table);
  if (!bytes) return std::unexpected(bytes.error());
  auto replaced = data::detail::replace_file(path, *bytes);
  if (!replaced) return std::unexpected(OrbitIoError::Io{os_error_debug(replaced.error().error)});
  return {};
}

// An empty text gives an empty table, as the writer produces for one. The four vectors grow
// together, so index i means the same orbit in each of them.
std::expected<CsvOrbits, OrbitIoError> read_orbits_csv_text(std::string_view bytes) {
  std::vector<std::string> ids;
  std::vector<std::optional<std::string>> object_ids;
  std::vector<coords::Coordinate> coordinates;
  std::vector<WideRowParams> params;
  if (!bytes.empty()) {
    RecordReader reader(bytes);
    std::vector<std::string> fields;
    auto more = reader.next(fields);
    if (!more) return std::unexpected(more.error());
    // A text of line ends alone has no header; the empty name list makes read_header fail.
    if (!*more) fields.clear();
    auto header = read_header(fields);
    if (!header) return std::unexpected(header.error());
    const std::string_view expected = representation_wire_name(header->representation);
    // Room for a record per line end; line ends are claims, so the room takes
    // no more memory than twice the text.
    constexpr std::size_t kRecordBytes =
        sizeof(std::string) + sizeof(std::optional<std::string>) + sizeof(coords::Coordinate) + sizeof(WideRowParams);
    // This is a hint, not a limit: a file with CR line ends has no LF to count, gets room for one
    // record, and the vectors grow as needed.
    const std::size_t records = std::min(static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1,
                                         2 * bytes.size() / kRecordBytes + 1);
    parquet::reserve_buffer(ids, records);
    parquet::reserve_buffer(object_ids, records);
    parquet::reserve_buffer(coordinates, records);
    parquet::reserve_buffer(params, records);
    while (true) {
      more = reader.next(fields);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      // Must come before decoding, which indexes the header's columns by field position.
      if (fields.size() != header->fields) {
        return std::unexpected(csv_error(text::fill("line {}: found record with {} fields, but the previous record has {} fields",
                                                    text::integer(reader.line()), text::integer(fields.size()),
                                                    text::integer(header->fields))));
      }
      auto row = LineDecoder(*header, reader.line()).decode(fields);
      if (!row) return std::unexpected(row.error());
      if (auto ok = check_covariance_representation(expected, row->covariance_representation); !ok) {
        return std::unexpected(ok.error());
      }
      auto blocks = wide_row_params(*row);
      if (!blocks) return std::unexpected(blocks.error());
      auto coordinate = coordinate_of(*row, header->representation);
      if (!coordinate) return std::unexpected(coordinate.error());
      // A number that reads is not yet a state: e = -0.5 or a = NaN would
      // reach the caller as an orbit that every later use refuses or faults on.
      if (auto problem = file_state_error(*coordinate)) {
        return std::unexpected(unsupported(text::fill("line {}: orbit {}: {}", text::integer(reader.line()),
                                                      text::quoted(row->orbit_id), *problem)));
      }
      // The row is emptied only now, because the checks and messages above still read its id.
      ids.push_back(std::move(row->orbit_id));
      object_ids.push_back(std::move(row->object_id));
      coordinates.push_back(std::move(*coordinate));
      params.push_back(std::move(*blocks));
    }
  }
  auto table = orbits::Orbits::try_new(std::move(ids), std::move(object_ids), std::move(coordinates));
  if (!table) return std::unexpected(unsupported("orbits validation: " + table.error().to_string()));
  return CsvOrbits{std::move(*table), std::move(params)};
}

std::expected<CsvOrbits, OrbitIoError> read_orbits_csv(const std::filesystem::path& path) {
  // The bytes live until the return; the result keeps none of them by reference.
  auto bytes = data::detail::read_file(path, kMaxCsvBytes);
  if (!bytes) return std::unexpected(OrbitIoError::Io{os_error_debug(bytes.error())});
  return read_orbits_csv_text(*bytes);
}

}  // namespace korvanis::orbit_files

/*
 * Turns a table of orbits into Parquet bytes and back, one row per orbit. Writing first refuses
 * tables with content the columns cannot hold, then hands each row's cells to a builder in CSV
 * order, and finally moves the columns into file order beside a schema made from the same order.
 * Reading works out the representation from the column names, looks up typed cell views by name,
 * builds and checks the states row by row, and then lets four decoders fill in the optional blocks
 * of the finished table. Those decoders run after the table exists because they write into it by
 * row and take orbit ids and covariances from it. The first broken rule ends either direction with
 * an error, so no partial result is returned.
 */
#include "orbit_files/parquet.h"

#include <algorithm>
#include <array>
#include <optional>

#include "data/io.h"
#include "orbit_files/columns.h"
#include "orbit_files/row_params.h"
#include "orbit_files/wire_names.h"
#include "parquet/buffers.h"
#include "parquet/codes.h"
#include "parquet/reader.h"
#include "parquet/writer.h"
#include "text/format.h"

namespace korvanis::orbit_files {

namespace {

using coords::Representation;
using parquet::Column;
using parquet::Kind;
using E = OrbitParquetError;

// 16 shifted by 30 is 17179869184 bytes (16 GiB). The shift is done on a 64-bit value because the
// result does not fit in 32 bits.
constexpr std::uint64_t kMaxParquetBytes = std::uint64_t{16} << 30;

// A column without a case here is treated as Double, so a new text or integer column must be
// listed. The builder's stores and the written schema both follow this answer, which keeps them in
// agreement.
Kind kind_of(std::size_t c) {
  switch (c) {
    case col::kOrbitId: case col::kObjectId: case col::kTimeScale: case col::kFrame: case col::kOrigin:
    case col::kCovarianceRepresentation: case col::kPhotSystem:
      return Kind::Text;
    case col::kCovDim: return Kind::UInt8;
    default: return Kind::Double;
  }
}

// Relies on the numbering in `col`: what comes up to kOrigin is required, with the object id as
// the one exception. Moving a constant across kOrigin changes whether its column is nullable.
bool required(std::size_t c) { return c <= col::kOrigin && c != col::kObjectId; }

// Columns in CSV order while they are filled. An optional column gets its
// store and flags at its first value, so the many columns that no orbit of a
// table uses take no memory (the Parquet writer takes them as `none`).
class Builder {
 public:
  // Required columns are opened at once, even for a table of no rows, and carry no presence flags.
  // The others start as `none` and stay so until a value arrives.
  explicit Builder(std::size_t rows) : rows_(rows) {
    for (std::size_t c = 0; c < col::kCount; ++c) {
      if (required(c)) open(c);
      else columns_[c].none = true;
    }
  }
  // The caller must give every column one call per row, with a null where there is no value, or
  // the columns drift apart. Once a column is open, a null still pushes a placeholder so that the
  // store index equals the row. A null given to a required column would be stored as empty text
  // with no flag to mark it.
  void text(std::size_t c, std::optional<std::string_view> v) {
    if (v || opened_[c]) store(c).push_text(v.value_or(std::string_view()));
    flag(c, v.has_value());
  }
  void real(std::size_t c, std::optional<double> v) {
    // The store must be touched before flag(), since open() reads the count that flag() raises.
    // Three nulls and then 2.5 give a count of 3, so open() fills three zeros and the push makes
    // reals {0, 0, 0, 2.5} with flags {0, 0, 0, 1}.
    if (v || opened_[c]) store(c).reals.push_back(v.value_or(0.0));
    flag(c, v.has_value());
  }
  void integer(std::size_t c, std::optional<std::int64_t> v) {
    if (v || opened_[c]) store(c).ints.push_back(v.value_or(0));
    flag(c, v.has_value());
  }
  // Moves the columns out, so it can be called just once, on a builder that is given up. The order
  // has to match orbit_parquet_schema, which walks the same parquet_order().
  std::vector<Column> in_file_order() && {
    std::vector<Column> out;
    out.reserve(col::kCount);
    for (std::size_t c : parquet_order()) out.push_back(std::move(columns_[c]));
    return out;
  }

 private:
  // Reserves the store and flags of column c for every row and fills the
  // absent rows before the current one.
  void open(std::size_t c) {
    Column& column = columns_[c];
    // Rows already passed as null while the column had no store; they are filled in now as
    // placeholders with flag 0.
    const std::size_t before = seen_[c];
    if (!required(c)) {
      column.none = false;
      parquet::reserve_buffer(column.present, rows_);
      column.present.resize(before, 0);
    }
    switch (kind_of(c)) {
      case Kind::Double:
        parquet::reserve_buffer(column.reals, rows_);
        column.reals.resize(before, 0.0);
        break;
      case Kind::Text:
        // Text needs one offset more than there are rows, as a value lies between two neighbouring
        // offsets. The `before + 1` zeros make the earlier rows empty strings and leave the start
        // offset for the current one.
        parquet::reserve_buffer(column.offsets, rows_ + 1);
        column.offsets.resize(before + 1, 0);
        break;
      default:
        parquet::reserve_buffer(column.ints, rows_);
        column.ints.resize(before, 0);
        break;
    }
    opened_[c] = true;
  }
  Column& store(std::size_t c) {
    if (!opened_[c]) open(c);
    return columns_[c];
  }
  void flag(std::size_t c, bool present) {
    // While a column is unopened nothing is stored here and the row is just counted; open() later
    // turns that count into absent flags.
    if (opened_[c] && !required(c)) columns_[c].present.push_back(present ? 1 : 0);
    ++seen_[c];
  }
  std::size_t rows_;
  std::array<Column, col::kCount> columns_;
  std::array<bool, col::kCount> opened_{};
  std::array<std::size_t, col::kCount> seen_{};  // rows given so far
};

// Runs as three passes over the table, so the kind of problem decides what is reported before the
// row does. With a bad cross term in orbit 0 and thrust in orbit 5, the error names orbit 5.
std::optional<E> check_writable(const orbits::Orbits& table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table.thrust()[i]) return E::ThrustParamsNotWritable{table.ids()[i]};
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto* wide = table.wide_cross_covariance(i);
    if (!wide) continue;
    for (const auto& s : wide->state_param_cross) {
      const auto kind = s.parameter.kind();
      // The file has state cross columns for these two parameters alone, six per parameter. Terms
      // for another parameter would be lost without notice, so the table is refused.
      if (kind != orbits::ParameterKind::DT && kind != orbits::ParameterKind::AMRAT) {
        return E::WideCrossTermNotWritable{table.ids()[i], "state↔" + orbits::fmt_parameter_identity(s.parameter)};
      }
    }
    for (const auto& p : wide->param_pair_cross) {
      const bool held = std::any_of(kWideCrossColumns.begin(), kWideCrossColumns.end(), [&](const WideCrossColumn& w) {
        // The pair is compared in its stored order: a pair held as (b, a) does not match a column
        // for (a, b) and is refused.
        return !w.state && w.a == p.a && w.b == p.b;
      });
      if (!held) {
        return E::WideCrossTermNotWritable{
            table.ids()[i], orbits::fmt_parameter_identity(p.a) + "↔" + orbits::fmt_parameter_identity(p.b)};
      }
    }
  }
  // Cross terms need a state covariance because cov_dim is null without one, and decode_wide_cross
  // refuses a row that has cross terms under a null cov_dim. A wide object with both lists empty
  // does not count as a carrier.
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto* wide = table.wide_cross_covariance(i);
    const bool carrier = wide && (!wide->state_param_cross.empty() || !wide->param_pair_cross.empty());
    if (carrier && !table.coordinates()[i].covariance) return E::WideCrossWithoutStateCovariance{table.ids()[i]};
  }
  return std::nullopt;
}

// Finds the value for one wide column by searching the orbit's lists; a term the orbit lacks
// becomes null. For a state column, `component` picks one of the six terms held for the parameter.
std::optional<double> wide_value(const orbits::WideCrossCovariance& w, const WideCrossColumn& column) {
  if (column.state) {
    for (const auto& s : w.state_param_cross) {
      if (s.parameter == column.a) return s.terms[column.component];
    }
    return std::nullopt;
  }
  for (const auto& p : w.param_pair_cross) {
    if (p.a == column.a && p.b == column.b) return p.value;
  }
  return std::nullopt;
}

// --- reading -------------------------------------------------------------------

bool is_double(const parquet::ReadField& f) { return f.physical == parquet::Physical::Double; }
// A byte array alone may be arbitrary binary, so it must also be marked as a string, by either the
// older converted type or the newer logical type.
bool is_text(const parquet::ReadField& f) {
  return f.physical == parquet::Physical::ByteArray &&
         (f.converted_type == parquet::codes::kConvertedUtf8 || f.logical_type == parquet::codes::kLogicalString);
}
// Parquet has no 8-bit physical type. Such a column is stored as Int32 with an annotation, again
// in an older and a newer form, and both are accepted.
bool is_uint8(const parquet::ReadField& f) {
  return f.physical == parquet::Physical::Int32 &&
         (f.converted_type == parquet::codes::kConvertedUint8 ||
          (f.logical_type == parquet::codes::kLogicalInteger && f.int_bit_width == 8 && !f.int_signed));
}

// A column of the file, or none: missing and mistyped columns, and columns
// without a value in any row, read as null. Read once a cell for every row, so
// its stores are held as plain pointers.
struct Cells {
  Cells() = default;
  // Keeps pointers into the column, so the table that was read must outlive the cells and its
  // columns must not change meanwhile. An empty flag list means that no row is null.
  explicit Cells(const Column& c)
      : column(c.none ? nullptr : &c), flags(c.present.empty() ? nullptr : c.present.data()),
        reals(c.reals.data()), ints(c.ints.data()) {}
  const Column* column = nullptr;
  const std::uint8_t* flags = nullptr;  // none: every row holds a value
  const double* reals = nullptr;
  const std::int64_t* ints = nullptr;

  // Must be asked before a store is indexed: a column without values leaves `column` null, and a
  // row with flag 0 holds no meaningful number.
  bool has(std::size_t r) const { return column && (!flags || flags[r]); }
  std::optional<double> real(std::size_t r) const {
    if (!has(r)) return std::nullopt;
    return reals[r];
  }
  std::optional<std::string_view> text(std::size_t r) const {
    if (!has(r)) return std::nullopt;
    return column->text(r);
  }
  std::optional<std::int64_t> integer(std::size_t r) const {
    if (!has(r)) return std::nullopt;
    return ints[r];
  }
};

class FileColumns {
 public:
  explicit FileColumns(const parquet::ReadTable& t) : t_(t) {}

  // Searches by name and returns the first match if a name occurs twice. `index` is written on a
  // hit and left alone otherwise.
  const parquet::ReadField* field(std::string_view name, std::size_t* index = nullptr) const {
    for (std::size_t k = 0; k < t_.fields.size(); ++k) {
      if (t_.fields[k].name == name) {
        if (index) *index = k;
        return &t_.fields[k];
      }
    }
    return nullptr;
  }
  // A column of the wrong type gives empty cells and no error, which suits optional columns. Use
  // needed() where a missing or mistyped column must stop the read.
  Cells typed(std::string_view name, bool (*is)(const parquet::ReadField&)) const {
    std::size_t k = 0;
    const auto* f = field(name, &k);
    return f && is(*f) ? Cells(t_.columns[k]) : Cells();
  }
  Cells real(std::string_view name) const { return typed(name, is_double); }
  Cells text(std::string_view name) const { return typed(name, is_text); }
  // A column every row needs: present, of its type.
  std::expected<Cells, E> needed(std::string_view name, bool (*is)(const parquet::ReadField&),
                                 std::string_view type) const {
    std::size_t k = 0;
    const auto* f = field(name, &k);
    if (!f) return std::unexpected(E::Arrow{"missing column `" + std::string(name) + "`"});
    if (!is(*f)) return std::unexpected(E::Arrow{"column `" + std::string(name) + "` must be " + std::string(type)});
    return Cells(t_.columns[k]);
  }

 private:
  // Held by reference, so this object must not outlive the table it was made from.
  const parquet::ReadTable& t_;
};

std::string row_text(std::size_t r) { return text::integer(r); }

E null_cell(std::string_view name, std::size_t r) {
  return invalid_enum(std::string(name), text::fill("row {}: null in a required column", row_text(r)));
}

// Decides from pairs of names, and the order of the tests settles ties: a file with x, vx, a and
// ma is read as Cartesian. Types are not looked at here; the reader checks them when it asks for
// the six elements.
std::optional<Representation> representation_from_schema(const parquet::ReadTable& t) {
  const auto has = [&](std::string_view n) {
    return std::any_of(t.fields.begin(), t.fields.end(), [&](const auto& f) { return f.name == n; });
  };
  if (has("x") && has("vx")) return Representation::Cartesian;
  if (has("a") && has("ma")) return Representation::Keplerian;
  if (has("q") && has("tp")) return Representation::Cometary;
  if (has("r") && has("lon")) return Representation::Spherical;
  return std::nullopt;
}

// Treats the photometric columns of a row as one block headed by phot_system. Without it the other
// cells must be null; with it h_mag and slope1 are required, slope2 depends on the model, and the
// six covariance cells come together or not at all.
std::optional<E> decode_photometry(const FileColumns& f, orbits::Orbits& table) {
  const Cells system = f.text("phot_system"), h = f.real("h_mag"), g1 = f.real("slope1"), g2 = f.real("slope2");
  std::array<Cells, 6> k;
  for (std::size_t q = 0; q < 6; ++q) k[q] = f.real(kPhotCovNames[q]);
  for (std::size_t r = 0; r < table.size(); ++r) {
    const std::string& id = table.ids()[r];
    std::size_t given = 0;
    // Adds 1 for each covariance cell with a value. The count serves two checks: it must be 0
    // without a system, and 0 or 6 with one.
    for (const auto& cell : k) given += cell.real(r).has_value();
    const auto s = system.text(r);
    if (!s) {
      if (h.real(r) || g1.real(r) || g2.real(r)) {
        return invalid_enum("phot_system", text::fill("orbit {}: h_mag/slope1/slope2 set but phot_system missing", id));
      }
      if (given) return invalid_enum("phot_cov", text::fill("orbit {}: photometric covariance columns set without phot_system", id));
      continue;
    }
    if (!h.real(r)) return invalid_enum("h_mag", text::fill("orbit {}: phot_system set but h_mag missing", id));
    if (!g1.real(r)) return invalid_enum("slope1", text::fill("orbit {}: phot_system set but slope1 missing", id));
    orbits::PhotometricParams p;
    if (*s == "hg") {
      if (g2.real(r)) return invalid_enum("slope2", text::fill("orbit {}: slope2 must be absent for HG (uses only G)", id));
      p.model = orbits::PhotometricModel::HG;
    } else if (*s == "hg12") {
      if (g2.real(r)) return invalid_enum("slope2", text::fill("orbit {}: slope2 must be absent for HG12 (uses only G₁₂)", id));
      p.model = orbits::PhotometricModel::HG12;
    } else if (*s == "hg1g2") {
      if (!g2.real(r)) return invalid_enum("slope2", text::fill("orbit {}: slope2 (G₂) required for HG1G2", id));
      p.model = orbits::PhotometricModel::HG1G2;
      p.slope2 = *g2.real(r);
    } else {
      return invalid_enum("phot_system",
                          text::fill("orbit {}: unknown phot_system '{}' (expected hg, hg1g2, hg12)", id, *s));
    }
    if (given != 0 && given != 6) {
      return invalid_enum("phot_cov", text::fill("orbit {}: partial photometric covariance ({}/6 columns)", id,
                                                 text::integer(given)));
    }
    p.h = *h.real(r);
    p.slope1 = *g1.real(r);
    if (given == 6) {
      const double v[6] = {*k[0].real(r), *k[1].real(r), *k[2].real(r), *k[3].real(r), *k[4].real(r), *k[5].real(r)};
      // The six cells are the lower triangle by rows, (0,0) (1,0) (1,1) (2,0) (2,1) (2,2),
      // mirrored here into a full 3×3 matrix. So v[3] lands at both (0,2) and (2,0). This must
      // stay the inverse of kLower in the writer.
      p.covariance = orbits::Matrix3{v[0], v[1], v[3], v[1], v[2], v[4], v[3], v[4], v[5]};
    }
    table.photometry()[r] = p;
  }
  return std::nullopt;
}

// The two values srp_amrat and srp_cr are accepted together or not at all. The variance is
// optional beside them but an error on its own.
std::optional<E> decode_srp(const FileColumns& f, orbits::Orbits& table) {
  const Cells amrat = f.real("srp_amrat"), cr = f.real("srp_cr"), variance = f.real("srp_amrat_variance");
  for (std::size_t r = 0; r < table.size(); ++r) {
    const std::string& id = table.ids()[r];
    const auto a = amrat.real(r), c = cr.real(r), v = variance.real(r);
    if (a && c) {
      // The last two members are both plain doubles, so swapping them here would compile and
      // exchange the values.
      table.srp()[r] = orbits::SRPForceParams{v, *a, *c};
    } else if (a || c) {
      const char* set = a ? "srp_amrat" : "srp_cr";
      const char* missing = a ? "srp_cr" : "srp_amrat";
      return invalid_enum(missing, text::fill("orbit {}: partial SRP block — {} set but {} missing", id, set, missing));
    } else if (v) {
      return invalid_enum("srp_amrat_variance",
                          text::fill("orbit {}: srp_amrat_variance set but srp_amrat/srp_cr missing", id));
    }
  }
  return std::nullopt;
}

// Rebuilds the cross terms and holds them against cov_dim, which is 10 higher when they exist: 16
// is 6 + 10 and 19 is 9 + 10. The number and the columns must tell the same story, or the row is
// refused.
std::optional<E> decode_wide_cross(const FileColumns& f, const Cells& cov_dim, orbits::Orbits& table) {
  std::array<Cells, 19> cells;
  for (std::size_t w = 0; w < 19; ++w) cells[w] = f.real(kWideCrossColumns[w].name);
  for (std::size_t r = 0; r < table.size(); ++r) {
    const std::string& id = table.ids()[r];
    const auto dim = cov_dim.integer(r);
    const bool claim = dim && (*dim == 16 || *dim == 19);
    orbits::WideCrossCovariance carrier;
    bool any = false;
    // The 19 columns are two groups of six state terms (0 to 5 and 6 to 11) followed by seven
    // single pairs (12 to 18). This depends on the order of kWideCrossColumns.
    for (std::size_t group = 0; group < 2; ++group) {
      std::array<double, 6> terms{};
      std::size_t given = 0;
      for (std::size_t k = 0; k < 6; ++k) {
        const auto v = cells[6 * group + k].real(r);
        given += v.has_value();
        if (v) terms[k] = *v;
      }
      if (given == 0) continue;
      const auto& parameter = kWideCrossColumns[6 * group].a;
      // A group is one vector of six, so four values out of six cannot be used; the error lists
      // which columns were present and which were absent.
      if (given != 6) {
        Names present, absent;
        for (std::size_t k = 0; k < 6; ++k) {
          (cells[6 * group + k].real(r) ? present : absent).emplace_back(kWideCrossColumns[6 * group + k].name);
        }
        return E::PartialWideCrossColumns{id, orbits::fmt_parameter_identity(parameter), std::move(present),
                                          std::move(absent)};
      }
      orbits::insert_state_param_cross(carrier.state_param_cross, parameter, terms);
      any = true;
    }
    // Pairs stand alone, so any subset of the seven is valid, and a single value is enough to make
    // the row a carrier.
    for (std::size_t w = 12; w < 19; ++w) {
      if (const auto v = cells[w].real(r)) {
        orbits::insert_param_pair_cross(carrier.param_pair_cross, kWideCrossColumns[w].a, kWideCrossColumns[w].b, *v);
        any = true;
      }
    }
    // A row with cov_dim 16 and one pair value is stored. The same row with cov_dim 6 or null, or
    // cov_dim 16 with no values, is an error.
    if (any && claim) table.set_wide_cross_covariance(r, std::move(carrier));
    else if (claim) return E::CovDimClaimsAbsentCarrier{id, static_cast<std::uint8_t>(*dim)};
    else if (any) {
      return E::CarrierWithoutCovDim{id, dim ? std::optional(static_cast<std::uint8_t>(*dim)) : std::nullopt};
    }
  }
  return std::nullopt;
}

// Works in three passes: gather the g(r) shapes, check covariance_representation, then build the
// blocks. A partial shape in a late row is therefore reported before a wrong representation in an
// early one. The table must already hold its states, as the last pass takes covariances from them.
std::optional<E> decode_non_grav(const FileColumns& f, Representation representation, orbits::Orbits& table) {
  std::array<Cells, 5> g;
  for (std::size_t k = 0; k < 5; ++k) g[k] = f.real(kGFunctionNames[k]);
  const Cells a1 = f.real("a1"), a2 = f.real("a2"), a3 = f.real("a3"), dt = f.real("non_grav_dt"),
              dt_variance = f.real("non_grav_dt_variance"), covariance_representation = f.text("covariance_representation");
  const std::string_view expected = representation_wire_name(representation);
  // One shape per row, kept only when some row has a g(r) value.
  std::vector<std::optional<std::array<double, 5>>> shapes;
  // A null column pointer means no row has a value. When that holds for all five columns, `shapes`
  // stays empty, which is why later uses test any_shape before indexing it.
  const bool any_shape = std::any_of(g.begin(), g.end(), [](const Cells& cells) { return cells.column; });
  if (any_shape) shapes.resize(table.size());
  for (std::size_t r = 0; r < table.size() && any_shape; ++r) {
    std::array<double, 5> shape{};
    std::size_t given = 0;
    for (std::size_t k = 0; k < 5; ++k) {
      const auto v = g[k].real(r);
      given += v.has_value();
      if (v) shape[k] = *v;
    }
    if (given == 5) shapes[r] = shape;
    else if (given != 0) {
      Names present, absent;
      for (std::size_t k = 0; k < 5; ++k) (g[k].real(r) ? present : absent).emplace_back(kGFunctionNames[k]);
      return invalid_enum("ng_alpha..ng_k",
                          text::fill("row {}: partial Marsden g(r) shape on disk; present={} absent={}; the wire "
                                     "schema requires all five (ng_alpha, ng_r0, ng_m, ng_n, ng_k) or none",
                                     row_text(r), text::list(present), text::list(absent)));
    }
  }
  for (std::size_t r = 0; r < table.size(); ++r) {
    // A null is accepted here; a name that is given must match the representation found from the
    // column names, whether or not the row has a covariance.
    if (const auto s = covariance_representation.text(r); s && *s != expected) {
      return invalid_enum("covariance_representation", text::fill("row {} has '{}' but state representation is '{}'",
                                                                  row_text(r), *s, expected));
    }
  }
  for (std::size_t r = 0; r < table.size(); ++r) {
    if (dt_variance.real(r) && !dt.real(r)) {
      return invalid_enum("non_grav_dt_variance",
                          text::fill("row {}: non_grav_dt_variance set but non_grav_dt missing — a DT uncertainty "
                                     "with no DT value",
                                     row_text(r)));
    }
    // One of the three is enough to make a block, and the missing ones become 0. A row with just
    // a2 = 1e-13 gets a1 = 0 and a3 = 0.
    const bool marsden = a1.real(r) || a2.real(r) || a3.real(r);
    if (!marsden) {
      if (any_shape && shapes[r]) {
        return invalid_enum("ng_alpha..ng_k",
                            text::fill("row {}: Marsden g(r) shape set but a1, a2 and a3 missing — the shape "
                                       "belongs to a non-gravitational block",
                                       row_text(r)));
      }
      continue;
    }
    orbits::NonGravParams ng;
    ng.a1 = a1.real(r).value_or(0.0);
    ng.a2 = a2.real(r).value_or(0.0);
    ng.a3 = a3.real(r).value_or(0.0);
    // Without a shape the five fields keep the values a new NonGravParams starts with. This is the
    // counterpart of the writer, which leaves the cells null when default_g_function() holds.
    if (const auto* s = any_shape && shapes[r] ? &*shapes[r] : nullptr) {
      ng.ng_alpha = (*s)[0];
      ng.ng_r0 = (*s)[1];
      ng.ng_m = (*s)[2];
      ng.ng_n = (*s)[3];
      ng.ng_k = (*s)[4];
    }
    ng.non_grav_dt = dt.real(r);
    ng.non_grav_dt_variance = dt_variance.real(r);
    // The parameter block comes from the `cov_` cells, which the reader has already placed in the
    // state's extended covariance when cov_dim is 9 or 19.
    if (const auto& x = table.coordinates()[r].extended_covariance) ng.covariance = x->params;
    table.non_grav()[r] = ng;
  }
  return std::nullopt;
}

}  // namespace

// Uses the same parquet_order(), kind_of() and required() as Builder, so field k describes column
// k of in_file_order(). The representation changes names but not kinds or order.
std::vector<parquet::Field> orbit_parquet_schema(Representation representation) {
  std::vector<parquet::Field> fields;
  for (std::size_t c : parquet_order()) {
    fields.push_back(parquet::Field{std::string(column_name(representation, c)), kind_of(c), !required(c)});
  }
  return fields;
}

std::expected<std::string, OrbitParquetError> orbit_parquet_bytes(const orbits::Orbits& table) {
  if (auto refused = check_writable(table)) return std::unexpected(std::move(*refused));
  const std::size_t n = table.size();
  // The first row settles the column names and the covariance_representation text for the whole
  // table. An empty table has no such row and is written as Cartesian.
  const Representation representation = n ? table.coordinates()[0].representation : Representation::Cartesian;
  Builder b(n);
  for (std::size_t i = 0; i < n; ++i) {
    const coords::Coordinate& c = table.coordinates()[i];
    // Not every origin has a name in the file, so this is checked before a cell of the row is
    // pushed.
    const auto origin = origin_wire_name(c.origin);
    if (!origin) return std::unexpected(invalid_enum("origin", unwritable_origin_text(c.origin)));
    b.text(col::kOrbitId, table.ids()[i]);
    b.text(col::kObjectId, table.object_ids()[i]);
    b.real(col::kT, c.t.mjd);
    b.text(col::kTimeScale, time_scale_wire_name(c.t.scale));
    for (std::size_t k = 0; k < 6; ++k) b.real(col::kElements + k, c.elements[k]);
    b.text(col::kFrame, frame_wire_name(c.frame));
    b.text(col::kOrigin, *origin);

    const auto& ng = table.non_grav()[i];
    const auto* wide = table.wide_cross_covariance(i);
    const bool carrier = wide && (!wide->state_param_cross.empty() || !wide->param_pair_cross.empty());
    const orbits::Matrix3* params = nullptr;
    const std::array<double, 18>* cross = nullptr;
    static constexpr std::array<double, 18> kZeroCross{};
    // Picks the source of the parameter rows of the covariance. The extended covariance wins, as
    // it has the cross terms too; a covariance held just by the non-gravitational block is written
    // with zero cross terms. Without a state covariance neither is used, and the cells stay null.
    if (c.covariance && c.extended_covariance) {
      params = &c.extended_covariance->params;
      cross = &c.extended_covariance->cross;
    } else if (c.covariance && ng && ng->covariance) {
      params = &*ng->covariance;
      cross = &kZeroCross;
    }
    std::optional<std::int64_t> dim;
    // Gives 6, 9, 16 or 19, the four values the reader accepts. A row without a state covariance
    // gets null, not 0.
    if (c.covariance) dim = (params ? 9 : 6) + (carrier ? 10 : 0);
    b.integer(col::kCovDim, dim);
    std::size_t cell = col::kCov;
    // Walks the lower triangle of a 9×9 matrix by rows, 45 cells of which the first 21 belong to
    // the state. `cross` has a row of three for each state component: r = 7, k = 2 is cell 28 + 2
    // = 30 and reads cross[3 * 2 + 1] = cross[7]. For r = 8, k = 7 the value is params[3 * 2 + 1]
    // = params[7].
    for (std::size_t r = 0; r < 9; ++r) {
      for (std::size_t k = 0; k <= r; ++k, ++cell) {
        std::optional<double> v;
        if (c.covariance && r < 6) v = (*c.covariance)[6 * r + k];
        else if (params && k < 6) v = (*cross)[3 * k + (r - 6)];
        else if (params) v = (*params)[3 * (r - 6) + (k - 6)];
        b.real(cell, v);
      }
    }
    b.text(col::kCovarianceRepresentation,
           c.covariance ? std::optional(representation_wire_name(representation)) : std::nullopt);

    b.real(col::kA1, ng ? std::optional(ng->a1) : std::nullopt);
    b.real(col::kA2, ng ? std::optional(ng->a2) : std::nullopt);
    b.real(col::kA3, ng ? std::optional(ng->a3) : std::nullopt);
    b.real(col::kNonGravDt, ng ? ng->non_grav_dt : std::nullopt);
    b.real(col::kNonGravDtVariance, ng ? ng->non_grav_dt_variance : std::nullopt);
    // A default shape is written as five nulls, and any other as five values, never a mix, since
    // decode_non_grav refuses a partial shape.
    const bool shape = ng && !default_g_function(*ng);
    const double g[5] = {ng ? ng->ng_alpha : 0, ng ? ng->ng_r0 : 0, ng ? ng->ng_m : 0, ng ? ng->ng_n : 0,
                         ng ? ng->ng_k : 0};
    for (std::size_t k = 0; k < 5; ++k) b.real(col::kNg + k, shape ? std::optional(g[k]) : std::nullopt);

    const auto& srp = table.srp()[i];
    b.real(col::kSrpAmrat, srp ? std::optional(srp->srp_amrat) : std::nullopt);
    b.real(col::kSrpCr, srp ? std::optional(srp->srp_cr) : std::nullopt);
    b.real(col::kSrpAmratVariance, srp ? srp->srp_amrat_variance : std::nullopt);

    const auto& phot = table.photometry()[i];
    b.text(col::kPhotSystem, phot ? std::optional(phot_system_name(phot->model)) : std::nullopt);
    b.real(col::kHMag, phot ? std::optional(phot->h) : std::nullopt);
    b.real(col::kSlope1, phot ? std::optional(phot->slope1) : std::nullopt);
    // slope2 is written for HG1G2 alone; decode_photometry refuses a value there for the other two
    // models.
    b.real(col::kSlope2, phot && phot->model == orbits::PhotometricModel::HG1G2 ? std::optional(phot->slope2)
                                                                                : std::nullopt);
    // Places of the lower triangle in a 3×3 matrix stored by rows: (1,0) is 3, (2,0) is 6, (2,2)
    // is 8.
    constexpr std::size_t kLower[6] = {0, 3, 4, 6, 7, 8};
    for (std::size_t k = 0; k < 6; ++k) {
      b.real(col::kPhotCov + k,
             phot && phot->covariance ? std::optional((*phot->covariance)[kLower[k]]) : std::nullopt);
    }
    for (std::size_t w = 0; w < 19; ++w) {
      b.real(col::kWide + w, carrier ? wide_value(*wide, kWideCrossColumns[w]) : std::nullopt);
    }
  }
  const auto fields = orbit_parquet_schema(representation);
  auto bytes = parquet::write_table(fields, std::move(b).in_file_order(), n);
  if (!bytes) return std::unexpected(E::Arrow{bytes.error()});
  return std::move(*bytes);
}

std::expected<void, OrbitParquetError> write_orbits_parquet(const std::filesystem::path& path,
                                                            const orbits::Orbits& table) {
  // The bytes are complete before the file system is touched, so a table that is refused leaves an
  // existing file at `path` as it was.
  auto bytes = orbit_parquet_bytes(table);
  if (!bytes) return std::unexpected(bytes.error());
  auto replaced = data::detail::replace_file(path, *bytes);
  if (!replaced) return std::unexpected(E::Io{os_error_debug(replaced.error().error)});
  return {};
}

std::expected<orbits::Orbits, OrbitParquetError> read_orbits_parquet_bytes(std::string_view bytes) {
  auto file = parquet::read_table(bytes, {}, parquet::AbsentColumns::Storeless);
  if (!file) return std::unexpected(E::Parquet{file.error()});
  const parquet::ReadTable& t = *file;
  // Zero rows give an empty table before the columns are examined, so such a file is accepted
  // whatever its column names.
  if (t.rows == 0) return *orbits::Orbits::new_({}, {});
  const auto representation = representation_from_schema(t);
  if (!representation) return std::unexpected(E::UnknownRepresentation{});
  const FileColumns f(t);
  const bool with_id_column = f.field("orbit_id") != nullptr;
  if (t.fields.empty()) return std::unexpected(E::UnknownRepresentation{});
  // Without an orbit_id column the first column of the file serves as the id and must be text.
  // Object ids are then left null, even if an object_id column exists.
  const std::string id_name = with_id_column ? "orbit_id" : t.fields[0].name;
  auto ids = f.needed(id_name, is_text, "Utf8");
  if (!ids) return std::unexpected(ids.error());
  const Cells object_ids = with_id_column ? f.text("object_id") : Cells{};
  auto times = f.needed("t", is_double, "Float64");
  auto scales = f.needed("time_scale", is_text, "Utf8");
  auto frames = f.needed("frame", is_text, "Utf8");
  auto origins = f.needed("origin", is_text, "Utf8");
  // The lookups are done first and checked here in a fixed order, so when several columns are bad,
  // `t` is reported before `time_scale`, `frame` and `origin`.
  for (const auto* needed : {&times, &scales, &frames, &origins}) {
    if (!*needed) return std::unexpected(needed->error());
  }
  std::array<Cells, 6> elements;
  for (std::size_t k = 0; k < 6; ++k) {
    auto e = f.needed(element_names(*representation)[k], is_double, "Float64");
    if (!e) return std::unexpected(e.error());
    elements[k] = *e;
  }
  Cells cov_dim;
  // A missing cov_dim is fine and reads as null, so no row gets a covariance. A mistyped one is an
  // error, unlike other optional columns, because reading it as null would drop the covariances
  // silently.
  if (const auto* field = f.field("cov_dim")) {
    if (!is_uint8(*field)) return std::unexpected(E::Arrow{"cov_dim column must be UInt8"});
    cov_dim = f.typed("cov_dim", is_uint8);
  }
  std::array<Cells, 45> cov;
  for (std::size_t k = 0; k < 45; ++k) cov[k] = f.real(column_name(*representation, col::kCov + k));

  const std::size_t n = t.rows;
  std::vector<std::string> id_list;
  std::vector<std::optional<std::string>> object_list;
  std::vector<coords::Coordinate> states;
  parquet::reserve_buffer(id_list, n);
  parquet::reserve_buffer(object_list, n);
  parquet::reserve_buffer(states, n);
  for (std::size_t r = 0; r < n; ++r) {
    const auto id = ids->text(r);
    if (!id) return std::unexpected(null_cell(id_name, r));
    // Built in its slot: a state is large, and most of it is the covariance.
    coords::Coordinate& c = states.emplace_back();
    c.representation = *representation;
    const auto dim = cov_dim.integer(r);
    if (dim && *dim != 6 && *dim != 9 && *dim != 16 && *dim != 19) {
      return std::unexpected(invalid_enum("cov_dim", text::integer(*dim) + " (expected 6, 9, 16, 19 or null)"));
    }
    if (dim) {
      // The last digit tells the size: 9 and 19 use the full triangle of 9 * 10 / 2 = 45 cells, 6
      // and 16 the state part of 6 * 7 / 2 = 21. The extra 10 concerns the wide columns, which
      // decode_wide_cross handles later.
      const std::size_t cells = *dim % 10 == 9 ? 45 : 21;
      std::array<double, 45> v{};
      for (std::size_t k = 0; k < cells; ++k) {
        const auto x = cov[k].real(r);
        // Once cov_dim names a size, a null inside that range is an error and not a zero. A
        // covariance column that is missing or of the wrong type also ends up here.
        if (!x) {
          return std::unexpected(invalid_enum(std::string(column_name(*representation, col::kCov + k)),
                                              text::fill("row {}: cov_dim {} needs this cell", row_text(r),
                                                         text::integer(*dim))));
        }
        v[k] = *x;
      }
      coords::StateCovariance& p = c.covariance.emplace();
      coords::ExtendedCovariance x;
      std::size_t k = 0;
      // Undoes the writer's walk, with k running through the same cells. The state and parameter
      // blocks are mirrored to be symmetric, while a cross term is stored once: i = 7, j = 2 is k
      // = 30 and goes to cross[7].
      for (std::size_t i = 0; i < (cells == 45 ? 9u : 6u); ++i) {
        for (std::size_t j = 0; j <= i; ++j, ++k) {
          if (i < 6) {
            p[6 * i + j] = p[6 * j + i] = v[k];
          } else if (j < 6) {
            x.cross[3 * j + (i - 6)] = v[k];
          } else {
            x.params[3 * (i - 6) + (j - 6)] = x.params[3 * (j - 6) + (i - 6)] = v[k];
          }
        }
      }
      if (cells == 45) c.extended_covariance = x;
    }
    const auto frame_text = frames->text(r);
    if (!frame_text) return std::unexpected(null_cell("frame", r));
    const auto frame = parse_frame_name(*frame_text);
    if (!frame) return std::unexpected(invalid_enum("frame", std::string(*frame_text)));
    const auto origin_text = origins->text(r);
    if (!origin_text) return std::unexpected(null_cell("origin", r));
    const auto origin = parse_origin_name(*origin_text);
    if (!origin) return std::unexpected(invalid_enum("origin", std::string(*origin_text)));
    const auto scale_text = scales->text(r);
    if (!scale_text) return std::unexpected(null_cell("time_scale", r));
    const auto scale = parse_time_scale_name(*scale_text);
    if (!scale) return std::unexpected(invalid_enum("time_scale", std::string(*scale_text)));
    const auto mjd = times->real(r);
    if (!mjd) return std::unexpected(null_cell("t", r));
    // The number and its scale are checked together, so the scale has to be parsed before the
    // epoch can be made.
    auto epoch = time::Epoch::try_new(*mjd, *scale);
    if (!epoch) {
      return std::unexpected(invalid_enum("t", text::fill("orbit {}: {}", *id, time::to_string(epoch.error()))));
    }
    for (std::size_t k = 0; k < 6; ++k) {
      const auto e = elements[k].real(r);
      if (!e) return std::unexpected(null_cell(element_names(*representation)[k], r));
      c.elements[k] = *e;
    }
    c.t = *epoch;
    c.frame = *frame;
    c.origin = *origin;
    // A number that reads is not yet a state (e = -0.5, a = NaN, a NaN
    // covariance entry): refused here, naming the row, not by a later use.
    if (auto problem = file_state_error(c)) {
      return std::unexpected(invalid_enum("state", text::fill("row {}: orbit {}: {}", row_text(r), text::quoted(*id),
                                                               *problem)));
    }
    // Reached after the row has passed its checks. Each of the three lists gains one entry per
    // row, so position r means the same orbit in all of them.
    id_list.emplace_back(*id);
    const auto object = object_ids.text(r);
    object_list.push_back(object ? std::optional<std::string>(*object) : std::nullopt);
  }
  // The lists are moved into the table, so from here on ids and states must be read from the
  // table.
  auto table = orbits::Orbits::try_new(std::move(id_list), std::move(object_list), std::move(states));
  if (!table) return std::unexpected(E::OrbitsError{table.error()});
  if (auto e = decode_photometry(f, *table)) return std::unexpected(std::move(*e));
  if (auto e = decode_srp(f, *table)) return std::unexpected(std::move(*e));
  if (auto e = decode_wide_cross(f, cov_dim, *table)) return std::unexpected(std::move(*e));
  // Needs the representation to check covariance_representation against. Like the three before it,
  // a failure here discards the whole table.
  if (auto e = decode_non_grav(f, *representation, *table)) return std::unexpected(std::move(*e));
  return std::move(*table);
}

std::expected<orbits::Orbits, OrbitParquetError> read_orbits_parquet(const std::filesystem::path& path) {
  // The size limit is handed to the file read itself, so it applies before any Parquet parsing.
  auto bytes = data::detail::read_file(path, kMaxParquetBytes);
  if (!bytes) return std::unexpected(E::Io{os_error_debug(bytes.error())});
  return read_orbits_parquet_bytes(*bytes);
}

}  // namespace korvanis::orbit_files

// The result-table writers: an events, ephemeris or residuals dict is read
// into rows with the lock held, then converted and written by one engine call
// without it. Every column a dict gives must cover the table, and a value the
// table cannot carry (a body nobody knows, a kind code out of range) is
// refused before anything is written.
#include <cmath>
#include <iterator>
#include <limits>
#include <tuple>

#include "bindings.h"
#include "engine/files.h"
#include "files_py.h"
#include "orbit_columns.h"

namespace korvanis {

using py::Ref;

namespace {

using py::get_item;
using py::value_error;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Both failures end with false: a failed lookup returns at once, while an absent key raises
// ValueError here. On success v is a plain pointer that this function takes no reference for, so
// callers convert the value before they look up the next key.
bool required(PyObject* dict, const char* key, PyObject*& v) {
  if (!get_item(dict, key, v)) return false;
  if (v != nullptr) return true;
  PyErr_Format(PyExc_ValueError, "missing '%s'", key);
  return false;
}

// A column under whichever of its names the dict uses: the table writer's own
// name first, then those the module's results give it (_propagate,
// _generate_ephemeris, _determine, _query_horizons), so that a result dict is
// written as it comes. Two of the names at once would leave open which one is
// meant. The item is held, as reading the next name may run Python code.
using Names = std::initializer_list<const char*>;

// Returns true with v empty when none of the names is in the dict, so false means an error and
// callers must test v themselves. The list must hold at least one name, as its first is read
// unconditionally.
bool column(PyObject* dict, Names names, Ref& v, const char*& key) {
  v = Ref();
  // Preset so that key is usable even when nothing is found: error texts and the later
  // read_f64_column_or_nan lookup then go by the writer's own name.
  key = *names.begin();
  for (const char* name : names) {
    PyObject* item = nullptr;
    if (!get_item(dict, name, item)) return false;
    if (item == nullptr) continue;
    // For a dict holding both 'rho_au' and 'rho', the second pass finds v already set and refuses
    // the table, even if the two columns are equal.
    if (v) return value_error("'" + std::string(key) + "' and '" + name + "' name the same column: give one of them");
    v = Ref(Py_NewRef(item));
    key = name;
  }
  return true;
}

// Turns column()'s "absent" outcome into a ValueError that lists the accepted spellings.
// {"obs_codes", "obs_code"} gives "missing 'obs_codes' (or 'obs_code')"; a third name would follow
// after a comma, and a single name gets no parenthesis.
bool required_column(PyObject* dict, Names names, Ref& v, const char*& key) {
  if (!column(dict, names, v, key)) return false;
  if (v) return true;
  std::string text = "missing '" + std::string(*names.begin()) + "'";
  for (auto it = names.begin() + 1; it != names.end(); ++it)
    text += std::string(it == names.begin() + 1 ? " (or '" : ", '") + *it + "'";
  if (names.size() > 1) text += ")";
  return value_error(text);
}

// A column's length against the rows (py::same_length).
bool rows_of(const char* key, std::size_t have, const RowCount& rows) {
  return py::same_length(key, have, rows.reference, rows.n, rows.row);
}

// A sequence (not a str) of integers in the signed 32-bit range; None reads as 0 where allowed.
bool int_column(const char* name, PyObject* obj, bool none_is_zero, std::vector<int32_t>& out) {
  // Values are appended and out is not cleared first, so callers pass an empty vector. The
  // callback stops at the first item that arg_i32 refuses, which leaves out partly filled; the
  // caller then has to give up the table.
  return for_each_in_sequence(name, obj, none_is_zero ? "int or None" : "int", [&](PyObject* item) {
    int32_t x = 0;
    if (!(none_is_zero && item == Py_None) && !arg_i32(name, item, x)) return false;
    out.push_back(x);
    return true;
  });
}

// ---- events ----

// A kind column, int16 as _propagate gives it or int32, n entries; -1 (none) when absent.
bool kind_column(PyObject* dict, Names names, const RowCount& rows, std::vector<int32_t>& out) {
  // Accepts two widths by trying them in turn and widens both to int32, so that the range check in
  // event_rows_from_dict has one type to deal with. Out of range codes pass through here
  // unchanged.
  const std::size_t n = rows.n;
  Ref v;
  const char* key = nullptr;
  if (!column(dict, names, v, key)) return false;
  if (!v) {
    out.assign(n, -1);
    return true;
  }
  py::Array narrow, wide;
  const py::Array* a = &narrow;
  // A failed attempt leaves a Python exception pending, which has to be cleared before the next
  // attempt and before the final TypeError. That last message names both accepted types, where the
  // exception of the second attempt would speak of int32 alone.
  if (!narrow.acquire(key, v.get(), 1, py::Dtype::i16)) {
    PyErr_Clear();
    if (!wide.acquire(key, v.get(), 1, py::Dtype::i32)) {
      PyErr_Clear();
      py::raise_type_error_for_arg(key, "expected a 1-D int16 or int32 array");
      return false;
    }
    a = &wide;
  }
  // Must come before the copy loop, which runs to the table's n and not to the array's own length.
  if (!rows_of(key, static_cast<std::size_t>(a->shape(0)), rows)) return false;
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto row = static_cast<Py_ssize_t>(i);
    // Which of the two arrays was acquired decides the element type to read; reading int16 data as
    // int32 would join neighbouring entries.
    out[i] = a == &narrow ? int32_t{narrow.get<int16_t>({row})} : wide.get<int32_t>({row});
  }
  return true;
}

// Works in two stages: first every column is read and its length checked against orbit_ids, then
// the rows are built by plain indexing. The second stage depends on the first, as it does no
// bounds checks of its own. A bad value in any row drops the whole table, since the rows are
// returned only when all of them are complete.
std::optional<std::vector<EventRow>> event_rows_from_dict(PyObject* dict) {
  if (!columns_match(dict, {"event_types", "bodies", "body_naif_ids", "epochs", "object_ids", "n_periapses",
                            "previous_kind", "regime_resolved_kind", "resolved_kind"},
                     "orbit_ids", "event"))
    return std::nullopt;
  for (const auto& column : kEventFloatColumns)
    if (!columns_match(dict, {column.key}, "orbit_ids", "event")) return std::nullopt;
  PyObject* v = nullptr;
  std::vector<std::string> orbit_ids, event_types, bodies, object_ids;
  py::Array naif;
  py::F64Array epochs;
  if (!required(dict, "orbit_ids", v) || !arg_str_list("orbit_ids", v, orbit_ids)) return std::nullopt;
  // orbit_ids sets the row count, so it has to be read first; all the later rows_of calls compare
  // against this table.
  const RowCount table{orbit_ids.size(), "orbit_ids", "event"};
  const std::size_t n = table.n;
  // The || chain stops at the first failure with that step's exception still pending. The order
  // inside it matters: v is reused for each key, so each column is converted before the next
  // required() overwrites it.
  if (!required(dict, "event_types", v) || !arg_str_list("event_types", v, event_types) ||
      !rows_of("event_types", event_types.size(), table) || !required(dict, "bodies", v) ||
      !arg_str_list("bodies", v, bodies) || !rows_of("bodies", bodies.size(), table) ||
      !required(dict, "body_naif_ids", v) || !naif.acquire("body_naif_ids", v, 1, py::Dtype::i32) ||
      !rows_of("body_naif_ids", static_cast<std::size_t>(naif.shape(0)), table) || !required(dict, "epochs", v) ||
      !epochs.acquire("epochs", v, 1) || !rows_of("epochs", static_cast<std::size_t>(epochs.shape(0)), table))
    return std::nullopt;
  // An optional column: when it is absent, object_ids stays empty and the row loop leaves
  // object_id unset. When present it must have n entries, so for a table with rows "not empty" is
  // the same as "given".
  if (!get_item(dict, "object_ids", v)) return std::nullopt;
  if (v != nullptr &&
      (!read_text_column("object_ids", v, object_ids) || !rows_of("object_ids", object_ids.size(), table)))
    return std::nullopt;
  // One vector per entry of kEventFloatColumns, in that table's order. The row loop uses the same
  // index c to find the field, so the key and the field of a column stay paired through that one
  // table.
  std::vector<double> floats[std::size(kEventFloatColumns)];
  for (std::size_t c = 0; c < std::size(kEventFloatColumns); ++c)
    if (!read_f64_column_or_nan(dict, kEventFloatColumns[c].key, table, floats[c])) return std::nullopt;
  std::vector<int32_t> periapses, previous, resolved;
  // The table calls the regime's new kind resolved_kind; the propagation dict regime_resolved_kind.
  if (!read_i32_column_or(dict, "n_periapses", table, -1, periapses) ||
      !kind_column(dict, {"previous_kind"}, table, previous) ||
      !kind_column(dict, {"regime_resolved_kind", "resolved_kind"}, table, resolved))
    return std::nullopt;
  std::vector<EventRow> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto row = static_cast<Py_ssize_t>(i);
    EventRow r;
    // The numeric id takes precedence over the name. An id of 1 or more must resolve to a body and
    // bodies[i] is then not consulted; an id of 0 or below falls back to the name, and an empty
    // name leaves the row without a body.
    const int32_t id = naif.get<int32_t>({row});
    if (id >= 1) {
      r.body = Body::from_naif_id(id);
      // value_error sets the exception and the comma operator then yields nullopt, which is how a
      // refused row leaves the function in one statement.
      if (!r.body)
        return value_error("row " + std::to_string(i) + ": body_naif_ids " + std::to_string(id) + " names no body"),
               std::nullopt;
    } else {
      if (!bodies[i].empty()) {
        auto b = parse_body_name(bodies[i]);
        if (!b) return value_error("row " + std::to_string(i) + ": " + b.error().message), std::nullopt;
        r.body = *b;
      }
    }
    r.event_type = event_types[i];
    r.orbit_id = orbit_ids[i];
    if (!object_ids.empty()) r.object_id = object_ids[i];
    r.epoch = Epoch::tdb(epochs.at(row));
    for (std::size_t c = 0; c < std::size(kEventFloatColumns); ++c) r.values.*kEventFloatColumns[c].field = floats[c][i];
    // -1 is also what an absent column was filled with, so it has to pass; anything lower is
    // refused with its row number.
    if (periapses[i] < -1)
      return value_error("row " + std::to_string(i) + ": n_periapses " + std::to_string(periapses[i]) +
                         " is neither a count nor -1"),
             std::nullopt;
    r.values.n_periapses = periapses[i];
    // Both kind columns go through the same check. Each tuple joins the name for the message, the
    // values read and the member of CEventRecord that receives them.
    for (auto [key, kinds, field] : {std::tuple{"previous_kind", &previous, &CEventRecord::previous_kind},
                                     std::tuple{"regime_resolved_kind", &resolved, &CEventRecord::regime_resolved_kind}}) {
      const int32_t k = (*kinds)[i];
      // The record keeps a kind in one unsigned byte in which 255 marks "none". So -1 is stored as
      // 255, 0 as 0 and 254 as 254, while an incoming 255 is refused because it would be read back
      // as "none".
      if (k < -1 || k > 254)
        return value_error("row " + std::to_string(i) + ": " + key + " " + std::to_string(k) +
                           " is neither a kind code (0 to 254) nor -1"),
               std::nullopt;
      r.values.*field = k < 0 ? 255 : static_cast<uint8_t>(k);
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// ---- ephemeris ----

// Each column under the writer's name, then under the one _generate_ephemeris
// and _query_horizons give it or the table's, where that differs.
const Names kEphemerisFloats[] = {
    {"rho_au", "rho"},
    {"vrho_au_day", "vrho"},
    {"vra_deg_day", "vra"},
    {"vdec_deg_day", "vdec"},
    {"light_time_days", "light_time"},
    {"phase_angle_deg", "phase_angle"},
    {"elongation_deg", "elongation"},
    {"heliocentric_distance_au", "heliocentric_distance"},
    {"mag"},
    {"mag_sigma"},
    {"zenith_angle", "zenith_angle_deg"},
    {"azimuth", "azimuth_deg"},
    {"hour_angle", "hour_angle_deg"},
    {"lunar_elongation", "lunar_elongation_deg"},
    {"position_angle", "position_angle_deg"},
    {"sky_rate", "sky_rate_deg_day"}};
// Serves the early length comparison only. The same spellings are written out again where the
// columns are read, so a new name has to be added in both places.
const Names kEphemerisRequired[] = {
    {"obs_codes", "obs_code"}, {"epoch_mjd_tdb", "epoch"}, {"ra_deg", "ra"}, {"dec_deg", "dec"}};

// Reads the columns under either spelling, checks each against the id column and then builds the
// rows by index. Four columns besides the ids are required; the rest are filled in when missing.
std::optional<std::vector<EphemerisEntry>> ephemeris_entries_from_dict(PyObject* dict) {
  // A valid dict has just one of the two id spellings, yet both are tried and a false result ends
  // the read. The loop therefore relies on columns_match accepting a dict that lacks the rows key;
  // a missing id column is reported further down.
  for (const char* rows_key : {"orbit_ids", "orbit_id"}) {
    for (Names names : kEphemerisRequired)
      if (!columns_match(dict, names, rows_key, "row")) return std::nullopt;
    for (Names names : kEphemerisFloats)
      if (!columns_match(dict, names, rows_key, "row")) return std::nullopt;
  }
  Ref v;
  const char *ids_key, *codes_key, *epochs_key, *ra_key, *dec_key;
  std::vector<std::string> orbit_ids, obs_codes;
  py::F64Array epochs, ra, dec;
  // ids_key receives the spelling the dict really uses, and the length errors of the other columns
  // quote that one as their reference.
  if (!required_column(dict, {"orbit_ids", "orbit_id"}, v, ids_key) || !arg_str_list(ids_key, v.get(), orbit_ids))
    return std::nullopt;
  const RowCount table{orbit_ids.size(), ids_key, "row"};
  const std::size_t n = table.n;
  auto array_rows = [&](const char* key, const py::Array& a) {
    return rows_of(key, static_cast<std::size_t>(a.shape(0)), table);
  };
  // v is shared by all the lookups, and each required_column call resets it. Every column is thus
  // copied or acquired, and its length checked, before the next name is looked up.
  if (!required_column(dict, {"obs_codes", "obs_code"}, v, codes_key) ||
      !arg_str_list(codes_key, v.get(), obs_codes) || !rows_of(codes_key, obs_codes.size(), table) ||
      !required_column(dict, {"epoch_mjd_tdb", "epoch"}, v, epochs_key) || !epochs.acquire(epochs_key, v.get(), 1) ||
      !array_rows(epochs_key, epochs) || !required_column(dict, {"ra_deg", "ra"}, v, ra_key) ||
      !ra.acquire(ra_key, v.get(), 1) || !array_rows(ra_key, ra) ||
      !required_column(dict, {"dec_deg", "dec"}, v, dec_key) || !dec.acquire(dec_key, v.get(), 1) ||
      !array_rows(dec_key, dec))
    return std::nullopt;
  // An absent range or rate is unknown, not zero: every optional column fills with NaN.
  std::vector<double> floats[std::size(kEphemerisFloats)];
  // column() settles which spelling is present and refuses two at once; the values are then read
  // under that key. If neither is there, key is the first spelling, which the reader does not find
  // either, and it fills n entries.
  for (std::size_t c = 0; c < std::size(kEphemerisFloats); ++c) {
    const char* key = nullptr;
    if (!column(dict, kEphemerisFloats[c], v, key) || !read_f64_column_or_nan(dict, key, table, floats[c]))
      return std::nullopt;
  }
  std::vector<EphemerisEntry> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto row = static_cast<Py_ssize_t>(i);
    EphemerisEntry e;
    e.orbit_id = orbit_ids[i];
    e.obs_code = obs_codes[i];
    e.epoch = Epoch::tdb(epochs.at(row));
    // The slots of values are fixed by position: 0 and 1 for ra and dec, then kEphemerisFloats in
    // its order from 2 on. So rho_au lands in slot 2, mag in slot 10 and sky_rate in slot 17.
    // Reordering that list would move values to other slots without any error.
    e.values[0] = ra.at(row);
    e.values[1] = dec.at(row);
    for (std::size_t c = 0; c < std::size(kEphemerisFloats); ++c) e.values[2 + c] = floats[c][i];
    rows.push_back(std::move(e));
  }
  return rows;
}

// ---- residuals ----

constexpr const char* kMetricKeys[] = {
    "rejection_criterions", "rejection_thresholds", "rejection_effective_thresholds",
    "rejection_information_losses", "cooks_distances", "leverages", "fractional_informations", "along_tracks",
    "cross_tracks", "along_track_errors", "cross_track_errors", "track_position_angles",
    "influence_information_losses", "along_cross_covariances"};

// The residuals dict: every present column holds exactly one entry per row,
// the row count being that of the required residual columns.
std::optional<std::vector<ResidualRow>> residual_rows_from_dict(PyObject* dict) {
  // As for the ephemeris, both spellings of the reference column are tried, and the one the dict
  // lacks must not count as a failure.
  for (const char* rows_key : {"ra_residuals_arcsec", "ra_residuals"}) {
    if (!columns_match(dict, {"dec_residuals_arcsec", "dec_residuals", "chi2", "chi2s", "probability",
                              "probabilities", "selected", "selecteds", "obs_ids", "object_ids", "obs_codes",
                              "ast_cats", "rejection_reasons", "radar_kinds", "epochs", "obs_epochs", "dofs",
                              "radar_dofs", "residual_cov_ras", "residual_cov_decs", "residual_cov_corrs",
                              "radar_residuals", "radar_chi2s", "radar_probabilities", "radar_variances"},
                       rows_key, "residual"))
      return std::nullopt;
    for (const char* key : kMetricKeys)
      if (!columns_match(dict, {key}, rows_key, "residual")) return std::nullopt;
  }
  // v and key are shared scratch for the three readers below. Each call overwrites them, so
  // nothing may rely on them after the next column has been looked up.
  Ref v;
  const char* key = nullptr;
  // The first column read, the residuals in arcsec, sets the rows.
  std::optional<RowCount> table;
  // The first call sets the row count and the name quoted in later errors; every further call
  // compares with it. As the required ra residuals are read first, an optional column can never
  // become the reference.
  auto agree = [&](const char* key, std::size_t len) {
    if (!table) {
      table = RowCount{len, key, "residual"};
      return true;
    }
    return rows_of(key, len, *table);
  };
  // Float columns: absent is empty (the row takes NaN). The writer's name
  // first, then the one of the _determine residual columns where it differs.
  auto floats = [&](Names names, bool is_required, std::vector<double>& out) {
    // Required and optional columns differ only in what absence means: an exception and false, or
    // true with out left empty. Absent columns skip agree(), since an empty vector would otherwise
    // be taken for a column of length 0.
    if (!(is_required ? required_column(dict, names, v, key) : column(dict, names, v, key))) return false;
    if (!v) return true;
    py::F64Array a;
    if (!a.acquire(key, v.get(), 1)) return false;
    // The values are copied out, so the row loop works on plain vectors after the array itself is
    // released.
    out = a.values();
    return agree(key, out.size());
  };
  // Reports absence through present instead of an empty vector, because the row loop indexes these
  // columns directly and needs to know whether it may.
  auto texts = [&](const char* name, std::vector<std::string>& out, bool& present) {
    if (!column(dict, {name}, v, key)) return false;
    present = static_cast<bool>(v);
    if (!v) return true;
    return read_text_column(key, v.get(), out) && agree(key, out.size());
  };
  // None in radar_dofs, as _determine gives it for a row without radar, reads as 0.
  auto ints = [&](const char* name, std::vector<int32_t>& out, bool& present) {
    if (!column(dict, {name}, v, key)) return false;
    present = static_cast<bool>(v);
    if (!v) return true;
    // The flag passed here is true for radar_dofs alone; a None in dofs is refused.
    return int_column(key, v.get(), std::string_view(name) == "radar_dofs", out) && agree(key, out.size());
  };
  std::vector<double> ra, dec, chi2, prob, epochs, cov_ra, cov_dec, cov_corr, metrics[14], radar[4];
  std::vector<uint8_t> selected;
  std::vector<std::string> obs_ids, object_ids, obs_codes, ast_cats, reasons, radar_kinds;
  std::vector<int32_t> dofs, radar_dofs;
  // Left uninitialised: texts() and ints() set each flag before they can return true, and any
  // false leaves the function before the row loop reads one.
  bool has_obs_ids, has_object_ids, has_obs_codes, has_ast_cats, has_reasons, has_radar_kinds, has_dofs, has_radar_dofs;
  // This call must stay first, as its column fixes the number of rows for all that follow.
  if (!floats({"ra_residuals_arcsec", "ra_residuals"}, true, ra) ||
      !floats({"dec_residuals_arcsec", "dec_residuals"}, false, dec) || !floats({"chi2", "chi2s"}, false, chi2) ||
      !floats({"probability", "probabilities"}, false, prob))
    return std::nullopt;
  // uint8 as the table's writer took it, or bool as _determine gives it.
  if (!required_column(dict, {"selected", "selecteds"}, v, key)) return std::nullopt;
  {
    py::Array bytes, flags;
    // Tries uint8 first and bool second. The first failure's exception is cleared, otherwise it
    // would still be pending after the second attempt succeeds.
    const bool as_bytes = bytes.acquire(key, v.get(), 1, py::Dtype::u8);
    if (!as_bytes) {
      PyErr_Clear();
      if (!flags.acquire(key, v.get(), 1, py::Dtype::boolean)) {
        PyErr_Clear();
        py::raise_type_error_for_arg(key, "expected a 1-D uint8 or bool array");
        return std::nullopt;
      }
    }
    const py::Array& a = as_bytes ? bytes : flags;
    // One read serves both types, as a NumPy bool takes one byte holding 0 or 1. The row loop
    // later treats any nonzero byte as selected.
    for (Py_ssize_t i = 0; i < a.shape(0); ++i) selected.push_back(a.get<uint8_t>({i}));
    if (!agree(key, selected.size())) return std::nullopt;
  }
  if (!texts("obs_ids", obs_ids, has_obs_ids) || !texts("object_ids", object_ids, has_object_ids) ||
      !texts("obs_codes", obs_codes, has_obs_codes) || !texts("ast_cats", ast_cats, has_ast_cats) ||
      !texts("rejection_reasons", reasons, has_reasons) || !texts("radar_kinds", radar_kinds, has_radar_kinds) ||
      !floats({"epochs", "obs_epochs"}, false, epochs) || !ints("dofs", dofs, has_dofs) ||
      !ints("radar_dofs", radar_dofs, has_radar_dofs) || !floats({"residual_cov_ras"}, false, cov_ra) ||
      !floats({"residual_cov_decs"}, false, cov_dec) || !floats({"residual_cov_corrs"}, false, cov_corr))
    return std::nullopt;
  // The literal 14 has to equal the number of entries in kMetricKeys. It also sizes the metrics
  // vectors and bounds the copy into r.metrics, so a key added to the list means changing all of
  // these.
  for (int k = 0; k < 14; ++k)
    if (!floats({kMetricKeys[k]}, false, metrics[k])) return std::nullopt;
  // The row loop picks these up by index: 0 residual, 1 chi2, 2 probability, 3 variance.
  static constexpr const char* kRadarKeys[] = {"radar_residuals", "radar_chi2s", "radar_probabilities",
                                               "radar_variances"};
  for (int k = 0; k < 4; ++k)
    if (!floats({kRadarKeys[k]}, false, radar[k])) return std::nullopt;
  const std::size_t rows_n = ra.size();
  // A column that was given has exactly rows_n entries, so i can be past the end only when the
  // column was absent; this one test thus stands in for a presence flag on each float column.
  auto at = [](const std::vector<double>& c, std::size_t i) { return i < c.size() ? c[i] : kNaN; };
  std::vector<ResidualRow> rows;
  rows.reserve(rows_n);
  for (std::size_t i = 0; i < rows_n; ++i) {
    ResidualRow r;
    if (has_obs_ids) r.obs_id = obs_ids[i];
    if (has_obs_codes) r.obs_code = obs_codes[i];
    // An empty text leaves object_id unset rather than set to "". residuals_of depends on this, as
    // it puts the fit's own id into rows that have none.
    if (has_object_ids && !object_ids[i].empty()) r.object_id = object_ids[i];
    if (has_ast_cats && !ast_cats[i].empty()) r.ast_cat = ast_cats[i];
    r.epoch = Epoch::tdb(at(epochs, i));
    r.ra_residual_arcsec = ra[i];
    r.dec_residual_arcsec = at(dec, i);
    r.chi2 = at(chi2, i);
    r.probability = at(prob, i);
    r.residual_cov_ra = at(cov_ra, i);
    r.residual_cov_dec = at(cov_dec, i);
    r.residual_cov_corr = at(cov_corr, i);
    for (int k = 0; k < 14; ++k) r.metrics[static_cast<std::size_t>(k)] = at(metrics[k], i);
    // Without a dofs column each row gets 2 degrees of freedom.
    r.dof = has_dofs ? dofs[i] : 2;
    r.selected = selected[i] != 0;
    // Without a reasons column every row carries -1; otherwise the text is mapped to its code.
    r.reason = has_reasons ? rejection_reason_code(reasons[i]) : -1;
    // Only a row with a nonempty radar kind gets a radar part. For an empty text r.radar stays
    // unset, and that row's entries in the radar columns are not used.
    if (has_radar_kinds && !radar_kinds[i].empty()) {
      std::string kind = radar_kinds[i];
      // Lowercases ASCII letters only and without regard to the locale, so "Doppler" and "DOPPLER"
      // both compare equal to "doppler" below.
      for (char& c : kind)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      RadarResidual rr;
      rr.doppler = kind == "doppler";
      rr.residual = at(radar[0], i);
      rr.chi2 = at(radar[1], i);
      rr.probability = at(radar[2], i);
      rr.dof = has_radar_dofs ? static_cast<uint32_t>(radar_dofs[i]) : 0;
      // The variance is set only when finite. The NaN that at() gives for an absent column
      // therefore leaves the field at its default, as does a NaN or an infinity in the column.
      if (std::isfinite(at(radar[3], i))) rr.variance = at(radar[3], i);
      r.radar = rr;
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// ---- whole results ----

// The events of a _propagate result ({"events": {...}, ...}), or the events
// dict itself.
std::optional<std::vector<EventRow>> events_of(PyObject* dict) {
  // A nested "events" dict is followed only if the outer dict has no event_types of its own; with
  // that key present, the outer dict is taken to be the table itself.
  PyObject* events = nullptr;
  if (!get_item(dict, "events", events)) return std::nullopt;
  if (events != nullptr && PyDict_Check(events) && PyDict_GetItemString(dict, "event_types") == nullptr) {
    // Reading the columns can run Python code that removes the nested dict from its parent; this
    // reference keeps it alive until the rows are built.
    const Ref held(Py_NewRef(events));
    return event_rows_from_dict(held.get());
  }
  return event_rows_from_dict(dict);
}

// The residuals of a _determine result ({"objects": [...]}): every delivered
// object's rows in the objects' order, each row naming its object; or those
// of one residual dict (a fit, an evaluation).
std::optional<std::vector<ResidualRow>> residuals_of(PyObject* dict) {
  // A dict that has "objects" but also one of the ra residual columns is read as a single residual
  // dict, so the column decides over the list.
  PyObject* objects = nullptr;
  if (!get_item(dict, "objects", objects)) return std::nullopt;
  if (objects == nullptr || PyDict_GetItemString(dict, "ra_residuals_arcsec") != nullptr ||
      PyDict_GetItemString(dict, "ra_residuals") != nullptr)
    return residual_rows_from_dict(dict);
  // A str also counts as a sequence, hence the separate test that refuses it. Other sequences are
  // copied into a new list, which holds a reference to each entry and cannot be reached by code
  // that runs while the fits are read.
  const Ref list(PyUnicode_Check(objects) || !PySequence_Check(objects) ? nullptr : PySequence_List(objects));
  if (!list) {
    PyErr_Clear();
    py::raise_type_error_for_arg("residuals", "'objects' must be the list of fit dicts _determine returns");
    return std::nullopt;
  }
  std::vector<ResidualRow> rows;
  // Fits without a "delivered" key are read like delivered ones. The first entry that is not a
  // dict, or whose columns do not agree, ends the whole read, so no partial table is passed on.
  for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
    PyObject* fit = PyList_GetItem(list.get(), i);
    if (!PyDict_Check(fit)) {
      py::raise_type_error_for_arg("residuals", "'objects' entry " + std::to_string(i) + " is not a dict");
      return std::nullopt;
    }
    // A failed object has no residuals to write.
    if (PyObject* delivered = PyDict_GetItemString(fit, "delivered"); delivered != nullptr && delivered != Py_True)
      continue;
    // Each fit is copied for the same reason as the outer dict in write_table_impl: that copy does
    // not protect the dicts nested in it.
    const Ref copy = py::private_copy(fit);
    if (!copy) return std::nullopt;
    auto own = residual_rows_from_dict(copy.get());
    if (!own) return std::nullopt;
    // Stays empty when the fit has no object_id or one that is not a str; its rows then keep
    // whatever id they have.
    std::string object_id;
    if (PyObject* id = PyDict_GetItemString(copy.get(), "object_id"); id != nullptr && PyUnicode_Check(id) &&
                                                                    !py::unicode_to_utf8(id, object_id))
      return std::nullopt;
    for (ResidualRow& r : *own) {
      // The row's own id from object_ids wins; the fit's id only fills the gap.
      if (!r.object_id && !object_id.empty()) r.object_id = object_id;
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

// The writer sequence every result table shares.
template <class Row, class Read, class Write>
PyObject* write_table_impl(const char* func, const char* dict_name, TableFormat format, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames, Read read, Write write) {
  // Shared body of all the writers: check the arguments, read the dict into rows, write them, and
  // translate a failure. The reader returns nullopt with a Python exception pending, whereas the
  // writer returns an engine error that is turned into an exception here.
  PyObject* a[2];
  if (!py::parse_args(func, args, nargs, kwnames, {"path", dict_name}, 2, a)) return nullptr;
  std::string path;
  if (!py::required_path("path", a[0], path)) return nullptr;
  if (!PyDict_Check(a[1])) {
    py::raise_type_error_for_arg(dict_name, "expected a dict");
    return nullptr;
  }
  // Reading runs the caller's code (__class__, __len__, __index__), which
  // reaches only the caller's dict: the copy keeps every value alive.
  const Ref copy = py::private_copy(a[1]);
  if (!copy) return nullptr;
  std::optional<std::vector<Row>> rows = read(copy.get());
  if (!rows) return nullptr;
  // Starts as an error only because the variable must outlive the block below; the write always
  // replaces it.
  Result<void> written = std::unexpected(Error{});
  {
    // Within this block nothing may touch a Python object: path and rows are plain C++ data by
    // now. The lock is back at the closing brace, before to_py_err or the reference to None needs
    // it.
    py::ReleaseGil unlocked;
    written = write(format, path, *rows);
  }
  if (!written) return to_py_err(written.error());
  Py_RETURN_NONE;
}

// Defines fn_impl and passes the name fn as text for argument errors, so _write_events_csv becomes
// _write_events_csv_impl. The dict_name given here is also the keyword under which callers pass
// the dict.
#define KORVANIS_TABLE_WRITER(fn, dict_name, format, Row, reader, writer)                         \
  PyObject* fn##_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {                \
    return write_table_impl<Row>(#fn, dict_name, format, args, nargs, kwnames, reader, writer);    \
  }

// The three formats of a table share reader and writer and differ only in the TableFormat value,
// so a change in how a dict is read applies to all three.
KORVANIS_TABLE_WRITER(_write_events_csv, "events", TableFormat::csv, EventRow, events_of, write_events)
KORVANIS_TABLE_WRITER(_write_events_json, "events", TableFormat::json, EventRow, events_of, write_events)
KORVANIS_TABLE_WRITER(_write_events_parquet, "events", TableFormat::parquet, EventRow, events_of, write_events)
KORVANIS_TABLE_WRITER(_write_ephemeris_csv, "entries", TableFormat::csv, EphemerisEntry, ephemeris_entries_from_dict,
                      write_ephemeris)
KORVANIS_TABLE_WRITER(_write_ephemeris_json, "entries", TableFormat::json, EphemerisEntry,
                      ephemeris_entries_from_dict, write_ephemeris)
KORVANIS_TABLE_WRITER(_write_ephemeris_parquet, "entries", TableFormat::parquet, EphemerisEntry,
                      ephemeris_entries_from_dict, write_ephemeris)
KORVANIS_TABLE_WRITER(_write_residuals_csv, "residuals", TableFormat::csv, ResidualRow, residuals_of,
                      write_residuals)
KORVANIS_TABLE_WRITER(_write_residuals_json, "residuals", TableFormat::json, ResidualRow, residuals_of,
                      write_residuals)
KORVANIS_TABLE_WRITER(_write_residuals_parquet, "residuals", TableFormat::parquet, ResidualRow, residuals_of,
                      write_residuals)

}  // namespace

// These have to stay in this source file, because the _impl functions sit in an unnamed namespace
// and cannot be named from another one.
KORVANIS_FAST(_write_events_csv)
KORVANIS_FAST(_write_events_json)
KORVANIS_FAST(_write_events_parquet)
KORVANIS_FAST(_write_ephemeris_csv)
KORVANIS_FAST(_write_ephemeris_json)
KORVANIS_FAST(_write_ephemeris_parquet)
KORVANIS_FAST(_write_residuals_csv)
KORVANIS_FAST(_write_residuals_json)
KORVANIS_FAST(_write_residuals_parquet)

}  // namespace korvanis

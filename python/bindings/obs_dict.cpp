#include "obs_dict.h"

#include <cmath>
#include <limits>
#include <string>

#include "bindings.h"

namespace korvanis {

using py::Ref;

namespace {

using py::type_name;
using py::set_item;

// Written where an optional number has no value and where a radar row has no such measurement. It
// never compares equal to itself, so the readers test with std::isnan.
constexpr double kAbsentNumber = std::numeric_limits<double>::quiet_NaN();
using O = OpticalObservation;

// One column of the flat observation dict and the record field it fills.
struct Column {
  // Selects both the Python column type and which member pointer below applies. Count has no
  // pointer: the code for it names n_stars directly.
  enum Kind { OptText, Text, OptNum, Num, Count };
  const char* key;
  Kind kind;
  // At most one of these four pointers is set, the one that matches kind; the others stay null and
  // must not be applied to a record.
  std::optional<std::string> O::*opt_text = nullptr;
  std::string O::*text = nullptr;
  std::optional<double> O::*opt_num = nullptr;
  double O::*num = nullptr;
};
// The four overloads take the kind from the field's type, so a table entry cannot pair a kind with
// the wrong pointer. Changing a field from double to std::optional<double> changes how its column
// is read and written without touching the table.
constexpr Column col(const char* k, std::optional<std::string> O::*m) { Column c{k, Column::OptText}; c.opt_text = m; return c; }
constexpr Column col(const char* k, std::string O::*m) { Column c{k, Column::Text}; c.text = m; return c; }
constexpr Column col(const char* k, std::optional<double> O::*m) { Column c{k, Column::OptNum}; c.opt_num = m; return c; }
constexpr Column col(const char* k, double O::*m) { Column c{k, Column::Num}; c.num = m; return c; }

// The order of the dict _read_ades returns; n_stars is the one count column.
constexpr Column kColumns[] = {
    col("perm_id", &O::perm_id),   col("prov_id", &O::prov_id),   col("trk_sub", &O::trk_sub),
    col("obs_id", &O::obs_id),     col("obs_sub_id", &O::obs_sub_id), col("trk_id", &O::trk_id),
    col("stn", &O::stn),           col("mode", &O::mode),         col("prog", &O::prog),
    col("sys", &O::sys),           col("ctr", &O::ctr),           col("pos1", &O::pos1),
    col("pos2", &O::pos2),         col("pos3", &O::pos3),         col("obs_time", &O::obs_time),
    col("ra", &O::ra),             col("dec", &O::dec),           col("rms_ra", &O::rms_ra),
    col("rms_dec", &O::rms_dec),   col("rms_corr", &O::rms_corr), col("ast_cat", &O::ast_cat),
    col("mag", &O::mag),           col("rms_mag", &O::rms_mag),   col("band", &O::band),
    col("phot_cat", &O::phot_cat), col("phot_ap", &O::phot_ap),   col("log_snr", &O::log_snr),
    col("seeing", &O::seeing),     col("exp", &O::exp),           col("rms_fit", &O::rms_fit),
    Column{"n_stars", Column::Count}, col("notes", &O::notes),    col("remarks", &O::remarks),
};
// Also serves as column_index's answer for an unknown key.
constexpr std::size_t kNumColumns = std::size(kColumns);
// Position of "stn" in kColumns, counted from 0 (perm_id is 0, trk_id is 5). It has to be updated
// when a column is added or moved ahead of "stn", because the observation count is taken from the
// column at this index.
constexpr std::size_t kStn = 6;

// Linear search by key. Callers use the result as an index without testing for a miss, so a name
// in kReadOrder must also be in kColumns.
std::size_t column_index(std::string_view key) {
  for (std::size_t i = 0; i < kNumColumns; ++i)
    if (key == kColumns[i].key) return i;
  return kNumColumns;
}

// The reading order of the flat dict: required keys first ("stn" sets n).
constexpr const char* kReadOrder[] = {
    "perm_id", "prov_id", "stn", "obs_time", "ra", "dec", "rms_ra", "rms_dec",
    "trk_sub", "mode", "sys", "ast_cat", "band", "phot_cat", "obs_id", "obs_sub_id", "trk_id", "prog", "notes", "remarks",
    "ctr", "pos1", "pos2", "pos3", "rms_corr", "mag", "rms_mag", "phot_ap", "log_snr", "seeing", "exp", "rms_fit",
    "n_stars",
};
// Length of the required prefix of kReadOrder, "perm_id" to "rms_dec". The position in that list
// alone makes a key required, so a new optional key goes after the prefix and a new required one
// needs this number raised.
constexpr std::size_t kNumRequired = 8;

// A sequence that is not a str, whose items are str (or None when allowed).
bool read_texts(const char* key, PyObject* v, bool none_ok, std::vector<std::optional<std::string>>& out) {
  // A str passes PySequence_Check as well, and would be read as one entry per character: "F51"
  // would become three stations.
  if (PyUnicode_Check(v) || !PySequence_Check(v)) {
    PyErr_Format(PyExc_TypeError, "'%s': expected a sequence of str%s, not '%s'", key, none_ok ? " or None" : "",
                 type_name(v).c_str());
    return false;
  }
  const Py_ssize_t n = PySequence_Size(v);
  // A negative size means that the sequence's own length call failed and has left its exception
  // set.
  if (n < 0) return false;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference, which the Ref gives up at the end of the pass.
    // If the sequence has shrunk since its size was taken, this fails with the sequence's
    // exception.
    Ref item(PySequence_GetItem(v, i));
    if (!item) return false;
    // None becomes an entry without a value. When none_ok is false, None falls through to the type
    // error below, so all entries then hold a value and callers dereference them without a test.
    if (item.get() == Py_None && none_ok) {
      out.emplace_back();
      continue;
    }
    std::string s;
    if (!PyUnicode_Check(item.get())) {
      PyErr_Format(PyExc_TypeError, "'%s'[%zd]: expected str%s, not '%s'", key, i, none_ok ? " or None" : "",
                   type_name(item.get()).c_str());
      return false;
    }
    if (!py::unicode_to_utf8(item.get(), s)) return false;
    out.emplace_back(std::move(s));
  }
  return true;
}

// Reads a column of doubles, NaN entries included; what NaN means is left to the caller.
bool read_f64s(const char* key, PyObject* v, std::vector<double>& out) {
  py::F64Array a;
  if (!a.acquire(key, v, 1)) return false;
  out = a.values();
  return true;
}

// Element type and dtype are passed separately and have to agree: int32_t with i32 for "n_stars",
// int8_t with i8 for the radar "com".
template <class T>
bool read_ints(const char* key, PyObject* v, py::Dtype dtype, std::vector<T>& out) {
  py::Array a;
  if (!a.acquire(key, v, 1, dtype)) return false;
  out.resize(static_cast<std::size_t>(a.shape(0)));
  for (Py_ssize_t i = 0; i < a.shape(0); ++i) out[static_cast<std::size_t>(i)] = a.get<T>({i});
  return true;
}

// A column as read, before the lengths are compared.
struct Staged {
  // Tells a column that was not given from one that was given with no entries, since both have
  // size 0.
  bool present = false;
  std::vector<std::optional<std::string>> texts;
  std::vector<double> numbers;
  std::vector<int32_t> counts;
  // The sum works as the column's length because a column's kind fills just one of the three
  // vectors.
  std::size_t size() const { return texts.size() + numbers.size() + counts.size(); }
};

std::optional<std::string> nonempty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

// A list of str, the empty text for an absent one.
template <class Get>
PyObject* text_list(std::size_t n, Get get) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* s = str_from(get(i));
    // The unfinished list is dropped by its Ref; the slots not yet filled are null, which a list
    // allows on destruction.
    if (s == nullptr) return nullptr;
    // PyList_SetItem takes over the reference to s, so s must not be released here.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

// Tests for presence, not for a usable value: a key bound to None counts as found, and its type is
// checked later by the caller. The pointer is borrowed and lasts only as long as the dict keeps
// the entry.
bool read_source(PyObject* obs_dict, const char* key, PyObject*& value) {
  value = PyDict_GetItemString(obs_dict, key);  // borrowed
  return value != nullptr;
}

}  // namespace

bool obs_dict_has_source(PyObject* obs_dict) {
  PyObject* v = nullptr;
  return read_source(obs_dict, "ades", v) || read_source(obs_dict, "ades_path", v);
}

std::optional<std::vector<OpticalObservation>> obs_dict_to_observations(PyObject* caller_dict) {
  // The pointers fetched below are borrowed from this copy. Reading a column can run the Python
  // code of a caller's own sequence class, which might change the caller's dict in the middle of
  // the loop.
  const Ref copy = py::private_copy(caller_dict);
  if (!copy) return std::nullopt;
  PyObject* obs_dict = copy.get();
  // Columns are kept here until all have been read, because "perm_id" and "prov_id" come before
  // "stn" and cannot be compared with n yet. The index is that of kColumns, not of kReadOrder.
  Staged staged[kNumColumns];
  std::size_t n = 0;
  for (std::size_t r = 0; r < std::size(kReadOrder); ++r) {
    const std::size_t c = column_index(kReadOrder[r]);
    const Column& column = kColumns[c];
    PyObject* v = PyDict_GetItemString(obs_dict, column.key);  // borrowed
    if (v == nullptr) {
      // Being early in the reading order is what makes a key required. An optional key that is
      // missing leaves its Staged entry not present, and the record field keeps its default.
      if (r < kNumRequired) {
        PyErr_Format(PyExc_RuntimeError, "missing '%s'", column.key);
        return std::nullopt;
      }
      continue;
    }
    Staged& s = staged[c];
    bool ok = false;
    switch (column.kind) {
      case Column::OptText: ok = read_texts(column.key, v, true, s.texts); break;
      case Column::Text: ok = read_texts(column.key, v, false, s.texts); break;
      case Column::OptNum:
      case Column::Num: ok = read_f64s(column.key, v, s.numbers); break;
      case Column::Count: ok = read_ints(column.key, v, py::Dtype::i32, s.counts); break;
    }
    if (!ok) return std::nullopt;
    s.present = true;
    if (c == kStn) n = s.texts.size();
  }
  for (std::size_t r = 0; r < std::size(kReadOrder); ++r) {
    const Staged& s = staged[column_index(kReadOrder[r])];
    // Required columns must have exactly n entries, while optional ones may be longer and their
    // surplus is ignored. With three stations, a "mag" of five entries gives its first three, a
    // "mag" of two fails, and an "ra" of four fails. This check is what keeps index i in range in
    // the loop below.
    if (s.present && (r < kNumRequired ? s.size() != n : s.size() < n)) {
      PyErr_SetString(PyExc_RuntimeError, "observations dict has mismatched column lengths");
      return std::nullopt;
    }
  }
  std::vector<OpticalObservation> out(n);
  for (std::size_t c = 0; c < kNumColumns; ++c) {
    const Column& column = kColumns[c];
    const Staged& s = staged[c];
    if (!s.present) continue;
    for (std::size_t i = 0; i < n; ++i) {
      O& o = out[i];
      switch (column.kind) {
        case Column::OptText: o.*column.opt_text = nonempty(s.texts[i]); break;
        // The entry has a value because read_texts was called with none_ok false for this kind.
        case Column::Text: o.*column.text = *s.texts[i]; break;
        case Column::OptNum:
          // NaN marks a missing optional number, so the field stays unset. A plain Num column is
          // copied as it is, NaN included.
          if (!std::isnan(s.numbers[i])) o.*column.opt_num = s.numbers[i];
          break;
        case Column::Num: o.*column.num = s.numbers[i]; break;
        case Column::Count:
          // A negative count means unknown, matching the -1 the writer puts out; 0 is a real count
          // and is kept.
          if (s.counts[i] >= 0) o.n_stars = s.counts[i];
          break;
      }
    }
  }
  return out;
}

std::optional<ObservationHandles> obs_dict_to_observation_handles(PyObject* caller_dict) {
  const Ref copy = py::private_copy(caller_dict);
  if (!copy) return std::nullopt;
  PyObject* obs_dict = copy.get();
  // Text or file, read without the lock; the reader's warnings once it is back.
  auto read = [](const std::string& source, auto reader) -> std::optional<ObservationHandles> {
    // Holds a placeholder error so that the result can be declared outside the unlocked block; the
    // reader's result replaces it.
    Result<ObservationHandles> h = std::unexpected(Error{});
    std::vector<std::string> warnings;
    {
      // The reader gets C++ strings and no Python object, which is what allows the lock to be off.
      // The block has to end before to_py_err and warn_each, which work on the interpreter's
      // state.
      py::ReleaseGil unlocked;
      h = reader(source, warnings);
    }
    if (!h) {
      to_py_err(h.error());
      return std::nullopt;
    }
    // Runs after the read has succeeded, yet a failure here still makes the whole call fail, and
    // the handles are not returned.
    if (!py::warn_each(warnings)) return std::nullopt;
    return std::move(*h);
  };
  PyObject* v = nullptr;
  if (read_source(obs_dict, "ades", v)) {
    std::string text;
    if (!py::required_str("ades", v, text)) return std::nullopt;
    return read(text, [](const std::string& t, std::vector<std::string>& w) { return read_ades_source(t, w); });
  }
  if (read_source(obs_dict, "ades_path", v)) {
    std::string p;
    if (!py::required_path("ades_path", v, p)) return std::nullopt;
    return read(p, [](const std::string& f, std::vector<std::string>& w) { return read_ades_file(f, w); });
  }
  auto optical = obs_dict_to_observations(obs_dict);
  // Two kinds of failure meet here: obs_dict_to_observations has already set the Python exception,
  // while observations_to_c returns an error that still has to be turned into one.
  if (!optical) return std::nullopt;
  auto h = observations_to_c(*optical, {});
  if (!h) {
    to_py_err(h.error());
    return std::nullopt;
  }
  return std::move(*h);
}

std::optional<std::vector<RadarObservation>> radar_dict_to_records(PyObject* caller_dict) {
  const Ref copy = py::private_copy(caller_dict);
  if (!copy) return std::nullopt;
  PyObject* radar_dict = copy.get();
  std::vector<RadarObservation> rows;
  PyObject* v = PyDict_GetItemString(radar_dict, "obs_time");
  // No rows is a successful result, so an empty vector is returned rather than nullopt, which
  // stands for a raised exception. The other columns are not looked at in this case or when
  // "obs_time" is empty.
  if (v == nullptr) return rows;
  std::vector<std::optional<std::string>> obs_time;
  if (!read_texts("obs_time", v, false, obs_time)) return std::nullopt;
  if (obs_time.empty()) return rows;
  const std::size_t n = obs_time.size();
  // Gathered over all columns and raised once after the last, so a missing key or a wrong type is
  // reported ahead of a length mismatch.
  bool mismatched = false;
  // All text columns must be present, even those whose entries may be None; none_ok concerns the
  // entries, not the key.
  auto texts = [&](const char* key, bool none_ok, std::vector<std::optional<std::string>>& out) {
    PyObject* t = PyDict_GetItemString(radar_dict, key);
    if (t == nullptr) {
      PyErr_Format(PyExc_RuntimeError, "missing radar '%s'", key);
      return false;
    }
    if (!read_texts(key, t, none_ok, out)) return false;
    mismatched |= out.size() != n;
    return true;
  };
  // Number columns may be left out. The fill has length n, so the row loop can index it like a
  // given column and it never counts as a mismatch.
  auto numbers = [&](const char* key, std::vector<double>& out) {
    PyObject* t = PyDict_GetItemString(radar_dict, key);
    if (t == nullptr) {
      out.assign(n, kAbsentNumber);
      return true;
    }
    if (!read_f64s(key, t, out)) return false;
    mismatched |= out.size() != n;
    return true;
  };
  std::vector<std::optional<std::string>> observable, trx, rcv, perm_id, prov_id, trk_sub, remarks;
  std::vector<double> delay, rms_delay, doppler, rms_doppler, frq, log_snr;
  std::vector<int8_t> com;
  if (!texts("observable", false, observable) || !texts("trx", false, trx) || !texts("rcv", false, rcv) ||
      !texts("perm_id", true, perm_id) || !texts("prov_id", true, prov_id) || !texts("trk_sub", true, trk_sub) ||
      !texts("remarks", true, remarks) || !numbers("delay", delay) || !numbers("rms_delay", rms_delay) ||
      !numbers("doppler", doppler) || !numbers("rms_doppler", rms_doppler) || !numbers("frq", frq) ||
      !numbers("log_snr", log_snr))
    return std::nullopt;
  if (PyObject* t = PyDict_GetItemString(radar_dict, "com"); t != nullptr) {
    if (!read_ints("com", t, py::Dtype::i8, com)) return std::nullopt;
    mismatched |= com.size() != n;
  } else {
    // Any value but 0 and 1 reads as not given, and -1 is what radar_dict_from_records writes for
    // that.
    com.assign(n, -1);
  }
  // Must come before the row loop, which indexes all columns up to n. Unlike optional optical
  // columns, a radar column that is too long is refused too.
  if (mismatched) {
    PyErr_SetString(PyExc_RuntimeError, "radar dict has mismatched column lengths");
    return std::nullopt;
  }
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    RadarObservation r;
    const std::string& kind = *observable[i];
    if (kind == "delay" || kind == "doppler") {
      r.doppler = kind == "doppler";
    } else {
      PyErr_Format(PyExc_ValueError, "radar row %zu: unknown observable '%s' (expected 'delay' or 'doppler')", i,
                   kind.c_str());
      return std::nullopt;
    }
    // A row holds one measurement, and its observable picks the pair of columns it comes from. A
    // "doppler" row with doppler 12.5 and rms_doppler 0.1 gets value 12.5 and sigma 0.1, and its
    // delay entries are ignored.
    r.value = r.doppler ? doppler[i] : delay[i];
    r.sigma = r.doppler ? rms_doppler[i] : rms_delay[i];
    r.trx = *trx[i];
    r.rcv = *rcv[i];
    r.obs_time = *obs_time[i];
    r.perm_id = nonempty(perm_id[i]);
    r.prov_id = nonempty(prov_id[i]);
    r.trk_sub = nonempty(trk_sub[i]);
    r.remarks = nonempty(remarks[i]);
    r.frq = frq[i];
    if (!std::isnan(log_snr[i])) r.log_snr = log_snr[i];
    // com has three states: 1 gives true, 0 gives false, and anything else leaves it unset.
    if (com[i] == 0 || com[i] == 1) r.com = com[i] == 1;
    rows.push_back(std::move(r));
  }
  return rows;
}

// Splits each record's single value and sigma back over the delay and doppler columns, the reverse
// of radar_dict_to_records. A delay row of value 3.0 puts 3.0 in "delay" and NaN in "doppler".
PyObject* radar_dict_from_records(const std::vector<RadarObservation>& records) {
  const std::size_t m = records.size();
  std::vector<double> delay(m), rms_delay(m), doppler(m), rms_doppler(m), frq(m), log_snr(m);
  std::vector<int8_t> com(m);
  for (std::size_t i = 0; i < m; ++i) {
    const RadarObservation& r = records[i];
    delay[i] = r.doppler ? kAbsentNumber : r.value;
    rms_delay[i] = r.doppler ? kAbsentNumber : r.sigma;
    doppler[i] = r.doppler ? r.value : kAbsentNumber;
    rms_doppler[i] = r.doppler ? r.sigma : kAbsentNumber;
    frq[i] = r.frq;
    com[i] = r.com ? (*r.com ? 1 : 0) : -1;
    log_snr[i] = r.log_snr.value_or(kAbsentNumber);
  }
  auto opt = [&](std::optional<std::string> RadarObservation::*m_) {
    return text_list(m, [&](std::size_t i) -> std::string { return records[i].*m_ ? *(records[i].*m_) : std::string(); });
  };
  auto txt = [&](std::string RadarObservation::*m_) {
    return text_list(m, [&](std::size_t i) -> std::string { return records[i].*m_; });
  };
  Ref d(PyDict_New());
  // The chain stops at the first failure with the exception set, and Ref then drops the partly
  // filled dict. The calls also fix the key order, since a dict keeps insertion order.
  if (!d || !set_item(d.get(), "perm_id", opt(&RadarObservation::perm_id)) ||
      !set_item(d.get(), "prov_id", opt(&RadarObservation::prov_id)) ||
      !set_item(d.get(), "trk_sub", opt(&RadarObservation::trk_sub)) ||
      !set_item(d.get(), "trx", txt(&RadarObservation::trx)) || !set_item(d.get(), "rcv", txt(&RadarObservation::rcv)) ||
      !set_item(d.get(), "obs_time", txt(&RadarObservation::obs_time)) ||
      !set_item(d.get(), "observable",
                text_list(m, [&](std::size_t i) -> std::string { return records[i].doppler ? "doppler" : "delay"; })) ||
      !set_item(d.get(), "delay", py::f64_array(std::move(delay))) ||
      !set_item(d.get(), "rms_delay", py::f64_array(std::move(rms_delay))) ||
      !set_item(d.get(), "doppler", py::f64_array(std::move(doppler))) ||
      !set_item(d.get(), "rms_doppler", py::f64_array(std::move(rms_doppler))) ||
      !set_item(d.get(), "frq", py::f64_array(std::move(frq))) || !set_item(d.get(), "com", py::i8_array(std::move(com))) ||
      !set_item(d.get(), "log_snr", py::f64_array(std::move(log_snr))) ||
      !set_item(d.get(), "remarks", opt(&RadarObservation::remarks)))
    return nullptr;
  return d.release();
}

PyObject* optical_dict_from_records(const std::vector<OpticalObservation>& records) {
  const std::size_t n = records.size();
  Ref d(PyDict_New());
  if (!d) return nullptr;
  for (const Column& column : kColumns) {
    PyObject* value = nullptr;
    switch (column.kind) {
      case Column::OptText:
        value = text_list(n, [&](std::size_t i) -> std::string {
          const auto& t = records[i].*column.opt_text;
          return t ? *t : std::string();
        });
        break;
      case Column::Text:
        value = text_list(n, [&](std::size_t i) -> std::string { return records[i].*column.text; });
        break;
      case Column::OptNum:
      case Column::Num: {
        std::vector<double> v(n);
        for (std::size_t i = 0; i < n; ++i)
          v[i] = column.kind == Column::Num ? records[i].*column.num : (records[i].*column.opt_num).value_or(kAbsentNumber);
        value = py::f64_array(std::move(v));
        break;
      }
      case Column::Count: {
        std::vector<int32_t> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = records[i].n_stars.value_or(-1);
        value = py::i32_array(std::move(v));
        break;
      }
    }
    // A null value from a failed builder is not tested above, so this call has to report it as a
    // failure.
    if (!set_item(d.get(), column.key, value)) return nullptr;
  }
  return d.release();
}

PyObject* observations_to_dict(const ObservationHandles& handles) {
  std::vector<OpticalObservation> records;
  // A null array gives no records, and the result then still has all optical columns, with no
  // entries.
  if (handles.optical != nullptr) {
    records.reserve(handles.n_optical);
    for (std::size_t i = 0; i < handles.n_optical; ++i) records.push_back(observation_from_c(handles.optical[i]));
  }
  Ref d(optical_dict_from_records(records));
  if (!d) return nullptr;
  if (!set_item(d.get(), "radar", radar_dict_from_records(radar_observations_from_c(handles.radar, handles.n_radar))))
    return nullptr;
  return d.release();
}

// A str is observation text or, on one line naming an existing regular file,
// that file (read_ades_source decides, without the lock); an os.PathLike
// always names a file.
bool ades_source_arg(const char* name, PyObject* obj, std::string& value, bool& is_path) {
  is_path = false;
  if (PyUnicode_Check(obj)) return py::unicode_to_utf8(obj, value);
  // The lookup is on the type, as os.fspath does it, so an __fspath__ set on a single instance
  // does not count. A bytes object has none and is refused here.
  if (!PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__fspath__")) {
    py::raise_type_error_for_arg(name, "'" + type_name(obj) +
                                           "' object is neither observation text (str) nor a file path "
                                           "(str or os.PathLike giving a str)");
    return false;
  }
  is_path = true;
  return py::labelled_path(std::string("argument '") + name + "'", obj, value);
}

namespace {

PyObject* _read_ades_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_args("_read_ades", args, nargs, kwnames, {"path_or_content"}, 1, a)) return nullptr;
  bool is_path = false;
  std::string value;
  // Arguments are converted before the context is asked for, so a bad argument is reported first.
  // From here on value is a C++ string, and the unlocked read needs nothing from the Python
  // object.
  if (!ades_source_arg("path_or_content", a[0], value, is_path)) return nullptr;
  if (context_or_raise() == nullptr) return nullptr;
  Result<ObservationHandles> handles = std::unexpected(Error{});
  std::vector<std::string> warnings;
  {
    py::ReleaseGil unlocked;  // a slow file or a long parse holds up no other thread
    handles = is_path ? read_ades_file(value, warnings) : read_ades_source(value, warnings);
  }
  if (!handles) return to_py_err(handles.error());
  // Rows the reader passed over are not in the dict: the caller hears of them.
  if (!py::warn_each(warnings)) return nullptr;
  return observations_to_dict(*handles);
}

}  // namespace

KORVANIS_FAST(_read_ades)

}  // namespace korvanis

// _query_observations and _query_radar: the engine's records are copied into
// owned columns and released while the lock is off; the observation and radar
// dicts are built from the columns once it is back.
#include <cmath>
#include <cstring>
#include <limits>

#include "bindings.h"
#include "engine_api.h"
#include "files_py.h"
#include "text.h"

namespace korvanis {

using py::Ref;

namespace {

// Fills the two columns that do not belong to a radar row's observable.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A null pointer becomes an empty string, so append still adds one entry per record and the
// columns keep equal lengths.
std::string text_or_empty(const char* s) { return s != nullptr ? utf8_lossy(s) : std::string(); }

// The field is four bytes and may lack a terminator when full, so the scan is bounded by its size:
// three characters and a zero give a text of three, four non-zero bytes give all four.
std::string code_text(const char (&code)[4]) {
  return utf8_lossy(std::string_view(code, strnlen(code, sizeof code)));
}

// Takes over `value`, which may be null when its builder failed; the builder's exception then
// stays set. The dict takes its own reference, so ours is dropped on success and failure alike.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  Ref v(value);
  return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

// Reinterprets the bytes under `dtype` through NumPy's view, without converting them: 0xff seen as
// int8 reads -1. The view keeps its base alive, so `b` may go.
PyObject* byte_array(std::vector<uint8_t>&& data, const char* dtype) {
  Ref b(py::bool_array(std::move(data)));
  if (!b) return nullptr;
  return PyObject_CallMethod(b.get(), "view", "s", dtype);
}

// The observation dict's columns, in key order.
struct OpticalColumns {
  // Position k here, in `texts` and in append's `t` must name the same field; 6 is the station
  // code.
  static constexpr const char* kTextKeys[] = {"perm_id", "prov_id", "trk_sub", "obs_id", "obs_sub_id", "trk_id",
                                              "stn",     "mode",    "prog",    "sys"};
  // Entry i of each vector comes from record i, so append has to push exactly once to each.
  std::vector<std::string> texts[10], obs_time, ast_cat, band, phot_cat, notes, remarks;
  std::vector<double> ctr, pos1, pos2, pos3, ra, dec, rms_ra, rms_dec, rms_corr, mag, rms_mag, phot_ap, log_snr,
      seeing, exp, rms_fit;
  std::vector<int32_t> n_stars;

  // Copies every text, so the engine's record can be released afterwards. It runs without the
  // interpreter lock and must not touch Python objects.
  void append(const COpticalObservation& o) {
    // Slot 6 is only a placeholder: `stn` is an array inside the record, not a pointer, and the
    // loop reads it through code_text.
    const char* t[] = {o.perm_id, o.prov_id, o.trk_sub, o.obs_id, o.obs_sub_id, o.trk_id, nullptr, o.mode, o.prog,
                       o.sys};
    for (int k = 0; k < 10; ++k) texts[k].push_back(k == 6 ? code_text(o.stn) : text_or_empty(t[k]));
    ctr.push_back(o.ctr), pos1.push_back(o.pos1), pos2.push_back(o.pos2), pos3.push_back(o.pos3);
    obs_time.push_back(text_or_empty(o.obs_time));
    ra.push_back(o.ra), dec.push_back(o.dec), rms_ra.push_back(o.rms_ra), rms_dec.push_back(o.rms_dec);
    rms_corr.push_back(o.rms_corr);
    ast_cat.push_back(text_or_empty(o.ast_cat));
    mag.push_back(o.mag), rms_mag.push_back(o.rms_mag);
    band.push_back(text_or_empty(o.band)), phot_cat.push_back(text_or_empty(o.phot_cat));
    phot_ap.push_back(o.phot_ap), log_snr.push_back(o.log_snr), seeing.push_back(o.seeing), exp.push_back(o.exp);
    rms_fit.push_back(o.rms_fit);
    // Every negative count is folded into -1, while 0 stays a real count: -7 gives -1, 0 gives 0.
    n_stars.push_back(o.n_stars < 0 ? -1 : o.n_stars);
    notes.push_back(text_or_empty(o.notes)), remarks.push_back(text_or_empty(o.remarks));
  }

  // Needs the interpreter lock. It empties the numeric columns, hence the rvalue qualifier: call
  // it once, as the last use. On failure `d` drops the half-filled dict and the exception stays
  // set.
  PyObject* to_dict() && {
    Ref d(PyDict_New());
    PyObject* dict = d.get();
    if (!d) return nullptr;
    for (int k = 0; k < 10; ++k) {
      if (!set_item(dict, kTextKeys[k], str_list(texts[k]))) return nullptr;
    }
    auto f = [&](const char* key, std::vector<double>& v) { return set_item(dict, key, py::f64_array(std::move(v))); };
    auto s = [&](const char* key, const std::vector<std::string>& v) { return set_item(dict, key, str_list(v)); };
    // Insertion order is the dict's key order. The chain stops at the first failure, so no further
    // Python call is made with an exception pending.
    if (!f("ctr", ctr) || !f("pos1", pos1) || !f("pos2", pos2) || !f("pos3", pos3) || !s("obs_time", obs_time) ||
        !f("ra", ra) || !f("dec", dec) || !f("rms_ra", rms_ra) || !f("rms_dec", rms_dec) ||
        !f("rms_corr", rms_corr) || !s("ast_cat", ast_cat) || !f("mag", mag) || !f("rms_mag", rms_mag) ||
        !s("band", band) || !s("phot_cat", phot_cat) || !f("phot_ap", phot_ap) || !f("log_snr", log_snr) ||
        !f("seeing", seeing) || !f("exp", exp) || !f("rms_fit", rms_fit) ||
        !set_item(dict, "n_stars", py::i32_array(std::move(n_stars))) || !s("notes", notes) ||
        !s("remarks", remarks))
      return nullptr;
    return d.release();
  }
};

// The radar dict's columns, in key order.
struct RadarColumns {
  // Parallel columns again: one entry per record in each.
  std::vector<std::string> perm_id, prov_id, trk_sub, trx, rcv, obs_time, observable, remarks;
  std::vector<double> delay, rms_delay, doppler, rms_doppler, frq, log_snr;
  std::vector<uint8_t> com;

  void append(const CRadarObservation& r) {
    perm_id.push_back(text_or_empty(r.perm_id)), prov_id.push_back(text_or_empty(r.prov_id));
    trk_sub.push_back(text_or_empty(r.trk_sub));
    trx.push_back(code_text(r.trx)), rcv.push_back(code_text(r.rcv));
    obs_time.push_back(text_or_empty(r.obs_time));
    // Any kind other than Doppler is taken as a delay row.
    const bool doppler_row = r.kind == KORVANIS_RADAR_KIND_DOPPLER;
    observable.emplace_back(doppler_row ? "doppler" : "delay");
    // Only the pair matching the observable is filled: a delay row with delay 12.5 gives delay
    // 12.5 and doppler NaN.
    delay.push_back(doppler_row ? kNaN : r.delay), rms_delay.push_back(doppler_row ? kNaN : r.rms_delay);
    doppler.push_back(doppler_row ? r.doppler : kNaN), rms_doppler.push_back(doppler_row ? r.rms_doppler : kNaN);
    frq.push_back(r.frq);
    // Any value other than 0 or 1 counts as absent, so 2 also ends as -1 once to_dict views the
    // bytes as int8.
    com.push_back(r.com == 0 ? 0 : r.com == 1 ? 1 : 0xff);  // int8 -1 when absent
    log_snr.push_back(r.log_snr);
    remarks.push_back(text_or_empty(r.remarks));
  }

  // Same contract as the optical version: lock held, called once, null with the exception set on
  // failure.
  PyObject* to_dict() && {
    Ref d(PyDict_New());
    PyObject* dict = d.get();
    if (!d) return nullptr;
    auto f = [&](const char* key, std::vector<double>& v) { return set_item(dict, key, py::f64_array(std::move(v))); };
    auto s = [&](const char* key, const std::vector<std::string>& v) { return set_item(dict, key, str_list(v)); };
    if (!s("perm_id", perm_id) || !s("prov_id", prov_id) || !s("trk_sub", trk_sub) || !s("trx", trx) ||
        !s("rcv", rcv) || !s("obs_time", obs_time) || !s("observable", observable) || !f("delay", delay) ||
        !f("rms_delay", rms_delay) || !f("doppler", doppler) || !f("rms_doppler", rms_doppler) || !f("frq", frq) ||
        !set_item(dict, "com", byte_array(std::move(com), "int8")) || !f("log_snr", log_snr) ||
        !s("remarks", remarks))
      return nullptr;
    return d.release();
  }
};

// `pointers` refer into `texts`. Moving the struct keeps them valid, since the vector hands over
// its storage and the strings stay in place; a copy would still point into the source.
struct Designations {
  std::vector<std::string> texts;
  std::vector<const char*> pointers;
  std::optional<std::string> cache;
};

Result<Designations> designation_list(const std::vector<std::string>& names, const std::optional<std::string>& dir) {
  auto texts = designations_to_cstrings(names);
  if (!texts) return std::unexpected(std::move(texts.error()));
  Designations d{std::move(*texts), {}, {}};
  // Taken only once `texts` is complete: growing it later could relocate the strings and leave
  // these pointers dangling.
  for (const std::string& t : d.texts) d.pointers.push_back(t.c_str());
  auto c = cache_dir_to_cstring(dir);
  if (!c) return std::unexpected(std::move(c.error()));
  d.cache = std::move(*c);
  return d;
}

// Copies both arguments into C++ values while the lock is held, so the query can run without it.
// An omitted cache_dir and None both leave the optional empty.
bool query_args(const char* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::vector<std::string>& names, std::optional<std::string>& cache_dir) {
  PyObject* a[2];
  if (!py::parse_args(func, args, nargs, kwnames, {"designations", "cache_dir"}, 1, a)) return false;
  if (!arg_str_list("designations", a[0], names)) return false;
  bool present = false;
  std::string dir;
  if (a[1] != nullptr && !py::optional_str("cache_dir", a[1], present, dir)) return false;
  if (present) cache_dir = std::move(dir);
  return true;
}

PyObject* _query_observations_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::vector<std::string> names;
  std::optional<std::string> cache_dir;
  if (!query_args("_query_observations", args, nargs, kwnames, names, cache_dir)) return nullptr;
  OpticalColumns columns;
  // Declared outside the unlocked block so that an error outlives it and becomes a Python
  // exception only when the lock is back.
  Result<void> done = {};
  {
    py::ReleaseGil unlocked;
    // The lambda gives each early return one way out, and its locals, the record guard included,
    // are destroyed before the lock is retaken.
    done = [&]() -> Result<void> {
      // No names is a success with empty columns: the caller still gets a dict with every key. The
      // cache directory is not checked then.
      if (names.empty()) return {};
      auto list = designation_list(names, cache_dir);
      if (!list) return std::unexpected(std::move(list.error()));
      const EngineApi& api = engine_api();
      COpticalObservation* records = nullptr;
      size_t count = 0;
      const int32_t status = api.korvanis_query_observations(list->pointers.data(), list->pointers.size(),
                                                             list->cache ? list->cache->c_str() : nullptr, &records,
                                                             &count);
      // The last error is kept per thread, so it is read here, before another engine call. The
      // guard is created only below, so a failed call releases nothing.
      if (status != 0) return std::unexpected(Error::from_last_error(status));
      // In place before the copying starts, so the records are also released when a push_back
      // throws.
      struct Free {
        const EngineApi& api;
        COpticalObservation* records;
        size_t count;
        ~Free() {
          if (records != nullptr) api.korvanis_observations_free(records, count);
        }
      } guard{api, records, count};
      // A null array is treated as empty whatever the count says.
      for (size_t i = 0; i < count && records != nullptr; ++i) columns.append(records[i]);
      return {};
    }();
  }
  if (!done) return to_py_err(done.error());
  return std::move(columns).to_dict();
}

// Runs the same sequence as the optical query, but radar records must go back through their own
// release function with the count the engine returned.
PyObject* _query_radar_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::vector<std::string> names;
  std::optional<std::string> cache_dir;
  if (!query_args("_query_radar", args, nargs, kwnames, names, cache_dir)) return nullptr;
  RadarColumns columns;
  Result<void> done = {};
  {
    py::ReleaseGil unlocked;
    done = [&]() -> Result<void> {
      if (names.empty()) return {};
      auto list = designation_list(names, cache_dir);
      if (!list) return std::unexpected(std::move(list.error()));
      const EngineApi& api = engine_api();
      CRadarObservation* records = nullptr;
      size_t count = 0;
      const int32_t status = api.korvanis_query_radar(list->pointers.data(), list->pointers.size(),
                                                      list->cache ? list->cache->c_str() : nullptr, &records, &count);
      if (status != 0) return std::unexpected(Error::from_last_error(status));
      struct Free {
        const EngineApi& api;
        CRadarObservation* records;
        size_t count;
        ~Free() {
          if (records != nullptr) api.korvanis_radar_observations_free(records, count);
        }
      } guard{api, records, count};
      for (size_t i = 0; i < count && records != nullptr; ++i) columns.append(records[i]);
      return {};
    }();
  }
  if (!done) return to_py_err(done.error());
  return std::move(columns).to_dict();
}

}  // namespace

KORVANIS_FAST(_query_observations)
KORVANIS_FAST(_query_radar)

}  // namespace korvanis

// _query_observations and _query_radar: the engine's records are copied into
// owned rows and released while the lock is off; the observation and radar
// dicts are built from the rows, by the builders _read_ades uses, once it is back.
#include "bindings.h"
#include "engine/engine_api.h"
#include "files_py.h"
#include "obs_dict.h"
#include "engine/observations.h"

namespace korvanis {

namespace {

struct Designations {
  CStringList list;
  std::optional<std::string> cache;
};

Result<Designations> designation_list(const std::vector<std::string>& names, const std::optional<std::string>& dir) {
  auto texts = designations_to_cstrings(names);
  if (!texts) return std::unexpected(std::move(texts.error()));
  auto c = cache_dir_to_cstring(dir);
  if (!c) return std::unexpected(std::move(c.error()));
  return Designations{CStringList(std::move(*texts)), std::move(*c)};
}

bool query_args(const char* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::vector<std::string>& names, std::optional<std::string>& cache_dir) {
  PyObject* a[2];
  if (!py::parse_args(func, args, nargs, kwnames, {"designations", "cache_dir"}, 1, a)) return false;
  return arg_str_list("designations", a[0], names) && optional_cache_dir(a[1], cache_dir);
}

// Runs one engine query with the lock off: `query` fills the engine's array,
// `free` releases it on every path and `rows` copies it into owned rows, which
// `to_dict` turns into the dict once the lock is back.
template <class Record, class Query, class Free, class Rows, class ToDict>
PyObject* run_query(const char* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Query query,
                    Free free, Rows rows, ToDict to_dict) {
  std::vector<std::string> names;
  std::optional<std::string> cache_dir;
  if (!query_args(func, args, nargs, kwnames, names, cache_dir)) return nullptr;
  decltype(rows(static_cast<const Record*>(nullptr), std::size_t{0})) owned;
  Result<void> done = {};
  {
    py::ReleaseGil unlocked;
    done = [&]() -> Result<void> {
      if (names.empty()) return {};
      auto list = designation_list(names, cache_dir);
      if (!list) return std::unexpected(std::move(list.error()));
      const EngineApi& api = engine_api();
      Record* records = nullptr;
      size_t count = 0;
      const int32_t status = (api.*query)(list->list.pointers.data(), list->list.pointers.size(),
                                          list->cache ? list->cache->c_str() : nullptr, &records, &count);
      if (status != 0) return std::unexpected(Error::from_last_error(status));
      struct Release {
        const EngineApi& api;
        Free free;
        Record* records;
        size_t count;
        ~Release() {
          if (records != nullptr) (api.*free)(records, count);
        }
      } guard{api, free, records, count};
      owned = rows(records, count);
      return {};
    }();
  }
  if (!done) return to_py_err(done.error());
  return to_dict(owned);
}

std::vector<OpticalObservation> optical_rows(const COpticalObservation* records, std::size_t count) {
  std::vector<OpticalObservation> out;
  if (records == nullptr) return out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(observation_from_c(records[i]));
  return out;
}

PyObject* _query_observations_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_query<COpticalObservation>("_query_observations", args, nargs, kwnames,
                                        &EngineApi::korvanis_query_observations,
                                        &EngineApi::korvanis_observations_free, optical_rows,
                                        optical_dict_from_records);
}

PyObject* _query_radar_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_query<CRadarObservation>("_query_radar", args, nargs, kwnames, &EngineApi::korvanis_query_radar,
                                      &EngineApi::korvanis_radar_observations_free, radar_observations_from_c,
                                      radar_dict_from_records);
}

}  // namespace

KORVANIS_FAST(_query_observations)
KORVANIS_FAST(_query_radar)

}  // namespace korvanis

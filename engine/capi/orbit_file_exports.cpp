// Orbit files through the C interface: each reader fills a library-owned
// COrbitsBatch (released by korvanis_orbits_batch_free), each writer reads the
// caller's batch. The wide CSV holds the orbit table's radians; the batch holds
// degrees, converted on the way (orbit_conversion.h). The JSON document is the
// batch's own records, in degrees (orbit_json.h).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "capi/counts.h"
#include "capi/error_state.h"
#include "capi/guard.h"
#include "capi/orbit_conversion.h"
#include "capi/orbit_json.h"
#include "data/io.h"
#include "korvanis.h"
#include "orbit_files/csv.h"
#include "orbit_files/parquet.h"
#include "orbit_files/row_params.h"
#include "tables/result_table.h"
#include "text/format.h"
#include "text/utf8.h"

namespace korvanis::capi {

namespace {

// The checks every orbit-file export starts with; the path on success.
std::expected<std::filesystem::path, std::int32_t> checked_path(const char* path, const void* batch) {
  if (path == nullptr || batch == nullptr) return std::unexpected(refuse("null pointer argument", -1));
  const std::string_view raw(path);
  if (auto valid = text::validate_utf8(raw); !valid) {
    return std::unexpected(refuse("invalid UTF-8 in path: " + valid.error().to_string(), -1));
  }
  return std::filesystem::path(raw);
}

// The first state that no orbit reader would take back (e < 0, a = NaN, a
// non-finite covariance), named by its index (from `first`) and id: a file is
// written only when every state in it can be read again.
std::optional<std::string> unreadable_state(const orbits::Orbits& table, std::size_t first = 0) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (auto problem = orbit_files::file_state_error(table.coordinates()[i])) {
      return text::fill("orbit {} ({}): {}", text::integer(first + i), text::quoted(table.ids()[i]), *problem);
    }
  }
  return std::nullopt;
}

// The same for a JSON batch, whose records may mix representations: each is
// taken alone, and one that does not convert is left to the writer's own
// refusal.
std::optional<std::string> unreadable_record(const COrbitsBatch& batch) {
  for (std::size_t i = 0; i < batch.count; ++i) {
    const COrbitsBatch one{batch.orbits + i, batch.orbit_ids + i,
                           batch.object_ids != nullptr ? batch.object_ids + i : nullptr, 1};
    auto table = orbits_from_c_batch(one);
    if (!table) continue;
    if (auto problem = unreadable_state(*table, i)) return problem;
  }
  return std::nullopt;
}

// A table into the caller's batch, or the conversion's text with -2.
std::int32_t deliver(const orbits::Orbits& table, COrbitsBatch* out) {
  auto batch = orbits_to_c_batch(table);
  if (!batch) return refuse(batch.error(), -2);
  *out = *batch;
  return 0;
}

std::int32_t read_csv(const char* path, COrbitsBatch* out) {
  auto target = checked_path(path, out);
  if (!target) return target.error();
  *out = COrbitsBatch{nullptr, nullptr, nullptr, 0};
  auto read = orbit_files::read_orbits_csv(*target);
  if (!read) return refuse("csv read failed: " + read.error().debug(), -2);
  for (std::size_t i = 0; i < read->params.size(); ++i) {
    orbit_files::attach_row_params(read->table, i, std::move(read->params[i]));
  }
  return deliver(read->table, out);
}

std::int32_t write_csv(const char* path, const COrbitsBatch* batch) {
  auto target = checked_path(path, batch);
  if (!target) return target.error();
  if (auto refused = ArrayCheck().batch(*batch).refusal()) return refuse(*refused, -1);
  auto table = orbits_from_c_batch(*batch);
  if (!table) return refuse(table.error().text, -2);
  if (auto problem = unreadable_state(*table)) return refuse(*problem, -2);
  auto written = orbit_files::write_orbit_table_csv(*target, *table);
  if (!written) return refuse("csv write failed: " + written.error().debug(), -2);
  return 0;
}

// Bound of an orbit JSON document read whole, as of the wide CSV.
constexpr std::uint64_t kMaxJsonBytes = std::uint64_t{16} << 30;

std::int32_t read_json(const char* path, COrbitsBatch* out) {
  auto target = checked_path(path, out);
  if (!target) return target.error();
  *out = COrbitsBatch{nullptr, nullptr, nullptr, 0};
  auto text = data::detail::read_file(*target, kMaxJsonBytes);
  if (!text) return refuse("open: " + tables::os_error_text(text.error()), -2);
  auto batch = read_orbit_json_text(*text);
  if (!batch) return refuse(batch.error(), -2);
  *out = *batch;
  return 0;
}

std::int32_t write_json(const char* path, const COrbitsBatch* batch) {
  auto target = checked_path(path, batch);
  if (!target) return target.error();
  if (auto refused = ArrayCheck().batch(*batch).refusal()) return refuse(*refused, -1);
  if (auto problem = unreadable_record(*batch)) return refuse(*problem, -2);
  auto bytes = orbit_json_bytes(*batch);
  if (!bytes) return refuse(bytes.error(), -2);
  auto written = tables::replace_file(*target, *bytes, "create: ", "json write: ");
  if (!written) return refuse(written.error(), -2);
  return 0;
}

std::int32_t read_parquet(const char* path, COrbitsBatch* out) {
  auto target = checked_path(path, out);
  if (!target) return target.error();
  *out = COrbitsBatch{nullptr, nullptr, nullptr, 0};
  auto read = orbit_files::read_orbits_parquet(*target);
  if (!read) return refuse("parquet read failed: " + read.error().debug(), -2);
  return deliver(*read, out);
}

std::int32_t write_parquet(const char* path, const COrbitsBatch* batch) {
  auto target = checked_path(path, batch);
  if (!target) return target.error();
  if (auto refused = ArrayCheck().batch(*batch).refusal()) return refuse(*refused, -1);
  auto table = orbits_from_c_batch(*batch);
  if (!table) return refuse(table.error().text, -2);
  if (auto problem = unreadable_state(*table)) return refuse(*problem, -2);
  auto written = orbit_files::write_orbits_parquet(*target, *table);
  if (!written) return refuse("parquet write failed: " + written.error().debug(), -2);
  return 0;
}

}  // namespace

}  // namespace korvanis::capi

using korvanis::capi::guard;

extern "C" {

int32_t korvanis_orbits_read_csv(const char* path, COrbitsBatch* out) {
  return guard("I/O", -99, [&] { return korvanis::capi::read_csv(path, out); });
}
int32_t korvanis_orbits_write_csv(const char* path, const COrbitsBatch* batch) {
  return guard("I/O", -99, [&] { return korvanis::capi::write_csv(path, batch); });
}

int32_t korvanis_orbits_read_json(const char* path, COrbitsBatch* out) {
  return guard("I/O", -99, [&] { return korvanis::capi::read_json(path, out); });
}
int32_t korvanis_orbits_write_json(const char* path, const COrbitsBatch* batch) {
  return guard("I/O", -99, [&] { return korvanis::capi::write_json(path, batch); });
}

int32_t korvanis_orbits_read_parquet(const char* path, COrbitsBatch* out) {
  return guard("I/O", -99, [&] { return korvanis::capi::read_parquet(path, out); });
}
int32_t korvanis_orbits_write_parquet(const char* path, const COrbitsBatch* batch) {
  return guard("I/O", -99, [&] { return korvanis::capi::write_parquet(path, batch); });
}

}  // extern "C"

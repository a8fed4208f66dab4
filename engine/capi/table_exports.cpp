// Result tables as files: ephemeris entries, events, fit summaries and
// residuals in CSV, JSON and Parquet (engine/tables).
#include <cstdint>
#include <filesystem>
#include <string>

#include "capi/counts.h"
#include "capi/error_state.h"
#include "capi/guard.h"
#include "korvanis.h"
#include "tables/records.h"
#include "tables/result_table.h"
#include "text/utf8.h"

namespace korvanis::capi {

namespace {

// A new format needs its own case in the switch of write_result_table.
enum class TableFormat { Csv, Json, Parquet };

}  // namespace

// The call frame every table writer shares, inside the export's guard: path
// checks, all records converted, then the file written whole.
std::int32_t write_result_table(const char* path, const void* records, std::size_t n, const tables::TableSpec& spec,
                                TableFormat format) {
  // Must precede the string_view, which reads the path up to its NUL. Status -1 marks a refused
  // argument, -2 a failed conversion or write, and 0 success.
  if (path == nullptr) return refuse("null path argument", -1);
  std::string_view raw(path);
  auto valid = text::validate_utf8(raw);
  if (!valid) return refuse("invalid UTF-8 in path: " + valid.error().to_string(), -1);
  // The records arrive untyped, so the spec's stride supplies the element size for the array
  // check.
  if (auto refused = array_refusal("records", records, n, spec.stride)) return refuse(*refused, -1);
  // Conversion finishes before any writer is called, so a record that is refused leaves an
  // existing file at the path untouched.
  auto table = tables::table_from_records(spec, records, n);
  if (!table) return refuse(table.error(), -2);
  const std::filesystem::path target(raw);
  // Residuals are recognised by the address of the spec, not by its contents. A copy of
  // kResidualTable would be written with the ordinary number style and key order, so callers must
  // pass the object itself.
  const bool residuals = &spec == &tables::kResidualTable;
  // A default-constructed expected<void> already holds success, so a format that reached no case
  // would return 0 without writing a file.
  std::expected<void, std::string> written;
  switch (format) {
    case TableFormat::Csv:
      // Residual tables differ from the others in two places: the number style in CSV and the key
      // order in JSON. Parquet takes the same call for every table.
      written = tables::write_csv(target, *table,
                                  {residuals ? tables::CsvNumbers::Residual : tables::CsvNumbers::Table});
      break;
    case TableFormat::Json:
      written = residuals ? tables::write_json(target, *table, tables::residual_key_order())
                          : tables::write_json(target, *table);
      break;
    case TableFormat::Parquet: written = tables::write_parquet(target, *table); break;
  }
  if (!written) return refuse(written.error(), -2);
  return 0;
}

}  // namespace korvanis::capi

using korvanis::capi::TableFormat;
using korvanis::capi::guard;
using korvanis::capi::write_result_table;
namespace tables = korvanis::tables;

extern "C" {

// The typed parameter is the last place the compiler knows the record type, since
// write_result_table takes a void pointer. Each export must therefore name the spec that matches
// its record type, or the rows would be read with the wrong stride.
int32_t korvanis_ephemeris_write_csv(const char* path, const CEphemerisEntry* records, size_t n) {
  // The -99 given to guard differs from the 0, -1 and -2 that write_result_table returns itself.
  return guard("I/O", -99, [&] { return write_result_table(path, records, n, tables::kEphemerisTable, TableFormat::Csv); });
}
int32_t korvanis_ephemeris_write_json(const char* path, const CEphemerisEntry* records, size_t n) {
  return guard("I/O", -99, [&] { return write_result_table(path, records, n, tables::kEphemerisTable, TableFormat::Json); });
}
int32_t korvanis_ephemeris_write_parquet(const char* path, const CEphemerisEntry* records, size_t n) {
  return guard("I/O", -99, [&] { return write_result_table(path, records, n, tables::kEphemerisTable, TableFormat::Parquet); });
}
int32_t korvanis_events_write_csv(const char* path, const CEventRecord* records, size_t n) {
  // The lambda captures by reference, which suits a call completed before the export returns its
  // status.
  return guard("I/O", -99, [&] { return write_result_table(path, records, n, tables::kEventTable, TableFormat::Csv); });
}
int32_t korvanis_events_write_json(const char* path, const CEventRecord* records, size_t n) {
  return guard("I/O", -99, [&] { return write_result_table(path, records, n, tables::kEventTable, TableFormat::Json); });
}
int32_t korvanis_events_write_parquet(const char* path, const CEventRecord* records, size_t n) {
  return guard("I/O", -99, [&] { return write_result_table(path, records, n, tables::kEventTable, TableFormat::Parquet); });
}
int32_t korvanis_fit_summary_write_csv(const char* path, const CFitSummary* records, size_t n) {
  return guard("I/O", -99, [&] { return write_result_table(path, records, n, tables::kFitSummaryTable, TableFormat::Csv); });
}
int32_t korvanis_fit_summary_write_json(const char* path, const CFitSummary* records, size_t n) {
  return guard("I/O", -99, [&] { return write_result_table(path, records, n, tables::kFitSummaryTable, TableFormat::Json); });
}
int32_t korvanis_fit_summary_write_parquet(const char* path, const CFitSummary* records, size_t n) {
  return guard("I/O", -99, [&] { return write_result_table(path, records, n, tables::kFitSummaryTable, TableFormat::Parquet); });
}
// Passes kResidualTable itself through a reference, which is what lets the address test in
// write_result_table pick the residual number style here and the residual key order in the JSON
// export.
int32_t korvanis_residuals_write_csv(const char* path, const CResidual* records, size_t n) {
  return guard("I/O", -99, [&] { return write_result_table(path, records, n, tables::kResidualTable, TableFormat::Csv); });
}
int32_t korvanis_residuals_write_json(const char* path, const CResidual* records, size_t n) {
  return guard("I/O", -99, [&] { return write_result_table(path, records, n, tables::kResidualTable, TableFormat::Json); });
}
int32_t korvanis_residuals_write_parquet(const char* path, const CResidual* records, size_t n) {
  return guard("I/O", -99, [&] { return write_result_table(path, records, n, tables::kResidualTable, TableFormat::Parquet); });
}

}  // extern "C"

// Result tables leaving the engine: 10^6 ephemeris rows to Parquet and to CSV
// (bytes produced per second), and an uncompressed Parquet file read back
// (file bytes per second). One core; the files are built in memory, so the
// disk is not measured. Each run allocates its output afresh, so the first
// touch of those pages is part of the figure: on a virtual machine with costly
// page faults it dominates (GLIBC_TUNABLES=glibc.malloc.mmap_threshold=2147483648
// keeps the memory between runs and shows the encoding and decoding alone).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "parquet/reader.h"
#include "parquet/writer.h"
#include "tables/records.h"
#include "tables/result_table.h"

namespace {

using namespace korvanis;

constexpr std::size_t kRows = 1000000;

// 10^6 ephemeris entries (800-byte records) of plausible values.
const tables::ResultTable& ephemeris_table() {
  static const tables::ResultTable table = [] {
    std::vector<std::byte> records(kRows * tables::kEphemerisTable.stride);
    static const char* const kOrbit = "2024 AB123";
    for (std::size_t r = 0; r < kRows; ++r) {
      std::byte* rec = records.data() + r * tables::kEphemerisTable.stride;
      std::memcpy(rec, &kOrbit, sizeof kOrbit);
      std::memcpy(rec + 160, "I41", 4);
      for (std::size_t off = 8; off <= 152; off += 8) {
        double v = std::sin(static_cast<double>(r) * 1e-3 + static_cast<double>(off)) * 180.0 +
                   static_cast<double>(off) * 1e-3;
        std::memcpy(rec + off, &v, 8);
      }
    }
    return *tables::table_from_records(tables::kEphemerisTable, records.data(), kRows);
  }();
  return table;
}

void BM_EphemerisToParquet(benchmark::State& state) {
  const auto& t = ephemeris_table();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto file = parquet::write_table(t.fields, t.columns, t.rows);
    bytes += file->size();
    benchmark::DoNotOptimize(file->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EphemerisToParquet)->Unit(benchmark::kMillisecond);

void BM_EphemerisToCsv(benchmark::State& state) {
  const auto& t = ephemeris_table();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string csv = tables::csv_bytes(t, {});
    bytes += csv.size();
    benchmark::DoNotOptimize(csv.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EphemerisToCsv)->Unit(benchmark::kMillisecond);

void BM_ReadUncompressedParquet(benchmark::State& state) {
  const auto& t = ephemeris_table();
  const std::string file = *parquet::write_table(t.fields, t.columns, t.rows);
  for (auto _ : state) {
    auto read = parquet::read_table(file);
    benchmark::DoNotOptimize(read->rows);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_ReadUncompressedParquet)->Unit(benchmark::kMillisecond);

}  // namespace

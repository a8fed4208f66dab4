// The orbit writers' refusals wherever the offending orbit sits: alone, first
// or last of several. A check whose loop starts one late or stops one early
// lets that orbit's block be dropped from the file without a word.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "orbit_files/csv.h"
#include "orbit_files/parquet.h"
#include "sample_tables.h"

namespace korvanis::orbit_files {
namespace {

using orbits::ParameterIdentity;

// One defect that both writers must refuse, run through every placement below. The two writers
// word the same defect differently, so each row carries both expected texts.
struct Refusal {
  const char* what;
  // Receives the index of the orbit to spoil, so the same defect can be planted at any position in
  // an otherwise writable table.
  std::function<void(orbits::Orbits&, std::size_t)> plant;
  // The texts with "{}" for the orbit id: Parquet, then CSV.
  const char* parquet;
  const char* csv;
};

// Replaces only the first "{}", so a pattern holds one placeholder. A pattern without it makes
// find return npos, and replace then throws std::out_of_range.
std::string with_id(const char* pattern, const std::string& id) {
  std::string s = pattern;
  return s.replace(s.find("{}"), 2, id);
}

TEST(OrbitWriterRefusals, NameTheOffendingOrbitAloneFirstOrLast) {
  const Refusal refusals[] = {
      {"thrust",
       [](orbits::Orbits& t, std::size_t i) { t.set_thrust_params(i, orbits::ThrustParams{}); },
       R"~(ThrustParamsNotWritable { orbit_id: "{}" })~",
       R"~(ThrustParamsNotWritable { orbit_id: "{}", format: "CSV" })~"},
      {"state cross term without a column",
       [](orbits::Orbits& t, std::size_t i) {
         orbits::WideCrossCovariance w;
         // marsden() counts from zero: index 1 is reported as A2. Parquet names the entry it has
         // no column for, while the CSV text names only the orbit.
         orbits::insert_state_param_cross(w.state_param_cross, ParameterIdentity::marsden(1), {});
         t.set_wide_cross_covariance(i, w);
       },
       R"~(WideCrossTermNotWritable { orbit_id: "{}", entry: "state↔A2" })~",
       R"~(WideCrossNotWritable { orbit_id: "{}" })~"},
      {"parameter pair without a column",
       [](orbits::Orbits& t, std::size_t i) {
         orbits::WideCrossCovariance w;
         orbits::insert_param_pair_cross(w.param_pair_cross, ParameterIdentity::marsden(0),
                                         ParameterIdentity::marsden(1), 1.0);
         t.set_wide_cross_covariance(i, w);
       },
       R"~(WideCrossTermNotWritable { orbit_id: "{}", entry: "A1↔A2" })~",
       R"~(WideCrossNotWritable { orbit_id: "{}" })~"},
      {"cross terms without a state covariance",
       [](orbits::Orbits& t, std::size_t i) {
         // The loop below gives every state a covariance, so it has to be taken away here for the
         // cross term to stand without one.
         t.coordinates()[i].covariance.reset();
         orbits::WideCrossCovariance w;
         orbits::insert_state_param_cross(w.state_param_cross, ParameterIdentity::dt(), {});
         t.set_wide_cross_covariance(i, w);
       },
       R"~(WideCrossWithoutStateCovariance { orbit_id: "{}" })~",
       R"~(WideCrossNotWritable { orbit_id: "{}" })~"},
  };
  struct Place {
    // Table size and zero-based index of the spoiled orbit: {3, 2} is the last of three.
    std::size_t n, at;
  } places[] = {{1, 0}, {3, 0}, {3, 2}};
  for (const Refusal& r : refusals) {
    for (const Place& p : places) {
      SCOPED_TRACE(std::string(r.what) + ", orbit " + std::to_string(p.at) + " of " + std::to_string(p.n));
      std::vector<Coordinate> states(p.n, state(Representation::Cartesian));
      // Without a state covariance on each orbit, the first two cross-term cases would also meet
      // the condition that the last case tests.
      for (auto& s : states) s.covariance = covariance(1e-10);
      auto t = table_of(states);
      // Both writers must accept the table before the defect goes in; otherwise a later refusal
      // could come from something other than the plant.
      ASSERT_TRUE(orbit_parquet_bytes(t));
      ASSERT_TRUE(orbit_csv_bytes(t));
      r.plant(t, p.at);
      // Has to follow the id scheme of table_of, which names index 2 "o2".
      const std::string id = "o" + std::to_string(p.at);
      const auto parquet = orbit_parquet_bytes(t);
      ASSERT_FALSE(parquet);
      EXPECT_EQ(parquet.error().debug(), with_id(r.parquet, id));
      const auto csv = orbit_csv_bytes(t);
      ASSERT_FALSE(csv);
      EXPECT_EQ(csv.error().debug(), with_id(r.csv, id));
    }
  }
}

}  // namespace
}  // namespace korvanis::orbit_files

// The batch driver: grouping by designation and its order, initial orbits
// without observations, records without a designation, failures kept per
// object, and results that are the same bytes for every thread count and
// every order of the input records.
#include "od/determine_batch.h"

#include "data/determine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/determine_fixtures.h"
#include "math/random.h"
#include "support/sample_systems.h"

namespace korvanis::od::determine_testing {
namespace {

using observations::OpticalObservation;
using observations::RadarObservation;

// MJD TDB day that the shot times and both starting orbits here are built around. The fixed text
// 2023-02-25T00:00:00Z in the hand-made records is the same day in UTC.
constexpr double kBatchT0 = ephemerides::testing::kT0;

// Fills in only the designations, station and time and sets no position, so these records suit
// grouping and dropping but not a fit. An absent designation is passed as nullopt, which is not
// the same as an empty string.
OpticalObservation tagged(std::optional<std::string> perm, std::optional<std::string> prov,
                          std::optional<std::string> trk) {
  OpticalObservation r;
  r.perm_id = std::move(perm);
  r.prov_id = std::move(prov);
  r.trk_sub = std::move(trk);
  r.stn = "500";
  r.obs_time = "2023-02-25T00:00:00Z";
  return r;
}

// Two records carry a lower-ranked designation as well, to show that it is ignored: the one with
// "2020 AB" and "X1" must not join the "X1" group, and the one with "10" and "2020 ZZ" must not
// open a "2020 ZZ" group.
TEST(GroupByDesignation, DesignationOrderAndDroppedRecords) {
  const std::vector<OpticalObservation> optical{
      tagged(std::nullopt, "2020 AB1", std::nullopt), tagged(std::nullopt, "2020 AB", "X1"),
      tagged("10", "2020 ZZ", std::nullopt),         tagged(std::nullopt, std::nullopt, std::nullopt),
      tagged(std::nullopt, std::nullopt, "X1"),
  };
  RadarObservation echo;
  echo.prov_id = "2020 AB";
  RadarObservation anonymous;
  // The same echo goes in twice and both copies must survive, since grouping does not remove
  // duplicates. The anonymous echo and the undesignated optical record share one counter, which
  // gives the 2 dropped.
  const auto g = group_by_designation(optical, std::vector<RadarObservation>{echo, anonymous, echo});
  std::vector<std::string> keys;
  for (const auto& [k, group] : g.groups) keys.push_back(k);
  // permID before provID before trkSub; keys compared byte by byte.
  EXPECT_EQ(keys, (std::vector<std::string>{"10", "2020 AB", "2020 AB1", "X1"}));
  EXPECT_EQ(g.groups.at("2020 AB").optical.size(), 1u);
  EXPECT_EQ(g.groups.at("2020 AB").radar.size(), 2u);
  EXPECT_EQ(g.dropped, 2u);
}

// Every number and text of a batch's output, as bytes.
struct Bytes {
  std::string b;
  // Copies the bit pattern, so a NaN equals an identical NaN and -0.0 differs from 0.0, where a
  // comparison of doubles would say the opposite.
  void put(double x) { b.append(reinterpret_cast<const char*>(&x), sizeof x); }
  void put(std::uint64_t x) { b.append(reinterpret_cast<const char*>(&x), sizeof x); }
  void put(const std::string& s) {
    // The length goes first so that neighbouring texts cannot run together: without it "ab", "c"
    // and "a", "bc" would give the same bytes.
    put(static_cast<std::uint64_t>(s.size()));
    b += s;
  }
};

// Flattens an output in a fixed field order, so equality of two outputs becomes equality of two
// strings. A failed object contributes its id and message only. A field added to the results is
// compared by these tests only once it is written here too.
std::string dump(const DetermineBatchOutput& out) {
  Bytes d;
  d.put(out.dropped_records);
  for (const std::string& id : out.unmatched_orbit_ids) d.put(id);
  for (std::size_t k = 0; k < out.object_ids.size(); ++k) {
    d.put(out.object_ids[k]);
    const auto& r = out.results[k];
    if (!r) {
      d.put(od_failure_message(r.error()));
      continue;
    }
    const coords::Coordinate& row = r->orbit.coordinates()[0];
    d.put(row.t.mjd_tdb());
    for (const double x : row.elements) d.put(x);
    for (const double x : r->state_covariance) d.put(x);
    const FitStatistics& s = r->statistics;
    for (const double x : {s.chi2, s.reduced_chi2, s.rms_ra, s.rms_dec, s.rms_along_track, s.rms_cross_track}) d.put(x);
    d.put(s.num_selected);
    d.put(r->iterations);
    for (const FitObservation& o : r->observations) {
      d.put(o.obs_id);
      for (const double x : {o.epoch_mjd_tdb, o.ra_residual_arcsec, o.dec_residual_arcsec, o.chi2, o.probability}) {
        d.put(x);
      }
      // The cast is required: a bool converts equally well to double and to uint64, so the call
      // would be ambiguous without it.
      d.put(static_cast<std::uint64_t>(o.selected));
      // An absent influence writes nothing, so a row that has one in only one of two runs still
      // changes the dump.
      if (o.influence) d.put(o.influence->information_loss);
    }
  }
  return d.b;
}

// One batch mixes two objects that can be fitted, one with too few observations, one with radar
// alone, a record without designation and an orbit without records, so successes and failures of
// different cost run side by side.
TEST(DetermineBatch, SameBytesForEveryThreadCountAndInputOrder) {
  std::vector<double> starts;
  for (double d = -12.0; d <= 12.0; d += 4.0) starts.push_back(kBatchT0 + d);
  const std::vector<Shot> shots = nights(starts, 2, {"568", "807"});
  coords::Coordinate second = ephemerides::testing::main_belt(kBatchT0);
  second.elements[2] += 0.03;
  std::vector<OpticalObservation> optical = synthesize(ephemerides::testing::main_belt(kBatchT0), shots, 3, 0.4, 0,
                                                       "2020 AB1").records;
  // Fewer records for "10" than for "2020 AB1": the batch starts the latter first.
  const std::vector<Shot> later(shots.begin() + 4, shots.end());
  // A different noise seed and one outlier, so this object's rejected observation is part of the
  // byte comparison as well.
  for (auto& r : synthesize(second, later, 4, 0.4, 1, "10").records) optical.push_back(std::move(r));
  // Two observations cannot make an initial orbit: a failure that stays with its object.
  const std::vector<OpticalObservation> few = synthesize(second, {shots[0], shots[5]}, 5, 0.4, 0, "2020 AB").records;
  optical.insert(optical.end(), few.begin(), few.end());
  optical.push_back(tagged(std::nullopt, std::nullopt, std::nullopt));
  RadarObservation echo;
  echo.kind = observations::RadarKind::Delay;
  echo.value = 100.0;
  echo.rms = 1.0;
  echo.trx = "253";
  echo.rcv = "253";
  echo.obs_time = "2023-02-25T00:00:00Z";
  echo.frq = 8560.0;
  echo.perm_id = "433";
  std::map<std::string, orbits::Orbits> initial;
  // No record is designated 99942, so this orbit must come back as unmatched and not as an object.
  initial.emplace("99942", ephemerides::testing::table({"x"}, {ephemerides::testing::near_earth(kBatchT0)}));

  ODConfig config;
  config.origin = coords::Origin::Sun;
  std::optional<std::string> reference;
  for (const std::uint64_t threads : {1u, 2u, 8u}) {
    config.num_threads = threads;
    // Through the context, so that every object shares its force model.
    const auto out = korvanis::data::determine_batch(forces::testing::sample_context(), optical,
                                                     std::vector<RadarObservation>{echo}, &initial, config);
    ASSERT_TRUE(out.has_value()) << out.error();
    // The single-threaded pass checks the contents and becomes the reference; the passes with 2
    // and 8 threads are then only compared with it.
    if (!reference) {
      // Optical and radar designations share one list in text order, so "433" follows "2020 AB1"
      // although it is the smaller number.
      EXPECT_EQ(out->object_ids, (std::vector<std::string>{"10", "2020 AB", "2020 AB1", "433"}));
      EXPECT_EQ(out->unmatched_orbit_ids, (std::vector<std::string>{"99942"}));
      EXPECT_EQ(out->dropped_records, 1u);
      ASSERT_EQ(out->results.size(), 4u);
      // The streamed message is evaluated only when the check fails, so error() is never called on
      // a result that holds a value.
      EXPECT_TRUE(out->results[0].has_value()) << od_failure_message(out->results[0].error());
      ASSERT_FALSE(out->results[1].has_value());
      EXPECT_EQ(out->results[1].error().status(), 5);  // IOD failed
      EXPECT_TRUE(out->results[2].has_value()) << od_failure_message(out->results[2].error());
      ASSERT_FALSE(out->results[3].has_value());
      EXPECT_EQ(out->results[3].error().status(), 8);  // radar only
      reference = dump(*out);
      continue;
    }
    EXPECT_TRUE(dump(*out) == *reference) << threads << " threads";
  }
  // Any order of the records: each object's observations are put in time
  // order before anything reads them.
  std::vector<OpticalObservation> shuffled = optical;
  math::ChaCha12 rng = math::ChaCha12::from_seed(7);
  // Swaps each place, from the last down, with one at or before it. The fixed seed gives the same
  // permutation on every run, and the check below makes sure that the order did change.
  for (std::size_t i = shuffled.size(); i > 1; --i) std::swap(shuffled[i - 1], shuffled[rng.next_u64() % i]);
  ASSERT_NE(shuffled, optical);
  config.num_threads = 2;
  auto again = korvanis::data::determine_batch(forces::testing::sample_context(), shuffled,
                                                     std::vector<RadarObservation>{echo}, &initial, config);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(dump(*again) == *reference) << "shuffled input";

  // Whatever order the objects ran in, each result is that of its object
  // determined alone.
  for (std::size_t k = 0; k < again->object_ids.size(); ++k) {
    const std::string& id = again->object_ids[k];
    std::vector<OpticalObservation> own;
    for (const auto& r : optical) {
      // Applies the grouping's precedence by hand: provID counts only without a permID. trkSub can
      // be left out because no record in this batch relies on it.
      if (r.perm_id == id || (!r.perm_id && r.prov_id == id)) own.push_back(r);
    }
    std::vector<RadarObservation> own_radar;
    if (id == "433") own_radar.push_back(echo);
    const auto alone = korvanis::data::determine_batch(forces::testing::sample_context(), own, own_radar, nullptr, config);
    ASSERT_TRUE(alone.has_value());
    ASSERT_EQ(alone->object_ids, std::vector<std::string>{id});
    DetermineBatchOutput entry;
    entry.object_ids = {id};
    // Moving is fine here because the whole of `again` was dumped earlier and each index is
    // visited once. The entry needs no dropped count or unmatched ids, as the run alone has no
    // undesignated record and no initial orbits.
    entry.results.push_back(std::move(again->results[k]));
    EXPECT_TRUE(dump(*alone) == dump(entry)) << id;
  }
}

// Having nothing to determine is a successful, empty batch and not an error, and the bookkeeping
// of dropped records and unmatched orbits must still be filled in.
TEST(DetermineBatch, NoDesignationAtAllGivesNoObjects) {
  std::map<std::string, orbits::Orbits> initial;
  initial.emplace("A", ephemerides::testing::table({"x"}, {ephemerides::testing::near_earth(kBatchT0)}));
  const std::vector<OpticalObservation> optical{tagged(std::nullopt, std::nullopt, std::nullopt),
                                                tagged(std::nullopt, std::nullopt, std::nullopt)};
  ODConfig config;
  config.num_threads = 3;
  const auto out = determine_batch(data(), optical, {}, &initial, config);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_TRUE(out->object_ids.empty());
  EXPECT_TRUE(out->results.empty());
  EXPECT_EQ(out->unmatched_orbit_ids, (std::vector<std::string>{"A"}));
  EXPECT_EQ(out->dropped_records, 2u);
}

// An absurd thread count builds a pool no larger than the objects and the
// machine: a radar-only object comes back with its own failure.
TEST(DetermineBatch, TheDedicatedPoolIsBoundedByTheObjects) {
  RadarObservation echo;
  echo.kind = observations::RadarKind::Doppler;
  echo.value = 1.0;
  echo.rms = 1.0;
  echo.trx = "253";
  echo.rcv = "253";
  echo.obs_time = "2023-02-25T00:00:00Z";
  // Only a trkSub is set, which also shows that radar records fall back to it for their group.
  echo.trk_sub = "T1";
  ODConfig config;
  // About 1.1e12 threads, which no machine could start, so returning at all shows that the request
  // was capped. The shift is done in 64 bits because 40 exceeds the width of an int.
  config.num_threads = std::uint64_t{1} << 40;
  const auto out = determine_batch(data(), {}, std::vector<RadarObservation>{echo}, nullptr, config);
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_EQ(out->object_ids, (std::vector<std::string>{"T1"}));
  ASSERT_FALSE(out->results[0].has_value());
  // rfind with position 0 matches only at the start of the message, so the text after this prefix
  // is free to change.
  EXPECT_EQ(od_failure_message(out->results[0].error()).rfind("radar-only orbit determination is under-determined: 1 "
                                                               "radar observation(s)",
                                                               0),
            0u);
  EXPECT_TRUE(out->unmatched_orbit_ids.empty());
}

}  // namespace
}  // namespace korvanis::od::determine_testing

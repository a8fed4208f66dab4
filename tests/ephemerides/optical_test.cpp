// The observables of one candidate orbit for orbit determination: the rows of
// its ephemeris with the per-request material of a fit, the same whether the
// requests are spread over a pool or not, row selection, the one-orbit
// precondition, the first uncovered request, and the system entries.
#include "ephemerides/optical.h"

#include <gtest/gtest.h>

#include "ephemeris_fixtures.h"
#include "text/fault.h"

namespace korvanis::ephemerides {
namespace {

using namespace testing;

// Checks that the optical entry points used for fitting give the same numbers as the general
// ephemeris generator, whatever the thread count and whichever entry builds or receives the force
// model system. The helper below makes n requests a quarter of a day apart, and a byte dump of
// rows plus fit blocks lets whole results be compared at once. The remaining tests cover picking
// rows by index and the ways a call is refused: by a thrown fault for a broken precondition, by an
// error value for missing coverage or a mismatched system.
std::vector<ObserverRequest> many(std::size_t n) {
  std::vector<ObserverRequest> r;
  // Odd indices observe from 568 and even ones from 807, so i = 5 is site 568 at kT0 + 2.25.
  for (std::size_t i = 0; i < n; ++i)
    r.push_back(request(i % 2 ? "568" : "807", time::Epoch::tdb(kT0 + 1.0 + 0.25 * static_cast<double>(i))));
  return r;
}

// Within this unnamed namespace this overload hides the fixture's function of the same name, so
// the ephemeris part has to be called with its namespace. The covariance jets and the frame labels
// are not in the dump and need their own checks.
std::string serialise(const OpticalObservables& o) {
  Dump d;
  d.put(testing::serialise(o.result));
  d.put(o.batch.orbit_id);
  for (std::size_t i = 0; i < o.batch.rows.size(); ++i) {
    d.put(o.batch.rows[i].elements);
    d.put(o.batch.transition_blocks[i]);
    // Each row must have its state partials; the optional is dereferenced without a test.
    d.put(o.batch.state_partials[i]->matrix);
    d.put(o.batch.light_times[i]);
  }
  return d.bytes();
}

TEST(OpticalObservables, RowsAndFitBlocksAreTheEphemerisOnesOnAPoolOrNot) {
  const auto o = table({"a"}, {near_earth()});
  const auto r = many(64);
  EphemerisConfig c = config();
  // One thread gives the baseline that the pooled run must match byte for byte.
  c.propagation.num_threads = 1;
  const auto sequential = generate_optical_with_cache(o, r, system(), c);
  ASSERT_TRUE(sequential.has_value()) << sequential.error().to_string();
  // 64 requests over 4 workers run in parallel.
  c.propagation.num_threads = 4;
  const auto parallel = generate_optical_with_cache(o, r, system(), c);
  ASSERT_TRUE(parallel.has_value());
  EXPECT_EQ(serialise(*parallel), serialise(*sequential));
  // The ephemeris of the same orbit and requests.
  const EphemerisResult ephemeris = run(o, r, config());
  // Equality here ties the optical path to the batch generator, and the loop below then ties the
  // fit blocks to those same rows.
  EXPECT_EQ(testing::serialise(sequential->result), testing::serialise(ephemeris));
  const OpticalObservableBatch& b = sequential->batch;
  ASSERT_EQ(b.rows.size(), r.size());
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(b.rows[i], ephemeris.rows.sky_states[i]);
    EXPECT_EQ(b.light_times[i], *ephemeris.rows.light_times[i]);
    ASSERT_TRUE(b.transition_blocks[i].has_value());
    ASSERT_TRUE(b.state_partials[i].has_value());
    // No parameters are solved for with this orbit, so only the six state columns are active.
    EXPECT_EQ(b.state_partials[i]->active_width, 6u);
    // The same 6 by 6 block is stored with two row strides: row 2, column 3 is entry 37 of the
    // 17-column partials and entry 15 of the transition block.
    for (int row = 0; row < 6; ++row)
      for (int col = 0; col < 6; ++col)
        EXPECT_EQ(b.state_partials[i]->matrix[row * 17 + col], (*b.transition_blocks[i])[row * 6 + col]);
  }
  EXPECT_EQ(b.orbit_id, "a");
  EXPECT_EQ(b.orbit_frame, coords::Frame::ICRF);
  EXPECT_EQ(b.config_frame, coords::Frame::ICRF);
  // The run's covariance in jets: seven jets, the last zero.
  ASSERT_TRUE(b.jets.has_value());
  // One jet for each of the six state components and a seventh that must stay zero.
  ASSERT_EQ(b.jets->partials.size(), 7u);
  // Jet i carries row i of the orbit's covariance, stored row by row: partial 2 of jet 1 is
  // covariance entry 8.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) EXPECT_EQ(b.jets->partials[i][j], (*near_earth().covariance)[i * 6 + j]);
  for (double x : b.jets->partials[6]) EXPECT_EQ(x, 0.0);
}

TEST(OpticalObservables, SelectedRowsFollowTheIndexList) {
  const auto out = generate_optical_with_cache(table({"a"}, {main_belt()}), many(3), system(), config());
  ASSERT_TRUE(out.has_value());
  // Out of order and with a repeat, so the selection must follow the list as given, without
  // sorting it or dropping duplicates.
  const std::vector<std::size_t> indices = {2, 0, 2};
  const OpticalObservableBatch s = select_ephemeris_rows(out->batch, indices);
  ASSERT_EQ(s.rows.size(), 3u);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    EXPECT_EQ(s.rows[i], out->batch.rows[indices[i]]);
    EXPECT_EQ(s.transition_blocks[i], out->batch.transition_blocks[indices[i]]);
    EXPECT_EQ(s.light_times[i], out->batch.light_times[indices[i]]);
  }
  EXPECT_EQ(s.orbit_id, out->batch.orbit_id);
  // The jets belong to the orbit and not to a row, so the selection carries them over whole.
  EXPECT_EQ(s.jets->partials, out->batch.jets->partials);
  // Three rows have indices 0 to 2, so 3 is the first index out of range.
  const std::vector<std::size_t> past = {3};
  EXPECT_THROW(select_ephemeris_rows(out->batch, past), InternalFault);
}

TEST(OpticalObservables, TheTableHoldsExactlyOneOrbit) {
  try {
    (void)generate_optical_with_cache(table({"a", "b"}, {main_belt(), near_earth()}), many(1), system(), config());
    // Reached only if the call returns; without it the test would pass when nothing is thrown.
    ADD_FAILURE() << "two orbits accepted";
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(),
                 "generate_optical_with_cache requires exactly one input orbit (got 2); use "
                 "generate_optical for batch calls");
  }
}

// A trajectory that keeps too few steps (the first hundred or so) leaves
// later requests uncovered: requests 3 to 7 are, and the call fails with
// request 3's epoch.
TEST(OpticalObservables, TheFirstUncoveredRequestNamesItsEpoch) {
  EphemerisConfig c = config();
  // The cap on kept steps is what makes coverage end early; the requests themselves are ordinary
  // ones.
  c.propagation.max_dense_steps = 101;
  std::vector<ObserverRequest> r;
  // The gap between 30 and 3000 days puts the end of coverage well clear of any request. The epoch
  // in the expected message, 63000, is that of the 3000-day request.
  for (double dt : {10.0, 20.0, 30.0, 3000.0, 3100.0, 3200.0, 3300.0, 3400.0})
    r.push_back(request("500", time::Epoch::tdb(kT0 + dt)));
  const auto failed = generate_optical_with_cache(table({"a"}, {near_earth()}), r, system(), c);
  ASSERT_FALSE(failed.has_value());
  const std::string text = failed.error().to_string();
  EXPECT_EQ(text,
            "aberration error: propagation failed during light-time correction: ephemeris trajectory out of coverage "
            "at observer epoch MJD TDB 63000");
  // The batch entry fails alike.
  const auto batch = generate_ephemerides_parallel(table({"a"}, {near_earth()}), r, system(), c);
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().to_string(), text);
}

TEST(OpticalObservables, ContextAndPlanningEntries) {
  const auto o = table({"a"}, {main_belt()});
  const auto r = many(2);
  // This entry is given the ephemeris data instead of a system, and must still give the bytes of
  // the call with a ready system.
  const auto own = generate_optical_for_context(o, r, data(), config());
  ASSERT_TRUE(own.has_value()) << own.error().to_string();
  const auto cached = generate_optical_with_cache(o, r, system(), config());
  EXPECT_EQ(serialise(*own), serialise(*cached));
  // Built with the tier and frame that the default config asks for, since the planning entry
  // compares the handle with the config.
  auto built = forces::build_dynamical_system_shared(data(), forces::ForceModelTier::Standard, coords::Frame::ICRF);
  ASSERT_TRUE(built.has_value());
  const auto planned = generate_optical_for_planning(*built, o, r, config());
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(serialise(*planned), serialise(*cached));
  EphemerisConfig other = config();
  // Only the force model is changed, so the mismatch reported must be the tier and not the frame.
  other.propagation.force_model = forces::ForceModelTier::Basic;
  const auto refused = generate_optical_for_planning(*built, o, r, other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "propagation error: BuiltSystem key mismatch (force model: the BuiltSystem was built at Standard but the "
            "call's config requests Basic); rebuild the handle for the new force model / frame / divisor.");
}

}  // namespace
}  // namespace korvanis::ephemerides

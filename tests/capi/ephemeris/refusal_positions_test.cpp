// The checks that walk a list of records, each with the offending record
// alone, first of several and last of several: a walk that starts one late or
// stops one early lets it through. Observer records refuse naming the
// record, sensitivity chains their code; nothing is written on a refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "capi/ephemeris_request.h"
#include "ephemerides/result.h"
#include "korvanis.h"

namespace korvanis::capi {
namespace {

// Each test starts from input the conversion accepts and spoils exactly one entry, so a refusal
// can only come from that entry. The zeroed record here already has frame and origin_naif_id at 0,
// the values the checks demand, and kPositions gives both tests the list length and the bad index.
// The observer test spoils a record through a table of functions and compares the returned error
// text. The chain test goes through fill_ephemeris_result instead, so it reads the status and the
// thread's last error, then scans the output struct for changed bytes.
CObserverState good_observer(double epoch) {
  CObserverState o;
  std::memset(&o, 0, sizeof o);
  std::memcpy(o.obs_code, "568", 4);
  o.epoch_mjd_tdb = epoch;
  const double state[6] = {0.9, -0.4, 0.05, 0.007, 0.015, 0.0002};
  std::copy(state, state + 6, o.state);
  o.observing_night = -1;
  return o;
}

// `bad` is a zero-based index and must stay below `count`: {3, 2} puts two good records before the
// offending one.
struct Position {
  const char* what;
  std::size_t count, bad;
};
constexpr Position kPositions[] = {{"alone", 1, 0}, {"first of three", 3, 0}, {"last of three", 3, 2}};

TEST(ObserverRecords, EachCheckRefusesTheOffendingRecordWhereverItStands) {
  struct Check {
    const char* what;
    void (*spoil)(CObserverState&);
    std::string text;  // after "observer {i}: "
  } checks[] = {
      {"frame", [](CObserverState& o) { o.frame = 4; }, "Invalid argument: unknown frame code: 4"},
      {"basis", [](CObserverState& o) { o.frame = 1; },
       "ephemeris generation requires observers in the construction basis (frame = 0 / ICRF, origin = 0 / "
       "solar-system barycenter); got frame = 1, origin = 0."},
      {"origin", [](CObserverState& o) { o.origin_naif_id = 10; },
       "ephemeris generation requires observers in the construction basis (frame = 0 / ICRF, origin = 0 / "
       "solar-system barycenter); got frame = 0, origin = 10."},
      {"four-byte code", [](CObserverState& o) { std::memcpy(o.obs_code, "C51A", 4); },
       "observatory code C51A uses all 4 bytes"},
      {"epoch", [](CObserverState& o) { o.epoch_mjd_tdb = std::nan(""); }, "epoch_mjd_tdb is not finite: NaN"},
      {"first state component", [](CObserverState& o) { o.state[0] = std::nan(""); }, "state[0] is not finite: NaN"},
      {"last state component", [](CObserverState& o) { o.state[5] = -std::numeric_limits<double>::infinity(); }, "state[5] is not finite: -inf"},
  };
  for (const Check& check : checks) {
    for (const Position& at : kPositions) {
      SCOPED_TRACE(std::string(check.what) + ", " + at.what);
      std::vector<CObserverState> records;
      for (std::size_t i = 0; i < at.count; ++i) records.push_back(good_observer(60000.0 + i));
      // The unspoiled list must pass first, or a refusal below could come from the fixture rather
      // than from the spoiled record.
      ASSERT_TRUE(observers_from_c(records.data(), records.size()).has_value());
      check.spoil(records[at.bad]);
      const auto got = observers_from_c(records.data(), records.size());
      ASSERT_FALSE(got.has_value());
      const std::string want = "observer " + std::to_string(at.bad) + ": " + check.text;
      // Only the first want.size() characters are compared, so a message may go on after the
      // listed text, while the record index and the start of the reason must match exactly.
      EXPECT_EQ(got.error().substr(0, want.size()), want) << got.error();
    }
  }
  // Every record read, in order.
  std::vector<CObserverState> records{good_observer(60000.0), good_observer(60001.0), good_observer(60002.0)};
  const auto read = observers_from_c(records.data(), records.size());
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 3u);
  // Whole-day epochs are exact in a double, so equality holds, and their distinct values show a
  // record that was skipped or swapped.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*read)[i].epoch().mjd_tdb(), 60000.0 + i);
}

TEST(SensitivityChains, ACodeLongerThanThreeBytesIsRefusedWhereverItsChainStands) {
  for (const Position& at : kPositions) {
    SCOPED_TRACE(at.what);
    ephemerides::EphemerisResult r;
    for (std::size_t i = 0; i < at.count; ++i) {
      ephemerides::ObservableSensitivityChain chain;
      chain.orbit_id = "o" + std::to_string(i);
      chain.obs_code = i == at.bad ? "C51A" : "568";
      r.chains.push_back(chain);
    }
    CEphemerisResult out;
    // The fill is non-zero, so even a field reset to 0 or NULL before the refusal shows in the
    // scan below.
    std::memset(&out, 0x5a, sizeof out);
    EXPECT_EQ(fill_ephemeris_result(r, &out), KORVANIS_INVALID_ARGUMENT);
    EXPECT_STREQ(korvanis_last_error(),
                 "sensitivity chain observatory code \"C51A\" is longer than 3 bytes; 4-character MPC codes are not "
                 "yet supported");
    const auto* bytes = reinterpret_cast<const unsigned char*>(&out);
    // ASSERT stops at the first changed byte and prints its offset, which points at the field that
    // was written.
    for (std::size_t i = 0; i < sizeof out; ++i) ASSERT_EQ(bytes[i], 0x5a) << i;
  }
}

}  // namespace
}  // namespace korvanis::capi

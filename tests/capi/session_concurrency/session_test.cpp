// A session used from two threads at once. One thread holds the session
// inside a refine, whose determination waits until the test lets it go; every
// session export called from the main thread meanwhile must be refused with the
// in-use text and leave the session as it was, free included. No sleeping: the
// determination says when it has started and waits for its release.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "capi/sample_context.h"
#include "capi/session_determination.h"
#include "korvanis.h"

namespace korvanis::capi {
namespace {

constexpr const char* kInUse = "session is in use by another call: a session serves one thread at a time";

COpticalObservation observation(const char* time, double ra) {
  COpticalObservation o;
  std::memset(&o, 0, sizeof o);
  std::memcpy(o.stn, "F51", 4);
  o.obs_time = time;
  o.ra = ra;
  o.dec = -5.0;
  for (double* d : {&o.ctr, &o.pos1, &o.pos2, &o.pos3, &o.rms_ra, &o.rms_dec, &o.rms_corr, &o.mag, &o.rms_mag,
                    &o.phot_ap, &o.log_snr, &o.seeing, &o.exp, &o.rms_fit}) {
    *d = std::nan("");
  }
  o.n_stars = -1;
  return o;
}

// Puts a determination in place for one test: the first run reports its start
// and then waits for `release`, failing with "held"; any later run (a refine
// that got past a held session) fails at once, so that it cannot hang the test.
struct HeldDetermination {
  std::latch started{1};
  std::latch release{1};
  std::atomic<int> runs{0};
  SessionDetermination previous;

  HeldDetermination() {
    previous = set_session_determination(
        [this](std::span<const observations::OpticalObservation>, const std::optional<orbits::Orbits>&,
               const data::EngineContext&, const od::ODConfig&) -> std::expected<od::ODResult, std::string> {
          if (runs.fetch_add(1) > 0) return std::unexpected(std::string("a second determination ran"));
          started.count_down();
          release.wait();
          return std::unexpected(std::string("held"));
        });
  }
  ~HeldDetermination() { set_session_determination(previous); }
};

// One session export as the main thread calls it: what it answers, and what
// it must answer while the session is held.
struct Call {
  const char* name;
  std::function<std::uint64_t(KorvanisSession*)> run;
  std::uint64_t busy;
};

TEST(SessionConcurrency, CallsWhileARefineHoldsTheSessionAreRefusedAndChangeNothing) {
  auto ctx = testing::minimal_context();
  ASSERT_TRUE(ctx);
  const std::vector<COpticalObservation> records = {observation("2024-01-01T00:00:00Z", 10.0),
                                                    observation("2024-01-02T00:00:00Z", 10.1),
                                                    observation("2024-01-03T00:00:00Z", 10.2)};
  COdConfig config;
  std::memset(&config, 0, sizeof config);
  KorvanisSession* session = korvanis_session_new(records.data(), records.size(), &config);
  ASSERT_NE(session, nullptr) << korvanis_last_error();
  ASSERT_EQ(korvanis_session_mask(session, 1), 0);

  HeldDetermination held;
  std::int32_t refine_status = 0;
  std::string refine_text;
  std::thread holder([&] {
    COdResult out;
    std::memset(&out, 0, sizeof out);
    refine_status = korvanis_session_refine(session, ctx.get(), &out);
    refine_text = korvanis_last_error();
  });
  held.started.wait();

  const std::uint64_t refused = static_cast<std::uint32_t>(KORVANIS_INVALID_ARGUMENT);
  const std::vector<Call> calls = {
      {"mask", [](KorvanisSession* s) { return static_cast<std::uint32_t>(korvanis_session_mask(s, 0)); }, refused},
      {"unmask", [](KorvanisSession* s) { return static_cast<std::uint32_t>(korvanis_session_unmask(s, 1)); },
       refused},
      {"unmask_all", [](KorvanisSession* s) { return static_cast<std::uint32_t>(korvanis_session_unmask_all(s)); },
       refused},
      {"diff",
       [](KorvanisSession* s) {
         CSessionDiff d;
         return static_cast<std::uint32_t>(korvanis_session_diff(s, 0, &d));
       },
       refused},
      {"get_history",
       [](KorvanisSession* s) {
         COdResult out;
         std::memset(&out, 0, sizeof out);
         return static_cast<std::uint32_t>(korvanis_session_get_history(s, 0, &out));
       },
       refused},
      {"refine",
       [&ctx](KorvanisSession* s) {
         COdResult out;
         std::memset(&out, 0, sizeof out);
         return static_cast<std::uint32_t>(korvanis_session_refine(s, ctx.get(), &out));
       },
       refused},
      {"n_observations", [](KorvanisSession* s) { return std::uint64_t{korvanis_session_n_observations(s)}; },
       SIZE_MAX},
      {"n_masked", [](KorvanisSession* s) { return std::uint64_t{korvanis_session_n_masked(s)}; }, SIZE_MAX},
      {"n_active", [](KorvanisSession* s) { return std::uint64_t{korvanis_session_n_active(s)}; }, SIZE_MAX},
      {"history_len", [](KorvanisSession* s) { return std::uint64_t{korvanis_session_history_len(s)}; }, SIZE_MAX},
      {"is_masked", [](KorvanisSession* s) { return std::uint64_t{korvanis_session_is_masked(s, 1)}; }, 255},
      // Freed now, the refine would go on in released memory.
      {"free",
       [](KorvanisSession* s) {
         korvanis_session_free(s);
         return std::uint64_t{0};
       },
       0},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    EXPECT_EQ(korvanis_session_mask(nullptr, 0), KORVANIS_INVALID_ARGUMENT);  // an earlier, other text
    EXPECT_EQ(call.run(session), call.busy);
    EXPECT_STREQ(korvanis_last_error(), kInUse);
  }

  held.release.count_down();
  holder.join();
  EXPECT_EQ(refine_status, KORVANIS_OPERATION_FAILED);
  EXPECT_EQ(refine_text, "session.refine failed: held");
  EXPECT_EQ(held.runs.load(), 1);

  // The session is as the refused calls found it, and serves calls again.
  EXPECT_EQ(korvanis_session_n_observations(session), 3u);
  EXPECT_EQ(korvanis_session_n_masked(session), 1u);
  EXPECT_EQ(korvanis_session_is_masked(session, 0), 0);
  EXPECT_EQ(korvanis_session_is_masked(session, 1), 1);
  EXPECT_EQ(korvanis_session_history_len(session), 0u);
  EXPECT_EQ(korvanis_session_unmask_all(session), 0);
  EXPECT_EQ(korvanis_session_n_active(session), 3u);
  korvanis_session_free(session);
}

}  // namespace
}  // namespace korvanis::capi

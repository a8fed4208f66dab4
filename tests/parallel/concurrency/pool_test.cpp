// The worker pools: one global pool however many threads ask first, the choice
// of pool for a batch, index order for every thread count, maps and runs nested
// in the same pool, across pools and from outside, faults carried back to the
// caller, and the workers' stack size.
#include "parallel/pool.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/task.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace korvanis::parallel;
using korvanis::InternalFault;

// Items of one map that wait here for each other surely run on distinct threads.
// A meeting that does not happen within a minute is a failure, never a hang.
class Meeting {
 public:
  bool meet(int parties) {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return arrived_ >= parties; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
};

std::unique_ptr<Pool> pool_of(std::uint64_t threads) {
  auto pool = make_pool(threads);
  if (!pool) ADD_FAILURE() << pool.error();
  return pool ? std::move(*pool) : nullptr;
}

// First in this file: when the whole program runs at once, no test before it
// has built the global pool.
TEST(GlobalPool, ConcurrentFirstCallsBuildOnePoolSizedByTheEnvironment) {
  ASSERT_EQ(::setenv("KORVANIS_NUM_THREADS", "3", 1), 0);
  constexpr int kCallers = 8;
  std::array<Pool*, kCallers> seen{};
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = &global_pool();
    });
  }
  go = true;
  for (std::thread& t : callers) t.join();
  for (Pool* pool : seen) EXPECT_EQ(pool, seen[0]);
  EXPECT_EQ(seen[0]->thread_count(), 3u);
  EXPECT_EQ(&global_pool(), seen[0]);
}

TEST(BatchPool, DedicatedOnlyForANonZeroCountOtherThanTheGlobalPools) {
  Pool& shared = global_pool();
  const std::uint64_t global = shared.thread_count();
  struct Case {
    std::uint64_t requested;
    bool dedicated;
    std::size_t threads;
  };
  for (const Case& c : {Case{0, false, global}, Case{global, false, global},
                        Case{global + 1, true, global + 1}, Case{1, true, 1}}) {
    auto chosen = batch_pool(c.requested);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->dedicated(), c.dedicated) << c.requested;
    EXPECT_EQ(&chosen->get() == &shared, !c.dedicated) << c.requested;
    EXPECT_EQ(chosen->get().thread_count(), c.threads) << c.requested;
  }
  auto refused = batch_pool(kMaxThreads + 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot build a worker pool of 65536 threads: the count must be from 1 to 65535");
}

// A count beyond the jobs or the usable CPUs is lowered to them before a pool is
// chosen, so that no request builds threads that could only switch.
TEST(BatchPool, BoundedByTheJobsAndTheUsableCpus) {
  const std::uint64_t usable = usable_threads();
  ASSERT_GE(usable, 1u);
  struct Case {
    std::uint64_t requested, jobs;
    std::size_t threads;
  };
  for (const Case& c : {Case{0, 2, global_pool().thread_count()},
                        Case{kMaxThreads + 1, 2, std::min<std::uint64_t>(2, usable)},
                        Case{~std::uint64_t{0}, 1000, std::min<std::uint64_t>(1000, usable)}, Case{1, 1000, 1},
                        Case{5, 0, 1}}) {
    auto chosen = bounded_batch_pool(c.requested, c.jobs);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->get().thread_count(), c.threads) << c.requested << " for " << c.jobs;
  }
}

// The early items take longest, so that with several threads the late ones
// finish first; the results come back in index order all the same.
TEST(Pool, MapReturnsIndexOrderForEveryThreadCount) {
  constexpr std::size_t kItems = 200;
  auto job = [](std::size_t i) {
    std::uint64_t h = i;
    for (std::size_t k = 0; k < (kItems - i) * 200; ++k) h = h * 6364136223846793005ULL + 1442695040888963407ULL;
    return std::pair{i, h};
  };
  std::vector<std::pair<std::size_t, std::uint64_t>> expected;
  for (std::size_t i = 0; i < kItems; ++i) expected.push_back(job(i));
  for (std::uint64_t threads : {1, 2, 3, 8}) {
    auto pool = pool_of(threads);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->thread_count(), threads);
    EXPECT_EQ(pool->map(kItems, job), expected) << threads << " threads";
  }
  EXPECT_TRUE(global_pool().map(0, job).empty());
}

// map_in_order starts no job before every lower index has started: the first
// three jobs of a three-thread pool wait for each other, and no later job may
// start before all three have (a map of contiguous halves starts job 30 at
// once on a second thread). Results come back in index order as from map.
TEST(Pool, MapInOrderStartsTheJobsInIndexOrder) {
  constexpr std::size_t kThreads = 3, kItems = 60;
  auto pool = pool_of(kThreads);
  ASSERT_TRUE(pool);
  Meeting meeting;
  std::atomic<bool> first_started{false};
  std::atomic<int> early{0}, unmet{0};
  const auto got = pool->map_in_order(kItems, [&](std::size_t i) {
    if (i < kThreads) {
      if (!meeting.meet(kThreads)) ++unmet;
      first_started = true;
    } else if (!first_started) {
      ++early;
    }
    return i * i;
  });
  EXPECT_EQ(unmet, 0);
  EXPECT_EQ(early, 0);
  for (std::size_t i = 0; i < kItems; ++i) EXPECT_EQ(got[i], i * i);
  EXPECT_TRUE(pool->map_in_order(0, [](std::size_t i) { return i; }).empty());
}

// A job that maps or runs on its own pool, on another pool or on the global
// pool: the classic deadlocks of a pool whose waiting workers only block.
TEST(Pool, MapsAndRunsNestInsideWorkers) {
  auto single = pool_of(1);
  auto pair = pool_of(2);
  auto other = pool_of(2);
  ASSERT_TRUE(single && pair && other);
  struct Case {
    const char* name;
    Pool* outer;
    Pool* inner;
  };
  const Case cases[] = {{"same pool of one thread", single.get(), single.get()},
                        {"same pool", pair.get(), pair.get()},
                        {"other pool", pair.get(), other.get()},
                        {"global pool", pair.get(), &global_pool()}};
  for (const Case& c : cases) {
    const auto sums = c.outer->map(6, [&](std::size_t i) {
      const auto squares = c.inner->map(50, [i](std::size_t k) { return i * k * k; });
      const std::size_t ran = c.inner->run([&] { return std::accumulate(squares.begin(), squares.end(), std::size_t{0}); });
      return ran;
    });
    for (std::size_t i = 0; i < sums.size(); ++i) EXPECT_EQ(sums[i], i * 40425) << c.name;
  }
  std::size_t from_outside = 0;
  std::thread([&] { from_outside = pair->run([] { return std::size_t{7}; }); }).join();
  EXPECT_EQ(from_outside, 7u);
}

TEST(Pool, AFaultInAJobReachesTheCallerAsTheSameException) {
  auto pool = pool_of(3);
  ASSERT_TRUE(pool);
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"job 5 of 100", [&] {
         pool->map(100, [](std::size_t i) {
           if (i == 5) korvanis::fault("fault in job 5");
           return i;
         });
       }},
      {"nested job", [&] {
         pool->map(4, [&](std::size_t i) {
           return pool->map(10, [i](std::size_t k) {
             if (i == 2 && k == 3) korvanis::fault("fault in job 2.3");
             return k;
           });
         });
       }},
      {"run", [&] { pool->run([] { korvanis::fault("fault in a run"); }); }},
      {"job 5 of 100 in order", [&] {
         pool->map_in_order(100, [](std::size_t i) {
           if (i == 5) korvanis::fault("fault in job 5");
           return i;
         });
       }},
  };
  const char* texts[] = {"fault in job 5", "fault in job 2.3", "fault in a run", "fault in job 5"};
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    try {
      cases[c].second();
      ADD_FAILURE() << cases[c].first << ": no exception";
    } catch (const InternalFault& e) {
      EXPECT_STREQ(e.what(), texts[c]) << cases[c].first;
    }
  }
  // From a thread that is neither the main thread nor a worker.
  std::string caught;
  std::thread([&] {
    try {
      pool->map(8, [](std::size_t i) -> int { korvanis::fault("fault in job " + std::to_string(i)); });
    } catch (const InternalFault& e) {
      caught = e.what();
    }
  }).join();
  EXPECT_TRUE(caught.starts_with("fault in job ")) << caught;
  EXPECT_EQ(pool->map(3, [](std::size_t i) { return i; }), (std::vector<std::size_t>{0, 1, 2}));
}

// A fault in one job cancels the jobs of its map, not a map that a sibling job
// starts afterwards: that map runs every item or throws.
TEST(Pool, AFaultDoesNotCutShortASiblingsNestedMap) {
#if KORVANIS_POOL_PLAIN_THREADS
  GTEST_SKIP() << "maps on plain threads have no oneTBB task contexts";
#endif
  auto pool = pool_of(2);
  ASSERT_TRUE(pool);
  Meeting meeting;
  std::atomic<bool> inner_complete{false};
  EXPECT_THROW(pool->map(2,
                         [&](std::size_t i) {
                           meeting.meet(2);
                           if (i == 0) korvanis::fault("fault in job 0");
                           tbb::task_group_context* outer = tbb::task::current_context();
                           const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
                           while (!outer->is_group_execution_cancelled() &&
                                  std::chrono::steady_clock::now() < give_up) {
                             std::this_thread::yield();
                           }
                           try {
                             inner_complete = pool->map(100, [](std::size_t k) { return k; }).size() == 100;
                           } catch (const InternalFault&) {
                           }
                           return i;
                         }),
               InternalFault);
  EXPECT_TRUE(inner_complete);
}

std::size_t own_stack_size() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  ::pthread_attr_getstacksize(&attr, &size);
  ::pthread_attr_destroy(&attr);
  return size;
}

// Writes one byte a page over 12 MiB of this frame, which an 8 MiB stack cannot hold.
[[gnu::noinline]] int touch_deep_stack() {
  volatile unsigned char frame[12 << 20];
  for (std::size_t i = 0; i < sizeof frame; i += 4096) frame[i] = 1;
  int sum = 0;
  for (std::size_t i = 0; i < sizeof frame; i += 4096) sum += frame[i];
  return sum;
}

TEST(Pool, WorkersHaveSixteenMibStacks) {
  auto pool = pool_of(2);
  ASSERT_TRUE(pool);
  Meeting meeting;
  const std::thread::id caller = std::this_thread::get_id();
  struct Seen {
    bool met = false, worker = false;
    std::size_t stack = 0;
    int pages = 0;
  };
  const auto seen = pool->map(2, [&](std::size_t) {
    Seen s{meeting.meet(2), std::this_thread::get_id() != caller, own_stack_size()};
    if (s.worker && s.stack >= kWorkerStackBytes) s.pages = touch_deep_stack();
    return s;
  });
  int workers = 0;
  for (const Seen& s : seen) {
    EXPECT_TRUE(s.met);
    if (!s.worker) continue;
    ++workers;
    EXPECT_GE(s.stack, kWorkerStackBytes);
    EXPECT_EQ(s.pages, (12 << 20) / 4096);
  }
  EXPECT_GE(workers, 1);
}

}  // namespace

/*
 * Chooses thread counts, then builds worker pools or lends out the shared one. A batch request has
 * its count trimmed to the jobs and CPUs, is matched against the shared pool, and only then leads
 * to a dedicated pool. A dedicated pool that cannot be built gives the caller an error text, while
 * failure of the shared one is a fault. With plain threads, a loop here also runs the items of
 * each map.
 */
#include "parallel/pool.h"

#include <oneapi/tbb/info.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "text/parse.h"

namespace korvanis::parallel {

namespace {

#if !KORVANIS_POOL_PLAIN_THREADS
// Held from the first pool on for the rest of the process: oneTBB sizes the
// stacks of the workers it starts by the largest request alive at that time.
void request_worker_stacks() {
  // Built in static storage and never destroyed.
  alignas(tbb::global_control) static unsigned char storage[sizeof(tbb::global_control)];
  // The comma expression makes the construction part of a static initialiser, so it runs once even
  // when several threads build their first pools together.
  static const bool held =
      (::new (storage) tbb::global_control(tbb::global_control::thread_stack_size, kWorkerStackBytes), true);
  (void)held;
}
#endif

std::size_t processor_count() {
  return static_cast<std::size_t>(tbb::info::default_concurrency());
}

std::size_t default_thread_count() {
  if (const char* setting = std::getenv("KORVANIS_NUM_THREADS")) {
    const auto count = text::parse_u64(setting);
    // A setting that does not parse or is out of range, such as 0 or 65536, is passed over
    // silently for the default.
    if (count && *count >= 1 && *count <= kMaxThreads) return static_cast<std::size_t>(*count);
  }
  return processor_count();
}

}  // namespace

#if KORVANIS_POOL_PLAIN_THREADS

Pool::Pool(std::size_t threads) : threads_(threads) {}

void detail::plain_for_each(std::size_t threads, std::size_t n, void (*body)(void*, std::size_t),
                            void* context) {
  // Each thread draws its next index from this shared counter, so no index runs twice. The caller
  // is one of the threads: with 8 threads and 3 items, two helpers start.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::size_t failed_index = n;
  std::exception_ptr failure;
  auto work = [&] {
    while (!failed.load()) {
      const std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      try {
        body(context, i);
      } catch (...) {
        std::lock_guard lock(mutex);
        // Of the failures caught, the one with the lowest index is kept: if 5 fails and then 2,
        // the caller gets the exception of 2. The starting value `n` lies above every index, so
        // the first failure is always stored.
        if (i < failed_index) {
          failed_index = i;
          failure = std::current_exception();
        }
        failed = true;
      }
    }
  };
  auto start = [](void* w) -> void* {
    (*static_cast<decltype(work)*>(w))();
    return nullptr;
  };
  std::vector<pthread_t> helpers;
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  for (std::size_t k = 1; k < threads && k < n; ++k) {
    pthread_t helper;
    if (::pthread_create(&helper, &attr, start, &work) != 0) break;  // fewer helpers, same result
    helpers.push_back(helper);
  }
  ::pthread_attr_destroy(&attr);
  work();
  // The helpers use this function's locals by reference, so all must end before it returns or
  // throws. After the joins `failure` can be read without the lock.
  for (pthread_t helper : helpers) ::pthread_join(helper, nullptr);
  if (failure) std::rethrow_exception(failure);
}

#else

Pool::Pool(std::size_t threads) : threads_(threads) {
  request_worker_stacks();
  // Added only above the default, because a smaller value would lower the limit for the whole
  // process. With 8 processors, a pool of 12 adds the control and a pool of 4 does not.
  if (threads > processor_count()) wider_.emplace(tbb::global_control::max_allowed_parallelism, threads);
  arena_.initialize(static_cast<int>(threads));
}

#endif

Pool& global_pool() {
  // Never destroyed: workers may still be inside it while the process exits.
  static Pool* const pool = [] {
    try {
      return new Pool(default_thread_count());
    } catch (const std::exception& e) {
      fault(std::string("failed to build the global pelmondrie worker pool: ") + e.what());
    }
  }();
  return *pool;
}

std::expected<std::unique_ptr<Pool>, std::string> make_pool(std::uint64_t threads) {
  if (threads == 0 || threads > kMaxThreads) {
    return std::unexpected("cannot build a worker pool of " + std::to_string(threads) +
                           " threads: the count must be from 1 to " + std::to_string(kMaxThreads));
  }
  try {
    // The constructor is private, so `std::make_unique` could not call it.
    return std::unique_ptr<Pool>(new Pool(static_cast<std::size_t>(threads)));
  } catch (const std::exception& e) {
    return std::unexpected("cannot build a worker pool of " + std::to_string(threads) +
                           " threads: " + e.what());
  }
}

std::expected<BatchPool, std::string> batch_pool(std::uint64_t num_threads) {
  // The shared pool is built even if a dedicated one follows, since its thread count decides
  // between them.
  Pool& shared = global_pool();
  if (num_threads == 0 || num_threads == shared.thread_count()) return BatchPool(shared);
  auto own = make_pool(num_threads);
  if (!own) return std::unexpected(std::move(own.error()));
  return BatchPool(std::move(*own));
}

std::uint64_t usable_threads() {
  // The affinity mask is what the process may run on (taskset, cgroup cpusets);
  // the machine's count is the fallback where it cannot be read.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::uint64_t>(n);
  }
  const unsigned reported = std::thread::hardware_concurrency();
  return reported == 0 ? 1u : reported;
}

std::expected<BatchPool, std::string> bounded_batch_pool(std::uint64_t num_threads, std::uint64_t jobs) {
  // Zero asks for the shared pool, so it must bypass the trimming below.
  if (num_threads == 0) return batch_pool(0);
  std::uint64_t n = num_threads;
  const std::uint64_t usable = usable_threads();
  if (n > usable) n = usable;
  if (n > jobs) n = jobs;
  // With no jobs the count falls to 0, which `batch_pool` would read as a request for the shared
  // pool, so it becomes 1. A request for 16 threads with 8 usable CPUs and 3 jobs ends as 3.
  return batch_pool(n == 0 ? 1 : n);
}

}  // namespace korvanis::parallel

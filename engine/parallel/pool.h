// The worker pools of the engine's data-parallel work: one per orbit of a
// propagation batch, per sigma point of a cloud, per orbit of an ephemeris or
// orbit-determination batch.
//
// A pool is a oneTBB task arena of a fixed thread count with work stealing
// inside it. `global_pool` is built once, at its first use, and lives as long
// as the process; its thread count is KORVANIS_NUM_THREADS when that holds a
// count from 1 to `kMaxThreads`, else oneTBB's default (the logical processors
// this process may run on). A dedicated pool is built for one batch and
// released after it. Every oneTBB worker thread has a 16 MiB stack: the deep
// call chains of high-order jets over a force model need more than the usual
// 8 MiB.
//
// Entering a pool (`run`, `map`) is oneTBB's `task_arena::execute`: a worker of
// the same pool calls the task directly; any other thread, a worker of another
// pool included, takes a free slot of the pool and works in it, or, when every
// slot is busy, leaves the task to the pool and waits on the pool's own
// signal. The thread that calls in thus takes part in the work with its own
// stack, as a batch of one orbit runs on the calling thread anyway.
//
// `map` collects its results in index order, whatever thread computed which
// index when, so results never depend on the thread count. A map started inside
// a job of the same pool never blocks the pool: the worker that waits for it
// works on its items. The wait is isolated: a waiting worker takes only items of
// the map it waits for, never a job of the enclosing batch, so nesting never
// grows a worker's stack beyond one job's chain. An exception thrown by a job
// (an internal fault) cancels the items not yet started and is rethrown, as the
// same exception, in the thread that called `map` or `run`; no fault ends the
// process from a worker.
//
// Why arenas are safe in a host process that already runs threads or oneTBB:
// - A host's own threads are untouched: a pool runs on at most its thread count
//   of threads, and a host thread runs engine work only while it is inside an
//   engine call.
// - One oneTBB runtime serves the whole process, so a host's oneTBB and ours
//   share one set of worker threads, which oneTBB divides between arenas by
//   demand: the machine is not oversubscribed, and the host's global limits
//   stay in force (oneTBB applies the smallest `max_allowed_parallelism` of all
//   its controls; a pool larger than the default only raises that limit while
//   it lives and no host limit is lower).
// - Our jobs run only in our arenas and the host's tasks only in its own: a
//   thread waiting in an engine batch never picks up a host task, nor a host's
//   waiting thread an engine job, and each arena keeps its own thread count.
// - A host task that calls the engine from a oneTBB worker does not deadlock
//   even when every worker does so at once: each that finds a free slot of our
//   arena does the work itself, the others wait for the slots those free, and
//   none waits for workers that are all busy elsewhere.
// - The one setting that cannot be ours in such a host is the stack size:
//   oneTBB fixes it when it starts its workers, so a host that started oneTBB
//   before our first pool keeps its own size (the engine holds its 16 MiB
//   request from the first pool on; oneTBB honours the largest request).
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "text/fault.h"

namespace korvanis::parallel {

// Stack size of every worker thread, in bytes.
inline constexpr std::size_t kWorkerStackBytes = std::size_t{16} << 20;
// The largest thread count a pool is built with.
inline constexpr std::uint64_t kMaxThreads = 65535;

#if defined(__SANITIZE_THREAD__)
#define KORVANIS_POOL_PLAIN_THREADS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVANIS_POOL_PLAIN_THREADS 1
#endif
#endif

#if KORVANIS_POOL_PLAIN_THREADS
// ThreadSanitizer builds only. libtbb is not instrumented, so ThreadSanitizer
// cannot see the synchronisation by which its scheduler hands a task and its
// memory from one thread to another, and reports every map as a race. There the
// pools keep their contract (thread count, index order, nesting, faults, 16 MiB
// stacks) on plain threads whose synchronisation it does see: each map starts
// thread_count() - 1 helpers that draw indices with the caller, and joins them.
namespace detail {
void plain_for_each(std::size_t threads, std::size_t n, void (*body)(void*, std::size_t), void* context);
}  // namespace detail
#endif

class Pool {
 public:
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::size_t thread_count() const noexcept { return threads_; }

  // Runs `task` inside the pool and returns its value once it has finished.
  template <class F>
  decltype(auto) run(F&& task) {
#if KORVANIS_POOL_PLAIN_THREADS
    return std::forward<F>(task)();
#else
    return arena_.execute(std::forward<F>(task));
#endif
  }

  // job(0), ..., job(n - 1) on the pool, returned in index order. The jobs run
  // concurrently in any order; each must write only what its index owns.
  template <class F>
  std::vector<std::invoke_result_t<F&, std::size_t>> map(std::size_t n, F&& job) {
    return map_with(n, std::forward<F>(job), false);
  }

  // As `map`, but the jobs start in index order: each thread that comes free
  // takes the lowest index not yet started. Given jobs ordered from the
  // longest expected to the shortest, a batch of very unequal jobs ends soon
  // after its longest one (greedy list scheduling), where `map`, which hands
  // out contiguous halves of the range, may start a long job last.
  template <class F>
  std::vector<std::invoke_result_t<F&, std::size_t>> map_in_order(std::size_t n, F&& job) {
    return map_with(n, std::forward<F>(job), true);
  }

 private:
  friend Pool& global_pool();
  friend std::expected<std::unique_ptr<Pool>, std::string> make_pool(std::uint64_t threads);

  // Builds the arena at once, so that a failure surfaces here. `threads` is
  // 1 to kMaxThreads.
  explicit Pool(std::size_t threads);

  template <class F>
  std::vector<std::invoke_result_t<F&, std::size_t>> map_with(std::size_t n, F&& job, bool in_order) {
    using T = std::invoke_result_t<F&, std::size_t>;
    std::vector<std::optional<T>> slots(n);
    for_each_index(n, [&](std::size_t i) { slots[i].emplace(job(i)); }, in_order);
    std::vector<T> results;
    results.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (!slots[i]) fault("parallel map finished without running item " + std::to_string(i));
      results.push_back(std::move(*slots[i]));
    }
    return results;
  }

  template <class Body>
  void for_each_index(std::size_t n, Body&& body, bool in_order) {
#if KORVANIS_POOL_PLAIN_THREADS
    // The plain threads draw indices in order anyway.
    (void)in_order;
    detail::plain_for_each(
        threads_, n, [](void* b, std::size_t i) { (*static_cast<std::remove_reference_t<Body>*>(b))(i); },
        &body);
#else
    run([&] {
      // An own context: the cancellation of an enclosing map (a fault in a
      // sibling job) never cuts this one short with items left unset.
      tbb::task_group_context context(tbb::task_group_context::isolated);
      tbb::this_task_arena::isolate([&] {
        if (!in_order) {
          tbb::parallel_for(
              tbb::blocked_range<std::size_t>(0, n, 1),
              [&](const tbb::blocked_range<std::size_t>& range) {
                for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
              },
              tbb::simple_partitioner(), context);
          return;
        }
        // One lane per thread, each drawing the next index until none is
        // left or a fault has cancelled the map.
        std::atomic<std::size_t> next{0};
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, std::min(n, threads_), 1),
            [&](const tbb::blocked_range<std::size_t>&) {
              while (!context.is_group_execution_cancelled()) {
                const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= n) return;
                body(i);
              }
            },
            tbb::simple_partitioner(), context);
      });
    });
#endif
  }

  std::size_t threads_;
#if !KORVANIS_POOL_PLAIN_THREADS
  // Lets oneTBB run more workers than its default while this pool lives.
  std::optional<tbb::global_control> wider_;
  tbb::task_arena arena_;
#endif
};

// The process-wide pool, built on the first call; concurrent first calls build
// it once. A failure to build it is an internal fault.
Pool& global_pool();

// A dedicated pool of `threads` threads, or the text of why it cannot be built.
std::expected<std::unique_ptr<Pool>, std::string> make_pool(std::uint64_t threads);

// The pool a batch runs on: the process-wide one when `num_threads` is 0 or its
// thread count, else a dedicated pool of `num_threads` threads that this value
// owns and releases.
class BatchPool {
 public:
  explicit BatchPool(Pool& shared) : pool_(&shared) {}
  explicit BatchPool(std::unique_ptr<Pool> own) : pool_(own.get()), own_(std::move(own)) {}

  Pool& get() const noexcept { return *pool_; }
  bool dedicated() const noexcept { return own_ != nullptr; }

 private:
  Pool* pool_;
  std::unique_ptr<Pool> own_;
};

std::expected<BatchPool, std::string> batch_pool(std::uint64_t num_threads);

// The CPUs this process may run on (its affinity mask), at least one.
std::uint64_t usable_threads();

// As `batch_pool` for `jobs` independent jobs, with a non-zero count lowered to
// the jobs and to the usable CPUs first: more threads than either would only
// switch, and results are the same for every count.
std::expected<BatchPool, std::string> bounded_batch_pool(std::uint64_t num_threads, std::uint64_t jobs);

}  // namespace korvanis::parallel

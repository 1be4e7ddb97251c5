#pragma once
// Worker pools and the fork guard.
//
//   global pool   one process-wide arena; `cap_global_pool_once` may create it
//                 at a chosen width, else the first use creates it at the
//                 default width. Work "on the calling thread" runs inside it.
//   fit pools     an arena built for one call and dropped after it.
//   serve pools   arenas cached by width for the life of the process.
//
// oneTBB's worker threads do not survive fork, and a child that touches the
// parent's arenas can hang. So the process id is recorded as soon as any
// native worker state is created (and by the first guard), and every guarded
// call and every fit refuses to run in a process whose id differs.
//
// Nothing here calls into Python or needs the interpreter lock; the locks
// taken are held only while arenas are built, never while Python runs.

#include <tbb/task_arena.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error/error.hpp"

namespace norva::py::pools {

/// The most threads one pool may have. No machine needs more, and a wider
/// request (a slip of the finger, or a size meant for something else) would
/// start threads until the process runs out of memory or thread slots: it is
/// refused before the scheduler is touched, the same way on every machine.
inline constexpr std::size_t kMaxPoolWidth = 4096;

/// The recorded process id, recording the current one on the first call.
std::uint32_t worker_process_id();

/// Invalid input "native worker state was inherited through fork; use
/// multiprocessing's spawn or forkserver start method" when the current
/// process id differs from the recorded one.
Status check_not_forked();

/// The first call in the process creates the global pool with n threads
/// unless it exists already; later calls do nothing. Failures, and a width
/// above kMaxPoolWidth, are silent: the request has no effect.
void cap_global_pool_once(std::size_t n);

/// The global pool, created at the default width on first use.
Result<tbb::task_arena*> global_pool();

/// Invalid config "the thread pool could not be built: {option} = {n} is
/// above 4096, the most threads a pool may have" when n > kMaxPoolWidth;
/// `option` names the argument the width came from.
Status check_pool_width(std::size_t n, std::string_view option);

/// The cached pool of exactly n threads (1 <= n <= kMaxPoolWidth, the
/// width check naming n_jobs), built on first request.
Result<std::shared_ptr<tbb::task_arena>> serve_pool(std::size_t n);

/// A new pool of n threads for one call; a width check failure names
/// `option`.
Result<std::unique_ptr<tbb::task_arena>> build_pool(std::size_t n, std::string_view option = "n_jobs");

/// Marks the calling thread, for the scope, as the one that serves a running
/// fit's observer. That fit may hold every worker of the global pool waiting
/// for the observer's answers, so work the observer starts from this thread
/// (a nested fit, a prediction) runs on a pool of its own instead, whose
/// reserved slot this thread takes: it can always make progress.
class ObserverServingScope {
 public:
  ObserverServingScope();
  ObserverServingScope(const ObserverServingScope&) = delete;
  ObserverServingScope& operator=(const ObserverServingScope&) = delete;
  ~ObserverServingScope();

 private:
  bool outer_;
};

/// Whether the calling thread serves an observer (see above).
bool serving_observer();

/// A new pool of the default width for one call.
Result<std::unique_ptr<tbb::task_arena>> build_default_pool();

namespace detail {
/// The invalid-config error "the thread pool could not be built: {reason}".
NrError pool_build_error(std::string_view reason);
/// The same error for the exception in flight (of any type); call only
/// inside a catch block.
NrError pool_build_error_in_flight();

/// Runs `job` inside `arena` and returns its result; the caller blocks.
/// The scheduler starts the pool's threads as the work asks for them, so a
/// thread that cannot be started surfaces here, as the error of a pool that
/// could not be built. A failed allocation passes through, to be reported
/// as such by the binding.
template <class F>
auto run_in(tbb::task_arena& arena, F&& job) -> std::invoke_result_t<F&> {
  try {
    return arena.execute([&]() -> std::invoke_result_t<F&> { return job(); });
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return pool_build_error_in_flight();
  }
}
}  // namespace detail

/// Runs `job` (returning Result<T> or Status) inside the global pool, or
/// inside a pool of its own on a thread that serves an observer.
template <class F>
auto run_in_global_pool(F&& job) -> std::invoke_result_t<F&> {
  if (serving_observer()) {
    auto own = build_default_pool();
    if (!own.ok()) return std::move(own).error();
    return detail::run_in(**own, job);
  }
  auto pool = global_pool();
  if (!pool.ok()) return std::move(pool).error();
  return detail::run_in(**pool, job);
}

/// Where a fit runs: refused in a forked child; with neither width on the
/// calling thread inside the global pool; else on a new pool of
/// `fit_pool_width` threads (or `n_jobs`), shut down after the job.
template <class F>
auto run_fit_pool(std::optional<std::size_t> n_jobs, std::optional<std::size_t> fit_pool_width, F&& job)
    -> std::invoke_result_t<F&> {
  NR_TRY(check_not_forked());
  if (!n_jobs && !fit_pool_width) return run_in_global_pool(job);
  auto pool = fit_pool_width ? build_pool(*fit_pool_width, "fit_pool_width") : build_pool(*n_jobs, "n_jobs");
  if (!pool.ok()) return std::move(pool).error();
  return detail::run_in(**pool, job);
}

/// Where a call with a pool of its own runs, with the lock released: n_jobs
/// 0 is refused; without n_jobs on the calling thread inside the global pool,
/// else on a new pool of exactly n_jobs threads dropped after the call. No
/// fork check: such calls keep no worker state between calls.
template <class F>
auto run_call_pool(std::optional<std::size_t> n_jobs, F&& job) -> std::invoke_result_t<F&> {
  if (n_jobs && *n_jobs == 0) return NrError::invalid_config("n_jobs must be >= 1 when set");
  if (!n_jobs) return run_in_global_pool(job);
  auto pool = build_pool(*n_jobs);
  if (!pool.ok()) return std::move(pool).error();
  return detail::run_in(**pool, job);
}

/// Where a guarded call runs, as its prologue chose: the serve pool of
/// n_jobs threads, else the global pool (or, on a thread that serves an
/// observer, a pool of its own).
class GuardedPool {
 public:
  explicit GuardedPool(tbb::task_arena* global) : arena_(global) {}
  explicit GuardedPool(std::shared_ptr<tbb::task_arena> serve) : arena_(serve.get()), serve_(std::move(serve)) {}
  explicit GuardedPool(std::unique_ptr<tbb::task_arena> own) : arena_(own.get()), own_(std::move(own)) {}

  tbb::task_arena& arena() const { return *arena_; }
  /// Whether the pool outlives the call (the global pool and the serve
  /// pools are never destroyed).
  bool lasting() const { return own_ == nullptr; }

  /// Runs `job` inside the pool; the caller blocks.
  template <class F>
  auto run(F&& job) const -> std::invoke_result_t<F&> {
    return detail::run_in(*arena_, job);
  }

 private:
  tbb::task_arena* arena_;
  std::shared_ptr<tbb::task_arena> serve_;
  std::unique_ptr<tbb::task_arena> own_;
};

/// The prologue of every guarded call: n_jobs 0 is refused, then the fork
/// guard; with n_jobs the global pool cap is asked and the serve pool of that
/// width chosen, else the global pool. Nothing here waits for a worker, so
/// it may run with the interpreter lock held.
Result<GuardedPool> guarded_pool(std::optional<std::size_t> n_jobs);

/// The prologue of every guarded call, run with the lock released, then
/// `job` on the pool it chose (for the global pool, on the calling thread
/// inside it).
template <class F>
auto run_guarded(std::optional<std::size_t> n_jobs, F&& job) -> std::invoke_result_t<F&> {
  auto pool = guarded_pool(n_jobs);
  if (!pool.ok()) return std::move(pool).error();
  return pool->run(job);
}

/// Runs f(0) .. f(n - 1), in any order, on the calling thread while it
/// holds the interpreter lock, helped by idle workers of `pool`. The caller
/// takes items itself and waits only for items a worker has already begun,
/// so the run ends even when no worker comes (those of the global pool may
/// all be waiting for a fit's observer, which needs the lock); a worker that
/// comes late finds no item left and touches nothing of the call. A pool
/// built for the call alone gets no such late work: the caller runs alone.
/// `f` must run no Python code.
void for_each_helped(const GuardedPool& pool, std::size_t n, const std::function<void(std::size_t)>& f);

}  // namespace norva::py::pools

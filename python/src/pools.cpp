#include "python/src/pools.hpp"

#include <fmt/format.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace norva::py::pools {
namespace {

std::atomic<std::uint32_t> g_pid{0};

// The global pool; built under `g_global_mu`, then read without it.
std::mutex g_global_mu;
std::atomic<tbb::task_arena*> g_global{nullptr};
std::atomic<bool> g_cap_spent{false};

// Serve pools by width. Never shrunk; the map and its arenas are never
// destroyed, so no worker is joined during interpreter shutdown.
std::mutex g_serve_mu;
std::map<std::size_t, std::shared_ptr<tbb::task_arena>>* g_serve = nullptr;

// The one process-wide control that lets a pool wider than the core count
// get its width (never beyond kMaxPoolWidth); replaced by a wider one when a
// wider pool is built.
std::mutex g_control_mu;
tbb::global_control* g_control = nullptr;

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

int arena_width(std::size_t n) {
  if (n == 0 || n > static_cast<std::size_t>(INT_MAX)) {
    throw std::invalid_argument(fmt::format("invalid thread count {}", n));
  }
  return static_cast<int>(n);
}

// Raises the scheduler's thread limit to at least n (n <= kMaxPoolWidth).
void allow_width(std::size_t n) {
  std::lock_guard<std::mutex> lock(g_control_mu);
  const std::size_t current = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  if (n <= current) return;
  // The stricter of two live controls applies, so the new one takes effect
  // when the old one goes.
  auto* wider = new tbb::global_control(tbb::global_control::max_allowed_parallelism, n);
  delete g_control;
  g_control = wider;
}

// A ready arena of n threads (n <= kMaxPoolWidth, checked by the caller), or
// of the default width. Throws.
std::unique_ptr<tbb::task_arena> make_arena(std::optional<std::size_t> n) {
  worker_process_id();
  std::unique_ptr<tbb::task_arena> arena;
  if (!n) {
    arena = std::make_unique<tbb::task_arena>();
  } else {
    const int width = arena_width(*n);
    allow_width(*n);
    arena = std::make_unique<tbb::task_arena>(width);
  }
  arena->initialize();
  return arena;
}

}  // namespace

std::uint32_t worker_process_id() {
  std::uint32_t recorded = g_pid.load(std::memory_order_acquire);
  if (recorded != 0) return recorded;
  const std::uint32_t now = current_pid();
  // First caller wins; a racing caller reads the winner's value.
  if (g_pid.compare_exchange_strong(recorded, now, std::memory_order_acq_rel)) return now;
  return recorded;
}

Status check_not_forked() {
  if (current_pid() != worker_process_id()) {
    return NrError::invalid_input(
        "native worker state was inherited through fork; use multiprocessing's spawn or forkserver start method");
  }
  return {};
}

void cap_global_pool_once(std::size_t n) {
  if (g_cap_spent.exchange(true, std::memory_order_acq_rel)) return;
  // A forked child must not touch the parent's scheduler state at all.
  if (!check_not_forked().ok()) return;
  if (!check_pool_width(n, "n_jobs").ok()) return;
  std::lock_guard<std::mutex> lock(g_global_mu);
  if (g_global.load(std::memory_order_acquire) != nullptr) return;
  try {
    g_global.store(make_arena(n).release(), std::memory_order_release);
  } catch (...) {
    // The request has no effect; the default pool is built on first use.
  }
}

Result<tbb::task_arena*> global_pool() {
  if (tbb::task_arena* arena = g_global.load(std::memory_order_acquire)) return arena;
  std::lock_guard<std::mutex> lock(g_global_mu);
  if (tbb::task_arena* arena = g_global.load(std::memory_order_acquire)) return arena;
  try {
    tbb::task_arena* arena = make_arena(std::nullopt).release();
    g_global.store(arena, std::memory_order_release);
    return arena;
  } catch (...) {
    return detail::pool_build_error_in_flight();
  }
}

Status check_pool_width(std::size_t n, std::string_view option) {
  if (n <= kMaxPoolWidth) return {};
  return detail::pool_build_error(
      fmt::format("{} = {} is above {}, the most threads a pool may have", option, n, kMaxPoolWidth));
}

Result<std::shared_ptr<tbb::task_arena>> serve_pool(std::size_t n) {
  NR_TRY(check_pool_width(n, "n_jobs"));
  worker_process_id();
  std::lock_guard<std::mutex> lock(g_serve_mu);
  try {
    if (g_serve == nullptr) g_serve = new std::map<std::size_t, std::shared_ptr<tbb::task_arena>>();
    if (auto it = g_serve->find(n); it != g_serve->end()) return it->second;
    std::shared_ptr<tbb::task_arena> pool = make_arena(n);
    g_serve->emplace(n, pool);
    return pool;
  } catch (...) {
    return detail::pool_build_error_in_flight();
  }
}

Result<std::unique_ptr<tbb::task_arena>> build_pool(std::size_t n, std::string_view option) {
  NR_TRY(check_pool_width(n, option));
  try {
    return make_arena(n);
  } catch (...) {
    return detail::pool_build_error_in_flight();
  }
}

Result<std::unique_ptr<tbb::task_arena>> build_default_pool() {
  try {
    return make_arena(std::nullopt);
  } catch (...) {
    return detail::pool_build_error_in_flight();
  }
}

Result<GuardedPool> guarded_pool(std::optional<std::size_t> n_jobs) {
  if (n_jobs && *n_jobs == 0) return NrError::invalid_config("n_jobs must be >= 1 when set");
  NR_TRY(check_not_forked());
  if (!n_jobs) {
    if (serving_observer()) {
      NR_ASSIGN_OR_RETURN(std::unique_ptr<tbb::task_arena> own, build_default_pool());
      return GuardedPool(std::move(own));
    }
    NR_ASSIGN_OR_RETURN(tbb::task_arena* global, global_pool());
    return GuardedPool(global);
  }
  cap_global_pool_once(*n_jobs);
  NR_ASSIGN_OR_RETURN(std::shared_ptr<tbb::task_arena> serve, serve_pool(*n_jobs));
  return GuardedPool(std::move(serve));
}

namespace {

// The items of one for_each_helped run, shared with the workers that help;
// the last holder frees it. `f` is only reached through a claimed item, and
// every claimed item ends before the caller returns.
struct HelpedItems {
  const std::function<void(std::size_t)>* f = nullptr;
  std::size_t n = 0;
  std::atomic<std::size_t> next{0};  // the next item to claim
  std::atomic<std::size_t> done{0};  // items finished

  void take() {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      (*f)(i);
      done.fetch_add(1, std::memory_order_release);
    }
  }
};

}  // namespace

void for_each_helped(const GuardedPool& pool, std::size_t n, const std::function<void(std::size_t)>& f) {
  if (n == 0) return;
  auto items = std::make_shared<HelpedItems>();
  items->f = &f;
  items->n = n;
  const auto width = static_cast<std::size_t>(std::max(1, pool.arena().max_concurrency()));
  const std::size_t helpers = pool.lasting() ? std::min(width, n) - 1 : 0;
  for (std::size_t h = 0; h < helpers; ++h) {
    try {
      pool.arena().enqueue([items] { items->take(); });
    } catch (...) {
      // Helpers are optional (a worker that could not be started, say): the
      // caller takes every item no helper does, with the same result.
      break;
    }
  }
  items->take();
  // Only items a worker has begun remain, and it needs no lock to end them.
  while (items->done.load(std::memory_order_acquire) < n) std::this_thread::yield();
}

namespace {
thread_local bool t_serving_observer = false;
}  // namespace

ObserverServingScope::ObserverServingScope() : outer_(t_serving_observer) { t_serving_observer = true; }
ObserverServingScope::~ObserverServingScope() { t_serving_observer = outer_; }

bool serving_observer() { return t_serving_observer; }

namespace detail {

NrError pool_build_error(std::string_view reason) {
  return NrError::invalid_config(fmt::format("the thread pool could not be built: {}", reason));
}

NrError pool_build_error_in_flight() {
  try {
    throw;
  } catch (const std::exception& e) {
    return pool_build_error(e.what());
  } catch (...) {
    return pool_build_error("an exception of unknown type was raised");
  }
}

}  // namespace detail
}  // namespace norva::py::pools

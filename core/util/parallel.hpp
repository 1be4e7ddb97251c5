#pragma once
// Deterministic parallel building blocks on the calling thread's oneTBB pool.
// This is the one place the core reaches the pool; everything else goes
// through these helpers.
//
// * for_each_index / parallel_map: items by index. With fallible items the
//   error returned is that of the lowest failing index, whatever the thread
//   count, and no item above a failure already seen starts.
// * map_row_chunks: rows cut into fixed 8192-row chunks whose layout depends
//   only on the row count; each chunk yields one value, collected in chunk
//   order, so a caller that combines them left to right gets the same result
//   for any number of threads.
// * ordered_chunk_fold with a ScratchPool: chunks accumulated in parallel and
//   folded into one accumulator in chunk order, with bounded scratch.
//
// Row passes below kParallelRows rows run on the calling thread; the values
// are the same either way.

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error/error.hpp"

namespace norva::util {

inline constexpr std::size_t kChunkRows = 8192;
/// A parallel task covers at least this many chunks. A chunk is already tens
/// of microseconds of work, so one chunk per task costs little and lets the
/// pool balance a pass whose chunks take unequal times.
inline constexpr std::size_t kMinChunksPerTask = 1;
/// Row passes over fewer rows than this run on the calling thread.
inline constexpr std::size_t kParallelRows = 4 * kChunkRows;

inline std::size_t chunk_count(std::size_t n_rows) { return (n_rows + kChunkRows - 1) / kChunkRows; }

/// Number of threads of the calling thread's pool (at least 1).
inline std::size_t pool_width() {
  return static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
}

/// Runs f() isolated: a thread waiting inside f's nested parallel work picks
/// up no outer task on top of its stack.
template <class F>
auto isolate(F&& f) {
  return tbb::this_task_arena::isolate(std::forward<F>(f));
}

/// Sorts [first, last) in parallel. The order is not stable: `less` must be
/// a strict total order on the values for the result to be deterministic.
template <class It, class Less>
void parallel_sort(It first, It last, Less less) {
  tbb::parallel_sort(first, last, less);
}

/// The error of the lowest failing index of a parallel run. Items above the
/// lowest failure seen so far need not start: they cannot change the result.
class FirstFailure {
 public:
  /// True when item i need not start.
  bool skip(std::size_t i) const { return i > lowest_.load(std::memory_order_acquire); }
  bool failed() const { return lowest_.load(std::memory_order_acquire) != kNone; }
  void store(std::size_t i, NrError e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (i < lowest_.load(std::memory_order_relaxed)) {
      err_.emplace(std::move(e));
      lowest_.store(i, std::memory_order_release);
    }
  }
  /// The stored error as a Status (success when none).
  Status status() {
    if (err_) return std::move(*err_);
    return {};
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::mutex mu_;
  std::optional<NrError> err_;
  std::atomic<std::size_t> lowest_{kNone};
};

namespace detail {

template <class R>
struct result_value {
  using type = void;
  static constexpr bool fallible = false;
};
template <class T>
struct result_value<Result<T>> {
  using type = T;
  static constexpr bool fallible = true;
};

// Runs body(i) for every i in [0, n) not skipped by `first`: in parallel
// (one index per task at the finest) or in order on the calling thread.
template <class Body>
void drive_indices(std::size_t n, bool parallel, const FirstFailure& first, Body&& body) {
  if (!parallel || n <= 1) {
    for (std::size_t i = 0; i < n && !first.failed(); ++i) body(i);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      if (first.skip(i)) return;
      body(i);
    }
  });
}

// Collects the values of a fallible map in index order, or its error.
template <class T>
Result<std::vector<T>> collect(std::vector<std::optional<T>>& slots, FirstFailure& first) {
  if (first.failed()) return first.status().error();
  std::vector<T> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace detail

/// Runs f(i) for i in [0, n): in parallel when `parallel` holds, else in
/// index order on the calling thread. f returns void, or Status: then the
/// error of the lowest failing index is returned (the same for any thread
/// count) and no item above a known failure starts.
template <class F>
auto for_each_index(std::size_t n, F&& f, bool parallel = true) {
  using R = std::invoke_result_t<F&, std::size_t>;
  if constexpr (std::is_void_v<R>) {
    if (!parallel || n <= 1) {
      for (std::size_t i = 0; i < n; ++i) f(i);
    } else {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
      });
    }
  } else {
    static_assert(std::is_same_v<R, Status>, "for_each_index: f returns void or Status");
    FirstFailure first;
    detail::drive_indices(n, parallel, first, [&](std::size_t i) {
      Status st = f(i);
      if (!st.ok()) first.store(i, std::move(st).error());
    });
    return first.status();
  }
}

/// Runs f(i) for i in [0, n) in parallel; f returns Result<T> (or Status).
/// Returns the values in index order, or the error of the lowest failing
/// index (see for_each_index).
template <class F>
auto parallel_map(std::size_t n, F&& f) {
  using R = std::invoke_result_t<F&, std::size_t>;
  using T = typename detail::result_value<R>::type;
  static_assert(detail::result_value<R>::fallible, "parallel_map: f returns Result<T> or Status");
  if constexpr (std::is_void_v<T>) {
    return for_each_index(n, f);
  } else {
    FirstFailure first;
    std::vector<std::optional<T>> slots(n);
    detail::drive_indices(n, true, first, [&](std::size_t i) {
      R res = f(i);
      if (res.ok()) {
        slots[i].emplace(std::move(res).value());
      } else {
        first.store(i, std::move(res).error());
      }
    });
    return detail::collect(slots, first);
  }
}

/// Runs f(begin, end) over every 8192-row chunk of [0, n_rows), in parallel
/// from `parallel_threshold` rows on, else in chunk order on the calling
/// thread; the values are the same either way. By what f returns:
///   Result<T> -> Result<std::vector<T>> of the chunk values in chunk order,
///                or the error of the first failing chunk;
///   Status    -> Status (fills that only write disjoint rows);
///   T         -> std::vector<T> in chunk order (f cannot fail);
///   void      -> nothing (f cannot fail).
template <class F>
auto map_row_chunks(std::size_t n_rows, std::size_t parallel_threshold, F&& f) {
  using R = std::invoke_result_t<F&, std::size_t, std::size_t>;
  const std::size_t n_chunks = chunk_count(n_rows);
  auto run_chunk = [&](std::size_t k) {
    const std::size_t begin = k * kChunkRows;
    const std::size_t end = begin + kChunkRows < n_rows ? begin + kChunkRows : n_rows;
    return f(begin, end);
  };
  // Chunks go to tasks in runs of at least kMinChunksPerTask (grain 2k - 1:
  // a range is halved only while both halves keep k chunks).
  auto drive = [&](const FirstFailure* first, auto&& body) {
    if (n_rows < parallel_threshold) {
      for (std::size_t k = 0; k < n_chunks && !(first && first->failed()); ++k) body(k);
    } else {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_chunks, 2 * kMinChunksPerTask - 1),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t k = r.begin(); k != r.end(); ++k) {
                            if (first && first->skip(k)) return;
                            body(k);
                          }
                        },
                        tbb::simple_partitioner());
    }
  };
  if constexpr (std::is_void_v<R>) {
    drive(nullptr, run_chunk);
  } else if constexpr (!detail::result_value<R>::fallible) {
    std::vector<std::optional<R>> slots(n_chunks);
    drive(nullptr, [&](std::size_t k) { slots[k].emplace(run_chunk(k)); });
    std::vector<R> out;
    out.reserve(n_chunks);
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
  } else if constexpr (std::is_void_v<typename detail::result_value<R>::type>) {
    FirstFailure first;
    drive(&first, [&](std::size_t k) {
      R res = run_chunk(k);
      if (!res.ok()) first.store(k, std::move(res).error());
    });
    return first.status();
  } else {
    using T = typename detail::result_value<R>::type;
    FirstFailure first;
    std::vector<std::optional<T>> slots(n_chunks);
    drive(&first, [&](std::size_t k) {
      R res = run_chunk(k);
      if (res.ok()) {
        slots[k].emplace(std::move(res).value());
      } else {
        first.store(k, std::move(res).error());
      }
    });
    return detail::collect(slots, first);
  }
}

/// Zeroed scratch buffers shared by the tasks of one pass: a buffer is handed
/// back zeroed after use, so it can serve another block or chunk without a
/// fresh allocation. A buffer left dirty by a failed pass is simply not
/// handed back. `make` returns Result<Scratch>.
template <class Scratch, class Make>
class ScratchPool {
 public:
  explicit ScratchPool(Make make) : make_(std::move(make)) {}

  Result<Scratch*> acquire() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        Scratch* s = free_.back();
        free_.pop_back();
        return s;
      }
    }
    auto made = make_();
    if (!made.ok()) return std::move(made).error();
    auto holder = std::make_unique<Scratch>(std::move(made).value());
    Scratch* raw = holder.get();
    std::lock_guard<std::mutex> lock(mu_);
    owned_.push_back(std::move(holder));
    return raw;
  }

  void release(Scratch* s) {
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(s);
  }

 private:
  Make make_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Scratch>> owned_;
  std::vector<Scratch*> free_;
};

/// Ordered fold of the fixed 8192-row chunks of [0, n_rows) with bounded
/// scratch. Every chunk is accumulated from zero into its own scratch from
/// `pool`, in parallel: accumulate(scratch, begin, end). The chunk scratches
/// are folded into the caller's accumulator strictly in chunk order on one
/// thread at a time: fold(scratch), which must leave the scratch zeroed
/// again. Floating sums are therefore the same for any number of threads:
///
///     acc = ((acc + chunk0) + chunk1) + chunk2 ...
///
/// The fold runs as a pipeline: at most about one chunk per thread is in
/// flight and each scratch goes back to the pool after its fold, so memory
/// does not grow with the row count. The error of the first failing chunk is
/// returned and no new chunk starts after it.
template <class Pool, class Accumulate, class Fold>
Status ordered_chunk_fold(std::size_t n_rows, Pool& pool, Accumulate&& accumulate, Fold&& fold) {
  using Scratch = std::remove_pointer_t<typename decltype(pool.acquire())::value_type>;
  const std::size_t n_chunks = chunk_count(n_rows);
  if (n_chunks == 0) return {};
  const std::size_t tokens = std::min<std::size_t>(n_chunks, std::max<std::size_t>(2, pool_width()));

  // Errors reach the last stage in chunk order, so the first stored is the
  // first failing chunk's.
  FirstFailure first;
  std::size_t next = 0;

  struct Token {
    std::size_t chunk = 0;
    Scratch* scratch = nullptr;
    std::optional<NrError> err;
  };

  tbb::parallel_pipeline(
      tokens,
      tbb::make_filter<void, std::size_t>(tbb::filter_mode::serial_in_order,
                                          [&](tbb::flow_control& fc) -> std::size_t {
                                            if (next >= n_chunks || first.failed()) {
                                              fc.stop();
                                              return 0;
                                            }
                                            return next++;
                                          }) &
          tbb::make_filter<std::size_t, Token>(tbb::filter_mode::parallel,
                                               [&](std::size_t k) -> Token {
                                                 Token t;
                                                 t.chunk = k;
                                                 if (first.failed()) return t;
                                                 auto s = pool.acquire();
                                                 if (!s.ok()) {
                                                   t.err.emplace(std::move(s).error());
                                                   return t;
                                                 }
                                                 t.scratch = *s;
                                                 const std::size_t begin = k * kChunkRows;
                                                 const std::size_t end = std::min(n_rows, begin + kChunkRows);
                                                 Status st = accumulate(*t.scratch, begin, end);
                                                 if (!st.ok()) t.err.emplace(std::move(st).error());
                                                 return t;
                                               }) &
          tbb::make_filter<Token, void>(tbb::filter_mode::serial_in_order, [&](Token t) {
            if (t.err) {
              first.store(t.chunk, std::move(*t.err));
              return;
            }
            if (t.scratch == nullptr || first.failed()) return;
            Status st = fold(*t.scratch);
            if (!st.ok()) {
              first.store(t.chunk, std::move(st).error());
              return;
            }
            pool.release(t.scratch);
          }));

  return first.status();
}

}  // namespace norva::util

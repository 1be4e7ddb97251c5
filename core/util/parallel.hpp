#pragma once
// Deterministic parallel building blocks on the calling thread's oneTBB pool.
//
// * parallel_map: results in index order; the first error stored in a
//   lock-guarded slot wins and no new item starts after it (so with several
//   failing items the reported one is the first stored, not necessarily the
//   lowest index).
// * map_row_chunks: rows cut into fixed 8192-row chunks whose layout depends
//   only on the row count; each chunk yields one value, collected in chunk
//   order, so a caller that combines them left to right gets the same result
//   for any number of threads.

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/error/error.hpp"

namespace norva::util {

inline constexpr std::size_t kChunkRows = 8192;
/// A parallel task covers at least this many chunks: ranges are halved only
/// while both halves keep at least 8 chunks, so fewer than 16 run as one task.
inline constexpr std::size_t kMinChunksPerTask = 8;

inline std::size_t chunk_count(std::size_t n_rows) { return (n_rows + kChunkRows - 1) / kChunkRows; }

/// Keeps the first stored error of a parallel run and tells workers to stop.
class FirstError {
 public:
  void store(NrError e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!err_) {
      err_.emplace(std::move(e));
      stop_.store(true, std::memory_order_release);
    }
  }
  bool stopped() const { return stop_.load(std::memory_order_acquire); }
  std::optional<NrError> take() { return std::move(err_); }

 private:
  std::mutex mu_;
  std::optional<NrError> err_;
  std::atomic<bool> stop_{false};
};

namespace detail {
template <class R>
struct result_value;
template <class T>
struct result_value<Result<T>> {
  using type = T;
};
}  // namespace detail

/// Runs f(i) for i in [0, n) in parallel; f returns Result<T> (or Status).
/// Returns the values in index order, or the first stored error.
template <class F>
auto parallel_map(std::size_t n, F&& f) {
  using R = std::invoke_result_t<F&, std::size_t>;
  using T = typename detail::result_value<R>::type;
  FirstError first;
  if constexpr (std::is_void_v<T>) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        if (first.stopped()) return;
        R res = f(i);
        if (!res.ok()) first.store(std::move(res).error());
      }
    });
    if (auto e = first.take()) return Status(std::move(*e));
    return Status();
  } else {
    std::vector<std::optional<T>> slots(n);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        if (first.stopped()) return;
        R res = f(i);
        if (res.ok()) {
          slots[i].emplace(std::move(res).value());
        } else {
          first.store(std::move(res).error());
        }
      }
    });
    using Out = Result<std::vector<T>>;
    if (auto e = first.take()) return Out(std::move(*e));
    std::vector<T> out;
    out.reserve(n);
    for (auto& s : slots) out.push_back(std::move(*s));
    return Out(std::move(out));
  }
}

/// Runs f(begin, end) over every 8192-row chunk of [0, n_rows) and returns the
/// per-chunk values in chunk order. Below `parallel_threshold` rows the chunks
/// run on the calling thread; the values are the same either way.
/// f returns Result<T> (or Status for fills that only write disjoint rows).
template <class F>
auto map_row_chunks(std::size_t n_rows, std::size_t parallel_threshold, F&& f) {
  using R = std::invoke_result_t<F&, std::size_t, std::size_t>;
  using T = typename detail::result_value<R>::type;
  const std::size_t n_chunks = chunk_count(n_rows);
  auto run_chunk = [&](std::size_t k) {
    const std::size_t begin = k * kChunkRows;
    const std::size_t end = begin + kChunkRows < n_rows ? begin + kChunkRows : n_rows;
    return f(begin, end);
  };
  FirstError first;
  auto drive = [&](auto&& body) {
    if (n_rows < parallel_threshold) {
      for (std::size_t k = 0; k < n_chunks && !first.stopped(); ++k) body(k);
    } else {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_chunks, 2 * kMinChunksPerTask - 1),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t k = r.begin(); k != r.end(); ++k) {
                            if (first.stopped()) return;
                            body(k);
                          }
                        },
                        tbb::simple_partitioner());
    }
  };
  if constexpr (std::is_void_v<T>) {
    drive([&](std::size_t k) {
      R res = run_chunk(k);
      if (!res.ok()) first.store(std::move(res).error());
    });
    if (auto e = first.take()) return Status(std::move(*e));
    return Status();
  } else {
    std::vector<std::optional<T>> slots(n_chunks);
    drive([&](std::size_t k) {
      R res = run_chunk(k);
      if (res.ok()) {
        slots[k].emplace(std::move(res).value());
      } else {
        first.store(std::move(res).error());
      }
    });
    using Out = Result<std::vector<T>>;
    if (auto e = first.take()) return Out(std::move(*e));
    std::vector<T> out;
    out.reserve(n_chunks);
    for (auto& s : slots) out.push_back(std::move(*s));
    return Out(std::move(out));
  }
}

}  // namespace norva::util

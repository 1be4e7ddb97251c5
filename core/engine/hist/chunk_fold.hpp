#pragma once
// Ordered fold of fixed 8192-row chunks with bounded scratch.
//
// Long row lists are cut into chunks whose layout depends only on the row
// count. Every chunk is accumulated from zero into its own scratch, in
// parallel; the chunk scratches are then folded into one accumulator strictly
// in chunk order on one thread at a time. Floating sums are therefore the same
// for any number of worker threads:
//
//     acc = ((acc + chunk0) + chunk1) + chunk2 ...
//
// Unlike collecting every chunk result first, the fold runs as a pipeline:
// at most `tokens` chunks are in flight and each scratch goes back to its
// pool after its fold, so memory does not grow with the row count.

#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error/error.hpp"
#include "core/util/parallel.hpp"

namespace norva::engine::hist::detail {

/// Zeroed scratch buffers shared by the tasks of one build: a buffer is
/// handed back zeroed after use, so it can serve another block or chunk
/// without a fresh allocation. A buffer left dirty by a failed pass is simply
/// not handed back.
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

/// Runs accumulate(scratch, begin, end) on every chunk of [0, n_rows) in
/// parallel, each on a zeroed scratch from `pool`, and fold(scratch) on each
/// chunk in chunk order. `fold` must leave the scratch zeroed again. The
/// first stored error is returned and no new chunk starts after it.
template <class Pool, class Accumulate, class Fold>
Status ordered_chunk_fold(std::size_t n_rows, Pool& pool, Accumulate&& accumulate, Fold&& fold) {
  using Scratch = std::remove_pointer_t<typename decltype(pool.acquire())::value_type>;
  const std::size_t n_chunks = util::chunk_count(n_rows);
  if (n_chunks == 0) return {};
  const int width = tbb::this_task_arena::max_concurrency();
  const std::size_t tokens = std::min<std::size_t>(n_chunks, static_cast<std::size_t>(std::max(2, width)));

  util::FirstError first;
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
                                            if (next >= n_chunks || first.stopped()) {
                                              fc.stop();
                                              return 0;
                                            }
                                            return next++;
                                          }) &
          tbb::make_filter<std::size_t, Token>(tbb::filter_mode::parallel,
                                               [&](std::size_t k) -> Token {
                                                 Token t;
                                                 t.chunk = k;
                                                 if (first.stopped()) return t;
                                                 auto s = pool.acquire();
                                                 if (!s.ok()) {
                                                   t.err.emplace(std::move(s).error());
                                                   return t;
                                                 }
                                                 t.scratch = *s;
                                                 const std::size_t begin = k * util::kChunkRows;
                                                 const std::size_t end = std::min(n_rows, begin + util::kChunkRows);
                                                 Status st = accumulate(*t.scratch, begin, end);
                                                 if (!st.ok()) t.err.emplace(std::move(st).error());
                                                 return t;
                                               }) &
          tbb::make_filter<Token, void>(tbb::filter_mode::serial_in_order, [&](Token t) {
            if (t.err) {
              first.store(std::move(*t.err));
              return;
            }
            if (t.scratch == nullptr || first.stopped()) return;
            Status st = fold(*t.scratch);
            if (!st.ok()) {
              first.store(std::move(st).error());
              return;
            }
            pool.release(t.scratch);
          }));

  if (auto e = first.take()) return std::move(*e);
  return {};
}

}  // namespace norva::engine::hist::detail

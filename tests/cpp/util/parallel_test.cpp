/*
 * Checks the ordering guarantees of the parallel helpers under TBB arenas of several widths.
 * parallel_map returns results in index order, and both it and for_each_index report the error of
 * the lowest failing index. map_row_chunks splits rows into fixed chunks whose layout depends only
 * on the row count, so chunked floating-point sums come out identical for any thread count.
 */
#include "core/util/parallel.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "tests/cpp/support/matchers.hpp"

namespace norva::util {
namespace {

TEST(ParallelMap, KeepsIndexOrderAndStopsOnError) {
  // Results land at their item index, not in completion order.
  auto ok = parallel_map(100, [](std::size_t i) -> Result<std::size_t> { return i * i; });
  ASSERT_TRUE(IsOk(ok));
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ((*ok)[i], i * i);

  auto bad = parallel_map(100, [](std::size_t i) -> Result<int> {
    // Fifty items fail with the same message, and the call fails as a whole.
    if (i >= 50) return NrError::invalid_input("item failed");
    return 1;
  });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "item failed");

  // A Status-returning item yields a Status rather than a vector.
  auto status = parallel_map(10, [](std::size_t) -> Status { return {}; });
  EXPECT_TRUE(IsOk(status));
}

// Several failing items: the lowest failing index is reported for every pool
// width and work split, and no item above a known failure starts.
TEST(ForEachIndex, ReportsTheLowestFailingIndex) {
  for (const int threads : {1, 2, 4, 8}) {
    for (const bool parallel : {false, true}) {
      // The arena caps how many threads run the work inside execute.
      tbb::task_arena arena(threads);
      arena.execute([&] {
        // The counters are atomic because items may run concurrently; each one counts how often
        // its index ran.
        std::vector<std::atomic<int>> ran(200);
        const Status st = for_each_index(
            200,
            [&](std::size_t i) -> Status {
              ran[i].fetch_add(1);
              // Indices 36, 73, 110, 147 and 184 fail, and the report must be 36 whichever failure
              // happens first in time.
              if (i % 37 == 36) return NrError::invalid_input(std::to_string(i));
              return {};
            },
            parallel);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), "36") << threads << " threads";
        for (std::size_t i = 0; i <= 36; ++i) EXPECT_EQ(ran[i].load(), 1) << i;
        if (!parallel) {
          // Run sequentially, nothing after the first failure starts; in parallel, later items may
          // already have run.
          for (std::size_t i = 37; i < 200; ++i) EXPECT_EQ(ran[i].load(), 0) << i;
        }

        // 60 is reported rather than 150 even if 150 fails earlier in time.
        auto mapped = parallel_map(200, [&](std::size_t i) -> Result<int> {
          if (i == 150 || i == 60) return NrError::invalid_input(std::to_string(i));
          return 0;
        });
        ASSERT_FALSE(mapped.ok());
        EXPECT_EQ(mapped.error().message(), "60");

        std::vector<int> filled(50, 0);
        // The void form returns nothing and must still fill every slot.
        for_each_index(filled.size(), [&](std::size_t i) { filled[i] = static_cast<int>(i); }, parallel);
        for (std::size_t i = 0; i < filled.size(); ++i) EXPECT_EQ(filled[i], static_cast<int>(i));
      });
    }
  }
}

// Sum of per-chunk float sums in chunk order: identical for any pool width.
double chunked_sum(const std::vector<float>& x, int threads) {
  tbb::task_arena arena(threads);
  double total = 0.0;
  arena.execute([&] {
    auto parts = map_row_chunks(x.size(), 8192, [&](std::size_t b, std::size_t e) -> Result<double> {
      double s = 0.0;
      for (std::size_t i = b; i < e; ++i) s += x[i];
      return s;
    });
    // The partial sums are added in chunk order on one thread, so the total depends only on how
    // the rows are cut into chunks.
    for (double p : *parts) total += p;
  });
  return total;
}

TEST(MapRowChunks, InfallibleAndFallibleForms) {
  tbb::task_arena arena(4);
  arena.execute([] {
    // Twenty full chunks plus five rows make 21 chunks, the last one short.
    const std::size_t n = 20 * kChunkRows + 5;
    const std::vector<std::size_t> begins =
        map_row_chunks(n, 0, [](std::size_t b, std::size_t) -> std::size_t { return b; });
    ASSERT_EQ(begins.size(), 21u);
    for (std::size_t k = 0; k < begins.size(); ++k) EXPECT_EQ(begins[k], k * kChunkRows);

    std::vector<std::uint8_t> touched(n, 0);
    map_row_chunks(n, 0, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) touched[i] += 1;
    });
    // Every row is visited by exactly one chunk.
    EXPECT_EQ(std::count(touched.begin(), touched.end(), 1), static_cast<std::ptrdiff_t>(n));

    // Chunks 3 and 17 fail: chunk 3's error comes back, in parallel or not.
    for (const std::size_t threshold : {std::size_t{0}, n + 1}) {
      const Status st = map_row_chunks(n, threshold, [](std::size_t b, std::size_t) -> Status {
        const std::size_t k = b / kChunkRows;
        if (k == 3 || k == 17) return NrError::internal(std::to_string(k));
        return {};
      });
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), "3");
    }
  });
}

TEST(MapRowChunks, LayoutDependsOnlyOnRowCount) {
  std::vector<float> x(300001);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(static_cast<double>(i)) * 1e3);
  // Exact equality is expected because the chunk layout, and with it the order of additions, does
  // not change with the pool width.
  const double one = chunked_sum(x, 1);
  EXPECT_EQ(one, chunked_sum(x, 4));
  EXPECT_EQ(one, chunked_sum(x, 16));
  // Counts round up: 8192 rows fit one chunk, and one more row opens a second.
  EXPECT_EQ(chunk_count(0), 0u);
  EXPECT_EQ(chunk_count(8192), 1u);
  EXPECT_EQ(chunk_count(8193), 2u);
}

}  // namespace
}  // namespace norva::util

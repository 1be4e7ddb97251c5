#include "core/util/parallel.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <vector>

namespace norva::util {
namespace {

TEST(ParallelMap, KeepsIndexOrderAndStopsOnError) {
  auto ok = parallel_map(100, [](std::size_t i) -> Result<std::size_t> { return i * i; });
  ASSERT_TRUE(ok.ok());
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ((*ok)[i], i * i);

  auto bad = parallel_map(100, [](std::size_t i) -> Result<int> {
    if (i >= 50) return NrError::invalid_input("item failed");
    return 1;
  });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "item failed");

  auto status = parallel_map(10, [](std::size_t) -> Status { return {}; });
  EXPECT_TRUE(status.ok());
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
    for (double p : *parts) total += p;
  });
  return total;
}

TEST(MapRowChunks, LayoutDependsOnlyOnRowCount) {
  std::vector<float> x(300001);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(static_cast<double>(i)) * 1e3);
  const double one = chunked_sum(x, 1);
  EXPECT_EQ(one, chunked_sum(x, 4));
  EXPECT_EQ(one, chunked_sum(x, 16));
  EXPECT_EQ(chunk_count(0), 0u);
  EXPECT_EQ(chunk_count(8192), 1u);
  EXPECT_EQ(chunk_count(8193), 2u);
}

}  // namespace
}  // namespace norva::util

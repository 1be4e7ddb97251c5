#include "core/cat/leakage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/util/mix.hpp"
#include "tests/cpp/cat/cat_test_util.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::cat {
namespace {

using namespace test;

// Rows are dealt and ordered by these hashes; they are part of the contract
// (a refit with the same seed must reproduce a persisted model's columns).
std::uint64_t row_key(std::size_t i, std::uint64_t seed, std::uint64_t perm) {
  return util::splitmix64((i * 0x94d049bb133111ebull) ^ seed ^ 0xbcb9652190787c9dull ^ (perm * 0x9e3779b97f4a7c15ull));
}

struct Data {
  std::vector<std::string> labels;
  std::vector<CatRowTerm> terms;

  std::vector<std::string_view> views() const { return {labels.begin(), labels.end()}; }
  std::vector<std::uint32_t> ids() const {
    auto r = intern_levels(views());
    return r->ids;
  }
  std::size_t n_levels() const { return intern_levels(views())->labels.size(); }
};

// Mean channel without exposures: terms (w * y, w).
Data mean_data(std::vector<std::string> labels, const Floats& y, const Floats& w = {}) {
  Data d{std::move(labels), {}};
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double wi = w.empty() ? 1.0 : w[i];
    d.terms.push_back({wi * y[i], wi});
  }
  return d;
}

// Naive reference: the encoding of a row of `level` from the rows in `from`,
// shrunk with Fixed m toward the pooled mean of those rows.
double naive_encoding(const Data& d, const std::vector<std::size_t>& from, const std::string& level, double m) {
  double all_wy = 0.0, all_w = 0.0, lvl_wy = 0.0, lvl_w = 0.0;
  for (std::size_t j : from) {
    if (!(d.terms[j].w > 0.0)) continue;
    all_wy += d.terms[j].wy;
    all_w += d.terms[j].w;
    if (d.labels[j] == level) {
      lvl_wy += d.terms[j].wy;
      lvl_w += d.terms[j].w;
    }
  }
  const double prior = all_w > 0.0 ? all_wy / all_w : 0.0;
  if (!(lvl_w > 0.0)) return prior;
  return (lvl_wy + prior * m) / (lvl_w + m);
}

void expect_near_all(const Floats& got, const std::vector<double>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], 1e-5 * std::max(1.0, std::fabs(want[i]))) << what << " row " << i;
  }
}

Data random_data(std::mt19937_64& rng, std::size_t n) {
  Data d;
  std::uniform_real_distribution<float> y(0.0f, 10.0f);
  std::uniform_real_distribution<float> w(0.1f, 3.0f);
  for (std::size_t i = 0; i < n; ++i) {
    d.labels.push_back(std::string(1, static_cast<char>('a' + rng() % 5)));
    const double wi = i % 7 == 3 ? 0.0 : w(rng);
    d.terms.push_back({wi * y(rng), wi});
  }
  return d;
}

TEST(LeaveOneOut, HandComputedFixture) {
  // Level a: rows 1 and 3; level b: one row of 10.
  const Data d = mean_data({"a", "a", "b"}, {1.0f, 3.0f, 10.0f});
  struct Case {
    float m;
    Floats want;
  };
  // m = 0: a's two rows swap; b's single row takes the prior of the others.
  // m = 1: row 0 sees a = {3}, prior (3 + 10) / 2; row 1 sees a = {1}, prior 5.5.
  const Case cases[] = {{0.0f, {3.0f, 1.0f, 2.0f}}, {1.0f, {4.75f, 3.25f, 2.0f}}};
  for (const Case& c : cases) {
    auto r = loo_training_encodings(d.views(), d.terms, Smooth::fixed(c.m));
    ASSERT_TRUE(IsOk(r));
    EXPECT_EQ(*r, c.want) << c.m;
  }
  // One level only: each row's prior is the mean of the level's other rows.
  const Data one = mean_data({"a", "a", "a"}, {1.0f, 2.0f, 6.0f});
  auto r = loo_training_encodings(one.views(), one.terms, Smooth::fixed(3.0f));
  ASSERT_TRUE(IsOk(r));
  EXPECT_EQ(*r, (Floats{4.0f, 3.5f, 1.5f}));
}

// Each scheme against the naive rule on random data with Fixed strengths.
TEST(LeakageSchemes, MatchNaiveReference) {
  std::mt19937_64 rng(3);
  for (int trial = 0; trial < 6; ++trial) {
    const Data d = random_data(rng, 40 + trial);
    const std::size_t n = d.terms.size();
    const std::uint64_t seed = rng();
    for (float m : {0.0f, 2.0f}) {
      std::vector<double> loo(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::size_t> others;
        for (std::size_t j = 0; j < n; ++j) {
          if (j != i) others.push_back(j);
        }
        loo[i] = naive_encoding(d, others, d.labels[i], m);
      }
      auto got_loo = loo_training_encodings(d.views(), d.terms, Smooth::fixed(m));
      ASSERT_TRUE(IsOk(got_loo));
      expect_near_all(*got_loo, loo, "loo");

      const std::uint32_t k = 3;
      std::vector<double> kfold(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::size_t> others;
        for (std::size_t j = 0; j < n; ++j) {
          if (row_key(j, seed, 0) % k != row_key(i, seed, 0) % k) others.push_back(j);
        }
        kfold[i] = naive_encoding(d, others, d.labels[i], m);
      }
      auto got_kfold = kfold_training_encodings(d.ids(), d.n_levels(), d.terms, Smooth::fixed(m), seed, k);
      ASSERT_TRUE(IsOk(got_kfold));
      expect_near_all(*got_kfold, kfold, "kfold");

      const std::uint32_t n_perms = 3;
      std::vector<double> ordered(n, 0.0);
      for (std::uint32_t p = 0; p < n_perms; ++p) {
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return row_key(a, seed, p) < row_key(b, seed, p); });
        std::vector<std::size_t> before;
        for (std::size_t i : order) {
          ordered[i] += naive_encoding(d, before, d.labels[i], m) / n_perms;
          before.push_back(i);
        }
      }
      auto got_ordered = ordered_training_encodings(d.views(), d.terms, Smooth::fixed(m), seed, n_perms);
      ASSERT_TRUE(IsOk(got_ordered));
      expect_near_all(*got_ordered, ordered, "ordered");
    }
  }
}

TEST(Ordered, FirstRowOfTheOrderGetsZero) {
  const Data d = mean_data({"a", "b", "a", "c", "b"}, {1.0f, 2.0f, 3.0f, 4.0f, 5.0f});
  auto r = ordered_training_encodings(d.views(), d.terms, Smooth::automatic(), 99, 1);
  ASSERT_TRUE(IsOk(r));
  std::size_t first = 0;
  for (std::size_t i = 1; i < 5; ++i) {
    if (row_key(i, 99, 0) < row_key(first, 99, 0)) first = i;
  }
  for (std::size_t i = 0; i < 5; ++i) {
    if (i == first) {
      EXPECT_EQ((*r)[i], 0.0f);
    } else {
      EXPECT_GT((*r)[i], 0.0f);
    }
  }
}

// With k far above the row count every row sits alone in its fold, so KFold
// encodes each row from all others, as LeaveOneOut does; their Auto strengths
// come from the batch rule and from the prior index respectively.
TEST(LeakageSchemes, LoneFoldsMatchLeaveOneOutUnderAuto) {
  std::mt19937_64 rng(5);
  for (int trial = 0; trial < 5; ++trial) {
    Data d;
    for (std::size_t i = 0; i < 60; ++i) {
      const int l = static_cast<int>(rng() % 6);
      d.labels.push_back(std::string(1, static_cast<char>('a' + l)));
      const double y = l * (trial + 1.0) + std::uniform_real_distribution<double>(0.0, 2.0)(rng);
      d.terms.push_back({y, 1.0});
    }
    auto loo = loo_training_encodings(d.views(), d.terms, Smooth::automatic());
    auto kfold = kfold_training_encodings(d.ids(), d.n_levels(), d.terms, Smooth::automatic(), 17, 4294967291u);
    ASSERT_TRUE(IsOk(loo));
    ASSERT_TRUE(IsOk(kfold));
    for (std::size_t i = 0; i < 60; ++i) EXPECT_NEAR((*kfold)[i], (*loo)[i], 1e-4) << i;
  }
}

// A zero-weight row never feeds a statistic: changing its label and target
// leaves every other row's encoding bit for bit unchanged, and its own
// encoding stays finite.
TEST(LeakageSchemes, ZeroWeightRowFeedsNothing) {
  std::mt19937_64 rng(11);
  const Data base = random_data(rng, 30);
  Data moved = base;
  moved.labels[5] = "fresh";
  Data zero = base;
  zero.terms[5] = {0.0, 0.0};
  moved.terms[5] = {0.0, 0.0};
  using Scheme = std::function<Result<Floats>(const Data&)>;
  const std::pair<const char*, Scheme> schemes[] = {
      {"loo", [](const Data& d) { return loo_training_encodings(d.views(), d.terms, Smooth::automatic()); }},
      {"kfold",
       [](const Data& d) {
         return kfold_training_encodings(d.ids(), d.n_levels(), d.terms, Smooth::automatic(), 4, 3);
       }},
      {"ordered",
       [](const Data& d) { return ordered_training_encodings(d.views(), d.terms, Smooth::automatic(), 4, 2); }},
  };
  for (const auto& [name, run] : schemes) {
    auto a = run(zero);
    auto b = run(moved);
    ASSERT_TRUE(a.ok() && b.ok()) << name;
    for (std::size_t i = 0; i < a->size(); ++i) {
      EXPECT_TRUE(std::isfinite((*a)[i])) << name;
      if (i != 5) {
        EXPECT_EQ((*a)[i], (*b)[i]) << name << " row " << i;
      }
    }
  }
  // Leave-one-out: the row gets the encoding of its level from the other rows.
  const Data small = mean_data({"a", "a", "b", "a"}, {1.0f, 3.0f, 10.0f, 100.0f}, {1.0f, 1.0f, 1.0f, 0.0f});
  auto r = loo_training_encodings(small.views(), small.terms, Smooth::fixed(0.0f));
  ASSERT_TRUE(IsOk(r));
  EXPECT_EQ(*r, (Floats{3.0f, 1.0f, 2.0f, 2.0f}));
}

TEST(LeakageSchemes, SeedDecidesOrdersAndFolds) {
  std::mt19937_64 rng(23);
  const Data d = random_data(rng, 50);
  auto o1 = ordered_training_encodings(d.views(), d.terms, Smooth::automatic(), 1, 2);
  auto o2 = ordered_training_encodings(d.views(), d.terms, Smooth::automatic(), 1, 2);
  auto o3 = ordered_training_encodings(d.views(), d.terms, Smooth::automatic(), 2, 2);
  auto k1 = kfold_training_encodings(d.ids(), d.n_levels(), d.terms, Smooth::automatic(), 1, 4);
  auto k2 = kfold_training_encodings(d.ids(), d.n_levels(), d.terms, Smooth::automatic(), 1, 4);
  auto k3 = kfold_training_encodings(d.ids(), d.n_levels(), d.terms, Smooth::automatic(), 2, 4);
  ASSERT_TRUE(IsOk(o1));
  ASSERT_TRUE(IsOk(o2));
  ASSERT_TRUE(IsOk(o3));
  ASSERT_TRUE(IsOk(k1));
  ASSERT_TRUE(IsOk(k2));
  ASSERT_TRUE(IsOk(k3));
  EXPECT_EQ(*o1, *o2);
  EXPECT_NE(*o1, *o3);
  EXPECT_EQ(*k1, *k2);
  EXPECT_NE(*k1, *k3);
}

TEST(LeakageSchemes, SettingErrors) {
  const Data d = mean_data({"a"}, {1.0f});
  auto o = ordered_training_encodings(d.views(), d.terms, Smooth::fixed(0.0f), 0, 0);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().kind(), ErrorKind::InvalidConfig);
  EXPECT_EQ(o.error().message(), "Ordered target statistics require n_perms > 0");
  auto k = kfold_training_encodings(d.ids(), 1, d.terms, Smooth::fixed(0.0f), 0, 1);
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().kind(), ErrorKind::InvalidConfig);
  EXPECT_EQ(k.error().message(), "KFold target statistics require k >= 2");
  // A level id beyond the level count is an internal fault.
  auto escaped = kfold_training_encodings(std::vector<std::uint32_t>{1}, 1, d.terms, Smooth::fixed(0.0f), 0, 2);
  ASSERT_FALSE(escaped.ok());
  EXPECT_EQ(escaped.error().kind(), ErrorKind::Internal);
}

}  // namespace
}  // namespace norva::cat

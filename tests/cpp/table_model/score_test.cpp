/*
 * Tests scoring for TableModel and MultiClassTableModel. Raw scores on random fixtures are checked
 * against naive_score at several arena widths, along with reuse and refusal of precomputed
 * CellMaps and per-row offsets. It also covers the link functions at their clamps and on NaN, and
 * the multiclass raw layout and softmax. Expected values use EXPECT_EQ, so every path must round
 * exactly as the reference does.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <limits>

#include "tests/cpp/table_model/table_fixture.hpp"

namespace norva::table_model {
namespace {

using namespace testing;

const float kInf = std::numeric_limits<float>::infinity();

TEST(TableModelScore, RawScoresOffsetsAndCellMaps) {
  FixtureOptions o;
  o.seed = 9;
  o.n_rows = 2000;
  const Fixture f = random_fixture(o);
  std::vector<float> expected(o.n_rows);
  for (std::size_t r = 0; r < o.n_rows; ++r) {
    // Adding +0.0f turns a -0.0f reference into +0.0f, since -0 + +0 is +0 under round-to-nearest;
    // this matches the scorer, which returns +0.0 for a -0.0 score when there is no offset.
    expected[r] = static_cast<float>(naive_score(f.model.bank, naive_cells(f.model, f.matrix, r))) + 0.0f;
  }
  std::vector<std::vector<float>> by_width;
  // Widths 1, 2 and 8 must all give the reference's exact bits.
  for (int width : {1, 2, 8}) {
    tbb::task_arena arena(width);
    arena.execute([&] { by_width.push_back(*f.model.score_raw_with(f.matrix, std::nullopt, nullptr)); });
  }
  EXPECT_EQ(by_width[0], expected);
  EXPECT_EQ(by_width[1], expected);
  EXPECT_EQ(by_width[2], expected);

  // Maps built for another model object with the same grids are accepted.
  const TableModel twin = f.model;
  // The maps carry copies of the grids, merged grids, provenance and categorical encoders, which
  // score_raw_with compares against the model's own.
  const scoring::CellMaps maps = *twin.cell_maps();
  EXPECT_EQ(*f.model.score_raw_with(f.matrix, std::nullopt, &maps), expected);
  // A one-border change in any copied list refuses them.
  auto refused = [&](const scoring::CellMaps& other) {
    const auto r = f.model.score_raw_with(f.matrix, std::nullopt, &other);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), "cell maps were built for different grids, provenance, or categorical encoders");
  };
  // Each edit starts from a fresh copy, so exactly one field differs from the model's.
  scoring::CellMaps moved = maps;
  moved.merged_grids[0].borders.push_back(100.0f);
  refused(moved);
  moved = maps;
  moved.grids[0].borders[0] = 0.5f;
  refused(moved);
  moved = maps;
  moved.provenance[0].raw = FeatureId{1};
  refused(moved);
  moved = maps;
  moved.cat_encoders[0].base = 0.5f;
  refused(moved);

  std::vector<float> offset(o.n_rows);
  // Offsets cycle 0, 0.25, 0.5, 0.75, 1.0, all exact in float.
  for (std::size_t r = 0; r < o.n_rows; ++r) offset[r] = 0.25f * static_cast<float>(r % 5);
  const std::vector<float> with_offset = *f.model.score_raw_with(f.matrix, offset, nullptr);
  // The offset is added to the float score, so the result equals expected + offset in float
  // exactly.
  for (std::size_t r = 0; r < o.n_rows; ++r) ASSERT_EQ(with_offset[r], expected[r] + offset[r]);
  std::vector<float> short_offset(3);
  EXPECT_EQ(f.model.score_raw_with(f.matrix, short_offset, nullptr).error().message(), "offset len 3 != n_rows 2000");
  data::BinnedMatrix other = f.matrix;
  // Shifting one border of grid 0 by 0.5 is enough to refuse the matrix.
  other.grids[0].borders[0] += 0.5f;
  EXPECT_EQ(f.model.score_raw_with(other, std::nullopt, nullptr).error().message(),
            "matrix grids do not match tables model grids");
}

/// A model with no effects whose every row scores f0, over the hand model's grids.
TableModel constant_model(double f0, loss::Link link) {
  TableModel m = hand_model();
  // With tables and factored effects cleared, every row scores f0, and predict shows only the
  // link.
  m.bank.tables.clear();
  m.bank.factored.clear();
  m.bank.f0 = f0;
  m.link = link;
  return m;
}

TEST(TableModelScore, LinksAtTheirEdges) {
  const data::BinnedMatrix x = hand_matrix(hand_model(), {{1, 1, 0, 0}});
  auto predict = [&](double f0, loss::Link link) {
    return (*constant_model(f0, link).predict_binned_with(x, std::nullopt, nullptr))[0];
  };
  // Raw scores are clamped to [-30, 30] before exp: f0 = 40 gives exp(30), -40 gives exp(-30), and
  // 0.5 is left as it is.
  EXPECT_EQ(predict(40.0, loss::Link::Log), std::exp(30.0f));
  EXPECT_EQ(predict(-40.0, loss::Link::Log), std::exp(-30.0f));
  EXPECT_EQ(predict(0.5, loss::Link::Log), std::exp(0.5f));
  // Logit uses the same clamp, so -50 and 50 give exp(-30) / (1 + exp(-30)) and 1 / (1 +
  // exp(-30)): never exactly 0 or 1.
  EXPECT_EQ(predict(-50.0, loss::Link::Logit), std::exp(-30.0f) / (1.0f + std::exp(-30.0f)));
  EXPECT_EQ(predict(50.0, loss::Link::Logit), 1.0f / (1.0f + std::exp(-30.0f)));
  EXPECT_EQ(predict(0.0, loss::Link::Logit), 0.5f);
  EXPECT_EQ(predict(-2.5, loss::Link::Identity), -2.5f);
  for (loss::Link link : {loss::Link::Identity, loss::Link::Log, loss::Link::Logit}) {
    // NaN passes through every link unclamped.
    EXPECT_TRUE(std::isnan(predict(std::nan(""), link)));
  }
  // Without an offset a score of -0.0 comes back as +0.0.
  const float z = (*constant_model(-0.0, loss::Link::Identity).score_raw_with(x, std::nullopt, nullptr))[0];
  EXPECT_FALSE(std::signbit(z));
  // No rows: an empty result.
  const data::BinnedMatrix none = hand_matrix(hand_model(), {});
  EXPECT_TRUE(hand_model().predict_binned_with(none, std::nullopt, nullptr)->empty());
}

MultiClassTableModel classes_with_f0(std::vector<double> f0s) {
  MultiClassTableModel mc;
  for (double f0 : f0s) {
    // One constant Identity class per f0, all labelled "c".
    mc.classes.push_back(constant_model(f0, loss::Link::Identity));
    mc.class_labels.push_back("c");
  }
  return mc;
}

TEST(MultiClassTableModelScore, RawLayoutAndSoftmax) {
  const data::BinnedMatrix x = hand_matrix(hand_model(), {{1, 1, 0, 0}, {2, 2, 1, 1}});
  MultiClassTableModel mc;
  mc.classes = {hand_model(), hand_model()};
  mc.classes[1].bank.f0 = -3.0;
  mc.class_labels = {"a", "b"};
  const std::vector<float> raw = *mc.predict_raw_with(x, std::nullopt);
  const std::vector<float> c0 = *mc.classes[0].score_raw_with(x, std::nullopt, nullptr);
  const std::vector<float> c1 = *mc.classes[1].score_raw_with(x, std::nullopt, nullptr);
  // Raw output is row-major by class: entry r * K + k is class k's score for row r, so with 2
  // classes row 1's class 1 sits at index 3.
  EXPECT_EQ(raw, (std::vector<float>{c0[0], c1[0], c0[1], c1[1]}));
  const std::vector<scoring::CellMaps> maps = *mc.cell_maps();
  EXPECT_EQ(*mc.predict_raw_with(x, maps), raw);
  // Map sets must number one per class; one set for two classes is refused.
  EXPECT_EQ(mc.predict_raw_with(x, std::span(maps).first(1)).error().message(), "1 cell map set(s) for 2 class(es)");

  const std::vector<float> p = *mc.predict_proba_with(x, std::nullopt);
  for (std::size_t r = 0; r < 2; ++r) {
    // The reference softmax subtracts the row maximum before exponentiating.
    const float m = std::max(raw[2 * r], raw[2 * r + 1]);
    const float e0 = std::exp(raw[2 * r] - m);
    const float e1 = std::exp(raw[2 * r + 1] - m);
    EXPECT_EQ(p[2 * r], e0 / (e0 + e1));
    EXPECT_EQ(p[2 * r + 1], e1 / (e0 + e1));
  }

  // Every class is constant, so every row gives the same probabilities.
  auto proba = [&](std::vector<double> f0s) { return *classes_with_f0(f0s).predict_proba_with(x, std::nullopt); };
  // A NaN class makes the sum NaN: the row becomes uniform.
  const std::vector<float> nan_row = proba({1.0, std::nan(""), 3.0});
  for (float v : nan_row) EXPECT_EQ(v, 1.0f / 3.0f);
  // +inf sets the maximum to 0: its exponential is exp(30).
  const std::vector<float> inf_row = proba({0.0, kInf, 1.0});
  const float e0 = std::exp(0.0f), e1 = std::exp(30.0f), e2 = std::exp(1.0f);
  const float sum = e0 + e1 + e2;
  // Only row 0's three entries are compared.
  EXPECT_EQ((std::vector<float>(inf_row.begin(), inf_row.begin() + 3)),
            (std::vector<float>{e0 / sum, e1 / sum, e2 / sum}));
  // All -inf: no finite maximum, every exponential exp(-30).
  const std::vector<float> low = proba({-kInf, -kInf});
  EXPECT_EQ(low[0], 0.5f);
  EXPECT_EQ(low[1], 0.5f);
  // Far apart: the small class clamps at exp(-30) rather than vanishing.
  const std::vector<float> apart = proba({0.0, 100.0});
  // Here 0 - 100 = -100 is clamped to -30, so class 0 keeps exp(-30) / (exp(-30) + 1).
  EXPECT_EQ(apart[0], std::exp(-30.0f) / (std::exp(-30.0f) + 1.0f));

  const data::BinnedMatrix none = hand_matrix(hand_model(), {});
  // No rows gives an empty result for the probabilities too.
  EXPECT_TRUE(mc.predict_proba_with(none, std::nullopt)->empty());
}

}  // namespace
}  // namespace norva::table_model

/*
 * Tests serve-time binning of numeric and categorical columns against a small fitted model.
 * Model::fit trains on 40 rows and keeps the serving grids, the axis provenance and the encoder
 * store. In that model axis 0 is numeric raw 0, and axes 1 and 2 are the two target channels of
 * categorical raw 2. bin_serve_impl receives categorical columns either as label strings or as
 * codes into a label table, with or without precomputed CatServeMaps. Each result is compared with
 * a naive reference that looks up each label's encoding and bins it. Further tests cover the
 * row-count switch to parallel binning, empty inputs, an encoder without levels, and each error
 * with its message.
 */
#include "core/data/bin_serve.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/data/bin.hpp"
#include "core/data/bin_train.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::data {
namespace {

using bin::CatServeMaps;
using bin::ServeCategoricalCodes;
using bin::ServeCategoricalColumn;

// A fitted model over a numeric raw 0 and two channels (mean, count) of the
// categorical raw 2, whose labels r1 and r2 are rare and pooled.
struct Model {
  // One border grid per axis, taken from the serving part of the training result.
  std::vector<BorderGrid> grids;
  // Per axis, the raw feature it comes from and whether it is numeric or a categorical channel.
  std::vector<AxisProvenance> provenance;
  // Encoders for the categorical channels. naive_categorical relies on encoders[k] serving axis
  // k+1.
  cat::CatEncoderStore store;

  // x cycles through 0 to 4 in steps of 0.5, labels cycle through a to d, and y is a fixed mix of
  // row and label. Rows 5 and 17 get singleton labels r1 and r2, below min_data_per_group of 2,
  // which the first test expects to be pooled as rare members.
  static Model fit() {
    std::vector<float> x;
    std::vector<std::string> labels;
    std::vector<float> y;
    const char* names[] = {"a", "b", "c", "d"};
    for (int i = 0; i < 40; ++i) {
      x.push_back(static_cast<float>(i % 9) * 0.5f);
      labels.push_back(names[i % 4]);
      y.push_back(static_cast<float>((i * 7) % 11) + (i % 4));
    }
    labels[5] = "r1";
    labels[17] = "r2";
    cat::TsConfig mean;
    // Both channels share the 3-fold leakage scheme, the automatic smoothing and the minimum group
    // size; only the target differs.
    mean.leakage = cat::LeakageScheme::kfold(3);
    mean.smooth = cat::Smooth::automatic();
    mean.target = cat::CatTarget::mean();
    mean.min_data_per_group = 2.0f;
    cat::TsConfig count = mean;
    count.target = cat::CatTarget::count();
    const std::vector<NumericColumn> numeric = {{x, FeatureId{0}}};
    // Both columns read the same labels of raw 2 and differ only in config and encoding id.
    const std::vector<CategoricalColumn> categorical = {{labels, &mean, FeatureId{2}, TsEncodingId{0}},
                                                        {labels, &count, FeatureId{2}, TsEncodingId{1}}};
    auto r = bin::bin_train_columns_with_holdout(numeric, categorical, y, 40, std::nullopt, std::nullopt,
                                                 BinConfig{}, 9, std::nullopt);
    EXPECT_TRUE(IsOk(r));
    // Only the serving grids, the provenance and the encoders are kept from the training result.
    return {r->serve.grids, r->serve.provenance, r->encoders};
  }
};

// Bins by the definition: each label's serving encoding (base when unknown)
// binned under the axis grid.
std::vector<std::uint8_t> naive_categorical(const Model& m, std::size_t axis, const std::vector<std::string>& labels) {
  // The encoder index is the axis minus one, because axis 0 is the numeric column.
  const cat::CatEncoder& enc = m.store.encoders[axis - 1];
  const auto map = enc.encoding_map();
  std::vector<std::uint8_t> out;
  for (const std::string& l : labels) {
    const auto it = map.find(l);
    // A label missing from the encoding map takes the encoder's base value, and value() unwraps
    // the result of binning it.
    out.push_back(bin::bin(it == map.end() ? enc.base : it->second, m.grids[axis]).value());
  }
  return out;
}

struct Rows {
  std::vector<float> x;
  std::vector<std::string> labels;
  std::vector<std::string> table;
  std::vector<std::uint32_t> codes;
};

// Every 13th x is NaN. The others are multiples of 0.05 in [0, 4.95].
Rows make_rows(std::size_t n, std::uint64_t seed) {
  // Labels include pooled members, the sentinel spelling and unseen ones.
  Rows r;
  r.table = {"a", "b", "c", "d", "r1", "r2", "__norva_rare__", "zz", "", "never used"};
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i < n; ++i) {
    r.x.push_back(i % 13 == 0 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(rng() % 100) * 0.05f);
    // Codes are drawn below table.size() - 1, i.e. 0 to 8 of 10 entries, so "never used" stays
    // unreferenced while the rare sentinel spelling, "zz" and "" do appear.
    r.codes.push_back(static_cast<std::uint32_t>(rng() % (r.table.size() - 1)));
    r.labels.push_back(r.table[r.codes.back()]);
  }
  return r;
}

TEST(BinServe, LabelsAndCodesAgreeWithTheDefinition) {
  const Model m = Model::fit();
  // r1 and r2 each occur once in training, so they are the rare members of raw 2.
  EXPECT_EQ(m.store.rare_members().at(FeatureId{2}), (std::vector<std::string>{"r1", "r2"}));
  const Rows rows = make_rows(500, 1);
  const std::vector<NumericColumn> numeric = {{rows.x, FeatureId{0}}};
  // Label columns are listed as ids 1, 0 and code columns as 0, 1. The output follows the
  // provenance axes in both cases, so both are compared with the same want.
  const std::vector<ServeCategoricalColumn> by_label = {{rows.labels, FeatureId{2}, TsEncodingId{1}},
                                                        {rows.labels, FeatureId{2}, TsEncodingId{0}}};
  const std::vector<ServeCategoricalCodes> by_code = {{rows.codes, rows.table, FeatureId{2}, TsEncodingId{0}},
                                                      {rows.codes, rows.table, FeatureId{2}, TsEncodingId{1}}};
  auto maps = CatServeMaps::build(m.provenance, m.store);
  ASSERT_TRUE(IsOk(maps));
  // Axis 0 is numeric, so it has no categorical map.
  EXPECT_FALSE(maps->maps[0].has_value());
  CatServeMaps partial = *maps;
  // partial keeps axis 1's map but drops axis 2's, and must still give the same bins.
  partial.maps[2].reset();

  const std::vector<std::vector<std::uint8_t>> want = {bin::bin_values(rows.x, m.grids[0]).value(),
                                                       naive_categorical(m, 1, rows.labels),
                                                       naive_categorical(m, 2, rows.labels)};
  // Each pass runs with no maps, full maps and partial maps, in both input forms, and every pass
  // must match want.
  const CatServeMaps* variants[] = {nullptr, &*maps, &partial};
  for (const CatServeMaps* maps_used : variants) {
    auto a = bin::bin_serve_impl(numeric, std::span<const ServeCategoricalColumn>(by_label), m.grids, m.provenance,
                                 m.store, maps_used);
    auto b = bin::bin_serve_impl(numeric, std::span<const ServeCategoricalCodes>(by_code), m.grids, m.provenance,
                                 m.store, maps_used);
    ASSERT_TRUE(IsOk(a));
    ASSERT_TRUE(IsOk(b));
    EXPECT_EQ(a->columns, want);
    EXPECT_EQ(b->columns, want);
    EXPECT_EQ(a->n_rows, 500u);
    EXPECT_EQ(a->provenance, m.provenance);
    EXPECT_TRUE(grids_equal(a->grids, m.grids));
  }
  // Unseen labels land in the base's bin; pooled members in the rare level's.
  const cat::CatEncoder& enc = m.store.encoders[0];
  // Index of the first "zz" row, a label never seen in training.
  const std::size_t unseen = std::find(rows.labels.begin(), rows.labels.end(), "zz") - rows.labels.begin();
  EXPECT_EQ(want[1][unseen], bin::bin(enc.base, m.grids[1]).value());
}

// Up to 16,383 rows the axes are binned one after another, from 16,384 in
// parallel; either way, and with one thread or many, the bins are the same.
TEST(BinServe, SequentialAndParallelPathsAgree) {
  const Model m = Model::fit();
  // 16384 rows are generated once; run(n) bins the first n of them.
  const Rows rows = make_rows(16384, 2);
  const auto run = [&](std::size_t n) {
    const std::span<const float> x(rows.x.data(), n);
    const std::span<const std::string> labels(rows.labels.data(), n);
    const std::vector<NumericColumn> numeric = {{x, FeatureId{0}}};
    const std::vector<ServeCategoricalColumn> cats = {{labels, FeatureId{2}, TsEncodingId{0}},
                                                      {labels, FeatureId{2}, TsEncodingId{1}}};
    auto r = bin::bin_serve_impl(numeric, std::span<const ServeCategoricalColumn>(cats), m.grids, m.provenance,
                                 m.store, nullptr);
    EXPECT_TRUE(IsOk(r));
    return r->columns;
  };
  const auto small = run(16383);
  const auto large = run(16384);
  std::vector<std::vector<std::uint8_t>> one_thread;
  // A one-thread arena must reproduce the default run's bins exactly.
  tbb::task_arena(1).execute([&] { one_thread = run(16384); });
  EXPECT_EQ(one_thread, large);
  const std::vector<std::string> all(rows.labels.begin(), rows.labels.end());
  EXPECT_EQ(large[0], bin::bin_values(rows.x, m.grids[0]).value());
  EXPECT_EQ(large[1], naive_categorical(m, 1, all));
  EXPECT_EQ(large[2], naive_categorical(m, 2, all));
  for (std::size_t a = 0; a < 3; ++a) {
    // run(16383) covers every row but the last, so each of its columns must equal the large run's
    // column minus its final entry.
    EXPECT_EQ(small[a], std::vector<std::uint8_t>(large[a].begin(), large[a].end() - 1)) << a;
  }
}

TEST(BinServe, EmptyInputsAndLevellessEncoders) {
  const cat::CatEncoderStore none;
  // No columns, grids or provenance gives zero rows and no columns.
  auto empty = bin::bin_serve_impl({}, std::span<const ServeCategoricalColumn>(), {}, {}, none, nullptr);
  ASSERT_TRUE(IsOk(empty));
  EXPECT_EQ(empty->n_rows, 0u);
  EXPECT_TRUE(empty->columns.empty());

  // An encoder without levels encodes every row as its base.
  cat::CatEncoderStore store;
  cat::CatEncoder enc;
  enc.raw = FeatureId{0};
  // Base 3 lies between borders 1 and 5. One border is below it, so both rows are expected in bin
  // 2.
  enc.base = 3.0f;
  store.encoders.push_back(enc);
  BorderGrid grid;
  grid.borders = {1.0f, 5.0f};
  grid.n_bins = 4;
  // The single axis is channel 0 of categorical raw 0, matching the encoder's raw.
  const std::vector<AxisProvenance> prov = {{FeatureId{0}, AxisKind::categorical(TsEncodingId{0})}};
  const std::vector<std::string> labels = {"a", "b"};
  const std::vector<ServeCategoricalColumn> cats = {{labels, FeatureId{0}, TsEncodingId{0}}};
  auto r = bin::bin_serve_impl({}, std::span<const ServeCategoricalColumn>(cats), std::span(&grid, 1), prov, store,
                               nullptr);
  ASSERT_TRUE(IsOk(r));
  EXPECT_EQ(r->columns[0], (std::vector<std::uint8_t>{2, 2}));
}

TEST(BinServe, ErrorsWithTheirTexts) {
  const Model m = Model::fit();
  // The base inputs use four rows. The three-element vectors, and c4_bad with code 3 against the
  // three-label table l3, exist only for the edits.
  const std::vector<float> x4 = {0, 1, 2, 3};
  const std::vector<float> x3 = {0, 1, 2};
  const std::vector<std::string> l4 = {"a", "b", "zz", "r1"};
  const std::vector<std::string> l3 = {"a", "b", "c"};
  const std::vector<std::uint32_t> c4 = {0, 1, 2, 1};
  const std::vector<std::uint32_t> c4_bad = {0, 3, 2, 1};
  const std::vector<std::uint32_t> c3 = {0, 1, 2};

  struct Inputs {
    std::vector<NumericColumn> numeric = {};
    std::vector<ServeCategoricalColumn> labels = {};
    std::vector<ServeCategoricalCodes> codes = {};
    bool code_form = false;
    std::vector<BorderGrid> grids;
    std::vector<AxisProvenance> provenance;
    cat::CatEncoderStore store;
    std::optional<CatServeMaps> maps = std::nullopt;
  };
  // Builds inputs that pass in either form. In code form, every code in c4 indexes l3 (max 2 < 3).
  const auto base_inputs = [&](bool code_form) {
    Inputs in;
    in.code_form = code_form;
    in.numeric = {{x4, FeatureId{0}}};
    in.labels = {{l4, FeatureId{2}, TsEncodingId{0}}, {l4, FeatureId{2}, TsEncodingId{1}}};
    in.codes = {{c4, l3, FeatureId{2}, TsEncodingId{0}}, {c4, l3, FeatureId{2}, TsEncodingId{1}}};
    in.grids = m.grids;
    in.provenance = m.provenance;
    in.store = m.store;
    return in;
  };
  struct Case {
    const char* name;
    bool code_form;
    std::function<void(Inputs&)> edit;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"map count", false, [](Inputs& in) { in.maps = CatServeMaps{{std::nullopt, std::nullopt}}; },
       ErrorKind::ShapeMismatch, "categorical serve maps cover 2 axes, provenance has 3"},
      {"grid count", false, [](Inputs& in) { in.grids.pop_back(); }, ErrorKind::ShapeMismatch,
       "serve grids len 2 != provenance len 3"},
      {"numeric lengths", false, [&](Inputs& in) { in.numeric.push_back({x3, FeatureId{5}}); },
       ErrorKind::ShapeMismatch, "serve numeric columns have unequal lengths"},
      {"label lengths", false, [&](Inputs& in) { in.labels[1].labels = l3; }, ErrorKind::ShapeMismatch,
       "serve categorical columns have unequal lengths"},
      {"code lengths", true, [&](Inputs& in) { in.codes[1].codes = c3; }, ErrorKind::ShapeMismatch,
       "serve columns have unequal lengths"},
      {"code form numeric lengths", true, [&](Inputs& in) { in.numeric.push_back({x3, FeatureId{5}}); },
       ErrorKind::ShapeMismatch, "serve columns have unequal lengths"},
      {"duplicate numeric", false, [&](Inputs& in) { in.numeric.push_back({x4, FeatureId{0}}); },
       ErrorKind::ShapeMismatch, "duplicate numeric raw column FeatureId(0)"},
      // Axis order decides: the numeric axis fails before the categorical ones.
      {"missing numeric", false,
       [&](Inputs& in) {
         // Two faults at once: no column carries raw 0, and the channel-1 label column is gone.
         in.numeric[0].raw = FeatureId{5};
         in.labels.pop_back();
       },
       ErrorKind::ShapeMismatch, "missing numeric raw column FeatureId(0)"},
      {"missing axis", false, [](Inputs& in) { in.provenance[1].kind = AxisKind::missing(); },
       ErrorKind::InvalidInput, "serve axis 1 is a standalone Missing axis; unsupported in v1"},
      {"no encoder", false, [](Inputs& in) { in.store.encoders.pop_back(); }, ErrorKind::Internal,
       "categorical encoder TsEncodingId(1) for raw feature FeatureId(2) not found"},
      {"duplicate channel column", false, [](Inputs& in) { in.labels.push_back(in.labels[0]); },
       ErrorKind::ShapeMismatch, "duplicate categorical raw/id column FeatureId(2)/TsEncodingId(0)"},
      {"missing channel column", false, [](Inputs& in) { in.labels.pop_back(); }, ErrorKind::ShapeMismatch,
       "missing categorical raw/id column FeatureId(2)/TsEncodingId(1)"},
      {"code beyond the table", true, [&](Inputs& in) { in.codes[0].codes = c4_bad; }, ErrorKind::InvalidInput,
       "categorical raw FeatureId(2) code 3 outside its 3 labels"},
  };
  for (const Case& c : cases) {
    Inputs in = base_inputs(c.code_form);
    c.edit(in);
    // Only the map-count case sets maps; every other case runs without them.
    const CatServeMaps* maps = in.maps ? &*in.maps : nullptr;
    auto r = in.code_form ? bin::bin_serve_impl(in.numeric, std::span<const ServeCategoricalCodes>(in.codes), in.grids,
                                                in.provenance, in.store, maps)
                          : bin::bin_serve_impl(in.numeric, std::span<const ServeCategoricalColumn>(in.labels),
                                                in.grids, in.provenance, in.store, maps);
    // Each case applies one edit to fresh base inputs and must fail with exactly the listed kind
    // and message.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // Both forms succeed on the unedited inputs.
  for (bool code_form : {false, true}) {
    Inputs in = base_inputs(code_form);
    auto r = code_form ? bin::bin_serve_impl(in.numeric, std::span<const ServeCategoricalCodes>(in.codes), in.grids,
                                             in.provenance, in.store, nullptr)
                       : bin::bin_serve_impl(in.numeric, std::span<const ServeCategoricalColumn>(in.labels), in.grids,
                                             in.provenance, in.store, nullptr);
    EXPECT_TRUE(r.ok()) << code_form;
  }

  // CatServeMaps::build reports the same missing-encoder error as bin_serve_impl when the store
  // lacks channel 1's encoder.
  cat::CatEncoderStore partial = m.store;
  partial.encoders.pop_back();
  auto maps = CatServeMaps::build(m.provenance, partial);
  ASSERT_FALSE(maps.ok());
  EXPECT_EQ(maps.error().message(), "categorical encoder TsEncodingId(1) for raw feature FeatureId(2) not found");
}

}  // namespace
}  // namespace norva::data

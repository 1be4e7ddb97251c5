/*
 * Tests to_rating_export, which turns a table bank, a link, an exactness mode, the schema, the
 * axis provenance and an optional RatingBasis into a RatingExport. It also tests the export's JSON
 * encoders. Golden texts pin the pretty output of the hand-built fixture. Further cases check
 * rebasing, the refusals and their error kinds, table ordering by variance share, categorical axis
 * exports through axis_export and merged_axis_exports, content_tables_version, and the two
 * accepted input forms of parse_rating_basis.
 */
#include "core/serialize/rating_export.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "core/serialize/json_write_rating.hpp"
#include "core/serialize/rating_basis_read.hpp"
#include "tests/cpp/serialize/rating_fixture.hpp"

namespace norva::serialize {
namespace {

using fixture::rating_case;
using fixture::RatingCase;

// An empty optional basis means no rebasing; every other input is taken from the fixture case
// unchanged.
Result<RatingExport> export_of(const RatingCase& c, loss::Link link, const std::optional<RatingBasis>& basis = {}) {
  return to_rating_export(c.bank, link, c.mode, c.schema, c.provenance, basis);
}

RatingBasis basis_of(std::vector<RatingReference> refs) { return RatingBasis{std::move(refs)}; }

// Rebasing at age cell 2 (value 0.25) subtracts 0.25 from every age value, {0, -0.5, 0.25, 0.5}
// becoming {-0.25, -0.75, 0, 0.25}, and adds it to f0, -2 + 0.25 = -1.75. Relativities are exp of
// the values, e.g. exp(-0.25) = 0.7788. Sobol shares are variances over their sum 1.0. The tied
// pair {0, 1} comes before {1}. The sparse region table is written dense. The rare pool shows as
// "<rare>" with synthetic true. Region's default_cell 2 is the cell of the encoder base 0.5,
// between borders 0.3 and 0.7.
const char* const kGoldenLog = R"({
  "format_version": 1,
  "schema_version": 2,
  "mode": "Exact",
  "link": "Log",
  "objective": {
    "link": "Log",
    "loss": "Poisson",
    "tweedie_rho": null
  },
  "f0": -1.75,
  "reference_measure": {
    "ProductMarginals": {
      "laplace": 1.0
    }
  },
  "tables": [
    {
      "feature_set": [
        0
      ],
      "feature_names": [
        "age"
      ],
      "axes": [
        {
          "raw": 0,
          "name": "age",
          "borders": [
            1.5,
            3.0
          ],
          "cells": 4,
          "levels": null,
          "default_cell": null
        }
      ],
      "shape": [
        4
      ],
      "values": [
        -0.25,
        -0.75,
        0.0,
        0.25
      ],
      "relativities": [
        0.7788007830714049,
        0.4723665527410147,
        1.0,
        1.2840254166877414
      ],
      "support": [
        1.0,
        10.0,
        20.0,
        9.0
      ],
      "se_band": null,
      "variance": 0.5,
      "sobol": 0.5
    },
    {
      "feature_set": [
        0,
        1
      ],
      "feature_names": [
        "age",
        "region"
      ],
      "axes": [
        {
          "raw": 0,
          "name": "age",
          "borders": [
            1.5,
            3.0
          ],
          "cells": 4,
          "levels": null,
          "default_cell": null
        },
        {
          "raw": 1,
          "name": "region",
          "borders": [
            0.3,
            0.7
          ],
          "cells": 4,
          "levels": [
            {
              "label": "north",
              "cell": 1,
              "members": [],
              "synthetic": false
            },
            {
              "label": "south",
              "cell": 2,
              "members": [],
              "synthetic": false
            },
            {
              "label": "<rare>",
              "cell": 3,
              "members": [
                "east",
                "west"
              ],
              "synthetic": true
            }
          ],
          "default_cell": 2
        }
      ],
      "shape": [
        4,
        4
      ],
      "values": [
        -0.5,
        -0.4375,
        -0.375,
        -0.3125,
        -0.25,
        -0.1875,
        -0.125,
        -0.0625,
        0.0,
        0.0625,
        0.125,
        0.1875,
        0.25,
        0.3125,
        0.375,
        0.4375
      ],
      "relativities": [
        0.6065306597126334,
        0.645648526427892,
        0.6872892787909722,
        0.7316156289466418,
        0.7788007830714049,
        0.8290291181804004,
        0.8824969025845955,
        0.9394130628134758,
        1.0,
        1.0644944589178593,
        1.1331484530668263,
        1.2062302494209807,
        1.2840254166877414,
        1.3668379411737963,
        1.4549914146182013,
        1.5488302986341331
      ],
      "support": [
        0.0,
        1.0,
        2.0,
        3.0,
        4.0,
        0.0,
        1.0,
        2.0,
        3.0,
        4.0,
        0.0,
        1.0,
        2.0,
        3.0,
        4.0,
        0.0
      ],
      "se_band": [
        0.0,
        0.01,
        0.02,
        0.03,
        0.04,
        0.05,
        0.06,
        0.07,
        0.08,
        0.09,
        0.1,
        0.11,
        0.12,
        0.13,
        0.14,
        0.15
      ],
      "variance": 0.25,
      "sobol": 0.25
    },
    {
      "feature_set": [
        1
      ],
      "feature_names": [
        "region"
      ],
      "axes": [
        {
          "raw": 1,
          "name": "region",
          "borders": [
            0.3,
            0.7
          ],
          "cells": 4,
          "levels": [
            {
              "label": "north",
              "cell": 1,
              "members": [],
              "synthetic": false
            },
            {
              "label": "south",
              "cell": 2,
              "members": [],
              "synthetic": false
            },
            {
              "label": "<rare>",
              "cell": 3,
              "members": [
                "east",
                "west"
              ],
              "synthetic": true
            }
          ],
          "default_cell": 2
        }
      ],
      "shape": [
        4
      ],
      "values": [
        0.0,
        0.125,
        0.0,
        -1.0
      ],
      "relativities": [
        1.0,
        1.1331484530668263,
        1.0,
        0.36787944117144233
      ],
      "support": [
        0.0,
        12.0,
        14.0,
        4.0
      ],
      "se_band": null,
      "variance": 0.25,
      "sobol": 0.25
    }
  ],
  "factored": []
})";

// The export of the hand-built bank, rebased at age cell 2, pinned as text.
TEST(RatingExport, GoldenLogText) {
  const RatingCase c = rating_case();
  // One reference: feature set {0}, coordinate {2}.
  const Result<RatingExport> e = export_of(c, loss::Link::Log, basis_of({{{0}, {2}}}));
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(*encode_rating_export_json(*e), kGoldenLog);
}


// Under the Identity link relativities are null and f0 stays -2.0. The objective comes from the
// edited schema, so tweedie_rho prints 1.5. The sole table's share is 0.25 / 0.25 = 1.0.
const char* const kGoldenIdentity = R"({
  "format_version": 1,
  "schema_version": 2,
  "mode": "Exact",
  "link": "Identity",
  "objective": {
    "link": "Identity",
    "loss": "Tweedie",
    "tweedie_rho": 1.5
  },
  "f0": -2.0,
  "reference_measure": {
    "ProductMarginals": {
      "laplace": 1.0
    }
  },
  "tables": [
    {
      "feature_set": [
        1
      ],
      "feature_names": [
        "region"
      ],
      "axes": [
        {
          "raw": 1,
          "name": "region",
          "borders": [
            0.3,
            0.7
          ],
          "cells": 4,
          "levels": [
            {
              "label": "north",
              "cell": 1,
              "members": [],
              "synthetic": false
            },
            {
              "label": "south",
              "cell": 2,
              "members": [],
              "synthetic": false
            },
            {
              "label": "<rare>",
              "cell": 3,
              "members": [
                "east",
                "west"
              ],
              "synthetic": true
            }
          ],
          "default_cell": 2
        }
      ],
      "shape": [
        4
      ],
      "values": [
        0.0,
        0.125,
        0.0,
        -1.0
      ],
      "relativities": null,
      "support": [
        0.0,
        12.0,
        14.0,
        4.0
      ],
      "se_band": null,
      "variance": 0.25,
      "sobol": 1.0
    }
  ],
  "factored": []
})";

// An Identity export of the sparse table alone: relativities and band null.
TEST(RatingExport, GoldenIdentityText) {
  RatingCase c = rating_case();
  // Keeps only the region table, third in the fixture's order.
  c.bank.tables = {c.bank.tables[2]};
  c.bank.merged_grids.resize(2);
  c.schema.objective = loss::ObjectiveTag{loss::Link::Identity, loss::LossId::Tweedie, 1.5f};
  const Result<RatingExport> e = export_of(c, loss::Link::Identity);
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(*encode_rating_export_json(*e), kGoldenIdentity);
  // With no tables, "tables" is written as an empty list directly before "factored".
  c.bank.tables.clear();
  const std::string empty = *encode_rating_export_json(*export_of(c, loss::Link::Identity));
  EXPECT_NE(empty.find("\"tables\": [],\n  \"factored\": []\n}"), std::string::npos);
}

// Adds f0 to one value per table, choosing cell a on feature 0 and cell b on any other feature,
// flattened row by row. For example, in the 4x4 pair table a = 1, b = 2 gives flat 1*4 + 2 = 6.
// Indexing values directly relies on the export writing every table dense.
double score(const RatingExport& e, std::uint32_t a, std::uint32_t b) {
  double v = e.f0;
  for (const RatingTable& t : e.tables) {
    std::size_t flat = 0;
    for (std::size_t k = 0; k < t.feature_set.order(); ++k) {
      flat = flat * t.shape[k] + (t.feature_set.ids()[k].value == 0 ? a : b);
    }
    v += t.values[flat];
  }
  return v;
}

// Rebasing keeps every score and puts relativity 1 on the base cells.
TEST(RatingExport, RebasingKeepsScores) {
  const RatingCase c = rating_case();
  const RatingExport plain = *export_of(c, loss::Link::Log);
  for (std::uint32_t x = 0; x < 4; ++x) {
    for (std::uint32_t y = 0; y < 4; ++y) {
      // The basis lists tables in a different order from the bank; references are matched by
      // feature set, not by position.
      const RatingBasis basis = basis_of({{{1}, {y}}, {{0, 1}, {x, y}}, {{0}, {x}}});
      const Result<RatingExport> e = export_of(c, loss::Link::Log, basis);
      ASSERT_TRUE(e.ok()) << e.error().message();
      for (std::uint32_t a = 0; a < 4; ++a) {
        for (std::uint32_t b = 0; b < 4; ++b) EXPECT_NEAR(score(*e, a, b), score(plain, a, b), 1e-12);
      }
      // Base cells get relativity exactly 1; for region the check is on the value, which is 0.
      EXPECT_EQ(e->tables[0].relativities->at(x), 1.0);
      EXPECT_EQ(e->tables[1].relativities->at(x * 4 + y), 1.0);
      EXPECT_EQ(e->tables[2].values.at(y), 0.0);
      EXPECT_EQ(e->tables[0].support, plain.tables[0].support);  // only values and f0 move
    }
  }
  // The sparse table's absent cell has base 0: f0 unchanged.
  EXPECT_EQ(export_of(c, loss::Link::Log, basis_of({{{1}, {2}}}))->f0, -2.0);
  // Only the first reference to a table applies; the second is not examined.
  const Result<RatingExport> twice = export_of(c, loss::Link::Log, basis_of({{{0}, {3}}, {{0}, {9, 9}}}));
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->f0, -1.5);
  // An empty basis is no basis.
  EXPECT_EQ(*encode_rating_export_json(*export_of(c, loss::Link::Log, RatingBasis{})),
            *encode_rating_export_json(plain));
}

// The band map {0, 1, 1, 2} folds the four grid cells into three bands with values {0, 0.5, 1}.
// The coordinate stays a grid cell: cell 2 is band 1, value 0.5, so f0 = -2 + 0.5 = -1.5. Bands 1
// and 2 merge across border 1.5, leaving only 3.0. Grid cell 4 is past the four cells and is
// refused.
TEST(RatingExport, BasisOnBandedAxisUsesTheBand) {
  RatingCase c = rating_case();
  explain::EffectTable& age = c.bank.tables[0];
  age.axes[0].band_of = std::vector<std::uint32_t>{0, 1, 1, 2};
  age.axes[0].cells = 3;
  age.values = *explain::Tensor::from_vec(std::vector<std::size_t>{3}, {0.0, 0.5, 1.0});
  age.support = *explain::Tensor::from_vec(std::vector<std::size_t>{3}, {1.0, 1.0, 1.0});
  const Result<RatingExport> e = export_of(c, loss::Link::Log, basis_of({{{0}, {2}}}));
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->f0, -1.5);
  EXPECT_EQ(e->tables[0].axes[0].borders, std::vector<float>{3.0f});  // the band border only
  const Result<RatingExport> past = export_of(c, loss::Link::Log, basis_of({{{0}, {4}}}));
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(past.error().message(), "rating basis coordinate escaped table");
}

// Each case edits a fresh fixture, then expects an exact error kind and message. The first case
// pairs an approximate mode with an unknown feature set {7} and still reports Exactness, so the
// mode is checked before the basis. Feature sets must match in the bank's order: {1, 0} and {2, 0}
// are not found. exp(710) exceeds the largest finite double, and exp(-746) and exp(-800) round to
// zero, so these are refused under Log.
TEST(RatingExport, Refusals) {
  struct Case {
    std::function<void(RatingCase&)> edit;
    loss::Link link;
    std::optional<RatingBasis> basis;
    ErrorKind kind;
    std::string message;
  };
  explain::FactoredEffect f;
  f.u = explain::FeatureSet{FeatureId{0}, FeatureId{1}, FeatureId{2}};
  const auto add_factored = [f](RatingCase& c) { c.bank.factored.push_back(f); };
  const auto none = [](RatingCase&) {};
  const std::vector<Case> cases = {
      {[](RatingCase& c) { c.mode = engine::ExactnessMode::approximate("trees were pruned"); }, loss::Link::Log,
       basis_of({{{7}, {0}}}), ErrorKind::Exactness, "trees were pruned"},
      {[](RatingCase& c) { c.bank.w = explain::RefMeasure::joint(); }, loss::Link::Log, std::nullopt,
       ErrorKind::InvalidInput,
       "joint variance shares require aligned rows: call measure_joint_variance before export"},
      {add_factored, loss::Link::Log, basis_of({{{0, 1, 2}, {0, 0, 0}}}), ErrorKind::InvalidConfig,
       "rating basis cannot rebase factored high-order effect [0, 1, 2]"},
      {none, loss::Link::Log, basis_of({{{0}, {1}}, {{2, 0}, {1, 1}}}), ErrorKind::InvalidConfig,
       "rating basis references support [2, 0] not present in the bank"},
      {none, loss::Link::Log, basis_of({{{1, 0}, {1, 1}}}), ErrorKind::InvalidConfig,
       "rating basis references support [1, 0] not present in the bank"},
      {none, loss::Link::Log, basis_of({{{0, 1}, {1}}}), ErrorKind::ShapeMismatch,
       "rating basis for order-2 table has 1 coordinates"},
      {none, loss::Link::Log, basis_of({{{0, 1}, {1, 4}}}), ErrorKind::InvalidInput,
       "rating basis coordinate escaped table"},
      {[](RatingCase& c) { c.schema.feature_names.pop_back(); }, loss::Link::Log, std::nullopt,
       ErrorKind::ShapeMismatch, "schema missing feature name for raw 1"},
      {[](RatingCase& c) { c.provenance.pop_back(); }, loss::Link::Identity, std::nullopt, ErrorKind::ShapeMismatch,
       "raw feature 1 has no axis in provenance"},
      {[](RatingCase& c) { c.bank.tables[0].values = *explain::Tensor::from_vec(std::vector<std::size_t>{4}, {0, 710, 0, 0}); },
       loss::Link::Log, std::nullopt, ErrorKind::InvalidInput,
       "rating relativity cannot represent exp(component); use raw values"},
      {[](RatingCase& c) { c.bank.tables[0].values = *explain::Tensor::from_vec(std::vector<std::size_t>{4}, {0, -746, 0, 0}); },
       loss::Link::Log, std::nullopt, ErrorKind::InvalidInput,
       "rating relativity cannot represent exp(component); use raw values"},
      {[](RatingCase& c) { c.bank.f0 = -800.0; }, loss::Link::Log, std::nullopt, ErrorKind::InvalidInput,
       "rating intercept exponential cannot be represented; use raw values"},
  };
  for (const Case& k : cases) {
    RatingCase c = rating_case();
    k.edit(c);
    const Result<RatingExport> e = export_of(c, k.link, k.basis);
    ASSERT_FALSE(e.ok()) << k.message;
    EXPECT_EQ(e.error().kind(), k.kind) << k.message;
    EXPECT_EQ(e.error().message(), k.message);
  }
  // Identity and Logit check no exponential.
  RatingCase big = rating_case();
  big.bank.f0 = -800.0;
  big.bank.tables[0].values = *explain::Tensor::from_vec(std::vector<std::size_t>{4}, {0, 710, 0, 0});
  EXPECT_TRUE(export_of(big, loss::Link::Identity).ok());
  EXPECT_FALSE(export_of(big, loss::Link::Identity)->tables[0].relativities.has_value());
  // A measured joint bank exports, its shares over the joint total.
  RatingCase joint = rating_case();
  joint.bank.w = explain::RefMeasure::joint();
  joint.bank.joint_total = 2.0;
  const Result<RatingExport> j = export_of(joint, loss::Link::Log);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->tables[0].sobol, 0.25);
}

// Variances 0, 0, 1 put region first with share 1.0. Age and pair tie at share 0, and {0} sorts
// before {0, 1}.
TEST(RatingExport, SortsBySharesThenFeatureSet) {
  RatingCase c = rating_case();
  for (auto& t : c.bank.tables) t.variance = 0.0;
  c.bank.tables[2].variance = 1.0;
  const RatingExport e = *export_of(c, loss::Link::Log);
  ASSERT_EQ(e.tables.size(), 3u);
  EXPECT_EQ(e.tables[0].feature_set, (explain::FeatureSet{FeatureId{1}}));
  EXPECT_EQ(e.tables[1].feature_set, (explain::FeatureSet{FeatureId{0}}));
  EXPECT_EQ(e.tables[2].feature_set, (explain::FeatureSet{FeatureId{0}, FeatureId{1}}));
  EXPECT_EQ(e.tables[1].sobol, 0.0);
}

// The fixture bank gives 2. A factored effect raises it to 4. With the factored list cleared, an
// order-5 table gives 5, and adding exposure marginals to that gives 6.
TEST(RatingExport, ContentTablesVersion) {
  RatingCase c = rating_case();
  EXPECT_EQ(content_tables_version(c.bank), 2u);
  explain::FactoredEffect f;
  f.u = explain::FeatureSet{FeatureId{0}, FeatureId{1}, FeatureId{2}};
  c.bank.factored.push_back(f);
  EXPECT_EQ(content_tables_version(c.bank), 4u);
  c.bank.factored.clear();
  explain::EffectTable five;
  five.u = explain::FeatureSet{FeatureId{0}, FeatureId{1}, FeatureId{2}, FeatureId{3}, FeatureId{4}};
  c.bank.tables.push_back(five);
  EXPECT_EQ(content_tables_version(c.bank), 5u);
  c.bank.w = explain::RefMeasure::exposure_marginals(0.1f);
  EXPECT_EQ(content_tables_version(c.bank), 6u);
}

TEST(AxisExport, CategoricalLevelsAndDefaults) {
  const RatingCase c = rating_case();
  const std::vector<cat::CatEncoder>& encoders = c.schema.cat_encoders.encoders;
  // Encodings on a border fall into the lower cell; NaN into cell 0.
  RatingCase edge = rating_case();
  // Moves north onto border 0.3 and adds a real level labelled "<rare>" with a NaN encoding and a
  // stored cell of 4. The expected cells show cells are derived from encodings, not taken from the
  // stored field.
  cat::CatEncoder& enc = edge.schema.cat_encoders.encoders[0];
  enc.levels[0].encoding = 0.3f;
  enc.levels.push_back(cat::CatLevel{"<rare>", {}, NAN, 4, 1.0f});
  const Result<AxisExport> a = axis_export(fixture::rating_axis(1), edge.schema.feature_names, edge.provenance,
                                           edge.schema.cat_encoders.encoders);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_EQ(a->levels->size(), 4u);
  EXPECT_EQ((*a->levels)[0].cell, 1u);
  // When a real level already uses "<rare>", the pool keeps its internal label; in the golden
  // texts, with no such level, the pool shows as "<rare>".
  EXPECT_EQ((*a->levels)[2].label, "__norva_rare__");  // a real level is labelled "<rare>"
  EXPECT_TRUE((*a->levels)[2].synthetic);
  EXPECT_EQ((*a->levels)[3].label, "<rare>");
  EXPECT_FALSE((*a->levels)[3].synthetic);
  EXPECT_EQ((*a->levels)[3].cell, 0u);

  // A banded categorical axis reports bands, default cell included.
  explain::AxisId banded = fixture::rating_axis(1);
  banded.band_of = std::vector<std::uint32_t>{0, 1, 1, 2};
  banded.cells = 3;
  const Result<AxisExport> b = axis_export(banded, c.schema.feature_names, c.provenance, encoders);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*b->levels)[1].cell, 1u);
  EXPECT_EQ((*b->levels)[2].cell, 2u);
  EXPECT_EQ(b->default_cell, 1u);
  EXPECT_EQ(b->cells, 3u);

  // A two-entry band map covers cells 0 and 1 only, so south's cell 2 is the first that cannot be
  // mapped.
  banded.band_of = std::vector<std::uint32_t>{0, 1};
  EXPECT_EQ(axis_export(banded, c.schema.feature_names, c.provenance, encoders).error().message(),
            "merged cell 2 outside the band map of raw 1");
  // With no encoders at all, the categorical axis cannot find its encoding channel.
  EXPECT_EQ(axis_export(fixture::rating_axis(1), c.schema.feature_names, c.provenance, {}).error().message(),
            "categorical encoder TsEncodingId(0) for raw feature FeatureId(1) not found");

  // Built from the bank's two merged grids: the numeric axis has no levels, and region's default
  // cell is 2.
  const Result<std::vector<AxisExport>> merged =
      merged_axis_exports(c.bank, c.schema.feature_names, c.provenance, encoders);
  ASSERT_TRUE(merged.ok());
  ASSERT_EQ(merged->size(), 2u);
  EXPECT_FALSE((*merged)[0].levels.has_value());
  EXPECT_EQ((*merged)[1].default_cell, 2u);
  EXPECT_EQ(*encode_axis_exports_json(*merged),
            R"([{"raw":0,"name":"age","borders":[1.5,3.0],"cells":4,"levels":null,"default_cell":null},)"
            R"({"raw":1,"name":"region","borders":[0.3,0.7],"cells":4,"levels":[)"
            R"({"label":"north","cell":1,"members":[],"synthetic":false},)"
            R"({"label":"south","cell":2,"members":[],"synthetic":false},)"
            R"({"label":"<rare>","cell":3,"members":["east","west"],"synthetic":true}],"default_cell":2}])");
  EXPECT_EQ(*encode_axis_exports_json({}), "[]");
}

// The value form iterates object keys in sorted order, unlike the writer's field order in the
// golden texts. It also prints the float floor 0.1f widened to double, where write_ref_measure
// prints 0.1.
TEST(RatingExport, ValueFormSortsKeys) {
  RatingCase c = rating_case();
  c.bank.w = explain::RefMeasure::exposure_marginals(0.1f);
  const RatingExport e = *export_of(c, loss::Link::Log);
  const JsonValue v = json::rating_export_value(e);
  std::vector<std::string> keys;
  for (const auto& [k, _] : *v.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"f0", "factored", "format_version", "link", "mode", "objective",
                                            "reference_measure", "schema_version", "tables"}));
  const std::string text = json_value_text(v, JsonWriter::Layout::Compact);
  EXPECT_NE(text.find(R"("reference_measure":{"ExposureMarginals":{"floor":0.10000000149011612}})"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"borders":[1.5,3.0],"cells":4,"default_cell":null,"levels":null,"name":"age","raw":0})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("objective":{"link":"Log","loss":"Poisson","tweedie_rho":null})"), std::string::npos);
}

// Accepts an object with a "reference" list of {feature_set, coord} records, or the same data as
// nested arrays. Unknown keys are ignored, field order is free and trailing whitespace is allowed.
// Empty reference lists give an empty basis. Every failure has kind Serialization and a message
// with line and column. Trailing characters, duplicate fields and negative numbers where u32 is
// expected are all refused.
TEST(RatingBasisRead, ShapesAndFailures) {
  const RatingBasis two = basis_of({{{0, 2}, {1, 3}}});
  EXPECT_EQ(*parse_rating_basis(R"({"reference": [{"feature_set": [0, 2], "coord": [1, 3]}]})"), two);
  EXPECT_EQ(*parse_rating_basis(R"([[[[0, 2], [1, 3]]]])"), two);
  EXPECT_EQ(*parse_rating_basis(R"({"x": 1, "reference": [{"coord": [1, 3], "y": null, "feature_set": [0, 2]}]} )"),
            two);
  EXPECT_EQ(*parse_rating_basis("[[]]"), RatingBasis{});
  EXPECT_EQ(*parse_rating_basis(R"({"reference": []})"), RatingBasis{});
  struct Case {
    const char* text;
    const char* message;
  };
  for (const Case& c : {
           Case{"{}", "could not parse RatingBasis JSON: missing field `reference` at line 1 column 2"},
           Case{"[]",
                "could not parse RatingBasis JSON: invalid length 0, expected struct RatingBasis with 1 element at "
                "line 1 column 2"},
           Case{"  ", "could not parse RatingBasis JSON: EOF while parsing a value at line 1 column 2"},
           Case{R"({"reference": []} x)", "could not parse RatingBasis JSON: trailing characters at line 1 column 19"},
           Case{R"({"reference": [], "reference": []})",
                "could not parse RatingBasis JSON: duplicate field `reference` at line 1 column 30"},
           Case{R"({"reference": [{"feature_set": [-1], "coord": []}]})",
                "could not parse RatingBasis JSON: invalid value: integer `-1`, expected u32 at line 1 column 33"},
       }) {
    const Result<RatingBasis> r = parse_rating_basis(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace norva::serialize

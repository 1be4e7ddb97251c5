// Record readers: both forms of each record, presence rules, variant forms
// and the checks particular to each record. Messages are compared without
// their position here; the error table of the document tests pins positions.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/serialize/json_read_axes.hpp"
#include "core/serialize/json_read_model.hpp"
#include "core/serialize/json_read_schema.hpp"

namespace norva::serialize::json {
namespace {

// Reads `text` whole with `reader`.
template <class Reader>
auto parse(std::string_view text, Reader reader) -> decltype(reader(std::declval<JsonReader&>())) {
  // Each call reads with a fresh JsonReader; finish() then turns leftover text into a failure, and
  // a reader error is returned before finish is tried.
  JsonReader r(text);
  auto v = reader(r);
  if (!v.ok()) return v;
  // Moving out of the Status's error converts it into the reader's result type, so both failure
  // paths return the same type.
  if (Status s = r.finish(); !s.ok()) return std::move(s).error();
  return v;
}

// The failure message without its position, or "ok".
template <class Reader>
std::string failure(std::string_view text, Reader reader) {
  auto v = parse(text, reader);
  if (v.ok()) return "ok";
  const std::string& m = v.error().message();
  // Cuts at the last " at line " so the comparison ignores position; a message without that suffix
  // stays whole, because rfind gives npos and substr(0, npos) keeps every character.
  return m.substr(0, m.rfind(" at line "));
}

// A minimal schema in object form, shared by both model builders: no features, no encoders, null
// class_labels and an Identity/SquaredError objective with null tweedie_rho.
constexpr std::string_view kSchema =
    R"({"feature_names":[],"feature_kinds":[],"cat_encoders":{"encoders":[]},"class_labels":null,)"
    R"("objective":{"link":"Identity","loss":"SquaredError","tweedie_rho":null}})";

// `tail` is spliced in just before the closing brace, so a non-empty tail must start with a comma.
std::string model_object(std::string_view trees, std::string_view tail) {
  return std::string(R"({"f0":0.5,"trees":)") + std::string(trees) +
         R"(,"grids":[],"provenance":[],"link":"Identity","mode":"Exact","schema":)" + std::string(kSchema) +
         R"(,"schema_version":2)" + std::string(tail) + "}";
}

// The same model in positional form has eight values ending with schema_version 2; a tail can add
// a ninth, the optional correction.
std::string model_array(std::string_view trees, std::string_view tail) {
  return "[0.5," + std::string(trees) + R"(,[],[],"Identity","Exact",)" + std::string(kSchema) + ",2" +
         std::string(tail) + "]";
}

TEST(JsonReadAxesTest, GridAndProvenanceForms) {
  // Keys are out of order and an unknown key holding nested data is skipped.
  const auto g1 = parse(R"({"missing_bin":4,"extra":[[{}]],"n_bins":9,"borders":[1]})", read_border_grid);
  // The array form is positional: borders, n_bins, missing_bin.
  const auto g2 = parse(R"([[1.0],9,4])", read_border_grid);
  ASSERT_TRUE(g1.ok() && g2.ok());
  for (const auto* g : {&*g1, &*g2}) {
    EXPECT_EQ(g->borders, std::vector<float>{1.0f});
    EXPECT_EQ(g->n_bins, 9);
    EXPECT_EQ(g->missing_bin, 4);
  }
  EXPECT_TRUE(parse("[]", read_grid_list)->empty());

  struct Case {
    const char* text;
    const char* message;
  };
  // Missing fields are reported one at a time in declared order, so the first case names borders
  // before n_bins. A repeated key is an error for this record, a short array gives "invalid
  // length", and an extra element or trailing comma is rejected.
  const Case grid_cases[] = {
      {R"({"missing_bin":0})", "missing field `borders`"},
      {R"({"borders":[],"missing_bin":0})", "missing field `n_bins`"},
      {R"({"borders":[],"n_bins":1,"n_bins":1,"missing_bin":0})", "duplicate field `n_bins`"},
      {R"([[],1])", "invalid length 2, expected struct BorderGrid with 3 elements"},
      {R"([[],1,0,0])", "trailing characters"},
      {R"([[],1,0,])", "trailing comma"},
      {R"("grid")", "invalid type: string \"grid\", expected struct BorderGrid"},
      {R"({"borders":{},"n_bins":1,"missing_bin":0})", "invalid type: map, expected a sequence"},
      {R"([[],65536,0])", "invalid value: integer `65536`, expected u16"},
      {R"([[null],3,0])", "invalid type: null, expected f32"},
  };
  for (const Case& c : grid_cases) EXPECT_EQ(failure(c.text, read_border_grid), c.message) << c.text;

  // An unknown key is skipped, and kind may be a bare variant name.
  const auto p = parse(R"({"kind":"Missing","x":1,"raw":7})", read_axis_provenance);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->raw.value, 7u);
  EXPECT_EQ(p->kind, AxisKind::missing());
  EXPECT_EQ(failure(R"({"kind":"Numeric"})", read_axis_provenance), "missing field `raw`");
  // The array form needs both kind and raw.
  EXPECT_EQ(failure(R"([7])", read_axis_provenance), "invalid length 1, expected struct AxisProvenance with 2 elements");
}

TEST(JsonReadAxesTest, AxisKindForms) {
  struct Case {
    const char* text;
    const char* result;  // the kind's debug form, or the failure
  };
  // Unit variants accept a bare string or a one-key map with null. The struct variant
  // CategoricalTS accepts a map or a one-element array but not a bare string. A map with zero or
  // two keys, or a value that is neither string nor map, gives the generic "expected value".
  const Case cases[] = {
      {R"("Numeric")", "Numeric"},
      {R"({"Numeric":null})", "Numeric"},
      {R"({"Missing":null})", "Missing"},
      {R"({"CategoricalTS":{"encoding":2}})", "CategoricalTS { encoding: TsEncodingId(2) }"},
      {R"({"CategoricalTS":{"x":[],"encoding":2}})", "CategoricalTS { encoding: TsEncodingId(2) }"},
      {R"({"CategoricalTS":[2]})", "CategoricalTS { encoding: TsEncodingId(2) }"},
      {R"("CategoricalTS")", "invalid type: unit variant, expected struct variant"},
      {R"({"CategoricalTS":[]})", "invalid length 0, expected struct variant AxisKind::CategoricalTS with 1 element"},
      {R"({"CategoricalTS":{}})", "missing field `encoding`"},
      {R"({"CategoricalTS":{"encoding":1,"encoding":1}})", "duplicate field `encoding`"},
      {R"({"CategoricalTS":5})", "invalid type: integer `5`, expected struct variant AxisKind::CategoricalTS"},
      {R"({"CategoricalTS":{"encoding":256}})", "invalid value: integer `256`, expected u8"},
      {R"({"Numeric":0})", "invalid type: integer `0`, expected unit"},
      {R"("numeric")", "unknown variant `numeric`, expected one of `Numeric`, `CategoricalTS`, `Missing`"},
      {R"({"Other":null})", "unknown variant `Other`, expected one of `Numeric`, `CategoricalTS`, `Missing`"},
      {R"({"Numeric":null,"Missing":null})", "expected value"},
      {R"({})", "expected value"},
      {R"(0)", "expected value"},
      {R"({1:null})", "key must be a string"},
  };
  for (const Case& c : cases) {
    const auto k = parse(c.text, read_axis_kind);
    // Successes are compared by their formatted debug form and failures by the position-free
    // message.
    const std::string got = k.ok() ? fmt::format("{}", *k) : failure(c.text, read_axis_kind);
    EXPECT_EQ(got, c.result) << c.text;
  }
}

TEST(JsonReadAxesTest, FeatureSetsAndTableAxes) {
  // Order and duplicates are kept: [3, 1, 3] reads as three ids.
  const auto s = parse("[3, 1, 3]", read_feature_set);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(explain::id_list_text(*s), "[FeatureId(3), FeatureId(1), FeatureId(3)]");
  EXPECT_EQ(parse("[1,2,3,4,5,6,7,8,9]", read_feature_set)->order(), 9u);
  EXPECT_EQ(failure("{}", read_feature_set), "invalid type: map, expected a sequence");

  // The optional joint_channels and band_of may be left off the array, set to null, or omitted
  // from the object; all three must give equal AxisIds.
  const auto plain = parse(R"([4,[0.5],3])", read_axis_id);
  const auto nulls = parse(R"({"raw":4,"borders":[0.5],"cells":3,"joint_channels":null,"band_of":null})", read_axis_id);
  const auto absent = parse(R"({"cells":3,"borders":[0.5],"raw":4})", read_axis_id);
  ASSERT_TRUE(plain.ok() && nulls.ok() && absent.ok());
  EXPECT_EQ(*plain, *nulls);
  EXPECT_EQ(*plain, *absent);
  EXPECT_FALSE(plain->joint_channels.has_value());

  // The fourth and fifth positions fill joint_channels, u8 each, and band_of.
  const auto joint = parse(R"([4,[],7,[3,1,3],[0,1,1,2]])", read_axis_id);
  ASSERT_TRUE(joint.ok());
  EXPECT_EQ(joint->joint_channels->size(), 3u);
  EXPECT_EQ((*joint->joint_channels)[1].value, 1);
  EXPECT_EQ(*joint->band_of, (std::vector<std::uint32_t>{0, 1, 1, 2}));
  // An empty list is kept as present but empty, which differs from absent.
  const auto empty = parse(R"([4,[],7,[]])", read_axis_id);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->joint_channels.has_value() && empty->joint_channels->empty());

  EXPECT_EQ(failure(R"([4,[]])", read_axis_id), "invalid length 2, expected struct AxisId with 5 elements");
  EXPECT_EQ(failure(R"([4,[],7,[256]])", read_axis_id), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(failure(R"([4,[],7,5])", read_axis_id), "invalid type: integer `5`, expected a sequence");
  EXPECT_EQ(failure(R"({"raw":4,"borders":[],"cells":1,"band_of":null,"band_of":[1]})", read_axis_id),
            "duplicate field `band_of`");
  // Even null values past the fifth position count as trailing characters.
  EXPECT_EQ(failure(R"([4,[],7,null,null,1])", read_axis_id), "trailing characters");
}

TEST(JsonReadSchemaTest, SchemaRecordForms) {
  const auto ordered = parse(kSchema, read_model_schema);
  // Reversed key order with an unknown nested key must still read the same schema.
  const auto reversed = parse(
      R"({"objective":{"tweedie_rho":null,"loss":"SquaredError","link":"Identity"},"zz":{"a":[1,{"b":null}]},)"
      R"("cat_encoders":{"encoders":[]},"feature_kinds":[],"feature_names":[]})",
      read_model_schema);
  // In positional form cat_encoders is itself an array, so [[]] equals {"encoders":[]}.
  const auto array = parse(R"([[],[],[[]],null,["Identity","SquaredError",null]])", read_model_schema);
  ASSERT_TRUE(ordered.ok() && reversed.ok() && array.ok());
  EXPECT_EQ(*ordered, *reversed);
  EXPECT_EQ(*ordered, *array);
  EXPECT_FALSE(ordered->class_labels.has_value());

  struct Case {
    const char* text;
    const char* message;
  };
  // Each row shows one rule: the first missing field in declared order, a duplicate key, a short
  // schema or objective array, a misspelled loss variant, and a non-string feature name.
  const Case cases[] = {
      {R"({"feature_names":[],"feature_kinds":[],"objective":["Log","Poisson",null]})", "missing field `cat_encoders`"},
      {R"({"feature_names":[],"cat_encoders":[[]]})", "missing field `feature_kinds`"},
      {R"({"class_labels":null,"class_labels":["a"]})", "duplicate field `class_labels`"},
      {R"([[],[],[[]],null])", "invalid length 4, expected struct ModelSchema with 5 elements"},
      {R"([[],[],{},null,["Log","Poisson"]])", "missing field `encoders`"},
      {R"([[],[],[[]],null,["Log","Poisson"]])", "invalid length 2, expected struct ObjectiveTag with 3 elements"},
      {R"([[],[],[[]],null,["Log","poisson",null]])",
       "unknown variant `poisson`, expected one of `SquaredError`, `Logistic`, `Poisson`, `Gamma`, `Tweedie`, "
       "`Softmax`"},
      {R"([[1],[],[[]],null,["Log","Poisson",null]])", "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.text, read_model_schema), c.message) << c.text;

  // A positional schema can hold an objective in object form with the loss as a map variant;
  // tweedie_rho left out reads as absent.
  const auto labelled = parse(R"([["a"],["Numeric"],[[]],["x","y"],{"link":"Log","loss":{"Softmax":null}}])",
                              read_model_schema);
  ASSERT_TRUE(labelled.ok());
  EXPECT_EQ(labelled->class_labels, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(labelled->objective.loss, loss::LossId::Softmax);
  EXPECT_FALSE(labelled->objective.tweedie_rho.has_value());

  const auto tag = parse(R"({"link":"Log","loss":"Poisson","tweedie_rho":1.5})", read_objective_tag);
  ASSERT_TRUE(tag.ok());
  EXPECT_EQ(tag->tweedie_rho, 1.5f);
}

TEST(JsonReadSchemaTest, EncoderOptionsAndVariants) {
  struct Case {
    const char* text;
    const char* result;  // "ok:<detail>" or the failure
  };
  // Renders the tag's integer value, n_perms and k; the expectations show Ordered as 0, KFold as
  // 1, LeaveOneOut as 2, with counts the variant does not set reading as 0.
  auto leakage = [](const cat::LeakageScheme& l) {
    return fmt::format("ok:{}/{}/{}", static_cast<int>(l.tag), l.n_perms, l.k);
  };
  const Case cases[] = {
      {R"("LeaveOneOut")", "ok:2/0/0"},
      {R"({"LeaveOneOut":null})", "ok:2/0/0"},
      {R"({"KFold":{"k":5}})", "ok:1/0/5"},
      {R"({"KFold":[5]})", "ok:1/0/5"},
      {R"({"Ordered":{"n_perms":3,"k":9}})", "ok:0/3/0"},
      {R"({"Ordered":{"n_perms":0}})", "ok:0/0/0"},
      {R"("KFold")", "invalid type: unit variant, expected struct variant"},
      {R"({"KFold":{}})", "missing field `k`"},
      {R"({"KFold":5})", "invalid type: integer `5`, expected struct variant LeakageScheme::KFold"},
      {R"({"KFold":{"k":1,"k":2}})", "duplicate field `k`"},
      {R"("kfold")", "unknown variant `kfold`, expected one of `Ordered`, `KFold`, `LeaveOneOut`"},
  };
  for (const Case& c : cases) {
    const auto l = parse(c.text, read_leakage_scheme);
    EXPECT_EQ(l.ok() ? leakage(*l) : failure(c.text, read_leakage_scheme), c.result) << c.text;
  }

  EXPECT_EQ(*parse(R"({"Fixed":{"m":2}})", read_smooth), cat::Smooth::fixed(2.0f));
  EXPECT_EQ(failure(R"("Fixed")", read_smooth), "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(failure(R"("auto")", read_smooth), "unknown variant `auto`, expected `Fixed` or `Auto`");
  EXPECT_EQ(*parse(R"({"ClassFreq":[300]})", read_cat_target), cat::CatTarget::class_freq(300));
  EXPECT_EQ(*parse(R"("LogMean")", read_cat_target), cat::CatTarget::log_mean());
  // failure() returns "ok" on success, so this shows the bare-string form of a unit variant is
  // accepted.
  EXPECT_EQ(failure(R"("Log")", read_link), "ok");
  EXPECT_EQ(*parse(R"({"Log":null})", read_link), loss::Link::Log);
  EXPECT_EQ(failure(R"({"Log":0})", read_link), "invalid type: integer `0`, expected unit");
  EXPECT_EQ(failure(R"({"Log":null,"Logit":null})", read_link), "expected value");
  EXPECT_EQ(failure(R"("log")", read_link), "unknown variant `log`, expected one of `Identity`, `Log`, `Logit`");

  // Mixes forms on purpose: the first level is an object and the second a positional array, and
  // config is positional with KFold in array form and Auto as a bare variant.
  const char* encoder =
      R"({"raw":3,"id":255,"levels":[{"label":"a","members":["b","c"],"encoding":0.25,"bin":0,"weight":2},)"
      R"(["__norva_rare__",[],-1,1,0.5]],"base":2,"config":[{"KFold":[1]},"Auto","Mean",0,2,-1]})";
  const auto e = parse(encoder, read_cat_encoder);
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->raw.value, 3u);
  EXPECT_EQ(e->id.value, 255);
  EXPECT_EQ(e->base, 2.0f);
  ASSERT_EQ(e->levels.size(), 2u);
  EXPECT_EQ(e->levels[0].members, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(e->levels[0].bin, 0);
  EXPECT_EQ(e->levels[1].label, "__norva_rare__");
  EXPECT_EQ(e->config.leakage, cat::LeakageScheme::kfold(1));
  EXPECT_EQ(e->config.target_borders, 0u);
  // A negative min_data_per_group is read as given.
  EXPECT_EQ(e->config.min_data_per_group, -1.0f);
  // The out-of-range id fails before the missing fields are noticed.
  EXPECT_EQ(failure(R"({"raw":3,"id":256})", read_cat_encoder), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(failure(R"({"raw":3,"id":0,"levels":[],"base":1})", read_cat_encoder), "missing field `config`");
  EXPECT_EQ(failure(R"([{"KFold":[5]},"Auto","Mean"])", read_ts_config), "invalid length 3, expected struct TsConfig with 6 elements");
}

TEST(JsonReadModelTest, ModelFormsAndCorrection) {
  // One [weight, tree] pair; the depth-1 tree carries 8 leaves, the minimum number of leaf slots.
  const char* tree = R"([[0.5,{"splits":[{"axis":0,"bin_le":3,"missing_left":true}],"leaves":[1,-1,0,0,0,0,0,0],"depth":1}]])";
  const auto absent = parse(model_object(tree, ""), read_model);
  // No correction is written four ways: key absent, key null, eight array elements, or a ninth
  // element of null.
  const auto null = parse(model_object(tree, R"(,"correction":null)"), read_model);
  const auto eight = parse(model_array(tree, ""), read_model);
  const auto nine = parse(model_array(tree, ",null"), read_model);
  ASSERT_TRUE(absent.ok()) << absent.error().message();
  ASSERT_TRUE(null.ok() && eight.ok() && nine.ok());
  for (const auto* m : {&*null, &*eight, &*nine}) {
    EXPECT_FALSE(m->correction.has_value());
    EXPECT_EQ(m->trees, absent->trees);
  }
  EXPECT_EQ(absent->f0, 0.5f);
  EXPECT_EQ(absent->trees[0].weight, 0.5f);
  EXPECT_EQ(absent->trees[0].tree.leaves[1], -1.0f);
  EXPECT_TRUE(absent->trees[0].tree.splits[0].missing_left);
  EXPECT_FALSE(absent->bag_partition.has_value());

  const auto corrected =
      parse(model_array("[]", R"(,{"tables":[[[0],[2],[[0,1,1]],[0.5,-0.25]]]})"), read_model);
  ASSERT_TRUE(corrected.ok()) << corrected.error().message();
  ASSERT_EQ(corrected->correction->tables.size(), 1u);
  EXPECT_EQ(corrected->correction->tables[0].bin_to_cell[0], (std::vector<std::uint32_t>{0, 1, 1}));
  EXPECT_EQ(corrected->correction->tables[0].values[1], -0.25);
  // An empty table list is kept as a present bank.
  const auto empty_bank = parse(model_array("[]", R"(,{"tables":[]})"), read_model);
  ASSERT_TRUE(empty_bank.ok());
  EXPECT_TRUE(empty_bank->correction.has_value() && empty_bank->correction->tables.empty());

  EXPECT_EQ(failure(model_object("[]", R"(,"correction":null,"correction":null)"), read_model),
            "duplicate field `correction`");
  EXPECT_EQ(failure(R"({"f0":0,"grids":[]})", read_model), "missing field `trees`");
  // Seven elements are too few; the message states the full count of 9 even though 8 is accepted.
  EXPECT_EQ(failure(R"([0,[],[],[],"Identity","Exact",[[],[],[[]],null,["Identity","SquaredError",null]]])", read_model),
            "invalid length 7, expected struct Model with 9 elements");
  EXPECT_EQ(failure(model_array("[]", ",null,1"), read_model), "trailing characters");
  EXPECT_EQ(failure(model_array("[]", R"(,{"tables":[[[0],[2],[[0]]]]})"), read_model),
            "invalid length 3, expected struct CorrectionTable with 4 elements");
  EXPECT_EQ(failure(model_array("[]", R"(,{})"), read_model), "missing field `tables`");
  EXPECT_EQ(failure(model_array("[]", R"(,[])"), read_model), "invalid length 0, expected struct CorrectionBank with 1 element");
  // Each trees element must be a two-element [weight, tree] array.
  EXPECT_EQ(failure(model_object("[[1]]", ""), read_model), "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(failure(model_object("[{}]", ""), read_model), "invalid type: map, expected a tuple of size 2");
  // The tree has no splits but claims depth 1, and the message reports depth 0, so the array form
  // takes depth from the split count before reading leaves.
  EXPECT_EQ(failure(model_object("[[1,[[],[],1],2]]", ""), read_model), "oblivious tree depth 0 outside 1..=8");
}

TEST(JsonReadModelTest, TreeForms) {
  const std::string split = R"({"axis":0,"bin_le":1,"missing_left":false})";
  // Builds a JSON array of n identical splits, each with bin_le 1.
  auto splits = [&](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + split;
    return s + "]";
  };
  auto leaves = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += i ? ",0" : "0";
    return s + "]";
  };
  // Positional tree text: splits, leaves, depth.
  auto arr = [&](int n_splits, int n_leaves, int depth) {
    return "[" + splits(n_splits) + "," + leaves(n_leaves) + "," + std::to_string(depth) + "]";
  };
  auto obj = [&](int n_splits, int n_leaves, int depth) {
    return R"({"splits":)" + splits(n_splits) + R"(,"leaves":)" + leaves(n_leaves) + R"(,"depth":)" +
           std::to_string(depth) + "}";
  };
  struct Case {
    std::string text;
    const char* result;
  };
  // Leaf slots are 2^depth but never fewer than 8: depths 2 and 3 need 8, 4 needs 16, 8 needs 256.
  // In array form the split count is checked first, so nine splits fail before the following value
  // is read, exactly the expected leaves are read before "]" is required, and a stated depth is
  // compared with the split count afterwards. The object form checks depth and leaf count after
  // every field is read, with different messages, and rejects unknown keys.
  const Case cases[] = {
      {arr(2, 8, 2), "ok"},
      {arr(3, 8, 3), "ok"},
      {arr(4, 16, 4), "ok"},
      {arr(8, 256, 8), "ok"},
      {arr(2, 4, 2), "invalid length 4, expected 8 oblivious-tree leaf values"},
      {arr(2, 9, 2), "trailing characters"},
      {arr(4, 8, 4), "invalid length 8, expected 16 oblivious-tree leaf values"},
      {arr(9, 0, 9), "oblivious tree depth 9 outside 1..=8"},
      {"[" + splits(9) + ",{\"not\": \"looked at\"}]", "oblivious tree depth 9 outside 1..=8"},
      {arr(0, 8, 0), "oblivious tree depth 0 outside 1..=8"},
      {"[]", "invalid length 0, expected struct ObliviousTree"},
      {"[" + splits(1) + "]", "invalid length 1, expected struct ObliviousTree"},
      {"[" + splits(1) + "," + leaves(8) + "]", "invalid length 2, expected struct ObliviousTree"},
      {"[" + splits(1) + ",{}]", "invalid type: map, expected 8 oblivious-tree leaf values"},
      {arr(2, 8, 3), "oblivious tree depth 3 != splits len 2"},
      {"[" + splits(1) + "," + leaves(8) + ",1,5]", "trailing characters"},
      {obj(2, 8, 2), "ok"},
      {obj(2, 8, 3), "oblivious tree depth 3 != splits len 2"},
      {obj(2, 4, 2), "oblivious tree at depth 2 needs 8 leaf slots, got 4"},
      {obj(0, 8, 0), "oblivious tree depth 0 outside 1..=8"},
      {obj(9, 512, 9), "oblivious tree depth 9 outside 1..=8"},
      {R"({"weight":1})", "unknown field `weight`, expected one of `splits`, `leaves`, `depth`"},
      {R"({"depth":1,"leaves":[]})", "missing field `splits`"},
      {R"({"splits":[],"depth":1})", "missing field `leaves`"},
      {"7", "invalid type: integer `7`, expected struct ObliviousTree"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.text, read_oblivious_tree), c.result) << c.text;

  // A repeated key replaces the earlier value.
  const auto t = parse(R"({"depth":5,"splits":)" + splits(1) + R"(,"leaves":)" + leaves(8) + R"(,"depth":1})",
                       read_oblivious_tree);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->depth, 1);
}

TEST(JsonReadModelTest, ExactnessModeAndMultiClass) {
  EXPECT_EQ(*parse(R"("Exact")", read_exactness_mode), engine::ExactnessMode::exact());
  EXPECT_EQ(*parse(R"({"Exact":null})", read_exactness_mode), engine::ExactnessMode::exact());
  // Extra keys inside a struct variant's map are skipped.
  EXPECT_EQ(*parse(R"({"Approximate":{"reason":"r","x":1}})", read_exactness_mode),
            engine::ExactnessMode::approximate("r"));
  EXPECT_EQ(*parse(R"({"Approximate":["why"]})", read_exactness_mode), engine::ExactnessMode::approximate("why"));
  EXPECT_EQ(failure(R"("Approximate")", read_exactness_mode), "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(failure(R"({"Approximate":{}})", read_exactness_mode), "missing field `reason`");
  EXPECT_EQ(failure(R"({"Approximate":[]})", read_exactness_mode),
            "invalid length 0, expected struct variant ExactnessMode::Approximate with 1 element");
  EXPECT_EQ(failure(R"({"Approximate":"r"})", read_exactness_mode),
            "invalid type: string \"r\", expected struct variant ExactnessMode::Approximate");
  // Variant names are case-sensitive.
  EXPECT_EQ(failure(R"("exact")", read_exactness_mode), "unknown variant `exact`, expected `Exact` or `Approximate`");

  // An empty class list is accepted, but class_labels is still required.
  const auto mc = parse(R"({"classes":[],"class_labels":[],"schema_version":2})", read_multiclass_model);
  ASSERT_TRUE(mc.ok());
  EXPECT_TRUE(mc->classes.empty());
  EXPECT_EQ(failure(R"({"classes":[],"schema_version":2})", read_multiclass_model), "missing field `class_labels`");
  EXPECT_EQ(failure(R"([[],[]])", read_multiclass_model),
            "invalid length 2, expected struct MultiClassModel with 3 elements");
}

}  // namespace
}  // namespace norva::serialize::json

/*
 * Checks the envelope rules of saved model documents: the schema_version a model's contents
 * require, the order in which validate_doc and validate_multiclass_doc refuse a bad envelope and
 * the exact text of each refusal, the stamping functions that write the content minimum into a
 * copy, the tables envelope checks, and the quoting used in those messages. Each test is a table
 * of name, input and expected message, run under a SCOPED_TRACE so a failure names its case.
 * Models come from the fixture's model_with_tree, which takes the raw feature of each axis and the
 * split axes of one tree.
 */
#include "core/serialize/envelope.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tests/cpp/serialize/serialize_fixture.hpp"

namespace norva::serialize {
namespace {

using fixture::model_with_tree;

// The advice ending every unsupported-version message, held as a std::string so the cases can
// append it with +.
const std::string kAdvice(kVersionAdvice);

// ASSERT_FALSE returns from this helper only, so a document that unexpectedly passes skips the
// kind and message checks instead of reading an error that is not there.
void expect_serialization(const Status& s, const std::string& message) {
  ASSERT_FALSE(s.ok()) << "expected: " << message;
  EXPECT_EQ(s.error().kind(), ErrorKind::Serialization);
  EXPECT_EQ(s.error().message(), message);
}

// Sets the model's own label and the envelope's label separately, so a case can make them
// disagree; the model is taken by value, which leaves the caller's model unchanged, and format
// defaults to 1.
ModelDoc doc_at(engine::Model m, std::uint32_t envelope, std::uint32_t model, std::uint32_t format = 1) {
  m.schema_version = model;
  return ModelDoc{format, envelope, std::move(m)};
}

// The required version follows the tree depth and the number of distinct raw features, not the
// number of axes: four axes over three raws need 3, while four axes over four raws need 4. The
// minimal model, with no trees, needs 2.
TEST(ContentMinimum, FollowsDepthAndDistinctRawFeatures) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> raws;  // raw feature of each axis
    std::vector<std::uint32_t> axes;  // split axes of the one tree
    std::uint32_t need;
  };
  const std::vector<Case> cases = {
      {"depth 3, 3 raws", {0, 1, 2}, {0, 1, 2}, 2},
      {"depth 4, 4 raws", {0, 1, 2, 3}, {0, 1, 2, 3}, 4},
      {"depth 4 over two channels of one raw", {0, 1, 2, 2}, {0, 1, 2, 3}, 3},
      {"depth 6, 3 raws", {0, 1, 2}, {0, 1, 2, 0, 1, 2}, 3},
      {"depth 7", {0, 1}, {0, 1, 0, 1, 0, 1, 0}, 5},
      {"5 raws", {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, 5},
  };
  // Streaming the case name into the failure message tells which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(model_with_tree(c.raws, c.axes).required_schema_version(), c.need) << c.name;
  }
  EXPECT_EQ(fixture::minimal_model().required_schema_version(), 2u);
}

// The cases fix the order of the checks: format first (format 2 is reported even though envelope 9
// is also out of range), then envelope against model (3 and 4 are both in range), then the 2..=7
// range on either side, then the content minimum. The depth-5 tree on three raws needs 3, so a
// label of 2 is in range but still refused.
TEST(ValidateDoc, RefusesEachEnvelopeFaultWithItsText) {
  const engine::Model depth5 = model_with_tree({0, 1, 2}, {0, 1, 2, 0, 1});  // needs 3
  struct Case {
    const char* name;
    ModelDoc doc;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"format 2 comes first", doc_at(depth5, 9, 1, 2),
       "unsupported format_version 2 (this build supports exactly 1); " + kAdvice},
      {"envelope and model disagree", doc_at(depth5, 3, 4),
       "envelope schema_version 3 disagrees with model schema_version 4"},
      {"above the range", doc_at(depth5, 8, 8),
       "unsupported model schema_version 8 (this build supports 2..=7); " + kAdvice},
      {"below the range", doc_at(depth5, 1, 1),
       "unsupported model schema_version 1 (this build supports 2..=7); " + kAdvice},
      {"below the content minimum", doc_at(depth5, 2, 2),
       "model schema_version 2 is below the 3 its contents require (a tree deeper than the legacy cap needs "
       "schema_version 7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_serialization(validate_doc(c.doc), c.message);
  }
  // The lowest accepted label is the content minimum and the highest is 7; both ends pass.
  EXPECT_TRUE(validate_doc(doc_at(depth5, 3, 3)).ok());
  EXPECT_TRUE(validate_doc(doc_at(depth5, 7, 7)).ok());
}

// Once the envelope passes, the model's own validate runs last, and its error is returned
// unchanged: an infinite f0 fails there and nowhere earlier.
TEST(ValidateDoc, EndsWithTheModelsOwnValidation) {
  engine::Model m = model_with_tree({0}, {0});
  m.f0 = std::numeric_limits<float>::infinity();
  const Status s = validate_doc(doc_at(m, 2, 2));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), m.validate().error());
}

// The model is labelled 7 but needs only 2; the stamped document carries 2 in both the envelope
// and the model, format 1, and no bag_f0. The second half shows that stamping also validates: a
// NaN f0 makes it fail with the model's own error.
TEST(StampModelDoc, WritesTheContentMinimumOnACopy) {
  engine::Model m = model_with_tree({0, 1}, {0, 1});
  m.schema_version = 7;
  m.bag_f0 = std::vector<float>{1.0f};
  const Result<ModelDoc> doc = stamp_model_doc(m);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->format_version, 1u);
  EXPECT_EQ(doc->schema_version, 2u);
  EXPECT_EQ(doc->model.schema_version, 2u);
  EXPECT_FALSE(doc->model.bag_f0.has_value());
  EXPECT_EQ(m.schema_version, 7u);  // the caller's model is untouched
  EXPECT_TRUE(validate_doc(*doc).ok());

  m.f0 = std::numeric_limits<float>::quiet_NaN();
  const Result<ModelDoc> bad = stamp_model_doc(m);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), m.validate().error());
}

// Labels the model at its own required version so it is consistent before any stamping.
engine::MultiClassModel two_classes(engine::Model a, engine::Model b) {
  engine::MultiClassModel mc;
  mc.classes = {std::move(a), std::move(b)};
  mc.class_labels = {"a", "b"};
  mc.schema_version = mc.required_schema_version();
  return mc;
}

// One class needs 4 and the other needs 2 but is labelled 7; the stamped document uses 4 for the
// envelope, the multiclass model and every class, including the one whose own minimum is lower.
TEST(StampMulticlassDoc, StampsTheLargestClassMinimumEverywhere) {
  engine::Model four = model_with_tree({0, 1, 2, 3}, {0, 1, 2, 3});  // needs 4
  engine::Model two = fixture::model_over({0, 1, 2, 3});
  two.trees.push_back(fixture::tree_on({0, 1}));  // needs 2
  two.schema_version = 7;
  const Result<MultiClassDoc> doc = stamp_multiclass_doc(two_classes(four, two));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->kind, "norva-multiclass");
  EXPECT_EQ(doc->schema_version, 4u);
  EXPECT_EQ(doc->model.schema_version, 4u);
  for (const engine::Model& c : doc->model.classes) EXPECT_EQ(c.schema_version, 4u);
  EXPECT_TRUE(validate_multiclass_doc(*doc).ok());
}

// Each case copies the good document stamped at 4 and changes one thing. The first case breaks
// both kind and format, and only kind is reported, so kind is checked first; range and
// below-minimum cases change both labels together so the disagreement check does not fire first.
TEST(ValidateMulticlassDoc, RefusesEachEnvelopeFaultWithItsText) {
  const engine::Model four = model_with_tree({0, 1, 2, 3}, {0, 1, 2, 3});
  const MultiClassDoc good = *stamp_multiclass_doc(two_classes(four, four));
  auto with = [&](auto&& change) {
    MultiClassDoc d = good;
    change(d);
    return d;
  };
  struct Case {
    const char* name;
    MultiClassDoc doc;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"kind before format", with([](MultiClassDoc& d) { d.kind = "norva-tables"; d.format_version = 3; }),
       "not a multiclass envelope: kind \"norva-tables\" != \"norva-multiclass\""},
      {"format", with([](MultiClassDoc& d) { d.format_version = 0; }),
       "unsupported multiclass format_version 0 (this build supports exactly 1)"},
      {"disagreement", with([](MultiClassDoc& d) { d.schema_version = 5; }),
       "multiclass envelope schema_version 5 disagrees with model schema_version 4"},
      {"range", with([](MultiClassDoc& d) { d.schema_version = 9; d.model.schema_version = 9; }),
       "unsupported multiclass schema_version 9 (this build supports 2..=7); " + kAdvice},
      {"below", with([](MultiClassDoc& d) { d.schema_version = 3; d.model.schema_version = 3; }),
       "multiclass schema_version 3 is below the 4 its contents require (a tree deeper than the legacy cap needs "
       "schema_version 7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_serialization(validate_multiclass_doc(c.doc), c.message);
  }
  // A document with one class passes every envelope check and fails only in the model's validate,
  // whose error comes back as is.
  const MultiClassDoc one_class = with([](MultiClassDoc& d) {
    d.model.classes.pop_back();
    d.model.class_labels.pop_back();
  });
  const Status s = validate_multiclass_doc(one_class);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), one_class.model.validate().error());
}

// Tables-only envelopes require 7 outright. For multiclass tables, the last argument sets the
// minimum: the final checks show that 0 requires 2 and 2 requires 7, so label 2 passes with 0
// while label 6 fails with 3. Kind is again checked before format.
TEST(TablesEnvelope, RefusesEachFaultWithItsText) {
  struct Case {
    const char* name;
    Status status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"kind", check_tables_envelope("norva-table", 1, 7),
       "not a tables-only envelope: kind \"norva-table\" != \"norva-tables\""},
      {"kind before format", check_tables_envelope("norva-multiclass", 2, 7),
       "not a tables-only envelope: kind \"norva-multiclass\" != \"norva-tables\""},
      {"format", check_tables_envelope("norva-tables", 2, 7),
       "unsupported tables format_version 2 (this build supports exactly 1)"},
      {"range", check_tables_envelope("norva-tables", 1, 8),
       "unsupported tables schema_version 8 (this build supports 2..=7); " + kAdvice},
      {"below 7", check_tables_envelope("norva-tables", 1, 6),
       "tables schema_version 6 is below the 7 its contents require (a tree deeper than the legacy cap needs "
       "schema_version 7)"},
      {"multiclass kind", check_multiclass_tables_envelope("norva-tables", 1, 7, 2),
       "not a multiclass-tables envelope: kind \"norva-tables\" != \"norva-multiclass-tables\""},
      {"multiclass format", check_multiclass_tables_envelope("norva-multiclass-tables", 0, 7, 2),
       "unsupported multiclass-tables format_version 0 (this build supports 1)"},
      {"multiclass range", check_multiclass_tables_envelope("norva-multiclass-tables", 1, 1, 0),
       "unsupported tables schema_version 1 (this build supports 2..=7); " + kAdvice},
      {"multiclass below", check_multiclass_tables_envelope("norva-multiclass-tables", 1, 6, 3),
       "tables schema_version 6 is below the 7 its contents require (a tree deeper than the legacy cap needs "
       "schema_version 7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_serialization(c.status, c.message);
  }
  EXPECT_TRUE(check_tables_envelope("norva-tables", 1, 7).ok());
  EXPECT_TRUE(check_multiclass_tables_envelope("norva-multiclass-tables", 1, 7, 2).ok());
  EXPECT_TRUE(check_multiclass_tables_envelope("norva-multiclass-tables", 1, 2, 0).ok());
  EXPECT_EQ(multiclass_tables_required_version(0), 2u);
  EXPECT_EQ(multiclass_tables_required_version(2), 7u);
}

TEST(Quoted, EscapesQuotesBackslashesAndControlCharacters) {
  EXPECT_EQ(quoted_form("norva-tables"), "\"norva-tables\"");
  EXPECT_EQ(quoted_form(std::string("a\"b\\c\nd\te\x01\0", 11)), "\"a\\\"b\\\\c\\nd\\te\\u{1}\\0\"");
}

}  // namespace
}  // namespace norva::serialize

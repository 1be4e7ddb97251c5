/*
 * Checks how an Objective is built from user text or a stored tag and how it becomes a Loss. Parse
 * matches names without regard to case or hyphens, and a missing name gives squared error. It
 * keeps the Tweedie power only for Tweedie and stores 0 for every other kind. Stored tags fall
 * back to a power of 1.5 when none is recorded, and softmax tags are refused.
 */
#include "core/loss/objective.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "tests/cpp/support/matchers.hpp"

namespace norva::loss {
namespace {

using Kind = Objective::Kind;

// Aliases differ in case and in hyphen placement, so the same name is matched through more than
// one spelling.
TEST(Objective, ParseAcceptsEveryAlias) {
  struct Case {
    std::optional<std::string> text;
    float rho;
    Objective want;
  };
  const Case cases[] = {
      {std::nullopt, 1.5f, {Kind::SquaredError, 0.0f}},
      {"L2", 1.5f, {Kind::SquaredError, 0.0f}},
      {"Squared-Error", 1.5f, {Kind::SquaredError, 0.0f}},
      {"SquaredError", 1.5f, {Kind::SquaredError, 0.0f}},
      {"regression", 1.5f, {Kind::SquaredError, 0.0f}},
      {"Binary-LogLoss", 1.5f, {Kind::Logistic, 0.0f}},
      {"log-loss", 1.5f, {Kind::Logistic, 0.0f}},
      {"classifier", 1.5f, {Kind::Logistic, 0.0f}},
      {"POISSON", 1.5f, {Kind::Poisson, 0.0f}},
      {"gamma", 2.0f, {Kind::Gamma, 0.0f}},  // the power is looked at for Tweedie only
      {"Tweedie", 1.3f, {Kind::Tweedie, 1.3f}},
  };
  // An absent name prints as "None", so a failing case can still be told apart in the output.
  for (const auto& c : cases) {
    auto r = Objective::parse(c.text, c.rho);
    ASSERT_TRUE(IsOk(r)) << c.text.value_or("None");
    EXPECT_EQ(*r, c.want) << c.text.value_or("None");
  }
}

// The refusal quotes the name after normalisation: "Huber-Loss" becomes "huber_loss", so it is
// lowercased and hyphens become underscores. Spaces are kept, so " logistic" misses. Both ends of
// (1, 2) are refused, and so is NaN.
TEST(Objective, ParseRefusesWithTheNormalisedText) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string text;
    float rho;
    std::string want;
  };
  const Case cases[] = {
      {" logistic", 1.5f, "unknown objective ` logistic`"},  // not trimmed
      {"Huber-Loss", 1.5f, "unknown objective `huber_loss`"},
      {"", 1.5f, "unknown objective ``"},
      {"tweedie", 2.0f, "Tweedie rho must be in (1, 2) exclusive, got 2"},
      {"tweedie", 1.0f, "Tweedie rho must be in (1, 2) exclusive, got 1"},
      {"tweedie", nan, "Tweedie rho must be in (1, 2) exclusive, got NaN"},
  };
  for (const auto& c : cases) {
    auto r = Objective::parse(c.text, c.rho);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidConfig);
    EXPECT_EQ(r.error().display(), "invalid config: " + c.want);
  }
}

// The two arrays pair by position, and the loop bound 5 must match both of them.
TEST(Objective, LossCarriesTheKindAndPower) {
  const Objective objectives[] = {{Kind::SquaredError, 0.0f}, {Kind::Logistic, 0.0f}, {Kind::Poisson, 0.0f},
                                  {Kind::Gamma, 0.0f}, {Kind::Tweedie, 1.25f}};
  const LossId ids[] = {LossId::SquaredError, LossId::Logistic, LossId::Poisson, LossId::Gamma, LossId::Tweedie};
  for (std::size_t i = 0; i < 5; ++i) {
    auto loss = objectives[i].loss();
    ASSERT_TRUE(loss.ok());
    EXPECT_EQ(loss->objective_tag().loss, ids[i]);
  }
  // Only the Tweedie tag carries a power, and it is the one the Objective was built with.
  EXPECT_EQ((Objective{Kind::Tweedie, 1.25f}.loss()->objective_tag().tweedie_rho), 1.25f);
  // loss() checks rho again, so an Objective built directly with 2.5 fails here even though parse
  // never made it.
  auto bad = Objective{Kind::Tweedie, 2.5f}.loss();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "invalid config: Tweedie rho must be in (1, 2) exclusive, got 2.5");
}

// An absent rho gives 1.5 for Tweedie, while a stored rho outside (1, 2), including infinity, is
// refused with the same text that parse uses.
TEST(Objective, FromStoredTag) {
  struct Case {
    LossId loss;
    std::optional<float> rho;
    std::optional<Objective> want;
    std::string error;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {LossId::SquaredError, std::nullopt, Objective{Kind::SquaredError, 0.0f}, ""},
      {LossId::Logistic, std::nullopt, Objective{Kind::Logistic, 0.0f}, ""},
      {LossId::Poisson, std::nullopt, Objective{Kind::Poisson, 0.0f}, ""},
      {LossId::Gamma, std::nullopt, Objective{Kind::Gamma, 0.0f}, ""},
      {LossId::Tweedie, std::nullopt, Objective{Kind::Tweedie, 1.5f}, ""},
      {LossId::Tweedie, 1.2f, Objective{Kind::Tweedie, 1.2f}, ""},
      {LossId::Tweedie, 2.5f, std::nullopt, "Tweedie rho must be in (1, 2) exclusive, got 2.5"},
      {LossId::Tweedie, inf, std::nullopt, "Tweedie rho must be in (1, 2) exclusive, got inf"},
      {LossId::Softmax, std::nullopt, std::nullopt, "pruning is not supported for multiclass (softmax) models"},
  };
  for (const auto& c : cases) {
    ObjectiveTag tag;
    tag.loss = c.loss;
    tag.tweedie_rho = c.rho;
    auto r = loss_choice_from_tag(tag);
    if (c.want) {
      ASSERT_TRUE(IsOk(r));
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.error;
      EXPECT_EQ(r.error().display(), "invalid config: " + c.error);
    }
  }
}

}  // namespace
}  // namespace norva::loss

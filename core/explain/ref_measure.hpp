#pragma once
// The reference measure a bank is purified under. The tag order is the
// persisted variant index.

#include <cstdint>

namespace norva::explain {

struct RefMeasure {
  enum class Tag : std::uint8_t { ProductMarginals = 0, Uniform = 1, Joint = 2, ExposureMarginals = 3 };
  Tag tag = Tag::ProductMarginals;
  float laplace = 1.0f;  // ProductMarginals only: weight of the row-mass marginal against a uniform share
  float floor = 0.0f;    // ExposureMarginals only: uniform floor added to the row-mass marginal

  static RefMeasure product_marginals(float laplace) { return {Tag::ProductMarginals, laplace, 0.0f}; }
  static RefMeasure uniform() { return {Tag::Uniform, 0.0f, 0.0f}; }
  static RefMeasure joint() { return {Tag::Joint, 0.0f, 0.0f}; }
  static RefMeasure exposure_marginals(float floor) { return {Tag::ExposureMarginals, 0.0f, floor}; }

  /// The variant's f32 parameter (`laplace` or `floor`), 0.0 for the others.
  float parameter() const {
    return tag == Tag::ProductMarginals ? laplace : tag == Tag::ExposureMarginals ? floor : 0.0f;
  }

  /// Same variant and, where it has one, the same parameter.
  friend bool operator==(const RefMeasure& a, const RefMeasure& b) {
    return a.tag == b.tag && a.parameter() == b.parameter();
  }
};

}  // namespace norva::explain

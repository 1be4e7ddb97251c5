/*
 * Maps each invariant to fixed display text and renders an NrError as its kind's prefix followed
 * by the payload that kind carries: the message text, the invariant's text, or the table-budget
 * what text with its cell and budget counts.
 */
#include "core/error/error.hpp"

#include <fmt/format.h>

namespace norva {

std::string_view invariant_text(Invariant inv) noexcept {
  switch (inv) {
    case Invariant::FeatureBudget:
      return "FeatureBudget (I1: depth-3, \u2264""3 distinct raw features)";
    case Invariant::Decomposability:
      return "Decomposability (purity: every table slice has w-mean zero)";
    case Invariant::MassConservation:
      return "MassConservation (signed w-mass conserved)";
    case Invariant::Reconstruction:
      return "Reconstruction (ensemble == intercept + \u03A3 tables)";
    case Invariant::VarianceSum:
      return "VarianceSum (\u03C3\u00B2(F) == \u03A3 \u03C3\u00B2(f_u))";
    case Invariant::ThreeWayEqual:
      return "ThreeWayEqual (tree == table == Shapley sum)";
  }
  // Reached only when `inv` holds a value outside the six enumerators, for example one cast from a
  // raw byte.
  return "";
}

std::string NrError::display() const {
  switch (kind_) {
    case ErrorKind::InvalidInput: return "invalid input: " + text_;
    case ErrorKind::DtypeMismatch: return "dtype mismatch: expected " + text_;
    case ErrorKind::ShapeMismatch: return "shape mismatch: " + text_;
    case ErrorKind::InvalidConfig: return "invalid config: " + text_;
    // The invariant kind carries no text payload, so its display comes wholly from
    // `invariant_text`.
    case ErrorKind::Invariant: return "invariant violated: " + std::string(invariant_text(invariant_));
    case ErrorKind::Exactness: return "exactness firewall: " + text_;
    case ErrorKind::TableBudgetExceeded:
      return fmt::format("table budget exceeded: {} would materialize {} cells (budget {})", text_, cells_,
                         budget_);
    case ErrorKind::Serialization: return "serialization: " + text_;
    case ErrorKind::Internal: return "internal bug: " + text_;
  }
  // Fallback for a kind outside the nine enumerators: the bare payload with no prefix.
  return text_;
}

}  // namespace norva

#pragma once
// What the pruning methods of `_Model` share once their arguments are bound:
// the fit inputs copied into owned vectors (lock held), keep lists as
// feature sets, the loss of the model's stored objective, and the per-call
// pool that table_variances and the keep-set methods run on.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/feature_set.hpp"
#include "core/loss/loss.hpp"
#include "python/src/array_view.hpp"
#include "python/src/pools.hpp"

namespace norva::py {

/// A copy of a 1-D float32 row input (targets, weights); ValueError "{name}
/// must be contiguous: {cause}" when it has elements and is misaligned or not
/// contiguous. The pruning methods and the multiclass table-form methods
/// convert their row inputs this way.
bool fit_vector(ArrayView v, std::string_view name, std::vector<float>& out);
/// The same for a 1-D uint32 array.
bool fit_vector(ArrayView v, std::string_view name, std::vector<std::uint32_t>& out);

/// The offsets ln(exposure) of a given exposure: its layout as fit_vector,
/// then every entry must be finite and > 0 (the core's invalid input naming
/// the first bad row, raised mapped). Absent: none.
bool exposure_offsets(std::optional<ArrayView> exposure, std::optional<std::vector<float>>& out);

/// One feature set per inner list, in order: ids sorted, repeats dropped.
std::vector<explain::FeatureSet> keep_sets(const std::vector<std::vector<std::uint32_t>>& keep);

/// The loss of the stored objective (Tweedie without a power: 1.5); a
/// softmax model is refused.
Result<loss::Loss> pruning_loss(const engine::Model& model);

/// Runs `job` on a pool of exactly n_jobs threads built for this call, or,
/// without n_jobs, on the calling thread inside the global pool. n_jobs 0 is
/// refused. No fork check. Lock released.
template <class F>
auto run_per_call_pool(std::optional<std::uint64_t> n_jobs, F&& job) -> std::invoke_result_t<F&> {
  if (!n_jobs) return pools::run_in_global_pool(job);
  if (*n_jobs == 0) return NrError::invalid_config("n_jobs must be >= 1 when set");
  auto pool = pools::build_pool(static_cast<std::size_t>(*n_jobs));
  if (!pool.ok()) return std::move(pool).error();
  return pools::detail::run_in(**pool, job);
}

}  // namespace norva::py

// Rows per second of serving binning: numeric columns, categorical columns
// given as labels (with and without prebuilt label maps) and as codes.
//
//   bench_serve_binning [n_rows]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/data/bin_serve.hpp"
#include "core/data/bin_train.hpp"

using namespace norva;

namespace {

// The numeric columns take feature ids 0 to kNumeric - 1 and the first kNumeric axes of the fitted
// matrix; the categorical feature takes id kNumeric, and the spans below take its two channel axes
// as the two right after the numeric ones.
constexpr int kNumeric = 4;
// Level codes run from 0 to kLevels - 1, and each code indexes `table` to get its label.
constexpr int kLevels = 2000;

// Runs f `reps` times and keeps the fastest wall time; the first run is not dropped as a warm-up,
// and with reps of zero the result stays 1e300.
template <class F>
double best_seconds(F&& f, int reps) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

// The rate is rows / seconds / 1e6: 4,000,000 values in 0.02 s print 200.0 M rows/s, so lines
// given n times a column count report values per second.
void report(const char* what, std::size_t rows, double seconds) {
  std::printf("%-44s %10.1f M rows/s  (%.4f s)\n", what, rows / seconds / 1e6, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument parses as 0.
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  // A fixed seed makes the data the same on every run.
  std::mt19937_64 rng(42);
  std::vector<std::string> table;
  // Code l maps to "label_" followed by 100000 + l, so code 0 is label_100000 and every label has
  // the same length.
  for (int l = 0; l < kLevels; ++l) table.push_back("label_" + std::to_string(100000 + l));

  // Columns: kNumeric numeric columns, one categorical raw feature with a
  // mean and a count channel. Level frequencies are skewed.
  std::vector<std::vector<float>> x(kNumeric, std::vector<float>(n));
  // codes, labels and y are parallel per row; labels[i] is always table[codes[i]].
  std::vector<std::uint32_t> codes(n);
  std::vector<std::string> labels(n);
  std::vector<float> y(n);
  std::lognormal_distribution<double> skew(0.0, 1.5);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  for (std::size_t i = 0; i < n; ++i) {
    // Column j is normal noise scaled by j + 1, so its spread grows with j.
    for (int j = 0; j < kNumeric; ++j) x[j][i] = noise(rng) * (j + 1);
    // A lognormal draw times 100, truncated and capped at kLevels - 1: a draw of 0.5 gives code 50
    // and a draw of 25 gives 2500, capped to 1999, so low codes are frequent and the last code
    // collects the tail.
    codes[i] = static_cast<std::uint32_t>(std::min<double>(kLevels - 1, skew(rng) * 100.0));
    labels[i] = table[codes[i]];
    // The target depends on the level through codes % 17: code 40 gives 6 plus noise.
    y[i] = static_cast<float>(codes[i] % 17) + noise(rng);
  }

  cat::TsConfig mean;
  mean.leakage = cat::LeakageScheme::ordered(1);
  mean.smooth = cat::Smooth::automatic();
  mean.target = cat::CatTarget::mean();
  mean.min_data_per_group = 5.0f;
  // The count channel copies every setting of the mean channel and changes only the target.
  cat::TsConfig count = mean;
  count.target = cat::CatTarget::count();

  std::vector<data::NumericColumn> numeric;
  for (int j = 0; j < kNumeric; ++j) numeric.push_back({x[j], FeatureId{static_cast<std::uint32_t>(j)}});
  // Both entries read the same labels under the same feature id and differ in encoding id and
  // config, making two channels of one raw feature; the configs are passed by address, so `mean`
  // and `count` must outlive the fits.
  const std::vector<data::CategoricalColumn> categorical = {
      {labels, &mean, FeatureId{kNumeric}, TsEncodingId{0}}, {labels, &count, FeatureId{kNumeric}, TsEncodingId{1}}};

  // The training fit is timed once, not best of several, so its line is noisier than the serving
  // lines.
  const auto t0 = std::chrono::steady_clock::now();
  auto fitted = data::bin::bin_train_columns_with_holdout(numeric, categorical, y, n, std::nullopt, std::nullopt,
                                                          data::BinConfig{}, 7, std::nullopt);
  const double fit_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!fitted.ok()) {
    std::fprintf(stderr, "fit failed: %s\n", fitted.error().display().c_str());
    return 1;
  }
  std::printf("rows %zu, %d numeric columns, 1 categorical column (%d labels, 2 channels)\n", n, kNumeric, kLevels);
  report("training binning, Ordered + Auto strength", n, fit_s);
  {
    // The same fit with a fixed strength: no credibility walk per row.
    cat::TsConfig fixed_mean = mean;
    fixed_mean.smooth = cat::Smooth::fixed(10.0f);
    const std::vector<data::CategoricalColumn> fixed_cats = {
        {labels, &fixed_mean, FeatureId{kNumeric}, TsEncodingId{0}},
        {labels, &count, FeatureId{kNumeric}, TsEncodingId{1}}};
    const auto t1 = std::chrono::steady_clock::now();
    auto fixed_fit = data::bin::bin_train_columns_with_holdout(numeric, fixed_cats, y, n, std::nullopt, std::nullopt,
                                                               data::BinConfig{}, 7, std::nullopt);
    // The time is printed before the result is checked, so a failed fit still prints a line and
    // then exits with 1.
    report("training binning, Ordered + Fixed strength", n,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count());
    if (!fixed_fit.ok()) return 1;
  }

  // The served matrix gives the grids and provenance to serve against, and `store` holds the
  // fitted encoders every serving call needs.
  const data::BinnedMatrix& model = fitted->serve;
  const cat::CatEncoderStore& store = fitted->encoders;
  // Each span slices the fitted arrays by the axis layout noted at kNumeric: numeric axes first,
  // then the two categorical channels.
  const std::span<const data::BorderGrid> num_grids(model.grids.data(), kNumeric);
  const std::span<const AxisProvenance> num_prov(model.provenance.data(), kNumeric);
  const std::span<const data::BorderGrid> cat_grids(model.grids.data() + kNumeric, 2);
  const std::span<const AxisProvenance> cat_prov(model.provenance.data() + kNumeric, 2);
  // The maps are built once here, outside the timed calls, for the prebuilt cases.
  auto maps = data::bin::CatServeMaps::build(cat_prov, store);

  const std::vector<data::bin::ServeCategoricalColumn> by_label = {{labels, FeatureId{kNumeric}, TsEncodingId{0}},
                                                                   {labels, FeatureId{kNumeric}, TsEncodingId{1}}};
  // Codes are served together with `table`, which turns each code back into its label.
  const std::vector<data::bin::ServeCategoricalCodes> by_code = {
      {codes, table, FeatureId{kNumeric}, TsEncodingId{0}}, {codes, table, FeatureId{kNumeric}, TsEncodingId{1}}};
  // An empty span leaves categorical columns out of the numeric timing.
  const std::span<const data::bin::ServeCategoricalColumn> no_labels;
  bool ok = true;
  // Each timed call only folds its success into ok; the binned results are dropped.
  const auto check = [&](const Result<data::BinnedMatrix>& r) { ok = ok && r.ok(); };

  const int reps = 5;
  report("numeric columns (per column)", n * kNumeric, best_seconds([&] {
           check(data::bin::bin_serve_impl(numeric, no_labels, num_grids, num_prov, store, nullptr));
         }, reps));
  // Passing nullptr for the maps is the case this line names as built per call.
  report("categorical labels, maps built per call", n * 2, best_seconds([&] {
           check(data::bin::bin_serve_impl({}, std::span<const data::bin::ServeCategoricalColumn>(by_label),
                                           cat_grids, cat_prov, store, nullptr));
         }, reps));
  report("categorical labels, prebuilt maps", n * 2, best_seconds([&] {
           check(data::bin::bin_serve_impl({}, std::span<const data::bin::ServeCategoricalColumn>(by_label),
                                           cat_grids, cat_prov, store, &*maps));
         }, reps));
  report("categorical codes", n * 2, best_seconds([&] {
           check(data::bin::bin_serve_impl({}, std::span<const data::bin::ServeCategoricalCodes>(by_code), cat_grids,
                                           cat_prov, store, &*maps));
         }, reps));
  // All axes are served together and the rate is per row, so it is not comparable to the
  // per-column lines above.
  report("all axes, labels, maps built per call (per row)", n, best_seconds([&] {
           check(data::bin::bin_serve_impl(numeric, std::span<const data::bin::ServeCategoricalColumn>(by_label),
                                           model.grids, model.provenance, store, nullptr));
         }, reps));
  // Failures are checked only after all timings, so a failing call still prints its line.
  if (!ok) {
    std::fprintf(stderr, "a serving call failed\n");
    return 1;
  }
  return 0;
}

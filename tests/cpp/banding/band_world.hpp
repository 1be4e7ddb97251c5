/*
 * Builds one seeded random banding setup, wires it into a Fidelity, and offers a slow reference
 * for cross-fitted moves. The constructor fills measures, positions and per-half cut orders for
 * each raw feature. It then builds the two inters (the dense table over features 0 and 1, and the
 * boxes over every feature), draws selection and pseudo rows, evaluates both inters on them and
 * points every Fidelity field at these members. naive_moves takes one inter and one level per
 * axis, builds block sums from one half plus the pseudo rows, and scores the other half.
 */
#pragma once
// A small banding world for the fidelity, frontier and calibration tests:
// random rows, measures, positions and cut orders around one dense table
// and one factored effect, with a plain (naive) cross-fitted move oracle.

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "core/banding/band_maps.hpp"
#include "core/banding/band_rows.hpp"
#include "core/banding/fidelity.hpp"
#include "core/banding/ix.hpp"
#include "core/explain/tensor.hpp"

namespace norva::banding::band_test {

using Levels = std::vector<std::uint8_t>;

// Raw features 0..2 with 6, 5 and 4 merged cells; a dense table {0,1} and a
// factored effect {0,1,2} of two boxes; random rows, measures, positions and
// cut orders.
struct World {
  std::vector<std::uint64_t> counts;
  explain::EffectTable dense;
  std::vector<explain::FactoredBox> boxes;
  std::vector<Inter> inters;
  RowSet sel, pseudo;
  std::vector<std::uint8_t> halves;
  std::vector<std::vector<float>> sel_values, pseudo_values;
  // master[k][a] is half k's cut order for raw feature a: a shuffle of positions 2 to counts[a] -
  // 1, since cuts at 0 and 1 never split a band.
  std::array<std::vector<std::vector<std::uint32_t>>, 2> master;
  std::vector<std::vector<std::uint32_t>> positions;
  std::vector<std::vector<double>> measures;
  // One PrefixCell per inter, owned here; fid.prefix_cells spans this array.
  std::unique_ptr<PrefixCell[]> cells;
  // Every span and pointer set in fid refers to members of this World, so fid is usable only while
  // the World lives.
  Fidelity fid;

  // Every draw comes from the one mt19937 in a fixed order, so with a given standard library the
  // same seed gives the same world.
  explicit World(std::uint32_t seed, std::vector<std::uint64_t> n = {6, 5, 4}, std::size_t n_sel = 300,
                 std::size_t n_pseudo = 50)
      : counts(std::move(n)) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const std::size_t n_raw = counts.size();
    for (std::size_t a = 0; a < n_raw; ++a) {
      std::vector<double> m(counts[a]);
      double sum = 0;
      // Each raw value is at least 0.2, so every measure entry stays positive after the division
      // makes them sum to 1.
      for (double& v : m) sum += (v = 0.2 + unit(rng) + 1.0);
      for (double& v : m) v /= sum;
      measures.push_back(std::move(m));
      std::vector<std::uint32_t> p(counts[a]);
      std::iota(p.begin(), p.end(), 0u);
      // Only the last raw feature gets a non-identity position order, and its cell 0 stays at
      // position 0.
      if (a == n_raw - 1) std::shuffle(p.begin() + 1, p.end(), rng);
      positions.push_back(std::move(p));
      for (auto& half : master) {
        std::vector<std::uint32_t> order;
        for (std::uint32_t q = 2; q < counts[a]; ++q) order.push_back(q);
        std::shuffle(order.begin(), order.end(), rng);
        half.push_back(std::move(order));
      }
    }
    std::vector<double> values(counts[0] * counts[1]);
    for (double& v : values) v = unit(rng);
    dense.u = explain::FeatureSet{FeatureId{0}, FeatureId{1}};
    for (std::uint32_t a = 0; a < 2; ++a) {
      dense.axes.push_back(explain::AxisId{a, {}, static_cast<std::uint32_t>(counts[a]), {}, {}});
    }
    dense.values = explain::Tensor::from_vec(std::vector<std::size_t>{counts[0], counts[1]}, values).value();
    for (int b = 0; b < 2; ++b) {
      explain::FactoredBox box;
      for (std::size_t a = 0; a < n_raw; ++a) {
        std::vector<bool> low(counts[a]);
        for (std::size_t m = 0; m < counts[a]; ++m) low[m] = rng() % 2 == 0;
        box.low.push_back(std::move(low));
      }
      // One corner value per subset of raw axes: 2^3 = 8 for three features.
      box.p.resize(std::size_t{1} << n_raw);
      for (double& v : box.p) v = rng() % 4 == 0 ? 0.0 : unit(rng);
      boxes.push_back(std::move(box));
    }
    Inter d;
    d.axes = {0, 1};
    d.cells = {counts[0], counts[1]};
    // The inters keep the address of dense and of each box, so those members must stay in place
    // once built.
    d.source = &dense;
    d.u = dense.u;
    Inter f;
    for (std::size_t a = 0; a < n_raw; ++a) {
      f.axes.push_back(a);
      f.cells.push_back(counts[a]);
    }
    Inter::Boxes views;
    for (const auto& b : boxes) views.push_back(&b);
    f.source = views;
    inters = {d, f};
    for (RowSet* set : {&sel, &pseudo}) {
      const std::size_t rows = set == &sel ? n_sel : n_pseudo;
      set->cells.assign(n_raw, {});
      for (std::size_t a = 0; a < n_raw; ++a) {
        for (std::size_t r = 0; r < rows; ++r) set->cells[a].push_back(rng() % counts[a]);
      }
      set->weights.assign(rows, 1.0);
      if (set == &sel) {
        // Selection weights lie in [0.5, 2.5); pseudo rows keep weight 1, and their weight in a
        // fit comes from fid.pseudo_weight for that half.
        for (double& w : set->weights) w = 0.5 + unit(rng) + 1.0;
      }
    }
    // The first n_sel / 2 rows go to half 0 and the rest to half 1, which gives 150 and 150 for
    // the default 300.
    for (std::size_t r = 0; r < n_sel; ++r) halves.push_back(r < n_sel / 2 ? 0 : 1);
    for (const Inter& in : inters) {
      // One value column per inter, in the order of inters, for both the selection and the pseudo
      // rows.
      sel_values.push_back(eval_rows(in, sel).value());
      pseudo_values.push_back(eval_rows(in, pseudo).value());
    }
    cells.reset(new PrefixCell[inters.size()]);
    fid.prefix_cells = std::span<PrefixCell>(cells.get(), inters.size());
    fid.inters = inters;
    fid.sel_values = sel_values;
    fid.pseudo_values = pseudo_values;
    fid.selection = &sel;
    fid.pseudo = &pseudo;
    fid.halves = halves;
    fid.master = {std::span<const std::vector<std::uint32_t>>(master[0]),
                  std::span<const std::vector<std::uint32_t>>(master[1])};
    fid.positions = positions;
    fid.measures = measures;
    // Pseudo-row weight used when fitting on half 0 and on half 1.
    fid.pseudo_weight = {0.3, 0.2};
    fid.total_weight = std::accumulate(sel.weights.begin(), sel.weights.end(), 0.0);
  }

  // Cross-fitted moves computed the plain way: maps, maps of block sums and
  // priors by enumerating every cell of the block.
  std::vector<double> naive_moves(std::size_t t, const Levels& levels) const {
    const Inter& in = inters[t];
    std::vector<double> moves(sel.weights.size(), 0.0);
    // Sums from half k score the rows of the other half, so each selection row gets its move once,
    // from the half it is not in.
    for (int k = 0; k < 2; ++k) {
      std::vector<std::vector<std::uint32_t>> maps;
      for (std::size_t i = 0; i < in.axes.size(); ++i) {
        const std::uint64_t a = in.axes[i];
        // Takes the first kLevelCuts[levels[i]] cuts of half k's order. The min clamps that count
        // to size_t, and labels uses every cut once the count passes the list.
        maps.push_back(labels(master[k][a], static_cast<std::size_t>(std::min<std::uint64_t>(kLevelCuts[levels[i]], SIZE_MAX)),
                              positions[a])
                           .value()
                           .map);
      }
      // A row's block is its tuple of band labels, one per axis of the inter, read from that row's
      // raw cells.
      auto block_of = [&](const RowSet& set, std::size_t r) {
        std::vector<std::uint32_t> b;
        for (std::size_t i = 0; i < in.axes.size(); ++i) b.push_back(maps[i][set.cells[in.axes[i]][r]]);
        return b;
      };
      // Per block, the total weight and the weighted sum of the inter's values.
      std::map<std::vector<std::uint32_t>, std::pair<double, double>> sums;
      for (std::size_t r = 0; r < sel.weights.size(); ++r) {
        if (halves[r] != k) continue;
        auto& e = sums[block_of(sel, r)];
        e.first += sel.weights[r];
        e.second += sel.weights[r] * double(sel_values[t][r]);
      }
      // Every pseudo row enters each half's sums, weighted by that half's pseudo_weight.
      for (std::size_t j = 0; j < pseudo.weights.size(); ++j) {
        auto& e = sums[block_of(pseudo, j)];
        e.first += fid.pseudo_weight[k];
        e.second += fid.pseudo_weight[k] * double(pseudo_values[t][j]);
      }
      for (std::size_t r = 0; r < sel.weights.size(); ++r) {
        if (halves[r] == k) continue;
        const std::vector<std::uint32_t> b = block_of(sel, r);
        const auto it = sums.find(b);
        double m;
        if (it != sums.end() && it->second.first > 0) {
          m = it->second.second / it->second.first;
        } else {
          // When no row reached the block, the prior is used instead: the cells of each axis that
          // carry the block's label, walked in every combination.
          std::vector<std::vector<std::uint32_t>> members(in.axes.size());
          for (std::size_t i = 0; i < in.axes.size(); ++i) {
            for (std::uint32_t c = 0; c < in.cells[i]; ++c) {
              if (maps[i][c] == b[i]) members[i].push_back(c);
            }
          }
          double s = 0, w = 0;
          std::vector<std::uint64_t> sizes;
          for (const auto& mem : members) sizes.push_back(mem.size());
          Odometer walk(sizes);
          // The Odometer is read before each next(), so the walk visits the first combination and
          // stops after the last.
          bool any = std::all_of(sizes.begin(), sizes.end(), [](std::uint64_t z) { return z > 0; });
          while (any) {
            std::vector<std::uint64_t> coords;
            double weight = 1;
            for (std::size_t i = 0; i < in.axes.size(); ++i) {
              const std::uint32_t c = members[i][walk.at()[i]];
              coords.push_back(c);
              weight *= measures[in.axes[i]][c];
            }
            // Each combination weighs in.at by the product of its cells' measures; measures 0.1
            // and 0.3, for example, give weight 0.03.
            s += weight * in.at(coords).value();
            w += weight;
            any = walk.next();
          }
          // w stays 0 only when the walk never ran, and then the mean is 0.
          m = w > 0 ? s / w : 0.0;
        }
        // The move is the block mean minus the row's own value, widened from float.
        moves[r] = m - double(sel_values[t][r]);
      }
    }
    return moves;
  }
};

}  // namespace norva::banding::band_test

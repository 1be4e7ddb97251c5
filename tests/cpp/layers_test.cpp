// The layering of core/, read from the `#include "core/..."` lines of every
// source file: no include cycle between files, and no module including a
// module of a higher layer except through the few edges listed below.
//
// Modules are the folders under core/ (under core/engine, the sub-folders),
// from the bottom layer up:
//
//   error < util < backend < {boosters, constraints, loss} < data < cat
//     < engine/mod < explain < scoring < table_model < report < engine/hist
//     < engine/split < engine/boost < cell_refit < {fit, joint} < prune
//     < banding < monotone < serialize < pipeline
//
// A new module gets a layer in kLayers; a new upward edge is a design
// decision, made by adding it to kAllowedUpward with its reason.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace norva {
namespace {

namespace fs = std::filesystem;

const std::map<std::string, int> kLayers = {
    {"error", 0},         {"util", 1},          {"backend", 2},         {"boosters", 3},   {"constraints", 3},
    {"loss", 3},          {"data", 4},          {"cat", 5},             {"engine/mod", 6}, {"explain", 7},
    {"scoring", 8},       {"table_model", 9},   {"report", 10},         {"engine/hist", 11}, {"engine/split", 12},
    {"engine/boost", 13}, {"cell_refit", 14},   {"fit", 15},            {"joint", 15},       {"prune", 16},     {"banding", 17},
    {"monotone", 18},     {"serialize", 19},   {"pipeline", 20},
};

// Upward edges kept on purpose: (including file prefix, included file prefix).
struct Allowed {
  const char* from;
  const char* to;
  const char* why;
};
const Allowed kAllowedUpward[] = {
    {"core/data/bin_", "core/cat/", "binning builds and applies the categorical encodings"},
    {"core/engine/mod/", "core/explain/feature_set.hpp", "fit inputs name interaction groups by feature set"},
    {"core/engine/mod/score.cpp", "core/scoring/", "a model scores rows through the scoring bank"},
    {"core/", "core/engine/boost/prof.hpp", "any stage may record a profiler span"},
    {"core/engine/boost/ensemble/", "core/cell_refit/", "outer bagging fits and attaches the out-of-bag cell correction"},
    {"core/explain/recompute.cpp", "core/banding/repurify_bank.hpp", "a banded bank is re-measured on its band grids"},
    {"core/explain/tile_ensemble.", "core/scoring/tree_bank.hpp",
     "the decomposition checks sum the trees at their points with the compiled tree kernel"},
};

std::string module_of(const std::string& path) {
  // path: core/<module>/... or core/engine/<sub>/...
  const std::size_t a = path.find('/');
  const std::size_t b = path.find('/', a + 1);
  std::string mod = path.substr(a + 1, b - a - 1);
  if (mod == "engine") {
    const std::size_t c = path.find('/', b + 1);
    mod = path.substr(a + 1, c - a - 1);
  }
  return mod;
}

bool allowed(const std::string& from, const std::string& to) {
  for (const Allowed& e : kAllowedUpward) {
    if (from.rfind(e.from, 0) == 0 && to.rfind(e.to, 0) == 0) return true;
  }
  return false;
}

// Every core source file with the core files it includes.
std::map<std::string, std::vector<std::string>> read_includes() {
  const fs::path root = NORVA_SOURCE_DIR;
  const std::regex include(R"re(^\s*#\s*include\s+"(core/[^"]+)")re");
  std::map<std::string, std::vector<std::string>> graph;
  for (const auto& entry : fs::recursive_directory_iterator(root / "core")) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".hpp" && ext != ".cpp")) continue;
    const std::string rel = fs::relative(entry.path(), root).generic_string();
    std::ifstream in(entry.path());
    std::vector<std::string>& out = graph[rel];
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_search(line, m, include)) out.push_back(m[1].str());
    }
  }
  return graph;
}

TEST(Layers, IncludesFormNoCycleAndGoNoHigherThanAllowed) {
  const auto graph = read_includes();
  ASSERT_GT(graph.size(), 50u) << "core sources not found under " << NORVA_SOURCE_DIR;

  for (const auto& [from, includes] : graph) {
    const std::string from_mod = module_of(from);
    const auto from_layer = kLayers.find(from_mod);
    ASSERT_NE(from_layer, kLayers.end()) << "module " << from_mod << " (" << from << ") has no layer";
    for (const std::string& to : includes) {
      EXPECT_TRUE(graph.count(to)) << from << " includes missing " << to;
      const std::string to_mod = module_of(to);
      const auto to_layer = kLayers.find(to_mod);
      ASSERT_NE(to_layer, kLayers.end()) << "module " << to_mod << " (" << to << ") has no layer";
      if (to_mod == from_mod || to_layer->second < from_layer->second) continue;
      EXPECT_TRUE(allowed(from, to)) << from << " (" << from_mod << ") includes " << to << " (" << to_mod
                                     << "), a module of the same or a higher layer";
    }
  }

  // Depth-first search for a file-level cycle; reports the first one found.
  std::map<std::string, int> state;  // 0 unseen, 1 on the stack, 2 done
  std::vector<std::string> stack;
  std::optional<std::vector<std::string>> cycle;
  std::function<void(const std::string&)> visit = [&](const std::string& f) {
    state[f] = 1;
    stack.push_back(f);
    const auto it = graph.find(f);
    if (it != graph.end()) {
      for (const std::string& to : it->second) {
        if (cycle) break;
        if (state[to] == 1) {
          cycle.emplace(std::find(stack.begin(), stack.end(), to), stack.end());
          cycle->push_back(to);
        } else if (state[to] == 0) {
          visit(to);
        }
      }
    }
    stack.pop_back();
    state[f] = 2;
  };
  for (const auto& [f, _] : graph) {
    if (!cycle && state[f] == 0) visit(f);
  }
  std::string text;
  if (cycle) {
    for (const std::string& f : *cycle) text += (text.empty() ? "" : " -> ") + f;
  }
  EXPECT_FALSE(cycle.has_value()) << "include cycle: " << text;
}

}  // namespace
}  // namespace norva

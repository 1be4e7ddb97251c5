#pragma once
// The categorical label lists of a K-class model, merged over the classes'
// encoder stores (in class order):
//
//   merged_known_labels   per raw feature, every class's labels, each once,
//                         in the order first met (class 0's order first)
//   first_rare_members    per raw feature, the rare members of the first
//                         class that pooled any
//
// The classes of one fit share their levels, so the merge normally changes
// nothing; it only makes the lists well defined for any model.

#include <map>
#include <string>
#include <vector>

#include "core/cat/types.hpp"
#include "core/data/ids.hpp"

namespace norva::py {

/// The stores of a model's classes, in class order.
using ClassStores = std::vector<const cat::CatEncoderStore*>;

inline std::map<FeatureId, std::vector<std::string>> merged_known_labels(const ClassStores& stores) {
  std::map<FeatureId, std::vector<std::string>> out;
  for (const cat::CatEncoderStore* store : stores) {
    for (auto& [raw, labels] : store->known_labels()) {
      std::vector<std::string>& list = out[raw];
      for (std::string& label : labels) {
        bool seen = false;
        for (const std::string& have : list) seen = seen || have == label;
        if (!seen) list.push_back(std::move(label));
      }
    }
  }
  return out;
}

inline std::map<FeatureId, std::vector<std::string>> first_rare_members(const ClassStores& stores) {
  std::map<FeatureId, std::vector<std::string>> out;
  for (const cat::CatEncoderStore* store : stores) {
    for (auto& [raw, members] : store->rare_members()) out.emplace(raw, std::move(members));
  }
  return out;
}

}  // namespace norva::py

// The distinct integer keys of a list (class labels, group labels) numbered
// densely in ascending key order, with each item's number and each key's count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rudivir::ml::selection_internal {

struct KeyClasses {
  std::vector<std::size_t> of;       // per item: the number of its key
  std::vector<std::int64_t> keys;    // per number: the key, ascending
  std::vector<std::size_t> sizes;    // per number: how many items hold the key
};

// Keys spanning a range not much wider than the list are counted in a table
// indexed by value; others go through a hash table and a sort of the distinct keys.
KeyClasses key_classes(std::span<const std::int64_t> keys);

}  // namespace rudivir::ml::selection_internal

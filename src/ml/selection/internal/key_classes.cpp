/*
 * Numbers the distinct keys of a list in ascending order by one of two routes that give the same
 * result. The entry point measures the distance from smallest to largest key, then picks a
 * counting table when that is small for the list's length, otherwise a hash map and a sort.
 */
#include "ml/selection/internal/key_classes.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

namespace rudivir::ml::selection_internal {

namespace {

// Keys within [low, low + span]: one count per value, numbered by a walk up the table.
KeyClasses by_table(std::span<const std::int64_t> keys, std::int64_t low, std::uint64_t span) {
  const auto offset = [low](std::int64_t key) {
    // Unsigned subtraction wraps modulo 2^64, so a negative low works: low -3 and key 2 give
    // offset 5.
    return static_cast<std::size_t>(static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(low));
  };
  std::vector<std::size_t> number(static_cast<std::size_t>(span) + 1, 0);
  for (const std::int64_t key : keys) ++number[offset(key)];
  KeyClasses out;
  for (std::size_t at = 0; at < number.size(); ++at) {
    if (number[at] == 0) continue;
    out.keys.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + at));
    out.sizes.push_back(number[at]);
    // The count is already saved in sizes, so its slot can now hold the class number: keys 7, 5, 7
    // end as keys {5, 7}, sizes {1, 2}, of {1, 0, 1}.
    number[at] = out.keys.size() - 1;
  }
  out.of.resize(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) out.of[i] = number[offset(keys[i])];
  return out;
}

// Any keys: numbers in order of first sight, then renumbered by rank.
KeyClasses by_hash(std::span<const std::int64_t> keys) {
  std::unordered_map<std::int64_t, std::size_t> seen;
  std::vector<std::int64_t> distinct;
  std::vector<std::size_t> first(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto [at, fresh] = seen.try_emplace(keys[i], distinct.size());
    if (fresh) distinct.push_back(keys[i]);
    first[i] = at->second;
  }
  std::vector<std::size_t> by_key(distinct.size());
  std::iota(by_key.begin(), by_key.end(), std::size_t{0});
  std::sort(by_key.begin(), by_key.end(), [&](std::size_t a, std::size_t b) { return distinct[a] < distinct[b]; });
  std::vector<std::size_t> rank(distinct.size());
  KeyClasses out;
  out.keys.reserve(distinct.size());
  for (std::size_t r = 0; r < by_key.size(); ++r) {
    // rank inverts by_key, turning a first-sight number into its place in key order.
    rank[by_key[r]] = r;
    out.keys.push_back(distinct[by_key[r]]);
  }
  out.sizes.assign(distinct.size(), 0);
  out.of.resize(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    out.of[i] = rank[first[i]];
    ++out.sizes[out.of[i]];
  }
  return out;
}

}  // namespace

KeyClasses key_classes(std::span<const std::int64_t> keys) {
  if (keys.empty()) return {};
  const auto [low, high] = std::minmax_element(keys.begin(), keys.end());
  // A signed difference could overflow, as from INT64_MIN to INT64_MAX; the unsigned one fits.
  const std::uint64_t span = static_cast<std::uint64_t>(*high) - static_cast<std::uint64_t>(*low);
  // The bound keeps the table linear in the list: ten keys allow at most 104 slots.
  if (span < 4 * static_cast<std::uint64_t>(keys.size()) + 64) return by_table(keys, *low, span);
  return by_hash(keys);
}

}  // namespace rudivir::ml::selection_internal

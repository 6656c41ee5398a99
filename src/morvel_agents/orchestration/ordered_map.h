// A map from name to value that iterates in insertion order, with hashed lookup by name.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rudivir::morvel_agents {

// Name -> value in insertion order; a second insert of a name replaces the value in place.
// The index is an open-addressed table of entry positions, so an insert allocates no node
// and stores no second copy of the name, and a lookup builds no string.
template <typename V>
class OrderedMap {
 public:
  // The replaced value, if any.
  std::optional<V> insert(std::string name, V value) {
    const std::size_t hash = hash_of(name);
    if (const std::size_t at = locate(name, hash); at != kAbsent) {
      std::optional<V> old(std::move(entries_[at].second));
      entries_[at].second = std::move(value);
      return old;
    }
    if ((entries_.size() + 1) * 2 > table_.size()) rehash(std::max<std::size_t>(16, table_.size() * 2));
    place(static_cast<std::uint32_t>(entries_.size()), hash);
    entries_.emplace_back(std::move(name), std::move(value));
    hashes_.push_back(hash);
    return std::nullopt;
  }
  const V* find(std::string_view name) const {
    const std::size_t at = locate(name, hash_of(name));
    return at == kAbsent ? nullptr : &entries_[at].second;
  }
  // The insertion position of `name`, or npos.
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t position(std::string_view name) const { return locate(name, hash_of(name)); }
  // Room for `count` entries without growing.
  void reserve(std::size_t count) {
    entries_.reserve(count);
    hashes_.reserve(count);
    std::size_t size = 16;
    while (size < count * 2) size *= 2;
    if (size > table_.size()) rehash(size);
  }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }
  // The entry at insertion position `index` (< size()).
  const std::pair<std::string, V>& entry(std::size_t index) const { return entries_[index]; }
  const std::pair<std::string, V>& back() const { return entries_.back(); }

 private:
  static constexpr std::size_t kAbsent = npos;
  static std::size_t hash_of(std::string_view name) noexcept { return std::hash<std::string_view>{}(name); }

  // Table slots hold entry position + 1; 0 is free. The table is at most half full.
  std::size_t locate(std::string_view name, std::size_t hash) const {
    if (table_.empty()) return kAbsent;
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint32_t slot = table_[i];
      if (slot == 0) return kAbsent;
      if (hashes_[slot - 1] == hash && entries_[slot - 1].first == name) return slot - 1;
    }
  }
  void place(std::uint32_t position, std::size_t hash) {
    const std::size_t mask = table_.size() - 1;
    std::size_t i = hash & mask;
    while (table_[i] != 0) i = (i + 1) & mask;
    table_[i] = position + 1;
  }
  void rehash(std::size_t size) {
    table_.assign(size, 0);
    for (std::size_t p = 0; p < hashes_.size(); ++p) place(static_cast<std::uint32_t>(p), hashes_[p]);
  }

  std::vector<std::pair<std::string, V>> entries_;
  std::vector<std::size_t> hashes_;
  std::vector<std::uint32_t> table_;
};

}  // namespace rudivir::morvel_agents

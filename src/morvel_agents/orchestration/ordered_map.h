// A map from name to value that iterates in insertion order, with hashed lookup by name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rudivir::morvel_agents {

// Name -> value in insertion order; a second insert of a name replaces the value in place.
template <typename V>
class OrderedMap {
 public:
  // The replaced value, if any.
  std::optional<V> insert(std::string name, V value) {
    if (auto it = index_.find(name); it != index_.end()) {
      std::optional<V> old(std::move(entries_[it->second].second));
      entries_[it->second].second = std::move(value);
      return old;
    }
    index_.emplace(name, entries_.size());
    entries_.emplace_back(std::move(name), std::move(value));
    return std::nullopt;
  }
  const V* find(std::string_view name) const {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }
  const std::pair<std::string, V>& back() const { return entries_.back(); }

 private:
  std::vector<std::pair<std::string, V>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace rudivir::morvel_agents

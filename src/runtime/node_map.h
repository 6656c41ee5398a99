// NodeMap<T>: values by node id, sorted by id, in one vector. A run's results are assembled in
// id order, so filling one is an append per node and reading it a walk over contiguous memory;
// a run of ten thousand nodes pays for one allocation instead of one tree node per entry.
//
// Its interface is the part of std::map's that a run result needs: lookups by id (binary
// search), ordered iteration over (id, value) pairs, and insertion at the sorted place.
// Inserting moves later entries, so iterators and references are valid only until then.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace rudivir::runtime {

template <typename T>
class NodeMap {
 public:
  using key_type = std::string;
  using mapped_type = T;
  using value_type = std::pair<std::string, T>;
  using Entries = std::vector<value_type>;
  using iterator = typename Entries::iterator;
  using const_iterator = typename Entries::const_iterator;

  NodeMap() = default;
  NodeMap(std::initializer_list<value_type> entries) {
    for (const auto& [id, value] : entries) insert_or_assign(id, value);
  }

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  void clear() noexcept { entries_.clear(); }
  void reserve(std::size_t n) { entries_.reserve(n); }

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }

  iterator find(std::string_view id) noexcept {
    auto it = lower_bound(id);
    return it != entries_.end() && it->first == id ? it : entries_.end();
  }
  const_iterator find(std::string_view id) const noexcept {
    auto it = lower_bound(id);
    return it != entries_.end() && it->first == id ? it : entries_.end();
  }
  bool contains(std::string_view id) const noexcept { return find(id) != entries_.end(); }
  std::size_t count(std::string_view id) const noexcept { return contains(id) ? 1 : 0; }

  T& at(std::string_view id) {
    auto it = find(id);
    if (it == entries_.end()) throw std::out_of_range("NodeMap::at: no such node id");
    return it->second;
  }
  const T& at(std::string_view id) const {
    auto it = find(id);
    if (it == entries_.end()) throw std::out_of_range("NodeMap::at: no such node id");
    return it->second;
  }
  // The value of `id`, inserted default-constructed when absent.
  T& operator[](std::string_view id) { return try_emplace(id).first->second; }

  // Inserts (id, T(args...)) unless `id` is present; the entry and whether it was inserted.
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(std::string_view id, Args&&... args) {
    // Ids mostly arrive in order: past the last entry is checked first.
    if (entries_.empty() || std::string_view(entries_.back().first) < id) {
      entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(id),
                            std::forward_as_tuple(std::forward<Args>(args)...));
      return {entries_.end() - 1, true};
    }
    auto it = lower_bound(id);
    if (it != entries_.end() && it->first == id) return {it, false};
    it = entries_.emplace(it, std::piecewise_construct, std::forward_as_tuple(id),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    return {it, true};
  }
  template <typename V>
  std::pair<iterator, bool> emplace(std::string_view id, V&& value) {
    return try_emplace(id, std::forward<V>(value));
  }
  template <typename V>
  std::pair<iterator, bool> insert_or_assign(std::string_view id, V&& value) {
    auto [it, inserted] = try_emplace(id, std::forward<V>(value));
    if (!inserted) it->second = std::forward<V>(value);
    return {it, inserted};
  }
  std::size_t erase(std::string_view id) {
    auto it = find(id);
    if (it == entries_.end()) return 0;
    entries_.erase(it);
    return 1;
  }

  friend bool operator==(const NodeMap&, const NodeMap&) = default;

 private:
  iterator lower_bound(std::string_view id) noexcept {
    return std::lower_bound(entries_.begin(), entries_.end(), id,
                            [](const value_type& e, std::string_view k) { return std::string_view(e.first) < k; });
  }
  const_iterator lower_bound(std::string_view id) const noexcept {
    return std::lower_bound(entries_.begin(), entries_.end(), id,
                            [](const value_type& e, std::string_view k) { return std::string_view(e.first) < k; });
  }

  Entries entries_;
};

}  // namespace rudivir::runtime

// IdentityRegistry: a map from an object's identity to a value, holding a strong
// reference to each registered object so that its identity cannot be reused
// while it is registered. One mutex guards it, held only for a lookup, an insert,
// a removal or a copy of the keys; a removed or replaced reference is released
// after the mutex, so its release (which may run arbitrary code) never runs
// under it. No Python here: `Ref` is the reference type (PyRef in the binding).
#pragma once

#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rudivir::python::ml_area {

template <typename Ref, typename Value>
class IdentityRegistry {
 public:
  std::optional<Value> find(const void* key) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    return found->second.value;
  }
  // Inserts, or replaces the value of an existing entry (which keeps its reference).
  void put(const void* key, Ref ref, Value value) {
    Entry entry{std::move(ref), std::move(value)};
    {
      std::lock_guard lock(mutex_);
      auto [at, inserted] = entries_.try_emplace(key, std::move(entry));
      if (!inserted) at->second.value = std::move(entry.value);
    }
  }
  // Whether there was an entry.
  bool remove(const void* key) {
    std::optional<Ref> released;
    {
      std::lock_guard lock(mutex_);
      auto found = entries_.find(key);
      if (found == entries_.end()) return false;
      released.emplace(std::move(found->second.ref));
      entries_.erase(found);
    }
    return true;
  }
  std::vector<const void*> keys() const {
    std::lock_guard lock(mutex_);
    std::vector<const void*> out;
    out.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) out.push_back(key);
    return out;
  }

 private:
  struct Entry {
    Ref ref;
    Value value;
  };
  mutable std::mutex mutex_;
  std::unordered_map<const void*, Entry> entries_;
};

}  // namespace rudivir::python::ml_area

// Extensions: a map of typed values, at most one per type, looked up by type. The runtime
// keeps one and replaces it as a whole on every change, so a shared snapshot of it can be
// handed to every node of a run without copying the map.
//
//   Extensions ext;
//   ext.set(MyService{...});
//   if (auto service = ext.get<MyService>()) use(*service);
#pragma once

#include <cstddef>
#include <memory>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

namespace rudivir::core {

class Extensions {
 public:
  // Stores `value` under its type, replacing an earlier value of that type.
  template <typename T>
  void set(T value) {
    map_.insert_or_assign(std::type_index(typeid(T)), std::make_shared<const T>(std::move(value)));
  }
  // Removes the value of type T; false when there was none.
  template <typename T>
  bool erase() {
    return map_.erase(std::type_index(typeid(T))) > 0;
  }
  // The value of type T, or null.
  template <typename T>
  std::shared_ptr<const T> get() const {
    auto it = map_.find(std::type_index(typeid(T)));
    if (it == map_.end()) return nullptr;
    return std::static_pointer_cast<const T>(it->second);
  }
  std::size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }

  // Stores a value already shared under `type` (the caller vouches that it points to a `type`).
  void set_shared(std::type_index type, std::shared_ptr<const void> value) {
    map_.insert_or_assign(type, std::move(value));
  }
  void erase_type(std::type_index type) { map_.erase(type); }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<const void>> map_;
};

}  // namespace rudivir::core

// Extensions: the runtime's map of typed values, at most one per type, that runs
// look up by type: TenantId (the tenant of every run: history records and
// idempotency keys), AgentId (the agent named in history records) and
// RedactionPolicy (output keys hidden in history entries and dead-letter payloads)
// are the runtime's own; callers may store values of any other type.
//
//   rt->set_extension(TenantId{"acme"});
//   auto rt = Runtime::builder(config, registry).extension(TenantId{"acme"}).build();
//   if (auto tenant = rt->extension<TenantId>()) use(tenant->value);
#pragma once

#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

namespace rudivir::runtime {

// The tenant every run of a runtime belongs to; one runtime serves one tenant.
struct TenantId {
  std::string value;
  friend bool operator==(const TenantId&, const TenantId&) = default;
};

// The agent a runtime acts for, recorded in run history.
struct AgentId {
  std::string value;
  friend bool operator==(const AgentId&, const AgentId&) = default;
};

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

  // For Runtime::set_extension, which stores a value already shared.
  void set_shared(std::type_index type, std::shared_ptr<const void> value) {
    map_.insert_or_assign(type, std::move(value));
  }
  void erase_type(std::type_index type) { map_.erase(type); }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<const void>> map_;
};

}  // namespace rudivir::runtime

// NodeRegistry: the map from node type names to the factories that create their
// nodes. The registry has no lock: register while holding it exclusively, then share
// it read-only (get, create, list_types and size may run on many threads at once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/node.h"
#include "core/string_hash.h"

namespace rudivir::core {

// A refused registration: the type name was already taken.
struct RegistrationError {
  std::string type_name;

  // "node type 'SwitchNode' is already registered"
  std::string message() const;
  friend bool operator==(const RegistrationError&, const RegistrationError&) = default;
};

class NodeRegistry {
 public:
  NodeRegistry() = default;
  NodeRegistry(const NodeRegistry&) = delete;
  NodeRegistry& operator=(const NodeRegistry&) = delete;
  NodeRegistry(NodeRegistry&&) noexcept = default;
  NodeRegistry& operator=(NodeRegistry&&) noexcept = default;

  // Keys the factory by its metadata's type_name (exact bytes, so case matters). A
  // taken name leaves the registry as it was and releases the offered factory.
  std::expected<void, RegistrationError> register_factory(std::unique_ptr<NodeFactory> factory);

  // The registered type's metadata, or null.
  const NodeMetadata* get(std::string_view type_name) const noexcept;
  // The factory's result, or Internal "unknown node type: {type_name}".
  std::expected<std::unique_ptr<Node>, NodeError> create(std::string_view type_name,
                                                         ValueMap config) const;
  bool contains(std::string_view type_name) const noexcept;
  // All registered names, in no particular order; views into the registry.
  std::vector<std::string_view> list_types() const;
  std::size_t size() const noexcept { return factories_.size(); }
  bool empty() const noexcept { return factories_.empty(); }

 private:
  std::unordered_map<std::string, std::unique_ptr<NodeFactory>, SeededStringHash,
                     std::equal_to<>>
      factories_;
};

}  // namespace rudivir::core

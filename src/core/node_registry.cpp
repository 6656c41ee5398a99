/*
 * Keeps node factories under their type names, and answers lookups, node creation and listing from
 * that one map. A factory has to be registered before its type can be found or created, and the
 * first registration of a name wins.
 */
#include "core/node_registry.h"

#include <fmt/format.h>

namespace rudivir::core {

std::string RegistrationError::message() const {
  return fmt::format("node type '{}' is already registered", type_name);
}

std::expected<void, RegistrationError> NodeRegistry::register_factory(
    std::unique_ptr<NodeFactory> factory) {
  // Copied out before the factory is moved; the pointer must not be null. On a duplicate the
  // stored factory stays and the new one is destroyed with the parameter.
  std::string name = factory->metadata().type_name;
  if (factories_.contains(name)) return std::unexpected(RegistrationError{std::move(name)});
  factories_.emplace(std::move(name), std::move(factory));
  return {};
}

const NodeMetadata* NodeRegistry::get(std::string_view type_name) const noexcept {
  const auto it = factories_.find(type_name);
  // The metadata is reached through the stored factory, so the registry keeps ownership and null
  // means an unknown type.
  return it == factories_.end() ? nullptr : &it->second->metadata();
}

std::expected<std::unique_ptr<Node>, NodeError> NodeRegistry::create(std::string_view type_name,
                                                                     ValueMap config) const {
  const auto it = factories_.find(type_name);
  if (it == factories_.end()) {
    // An unknown type is reported as an Internal error, and the configuration is discarded unused.
    return std::unexpected(NodeError::internal(fmt::format("unknown node type: {}", type_name)));
  }
  return it->second->create(std::move(config));
}

bool NodeRegistry::contains(std::string_view type_name) const noexcept {
  return factories_.find(type_name) != factories_.end();
}

std::vector<std::string_view> NodeRegistry::list_types() const {
  std::vector<std::string_view> names;
  names.reserve(factories_.size());
  // The views borrow the map's keys and must not outlive their entries.
  for (const auto& [name, factory] : factories_) names.emplace_back(name);
  return names;
}

}  // namespace rudivir::core

#include "core/node_registry.h"

#include <fmt/format.h>

#include <cstring>
#include <random>

namespace rudivir::core {
namespace internal {
namespace {

std::uint64_t process_key() noexcept {
  static const std::uint64_t key = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ std::uint64_t{device()} ^ 0x9e3779b97f4a7c15ULL;
  }();
  return key;
}

std::uint64_t mix(std::uint64_t a, std::uint64_t b) noexcept {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

}  // namespace

// A multiply-and-fold hash over 8-byte words, seeded with the process key.
std::size_t KeyedNameHash::operator()(std::string_view name) const noexcept {
  const std::uint64_t key = process_key();
  std::uint64_t h = mix(key ^ name.size(), 0xa0761d6478bd642fULL);
  std::size_t i = 0;
  for (; i + 8 <= name.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, name.data() + i, 8);
    h = mix(h ^ word, 0xe7037ed1a0b428dbULL ^ key);
  }
  if (i < name.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, name.data() + i, name.size() - i);
    h = mix(h ^ word, 0x8ebc6af09c88c6e3ULL ^ key);
  }
  return static_cast<std::size_t>(mix(h, 0x589965cc75374cc3ULL));
}

}  // namespace internal

std::string RegistrationError::message() const {
  return fmt::format("node type '{}' is already registered", type_name);
}

std::expected<void, RegistrationError> NodeRegistry::register_factory(
    std::unique_ptr<NodeFactory> factory) {
  std::string name = factory->metadata().type_name;
  if (factories_.contains(name)) return std::unexpected(RegistrationError{std::move(name)});
  factories_.emplace(std::move(name), std::move(factory));
  return {};
}

const NodeMetadata* NodeRegistry::get(std::string_view type_name) const noexcept {
  const auto it = factories_.find(type_name);
  return it == factories_.end() ? nullptr : &it->second->metadata();
}

std::expected<std::unique_ptr<Node>, NodeError> NodeRegistry::create(std::string_view type_name,
                                                                     ValueMap config) const {
  const auto it = factories_.find(type_name);
  if (it == factories_.end()) {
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
  for (const auto& [name, factory] : factories_) names.emplace_back(name);
  return names;
}

}  // namespace rudivir::core

// The configuration-key check of the node types that declare their keys: refuses an
// undeclared key (suggesting the nearest declared one) and a declared key whose value
// has the wrong kind. The reserved key `allow_unknown_config_keys: true` switches the
// undeclared-key part off. Messages name keys and kinds, never values.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "core/node.h"
#include "core/value.h"

namespace rudivir::nodes {

inline constexpr std::string_view kAllowUnknownConfigKeys = "allow_unknown_config_keys";

enum class ConfigKind : std::uint8_t { Boolean, Integer, String, Array, Object };

// "a boolean", "an integer", "a string", "an array", "an object".
std::string_view config_kind_phrase(ConfigKind kind) noexcept;
bool config_kind_admits(ConfigKind kind, core::ValueKind value_kind) noexcept;

struct DeclaredKey {
  std::string_view name;
  ConfigKind kind;
};

// Success, or InvalidInput naming the first problem: a non-Bool reserved key, then the
// first mistyped declared key (Null always passes), then the first undeclared key.
std::expected<void, core::NodeError> validate_config_keys(std::string_view node_type,
                                                          const core::ValueMap& config,
                                                          std::span<const DeclaredKey> declared);

}  // namespace rudivir::nodes

// The value bridge: client JSON into handler inputs and handler results back into JSON,
// with nesting and fan-out ceilings checked before any handler runs or any byte of an
// answer is written; and the reserved input keys a client may never supply.
//
//   auto inputs = json_to_value_map(body);                    // ceilings 256 deep, 1024 wide
//   auto out = value_to_json_with_fanout(result, 0, 65536);   // the caller's fan-out ceiling
//
// JSON values are core::Value as the core JSON reader produces them (integers above the
// signed 64-bit range are already floats there).
#pragma once

#include "core/value.h"
#include "orlan/orlan_error.h"

#include <cstdint>
#include <expected>
#include <string_view>

namespace rudivir::orlan {

inline constexpr std::uint64_t kMaxWalkDepth = 256;
inline constexpr std::uint64_t kMaxInboundFanout = 1024;

// Who walks: the log target, the walker's name and the context the errors carry.
struct WalkLabel {
  std::string_view target;
  std::string_view walker;
  std::string_view context;
};

std::expected<core::ValueMap, OrlanError> json_to_value_map(core::Value body);
std::expected<core::Value, OrlanError> json_value_to_value(const core::Value& json, std::uint64_t depth);
// Non-finite floats become null and bytes their padded base64 text.
std::expected<core::Value, OrlanError> value_to_json_with_fanout(const core::Value& value, std::uint64_t depth,
                                                                 std::uint64_t max_fanout);
// The same, rewriting `value` in place rather than a copy of it.
std::expected<core::Value, OrlanError> value_to_json_with_fanout(core::Value&& value, std::uint64_t depth,
                                                                 std::uint64_t max_fanout);
// The same walks under another walker's name, context and log target.
std::expected<core::Value, OrlanError> json_value_to_value(const core::Value& json, std::uint64_t depth,
                                                           const WalkLabel& label);
std::expected<core::Value, OrlanError> value_to_json_with_fanout(const core::Value& value, std::uint64_t depth,
                                                                 std::uint64_t max_fanout, const WalkLabel& label);

// At least five bytes of ASCII letters, digits and underscores, beginning and ending with "__".
bool is_reserved_input_key(std::string_view key) noexcept;
// Checks the top-level keys of an object (anything else passes); `ingress` names the entry
// point in the log event.
std::expected<void, OrlanError> check_reserved_input_keys(std::string_view ingress, const core::Value& json);
std::expected<void, OrlanError> check_reserved_input_map_keys(std::string_view ingress, const core::ValueMap& map);

}  // namespace rudivir::orlan

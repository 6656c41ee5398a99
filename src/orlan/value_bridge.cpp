/*
 * Turns client JSON into handler inputs and handler results into JSON by walking one core::Value
 * tree against a nesting ceiling and a fan-out ceiling. The public walkers are thin: they pick a
 * ceiling, a label and a direction, then go through walk to settle, which recurses in place and
 * stops at the first node that breaks a limit. json_to_value_map screens a request body for
 * reserved keys before it walks the members. Labels carry the log target and error context, so one
 * walk can report under different names.
 */
#include "orlan/value_bridge.h"

#include "core/base64.h"
#include "core/log.h"

#include <cmath>

namespace rudivir::orlan {

using core::LogLevel;
using core::Value;

namespace {

constexpr std::string_view kBridgeTarget = "rudivir_orlan::extract::value_bridge";
constexpr std::string_view kReservedTarget = "rudivir_orlan::reserved_inputs";

using Walk = WalkLabel;
constexpr Walk kInbound{kBridgeTarget, "extract::value_bridge::json_value_to_value", "MCP/HTTP arguments"};
constexpr Walk kOutbound{kBridgeTarget, "extract::value_bridge::value_to_json_with_fanout", "handler response"};

OrlanError too_deep(const Walk& w) {
  RUDIVIR_LOG(LogLevel::Warn, w.target, "depth-exceeded rejection", {"walker", w.walker},
              {"max_depth", kMaxWalkDepth}, {"context", w.context});
  return OrlanError::depth_exceeded(std::string(w.context), kMaxWalkDepth);
}

// `array` picks both the log event and the unit in the error, so it must match the container that
// was measured. The error carries the ceiling, while the observed size goes to the log alone.
OrlanError too_wide(const Walk& w, bool array, std::uint64_t ceiling, std::size_t observed, std::uint64_t depth) {
  if (array)
    RUDIVIR_LOG(LogLevel::Warn, w.target, "rudivir-orlan walker rejected fanout-exceeded array payload",
                {"walker", w.walker}, {"max_array_len", ceiling}, {"observed", static_cast<std::uint64_t>(observed)},
                {"depth", depth}, {"context", w.context});
  else
    RUDIVIR_LOG(LogLevel::Warn, w.target, "rudivir-orlan walker rejected fanout-exceeded object payload",
                {"walker", w.walker}, {"max_object_keys", ceiling}, {"observed", static_cast<std::uint64_t>(observed)},
                {"depth", depth}, {"context", w.context});
  return OrlanError::fanout_exceeded(std::string(w.context), ceiling,
                                     array ? FanoutUnit::ArrayElements : FanoutUnit::ObjectKeys);
}

// One walker for both directions, in place: it checks the ceilings node by node, depth first,
// and `outbound` rewrites what JSON cannot hold. A value the walk refuses is left part-way
// rewritten; callers drop it.
std::expected<void, OrlanError> settle(Value& v, std::uint64_t depth, std::uint64_t ceiling, const Walk& w,
                                       bool outbound) {
  // Tested before the type, so scalars count as a level too: a value at depth 255 passes and one
  // at 256 is refused. This also bounds the recursion.
  if (depth >= kMaxWalkDepth) return std::unexpected(too_deep(w));
  if (v.is_array()) {
    core::ValueArray& arr = v.array_unchecked();
    // Checked before the children are visited, so an oversized array costs no walk. With a ceiling
    // of 1024, 1024 elements pass and 1025 do not.
    if (arr.size() > ceiling) return std::unexpected(too_wide(w, true, ceiling, arr.size(), depth));
    for (Value& item : arr) {
      if (auto ok = settle(item, depth + 1, ceiling, w, outbound); !ok) return ok;
    }
    return {};
  }
  if (v.is_object()) {
    core::ValueMap& obj = v.object_unchecked();
    if (obj.size() > ceiling) return std::unexpected(too_wide(w, false, ceiling, obj.size(), depth));
    for (auto& [key, item] : obj) {
      if (auto ok = settle(item, depth + 1, ceiling, w, outbound); !ok) return ok;
    }
    return {};
  }
  if (outbound) {
    if (v.is_float() && !std::isfinite(v.float_unchecked())) {
      // Infinity and NaN have no JSON spelling, so the node becomes null.
      v = Value();
    } else if (const auto* b = v.as_bytes()) {
      // The encoded text is built in full before the assignment replaces the bytes that `b` points
      // into. The two bytes "hi" become the string "aGk=".
      v = Value(core::base64_encode(b->chars()));
    }
  }
  return {};
}

// Takes the tree by value: a const caller pays for one copy and an rvalue caller for none. On
// failure the part-rewritten tree dies here and the caller sees just the error.
std::expected<Value, OrlanError> walk(Value v, std::uint64_t depth, std::uint64_t ceiling, const Walk& w,
                                      bool outbound) {
  if (auto ok = settle(v, depth, ceiling, w, outbound); !ok) return std::unexpected(std::move(ok.error()));
  return v;
}

}  // namespace

std::expected<Value, OrlanError> json_value_to_value(const Value& json, std::uint64_t depth) {
  return walk(json, depth, kMaxInboundFanout, kInbound, false);
}

std::expected<Value, OrlanError> value_to_json_with_fanout(const Value& value, std::uint64_t depth,
                                                           std::uint64_t max_fanout) {
  return walk(value, depth, max_fanout, kOutbound, true);
}

std::expected<Value, OrlanError> value_to_json_with_fanout(Value&& value, std::uint64_t depth,
                                                           std::uint64_t max_fanout) {
  return walk(std::move(value), depth, max_fanout, kOutbound, true);
}

std::expected<Value, OrlanError> json_value_to_value(const Value& json, std::uint64_t depth, const WalkLabel& label) {
  return walk(json, depth, kMaxInboundFanout, label, false);
}

std::expected<Value, OrlanError> value_to_json_with_fanout(const Value& value, std::uint64_t depth,
                                                           std::uint64_t max_fanout, const WalkLabel& label) {
  return walk(value, depth, max_fanout, label, true);
}

// The reserved-key check comes first and lets non-objects through, so the null and type tests
// below still decide those. A null body counts as an empty set of inputs; arrays and scalars are
// refused.
std::expected<core::ValueMap, OrlanError> json_to_value_map(Value body) {
  if (auto ok = check_reserved_input_keys("extract.json_to_value_map", body); !ok)
    return std::unexpected(std::move(ok.error()));
  if (body.is_null()) return core::ValueMap();
  if (!body.is_object()) return std::unexpected(OrlanError::invalid_input("request body must be a JSON object"));
  // The members are walked; the object itself has no ceiling here.
  core::ValueMap& obj = body.object_unchecked();
  for (auto& [key, item] : obj) {
    // Members start at depth 1 because the body itself is depth 0.
    if (auto ok = settle(item, 1, kMaxInboundFanout, kInbound, false); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  // `obj` is a reference into `body`, so without the move the map would be copied.
  return std::move(obj);
}

bool is_reserved_input_key(std::string_view key) noexcept {
  // Five bytes is the minimum, so that the two pairs of underscores cannot overlap or stand alone:
  // "__a__" is reserved, "____" is not.
  if (key.size() < 5 || !key.starts_with("__") || !key.ends_with("__")) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::expected<void, OrlanError> check_reserved_input_map_keys(std::string_view ingress, const core::ValueMap& map) {
  for (const auto& entry : map) {
    std::string_view key = entry.first;
    if (!is_reserved_input_key(key)) continue;
    // Limits what a client can put into the log and the error; key_len still records the full
    // length.
    std::string cut(key.substr(0, 64));  // reserved keys are ASCII: bytes are characters
    RUDIVIR_LOG(LogLevel::Warn, kReservedTarget,
                "orlan.ingress.reserved_input_key_refused: a client supplied a server-assigned reserved input key; "
                "request refused",
                {"ingress", ingress}, {"key", cut}, {"key_len", static_cast<std::uint64_t>(key.size())});
    return std::unexpected(OrlanError::reserved_input_key(std::move(cut)));
  }
  return {};
}

std::expected<void, OrlanError> check_reserved_input_keys(std::string_view ingress, const Value& json) {
  const core::ValueMap* obj = json.as_object();
  // Nested objects are not searched, so a reserved name below the top level passes.
  if (!obj) return {};
  return check_reserved_input_map_keys(ingress, *obj);
}

}  // namespace rudivir::orlan

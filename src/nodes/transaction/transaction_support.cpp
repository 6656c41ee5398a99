/*
 * Turns node inputs and settings into checked values or node errors, and supplies identifiers,
 * clock readings and deadline arithmetic. A time limit passes through two stages:
 * configured_timeout settles the node's own limit from its configuration, and timeout_input lets a
 * single execution override it. The two treat a negative number differently, the first replacing
 * it and the second failing the execution. No function here keeps state between calls.
 */
#include "nodes/transaction/transaction_support.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "core/base64.h"
#include "core/log.h"
#include "core/uuid.h"

namespace rudivir::nodes::transaction {

using core::NodeError;
using core::Value;
using core::ValueKind;

std::optional<std::string> string_input(const core::ValueMap& inputs, std::string_view name) {
  const Value* v = inputs.get(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->string_unchecked().view());
}

std::optional<std::int64_t> integer_input(const core::ValueMap& inputs, std::string_view name) {
  const Value* v = inputs.get(name);
  if (v == nullptr || !v->is_integer()) return std::nullopt;
  return v->integer_unchecked();
}

// Rebuilds arrays and objects recursively, since a Bytes or non-finite Float may sit at any depth:
// [1, NaN] becomes [1, null], with length and positions kept.
Value json_form(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Bytes: return Value(core::base64_encode(value.bytes_unchecked().span()));
    case ValueKind::Float: return std::isfinite(value.float_unchecked()) ? value : Value();
    case ValueKind::Array: {
      core::ValueArray out;
      out.reserve(value.array_unchecked().size());
      for (const Value& item : value.array_unchecked()) out.push_back(json_form(item));
      return Value(std::move(out));
    }
    case ValueKind::Object: {
      core::ValueMap out;
      for (const auto& [key, item] : value.object_unchecked()) out.insert(key, json_form(item));
      return Value(std::move(out));
    }
    default: return value;
  }
}

// A NaN input yields an optional holding null, which callers can tell apart from the empty
// optional of an absent input.
std::optional<Value> json_input(const core::ValueMap& inputs, std::string_view name) {
  const Value* v = inputs.get(name);
  if (v == nullptr) return std::nullopt;
  return json_form(*v);
}

std::expected<std::string, NodeError> new_identifier() {
  auto id = core::Uuid::new_v4();
  if (!id) return std::unexpected(NodeError::execution_failed("UUID generation failed: " + id.error()));
  return id->hyphenated();
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t deadline_after(std::uint64_t now, std::int64_t seconds) noexcept {
  if (seconds >= 0) {
    const auto add = static_cast<std::uint64_t>(seconds);
    // The comparison is made by subtracting from the maximum because now + add could wrap round to
    // a small number, giving a deadline in the past.
    return now > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max()
                                                                  : now + add;
  }
  // Negating the smallest int64 directly would overflow, so one is added before negating and
  // restored afterwards as unsigned. For -5 this gives 4 + 1 = 5, so now = 100 yields 95 and now =
  // 3 yields 0.
  const std::uint64_t sub = static_cast<std::uint64_t>(-(seconds + 1)) + 1;
  return now < sub ? 0 : now - sub;
}

// Zero is accepted, and a value of another kind falls back to the configured limit without an
// error.
std::expected<std::int64_t, NodeError> timeout_input(const core::ValueMap& inputs, std::int64_t configured) {
  const Value* v = inputs.get("timeout_seconds");
  if (v == nullptr || !v->is_integer()) return configured;
  if (v->integer_unchecked() < 0) {
    return std::unexpected(NodeError::invalid_input("timeout_seconds", "non-negative integer", v->debug()));
  }
  return v->integer_unchecked();
}

std::int64_t configured_timeout(const core::ValueMap& config, std::int64_t fallback, std::string_view node_type) {
  const Value* v = config.get("timeout_seconds");
  if (v == nullptr || !v->is_integer()) return fallback;
  if (v->integer_unchecked() < 0) {
    // A bad setting is only logged, so building a node does not fail because of it.
    RUDIVIR_LOG(core::LogLevel::Warn, "rudivir_nodes::transaction", "negative timeout_seconds replaced by the default",
                {"node_type", node_type}, {"configured", v->integer_unchecked()}, {"default", fallback});
    return fallback;
  }
  return v->integer_unchecked();
}

// The match is exact and case-sensitive, so "Prepare" is refused where "prepare" is listed.
std::expected<std::string, NodeError> operation_input(const core::ValueMap& inputs,
                                                      std::initializer_list<std::string_view> names,
                                                      std::string_view expected) {
  auto operation = string_input(inputs, "operation");
  if (!operation) return std::unexpected(NodeError::missing_input("operation"));
  for (std::string_view name : names) {
    if (*operation == name) return std::move(*operation);
  }
  return std::unexpected(NodeError::invalid_input("operation", std::string(expected), std::move(*operation)));
}

}  // namespace rudivir::nodes::transaction

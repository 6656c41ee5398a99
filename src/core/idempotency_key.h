// Idempotency keys of node executions: which key, if any, the runtime caches a node's
// result under, derived from the run's strategy and the identity of the execution.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/value.h"

namespace rudivir::core {

class IdempotencyKeyStrategy {
 public:
  enum class Kind : std::uint8_t { None, ExecutionScoped, InputScoped, FromInput };

  static IdempotencyKeyStrategy none() { return IdempotencyKeyStrategy(Kind::None, {}); }
  static IdempotencyKeyStrategy execution_scoped() {
    return IdempotencyKeyStrategy(Kind::ExecutionScoped, {});
  }
  static IdempotencyKeyStrategy input_scoped() {
    return IdempotencyKeyStrategy(Kind::InputScoped, {});
  }
  static IdempotencyKeyStrategy from_input(std::string input_key) {
    return IdempotencyKeyStrategy(Kind::FromInput, std::move(input_key));
  }

  Kind kind() const noexcept { return kind_; }
  // The input field of FromInput; empty for the other kinds.
  const std::string& input_key() const noexcept { return input_key_; }
  // "none", "execution_scoped", "input_scoped", "from_input".
  std::string_view kind_name() const noexcept;

  friend bool operator==(const IdempotencyKeyStrategy&, const IdempotencyKeyStrategy&) = default;

 private:
  IdempotencyKeyStrategy(Kind kind, std::string input_key)
      : kind_(kind), input_key_(std::move(input_key)) {}
  Kind kind_;
  std::string input_key_;
};

// The outcome of a derivation.
struct IdempotencyKey {
  std::string key;
  friend bool operator==(const IdempotencyKey&, const IdempotencyKey&) = default;
};
// Execute normally and cache nothing.
struct NoIdempotencyKey {
  friend bool operator==(const NoIdempotencyKey&, const NoIdempotencyKey&) = default;
};
// The strategy would share one cache namespace across executions and no tenant is
// declared: execute, cache nothing, warn.
struct IdempotencyKeyRefused {
  friend bool operator==(const IdempotencyKeyRefused&, const IdempotencyKeyRefused&) = default;
};
using IdempotencyKeyOutcome = std::variant<IdempotencyKey, NoIdempotencyKey, IdempotencyKeyRefused>;

// Never fails and changes nothing. `tenant` counts as declared only when it is not
// blank; it enters the key with "%", "*" and "/" percent-escaped.
IdempotencyKeyOutcome generate_key(const IdempotencyKeyStrategy& strategy,
                                   std::optional<std::string_view> tenant,
                                   std::string_view workflow_hash, std::string_view run_id,
                                   std::string_view node_id, const ValueMap& config,
                                   const ValueMap& inputs);

// The display text used for FromInput keys: null, true, 5, 1.5, "text" (unescaped),
// <3 bytes>, [1, 2], {"k": 1}, NaN, Infinity, -Infinity.
std::string value_display_text(const Value& value);

}  // namespace rudivir::core

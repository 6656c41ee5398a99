// What the transaction nodes share: reading their inputs by kind, the JSON form of a value
// they keep, fresh identifiers, the wall clock, and the time limits they accept.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <initializer_list>
#include <string_view>

#include "core/node.h"
#include "core/value.h"

namespace rudivir::nodes::transaction {

// A String input, or nothing when absent or of another kind.
std::optional<std::string> string_input(const core::ValueMap& inputs, std::string_view name);
// An Integer input, or nothing when absent or of another kind.
std::optional<std::int64_t> integer_input(const core::ValueMap& inputs, std::string_view name);

// The value as JSON can hold it: Bytes become standard Base64 text and non-finite Floats
// null, inside arrays and objects too.
core::Value json_form(const core::Value& value);
// Present inputs of any kind in their JSON form; absent ones are nothing.
std::optional<core::Value> json_input(const core::ValueMap& inputs, std::string_view name);

// A random version 4 UUID in its 36-character lower-case form.
std::expected<std::string, core::NodeError> new_identifier();

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t unix_now();
// now + seconds, saturating at the ends of the unsigned range.
std::uint64_t deadline_after(std::uint64_t now, std::int64_t seconds) noexcept;

// The time limit of an execution: the Integer input when given (a negative one is refused
// as invalid input), else the node's configured one.
std::expected<std::int64_t, core::NodeError> timeout_input(const core::ValueMap& inputs,
                                                           std::int64_t configured);
// The configured time limit: the Integer under timeout_seconds, the default when absent or
// of another kind; a negative one is logged and replaced by the default.
std::int64_t configured_timeout(const core::ValueMap& config, std::int64_t fallback,
                                std::string_view node_type);

// The `operation` input: missing when absent or not a String, invalid input listing
// `expected` when not one of `names`.
std::expected<std::string, core::NodeError> operation_input(const core::ValueMap& inputs,
                                                            std::initializer_list<std::string_view> names,
                                                            std::string_view expected);

}  // namespace rudivir::nodes::transaction

// What the enterprise compliance nodes share: the family's registered metadata shape,
// its clock, fresh identifiers, the JSON form of free-form inputs and the process-wide
// stores the stateful members keep their records in. The stores live in memory only:
// they are shared by every node of their type in every workflow of the process, are
// never trimmed, and are lost when the process ends.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/node.h"
#include "core/uuid.h"
#include "core/value.h"

namespace rudivir::nodes::enterprise {

inline constexpr std::string_view kEnterpriseCategory = "enterprise";
inline constexpr std::string_view kEnterpriseLogTarget = "rudivir_nodes::enterprise";

// The family's registered record: category "enterprise", the library's version and
// author, parameters without descriptions; the first tag is always "enterprise".
core::NodeMetadata enterprise_metadata(std::string_view type_name, std::string_view description,
                                       const std::vector<core::ParamDef>& inputs,
                                       const std::vector<core::ParamDef>& outputs,
                                       std::initializer_list<std::string_view> tags);

// Whole seconds since the Unix epoch from the wall clock; a clock before the epoch logs
// a warning and reads 0.
std::uint64_t enterprise_now_secs();
// The same rule applied to a clock reading in nanoseconds since the epoch (tests).
std::uint64_t enterprise_secs_from_nanos(std::int64_t nanos_since_epoch);

// A random version 4 UUID, hyphenated lower case. A failing entropy source fails the
// run rather than handing out a predictable or repeated identifier.
std::expected<std::string, core::NodeError> fresh_identifier();
// The same identifier before it is written as text.
std::expected<core::Uuid, core::NodeError> fresh_uuid();

// The text of a String input that is not empty; absent, empty or another kind give none.
std::optional<std::string> non_empty_string_input(const core::ValueMap& inputs, std::string_view key);

// The strings of an Array in order, other elements dropped; another kind gives none.
std::vector<std::string> string_elements_of(const core::Value* value);

// `value` as compact JSON text: keys in byte order, shortest round-trip floats that
// never read as integers (1.0, 0.00001, 1e-6, 1e16), non-finite floats as null, bytes
// as padded base64.
std::string canonical_json(const core::Value& value);

}  // namespace rudivir::nodes::enterprise

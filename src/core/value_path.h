// Dotted-path lookup inside a Value: "a.1.b" walks object keys (matched exactly)
// and array indices (decimal digits, an optional leading "+").
#pragma once

#include <string_view>

#include "core/value.h"

namespace rudivir::core {

// The value the path leads to, or a shared Null when a segment finds nothing (a
// missing key, an index that does not parse or is out of range, or a scalar on the
// way). The empty path gives the value itself. The result borrows from `value`.
const Value& value_at_path(const Value& value, std::string_view path) noexcept;

}  // namespace rudivir::core

// The display text of a value shared by node case keys, joins and idempotency keys:
// null, true, 5, "text" (unescaped), <3 bytes>, [1, "a"], {"k": 1}. How floats read
// differs between those users, so the caller supplies the float writer.
#pragma once

#include <string>

#include "core/value.h"

namespace rudivir::core {

using FloatWriter = void (*)(std::string& out, double value);

// Iterative, so values built in code may nest arbitrarily deep.
void append_value_display(std::string& out, const Value& value, FloatWriter write_float);

}  // namespace rudivir::core

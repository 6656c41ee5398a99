// Value texts and orders the core nodes share: the display text that case keys, joins
// and the unique operation use, and a total order for sorting.
#pragma once

#include <string>

#include "core/value.h"

namespace rudivir::core::nodes::internal {

// null, true, 5, 1.0, 1.5, NaN, Infinity, "text" (unescaped), <3 bytes>, [1, "a"],
// {"k": 1}. Floats never use an exponent; integral floats keep one decimal place.
void append_value_display(std::string& out, const Value& value);
std::string value_display(const Value& value);

// Kinds by rank, then content; unlike Value's own order it is total: NaN sorts after
// every other float and equal to another NaN, so sorting stays well defined.
int value_total_compare(const Value& a, const Value& b);

}  // namespace rudivir::core::nodes::internal

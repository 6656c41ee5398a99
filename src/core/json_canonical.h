// The float form and value writer of byte-exact interchange texts: compact JSON whose
// floats are the shortest round-trip digits, positional from 1e-5 up to below 1e16 in
// magnitude (an integral value keeps ".0"), otherwise in exponent form without a plus
// sign (1e16, 2.5e20, 1.5e-7). Strings use the engine's JSON escapes.
#pragma once

#include <string>

#include "core/value.h"

namespace rudivir::core {

// Finite values only; callers write null for the others.
void append_canonical_json_float(std::string& out, double value);

// `value` as compact JSON with canonical floats (non-finite floats as null).
void write_json_canonical(std::string& out, const Value& value);

}  // namespace rudivir::core

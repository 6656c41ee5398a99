// Float texts used across the engine.
//
//  - JSON form (append_json_float): 2.0, 0.1, 123.456, 0.00001, 1e-6, 1e+16,
//    2.5e+20, -0.0; exponent form when the first digit's decimal exponent is >= 16
//    or <= -6. Finite values only (the JSON writer writes null for the others).
//  - Debug form (append_debug_float): 1.0, 0.1, 1e16, 1e-5, 1.5e-7, NaN, inf, -inf;
//    exponent form (no plus sign) at magnitude >= 1e16 or < 1e-4.
//  - Display form (append_display_float): plain decimal, never an exponent,
//    no ".0" for integral values: 1, 1.5, 0.00001, 10000000000000000, NaN, inf.
// All use the shortest digits that read back to the same double.
#pragma once

#include <string>

namespace rudivir::core {

void append_json_float(std::string& out, double value);
void append_debug_float(std::string& out, double value);
void append_display_float(std::string& out, double value);

std::string json_float(double value);
std::string debug_float(double value);
std::string display_float(double value);

}  // namespace rudivir::core

// Single-precision floats in the display form of core/float_format.h (plain decimal,
// never an exponent, no ".0" for integral values, NaN, inf, -inf), with the shortest
// digits that read back to the same single-precision value: 0.7f shows as 0.7.
#pragma once

#include <string>

namespace rudivir::core {

void append_display_float32(std::string& out, float value);
std::string display_float32(float value);

}  // namespace rudivir::core

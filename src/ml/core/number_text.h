// The number forms that ML messages use:
//   number_text:     shortest digits that read back, never an exponent, whole values
//                    without a fractional part: 1, -0, 0.5, 0.00001, NaN, inf, -inf
//   scientific_text: a fixed count of fraction digits and a bare exponent,
//                    scientific_text(0.001, 2) = "1.00e-3", (12345, 2) = "1.23e4"
//   fixed_text:      a fixed count of fraction digits, fixed_text(0.6, 4) = "0.6000"
// Non-finite values read NaN, inf and -inf in every form.
#pragma once

#include <string>

namespace rudivir::ml {

std::string number_text(double value);
std::string scientific_text(double value, int fraction_digits);
std::string fixed_text(double value, int fraction_digits);

}  // namespace rudivir::ml

/*
 * Formats doubles as message text; the scientific and fixed forms spell out non-finite values
 * themselves before {fmt} is called.
 */
#include "ml/core/number_text.h"

#include <fmt/format.h>

#include <cmath>

#include "core/float_format.h"

namespace rudivir::ml {
namespace {

const char* non_finite_text(double value) {
  if (std::isnan(value)) return "NaN";
  // NaN has already returned, so the sign alone tells the infinities apart.
  return value > 0 ? "inf" : "-inf";
}

}  // namespace

std::string number_text(double value) { return core::display_float(value); }

std::string scientific_text(double value, int fraction_digits) {
  if (!std::isfinite(value)) return non_finite_text(value);
  std::string text = fmt::format("{:.{}e}", value, fraction_digits);
  // {fmt} writes "1.00e-03"; messages carry the bare exponent "1.00e-3".
  const std::size_t e = text.find('e');
  if (e == std::string::npos) return text;
  std::string out = text.substr(0, e + 1);
  std::size_t i = e + 1;
  if (text[i] == '-') out += '-';
  // A plus sign is passed over without being copied. The zero stripping below stops at the last
  // digit, so "1.00e+00" becomes "1.00e0" rather than losing its exponent.
  if (text[i] == '-' || text[i] == '+') ++i;
  while (i + 1 < text.size() && text[i] == '0') ++i;
  out.append(text, i, std::string::npos);
  return out;
}

std::string fixed_text(double value, int fraction_digits) {
  if (!std::isfinite(value)) return non_finite_text(value);
  return fmt::format("{:.{}f}", value, fraction_digits);
}

}  // namespace rudivir::ml

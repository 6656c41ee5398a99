/*
 * Turns floating-point values into text in JSON, canonical JSON, debug and display forms. Each
 * append function first lets special deal with NaN, infinities and zero, then writes the minus
 * sign itself and gets the magnitude's digits from shortest_digits. The decimal exponent then
 * decides between exponent form and plain form, except in the display forms, which are plain
 * throughout. The functions that return a string wrap the matching append function.
 */
#include "core/float_format.h"
#include "core/float32_text.h"
#include "core/json_canonical.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace rudivir::core {
namespace {

// Shortest round-trip digits of a finite, non-zero |value| and the decimal
// exponent of the first digit.
struct Digits {
  // Digits without the point and without a terminator; len gives their count. 123.456 is held as
  // 123456 with exp 2.
  char buf[32];
  int len = 0;
  int exp = 0;
};

// Float stays a template parameter because the digits depend on the precision: 0.7f gives the
// single digit 7, while the same value widened to double would need many more.
template <typename Float>
Digits shortest_digits(Float value) {
  char tmp[64];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, std::fabs(value), std::chars_format::scientific);
  Digits d;
  const char* p = tmp;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.buf[d.len++] = *p;
  }
  // p at 'e'
  ++p;
  bool neg = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  int e = 0;
  for (; p < res.ptr; ++p) e = e * 10 + (*p - '0');
  d.exp = neg ? -e : e;
  return d;
}

// Writes the exponent anew from the integer, since to_chars pads it to two digits: 1.5e-07 becomes
// 1.5e-7.
void append_exponent_form(std::string& out, const Digits& d, bool plus_sign) {
  out += d.buf[0];
  if (d.len > 1) {
    out += '.';
    out.append(d.buf + 1, d.len - 1);
  }
  out += 'e';
  if (d.exp < 0) {
    out += '-';
  } else if (plus_sign) {
    out += '+';
  }
  char eb[8];
  auto r = std::to_chars(eb, eb + sizeof eb, std::abs(d.exp));
  out.append(eb, r.ptr);
}

// Plain decimal; `point_zero` adds ".0" to integral values.
void append_plain_form(std::string& out, const Digits& d, bool point_zero) {
  // 0.00123 has digits 123 and exp -3, so two zeros follow the point.
  if (d.exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exp - 1), '0');
    out.append(d.buf, d.len);
  } else if (d.len > d.exp + 1) {
    // 123.456 has exp 2, so three digits go before the point and the rest after it.
    out.append(d.buf, d.exp + 1);
    out += '.';
    out.append(d.buf + d.exp + 1, d.len - d.exp - 1);
  } else {
    // 1200 has digits 12 and exp 3, so 3 + 1 - 2 = 2 zeros are added.
    out.append(d.buf, d.len);
    out.append(static_cast<std::size_t>(d.exp + 1 - d.len), '0');
    if (point_zero) out += ".0";
  }
}

// Returns true when the text is complete. Zero must stop here, and its sign needs signbit because
// -0.0 < 0 is false.
bool special(std::string& out, double value, bool point_zero) {
  if (std::isnan(value)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return true;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    if (point_zero) out += ".0";
    return true;
  }
  return false;
}

}  // namespace

void append_json_float(std::string& out, double value) {
  if (special(out, value, true)) return;
  if (value < 0) out += '-';
  Digits d = shortest_digits(value);
  // 1e-5 stays plain as 0.00001, while 1e-6 and 1e16 take exponent form.
  if (d.exp >= 16 || d.exp <= -6) {
    append_exponent_form(out, d, true);
  } else {
    append_plain_form(out, d, true);
  }
}

void append_canonical_json_float(std::string& out, double value) {
  if (special(out, value, true)) return;
  if (value < 0) out += '-';
  Digits d = shortest_digits(value);
  // Same limits as append_json_float, but without the plus sign: 1e16, not 1e+16.
  if (d.exp >= 16 || d.exp <= -6) {
    append_exponent_form(out, d, false);
  } else {
    append_plain_form(out, d, true);
  }
}

void append_debug_float(std::string& out, double value) {
  if (special(out, value, true)) return;
  if (value < 0) out += '-';
  Digits d = shortest_digits(value);
  // Switches to exponent form one decade sooner for small values: 0.0001 is plain, 0.00001 is
  // 1e-5.
  if (d.exp >= 16 || d.exp < -4) {
    append_exponent_form(out, d, false);
  } else {
    append_plain_form(out, d, true);
  }
}

void append_display_float(std::string& out, double value) {
  if (special(out, value, false)) return;
  if (value < 0) out += '-';
  append_plain_form(out, shortest_digits(value), false);
}

void append_display_float32(std::string& out, float value) {
  // Widening to double here is exact; the digits below still come from the float.
  if (special(out, value, false)) return;
  if (value < 0) out += '-';
  append_plain_form(out, shortest_digits(value), false);
}

std::string json_float(double value) {
  std::string s;
  append_json_float(s, value);
  return s;
}
std::string debug_float(double value) {
  std::string s;
  append_debug_float(s, value);
  return s;
}
std::string display_float(double value) {
  std::string s;
  append_display_float(s, value);
  return s;
}
std::string display_float32(float value) {
  std::string s;
  append_display_float32(s, value);
  return s;
}

}  // namespace rudivir::core

/*
 * Renders values as display text and orders them for sorting. For display, the walk is left to
 * core::append_value_display, with append_float supplying the spelling of floats. The comparison
 * keeps its own stack of container pairs instead of recursing, so deep nesting costs heap and not
 * call stack. The first non-zero result in walk order decides the whole comparison.
 */
#include "core/nodes/internal/value_text.h"

#include <cmath>
#include <string_view>
#include <vector>

#include "core/float_format.h"
#include "core/value_display.h"

namespace rudivir::core::nodes::internal {
namespace {

void append_float(std::string& out, double f) {
  if (std::isnan(f)) {
    out.append("NaN");
  } else if (std::isinf(f)) {
    out.append(f > 0 ? "Infinity" : "-Infinity");
  } else {
    append_display_float(out, f);
    // Keeps 1.0 distinct from the integer 1. Infinity equals its own trunc and would gain the
    // suffix too, which is why it is handled earlier.
    if (f == std::trunc(f)) out.append(".0");
  }
}

int three_way(auto a, auto b) noexcept { return a < b ? -1 : (b < a ? 1 : 0); }

int compare_bytes(std::string_view a, std::string_view b) noexcept {
  const int c = a.compare(b);  // char_traits<char> compares as unsigned char
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_floats(double a, double b) noexcept {
  const bool an = std::isnan(a);
  const bool bn = std::isnan(b);
  // NaN is ranked by the flags: NaN against 1.0 compares true with false and gives 1, two NaNs
  // give 0. Passed on to the plain comparison, NaN would equal every number and the order would
  // not be transitive.
  if (an || bn) return three_way(an, bn);
  return three_way(a, b);
}

}  // namespace

void append_value_display(std::string& out, const Value& root) {
  core::append_value_display(out, root, append_float);
}

std::string value_display(const Value& value) {
  std::string out;
  append_value_display(out, value);
  return out;
}

int value_total_compare(const Value& x, const Value& y) {
  // Iterative over nested containers; each frame walks one pair of arrays or objects.
  struct Frame {
    const ValueArray* a_items = nullptr;
    const ValueArray* b_items = nullptr;
    std::size_t index = 0;
    ValueMap::const_iterator ai, ae, bi, be;
  };
  std::vector<Frame> stack;
  // Decides a pair, or returns 0 (pushing a frame when both are containers).
  const auto start = [&stack](const Value& a, const Value& b) -> int {
    // Different kinds are decided by kind alone, so integer 1 and float 1.0 are unequal here.
    if (a.kind() != b.kind()) return three_way(a.kind(), b.kind());
    switch (a.kind()) {
      case ValueKind::Null: return 0;
      case ValueKind::Bool: return three_way(a.bool_unchecked(), b.bool_unchecked());
      case ValueKind::Integer: return three_way(a.integer_unchecked(), b.integer_unchecked());
      case ValueKind::Float: return compare_floats(a.float_unchecked(), b.float_unchecked());
      case ValueKind::String:
        return compare_bytes(a.string_unchecked().view(), b.string_unchecked().view());
      case ValueKind::Bytes: {
        return compare_bytes(a.bytes_unchecked().chars(), b.bytes_unchecked().chars());
      }
      case ValueKind::Array: {
        Frame f;
        f.a_items = &a.array_unchecked();
        f.b_items = &b.array_unchecked();
        stack.push_back(f);
        return 0;
      }
      case ValueKind::Object: {
        Frame f;
        f.ai = a.object_unchecked().begin();
        f.ae = a.object_unchecked().end();
        f.bi = b.object_unchecked().begin();
        f.be = b.object_unchecked().end();
        stack.push_back(f);
        return 0;
      }
    }
    return 0;
  };
  if (const int r = start(x, y); r != 0) return r;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.a_items != nullptr) {
        const std::size_t i = f.index;
        // Reached with all earlier items equal, so the length decides: [1, 2] against [1, 2, 0]
        // gives -1.
        if (i == f.a_items->size() || i == f.b_items->size()) {
          const int r = three_way(f.a_items->size(), f.b_items->size());
          stack.pop_back();
          if (r != 0) return r;
          continue;
        }
        // Advance before calling start: it may push a frame and reallocate the stack, which leaves
        // f dangling. The references a and b point into the arrays and stay valid.
        ++f.index;
        const Value& a = (*f.a_items)[i];
        const Value& b = (*f.b_items)[i];
        if (const int r = start(a, b); r != 0) return r;
      } else {
        const bool a_done = f.ai == f.ae;
        const bool b_done = f.bi == f.be;
        if (a_done || b_done) {
          // The object that runs out first is the smaller: a done and b not compares false with
          // true and gives -1.
          const int r = three_way(!a_done, !b_done);
          stack.pop_back();
          if (r != 0) return r;
          continue;
        }
        const auto& [ak, av] = *f.ai;
        const auto& [bk, bv] = *f.bi;
        // Both iterators move on before start can push a frame and invalidate f.
        ++f.ai;
        ++f.bi;
        // Keys are compared before their values, so {"a": 9} sorts before {"b": 1}.
        if (const int r = compare_bytes(ak.view(), bk.view()); r != 0) return r;
        if (const int r = start(av, bv); r != 0) return r;
      }
    }
  return 0;
}

}  // namespace rudivir::core::nodes::internal

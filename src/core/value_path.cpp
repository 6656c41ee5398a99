/*
 * Follows a dotted path through nested arrays and objects, one segment per turn, moving a pointer
 * rather than copying values. The type of the current value decides whether a segment is read as
 * an index or as a key.
 */
#include "core/value_path.h"

#include <cstddef>
#include <optional>

namespace rudivir::core {

namespace {

const Value& shared_null() noexcept {
  // Static, so the returned reference outlives the call.
  static const Value null;
  return null;
}

// Decimal digits with an optional leading '+'; nothing else, no overflow.
std::optional<std::size_t> parse_index(std::string_view s) noexcept {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::size_t d = static_cast<std::size_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap to a wrong but plausible
    // index.
    if (n > (SIZE_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

const Value& value_at_path(const Value& value, std::string_view path) noexcept {
  if (path.empty()) return value;
  const Value* cur = &value;
  for (;;) {
    std::size_t dot = path.find('.');
    std::string_view segment = path.substr(0, dot);
    if (const ValueArray* a = cur->as_array()) {
      auto index = parse_index(segment);
      if (!index || *index >= a->size()) return shared_null();
      cur = &(*a)[*index];
    } else if (const ValueMap* m = cur->as_object()) {
      cur = m->get(segment);
      if (cur == nullptr) return shared_null();
    } else {
      return shared_null();
    }
    if (dot == std::string_view::npos) return *cur;
    // After "a." the rest is empty, and the next turn looks up an empty segment.
    path.remove_prefix(dot + 1);
  }
}

}  // namespace rudivir::core

/*
 * Turns a value into the canonical text that gets signed, and separately measures a value against
 * the digest limits. canonicalize checks the nesting, has the engine write compact JSON and passes
 * that to canonicalize_written, which makes it ASCII and escapes DEL. check_digest_limits produces
 * no text, so a caller must run it before canonicalizing if it wants the work bounded.
 */
#include "trust_sign/canonical.h"

#include <fmt/format.h>

#include <limits>
#include <utility>
#include <vector>

#include "audit_anchor/anchor.h"
#include "core/json.h"
#include "core/json_text.h"

namespace rudivir::trust_sign {
namespace {

// Whether any value sits at depth kCanonicalMaxDepth or deeper (the top is depth 0).
bool too_deep(const core::Value& top) {
  // An explicit stack in place of recursion, so deep nesting uses heap memory and cannot exhaust
  // the call stack.
  std::vector<std::pair<const core::Value*, std::size_t>> stack{{&top, 0}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    // A value at depth 255 passes and one at 256 fails, scalars included.
    if (depth >= kCanonicalMaxDepth) return true;
    if (const auto* array = v->as_array()) {
      for (const auto& item : *array) stack.emplace_back(&item, depth + 1);
    } else if (const auto* object = v->as_object()) {
      for (const auto& [key, item] : *object) stack.emplace_back(&item, depth + 1);
    }
  }
  return false;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against max - b, which cannot wrap as a + b could. With a = max - 1 and b = 3, a is
  // above max - 3, so the result is max.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                            : a + b;
}

}  // namespace

std::string SerializationError::to_string() const {
  return fmt::format("serialization error: {}", message);
}

std::string ResourceLimitExceeded::to_string() const {
  return fmt::format("resource limit exceeded: {} (limit: {}, used: {})", resource, limit, used);
}

std::expected<std::string, SerializationError> canonicalize(const core::Value& value) {
  // Comes before the writer, which thus sees at most 256 levels.
  if (too_deep(value))
    return std::unexpected(SerializationError{"canonical sort_keys: max depth exceeded (256)"});
  return canonicalize_written(core::to_json(value));
}

std::string canonicalize_written(std::string written) {
  // The engine's writer already sorts keys by bytes, writes no white space and gives the
  // escapes below U+0020 and the float form; the audit-anchor canonical form adds
  // ASCII-only strings (UTF-16 \u units). The protocol also escapes DEL, which that form
  // leaves as it is; DEL can only occur inside a string of the written text.
  std::string text;
  text.reserve(written.size());
  audit_anchor::append_anchor_canonical_json(text, core::JsonText::from_normalised(std::move(written)));
  // Text without DEL is returned here, without the second copy.
  if (text.find('\x7f') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 8);
  // Going byte by byte is sound because the text is ASCII by now. Each DEL grows from one byte to
  // six.
  for (char c : text) {
    if (c == '\x7f') {
      out += "\\u007f";
    } else {
      out += c;
    }
  }
  return out;
}

// Visits values one at a time and stops at the first limit broken, so an oversized value costs no
// more than the limits allow.
std::expected<void, ResourceLimitExceeded> check_digest_limits(const core::Value& value) {
  std::vector<std::pair<const core::Value*, std::uint64_t>> stack{{&value, 0}};
  std::uint64_t visited = 0;
  std::uint64_t bytes = 0;
  // Returns false once the running total passes the limit; exactly 10,000,000 bytes still pass.
  auto add_bytes = [&bytes](std::size_t n) -> bool {
    bytes = saturating_add(bytes, n);
    return bytes <= kDigestStringBytes;
  };
  while (!stack.empty()) {
    // Tested while a value is still waiting: 100,000 values pass, and one more is reported as
    // 100,001 used.
    if (visited == kDigestTotalNodes)
      return std::unexpected(
          ResourceLimitExceeded{"digest_total_nodes", kDigestTotalNodes, kDigestTotalNodes + 1});
    auto [v, depth] = stack.back();
    stack.pop_back();
    // Depth counts from 0 and the reported level from 1: depth 49 is level 50 and passes, depth 50
    // is reported as 51 used.
    if (depth >= kDigestDepth)
      return std::unexpected(ResourceLimitExceeded{"digest_depth", kDigestDepth, depth + 1});
    if (auto text = v->as_str()) {
      if (!add_bytes(text->size()))
        return std::unexpected(ResourceLimitExceeded{"digest_string_bytes", kDigestStringBytes, bytes});
    } else if (const auto* array = v->as_array()) {
      // Checked before the children are pushed, so one container adds at most 500 entries to the
      // stack.
      if (array->size() > kDigestContainerChildren)
        return std::unexpected(ResourceLimitExceeded{"digest_container_children",
                                                     kDigestContainerChildren, array->size()});
      for (const auto& item : *array) stack.emplace_back(&item, depth + 1);
    } else if (const auto* object = v->as_object()) {
      if (object->size() > kDigestContainerChildren)
        return std::unexpected(ResourceLimitExceeded{"digest_container_children",
                                                     kDigestContainerChildren, object->size()});
      for (const auto& [key, item] : *object) {
        // Keys count towards the same byte total as string values, but not as nodes.
        if (!add_bytes(key.view().size()))
          return std::unexpected(
              ResourceLimitExceeded{"digest_string_bytes", kDigestStringBytes, bytes});
        stack.emplace_back(&item, depth + 1);
      }
    }
    ++visited;
  }
  return {};
}

}  // namespace rudivir::trust_sign

// The trust protocol's canonical JSON, the one byte form every digest and signature of
// the protocol is taken over (object members in key-byte order, no white space, ASCII
// only), and the digest limits that bound a value before a verifier hashes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/value.h"

namespace rudivir::trust_sign {

// Nesting of canonicalize: values may sit at depth 0 (the top) to 255.
inline constexpr std::size_t kCanonicalMaxDepth = 256;

// Limits of check_digest_limits.
inline constexpr std::uint64_t kDigestDepth = 50;                  // levels, the top is 1
inline constexpr std::uint64_t kDigestContainerChildren = 500;     // per array or object
inline constexpr std::uint64_t kDigestStringBytes = 10'000'000;    // all strings and keys
inline constexpr std::uint64_t kDigestTotalNodes = 100'000;        // every value counts one

struct SerializationError {
  std::string message;
  // "serialization error: <message>".
  std::string to_string() const;
};

struct ResourceLimitExceeded {
  std::string resource;  // "digest_depth", "digest_container_children", ...
  std::uint64_t limit = 0;
  std::uint64_t used = 0;
  // "resource limit exceeded: <resource> (limit: <limit>, used: <used>)".
  std::string to_string() const;
};

// The canonical text. Fails only for nesting past kCanonicalMaxDepth:
// "canonical sort_keys: max depth exceeded (256)". Strings are UTF-8 by contract; Bytes
// values have no JSON form in the protocol and must not occur.
std::expected<std::string, SerializationError> canonicalize(const core::Value& value);

// The canonical text from JSON the engine's compact writer produced with object members
// in key-byte order: what canonicalize gives for the value that text reads back as.
// Lets a caller that knows its value's shape write it straight, without building a Value.
std::string canonicalize_written(std::string written);

// Succeeds when the value is within the digest limits; otherwise names the first limit
// broken, walking with an explicit stack (last child first).
std::expected<void, ResourceLimitExceeded> check_digest_limits(const core::Value& value);

}  // namespace rudivir::trust_sign

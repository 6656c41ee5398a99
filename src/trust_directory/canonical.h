// Content hashes of the trust directory: the canonical JSON text of a value,
// hashed with SHA-256 and written as 64 lowercase hexadecimal characters, and the
// identifiers derived from such a hash (a prefix ending in a hyphen followed by the
// hash's first 12 characters). Hash texts are stored, signed and recomputed on
// verification, so the exact bytes here are part of the stored format.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/value.h"

namespace rudivir::trust_directory {

// Characters of a content hash taken into a derived identifier.
inline constexpr std::size_t kDerivedIdHashChars = 12;

// The failure of the canonical writer (nesting past its limit), with its text.
struct CanonicalHashError {
  std::string message;  // "serialization error: ..."
};

// For pre-images that may hold caller-supplied nesting: the hash, or the error.
std::expected<std::string, CanonicalHashError> try_canonical_hash(const core::Value& value);

// For the record shapes of the trust directory, which are a few levels deep and
// cannot fail. A failure is a program defect: it is reported on standard error
// and the process aborts.
std::string canonical_hash(const core::Value& value);

// The hash of JSON written by the engine's compact writer with object members in
// key-byte order: canonical_hash of the value that text reads back as.
std::string hash_written_json(std::string written);

// SHA-256 of text that is already canonical, as lowercase hexadecimal.
std::string hash_canonical_text(std::string_view canonical_text);

// `prefix` followed by the first 12 characters of `content_hash`.
std::string derived_id(std::string_view prefix, std::string_view content_hash);

}  // namespace rudivir::trust_directory

// Canonical JSON of the trust protocol over the integer-keeping JSON value (core::JsonText),
// the digest limits checked before a verifier hashes a value, and the rule for
// identifiers that name a principal in recorded evidence.
//
// Working from JsonText rather than core::Value keeps 18446744073709551615 as its digits
// and keeps 1 and 1.0 apart, so every signer and verifier hashes the same bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "core/record.h"
#include "crypto/sha.h"
#include "qorv/qorv_error.h"

namespace rudivir::qorv {

inline constexpr std::size_t kCanonicalMaxDepth = 256;

// Object members in key-byte order, no white space, ASCII only (non-ASCII as \u escapes,
// astral characters as surrogate pairs, DEL escaped). Serialization "canonical
// sort_keys: max depth exceeded (256)" when a value sits at depth 256 or deeper.
std::expected<std::string, QorvError> canonicalize(const core::JsonText& value);

// Appends `text` as a canonical JSON string (the escapes above). False, with `out`
// partly written, when `text` is not valid UTF-8: the general road decides about it.
bool append_canonical_utf8(std::string& out, std::string_view text);

// A value at most this deep can be wrapped in a few more levels and still stay well
// inside the JSON reader's nesting limit.
inline constexpr std::size_t kWrappableJsonDepth = 100;

// The canonical text of JSON that the engine's writer wrote with every object's members
// in key order (embedded values taken from JsonText): what reading it as a JsonText and
// canonicalising that gives, without the read. Text the reader could refuse (not valid
// UTF-8, nested near its limit) is read, for the reader's exact error.
std::expected<std::string, QorvError> canonicalize_written(std::string text);

// The canonical text of an object without the named top-level members.
std::expected<std::string, QorvError> canonicalize_without(const core::JsonText& object,
                                                           std::initializer_list<std::string_view> drop);

// A record's JSON form as the integer-keeping value (members in key order).
template <class T>
std::expected<core::JsonText, QorvError> json_form(const T& record) {
  auto value = core::JsonText::parse(core::record_to_json(record));
  if (!value) return std::unexpected(QorvError::serialization(value.error().to_string()));
  return std::move(*value);
}

// Digest limits, then SHA-256 of the canonical text: the hash of a record's JSON form
// that a verifier may rely on.
std::expected<crypto::Sha256Digest, QorvError> checked_digest(const core::JsonText& value);

// Succeeds when the value is within the digest limits (depth 50, 500 children per
// container, 10,000,000 string and key bytes, 100,000 values); otherwise
// ResourceLimitExceeded naming the first limit broken in a last-child-first walk.
std::expected<void, QorvError> check_digest_limits(const core::JsonText& value);

// Whether a JSON text written by the engine's writer is within the digest limits, in
// one pass and without building its value. True only when the text is valid UTF-8 and
// no limit is broken, which is exactly when reading it as a JsonText succeeds and
// check_digest_limits passes on the result (reading only reorders members and normalises
// escapes, which changes no count). False says nothing: the caller checks the long way
// for the exact error.
bool writer_text_within_digest_limits(std::string_view json);

// json_form(record) followed by check_digest_limits, with the same result; a record well
// within the limits skips building its value.
template <class T>
std::expected<void, QorvError> check_record_digest_limits(const T& record) {
  std::string text = core::record_to_json(record);
  if (writer_text_within_digest_limits(text)) return {};
  auto value = core::JsonText::parse(text);
  if (!value) return std::unexpected(QorvError::serialization(value.error().to_string()));
  return check_digest_limits(*value);
}

// SHA-256 of the canonical text.
std::expected<crypto::Sha256Digest, QorvError> canonical_digest(const core::JsonText& value);

// At least one letter or digit, and no control or invisible formatting character.
// The message is for the caller to prefix with the field's name.
std::expected<void, std::string> validate_identifier(std::string_view text);

}  // namespace rudivir::qorv

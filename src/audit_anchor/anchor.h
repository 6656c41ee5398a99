// The canonical form of an audit anchor, which every hash-chained audit record of the
// system (trust ledger, governance and delegate audit chains, usage metering keys, the
// Python AuditAnchor) hashes the same way:
//
//   anchor_id:sequence:previous_hash:agent_id:action:verification_level:envelope_id:
//   result:timestamp[:canonical JSON of the metadata object]
//
// hashed with SHA-256 into 64 lowercase hexadecimal characters. The byte shape is shared
// with other implementations that read the same chains, so nothing here may change.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_text.h"
#include "core/value.h"

namespace rudivir::audit_anchor {

// The fields of the pre-image, in pre-image order.
struct ConformanceVectorInput {
  std::string anchor_id;
  std::uint64_t sequence = 0;
  // 64 lowercase hexadecimal characters; a chain's first anchor carries 64 zeros.
  std::string previous_hash;
  std::string agent_id;
  std::string action;
  std::string verification_level;
  // May be empty, which leaves an empty slot.
  std::string envelope_id;
  std::string result;
  // Canonical timestamp text (canonical_anchor_timestamp).
  std::string timestamp;
  // Absent and JSON null are the same; anything else must be an object. Held as JSON text
  // so integers up to 18446744073709551615 keep their exact value.
  std::optional<core::JsonText> metadata;
};

// An anchor as stored and exchanged: the fields plus the hash of its pre-image.
struct CanonicalAnchorEntry : ConformanceVectorInput {
  std::string hash;
};

// 64 zeros: the previous hash of a chain's first anchor.
inline constexpr std::string_view kGenesisPreviousHash =
    "0000000000000000000000000000000000000000000000000000000000000000";

struct ConformanceVectorError {
  enum class Kind { JsonParse, MetadataNotObject };
  Kind kind = Kind::JsonParse;
  core::JsonError json;      // JsonParse
  std::string label;         // MetadataNotObject: the caller's context label
  std::string found_kind;    // MetadataNotObject: "boolean", "number", "string" or "array"

  // "conformance vector JSON parse error: ..." or
  // "vector <label>: metadata must be null or a JSON object, found <kind>".
  std::string to_string() const;
};

// SHA-256 of the bytes as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// The pre-image text. `label` names the caller's domain or vector and is used only in the
// error; it never enters the pre-image. Fails only for metadata that is not an object.
std::expected<std::string, ConformanceVectorError> canonical_anchor_preimage(
    std::string_view label, const ConformanceVectorInput& input);

// The pre-image in its two parts, for a caller that has the metadata before it knows the
// anchor's place in its chain: the fields part (`input.metadata` is not read) followed by
// the metadata part (":" and the canonical JSON of the metadata; empty when it is absent
// or null) is the pre-image.
std::string canonical_anchor_fields_part(const ConformanceVectorInput& input);
std::expected<std::string, ConformanceVectorError> canonical_anchor_metadata_part(
    std::string_view label, const std::optional<core::JsonText>& metadata);

// The fields of a pre-image as views, for a caller that keeps them in records of its own
// and walks many anchors: appending it gives the bytes canonical_anchor_preimage gives for
// the same values. `metadata_object` is the metadata as engine JSON text of an object
// (the caller's promise; it is not parsed), or empty for none.
struct AnchorPreimageView {
  std::string_view anchor_id;
  std::uint64_t sequence = 0;
  std::string_view previous_hash;
  std::string_view agent_id;
  std::string_view action;
  std::string_view verification_level;
  std::string_view envelope_id;
  std::string_view result;
  std::string_view timestamp;
  std::string_view metadata_object;
};
void append_canonical_anchor_preimage(std::string& out, const AnchorPreimageView& view);

// sha256_hex of the pre-image.
std::expected<std::string, ConformanceVectorError> canonical_anchor_hash(
    std::string_view label, const ConformanceVectorInput& input);

// Recomputes the entry's hash and compares it with the stored one as text.
std::expected<bool, ConformanceVectorError> verify_canonical_anchor_entry(
    std::string_view label, const CanonicalAnchorEntry& entry);

// Canonical JSON: no white space, object members sorted by key bytes, pure ASCII (every
// character above U+007F as \u escapes of its UTF-16 code units, lowercase hex), floats in
// the shortest round-trip form (plain from 1e-5 up to 1e16, else scientific: 1e+16, 1e-7).
std::string anchor_canonical_json(const core::Value& value);
void append_anchor_canonical_json(std::string& out, const core::Value& value);
void append_anchor_canonical_json(std::string& out, const core::JsonText& value);

// RFC 3339 with exactly six fractional digits (truncated) and "+00:00":
// 2024-01-01T00:00:00.000000+00:00.
std::string canonical_anchor_timestamp(std::chrono::sys_time<std::chrono::nanoseconds> instant);

// The JSON forms: an object whose members are named as the fields (metadata may be left
// out; members of other names are refused), or an array of the field values in order.
std::expected<ConformanceVectorInput, ConformanceVectorError> read_conformance_vector_input(
    std::string_view json);
std::expected<CanonicalAnchorEntry, ConformanceVectorError> read_canonical_anchor_entry(
    std::string_view json);

// The entry as a JSON object, fields in order, metadata left out when absent.
std::string to_json(const CanonicalAnchorEntry& entry);

}  // namespace rudivir::audit_anchor

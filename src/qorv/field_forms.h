// Field forms shared by the trust records' JSON: Ed25519 signatures as 128 hex digits,
// 32-byte digests and keys as arrays of 32 integers, 32-byte keys as 64 hex digits,
// UUIDs and RFC 3339 date-times as strings, and the extra enumerations the records
// carry. Each is a field codec for core/record.h (use with core::field_with), so a
// record reads it the same way from JSON text and from a parsed JSON value.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "core/record_codecs.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "qorv/enum_reader.h"

namespace rudivir::qorv {

using Hash32 = std::array<std::uint8_t, 32>;
using Signature64 = std::array<std::uint8_t, 64>;

// What an agent may be allowed to do.
enum class ActionType : std::uint8_t {
  LlmCall,
  ToolCall,
  ExternalApiCall,
  FileRead,
  FileWrite,
  DatabaseRead,
  DatabaseWrite,
  Delegation,
  CodeExecution,
  TrustManagement,
};

// The five constraint dimensions, by name.
enum class DimensionName : std::uint8_t { Financial, Operational, Temporal, DataAccess, Communication };

// The data-access classification of the trust protocol (not the database framework's).
enum class DataClassification : std::uint8_t { Public, Restricted, Confidential, Secret, TopSecret };

enum class PiiHandling : std::uint8_t { None, Anonymized, Pseudonymized, Encrypted, FullAccess };

template <>
struct TrustEnumTraits<ActionType> {
  static constexpr std::array<std::string_view, 10> names{
      "LlmCall",      "ToolCall",      "ExternalApiCall", "FileRead",      "FileWrite",
      "DatabaseRead", "DatabaseWrite", "Delegation",      "CodeExecution", "TrustManagement"};
};
template <>
struct TrustEnumTraits<DimensionName> {
  static constexpr std::array<std::string_view, 5> names{"financial", "operational", "temporal", "data_access",
                                                         "communication"};
};
template <>
struct TrustEnumTraits<DataClassification> {
  static constexpr std::array<std::string_view, 5> names{"public", "restricted", "confidential", "secret",
                                                         "top_secret"};
};
template <>
struct TrustEnumTraits<PiiHandling> {
  static constexpr std::array<std::string_view, 5> names{"none", "anonymized", "pseudonymized", "encrypted",
                                                         "full_access"};
};

// "expected 128 hex chars, got <n>" / "invalid hex at position <p>: invalid digit found
// in string" (p the index of the first bad pair); written as 128 lower-case digits.
struct SignatureHex {
  static core::JsonResult read(core::JsonReader& r, Signature64& out);
  static void write(core::JsonWriter& w, const Signature64& v);
};

// Standard hex decoding of a whole text, either case: "Odd number of digits" or
// "Invalid character 'c' at position i" (the first offending byte).
std::expected<std::vector<std::uint8_t>, std::string> decode_hex_text(std::string_view text);

// An array of exactly 32 integers 0 to 255.
struct Hash32Array {
  static core::JsonResult read(core::JsonReader& r, Hash32& out);
  static void write(core::JsonWriter& w, const Hash32& v);
};

// 64 hex digits holding 32 bytes: "Odd number of digits", "Invalid character 'c' at
// position i", "expected 32 bytes, got n"; written in lower case.
struct Key32Hex {
  static core::JsonResult read(core::JsonReader& r, Hash32& out);
  static void write(core::JsonWriter& w, const Hash32& v);
};

// A UUID string: "invalid type: <found>, expected a formatted UUID string" or
// "UUID parsing failed: <why>"; written hyphenated, lower case.
struct UuidText {
  static core::JsonResult read(core::JsonReader& r, core::Uuid& out);
  static void write(core::JsonWriter& w, const core::Uuid& v);
};

// An RFC 3339 date-time with an offset, held in UTC: "invalid type: <found>, expected
// an RFC 3339 formatted date and time string" or the parser's diagnosis; written in UTC
// with "Z" and a fraction only when not zero.
struct DateTimeText {
  static core::JsonResult read(core::JsonReader& r, core::Timestamp& out);
  static void write(core::JsonWriter& w, const core::Timestamp& v);
};

// The same forms where null stands for none.
using OptionalDateTime = core::NullOr<DateTimeText>;
using OptionalHash32 = core::NullOr<Hash32Array>;
using OptionalSignature = core::NullOr<SignatureHex>;

}  // namespace rudivir::qorv

// A strict DER reader and a small DER writer for the ASN.1 structures the project reads
// itself (certificates, CMS signed data, time-stamp tokens). OpenSSL's decoders accept BER
// leniencies; this reader accepts one encoding per value:
//   - single-octet identifiers (tag numbers 0 to 30), and of the universal class only the
//     string, time and structural types listed in der.cpp;
//   - definite minimal lengths of at most four octets, no value above kMaxDerLength;
//   - minimal INTEGERs, BOOLEAN 00/FF, BIT STRINGs with 0 to 7 unused bits (0 when empty),
//     well-formed OBJECT IDENTIFIERs of at most 39 octets, UTCTime YYMMDDHHMMSSZ and
//     GeneralizedTime YYYYMMDDHHMMSSZ (no fraction, no offset) within 1970 to 9999.
// Elements are views into the input, which must outlive them. Errors are InvalidEncoding
// CryptoErrors whose message describes the fault.
//
//   DerReader outer(input);
//   auto seq = outer.read(der::kSequence);         // one element, tag checked
//   DerReader fields(seq->content);
//   auto version = der_small_int(*fields.read(der::kInteger));
//   fields.finish();                                // nothing may be left
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/error.h"

namespace rudivir::crypto {

inline constexpr std::size_t kMaxDerLength = 268'435'455;

namespace der {
inline constexpr std::uint8_t kBoolean = 0x01;
inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kNull = 0x05;
inline constexpr std::uint8_t kOid = 0x06;
inline constexpr std::uint8_t kUtf8String = 0x0C;
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kSet = 0x31;
inline constexpr std::uint8_t kUtcTime = 0x17;
inline constexpr std::uint8_t kGeneralizedTime = 0x18;
inline constexpr std::uint8_t kConstructed = 0x20;
inline constexpr std::uint8_t kContext = 0x80;
// [n] with the constructed bit: EXPLICIT tags, and IMPLICIT tags of constructed types.
constexpr std::uint8_t context_constructed(unsigned n) { return static_cast<std::uint8_t>(0xA0 | n); }
constexpr std::uint8_t context_primitive(unsigned n) { return static_cast<std::uint8_t>(0x80 | n); }
}  // namespace der

struct DerElement {
  std::uint8_t tag = 0;
  ByteView content;
  ByteView encoded;  // identifier, length and content

  bool constructed() const noexcept { return (tag & der::kConstructed) != 0; }
  bool context_specific() const noexcept { return (tag & 0xC0) == der::kContext; }
  unsigned tag_number() const noexcept { return tag & 0x1F; }
};

// Reads the elements of one value's content, front to back.
class DerReader {
 public:
  explicit DerReader(ByteView input) noexcept : rest_(input) {}

  bool empty() const noexcept { return rest_.empty(); }
  // The identifier octet of the next element; nothing at the end.
  std::optional<std::uint8_t> peek_tag() const noexcept;
  std::expected<DerElement, CryptoError> read();
  // The next element, which must carry `tag`.
  std::expected<DerElement, CryptoError> read(std::uint8_t tag);
  // The next element when it carries `tag`; nothing (and nothing consumed) otherwise.
  std::expected<std::optional<DerElement>, CryptoError> read_optional(std::uint8_t tag);
  // An optional context-specific field [n]: context fields with lower numbers in front
  // of it are skipped.
  std::expected<std::optional<DerElement>, CryptoError> read_optional_context(unsigned n, bool constructed);
  // Fails when anything is left.
  std::expected<void, CryptoError> finish() const;

 private:
  ByteView rest_;
};

// Exactly one element spanning the whole input.
std::expected<DerElement, CryptoError> der_read_single(ByteView input);
// Exactly one element of `tag` spanning the whole input.
std::expected<DerElement, CryptoError> der_read_single(ByteView input, std::uint8_t tag);

// The elements of a SET OF, in DER order (by their encodings); duplicates are refused.
std::expected<std::vector<DerElement>, CryptoError> der_read_set_of(ByteView content);
// Checks a whole value of any type: constructed values element by element, the
// primitive types above by their rules.
std::expected<void, CryptoError> der_check_value(const DerElement& element);

// Content checks and conversions of primitive values.
std::expected<void, CryptoError> der_check_integer(ByteView content);
// A non-negative INTEGER of at most `max_bits` value bits.
std::expected<std::uint64_t, CryptoError> der_unsigned(const DerElement& element, unsigned max_bits);
// The content of a non-negative INTEGER without its sign octet.
std::expected<ByteView, CryptoError> der_unsigned_bytes(const DerElement& element);
std::expected<bool, CryptoError> der_boolean(const DerElement& element);
// The bits of a BIT STRING whose unused-bit count must be zero.
std::expected<ByteView, CryptoError> der_bit_string_octets(const DerElement& element);
std::expected<void, CryptoError> der_check_oid(ByteView content);
// "1.2.840.113549.1.7.2"; the content must already be a checked OID.
std::string der_oid_text(ByteView content);
// Seconds since the epoch of a UTCTime or GeneralizedTime.
std::expected<std::int64_t, CryptoError> der_time(const DerElement& element);

// AlgorithmIdentifier ::= SEQUENCE { algorithm OID, parameters ANY OPTIONAL }, the next
// element of `reader`; the parameters are checked for form.
struct DerAlgorithm {
  ByteView oid;  // content octets
  std::optional<DerElement> parameters;
};
std::expected<DerAlgorithm, CryptoError> der_read_algorithm(DerReader& reader);

// Writer: identifier, minimal length, content.
void der_append(std::vector<std::uint8_t>& out, std::uint8_t tag, ByteView content);
std::vector<std::uint8_t> der_encode(std::uint8_t tag, ByteView content);

}  // namespace rudivir::crypto

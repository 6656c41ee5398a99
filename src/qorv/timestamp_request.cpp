/*
 * Encodes a time-stamp request as DER by hand, working from the inside out because each length
 * must be known before its content is written. build_timestamp_request checks the policy, draws
 * the nonce if asked, then hands both to encode_timestamp_request. The nonce is returned beside
 * the bytes so that the caller can later compare it with the token's.
 */
#include "qorv/timestamp_request.h"

#include <array>

#include "crypto/random.h"

namespace rudivir::qorv {

namespace {

constexpr std::size_t kMaxPolicyOidBytes = 39;

// Tag, minimal definite length, content. Every length here is far below 2^16.
void append_tlv(std::vector<std::uint8_t>& out, std::uint8_t tag, const std::vector<std::uint8_t>& content) {
  out.push_back(tag);
  const std::size_t n = content.size();
  if (n < 0x80) {
    // 0x7F is the largest length that fits in one byte; 200 is written 81 C8 and 300 is written 82
    // 01 2C.
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFF) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
}

std::vector<std::uint8_t> positive_integer(std::uint64_t value) {
  std::vector<std::uint8_t> bytes;
  for (int shift = 56; shift >= 0; shift -= 8) {
    const auto b = static_cast<std::uint8_t>(value >> shift);
    if (bytes.empty() && b == 0) continue;
    bytes.push_back(b);
  }
  // A set top bit would read as negative, so a zero goes in front: 0x80 becomes 00 80. Zero itself
  // has skipped every byte and becomes a single 00.
  if (bytes.empty() || (bytes.front() & 0x80) != 0) bytes.insert(bytes.begin(), 0x00);
  return bytes;
}

}  // namespace

std::vector<std::uint8_t> encode_timestamp_request(const Hash32& digest, std::optional<std::uint64_t> nonce,
                                                   const std::optional<std::vector<std::uint8_t>>& policy_oid) {
  // AlgorithmIdentifier { id-sha256, NULL }.
  static const std::vector<std::uint8_t> kSha256Algorithm = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                             0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00};
  // This copies the static vector, so appending the digest leaves the shared constant unchanged.
  std::vector<std::uint8_t> imprint = kSha256Algorithm;
  append_tlv(imprint, 0x04, std::vector<std::uint8_t>(digest.begin(), digest.end()));

  std::vector<std::uint8_t> body = {0x02, 0x01, 0x01};
  append_tlv(body, 0x30, imprint);
  if (policy_oid) append_tlv(body, 0x06, *policy_oid);
  if (nonce) append_tlv(body, 0x02, positive_integer(*nonce));
  body.insert(body.end(), {0x01, 0x01, 0xFF});

  std::vector<std::uint8_t> out;
  // Four bytes are the longest header append_tlv writes.
  out.reserve(body.size() + 4);
  append_tlv(out, 0x30, body);
  return out;
}

std::expected<TimestampRequest, QorvError> build_timestamp_request(
    const Hash32& digest, bool with_nonce, const std::optional<std::vector<std::uint8_t>>& policy_oid) {
  if (policy_oid && (policy_oid->empty() || policy_oid->size() > kMaxPolicyOidBytes)) {
    return std::unexpected(QorvError::invalid_configuration("request policy OID must be 1 to 39 bytes"));
  }
  TimestampRequest request;
  if (with_nonce) {
    std::array<std::uint8_t, 8> bytes{};
    if (auto ok = crypto::random_bytes(bytes); !ok) {
      std::string text = "Error: ";
      text += ok.error().message;
      return std::unexpected(QorvError::internal(std::move(text)));
    }
    std::uint64_t value = 0;
    // Byte 7 is shifted in first and ends up highest, byte 0 lowest.
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[static_cast<std::size_t>(i)];
    request.nonce = value;
  }
  request.der = encode_timestamp_request(digest, request.nonce, policy_oid);
  return request;
}

}  // namespace rudivir::qorv

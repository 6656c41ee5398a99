// The DER TimeStampReq that asks a time-stamping authority to stamp a SHA-256 digest.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "qorv/field_forms.h"
#include "qorv/qorv_error.h"

namespace rudivir::qorv {

struct TimestampRequest {
  std::vector<std::uint8_t> der;
  std::optional<std::uint64_t> nonce;
};

// `policy_oid` is the DER content of the policy identifier (at most 39 bytes), when one is
// configured. A nonce is 8 random bytes read little-endian; Internal "Error: <why>" when
// the entropy source fails. InvalidConfiguration for a longer policy.
std::expected<TimestampRequest, QorvError> build_timestamp_request(
    const Hash32& digest, bool with_nonce, const std::optional<std::vector<std::uint8_t>>& policy_oid = std::nullopt);

// The encoding with a given nonce, for callers that drew it themselves.
std::vector<std::uint8_t> encode_timestamp_request(const Hash32& digest, std::optional<std::uint64_t> nonce,
                                                   const std::optional<std::vector<std::uint8_t>>& policy_oid);

}  // namespace rudivir::qorv

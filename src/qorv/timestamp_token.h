// Offline handling of RFC 3161 time-stamp replies and tokens: extracting the token from a
// TimeStampResp and verifying a token against a payload hash and an issue time. Both read
// DER strictly; verification is fail-closed and returns the token's genTime.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "core/timestamp.h"
#include "crypto/bytes.h"
#include "qorv/field_forms.h"
#include "qorv/qorv_error.h"

namespace rudivir::qorv {

// The TimeStampToken of a granted reply, re-encoded; Rfc3161 errors otherwise.
std::expected<std::vector<std::uint8_t>, QorvError> parse_timestamp_response(crypto::ByteView reply);

// genTime (whole seconds) of a token that covers `payload_hash`, lies within `tolerance` of
// `issued_at`, echoes `expected_nonce` when one is given and carries a valid signature of
// the pinned certificate (or, unpinned, of the certificate the token embeds for its signer,
// which is then trusted as it is), marked for time-stamping.
std::expected<core::Timestamp, QorvError> verify_timestamp_token(
    crypto::ByteView token, const Hash32& payload_hash, core::Timestamp issued_at,
    std::optional<std::uint64_t> expected_nonce, std::chrono::seconds tolerance,
    std::optional<crypto::ByteView> pinned_certificate);

}  // namespace rudivir::qorv

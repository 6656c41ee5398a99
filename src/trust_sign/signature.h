// Ed25519 signatures as the trust protocol reads and checks them: the 128-character hex
// form with its exact messages, and strict verification (canonical S, R and the public
// key not of small order, no cofactor) with the protocol's failure reasons.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "crypto/bytes.h"
#include "crypto/ed25519.h"

namespace rudivir::trust_sign {

// "expected 128 hex chars, got <n>" or
// "invalid hex at position <offset>: invalid digit found in string".
std::expected<crypto::Ed25519Signature, std::string> signature_from_hex(std::string_view text);

// Succeeds when the signature verifies strictly; otherwise "signature error: " followed by
// the reason ("Cannot use scalar with high-bit set", "Verification equation was not
// satisfied", or "Cannot decompress Edwards point" for a key that is no point encoding).
std::expected<void, std::string> verify_signature(const crypto::Ed25519Signature& signature,
                                                  const crypto::Ed25519PublicKey& public_key,
                                                  crypto::ByteView message);

}  // namespace rudivir::trust_sign

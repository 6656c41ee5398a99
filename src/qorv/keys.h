// Ed25519 keys and signatures of the trust protocol, their hex forms, and the signed
// bytes (domain tags and pre-images) of the statements that are not records of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "core/uuid.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "qorv/field_forms.h"
#include "qorv/qorv_error.h"
#include "trust_sign/algorithm_id.h"

namespace rudivir::qorv {

using KeyPair = crypto::Ed25519KeyPair;

// Domain tags; the colon, or the 0x00 byte added by the builders, is part of the tag.
inline constexpr std::string_view kGenericSigTag = "QORV-GENERIC-SIG-v1";        // then 0x00
inline constexpr std::string_view kTrustBlockSigTag = "QORV-TRUSTBLOCK-SIG-v2";  // then 0x00
inline constexpr std::string_view kTrustBlockPreimageVersion = "QORV-TRUSTBLOCK-PREIMAGE-v2";
inline constexpr std::string_view kChainHeadTag = "QORV-WRABCHAIN-HEAD-v1:";
inline constexpr std::string_view kReasoningTag = "QORV-REASONING-v1:";
inline constexpr std::string_view kMultiSigTag = "QORV-MULTISIG-v1:";
inline constexpr std::string_view kConstraintEnvelopeTag = "QORV-CONSTRAINT-ENVELOPE-v1:";

// A new key pair from 32 bytes of the entropy source; Internal "Error: <why>" when the
// source fails.
std::expected<KeyPair, QorvError> generate_keypair();
std::expected<KeyPair, QorvError> keypair_from_seed(crypto::ByteView seed);

// A random version-4 identifier for a new record; Internal "could not retrieve random
// bytes for uuid: <why>" when the entropy source fails.
std::expected<core::Uuid, QorvError> new_record_id();

// RFC 8032 over exactly `message`; SigningFailed "signature operation failed" when the
// backend fails.
std::expected<Signature64, QorvError> sign(const KeyPair& keys, crypto::ByteView message);
inline std::expected<Signature64, QorvError> sign(const KeyPair& keys, std::string_view message) {
  return sign(keys, crypto::as_bytes(message));
}

// Strict verification; SignatureVerification "signature error: <reason>".
std::expected<void, QorvError> verify_signature(const Signature64& signature, const Hash32& public_key,
                                                crypto::ByteView message);
inline std::expected<void, QorvError> verify_signature(const Signature64& signature, const Hash32& public_key,
                                                       std::string_view message) {
  return verify_signature(signature, public_key, crypto::as_bytes(message));
}

// The key-pair surface for arbitrary messages: signatures over the generic tag, so they
// never verify as any protocol statement (and protocol signatures never verify here).
std::expected<Signature64, QorvError> sign_generic(const KeyPair& keys, crypto::ByteView message);
std::expected<void, QorvError> verify_generic(const Signature64& signature, const Hash32& public_key,
                                              crypto::ByteView message);

// "invalid public key hex: <why>" or "public key must be 32 bytes", as SignatureVerification.
std::expected<Hash32, QorvError> public_key_from_hex(std::string_view text);
// The 32 bytes as a verifying key: "Cannot decompress Edwards point" when they are no
// point encoding.
std::expected<Hash32, std::string> verifying_key_from_bytes(crypto::ByteView bytes);

std::string to_hex(crypto::ByteView bytes);

// {"alg_id":"<token>"}.
std::string algorithm_canonical_bytes(std::string_view token);
// The active token passes; any other is the unsupported-algorithm error.
std::expected<void, QorvError> require_active_algorithm(std::string_view token);

// Signed bytes of the generic key-pair surface: tag, 0x00, message.
std::string generic_signed_bytes(crypto::ByteView message);
// Chain-head pre-image: tag, block count as 8 big-endian bytes, last payload hash
// (or the genesis hash); 63 bytes.
std::string chain_head_preimage(std::uint64_t block_count, const Hash32& last_hash);
// Tag, 0x00, payload hash: the 55 bytes a v2 trust block signs.
std::string trust_block_signed_bytes(const Hash32& payload_hash);
// Tag then the trace's content hash: 50 bytes.
std::string reasoning_signed_bytes(const Hash32& content_hash);
// Tag then the bundle's payload bytes.
std::string multisig_signed_bytes(crypto::ByteView payload);
// Tag then the canonical text of the envelope's JSON form without its signature members
// (signed_by, signed_at, signature).
std::expected<std::string, QorvError> envelope_signed_bytes(const core::JsonText& envelope_form);

}  // namespace rudivir::qorv

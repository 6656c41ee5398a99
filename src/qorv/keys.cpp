/*
 * Wraps Ed25519 key, signing and verification calls so that their failures surface as QorvError
 * values, and builds the byte strings that get signed. A signature covers one such string: a tag
 * for the kind of statement, then a digest, a message or canonical JSON. Signer and verifier must
 * use the same builder, because a single differing byte makes verification fail. Nothing here
 * keeps state between calls.
 */
#include "qorv/keys.h"

#include <algorithm>
#include <utility>

#include "crypto/hex.h"
#include "qorv/canonical.h"
#include "trust_sign/signature.h"

namespace rudivir::qorv {

std::expected<KeyPair, QorvError> generate_keypair() {
  auto pair = crypto::ed25519_generate();
  if (!pair) return std::unexpected(QorvError::internal("Error: " + pair.error().message));
  return std::move(*pair);
}

std::expected<KeyPair, QorvError> keypair_from_seed(crypto::ByteView seed) {
  auto pair = crypto::ed25519_from_seed(seed);
  if (!pair) return std::unexpected(QorvError::invalid_configuration(pair.error().message));
  return std::move(*pair);
}

std::expected<core::Uuid, QorvError> new_record_id() {
  auto id = core::Uuid::new_v4();
  if (!id) return std::unexpected(QorvError::internal("could not retrieve random bytes for uuid: " + id.error()));
  return *id;
}

std::expected<Signature64, QorvError> sign(const KeyPair& keys, crypto::ByteView message) {
  auto signature = crypto::ed25519_sign(keys, message);
  // The backend's own reason is dropped here; callers get one fixed text for every signing
  // failure.
  if (!signature) return std::unexpected(QorvError::signing_failed("signature operation failed"));
  return *signature;
}

std::expected<void, QorvError> verify_signature(const Signature64& signature, const Hash32& public_key,
                                                crypto::ByteView message) {
  auto ok = trust_sign::verify_signature(signature, public_key, message);
  if (!ok) return std::unexpected(QorvError::signature_verification(std::move(ok.error())));
  return {};
}

std::expected<Signature64, QorvError> sign_generic(const KeyPair& keys, crypto::ByteView message) {
  // The tagged string is a temporary that lives until sign returns, so the view taken of it stays
  // valid for the whole call.
  return sign(keys, generic_signed_bytes(message));
}

std::expected<void, QorvError> verify_generic(const Signature64& signature, const Hash32& public_key,
                                              crypto::ByteView message) {
  return verify_signature(signature, public_key, generic_signed_bytes(message));
}

std::expected<Hash32, QorvError> public_key_from_hex(std::string_view text) {
  auto bytes = decode_hex_digits(text);
  if (!bytes) return std::unexpected(QorvError::signature_verification("invalid public key hex: " + bytes.error()));
  // Counts decoded bytes, so the text has to hold 64 hex digits. Whether they encode a curve point
  // is left to verifying_key_from_bytes.
  if (bytes->size() != 32) return std::unexpected(QorvError::signature_verification("public key must be 32 bytes"));
  Hash32 out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::expected<Hash32, std::string> verifying_key_from_bytes(crypto::ByteView bytes) {
  // The length test comes first so that the point decoder only sees 32 bytes; a wrong length gives
  // the same error text as a bad point.
  if (bytes.size() != 32 || !crypto::ed25519_point_decompresses(bytes))
    return std::unexpected(std::string("Cannot decompress Edwards point"));
  Hash32 out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::string to_hex(crypto::ByteView bytes) { return crypto::hex_encode(bytes); }

// The token goes in without JSON escaping, so it must hold no quote, backslash or control
// character.
std::string algorithm_canonical_bytes(std::string_view token) {
  std::string out = R"({"alg_id":")";
  out += token;
  out += "\"}";
  return out;
}

std::expected<void, QorvError> require_active_algorithm(std::string_view token) {
  auto ok = trust_sign::require_active_algorithm(token);
  if (!ok) return std::unexpected(QorvError::algorithm(ok.error()));
  return {};
}

namespace {

// Without the 0x00 byte the tag has to bring its own separator, as the tags ending in a colon do.
std::string tagged(std::string_view tag, bool nul, crypto::ByteView body) {
  std::string out;
  out.reserve(tag.size() + 1 + body.size());
  out.append(tag);
  if (nul) out.push_back('\0');
  out.append(reinterpret_cast<const char*>(body.data()), body.size());
  return out;
}

}  // namespace

std::string generic_signed_bytes(crypto::ByteView message) { return tagged(kGenericSigTag, true, message); }

std::string chain_head_preimage(std::uint64_t block_count, const Hash32& last_hash) {
  std::string out(kChainHeadTag);
  // Emits the most significant byte first: a count of 258 gives six zero bytes, then 01 and 02.
  // The shift has to be signed, since the loop ends when it drops to -8.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((block_count >> shift) & 0xff));
  out.append(reinterpret_cast<const char*>(last_hash.data()), last_hash.size());
  return out;
}

std::string trust_block_signed_bytes(const Hash32& payload_hash) {
  return tagged(kTrustBlockSigTag, true, payload_hash);
}

std::string reasoning_signed_bytes(const Hash32& content_hash) { return tagged(kReasoningTag, false, content_hash); }

std::string multisig_signed_bytes(crypto::ByteView payload) { return tagged(kMultiSigTag, false, payload); }

std::expected<std::string, QorvError> envelope_signed_bytes(const core::JsonText& envelope_form) {
  auto text = canonicalize_without(envelope_form, {"signed_by", "signed_at", "signature"});
  if (!text) return std::unexpected(std::move(text.error()));
  return std::string(kConstraintEnvelopeTag) + *text;
}

}  // namespace rudivir::qorv

/*
 * Signs and verifies genesis blocks and constraint envelopes with Ed25519, resolves the
 * authority's public key, and completes or discards an interrupted replacement of an envelope and
 * its signature. A genesis block is signed over its canonical JSON and an envelope over its hash
 * text. Signer and verifier must build the same message, so a change to either form makes existing
 * signatures fail. The genesis check joins key lookup, file reading and verification into one yes
 * or no, in which a failure at any stage means no.
 */
#include "trust_directory/signatures.h"

#include "core/log.h"
#include "crypto/hex.h"
#include "trust_directory/keys.h"
#include "trust_directory/records.h"
#include "trust_sign/canonical.h"
#include "trust_sign/signature.h"
#include "utf8/utf8.h"

namespace rudivir::trust_directory {
namespace {

constexpr std::string_view kTarget = "trustdir::project";

TrustDirError qorv_error(std::string text) { return TrustDirError::of(TrustDirError::Kind::Qorv, std::move(text)); }

// Shared by signing and verification so that both work on identical bytes, whatever the layout of
// the genesis file.
std::expected<std::string, TrustDirError> canonical_genesis(const qorv::GenesisBlock& genesis) {
  auto text = trust_sign::canonicalize(genesis_to_json_value(genesis));
  if (!text) return std::unexpected(qorv_error("failed to canonicalize genesis block: " + text.error().to_string()));
  return std::move(*text);
}

// Reports malformed signature text separately from a well-formed signature that does not match;
// the label in the first argument tells the reader which signature failed.
Status verify_text(std::string_view what, std::string_view message, const crypto::Ed25519PublicKey& key,
                   std::string_view signature_text) {
  // Trimmed here because read_signature_file hands over the file's contents unchanged.
  auto signature = trust_sign::signature_from_hex(trim(signature_text));
  if (!signature) return std::unexpected(qorv_error(std::string(what) + " signature is malformed: " + signature.error()));
  auto ok = trust_sign::verify_signature(*signature, key, crypto::as_bytes(message));
  if (!ok) {
    return std::unexpected(
        qorv_error(std::string(what) + " signature verification failed (store tamper?): " + ok.error()));
  }
  return {};
}

// Follows links, so a dangling link counts as absent. The error_code overload reports a failed
// lookup as false instead of throwing.
bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::expected<std::string, TrustDirError> sign_hex(const crypto::Ed25519KeyPair& key, std::string_view message) {
  auto signature = crypto::ed25519_sign(key, message);
  if (!signature) return std::unexpected(qorv_error("signature operation failed"));
  return crypto::hex_encode(*signature);
}

std::expected<std::string, TrustDirError> sign_genesis_authority(const crypto::Ed25519KeyPair& authority,
                                                                 const qorv::GenesisBlock& genesis) {
  auto text = canonical_genesis(genesis);
  if (!text) return std::unexpected(std::move(text.error()));
  return sign_hex(authority, *text);
}

Status verify_genesis_authority(const qorv::GenesisBlock& genesis, const crypto::Ed25519PublicKey& key,
                                std::string_view signature_text) {
  auto text = canonical_genesis(genesis);
  if (!text) return std::unexpected(std::move(text.error()));
  return verify_text("genesis authority", *text, key, signature_text);
}

std::expected<std::string, TrustDirError> sign_envelope(const crypto::Ed25519KeyPair& authority,
                                                        const ConstraintEnvelope& envelope) {
  // The message is the hash text, so the signature covers exactly what envelope_hash covers.
  return sign_hex(authority, envelope.envelope_hash());
}

Status verify_envelope_signature(const ConstraintEnvelope& envelope, const crypto::Ed25519PublicKey& key,
                                 std::string_view signature_text) {
  return verify_text("constraint envelope", envelope.envelope_hash(), key, signature_text);
}

// Returns the text unaltered after checking that it is UTF-8; hex decoding is left to the
// verification step. A read failure becomes a Qorv error that keeps the underlying cause.
std::expected<std::string, TrustDirError> read_signature_file(const fs::path& path, std::string_view label) {
  auto bytes = read_file_nofollow(path);
  if (!bytes) {
    return std::unexpected(qorv_error(std::string(label) + " signature missing at " + path.string() +
                                      " (store tamper or unsigned legacy project \u2014 enforcement fails closed): " +
                                      bytes.error().to_string()));
  }
  if (!utf8::is_valid(*bytes)) {
    return std::unexpected(qorv_error(std::string(label) + " signature is not UTF-8: invalid utf-8 sequence"));
  }
  return std::move(*bytes);
}

// Has three outcomes: a key, an empty optional when none is configured, and an error when the
// configured text is unusable. Callers must test the outer result before the inner optional.
std::expected<std::optional<crypto::Ed25519PublicKey>, TrustDirError> resolve_authority_key(
    const AuthorityKeySource& source) {
  // An explicit key wins, and the environment variable is then not consulted.
  if (source.key) return source.key;
  if (source.env_var.empty()) return std::optional<crypto::Ed25519PublicKey>();
  auto text = env_text(source.env_var);
  if (!text) return std::optional<crypto::Ed25519PublicKey>();
  auto bytes = crypto::hex_decode(*text);
  if (!bytes) return std::unexpected(qorv_error("authority public key is not valid hex: " + bytes.error().to_string()));
  // Counts decoded bytes, so the variable must hold 64 hex digits.
  if (bytes->size() != 32) {
    return std::unexpected(qorv_error("authority public key has wrong length: expected 32 bytes, got " +
                                      std::to_string(bytes->size())));
  }
  // Not every 32-byte string encodes a curve point, so a bad key is reported here as a key error
  // instead of surfacing later as a failed signature.
  if (!crypto::ed25519_point_decompresses(*bytes)) {
    return std::unexpected(qorv_error("authority public key is not a valid Ed25519 point: Cannot decompress Edwards point"));
  }
  crypto::Ed25519PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return std::optional(key);
}

// Returns false without a log entry when the signature file is absent or no key is configured. A
// bad key, an unreadable signature or a failed verification also returns false, but logs a warning
// with the cause.
bool check_genesis_authority(const fs::path& dir, const qorv::GenesisBlock& genesis, const AuthorityKeySource& source) {
  const fs::path sig_path = dir / "genesis-authority.sig";
  if (!exists_following(sig_path)) return false;
  auto key = resolve_authority_key(source);
  if (!key) {
    core::log_event(core::LogLevel::Warn, kTarget,
                    "authority key could not be resolved while checking the genesis binding of " + dir.string() +
                        ": " + key.error().to_string() + ". Treating the operational identity as UNVERIFIED.");
    return false;
  }
  // The lookup succeeded but found no key, so there is nothing to verify against.
  if (!*key) return false;
  auto text = read_signature_file(sig_path, "genesis authority");
  if (!text) {
    core::log_event(core::LogLevel::Warn, kTarget,
                    "genesis authority signature at " + sig_path.string() + " could not be read: " +
                        text.error().to_string() + ". Treating the operational identity as UNVERIFIED.");
    return false;
  }
  if (auto ok = verify_genesis_authority(genesis, **key, *text); !ok) {
    core::log_event(core::LogLevel::Warn, kTarget,
                    "genesis authority signature for " + dir.string() +
                        " did NOT verify under the supplied authority key: " + ok.error().to_string() +
                        ". This is expected when the launch pin belongs to a different project; it is also what a "
                        "fabricated trust directory looks like. Treating the operational identity as UNVERIFIED "
                        "\u2014 operations that bind a process-global signing key are refused.");
    return false;
  }
  return true;
}

// Settles what an interrupted replacement left behind. With nothing pending it does nothing; with
// only the second file pending, or both, it removes the pending files and keeps the live pair.
// With only the first pending, it finishes the replacement if the live signature verifies the
// pending envelope, and otherwise drops the pending file.
Status recover_pending_pair(const fs::path& first, const fs::path& second, const crypto::Ed25519PublicKey& key) {
  fs::path first_pending = first;
  // Appends to the file name instead of adding a path component, so "a.json" becomes
  // "a.json.pending" in the same directory.
  first_pending += ".pending";
  fs::path second_pending = second;
  second_pending += ".pending";
  const bool has_first = exists_following(first_pending);
  const bool has_second = exists_following(second_pending);
  if (!has_first) {
    if (has_second) remove_path_best_effort(second_pending);
    return {};
  }
  // With both still pending, neither has been moved into place, so the live files still belong
  // together.
  if (has_second) {
    remove_path_best_effort(first_pending);
    remove_path_best_effort(second_pending);
    return {};
  }
  // Discarding counts as success: the caller goes on with the live files as they stand.
  auto drop = [&]() -> Status {
    remove_path_best_effort(first_pending);
    return {};
  };
  if (!exists_following(first) || !exists_following(second)) return drop();
  // Pairs the pending envelope with the live signature, because a missing pending signature may
  // mean that it has already been moved into place.
  auto envelope_text = read_file_nofollow(first_pending);
  auto signature_text = read_file_nofollow(second);
  if (!envelope_text || !signature_text) return drop();
  auto envelope = ConstraintEnvelope::from_json(*envelope_text);
  if (!envelope) return drop();
  if (!utf8::is_valid(*signature_text)) return drop();
  // Decides between the two cases. If the live signature still belongs to the old envelope,
  // verification of the pending one fails and the pending file is dropped.
  if (!verify_envelope_signature(*envelope, key, *signature_text)) return drop();
  // Runs last, so the live envelope is untouched until every check has passed. The rename replaces
  // it in one step, and on failure the pending file remains for a later call.
  if (::rename(first_pending.c_str(), first.c_str()) != 0) return std::unexpected(TrustDirError::io_errno(errno));
  return {};
}

}  // namespace rudivir::trust_directory

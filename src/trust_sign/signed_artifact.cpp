/*
 * Signs a payload together with its version, algorithm, key id and time, and verifies such an
 * artifact later. Both directions build the signed text through signing_bytes, so a change there
 * alters what is signed and what is accepted alike, and artifacts signed earlier stop verifying.
 * Verification goes from cheap field checks to the size limits and only then to encoding and the
 * signature itself. Each failure is a SignedArtifactError whose kind decides which of its other
 * fields carry meaning.
 */
#include "trust_sign/signed_artifact.h"

#include <fmt/format.h>

#include "core/value.h"
#include "crypto/hex.h"
#include "trust_sign/canonical.h"
#include "trust_sign/signature.h"

namespace rudivir::trust_sign {
namespace {

// For the kinds that need only a text; the others fill their own fields where they arise.
SignedArtifactError error_of(SignedArtifactError::Kind kind, std::string text) {
  SignedArtifactError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

SignedArtifactError algorithm_error(AlgorithmError algorithm) {
  SignedArtifactError e;
  e.kind = SignedArtifactError::Kind::Algorithm;
  e.algorithm = std::move(algorithm);
  return e;
}

// Wraps the encoder's error, whose own prefix stays in the text: "canonical encoding failed:
// serialization error: ...".
std::expected<std::string, SignedArtifactError> canonical_of(const core::Value& value) {
  auto text = canonicalize(value);
  if (!text)
    return std::unexpected(
        error_of(SignedArtifactError::Kind::CanonicalEncoding, text.error().to_string()));
  return std::move(*text);
}

}  // namespace

// Reads only the fields that belong to the kind, so whoever sets a kind must set those too. For
// UnsupportedVersion, verify sets found_version and leaves expected_version at its default.
std::string SignedArtifactError::to_string() const {
  switch (kind) {
    case Kind::UnsupportedVersion:
      return fmt::format("signed artifact version {} is not supported (expected {})",
                         found_version, expected_version);
    case Kind::Algorithm: return algorithm.to_string();
    case Kind::AlgorithmMismatch:
      return fmt::format("algorithm mismatch: artifact claims {}, caller expects {}", claimed,
                         expected);
    case Kind::CanonicalEncoding: return fmt::format("canonical encoding failed: {}", text);
    case Kind::SignatureVerification:
      return fmt::format("signature verification failed: {}", text);
    case Kind::InvalidShape: return fmt::format("signature has invalid shape: {}", text);
    case Kind::ResourceLimitExceeded:
      return fmt::format("resource-limit-exceeded: {} (limit: {}, used: {})", resource, limit,
                         used);
    case Kind::Signing: return fmt::format("signature operation failed: {}", text);
  }
  return {};
}

std::expected<SignedArtifact, SignedArtifactError> SignedArtifact::sign(
    std::string payload, const crypto::Ed25519KeyPair& key_pair, std::string_view alg_id,
    std::string key_id) {
  // The clock is read only here; sign_at takes the time as given, so a caller can fix it.
  return sign_at(std::move(payload), key_pair, alg_id, std::move(key_id), core::Timestamp::now());
}

std::expected<SignedArtifact, SignedArtifactError> SignedArtifact::sign_at(
    std::string payload, const crypto::Ed25519KeyPair& key_pair, std::string_view alg_id,
    std::string key_id, core::Timestamp timestamp) {
  // Refuses an inactive algorithm before anything is built or signed.
  if (auto active = require_active_algorithm(alg_id); !active)
    return std::unexpected(algorithm_error(std::move(active.error())));
  SignedArtifact artifact;
  artifact.alg_id = std::string(alg_id);
  artifact.key_id = std::move(key_id);
  artifact.timestamp = timestamp;
  artifact.payload = std::move(payload);
  // The fields above must be set by now, because signing_bytes reads them from the artifact. The
  // version is not assigned here and keeps the type's default.
  auto bytes = artifact.signing_bytes();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto signature = crypto::ed25519_sign(key_pair, *bytes);
  if (!signature)
    return std::unexpected(error_of(SignedArtifactError::Kind::Signing, signature.error().message));
  artifact.signature = crypto::hex_encode(*signature);
  return artifact;
}

// The signature is left out, as it is made over these very bytes. The other members are all
// covered, so altering the key id or timestamp breaks the signature just as altering the payload
// does. Insertion order does not matter, since the canonical form sorts the keys.
std::expected<std::string, SignedArtifactError> SignedArtifact::signing_bytes() const {
  core::ValueMap members;
  members.insert("version", core::Value(version));
  members.insert("alg_id", core::Value(alg_id));
  members.insert("key_id", core::Value(key_id));
  // The fraction format is part of the signed text; another one would give different bytes for the
  // same time.
  members.insert("timestamp",
                 core::Value(core::format_rfc3339(timestamp, core::Rfc3339Fraction::Nanos)));
  members.insert("payload", core::Value(payload));
  return canonical_of(core::Value(std::move(members)));
}

// The first failing check decides the error, so a wrong version is reported even if the signature
// is bad as well.
std::expected<void, SignedArtifactError> SignedArtifact::verify(
    const crypto::Ed25519PublicKey& public_key,
    std::optional<std::string_view> expected_alg_id) const {
  if (version != kSignedArtifactVersion) {
    SignedArtifactError e;
    e.kind = SignedArtifactError::Kind::UnsupportedVersion;
    e.found_version = version;
    return std::unexpected(std::move(e));
  }
  if (auto active = require_active_algorithm(alg_id); !active)
    return std::unexpected(algorithm_error(std::move(active.error())));
  // Without an expectation from the caller, the active algorithm is enough.
  if (expected_alg_id && *expected_alg_id != alg_id) {
    SignedArtifactError e;
    e.kind = SignedArtifactError::Kind::AlgorithmMismatch;
    e.claimed = alg_id;
    e.expected = std::string(*expected_alg_id);
    return std::unexpected(std::move(e));
  }

  // A hostile artifact must not make the verifier hash without bound.
  core::ValueMap record;
  // Unlike signing_bytes this includes the signature, so an overlong one counts too. The record is
  // flat, six members under one object, which makes 7 values on 2 levels; of the digest limits
  // only the string byte total can be exceeded.
  record.insert("version", core::Value(version));
  record.insert("alg_id", core::Value(alg_id));
  record.insert("key_id", core::Value(key_id));
  record.insert("timestamp", core::Value(core::format_rfc3339(timestamp)));
  record.insert("payload", core::Value(payload));
  record.insert("signature", core::Value(signature));
  if (auto within = check_digest_limits(core::Value(std::move(record))); !within) {
    SignedArtifactError e;
    e.kind = SignedArtifactError::Kind::ResourceLimitExceeded;
    e.resource = std::move(within.error().resource);
    e.limit = within.error().limit;
    e.used = within.error().used;
    return std::unexpected(std::move(e));
  }

  auto bytes = signing_bytes();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Malformed hex is reported as InvalidShape, apart from a well-formed signature that does not
  // verify.
  auto decoded = signature_from_hex(signature);
  if (!decoded)
    return std::unexpected(error_of(SignedArtifactError::Kind::InvalidShape, std::move(decoded.error())));
  if (auto ok = verify_signature(*decoded, public_key, crypto::as_bytes(*bytes)); !ok)
    return std::unexpected(
        error_of(SignedArtifactError::Kind::SignatureVerification, std::move(ok.error())));
  return {};
}

}  // namespace rudivir::trust_sign

// Signed artifacts: a text payload in a small versioned envelope (algorithm token, key
// id, signing time), signed with Ed25519 over the canonical JSON of those five members.
// The receiver verifies it against the public key it expects and, optionally, the
// algorithm token it expects. Signing bytes, for example:
//   {"alg_id":"qorv-v1","key_id":"k1","payload":"{\"a\":1}",
//    "timestamp":"2025-01-02T03:04:05.000000000Z","version":1}
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/timestamp.h"
#include "crypto/ed25519.h"
#include "trust_sign/algorithm_id.h"

namespace rudivir::trust_sign {

inline constexpr std::uint32_t kSignedArtifactVersion = 1;

struct SignedArtifactError {
  enum class Kind {
    UnsupportedVersion,     // found_version, expected_version
    Algorithm,              // algorithm
    AlgorithmMismatch,      // claimed, expected
    CanonicalEncoding,      // text
    SignatureVerification,  // text
    InvalidShape,           // text
    ResourceLimitExceeded,  // resource, limit, used
    Signing,                // text: the key could not sign (a broken key or crypto back end)
  };
  Kind kind = Kind::CanonicalEncoding;
  std::uint32_t found_version = 0;
  std::uint32_t expected_version = kSignedArtifactVersion;
  AlgorithmError algorithm;
  std::string claimed;
  std::string expected;
  std::string text;
  std::string resource;
  std::uint64_t limit = 0;
  std::uint64_t used = 0;

  // "signed artifact version 2 is not supported (expected 1)", the algorithm error's text,
  // "algorithm mismatch: artifact claims <a>, caller expects <b>",
  // "canonical encoding failed: ...", "signature verification failed: ...",
  // "signature has invalid shape: ...", "resource-limit-exceeded: <r> (limit: <l>, used: <u>)",
  // "signature operation failed: ...".
  std::string to_string() const;
};

struct SignedArtifact {
  std::uint32_t version = kSignedArtifactVersion;
  std::string alg_id;
  // The signer's key name; free text, not interpreted.
  std::string key_id;
  // The signing time (UTC).
  core::Timestamp timestamp;
  // The signed content, carried verbatim.
  std::string payload;
  // 128 lower-case hexadecimal characters of the Ed25519 signature.
  std::string signature;

  // Signs `payload` now. Only the active algorithm token is accepted.
  static std::expected<SignedArtifact, SignedArtifactError> sign(
      std::string payload, const crypto::Ed25519KeyPair& key_pair, std::string_view alg_id,
      std::string key_id);
  // The same with a given signing time.
  static std::expected<SignedArtifact, SignedArtifactError> sign_at(
      std::string payload, const crypto::Ed25519KeyPair& key_pair, std::string_view alg_id,
      std::string key_id, core::Timestamp timestamp);

  // The canonical JSON of version, alg_id, key_id, timestamp (nine fraction digits, "Z")
  // and payload; the signature is not covered.
  std::expected<std::string, SignedArtifactError> signing_bytes() const;

  // Read-only check, stopping at the first failure: version, active algorithm, the
  // expected token (when given), digest limits of the artifact's record form, the
  // signature's hex shape, then the strict signature check under `public_key`.
  std::expected<void, SignedArtifactError> verify(
      const crypto::Ed25519PublicKey& public_key,
      std::optional<std::string_view> expected_alg_id = std::nullopt) const;
};

}  // namespace rudivir::trust_sign

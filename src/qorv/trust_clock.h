// A clock that attests instants: it mints tokens (an instant and a fresh nonce, signed
// with its key) and verifies them (signature, freshness both ways, nonce used once). A
// verifier-only clock holds just the public key.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "core/timestamp.h"
#include "qorv/clock.h"
#include "qorv/keys.h"
#include "qorv/nonce_tracker.h"
#include "qorv/qorv_error.h"

namespace rudivir::qorv {

struct TrustClockToken {
  core::Timestamp instant;
  Hash32 nonce{};
  Signature64 signature{};
};

// Canonical {"instant": <nine-digit RFC 3339 Z>, "nonce": <hex>}: what a token signs.
std::expected<std::string, QorvError> trust_clock_preimage(core::Timestamp instant, const Hash32& nonce);

class TrustClock {
 public:
  static TrustClock signer(KeyPair keys, std::chrono::seconds max_age, Clock clock = system_clock());
  static TrustClock verifier(const Hash32& public_key, std::chrono::seconds max_age, Clock clock = system_clock());
  TrustClock(const TrustClock&) = delete;
  TrustClock& operator=(const TrustClock&) = delete;
  TrustClock(TrustClock&&) = default;
  ~TrustClock();

  // TrustClockUnverifiable for every refusal.
  std::expected<TrustClockToken, QorvError> mint();
  // The token's instant once it passes signature, freshness and first-use checks.
  std::expected<core::Timestamp, QorvError> verify(const TrustClockToken& token);

 private:
  TrustClock(std::optional<KeyPair> keys, const Hash32& public_key, std::chrono::seconds max_age, Clock clock);

  std::optional<KeyPair> keys_;
  Hash32 verifying_key_{};
  std::chrono::seconds max_age_;
  Clock clock_;
  std::unique_ptr<NonceTracker> nonces_;
};

}  // namespace rudivir::qorv

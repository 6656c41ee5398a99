/*
 * Mints signed statements of an instant and checks them again. Minting draws a random nonce, reads
 * the injected clock and signs canonical text of both; verifying rebuilds that text, so the two
 * paths must go on sharing one preimage function. Verification runs in a fixed order, signature,
 * then age, then nonce, and the nonce tracker is the state that lasts from one call to the next.
 */
#include "qorv/trust_clock.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/json_writer.h"
#include "crypto/random.h"
#include "crypto/wipe.h"
#include "qorv/canonical.h"

namespace rudivir::qorv {

namespace {

QorvError unverifiable(std::string text) { return QorvError::trust_clock_unverifiable(std::move(text)); }

}  // namespace

// The instant is written with all nine fraction digits, so the signature covers it to the
// nanosecond. The written text is parsed back because canonicalize takes a parsed value.
std::expected<std::string, QorvError> trust_clock_preimage(core::Timestamp instant, const Hash32& nonce) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("instant");
  w.string(core::format_rfc3339(instant, core::Rfc3339Fraction::Nanos));
  w.key("nonce");
  w.string(to_hex(nonce));
  w.end_object();
  auto value = core::JsonText::parse(out);
  if (!value) return std::unexpected(unverifiable("canonical encode: " + value.error().to_string()));
  auto text = canonicalize(*value);
  if (!text) return std::unexpected(unverifiable("canonical encode: " + text.error().to_string()));
  return text;
}

// With a max_age of 60 s the tracker gets 121: a token dated 60 s ahead passes now and stays
// inside the window for 120 s more.
TrustClock::TrustClock(std::optional<KeyPair> keys, const Hash32& public_key, std::chrono::seconds max_age,
                       Clock clock)
    : keys_(std::move(keys)),
      verifying_key_(public_key),
      max_age_(max_age),
      clock_(std::move(clock)),
      // Remembered for both freshness directions and a second more: a nonce forgotten
      // earlier would belong to a token the window already refuses.
      nonces_(std::make_unique<NonceTracker>(static_cast<std::uint64_t>(max_age.count()) * 2 + 1)) {}

TrustClock TrustClock::signer(KeyPair keys, std::chrono::seconds max_age, Clock clock) {
  // Copied out first, because keys is moved from in the next statement.
  const Hash32 public_key = keys.public_key;
  return TrustClock(std::move(keys), public_key, max_age, std::move(clock));
}

TrustClock TrustClock::verifier(const Hash32& public_key, std::chrono::seconds max_age, Clock clock) {
  return TrustClock(std::nullopt, public_key, max_age, std::move(clock));
}

TrustClock::~TrustClock() {
  // A moved-from optional stays engaged, so the source of a move also wipes whatever its own seed
  // still holds.
  if (keys_) crypto::secure_wipe(keys_->seed.data(), keys_->seed.size());
}

// The new nonce is not recorded here, so the minting clock can still verify its own token once.
std::expected<TrustClockToken, QorvError> TrustClock::mint() {
  if (!keys_) return std::unexpected(unverifiable("verifier-only clock cannot mint a token"));
  TrustClockToken token;
  // Without secure randomness no token can be trusted; this is a process fault.
  if (!crypto::random_bytes(token.nonce)) std::abort();
  token.instant = clock_();
  auto preimage = trust_clock_preimage(token.instant, token.nonce);
  if (!preimage) return std::unexpected(preimage.error());
  auto signature = sign(*keys_, *preimage);
  if (!signature) return std::unexpected(signature.error());
  token.signature = *signature;
  return token;
}

std::expected<core::Timestamp, QorvError> TrustClock::verify(const TrustClockToken& token) {
  auto preimage = trust_clock_preimage(token.instant, token.nonce);
  if (!preimage) return std::unexpected(preimage.error());
  if (auto ok = verify_signature(token.signature, verifying_key_, *preimage); !ok) {
    return std::unexpected(unverifiable("signature check failed: " + ok.error().to_string()));
  }
  const core::Timestamp now = clock_();
  constexpr __int128 kNanos = 1'000'000'000;
  // Widened before subtracting, so neither the difference nor its product with a billion can
  // overflow 64 bits. For now = 100 s 200 ns and a token at 99 s 999,999,900 ns the sum is
  // 1,000,000,000 - 999,999,700 = 300 ns.
  const __int128 age = (static_cast<__int128>(now.secs) - token.instant.secs) * kNanos +
                       (static_cast<__int128>(now.nanos) - token.instant.nanos);
  const __int128 max = static_cast<__int128>(max_age_.count()) * kNanos;
  // An age of exactly max_age passes in both directions; one nanosecond more is refused.
  if (age > max) {
    return std::unexpected(unverifiable(fmt::format("token instant is stale: age {}s exceeds max {}s",
                                                    static_cast<std::int64_t>(age / kNanos), max_age_.count())));
  }
  if (age < -max) {
    return std::unexpected(unverifiable(
        fmt::format("token instant is in the future: {}s ahead of now", static_cast<std::int64_t>(-age / kNanos))));
  }
  // Comes last because it records the nonce: a token refused above leaves the tracker untouched
  // and uses nothing up.
  if (auto fresh = nonces_->check_and_record(token.nonce); !fresh) {
    return std::unexpected(unverifiable("nonce freshness check failed: " + fresh.error().to_string()));
  }
  return token.instant;
}

}  // namespace rudivir::qorv

/*
 * Hands out one bearer token to many concurrent requests and mints a new one only when the cached
 * one is close to expiry. A request first tries a lock-free snapshot, then waits for the lock,
 * checks again and mints while holding it. The strategy half supplies the mint and turns the
 * result into an Authorization header. Changes to the cached token are made under the lock and
 * then republished, or the snapshot would go on serving the old state.
 */
#include "morvel/llm/auth/token_cache.h"

#include <limits>
#include <utility>

#include "core/async/race.h"

namespace rudivir::morvel::auth {

std::uint64_t AuthClocks::latency_ms(std::chrono::steady_clock::time_point start) const {
  auto elapsed = mono_now() - start;
  // A negative count cast to unsigned would wrap to a huge latency. Otherwise the cast truncates,
  // so 1,999 microseconds give 1.
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

SecretText make_secret(std::string_view text) { return std::make_shared<const crypto::SecretBuffer>(text); }

std::string_view secret_view(const crypto::SecretBuffer& secret) noexcept {
  return {reinterpret_cast<const char*>(secret.data()), secret.size()};
}

std::optional<std::chrono::system_clock::time_point> expiry_after(std::chrono::system_clock::time_point now,
                                                                  std::uint64_t seconds) noexcept {
  using Rep = std::chrono::system_clock::duration::rep;
  constexpr Rep kPerSecond = std::chrono::system_clock::duration(std::chrono::seconds(1)).count();
  const Rep base = now.time_since_epoch().count();
  const Rep room = std::numeric_limits<Rep>::max() - base;
  // Dividing before multiplying keeps the product below in range. With a nanosecond clock at
  // 1,700,000,000 s, room / kPerSecond is 7,523,372,036, so one second more yields nothing.
  if (room < 0 || seconds > static_cast<std::uint64_t>(room / kPerSecond)) return std::nullopt;
  return now + std::chrono::system_clock::duration(static_cast<Rep>(seconds) * kPerSecond);
}

AuthStrategyError rejected(std::string_view kind, std::string_view fingerprint) {
  return AuthStrategyError{AuthStrategyError::Kind::UpstreamRejected, std::string(kind), std::string(fingerprint), 0};
}

namespace {

bool usable(const MintedToken* cached, std::chrono::system_clock::time_point now) {
  // Strictly more than the margin: 61 s left is usable, exactly 60 s is not. An expiry at the
  // epoch, as invalidate() sets it, fails for any present-day time.
  return cached && cached->expires_at - now > kRenewMargin;
}

bool usable(const std::optional<MintedToken>& cached, std::chrono::system_clock::time_point now) {
  return usable(cached ? &*cached : nullptr, now);
}

}  // namespace

// The arguments are references held across suspension, so the caller must keep them alive until
// the result arrives.
boost::asio::awaitable<std::expected<SecretText, AuthStrategyError>> TokenCache::token(const AuthClocks& clocks,
                                                                                       const Mint& mint,
                                                                                       const AuthStrategyError& busy) {
  if (auto hit = snapshot_.load(std::memory_order_acquire); usable(hit.get(), clocks.now())) co_return hit->token;
  auto pending = core::async::with_timeout(mutex_.lock(), clocks.exchange_bound);
  auto guard = co_await std::move(pending);
  if (!guard) co_return std::unexpected(busy);
  // Another task may have minted during the wait, so the test is repeated with a new clock
  // reading; without it each waiter would mint in turn.
  if (!usable(cached_, clocks.now())) {
    auto minted = co_await mint();
    if (!minted) co_return std::unexpected(std::move(minted.error()));
    // The old token's bytes are wiped when its last holder releases it.
    cached_ = std::move(*minted);
    publish();
  }
  if (!cached_ || !cached_->token) {
    co_return std::unexpected(AuthStrategyError{AuthStrategyError::Kind::UnsupportedConfiguration, "token_cache",
                                                "cached token just minted", 0});
  }
  // Returned whatever its lifetime: a token minted with 30 s left serves this caller, and the next
  // call mints again.
  co_return cached_->token;
}

boost::asio::awaitable<void> TokenCache::invalidate() {
  // This wait has no time limit. Behind a running mint, it expires the token which that mint has
  // just stored.
  auto pending = mutex_.lock();
  auto guard = co_await std::move(pending);
  if (!guard) co_return;
  if (cached_) {
    cached_->expires_at = std::chrono::system_clock::time_point{};
    publish();
  }
}

void TokenCache::publish() {
  // The copy shares the secret buffer through its pointer. The release store pairs with the
  // acquire load in token(), so a reader sees a complete record.
  snapshot_.store(cached_ ? std::make_shared<const MintedToken>(*cached_) : nullptr, std::memory_order_release);
}

std::optional<SecretText> TokenCache::fresh(std::chrono::system_clock::time_point now) {
  auto guard = mutex_.try_lock();
  // A lock held elsewhere counts as no token, so apply() reports Expired during a mint instead of
  // waiting.
  if (!guard || !usable(cached_, now)) return std::nullopt;
  return cached_->token;
}

std::optional<std::chrono::system_clock::time_point> TokenCache::cached_expiry() {
  auto guard = mutex_.try_lock();
  if (!guard || !cached_) return std::nullopt;
  return cached_->expires_at;
}

std::expected<void, AuthStrategyError> MintingStrategy::apply(http::Request& request) const {
  auto token = cache_.fresh(clocks_.now());
  if (!token) return std::unexpected(AuthStrategyError{AuthStrategyError::Kind::Expired, {}, {}, 0});
  request.headers.push_back({"Authorization", "Bearer " + std::string(secret_view(**token))});
  return {};
}

boost::asio::awaitable<std::expected<void, AuthStrategyError>> MintingStrategy::authorize(
    http::Request& request) const {
  // The minter and the busy error live in this coroutine's frame, which keeps the references given
  // to token() valid across the wait.
  TokenCache::Mint minter = [this] { return mint(); };
  const AuthStrategyError busy = rejected(name(), busy_fingerprint());
  auto pending = cache_.token(clocks_, minter, busy);
  auto token = co_await std::move(pending);
  if (!token) co_return std::unexpected(std::move(token.error()));
  request.headers.push_back({"Authorization", "Bearer " + std::string(secret_view(**token))});
  co_return std::expected<void, AuthStrategyError>{};
}

boost::asio::awaitable<std::expected<void, AuthStrategyError>> MintingStrategy::invalidate() const {
  co_await cache_.invalidate();
  co_return std::expected<void, AuthStrategyError>{};
}

}  // namespace rudivir::morvel::auth

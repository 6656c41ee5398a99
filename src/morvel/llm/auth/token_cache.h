// The token cache of the minting credential strategies and the frame they share: one
// asynchronous FIFO lock per strategy held across the whole mint, so concurrent requests
// mint once and reuse the fresh token.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/async_mutex.h"
#include "crypto/wipe.h"
#include "morvel/llm/deployment.h"

namespace rudivir::morvel::auth {

// The log target of every credential event.
inline constexpr std::string_view kAuthTarget = "rudivir_morvel::llm::deployment::auth";

// A token is reused only while more than this is left of it.
inline constexpr std::chrono::seconds kRenewMargin{60};

// The clocks and the exchange bound of a strategy; tests inject their own.
struct AuthClocks {
  std::function<std::chrono::system_clock::time_point()> wall;   // empty: the system clock
  std::function<std::chrono::steady_clock::time_point()> mono;   // empty: the steady clock
  // Every HTTP exchange of a mint, and the wait for a lock held by a mint, ends after this.
  std::chrono::milliseconds exchange_bound{30'000};

  std::chrono::system_clock::time_point now() const { return wall ? wall() : std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point mono_now() const { return mono ? mono() : std::chrono::steady_clock::now(); }
  // Whole milliseconds since `start`; 0 when the clock reads earlier.
  std::uint64_t latency_ms(std::chrono::steady_clock::time_point start) const;
};

// A secret text that is wiped when its last holder lets go.
using SecretText = std::shared_ptr<const crypto::SecretBuffer>;
SecretText make_secret(std::string_view text);
std::string_view secret_view(const crypto::SecretBuffer& secret) noexcept;

struct MintedToken {
  SecretText token;
  std::chrono::system_clock::time_point expires_at;
};

// now + `seconds`, or nothing when that does not fit the clock.
std::optional<std::chrono::system_clock::time_point> expiry_after(std::chrono::system_clock::time_point now,
                                                                  std::uint64_t seconds) noexcept;

// Tag 1 with the strategy's kind word and a failure-site fingerprint.
AuthStrategyError rejected(std::string_view kind, std::string_view fingerprint);

class TokenCache {
 public:
  using Mint = std::function<boost::asio::awaitable<std::expected<MintedToken, AuthStrategyError>>()>;

  // The cached token while more than 60 s of it is left, else the token `mint` yields
  // (stored as minted; a failed mint leaves the cache as it was). A wait for the lock that
  // outlasts the exchange bound fails with `busy`; a cancelled wait or mint releases the lock.
  // A hit is read from a snapshot without the lock: many tasks reusing one token would
  // otherwise queue on it one hand-over at a time. Whatever a mint or an invalidation is
  // about to replace is no longer usable, so a hit never overtakes one.
  boost::asio::awaitable<std::expected<SecretText, AuthStrategyError>> token(const AuthClocks& clocks,
                                                                             const Mint& mint,
                                                                             const AuthStrategyError& busy);
  // Sets the cached token's expiry to the epoch; an empty cache stays empty.
  boost::asio::awaitable<void> invalidate();

  // Without waiting: the cached token when the lock is free and more than 60 s is left.
  std::optional<SecretText> fresh(std::chrono::system_clock::time_point now);
  // The cached expiry (tests); nothing while empty or locked.
  std::optional<std::chrono::system_clock::time_point> cached_expiry();

 private:
  // Publishes cached_ for the lock-free hit; called with the lock held.
  void publish();

  core::async::AsyncMutex mutex_;
  std::optional<MintedToken> cached_;  // guarded by mutex_
  std::atomic<std::shared_ptr<const MintedToken>> snapshot_;  // a copy of cached_
};

// The frame of every minting strategy: the cache procedure around the strategy's mint,
// the Authorization header, invalidation, and the synchronous form.
class MintingStrategy : public AuthStrategy {
 public:
  explicit MintingStrategy(AuthClocks clocks) : clocks_(std::move(clocks)) {}

  std::optional<std::string> static_credential() const override { return std::nullopt; }
  std::expected<void, AuthStrategyError> apply(http::Request& request) const override;
  boost::asio::awaitable<std::expected<void, AuthStrategyError>> authorize(http::Request& request) const override;
  boost::asio::awaitable<std::expected<void, AuthStrategyError>> invalidate() const override;

  TokenCache& cache() const noexcept { return cache_; }
  const AuthClocks& clocks() const noexcept { return clocks_; }

 protected:
  virtual boost::asio::awaitable<std::expected<MintedToken, AuthStrategyError>> mint() const = 0;
  // The fingerprint of a wait for the lock that outlasts the bound: the first exchange's
  // "not sent, or no response".
  virtual std::string_view busy_fingerprint() const noexcept = 0;

 private:
  AuthClocks clocks_;
  mutable TokenCache cache_;
};

}  // namespace rudivir::morvel::auth

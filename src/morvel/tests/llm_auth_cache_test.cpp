#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "core/async/race.h"
#include "core/async/sleep.h"
#include "morvel/tests/auth_test_support.h"

namespace rudivir::morvel::auth {
namespace {

using namespace auth_testing;

// ---- static strategies -------------------------------------------------------------------

TEST(StaticAuthTest, KeyCheckAndBearerToken) {
  struct Case {
    std::shared_ptr<const AuthStrategy> strategy;
    std::string expected;  // the Authorization header, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {static_key_strategy(StaticKeyForm::Bearer, "sk-12345\n789"),
       "auth strategy 'api_key_bearer' api_key contains a control character or non-ASCII byte (len=12)", false},
      {static_key_strategy(StaticKeyForm::Bearer, ""), "Bearer ", true},
      {aws_bearer_token_strategy("ABSK-token"), "Bearer ABSK-token", true},
      {aws_bearer_token_strategy("tok en"),
       "auth strategy 'aws_bearer_token' api_key contains a control character or non-ASCII byte (len=6)", false},
      {static_key_strategy(StaticKeyForm::XApiKey, "caf\xc3\xa9"),
       "auth strategy 'api_key_x_api_key' api_key contains a control character or non-ASCII byte (len=5)", false},
      {static_key_strategy(StaticKeyForm::XGoogApiKey, "a\x7f"),
       "auth strategy 'api_key_x_goog_api_key' api_key contains a control character or non-ASCII byte (len=2)", false},
  };
  for (const auto& c : cases) {
    http::Request request;
    EXPECT_EQ(c.strategy->apply(request).has_value(), c.ok) << c.expected;
    EXPECT_EQ(authorize(*c.strategy), c.expected);
    EXPECT_TRUE(test_support::run(c.strategy->invalidate()));
  }
  EXPECT_EQ(aws_bearer_token_strategy("t")->name(), "aws_bearer_token");
  EXPECT_FALSE(aws_bearer_token_strategy("t")->static_credential());
  EXPECT_FALSE(static_key_strategy(StaticKeyForm::Bearer, "has space")->static_credential());
  EXPECT_EQ(static_key_strategy(StaticKeyForm::Bearer, "sk-1")->static_credential(), "sk-1");
}

// ---- token cache -------------------------------------------------------------------------

// A minting strategy whose mint is scripted by the test.
class ScriptedStrategy final : public MintingStrategy {
 public:
  using Script = std::function<boost::asio::awaitable<std::expected<MintedToken, AuthStrategyError>>(int call)>;
  ScriptedStrategy(AuthClocks clocks, Script script) : MintingStrategy(std::move(clocks)), script_(std::move(script)) {}
  std::string_view name() const noexcept override { return "scripted"; }
  int mints() const { return mints_.load(); }

 protected:
  std::string_view busy_fingerprint() const noexcept override { return "busy"; }
  boost::asio::awaitable<std::expected<MintedToken, AuthStrategyError>> mint() const override {
    int call = ++mints_;
    co_return co_await script_(call);
  }

 private:
  Script script_;
  mutable std::atomic<int> mints_{0};
};

// Mints "t<call>" valid for `lifetime` after `delay`; calls listed in `fail` fail.
ScriptedStrategy::Script mint_script(const TestClock& clock, std::chrono::nanoseconds lifetime,
                                     std::chrono::milliseconds delay = 0ms, std::set<int> fail = {}) {
  return [clock, lifetime, delay, fail](int call) -> boost::asio::awaitable<std::expected<MintedToken, AuthStrategyError>> {
    if (delay > 0ms) {
      auto pending = core::async::sleep_for(delay);
      auto slept = co_await std::move(pending);
      if (!slept) co_return std::unexpected(rejected("scripted", "cancelled"));
    }
    if (fail.contains(call)) co_return std::unexpected(rejected("scripted", "f0000001"));
    co_return MintedToken{make_secret(fmt::format("t{}", call)), clock.now() + lifetime};
  };
}

TEST(TokenCacheTest, RenewalMarginInvalidateAndFailedMint) {
  TestClock clock;
  auto strategy = std::make_shared<ScriptedStrategy>(clock.clocks(), mint_script(clock, 3600s, 0ms, {3}));
  // invalidate on a never-used strategy leaves it empty.
  EXPECT_TRUE(test_support::run(strategy->invalidate()));
  EXPECT_FALSE(strategy->cache().cached_expiry());
  http::Request sync_request;
  EXPECT_EQ(strategy->apply(sync_request).error().message(), "auth credential expired; refresh required");

  EXPECT_EQ(authorize(*strategy), "Bearer t1");
  // 60 s and 1 ns left: reused.
  clock.advance(3600s - 60s - 1ns);
  EXPECT_EQ(authorize(*strategy), "Bearer t1");
  EXPECT_TRUE(strategy->apply(sync_request));
  EXPECT_EQ(auth_header(sync_request), "Bearer t1");
  // Exactly 60 s left: renewed.
  clock.advance(1ns);
  EXPECT_EQ(authorize(*strategy), "Bearer t2");
  EXPECT_EQ(strategy->mints(), 2);

  // invalidate forces a mint although hours are left; that mint fails and keeps the
  // (expired) token, with no fallback to it; the next one replaces it.
  ASSERT_TRUE(test_support::run(strategy->invalidate()));
  EXPECT_EQ(strategy->cache().cached_expiry(), Clock::time_point{});
  EXPECT_EQ(authorize(*strategy), "auth strategy 'scripted' rejected by upstream (fingerprint: f0000001)");
  EXPECT_EQ(strategy->cache().cached_expiry(), Clock::time_point{});
  EXPECT_EQ(authorize(*strategy), "Bearer t4");
  EXPECT_EQ(strategy->mints(), 4);
}

TEST(TokenCacheTest, ConcurrentRequestsMintOnce) {
  TestClock clock;
  auto strategy = std::make_shared<ScriptedStrategy>(clock.clocks(), mint_script(clock, 3600s, 50ms));
  std::vector<std::thread> threads;
  std::vector<std::string> headers(10);
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] { headers[i] = authorize(*strategy); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(strategy->mints(), 1);
  for (const auto& h : headers) EXPECT_EQ(h, "Bearer t1");
}

boost::asio::awaitable<std::expected<void, core::async::AsyncError>> authorize_within(
    std::shared_ptr<const AuthStrategy> strategy, std::chrono::milliseconds limit) {
  auto request = std::make_shared<http::Request>();
  auto pending = core::async::with_timeout(strategy->authorize(*request), limit);
  auto result = co_await std::move(pending);
  if (!result) co_return std::unexpected(result.error());
  co_return std::expected<void, core::async::AsyncError>{};
}

TEST(TokenCacheTest, CancelledMinterAndWaiterFreeTheLock) {
  core::async::ThreadPoolHost host("auth-cancel", 8);
  TestClock clock;
  // First mint hangs for ten seconds; later ones answer after 20 ms.
  auto strategy = std::make_shared<ScriptedStrategy>(
      clock.clocks(), [clock](int call) -> boost::asio::awaitable<std::expected<MintedToken, AuthStrategyError>> {
        auto pending = core::async::sleep_for(call == 1 ? std::chrono::milliseconds(10'000) : 300ms);
        auto slept = co_await std::move(pending);
        if (!slept) co_return std::unexpected(rejected("scripted", "cancelled"));
        co_return MintedToken{make_secret(fmt::format("t{}", call)), clock.now() + 3600s};
      });
  auto started = std::chrono::steady_clock::now();
  // The minter is cancelled 100 ms into its mint.
  auto cancelled_minter = core::async::block_on(host, authorize_within(strategy, 100ms));
  ASSERT_TRUE(cancelled_minter);
  EXPECT_FALSE(*cancelled_minter);
  // A second minter takes the freed lock (mint 2, 300 ms) while a waiter gives up after 50 ms.
  std::thread minter([&] { EXPECT_TRUE(*core::async::block_on(host, authorize_within(strategy, 5'000ms))); });
  std::this_thread::sleep_for(50ms);
  auto cancelled_waiter = core::async::block_on(host, authorize_within(strategy, 50ms));
  ASSERT_TRUE(cancelled_waiter);
  EXPECT_FALSE(*cancelled_waiter);
  minter.join();
  EXPECT_EQ(authorize(*strategy), "Bearer t2");
  EXPECT_EQ(strategy->mints(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace rudivir::morvel::auth

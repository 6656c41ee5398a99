// How the engine's SQL-backed stores, locks and task queues open their database:
// one pool policy, a connection failure that never shows the URL's credentials, and
// the pool closed again when the schema step after it fails (nothing is left
// holding connections for an object that was never built).
//
//   auto pending = open_store_pool(url, [](sql::Pool& pool) { return build(pool); });
//   auto opened = co_await std::move(pending);   // expected<T, OpenFailure<E>>
//
// `ensure` is called with the open pool and returns awaitable<expected<T, E>>. It
// is kept alive until that awaitable has finished, so it may capture by value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/async/blocking_pool.h"
#include "sql/error.h"
#include "sql/pool.h"

namespace rudivir::stores {

inline constexpr std::uint32_t kStorePoolMaxConnections = 10;

// The pool settings of every store: `max_connections`, a 30 s acquire time-out,
// and every connection checked with a round trip before it is lent (a restarted
// server must not hand a dead connection to a store write).
sql::PoolOptions store_pool_options(std::uint32_t max_connections = kStorePoolMaxConnections);

// Connecting failed: the text without URL credentials, and the driver's error when
// it gave one (absent when the blocking pool refused the call).
struct ConnectFailure {
  std::string text;
  std::optional<sql::SqlError> error;
};

// Opens a pool with store_pool_options on the blocking pool.
boost::asio::awaitable<std::expected<sql::Pool, ConnectFailure>> connect_store_pool(
    std::string url, std::uint32_t max_connections = kStorePoolMaxConnections);

// Why open_store_pool failed: connecting, or the schema step with its own error.
template <class E>
using OpenFailure = std::variant<ConnectFailure, E>;

namespace internal {
// Closes the pool off the executor (closing waits for the driver).
boost::asio::awaitable<void> close_store_pool(sql::Pool pool);
}  // namespace internal

template <class Ensure,
          class Result = typename std::invoke_result_t<Ensure&, sql::Pool&>::value_type,
          class T = typename Result::value_type, class E = typename Result::error_type>
boost::asio::awaitable<std::expected<T, OpenFailure<E>>> open_store_pool(
    std::string url, Ensure ensure, std::uint32_t max_connections = kStorePoolMaxConnections) {
  auto connecting = connect_store_pool(std::move(url), max_connections);
  auto pool = co_await std::move(connecting);
  if (!pool) co_return std::unexpected(OpenFailure<E>(std::in_place_index<0>, std::move(pool.error())));
  auto ensuring = ensure(*pool);
  auto built = co_await std::move(ensuring);
  if (!built) {
    auto closing = internal::close_store_pool(*pool);
    co_await std::move(closing);
    co_return std::unexpected(OpenFailure<E>(std::in_place_index<1>, std::move(built.error())));
  }
  co_return std::move(*built);
}

// A pool with the stores' shared schema in place (PostgresInfra::ensure_schema); the
// schema step's error is its text.
boost::asio::awaitable<std::expected<sql::Pool, OpenFailure<std::string>>> open_schema_pool(std::string url);

}  // namespace rudivir::stores

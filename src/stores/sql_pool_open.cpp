/*
 * Opens connection pools for the stores, and can prepare the shared schema before handing a pool
 * out. Opening and closing run on the blocking pool, so the awaiting coroutine does not hold up
 * its executor. open_schema_pool passes with_schema to open_store_pool, which connects first and
 * closes the pool if the schema step fails.
 */
#include "stores/sql_pool_open.h"

#include "redact/url_mask.h"
#include "stores/schema.h"

namespace rudivir::stores {

namespace {

boost::asio::awaitable<std::expected<sql::Pool, std::string>> with_schema(sql::Pool pool) {
  auto creating = PostgresInfra::ensure_schema(pool);
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return std::move(pool);
}

}  // namespace

sql::PoolOptions store_pool_options(std::uint32_t max_connections) {
  sql::PoolOptions options;
  options.max_connections = max_connections;
  options.acquire_timeout = std::chrono::milliseconds(30'000);
  options.test_idle_after = std::chrono::milliseconds(0);
  return options;
}

boost::asio::awaitable<std::expected<sql::Pool, ConnectFailure>> connect_store_pool(std::string url,
                                                                                    std::uint32_t max_connections) {
  auto opening = core::async::run_blocking([url = std::move(url), max_connections] {
    return sql::Pool::open(url, store_pool_options(max_connections));
  });
  auto opened = co_await std::move(opening);
  // Two results are nested: the outer one fails when the blocking pool refused the call, the inner
  // one when the driver could not open the database.
  if (!opened) co_return std::unexpected(ConnectFailure{std::string(opened.error().message()), std::nullopt});
  if (!*opened) {
    // The masked text must be built before the next line moves the driver's error out.
    std::string text = redact::mask_url_credentials(opened->error().message());
    co_return std::unexpected(ConnectFailure{std::move(text), std::move(opened->error())});
  }
  co_return std::move(**opened);
}

namespace internal {

boost::asio::awaitable<void> close_store_pool(sql::Pool pool) {
  auto closing = core::async::run_blocking([pool]() mutable { pool.close(); });
  (void)co_await std::move(closing);
}

}  // namespace internal

boost::asio::awaitable<std::expected<sql::Pool, OpenFailure<std::string>>> open_schema_pool(std::string url) {
  auto opening = open_store_pool(std::move(url), [](sql::Pool& pool) { return with_schema(pool); });
  co_return co_await std::move(opening);
}

}  // namespace rudivir::stores

/*
 * Opens a connection pool, creates the schema through it and then answers block counts. The store
 * and each running count share ownership of the pool. Database errors pass through log_safe_error
 * before they enter a message.
 */
#include "qorv/sql_trust_store.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/async/blocking_pool.h"
#include "redact/url_mask.h"
#include "sql/log_safe_error.h"
#include "sql/pool.h"

namespace rudivir::qorv {

std::expected<std::shared_ptr<SqlTrustStore>, std::string> SqlTrustStore::open(std::string_view database_url,
                                                                              std::uint32_t max_connections) {
  sql::PoolOptions options;
  options.max_connections = max_connections;
  options.min_connections = 0;
  auto pool = sql::Pool::open(database_url, options);
  if (!pool) return std::unexpected(redact::mask_url_credentials(sql::log_safe_error(pool.error())));
  auto shared = std::make_shared<sql::Pool>(std::move(*pool));
  // Tables come before the indexes, since each index names a table that must already exist.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kSchema{{
      {"chain_blocks table", kChainBlocksTableSql},
      {"delegation_records table", kDelegationRecordsTableSql},
      {"chain agent index", kChainAgentIndexSql},
      {"delegation delegate index", kDelegationDelegateIndexSql},
  }};
  for (const auto& [label, statement] : kSchema) {
    if (auto done = shared->execute(statement); !done) {
      // Statements that already succeeded are not undone; their IF NOT EXISTS lets a later open
      // repeat them.
      shared->close();
      const QorvError error =
          QorvError::store_error(fmt::format("failed to create {}: {}", label, sql::log_safe_error(done.error())));
      return std::unexpected(redact::mask_url_credentials(error.to_string()));
    }
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<SqlTrustStore>(new SqlTrustStore(std::move(shared)));
}

SqlTrustStore::~SqlTrustStore() = default;

boost::asio::awaitable<std::expected<std::uint64_t, QorvError>> SqlTrustStore::block_count() {
  // The query blocks, so it runs as a pool job instead of holding up the awaiting coroutine's
  // thread. The copied pointer keeps the connections alive should the store be destroyed
  // meanwhile.
  auto pending = core::async::run_blocking([pool = pool_]() -> std::expected<std::uint64_t, QorvError> {
    auto rows = pool->query("SELECT COUNT(*) as cnt FROM trust_chain_blocks");
    if (!rows) {
      return std::unexpected(
          QorvError::store_error(fmt::format("failed to count blocks: {}", sql::log_safe_error(rows.error()))));
    }
    // COUNT(*) without GROUP BY yields one row even for an empty table.
    if (rows->size() != 1) {
      return std::unexpected(QorvError::store_error("failed to count blocks: expected exactly one row"));
    }
    auto count = (*rows)[0].get_i64("cnt");
    if (!count) {
      return std::unexpected(
          QorvError::store_error(fmt::format("missing count: {}", sql::log_safe_error(count.error()))));
    }
    // A count is not negative, so the cast keeps its value.
    return static_cast<std::uint64_t>(*count);
  });
  auto result = co_await std::move(pending);
  // Two layers of failure: this one is the job not completing, the inner one is the query's own
  // error.
  if (!result) {
    co_return std::unexpected(QorvError::store_error(fmt::format("task join failed: {}", result.error().message())));
  }
  co_return std::move(*result);
}

}  // namespace rudivir::qorv

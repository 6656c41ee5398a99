// The database-backed trust store (SQLite or PostgreSQL, chosen by the URL scheme). Opening
// it creates the two trust tables and their indexes when missing. Every error text that
// leaves it has its URL credentials masked.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "qorv/trust_store.h"

namespace rudivir::sql {
class Pool;
}

namespace rudivir::qorv {

inline constexpr std::string_view kChainBlocksTableSql =
    "CREATE TABLE IF NOT EXISTS trust_chain_blocks (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    agent_id TEXT NOT NULL,\n"
    "    seq INTEGER NOT NULL,\n"
    "    payload_json TEXT NOT NULL,\n"
    "    created_at TEXT NOT NULL\n"
    ")";
inline constexpr std::string_view kDelegationRecordsTableSql =
    "CREATE TABLE IF NOT EXISTS trust_delegation_records (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    delegator TEXT NOT NULL,\n"
    "    delegate TEXT NOT NULL,\n"
    "    revoked INTEGER NOT NULL DEFAULT 0,\n"
    "    payload_json TEXT NOT NULL,\n"
    "    created_at TEXT NOT NULL\n"
    ")";
inline constexpr std::string_view kChainAgentIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_chain_blocks_agent ON trust_chain_blocks(agent_id)";
inline constexpr std::string_view kDelegationDelegateIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_delegation_delegate ON trust_delegation_records(delegate)";

class SqlTrustStore final : public TrustStore {
 public:
  // The construction error is a masked text: the client's error when the pool cannot
  // open, else "store error: failed to create <what>: <error>".
  static std::expected<std::shared_ptr<SqlTrustStore>, std::string> open(std::string_view database_url,
                                                                        std::uint32_t max_connections = 1);
  ~SqlTrustStore() override;

  // Rows of trust_chain_blocks. StoreError "failed to count blocks: ..." or
  // "missing count: ...".
  boost::asio::awaitable<std::expected<std::uint64_t, QorvError>> block_count() override;

 private:
  explicit SqlTrustStore(std::shared_ptr<sql::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<sql::Pool> pool_;
};

}  // namespace rudivir::qorv

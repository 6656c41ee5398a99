// The SQL nodes: DatabaseConnectionNode (connect, ping, disconnect and status of a named
// pool), SQLQueryNode (one statement with bound parameters, rows as values) and
// SQLTransactionNode (transaction control, and a list of statements run in one
// transaction on one connection). Driver calls run on the blocking pool, never on an
// executor thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async_node.h"
#include "core/node.h"
#include "core/value.h"
#include "nodes/async_library_node.h"
#include "nodes/data/sql_pool_registry.h"
#include "sql/value.h"

namespace rudivir::nodes::data {

using nodes::AsyncLibraryNode;

class DatabaseConnectionNode final : public AsyncLibraryNode {
 public:
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  explicit DatabaseConnectionNode(PoolSettings settings);
  std::string_view type_name() const noexcept override { return "DatabaseConnectionNode"; }
  boost::asio::awaitable<std::expected<core::ValueMap, core::NodeError>> execute_async(
      const core::ExecutionContext& ctx, core::ValueMap inputs) const override;

  const PoolSettings& settings() const noexcept { return settings_; }

 private:
  PoolSettings settings_;
};

enum class ParamStyle : std::uint8_t { Positional, Named, Auto };

// True when the text holds a ':' followed by an ASCII letter or '_' and not preceded by ':'.
bool has_named_params(std::string_view sql) noexcept;
// Rewrites each :name to a numbered placeholder ($1, $2, ... or ? when `question_marks`)
// and returns the values in placeholder order; a name missing from `params` is an
// InvalidInput on "params".
struct RewrittenStatement {
  std::string sql;
  std::vector<core::Value> values;
};
std::expected<RewrittenStatement, core::NodeError> rewrite_named_params(std::string_view sql,
                                                                        const core::ValueMap* params,
                                                                        bool question_marks = false);
// Null as NULL, scalars as themselves, bytes as a blob, arrays and objects as JSON text.
void bind_sql_param(std::vector<sql::SqlValue>& out, const core::Value& value);
core::Value sql_to_value(const sql::SqlValue& value);

class SQLQueryNode final : public AsyncLibraryNode {
 public:
  struct Config {
    std::optional<std::string> query;
    ParamStyle param_style = ParamStyle::Auto;
    std::optional<std::int64_t> max_rows;
    std::optional<std::int64_t> timeout_ms;
  };

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);
  static std::expected<Config, core::NodeError> read_config(const core::ValueMap& config);

  explicit SQLQueryNode(Config config);
  std::string_view type_name() const noexcept override { return "SQLQueryNode"; }
  boost::asio::awaitable<std::expected<core::ValueMap, core::NodeError>> execute_async(
      const core::ExecutionContext& ctx, core::ValueMap inputs) const override;

  const Config& config() const noexcept { return config_; }

 private:
  Config config_;
};

enum class IsolationLevel : std::uint8_t { ReadCommitted, RepeatableRead, Serializable };

// Non-empty, ASCII letters, digits and '_' only.
std::expected<void, core::NodeError> validate_savepoint_name(std::string_view name);

class SQLTransactionNode final : public AsyncLibraryNode {
 public:
  struct Config {
    IsolationLevel isolation_level = IsolationLevel::ReadCommitted;
    std::optional<std::string> savepoint_name;
  };

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);
  static std::expected<Config, core::NodeError> read_config(const core::ValueMap& config);

  explicit SQLTransactionNode(Config config);
  std::string_view type_name() const noexcept override { return "SQLTransactionNode"; }
  boost::asio::awaitable<std::expected<core::ValueMap, core::NodeError>> execute_async(
      const core::ExecutionContext& ctx, core::ValueMap inputs) const override;

  const Config& config() const noexcept { return config_; }

 private:
  Config config_;
};

}  // namespace rudivir::nodes::data

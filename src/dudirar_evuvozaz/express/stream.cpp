#include "dudirar_evuvozaz/express/stream.h"

#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "dudirar_evuvozaz/placeholder_translation.h"
#include "dudirar_evuvozaz/row_decode.h"
#include "dudirar_evuvozaz/sql_cast_hints.h"

namespace rudivir::dudirar_evuvozaz {

namespace {

constexpr std::string_view kCursor = "_sv_stream_cursor";
constexpr std::string_view kChunk = "_df_stream_chunk";

bool same_name_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::expected<RowStream, VuzuvozuError> RowStream::open(sql::Pool& pool, Dialect dialect, std::string_view statement,
                                                        std::span<const core::Value> params, std::uint32_t batch_size,
                                                        std::optional<std::string_view> key_column) {
  RowStream s;
  s.batch_size_ = batch_size == 0 ? kDefaultBatchSize : batch_size;
  s.dialect_ = dialect;
  s.cursor_ = dialect == Dialect::Postgres;
  auto text = translate_placeholders(statement, dialect);
  if (!text) return std::unexpected(VuzuvozuError::query_build(text.error().display()));
  if (key_column) {
    if (auto ok = validate_sql_identifier(*key_column); !ok) return std::unexpected(std::move(ok.error()));
  }
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(VuzuvozuError::from_driver(std::move(conn.error())));
  if (!s.cursor_) {
    s.statement_ = std::move(*text);
    s.params_.assign(params.begin(), params.end());
    if (key_column) s.key_column_ = std::string(*key_column);
    s.conn_.emplace(std::move(*conn));
    return s;
  }
  if (auto begun = conn->execute("BEGIN"); !begun) {
    return std::unexpected(VuzuvozuError::from_driver(std::move(begun.error())));
  }
  const std::string declare = fmt::format("DECLARE {} NO SCROLL CURSOR FOR {}", kCursor, *text);
  std::vector<sql::SqlValue> args;
  bind_values_with_hints(args, declare, params);
  if (auto declared = conn->execute(declare, args); !declared) {
    (void)conn->execute("ROLLBACK");
    return std::unexpected(VuzuvozuError::from_driver(std::move(declared.error())));
  }
  s.conn_.emplace(std::move(*conn));
  return s;
}

RowStream::RowStream(RowStream&& other) noexcept
    : statement_(std::move(other.statement_)),
      params_(std::move(other.params_)),
      key_column_(std::move(other.key_column_)),
      conn_(std::exchange(other.conn_, std::nullopt)),
      last_key_(std::move(other.last_key_)),
      batch_size_(other.batch_size_),
      delivered_(other.delivered_),
      dialect_(other.dialect_),
      exhausted_(other.exhausted_),
      closed_(std::exchange(other.closed_, true)),
      cursor_(other.cursor_) {}

RowStream& RowStream::operator=(RowStream&& other) noexcept {
  if (this != &other) {
    this->~RowStream();
    new (this) RowStream(std::move(other));
  }
  return *this;
}

RowStream::~RowStream() {
  if (!closed_ && conn_ && cursor_) {
    RUDIVIR_LOG(core::LogLevel::Warn, "dudirar_evuvozaz::stream",
                "RowStream dropped without close(); the open cursor transaction will be rolled back when the "
                "connection returns to the pool. Prefer calling close() for a clean COMMIT.",
                {"event", "vuzuvozu.stream.dropped_without_close"}, {"dialect", "postgres"});
    // Never hand the connection back with the cursor's transaction open.
    (void)conn_->execute("ROLLBACK");
  }
}

std::expected<std::optional<std::vector<core::ValueMap>>, VuzuvozuError> RowStream::next_batch() {
  using Batch = std::optional<std::vector<core::ValueMap>>;
  if (exhausted_ || closed_ || !conn_) return Batch();
  std::string sql;
  std::vector<core::Value> values;
  if (cursor_) {
    sql = fmt::format("FETCH FORWARD {} FROM {}", batch_size_, kCursor);
  } else if (!key_column_) {
    sql = fmt::format("SELECT * FROM ({}) AS {} LIMIT {} OFFSET {}", statement_, kChunk, batch_size_, delivered_);
    values = params_;
  } else if (!last_key_) {
    sql = fmt::format("SELECT * FROM ({}) AS {} ORDER BY {} LIMIT {}", statement_, kChunk,
                      quote_identifier(*key_column_, dialect_), batch_size_);
    values = params_;
  } else {
    const std::string key = quote_identifier(*key_column_, dialect_);
    sql = fmt::format("SELECT * FROM ({}) AS {} WHERE {} > ? ORDER BY {} LIMIT {}", statement_, kChunk, key, key,
                      batch_size_);
    values = params_;
    values.push_back(*last_key_);
  }
  std::vector<sql::SqlValue> args;
  bind_values(args, values, {});
  auto rows = conn_->query(sql, args);
  if (!rows) return std::unexpected(VuzuvozuError::from_driver(std::move(rows.error())));
  const std::size_t n = rows->size();
  if (n < batch_size_) exhausted_ = true;
  delivered_ += n;
  if (n == 0) return Batch();
  std::vector<core::ValueMap> out;
  out.reserve(n);
  std::vector<core::SharedText> keys(rows->columns().begin(), rows->columns().end());
  for (const sql::Row row : *rows) {
    core::ValueMap record;
    for (std::size_t i = 0; i < keys.size(); ++i) record.insert(keys[i], cell_to_value(row[i]));
    out.push_back(std::move(record));
  }
  if (key_column_ && !cursor_) {
    const core::ValueMap& last = out.back();
    const core::Value* key = last.get(*key_column_);
    if (!key) {
      // The server may spell the column in another case.
      for (const auto& [name, value] : last) {
        if (same_name_ignoring_case(name.view(), *key_column_)) key = &value;
      }
    }
    if (!key) {
      // Without the key the next batch would repeat this one forever.
      exhausted_ = true;
      return std::unexpected(VuzuvozuError::query_build(
          "keyset stream: the result has no column named like the key column, so the next batch cannot be found"));
    }
    last_key_ = *key;
  }
  return Batch(std::move(out));
}

std::expected<void, VuzuvozuError> RowStream::close() {
  if (closed_) return {};
  closed_ = true;
  if (!conn_) return {};
  sql::PooledConnection conn = std::move(*conn_);
  conn_.reset();
  if (!cursor_) return {};
  (void)conn.execute(fmt::format("CLOSE {}", kCursor));
  if (auto committed = conn.execute("COMMIT"); !committed) {
    return std::unexpected(VuzuvozuError::from_driver(std::move(committed.error())));
  }
  return {};
}

}  // namespace rudivir::dudirar_evuvozaz

/*
 * Turns a SELECT into a sequence of row batches read over one connection. Opening a stream
 * prepares the statement without touching the database, then takes a connection and attaches it,
 * which on PostgreSQL also begins the transaction and declares the cursor. Each later call builds
 * the statement for the next batch from the stream's progress: the cursor's own position, the
 * count of rows delivered or the last key seen. A short batch marks the end. Callers should finish
 * with close(), since destroying an open cursor stream rolls its transaction back.
 */
#include "dudirar_evuvozaz/express/stream.h"

#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "dudirar_evuvozaz/engine.h"
#include "dudirar_evuvozaz/identifier.h"
#include "dudirar_evuvozaz/placeholder_translation.h"
#include "dudirar_evuvozaz/sql_cast_hints.h"

namespace rudivir::dudirar_evuvozaz {

namespace {

// One fixed name is enough: PostgreSQL cursors belong to their session, and each stream holds its
// own connection.
constexpr std::string_view kCursor = "_sv_stream_cursor";
// Alias of the derived table; MySQL rejects a derived table without one.
constexpr std::string_view kChunk = "_df_stream_chunk";

}  // namespace

// Needs no connection, so a bad placeholder or key column fails before the pool is asked for one.
std::expected<RowStream, VuzuvozuError> RowStream::prepare(Dialect dialect, std::string_view statement,
                                                           std::span<const core::Value> params,
                                                           std::uint64_t batch_size,
                                                           std::optional<std::string_view> key_column) {
  RowStream s;
  // A size of 0 would ask for no rows and could never advance.
  s.batch_size_ = batch_size == 0 ? kDefaultBatchSize : batch_size;
  s.dialect_ = dialect;
  s.cursor_ = dialect == Dialect::Postgres;
  auto text = translate_placeholders(statement, dialect);
  if (!text) return std::unexpected(VuzuvozuError::query_build(text.error().display()));
  if (key_column) {
    // The column name becomes part of the SQL text, where it cannot be bound as a parameter, so it
    // must be a valid identifier.
    if (auto ok = validate_sql_identifier(*key_column); !ok) return std::unexpected(std::move(ok.error()));
    s.key_column_ = std::string(*key_column);
  }
  s.statement_ = std::move(*text);
  // Copied because the paged modes bind them again for each batch, when the caller's span may be
  // gone.
  s.params_.assign(params.begin(), params.end());
  return s;
}

// The connection is stored only once everything has succeeded; on failure the local one is
// released and the stream stays without one.
std::expected<void, VuzuvozuError> RowStream::attach(sql::PooledConnection conn) {
  if (cursor_) {
    if (auto begun = conn.execute("BEGIN"); !begun) {
      return std::unexpected(VuzuvozuError::from_driver(std::move(begun.error())));
    }
    const std::string declare = fmt::format("DECLARE {} NO SCROLL CURSOR FOR {}", kCursor, statement_);
    std::vector<sql::SqlValue> args;
    // The parameters are bound once, at DECLARE; the FETCH statements carry none.
    bind_values_with_hints(args, declare, params_);
    // A failed DECLARE leaves the transaction from BEGIN open, so it is rolled back before the
    // connection is let go.
    if (auto declared = conn.execute(declare, args); !declared) {
      (void)conn.execute("ROLLBACK");
      return std::unexpected(VuzuvozuError::from_driver(std::move(declared.error())));
    }
  }
  // Without a cursor nothing has been sent yet, so an error in the statement appears only with the
  // first batch.
  conn_.emplace(std::move(conn));
  return {};
}

std::expected<RowStream, VuzuvozuError> RowStream::open(sql::Pool& pool, Dialect dialect, std::string_view statement,
                                                        std::span<const core::Value> params, std::uint64_t batch_size,
                                                        std::optional<std::string_view> key_column) {
  auto s = prepare(dialect, statement, params, batch_size, key_column);
  if (!s) return s;
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(VuzuvozuError::from_driver(std::move(conn.error())));
  if (auto attached = s->attach(std::move(*conn)); !attached) return std::unexpected(std::move(attached.error()));
  return s;
}

std::expected<RowStream, VuzuvozuError> RowStream::open(Vuzuvozu& engine, std::string_view statement,
                                                        std::span<const core::Value> params, std::uint64_t batch_size,
                                                        std::optional<std::string_view> key_column) {
  auto s = prepare(engine.dialect(), statement, params, batch_size, key_column);
  if (!s) return s;
  auto conn = engine.acquire_pool_connection();
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto attached = s->attach(std::move(*conn)); !attached) return std::unexpected(std::move(attached.error()));
  return s;
}

// A moved-from optional still holds a value, so the connection is exchanged for nullopt. Together
// with closed_ set to true, this keeps the source's destructor from rolling back a transaction
// that now belongs to the new stream.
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
      cursor_(other.cursor_),
      prefetched_(std::exchange(other.prefetched_, false)) {}

// Destroys the target and rebuilds it in place, so a cursor it still had open is rolled back with
// the usual warning. The self-check is essential, as the source would otherwise be destroyed
// before the move; the rebuild relies on the move constructor not throwing.
RowStream& RowStream::operator=(RowStream&& other) noexcept {
  if (this != &other) {
    this->~RowStream();
    new (this) RowStream(std::move(other));
  }
  return *this;
}

// Paged streams have no transaction to end, so they drop their connection silently.
RowStream::~RowStream() {
  if (!closed_ && conn_ && cursor_) {
    RUDIVIR_LOG(core::LogLevel::Warn, "dudirar_evuvozaz::stream", "vuzuvozu.stream.dropped_without_close",
                {"message", std::string_view("RowStream dropped without close(); the open cursor transaction will be "
                                             "rolled back when the connection returns to the pool. Prefer calling "
                                             "close() for a clean COMMIT.")});
    // Never hand the connection back with the cursor's transaction open.
    (void)conn_->execute("ROLLBACK");
  }
}

std::expected<std::optional<sql::Rows>, VuzuvozuError> RowStream::next_rows(sql::Rows spent) {
  using Batch = std::optional<sql::Rows>;
  if (exhausted_ || closed_ || !conn_) return Batch();
  std::string sql;
  std::vector<core::Value> values;
  if (cursor_) {
    sql = fmt::format("FETCH FORWARD {} FROM {}", batch_size_, kCursor);
  } else if (!key_column_) {
    // Each batch reruns the statement and skips what was delivered: with a batch size of 1000, the
    // third full batch uses OFFSET 2000.
    sql = fmt::format("SELECT * FROM ({}) AS {} LIMIT {} OFFSET {}", statement_, kChunk, batch_size_, delivered_);
    values = params_;
  } else if (!last_key_) {
    // The first keyset batch has no lower bound yet, only the ordering that makes its last row
    // hold the highest key.
    sql = fmt::format("SELECT * FROM ({}) AS {} ORDER BY {} LIMIT {}", statement_, kChunk,
                      quote_identifier(*key_column_, dialect_), batch_size_);
    values = params_;
  } else {
    const std::string key = quote_identifier(*key_column_, dialect_);
    // Resumes after the last key: if the previous batch ended at 42, this one asks for keys above
    // 42. The extra placeholder follows those inside the statement, so its value must be added
    // after the caller's parameters.
    sql = fmt::format("SELECT * FROM ({}) AS {} WHERE {} > ? ORDER BY {} LIMIT {}", statement_, kChunk, key, key,
                      batch_size_);
    values = params_;
    values.push_back(*last_key_);
  }
  std::expected<sql::Rows, sql::SqlError> rows;
  if (cursor_) {
    // If the previous call already sent this FETCH, sending it again would skip a batch; only its
    // result is collected.
    if (!prefetched_) {
      if (auto sent = conn_->start_query(sql); !sent) {
        return std::unexpected(VuzuvozuError::from_driver(std::move(sent.error())));
      }
    }
    // Cleared before the result is read, so that after a failure the next call sends a new FETCH.
    prefetched_ = false;
    rows = conn_->finish_query(std::move(spent));
    // The next FETCH waits in the socket, undecoded, until asked for.
    if (rows && rows->size() >= batch_size_) prefetched_ = conn_->start_query(sql).has_value();
  } else {
    std::vector<sql::SqlValue> args;
    bind_values_with_hints(args, sql, values);
    rows = conn_->query(sql, args);
  }
  if (!rows) return std::unexpected(VuzuvozuError::from_driver(std::move(rows.error())));
  const std::size_t n = rows->size();
  // With 2500 rows and a batch size of 1000, the third batch has 500 rows and ends the stream
  // without a fourth query. With exactly 2000, a third query finds nothing and the caller gets
  // none.
  if (n < batch_size_) exhausted_ = true;
  delivered_ += n;
  if (n == 0) return Batch();
  if (key_column_ && !cursor_) {
    const auto column = rows->column_index(*key_column_);
    if (!column) {
      // Looked up by its exact name: without it the next batch would repeat this one.
      exhausted_ = true;
      return std::unexpected(VuzuvozuError::query_build(
          fmt::format("keyset stream key column ({}) is not a column of the result", classified_fingerprint(*key_column_))));
    }
    // The batch is not empty here, so back() is valid, and the ascending order makes its key the
    // highest so far.
    last_key_ = raw_cell_to_value(rows->back()[*column]);
  }
  return Batch(std::move(*rows));
}

std::expected<std::optional<std::vector<core::ValueMap>>, VuzuvozuError> RowStream::next_batch() {
  auto rows = next_rows();
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (!*rows) return std::optional<std::vector<core::ValueMap>>();
  return std::optional<std::vector<core::ValueMap>>(rows_to_values(**rows));
}

// The flags are set before any statement runs, so even after a failed close a second call does
// nothing and reports success.
std::expected<void, VuzuvozuError> RowStream::close() {
  if (closed_) return {};
  closed_ = true;
  exhausted_ = true;
  prefetched_ = false;
  if (!conn_) return {};
  // Moved into a local so that each return below releases the connection.
  sql::PooledConnection conn = std::move(*conn_);
  conn_.reset();
  if (!cursor_) return {};
  if (auto r = conn.execute(fmt::format("CLOSE {}", kCursor)); !r) {
    (void)conn.execute("ROLLBACK");
    return std::unexpected(VuzuvozuError::from_driver(std::move(r.error())));
  }
  if (auto committed = conn.execute("COMMIT"); !committed) {
    return std::unexpected(VuzuvozuError::from_driver(std::move(committed.error())));
  }
  return {};
}

}  // namespace rudivir::dudirar_evuvozaz

// Row streams: the result of a caller's SELECT read in bounded batches over one held
// connection. PostgreSQL reads through a NO SCROLL cursor in one transaction; SQLite and
// MySQL re-run the statement as a derived table, by LIMIT/OFFSET or, given a unique
// ascending key column, by keyset. Not safe for concurrent use: callers serialize.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "dudirar_evuvozaz/error.h"
#include "dudirar_evuvozaz/model.h"
#include "sql/pool.h"

namespace rudivir::dudirar_evuvozaz {

class Vuzuvozu;

class RowStream {
 public:
  static constexpr std::uint32_t kDefaultBatchSize = 1000;

  // A batch size of 0 reads 1000 rows at a time. The key column (keyset mode) is checked
  // on every dialect, before a connection is taken, and used only where there is no cursor.
  static std::expected<RowStream, VuzuvozuError> open(sql::Pool& pool, Dialect dialect, std::string_view statement,
                                                      std::span<const core::Value> params, std::uint64_t batch_size,
                                                      std::optional<std::string_view> key_column = std::nullopt);
  // The same on the engine's main pool, the wait for the connection counted in its metrics.
  static std::expected<RowStream, VuzuvozuError> open(Vuzuvozu& engine, std::string_view statement,
                                                      std::span<const core::Value> params, std::uint64_t batch_size,
                                                      std::optional<std::string_view> key_column = std::nullopt);

  // A moved-from stream holds nothing and is closed.
  RowStream(RowStream&& other) noexcept;
  RowStream& operator=(RowStream&& other) noexcept;
  // Dropping an open cursor stream warns: its transaction is rolled back, not committed.
  ~RowStream();

  // The next non-empty batch (column name to value per row, decoded as raw statement rows
  // are), or none once the result is exhausted or the stream closed. A failed fetch leaves
  // the stream as it was, except a keyset batch without the key column, which ends it.
  std::expected<std::optional<std::vector<core::ValueMap>>, VuzuvozuError> next_batch();
  // The same batch as the driver returned it, for callers that convert cells themselves;
  // `spent` hands back a batch the caller is done with, whose storage the next one reuses.
  // On PostgreSQL the FETCH of the following batch goes out as soon as a full one arrives,
  // so the server reads ahead while the caller works.
  std::expected<std::optional<sql::Rows>, VuzuvozuError> next_rows(sql::Rows spent = {});
  // Closes the cursor and commits on PostgreSQL (a failed CLOSE rolls back instead);
  // releases the connection. Safe twice.
  std::expected<void, VuzuvozuError> close();

  std::uint64_t rows_delivered() const noexcept { return delivered_; }

 private:
  RowStream() = default;
  static std::expected<RowStream, VuzuvozuError> prepare(Dialect dialect, std::string_view statement,
                                                         std::span<const core::Value> params, std::uint64_t batch_size,
                                                         std::optional<std::string_view> key_column);
  std::expected<void, VuzuvozuError> attach(sql::PooledConnection conn);

  std::string statement_;
  std::vector<core::Value> params_;
  std::optional<std::string> key_column_;
  std::optional<sql::PooledConnection> conn_;
  std::optional<core::Value> last_key_;
  std::uint64_t batch_size_ = kDefaultBatchSize;
  std::uint64_t delivered_ = 0;
  Dialect dialect_ = Dialect::Sqlite;
  bool exhausted_ = false;
  bool closed_ = false;
  bool cursor_ = false;
  bool prefetched_ = false;
};

}  // namespace rudivir::dudirar_evuvozaz

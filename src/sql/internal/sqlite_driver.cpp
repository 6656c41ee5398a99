// SQLite through its C API. Connections are opened with SQLITE_OPEN_NOMUTEX:
// the pool hands each to one thread at a time, so SQLite's own per-call mutex
// would only cost time.
#include <fcntl.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "sql/internal/driver.h"
#include "sql/pool.h"

namespace rudivir::sql::internal {

namespace {

constexpr Backend kBackend = Backend::Sqlite;

std::optional<std::string> sqlstate_for(int extended) {
  switch (extended) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY: return "23505";
    case SQLITE_CONSTRAINT_FOREIGNKEY: return "23503";
    case SQLITE_CONSTRAINT_NOTNULL: return "23502";
    case SQLITE_CONSTRAINT_CHECK: return "23514";
    default: break;
  }
  if ((extended & 0xff) == SQLITE_CONSTRAINT) return "23000";
  return std::nullopt;
}

SqlError make_error(sqlite3* db, int rc, std::string_view sql) {
  int extended = db ? sqlite3_extended_errcode(db) : rc;
  if ((extended & 0xff) != (rc & 0xff)) extended = rc;
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int primary = extended & 0xff;
  auto sqlstate = sqlstate_for(extended);
  SqlErrorKind kind = SqlErrorKind::Other;
  if (sqlstate) {
    kind = kind_from_sqlstate(*sqlstate);
  } else if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    kind = SqlErrorKind::Timeout;
  } else if (primary == SQLITE_ERROR && message.find("syntax error") != std::string::npos) {
    kind = SqlErrorKind::Syntax;
    sqlstate = "42601";
  } else if (primary == SQLITE_CANTOPEN || primary == SQLITE_NOTADB) {
    kind = SqlErrorKind::Connection;
  }
  SqlError e = SqlError::from_server(kind, kBackend, std::move(message), std::move(sqlstate));
  e.with_native_code(extended);
  if (!sql.empty()) e.with_query(sql);
  return e;
}

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db), interrupt_(std::make_shared<InterruptTarget>(db)) {
    sqlite3_set_authorizer(db_, &note_pragma, this);
  }
  ~SqliteConnection() override {
    {
      std::lock_guard guard(interrupt_->lock);
      interrupt_->db = nullptr;  // a late canceller must not touch a closed handle
    }
    cache_.clear();  // statements finalize before their connection closes
    sqlite3_close_v2(db_);
  }

  std::function<void()> canceller() override {
    return [target = interrupt_] {
      std::lock_guard guard(target->lock);
      if (target->db) sqlite3_interrupt(target->db);
    };
  }

  Backend backend() const noexcept override { return kBackend; }
  bool broken() const noexcept override { return false; }
  bool ping() noexcept override { return true; }
  bool in_transaction() const noexcept override { return sqlite3_get_autocommit(db_) == 0; }
  bool reset_session() noexcept override {
    // The per-connection settings the pool chose; the journal mode is the file's.
    sqlite3_busy_timeout(db_, busy_timeout_ms_);
    return sqlite3_exec(db_, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // A session no PRAGMA touched since it was last set up is still as set up: the reset
  // and the set-up statements are skipped. A PRAGMA is the only way SQL changes what
  // they restore.
  bool start_reset() noexcept override {
    untouched_ = !touched_;
    return untouched_ || reset_session();
  }
  bool reset_keeps(std::string_view /*statement*/) const noexcept override { return untouched_; }
  void session_settled() noexcept override {
    touched_ = false;
    untouched_ = false;
  }
  void set_busy_timeout(int ms) noexcept {
    busy_timeout_ms_ = ms;
    sqlite3_busy_timeout(db_, ms);
  }

  std::expected<std::uint64_t, SqlError> execute(std::string_view sql, std::span<const SqlValue> params) override {
    auto stmt = prepare(sql, params);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    const auto before = sqlite3_total_changes64(db_);
    for (;;) {
      int rc = sqlite3_step(stmt->get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return std::unexpected(make_error(db_, rc, sql));
    }
    // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE:
    // a statement that changed nothing (DDL, SELECT) must report 0.
    if (sqlite3_total_changes64(db_) == before) return 0;
    return static_cast<std::uint64_t>(sqlite3_changes64(db_));
  }

  std::expected<Rows, SqlError> query(std::string_view sql, std::span<const SqlValue> params) override {
    auto stmt = prepare(sql, params);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    sqlite3_stmt* s = stmt->get();
    // The first step may re-prepare the statement after a schema change, so
    // the columns are read after it.
    int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(make_error(db_, rc, sql));
    const int ncol = sqlite3_column_count(s);
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(ncol));
    for (int i = 0; i < ncol; ++i) names.emplace_back(sqlite3_column_name(s, i));
    Rows rows(kBackend, std::move(names));
    for (; rc == SQLITE_ROW; rc = sqlite3_step(s)) {
      for (int i = 0; i < ncol; ++i) rows.push(read_cell(s, i));
    }
    if (rc != SQLITE_DONE) return std::unexpected(make_error(db_, rc, sql));
    return rows;
  }

  std::expected<void, SqlError> execute_batch(std::string_view sql) override {
    // Statement by statement, so a script may hold statements that return rows.
    const char* p = sql.data();
    const char* end = sql.data() + sql.size();
    while (p < end) {
      sqlite3_stmt* raw = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail);
      StmtPtr stmt(raw);
      if (rc != SQLITE_OK) return std::unexpected(make_error(db_, rc, sql));
      if (!raw) {
        if (tail == p) break;
        p = tail;
        continue;
      }
      if (sqlite3_bind_parameter_count(raw) != 0)
        return std::unexpected(SqlError(SqlErrorKind::Usage, kBackend,
                                        "a statement batch cannot take parameters"));
      for (;;) {
        rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return std::unexpected(make_error(db_, rc, sql));
      }
      p = tail;
    }
    return {};
  }

 private:
  // A cached statement in use; on scope exit it is reset (ending its read of
  // the database) and its bindings cleared, ready for the next call.
  class Lease {
   public:
    explicit Lease(sqlite3_stmt* s) noexcept : s_(s) {}
    Lease(Lease&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (s_) {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
      }
    }
    sqlite3_stmt* get() const noexcept { return s_; }

   private:
    sqlite3_stmt* s_;
  };

  // Statements are cached by their text: SQLite re-prepares them itself when
  // the schema changes. The cache is emptied when it grows past its bound.
  std::expected<Lease, SqlError> prepare(std::string_view sql, std::span<const SqlValue> params) {
    sqlite3_stmt* raw = nullptr;
    if (auto it = cache_.find(sql); it != cache_.end()) {
      raw = it->second.stmt.get();
      touched_ = touched_ || it->second.pragma;
    } else {
      prepared_pragma_ = false;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                                  &tail);
      StmtPtr stmt(raw);
      if (rc != SQLITE_OK) return std::unexpected(make_error(db_, rc, sql));
      if (!raw) return std::unexpected(SqlError(SqlErrorKind::Usage, kBackend, "the statement text is empty"));
      if (tail && tail < sql.data() + sql.size()) {
        // Only whitespace and comments may follow: anything else would be
        // silently ignored by a one-statement call.
        sqlite3_stmt* next = nullptr;
        const char* rest = nullptr;
        int rc2 = sqlite3_prepare_v2(db_, tail, static_cast<int>(sql.data() + sql.size() - tail), &next, &rest);
        StmtPtr guard(next);
        if (rc2 != SQLITE_OK || next)
          return std::unexpected(SqlError(SqlErrorKind::Usage, kBackend,
                                          "several statements in one call; use execute_batch"));
      }
      if (cache_.size() >= kCacheSize) cache_.clear();
      cache_.emplace(std::string(sql), Cached{std::move(stmt), prepared_pragma_});
    }
    Lease lease(raw);
    if (auto r = bind(raw, params); !r) return std::unexpected(std::move(r.error()));
    return lease;
  }

  std::expected<void, SqlError> bind(sqlite3_stmt* s, std::span<const SqlValue> params) {
    const int count = sqlite3_bind_parameter_count(s);
    std::size_t highest = 0;
    for (int i = 1; i <= count; ++i) {
      // "?" and "?NNN" bind by their index; "$N" binds the N-th parameter.
      std::size_t number = static_cast<std::size_t>(i);
      if (const char* name = sqlite3_bind_parameter_name(s, i)) {
        std::string_view n(name);
        if (n[0] == '$') {
          std::string_view digits = n.substr(1);
          unsigned long v = 0;
          auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
          if (ec != std::errc() || end != digits.data() + digits.size() || v == 0)
            return std::unexpected(SqlError(SqlErrorKind::Usage, kBackend,
                                            fmt::format("named parameter `{}` is not supported; use ? or $N", n)));
          number = v;
        } else if (n[0] != '?') {
          return std::unexpected(SqlError(SqlErrorKind::Usage, kBackend,
                                          fmt::format("named parameter `{}` is not supported; use ? or $N", n)));
        }
      }
      highest = std::max(highest, number);
      if (number > params.size()) continue;
      int rc = bind_one(s, i, params[number - 1]);
      if (rc != SQLITE_OK) return std::unexpected(make_error(db_, rc, sqlite3_sql(s)));
    }
    if (highest != params.size())
      return std::unexpected(SqlError(SqlErrorKind::Usage, kBackend,
                                      fmt::format("the statement takes {} parameters, {} given", highest,
                                                  params.size())));
    return {};
  }

  static int bind_one(sqlite3_stmt* s, int i, const SqlValue& v) {
    switch (v.type()) {
      case SqlType::Null: return sqlite3_bind_null(s, i);
      case SqlType::Bool: return sqlite3_bind_int64(s, i, *v.if_bool() ? 1 : 0);
      case SqlType::Int: return sqlite3_bind_int64(s, i, *v.if_int());
      case SqlType::Double: return sqlite3_bind_double(s, i, *v.if_double());
      case SqlType::Text: {
        const auto& t = *v.if_text();
        return sqlite3_bind_text64(s, i, t.data(), t.size(), SQLITE_STATIC, SQLITE_UTF8);
      }
      case SqlType::Blob: {
        const auto& b = *v.if_blob();
        // A null pointer would bind NULL instead of an empty blob.
        static const std::uint8_t empty = 0;
        return sqlite3_bind_blob64(s, i, b.empty() ? &empty : b.data(), b.size(), SQLITE_STATIC);
      }
    }
    return SQLITE_MISUSE;
  }

  static SqlValue read_cell(sqlite3_stmt* s, int i) {
    switch (sqlite3_column_type(s, i)) {
      case SQLITE_INTEGER: return SqlValue(static_cast<std::int64_t>(sqlite3_column_int64(s, i)));
      case SQLITE_FLOAT: return SqlValue(sqlite3_column_double(s, i));
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        return SqlValue(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i))));
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, i));
        auto n = static_cast<std::size_t>(sqlite3_column_bytes(s, i));
        return SqlValue(p ? Blob(p, p + n) : Blob());
      }
      default: return SqlValue();
    }
  }

  // Called by SQLite for each part of a statement it prepares (or prepares again after a
  // schema change): notes the PRAGMAs, which may change the session.
  static int note_pragma(void* self, int action, const char*, const char*, const char*, const char*) noexcept {
    if (action == SQLITE_PRAGMA) {
      auto* conn = static_cast<SqliteConnection*>(self);
      conn->touched_ = true;
      conn->prepared_pragma_ = true;
    }
    return SQLITE_OK;
  }

  struct Cached {
    StmtPtr stmt;
    // A PRAGMA: running it again touches the session again (SQLite also prepares it anew
    // after a reset, whose own PRAGMA expires every statement, but this does not rely on it).
    bool pragma = false;
  };

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view v) const noexcept { return std::hash<std::string_view>{}(v); }
  };
  static constexpr std::size_t kCacheSize = 128;

  struct InterruptTarget {
    explicit InterruptTarget(sqlite3* handle) : db(handle) {}
    std::mutex lock;
    sqlite3* db;
  };
  sqlite3* db_;
  std::shared_ptr<InterruptTarget> interrupt_;
  std::unordered_map<std::string, Cached, Hash, std::equal_to<>> cache_;
  int busy_timeout_ms_ = 0;
  bool touched_ = true;           // a PRAGMA was prepared or run since the session was last set up
  bool prepared_pragma_ = false;  // the statement being prepared holds a PRAGMA
  bool untouched_ = false;        // the last reset found the session as set up and skipped itself
};

// Creates a missing database file with mode 0600 before SQLite writes to it;
// SQLite gives the -wal and -shm files the mode of the database file. True when
// a regular file is now at the path (made here or found), false for a link to an
// existing file (a database the caller placed behind a link). A link with no
// file behind it is refused: SQLite would create its target wherever it points.
std::expected<bool, SqlError> create_private_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  const int err = errno;
  auto failed = [](std::string_view why) {
    return std::unexpected(SqlError(SqlErrorKind::Connection, kBackend,
                                    fmt::format("cannot create the database file: {}", why)));
  };
  if (err != EEXIST) return failed(std::strerror(err));
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) return failed(std::strerror(errno));
  if (!S_ISLNK(link.st_mode)) return true;
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return failed("a symbolic link with no file behind it is at the path");
  return false;
}

}  // namespace

std::expected<ConnectionPtr, SqlError> open_sqlite(const ConnectionUrl& url, const PoolOptions& options,
                                                   std::string_view memory_name) {
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const char* vfs = nullptr;
  std::string name;
  if (url.memory) {
    // The memdb VFS shares a database named "/..." among the connections of
    // this process, with normal locking; each pool gets its own name.
    name = std::string(memory_name);
    vfs = "memdb";
    flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  } else {
    name = url.path;
    switch (url.mode) {
      case SqliteMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
      case SqliteMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
      case SqliteMode::ReadWriteCreate: {
        flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        auto regular = create_private_file(name);
        if (!regular) return std::unexpected(std::move(regular.error()));
        // The file checked above must be the file opened: no link swapped in since.
        if (*regular) flags |= SQLITE_OPEN_NOFOLLOW;
        break;
      }
    }
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, vfs);
  if (rc != SQLITE_OK) {
    SqlError e(SqlErrorKind::Connection, kBackend,
               fmt::format("cannot open the database: {}", db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    e.with_native_code(rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  auto conn = std::make_unique<SqliteConnection>(db);
  conn->set_busy_timeout(static_cast<int>(std::min<std::int64_t>(options.sqlite_busy_timeout.count(), INT32_MAX)));
  std::string setup = "PRAGMA foreign_keys = ON;";
  if (!url.memory && url.mode != SqliteMode::ReadOnly) setup += "PRAGMA journal_mode = WAL;";
  // Switching a fresh file to WAL takes a lock that SQLite does not wait for through
  // the busy handler, so connections opening the same new file together retry here,
  // within the busy time-out.
  const auto deadline = std::chrono::steady_clock::now() + options.sqlite_busy_timeout;
  for (;;) {
    auto r = conn->execute_batch(setup);
    if (r) break;
    const auto primary = r.error().native_code() & 0xff;
    if ((primary == SQLITE_BUSY || primary == SQLITE_LOCKED) &&
        std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    SqlError e(SqlErrorKind::Connection, kBackend, "cannot set up the connection: " + r.error().message());
    return std::unexpected(std::move(e));
  }
  return ConnectionPtr(std::move(conn));
}

}  // namespace rudivir::sql::internal

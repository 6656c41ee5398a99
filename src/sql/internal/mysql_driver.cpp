// MariaDB / MySQL through libmariadb. Statements run as server-side prepared
// statements (parameters bound, one statement per call); statement batches
// use the text protocol with multi-statements switched on for that call only.
// Connections use utf8mb4, report matched rows for UPDATE (as PostgreSQL and
// SQLite do) and refuse LOAD DATA LOCAL.
#include <fcntl.h>
#include <errmsg.h>
#include <mysql.h>

#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "sql/internal/driver.h"
#include "sql/pool.h"

namespace rudivir::sql::internal {

namespace {

constexpr Backend kBackend = Backend::MySql;

// Errors the client library raised itself (its 2xxx range and its network errors), as
// opposed to the server's: they carry no SQLSTATE and say nothing about the statement.
bool is_client_error(unsigned code) {
  return (code >= 2000 && code < 3000) || code == CR_ERR_NET_READ || code == CR_ERR_NET_WRITE;
}

SqlErrorKind kind_for(unsigned code) {
  switch (code) {
    case 1062:  // ER_DUP_ENTRY
    case 1169:  // ER_DUP_UNIQUE
    case 1586:  // ER_DUP_ENTRY_WITH_KEY_NAME
      return SqlErrorKind::UniqueViolation;
    case 1216:
    case 1217:
    case 1451:
    case 1452: return SqlErrorKind::ForeignKey;
    case 1048:  // ER_BAD_NULL_ERROR
    case 1364:  // ER_NO_DEFAULT_FOR_FIELD
      return SqlErrorKind::NotNull;
    case 3819:  // MySQL ER_CHECK_CONSTRAINT_VIOLATED
    case 4025:  // MariaDB ER_CONSTRAINT_FAILED
      return SqlErrorKind::Check;
    case 1064:  // ER_PARSE_ERROR
    case 1149: return SqlErrorKind::Syntax;
    case 1205:  // lock wait timeout
    case 1969:  // MariaDB max_statement_time
    case 3024: return SqlErrorKind::Timeout;
    default: break;
  }
  if (is_client_error(code)) return SqlErrorKind::Connection;
  return SqlErrorKind::Other;
}

// Client errors that leave the connection unusable.
bool breaks_connection(unsigned code) {
  switch (code) {
    case 2002: case 2003: case 2006: case 2013: case 2014: case 2026: case 2055:
    case CR_ERR_NET_READ: case CR_ERR_NET_WRITE: return true;
    default: return false;
  }
}

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const noexcept { mysql_stmt_close(s); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

struct ResCloser {
  void operator()(MYSQL_RES* r) const noexcept { mysql_free_result(r); }
};
using ResPtr = std::unique_ptr<MYSQL_RES, ResCloser>;

// The number of ? placeholders in a statement, or nullopt when the count depends on
// something the text alone does not settle: a backslash in a quoted string (its meaning
// follows the session's SQL mode), a comment the server runs (/*! ... */, /*M! ... */)
// or an unterminated quote or comment.
std::optional<std::size_t> placeholder_count(std::string_view sql) noexcept {
  std::size_t n = 0;
  const std::size_t size = sql.size();
  auto skip_line = [&](std::size_t i) {
    while (i < size && sql[i] != '\n') ++i;
    return i;
  };
  for (std::size_t i = 0; i < size; ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      std::size_t j = i + 1;
      for (;; ++j) {
        if (j >= size) return std::nullopt;
        if (sql[j] == '\\' && c != '`') return std::nullopt;
        if (sql[j] == c) {
          if (j + 1 < size && sql[j + 1] == c) {
            ++j;
            continue;
          }
          break;
        }
      }
      i = j;
    } else if (c == '#') {
      i = skip_line(i);
    } else if (c == '-' && i + 1 < size && sql[i + 1] == '-' &&
               (i + 2 >= size || static_cast<unsigned char>(sql[i + 2]) <= ' ')) {
      i = skip_line(i);
    } else if (c == '/' && i + 1 < size && sql[i + 1] == '*') {
      if (i + 2 < size && (sql[i + 2] == '!' || (sql[i + 2] == 'M' && i + 3 < size && sql[i + 3] == '!')))
        return std::nullopt;
      const std::size_t end = sql.find("*/", i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 1;
    } else if (c == '?') {
      ++n;
    }
  }
  return n;
}

class MyConnection final : public Connection {
 public:
  MyConnection(MYSQL* m, std::function<std::expected<MYSQL*, SqlError>()> dial, std::string kept_names)
      : m_(m), thread_id_(mysql_thread_id(m)), dial_(std::move(dial)), kept_names_(std::move(kept_names)) {}

  // KILL QUERY from a connection of its own; the thread id names this session only
  // (the server never reuses one while the session lives).
  std::function<void()> canceller() override {
    return [dial = dial_, id = thread_id_] {
      auto killer = dial();
      if (!killer) return;
      const std::string kill = fmt::format("KILL QUERY {}", id);
      (void)mysql_real_query(*killer, kill.data(), kill.size());
      mysql_close(*killer);
    };
  }
  ~MyConnection() override {
    one_off_.reset();  // statements close before their connection
    cache_.clear();
    mysql_close(m_);
  }

  Backend backend() const noexcept override { return kBackend; }
  bool broken() const noexcept override { return broken_; }
  bool in_transaction() const noexcept override { return (m_->server_status & SERVER_STATUS_IN_TRANS) != 0; }
  bool ping() noexcept override {
    if (mysql_ping(m_) == 0) return true;
    broken_ = true;
    return false;
  }
  // The server forgets the session's variables, temporary tables, locks and prepared
  // statements. The statements kept here are closed after it: the library then knows
  // them gone and frees them without a packet each.
  bool reset_session() noexcept override {
    std::vector<StmtPtr> retired;
    if (one_off_) retired.push_back(std::move(one_off_));
    for (auto& [text, st] : cache_) retired.push_back(std::move(st));
    cache_.clear();
    if (mysql_reset_connection(m_) != 0) broken_ = true;
    retired.clear();
    return !broken_;
  }

  // MariaDB's reset gives the session back the character set and collation of the
  // handshake, which is what the set-up's SET NAMES chose when kept_names_ is set.
  bool reset_keeps(std::string_view statement) const noexcept override {
    if (kept_names_.empty() || statement.size() != kept_names_.size()) return false;
    for (std::size_t i = 0; i < statement.size(); ++i) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      if (lower(statement[i]) != lower(kept_names_[i])) return false;
    }
    return true;
  }

  std::expected<std::uint64_t, SqlError> execute(std::string_view sql, std::span<const SqlValue> params) override {
    auto st = run(sql, params);
    if (!st) return std::unexpected(std::move(st.error()));
    if (ResPtr meta{mysql_stmt_result_metadata(*st)}) {
      // Rows nobody asked for: drain them so the connection stays in step.
      if (mysql_stmt_store_result(*st) != 0) return std::unexpected(failed(*st, sql));
      mysql_stmt_free_result(*st);
      return 0;
    }
    auto n = mysql_stmt_affected_rows(*st);
    return n == static_cast<my_ulonglong>(-1) ? 0 : static_cast<std::uint64_t>(n);
  }

  std::expected<Rows, SqlError> query(std::string_view sql, std::span<const SqlValue> params) override {
    auto st_r = run(sql, params);
    if (!st_r) return std::unexpected(std::move(st_r.error()));
    MYSQL_STMT* st = *st_r;
    ResPtr meta{mysql_stmt_result_metadata(st)};
    if (!meta) return Rows(kBackend, {});
    my_bool update_max = 1;
    mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    if (mysql_stmt_store_result(st) != 0) return std::unexpected(failed(st, sql));

    const unsigned ncol = mysql_num_fields(meta.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    std::vector<std::string> names;
    names.reserve(ncol);
    for (unsigned c = 0; c < ncol; ++c) names.emplace_back(fields[c].name, fields[c].name_length);

    enum class Read : std::uint8_t { Int, Double, Text, Blob };
    struct Column {
      Read read;
      bool is_unsigned;
      std::int64_t i = 0;
      double d = 0;
      std::vector<char> buf;
      unsigned long length = 0;
      my_bool is_null = 0;
      my_bool error = 0;
    };
    std::vector<Column> cols(ncol);
    std::vector<MYSQL_BIND> binds(ncol);
    std::memset(binds.data(), 0, sizeof(MYSQL_BIND) * ncol);
    for (unsigned c = 0; c < ncol; ++c) {
      const MYSQL_FIELD& f = fields[c];
      Column& col = cols[c];
      MYSQL_BIND& b = binds[c];
      col.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
      const bool binary = f.charsetnr == 63;
      switch (f.type) {
        case MYSQL_TYPE_TINY: case MYSQL_TYPE_SHORT: case MYSQL_TYPE_LONG: case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONGLONG: case MYSQL_TYPE_YEAR:
          col.read = Read::Int;
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &col.i;
          b.is_unsigned = col.is_unsigned;
          break;
        case MYSQL_TYPE_FLOAT: case MYSQL_TYPE_DOUBLE:
          col.read = Read::Double;
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &col.d;
          break;
        case MYSQL_TYPE_BIT:
          col.read = Read::Blob;
          break;
        case MYSQL_TYPE_TINY_BLOB: case MYSQL_TYPE_MEDIUM_BLOB: case MYSQL_TYPE_LONG_BLOB: case MYSQL_TYPE_BLOB:
        case MYSQL_TYPE_STRING: case MYSQL_TYPE_VAR_STRING: case MYSQL_TYPE_VARCHAR:
          col.read = binary ? Read::Blob : Read::Text;
          break;
        default:  // decimals, dates and times, JSON: their text form
          col.read = Read::Text;
          break;
      }
      if (col.read == Read::Text || col.read == Read::Blob) {
        col.buf.resize(std::max<unsigned long>(f.max_length, 64) + 1);
        b.buffer_type = col.read == Read::Blob ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
        b.buffer = col.buf.data();
        b.buffer_length = col.buf.size();
      }
      b.length = &col.length;
      b.is_null = &col.is_null;
      b.error = &col.error;
    }
    if (mysql_stmt_bind_result(st, binds.data()) != 0) return std::unexpected(failed(st, sql));

    Rows rows(kBackend, std::move(names));
    rows.reserve_rows(static_cast<std::size_t>(mysql_stmt_num_rows(st)));
    for (;;) {
      int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return std::unexpected(failed(st, sql));
      for (unsigned c = 0; c < ncol; ++c) {
        Column& col = cols[c];
        if (col.is_null) {
          rows.push();
          continue;
        }
        switch (col.read) {
          case Read::Int:
            if (col.is_unsigned && static_cast<std::uint64_t>(col.i) >
                                       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
              rows.push(std::to_string(static_cast<std::uint64_t>(col.i)));
            else
              rows.push(col.i);
            break;
          case Read::Double: rows.push(col.d); break;
          case Read::Text:
          case Read::Blob: {
            if (col.length > col.buf.size()) {
              // Longer than the first guess: fetch this column again in full.
              std::vector<char> full(col.length);
              MYSQL_BIND again = binds[c];
              again.buffer = full.data();
              again.buffer_length = full.size();
              if (mysql_stmt_fetch_column(st, &again, c, 0) != 0) return std::unexpected(failed(st, sql));
              push_bytes(rows, col.read == Read::Blob, full.data(), col.length);
            } else {
              push_bytes(rows, col.read == Read::Blob, col.buf.data(), col.length);
            }
            break;
          }
        }
      }
    }
    // The statement itself closes with the next one, or without a packet of its own
    // when a session reset comes first (the server drops it then).
    mysql_stmt_free_result(st);
    return rows;
  }

  std::expected<void, SqlError> execute_batch(std::string_view sql) override {
    const bool multi = sql.find(';') != std::string_view::npos;
    if (multi && mysql_set_server_option(m_, MYSQL_OPTION_MULTI_STATEMENTS_ON) != 0) return std::unexpected(conn_error(sql));
    auto result = run_batch(sql);
    if (multi && !broken_) mysql_set_server_option(m_, MYSQL_OPTION_MULTI_STATEMENTS_OFF);
    return result;
  }

 private:
  std::expected<void, SqlError> run_batch(std::string_view sql) {
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return std::unexpected(conn_error(sql));
    for (;;) {
      ResPtr res{mysql_store_result(m_)};
      if (!res && mysql_field_count(m_) != 0) return std::unexpected(conn_error(sql));
      int status = mysql_next_result(m_);
      if (status == -1) return {};
      if (status > 0) return std::unexpected(conn_error(sql));
    }
  }

  static void push_bytes(Rows& rows, bool blob, const char* p, unsigned long n) {
    if (blob) rows.push(SqlValue(Blob(reinterpret_cast<const std::uint8_t*>(p),
                                      reinterpret_cast<const std::uint8_t*>(p) + n)));
    else rows.push(std::string(p, n));
  }

  // Statements without a result set are cached per connection by their text,
  // which saves the prepare round trip on reuse; a statement that failed
  // leaves the cache, and the cache is emptied when it grows past its bound.
  // Statements with a result set are prepared afresh each time: the client
  // library would keep their column metadata from the first prepare across a
  // schema change.
  std::expected<MYSQL_STMT*, SqlError> prepared(std::string_view sql) {
    one_off_.reset();
    if (auto it = cache_.find(sql); it != cache_.end()) return it->second.get();
    StmtPtr st{mysql_stmt_init(m_)};
    if (!st) return std::unexpected(conn_error(sql));
    if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) return std::unexpected(stmt_error(st.get(), sql));
    MYSQL_STMT* raw = st.get();
    if (mysql_stmt_field_count(raw) != 0) {
      one_off_ = std::move(st);
      return raw;
    }
    if (cache_.size() >= kCacheSize) cache_.clear();
    cache_.emplace(std::string(sql), std::move(st));
    return raw;
  }

  // The error of a cached statement, which leaves the cache.
  SqlError failed(MYSQL_STMT* st, std::string_view sql) {
    SqlError e = stmt_error(st, sql);
    if (auto it = cache_.find(sql); it != cache_.end()) cache_.erase(it);
    return e;
  }

  static SqlError count_error(unsigned long expected, std::size_t given) {
    return SqlError(SqlErrorKind::Usage, kBackend,
                    fmt::format("the statement takes {} parameters, {} given", expected, given));
  }

  std::expected<MYSQL_STMT*, SqlError> run(std::string_view sql, std::span<const SqlValue> params) {
    std::vector<MYSQL_BIND> binds(params.size());
    if (!binds.empty()) std::memset(binds.data(), 0, sizeof(MYSQL_BIND) * binds.size());
    std::vector<unsigned long> lengths(params.size());
    std::vector<signed char> bools(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      const SqlValue& v = params[i];
      MYSQL_BIND& b = binds[i];
      switch (v.type()) {
        case SqlType::Null: b.buffer_type = MYSQL_TYPE_NULL; break;
        case SqlType::Bool:
          bools[i] = *v.if_bool() ? 1 : 0;
          b.buffer_type = MYSQL_TYPE_TINY;
          b.buffer = &bools[i];
          break;
        case SqlType::Int:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = const_cast<std::int64_t*>(v.if_int());
          break;
        case SqlType::Double:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = const_cast<double*>(v.if_double());
          break;
        case SqlType::Text: {
          const auto& t = *v.if_text();
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = const_cast<char*>(t.data());
          lengths[i] = t.size();
          b.buffer_length = t.size();
          b.length = &lengths[i];
          break;
        }
        case SqlType::Blob: {
          const auto& bl = *v.if_blob();
          b.buffer_type = MYSQL_TYPE_BLOB;
          // A null buffer would send NULL instead of an empty blob.
          static std::uint8_t empty = 0;
          b.buffer = bl.empty() ? &empty : const_cast<std::uint8_t*>(bl.data());
          lengths[i] = bl.size();
          b.buffer_length = bl.size();
          b.length = &lengths[i];
          break;
        }
      }
    }
    // A statement not in the cache whose placeholders are counted for sure, and match,
    // is prepared and executed in one round trip. Unsure counts take the two steps, so
    // the server never runs a statement with parameters it reads differently.
    if (!cache_.contains(sql)) {
      if (auto count = placeholder_count(sql); count && *count == params.size()) return run_direct(sql, binds);
    }
    auto prep = prepared(sql);
    if (!prep) return std::unexpected(std::move(prep.error()));
    MYSQL_STMT* st = *prep;
    const unsigned long expected = mysql_stmt_param_count(st);
    if (expected != params.size()) return std::unexpected(count_error(expected, params.size()));
    if (!binds.empty() && mysql_stmt_bind_param(st, binds.data()) != 0) return std::unexpected(failed(st, sql));
    if (mysql_stmt_execute(st) != 0) return std::unexpected(failed(st, sql));
    return st;
  }

  std::expected<MYSQL_STMT*, SqlError> run_direct(std::string_view sql, std::vector<MYSQL_BIND>& binds) {
    one_off_.reset();
    StmtPtr st{mysql_stmt_init(m_)};
    if (!st) return std::unexpected(conn_error(sql));
    unsigned int count = static_cast<unsigned int>(binds.size());
    if (mysql_stmt_attr_set(st.get(), STMT_ATTR_PREBIND_PARAMS, &count) != 0 ||
        (!binds.empty() && mysql_stmt_bind_param(st.get(), binds.data()) != 0))
      return std::unexpected(stmt_error(st.get(), sql));
    if (mariadb_stmt_execute_direct(st.get(), sql.data(), sql.size()) != 0) {
      if (mysql_stmt_errno(st.get()) == CR_INVALID_PARAMETER_NO)
        return std::unexpected(count_error(mysql_stmt_param_count(st.get()), binds.size()));
      return std::unexpected(stmt_error(st.get(), sql));
    }
    MYSQL_STMT* raw = st.get();
    if (mysql_stmt_field_count(raw) != 0) {
      one_off_ = std::move(st);
    } else {
      if (cache_.size() >= kCacheSize) cache_.clear();
      cache_.emplace(std::string(sql), std::move(st));
    }
    return raw;
  }

  SqlError make(unsigned code, const char* message, const char* sqlstate, std::string_view sql) {
    if (breaks_connection(code)) broken_ = true;
    SqlErrorKind kind = kind_for(code);
    if (is_client_error(code)) {
      SqlError e(kind, kBackend, message);
      e.with_native_code(code);
      return e;
    }
    std::optional<std::string> state;
    if (sqlstate && *sqlstate && std::strcmp(sqlstate, "00000") != 0) state = sqlstate;
    SqlError e = SqlError::from_server(kind, kBackend, message, std::move(state));
    e.with_native_code(code).with_query(sql);
    return e;
  }

  SqlError stmt_error(MYSQL_STMT* st, std::string_view sql) {
    return make(mysql_stmt_errno(st), mysql_stmt_error(st), mysql_stmt_sqlstate(st), sql);
  }
  SqlError conn_error(std::string_view sql) {
    return make(mysql_errno(m_), mysql_error(m_), mysql_sqlstate(m_), sql);
  }

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view v) const noexcept { return std::hash<std::string_view>{}(v); }
  };
  static constexpr std::size_t kCacheSize = 128;

  MYSQL* m_;
  unsigned long thread_id_;
  std::function<std::expected<MYSQL*, SqlError>()> dial_;
  bool broken_ = false;
  std::string kept_names_;  // "SET NAMES <charset>" when a reset keeps what it sets
  std::unordered_map<std::string, StmtPtr, Hash, std::equal_to<>> cache_;
  StmtPtr one_off_;  // the last statement with a result set
};

// "SET NAMES <charset>" when a session reset on this server restores exactly what that
// statement sets: a MariaDB server (its reset goes back to the handshake's character
// set) whose handshake collation is the one SET NAMES picks for the charset. Empty
// otherwise, and for a charset name that is not a plain word.
std::string names_kept_by_reset(MYSQL* m, const std::string& charset) {
  if (!mariadb_connection(m) || charset.empty()) return {};
  for (char c : charset) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return {};
  }
  const std::string probe =
      fmt::format("SELECT @@collation_connection = COLLATION(CONVERT('' USING {}))", charset);
  if (mysql_real_query(m, probe.data(), probe.size()) != 0) return {};
  ResPtr res{mysql_store_result(m)};
  if (!res) return {};
  MYSQL_ROW row = mysql_fetch_row(res.get());
  if (!row || !row[0] || std::string_view(row[0]) != "1") return {};
  return "SET NAMES " + charset;
}

}  // namespace

std::expected<ConnectionPtr, SqlError> open_mysql(const ConnectionUrl& url, const PoolOptions& options) {
  init_library();
  std::optional<std::string> socket;
  unsigned timeout = static_cast<unsigned>(std::max<std::int64_t>(1, (options.connect_timeout.count() + 999) / 1000));
  std::optional<std::string> ssl_mode, ssl_ca, ssl_cert, ssl_key;
  std::string charset = "utf8mb4";
  for (const auto& [k, v] : url.options) {
    if (k == "socket") {
      socket = v;
    } else if (k == "connect_timeout") {
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), timeout);
      if (ec != std::errc() || end != v.data() + v.size() || timeout == 0)
        return std::unexpected(SqlError(SqlErrorKind::Config, kBackend, "invalid database URL: invalid connect_timeout"));
    } else if (k == "ssl-mode" || k == "ssl_mode" || k == "sslmode") {
      std::string m;
      for (char ch : v) m += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
      if (m == "verify-ca") m = "verify_ca";
      if (m == "verify-identity" || m == "verify-full") m = "verify_identity";
      if (m != "disabled" && m != "preferred" && m != "required" && m != "verify_ca" && m != "verify_identity")
        return std::unexpected(SqlError(SqlErrorKind::Config, kBackend,
                                        "invalid database URL: ssl-mode must be disabled, preferred, required, "
                                        "verify_ca or verify_identity"));
      ssl_mode = m;
    } else if (k == "ssl-ca" || k == "sslca") {
      ssl_ca = v;
    } else if (k == "ssl-cert" || k == "sslcert") {
      ssl_cert = v;
    } else if (k == "ssl-key" || k == "sslkey") {
      ssl_key = v;
    } else if (k == "charset") {
      charset = v;
    } else {
      return std::unexpected(SqlError(SqlErrorKind::Config, kBackend,
                                      fmt::format("invalid database URL: unsupported MySQL option `{}`", k)));
    }
  }

  // Dials the server with these settings; kept by the connection so that a canceller
  // can reach the server on a connection of its own.
  auto dial = [url, socket, timeout, ssl_mode, ssl_ca, ssl_cert, ssl_key,
               charset]() -> std::expected<MYSQL*, SqlError> {
    MYSQL* m = mysql_init(nullptr);
    if (!m) return std::unexpected(SqlError(SqlErrorKind::Connection, kBackend, "out of memory while connecting"));
    mysql_options(m, MYSQL_SET_CHARSET_NAME, charset.c_str());
    unsigned connect_timeout = timeout;
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    unsigned local_infile = 0;
    mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
    // TLS modes onto Connector/C: disabled sets nothing (no TLS); preferred sets only
    // the certificate files given; required enforces TLS without checking the server
    // certificate; verify_ca and verify_identity both enforce TLS and verify the server
    // certificate, which Connector/C does together with the host name (so verify_ca is
    // as strict as verify_identity).
    const bool tls = !ssl_mode || *ssl_mode != "disabled";
    if (tls) {
      if (ssl_ca) mysql_options(m, MYSQL_OPT_SSL_CA, ssl_ca->c_str());
      if (ssl_cert) mysql_options(m, MYSQL_OPT_SSL_CERT, ssl_cert->c_str());
      if (ssl_key) mysql_options(m, MYSQL_OPT_SSL_KEY, ssl_key->c_str());
    }
    if (ssl_mode && *ssl_mode != "disabled" && *ssl_mode != "preferred") {
      my_bool on = 1;
      mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
      if (*ssl_mode != "required") mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
    }
    const char* host = url.host.empty() ? nullptr : url.host.c_str();
    const char* user = url.user.empty() ? nullptr : url.user.c_str();
    const char* db = url.database.empty() ? nullptr : url.database.c_str();
    if (!mysql_real_connect(m, host, user, url.password ? url.password->c_str() : nullptr, db, url.port.value_or(0),
                            socket ? socket->c_str() : nullptr, CLIENT_FOUND_ROWS | CLIENT_MULTI_RESULTS)) {
      SqlError e(SqlErrorKind::Connection, kBackend, mysql_error(m));
      e.with_native_code(mysql_errno(m));
      mysql_close(m);
      return std::unexpected(std::move(e));
    }
    // Close-on-exec whatever the connector chose: a child process must not get the socket.
    if (const int fd = static_cast<int>(mysql_get_socket(m)); fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return m;
  };
  auto m = dial();
  if (!m) return std::unexpected(std::move(m.error()));
  std::string kept_names = names_kept_by_reset(*m, charset);
  return ConnectionPtr(std::make_unique<MyConnection>(*m, std::move(dial), std::move(kept_names)));
}

}  // namespace rudivir::sql::internal

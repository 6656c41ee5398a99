// PostgreSQL through libpq. Statements go through PQexecParams (the extended
// protocol: one statement per call, parameters sent apart from the text), or right
// behind the session reset in pipeline mode; statement batches through PQexec. Parameters travel as text with their
// type named (int8, float8, bool), blobs as binary bytea; results come as text
// and are converted by column type.
#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "crypto/hex.h"
#include "sql/internal/driver.h"
#include "sql/pool.h"

namespace rudivir::sql::internal {

namespace {

constexpr Backend kBackend = Backend::Postgres;

// Type OIDs from the server's catalogue (stable across versions).
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701;

struct ResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

std::optional<std::string> field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  if (!v) return std::nullopt;
  return std::string(v);
}

// libpq's own messages may span lines (one per address tried, hints): keep one.
std::string trim_line(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (auto& ch : s)
    if (ch == '\n' || ch == '\t') ch = ' ';
  return s;
}

void ignore_notice(void*, const char*) {}

class PgConnection final : public Connection {
 public:
  explicit PgConnection(PGconn* conn) : conn_(conn) { PQsetNoticeProcessor(conn_, ignore_notice, nullptr); }
  ~PgConnection() override { PQfinish(conn_); }

  // PQcancel works on its own copy of the address and key, so the callable stays valid
  // after the connection has closed.
  std::function<void()> canceller() override {
    std::shared_ptr<PGcancel> cancel(PQgetCancel(conn_), [](PGcancel* c) {
      if (c) PQfreeCancel(c);
    });
    return [cancel = std::move(cancel)] {
      if (!cancel) return;
      char err[256];
      (void)PQcancel(cancel.get(), err, sizeof err);
    };
  }

  Backend backend() const noexcept override { return kBackend; }
  bool broken() const noexcept override { return failed_reset_ || PQstatus(conn_) != CONNECTION_OK; }
  bool in_transaction() const noexcept override {
    // While a started query runs the status is unknown: taken as inside, so a release
    // rolls back (a harmless warning outside a transaction).
    if (query_pending_) return true;
    auto s = PQtransactionStatus(conn_);
    return s == PQTRANS_INTRANS || s == PQTRANS_INERROR;
  }
  bool ping() noexcept override {
    drain();
    if (broken()) return false;
    ResultPtr r(PQexec(conn_, ""));
    return r && PQresultStatus(r.get()) == PGRES_EMPTY_QUERY && !broken();
  }
  bool transaction_failed() const noexcept override { return PQtransactionStatus(conn_) == PQTRANS_INERROR; }
  bool reset_session() noexcept override {
    if (!start_reset()) return false;
    drain();
    return !broken();
  }

  // Settings, role, temporary tables, LISTEN, advisory locks, cached plans. The command
  // is queued here in pipeline mode, and goes out with the next statement, in one round
  // trip: the server runs that statement only when the reset succeeded. Until then the
  // server sees nothing, so the idle connection is idle there too.
  bool start_reset() noexcept override {
    drain();
    if (PQenterPipelineMode(conn_) != 1) {
      reset_pending_ = PQsendQuery(conn_, "DISCARD ALL") == 1;
      return reset_pending_ && !broken();
    }
    pipelined_ = true;
    reset_pending_ = PQsendQueryParams(conn_, "DISCARD ALL", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    return reset_pending_ && !broken();
  }
  bool reset_pending() const noexcept override { return reset_pending_; }
  bool finish_reset() noexcept override {
    if (!reset_pending_) return !broken();
    // A queued reset is left to the next statement; what has come in meanwhile still
    // shows a session the server has ended, so the pool replaces it unseen.
    if (pipelined_) return !closed_by_server();
    reset_pending_ = false;
    bool ok = true;
    while (ResultPtr r{PQgetResult(conn_)}) {
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) ok = false;
    }
    return ok && !broken();
  }

  std::expected<std::uint64_t, SqlError> execute(std::string_view sql, std::span<const SqlValue> params) override {
    auto r = run(sql, params);
    if (!r) return std::unexpected(std::move(r.error()));
    return affected(r->get());
  }

  std::expected<Rows, SqlError> query(std::string_view sql, std::span<const SqlValue> params) override {
    auto r = run(sql, params);
    if (!r) return std::unexpected(std::move(r.error()));
    return read_rows(r->get());
  }

  std::expected<void, SqlError> start_query(std::string_view sql, std::span<const SqlValue> params) override {
    drain();
    Bound b;
    if (auto ok = bind(sql, params, b); !ok) return ok;
    if (PQsendQueryParams(conn_, b.text.c_str(), static_cast<int>(params.size()), b.types.data(), b.values.data(),
                          b.lengths.data(), b.formats.data(), 0) != 1) {
      return std::unexpected(SqlError(broken() ? SqlErrorKind::Connection : SqlErrorKind::Other, kBackend,
                                      trim_line(PQerrorMessage(conn_))));
    }
    started_sql_ = std::move(b.text);
    query_pending_ = true;
    return {};
  }

  std::expected<Rows, SqlError> finish_query(Rows spent) override {
    if (!query_pending_) return std::unexpected(SqlError(SqlErrorKind::Usage, kBackend, "no query was started"));
    query_pending_ = false;
    ResultPtr r(PQgetResult(conn_));
    // One statement gives one result; the null that ends the sequence follows.
    while (ResultPtr extra{PQgetResult(conn_)}) {
    }
    if (auto e = check(r.get(), started_sql_); !e) return std::unexpected(std::move(e.error()));
    return read_rows(r.get(), std::move(spent));
  }

  std::expected<void, SqlError> execute_batch(std::string_view sql) override {
    drain();
    std::string text(sql);
    ResultPtr r(PQexec(conn_, text.c_str()));
    // PQexec keeps only the last result; an error stops the batch there.
    if (auto e = check(r.get(), sql); !e) return std::unexpected(std::move(e.error()));
    return {};
  }

 private:
  // Reads what the server sent while nothing was asked (with no wait): the notice that
  // it ended the session and then the end of the connection, say.
  bool closed_by_server() noexcept {
    for (;;) {
      pollfd ready{PQsocket(conn_), POLLIN, 0};
      const int n = ::poll(&ready, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return broken();
      if (PQconsumeInput(conn_) != 1 || broken()) return true;
    }
  }

  // Reads and drops what a started query or reset left unread, and ends the pipeline a
  // reset opened.
  void drain() noexcept {
    if (pipelined_) {
      if (PQpipelineSync(conn_) == 1) {
        if (reset_pending_) (void)read_pipelined_reset();
        end_pipeline();
      } else {
        failed_reset_ = true;
      }
      pipelined_ = false;
      reset_pending_ = false;
    }
    if (!query_pending_ && !reset_pending_) return;
    query_pending_ = reset_pending_ = false;
    while (ResultPtr r{PQgetResult(conn_)}) {
    }
  }

  // The answer to the reset sent in pipeline mode (and the end of its results); a failed
  // reset leaves the connection unfit to lend.
  bool read_pipelined_reset() noexcept {
    reset_pending_ = false;
    ResultPtr r(PQgetResult(conn_));
    const bool ok = r && PQresultStatus(r.get()) == PGRES_COMMAND_OK;
    if (r) {
      while (ResultPtr rest{PQgetResult(conn_)}) {
      }
    }
    if (!ok) failed_reset_ = true;
    return ok;
  }

  // Reads up to the end of the pipeline and leaves pipeline mode.
  void end_pipeline() noexcept {
    for (int empty = 0; empty < 2 && PQstatus(conn_) == CONNECTION_OK;) {
      ResultPtr r(PQgetResult(conn_));
      if (!r) {
        ++empty;
        continue;
      }
      empty = 0;
      if (PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) break;
    }
    if (PQexitPipelineMode(conn_) != 1) failed_reset_ = true;
  }

  SqlError reset_failure() const {
    return SqlError(SqlErrorKind::Connection, kBackend,
                    PQstatus(conn_) != CONNECTION_OK ? trim_line(PQerrorMessage(conn_))
                                                     : "the session could not be reset; the statement did not run");
  }

  // A statement's text and its parameters as libpq takes them.
  struct Bound {
    std::vector<Oid> types;
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    std::vector<std::string> scratch;
    std::string text;  // NUL-terminated copy of the statement
  };

  std::expected<ResultPtr, SqlError> run(std::string_view sql, std::span<const SqlValue> params) {
    if (pipelined_) return run_behind_reset(sql, params);
    drain();
    Bound b;
    if (auto ok = bind(sql, params, b); !ok) return std::unexpected(std::move(ok.error()));
    ResultPtr r(PQexecParams(conn_, b.text.c_str(), static_cast<int>(params.size()), b.types.data(), b.values.data(),
                             b.lengths.data(), b.formats.data(), 0));
    if (auto e = check(r.get(), sql); !e) return std::unexpected(std::move(e.error()));
    return r;
  }

  // The statement sent in the pipeline the reset opened, then the end of the pipeline:
  // one round trip for both. The server runs it only when the reset succeeded.
  std::expected<ResultPtr, SqlError> run_behind_reset(std::string_view sql, std::span<const SqlValue> params) {
    Bound b;
    if (auto ok = bind(sql, params, b); !ok) {
      drain();
      return std::unexpected(std::move(ok.error()));
    }
    pipelined_ = false;
    const bool sent = PQsendQueryParams(conn_, b.text.c_str(), static_cast<int>(params.size()), b.types.data(),
                                        b.values.data(), b.lengths.data(), b.formats.data(), 0) == 1 &&
                      PQpipelineSync(conn_) == 1;
    if (!sent) {
      failed_reset_ = true;
      return std::unexpected(SqlError(SqlErrorKind::Connection, kBackend, trim_line(PQerrorMessage(conn_))));
    }
    const bool reset = !reset_pending_ || read_pipelined_reset();
    ResultPtr r(PQgetResult(conn_));
    if (r) {
      while (ResultPtr rest{PQgetResult(conn_)}) {
      }
    }
    end_pipeline();
    if (!reset) return std::unexpected(reset_failure());
    if (auto e = check(r.get(), sql); !e) return std::unexpected(std::move(e.error()));
    return r;
  }

  std::expected<void, SqlError> bind(std::string_view sql, std::span<const SqlValue> params, Bound& b) {
    if (params.size() > 65535)
      return std::unexpected(SqlError(SqlErrorKind::Usage, kBackend, "at most 65535 parameters per statement"));
    const int n = static_cast<int>(params.size());
    b.types.assign(params.size(), 0);
    b.values.assign(params.size(), nullptr);
    b.lengths.assign(params.size(), 0);
    b.formats.assign(params.size(), 0);
    b.scratch.resize(params.size());
    auto& types = b.types;
    auto& values = b.values;
    auto& lengths = b.lengths;
    auto& formats = b.formats;
    auto& scratch = b.scratch;
    for (int i = 0; i < n; ++i) {
      const SqlValue& v = params[static_cast<std::size_t>(i)];
      auto& text = scratch[static_cast<std::size_t>(i)];
      switch (v.type()) {
        case SqlType::Null:
          switch (v.null_type()) {
            case SqlType::Bool: types[i] = kBool; break;
            case SqlType::Int: types[i] = kInt8; break;
            case SqlType::Double: types[i] = kFloat8; break;
            case SqlType::Blob: types[i] = kBytea; break;
            default: break;  // the server infers it, as for text
          }
          break;
        case SqlType::Bool:
          types[i] = kBool;
          values[i] = *v.if_bool() ? "t" : "f";
          break;
        case SqlType::Int:
          types[i] = kInt8;
          text = std::to_string(*v.if_int());
          values[i] = text.c_str();
          break;
        case SqlType::Double: {
          types[i] = kFloat8;
          double d = *v.if_double();
          if (std::isnan(d)) text = "NaN";
          else if (std::isinf(d)) text = d > 0 ? "Infinity" : "-Infinity";
          else {
            char buf[32];
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
            text.assign(buf, end);
          }
          values[i] = text.c_str();
          break;
        }
        case SqlType::Text: {
          // Unknown type: the server infers it from the context, as for a literal.
          const auto& t = *v.if_text();
          if (t.find('\0') != std::string::npos)
            return std::unexpected(SqlError(SqlErrorKind::Usage, kBackend,
                                            "PostgreSQL text cannot hold a NUL byte; bind it as a blob"));
          values[i] = t.c_str();
          break;
        }
        case SqlType::Blob: {
          const auto& b = *v.if_blob();
          types[i] = kBytea;
          formats[i] = 1;
          values[i] = b.empty() ? "" : reinterpret_cast<const char*>(b.data());
          lengths[i] = static_cast<int>(b.size());
          break;
        }
      }
    }
    b.text.assign(sql);
    return {};
  }

  std::expected<void, SqlError> check(const PGresult* r, std::string_view sql) const {
    if (!r)
      return std::unexpected(SqlError(broken() ? SqlErrorKind::Connection : SqlErrorKind::Other, kBackend,
                                      trim_line(PQerrorMessage(conn_))));
    switch (PQresultStatus(r)) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY: return {};
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        return std::unexpected(SqlError(SqlErrorKind::Usage, kBackend, "COPY is not supported"));
      default: break;
    }
    auto sqlstate = field(r, PG_DIAG_SQLSTATE);
    auto primary = field(r, PG_DIAG_MESSAGE_PRIMARY);
    if (!sqlstate || !primary) {
      // No server fields: the connection failed underneath the statement.
      return std::unexpected(SqlError(broken() ? SqlErrorKind::Connection : SqlErrorKind::Other, kBackend,
                                      trim_line(PQresultErrorMessage(r))));
    }
    SqlError e = SqlError::from_server(kind_from_sqlstate(*sqlstate), kBackend, std::move(*primary), sqlstate);
    e.with_detail(field(r, PG_DIAG_MESSAGE_DETAIL))
        .with_hint(field(r, PG_DIAG_MESSAGE_HINT))
        .with_where(field(r, PG_DIAG_CONTEXT))
        .with_constraint(field(r, PG_DIAG_CONSTRAINT_NAME))
        .with_table(field(r, PG_DIAG_TABLE_NAME))
        .with_query(sql);
    return std::unexpected(std::move(e));
  }

  static std::uint64_t affected(const PGresult* r) {
    const char* tuples = PQcmdTuples(const_cast<PGresult*>(r));
    std::uint64_t n = 0;
    if (tuples && *tuples) std::from_chars(tuples, tuples + std::strlen(tuples), n);
    return n;
  }

  std::expected<Rows, SqlError> read_rows(const PGresult* r, Rows spent = {}) const {
    const int ncol = PQnfields(r), nrow = PQntuples(r);
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(ncol));
    std::vector<Oid> types(static_cast<std::size_t>(ncol));
    for (int c = 0; c < ncol; ++c) {
      names.emplace_back(PQfname(r, c));
      types[c] = PQftype(r, c);
    }
    Rows rows(kBackend, std::move(names));
    rows.reuse_storage(std::move(spent));
    rows.reserve_rows(static_cast<std::size_t>(nrow));
    for (int i = 0; i < nrow; ++i) {
      for (int c = 0; c < ncol; ++c) {
        if (PQgetisnull(r, i, c)) {
          rows.push();
          continue;
        }
        std::string_view text(PQgetvalue(r, i, c), static_cast<std::size_t>(PQgetlength(r, i, c)));
        auto cell = convert(types[c], text);
        if (!cell) {
          return std::unexpected(SqlError(SqlErrorKind::Decode, kBackend,
                                          fmt::format("column `{}`: cannot read the server's value", PQfname(r, c))));
        }
        rows.push(std::move(*cell));
      }
    }
    return rows;
  }

  static std::optional<SqlValue> convert(Oid type, std::string_view text) {
    switch (type) {
      case kBool: return SqlValue(text == "t");
      case kInt2:
      case kInt4:
      case kInt8:
      case kOid: {
        std::int64_t v = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return SqlValue(v);
      }
      case kFloat4:
      case kFloat8: {
        if (text == "NaN") return SqlValue(std::nan(""));
        if (text == "Infinity") return SqlValue(HUGE_VAL);
        if (text == "-Infinity") return SqlValue(-HUGE_VAL);
        double v = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return SqlValue(v);
      }
      case kBytea: {
        // Hex output format: \x followed by two digits per byte.
        if (!text.starts_with("\\x")) return std::nullopt;
        auto out = crypto::hex_decode(text.substr(2));
        if (!out) return std::nullopt;
        return SqlValue(std::move(*out));
      }
      default: return SqlValue(std::string(text));
    }
  }

  PGconn* conn_;
  bool reset_pending_ = false;  // DISCARD ALL sent, its answer not yet read
  bool pipelined_ = false;      // in the pipeline the reset opened, which is still to be ended
  bool failed_reset_ = false;   // the reset failed or its pipeline broke: never lend it again
  bool query_pending_ = false;  // start_query sent a statement whose rows are unread
  std::string started_sql_;     // its text, for the error
};

}  // namespace

std::expected<ConnectionPtr, SqlError> open_postgres(const ConnectionUrl& url, const PoolOptions& options) {
  std::vector<std::pair<std::string, std::string>> params;
  if (!url.host.empty()) params.emplace_back("host", url.host);
  if (url.port) params.emplace_back("port", std::to_string(*url.port));
  if (!url.user.empty()) params.emplace_back("user", url.user);
  if (url.password) params.emplace_back("password", *url.password);
  if (!url.database.empty()) params.emplace_back("dbname", url.database);
  bool has_timeout = false;
  for (const auto& [k, v] : url.options) {
    if (k == "client_encoding")
      return std::unexpected(SqlError(SqlErrorKind::Config, kBackend,
                                      "invalid database URL: client_encoding is always UTF8"));
    if (k == "connect_timeout") has_timeout = true;
    params.emplace_back(k, v);
  }
  if (!has_timeout) {
    auto secs = std::max<std::int64_t>(1, (options.connect_timeout.count() + 999) / 1000);
    params.emplace_back("connect_timeout", std::to_string(secs));
  }
  params.emplace_back("client_encoding", "UTF8");
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
  if (!conn)
    return std::unexpected(SqlError(SqlErrorKind::Connection, kBackend, "out of memory while connecting"));
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = trim_line(PQerrorMessage(conn));
    PQfinish(conn);
    return std::unexpected(SqlError(SqlErrorKind::Connection, kBackend, std::move(message)));
  }
  return ConnectionPtr(std::make_unique<PgConnection>(conn));
}

}  // namespace rudivir::sql::internal

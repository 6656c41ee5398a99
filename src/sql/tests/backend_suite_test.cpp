// One suite, run against SQLite (a file in a temporary directory), the
// PostgreSQL and the MariaDB of the services script, so the drivers cannot
// drift apart. A server suite skips without its URL variable, except under
// CI=true, where that is a failure.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sql/pool.h"

namespace rudivir::sql {
namespace {

// One backend to run the suite on. With env set, the URL comes from that environment variable;
// name ends up in the test names and in skip and failure output.
struct Target {
  const char* name;
  Backend backend;
  const char* env;  // nullptr: SQLite file
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; without
// it the struct would be dumped as raw bytes.
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

const Target kTargets[] = {
    {"Sqlite", Backend::Sqlite, nullptr},
    {"Postgres", Backend::Postgres, "RUDIVIR_TEST_POSTGRES_URL"},
    {"MariaDb", Backend::MySql, "RUDIVIR_TEST_MYSQL_URL"},
};

// Column type names spelled for one backend, so that the tests can share a single CREATE TABLE
// format string.
struct Types {
  const char* boolean;
  const char* integer;
  const char* real;
  const char* text;
  const char* blob;
};

Types types_for(Backend b) {
  switch (b) {
    // The test table keeps bools in an INTEGER column here, so reading them back relies on
    // get_bool accepting the integers 0 and 1.
    case Backend::Sqlite: return {"INTEGER", "INTEGER", "REAL", "TEXT", "BLOB"};
    // BIGINT rather than INTEGER, because the round trip stores both limits of a 64-bit integer.
    case Backend::Postgres: return {"BOOLEAN", "BIGINT", "DOUBLE PRECISION", "TEXT", "BYTEA"};
    // Plain TEXT and BLOB end at 65,535 bytes in MariaDB; the round trip writes 100,000 characters
    // and 70,000 bytes, hence the LONG variants.
    case Backend::MySql: return {"BOOLEAN", "BIGINT", "DOUBLE", "LONGTEXT", "LONGBLOB"};
  }
  // Reached only for a value that matches no case above; all five pointers are then null.
  return {};
}

// The first cell of a probe's answer as text (MariaDB hands user variables back as
// bytes), or what went wrong.
std::string text_of(const std::expected<Rows, SqlError>& rows) {
  // Failure answers start with "<", which lets callers tell a failed probe from a real value by
  // checking starts_with("<").
  if (!rows) return "<error: " + rows.error().detailed() + ">";
  if (rows->empty()) return "<none>";
  const SqlValue& v = rows->front()[0];
  if (const std::string* text = v.if_text()) return *text;
  if (const Blob* blob = v.if_blob()) return std::string(blob->begin(), blob->end());
  auto n = rows->front().get_i64(0);
  return n ? std::to_string(*n) : "<other>";
}

// Gives each test its own database handle and table names. SetUp picks the URL and opens pool_,
// the test registers its tables through table(), and TearDown drops them and closes the pool.
// Tests that need special pool options call open() for a second pool on the same database.
class BackendSuite : public ::testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    const Target& t = GetParam();
    // Decides between a server and a local file. FAIL and GTEST_SKIP both return from SetUp here,
    // which leaves pool_ and dir_ empty; TearDown runs all the same and checks for that.
    if (t.env) {
      const char* url = std::getenv(t.env);
      // A variable that is set but empty counts as missing.
      if (!url || !*url) {
        const char* ci = std::getenv("CI");
        if (ci && std::string_view(ci) == "true") FAIL() << t.env << " is not set under CI=true";
        GTEST_SKIP() << t.env << " is not set";
      }
      url_ = url;
    } else {
      // The process id separates test processes running at once, the counter separates tests
      // within one process.
      dir_ = std::filesystem::temp_directory_path() /
             fmt::format("rudivir-sql-{}-{}", ::getpid(), counter_.fetch_add(1));
      std::filesystem::create_directories(dir_);
      url_ = "sqlite://" + (dir_ / "test.db").string();
    }
    // Tests of several processes share the server databases: unique names.
    prefix_ = fmt::format("h7sql_{}_{}_", ::getpid(), counter_.fetch_add(1));
    // ASSERT_TRUE returns on failure, so pool_ is only filled with an opened pool.
    auto pool = open();
    ASSERT_TRUE(pool) << pool.error().detailed();
    pool_.emplace(std::move(*pool));
  }

  void TearDown() override {
    if (pool_) {
      // Results are ignored: a test may have dropped its table already or failed before creating
      // it, and cleanup should go on to the next name.
      for (const auto& table : tables_) (void)pool_->execute_batch("DROP TABLE IF EXISTS " + table);
      pool_->close();
    }
    // Comes after the pool is closed, so that pool_ no longer has the database file open when its
    // directory goes.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Each call makes a separate pool with its own connections and limits; on SQLite it opens the
  // same file, so tables are shared with pool_.
  std::expected<Pool, SqlError> open(PoolOptions options = {}) { return Pool::open(url_, options); }

  Backend backend() const { return GetParam().backend; }
  Types types() const { return types_for(backend()); }

  // A table name of this test; dropped at the end.
  std::string table(std::string_view base) {
    std::string name = prefix_ + std::string(base);
    // After table("parent") and table("child") the list is child, parent, and TearDown drops in
    // that order, so the foreign key does not block the drop.
    tables_.insert(tables_.begin(), name);  // children first when dropping
    return name;
  }

  // Statements are written with "?"; PostgreSQL numbers its placeholders.
  std::string ph(std::string_view sql) const {
    if (backend() != Backend::Postgres) return std::string(sql);
    std::string out;
    // Numbers run from 1 in reading order: "VALUES (?, ?)" becomes "VALUES ($1, $2)".
    int n = 0;
    for (char c : sql) {
      // Each question mark is replaced, even one inside a quoted literal, so statements passed
      // here may use "?" for placeholders only.
      if (c == '?') out += fmt::format("${}", ++n);
      else out += c;
    }
    return out;
  }

  // A failing ASSERT returns from this helper only. The test is marked as failed, but its body
  // carries on with the next line.
  void must(std::expected<std::uint64_t, SqlError> r) { ASSERT_TRUE(r) << r.error().detailed(); }

  // Shared by all fixtures of the process, since GoogleTest builds a new fixture object for each
  // test. SQLite draws two numbers per SetUp, one for the directory and one for the prefix.
  static inline std::atomic<int> counter_{0};
  std::string url_;
  std::filesystem::path dir_;
  std::string prefix_;
  std::vector<std::string> tables_;
  // Empty until SetUp has opened the pool, and still empty in a skipped test.
  std::optional<Pool> pool_;
};

// Writes extreme values of each type through bound parameters and expects the identical values
// back through the typed getters.
TEST_P(BackendSuite, RoundTripsEveryValueTypeAndNull) {
  auto t = table("vals");
  auto ty = types();
  // MariaDB's default character set may lack four-byte characters.
  ASSERT_TRUE(pool_->execute_batch(fmt::format("CREATE TABLE {} (id {} PRIMARY KEY, b {}, i {}, d {}, s {}, bl {}){}", t,
                                               ty.integer, ty.boolean, ty.integer, ty.real, ty.text, ty.blob,
                                               backend() == Backend::MySql ? " DEFAULT CHARSET=utf8mb4" : "")));
  Blob all_bytes;
  // Covers each byte value once, including 0, which would cut the blob short if a driver handled
  // it as a C string.
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<std::uint8_t>(i));
  const std::string long_text(100'000, 'x');
  struct RowIn {
    bool b;
    std::int64_t i;
    double d;
    std::string s;
    Blob bl;
  };
  // The rows pair limits with awkward content. Doubles are compared exactly, so a driver that
  // passes them as text needs enough digits. The empty string and empty blob must come back empty
  // and not as NULL, since the non-optional getters turn NULL into an error.
  const std::vector<RowIn> rows_in = {
      {true, std::numeric_limits<std::int64_t>::max(), 0.1, "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x8E\x89", all_bytes},
      {false, std::numeric_limits<std::int64_t>::min(), -2.5e300, "", Blob{}},
      {true, 0, 1e-300, long_text, Blob(70'000, 0xAB)},
      {false, -1, 123456789.125, "tab\tnewline\nquote'\"back\\slash", Blob{0}},
  };
  const std::string insert = ph(fmt::format("INSERT INTO {} (id, b, i, d, s, bl) VALUES (?, ?, ?, ?, ?, ?)", t));
  for (std::size_t k = 0; k < rows_in.size(); ++k) {
    const auto& r = rows_in[k];
    auto n = pool_->execute(insert, {static_cast<std::int64_t>(k), r.b, r.i, r.d, r.s, r.bl});
    ASSERT_TRUE(n) << n.error().detailed();
    EXPECT_EQ(*n, 1u);
  }
  // Id 100 is higher than the ids 0 to 3 above, so ORDER BY id puts the all-NULL row last, where
  // rows->back() picks it up.
  must(pool_->execute(insert, {100, nullptr, nullptr, nullptr, nullptr, nullptr}));

  auto rows = pool_->query(fmt::format("SELECT id, b, i, d, s, bl FROM {} ORDER BY id", t));
  ASSERT_TRUE(rows) << rows.error().detailed();
  ASSERT_EQ(rows->size(), rows_in.size() + 1);
  EXPECT_EQ(rows->columns(), (std::vector<std::string>{"id", "b", "i", "d", "s", "bl"}));
  for (std::size_t k = 0; k < rows_in.size(); ++k) {
    Row row = (*rows)[k];
    const auto& r = rows_in[k];
    EXPECT_EQ(row.get_i64("id").value(), static_cast<std::int64_t>(k));
    EXPECT_EQ(row.get_bool("b").value(), r.b) << k;
    EXPECT_EQ(row.get_i64("i").value(), r.i) << k;
    EXPECT_EQ(row.get_double("d").value(), r.d) << k;
    EXPECT_EQ(row.get_text("s").value(), r.s) << k;
    EXPECT_EQ(row.get_blob("bl").value(), r.bl) << k;
    // Index 4 is column s (id 0, b 1, i 2, d 3), so this also checks access by index and the
    // optional getter on a value that is present.
    EXPECT_EQ(row.get_opt_text(4).value(), r.s) << k;
  }
  Row nulls = rows->back();
  // Starts at 1 because the id in column 0 is not NULL.
  for (std::size_t c = 1; c < nulls.size(); ++c) EXPECT_TRUE(nulls[c].is_null()) << c;
  EXPECT_EQ(nulls.get_opt_i64("i").value(), std::nullopt);
  EXPECT_EQ(nulls.get_opt_blob("bl").value(), std::nullopt);
  // The same NULL cell that reads as nullopt above is a Decode error in the non-optional getter.
  EXPECT_EQ(nulls.get_i64("i").error().kind(), SqlErrorKind::Decode);
  // Text is not parsed into a number, whatever it contains.
  EXPECT_EQ(rows->front().get_i64("s").error().kind(), SqlErrorKind::Decode);
  EXPECT_EQ(rows->front().get_text("nope").error().kind(), SqlErrorKind::Decode);

  // Parameters compared in WHERE clauses, NULL parameters included.
  auto hit = pool_->query(ph(fmt::format("SELECT id FROM {} WHERE i = ? AND s = ?", t)),
                          {std::int64_t{-1}, rows_in[3].s});
  ASSERT_TRUE(hit) << hit.error().detailed();
  ASSERT_EQ(hit->size(), 1u);
  // Only rows_in[3] has i = -1 together with that text, and its position in the vector is its id.
  EXPECT_EQ(hit->front().get_i64(0).value(), 3);
  auto none = pool_->query(ph(fmt::format("SELECT COUNT(*) AS n FROM {} WHERE s IS NULL", t)));
  ASSERT_TRUE(none);
  // Counts the row with id 100 alone. A result of 2 would mean that the empty string of row 1 had
  // been stored as NULL.
  EXPECT_EQ(none->front().get_i64("n").value(), 1);
}

// Uses casts of literals, so no table is needed; the drivers must hand these types over as text.
TEST_P(BackendSuite, DecimalsAndTimesReadAsText) {
  if (backend() == Backend::Sqlite) GTEST_SKIP() << "SQLite has no such column types";
  auto r = pool_->query(fmt::format(
      "SELECT CAST('12.50' AS DECIMAL(10,2)) AS d, CAST('2026-01-15 10:00:00' AS {}) AS ts, "
      "CAST('2026-01-15' AS DATE) AS day",
      backend() == Backend::MySql ? "DATETIME" : "TIMESTAMP"));
  ASSERT_TRUE(r) << r.error().detailed();
  // The trailing zero shows that the decimal did not pass through a double, which would print as
  // 12.5.
  EXPECT_EQ(r->front().get_text("d").value(), "12.50");
  EXPECT_EQ(r->front().get_text("ts").value(), "2026-01-15 10:00:00");
  EXPECT_EQ(r->front().get_text("day").value(), "2026-01-15");
}

// Stores strings that would change the statement if they were pasted into it, then finds each by
// equality. Both directions use bound parameters.
TEST_P(BackendSuite, HostileTextIsBoundNeverSpliced) {
  auto t = table("names");
  ASSERT_TRUE(pool_->execute_batch(fmt::format("CREATE TABLE {} (name {})", t, backend() == Backend::MySql ? "VARCHAR(200)" : "TEXT")));
  // The real table name is built into the strings, so a statement that let one through would hit
  // this very table and the checks below would notice.
  const std::vector<std::string> hostile = {
      "'; DROP TABLE " + t + "; --",
      "Robert'); DROP TABLE " + t + ";--",
      "\\'; DELETE FROM " + t + "; --",
      "' OR '1'='1",
      "$1 ? ?1 :name @x",
      "\"quoted\" `back` \\\\",
      "x' UNION SELECT 'y",
  };
  // ph() rewrites only this template. The placeholder characters inside the hostile strings travel
  // as bound values and stay as they are.
  const std::string insert = ph(fmt::format("INSERT INTO {} (name) VALUES (?)", t));
  for (const auto& h : hostile) must(pool_->execute(insert, {h}));
  for (const auto& h : hostile) {
    auto rows = pool_->query(ph(fmt::format("SELECT name FROM {} WHERE name = ?", t)), {h});
    ASSERT_TRUE(rows) << rows.error().detailed();
    // Exactly one row: no match would mean an altered string, more than one a condition widened by
    // something like OR '1'='1.
    ASSERT_EQ(rows->size(), 1u) << h;
    EXPECT_EQ(rows->front().get_text(0).value(), h);
  }
  auto count = pool_->query(fmt::format("SELECT COUNT(*) FROM {}", t));
  ASSERT_TRUE(count) << count.error().detailed();
  // All 7 strings are still there, so no DROP or DELETE among them took effect.
  EXPECT_EQ(count->front().get_i64(0).value(), static_cast<std::int64_t>(hostile.size()));
}

// Breaks one constraint at a time and checks that the drivers map the different server codes to
// the same SqlErrorKind.
TEST_P(BackendSuite, ConstraintViolationsHaveKindAndSqlstate) {
  auto parent = table("parent");
  auto child = table("child");
  // The UNIQUE constraint on email needs an index, and VARCHAR(100) gives MariaDB a key of bounded
  // length.
  const char* text = backend() == Backend::MySql ? "VARCHAR(100)" : "TEXT";
  ASSERT_TRUE(pool_->execute_batch(fmt::format("CREATE TABLE {} (id {} PRIMARY KEY, email {} UNIQUE)", parent,
                                               types().integer, text)));
  ASSERT_TRUE(pool_->execute_batch(fmt::format(
      "CREATE TABLE {} (id {} PRIMARY KEY, parent_id {} NOT NULL, qty {}, "
      "FOREIGN KEY (parent_id) REFERENCES {}(id), CHECK (qty > 0))",
      child, types().integer, types().integer, types().integer, parent)));
  must(pool_->execute(ph(fmt::format("INSERT INTO {} (id, email) VALUES (?, ?)", parent)), {1, "a@example.com"}));

  // A statement that must fail, with the kind expected on all backends and the SQLSTATE expected
  // from PostgreSQL.
  struct Case {
    std::string sql;
    std::vector<SqlValue> params;
    SqlErrorKind kind;
    const char* pg_state;
  };
  // Each row is valid except in one point: parent 99 does not exist, parent_id is NULL, or qty is
  // 0. Child id 1 can be used three times because none of these inserts succeeds.
  const std::vector<Case> cases = {
      {fmt::format("INSERT INTO {} (id, email) VALUES (?, ?)", parent), {2, "a@example.com"},
       SqlErrorKind::UniqueViolation, "23505"},
      {fmt::format("INSERT INTO {} (id, email) VALUES (?, ?)", parent), {1, "b@example.com"},
       SqlErrorKind::UniqueViolation, "23505"},
      {fmt::format("INSERT INTO {} (id, parent_id, qty) VALUES (?, ?, ?)", child), {1, 99, 1},
       SqlErrorKind::ForeignKey, "23503"},
      {fmt::format("INSERT INTO {} (id, parent_id, qty) VALUES (?, ?, ?)", child), {1, nullptr, 1},
       SqlErrorKind::NotNull, "23502"},
      {fmt::format("INSERT INTO {} (id, parent_id, qty) VALUES (?, ?, ?)", child), {1, 1, 0},
       SqlErrorKind::Check, "23514"},
  };
  for (const auto& c : cases) {
    auto r = pool_->execute(ph(c.sql), Params(c.params));
    ASSERT_FALSE(r) << c.sql;
    const SqlError& e = r.error();
    EXPECT_EQ(e.kind(), c.kind) << e.detailed();
    EXPECT_TRUE(e.server_reported()) << e.detailed();
    EXPECT_EQ(e.backend(), backend());
    // The assertion guards the dereferences of sqlstate() below.
    ASSERT_TRUE(e.sqlstate()) << e.detailed();
    if (backend() == Backend::MySql) {
      // MariaDB reports class 23 codes as 23000 and some checks as HY000.
      if (c.kind != SqlErrorKind::Check) {
        EXPECT_EQ(*e.sqlstate(), "23000") << e.detailed();
      }
    } else {
      EXPECT_EQ(*e.sqlstate(), c.pg_state) << e.detailed();
    }
    // The table the statement wrote, where the driver reports it.
    if (backend() == Backend::Postgres) {
      // Each statement names either the child or the parent table, so searching its text for the
      // child's name tells which table the error should report.
      EXPECT_EQ(e.table().value_or(""), c.sql.find(child) != std::string::npos ? child : parent) << e.detailed();
    }
    EXPECT_NE(e.detailed().find("code: Some(\""), std::string::npos) << e.detailed();
    // message() has to fit on one line.
    EXPECT_EQ(e.message().find('\n'), std::string::npos) << e.message();
  }
  // The failed statements changed nothing.
  auto n = pool_->query(fmt::format("SELECT COUNT(*) FROM {}", child));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->front().get_i64(0).value(), 0);
}

// Covers statements that must be turned down, by the server or before it, and checks that the pool
// can be used afterwards.
TEST_P(BackendSuite, SyntaxErrorsAndMisuseAreReported) {
  auto r = pool_->execute("SELEC 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SqlErrorKind::Syntax) << r.error().detailed();
  EXPECT_TRUE(r.error().server_reported());

  // Two statements in a one-statement call are refused; the second never runs.
  auto t = table("one");
  ASSERT_TRUE(pool_->execute_batch(fmt::format("CREATE TABLE {} (x {})", t, types().integer)));
  auto two = pool_->execute(fmt::format("INSERT INTO {} (x) VALUES (1); INSERT INTO {} (x) VALUES (2)", t, t));
  EXPECT_FALSE(two);
  auto count = pool_->query(fmt::format("SELECT COUNT(*) FROM {}", t));
  ASSERT_TRUE(count);
  // Zero rows: the call is refused as a whole, so the first INSERT has not run either.
  EXPECT_EQ(count->front().get_i64(0).value(), 0);

  // Too few parameters (PostgreSQL does not notice extra ones).
  auto wrong = pool_->execute(ph(fmt::format("INSERT INTO {} (x) VALUES (? + ?)", t)), {1});
  // The statement has two placeholders and gets one value; the kind must be Usage and not a
  // server's own complaint about the statement.
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), SqlErrorKind::Usage) << wrong.error().detailed();

  // A NUL byte would cut the statement short in the C APIs.
  auto nul = pool_->execute(std::string_view("SELECT 1\0; DROP TABLE x", 23));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), SqlErrorKind::Usage);

  // A batch runs every statement.
  ASSERT_TRUE(pool_->execute_batch(
      fmt::format("INSERT INTO {} (x) VALUES (1);\nINSERT INTO {} (x) VALUES (2);\nSELECT 1;", t, t)));
  count = pool_->query(fmt::format("SELECT COUNT(*) FROM {}", t));
  ASSERT_TRUE(count);
  // The refused calls above left the table empty, so 2 is exactly the two inserts of the batch.
  // The SELECT at its end produces rows that execute_batch has to get past.
  EXPECT_EQ(count->front().get_i64(0).value(), 2);
  // The connection stays usable after a failing batch.
  auto bad = pool_->execute_batch(fmt::format("INSERT INTO {} (x) VALUES (3); SELEC 1; INSERT INTO {} (x) VALUES (4)", t, t));
  EXPECT_FALSE(bad);
  auto after = pool_->query("SELECT 1");
  ASSERT_TRUE(after) << after.error().detailed();
}

TEST_P(BackendSuite, ReusedStatementsFollowSchemaChanges) {
  // Drivers may cache prepared statements per connection: a table rebuilt
  // under the same statement text must show its new shape.
  PoolOptions options;
  // With a single connection every statement below goes through the same session and so meets
  // whatever that session has cached.
  options.max_connections = 1;
  auto pool = open(options);
  ASSERT_TRUE(pool);
  auto t = table("shape");
  // SELECT * keeps the text constant while the set of columns behind it changes, which is the case
  // a cached statement could get wrong.
  const std::string select = fmt::format("SELECT * FROM {}", t);
  ASSERT_TRUE(pool->execute_batch(fmt::format("CREATE TABLE {} (a {})", t, types().integer)));
  must(pool->execute(fmt::format("INSERT INTO {} (a) VALUES (1)", t)));
  auto before = pool->query(select);
  ASSERT_TRUE(before) << before.error().detailed();
  EXPECT_EQ(before->columns().size(), 1u);
  ASSERT_TRUE(pool->execute_batch(fmt::format("DROP TABLE {}", t)));
  // Running the query while the table is missing checks that the failure does not stick to the
  // statement text once the table is back.
  auto gone = pool->query(select);
  EXPECT_FALSE(gone);
  ASSERT_TRUE(pool->execute_batch(fmt::format("CREATE TABLE {} (a {}, b {})", t, types().integer, types().text)));
  must(pool->execute(ph(fmt::format("INSERT INTO {} (a, b) VALUES (?, ?)", t)), {2, "two"}));
  auto after = pool->query(select);
  ASSERT_TRUE(after) << after.error().detailed();
  EXPECT_EQ(after->columns(), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(after->front().get_text("b").value(), "two");
  // Altered in place, without a failure in between.
  ASSERT_TRUE(pool->execute_batch(fmt::format("ALTER TABLE {} ADD COLUMN c {}", t, types().integer)));
  auto altered = pool->query(select);
  ASSERT_TRUE(altered) << altered.error().detailed();
  EXPECT_EQ(altered->columns(), (std::vector<std::string>{"a", "b", "c"}));
  // The row was inserted before column c existed, so its value there is NULL.
  EXPECT_TRUE(altered->front()[2].is_null());
}

// Goes through the ways a transaction can end: commit, explicit rollback, guard destroyed,
// connection released with a transaction open, and commit after a failed statement.
TEST_P(BackendSuite, TransactionsCommitAndRollBack) {
  auto t = table("tx");
  ASSERT_TRUE(pool_->execute_batch(fmt::format("CREATE TABLE {} (x {})", t, types().integer)));
  const std::string insert = ph(fmt::format("INSERT INTO {} (x) VALUES (?)", t));
  // Goes through pool_ and not through a connection held by the test. In the last block conn is
  // still leased, so the count comes from another session, which sees committed rows. A failed
  // query gives -1, which matches no expected count.
  auto count = [&] {
    auto r = pool_->query(fmt::format("SELECT COUNT(*) FROM {}", t));
    return r ? r->front().get_i64(0).value() : -1;
  };
  {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    auto tx = conn->begin();
    ASSERT_TRUE(tx) << tx.error().detailed();
    must(tx->execute(insert, {1}));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->commit());  // already finished
  }
  EXPECT_EQ(count(), 1);
  {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    auto tx = conn->begin(TxMode::Immediate);
    ASSERT_TRUE(tx);
    must(tx->execute(insert, {2}));
    ASSERT_TRUE(tx->rollback());
  }
  EXPECT_EQ(count(), 1);
  {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    auto tx = conn->begin();
    ASSERT_TRUE(tx);
    must(tx->execute(insert, {3}));
    auto inside = tx->query(fmt::format("SELECT COUNT(*) FROM {}", t));
    ASSERT_TRUE(inside);
    // The committed row 1 plus the transaction's own uncommitted row 3.
    EXPECT_EQ(inside->front().get_i64(0).value(), 2);
    EXPECT_FALSE(conn->begin());  // no nesting
    // The guard goes out of scope uncommitted.
  }
  EXPECT_EQ(count(), 1);
  {
    // A transaction begun by hand and left open is rolled back on release.
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    // A BEGIN sent as plain text creates no guard object, so only the release of the connection
    // can clean up.
    ASSERT_TRUE(conn->execute_batch("BEGIN"));
    must(conn->execute(insert, {4}));
  }
  EXPECT_EQ(count(), 1);
  {
    // After a failed statement PostgreSQL can only roll back; commit must say so.
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    auto tx = conn->begin();
    ASSERT_TRUE(tx);
    must(tx->execute(insert, {5}));
    EXPECT_FALSE(tx->execute("SELEC 1"));
    auto committed = tx->commit();
    // PostgreSQL answers COMMIT in an aborted transaction with a rollback, so row 5 is lost and
    // the count stays 1. The others drop just the failed statement and commit row 5, which makes
    // 2.
    if (backend() == Backend::Postgres) {
      EXPECT_FALSE(committed);
      EXPECT_EQ(count(), 1);
    } else {
      EXPECT_TRUE(committed);
      EXPECT_EQ(count(), 2);
    }
    // Whichever way the commit went, the same connection must accept statements again.
    auto again = conn->query("SELECT 1");
    EXPECT_TRUE(again) << again.error().detailed();
  }
}

// For each probe, one lease changes a setting and verifies it, then the next lease on the same
// session must no longer see it.
TEST_P(BackendSuite, SessionStateDoesNotReachTheNextBorrower) {
  // One connection, so the second borrower gets the very session the first changed.
  auto opened = open(PoolOptions{.max_connections = 1});
  ASSERT_TRUE(opened) << opened.error().detailed();
  Pool pool = std::move(*opened);
  // changed is the value that read returns while the change is in force.
  struct Probe {
    std::string change;  // run by the first borrower
    std::string read;    // one value: what the second borrower sees
    std::string changed;
  };
  std::vector<Probe> probes;
  std::string temp_table = prefix_ + "session_tmp";
  switch (backend()) {
    case Backend::Sqlite:
      probes = {{"PRAGMA foreign_keys = OFF", "PRAGMA foreign_keys", "0"},
                {"PRAGMA busy_timeout = 1", "PRAGMA busy_timeout", "1"}};
      break;
    case Backend::Postgres:
      probes = {{"SET application_name = 'tenant_a'", "SELECT current_setting('application_name')", "tenant_a"},
                {"SET search_path = pg_catalog", "SELECT current_setting('search_path')", "pg_catalog"},
                {"CREATE TEMPORARY TABLE " + temp_table + " (x INTEGER)",
                 "SELECT count(*)::text FROM pg_class WHERE relname = '" + temp_table + "'", "1"}};
      break;
    case Backend::MySql:
      probes = {{"SET @tenant = 'tenant_a'", "SELECT COALESCE(@tenant, '')", "tenant_a"},
                {"SET SESSION sql_mode = 'ANSI_QUOTES'", "SELECT @@SESSION.sql_mode", "ANSI_QUOTES"},
                {"SET SESSION time_zone = '+05:00'", "SELECT @@SESSION.time_zone", "+05:00"}};
      break;
  }
  for (const auto& p : probes) {
    {
      auto conn = pool.acquire();
      ASSERT_TRUE(conn) << conn.error().detailed();
      ASSERT_TRUE(conn->execute_batch(p.change)) << p.change;
      // Confirms that the change took effect. Without this, the inequality after the reset would
      // also hold for a change that did nothing.
      ASSERT_EQ(text_of(conn->query(p.read)), p.changed) << p.read;
    }
    const std::string after = text_of(pool.query(p.read));
    // An error text would differ from p.changed too, so a failed probe has to be ruled out first.
    EXPECT_FALSE(after.starts_with("<")) << after;
    // Tests for a difference and not for a fixed default, because the defaults depend on how the
    // server is configured.
    EXPECT_NE(after, p.changed) << p.change;
  }
  // The connection the pool set up still works as it did.
  EXPECT_EQ(pool.size(), 1u);
  if (backend() == Backend::Sqlite) {
    // On SQLite the value after a reset is known: foreign keys are on, as the pool sets them.
    EXPECT_EQ(text_of(pool.query("PRAGMA foreign_keys")), "1");
  }
  pool.close();
}

// Uses up both connections and checks the three outcomes of a further acquire: timeout, success
// after a release, and refusal after close().
TEST_P(BackendSuite, PoolExhaustionTimesOut) {
  PoolOptions options;
  options.max_connections = 2;
  options.acquire_timeout = std::chrono::milliseconds(150);
  auto pool = open(options);
  ASSERT_TRUE(pool) << pool.error().detailed();
  auto a = pool->acquire();
  auto b = pool->acquire();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(pool->size(), 2u);
  const auto start = std::chrono::steady_clock::now();
  auto c = pool->acquire();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), SqlErrorKind::Timeout);
  EXPECT_FALSE(c.error().server_reported());
  // The lower bound leaves 10 ms below the 150 ms limit for clock differences; the generous upper
  // bound only catches a wait that hangs.
  EXPECT_GE(waited, std::chrono::milliseconds(140));
  EXPECT_LT(waited, std::chrono::seconds(5));

  // A waiter gets the connection as soon as one is released.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Assigning an error destroys the PooledConnection held in a, and that is what returns it to
    // the pool. The error itself is not looked at.
    a = std::unexpected(SqlError(SqlErrorKind::Other, backend(), "released"));
  });
  // The explicit 5 seconds replace the pool's 150 ms, so a slow start of the releaser thread does
  // not turn into a timeout.
  auto d = pool->acquire(std::chrono::seconds(5));
  releaser.join();
  ASSERT_TRUE(d) << d.error().message();
  // Still 2: the waiter received the released connection, and no third one was opened.
  EXPECT_EQ(pool->size(), 2u);
  pool->close();
  auto e = pool->acquire();
  ASSERT_FALSE(e);
  // A closed pool answers with Connection instead of Timeout, although b and d are still leased.
  EXPECT_EQ(e.error().kind(), SqlErrorKind::Connection);
}

// Twice as many threads as connections insert rows and increment one counter, so leases, waits and
// write locks all overlap.
TEST_P(BackendSuite, EightThreadsShareThePool) {
  auto t = table("conc");
  auto counter = table("counter");
  ASSERT_TRUE(pool_->execute_batch(fmt::format("CREATE TABLE {} (thread {}, k {})", t, types().integer, types().integer)));
  ASSERT_TRUE(pool_->execute_batch(fmt::format("CREATE TABLE {} (id {} PRIMARY KEY, n {})", counter, types().integer, types().integer)));
  must(pool_->execute(fmt::format("INSERT INTO {} (id, n) VALUES (1, 0)", counter)));
  PoolOptions options;
  options.max_connections = 4;
  // Long limits, because waiting for a connection or for SQLite's write lock is expected here and
  // must not count as a failure.
  options.acquire_timeout = std::chrono::seconds(30);
  options.sqlite_busy_timeout = std::chrono::seconds(30);
  auto pool = open(options);
  ASSERT_TRUE(pool);
  constexpr int kThreads = 8, kInserts = 40, kIncrements = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  const std::string insert = ph(fmt::format("INSERT INTO {} (thread, k) VALUES (?, ?)", t));
  // FOR UPDATE locks the row, so two transactions cannot read the same n and overwrite each other.
  // SQLite has no such clause; there the test depends on TxMode::Immediate.
  const std::string read = fmt::format("SELECT n FROM {} WHERE id = 1{}", counter,
                                       backend() == Backend::Sqlite ? "" : " FOR UPDATE");
  const std::string write = ph(fmt::format("UPDATE {} SET n = ? WHERE id = 1", counter));
  for (int th = 0; th < kThreads; ++th) {
    // th is captured by value because the loop variable changes while the threads run. Everything
    // else is shared by reference and outlives them, as they are joined below.
    threads.emplace_back([&, th] {
      for (int k = 0; k < kInserts; ++k) {
        auto r = pool->execute(insert, {th, k});
        // Threads count failures in an atomic instead of asserting: an ASSERT would return from
        // the lambda only.
        if (!r || *r != 1) ++failures;
      }
      // Read-modify-write in a transaction: lost updates would show in the total.
      for (int k = 0; k < kIncrements; ++k) {
        auto tx = pool->begin(TxMode::Immediate);  // owns its connection
        if (!tx) { ++failures; continue; }
        auto n = tx->query(read);
        // continue destroys tx without a commit, which rolls it back and gives the connection to
        // another thread.
        if (!n || n->empty()) { ++failures; continue; }
        // The sum is computed in the client on purpose; n = n + 1 in SQL would hide a missing
        // lock.
        auto updated = tx->execute(write, {n->front().get_i64(0).value() + 1});
        if (!updated || *updated != 1 || !tx->commit()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(pool->size(), 4u);
  EXPECT_EQ(pool->idle(), pool->size());  // every lease came back
  auto count = pool_->query(fmt::format("SELECT COUNT(*), COUNT(DISTINCT thread) FROM {}", t));
  ASSERT_TRUE(count);
  // 8 threads * 40 inserts = 320 rows.
  EXPECT_EQ(count->front().get_i64(0).value(), kThreads * kInserts);
  EXPECT_EQ(count->front().get_i64(1).value(), kThreads);
  auto total = pool_->query(fmt::format("SELECT n FROM {} WHERE id = 1", counter));
  ASSERT_TRUE(total);
  // 8 * 15 = 120. Two transactions that read the same n would leave the total lower.
  EXPECT_EQ(total->front().get_i64(0).value(), kThreads * kIncrements);
}

// Has the server end a leased session, then checks that the pool drops this connection on release
// and opens another.
TEST_P(BackendSuite, BrokenConnectionsAreDiscarded) {
  if (backend() == Backend::Sqlite) GTEST_SKIP() << "SQLite connections do not break";
  PoolOptions options;
  options.max_connections = 1;
  auto pool = open(options);
  ASSERT_TRUE(pool);
  {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn);
    // Let the server end this very session.
    if (backend() == Backend::Postgres) {
      (void)conn->execute_batch("SELECT pg_terminate_backend(pg_backend_pid())");
    } else {
      auto id = conn->query("SELECT CONNECTION_ID()");
      ASSERT_TRUE(id);
      (void)conn->execute_batch(fmt::format("KILL {}", id->front().get_i64(0).value()));
    }
    // The result of the kill itself is ignored, as the session may end before it answers. This
    // query is the one that has to report the loss.
    auto r = conn->query("SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SqlErrorKind::Connection) << r.error().detailed();
  }
  // Zero, not one: the release removed the dead connection and freed the only slot, otherwise the
  // next query could not open a new one.
  EXPECT_EQ(pool->size(), 0u);
  auto fresh = pool->query("SELECT 1");
  ASSERT_TRUE(fresh) << fresh.error().detailed();
  EXPECT_EQ(fresh->front().get_i64(0).value(), 1);
}

// Kills a session while it lies idle in the pool. The next borrowers must get working connections
// and see no error.
TEST_P(BackendSuite, IdleConnectionCutByTheServerIsReplacedUnseen) {
  if (backend() == Backend::Sqlite) GTEST_SKIP() << "SQLite connections do not break";
  // Pinged on every lease; on PostgreSQL also lent without a ping, its reset still queued
  // (what the server sent meanwhile shows the end of the session).
  std::vector<std::chrono::milliseconds> idle_tests = {std::chrono::milliseconds(0)};
  // With a threshold of 60 seconds, a connection idle for about 100 ms is below the limit, so the
  // pool has to notice its end without a ping.
  if (backend() == Backend::Postgres) idle_tests.emplace_back(60'000);
  for (const auto test_idle_after : idle_tests) {
    SCOPED_TRACE(test_idle_after.count());
    PoolOptions options;
    options.max_connections = 2;
    options.test_idle_after = test_idle_after;
    auto pool = open(options);
    ASSERT_TRUE(pool);
    const char* id_query = backend() == Backend::Postgres ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()";
    std::int64_t victim = 0;
    {
      auto a = pool->acquire();
      ASSERT_TRUE(a);
      // The server's id of a's session, needed by b to end it and later to recognise it.
      victim = a->query(id_query).value().front().get_i64(0).value();
      auto b = pool->acquire();
      ASSERT_TRUE(b);
      // b cuts a's session while a is idle in the pool (a is released first).
      a = std::unexpected(SqlError(SqlErrorKind::Other, backend(), "released"));
      auto killed = backend() == Backend::Postgres
                        ? b->execute_batch(fmt::format("SELECT pg_terminate_backend({})", victim))
                        : b->execute_batch(fmt::format("KILL {}", victim));
      ASSERT_TRUE(killed) << killed.error().detailed();
    }
    // Gives the server time to end the session, which may happen after the kill has been
    // acknowledged.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Both idle connections are checked; the dead one is replaced without an error.
    auto first = pool->acquire();
    // first is still held, so with a maximum of 2 both slots are in use and the one that held the
    // dead session cannot escape the check.
    auto second = pool->acquire();
    for (auto* conn : {&first, &second}) {
      ASSERT_TRUE(*conn) << conn->error().detailed();
      auto r = (*conn)->query(id_query);
      ASSERT_TRUE(r) << r.error().detailed();
      EXPECT_NE(r->front().get_i64(0).value(), victim);
    }
  }
}

TEST_P(BackendSuite, UnreachableServerErrorKeepsCredentialsOut) {
  if (backend() == Backend::Sqlite) GTEST_SKIP();
  PoolOptions options;
  options.connect_timeout = std::chrono::seconds(2);
  const char* scheme = backend() == Backend::Postgres ? "postgres" : "mysql";
  // Port 1 on the loopback address is expected to have no listener, so connecting fails quickly.
  // The password contains a percent escape after its first characters.
  auto pool = Pool::open(fmt::format("{}://someone:S3cr%40tPw@127.0.0.1:1/db", scheme), options);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().kind(), SqlErrorKind::Connection);
  EXPECT_FALSE(pool.error().server_reported());
  // Looks only for the part before the escape, so it would find the password both in encoded and
  // in decoded form.
  EXPECT_EQ(pool.error().detailed().find("S3cr"), std::string::npos) << pool.error().detailed();
}

// Checks both age limits: idle time, found out when the next lease is asked for, and lifetime,
// which already applies when a connection comes back.
TEST_P(BackendSuite, IdleAndLifetimeLimitsRetireConnections) {
  PoolOptions idle_opts;
  idle_opts.idle_timeout = std::chrono::milliseconds(50);
  auto idle_pool = open(idle_opts);
  ASSERT_TRUE(idle_pool) << idle_pool.error().detailed();
  { ASSERT_TRUE(idle_pool->acquire()); }
  // 80 ms is past the 50 ms idle limit, so the next acquire may not reuse the connection returned
  // above.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  { ASSERT_TRUE(idle_pool->acquire()); }
  auto stats = idle_pool->stats();
  EXPECT_EQ(stats.connections_expired, 1u);
  // The first connection and its replacement make 2; the two acquire calls are the only ones
  // counted.
  EXPECT_EQ(stats.connections_opened, 2u);
  EXPECT_EQ(stats.acquires, 2u);

  PoolOptions life_opts;
  life_opts.max_lifetime = std::chrono::milliseconds(50);
  auto life_pool = open(life_opts);
  ASSERT_TRUE(life_pool);
  {
    auto conn = life_pool->acquire();
    ASSERT_TRUE(conn);
    // The connection passes its 50 ms lifetime while it is leased. It stays usable for the
    // borrower and goes away on release, which leaves size 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
  }  // retired on its way back
  EXPECT_EQ(life_pool->size(), 0u);
  EXPECT_EQ(life_pool->stats().connections_expired, 1u);
  ASSERT_TRUE(life_pool->query("SELECT 1"));

  // The defaults are ten minutes idle and thirty minutes of life.
  EXPECT_EQ(PoolOptions{}.idle_timeout, std::chrono::seconds(600));
  EXPECT_EQ(PoolOptions{}.max_lifetime, std::chrono::seconds(1800));
}

// First an impossible minimum is refused when the pool is opened, then one connection is contested
// to see how timeouts and waits are counted.
TEST_P(BackendSuite, SizingIsCheckedAndWaitsAreCounted) {
  PoolOptions bad;
  bad.max_connections = 2;
  bad.min_connections = 3;
  auto refused = open(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SqlErrorKind::Config);
  EXPECT_EQ(refused.error().message(), "min_connections must not exceed max_connections");

  PoolOptions one;
  one.max_connections = 1;
  one.min_connections = 1;
  one.acquire_timeout = std::chrono::milliseconds(2000);
  auto pool = open(one);
  ASSERT_TRUE(pool);
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  // The connection is held, so this gives up after 20 ms instead of the pool's 2000 ms and
  // provides the one timeout counted below.
  EXPECT_FALSE(pool->acquire(std::chrono::milliseconds(20)));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held = std::unexpected(SqlError(SqlErrorKind::Other, backend(), "released"));
  });
  auto waited = pool->acquire();
  releaser.join();
  ASSERT_TRUE(waited);
  const auto stats = pool->stats();
  EXPECT_EQ(stats.acquire_timeouts, 1u);
  EXPECT_EQ(stats.acquire_waits, 1u);
  // 20,000,000 ns are 20 ms. The wait lasts about 50 ms, less whatever the releaser thread has
  // already slept before acquire is called.
  EXPECT_GE(stats.acquire_wait_ns, 20'000'000u);
  EXPECT_EQ(stats.max, 1u);
  EXPECT_EQ(stats.open, 1u);
}

TEST_P(BackendSuite, SessionSetUpRunsOnEveryLease) {
  if (backend() == Backend::Sqlite) GTEST_SKIP() << "no session settings to observe";
  PoolOptions opts;
  opts.max_connections = 1;
  const bool pg = backend() == Backend::Postgres;
  // The setting is one that a session reset clears, so finding it on the second lease proves that
  // the statement ran again.
  opts.after_connect = {pg ? "SET application_name = 'rudivir_setup'" : "SET @rudivir_setup = 'rudivir_setup'"};
  auto pool = open(opts);
  ASSERT_TRUE(pool) << pool.error().detailed();
  const std::string probe = pg ? "SELECT current_setting('application_name')" : "SELECT @rudivir_setup";
  // Two rounds on one connection: the first sees the set-up of a new session, the second that of a
  // session changed and returned by round one.
  for (int i = 0; i < 2; ++i) {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn);
    auto rows = conn->query(probe);
    ASSERT_TRUE(rows) << rows.error().detailed();
    EXPECT_EQ(*rows->front().get_text(std::size_t{0}), "rudivir_setup");
    // A borrower's change is reset, then the set-up runs again.
    ASSERT_TRUE(conn->execute_batch(pg ? "SET application_name = 'other'" : "SET @rudivir_setup = 'other'"));
  }
}

// Three leases change the session and end differently: plain release, keep_session(), and
// keep_session() with a transaction open. Only the second may leave the change visible.
TEST_P(BackendSuite, KeptSessionSkipsTheResetOnlyWhenPromised) {
  if (backend() == Backend::Sqlite) GTEST_SKIP() << "no session settings to observe";
  PoolOptions opts;
  opts.max_connections = 1;
  auto pool = open(opts);
  ASSERT_TRUE(pool);
  const bool pg = backend() == Backend::Postgres;
  const std::string set = pg ? "SET application_name = 'kept'" : "SET @kept = 'kept'";
  const std::string probe = pg ? "SELECT current_setting('application_name')" : "SELECT @kept";
  // Takes a lease of its own without keep_session(), so each call also resets the session and the
  // next block starts clean. A NULL, as MariaDB gives for an unset variable, becomes an empty
  // string.
  auto read = [&] {
    auto conn = pool->acquire();
    auto rows = conn->query(probe);
    auto v = rows->front().get_opt_text(std::size_t{0});
    return v && *v ? **v : std::string();
  };
  {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn->execute_batch(set));
  }
  EXPECT_NE(read(), "kept");
  {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn->execute_batch(set));
    // The borrower's promise that the session can be passed on as it is; the pool then leaves out
    // the reset.
    conn->keep_session();
  }
  EXPECT_EQ(read(), "kept");
  {
    // An open transaction is rolled back, and then the session is reset after all.
    auto conn = pool->acquire();
    ASSERT_TRUE(conn->execute_batch(set));
    ASSERT_TRUE(conn->execute_batch("BEGIN"));
    conn->keep_session();
  }
  EXPECT_NE(read(), "kept");
}

// Two known sessions, one changed and one kept, go back together. Session ids then show which is
// lent first and that the changed one was reset instead of replaced.
TEST_P(BackendSuite, SessionResetIsDoneBeforeTheNextLease) {
  if (backend() == Backend::Sqlite) GTEST_SKIP() << "no session id to observe";
  const bool pg = backend() == Backend::Postgres;
  const std::string session_id = pg ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()";
  const std::string set = pg ? "SET application_name = 'leaked'" : "SET @leaked = 'leaked'";
  const std::string probe = pg ? "SELECT current_setting('application_name')" : "SELECT COALESCE(@leaked, '')";
  auto id_of = [&](PooledConnection& conn) { return conn.query(session_id).value().front().get_i64(0).value(); };
  // get_blob accepts text as well as bytes, so one getter covers both forms of the answer.
  auto probe_text = [&](PooledConnection& conn) {
    // A user variable never set reads back as a binary string on MariaDB.
    auto bytes = conn.query(probe).value().front().get_blob(0).value();
    return std::string(bytes.begin(), bytes.end());
  };

  PoolOptions opts;
  opts.max_connections = 2;
  // Both connections exist from the start, so the two leases below exhaust the pool and name all
  // of its sessions.
  opts.min_connections = 2;
  auto pool = open(opts);
  ASSERT_TRUE(pool) << pool.error().detailed();
  std::int64_t changed_id = 0, kept_id = 0;
  {
    auto a = pool->acquire();
    auto b = pool->acquire();
    ASSERT_TRUE(a && b);
    changed_id = id_of(*a);
    kept_id = id_of(*b);
    ASSERT_TRUE(a->execute_batch(set));
    b->keep_session();
    // b goes back ready to use, a with its reset in flight.
  }
  // A connection whose reset is still under way already counts as idle.
  EXPECT_EQ(pool->idle(), 2u);
  {
    auto first = pool->acquire();
    ASSERT_TRUE(first);
    const auto first_id = id_of(*first);
    first->keep_session();
    // first is still held, so this must be the other of the two connections.
    auto second = pool->acquire();
    ASSERT_TRUE(second);
    const auto second_id = id_of(*second);
    // PostgreSQL sends the reset on release and reads its answer on the next lease: a
    // ready connection goes out before one whose reset is still to be read.
    if (pg) {
      EXPECT_EQ(first_id, kept_id);
    }
    // The very session that was changed comes back reset.
    auto& changed = first_id == changed_id ? *first : *second;
    // Comparing the smaller and the larger ids checks for the same pair in either order, which a
    // replaced connection would break.
    EXPECT_EQ(std::min(first_id, second_id), std::min(changed_id, kept_id));
    EXPECT_EQ(std::max(first_id, second_id), std::max(changed_id, kept_id));
    EXPECT_NE(probe_text(changed), "leaked");
    // Leaves second dirty, so that its release starts another reset just before close().
    ASSERT_TRUE(second->execute_batch(set));
  }
  EXPECT_EQ(pool->stats().connections_closed, 0u);
  // Closing the pool with a reset in flight (PostgreSQL) closes the connection cleanly.
  pool->close();
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_FALSE(pool->acquire());
}

TEST_P(BackendSuite, EveryFirstCallOfALeaseSeesTheSessionReset) {
  // One connection; each lease changes the session, and the next lease starts with one
  // kind of call (PostgreSQL sends that call right behind the reset).
  auto opened = open(PoolOptions{.max_connections = 1});
  ASSERT_TRUE(opened) << opened.error().detailed();
  Pool pool = std::move(*opened);
  const bool pg = backend() == Backend::Postgres;
  // Not registered through table(), so the test drops it itself at the end.
  const std::string table = prefix_ + "first_call";
  ASSERT_TRUE(pool.execute_batch("CREATE TABLE " + table + " (x INTEGER)"));
  std::string set, probe, unset;
  switch (backend()) {
    case Backend::Sqlite:
      set = "PRAGMA foreign_keys = OFF", probe = "PRAGMA foreign_keys";
      break;
    case Backend::Postgres:
      set = "SET application_name = 'leaked'", probe = "SELECT current_setting('application_name')";
      break;
    case Backend::MySql:
      set = "SET @leaked = 'leaked'", probe = "SELECT COALESCE(@leaked, '')";
      break;
  }
  // The value of an untouched session, measured once and used as the reference for every call
  // below.
  unset = text_of(pool.query(probe));
  ASSERT_FALSE(unset.starts_with("<")) << unset;
  // One kind of call to make first on a fresh lease, with a name for the failure trace.
  struct FirstCall {
    const char* name;
    std::function<void(PooledConnection&)> run;
  };
  // The order matters: "execute" inserts a row and "execute_batch" deletes it, which is why the
  // table is expected to be empty at the end.
  const std::vector<FirstCall> calls = {
      {"query", [&](PooledConnection& c) { EXPECT_EQ(text_of(c.query(probe)), unset); }},
      {"query with parameters",
       [&](PooledConnection& c) {
         // 41 + 1 = 42 shows that the answer belongs to this statement and not to the reset sent
         // ahead of it. The cast tells PostgreSQL the type of the parameter.
         auto rows = c.query(pg ? "SELECT $1::int8 + 1" : "SELECT ? + 1", {41});
         ASSERT_TRUE(rows) << rows.error().detailed();
         EXPECT_EQ(rows->front().get_i64(0).value(), 42);
         EXPECT_EQ(text_of(c.query(probe)), unset);
       }},
      {"execute",
       [&](PooledConnection& c) {
         auto n = c.execute("INSERT INTO " + table + " (x) VALUES (1)");
         ASSERT_TRUE(n) << n.error().detailed();
         EXPECT_EQ(*n, 1u);
         EXPECT_EQ(text_of(c.query(probe)), unset);
       }},
      {"execute_batch",
       [&](PooledConnection& c) {
         ASSERT_TRUE(c.execute_batch("DELETE FROM " + table));
         EXPECT_EQ(text_of(c.query(probe)), unset);
       }},
      {"start_query",
       [&](PooledConnection& c) {
         ASSERT_TRUE(c.start_query(probe));
         // The answer is collected separately from the sending, so the reset's result must not be
         // taken for that of the query.
         EXPECT_EQ(text_of(c.finish_query(Rows())), unset);
       }},
      {"transaction",
       [&](PooledConnection& c) {
         auto tx = c.begin();
         ASSERT_TRUE(tx) << tx.error().detailed();
         EXPECT_EQ(text_of(tx->query(probe)), unset);
         ASSERT_TRUE(tx->commit());
       }},
      {"failing statement",
       [&](PooledConnection& c) {
         auto bad = c.query("SELEKT 1");
         ASSERT_FALSE(bad);
         // The kind must be that of the statement itself; a failure blamed on the reset would be
         // reported differently and cost the connection.
         EXPECT_EQ(bad.error().kind(), SqlErrorKind::Syntax) << bad.error().detailed();
         EXPECT_EQ(text_of(c.query(probe)), unset);
       }},
      {"refused parameter",
       [&](PooledConnection& c) {
         // The explicit length 3 keeps the NUL inside the string. PostgreSQL text cannot hold one,
         // so the call must fail there; for MariaDB and SQLite the outcome is left open.
         auto bad = c.query(pg ? "SELECT $1::text" : "SELECT ?", {std::string("a\0b", 3)});
         if (pg) {
           EXPECT_FALSE(bad);
         }
         EXPECT_EQ(text_of(c.query(probe)), unset);
       }},
      {"nothing", [](PooledConnection&) {}},
  };
  for (const auto& call : calls) {
    {
      auto conn = pool.acquire();
      ASSERT_TRUE(conn) << conn.error().detailed();
      // Dirties the only session; the end of this block releases it and makes the reset due for
      // the call under test.
      ASSERT_TRUE(conn->execute_batch(set)) << set;
    }
    {
      auto conn = pool.acquire();
      ASSERT_TRUE(conn) << conn.error().detailed();
      SCOPED_TRACE(call.name);
      call.run(*conn);
    }
  }
  // Also covers the last entry, "nothing", whose lease ended without any call to follow the reset.
  EXPECT_EQ(text_of(pool.query(probe)), unset);
  auto count = pool.query("SELECT COUNT(*) FROM " + table);
  ASSERT_TRUE(count) << count.error().detailed();
  // The single row inserted by "execute" was deleted by "execute_batch"; a statement run twice or
  // out of turn could leave rows behind.
  EXPECT_EQ(count->front().get_i64(0).value(), 0);
  // No call dropped the connection on the way.
  EXPECT_EQ(pool.stats().connections_opened, 1u);
  ASSERT_TRUE(pool.execute_batch("DROP TABLE " + table));
}

// Makes the reset itself fail and checks that the statement sent after it has no effect and that
// the connection is discarded.
TEST_P(BackendSuite, StatementBehindAFailedResetDoesNotRun) {
  if (backend() != Backend::Postgres) GTEST_SKIP() << "the reset goes out with the next statement on PostgreSQL only";
  // Waits for locks end soon in this session, also after a reset.
  const std::string short_waits =
      url_ + (url_.find('?') == std::string::npos ? "?" : "&") + "options=-c%20lock_timeout%3D50ms";
  // The escapes decode to "-c lock_timeout=50ms". Given at connection start, the value is the
  // session's default, so resetting the settings returns to 50 ms and does not remove the limit.
  auto opened = Pool::open(short_waits, PoolOptions{.max_connections = 1});
  ASSERT_TRUE(opened) << opened.error().detailed();
  Pool pool = std::move(*opened);
  // Opened with the plain URL, so the session that holds the lock is a different one.
  auto other = open(PoolOptions{.max_connections = 1});
  ASSERT_TRUE(other) << other.error().detailed();
  const std::string table = prefix_ + "behind_reset";
  ASSERT_TRUE(pool.execute_batch("CREATE TABLE " + table + " (x INTEGER)"));
  std::int64_t victim = 0;
  std::string temp;
  {
    // The borrower leaves a temporary table behind; another session holds a lock on
    // it, so dropping it in the reset times out.
    auto conn = pool.acquire();
    ASSERT_TRUE(conn);
    victim = conn->query("SELECT pg_backend_pid()").value().front().get_i64(0).value();
    ASSERT_TRUE(conn->execute_batch("CREATE TEMPORARY TABLE held (x INTEGER)"));
    // Temporary tables live in a schema of their session. Its name is needed so that the other
    // session can address the table.
    temp = *conn->query("SELECT nspname FROM pg_namespace WHERE oid = pg_my_temp_schema()")
                .value()
                .front()
                .get_text(std::size_t{0});
  }
  auto holder = other->acquire();
  ASSERT_TRUE(holder);
  // A table lock lasts until its transaction ends, so tx has to stay open while the reset is
  // tried.
  auto tx = holder->begin();
  ASSERT_TRUE(tx);
  // Even this weakest lock conflicts with the exclusive one that dropping the table needs, so the
  // reset waits 50 ms and fails.
  ASSERT_TRUE(tx->execute("LOCK TABLE " + temp + ".held IN ACCESS SHARE MODE"));
  // The pool has one connection, so this INSERT meets the session whose reset is blocked.
  auto run = pool.execute("INSERT INTO " + table + " (x) VALUES (1)");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind(), SqlErrorKind::Connection) << run.error().detailed();
  ASSERT_TRUE(tx->rollback());
  // The statement did not run, and the connection was not lent again.
  auto count = pool.query("SELECT COUNT(*), pg_backend_pid() FROM " + table);
  ASSERT_TRUE(count) << count.error().detailed();
  EXPECT_EQ(count->front().get_i64(0).value(), 0);
  // A different backend process answers, so the connection with the failed reset was given up.
  EXPECT_NE(count->front().get_i64(1).value(), victim);
  ASSERT_TRUE(pool.execute_batch("DROP TABLE " + table));
}

// New connect options must be for the same kind of backend and apply to connections opened from
// then on; SQLite refuses the call altogether.
TEST_P(BackendSuite, ReplacedConnectOptionsApplyToNewConnections) {
  if (backend() == Backend::Sqlite) {
    EXPECT_FALSE(pool_->replace_url(url_));
    return;
  }
  auto other = backend() == Backend::Postgres ? "mysql://u@127.0.0.1/db" : "postgres://u@127.0.0.1/db";
  EXPECT_EQ(pool_->replace_url(other).error().kind(), SqlErrorKind::Config);
  // Taken as a baseline, because SetUp's pool may have opened connections already.
  const auto opened = pool_->stats().connections_opened;
  { ASSERT_TRUE(pool_->acquire()); }
  ASSERT_TRUE(pool_->replace_url(url_));
  EXPECT_EQ(pool_->idle(), 0u);  // idle ones of the old options are closed
  ASSERT_TRUE(pool_->query("SELECT 1"));
  // Just one more: the lease before the replacement reused a connection, and the query after it
  // had to open one.
  EXPECT_EQ(pool_->stats().connections_opened, opened + 1);
}

TEST_P(BackendSuite, TextAfterTheFirstStatementIsRefused) {
  auto t = table("tail");
  ASSERT_TRUE(pool_->execute_batch(fmt::format("CREATE TABLE {} (id {})", t, types().integer)));
  must(pool_->execute(ph(fmt::format("INSERT INTO {} (id) VALUES (?)", t)), {1}));
  // The leading statements change nothing, as no row has id 2. A missing row could therefore only
  // come from the DELETE behind the semicolon.
  const std::vector<std::string> hostile = {fmt::format("SELECT 1; DELETE FROM {}", t),
                                            fmt::format("DELETE FROM {} WHERE id = 2; DELETE FROM {}", t, t)};
  for (const auto& sql : hostile) {
    EXPECT_FALSE(pool_->execute(sql)) << sql;
  }
  auto rows = pool_->query(fmt::format("SELECT COUNT(*) FROM {}", t));
  ASSERT_TRUE(rows);
  // The row inserted above is still there, so neither tail was executed.
  EXPECT_EQ(*rows->front().get_i64(std::size_t{0}), 1);
}

// Runs every test once per entry of kTargets and uses the entry's name as suffix. GoogleTest
// allows only letters, digits and underscores there, which is why the names have no spaces or
// hyphens.
INSTANTIATE_TEST_SUITE_P(Backends, BackendSuite, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rudivir::sql

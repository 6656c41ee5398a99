/*
 * Pins down how an SQL error prints in detailed form, with and without a server report behind it,
 * and which error kind each SQLSTATE maps to.
 */
#include "sql/error.h"

#include <gtest/gtest.h>

namespace rudivir::sql {
namespace {

TEST(SqlError, DetailedFormOfServerError) {
  auto e = SqlError::from_server(SqlErrorKind::UniqueViolation, Backend::Postgres,
                                 "duplicate key value violates unique constraint \"t_pkey\"", "23505");
  // The detail holds one backslash and two quotes, so the expected text below can show that both
  // are escaped.
  e.with_detail("Key (id)=(a\\b\"c) already exists.").with_constraint("t_pkey").with_query("INSERT INTO t VALUES ($1)");
  EXPECT_TRUE(e.server_reported());
  EXPECT_EQ(e.backend_name(), "PostgreSQL");
  // Hint and where were not set and still print, as None; the backslash in the detail comes out
  // doubled and each quote gains a backslash.
  EXPECT_EQ(e.detailed(),
            "Database { backend: \"PostgreSQL\", code: Some(\"23505\"), "
            "message: \"duplicate key value violates unique constraint \\\"t_pkey\\\"\", "
            "detail: Some(\"Key (id)=(a\\\\b\\\"c) already exists.\"), hint: None, where: None, "
            "constraint: Some(\"t_pkey\"), query: \"INSERT INTO t VALUES ($1)\" }");
}

TEST(SqlError, DetailedFormOfClientError) {
  SqlError e(SqlErrorKind::Timeout, Backend::MySql, "pool timed out while waiting for an open connection");
  EXPECT_FALSE(e.server_reported());
  EXPECT_FALSE(e.sqlstate());
  // Without a server report the kind names the form, and code, detail and the other optional
  // fields are left out rather than printed as None.
  EXPECT_EQ(e.detailed(),
            "Timeout { backend: \"MySQL\", message: \"pool timed out while waiting for an open connection\" }");
}

TEST(SqlError, KindFromSqlstate) {
  struct Case {
    const char* state;
    SqlErrorKind kind;
  };
  // The two-character class is not enough to choose a kind: 08006 is Connection but 08P01 is
  // Usage, and 57P01 is Connection but 57014 is Timeout. An empty state gives Other.
  for (auto c : {Case{"23505", SqlErrorKind::UniqueViolation}, Case{"23503", SqlErrorKind::ForeignKey},
                 Case{"23502", SqlErrorKind::NotNull}, Case{"23514", SqlErrorKind::Check},
                 Case{"42601", SqlErrorKind::Syntax}, Case{"08006", SqlErrorKind::Connection},
                 Case{"57P01", SqlErrorKind::Connection}, Case{"57014", SqlErrorKind::Timeout},
                 Case{"08P01", SqlErrorKind::Usage}, Case{"42P01", SqlErrorKind::Other},
                 Case{"", SqlErrorKind::Other}}) {
    EXPECT_EQ(kind_from_sqlstate(c.state), c.kind) << c.state;
  }
}

}  // namespace
}  // namespace rudivir::sql

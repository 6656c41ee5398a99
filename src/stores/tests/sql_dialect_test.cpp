/*
 * Checks the helpers that let the stores work over two databases: numbering question-mark
 * placeholders for PostgreSQL, recognising "already exists" failures by their wording, and reading
 * the backend from a pool. The first two are pure text functions tested with tables of inputs.
 * Only the last test opens a database, an in-memory SQLite one, so nothing here needs a server or
 * shares state.
 */
#include <gtest/gtest.h>

#include "stores/sql_dialect.h"

namespace rudivir::stores {
namespace {

TEST(RewritePlaceholders, NumbersQuestionMarksOutsideLiterals) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only single quotes protect a question mark. A doubled quote stays inside the literal, and an
  // unclosed literal runs to the end, but marks in double-quoted names and in comments are
  // numbered.
  const Case cases[] = {
      {"SELECT a FROM t WHERE x = ? AND y = ?", "SELECT a FROM t WHERE x = $1 AND y = $2"},
      {"SELECT 'why?' , ? FROM t", "SELECT 'why?' , $1 FROM t"},
      {"INSERT INTO _rudivir_infra_version (version, description, applied_at) VALUES (1, 'initial schema', ?) "
       "ON CONFLICT(version) DO NOTHING",
       "INSERT INTO _rudivir_infra_version (version, description, applied_at) VALUES (1, 'initial schema', $1) "
       "ON CONFLICT(version) DO NOTHING"},
      {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1"},
      {"SELECT ? , 'open ? ?", "SELECT $1 , 'open ? ?"},
      {"SELECT \"q?\", -- c?\n?", "SELECT \"q$1\", -- c$2\n$3"},
      {"SELECT 1", "SELECT 1"},
      {"", ""},
      {"é?ü?", "é$1ü$2"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_placeholders(c.in), c.out) << c.in;
  // Twelve marks take the numbering past $9 into two digits.
  EXPECT_EQ(rewrite_placeholders("?,?,?,?,?,?,?,?,?,?,?,?"), "$1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12");
}

TEST(IsAlreadyExistsError, RecognisesTheThreeWordings) {
  EXPECT_TRUE(is_already_exists_error("relation \"_rudivir_dlq\" already exists"));
  EXPECT_TRUE(is_already_exists_error("duplicate key value violates unique constraint \"pg_type_typname_nsp_index\""));
  EXPECT_TRUE(is_already_exists_error("UNIQUE constraint failed: _rudivir_dlq.id"));
  // Matching is case-sensitive, so neither this nor the lower-case "unique" below counts.
  EXPECT_FALSE(is_already_exists_error("Already Exists"));
  EXPECT_FALSE(is_already_exists_error("unique constraint failed"));
  EXPECT_FALSE(is_already_exists_error(""));
}

TEST(DetectBackend, TakesThePoolsDriver) {
  auto pool = sql::Pool::open("sqlite::memory:");
  ASSERT_TRUE(pool) << pool.error().message();
  auto detected = detect_backend(*pool);
  EXPECT_FALSE(detected.is_postgres);
  EXPECT_EQ(detected.name, "SQLite");
}

}  // namespace
}  // namespace rudivir::stores

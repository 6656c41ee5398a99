/*
 * Checks the code that keeps reads and writes of multi-tenant tables inside one tenant. Tables of
 * statements go through the SQL proof, which must accept the exact forms the engine writes and
 * refuse anything else, while smaller tests cover proofs over URLs and cache keys and the
 * admission errors. Further tests follow a statement through the rewriter that adds the tenant
 * condition, the merging of tenant values into the caller's binds, and the decoding of rows that
 * come back. The last suite creates tables on each target database and runs refused statements
 * there, tying the proof's refusals to rows that really leak. Each test builds its own data, so
 * they can run in any order.
 */
#include "dudirar_evuvozaz/tenancy.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <utility>

#include "sql/rows.h"
#include "dudirar_evuvozaz/model_rows.h"
#include "dudirar_evuvozaz/row_decode.h"
#include "dudirar_evuvozaz/tests/dialect_targets.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

using core::Value;

// The dialects a case of the proof tables is read under.
enum On : unsigned { kLite = 1, kPg = 2, kMy = 4, kAll = 7 };

// One row of a proof table. The rows fill it by position, so a case that sets a later field must
// spell out the ones before it: a ceiling case has to give the dialect mask and the column as
// well.
struct ProofCase {
  std::string_view sql;
  bool proven;
  // A mask of On bits. A dialect whose bit is absent is not asked at all, which is different from
  // expecting a refusal there; kLite | kPg says nothing about MySQL.
  unsigned on = kAll;
  std::string_view column = "tenant_id";
  // Selects the other shape of condition: with true the column must be held at or below a bound
  // value (<= ?), with false it must equal one (= ?). The tables set it together with the
  // classification_level column.
  bool ceiling = false;
};

// Asks the proof about each case once per dialect in its mask. The checks are EXPECT, so one wrong
// answer doesn't hide the ones after it, and the failure message carries the statement and the
// dialect's number because all cases share a single source line.
void check_proofs(std::span<const ProofCase> cases) {
  // Maps each mask bit to the dialect passed to the proof. A new bit in On needs a pair here too,
  // or cases that name it would run no check for it and still pass.
  constexpr std::pair<On, Dialect> kDialects[] = {
      {kLite, Dialect::Sqlite}, {kPg, Dialect::Postgres}, {kMy, Dialect::MySql}};
  for (const auto& c : cases) {
    for (const auto& [bit, dialect] : kDialects) {
      if (c.on & bit) {
        EXPECT_EQ(sql_constrains_column(c.sql, c.column, c.ceiling, dialect), c.proven)
            << c.sql << " (dialect " << static_cast<int>(dialect) << ")";
      }
    }
  }
}

// The statements the engine writes, on the dialect each is written for: proven.
TEST(TenantScope, SqlProofTakesTheEnginesStatements) {
  constexpr std::string_view level = "classification_level";
  // The same text may appear twice with different questions: the statement with "tenant_id" =
  // $1::UUID AND "classification_level" <= $2::BIGINT is proven once for the tenant column and
  // once, with level and true, for the ceiling. Each condition has to stand as an AND term of the
  // WHERE clause, so the order of the terms and the brackets round them do not matter. Subqueries
  // inside the clause need a tenant condition of their own, as the last two rows show from both
  // sides.
  const ProofCase cases[] = {
      {R"(SELECT "id", "tenant_id" FROM "t" WHERE "tenant_id" = ? LIMIT ? OFFSET ?)", true, kLite | kPg},
      {R"(SELECT COUNT(*) as "count" FROM "t" WHERE "id" >= ? AND "tenant_id" = ?)", true, kLite | kPg},
      {R"(SELECT "a" FROM "t" WHERE ("tenant_id" = ?) IS TRUE AND ("id" IN (?, ?)) LIMIT ? OFFSET ?)", true,
       kLite | kPg},
      {R"(SELECT "a" FROM "t" WHERE "name" != ? AND "tenant_id" = ? ORDER BY "id" DESC LIMIT ? OFFSET ?)", true,
       kLite | kPg},
      {R"(SELECT "a" FROM "t" WHERE "classification_level" <= ? AND ("id" = ? AND "deleted_at" IS NULL AND )"
       R"("tenant_id" = ?))", true, kLite | kPg},
      {R"(SELECT "a" FROM "t" WHERE "classification_level" <= ? AND ("id" = ?))", true, kLite | kPg, level, true},
      {R"(SELECT "id"::text AS "id", SUM("qty")::bigint as "sum", MIN("at"::text) as "m" FROM "t" WHERE )"
       R"("tenant_id" = $1 AND ("at" > $2::TIMESTAMPTZ AND "x"::text LIKE ?) GROUP BY "id" LIMIT 5)", true, kPg},
      {R"(SELECT "a" FROM "t" WHERE "tenant_id" = $1 AND "id" = $2::UUID FOR UPDATE)", true, kPg},
      {R"(SELECT "a" FROM "t" WHERE "tenant_id" = $1::UUID AND "classification_level" <= $2::BIGINT)", true, kPg},
      {R"(SELECT "a" FROM "t" WHERE "tenant_id" = $1::UUID AND "classification_level" <= $2::BIGINT)", true, kPg,
       level, true},
      {R"(SELECT "a" FROM "s"."t" AS "x" WHERE "x"."tenant_id" = ? AND 1 = 0)", true, kLite | kPg},
      {R"(UPDATE "t" SET "a" = ?, "b" = ? WHERE "id" = $1::text AND "tenant_id" = $2::text RETURNING "a")", true, kPg},
      {R"(DELETE FROM "t" WHERE "id" = ? AND "tenant_id" = ?)", true, kLite | kPg},
      {"SELECT `id` FROM `t` WHERE `tenant_id` = CONVERT(? USING utf8mb4) COLLATE utf8mb4_nopad_bin LIMIT ? OFFSET ?",
       true, kMy},
      {"SELECT `a` FROM `t` WHERE (`tenant_id` = CONVERT(? USING utf8mb4) COLLATE utf8mb4_0900_bin) IS TRUE AND "
       "(`id` IN (CONVERT(? USING utf8mb4) COLLATE utf8mb4_nopad_bin, ?))",
       true, kMy},
      {"SELECT `item`, CAST(SUM(`qty`) AS SIGNED) as `sum` FROM `t` WHERE `tenant_id` = CONVERT(? USING utf8mb4) "
       "COLLATE utf8mb4_bin GROUP BY `item`",
       true, kMy},
      {"SELECT COUNT(*) as `count` FROM `t` WHERE `classification_level` <= ? AND (`deleted_at` IS NULL)", true, kMy,
       level, true},
      // Subqueries inside the WHERE clause, each proven in turn.
      {R"(SELECT "a" FROM "t" WHERE "tenant_id" = ? AND "b" IN (SELECT "b" FROM "u" WHERE "u"."tenant_id" = ?))",
       true, kLite | kPg},
      {R"(SELECT "a" FROM "t" WHERE "tenant_id" = ? AND EXISTS (SELECT "b" FROM "u" WHERE "tenant_id" = ? AND )"
       R"("u"."k" = "t"."k"))", true, kLite | kPg},
      {R"(SELECT "a" FROM "t" WHERE "tenant_id" = ? AND "b" IN (SELECT "b" FROM "u"))", false, kLite | kPg},
      {R"(SELECT "a" FROM "t" WHERE "b" IN (SELECT "b" FROM "u" WHERE "tenant_id" = ?))", false, kLite | kPg},
  };
  check_proofs(cases);
}

// Everything else is refused, among it forms that read another tenant's rows on the
// servers (TenantScopeOnServers shows them doing so).
TEST(TenantScope, SqlProofRefusesEverythingElse) {
  constexpr std::string_view level = "classification_level";
  // Each row expects false, so a proof that refused everything would pass this table; the table of
  // accepted statements is what rules that out, and a change to the proof needs both. Many rows
  // differ from an accepted form by one detail, such as a missing COLLATE or an OR for an AND. The
  // mask matters to the meaning: "tenant_id" in double quotes is a column for SQLite and
  // PostgreSQL but a string for MySQL. The first row is an ordinary literal, not a raw one, so
  // that \r becomes a real carriage return.
  const ProofCase cases[] = {
      // Comments, of any kind: PostgreSQL ends "--" at a carriage return too, MariaDB
      // starts one with "#" and runs /*! ... */.
      {"SELECT \"a\" FROM \"t\" WHERE \"tenant_id\" = ? -- x\r OR TRUE", false},
      {R"(SELECT "a" FROM "t" WHERE "tenant_id" = ? -- tenant)", false},
      {R"(SELECT "a" FROM "t" WHERE "tenant_id" = ? /* OR TRUE */)", false},
      {"SELECT `a` FROM `t` WHERE `tenant_id` = CONVERT(? USING utf8mb4) COLLATE utf8mb4_bin # x", false, kMy},
      {R"(SELECT "a" FROM "t" WHERE "tenant_id" = ? --1)", false},
      // Names not quoted as the engine quotes them, keywords among them.
      {"SELECT * FROM t WHERE tenant_id = ?", false},
      {R"(SELECT "a" FROM "t" AS "t" WHERE "tenant_id" = ? AND t.order IS NULL OR TRUE)", false, kLite | kPg},
      {R"(SELECT "a" FROM "t" WHERE "tenant_id" = ? AND case = 1)", false, kLite | kPg},
      {R"(SELECT "a" FROM "t" WHERE "tenant_id" = ? AND lock OR TRUE)", false, kLite | kPg},
      {R"(SELECT "a" FROM "t" WHERE "tenant_id" = ? AND window = 1 OR TRUE)", false, kLite | kPg},
      {R"(SELECT "a" FROM "t" WHERE offset = 1 OR TRUE AND "tenant_id" = ?)", false, kLite | kPg},
      {R"(SELECT "a" FROM "t" WHERE [tenant_id] = ?)", false, kLite},
      {"SELECT `a` FROM `t` WHERE `tenant_id` = ?", false, kLite},
      {R"(SELECT "a" FROM "t" WHERE "TENANT_ID" = ?)", false, kLite | kPg},
      {R"(SELECT "a" FROM "t" WHERE "tenant_id" = ?)", false, kMy},  // a string literal there
      // MariaDB: only the exact comparison counts.
      {"SELECT `a` FROM `t` WHERE `tenant_id` = ?", false, kMy},
      {"SELECT `a` FROM `t` WHERE `tenant_id` = CONVERT(? USING utf8mb4)", false, kMy},
      {"SELECT `a` FROM `t` WHERE `tenant_id` = CONVERT(? USING utf8mb4) COLLATE utf8mb4_general_ci", false, kMy},
      {"SELECT `a` FROM `t` WHERE `tenant_id` = CONVERT(? USING latin1) COLLATE latin1_bin", false, kMy},
      {"SELECT `a` FROM `t` WHERE `tenant_id` = ? COLLATE utf8mb4_bin", false, kMy},
      // Another table's tenant column, or more than one source.
      {R"(SELECT "a" FROM "t" WHERE "u"."tenant_id" = ?)", false, kLite | kPg},
      {R"(SELECT "t"."a" FROM "t", "u" WHERE "u"."tenant_id" = ?)", false, kLite | kPg},
      {R"(SELECT "a" FROM "t" JOIN "u" ON "u"."id" = "t"."id" WHERE "u"."tenant_id" = ?)", false, kLite | kPg},
      {R"(SELECT "a" FROM "t" AS "x" WHERE "t"."tenant_id" = ?)", false, kLite | kPg},
      // Subqueries outside the WHERE clause.
      {R"(SELECT (SELECT "secret" FROM "t" AS "o" LIMIT 1) FROM "t" WHERE "tenant_id" = ?)", false, kLite | kPg},
      {R"(SELECT "a" FROM (SELECT "a", ? AS "tenant_id" FROM "t") AS "s" WHERE "tenant_id" = ?)", false, kLite | kPg},
      {R"(SELECT "a" FROM "t" WHERE "tenant_id" = ? GROUP BY (SELECT 1 FROM "u" WHERE "tenant_id" = ?))", false,
       kLite | kPg},
      // A subquery's own conditions scope none of the outer query's rows.
      {R"(SELECT "a" FROM "t" WHERE (SELECT TRUE FROM "u" WHERE "b" = 1 AND "tenant_id" = ?))", false, kLite | kPg},
      {R"(SELECT "a" FROM "t" WHERE "b" = 1 AND (SELECT "c" FROM "u" WHERE "tenant_id" = ?) IS TRUE)", false,
       kLite | kPg},
      // Multi-table writes.
      {"UPDATE `t`, `u` SET `t`.`a` = 1 WHERE `u`.`tenant_id` = CONVERT(? USING utf8mb4) COLLATE utf8mb4_bin", false,
       kMy},
      {R"(UPDATE "t" SET "a" = 1 FROM "u" WHERE "tenant_id" = ?)", false, kPg},
      {R"(DELETE FROM "t" USING "u" WHERE "tenant_id" = ?)", false, kPg},
      {"DELETE `t` FROM `t` JOIN `u` WHERE `tenant_id` = CONVERT(? USING utf8mb4) COLLATE utf8mb4_bin", false, kMy},
      // Functions the engine does not write (this one runs a query of its own text).
      {R"(SELECT query_to_xml('select * from u', true, true, '') FROM "t" WHERE "tenant_id" = ?)", false, kPg},
      {R"(SELECT "a" FROM "t" WHERE coalesce("tenant_id" = ?, TRUE))", false, kLite | kPg},
      // Conditions every row need not meet.
      {R"(SELECT "a" FROM "t" WHERE "tenant_id" = ? OR "a" = 1)", false, kLite | kPg},
      {R"(SELECT "a" FROM "t" WHERE "a" = 1 AND ("b" = 2 OR "tenant_id" = ?))", false, kLite | kPg},
      {R"(SELECT "a" FROM "t" WHERE NOT "tenant_id" = ?)", false, kLite | kPg},
      {R"(SELECT "a" FROM "t" WHERE ("tenant_id" = ?) IS NOT TRUE)", false, kLite | kPg},
      {R"(SELECT "a" FROM "t" WHERE "tenant_id" = ? IS NOT TRUE)", false, kLite | kPg},
      {R"(SELECT "a" FROM "t" WHERE ("tenant_id" = ?) = FALSE)", false, kLite | kPg},
      {R"(SELECT "a" FROM "t" WHERE "tenant_id" = ? = 0)", false, kLite | kPg},
      {R"(SELECT "a" FROM "t" WHERE "tenant_id" IN (?, ?))", false, kLite | kPg},
      {R"(SELECT "a" FROM "t" WHERE "tenant_id" == ?)", false, kLite},
      {R"(SELECT "a" FROM "t" WHERE "tenant_id" = ? || 'x')", false, kLite | kPg},
      {"SELECT `a` FROM `t` WHERE `tenant_id` = CONVERT(? USING utf8mb4) COLLATE utf8mb4_bin || TRUE", false, kMy},
      {"SELECT `a` FROM `t` WHERE `tenant_id` = CONVERT(? USING utf8mb4) COLLATE utf8mb4_bin XOR TRUE", false, kMy},
      {R"(SELECT "a" FROM "t" WHERE "tenant_id" = "tenant_id")", false, kLite | kPg},
      {R"(SELECT "a" FROM "t" WHERE "tenant_id" = 'acme')", false, kLite | kPg},
      {R"(SELECT "a" FROM "t" WHERE "tenant_id" = $1 || $2)", false, kPg},
      // A cast the engine does not write: citext compares without case.
      {R"(SELECT "a" FROM "t" WHERE "tenant_id" = $1::citext)", false, kPg},
      {R"(SELECT "a" FROM "t" WHERE "classification_level" <= $1::text)", false, kPg, level, true},
      {R"(SELECT "a" FROM "t")", false, kLite | kPg},
      // One statement, no set operation or common table expression.
      {R"(SELECT "a" FROM "t" WHERE "tenant_id" = ?;)", false},
      {R"(SELECT "a" FROM "t" WHERE "tenant_id" = ?; SELECT "a" FROM "t")", false},
      {R"(SELECT "a" FROM "t" WHERE "tenant_id" = ? UNION ALL SELECT "a" FROM "t" WHERE "tenant_id" = ?)", false},
      {R"(WITH "s" AS (SELECT "a" FROM "t" WHERE "tenant_id" = ?) SELECT "a" FROM "s" WHERE "tenant_id" = ?)", false},
      // Literals whose end the session decides.
      {R"(SELECT "a" FROM "t" WHERE "b" = '\' AND "tenant_id" = ? AND "c" = '')", false, kPg},
      {R"(SELECT "a" FROM "t" WHERE "b" = $$ AND "tenant_id" = ? $$)", false, kPg},
      // The ceiling: compared with a bound value only.
      {R"(SELECT "a" FROM "t" WHERE "classification_level" <= 3)", false, kLite | kPg, level, true},
      {R"(SELECT "a" FROM "t" WHERE "classification_level" <= ? + 100)", false, kLite | kPg, level, true},
      {R"(SELECT "a" FROM "t" WHERE "classification_level" = ?)", false, kLite | kPg, level, true},
      {R"(SELECT "a" FROM "t" WHERE "classification_level" <= ? OR TRUE)", false, kLite | kPg, level, true},
  };
  check_proofs(cases);
}

// Nesting past the proof's depth proves nothing, and never exhausts the stack.
TEST(TenantScope, SqlProofBoundsItsDepth) {
  // Each comparison is one the proof accepts for its dialect when it is not nested, so the number
  // of brackets is the only thing left to decide the result below.
  constexpr std::pair<Dialect, std::string_view> kComparisons[] = {
      {Dialect::Sqlite, R"("tenant_id" = ?)"},
      {Dialect::Postgres, R"("tenant_id" = $1)"},
      {Dialect::MySql, "`tenant_id` = CONVERT(? USING utf8mb4) COLLATE utf8mb4_nopad_bin"},
  };
  for (const auto& [dialect, comparison] : kComparisons) {
    const std::string from = dialect == Dialect::MySql ? "SELECT `a` FROM `t` WHERE " : R"(SELECT "a" FROM "t" WHERE )";
    // The brackets balance, so the statement is well formed and would count as proven if depth had
    // no limit. A parser that recursed once per bracket without a bound would need 100000 nested
    // calls here.
    const std::string deep = from + std::string(100000, '(') + std::string(comparison) + std::string(100000, ')');
    // Four levels must still be proven. Together with the deep case this places the limit
    // somewhere from 4 up to below 100000, without fixing its exact value.
    const std::string shallow = from + "((((" + std::string(comparison) + "))))";
    EXPECT_FALSE(sql_constrains_column(deep, "tenant_id", false, dialect));
    EXPECT_TRUE(sql_constrains_column(shallow, "tenant_id", false, dialect));
  }
}

TEST(TenantScope, UrlAndCacheKeyProofs) {
  // Every pair named like the column must carry the value: a server may read any of them.
  EXPECT_TRUE(url_query_carries_scope("https://h/x?TENANT_ID=acme&a=1&tenant_id=acme", "tenant_id", "acme"));
  // The first pair matches, but the second has the same name in another case and a different
  // value, so one good pair is not enough.
  EXPECT_FALSE(url_query_carries_scope("https://h/x?TENANT_ID=acme&tenant_id=other", "tenant_id", "acme"));
  // A bare name without "=" still counts as a pair for the column, and it does not carry the value
  // acme.
  EXPECT_FALSE(url_query_carries_scope("https://h/x?tenant_id=acme&Tenant_Id", "tenant_id", "acme"));
  // The value is compared after percent-decoding: acme%20 becomes "acme " with a trailing space,
  // which is not equal to "acme".
  EXPECT_FALSE(url_query_carries_scope("https://h/x?tenant_id=acme%20", "tenant_id", "acme"));
  // "+" is read as a space, so a+b matches "a b", and the empty pair between the two ampersands is
  // passed over.
  EXPECT_TRUE(url_query_carries_scope("https://h/x?a=1&&tenant_id=a+b", "tenant_id", "a b"));
  // With no pair for the column the answer is false. A check that only looked for mismatching
  // pairs would find none and wrongly accept this URL.
  EXPECT_FALSE(url_query_carries_scope("https://h/x", "tenant_id", "acme"));
  EXPECT_FALSE(url_query_carries_scope("not a url", "tenant_id", "acme"));

  // The tenant must be the whole fourth segment between colons, after the prefix, the version and
  // the app segment, with more of the key behind it. The refusals below each break one part of
  // that.
  EXPECT_TRUE(cache_key_carries_scope("vuzuvozu:v3:app:acme:orders:read:1", "acme"));
  // The tenant is in its place, but nothing follows the last colon.
  EXPECT_FALSE(cache_key_carries_scope("vuzuvozu:v3:app:acme:", "acme"));
  // The version segment reads 3 where the accepted key has v3.
  EXPECT_FALSE(cache_key_carries_scope("vuzuvozu:3:app:acme:x", "acme"));
  // acmex starts with acme, so a plain prefix or substring search would let one tenant's key pass
  // for another's.
  EXPECT_FALSE(cache_key_carries_scope("vuzuvozu:v3:app:acmex:orders:read:1", "acme"));
  // An empty tenant is refused even though the key itself is well formed.
  EXPECT_FALSE(cache_key_carries_scope("vuzuvozu:v3:app:acme:orders:read:1", ""));
}

// Builds the orders model shared by the admission and node path tests, with a tenant column and a
// classification column. Each step moves the model out of m and stores the result back, and
// nothing checks for an error in between, so the names used here must be ones the builder accepts.
ModelDefinition tenant_model() {
  auto m = ModelDefinition::try_new("Order", "orders");
  m = std::move(*m).field("id", FieldType::Kind::Integer, {.primary_key = true});
  m = std::move(*m).field("tenant_id", FieldType::Kind::Text);
  m = std::move(*m).field("classification_level", FieldType::Kind::Integer);
  return std::move(*m).multi_tenant().row_classified();
}

TEST(TenantScope, AdmitsFailsClosed) {
  const ModelDefinition m = tenant_model();
  // Where no scope is required, a missing scope and an empty query text are both admitted.
  EXPECT_TRUE(TenantScope::admits("Order", false, std::nullopt, "", ScopeProof::SqlText, Dialect::Sqlite));
  // A required scope that is missing is reported as such, before any complaint about the query
  // text, so the caller can tell a forgotten tenant from an unscoped query.
  EXPECT_EQ(TenantScope::admits("Order", true, std::nullopt, "SELECT 1", ScopeProof::SqlText, Dialect::Sqlite)
                .error()
                .display(),
            "tenant required: model Order is multi-tenant but no tenant_id was provided");
  const auto scope = TenantScope::for_tenant("tenant_id", "acme");
  EXPECT_EQ(TenantScope::admits("Order", true, *scope, "SELECT * FROM orders", ScopeProof::SqlText, Dialect::Sqlite)
                .error()
                .display(),
            "read scope unproven: source 'Order' requires a scoped read but its executed query does not constrain "
            "column 'tenant_id'; refusing to return rows");
  // A tenant made only of blanks counts as not provided.
  EXPECT_EQ(TenantScope::for_model(m, "   ").error().kind(), ErrorKind::TenantRequired);
  // Level 0 yields a real ceiling with the value "0"; it must not be taken for the absence of a
  // limit, which would open all levels to the lowest reader.
  EXPECT_EQ(TenantScope::for_row_classification(m, 0).value()->value, "0");
  EXPECT_TRUE(TenantScope::check_row_classification(
      m, 2, R"(SELECT "id" FROM "orders" WHERE "classification_level" <= ?)", ScopeProof::SqlText));
  // A ceiling is never proven by a cache key or a URL.
  EXPECT_FALSE(TenantScope::check_row_classification(m, 2, "vuzuvozu:v3:a:2:x:y", ScopeProof::CacheKey));
  // The hyphen makes the column name an invalid identifier, so no scope with that column comes
  // into being.
  EXPECT_EQ(TenantScope::for_tenant("tenant-id", "a").error().kind(), ErrorKind::InvalidIdentifier);
}

// Compares the rewritten text exactly. An existing WHERE condition goes into brackets before the
// tenant condition is added: AND binds tighter than OR, so a = ? OR b = ? AND tenant_id = ? would
// let every row matching a through, whoever owns it. Literals have to be skipped while scanning,
// hence the cases with '?', '(x' and a two-byte character inside quotes.
TEST(Interceptor, RewritesTable) {
  const TenantContext tenant{"acme", "tenant_id", false};
  struct Case {
    std::string_view sql;
    // Decides how the added column is quoted: the cases with 0 and 1 expect double quotes, the one
    // with 2 expects backticks, and kNoDialect leaves the name bare. The caller's own names stay
    // as written.
    std::uint8_t dialect;
    std::string_view expected;
    // Zero-based places of the tenant values among all placeholders of the rewritten statement.
    // With WHERE a = ? OR b = ? and LIMIT ?, the tenant comes after a and b but before the limit,
    // so its place is 2. Two inserted rows of three values each give 0 and 3. A '?' inside a
    // literal is not counted, while $12 is, which makes that case 1.
    std::vector<std::size_t> positions;
  };
  const Case cases[] = {
      {"select * from orders", kNoDialect, "select * from orders WHERE tenant_id = ?", {0}},
      {"SELECT * FROM t WHERE a = ? OR b = ? ORDER BY c LIMIT ?", kNoDialect,
       "SELECT * FROM t WHERE (a = ? OR b = ?) AND tenant_id = ? ORDER BY c LIMIT ?", {2}},
      {"UPDATE t SET a = ? WHERE id = ?", kNoDialect, "UPDATE t SET a = ? WHERE (id = ?) AND tenant_id = ?", {2}},
      {"DELETE FROM t", kNoDialect, "DELETE FROM t WHERE tenant_id = ?", {0}},
      {"  SELECT * FROM t WHERE a = '?' AND b = $12", kNoDialect,
       "  SELECT * FROM t WHERE (a = '?' AND b = $12) AND tenant_id = ?", {1}},
      {"SELECT * FROM t WHERE a = '\xc3\x9f' LIMIT ?", 0, "SELECT * FROM t WHERE (a = '\xc3\x9f') AND \"tenant_id\" = ? LIMIT ?",
       {0}},
      {"INSERT INTO t (a, b) VALUES (?, ?), (?, ?)", kNoDialect,
       "INSERT INTO t (tenant_id, a, b) VALUES (?, ?, ?), (?, ?, ?)", {0, 3}},
      {"INSERT INTO t (a) VALUES (?) ON CONFLICT (id) DO UPDATE SET a = excluded.a", 2,
       "INSERT INTO t (`tenant_id`, a) VALUES (?, ?) ON CONFLICT (id) DO UPDATE SET a = excluded.a", {0}},
      {"INSERT INTO t (a, b) VALUES ('(x', ?)", 1, "INSERT INTO t (\"tenant_id\", a, b) VALUES (?, '(x', ?)", {0}},
  };
  for (const auto& c : cases) {
    auto out = render_tenant_statement({tenant, "?", c.dialect}, c.sql);
    // Must stop the test on failure, since the lines below dereference out.
    ASSERT_TRUE(out) << c.sql << ": " << out.error().display();
    EXPECT_EQ(out->sql, c.expected);
    EXPECT_EQ(out->tenant_positions, c.positions) << c.sql;
    // One tenant value is supplied per place, so an INSERT of two rows carries the tenant twice.
    EXPECT_EQ(out->params.size(), c.positions.size());
  }
}

TEST(Interceptor, RefusalsTable) {
  const TenantContext tenant{"acme", "tenant_id", false};
  struct Case {
    std::string_view sql;
    std::string_view display;
  };
  // The messages are compared whole, and the statement is quoted in them as it was given. For the
  // blank statement that means one space from the message followed by the three from the input.
  const Case cases[] = {
      {"WITH x AS (SELECT 1) SELECT * FROM x", "unsupported SQL statement: cannot determine type from: WITH x AS (SELECT 1) SELECT * FROM x"},
      {"   ", "unsupported SQL statement: cannot determine type from:    "},
      {"INSERT INTO t VALUES (1)", "malformed INSERT statement: no opening parenthesis for column list"},
      {"INSERT INTO t (a) VALUES 1", "malformed INSERT statement: no opening parenthesis after VALUES"},
      {"INSERT INTO t (a, my_values) VALUES (?, ?)", "malformed INSERT statement: no opening parenthesis after VALUES"},
      {"INSERT INTO values_log (a) VALUES (?)", "malformed INSERT statement: no opening parenthesis for column list"},
  };
  for (const auto& c : cases) {
    auto out = render_tenant_statement({tenant, "?", kNoDialect}, c.sql);
    ASSERT_FALSE(out) << c.sql;
    EXPECT_EQ(out.error().display(), c.display);
  }
  // The column name is checked even though dialect 0 would quote it, so quoting does not make a
  // name with a hyphen acceptable.
  const TenantContext bad{"acme", "tenant-id", false};
  EXPECT_EQ(render_tenant_statement({bad, "?", 0}, "SELECT 1 FROM t").error().kind,
            TenancyError::Kind::InvalidContext);
}

TEST(Interceptor, MergeBinds) {
  InterceptedStatement st{"", {Value("T"), Value("T")}, {0, 3}};
  const std::vector<Value> caller{Value(0), Value(1), Value(2), Value(3)};
  // Four caller values and two tenant values fill six slots. The tenant takes slots 0 and 3 and
  // the caller's values fill the rest in their own order, giving T, 0, 1, T, 2, 3. The empty hints
  // are accepted as having none, not as a count that fails to match.
  auto merged = merge_tenant_binds(st, caller, {}, 6);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->values,
            (std::vector<Value>{Value("T"), Value(0), Value(1), Value("T"), Value(2), Value(3)}));
  // Three caller values and two tenant values make five slots, numbered 0 to 4. Place 0 can be
  // filled but 5 cannot, hence "1 of 2" in the message.
  st.tenant_positions = {0, 5};
  EXPECT_EQ(merge_tenant_binds(st, std::span(caller).first(3), {}, 6).error().display(),
            "failed to parse SQL for tenant injection: tenant bind position out of range: [0, 5] does not fit a "
            "5-parameter statement, so 1 of 2 parameters could not be placed");
  // With two caller values there are four slots, so both 3 and 1 are within range; what is wrong
  // with these places is that they do not ascend.
  st.tenant_positions = {3, 1};
  EXPECT_FALSE(merge_tenant_binds(st, std::span(caller).first(2), {}, 6));
  // The places are still the descending pair from the step above, yet the error is about the
  // hints, which shows that the hint count is checked before the places.
  const std::vector<std::uint8_t> hints{1};
  EXPECT_EQ(merge_tenant_binds(st, caller, hints, 6).error().display(),
            "failed to parse SQL for tenant injection: bind hints out of step with values: 1 hints for 4 values");
}

TEST(Interceptor, NodePathScopesByTheModelsColumn) {
  const ModelDefinition m = tenant_model();
  // The bypass flag is set on purpose: the statements built from this context below must come out
  // scoped all the same.
  const TenantContext ctx{"acme", "tenant_id", true};
  EXPECT_FALSE(authorize_tenant_bypass(ctx));  // logged and refused; the scope stays
  auto st = build_tenant_scoped_statement(ctx, "SELECT * FROM orders WHERE id = ?", std::vector<Value>{Value(7)}, m);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->sql, "SELECT * FROM orders WHERE (id = ?) AND \"tenant_id\" = ?");
  // The tenant condition is appended after id = ?, so the tenant's value follows the caller's 7.
  // Swapping them would compare the id with the tenant.
  EXPECT_EQ(st->params, (std::vector<Value>{Value(7), Value("acme")}));
  // The context names org_id while the model's column is tenant_id. The disagreement is an error,
  // and neither name silently wins.
  const TenantContext other{"acme", "org_id", false};
  auto mismatch = build_tenant_scoped_statement(other, "SELECT 1 FROM orders", {}, m);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), core::NodeError::Kind::ExecutionFailed);
  // Differs from the accepted call below only in its last argument, so the refusal comes from that
  // column not being the model's tenant column.
  auto guard = build_tenant_scoped_upsert(ctx, "INSERT INTO orders (id) VALUES (?) ON CONFLICT (id) DO NOTHING",
                                          std::vector<Value>{Value(1)}, std::vector<std::uint8_t>{2}, m, true,
                                          std::string_view("org_id"));
  ASSERT_FALSE(guard);
  auto upsert = build_tenant_scoped_upsert(ctx, "INSERT INTO orders (id) VALUES (?) ON CONFLICT (id) DO NOTHING",
                                           std::vector<Value>{Value(1)}, std::vector<std::uint8_t>{2}, m, true,
                                           std::string_view("tenant_id"));
  ASSERT_TRUE(upsert);
  // Hints move in step with the values: the added column comes first in the INSERT, so the
  // tenant's hint 6 lands ahead of the caller's 2.
  EXPECT_EQ(upsert->hints, (std::vector<std::uint8_t>{6, 2}));
  // With nullptr as the second argument, the model alone supplies the column.
  EXPECT_EQ(resolve_tenant_column(m, nullptr).value(), std::optional<std::string>("tenant_id"));
}

TEST(RowDecode, TypedAndGenericColumns) {
  // The values are pushed one at a time in column order, so the six pushes below make exactly one
  // row; a push without an argument stores a null, here for n.
  sql::Rows rows(sql::Backend::Sqlite, {"flag", "ratio", "stamp", "n", "extra", "tenant_id"});
  rows.push(std::int64_t{2});
  rows.push(std::int64_t{3});
  rows.push(std::string("2026-01-01 00:00:00"));
  rows.push();
  rows.push(std::string("x"));
  rows.push(std::string("acme"));
  const sql::Row row = rows.front();
  // SQLite has no boolean type and hands back an integer; any nonzero number, here 2, becomes
  // true. The same goes for ratio, where the integer 3 must become the floating-point 3.0 that the
  // model's type calls for.
  EXPECT_EQ(decode_typed_column(row, "flag", FieldType::Kind::Boolean), Value(true));
  EXPECT_EQ(decode_typed_column(row, "ratio", FieldType::Kind::Float), Value(3.0));
  EXPECT_EQ(decode_typed_column(row, "stamp", FieldType::Kind::Timestamp), Value("2026-01-01 00:00:00"));
  EXPECT_EQ(decode_typed_column(row, "n", FieldType::Kind::Integer), Value());
  // A column the row does not have decodes to null instead of raising an error.
  EXPECT_EQ(row_column_to_value(row, "missing"), Value());

  auto m = ModelDefinition::try_new("M", "m");
  m = std::move(*m).field("flag", FieldType::Kind::Boolean);
  m = std::move(*m).field("absent", FieldType::Kind::Text);
  m = std::move(*m).field("tenant_id", FieldType::Kind::Text);
  const ModelDefinition model = std::move(*m).multi_tenant();
  const RawRow raw{{"flag", Value(2)}, {"extra", Value("x")}, {"tenant_id", Value("acme")}};
  // The result follows the model, not the row: extra is dropped because the model does not declare
  // it, absent is declared but not in the row and becomes null, and the tenant column named in the
  // last argument is left out although the model has it.
  EXPECT_EQ(decode_model_row(model, raw, "tenant_id"), (core::ValueMap{{"flag", Value(true)}, {"absent", Value()}}));
  // The model has no field called extra, so there is no declared type to apply and the stored text
  // comes back as it is.
  EXPECT_EQ(decode_returned_id(row, "extra", model).value(), Value("x"));
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz

namespace rudivir::dudirar_evuvozaz {
namespace {

// Forms the proof once took, run on the servers: each reads rows of another tenant there,
// and each is refused now; the engine's own form beside them reads the tenant's row only.
class TenantScopeOnServers : public testing::DialectSuite {};

TEST_P(TenantScopeOnServers, RefusedFormsReadOtherTenantsRows) {
  const Dialect d = dialect();
  const auto q = [&](std::string_view name) { return quote_identifier(name, d); };
  const std::string t = q(table("scoped")), o = q(table("others"));
  // The case-insensitive collation is set explicitly so that the loose comparisons further down
  // behave the same whatever the server's default is.
  const std::string charset = d == Dialect::MySql ? " DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci" : "";
  for (const std::string& name : {t, o}) {
    ASSERT_TRUE(engine_->execute_statement(fmt::format(
        "CREATE TABLE {} ({} INTEGER PRIMARY KEY, {} VARCHAR(64), {} VARCHAR(16), {} VARCHAR(64)){}", name, q("id"),
        q("tenant_id"), q("lock"), q("secret"), charset)));
  }
  // Row 2 belongs to a plainly different tenant. Row 3 differs from acme only by case and a
  // trailing space, so it shows up under a loose collation and must stay hidden under an exact
  // one.
  for (const char* row : {"(1, 'acme', NULL, 'mine')", "(2, 'other', NULL, 'theirs')", "(3, 'ACME ', NULL, 'near')"}) {
    ASSERT_TRUE(engine_->execute_statement(fmt::format("INSERT INTO {} VALUES {}", t, row)));
  }
  // A single acme row is enough for the two-table form: the tenant filter applies to this table,
  // so the one match pairs with all three rows of the first table and returns all their secrets.
  ASSERT_TRUE(engine_->execute_statement(fmt::format("INSERT INTO {} VALUES (1, 'acme', NULL, 'x')", o)));
  const auto ph = [&](int n) { return d == Dialect::Postgres ? fmt::format("${}", n) : std::string("?"); };
  // For MySQL a plain placeholder would compare under the column's collation. The binary collation
  // without padding keeps 'ACME ' apart from 'acme'.
  const std::string exact = d == Dialect::MySql ? "CONVERT(? USING utf8mb4) COLLATE utf8mb4_nopad_bin" : ph(1);
  const std::string tenant = q("tenant_id") + " = " + exact;

  struct Form {
    std::string sql;
    std::size_t binds;
  };
  // How each form gets past its tenant condition: in the first, AND binds before OR, so OR 1 = 1
  // admits all rows. In the third, the inner MAX runs over the whole table and gives 'theirs', the
  // greatest of mine, near and theirs, beside the one acme row. In the fourth, the inner query
  // labels every row 'acme' itself, so the outer comparison holds for all of them.
  std::vector<Form> forms = {
      // A keyword as a column's name ended the WHERE clause for the proof.
      {fmt::format("SELECT {} FROM {} AS {} WHERE {} AND t.lock IS NULL OR 1 = 1", q("secret"), t, q("t"), tenant),
       1},
      // Another table's tenant column.
      {fmt::format("SELECT {}.{} FROM {}, {} WHERE {}.{} = {}", t, q("secret"), t, o, o, q("tenant_id"), exact), 1},
      // A subquery in the select list, or as the source.
      {fmt::format("SELECT (SELECT MAX({}) FROM {} AS {}) AS {} FROM {} WHERE {}", q("secret"), t, q("x"), q("secret"),
                   t, tenant),
       1},
      {fmt::format("SELECT {} FROM (SELECT {}, 'acme' AS {} FROM {}) AS {} WHERE {}", q("secret"), q("secret"),
                   q("tenant_id"), t, q("s"), tenant),
       1},
  };
  if (d == Dialect::Postgres) {
    // PostgreSQL ends a "--" comment at a carriage return too.
    forms.push_back({fmt::format("SELECT {} FROM {} WHERE {} -- x\r OR TRUE", q("secret"), t, tenant), 1});
  }
  if (d == Dialect::MySql) {
    // MariaDB's default collations ignore case and trailing spaces.
    forms.push_back({fmt::format("SELECT {} FROM {} WHERE {} = ?", q("secret"), t, q("tenant_id")), 1});
    // Converting the placeholder is not enough by itself: with this collation 'ACME ' still equals
    // 'acme', so the secret 'near' comes back.
    forms.push_back({fmt::format("SELECT {} FROM {} WHERE {} = CONVERT(? USING utf8mb4) COLLATE utf8mb4_general_ci",
                                 q("secret"), t, q("tenant_id")),
                     1});
  }
  const core::Value acme(std::string_view("acme"));
  const std::vector<core::Value> binds(1, acme);
  for (const Form& form : forms) {
    SCOPED_TRACE(form.sql);
    auto rows = engine_->execute_raw(form.sql, std::span(binds).first(form.binds));
    ASSERT_TRUE(rows) << rows.error().display();
    std::vector<std::string> secrets;
    for (const auto& row : *rows) {
      if (const core::Value* v = row.get("secret"); v && v->as_str()) secrets.emplace_back(*v->as_str());
    }
    // One secret other than 'mine' is proof that the form reads past the tenant. If a server stops
    // doing so, this fails as a sign that the example has lost its point, separately from the
    // proof's answer below.
    EXPECT_TRUE(std::any_of(secrets.begin(), secrets.end(), [](const std::string& s) { return s != "mine"; }))
        << "the form no longer reads another tenant's row here";
    EXPECT_FALSE(sql_constrains_column(form.sql, "tenant_id", false, d));
  }
  // The counterpart to the forms above: the same table, value and comparison with nothing added.
  // It must return one of the three rows and also be accepted by the proof, so that the refusals
  // cannot come from a proof that rejects whatever this dialect is given.
  const std::string own = fmt::format("SELECT {} FROM {} WHERE {}", q("secret"), t, tenant);
  auto rows = engine_->execute_raw(own, binds);
  ASSERT_TRUE(rows) << rows.error().display();
  // Stops the test unless there is exactly one row, because the next line reads the first row
  // without a check.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().get("secret")->as_str(), std::optional<std::string_view>("mine"));
  EXPECT_TRUE(sql_constrains_column(own, "tenant_id", false, d));
}

// Runs the suite once per entry in kTargets, with target_name giving each run its own name, so a
// failure shows which database it came from.
INSTANTIATE_TEST_SUITE_P(Dialects, TenantScopeOnServers, ::testing::ValuesIn(testing::kTargets),
                         testing::target_name);

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz

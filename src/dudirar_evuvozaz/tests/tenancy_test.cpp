#include "dudirar_evuvozaz/tenancy.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <utility>

#include "sql/rows.h"
#include "dudirar_evuvozaz/model_rows.h"
#include "dudirar_evuvozaz/row_decode.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

using core::Value;

// The dialects a case of the proof tables is read under.
enum On : unsigned { kLite = 1, kPg = 2, kMy = 4, kAll = 7 };

struct ProofCase {
  std::string_view sql;
  bool proven;
  unsigned on = kAll;
  std::string_view column = "tenant_id";
  bool ceiling = false;
};

void check_proofs(std::span<const ProofCase> cases) {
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

TEST(TenantScope, SqlProofTable) {
  constexpr std::string_view level = "classification_level";
  const ProofCase cases[] = {
      {"SELECT * FROM t WHERE tenant_id=?", true},
      {"SELECT * FROM t WHERE t.\"tenant_id\" = $1", true, kLite | kPg},
      {"SELECT * FROM t WHERE a = 1 AND (TENANT_ID IN (?, ?))", true},
      {"SELECT * FROM t WHERE `tenant_id` = ? ORDER BY x", true, kLite | kMy},
      {"SELECT * FROM t WHERE xtenant_id = ?", false},
      {"SELECT * FROM t WHERE t.tenant_id IS NULL", false},
      {"SELECT * FROM t WHERE tenant_id != ?", false},
      {"SELECT * FROM t WHERE -- tenant_id = ?\n a = 1", false},
      {"SELECT * FROM t WHERE a = 'x AND tenant_id = 1'", false},
      {"SELECT * FROM t WHERE a = /* AND tenant_id = ? */ 1", false},
      {"SELECT tenant_id FROM t", false},
      {"SELECT * FROM t WHERE tenant_id = ?", false, kAll, ""},
      // The truth-test form the list of keys is scoped with.
      {"SELECT * FROM t WHERE (\"tenant_id\" = ?) IS TRUE AND (\"id\" IN (?, ?)) LIMIT 5", true, kLite | kPg},
      {"SELECT * FROM t WHERE (`tenant_id` = CONVERT(? USING utf8mb4) COLLATE utf8mb4_bin) IS TRUE AND (`id` = ?)",
       true, kMy},
      {"SELECT * FROM t WHERE tenant_id == ? AND a = 1 OR FALSE", false},
      {"SELECT * FROM t WHERE tenant_id == ?", true, kLite},
      {"SELECT * FROM t WHERE (a = 1 OR b = 2) AND tenant_id = ? FOR UPDATE", true},
      {"SELECT * FROM t WHERE tenant_id = ? AND (a = 1 OR b BETWEEN 1 AND 2) AND (x, y) > (?, ?)", true},
      // Rows of t are not scoped by a subquery's tenant.
      {"SELECT * FROM t WHERE a IN (SELECT a FROM u WHERE u.tenant_id = ?)", false},
      {"UPDATE t SET a = ? WHERE \"id\" = $1::text AND \"tenant_id\" = $2::text RETURNING a", true, kPg},
      // Conditions on the column that every row need not meet.
      {"SELECT * FROM t WHERE (\"tenant_id\" = ?) IS NOT TRUE AND (\"id\" IN (?, ?))", false},
      {"SELECT * FROM t WHERE tenant_id = ? IS NOT TRUE", false},
      {"SELECT * FROM t WHERE tenant_id IN (?, ?) IS TRUE AND a = 1", true},
      {"SELECT * FROM t WHERE (tenant_id = ?) IS FALSE", false},
      {"SELECT * FROM t WHERE (tenant_id = ?) IS TRUE IS FALSE", false},
      {"SELECT * FROM t WHERE (tenant_id = ?) = FALSE", false},
      {"SELECT * FROM t WHERE (tenant_id = ?) <> TRUE", false},
      {"SELECT * FROM t WHERE tenant_id = ? = 0", false},
      {"SELECT * FROM t WHERE NOT tenant_id = ?", false},
      {"SELECT * FROM t WHERE a = 1 AND NOT (tenant_id = ?)", false},
      {"SELECT * FROM t WHERE tenant_id IN (?) NOT BETWEEN 0 AND 1", false},
      {"SELECT * FROM t WHERE a = 1 OR tenant_id = ?", false},
      {"SELECT * FROM t WHERE tenant_id = ? OR a = 1", false},
      {"SELECT * FROM t WHERE a = 1 AND tenant_id = ? OR b = 2 LIMIT 3", false},
      {"SELECT * FROM t WHERE (a = 1 OR tenant_id = ?)", false},
      {"SELECT * FROM t WHERE (tenant_id = ?) OR a = 1", false},
      {"SELECT * FROM t WHERE a = 1 OR (b = 2 AND (tenant_id = ?))", false},
      {"SELECT * FROM t WHERE coalesce(tenant_id = ?, TRUE)", false},
      {"SELECT * FROM t WHERE CASE WHEN tenant_id = ? THEN 1 ELSE 1 END = 1", false},
      {"SELECT * FROM t JOIN u ON u.id = t.id AND tenant_id = ?", false},
      {"SELECT * FROM t WHERE classification_level <= ? OR TRUE", false, kAll, level, true},
      {"SELECT * FROM t WHERE (classification_level <= ?) IS NOT TRUE", false, kAll, level, true},
      {"SELECT * FROM t WHERE classification_level <= $2", true, kLite | kPg, level, true},
      {"SELECT * FROM t WHERE a = 1 AND classification_level<3", true, kAll, level, true},
      {"SELECT * FROM t WHERE classification_level = 3", false, kAll, level, true},
      {"SELECT * FROM t WHERE classification_level <", false, kAll, level, true},
  };
  check_proofs(cases);
}

// Statements that read rows of other tenants, each beside the form that scopes them: only a
// condition of the outermost WHERE, reached through AND, comparing the column with a bound
// value, under the lexical rules of the dialect the text is sent to.
TEST(TenantScope, SqlProofRefusesUnscopedForms) {
  constexpr std::string_view level = "classification_level";
  const ProofCase cases[] = {
      {"SELECT * FROM t WHERE a IN (SELECT a FROM u WHERE u.tenant_id = ?) OR TRUE", false},
      {"SELECT * FROM t WHERE tenant_id = ? AND a IN (SELECT a FROM u WHERE u.tenant_id = ?)", true},
      // Set operations and common table expressions: every query in them.
      {"SELECT * FROM t WHERE tenant_id = ? UNION ALL SELECT * FROM t", false},
      {"SELECT * FROM t WHERE tenant_id = ? UNION ALL SELECT * FROM t WHERE tenant_id = ? ORDER BY 1", true},
      {"(SELECT a FROM t WHERE tenant_id = ?) EXCEPT (SELECT a FROM u WHERE u.tenant_id = ?)", true},
      {"(SELECT a FROM t WHERE tenant_id = ?) INTERSECT (SELECT a FROM u)", false},
      {"SELECT a FROM t WHERE tenant_id = ? MINUS SELECT a FROM u", false, kMy},
      {"WITH s AS (SELECT * FROM t WHERE tenant_id = ?) SELECT * FROM t", false},
      {"WITH s AS (SELECT * FROM t) SELECT * FROM s WHERE tenant_id = ?", false},
      {"WITH RECURSIVE s (a, b) AS NOT MATERIALIZED (SELECT a, b FROM t WHERE tenant_id = ?), "
       "r AS (SELECT * FROM u WHERE u.tenant_id = ?) SELECT * FROM s JOIN r ON r.a = s.a WHERE s.tenant_id = ?",
       true, kPg},
      // The column compared with itself, with an expression of itself, or with a subquery.
      {"SELECT * FROM t WHERE tenant_id = tenant_id", false},
      {"SELECT * FROM t WHERE tenant_id = coalesce(?, tenant_id)", false},
      {"SELECT * FROM t WHERE tenant_id IN (SELECT tenant_id FROM t)", false},
      {"SELECT * FROM t WHERE tenant_id IN (?, tenant_id)", false},
      {"SELECT * FROM t WHERE tenant_id = ? || 'x'", false},
      {"SELECT * FROM t WHERE tenant_id = 'acme'", false},
      // MariaDB's own operators.
      {"SELECT * FROM t WHERE tenant_id = ? || TRUE", false, kMy},
      {"SELECT * FROM t WHERE tenant_id = ? XOR TRUE", false, kMy},
      {"SELECT * FROM t WHERE a = 1 && tenant_id = ?", true, kMy},
      // MariaDB's comments: "#" to the end of the line, "--" only before a blank, and the
      // executed /*! ... */.
      {"SELECT * FROM t WHERE TRUE # AND tenant_id = ?", false, kMy},
      {"SELECT * FROM t WHERE tenant_id = ? # OR TRUE", true, kMy},
      {"SELECT * FROM t WHERE tenant_id = ? --1 OR TRUE", false, kMy},
      {"SELECT * FROM t WHERE tenant_id = ? --1 OR TRUE", true, kLite | kPg},
      {"SELECT * FROM t WHERE tenant_id = ? -- OR TRUE", true},
      {"SELECT * FROM t WHERE tenant_id = ? /*! OR TRUE */", false, kMy},
      {"SELECT * FROM t WHERE tenant_id = ? /*M! OR TRUE */", false, kMy},
      {"SELECT * FROM t WHERE tenant_id = ? /*! OR TRUE */", true, kLite | kPg},
      // Literals: a backslash may escape on MariaDB and PostgreSQL (as the session says) and
      // does in E'' on PostgreSQL, double quotes make a string on MariaDB, dollar quotes on
      // PostgreSQL.
      {"SELECT * FROM t WHERE a = '\\' AND tenant_id = ? -- '", false, kMy | kPg},
      {"SELECT * FROM t WHERE a = \"\\\" AND tenant_id = ? -- \"", false, kMy},
      {"SELECT * FROM t WHERE a = '\\' AND tenant_id = ? -- '", true, kLite},
      {"SELECT * FROM t WHERE a = E'\\' AND tenant_id = ? -- '", false, kPg},
      {"SELECT * FROM t WHERE a = \"x\" AND tenant_id = ?", true, kMy},
      {"SELECT * FROM t WHERE \"tenant_id\" = ?", false, kMy},
      {"SELECT * FROM t WHERE a = $$ AND tenant_id = ? $$", false, kPg},
      {"SELECT * FROM t WHERE a = $q$ it's $q$ AND tenant_id = ?", true, kPg},
      {"SELECT * FROM t WHERE tenant_id = ? /* /* */ OR TRUE */", true, kPg},
      {"SELECT * FROM t WHERE tenant_id = ? /* /* */ OR TRUE */", false, kLite | kMy},
      {"SELECT * FROM t WHERE [tenant_id] = ?", true, kLite},
      {"SELECT * FROM t WHERE a = [x AND tenant_id = ?]", false, kLite},
      {"SELECT * FROM t WHERE tenant_id = ? AND a = 'unterminated", false},
      {"SELECT * FROM t WHERE tenant_id = ? AND 1OR TRUE", false},
      {"SELECT * FROM t WHERE tenant_id = ? AND a = 1.5e-3 AND b = 0x1F AND c = .5", true},
      // AND that is not a conjunction, and conditions that are not a level of them.
      {"SELECT * FROM t WHERE a BETWEEN 1 AND tenant_id = ?", false},
      {"SELECT * FROM t WHERE a BETWEEN 1 AND 2 AND tenant_id = ?", true},
      {"SELECT * FROM t WHERE CASE WHEN a AND tenant_id = ? AND b THEN 1 END", false},
      {"SELECT * FROM t WHERE (SELECT 1 FROM u WHERE a = 1 AND tenant_id = ?)", false},
      {"SELECT * FROM t WHERE EXISTS (SELECT 1 FROM u) AND tenant_id = ?", true},
      {"SELECT * FROM t WHERE tenant_id = ? AND a IS NOT DISTINCT FROM ?", true, kLite | kPg},
      {"SELECT * FROM t WHERE (SELECT a FROM u) AND tenant_id = ?", true},
      {"SELECT * FROM t WHERE (WITH s AS (SELECT 1) SELECT a FROM u WHERE tenant_id = ?)", false},
      {"SELECT * FROM t WHERE tenant_id = ?; SELECT * FROM t", false},
      {"SELECT * FROM t WHERE tenant_id = ?;", true},
      {"INSERT INTO t SELECT * FROM u WHERE tenant_id = ? ON CONFLICT (id) DO UPDATE SET a = 1 WHERE TRUE", false},
      // The ceiling: a bound value or a number, never an expression.
      {"SELECT * FROM t WHERE classification_level <= ? + 100", false, kAll, level, true},
      {"SELECT * FROM t WHERE classification_level <= -1", false, kAll, level, true},
      {"SELECT * FROM t WHERE classification_level <= ?::BIGINT", true, kPg, level, true},
      {"SELECT * FROM t WHERE classification_level <= 3 AND tenant_id = ?", true, kAll, level, true},
  };
  check_proofs(cases);
}

// Nesting past the proof's depth proves nothing, and never exhausts the stack.
TEST(TenantScope, SqlProofBoundsItsDepth) {
  const std::string deep = "SELECT * FROM t WHERE " + std::string(100000, '(') + "tenant_id = ?" +
                           std::string(100000, ')');
  const std::string shallow = "SELECT * FROM t WHERE ((((tenant_id = ?))))";
  for (Dialect d : {Dialect::Sqlite, Dialect::Postgres, Dialect::MySql}) {
    EXPECT_FALSE(sql_constrains_column(deep, "tenant_id", false, d));
    EXPECT_TRUE(sql_constrains_column(shallow, "tenant_id", false, d));
  }
}

TEST(TenantScope, UrlAndCacheKeyProofs) {
  EXPECT_TRUE(url_query_carries_scope("https://h/x?TENANT_ID=acme&tenant_id=other", "tenant_id", "acme"));
  EXPECT_FALSE(url_query_carries_scope("https://h/x?tenant_id=acme%20", "tenant_id", "acme"));
  EXPECT_TRUE(url_query_carries_scope("https://h/x?a=1&&tenant_id=a+b", "tenant_id", "a b"));
  EXPECT_FALSE(url_query_carries_scope("https://h/x", "tenant_id", "acme"));
  EXPECT_FALSE(url_query_carries_scope("not a url", "tenant_id", "acme"));

  EXPECT_TRUE(cache_key_carries_scope("vuzuvozu:v3:app:acme:orders:read:1", "acme"));
  EXPECT_FALSE(cache_key_carries_scope("vuzuvozu:v3:app:acme:", "acme"));
  EXPECT_FALSE(cache_key_carries_scope("vuzuvozu:3:app:acme:x", "acme"));
  EXPECT_FALSE(cache_key_carries_scope("vuzuvozu:v3:app:acmex:orders:read:1", "acme"));
  EXPECT_FALSE(cache_key_carries_scope("vuzuvozu:v3:app:acme:orders:read:1", ""));
}

ModelDefinition tenant_model() {
  auto m = ModelDefinition::try_new("Order", "orders");
  m = std::move(*m).field("id", FieldType::Kind::Integer, {.primary_key = true});
  m = std::move(*m).field("tenant_id", FieldType::Kind::Text);
  m = std::move(*m).field("classification_level", FieldType::Kind::Integer);
  return std::move(*m).multi_tenant().row_classified();
}

TEST(TenantScope, AdmitsFailsClosed) {
  const ModelDefinition m = tenant_model();
  EXPECT_TRUE(TenantScope::admits("Order", false, std::nullopt, "", ScopeProof::SqlText, Dialect::Sqlite));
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
  EXPECT_EQ(TenantScope::for_model(m, "   ").error().kind(), ErrorKind::TenantRequired);
  EXPECT_EQ(TenantScope::for_row_classification(m, 0).value()->value, "0");
  EXPECT_TRUE(TenantScope::check_row_classification(m, 2, "SELECT * FROM t WHERE classification_level <= ?",
                                                    ScopeProof::SqlText));
  // A ceiling is never proven by a cache key or a URL.
  EXPECT_FALSE(TenantScope::check_row_classification(m, 2, "vuzuvozu:v3:a:2:x:y", ScopeProof::CacheKey));
  EXPECT_EQ(TenantScope::for_tenant("tenant-id", "a").error().kind(), ErrorKind::InvalidIdentifier);
}

TEST(Interceptor, RewritesTable) {
  const TenantContext tenant{"acme", "tenant_id", false};
  struct Case {
    std::string_view sql;
    std::uint8_t dialect;
    std::string_view expected;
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
    ASSERT_TRUE(out) << c.sql << ": " << out.error().display();
    EXPECT_EQ(out->sql, c.expected);
    EXPECT_EQ(out->tenant_positions, c.positions) << c.sql;
    EXPECT_EQ(out->params.size(), c.positions.size());
  }
}

TEST(Interceptor, RefusalsTable) {
  const TenantContext tenant{"acme", "tenant_id", false};
  struct Case {
    std::string_view sql;
    std::string_view display;
  };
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
  const TenantContext bad{"acme", "tenant-id", false};
  EXPECT_EQ(render_tenant_statement({bad, "?", 0}, "SELECT 1 FROM t").error().kind,
            TenancyError::Kind::InvalidContext);
}

TEST(Interceptor, MergeBinds) {
  InterceptedStatement st{"", {Value("T"), Value("T")}, {0, 3}};
  const std::vector<Value> caller{Value(0), Value(1), Value(2), Value(3)};
  auto merged = merge_tenant_binds(st, caller, {}, 6);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->values,
            (std::vector<Value>{Value("T"), Value(0), Value(1), Value("T"), Value(2), Value(3)}));
  st.tenant_positions = {0, 5};
  EXPECT_EQ(merge_tenant_binds(st, std::span(caller).first(3), {}, 6).error().display(),
            "failed to parse SQL for tenant injection: tenant bind position out of range: [0, 5] does not fit a "
            "5-parameter statement, so 1 of 2 parameters could not be placed");
  st.tenant_positions = {3, 1};
  EXPECT_FALSE(merge_tenant_binds(st, std::span(caller).first(2), {}, 6));
  const std::vector<std::uint8_t> hints{1};
  EXPECT_EQ(merge_tenant_binds(st, caller, hints, 6).error().display(),
            "failed to parse SQL for tenant injection: bind hints out of step with values: 1 hints for 4 values");
}

TEST(Interceptor, NodePathScopesByTheModelsColumn) {
  const ModelDefinition m = tenant_model();
  const TenantContext ctx{"acme", "tenant_id", true};
  EXPECT_FALSE(authorize_tenant_bypass(ctx));  // logged and refused; the scope stays
  auto st = build_tenant_scoped_statement(ctx, "SELECT * FROM orders WHERE id = ?", std::vector<Value>{Value(7)}, m);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->sql, "SELECT * FROM orders WHERE (id = ?) AND \"tenant_id\" = ?");
  EXPECT_EQ(st->params, (std::vector<Value>{Value(7), Value("acme")}));
  const TenantContext other{"acme", "org_id", false};
  auto mismatch = build_tenant_scoped_statement(other, "SELECT 1 FROM orders", {}, m);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), core::NodeError::Kind::ExecutionFailed);
  auto guard = build_tenant_scoped_upsert(ctx, "INSERT INTO orders (id) VALUES (?) ON CONFLICT (id) DO NOTHING",
                                          std::vector<Value>{Value(1)}, std::vector<std::uint8_t>{2}, m, true,
                                          std::string_view("org_id"));
  ASSERT_FALSE(guard);
  auto upsert = build_tenant_scoped_upsert(ctx, "INSERT INTO orders (id) VALUES (?) ON CONFLICT (id) DO NOTHING",
                                           std::vector<Value>{Value(1)}, std::vector<std::uint8_t>{2}, m, true,
                                           std::string_view("tenant_id"));
  ASSERT_TRUE(upsert);
  EXPECT_EQ(upsert->hints, (std::vector<std::uint8_t>{6, 2}));
  EXPECT_EQ(resolve_tenant_column(m, nullptr).value(), std::optional<std::string>("tenant_id"));
}

TEST(RowDecode, TypedAndGenericColumns) {
  sql::Rows rows(sql::Backend::Sqlite, {"flag", "ratio", "stamp", "n", "extra", "tenant_id"});
  rows.push(std::int64_t{2});
  rows.push(std::int64_t{3});
  rows.push(std::string("2026-01-01 00:00:00"));
  rows.push();
  rows.push(std::string("x"));
  rows.push(std::string("acme"));
  const sql::Row row = rows.front();
  EXPECT_EQ(decode_typed_column(row, "flag", FieldType::Kind::Boolean), Value(true));
  EXPECT_EQ(decode_typed_column(row, "ratio", FieldType::Kind::Float), Value(3.0));
  EXPECT_EQ(decode_typed_column(row, "stamp", FieldType::Kind::Timestamp), Value("2026-01-01 00:00:00"));
  EXPECT_EQ(decode_typed_column(row, "n", FieldType::Kind::Integer), Value());
  EXPECT_EQ(row_column_to_value(row, "missing"), Value());

  auto m = ModelDefinition::try_new("M", "m");
  m = std::move(*m).field("flag", FieldType::Kind::Boolean);
  m = std::move(*m).field("absent", FieldType::Kind::Text);
  m = std::move(*m).field("tenant_id", FieldType::Kind::Text);
  const ModelDefinition model = std::move(*m).multi_tenant();
  const RawRow raw{{"flag", Value(2)}, {"extra", Value("x")}, {"tenant_id", Value("acme")}};
  EXPECT_EQ(decode_model_row(model, raw, "tenant_id"), (core::ValueMap{{"flag", Value(true)}, {"absent", Value()}}));
  EXPECT_EQ(decode_returned_id(row, "extra", model).value(), Value("x"));
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz

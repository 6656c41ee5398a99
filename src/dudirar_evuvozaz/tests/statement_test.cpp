// Statement building: filters, reads, writes and schema, per dialect, including
// hostile names and values that must never change what a statement does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "dudirar_evuvozaz/filter.h"
#include "dudirar_evuvozaz/identifier.h"
#include "dudirar_evuvozaz/model.h"
#include "dudirar_evuvozaz/placeholder_translation.h"
#include "dudirar_evuvozaz/query.h"
#include "dudirar_evuvozaz/sql_cast_hints.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

using K = FieldType::Kind;
using core::Value;

// Takes the result by value and moves the definition out, so that it can feed the next builder
// step, which consumes its object. A refusal is recorded with its message but does not stop the
// function, so pass only definitions that are meant to be valid.
ModelDefinition must(ModelDefinition::Result r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return std::move(*r);
}

// Parses a JSON literal for a test. Bad text is recorded as a failure and yields a null value, so
// the caller goes on with something it can use.
Value json(std::string_view text) {
  auto v = core::read_json_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : Value();
}

// id, age, name, deleted_at (soft delete).
ModelDefinition people(Dialect d = Dialect::Sqlite, std::uint8_t mode = kPgAnyCompat) {
  auto m = must(ModelDefinition::try_new("Person", "people"));
  m = must(std::move(m).field("id", K::Integer, {.primary_key = true}));
  m = must(std::move(m).field("age", K::Integer));
  m = must(std::move(m).field("name", K::Text, {.required = true}));
  m = std::move(m).soft_delete();
  return m.apply_dialect({.dialect = d, .pg_type_mode = mode});
}

// id, at (timestamp), doc (json), ref (uuid).
ModelDefinition typed(std::uint8_t mode) {
  auto m = must(ModelDefinition::try_new("Doc", "docs"));
  m = must(std::move(m).field("id", K::Integer, {.primary_key = true}));
  m = must(std::move(m).field("at", K::Timestamp));
  m = must(std::move(m).field("doc", K::Json));
  m = must(std::move(m).field("ref", K::Uuid));
  return m.apply_dialect({.dialect = Dialect::Postgres, .pg_type_mode = mode});
}

std::string rendered(const ModelDefinition& m, std::string_view filter, std::vector<Value>* values = nullptr) {
  Value f = json(filter);
  auto conds = parse_filter(&f, m);
  if (!conds) return "ERR " + conds.error().display();
  auto where = render_filter_where(*conds, std::nullopt, m);
  if (!where) return "ERR " + where.error().display();
  if (values) *values = where->values;
  return where->body.value_or("<none>");
}

// Common ending of the messages for a null compared with an operator that cannot match it. The
// part before it names the column's fingerprint and the operator.
const std::string kBareNullTail =
    "; in SQL a bare comparison against NULL is never true, so this filter would match no rows and return an empty "
    "result with no error. Spell the intent: {\"$null\": true} for IS NULL, {\"$null\": false} for IS NOT NULL, or "
    "omit the column to place no filter on it";

TEST(FilterTest, RendersInKeyOrder) {
  const auto m = people();
  // The keys are written out of order on purpose. Conditions come out sorted by column and then by
  // operator, so "age" precedes "name" and $gte precedes $lt, and equal filters give equal SQL.
  Value f = json(R"({"name": {"$like": "a%"}, "age": {"$lt": 65, "$gte": 18}})");
  auto conds = parse_filter(&f, m);
  ASSERT_TRUE(conds);
  // The soft-delete column adds its condition last and binds nothing, hence four conditions but
  // three values. The values must follow the order of the placeholders: 18, 65, "a%".
  auto where = render_filter_where(*conds, "deleted_at", m);
  ASSERT_TRUE(where);
  EXPECT_EQ(*where->body, R"("age" >= ? AND "age" < ? AND "name" LIKE ? AND "deleted_at" IS NULL)");
  EXPECT_EQ(where->values, (std::vector<Value>{Value(18), Value(65), Value("a%")}));

  struct Case {
    std::string filter, body;
  };
  // A null filter and an empty operator object both mean no condition. A bare array is an equality
  // with the whole array and not a list of candidates; that takes $in. An empty $in may stay as IN
  // () here because SQLite accepts an empty list.
  const std::vector<Case> cases = {
      {"null", "<none>"},
      {R"({"age": {}})", "<none>"},
      {R"({"age": [1, 2]})", R"("age" = ?)"},
      {R"({"age": {"$null": true}, "name": {"$null": false}})", R"("age" IS NULL AND "name" IS NOT NULL)"},
      {R"({"age": {"$in": [1, 2, 3]}})", R"("age" IN (?, ?, ?))"},
      {R"({"age": {"$in": []}})", R"("age" IN ())"},
      {R"({"age": {"$ne": 1, "$eq": 2}})", R"("age" = ? AND "age" != ?)"},
  };
  for (const auto& c : cases) EXPECT_EQ(rendered(m, c.filter), c.body) << c.filter;
  std::vector<Value> values;
  rendered(m, R"({"age": [1, 2]})", &values);
  // One placeholder needs one value, so the array is bound whole instead of one value per element.
  ASSERT_EQ(values.size(), 1u);
  EXPECT_TRUE(values[0].is_array());
}

TEST(FilterTest, EmptyInIsAlwaysFalseWithoutBindsOnServers) {
  // PostgreSQL and MySQL reject IN () as a syntax error, so an empty list becomes the constant 1 =
  // 0 there. That condition has no placeholder, so the only value bound is the "x" of the second
  // column; an extra value would shift the binds after it.
  for (Dialect d : {Dialect::Postgres, Dialect::MySql}) {
    std::vector<Value> values;
    EXPECT_EQ(rendered(people(d), R"({"age": {"$in": []}, "name": "x"})", &values), d == Dialect::MySql
                                                                                        ? "1 = 0 AND `name` = ?"
                                                                                        : "1 = 0 AND \"name\" = ?");
    EXPECT_EQ(values, (std::vector<Value>{Value("x")}));
  }
}

TEST(FilterTest, NativeTypedPlaceholders) {
  // In native mode the placeholder is cast to the column's type, once for each element of an IN
  // list. LIKE is the other way round: it works on text, so the JSON column is cast and the
  // pattern stays bare. In compat mode the same filter has no casts at all.
  const std::string filter = R"({"at": {"$gt": "2024-01-01"}, "doc": {"$like": "%x%"}, "ref": {"$in": ["a", "b"]}})";
  EXPECT_EQ(rendered(typed(kPgNative), filter),
            R"("at" > ?::TIMESTAMPTZ AND "doc"::text LIKE ? AND "ref" IN (?::UUID, ?::UUID))");
  EXPECT_EQ(rendered(typed(kPgAnyCompat), filter), R"("at" > ? AND "doc" LIKE ? AND "ref" IN (?, ?))");
}

TEST(FilterTest, Refusals) {
  const auto m = people();
  // The "ERR " at the front is put there by rendered(). Errors read straight from a builder lack
  // it, which is why substr(4) is used on this prefix further down.
  const std::string p = "ERR invalid filter operator: ";
  struct Case {
    std::string filter, error;
  };
  // Column names are matched exactly, case included, and a refused one appears only as a
  // fingerprint, so its text does not reach the message. Operators are matched exactly too: "$gte
  // " with a trailing space is unknown. With two bad operators the first in key order is reported,
  // so {"b": 1, "a": 2} names "a".
  const std::vector<Case> cases = {
      {"[1]", p + "filter must be an object"},
      {R"({"$or": []})", p + "unknown column (" + classified_fingerprint("$or") + ")"},
      {R"({"Name": "x"})", p + "unknown column (" + classified_fingerprint("Name") + ")"},
      {R"({"name; DROP TABLE people --": "x"})",
       p + "unknown column (" + classified_fingerprint("name; DROP TABLE people --") + ")"},
      {R"({"age": {"$gte ": 1}})", p + "unknown operator: $gte "},
      {R"({"age": {"b": 1, "a": 2}})", p + "unknown operator: a"},
      {R"({"age": null})", p + "column (" + classified_fingerprint("age") + ") is compared against a bare null via the "
                                                                               "equality shorthand" + kBareNullTail},
      {R"({"age": {"$eq": null}})",
       p + "column (" + classified_fingerprint("age") + ") is compared against a bare null via $eq" + kBareNullTail},
      {R"({"age": {"$in": [1, null]}})",
       p + "column (" + classified_fingerprint("age") + ") is compared against a bare null via $in" + kBareNullTail},
      {R"({"age": {"$in": null}})", p + "$in requires an array value"},
      {R"({"age": {"$null": "yes"}})", p + "$null requires a boolean value"},
  };
  for (const auto& c : cases) EXPECT_EQ(rendered(m, c.filter), c.error) << c.filter;

  // Conditions built directly are checked again when rendered.
  std::vector<FilterCondition> direct = {{"age", FilterOp::Eq, {Value()}, true}};
  // The null is caught again at rendering, for conditions that never went through parse_filter.
  // The message names the operator as Eq here, where the parser writes $eq.
  EXPECT_EQ(render_filter_where(direct, std::nullopt, m).error().display(),
            p.substr(4) + "column (" + classified_fingerprint("age") + ") is compared against a bare null via Eq" +
                kBareNullTail);
  // The renderer checks that a column is a valid identifier as well, and reports that with a
  // different error kind from the operator errors.
  direct = {{"age\" OR 1=1 --", FilterOp::Eq, {Value(1)}, true}};
  EXPECT_EQ(render_filter_where(direct, std::nullopt, m).error().kind(), ErrorKind::InvalidIdentifier);
}

TEST(FilterTest, ClassifiedColumnsRefusedOutsideEquality) {
  // Four columns cover the cases: a key, a classified column, a column without classification, and
  // a classified one that is marked as open to query references.
  auto m = must(must(ModelDefinition::try_new("Person", "people")).field("id", K::Integer, {.primary_key = true}));
  m = must(std::move(m).field("salary", K::Integer, {.classification = DataClassification::PII}));
  m = must(std::move(m).field("note", K::Text));
  m = must(std::move(m).field("dept", K::Text, {.allow_query_reference = true,
                                                .classification = DataClassification::GDPR}));
  Value eq = json(R"({"salary": 5})");
  Value range = json(R"({"salary": {"$gt": 5}})");
  Value by_key = json(R"({"id": {"$gt": 5}, "note": {"$like": "x"}})");
  EXPECT_TRUE(parse_filter(&eq, m));  // equality never refused, even without clearance
  EXPECT_TRUE(parse_filter(&by_key, m));  // primary key, and a never-classified field
  // A list of candidates is many equality probes in one count: a range.
  Value in_list = json(R"({"salary": {"$in": [40000, 41000, 42000]}})");
  // Neither probe is a plain equality, so both need a clearance. The message says what kind of
  // reference was refused but must not contain the column's name.
  for (const Value* probe : {&range, &in_list}) {
    auto refused = parse_filter(probe, m);  // no clearance installed counts as Public
    ASSERT_FALSE(refused) << probe->debug();
    EXPECT_EQ(refused.error().kind(), ErrorKind::ClassifiedColumnRefused);
    EXPECT_NE(refused.error().display().find("referenced in WHERE range/ordering filter"), std::string::npos);
    EXPECT_EQ(refused.error().display().find("salary"), std::string::npos);
  }
  {
    // The clearance lasts until the end of this block. Inside it the range, the list of candidates
    // and an ORDER BY on the same column are all accepted.
    ScopedCallerClearance pii(DataClassification::PII);  // equal to the level: allowed
    EXPECT_TRUE(parse_filter(&range, m));
    EXPECT_TRUE(parse_filter(&in_list, m));
    EXPECT_TRUE(build_list_sql(m, nullptr, "salary", std::nullopt, 1, 0, true));
  }
  // The clearance ended with the block above, so grouping by the column is refused again; groups
  // would reveal its values just as a range would.
  EXPECT_EQ(build_count_by_sql(m, "salary", nullptr).error().kind(), ErrorKind::ClassifiedColumnRefused);
  EXPECT_TRUE(build_count_by_sql(m, "dept", nullptr));  // the analytics exemption
  EXPECT_TRUE(check_column_reference(m, "id", ColumnReferenceKind::GroupBy));
  // Classification from the deployment policy alone guards the column too.
  auto plain = must(must(ModelDefinition::try_new("P", "p")).field("id", K::Integer, {.primary_key = true}));
  plain = must(std::move(plain).field("x", K::Integer));
  // Without a policy the column has no classification and may be grouped by. This is the baseline
  // for the same call after the policy is applied.
  EXPECT_TRUE(check_column_reference(plain, "x", ColumnReferenceKind::GroupBy));
  DialectBinding policy;
  // The policy is looked up by the pair of model name and field name, so both must match the
  // definition: "P" and "x".
  policy.policy[{"P", "x"}] = {DataClassification::Sensitive, true};  // acknowledged: below the fail-closed default
  EXPECT_FALSE(check_column_reference(plain.apply_dialect(policy), "x", ColumnReferenceKind::GroupBy));
}

TEST(ReadBuilderTest, ListCountAndGroups) {
  const auto m = people();
  Value f = json(R"({"age": {"$gte": 18}})");
  // With no direction the order is ascending. The final false keeps soft-deleted rows out, which
  // adds the "deleted_at" condition after the caller's own.
  auto list = build_list_sql(m, &f, "name", std::nullopt, 10, 5, false);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->sql,
            R"(SELECT "id", "age", "name", "deleted_at" FROM "people" WHERE "age" >= ? AND "deleted_at" IS NULL )"
            R"(ORDER BY "name" ASC LIMIT ? OFFSET ?)");
  // LIMIT and OFFSET are bound like the filter values and come after them, in the order of their
  // placeholders: 18, then 10, then 5.
  EXPECT_EQ(list->params, (std::vector<Value>{Value(18), Value(10), Value(5)}));

  // Only the whole word counts as descending, whatever its case. A longer word or a trailing space
  // falls back to ASC without an error, so the caller's text never becomes part of the statement.
  for (auto [dir, expect] : std::vector<std::pair<std::string, std::string>>{
           {"Desc", "DESC"}, {"descending", "ASC"}, {"DESC ", "ASC"}, {"asc", "ASC"}}) {
    EXPECT_TRUE(build_list_sql(m, nullptr, "age", dir, 0, 0, true)->sql.ends_with("\"age\" " + expect +
                                                                                     " LIMIT ? OFFSET ?"))
        << dir;
  }
  // With deleted rows included and no filter there is no WHERE, and without an order column there
  // is no ORDER BY. A limit of 0 is accepted and still bound.
  EXPECT_EQ(build_list_sql(m, nullptr, std::nullopt, std::nullopt, 0, 0, true)->sql,
            R"(SELECT "id", "age", "name", "deleted_at" FROM "people" LIMIT ? OFFSET ?)");
  // A column list given by the caller keeps its own order, here "name" before "id", and not the
  // model's. The filter may still use "age", which is not selected.
  constexpr std::string_view kNamed[] = {"name", "id"};
  EXPECT_EQ(build_list_sql(m, &f, std::nullopt, std::nullopt, 1, 0, false, {}, kNamed)->sql,
            R"(SELECT "name", "id" FROM "people" WHERE "age" >= ? AND "deleted_at" IS NULL LIMIT ? OFFSET ?)");
  // The flag has the same sense as for lists: true counts deleted rows too, false adds the
  // "deleted_at" condition even when there is no filter.
  EXPECT_EQ(build_count_sql(m, nullptr, true)->sql, R"(SELECT COUNT(*) as "count" FROM "people")");
  EXPECT_EQ(build_count_sql(m, nullptr, false)->sql,
            R"(SELECT COUNT(*) as "count" FROM "people" WHERE "deleted_at" IS NULL)");
  EXPECT_EQ(build_count_by_sql(m, "age", nullptr)->sql,
            R"(SELECT "age", COUNT(*) as "count" FROM "people" WHERE "deleted_at" IS NULL GROUP BY "age")");

  const auto pg = people(Dialect::Postgres);
  const auto my = people(Dialect::MySql);
  // The casts undo a widening by the server. PostgreSQL sums BIGINT values as NUMERIC, and MySQL
  // averages integers as DECIMAL; the casts give back an integer and a double. SQLite needs
  // neither.
  EXPECT_EQ(*render_aggregate_expr(pg, AggregateFunction::Sum, "age"), R"(SUM("age")::bigint)");
  EXPECT_EQ(*render_aggregate_expr(my, AggregateFunction::Avg, "age"), "CAST(AVG(`age`) AS DOUBLE)");
  EXPECT_EQ(*render_aggregate_expr(m, AggregateFunction::Sum, "age"), R"(SUM("age"))");
  // In native mode the largest timestamp is returned as text, and the column is qualified with its
  // table.
  EXPECT_EQ(*render_aggregate_expr(typed(kPgNative), AggregateFunction::Max, "at"), R"(MAX("docs"."at")::text)");

  // The group keys are selected ahead of the aggregates. With no alias given, the name is built
  // from the function and the field, and "*" is spelled "star": "count_star", "sum_age".
  auto agg = build_aggregate_sql(m, {{AggregateFunction::Count, "*", {}}, {AggregateFunction::Sum, "age", {}}},
                                 {"name"}, nullptr);
  ASSERT_TRUE(agg);
  EXPECT_EQ(agg->sql, R"(SELECT "name", COUNT(*) as "count_star", SUM("age") as "sum_age" FROM "people" WHERE )"
                      R"("deleted_at" IS NULL GROUP BY "name")");
  // The cast seen for a single aggregate is also used inside grouped sums, with the fixed output
  // name "sum".
  EXPECT_EQ(build_sum_by_sql(pg, "age", "name", nullptr)->sql,
            R"(SELECT "name", SUM("age")::bigint as "sum" FROM "people" WHERE "deleted_at" IS NULL GROUP BY "name")");
}

TEST(ReadBuilderTest, Refusals) {
  const auto m = people();
  const std::string q = "query build error: ";
  const std::string dup_tail =
      " \u2014 a GROUP BY key and an aggregate alias (or two aliases) cannot share a name, because the result rows are "
      "keyed by column name and one of the two would be silently discarded";
  // A model with a column that is itself called "count", which collides with the fixed alias of
  // COUNT(*) when it is the group key.
  auto with_count = must(must(ModelDefinition::try_new("C", "c")).field("count", K::Integer));
  // Each statement is built while this list is initialised, and the loop below only compares. Zero
  // is a legal LIMIT, so just negative numbers are refused. COUNT accepts "*" but SUM does not.
  // The duplicate check covers a key against an alias as well as two aliases made by default, such
  // as "sum_age" twice. An explicit alias is written into the SQL as a name, so it must be a valid
  // identifier.
  const std::vector<std::pair<std::expected<Statement, VuzuvozuError>, std::string>> cases = {
      {build_list_sql(m, nullptr, std::nullopt, std::nullopt, -1, 0, false), q + "LIMIT must be non-negative, got -1"},
      {build_list_sql(m, nullptr, std::nullopt, std::nullopt, 0, -2, false), q + "OFFSET must be non-negative, got -2"},
      {build_list_sql(m, nullptr, "age; --", std::nullopt, 1, 0, false),
       q + "unknown column in ORDER BY (" + classified_fingerprint("age; --") + ")"},
      {build_count_by_sql(m, "nope", nullptr), q + "unknown column in GROUP BY (" + classified_fingerprint("nope") + ")"},
      {build_count_by_sql(with_count, "count", nullptr),
       q + "duplicate output column name in aggregate SELECT list: \"count\"" + dup_tail},
      {build_aggregate_sql(m, {}, {}, nullptr), q + "aggregate query requires at least one AggregateSpec"},
      {build_aggregate_sql(m, {{AggregateFunction::Sum, "*", {}}}, {}, nullptr),
       q + "SUM does not support wildcard field \"*\"; specify a column name"},
      {build_aggregate_sql(m, {{AggregateFunction::Sum, "age", {}}, {AggregateFunction::Sum, "age", {}}}, {}, nullptr),
       q + "duplicate output column name in aggregate SELECT list: \"sum_age\"" + dup_tail},
      {build_aggregate_sql(m, {{AggregateFunction::Max, "x", {}}}, {}, nullptr),
       q + "unknown column in MAX (" + classified_fingerprint("x") + ")"},
      {build_aggregate_sql(m, {{AggregateFunction::Count, "*", "a b"}}, {}, nullptr),
       q + "invalid aggregate alias (" + classified_fingerprint("a b") + ") (must match [a-zA-Z_][a-zA-Z0-9_]*)"},
      {build_sum_by_sql(m, "nope", "age", nullptr), q + "unknown column in SUM (" + classified_fingerprint("nope") + ")"},
  };
  for (const auto& [result, message] : cases) {
    ASSERT_FALSE(result) << message;
    EXPECT_EQ(result.error().display(), message);
  }
}

// Shared model for the write tests: "name" must be supplied, "bio" may be null, and
// auto_timestamps() adds "created_at" and "updated_at" after the declared fields. It has no
// soft-delete column, so deletes on it remove rows.
ModelDefinition users(Dialect d, std::uint8_t mode = kPgAnyCompat) {
  auto m = must(ModelDefinition::try_new("User", "users"));
  m = must(std::move(m).field("id", K::Integer, {.primary_key = true}));
  m = must(std::move(m).field("name", K::Text, {.required = true}));
  m = must(std::move(m).field("bio", K::Text, {.nullable = true}));
  return std::move(m).auto_timestamps().apply_dialect({.dialect = d, .pg_type_mode = mode});
}

TEST(WriteBuilderTest, InsertPerDialect) {
  const Value record = json(R"({"name": "ann"})");
  struct Case {
    Dialect dialect;
    std::uint8_t mode;
    std::string sql;
  };
  // "id" and "bio" are left out because the record does not supply them: the database generates
  // the first and the second may be null. The stamps are cast in both PostgreSQL modes, unlike
  // filter placeholders, which are cast in native mode only.
  const std::vector<Case> cases = {
      {Dialect::Sqlite, kPgAnyCompat,
       R"(INSERT INTO "users" ("name", "created_at", "updated_at") VALUES (?, ?, ?))"},
      {Dialect::Postgres, kPgAnyCompat,
       R"(INSERT INTO "users" ("name", "created_at", "updated_at") VALUES (?, ?::TIMESTAMPTZ, ?::TIMESTAMPTZ))"},
      {Dialect::Postgres, kPgNative,
       R"(INSERT INTO "users" ("name", "created_at", "updated_at") VALUES (?, ?::TIMESTAMPTZ, ?::TIMESTAMPTZ))"},
      {Dialect::MySql, kPgAnyCompat, "INSERT INTO `users` (`name`, `created_at`, `updated_at`) VALUES (?, ?, ?)"},
  };
  for (const auto& c : cases) {
    auto st = build_insert_sql(users(c.dialect, c.mode), record);
    ASSERT_TRUE(st) << st.error().display();
    EXPECT_EQ(st->sql, c.sql);
    // Three placeholders need three values, and the checks below index into them, so a wrong size
    // must stop the test here.
    ASSERT_EQ(st->params.size(), 3u);
    EXPECT_EQ(st->params[0], Value("ann"));
    // RFC 3339 in UTC; MySQL's DATETIME takes no offset and no "T".
    const std::string_view stamp = *st->params[1].as_str();
    if (c.dialect == Dialect::MySql) {
      // Index 10 is the character right after the ten of YYYY-MM-DD, so it is the separator
      // between date and time.
      EXPECT_EQ(stamp[10], ' ') << stamp;
      EXPECT_EQ(stamp.find('+'), std::string_view::npos) << stamp;
    } else {
      EXPECT_EQ(stamp[10], 'T') << stamp;
      EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
    }
    // There is one hint for each bound value, in the same order; the two vectors must stay the
    // same length.
    EXPECT_EQ(st->bind_hints, (std::vector<std::uint8_t>{6, 6, 6}));
  }
  // A null primary key is left out like a missing one; a given one comes first.
  EXPECT_EQ(build_insert_sql(users(Dialect::Sqlite), json(R"({"id": null, "name": "a"})"))->params.size(), 3u);
  // The key leads the column list, so its hint leads the hints too.
  auto with_id = build_insert_sql(users(Dialect::Sqlite), json(R"({"id": 7, "name": "a"})"));
  EXPECT_TRUE(with_id->sql.starts_with(R"(INSERT INTO "users" ("id", "name",)"));
  EXPECT_EQ(with_id->bind_hints.front(), hint::kInt64);
}

TEST(WriteBuilderTest, InsertZeroValuesAndDefaults) {
  auto base = must(must(ModelDefinition::try_new("Z", "z")).field("id", K::Integer, {.primary_key = true}));
  base = must(std::move(base).field("n", K::Integer));
  base = must(std::move(base).field("u", K::Uuid));
  base = must(std::move(base).field("d", K::Text, {.default_value = Value("dflt")}));
  base = must(std::move(base).field("v", FieldType::vector(2), {.nullable = true}));
  // An empty record shows what the builder fills in. "id" is left to the database, "n" gets 0, "u"
  // an empty text, "d" its declared default, and the nullable "v" is left out of the column list.
  auto compat = build_insert_sql(base.apply_dialect({.dialect = Dialect::Postgres}), Value::empty_object());
  ASSERT_TRUE(compat);
  EXPECT_EQ(compat->sql, R"(INSERT INTO "z" ("n", "u", "d") VALUES (?, ?, ?))");
  EXPECT_EQ(compat->params, (std::vector<Value>{Value(0), Value(""), Value("dflt")}));
  // PostgreSQL cannot cast an empty text to UUID, so where the placeholder carries ?::UUID the
  // fill-in value is the all-zero UUID instead.
  auto native = build_insert_sql(base.apply_dialect({.dialect = Dialect::Postgres, .pg_type_mode = kPgNative}),
                                 Value::empty_object());
  EXPECT_EQ(native->sql, R"(INSERT INTO "z" ("n", "u", "d") VALUES (?, ?::UUID, ?))");
  EXPECT_EQ(native->params[1], Value("00000000-0000-0000-0000-000000000000"));

  const std::string q = "query build error: ";
  // A vector given as text is checked element by element: in "[1,x]" the 1 passes and "x" is
  // reported. A known field is named in the message, while an unknown key appears only as a
  // fingerprint.
  const std::vector<std::pair<Value, std::string>> refusals = {
      {json(R"({"v": "[1,x]"})"), q + "invalid vector value for field 'v': vector literal element \"x\" is not a "
                                      "finite number"},
      {json(R"({"nope\"; DROP TABLE z; --": 1})"),
       q + "unknown column in insert fields (" + classified_fingerprint("nope\"; DROP TABLE z; --") + ")"},
  };
  for (const auto& [record, message] : refusals) {
    auto r = build_insert_sql(base, record);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().display(), message);
  }
  // A value for a managed column is an error and is not silently replaced by the generated stamp.
  EXPECT_EQ(build_insert_sql(users(Dialect::Sqlite), json(R"({"name": "a", "created_at": "x"})")).error().display(),
            q + "column 'created_at' is not writable (primary key, auto-managed, or soft-delete)");
  // A required field is never filled in with a zero value, unlike the plain "n" above; leaving it
  // out is an error.
  EXPECT_EQ(build_insert_sql(users(Dialect::Sqlite), json(R"({"bio": "a"})")).error().display(),
            q + "missing required field: name");
}

TEST(WriteBuilderTest, BulkInsert) {
  const auto m = users(Dialect::Sqlite);
  // The column list covers the keys of the whole batch, so "bio" is there because the second row
  // has it. The first row writes a literal NULL in that place and binds nothing for it: 3 + 4 = 7
  // values and 7 hints.
  auto st = build_bulk_insert_sql(m, {json(R"({"name": "a"})"), json(R"({"name": "b", "bio": "x"})")});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->sql, R"(INSERT INTO "users" ("name", "bio", "created_at", "updated_at") VALUES )"
                     R"((?, NULL, ?, ?), (?, ?, ?, ?))");
  EXPECT_EQ(st->params.size(), 7u);
  EXPECT_EQ(st->bind_hints.size(), 7u);

  const std::string q = "query build error: ";
  const std::string tail =
      ". A multi-row INSERT carries one column list for every row, so a mixed batch would either drop the keys that "
      "were supplied or send NULL into a database-generated one. Split the batch by whether it supplies `id`.";
  // Rows are compared with item 0, and the first one that differs is named. In the three-row case
  // item 1 agrees, so the message points at item 2. The opposite case, where item 0 omits the key,
  // swaps the two verbs.
  const std::vector<std::pair<std::vector<Value>, std::string>> refusals = {
      {{}, q + "bulk insert requires at least one item"},
      {{Value(1)}, q + "bulk insert items must be objects"},
      {{json(R"({"id": 1, "name": "a"})"), json(R"({"id": 2, "name": "b"})"), json(R"({"name": "c"})")},
       q + "bulk insert batch disagrees on the primary key: item 0 supplies `id`, item 2 omits it" + tail},
      {{json(R"({"name": "a"})"), json(R"({"id": 2, "name": "b"})")},
       q + "bulk insert batch disagrees on the primary key: item 0 omits `id`, item 1 supplies it" + tail},
      {{json(R"({"zz": 1})")}, q + "unknown column in bulk insert fields (" + classified_fingerprint("zz") + ")"},
  };
  for (const auto& [items, message] : refusals) {
    auto r = build_bulk_insert_sql(m, items);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().display(), message);
  }
}

// Runs of a bulk insert carry their own rows' values; rows with a NULL literal bind fewer.
TEST(WriteBuilderTest, BulkInsertRuns) {
  const auto m = users(Dialect::Sqlite);
  // The rows are rendered once and can then be cut into statements of any consecutive run, which
  // lets a caller keep each statement within a limit on bound values.
  auto rows = build_bulk_insert_rows(
      m, {json(R"({"name": "a"})"), json(R"({"name": "b", "bio": "x"})"), json(R"({"name": "c", "bio": "y"})")});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows(), 3u);
  // The range is half open, so (0, 1) is the first row alone. It binds 3 values because its "bio"
  // is a literal NULL; rows 1 and 2 bind 4 each, which makes 8 for (1, 3).
  EXPECT_EQ(rows->params_of(0, 1), 3u);
  EXPECT_EQ(rows->params_of(1, 3), 8u);
  // The same head serves each run, since the columns are fixed by the whole batch. Row 0 on its
  // own therefore still lists "bio" and writes NULL for it.
  const std::string head = R"(INSERT INTO "users" ("name", "bio", "created_at", "updated_at") VALUES )";
  struct Case {
    std::size_t first, end;
    std::string sql;
    std::vector<std::string> names;  // the text values bound, timestamps left out
  };
  // The runs cover the whole batch, its start, its middle and its end. A run that begins after row
  // 0 must skip exactly the 3 values of that row; a wrong offset would show another row's texts.
  const std::vector<Case> cases = {
      {0, 3, head + "(?, NULL, ?, ?), (?, ?, ?, ?), (?, ?, ?, ?)", {"a", "b", "x", "c", "y"}},
      {0, 1, head + "(?, NULL, ?, ?)", {"a"}},
      {1, 2, head + "(?, ?, ?, ?)", {"b", "x"}},
      {1, 3, head + "(?, ?, ?, ?), (?, ?, ?, ?)", {"b", "x", "c", "y"}},
      {2, 3, head + "(?, ?, ?, ?)", {"c", "y"}},
  };
  for (const auto& c : cases) {
    const auto chunk = rows->chunk(c.first, c.end);
    EXPECT_EQ(chunk.sql, c.sql);
    EXPECT_EQ(chunk.params.size(), rows->params_of(c.first, c.end));
    EXPECT_EQ(chunk.bind_hints.size(), chunk.params.size());
    std::vector<std::string> names;
    for (std::size_t i = 0; i < chunk.params.size(); ++i) {
      // Each value bound here is a text, as string_unchecked() requires. The sample values are one
      // character long and the stamps far longer, so a length below 3 tells them apart.
      const std::string_view v = chunk.params[i].string_unchecked().view();
      if (v.size() < 3) names.emplace_back(v);
    }
    EXPECT_EQ(names, c.names) << c.sql;
  }
  // The one-step builder gives the same head and tuples as the run over the same two rows, so the
  // two paths cannot drift apart unnoticed.
  EXPECT_EQ(build_bulk_insert_sql(m, {json(R"({"name": "a"})"), json(R"({"name": "b", "bio": "x"})")})->sql,
            head + "(?, NULL, ?, ?), (?, ?, ?, ?)");
}

// The tenant and classification columns are declared as ordinary fields, and the settings at the
// end give them their meaning. The stamps and "deleted_at" are appended after the declared fields,
// which fixes the column order seen in the SELECT tests.
ModelDefinition tenant_model() {
  auto m = must(ModelDefinition::try_new("Doc", "docs"));
  m = must(std::move(m).field("id", K::Integer, {.primary_key = true}));
  m = must(std::move(m).field("tenant_id", K::Text));
  m = must(std::move(m).field("classification_level", K::Integer));
  m = must(std::move(m).field("name", K::Text));
  return std::move(m).multi_tenant().row_classified().auto_timestamps().soft_delete();
}

// The write-column filter over a record, for the model settings that name scope columns.
TEST(WriteBuilderTest, WriteColumnFilterDropsScopeColumnsOnly) {
  // The base model has both possible tenant columns and a classification column but no setting
  // that makes them special. Each variant below turns on one setting, so a difference in the
  // result comes from that setting.
  auto plain = must(ModelDefinition::try_new("Doc", "docs"));
  plain = must(std::move(plain).field("id", K::Integer, {.primary_key = true}));
  plain = must(std::move(plain).field("tenant_id", K::Text));
  plain = must(std::move(plain).field("org_id", K::Text));
  plain = must(std::move(plain).field("classification_level", K::Integer));
  plain = must(std::move(plain).field("name", K::Text));
  // The builder steps consume the object they are called on, so each variant starts from a copy
  // and the base stays usable.
  const ModelDefinition tenant = ModelDefinition(plain).multi_tenant();
  const ModelDefinition classified = ModelDefinition(plain).row_classified();
  const ModelDefinition org = must(ModelDefinition(plain).multi_tenant_on("org_id"));
  // Returns just the names that pass the filter, in the filter's own order. "excluded" is one more
  // column to leave out, on top of those the model settings drop.
  auto kept = [](const ModelDefinition& m, std::string_view record, std::optional<std::string_view> excluded) {
    std::vector<std::string> names;
    for (auto& [name, value] : changed_fields_of_patch(m, *json(record).as_object(), excluded)) names.push_back(name);
    return names;
  };
  using Names = std::vector<std::string>;
  const std::string_view three = R"({"tenant_id": "t", "name": "n", "id": 1})";
  // "id" is left out by the third argument, and "tenant_id" by the tenancy setting. Without that
  // setting, in the next check, "tenant_id" is an ordinary column and is kept.
  EXPECT_EQ(kept(tenant, three, "id"), (Names{"name"}));
  EXPECT_EQ(kept(plain, three, "id"), (Names{"name", "tenant_id"}));
  // The match is by exact case: only the lower-case key is the scope column. The capitalised one
  // is kept although the model has no such column, so this filter does not check that a column
  // exists. Upper case sorts first.
  const std::string_view levels = R"({"classification_level": 1, "Classification_Level": 2})";
  EXPECT_EQ(kept(classified, levels, std::nullopt), (Names{"Classification_Level"}));
  EXPECT_EQ(kept(plain, levels, std::nullopt), (Names{"Classification_Level", "classification_level"}));
  // With tenancy moved to "org_id", that column is dropped and "tenant_id" becomes an ordinary
  // one; the default name has no special role.
  EXPECT_EQ(kept(org, R"({"tenant_id": "t", "org_id": "o"})", std::nullopt), (Names{"tenant_id"}));
}

TEST(WriteBuilderTest, UpdateStripsTenantAndChecksConsistency) {
  const auto m = tenant_model().apply_dialect({.dialect = Dialect::Postgres});
  // The predicate holds both the row's key and the tenant, and reports which column it used. That
  // column must go through the consistency check and on to build_update_sql, so that the WHERE and
  // the stripped SET list agree on it.
  auto pred = update_tenant_predicate(m, "id", Value(3), "t1");
  ASSERT_EQ(pred.tenant_column, "tenant_id");
  auto guard = check_update_tenant_consistency(m, pred.tenant_column);
  ASSERT_TRUE(guard);
  // The patch names another tenant. The key is dropped from the SET list without an error, while
  // the WHERE binds the caller's own "t1", so a row can neither be moved to another tenant nor
  // changed from outside its own.
  auto st = build_update_sql(m, &pred.filter, json(R"({"tenant_id": "evil", "name": "n"})"), *guard);
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_EQ(st->sql, R"(UPDATE "docs" SET "name" = ?, "updated_at" = ?::TIMESTAMPTZ WHERE "id" = ? AND )"
                     R"("tenant_id" = ?)");
  // The SET values come first and the WHERE values after them, in key order: "n", the stamp, 3,
  // "t1".
  EXPECT_EQ(st->params[0], Value("n"));
  EXPECT_EQ(st->params[2], Value(3));
  EXPECT_EQ(st->params[3], Value("t1"));
  EXPECT_EQ(st->bind_hints, (std::vector<std::uint8_t>{6, 6, 255, 255}));

  // Uses the same column rules as the statement, so what is reported as changed matches the
  // caller's part of the SET list; the two scope columns are gone and only "name" remains.
  const auto changed = changed_fields_of_patch(
      m, *json(R"({"classification_level": 5, "name": "n", "tenant_id": "x"})").as_object(), *guard);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].first, "name");

  const std::string q = "query build error: ";
  // The model strips its tenant column, but no predicate column was reported. Going on would drop
  // the tenant from the SET list without confining the rows, so this is an error and not a
  // default.
  EXPECT_EQ(check_update_tenant_consistency(m, std::nullopt).error().display(),
            q + "update predicate/strip disagreement on model Doc: the SET-list strip protects tenant_id but NO tenant "
                "conjunct confines the statement \u2014 the patch would apply to every row in the table, not only "
                "the caller's");
  // An empty patch and one that becomes empty after stripping have separate messages. Scope
  // columns are dropped quietly, but the key and "deleted_at" are refused outright: setting
  // "deleted_at" to null would otherwise restore a row through an ordinary update.
  const std::vector<std::pair<Value, std::string>> refusals = {
      {Value(1), q + "update fields must be an object"},
      {Value::empty_object(), q + "no fields provided to update"},
      {json(R"({"tenant_id": "x", "classification_level": 1})"),
       q + "no updatable fields provided: the patch named only tenant-identity or row-classification columns, "
           "neither of which an update may re-assign"},
      {json(R"({"id": 4})"), q + "column 'id' is not writable (primary key, auto-managed, or soft-delete)"},
      {json(R"({"deleted_at": null})"),
       q + "column 'deleted_at' is not writable (primary key, auto-managed, or soft-delete)"},
      {json(R"({"x y": 1})"), q + "unknown column in update fields (" + classified_fingerprint("x y") + ")"},
  };
  for (const auto& [patch, message] : refusals) {
    auto r = build_update_sql(m, &pred.filter, patch, *guard);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().display(), message);
  }
  // The patch itself is valid, so only the guard name can fail. It is written into SQL as a name,
  // and the message gives its length, 7 bytes, but not its text.
  EXPECT_EQ(build_update_sql(m, nullptr, json(R"({"name": 1})"), "bad col").error().display(),
            q + "tenant guard column for model Doc is not a valid SQL identifier of at most 63 bytes (got 7 bytes, "
                "must match [a-zA-Z_][a-zA-Z0-9_]*). It is interpolated as an identifier, so it is rejected rather "
                "than escaped.");
}

TEST(WriteBuilderTest, DeletesAndRestore) {
  const auto soft = tenant_model().apply_dialect({.dialect = Dialect::Postgres});
  // On a model with a soft-delete column a delete is an UPDATE that binds two stamps and the key,
  // three values in all. The IS NULL condition makes a second delete match no row, so the first
  // deletion time is kept.
  auto del = build_delete_sql(soft, Value(9));
  ASSERT_TRUE(del);
  EXPECT_TRUE(del->soft);
  EXPECT_EQ(del->sql, R"(UPDATE "docs" SET "deleted_at" = ?::TIMESTAMPTZ, "updated_at" = ?::TIMESTAMPTZ WHERE )"
                      R"("id" = ? AND "deleted_at" IS NULL)");
  EXPECT_EQ(del->params.size(), 3u);
  // Restoring mirrors the delete: it matches only deleted rows, and writes NULL as a literal, so
  // just the new "updated_at" and the key are bound.
  EXPECT_EQ(build_restore_sql(soft, Value(9))->sql,
            R"(UPDATE "docs" SET "deleted_at" = NULL, "updated_at" = ?::TIMESTAMPTZ WHERE "id" = ? AND )"
            R"("deleted_at" IS NOT NULL)");

  const auto hard = users(Dialect::MySql);
  // Without a soft-delete column the row is really removed, and the "soft" flag tells the caller
  // which of the two happened.
  auto hard_del = build_delete_sql(hard, Value(9));
  EXPECT_FALSE(hard_del->soft);
  EXPECT_EQ(hard_del->sql, "DELETE FROM `users` WHERE `id` = ?");
  EXPECT_EQ(build_bulk_delete_sql(hard, {Value(1), Value(2), Value(3)})->sql,
            "DELETE FROM `users` WHERE `id` IN (?, ?, ?)");
  // The same filter on both models: one removes the matching rows, the other stamps them and skips
  // those already deleted.
  Value f = json(R"({"name": "x"})");
  EXPECT_EQ(build_delete_by_filter_sql(hard, &f)->sql, "DELETE FROM `users` WHERE `name` = ?");
  EXPECT_EQ(build_delete_by_filter_sql(soft, &f)->sql,
            R"(UPDATE "docs" SET "deleted_at" = ?::TIMESTAMPTZ, "updated_at" = ?::TIMESTAMPTZ WHERE "name" = ? AND )"
            R"("deleted_at" IS NULL)");

  const std::string q = "query build error: ";
  // An empty filter and a missing one both leave no condition, and a DELETE without a WHERE would
  // empty the table. Lists and counts accept such filters; deletes must not.
  Value empty = Value::empty_object();
  EXPECT_EQ(build_delete_by_filter_sql(hard, &empty).error().display(),
            q + "filter-based delete requires at least one condition");
  EXPECT_EQ(build_delete_by_filter_sql(hard, nullptr).error().display(),
            q + "filter-based delete requires at least one condition");
  // No ids would give IN (), which MySQL rejects, so the empty list is refused before any SQL is
  // built.
  EXPECT_EQ(build_bulk_delete_sql(hard, {}).error().display(), q + "bulk delete requires at least one id");
  EXPECT_EQ(build_restore_sql(hard, Value(1)).error().display(),
            q + "restore requires a soft-delete column; model has none");
}

TEST(WriteBuilderTest, ReadByPrimaryKeyAndTenantInjection) {
  const auto m = tenant_model();
  EXPECT_EQ(build_read_by_pk_sql(m, Value(1), false)->sql,
            R"(SELECT "id", "tenant_id", "classification_level", "name", "created_at", "updated_at", "deleted_at" )"
            R"(FROM "docs" WHERE "id" = ? AND "deleted_at" IS NULL)");
  // With the flag set, the lookup also finds soft-deleted rows, because the "deleted_at" condition
  // is left off.
  EXPECT_FALSE(build_read_by_pk_sql(m, Value(1), true)->sql.ends_with("IS NULL"));
  // The record is changed in place: a tenant already present is overwritten by the given one, and
  // the returned column name is what the later consistency checks expect.
  Value record = json(R"({"tenant_id": "forged", "name": "x"})");
  EXPECT_EQ(inject_tenant_value(m, record, "t1"), "tenant_id");
  EXPECT_EQ(*record.as_object()->get("tenant_id"), Value("t1"));
  Value plain = json(R"({"name": "x"})");
  // A model without tenancy returns no column and the record is left as it was, so the call can be
  // made for each model alike.
  EXPECT_FALSE(inject_tenant_value(users(Dialect::Sqlite), plain, "t1"));
  EXPECT_FALSE(plain.as_object()->contains("tenant_id"));
}

TEST(SchemaBuilderTest, CreateTablePerDialect) {
  auto m = must(ModelDefinition::try_new("Item", "items"));
  m = must(std::move(m).field("id", K::Integer, {.primary_key = true}));
  m = must(std::move(m).field("sku", K::Text, {.unique = true}));
  // The column is indexed and has a foreign key; being nullable, it carries no NOT NULL. Together
  // with "sku" it also forms the two-column unique constraint.
  m = must(std::move(m).field("owner", K::Integer, {.nullable = true, .indexed = true,
                                                    .references = ForeignKey{"users", "id"}}));
  m = must(std::move(m).unique_constraint({"sku", "owner"}));
  // The result is a list of statements to run in order: the table first, then the index of the
  // field, then the unique index. Index names are built from the table and column names, as in
  // "uq_items_sku_owner". The unique text column is VARCHAR(255) because MySQL cannot index TEXT
  // without a prefix length.
  auto my = build_create_table_sql(m.apply_dialect({.dialect = Dialect::MySql}));
  ASSERT_TRUE(my);
  EXPECT_EQ((*my)[0], "CREATE TABLE IF NOT EXISTS `items` (`id` BIGINT AUTO_INCREMENT PRIMARY KEY, `sku` "
                      "VARCHAR(255) NOT NULL UNIQUE, `owner` BIGINT REFERENCES `users` (`id`)) DEFAULT CHARSET=utf8mb4");
  EXPECT_EQ((*my)[1], "CREATE INDEX IF NOT EXISTS `idx_items_owner` ON `items` (`owner`)");
  EXPECT_EQ((*my)[2], "CREATE UNIQUE INDEX IF NOT EXISTS `uq_items_sku_owner` ON `items` (`sku`, `owner`)");
  // GENERATED BY DEFAULT lets a caller still supply its own key, which the insert and upsert
  // builders rely on when a record has one.
  auto pg = build_create_table_sql(m.apply_dialect({.dialect = Dialect::Postgres}));
  EXPECT_TRUE((*pg)[0].starts_with(
      R"(CREATE TABLE IF NOT EXISTS "items" ("id" BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "sku" TEXT)"));
  // No dialect is applied here, so the SQLite form is the default. INTEGER PRIMARY KEY must be
  // spelled exactly so for SQLite to assign the key by itself.
  auto lite = build_create_table_sql(m);
  EXPECT_TRUE((*lite)[0].starts_with(R"(CREATE TABLE IF NOT EXISTS "items" ("id" INTEGER PRIMARY KEY, )"));
}

TEST(PlaceholderTest, TranslatesOnlyRealPlaceholders) {
  struct Case {
    std::string in, out;
  };
  // A question mark inside quotes, a comment or a dollar-quoted text stays as it is. A doubled
  // quote does not end the text, a line comment ends at the newline, and an unterminated text runs
  // to the end. Numbering counts only the question marks, so a "$1" already present is not taken
  // into account: "$1, ?" becomes "$1, $1".
  const std::vector<Case> cases = {
      {R"(SELECT ? , '?', "a?b", ? FROM t)", R"(SELECT $1 , '?', "a?b", $2 FROM t)"},
      {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1"},
      {"SELECT ? -- what?\n, ?", "SELECT $1 -- what?\n, $2"},
      {"SELECT /* ? */ ?", "SELECT /* ? */ $1"},
      {"SELECT $tag$ ? $tag$, ?", "SELECT $tag$ ? $tag$, $1"},
      {"SELECT $$?$$, ?", "SELECT $$?$$, $1"},
      {"SELECT $1, ?", "SELECT $1, $1"},
      {"SELECT x::int, ??", "SELECT x::int, $1$2"},
      {"SELECT 'unterminated ?", "SELECT 'unterminated ?"},
  };
  for (const auto& c : cases) EXPECT_EQ(*translate_placeholders(c.in, Dialect::Postgres), c.out) << c.in;
  // SQLite and MySQL take the question marks directly, so the text comes back unchanged.
  EXPECT_EQ(*translate_placeholders("SELECT ?", Dialect::Sqlite), "SELECT ?");
  EXPECT_EQ(*translate_placeholders("SELECT ?", Dialect::MySql), "SELECT ?");

  // Fills the statement to the limit, which still passes, and then adds one: 65535 + 1 = 65536 is
  // refused. The limit comes from PostgreSQL, whose protocol counts parameters in 16 bits.
  std::string many;
  for (std::size_t i = 0; i < kMaxPlaceholders; ++i) many += "?,";
  EXPECT_TRUE(translate_placeholders(many, Dialect::Postgres));
  many += "?";
  auto over = translate_placeholders(many, Dialect::Postgres);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "SQL exceeds Postgres `?` placeholder limit (count=65536, max=65535)");
}

TEST(PlaceholderTest, CastHintsAndBinding) {
  // There is one hint for each numbered placeholder, in order. Spaces around the double colon and
  // type names of several words are understood, and a placeholder without a cast gets kNone, so
  // that later hints keep their positions.
  EXPECT_EQ(extract_cast_hints("SELECT $1::int4, $2 :: timestamp with time zone, $3"),
            (std::vector<std::uint8_t>{hint::kInt32, hint::kTimestamp, hint::kNone}));
  // Type names are matched without regard to case. The third placeholder sits inside quotes and is
  // therefore no placeholder, so only two hints come back.
  EXPECT_EQ(extract_cast_hints("SELECT $1::INT4, $2::double precision, '$3::int'"),
            (std::vector<std::uint8_t>{hint::kInt32, hint::kDouble}));
  // Outer spaces and case are ignored. A type outside the known ones gives kNone and not an error.
  EXPECT_EQ(cast_hint_category(" Character Varying "), hint::kText);
  EXPECT_EQ(cast_hint_category("money"), hint::kNone);

  struct Case {
    Value value;
    std::uint8_t category;
    sql::SqlValue bound;
  };
  // A double bound for an integer column loses its fraction and is clamped to the column's range:
  // 3.9 becomes 3, 1e9 becomes 32767 for 16 bits, and -1e12 becomes -2147483648 for 32 bits. The
  // hint does not force other types: a boolean stays a boolean under kText, and null stays null
  // under kBytes. A JSON object is bound as compact text with its escapes kept.
  const std::vector<Case> cases = {
      {Value(3.9), hint::kInt16, sql::SqlValue(std::int64_t{3})},
      {Value(1e9), hint::kInt16, sql::SqlValue(std::int64_t{32767})},
      {Value(-1e12), hint::kInt32, sql::SqlValue(std::int64_t{-2147483648LL})},
      {Value(7), hint::kInt32, sql::SqlValue(std::int64_t{7})},
      {Value(1.5), hint::kNone, sql::SqlValue(1.5)},
      {Value(true), hint::kText, sql::SqlValue(true)},
      {Value(), hint::kBytes, sql::SqlValue()},
      // Bytes bind as a binary parameter, never as their display text.
      {Value::from_bytes(std::string_view("ab")), hint::kBytes, sql::SqlValue::blob("ab")},
      {Value::from_bytes(std::string_view("ab")), hint::kNone, sql::SqlValue::blob("ab")},
      {json(R"({"k": "a\"b"})"), hint::kJson, sql::SqlValue(R"({"k":"a\"b"})")},
  };
  for (const auto& c : cases) {
    std::vector<sql::SqlValue> args;
    // Each call must append exactly one argument, even for null, or the arguments after it would
    // move to the wrong placeholders.
    bind_value(args, c.value, c.category);
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(args[0], c.bound) << c.value.debug();
  }
}

// Names that try to break out of their quotes are refused wherever they enter, and
// hostile values only ever travel as bound parameters.
TEST(HostileInputTest, NamesRefusedValuesBound) {
  // The first entries hold characters that could end a name or start a comment. The one with a
  // zero byte needs its explicit length, since a C string would stop at "a". The last has 64
  // bytes, one more than the 63 an identifier may have.
  const std::vector<std::string> names = {
      "users; DROP TABLE users", "users--", "a/*b*/", "x\"y", "x`y", "x'y", std::string("a\0b", 3),
      std::string(64, 'n'),
  };
  // Tables, fields and the bare check must agree, so that a name refused in one place cannot get
  // in through another.
  for (const auto& name : names) {
    EXPECT_FALSE(ModelDefinition::try_new("M", name)) << name;
    EXPECT_FALSE(must(ModelDefinition::try_new("M", "t")).field(name, K::Text)) << name;
    EXPECT_FALSE(validate_sql_identifier(name)) << name;
  }
  const auto m = users(Dialect::Postgres);
  // Quotes, comment marks, placeholder look-alikes, a backslash and a zero byte are all legal in a
  // value. The explicit length of 8 covers 3 + 1 + 4 bytes, with the zero byte in the middle.
  const std::vector<std::string> values = {"'; DROP TABLE users; --", "\" OR 1=1 --", "/* ? */", "$1", "a\\'b",
                                           std::string("nul\0byte", 8)};
  for (const auto& v : values) {
    core::ValueMap rec;
    rec.insert("name", Value(v));
    auto st = build_insert_sql(m, Value(std::move(rec)));
    ASSERT_TRUE(st);
    // The text must be absent from the SQL and come out of the bound values unchanged. "name" is
    // the first value because the record has no "id".
    EXPECT_EQ(st->sql.find(v), std::string::npos);
    EXPECT_EQ(st->params[0], Value(v));
    // The same value goes through a filter, which builds its SQL by another path than the insert.
    core::ValueMap filter;
    filter.insert("name", Value(v));
    Value f(std::move(filter));
    auto list = build_list_sql(m, &f, std::nullopt, std::nullopt, 1, 0, false);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->sql.find(v), std::string::npos);
  }
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz

namespace rudivir::dudirar_evuvozaz {
namespace {

// Here the tenant column is "org_id" and not the default "tenant_id". Naming a column can fail, so
// multi_tenant_on() returns a result that has to be unwrapped, unlike multi_tenant().
ModelDefinition org_model(Dialect d) {
  auto m = must(ModelDefinition::try_new("Acct", "accts"));
  m = must(std::move(m).field("id", K::Integer, {.primary_key = true}));
  m = must(std::move(m).field("org_id", K::Text));
  m = must(std::move(m).field("name", K::Text));
  m = must(std::move(m).multi_tenant_on("org_id"));
  return std::move(m).auto_timestamps().apply_dialect({.dialect = d});
}

TEST(UpsertTest, GuardedConflictClausePerDialect) {
  const auto pg = org_model(Dialect::Postgres);
  // The record arrives without a tenant. Injection adds "org_id" and reports its name, the check
  // confirms that this is the model's tenant column, and only then is the name handed to the
  // builder as guard. This order is what a caller has to follow.
  Value record = json(R"({"id": 4, "name": "n"})");
  const auto merged = inject_tenant_value(pg, record, "o1");
  auto guard = check_upsert_tenant_consistency(pg, merged);
  ASSERT_TRUE(guard);
  EXPECT_EQ(*guard, "org_id");
  // On a conflict, only "name" and "updated_at" change: the key and the tenant stay, and
  // "created_at" keeps the time of the first insert. The closing WHERE compares the stored tenant
  // with the new one, so a key that belongs to another tenant leaves that row alone.
  auto st = build_upsert_sql(pg, record, *guard);
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_EQ(st->sql,
            R"(INSERT INTO "accts" ("id", "org_id", "name", "created_at", "updated_at") VALUES (?, ?, ?, )"
            R"(?::TIMESTAMPTZ, ?::TIMESTAMPTZ) ON CONFLICT("id") DO UPDATE SET "name" = excluded."name", )"
            R"("updated_at" = excluded."updated_at" WHERE "accts"."org_id" = excluded."org_id")");
  // ON DUPLICATE KEY UPDATE has no WHERE in MySQL, so the tenant test is repeated in each
  // assignment, which otherwise writes the old value back. BINARY compares the bytes, because
  // common collations would treat tenants that differ only in case as equal. "org_id" itself is
  // never assigned, so the test gives the same answer for each column.
  auto my = build_upsert_sql(org_model(Dialect::MySql), record, *guard);
  ASSERT_TRUE(my);
  EXPECT_TRUE(my->sql.ends_with("ON DUPLICATE KEY UPDATE `name` = IF(`org_id` = BINARY VALUES(`org_id`), "
                                "VALUES(`name`), `name`), `updated_at` = IF(`org_id` = BINARY VALUES(`org_id`), "
                                "VALUES(`updated_at`), `updated_at`)"))
      << my->sql;

  const std::string q = "query build error: ";
  // Nothing was merged under the tenant column, so the guard would compare a column that the
  // insert does not carry; the check stops this before a statement is built.
  EXPECT_EQ(check_upsert_tenant_consistency(pg, std::nullopt).error().display(),
            q + "upsert guard/merge disagreement on model Acct: the conflict guard names org_id but nothing was merged "
                "under it \u2014 the ON CONFLICT clause would guard a column the INSERT does not carry at all");
  // The record already carries the tenant at this point, yet the builder does not deduce the guard
  // from it. The caller must pass it, and a missing guard on a multi-tenant model is an error.
  EXPECT_EQ(build_upsert_sql(pg, record, std::nullopt).error().display(),
            q + "multi_tenant model Acct upserted with no conflict guard: build_upsert requires the calling surface "
                "to pass the tenant column its INSERT carries. Refusing to emit an unguarded ON CONFLICT DO UPDATE, "
                "which would let an `id` collision overwrite or re-own another tenant's row.");
  EXPECT_EQ(build_upsert_sql(pg, record, std::string(64, 'g')).error().display(),
            q + "tenant guard column for model Acct is not a valid SQL identifier of at most 63 bytes (got 64 bytes, "
                "must match [a-zA-Z_][a-zA-Z0-9_]*). It is interpolated as an identifier, so it is rejected rather "
                "than escaped.");

  auto plain = must(must(ModelDefinition::try_new("P", "p")).field("id", K::Integer, {.primary_key = true}));
  // With nothing but a key there is no column left to update. PostgreSQL and SQLite can say DO
  // NOTHING; MySQL has no such form, so the key is assigned to itself, which changes nothing.
  Value only_key = json(R"({"id": 1})");
  EXPECT_EQ(build_upsert_sql(plain, only_key, std::nullopt)->sql,
            R"(INSERT INTO "p" ("id") VALUES (?) ON CONFLICT("id") DO NOTHING)");
  EXPECT_EQ(build_upsert_sql(plain.apply_dialect({.dialect = Dialect::MySql}), only_key, std::nullopt)->sql,
            "INSERT INTO `p` (`id`) VALUES (?) ON DUPLICATE KEY UPDATE `id` = `id`");
}

// Upserts of one shape share a statement; a single row gives build_upsert_sql's text.
TEST(UpsertTest, RowsOfOneShapeShareAStatement) {
  for (const Dialect d : {Dialect::Sqlite, Dialect::Postgres, Dialect::MySql}) {
    const auto m = org_model(d);
    Value record = json(R"({"id": 4, "name": "n"})");
    const auto merged = inject_tenant_value(m, record, "o1");
    const auto guard = check_upsert_tenant_consistency(m, merged);
    ASSERT_TRUE(guard);
    // Renders one row apart from its statement, so that rows with the same columns can be sent
    // together. The columns to update exclude the key, the tenant and "created_at", while all five
    // columns are bound.
    auto row = build_upsert_row(m, record, *guard);
    ASSERT_TRUE(row) << row.error().display();
    EXPECT_EQ(row->update_columns, (std::vector<std::string>{"name", "updated_at"}));
    EXPECT_EQ(row->params.size(), 5u);
    auto one = build_upsert_sql(m, record, *guard);
    ASSERT_TRUE(one);
    EXPECT_EQ(*build_upsert_rows_sql(m, *row, 1, *guard), one->sql);
    // Only the tuple of placeholders is repeated, casts included. The statement is built from one
    // sample row, so the rows sent with it must share its columns.
    const std::string three = *build_upsert_rows_sql(m, *row, 3, *guard);
    const std::string tuple = "(" + row->placeholders + ")";
    EXPECT_NE(three.find(tuple + ", " + tuple + ", " + tuple + " ON "), std::string::npos) << three;
    // The first ") ON " marks the end of the VALUES list. Adding 2 skips the bracket and the
    // space, so the whole conflict clause, from "ON" to the end, must be the same for one row and
    // for three.
    EXPECT_TRUE(three.ends_with(one->sql.substr(one->sql.find(") ON ") + 2))) << three;
    // The row builder makes the same check for a missing guard, with the same words, so sending
    // rows in groups does not bypass it.
    EXPECT_EQ(build_upsert_row(m, record, std::nullopt).error().display(),
              build_upsert_sql(m, record, std::nullopt).error().display());
    EXPECT_EQ(build_upsert_rows_sql(m, *row, 0, *guard).error().display(),
              "query build error: bulk upsert requires at least one row");
  }
}

// The tenant column is a UUID and the mode is native, so the predicates added from outside need
// casts just like those the builders write themselves.
ModelDefinition classified_rows() {
  auto m = must(ModelDefinition::try_new("R", "r"));
  m = must(std::move(m).field("id", K::Integer, {.primary_key = true}));
  m = must(std::move(m).field("tenant_id", K::Uuid));
  m = must(std::move(m).field("classification_level", K::Integer));
  return std::move(m).multi_tenant().row_classified().apply_dialect(
      {.dialect = Dialect::Postgres, .pg_type_mode = kPgNative});
}

TEST(ScopeTest, TenantAndClearancePredicates) {
  const auto m = classified_rows();
  // The condition is added at the very end and its value goes last, so this fits a statement that
  // ends in its WHERE. The cast follows the type of the tenant column.
  auto scoped = append_tenant_predicate(m, {"SELECT * FROM \"r\" WHERE \"id\" = ?", {Value(1)}}, "t");
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->sql, "SELECT * FROM \"r\" WHERE \"id\" = ? AND \"tenant_id\" = ?::UUID");
  EXPECT_EQ(scoped->params.back(), Value("t"));
  // Without a tenant, a multi-tenant model gets an error and never an unscoped statement.
  EXPECT_EQ(append_tenant_predicate(m, {"x", {}}, std::nullopt).error().kind(), ErrorKind::TenantRequired);

  // The new condition goes first and the old ones are put in brackets. AND binds tighter than OR,
  // so without them the second "id" would match whatever its level. The placeholder now precedes
  // the others, so the clearance 2 is put in front: 2, then 1 and 2 for the ids, then 3 for the
  // limit.
  auto spliced = splice_row_classification_predicate(
      m, {"SELECT * FROM \"r\" WHERE \"id\" = ? OR \"id\" = ? ORDER BY \"id\" ASC LIMIT ?", {Value(1), Value(2), Value(3)}},
      2);
  ASSERT_TRUE(spliced);
  EXPECT_EQ(spliced->sql, "SELECT * FROM \"r\" WHERE \"classification_level\" <= ? AND (\"id\" = ? OR \"id\" = ?) "
                          "ORDER BY \"id\" ASC LIMIT ?");
  EXPECT_EQ(spliced->params, (std::vector<Value>{Value(2), Value(1), Value(2), Value(3)}));

  // With no WHERE, one is created ahead of LIMIT, and the clearance again takes the first place
  // before 5 and 0.
  auto no_where = splice_row_classification_predicate(m, {"SELECT * FROM \"r\" LIMIT ? OFFSET ?", {Value(5), Value(0)}}, 1);
  ASSERT_TRUE(no_where);
  EXPECT_EQ(no_where->sql, "SELECT * FROM \"r\" WHERE \"classification_level\" <= ? LIMIT ? OFFSET ?");
  EXPECT_EQ(no_where->params, (std::vector<Value>{Value(1), Value(5), Value(0)}));

  // The count of question marks must equal the count of values before anything is inserted. The
  // quoted one is counted too, giving 2 against 1, and the statement is refused instead of risking
  // a clearance bound to the wrong place.
  auto mismatch = splice_row_classification_predicate(m, {"SELECT '?' FROM \"r\" WHERE \"id\" = ?", {Value(1)}}, 1);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display(),
            "query build error: row-classification predicate for model 'R' not spliced: the statement carries 2 `?` "
            "placeholder(s) for 1 bound value(s), so the clearance bind index cannot be established");
  // Models without tenancy or classification pass through unchanged.
  const auto plain = people();
  // The tenant is missing and the clearance is 0, yet neither call fails or changes anything, so a
  // caller can apply both steps whatever the model's settings are.
  Statement st{"SELECT 1 WHERE x = ?", {Value(1)}};
  EXPECT_EQ(splice_row_classification_predicate(plain, st, 0)->sql, st.sql);
  EXPECT_EQ(append_tenant_predicate(plain, st, std::nullopt)->params, st.params);
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz

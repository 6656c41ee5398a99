/*
 * Pins the behaviour of the model builder and its neighbours: identifier checks, field flags,
 * validation, SQL fragments per dialect, classification, column types, vector literals and value
 * checks. Models are built through rvalue calls that consume the old value and return the next, so
 * most tests move a model through a chain and unwrap each fallible step with must(). Binding a
 * dialect goes the other way: it yields a separate model, so one base model can be bound several
 * ways and compared. Error texts are compared in full in most places, so rewording a message in
 * the library means changing the matching string here.
 */
#include "dudirar_evuvozaz/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dudirar_evuvozaz/identifier.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

using K = FieldType::Kind;

// Unwraps a builder result that is expected to succeed, printing the library's own error text if
// it did not. It uses EXPECT_ because gtest's fatal ASSERT_ macros compile only in functions
// returning void. Execution therefore goes on to the dereference, so pass it only results that
// should hold a model.
ModelDefinition must(ModelDefinition::Result r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return std::move(*r);
}

// Shared valid model with four fields: id, name, and the created_at and updated_at pair that
// auto_timestamps() adds. The fragment and classification tests look up created_at by name, so
// dropping the timestamps here breaks them.
ModelDefinition users() {
  auto m = must(ModelDefinition::try_new("User", "users"));
  m = must(std::move(m).field("id", K::Integer, {.primary_key = true}));
  m = must(std::move(m).field("name", K::Text, {.required = true}));
  return std::move(m).auto_timestamps();
}

TEST(ModelTest, IdentifierChecksInOrder) {
  // Lengths 63 and 64 sit on either side of the limit. Both are plain letters, so length alone
  // decides the outcome.
  const std::string at_limit(63, 'a');
  const std::string over(64, 'a');
  EXPECT_TRUE(validate_sql_identifier(at_limit));
  // A name holding a quote is refused outright, not escaped. The length message reports 64 but
  // leaves the name itself out.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid SQL identifier: SQL identifier must not be empty"},
      {over, "invalid SQL identifier: SQL identifier exceeds maximum length of 63 characters (got 64 characters)"},
      {"a;drop table x", "invalid SQL identifier: SQL identifier contains invalid characters (must match "
                         "[a-zA-Z_][a-zA-Z0-9_]*)"},
      {"a\"b", "invalid SQL identifier: SQL identifier contains invalid characters (must match "
               "[a-zA-Z_][a-zA-Z0-9_]*)"},
  };
  for (const auto& [name, message] : cases) {
    auto r = validate_sql_identifier(name);
    // A fatal assertion is needed here, since the following lines read r.error(), which exists
    // only on a failed result.
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidIdentifier);
    EXPECT_EQ(r.error().display(), message);
  }
}

// Table and column names may come with hostile or private text in them, so a refusal describes the
// name by fingerprint or byte count and not by its content.
TEST(ModelTest, BuilderRefusalsNeverEchoTheName) {
  const std::string bad = "x\"; DROP TABLE users; --";
  auto t = ModelDefinition::try_new("M", bad);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().display(), "invalid SQL identifier: table name must be a valid SQL identifier (" +
                                     classified_fingerprint(bad) +
                                     ", must match [a-zA-Z_][a-zA-Z0-9_]* and be <= 63 chars)");
  // An empty model name gives a model definition error rather than an identifier error, because
  // the model name is not held to the identifier rules here: "User" and "M" are labels, while the
  // second argument is the SQL table.
  EXPECT_EQ(ModelDefinition::try_new("", "t").error().display(), "model definition error: model name must not be empty");
  auto f = must(ModelDefinition::try_new("M", "t")).field(bad, K::Text);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().display().find("DROP"), std::string::npos);
  EXPECT_EQ(must(ModelDefinition::try_new("M", "t")).field(std::string(64, 'f'), K::Text).error().kind(),
            ErrorKind::InvalidIdentifier);
  // The tenant and row classification setters report the length alone: "a b" gives 3 bytes, and
  // the empty name below gives 0.
  EXPECT_EQ(must(ModelDefinition::try_new("M", "t")).multi_tenant_on("a b").error().display(),
            "invalid SQL identifier: tenant column must be a valid SQL identifier of at most 63 bytes (got 3 bytes, "
            "must match [a-zA-Z_][a-zA-Z0-9_]*)");
  EXPECT_EQ(must(ModelDefinition::try_new("M", "t")).row_classified_on("").error().display(),
            "invalid SQL identifier: row classification column must be a valid SQL identifier of at most 63 bytes "
            "(got 0 bytes, must match [a-zA-Z_][a-zA-Z0-9_]*)");
  // The fingerprint is that of "b-c", the column at fault; the valid "a" before it does not appear
  // in the message.
  EXPECT_EQ(must(ModelDefinition::try_new("M", "t")).unique_constraint({"a", "b-c"}).error().display(),
            "invalid SQL identifier: unique_constraint column must be a valid SQL identifier (" +
                classified_fingerprint("b-c") + ")");
}

// Checks that the automatic columns merge with fields already declared. created_at exists as Text
// beforehand, so auto_timestamps() keeps its type, marks it auto managed and appends just
// updated_at: id, created_at and updated_at make 3 fields.
TEST(ModelTest, AutoTimestampsAndSoftDelete) {
  auto m = must(must(ModelDefinition::try_new("M", "t")).field("id", K::Integer, {.primary_key = true}));
  m = must(std::move(m).field("created_at", K::Text));
  m = std::move(m).auto_timestamps();
  ASSERT_EQ(m.fields().size(), 3u);
  EXPECT_EQ(m.fields()[1].field_type.kind(), K::Text);
  EXPECT_TRUE(m.fields()[1].auto_managed);
  EXPECT_EQ(m.fields()[2].name, "updated_at");

  // Asking twice must not add a second column, so the count goes from 3 to 4 and not to 5.
  m = std::move(m).soft_delete().soft_delete();
  EXPECT_EQ(m.fields().size(), 4u);
  // Passing false does not take back a soft-delete column that is already in the model.
  m = std::move(m).soft_delete(false);
  EXPECT_TRUE(m.soft_delete_field());

  // A declared deleted_at is adopted in place, with its flags changed: it was required, but a live
  // row has no deletion time, so it has to become nullable and not required.
  auto d = must(must(ModelDefinition::try_new("M", "t")).field("deleted_at", K::Timestamp, {.required = true}));
  d = std::move(d).soft_delete();
  ASSERT_EQ(d.fields().size(), 1u);
  EXPECT_TRUE(d.fields()[0].soft_delete && d.fields()[0].nullable && !d.fields()[0].required);
  // Writable fields leave out primary key, automatic and soft-delete columns.
  EXPECT_TRUE(m.writable_fields().empty());
}

// Each model here gets through the builder without an error and is refused by validate(), which
// looks at rules spanning the whole model. Every case breaks one rule and satisfies those that
// would be reported ahead of it, so that the expected message is the one that comes out.
TEST(ModelTest, ValidateMessages) {
  // Returns a new model on each call, because the builder chain consumes the one it starts from.
  auto base = [] { return must(ModelDefinition::try_new("M", "t")); };
  struct Case {
    ModelDefinition model;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({base(), "model has no fields"});
  cases.push_back({must(base().field("id", K::Integer)), "model must have a primary key field"});
  cases.push_back({must(must(base().field("a", K::Integer, {.primary_key = true})).field("b", K::Integer,
                                                                                          {.primary_key = true})),
                   "model must have exactly one primary key"});
  cases.push_back({must(must(must(base().field("id", K::Integer, {.primary_key = true}))
                                 .field("a", K::Timestamp, {.soft_delete = true}))
                            .field("b", K::Timestamp, {.soft_delete = true})),
                   "model must have at most one soft-delete column"});
  // multi_tenant() without a name uses tenant_id. Here that field exists but is also the primary
  // key, which is unique per row, so filtering by it could never group rows under one tenant.
  cases.push_back({must(base().field("tenant_id", K::Text, {.primary_key = true})).multi_tenant(),
                   "model \"M\" names its primary key \"tenant_id\" as the tenant column; the tenant discriminator "
                   "must be a separate field, or every row is its own tenant"});
  // Same default column, but the field was never declared. The setter accepts this, so the check
  // has to wait for validate().
  cases.push_back({must(base().field("id", K::Integer, {.primary_key = true})).multi_tenant(),
                   "model \"M\" declares tenant column \"tenant_id\" but has no such field; declare it with "
                   ".field(\"tenant_id\", ...) or correct the name passed to .multi_tenant_on()"});
  cases.push_back({must(must(base().field("id", K::Integer, {.primary_key = true})).field("classification_level",
                                                                                           K::Text))
                       .row_classified(),
                   "model \"M\" declares row classification column \"classification_level\" as Text; it must be "
                   "FieldType::Integer because it stores a sensitivity RANK (0..=5) compared with `<=`, and a "
                   "non-integer column orders those levels wrongly"});
  // Column "t" exists and is an Integer, so it passes the presence and type rules on both sides;
  // what remains to be caught is the double use.
  cases.push_back({must(must(must(base().field("id", K::Integer, {.primary_key = true})).field("t", K::Integer))
                            .multi_tenant_on("t"))
                       .row_classified_on("t")
                       .value(),
                   "model \"M\" names \"t\" as BOTH its tenant column and its row classification column; they must be "
                   "separate fields, or the classification merge overwrites the tenant id and the row escapes its "
                   "tenant scope"});
  // The builder lets a malformed foreign key table through, and validate() reports it together
  // with the field that holds the reference.
  cases.push_back({must(must(base().field("id", K::Integer, {.primary_key = true}))
                            .field("owner", K::Integer, {.references = ForeignKey{"my table", "id"}})),
                   "invalid foreign key table name: \"my table\" in field \"owner\" (must match "
                   "[a-zA-Z_][a-zA-Z0-9_]*)"});
  for (const auto& c : cases) {
    auto r = c.model.validate();
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().display(), "model definition error: " + c.message);
  }
  // Counterpart to the failing cases: a complete model must pass, or the loop above would also
  // succeed with a validate() that refuses everything.
  EXPECT_TRUE(users().validate());
}

// Checks the three SQL pieces for a timestamp column under each dialect: the select expression,
// the column reference and the bind placeholder.
TEST(ModelTest, FragmentsPerDialectAndTypeMode) {
  const auto m = users();
  struct Case {
    Dialect dialect;
    std::uint8_t mode;
    std::string select, column, placeholder;
  };
  // Only PostgreSQL in native mode differs beyond quoting. The value is cast to text on the way
  // out and from text on the way in, and the alias restores the column name. The reference is then
  // qualified with the table, since in PostgreSQL a bare name in ORDER BY means the output alias,
  // which would sort the text form instead of the timestamp.
  const std::vector<Case> cases = {
      {Dialect::Sqlite, kPgAnyCompat, "\"created_at\"", "\"created_at\"", "?"},
      {Dialect::Postgres, kPgAnyCompat, "\"created_at\"", "\"created_at\"", "?"},
      {Dialect::MySql, kPgAnyCompat, "`created_at`", "`created_at`", "?"},
      {Dialect::Postgres, kPgNative, "\"created_at\"::text AS \"created_at\"", "\"users\".\"created_at\"",
       "?::TIMESTAMPTZ"},
  };
  for (const auto& c : cases) {
    const auto bound = m.apply_dialect({.dialect = c.dialect, .pg_type_mode = c.mode});
    EXPECT_EQ(*bound.select_expr("created_at"), c.select);
    EXPECT_EQ(*bound.quoted_column("created_at"), c.column);
    // Two provenance layers around Timestamp must give the same placeholder as a bare Timestamp,
    // so unwrapping has to go all the way down.
    EXPECT_EQ(bound.placeholder_for(FieldType::provenance(FieldType::provenance(K::Timestamp))), c.placeholder);
  }
  // An explicit mode survives binding.
  auto explicit_mode = users().pg_type_mode(kPgAnyCompat);
  // The binding asks for kPgNative on PostgreSQL, which would switch on the casts tested above if
  // the model had not set its own mode first.
  EXPECT_EQ(explicit_mode.apply_dialect({.dialect = Dialect::Postgres, .pg_type_mode = kPgNative}).type_mode(),
            kPgAnyCompat);
}

// Follows how a field's classification is settled: a declared level counts first, the primary key
// and automatic columns fall back to Public, and a plain undeclared field is treated as
// HighlyConfidential so that forgetting to classify it errs on the strict side.
TEST(ModelTest, EffectiveClassification) {
  auto m = must(must(users()).field("email", K::Text, {.classification = DataClassification::PII}));
  m = must(std::move(m).field("note", K::Text));
  // Returns a copy of the field, so it stays usable apart from the model. The name must exist, as
  // the lookup is dereferenced unchecked.
  const auto find = [](const ModelDefinition& model, std::string_view n) { return *model.field_by_name(n); };
  EXPECT_EQ(m.effective_classification(find(m, "id")), DataClassification::Public);
  EXPECT_EQ(m.effective_classification(find(m, "created_at")), DataClassification::Public);
  EXPECT_EQ(m.effective_classification(find(m, "note")), DataClassification::HighlyConfidential);
  EXPECT_EQ(m.effective_classification(find(m, "email")), DataClassification::PII);

  // The window is keyed by model name, "User", not by the table name "users". Inside it the
  // undeclared note drops from HighlyConfidential to Public.
  DialectBinding window{.migration_window = {"User"}};
  auto w = m.apply_dialect(window);
  EXPECT_EQ(w.effective_classification(find(w, "note")), DataClassification::Public);

  // Policy entries are keyed by model and column name, and the boolean beside the level
  // acknowledges a lowering. Internal is below the declared PII and comes without that flag, so
  // email stays PII.
  DialectBinding policy;
  policy.policy[{"User", "email"}] = {DataClassification::Internal, false};  // lowering, not acknowledged
  policy.policy[{"User", "note"}] = {DataClassification::GDPR, true};
  // Bound from m and not from w, so the migration window above has no influence on these results.
  auto p = m.apply_dialect(policy);
  EXPECT_EQ(p.effective_classification(find(p, "email")), DataClassification::PII);
  EXPECT_EQ(p.effective_classification(find(p, "note")), DataClassification::GDPR);
}

// The boolean given to sql_type selects native types and matters for PostgreSQL: Timestamp goes
// from TEXT to TIMESTAMPTZ, Json to JSONB and Uuid to UUID, while a vector stays TEXT in both
// modes. A provenance type takes the column type of what it wraps.
TEST(ModelTest, ColumnTypes) {
  struct Case {
    FieldType type;
    std::string sqlite, pg, pg_native, mysql;
  };
  const std::vector<Case> cases = {
      {K::Integer, "INTEGER", "BIGINT", "BIGINT", "BIGINT"},
      {K::Float, "REAL", "DOUBLE PRECISION", "DOUBLE PRECISION", "DOUBLE"},
      {K::Boolean, "INTEGER", "BOOLEAN", "BOOLEAN", "TINYINT(1)"},
      {K::Timestamp, "TEXT", "TEXT", "TIMESTAMPTZ", "DATETIME"},
      {K::Json, "TEXT", "TEXT", "JSONB", "JSON"},
      {FieldType::provenance(K::Uuid), "TEXT", "TEXT", "UUID", "CHAR(36)"},
      {FieldType::vector(3), "TEXT", "TEXT", "TEXT", "JSON"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.type.sql_type(Dialect::Sqlite, true), c.sqlite) << c.type.debug();
    EXPECT_EQ(c.type.sql_type(Dialect::Postgres, false), c.pg) << c.type.debug();
    EXPECT_EQ(c.type.sql_type(Dialect::Postgres, true), c.pg_native) << c.type.debug();
    EXPECT_EQ(c.type.sql_type(Dialect::MySql, true), c.mysql) << c.type.debug();
  }
  // Unlike sql_type, debug() keeps every wrapper, which lets type mismatch messages show the type
  // as declared.
  EXPECT_EQ(FieldType::provenance(FieldType::provenance(K::Uuid)).debug(), "Provenance(Provenance(Uuid))");
  EXPECT_EQ(FieldType::vector(8).debug(), "Vector(8)");
}

TEST(ModelTest, VectorLiterals) {
  // Whitespace is accepted outside the brackets and around elements, and exponents are read, so
  // -3e2 becomes -300.
  EXPECT_EQ(*parse_vector_literal(" [ 1, 2.5 ,-3e2] "), (std::vector<double>{1, 2.5, -300}));
  EXPECT_TRUE(parse_vector_literal(" [  ] ")->empty());
  EXPECT_TRUE(parse_vector_literal("[]")->empty());
  struct Bad {
    std::string text;
    VectorLiteralError::Kind kind;
    std::string payload, message;
  };
  // For NotBracketed the payload is the whole input; for BadElement it is the single offending
  // element. A trailing comma, as in "[1,]", leaves an empty last element and is refused, although
  // "[]" is a valid empty vector. 1e999 is well-formed but exceeds the range of a double, about
  // 1.8e308, so it counts as not finite.
  const std::vector<Bad> bad = {
      {"", VectorLiteralError::Kind::NotBracketed, "", "vector literal must be bracketed as `[..]`, got \"\""},
      {"[", VectorLiteralError::Kind::NotBracketed, "[", "vector literal must be bracketed as `[..]`, got \"[\""},
      {"[1,,2]", VectorLiteralError::Kind::BadElement, "", "vector literal element \"\" is not a finite number"},
      {"[1,]", VectorLiteralError::Kind::BadElement, "", "vector literal element \"\" is not a finite number"},
      {"[1,NaN]", VectorLiteralError::Kind::BadElement, "NaN", "vector literal element \"NaN\" is not a finite number"},
      {"[1,inf]", VectorLiteralError::Kind::BadElement, "inf", "vector literal element \"inf\" is not a finite number"},
      {"[1e999]", VectorLiteralError::Kind::BadElement, "1e999",
       "vector literal element \"1e999\" is not a finite number"},
  };
  for (const auto& b : bad) {
    auto r = parse_vector_literal(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().kind, b.kind) << b.text;
    EXPECT_EQ(r.error().text, b.payload) << b.text;
    EXPECT_EQ(r.error().display(), b.message);
    // The check must agree with the parser on every refused literal, so that neither accepts what
    // the other rejects.
    EXPECT_FALSE(check_vector_literal(b.text));
  }
  // Whole numbers are written without a fraction, and 1e20 in full digits without an exponent.
  EXPECT_EQ(*format_vector_literal({1.0, 0.1, 1e20}), "[1,0.1,100000000000000000000]");
  // The comparison is exact, so formatting must emit enough digits for 1/3 to read back as the
  // same double.
  EXPECT_EQ(*parse_vector_literal(*format_vector_literal({-0.25, 1.0 / 3.0})), (std::vector<double>{-0.25, 1.0 / 3.0}));
  const double inf = std::numeric_limits<double>::infinity();
  // Both index 2 and index 3 are non-finite; the error names the first one met.
  auto nf = format_vector_literal({0, 1, -inf, std::nan("")});
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().display(), "vector element at index 2 is non-finite (-inf); vectors require finite values");
}

// strict_check_value returns a message on mismatch and nothing on acceptance, so EXPECT_FALSE here
// means the value was accepted.
TEST(ModelTest, StrictValueCheck) {
  using V = core::ValueKind;
  EXPECT_FALSE(strict_check_value("f", K::Float, V::Integer));
  // An integer may go into a Float field, but not the reverse, where a fraction could be lost.
  EXPECT_EQ(strict_check_value("f", K::Integer, V::Float), "type mismatch for field 'f': expected Integer, got Float");
  for (auto t : {K::Timestamp, K::Json, K::Uuid, K::Text}) EXPECT_FALSE(strict_check_value("f", t, V::String));
  EXPECT_FALSE(strict_check_value("f", FieldType::vector(2), V::String));
  EXPECT_FALSE(strict_check_value("f", FieldType::vector(2), V::Array));
  // A vector field takes either a string or an array, whereas a Json field takes its string form
  // and refuses an array value.
  EXPECT_EQ(strict_check_value("j", K::Json, V::Array), "type mismatch for field 'j': expected Json, got Array");
  EXPECT_EQ(strict_check_value("p", FieldType::provenance(K::Integer), V::String),
            "type mismatch for field 'p': expected Provenance(Integer), got String");
  // Null passes whatever the type; the function is given no nullability, so required fields have
  // to be enforced elsewhere.
  for (auto t : {K::Integer, K::Boolean, K::Json}) EXPECT_FALSE(strict_check_value("f", t, V::Null));
  EXPECT_TRUE(strict_check_value("f", K::Text, V::Bytes));
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz

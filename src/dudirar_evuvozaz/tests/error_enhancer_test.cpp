#include "dudirar_evuvozaz/error_enhancer.h"

#include <gtest/gtest.h>

namespace rudivir::dudirar_evuvozaz {
namespace {

using E = VuzuvozuError;

TEST(ErrorEnhancerTest, SuggestionsByVariant) {
  ErrorContext columns;
  columns.known_columns = {"id", "name", "email"};
  EXPECT_EQ(ErrorEnhancer::enhance(E::query_build("unknown column 'nme'"), columns).suggestion,
            "Did you mean column 'name'?");
  ErrorContext far;
  far.known_columns = {"id", "email"};
  EXPECT_FALSE(ErrorEnhancer::enhance(E::query_build("unknown column 'nme'"), far).suggestion);
  EXPECT_EQ(suggest_column("unknown column 'ab'", {"ax", "ay"}), "Did you mean column 'ax'?");  // first of a tie
  EXPECT_EQ(ErrorEnhancer::enhance(E::query_build("missing required field: name"), {}).suggestion,
            "Provide a value for 'unknown' in your data dict.");
  EXPECT_EQ(ErrorEnhancer::enhance(E::query_build("missing required field 'name'"), {}).suggestion,
            "Provide a value for 'name' in your data dict.");
  auto nf = ErrorEnhancer::enhance(E::not_found("x"), {});
  EXPECT_EQ(nf.context, "no model/table context");
  EXPECT_EQ(nf.suggestion, "Check that the record exists before attempting to read/update/delete it.");
  EXPECT_EQ(ErrorEnhancer::enhance(E::conflict("Duplicate entry"), {}).suggestion,
            "The operation conflicts with an existing record. Check unique constraints.");
  EXPECT_EQ(ErrorEnhancer::enhance(E::model_definition("model must have a primary key field"), {}).suggestion,
            "Add a primary key field: model.field(\"id\", FieldType::Integer, |f| f.primary_key())");
  ErrorContext url;
  url.connection_url = "postgres://u:hunter2@db/x";
  auto cfg = ErrorEnhancer::enhance(E::config("bad URL"), url);
  EXPECT_EQ(cfg.context.find("hunter2"), std::string::npos) << cfg.context;
  EXPECT_TRUE(cfg.suggestion->starts_with("Check your database URL format. Examples: 'sqlite::memory:', "));

  const auto no_table = E::database(sql::SqlError::from_server(sql::SqlErrorKind::Other, sql::Backend::Sqlite,
                                                              "no such table: users", std::nullopt));
  EXPECT_EQ(ErrorEnhancer::enhance(no_table, {}).suggestion,
            "Run create_tables() or enable auto_migrate on your Vuzuvozu connection.");
  EXPECT_EQ(ErrorEnhancer::enhance(no_table, {}).context, "no additional context available");
  const auto unique = E::database(sql::SqlError::from_server(sql::SqlErrorKind::Other, sql::Backend::Sqlite,
                                                            "UNIQUE constraint failed: users.email", std::nullopt));
  EXPECT_TRUE(ErrorEnhancer::enhance(unique, {}).suggestion->starts_with(
      "A record with the same unique value already exists in 'table'. "));
}

// An error known by its text: typed by an integrity SQLSTATE, else by its words, the first
// match winning; case matters.
TEST(ErrorEnhancerTest, ErrorTextsAreTypedBySqlstateThenByWords) {
  ErrorContext table;
  table.table = "users";
  const auto typed = enhance_error_text("dup", table, "23505", "users_email_key");
  EXPECT_EQ(typed.classification, "sqlstate");
  EXPECT_EQ(typed.enhanced.suggestion, enhance_sqlstate("dup", "23505", "users_email_key", "users", table)->suggestion);
  struct Case {
    std::string message;
    VuzuvozuError as;
  };
  const Case cases[] = {
      {"record not found", E::not_found("record not found")},
      {"duplicate key not found", E::not_found("duplicate key not found")},  // the first word wins
      {"a conflict", E::conflict("a conflict")},
      {"Duplicate entry", E::query_build("Duplicate entry")},  // words are case-sensitive
      {"bad url", E::config("bad url")},
      {"model definition lacks a key", E::model_definition("model definition lacks a key")},
      {"boom", E::query_build("boom")},
  };
  for (const Case& c : cases) {
    const auto guessed = enhance_error_text(c.message, {}, "42601");  // not an integrity code
    EXPECT_EQ(guessed.classification, "message_heuristic") << c.message;
    EXPECT_EQ(guessed.enhanced.suggestion, ErrorEnhancer::enhance(c.as, {}).suggestion) << c.message;
    EXPECT_EQ(guessed.enhanced.context, ErrorEnhancer::enhance(c.as, {}).context) << c.message;
  }
}

TEST(ErrorEnhancerTest, ConstraintTexts) {
  const std::string gap(18, ' ');
  auto unique = enhance_sqlstate("dup", "23505", "users_email_key", "users", {});
  ASSERT_TRUE(unique);
  EXPECT_EQ(*unique->suggestion, "A UNIQUE constraint rejected the row (constraint 'users_email_key' on table "
                                 "'users'). Use upsert() instead of" + gap +
                                     "create() to handle duplicate keys, or read() first and branch.");
  EXPECT_FALSE(enhance_sqlstate("x", "42601", std::nullopt, std::nullopt, {}));
  EXPECT_TRUE(enhance_sqlstate("x", "23000", std::nullopt, std::nullopt, {})->suggestion->starts_with(
      "An integrity constraint rejected the row. The driver reported"));
  EXPECT_EQ(edit_distance("caf\xc3\xa9", "cafe"), 1u);  // counted in characters, not bytes
  EXPECT_EQ(edit_distance("", "abc"), 3u);
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz

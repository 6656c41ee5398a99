#include "redact/driver_error_redact.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace rudivir::redact {
namespace {

const std::string M(kRedactedMarker);

struct Case {
  std::string input;
  std::string expected;
};

TEST(RedactDriverError, PatternTable) {
  const std::vector<Case> cases = {
      {"connection refused", "connection refused"},
      {"", ""},
      {"Key (email)=(alice@example.com) already exists.",
       "Key (email)=(" + M + ") already exists."},
      // The greedy value runs to the last ")" of the text; the rest stays.
      {"Key (a, b)=(1, x) already exists (see log) end", "Key (a, b)=(" + M + ") end"},
      {"Duplicate entry 'alice@example.com' for key 'users.email'",
       "Duplicate entry '" + M + "' for key 'users.email'"},
      {"ERROR: new row violates check\nDETAIL: Failing row contains (1, alice,\nnull).",
       "ERROR: new row violates check\nDETAIL: Failing row contains (" + M + ")."},
      // Two fragments of one kind are one span.
      {"Key (a)=(1) and Key (b)=(2) x", "Key (a)=(" + M + ") x"},
      // Openings in any case; the quick test looks for a lower-case "key (" too.
      {"DUPLICATE ENTRY 'x' for key 'k'", "DUPLICATE ENTRY '" + M + "' for key 'k'"},
      {"duplicate key (id)=(5) exists", "duplicate key (id)=(" + M + ") exists"},
      // Truncated messages: the opening is kept, everything after it goes.
      {"Duplicate entry 'secret-value", "Duplicate entry '" + M},
      {"Key (id)=(42 and more", "Key (id)=(" + M},
      {"Failing row contains (1, secret", "Failing row contains (" + M},
      // Closing texts are case-sensitive, so this opening counts as unclosed.
      {"Duplicate entry 'x' FOR KEY 'k'", "Duplicate entry '" + M},
      // A duplicate-entry opening inside a closed row report is not cut.
      {"Failing row contains (1, Duplicate entry 'x, 2) tail",
       "Failing row contains (" + M + ") tail"},
      // Words near an opening that are not one are left alone.
      {"Duplicate entry without quote", "Duplicate entry without quote"},
  };
  for (const Case& c : cases) {
    const std::string once = redact_driver_error(c.input);
    EXPECT_EQ(once, c.expected) << c.input;
    // The marker never triggers a further change.
    EXPECT_EQ(redact_driver_error(once), once) << c.input;
  }
}

TEST(RedactDriverError, StrayBytesDoNotHideAValue) {
  // A byte that is not UTF-8 inside the row must not stop the row pattern.
  const std::string out = redact_driver_error("Failing row contains (a\xff, secret) x");
  EXPECT_EQ(out, "Failing row contains (" + M + ") x");
}

TEST(RedactDriverError, HostileInputStaysLinear) {
  std::string many_openings;
  for (int i = 0; i < 50000; ++i) many_openings += "Duplicate entry 'v" + std::to_string(i);
  many_openings += "' for key ";
  std::string nested_keys;
  for (int i = 0; i < 50000; ++i) nested_keys += "Key (c)=(secret ";
  std::string many_fields;
  std::string many_fields_redacted;
  for (int i = 0; i < 50000; ++i) {
    many_fields += "query: \"select " + std::to_string(i) + "\", ";
    many_fields_redacted += "query: \"" + M + "\", ";
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string a = redact_driver_error(many_openings);
  const std::string b = redact_driver_error(nested_keys);
  const std::string c = redact_quoted_fields(many_fields, integrity_field_needles());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(a, "Duplicate entry '" + M + "' for key ");
  // Every opening but the last is closed by a later ")"; the last one is cut,
  // then the key rule takes the rest as one value.
  EXPECT_EQ(b, "Key (c)=(" + M + ")=(" + M);
  EXPECT_EQ(c, many_fields_redacted);
}

TEST(RedactQuotedFields, ReplacesEachQuotedValue) {
  const std::vector<Case> cases = {
      {"no fields here", "no fields here"},
      {R"(DbError { message: "m", detail: Some("Key (id)=(5) exists"), hint: None, query: "SELECT 1" })",
       R"(DbError { message: "m", detail: Some(")" + M + R"("), hint: None, query: ")" + M +
           R"(" })"},
      // An escaped quote does not end the value.
      {R"(detail: Some("a \"quoted\" b \\"), x)", R"(detail: Some(")" + M + R"("), x)"},
      // Every occurrence of a needle is redacted.
      {R"(query: "one" query: "two")", R"(query: ")" + M + R"(" query: ")" + M + R"(")"},
      // A value without its closing quote runs to the end of the text.
      {R"(hint: Some("x" where: Some("cut off)", R"(hint: Some(")" + M + R"(" where: Some(")" + M},
      {R"(query: "ends in backslash \)", R"(query: ")" + M},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_quoted_fields(c.input, integrity_field_needles()), c.expected) << c.input;
  }
}

TEST(RedactBySqlstate, ChoosesTreatmentByClass) {
  struct SqlCase {
    std::string input;
    std::optional<std::string_view> sqlstate;
    bool detailed;
    std::string expected;
  };
  const std::vector<SqlCase> cases = {
      // Data exceptions.
      {R"(invalid input syntax for type integer: "abc")", "22P02", false,
       R"(invalid input syntax for type integer: ")" + M + R"(")"},
      {R"(value "a" and "b" too long)", "22001", false, R"(value ")" + M + R"(" too long)"},
      {R"(bad value "abc and the rest)", "22001", false, R"(bad value ")" + M},
      {"no quotes at all", "22001", false, "no quotes at all"},
      {R"(DbError { message: "invalid input: \"abc\"", detail: None, hint: Some("use \"1\""), where: Some("SQL function f"), query: "select 'abc'::int" })",
       "22P02", true,
       R"(DbError { message: ")" + M + R"(", detail: None, hint: Some(")" + M +
           R"("), where: Some(")" + M + R"("), query: ")" + M + R"(" })"},
      // Integrity-constraint violations.
      {"Key (email)=(a@b.c) already exists.", "23505", false, "Key (email)=(" + M},
      {"Duplicate entry 'alice@example.com' for key 'users.email'", "23000", false,
       "Duplicate entry '" + M + "' for key 'users.email'"},
      {R"(DbError { message: "duplicate key value violates unique constraint \"users_email_key\"", detail: Some("Key (email)=(alice@example.com) already exists."), hint: None, where: None, query: "INSERT INTO users SELECT $1" })",
       "23505", true,
       R"(DbError { message: "duplicate key value violates unique constraint \"users_email_key\"", detail: Some(")" +
           M + R"("), hint: None, where: None, query: ")" + M + R"(" })"},
      {"violates constraint 'chk' on 'secret' value", "23514", false,
       "violates constraint '" + M + "' value"},
      {R"(null value in column "x" violates not-null constraint (row 5))", "23502", false,
       R"(null value in column "x" violates not-null constraint ()" + M},
      {R"(duplicate key value violates unique constraint "users_email_key")", "23505", false,
       R"(duplicate key value violates unique constraint "users_email_key")"},
      // Anything else: pattern redaction only.
      {"Key (a)=(1) x", "2", false, "Key (a)=(" + M + ") x"},
      {"Key (a)=(1) x", "", false, "Key (a)=(" + M + ") x"},
      {"Key (a)=(1) x", std::nullopt, true, "Key (a)=(" + M + ") x"},
      {R"(value "kept")", "42601", false, R"(value "kept")"},
  };
  for (const SqlCase& c : cases) {
    EXPECT_EQ(redact_by_sqlstate(c.input, c.sqlstate, c.detailed), c.expected)
        << c.input << " / " << c.sqlstate.value_or("<none>");
  }
}

}  // namespace
}  // namespace rudivir::redact

/*
 * Pins the exact wording and order of the messages that model validation and the single-value
 * validators produce. The first test builds one sample model and passes value maps through the
 * insert and update checks, where the problems found in a map are joined with "; " behind one
 * shared prefix. The second runs a table of validator results, in which an empty optional means
 * the value was accepted. Expected texts are compared whole, so rewording a message breaks these
 * tests.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "dudirar_evuvozaz/strict.h"
#include "dudirar_evuvozaz/validators.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

using core::Value;
using K = FieldType::Kind;

ModelDefinition users() {
  auto m = *ModelDefinition::try_new("User", "users");
  // Each field call consumes the model and hands back a new one, so the result has to be assigned
  // back to m before the next step.
  m = *std::move(m).field("id", K::Integer, {.primary_key = true, .required = true});
  m = *std::move(m).field("name", K::Text, {.required = true});
  m = *std::move(m).field("age", K::Integer);
  return std::move(m).auto_timestamps();
}

TEST(StrictTest, InsertAndUpdateProblemsInOrder) {
  const std::string p = "query build error: strict mode validation failed: ";
  core::ValueMap insert;
  insert.insert("zzz", Value(1));
  insert.insert("name", Value("a"));
  insert.insert("created_at", Value("now"));
  // The required primary key id is absent here and draws no complaint, so an insert may leave it
  // out.
  EXPECT_EQ(validate_insert(users(), insert).error().display(),
            p + "unknown field 'zzz' on model 'User' (table 'users'); field 'created_at' is auto-managed and cannot be "
                "set manually on model 'User'");
  core::ValueMap typed;
  typed.insert("age", Value(1.5));
  // The missing name is reported before the mismatch on age, although age is the only key in the
  // map.
  EXPECT_EQ(validate_insert(users(), typed).error().display(),
            p + "required field 'name' is missing on model 'User'; type mismatch for field 'age': expected Integer, "
                "got Float");
  core::ValueMap nulls;
  nulls.insert("name", Value());
  EXPECT_TRUE(validate_insert(users(), nulls));  // present with null counts as present

  core::ValueMap update;
  update.insert("id", Value(2));
  update.insert("updated_at", Value("x"));
  EXPECT_EQ(validate_update(users(), update).error().display(),
            p + "cannot modify primary key field 'id' on model 'User'; cannot modify auto-managed field 'updated_at' on "
                "model 'User'");
  // An update may be partial, so an empty map passes, while the same map fails as an insert
  // because name is required.
  EXPECT_TRUE(validate_update(users(), core::ValueMap()));
  EXPECT_FALSE(validate_insert(users(), core::ValueMap()));
}

TEST(FieldValidatorTest, Messages) {
  struct Case {
    FieldValidation result;
    std::optional<std::string> message;
  };
  const auto pattern = *PatternValidator::create("^[a-z]+$");
  // Unanchored on purpose: "a1b" passes below because a match anywhere in the text is enough.
  const auto digit = *PatternValidator::create("[0-9]");
  // Values of a type the validator does not handle pass, such as text for a range or 5 for a URL.
  // Length counts characters, not bytes: the two bytes \xc3\xa9 encode one character, so the
  // minimum of 2 fails with length 1. NaN compares false against both bounds, hence its own
  // message. UUID hex digits may be upper case, but the URL scheme may not.
  const std::vector<Case> cases = {
      {UrlValidator{}.validate("u", Value("http://x")), std::nullopt},
      {UrlValidator{}.validate("u", Value("https://")), "'https://' has no host after the scheme"},
      {UrlValidator{}.validate("u", Value("HTTP://x")), "'HTTP://x' is missing a URL scheme (http:// or https://)"},
      {UrlValidator{}.validate("u", Value("ftp://x")), "'ftp://x' is missing a URL scheme (http:// or https://)"},
      {UuidValidator{}.validate("u", Value("123E4567-E89B-12D3-A456-426614174000")), std::nullopt},
      {UuidValidator{}.validate("u", Value("abc")), "'abc' is not a valid UUID (expected 8-4-4-4-12 format)"},
      {UuidValidator{}.validate("u", Value("123e4567-e89b-12d3-a456-42661417400")),
       "'123e4567-e89b-12d3-a456-42661417400' is not a valid UUID (expected 8-4-4-4-12 hex format)"},
      {UuidValidator{}.validate("u", Value("g23e4567-e89b-12d3-a456-426614174000")),
       "'g23e4567-e89b-12d3-a456-426614174000' is not a valid UUID (expected 8-4-4-4-12 hex format)"},
      {PhoneValidator{}.validate("p", Value("+1 (555) 123-4567")), std::nullopt},
      {PhoneValidator{}.validate("p", Value(" +1 (555) 123-4567")), std::nullopt},
      {PhoneValidator{}.validate("p", Value("555-1234")),
       "'555-1234' is not a valid international phone number (must start with +)"},
      {PhoneValidator{}.validate("p", Value("+12345")), "'+12345' has 5 digits (expected 7-15 for international format)"},
      {LengthValidator{2, std::nullopt}.validate("l", Value("\xc3\xa9")), "length 1 is less than minimum 2"},
      {LengthValidator{std::nullopt, 3}.validate("l", Value("abcd")), "length 4 exceeds maximum 3"},
      {RangeValidator{0, 100}.validate("r", Value(150)), "value 150 exceeds maximum 100"},
      {RangeValidator{0, 100}.validate("r", Value(-0.5)), "value -0.5 is less than minimum 0"},
      {RangeValidator{0, 100}.validate("r", Value(std::nan(""))), "value is not a finite number"},
      {RangeValidator{0, 100}.validate("r", Value("x")), std::nullopt},
      {pattern.validate("s", Value("abc1")), "'abc1' does not match pattern '^[a-z]+$'"},
      {digit.validate("s", Value("a1b")), std::nullopt},
      {UrlValidator{}.validate("u", Value(5)), std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Stops the test on a mismatch, so the dereference of c.result below cannot hit an empty
    // optional; the streamed index identifies the row.
    ASSERT_EQ(c.result.has_value(), c.message.has_value()) << i;
    if (c.message) {
      EXPECT_EQ(c.result->message, *c.message) << i;
    }
  }
  EXPECT_EQ(UuidValidator{}.validate("id", Value("x"))->validator, "uuid");
  EXPECT_EQ(UuidValidator{}.validate("id", Value("x"))->field, "id");
  // A malformed expression is reported when the validator is created, before any value is checked.
  EXPECT_FALSE(PatternValidator::create("(unclosed"));
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz

/*
 * Checks the policy expression language from text to verdict, plus the exact text of enterprise
 * errors. Table rows pass through the tokenizer or through the full evaluator, and each outcome is
 * turned into one string, so values and failures are compared in the same way. The evaluation rows
 * share one read-only context, which makes them independent of order. The last tests pin the
 * length limit, the loose equality between values, and how error payloads are rendered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enterprise/error.h"
#include "enterprise/policy/expression.h"

namespace rudivir::enterprise {
namespace {

// Folds success and failure into one string: debug forms joined by single spaces, or "error: "
// plus the message. One comparison then covers either outcome.
std::string token_list(std::string_view text) {
  auto tokens = tokenize_expression(text);
  if (!tokens) return "error: " + tokens.error().message();
  std::string out;
  for (const auto& t : *tokens) {
    if (!out.empty()) out += ' ';
    out += t.debug();
  }
  return out;
}

TEST(ExpressionTokensTest, TokenSequencesAndErrors) {
  struct Row {
    std::string_view text, want;
  };
  // A float needs digits on both sides of its point, so "1.2.3" gives 1.2, then a dot, then 3.
  // Word operators are case-sensitive: "and" and "TRUE" stay identifiers. A backslash inside a
  // string is kept as an ordinary character. The integer one above the signed 64-bit maximum is an
  // error and does not wrap.
  const std::vector<Row> rows = {
      {"user.level >= 3 AND NOT user.suspended",
       "Ident(\"user\") Dot Ident(\"level\") Ge IntLit(3) And Not Ident(\"user\") Dot Ident(\"suspended\") Eof"},
      {"1.2.3", "FloatLit(1.2) Dot IntLit(3) Eof"},
      {"7.", "IntLit(7) Dot Eof"},
      {".5", "Dot IntLit(5) Eof"},
      {" \t\u3000 ", "Eof"},
      {"a != b < c <= d > e", "Ident(\"a\") Ne Ident(\"b\") Lt Ident(\"c\") Le Ident(\"d\") Gt Ident(\"e\") Eof"},
      {"and TRUE true false OR", "Ident(\"and\") Ident(\"TRUE\") True False Or Eof"},
      {"\"a\\b\nc\"", "StringLit(\"a\\\\b\\nc\") Eof"},
      {"9223372036854775807", "IntLit(9223372036854775807) Eof"},
      {"9223372036854775808",
       "error: Policy expression error: invalid integer literal: number too large to fit in target type"},
      {"a=b", "error: Policy expression error: expected '==' but found single '='"},
      {"a!b", "error: Policy expression error: expected '!=' but found single '!'"},
      {"(a)", "error: Policy expression error: unexpected character: ("},
      {"x > -1", "error: Policy expression error: unexpected character: -"},
      {"caf\u00e9", "error: Policy expression error: unexpected character: \u00e9"},
      {"\"abc", "error: Policy expression error: unterminated string literal"},
  };
  for (const auto& row : rows) EXPECT_EQ(token_list(row.text), row.want) << row.text;
}

// Level is stored as the double 3.0 while rows write the integer 3, and near is off by about
// 1e-13. Together they exercise numeric comparison across kinds and the tolerance.
AccessContext sample_context() {
  AccessContext ctx;
  ctx.user = AccessUser::create("u1")
                 .with_role("admin")
                 .with_attribute("role", core::Value("admin"))
                 .with_attribute("level", core::Value(3.0))
                 .with_attribute("near", core::Value(3.0000000000001))
                 .with_attribute("text_level", core::Value("3"))
                 .with_attribute("active", core::Value(true))
                 .with_attribute("yes", core::Value("yes"));
  ctx.resource = "docs";
  ctx.action = "list";
  ctx.environment.insert("maintenance", core::Value(false));
  return ctx;
}

TEST(ExpressionEvalTest, ResultsAndErrors) {
  struct Row {
    std::string text;
    std::string want;  // "true", "false" or the error message
  };
  // NOT takes the whole comparison after it; bound to user.role alone it would fail on a string
  // operand. AND and OR check both operands even when the left side settles the answer, so "false
  // AND user.flag" is an error, the missing flag being null. Comparisons do not chain. An empty
  // text has its own message, while blanks get as far as the parser and fail at Eof.
  const std::vector<Row> rows = {
      {"user.role == \"admin\"", "true"},
      {"user.missing == \"admin\"", "false"},
      {"user.missing != \"admin\"", "true"},
      {"user.level >= 3", "true"},
      {"user.text_level >= 3", "false"},
      {"user.near == 3", "true"},
      {"user.level < 2.5 OR user.level > 2.99", "true"},
      {"user.active", "true"},
      {"user.user_id == \"u1\" AND resource == \"docs\"", "true"},
      {"action == \"read\" OR action == \"list\"", "true"},
      {"env.maintenance == false AND NOT env.maintenance", "true"},
      {"NOT user.role == \"admin\"", "false"},
      {"NOT NOT true", "true"},
      {"user.admin == \"admin\"", "false"},  // roles are not attributes
      {"user == \"u1\"", "false"},
      {"action.x == \"list\"", "false"},
      {"false AND user.flag", "Policy expression error: AND requires boolean operands"},
      {"true OR 1", "Policy expression error: OR requires boolean operands"},
      {"NOT 5", "Policy expression error: NOT requires a boolean operand"},
      {"user.yes", "Policy expression error: expression must evaluate to a boolean, got String(\"yes\")"},
      {"user.none", "Policy expression error: expression must evaluate to a boolean, got Null"},
      {"a == b == c", "Policy expression error: unexpected token after expression: Eq"},
      {"user.address.city", "Policy expression error: unexpected token after expression: Dot"},
      {"user. == 1", "Policy expression error: expected identifier after '.'"},
      {"a AND", "Policy expression error: unexpected token in value position: Eof"},
      {"user.x and true", "Policy expression error: unexpected token after expression: Ident(\"and\")"},
      {"", "Policy expression error: expression must not be empty"},
      {"   ", "Policy expression error: unexpected token in value position: Eof"},
  };
  const AccessContext ctx = sample_context();
  for (const auto& row : rows) {
    auto got = evaluate_expression(row.text, ctx);
    // The outer test asks whether evaluation succeeded, the inner one reads the verdict; a false
    // result must not be taken for an error.
    std::string text = got ? (*got ? "true" : "false") : got.error().message();
    EXPECT_EQ(text, row.want) << row.text;
  }
}

TEST(ExpressionEvalTest, LengthLimitCountsBytes) {
  // Four bytes of "true" plus the padding land exactly on the limit, which is still accepted.
  std::string ok = "true" + std::string(kMaxExpressionBytes - 4, ' ');
  EXPECT_TRUE(compile_expression(ok).has_value());
  // Trailing blanks count towards the length, so one more space gives 1025 and is refused.
  auto err = compile_expression(ok + " ");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(),
            "Policy expression error: expression exceeds maximum length of 1024 characters (got 1025)");
}

TEST(ExpressionEvalTest, TolerantEquality) {
  using core::Value;
  EXPECT_TRUE(values_tolerantly_equal(Value(), Value()));
  // An integer and a double compare by numeric value; a gap of 0.001 is already outside the
  // tolerance.
  EXPECT_TRUE(values_tolerantly_equal(Value(1), Value(1.0)));
  EXPECT_FALSE(values_tolerantly_equal(Value(1), Value(1.001)));
  EXPECT_FALSE(values_tolerantly_equal(Value("a"), Value("A")));
  EXPECT_FALSE(values_tolerantly_equal(Value(), Value(false)));
  // This equality is not reflexive for containers: an array differs even from itself, and so do
  // two empty objects.
  Value arr = Value::array({Value(1)});
  EXPECT_FALSE(values_tolerantly_equal(arr, arr));
  EXPECT_FALSE(values_tolerantly_equal(Value::empty_object(), Value::empty_object()));
}

TEST(EnterpriseErrorTest, RendersPayloadVerbatim) {
  EXPECT_EQ(EnterpriseError(EnterpriseError::Kind::NoSuchPolicy, "").message(), "Policy not found: ");
  // Quotes, braces and newlines come out unescaped, unlike in a token's debug form, where a
  // newline is shown as \n.
  EXPECT_EQ(EnterpriseError(EnterpriseError::Kind::Token, "a\"{}\nb").message(), "Token error: a\"{}\nb");
  EXPECT_EQ(EnterpriseError::policy_version_not_found("p1", "2.0").message(),
            "Policy version not found: policy=p1, version=2.0");
  EXPECT_EQ(EnterpriseError::access_denied("alice", "docs", "no").message(), "Access denied for alice on docs: no");
  EXPECT_EQ(EnterpriseError(EnterpriseError::Kind::AuditChainInvalid, "e1").message(),
            "Audit chain invalid: first invalid event = e1");
}

}  // namespace
}  // namespace rudivir::enterprise

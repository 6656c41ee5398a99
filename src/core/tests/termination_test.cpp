/*
 * Checks the JSON form of termination conditions, which are trees of comparisons, timeouts and
 * callbacks joined by all, any and not. Reading accepts several spellings of the same condition,
 * and writing settles on one, so the tests compare the written text and then read it back.
 * Malformed input is matched against exact messages, with the position checked apart. The end
 * covers a tolerance that JSON can't hold, the nesting limit, and depth and equality of trees
 * built in code.
 */
#include "core/termination.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace rudivir::core {
namespace {

// Returns the error message alone. If the text is accepted after all, it returns the condition in
// a "<read: ...>" wrapper, so the comparison fails and shows what was read instead of asking a
// good result for its error.
std::string read_error(std::string_view text) {
  auto got = TerminationCondition::from_json(text);
  if (got) return "<read: " + got->to_json() + ">";
  return got.error().message;
}

TEST(TerminationJson, ReadsEveryFormAndWritesTheCanonicalOne) {
  struct Case {
    const char* text;
    const char* written;
  };
  // A condition may be an object with its keys in either order or a two-element array, and a tag
  // may be a string or an object such as {"timeout":null}. Output puts kind first and the fields
  // in a fixed order, and tolerance 1 becomes 1.0. With args ahead of kind, the contents arrive
  // before the tag that says how to read them, also when nested. The largest 64-bit number must
  // survive without rounding.
  const Case cases[] = {
      {R"({"kind":"timeout","args":{"elapsed_ms":5000}})",
       R"({"kind":"timeout","args":{"elapsed_ms":5000}})"},
      {R"({"args":{"elapsed_ms":5000},"kind":"timeout"})",
       R"({"kind":"timeout","args":{"elapsed_ms":5000}})"},
      {R"(["timeout",{"elapsed_ms":5000}])", R"({"kind":"timeout","args":{"elapsed_ms":5000}})"},
      {R"( { "kind" : {"timeout":null} , "args" : { "elapsed_ms" : 18446744073709551615 } } )",
       R"({"kind":"timeout","args":{"elapsed_ms":18446744073709551615}})"},
      {R"({"kind":"not","args":{"kind":"field_compare","args":{"node":"n","path":"out.score","op":"ge","value":0.9}}})",
       R"({"kind":"not","args":{"kind":"field_compare","args":{"node":"n","path":"out.score","op":"ge","value":0.9}}})"},
      {R"({"kind":"field_compare","args":{"value":null,"op":{"in_list":null},"path":"p","node":"n"}})",
       R"({"kind":"field_compare","args":{"node":"n","path":"p","op":"in_list","value":null}})"},
      {R"({"kind":"converged","args":{"node":"n","path":"x","tolerance":1,"window":3}})",
       R"({"kind":"converged","args":{"node":"n","path":"x","tolerance":1.0,"window":3}})"},
      {R"({"kind":"all","args":[]})", R"({"kind":"all","args":[]})"},
      {R"({"kind":"any","args":[{"kind":"callback","args":{"name":"done"}},["timeout",{"elapsed_ms":1}]]})",
       R"({"kind":"any","args":[{"kind":"callback","args":{"name":"done"}},{"kind":"timeout","args":{"elapsed_ms":1}}]})"},
      {R"({"args":{"args":{"name":"cb"},"kind":"callback"},"kind":"not"})",
       R"({"kind":"not","args":{"kind":"callback","args":{"name":"cb"}}})"},
      {R"({"args":[{"kind":"timeout","args":{"elapsed_ms":2}}],"kind":"all"})",
       R"({"kind":"all","args":[{"kind":"timeout","args":{"elapsed_ms":2}}]})"},
  };
  for (const auto& c : cases) {
    auto got = TerminationCondition::from_json(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().to_string();
    EXPECT_EQ(got->to_json(), c.written) << c.text;
    // The canonical text must itself be readable and give an equal condition, so saving and
    // loading changes nothing for these cases.
    auto again = TerminationCondition::from_json(got->to_json());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *got);
  }
}

TEST(TerminationJson, RefusesMalformedConditions) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Unknown keys are refused at both levels, whether they come before or after the known ones. A
  // duplicate is reported ahead of faults in the contents: {"args":1,"args":2} complains of the
  // repeat and not of the number. A comparison without value fails, though an explicit null is
  // accepted by the reading test above. The window must fit 32 bits, so 4294967296 is one too
  // many. An empty array under not counts as a condition in array form with no elements, hence
  // "invalid length 0".
  const Case cases[] = {
      {R"({"kind":"timeout","args":{"elapsed_ms":5000},"note":1})",
       R"(invalid value: string "note", expected "kind" or "args")"},
      {R"({"note":1,"kind":"timeout","args":{"elapsed_ms":5000}})",
       R"(invalid value: string "note", expected "kind" or "args")"},
      {R"({"kind":"timeout","args":{"elapsed_ms":5000,"x":1}})",
       "unknown field `x`, expected `elapsed_ms`"},
      {R"({"kind":"timeout","args":[5000]})",
       "invalid type: sequence, expected struct variant TerminationCondition::Timeout"},
      {R"({"kind":"field_compare","args":5})",
       "invalid type: integer `5`, expected struct variant TerminationCondition::FieldCompare"},
      {R"({"kind":"timeout"})", "missing field `args`"},
      {R"({"args":{"elapsed_ms":1}})", "missing field `kind`"},
      {R"({})", "missing field `kind`"},
      {R"({"kind":"timeout","kind":"timeout","args":{}})", "duplicate field `kind`"},
      {R"({"kind":"timeout","args":{"elapsed_ms":1},"kind":"timeout"})", "duplicate field `kind`"},
      {R"({"args":1,"args":2})", "duplicate field `args`"},
      {R"({"kind":"sleep","args":{}})",
       "unknown variant `sleep`, expected one of `field_compare`, `converged`, `timeout`, `all`, "
       "`any`, `not`, `callback`"},
      {R"(["timeout"])", "invalid length 1, expected adjacently tagged enum TerminationCondition"},
      {R"([])", "invalid length 0, expected adjacently tagged enum TerminationCondition"},
      {R"(["timeout",{"elapsed_ms":1},2])", "trailing characters"},
      {R"(5)", "invalid type: integer `5`, expected adjacently tagged enum TerminationCondition"},
      {R"(null)", "invalid type: null, expected adjacently tagged enum TerminationCondition"},
      {R"({"kind":"field_compare","args":{"node":"n"}})", "missing field `path`"},
      {R"({"kind":"field_compare","args":{"node":"n","path":"p","op":"eq"}})",
       "missing field `value`"},
      {R"({"kind":"field_compare","args":{"node":"n","path":"p","op":"eqq","value":1}})",
       "unknown variant `eqq`, expected one of `eq`, `ne`, `gt`, `ge`, `lt`, `le`, `contains`, "
       "`in_list`"},
      {R"({"kind":"field_compare","args":{"node":"n","path":"p","op":"eq","value":1,"v":1}})",
       "unknown field `v`, expected one of `node`, `path`, `op`, `value`"},
      {R"({"kind":"field_compare","args":{"node":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"converged","args":{"node":"n","path":"p","tolerance":null,"window":2}})",
       "invalid type: null, expected f64"},
      {R"({"kind":"converged","args":{"node":"n","path":"p","tolerance":0.1,"window":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"converged","args":{"node":"n","path":"p","tolerance":0.1,"window":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"converged","args":{"x":1}})",
       "unknown field `x`, expected one of `node`, `path`, `tolerance`, `window`"},
      {R"({"kind":"converged","args":{"node":"n","path":"p","window":2}})",
       "missing field `tolerance`"},
      {R"({"kind":"callback","args":{"x":1}})", "unknown field `x`, expected `name`"},
      {R"({"kind":"callback","args":{}})", "missing field `name`"},
      {R"({"kind":"timeout","args":{"elapsed_ms":1.5}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"args":{"elapsed_ms":"x"},"kind":"timeout"})",
       R"(invalid type: string "x", expected u64)"},
      {R"({"kind":"all","args":{}})", "invalid type: map, expected a sequence"},
      {R"({"kind":"not","args":[]})",
       "invalid length 0, expected adjacently tagged enum TerminationCondition"},
      {R"([5,{}])", "invalid type: integer `5`, expected variant identifier"},
      {R"({"kind":"timeout","args":{"elapsed_ms":1}} x)", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  // Compares the message without line and column; the next test looks at those.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(TerminationJson, ErrorsCarryThePosition) {
  auto got = TerminationCondition::from_json("{\"kind\":\"timeout\",\n\"args\":{\"elapsed_ms\":5000,\"x\":1}}");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().line, 2u);
  EXPECT_TRUE(got.error().to_string().starts_with("unknown field `x`, expected `elapsed_ms` at line 2 column "))
      << got.error().to_string();
}

TEST(TerminationJson, NonFiniteToleranceWritesNullAndDoesNotReadBack) {
  // JSON has no notation for NaN, so it is written as null. The reader insists on a number there,
  // which makes this a condition that can be written but not loaded again.
  const auto c = TerminationCondition::converged("n", "p", std::nan(""), 3);
  const auto text = c.to_json();
  EXPECT_EQ(text, R"({"kind":"converged","args":{"node":"n","path":"p","tolerance":null,"window":3}})");
  auto back = TerminationCondition::from_json(text);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().message, "invalid type: null, expected f64");
}

TEST(TerminationJson, DeepNestingHitsTheRecursionLimit) {
  // Wraps a timeout in the given number of "not" objects, then closes as many braces as it opened.
  auto nested = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += R"({"kind":"not","args":)";
    text += R"({"kind":"timeout","args":{"elapsed_ms":1}})";
    for (int i = 0; i < levels; ++i) text += "}";
    return text;
  };
  // Each "not" adds one object level; the leaf adds two.
  EXPECT_TRUE(TerminationCondition::from_json(nested(125)).has_value());
  // 126 wrappers and the leaf's two objects make 128 levels, one more than the 127 that passed
  // above.
  auto deep = TerminationCondition::from_json(nested(126));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(TerminationCondition, DepthAndEquality) {
  using TC = TerminationCondition;
  EXPECT_EQ(TC::timeout(5).depth(), 1u);
  // The longest path counts: all, not, any and a leaf make 4. The timeout beside the "not" sits at
  // level 2 and doesn't add to it.
  const TC tree = TC::all({TC::negate(TC::any({TC::callback("a"), TC::timeout(1)})), TC::timeout(2)});
  EXPECT_EQ(tree.depth(), 4u);
  TC copy = tree;
  EXPECT_EQ(copy, tree);
  // Both are of kind all, so the difference must come from comparing the children.
  EXPECT_NE(copy, TC::all({TC::timeout(2)}));
  EXPECT_EQ(tree.kind(), TC::Kind::All);
  // These names are the same spellings the JSON tests use for kind and op.
  EXPECT_EQ(termination_kind_name(TC::Kind::FieldCompare), "field_compare");
  EXPECT_EQ(compare_op_name(CompareOp::InList), "in_list");
}

}  // namespace
}  // namespace rudivir::core

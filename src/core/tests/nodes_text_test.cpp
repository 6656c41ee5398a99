#include <string>

#include "core/tests/nodes_test_support.h"

namespace rudivir::core::nodes {
namespace {

using testing::M;
using testing::result_text;
using testing::run_node;

struct Case {
  const char* inputs;
  const char* expected;
};

TEST(TextTransformNode, TableOfCases) {
  const Case cases[] = {
      {R"({"text": "héllo", "operation": "length"})", "6"},
      {R"({"text": "straße", "operation": "uppercase"})", R"("STRASSE")"},
      {R"({"text": "ΟΔΟΣ ΟΔΟΣ", "operation": "lowercase"})", R"("οδος οδος")"},
      {"{\"text\": \"\u00a0a \u3000\", \"operation\": \"trim\"}", R"("a")"},
      {R"({"text": "  a  ", "operation": "trim_start"})", R"("a  ")"},
      {R"({"text": "  a  ", "operation": "trim_end"})", R"("  a")"},
      {R"({"text": "abc", "operation": "reverse"})", R"("cba")"},
      {R"({"text": "aé😀", "operation": "reverse"})", R"("😀éa")"},
      {R"({"text": "", "operation": "reverse"})", R"("")"},
      {R"({"text": "ab", "operation": "repeat", "count": 3})", R"("ababab")"},
      {R"({"text": "ab", "operation": "repeat", "count": 0})", R"("")"},
      {R"({"text": "ab", "operation": "repeat", "count": 3.0})",
       "ERR: invalid input 'count': expected integer, got float"},
      {R"({"text": "ab", "operation": "repeat", "count": -1})",
       "ERR: invalid input 'count': expected non-negative integer, got -1"},
      {R"({"text": "ab", "operation": "repeat", "count": 9223372036854775807})",
       "ERR: resource limit exceeded: repeat result (limit: 1073741824 bytes)"},
      {R"({"text": "", "operation": "repeat", "count": 9223372036854775807})", R"("")"},
      {R"({"text": "aaa", "operation": "replace", "pattern": "aa", "replacement": "b"})", R"("ba")"},
      {R"({"text": "abc", "operation": "replace", "pattern": "", "replacement": "-"})",
       R"("-a-b-c-")"},
      {R"({"text": "abc", "operation": "replace", "pattern": "zz"})",
       "ERR: missing required input: replacement"},
      {R"({"operation": "length"})", "ERR: missing required input: text"},
      {R"({})", "ERR: missing required input: text"},
      {R"({"text": "a", "operation": "Upper"})",
       "ERR: invalid input 'operation': expected one of: uppercase, lowercase, trim, trim_start, "
       "trim_end, reverse, length, repeat, replace, got Upper"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(result_text(run_node("TextTransformNode", M(c.inputs))), c.expected) << c.inputs;
  }
}

TEST(StringOperationsNode, TableOfCases) {
  const Case cases[] = {
      {R"({"text": "a,,b,", "operation": "split", "delimiter": ","})", R"(["a","","b",""])"},
      {R"({"text": "", "operation": "split", "delimiter": ","})", R"([""])"},
      {R"({"text": "abc", "operation": "split", "delimiter": ""})", R"(["","a","b","c",""])"},
      {R"({"array": [], "operation": "join", "delimiter": "-"})", R"("")"},
      {R"({"array": ["a", 1, null, true, ["x"], 1.0], "operation": "join", "delimiter": "-"})",
       R"("a-1-null-true-[\"x\"]-1.0")"},
      {R"({"array": "a", "operation": "join", "delimiter": "-"})",
       "ERR: invalid input 'array': expected array, got string"},
      {R"({"text": "", "operation": "contains", "pattern": ""})", "true"},
      {R"({"text": "hello", "operation": "contains", "pattern": "ll"})", "true"},
      {R"({"text": "hello", "operation": "starts_with", "pattern": "he"})", "true"},
      {R"({"text": "hello", "operation": "ends_with", "pattern": "he"})", "false"},
      {R"({"text": "héllo", "operation": "length"})", "6"},
      {R"({"text": "héllo", "operation": "substring", "start": 1, "end": 2})", R"("é")"},
      {R"({"text": "hello", "operation": "substring", "start": 1, "end": 3})", R"("el")"},
      {R"({"text": "hello", "operation": "substring", "start": 3, "end": 1})", R"("")"},
      {R"({"text": "hello", "operation": "substring", "start": 2})", R"("llo")"},
      {R"({"text": "hello", "operation": "substring", "start": 2, "end": "x"})", R"("llo")"},
      {R"({"text": "hello", "operation": "substring", "start": -1})", R"("")"},
      {R"({"text": "hello", "operation": "substring", "start": 1, "end": -1})", R"("ello")"},
      {R"({"text": "hello", "operation": "substring", "start": 1, "end": 99})", R"("ello")"},
      {R"({"text": "hello", "operation": "substring"})", "ERR: missing required input: start"},
      {R"({"text": "héllo", "operation": "char_at", "index": 1})", R"("é")"},
      {R"({"text": "héllo", "operation": "char_at", "index": 5})", R"("")"},
      {R"({"text": "héllo", "operation": "char_at", "index": -1})", R"("")"},
      {R"({"text": "7", "operation": "pad_left", "width": 3, "pad_char": "0"})", R"("007")"},
      {R"({"text": "7", "operation": "pad_left", "width": 1, "pad_char": "0"})", R"("7")"},
      {R"({"text": "7", "operation": "pad_left", "width": 3, "pad_char": "xyz"})", R"("xx7")"},
      {R"({"text": "7", "operation": "pad_left", "width": 3, "pad_char": 5})", R"("  7")"},
      {R"({"text": "é", "operation": "pad_left", "width": 3})", R"(" é")"},
      {R"({"text": "ab", "operation": "pad_right", "width": 5, "pad_char": "é"})", R"("abééé")"},
      {R"({"text": "ab", "operation": "pad_right", "width": -1})",
       "ERR: resource limit exceeded: padding result (limit: 1073741824 bytes)"},
      {R"({"operation": "length"})", "ERR: missing required input: text"},
      {R"({"operation": "Split"})",
       "ERR: invalid input 'operation': expected one of: split, join, contains, starts_with, "
       "ends_with, substring, length, char_at, pad_left, pad_right, got Split"},
      {R"({"text": 5, "operation": "length"})",
       "ERR: invalid input 'text': expected string, got integer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(result_text(run_node("StringOperationsNode", M(c.inputs))), c.expected) << c.inputs;
  }
}

}  // namespace
}  // namespace rudivir::core::nodes

namespace rudivir::core::nodes {
namespace {

// Text values are not checked for UTF-8 on the way in: an ill-formed byte counts as one
// character and survives every operation.
TEST(TextTransformNode, IllFormedBytesPassThrough) {
  const std::string text = "a\xff" "b";
  for (const char* op : {"uppercase", "lowercase", "reverse", "trim"}) {
    auto out = testing::run_node("TextTransformNode",
                                 ValueMap{{"text", Value(text)}, {"operation", Value(op)}});
    ASSERT_TRUE(out) << op << ": " << out.error().message();
    EXPECT_EQ(out->get("result")->as_str()->size(), 3u) << op;
  }
  auto reversed = testing::run_node(
      "TextTransformNode", ValueMap{{"text", Value(text)}, {"operation", Value("reverse")}});
  EXPECT_EQ(*reversed->get("result"), Value(std::string_view("b\xff" "a")));
}

}  // namespace
}  // namespace rudivir::core::nodes

#include "core/toml_depth.h"

#include <string>

#include <gtest/gtest.h>

namespace rudivir::core {
namespace {

std::string repeat(std::string_view part, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += part;
  return out;
}

// "a.a.…a" with n segments.
std::string dotted(std::size_t n) { return std::string("a").append(repeat(".a", n - 1)); }

TEST(TomlDepth, CountsKeySegmentsHeadersAndNesting) {
  struct Case {
    std::string text;
    std::size_t line;  // 0: within the limit
  };
  const Case cases[] = {
      {dotted(128) + " = 1\n", 0},
      {dotted(129) + " = 1\n", 1},
      {dotted(50000) + " = 1\n", 1},
      {"x = 1\n[" + dotted(129) + "]\n", 2},
      {"[[" + dotted(129) + "]]\n", 1},
      // A header's segments and a dotted key below it add up.
      {std::string("[") + dotted(100) + "]\nb = 1\n" + dotted(28) + " = 2\n", 0},
      {std::string("[") + dotted(100) + "]\nb = 1\n" + dotted(29) + " = 2\n", 3},
      {"v = " + repeat("[", 127) + repeat("]", 127) + "\n", 0},
      {"v = " + repeat("[", 128) + repeat("]", 128) + "\n", 1},
      {"v = [\n" + repeat("[", 200) + "\n", 2},
      // Each inline table's keys sit one level below the key holding it.
      {"v = " + repeat("{ a = ", 127) + "1" + repeat(" }", 127) + "\n", 0},
      {"v = " + repeat("{ a = ", 128) + "1" + repeat(" }", 128) + "\n", 1},
      {"v = { b = {}, c = " + repeat("{ a = ", 126) + "1" + repeat(" }", 127) + "\n", 0},
      {"v = { a = 1, " + dotted(128) + " = 2 }\n", 1},
      // Brackets and dots inside strings and comments are text.
      {"v = \"" + repeat("[a.", 300) + "\"\n", 0},
      {"v = '" + repeat("{a.", 300) + "'\n", 0},
      {"v = \"\"\"\n" + repeat("[[[.\n", 300) + "\"\"\"\nw = 1\n", 0},
      {"v = '''" + repeat("[", 300) + "''''\n", 0},
      {"# " + repeat("[", 300) + "\nv = 1 # " + repeat("{", 300) + "\n", 0},
      {"\"" + repeat("a.", 300) + "\" = 1\n", 0},
      {"v = \"\\\"" + repeat("[", 300) + "\"\n", 0},
      // Closing brackets bring the depth back; a line after a multi-line string counts its own lines.
      {repeat("v = " + repeat("[", 100) + repeat("]", 100) + "\n", 50), 0},
      {"s = \"\"\"\none\ntwo\"\"\"\n" + dotted(200) + " = 1\n", 4},
      // Malformed text is passed over (the parser reports it), never looped on.
      {"}\n]\n} = {\n" + dotted(129) + "\n", 0},
      {"a = }\n" + dotted(129) + " = 1\n", 2},
  };
  for (const Case& c : cases) {
    auto found = check_toml_depth(c.text);
    if (c.line == 0) {
      EXPECT_FALSE(found) << c.text.substr(0, 80) << " at line " << found->line;
    } else {
      ASSERT_TRUE(found) << c.text.substr(0, 80);
      EXPECT_EQ(found->line, c.line) << c.text.substr(0, 80);
      EXPECT_EQ(found->message, "keys and values nest deeper than 128 levels");
    }
  }
}

}  // namespace
}  // namespace rudivir::core

#include "core/debug_text.h"

#include <gtest/gtest.h>

#include "core/value.h"

namespace rudivir::core {
namespace {

void write_sample(DebugWriter& w) {
  w.begin_struct("Retry");
  w.field("max");
  w.integer(3);
  w.field("delay");
  w.begin_some();
  w.raw("1.5s");
  w.end();
  w.field("tags");
  w.begin_list();
  w.entry();
  w.str("a");
  w.end();
  w.field("empty");
  w.begin_list();
  w.end();
  w.field("unit");
  w.begin_struct("Unit");
  w.end();
  w.end();
}

TEST(DebugWriter, SingleLineAndAlternate) {
  std::string one;
  DebugWriter w1(one, false);
  write_sample(w1);
  EXPECT_EQ(one, R"(Retry { max: 3, delay: Some(1.5s), tags: ["a"], empty: [], unit: Unit })");

  std::string alt;
  DebugWriter w2(alt, true);
  write_sample(w2);
  EXPECT_EQ(alt,
            "Retry {\n"
            "    max: 3,\n"
            "    delay: Some(\n"
            "        1.5s,\n"
            "    ),\n"
            "    tags: [\n"
            "        \"a\",\n"
            "    ],\n"
            "    empty: [],\n"
            "    unit: Unit,\n"
            "}");
}

TEST(DebugWriter, EmbedsValuesAtTheCurrentDepth) {
  std::string out;
  DebugWriter w(out, true);
  w.begin_struct("Node");
  w.field("config");
  ValueMap{{"k", 1}}.write_debug(w);
  w.end();
  EXPECT_EQ(out,
            "Node {\n"
            "    config: {\n"
            "        \"k\": Integer(\n"
            "            1,\n"
            "        ),\n"
            "    },\n"
            "}");
}

TEST(DebugText, Literals) {
  EXPECT_EQ(debug_str("it's \"q\" \\ \t\r\n"), R"("it's \"q\" \\ \t\r\n")");
  EXPECT_EQ(debug_str(std::string_view("\0\x1b\u00e9\u200b", 7)), R"("\0\u{1b}é\u{200b}")");
  EXPECT_EQ(debug_str("\xff"), R"("\xff")");
  std::string c;
  append_debug_char(c, U'\'');
  append_debug_char(c, U'"');
  EXPECT_EQ(c, R"('\'''"')");
}

}  // namespace
}  // namespace rudivir::core

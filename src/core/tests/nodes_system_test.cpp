#include <string>

#include "core/log.h"
#include "core/nodes/system/system_nodes.h"
#include "core/tests/nodes_test_support.h"

namespace rudivir::core::nodes {
namespace {

using testing::M;
using testing::run_node;

TEST(NoOpNode, ReturnsItsWholeInputMap) {
  auto out = run_node("NoOpNode", M(R"({"data": 1, "x": 2})"));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, M(R"({"data": 1, "x": 2})"));
  EXPECT_TRUE(run_node("NoOpNode", {})->empty());
}

TEST(LogNode, WritesOneEventAndForwardsData) {
  struct Case {
    const char* inputs;
    LogLevel level;
    const char* message;
    const char* summary;
    const char* output;
  };
  const Case cases[] = {
      {"{}", LogLevel::Info, "LogNode", "<none>", "{}"},
      {R"({"data": null})", LogLevel::Info, "LogNode", "null", R"({"data":null})"},
      {R"({"data": [1, 2, 3], "level": "WARN", "message": "m"})", LogLevel::Warn, "m",
       "<array: 3 items>", R"({"data":[1,2,3]})"},
      {R"({"data": {}, "level": "Warning"})", LogLevel::Info, "LogNode", "<object: 0 keys>",
       R"({"data":{}})"},
      {R"({"data": 2.0, "level": 3, "message": 4})", LogLevel::Info, "LogNode", "2",
       R"({"data":2.0})"},
      {R"({"data": -7, "level": "trace", "message": ""})", LogLevel::Trace, "", "-7",
       R"({"data":-7})"},
      {R"({"data": "hello", "level": "Error"})", LogLevel::Error, "LogNode", "\"hello\"",
       R"({"data":"hello"})"},
      {R"({"data": true, "level": "debug"})", LogLevel::Debug, "LogNode", "true",
       R"({"data":true})"},
  };
  for (const Case& c : cases) {
    ScopedLogCapture capture;
    ExecutionContext ctx{"run-7", "log-node", {}, {}};
    auto node = testing::core_registry().create("LogNode", {});
    auto out = (*node)->execute(ctx, M(c.inputs));
    ASSERT_TRUE(out) << c.inputs;
    EXPECT_EQ(to_json(*out), c.output) << c.inputs;
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u) << c.inputs;
    EXPECT_EQ(events[0].level, c.level) << c.inputs;
    EXPECT_EQ(events[0].target, "rudivir_core::nodes::system");
    EXPECT_EQ(events[0].event, c.message) << c.inputs;
    EXPECT_EQ(events[0].field("data_summary"), c.summary) << c.inputs;
    EXPECT_EQ(events[0].field("node_id"), "log-node");
    EXPECT_EQ(events[0].field("run_id"), "run-7");
  }
}

// Built with append: GCC 12 warns falsely (-Wrestrict) on "literal" + std::string.
std::string preview(std::string_view text, std::string_view tail) {
  std::string out = "\"";
  out.append(text).append(tail);
  return out;
}

TEST(LogNode, SummaryCutsLongTextOnACharacterBoundary) {
  const std::string s64(64, 'a');
  EXPECT_EQ(log_data_summary(nullptr), "<none>");
  Value v64(s64);
  EXPECT_EQ(log_data_summary(&v64), preview(s64, "\""));
  Value v65(s64 + "b");
  EXPECT_EQ(log_data_summary(&v65), preview(s64, "...\" (65 chars)"));
  std::string two_byte;
  for (int i = 0; i < 35; ++i) two_byte += "é";
  Value v70(two_byte);
  EXPECT_EQ(log_data_summary(&v70), preview(two_byte.substr(0, 64), "...\" (70 chars)"));
  // Byte 64 falls inside a character: the preview stops before it.
  std::string odd_text = "a";
  odd_text.append(two_byte);
  Value odd(odd_text);
  EXPECT_EQ(log_data_summary(&odd), preview(odd_text.substr(0, 63), "...\" (71 chars)"));
  Value bytes = Value::from_bytes(std::string_view("abc"));
  EXPECT_EQ(log_data_summary(&bytes), "<bytes: 3 bytes>");
  Value nan(std::nan(""));
  EXPECT_EQ(log_data_summary(&nan), "NaN");
  Value neg_zero(-0.0);
  EXPECT_EQ(log_data_summary(&neg_zero), "-0");
}

}  // namespace
}  // namespace rudivir::core::nodes

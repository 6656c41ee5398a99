/*
 * Pins down the JSON form of a workflow definition: what the writer emits, which variations the
 * reader accepts, and the exact message for each refused text. Accepted input is read, written in
 * one normal form and read again, so the tests cover reader and writer together. Refused input
 * goes through a helper that keeps only the message, while a separate test covers the position
 * appended to it. The remaining tests fix the nesting limit and a round trip of a definition with
 * escapes, bytes and a cycle group.
 */
#include "core/workflow_definition.h"

#include <string>

#include <gtest/gtest.h>

namespace rudivir::core {
namespace {

// Gives the error message without its position. If the text is read after all, the result is the
// rewritten JSON inside a marker, so the comparison fails and shows what was accepted.
std::string read_error(std::string_view text) {
  auto got = WorkflowDefinition::from_json(text);
  if (got) return "<read: " + got->to_json() + ">";
  return got.error().message;
}

// Places one group, in object or array form, inside an otherwise empty definition. The same helper
// builds inputs and expected outputs, so a case differs only in the group itself.
std::string wrap_cycle_group(std::string_view group) {
  return std::string(R"({"version":"1","nodes":[],"connections":[],"enable_cycles":true,"cycle_groups":[)") +
         std::string(group) + "]}";
}

// Field order is fixed. An empty connection list is still written as [], whereas an empty cycle
// group list is left out altogether.
TEST(WorkflowDefinitionJson, WritesTheDocumentedForm) {
  WorkflowDefinition def;
  def.version = "1.0";
  def.nodes.push_back(NodeDefinition{"LogNode", "log", ValueMap()});
  EXPECT_EQ(def.to_json(),
            R"({"version":"1.0","nodes":[{"type_name":"LogNode","node_id":"log","config":{}}],"connections":[],"enable_cycles":false})");
}

TEST(WorkflowDefinitionJson, ReadsAndNormalises) {
  struct Case {
    std::string text;
    std::string written;
  };
  // The shortest accepted object: these four fields are required, and cycle_groups may be absent.
  const std::string minimal = R"({"version":"x","nodes":[],"connections":[],"enable_cycles":false})";
  // Each input is paired with the text the writer must produce from it. Unknown keys such as
  // "note" are skipped, even when repeated. Arrays are read by position, so [null,["a"],3] means
  // no name, one node id and max_iterations 3, and trailing optional elements may be missing. In
  // the config case, 9223372036854775807 still fits a signed 64-bit integer, while the next number
  // up does not and becomes a float.
  const Case cases[] = {
      {minimal, minimal},
      {R"({"version":"x","note":{"a":[1,2]},"nodes":[],"note":{"a":[1,2]},"connections":[],"enable_cycles":false})",
       minimal},
      {R"( { "enable_cycles" : false , "connections" : [ ] , "nodes" : [ ] , "version" : "x" } )", minimal},
      {R"(["x",[],[],false])", minimal},
      {R"(["x",[],[],false,[]])", minimal},
      {R"({"version":"x","nodes":[],"connections":[],"enable_cycles":false,"cycle_groups":[]})", minimal},
      // Node and connection array forms; config keys sort, a repeated key keeps the later value.
      {R"({"version":"1.0","nodes":[["T","a",{"z":1,"b":2,"z":3}]],"connections":[["a","out","b","in"]],"enable_cycles":false})",
       R"({"version":"1.0","nodes":[{"type_name":"T","node_id":"a","config":{"b":2,"z":3}}],"connections":[{"source_node":"a","source_output":"out","target_node":"b","target_input":"in"}],"enable_cycles":false})"},
      // Config values keep their JSON kinds: -0 is a float, big integers become floats.
      {R"({"version":"1","nodes":[{"type_name":"T","node_id":"a","config":{"f":-0,"i":9223372036854775807,"u":9223372036854775808,"s":"\u00e9\n"}}],"connections":[],"enable_cycles":false})",
       R"({"version":"1","nodes":[{"type_name":"T","node_id":"a","config":{"f":-0.0,"i":9223372036854775807,"s":"é\n","u":9.223372036854776e+18}}],"connections":[],"enable_cycles":false})"},
      // Cycle groups: absent optional fields stay absent, null means none.
      {wrap_cycle_group(R"({"node_ids":["a","b"]})"), wrap_cycle_group(R"({"node_ids":["a","b"]})")},
      {wrap_cycle_group(R"({"node_ids":["a"],"name":null,"max_iterations":null,"termination":null})"),
       wrap_cycle_group(R"({"node_ids":["a"]})")},
      {wrap_cycle_group(R"(["loop",["a","b"]])"), wrap_cycle_group(R"({"name":"loop","node_ids":["a","b"]})")},
      {wrap_cycle_group(R"([null,["a"],3])"), wrap_cycle_group(R"({"node_ids":["a"],"max_iterations":3})")},
      {wrap_cycle_group(
           R"({"termination":{"args":{"elapsed_ms":5},"kind":"timeout"},"history_lookback":4,"max_iteration_duration_nanos":18446744073709551615,"max_cycle_duration_nanos":0,"max_iterations":4294967295,"node_ids":[],"name":"g"})"),
       wrap_cycle_group(
           R"({"name":"g","node_ids":[],"max_iterations":4294967295,"max_cycle_duration_nanos":0,"max_iteration_duration_nanos":18446744073709551615,"history_lookback":4,"termination":{"kind":"timeout","args":{"elapsed_ms":5}}})")},
      {wrap_cycle_group(R"(["g",["a"],1,2,3,4,["callback",{"name":"c"}]])"),
       wrap_cycle_group(
           R"({"name":"g","node_ids":["a"],"max_iterations":1,"max_cycle_duration_nanos":2,"max_iteration_duration_nanos":3,"history_lookback":4,"termination":{"kind":"callback","args":{"name":"c"}}})")},
  };
  for (const auto& c : cases) {
    auto got = WorkflowDefinition::from_json(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().to_string();
    EXPECT_EQ(got->to_json(), c.written) << c.text;
    // The normal form must itself be readable and give an equal definition, so a second pass
    // through reader and writer changes nothing.
    auto again = WorkflowDefinition::from_json(got->to_json());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *got);
  }
}

TEST(WorkflowDefinitionJson, RefusesMalformedDefinitions) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The cases mark where leniency ends. A known field may not repeat, and null does not stand for
  // an empty list, though it does stand for an absent optional. Numbers must fit their type:
  // 4294967296 is one more than a u32 holds. An empty group array reports length 1, just like
  // ["loop"], which is the index of node_ids, the first element a group requires. Termination
  // objects refuse extra keys, unlike the definition object.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"  \n\t", "EOF while parsing a value"},
      {"{}", "missing field `version`"},
      {R"({"version":"1"})", "missing field `nodes`"},
      {R"({"version":"1","nodes":[],"connections":[]})", "missing field `enable_cycles`"},
      {R"({"version":"x","nodes":[],"nodes":[],"connections":[],"enable_cycles":false})",
       "duplicate field `nodes`"},
      {R"({"version":"x","nodes":[],"connections":[],"enable_cycles":false,"cycle_groups":null})",
       "invalid type: null, expected a sequence"},
      {R"({"version":"x","nodes":null,"connections":[],"enable_cycles":false})",
       "invalid type: null, expected a sequence"},
      {R"({"version":"x","nodes":[],"connections":[],"enable_cycles":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"({"version":1,"nodes":[],"connections":[],"enable_cycles":false})",
       "invalid type: integer `1`, expected a string"},
      {R"("x")", R"(invalid type: string "x", expected struct WorkflowDefinition)"},
      {R"(["x",[],[]])", "invalid length 3, expected struct WorkflowDefinition with 5 elements"},
      {R"(["x",[],[],false,[],1])", "trailing characters"},
      {R"({"version":"x","nodes":[5],"connections":[],"enable_cycles":false})",
       "invalid type: integer `5`, expected struct NodeDefinition"},
      {R"({"version":"x","nodes":[["T","a"]],"connections":[],"enable_cycles":false})",
       "invalid length 2, expected struct NodeDefinition with 3 elements"},
      {R"({"version":"x","nodes":[{"type_name":"T","node_id":"a"}],"connections":[],"enable_cycles":false})",
       "missing field `config`"},
      {R"({"version":"x","nodes":[{"type_name":"T","node_id":"a","config":[1]}],"connections":[],"enable_cycles":false})",
       "invalid type: sequence, expected a map"},
      {R"({"version":"x","nodes":[{"type_name":"T","node_id":"a","config":{"n":1e400}}],"connections":[],"enable_cycles":false})",
       "number out of range"},
      {R"({"version":"x","nodes":[],"connections":[["a","b","c"]],"enable_cycles":false})",
       "invalid length 3, expected struct ConnectionDefinition with 4 elements"},
      {R"({"version":"x","nodes":[],"connections":[{"source_node":"a"}],"enable_cycles":false})",
       "missing field `source_output`"},
      {wrap_cycle_group(R"({"name":"loop"})"), "missing field `node_ids`"},
      {wrap_cycle_group(R"({"node_ids":null})"), "invalid type: null, expected a sequence"},
      {wrap_cycle_group(R"({"node_ids":[],"max_iterations":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {wrap_cycle_group(R"({"node_ids":[],"history_lookback":-1})"),
       "invalid value: integer `-1`, expected u32"},
      {wrap_cycle_group(R"({"node_ids":[],"max_cycle_duration_nanos":1.5})"),
       "invalid type: floating point `1.5`, expected u64"},
      {wrap_cycle_group(R"(["loop"])"),
       "invalid length 1, expected struct CycleGroupDefinition with 7 elements"},
      {wrap_cycle_group(R"([])"), "invalid length 1, expected struct CycleGroupDefinition with 7 elements"},
      {wrap_cycle_group(R"({"node_ids":[],"termination":{"kind":"timeout","args":{"elapsed_ms":1},"x":1}})"),
       R"(invalid value: string "x", expected "kind" or "args")"},
      {R"({"version":"x","nodes":[],"connections":[],"enable_cycles":false} {})", "trailing characters"},
      {R"({"version":"x","nodes":[],"connections":[],"enable_cycles":false)", "EOF while parsing an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(WorkflowDefinitionJson, ErrorsEndWithThePosition) {
  // The missing field is noticed only when the object ends, so the position is that of the closing
  // brace: third line, first column.
  auto got = WorkflowDefinition::from_json("{\n  \"version\": \"1\"\n}");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "missing field `nodes` at line 3 column 1");
}

// The limit applies to the complete text, not to a config value by itself, so the levels around
// the value use up part of it.
TEST(WorkflowDefinitionJson, NestingIsCountedOverTheWholeText) {
  // Definition object, nodes array, node object and config object take four levels.
  auto with_config_depth = [](int arrays) {
    // Opens the given number of arrays and closes them again, giving one value nested that deep
    // with nothing inside.
    std::string value(static_cast<std::size_t>(arrays), '[');
    value.append(static_cast<std::size_t>(arrays), ']');
    return R"({"version":"1","nodes":[{"type_name":"T","node_id":"a","config":{"v":)" + value +
           R"(}}],"connections":[],"enable_cycles":false})";
  };
  // 4 + 123 = 127 levels are read; one more array makes 128 and is refused.
  EXPECT_TRUE(WorkflowDefinition::from_json(with_config_depth(123)).has_value());
  auto deep = WorkflowDefinition::from_json(with_config_depth(124));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(WorkflowDefinitionJson, RoundTripKeepsEveryField) {
  WorkflowDefinition def;
  // The quotes here and the backslash in the node id below must be escaped on writing and restored
  // on reading.
  def.version = "2.\"q\"";
  def.nodes.push_back(NodeDefinition{"SwitchNode", "sw\\1",
                                     ValueMap{{"cases", Value::array({Value(1), Value(2.5)})},
                                              {"bytes", Value::from_bytes("abc")}}});
  // Neither end names a node of this definition. Reading does not check references, so the
  // connection survives as it is.
  def.connections.push_back(ConnectionDefinition{"a", "out", "b", "in"});
  def.enable_cycles = true;
  CycleGroupDefinition group;
  group.name = "loop";
  group.node_ids = {"a", "b"};
  // Set while max_iterations before it stays unset, which shows that a gap among the optional
  // fields is kept and does not shift values.
  group.history_lookback = 3;
  group.termination = TerminationCondition::converged("a", "out.x", 0.5, 3);
  def.cycle_groups.push_back(group);

  const std::string text = def.to_json();
  auto back = WorkflowDefinition::from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // Texts are compared rather than whole definitions, because the bytes value returns as a
  // different kind. Groups and connections have no such change and are compared directly below.
  EXPECT_EQ(back->to_json(), text);
  // Bytes are written as base64 text and come back as a string.
  EXPECT_EQ(*back->nodes[0].config.get("bytes"), Value("YWJj"));
  EXPECT_EQ(back->cycle_groups, def.cycle_groups);
  EXPECT_EQ(back->connections, def.connections);
  EXPECT_FALSE(back->cycle_groups[0].max_iterations.has_value());
}

}  // namespace
}  // namespace rudivir::core

#include <gtest/gtest.h>

#include <string>

#include "core/durability/checkpoint.h"

namespace rudivir::core {
namespace {

std::string read_error(std::string_view json) {
  auto r = WorkflowCheckpoint::from_json(json);
  EXPECT_FALSE(r.has_value()) << json;
  return r ? std::string() : r.error().message;
}

constexpr std::string_view kFormat1 =
    R"({"checkpoint_id":"c","run_id":"r","workflow_hash":"h","completed_nodes":{},"pending_node_ids":["a"],)"
    R"("workflow_inputs":{},"current_level":0,"created_at":"2026-01-01T00:00:00Z","version":1})";

std::string with_gate(std::string_view gate_json) {
  std::string s(kFormat1);
  s.pop_back();
  return s + ",\"gate_record\":" + std::string(gate_json) + "}";
}

TEST(CheckpointTest, NewRecordWritesEveryKeyInOrder) {
  WorkflowCheckpoint cp = WorkflowCheckpoint::create("run-1", "hash-1");
  EXPECT_EQ(cp.checkpoint_id.size(), 36u);
  EXPECT_EQ(cp.created_at.size(), 20u);
  EXPECT_FALSE(cp.is_incomplete());
  std::string expected = R"({"checkpoint_id":")" + cp.checkpoint_id +
                         R"(","run_id":"run-1","workflow_hash":"hash-1","completed_nodes":{},"pending_node_ids":[],)"
                         R"("workflow_inputs":{},"current_level":0,"created_at":")" +
                         cp.created_at + R"(","version":2,"gate_record":{"skipped":{},"inert_gates":[]}})";
  EXPECT_EQ(cp.to_json(), expected);
  EXPECT_NE(WorkflowCheckpoint::create("run-1", "hash-1").checkpoint_id, cp.checkpoint_id);
}

TEST(CheckpointTest, FullRecordRoundTripsAndSortsGateIds) {
  WorkflowCheckpoint cp = WorkflowCheckpoint::create("r", "h");
  cp.completed_nodes["fetch"] = ValueMap{{"out", Value(1)}, {"blob", Value(ValueArray{Value(1.5), Value("x")})}};
  cp.pending_node_ids = {"z", "a"};
  cp.workflow_inputs = ValueMap{{"q", Value("text")}};
  cp.current_level = UINT64_MAX;
  cp.gate_record->skipped["notify"] = SkipReason::transitively_gated("g1");
  cp.gate_record->skipped["fetch"] = SkipReason::gate_closed();
  cp.gate_record->inert_gates = InertGates::incomplete_below_resume({"g2", "g1"});
  cp.cycle_position = CheckpointCyclePosition{4294967295u, 7};
  std::string json = cp.to_json();
  EXPECT_NE(json.find(R"("gate_record":{"skipped":{"fetch":"GateClosed","notify":{"TransitivelyGated":{"via":"g1"}}},)"
                      R"("inert_gates":{"incomplete_below_resume":["g1","g2"]}},)"
                      R"("cycle_position":{"cycle_id":4294967295,"next_iteration":7}})"),
            std::string::npos)
      << json;
  auto back = WorkflowCheckpoint::from_json(json);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, cp);
}

TEST(CheckpointTest, AbsentOptionalsAreLeftOutAndReadBackAbsent) {
  auto cp = WorkflowCheckpoint::from_json(kFormat1);
  ASSERT_TRUE(cp) << cp.error().to_string();
  EXPECT_EQ(cp->version, 1u);
  EXPECT_FALSE(cp->gate_record);
  EXPECT_FALSE(cp->cycle_position);
  EXPECT_TRUE(cp->is_incomplete());
  EXPECT_EQ(cp->to_json(), kFormat1);
  // null means absent too; unknown keys are skipped whatever they hold.
  std::string s(kFormat1);
  s.pop_back();
  auto nulls = WorkflowCheckpoint::from_json(s + R"(,"gate_record":null,"cycle_position":null,"x":{"y":[1]}})");
  ASSERT_TRUE(nulls) << nulls.error().to_string();
  EXPECT_EQ(*nulls, *cp);
}

TEST(CheckpointTest, ArrayFormReadsTheSameRecord) {
  auto cp = WorkflowCheckpoint::from_json(
      R"(["c","r","h",{"n":{"a":1}},["p"],{},3,"2026-01-01T00:00:00Z",2,[{},["g"]],[1,2]])");
  ASSERT_TRUE(cp) << cp.error().to_string();
  EXPECT_EQ(cp->completed_nodes.at("n"), (ValueMap{{"a", Value(1)}}));
  EXPECT_EQ(cp->gate_record->inert_gates, InertGates::complete({"g"}));
  EXPECT_EQ(*cp->cycle_position, (CheckpointCyclePosition{1, 2}));
  EXPECT_EQ(read_error(R"(["c","r","h",{},[],{},3,"t",2,null])"),
            "invalid length 10, expected struct WorkflowCheckpoint with 11 elements");
  EXPECT_EQ(read_error(R"(["c","r","h",{},[],{},3,"t",2,null,null,1])"), "trailing characters");
}

TEST(CheckpointTest, ReadingRefusals) {
  struct Case {
    std::string json;
    std::string message;
  } cases[] = {
      {R"({"checkpoint_id":"c","run_id":"r","workflow_hash":"h","completed_nodes":{},"workflow_inputs":{},)"
       R"("current_level":0,"created_at":"t","version":2})",
       "missing field `pending_node_ids`"},
      {R"({"checkpoint_id":"c","run_id":"r","workflow_hash":"h","completed_nodes":{},"pending_node_ids":[],)"
       R"("workflow_inputs":{},"current_level":0,"created_at":"t"})",
       "missing field `version`"},
      {R"({"checkpoint_id":"c","run_id":"r","workflow_hash":"h","completed_nodes":{},"workflow_inputs":{},)"
       R"("current_level":0,"created_at":"t"})",
       "missing field `pending_node_ids`"},
      {R"({"run_id":"a","run_id":"b"})", "duplicate field `run_id`"},
      {"5", "invalid type: integer `5`, expected struct WorkflowCheckpoint"},
      {with_gate(R"({"skipped":{},"inert_gates":5})"), "data did not match any variant of untagged enum InertGates"},
      {with_gate(R"({"skipped":{},"inert_gates":{}})"), "data did not match any variant of untagged enum InertGates"},
      {with_gate(R"({"inert_gates":[]})"), "missing field `skipped`"},
      {with_gate(R"({})"), "missing field `skipped`"},
      {with_gate(R"({"skipped":{},"inert_gates":[],"skipped":{}})"), "duplicate field `skipped`"},
      {with_gate(R"({"skipped":{"n":"TransitivelyGated"},"inert_gates":[]})"),
       "invalid type: unit variant, expected struct variant SkipReason::TransitivelyGated"},
      {with_gate(R"({"skipped":{"n":"Closed"},"inert_gates":[]})"),
       "unknown variant `Closed`, expected `GateClosed` or `TransitivelyGated`"},
      {with_gate(R"({"skipped":{"n":{"TransitivelyGated":[]}},"inert_gates":[]})"),
       "invalid length 0, expected struct variant SkipReason::TransitivelyGated with 1 element"},
      {with_gate(R"([{}])"), "invalid length 1, expected struct CheckpointGateRecord with 2 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.json), c.message) << c.json;

  auto numbers = [](const char* level, const char* version) {
    std::string json = R"({"checkpoint_id":"c","run_id":"r","workflow_hash":"h","completed_nodes":{},)"
                       R"("pending_node_ids":[],"workflow_inputs":{},"current_level":)";
    json += level;
    json += R"(,"created_at":"t","version":)";
    json += version;
    json += '}';
    return WorkflowCheckpoint::from_json(json).has_value();
  };
  EXPECT_FALSE(numbers("-1", "1"));
  EXPECT_FALSE(numbers("1.5", "1"));
  EXPECT_FALSE(numbers("0", "4294967296"));
  EXPECT_FALSE(numbers("0", "-1"));
  EXPECT_TRUE(numbers("18446744073709551615", "4294967295"));
}

TEST(CheckpointTest, GateRecordAlternativeForms) {
  auto gate = [](std::string_view json) {
    auto cp = WorkflowCheckpoint::from_json(with_gate(json));
    EXPECT_TRUE(cp) << (cp ? "" : cp.error().to_string());
    return cp ? *cp->gate_record : CheckpointGateRecord{};
  };
  CheckpointGateRecord a = gate(R"({"skipped":{"n":{"TransitivelyGated":{"via":"g","x":1}}},"inert_gates":[]})");
  CheckpointGateRecord b = gate(R"({"skipped":{"n":{"TransitivelyGated":["g"]}},"inert_gates":[]})");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.skipped.at("n"), SkipReason::transitively_gated("g"));
  EXPECT_EQ(gate(R"({"skipped":{"n":{"GateClosed":null}},"inert_gates":[]})").skipped.at("n"),
            SkipReason::gate_closed());
  EXPECT_EQ(gate(R"({"skipped":{},"inert_gates":{"incomplete_below_resume":["a"],"note":1}})").inert_gates,
            InertGates::incomplete_below_resume({"a"}));
  EXPECT_EQ(gate(R"({"skipped":{},"inert_gates":[["b","a","b"]]})").inert_gates,
            InertGates::incomplete_below_resume({"a", "b"}));
  EXPECT_EQ(gate(R"({"skipped":{},"inert_gates":["b","a","a"]})").inert_gates, InertGates::complete({"a", "b"}));
  EXPECT_EQ(gate(R"({"note":true,"skipped":{},"inert_gates":[]})"), CheckpointGateRecord{});
}

TEST(CheckpointTest, SkipReasonDebugForms) {
  EXPECT_EQ(SkipReason::gate_closed().debug(), "GateClosed");
  EXPECT_EQ(SkipReason::transitively_gated("g1").debug(), R"(TransitivelyGated { via: "g1" })");
  EXPECT_EQ(SkipReason::transitively_gated("g1").debug(true), "TransitivelyGated {\n    via: \"g1\",\n}");
  SkipMap m{{"b", SkipReason::transitively_gated("g1")}, {"a", SkipReason::gate_closed()}};
  EXPECT_EQ(skip_map_debug(m), R"({"a": GateClosed, "b": TransitivelyGated { via: "g1" }})");
}

Value nested(std::size_t depth) {
  Value v(1);
  for (std::size_t i = 0; i < depth; ++i) v = Value(ValueArray{std::move(v)});
  return v;
}

TEST(CheckpointTest, StorableCheckRefusesWhatCannotBeReadBack) {
  WorkflowCheckpoint ok = WorkflowCheckpoint::create("r", "h");
  ok.completed_nodes["n"] = ValueMap{{"v", nested(50)}};
  EXPECT_TRUE(ok.check_storable());
  auto text = ok.to_storable_json();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, ok.to_json());

  // Find the deepest output that still reads back, then one level more must fail.
  std::size_t deepest_ok = 0;
  for (std::size_t d = 100; d < 140; ++d) {
    WorkflowCheckpoint cp = WorkflowCheckpoint::create("r", "h");
    cp.completed_nodes["n"] = ValueMap{{"v", nested(d)}};
    bool reads = WorkflowCheckpoint::from_json(cp.to_json()).has_value();
    EXPECT_EQ(cp.check_storable().has_value(), reads) << d;
    if (reads) deepest_ok = d;
  }
  ASSERT_GT(deepest_ok, 100u);
  WorkflowCheckpoint bad = WorkflowCheckpoint::create("r", "h");
  bad.workflow_inputs = ValueMap{{"v", nested(deepest_ok + 5)}};
  auto err = bad.to_storable_json();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind(), DurabilityError::Kind::Serialization);
  EXPECT_TRUE(err.error().to_string().starts_with("serialization error: recursion limit exceeded at line 1 column"))
      << err.error().to_string();
}

}  // namespace
}  // namespace rudivir::core

namespace rudivir::core {
namespace {

// Truncated and corrupted records must give an error, never a crash or a partial record.
TEST(CheckpointTest, DamagedTextNeverCrashes) {
  WorkflowCheckpoint cp = WorkflowCheckpoint::create("r", "h");
  cp.completed_nodes["n"] = ValueMap{{"v", Value(ValueArray{Value(1), Value("s"), Value(ValueMap{{"k", Value()}})})}};
  cp.pending_node_ids = {"p"};
  cp.gate_record->skipped["a"] = SkipReason::transitively_gated("g");
  cp.gate_record->inert_gates = InertGates::incomplete_below_resume({"x"});
  cp.cycle_position = CheckpointCyclePosition{1, 2};
  const std::string json = cp.to_json();
  for (std::size_t n = 0; n < json.size(); ++n) EXPECT_FALSE(WorkflowCheckpoint::from_json(json.substr(0, n))) << n;
  const char replacements[] = {'"', '{', '}', '[', ']', ',', ':', '0', 'x', '\\', '\0'};
  for (std::size_t i = 0; i < json.size(); ++i) {
    for (char c : replacements) {
      std::string damaged = json;
      damaged[i] = c;
      auto r = WorkflowCheckpoint::from_json(damaged);
      if (r) {
        EXPECT_FALSE(r->to_json().empty());
      }
    }
  }
}

}  // namespace
}  // namespace rudivir::core

/*
 * Checks the JSON form of plans, agent designs, recomposition actions and the messages agents
 * exchange. Most tests write a record, compare the exact text, read it back and expect an equal
 * value, then feed in faulty text and compare the error. Field order, null writing and error
 * wording are therefore part of the contract, and changing one of them breaks these tests. Readers
 * that take text can report a line and column, while those that take an already parsed value give
 * the bare message.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "morvel_agents/messages.h"
#include "morvel_agents/plan_records.h"

namespace rudivir::morvel_agents {
namespace {

namespace rc = morvel_executor_core::recomposition;

// The descriptions hold the characters that test escaping: a newline, a control character, quotes,
// a two-byte UTF-8 letter and DEL.
ComposedPlan sample_plan() {
  ComposedPlan plan;
  plan.name = "report";
  plan.nodes.push_back({"node-0", 0, "fetch\n\x01 data", false, std::nullopt});
  plan.nodes.push_back({"node-1", 1, "sum \"it\" \xc3\xa9\x7f", true, std::nullopt});
  plan.edges.push_back({"node-0", "node-1", ComposedEdgeType::CompletionDependency});
  return plan;
}

TEST(PlanRecords, PlanWritesCompactInFieldOrderAndReadsBack) {
  ComposedPlan plan = sample_plan();
  std::string json = to_json(plan);
  EXPECT_EQ(json,
            "{\"name\":\"report\",\"nodes\":[{\"node_id\":\"node-0\",\"subtask_index\":0,"
            "\"description\":\"fetch\\n\\u0001 data\",\"optional\":false},{\"node_id\":\"node-1\","
            "\"subtask_index\":1,\"description\":\"sum \\\"it\\\" \xc3\xa9\x7f\",\"optional\":true}],"
            "\"edges\":[{\"from\":\"node-0\",\"to\":\"node-1\",\"edge_type\":\"completion_dependency\"}]}");
  auto back = composed_plan_from_json(json);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, plan);

  // The agent design travels with a node in memory only.
  plan.nodes[0].agent_spec = DesignedAgentSpec{"a", "b", {}, {}, std::nullopt, false};
  // Setting the design must not change the text by a single byte, so reading it back yields a node
  // without one.
  EXPECT_EQ(to_json(plan), json);
  EXPECT_FALSE(composed_plan_from_json(to_json(plan))->nodes[0].agent_spec);
}

TEST(PlanRecords, PlanReadingRefusals) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Unknown keys are skipped, so "from_node" leads to a missing `from`, noticed only when the edge
  // object ends: column 93 is its closing brace. A repeated known key is refused, not overwritten.
  // The index must be a non-negative integer, so both -1 and 1.5 fail, and variant names are
  // case-sensitive. Text left after a complete plan is an error too, as is a fourth element in the
  // array form.
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct ComposedPlan with 3 elements at line 1 column 2"},
      {R"({"name":"p","nodes":[],"edges":[{"from_node":"a","to_node":"b","edge_type":"data_dependency"}]})",
       "missing field `from` at line 1 column 93"},
      {R"({"name":"p","nodes":[],"edges":[{"from":"a","to":"b"}]})", "missing field `edge_type`"},
      {R"({"name":"p","nodes":[{"node_id":"n","subtask_index":0,"description":"d"}],"edges":[]})",
       "missing field `optional`"},
      {R"({"name":"p","nodes":[{"node_id":"n","subtask_index":-1,"description":"d","optional":false}],"edges":[]})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"name":"p","nodes":[{"node_id":"n","subtask_index":1.5,"description":"d","optional":false}],"edges":[]})",
       "invalid type: floating point `1.5`, expected usize"},
      {R"({"name":"p","name":"q","nodes":[],"edges":[]})", "duplicate field `name`"},
      {R"({"name":"p","nodes":[],"edges":[]} x)", "trailing characters"},
      {R"({"name":"p","nodes":[],"edges":[{"from":"a","to":"b","edge_type":"Data_dependency"}]})",
       "unknown variant `Data_dependency`, expected `data_dependency` or `completion_dependency`"},
      {R"("plan")", "invalid type: string \"plan\", expected struct ComposedPlan"},
      {R"(["p",[],[],1])", "trailing characters"},
      {R"({"name":"p","nodes":[)", "EOF while parsing a list"},
  };
  for (const Case& c : cases) {
    auto r = composed_plan_from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    // Most rows give only the start of the message, so the position is checked separately on the
    // next line.
    EXPECT_TRUE(r.error().starts_with(c.message)) << c.text << " -> " << r.error();
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
  }
  // Unknown keys are skipped; an array form reads too.
  auto extra = composed_plan_from_json(R"({"edges":[],"zz":{"a":[1]},"nodes":[["n",2,"d",true]],"name":"p"})");
  // The keys come in a different order from the written one, which reading allows. In the array
  // form it is position that counts: id, index, description, optional.
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(extra->nodes.at(0).subtask_index, 2u);
  EXPECT_TRUE(extra->nodes.at(0).optional);
}

TEST(PlanRecords, DesignedAgentDefaultsAndNullWriting) {
  // Both system_prompt and is_novel may be left out when reading, and become empty and false. The
  // other four fields are required.
  auto spec = designed_agent_spec_from_json(R"({"name":"n","description":"d","capabilities":["x"],"tool_ids":[]})");
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_FALSE(spec->system_prompt);
  EXPECT_FALSE(spec->is_novel);
  // Unlike the agent_spec of a plan node, an empty prompt is written out as null.
  EXPECT_EQ(morvel_executor_core::to_json(*spec),
            R"({"name":"n","description":"d","capabilities":["x"],"tool_ids":[],"system_prompt":null,"is_novel":false})");

  auto null_prompt = designed_agent_spec_from_json(
      R"({"name":"n","description":"d","capabilities":[],"tool_ids":[],"system_prompt":null,"is_novel":true})");
  ASSERT_TRUE(null_prompt);
  // An explicit null reads the same as a missing key.
  EXPECT_FALSE(null_prompt->system_prompt);
  EXPECT_TRUE(null_prompt->is_novel);

  DesignedAgentSpec full{"n", "d", {"a", "b"}, {"t"}, "be brief", true};
  EXPECT_EQ(designed_agent_spec_from_json(morvel_executor_core::to_json(full)).value(), full);
  // Array form: five elements suffice, four do not.
  EXPECT_TRUE(designed_agent_spec_from_json(R"(["n","d",[],[],null])"));
  // The array form can drop the trailing is_novel but must hold a place for system_prompt, even if
  // it is null. Four elements therefore fail, at column 15, the closing bracket.
  EXPECT_EQ(designed_agent_spec_from_json(R"(["n","d",[],[]])").error(),
            "invalid length 4, expected struct DesignedAgentSpec with 6 elements at line 1 column 15");
  EXPECT_TRUE(designed_agent_spec_from_json(R"({"name":"n","description":"d","capabilities":[]})")
                  .error()
                  .starts_with("missing field `tool_ids`"));
  // A second "name" is refused even though both values are valid strings.
  EXPECT_TRUE(designed_agent_spec_from_json(R"({"name":"n","name":"m","description":"d","capabilities":[],"tool_ids":[]})")
                  .error()
                  .starts_with("duplicate field `name`"));
}

TEST(PlanRecords, RecompositionActionsByTag) {
  struct Case {
    std::string_view text;
    RecompositionAction expected;
  };
  // The tag may come after the fields it governs, as in the first row, so the reader cannot depend
  // on seeing it first in an object. In the array form the tag does come first, followed by the
  // fields in order. Unknown keys with nested values are skipped.
  const Case cases[] = {
      {R"({"node_id":"n1","type":"retry_node"})", rc::RetryNode{"n1"}},
      {R"({"node_id":"n1","bogus":[1,{"x":2}],"type":"retry_node"})", rc::RetryNode{"n1"}},
      {R"({"type":"replace_node","old_node_id":"a","new_description":"b","new_capabilities":["c"]})",
       rc::ReplaceNode{"a", "b", {"c"}}},
      {R"(["skip_node","n2","flaky"])", rc::SkipNode{"n2", "flaky"}},
      {R"({"type":"add_node","description":"d","capabilities":[],"depends_on":["node-0"]})",
       rc::AddNode{"d", {}, {"node-0"}}},
      {R"({"type":"remove_node","node_id":"x"})", rc::RemoveNode{"x"}},
      {R"({"type":"abort_plan","reason":"r"})", rc::AbortPlan{"r"}},
  };
  for (const Case& c : cases) {
    auto r = recomposition_action_from_json(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.text;
    // Also writes each action and reads it again, so the two directions cannot drift apart
    // unnoticed.
    EXPECT_EQ(recomposition_action_from_json(morvel_executor_core::to_json(*r)).value(), *r);
  }
  // When writing, the tag comes before the fields.
  EXPECT_EQ(morvel_executor_core::to_json(RecompositionAction{rc::SkipNode{"n", "why"}}),
            R"({"type":"skip_node","node_id":"n","reason":"why"})");

  // Tags are matched with exact case, and a second tag is refused even when it repeats the same
  // value. In the array form the tag is not counted: ["skip_node","n"] has two elements but is
  // reported as length 1, against the two fields needed.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"({"type":"RETRY_NODE","node_id":"n"})",
       "unknown variant `RETRY_NODE`, expected one of `retry_node`, `replace_node`, `skip_node`, `add_node`, "
       "`remove_node`, `abort_plan`"},
      {R"({"node_id":"n"})", "missing field `type`"},
      {R"({"type":"retry_node","type":"retry_node","node_id":"n"})", "duplicate field `type`"},
      {R"({"type":"skip_node","node_id":"n"})", "missing field `reason`"},
      {R"("retry_node")", "invalid type: string \"retry_node\", expected internally tagged enum RecompositionAction"},
      {R"(["skip_node","n"])",
       "invalid length 1, expected struct variant RecompositionAction::SkipNode with 2 elements"},
  };
  for (const auto& [text, message] : refusals) {
    auto r = recomposition_action_from_json(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().starts_with(message)) << text << " -> " << r.error();
  }
}

TEST(PlanRecords, RecompositionResultForms) {
  // Mixes two action types to show that each entry in the list carries its own tag.
  RecompositionResult result{RecoveryStrategy::Restructure,
                             "rework",
                             {rc::RetryNode{"node-0"}, rc::AddNode{"extra", {"c"}, {"node-0"}}}};
  std::string json = morvel_executor_core::to_json(result);
  // Strategy names are written in upper case, action tags in lower case with underscores.
  EXPECT_EQ(json,
            R"({"strategy":"RESTRUCTURE","description":"rework","actions":[{"type":"retry_node","node_id":"node-0"},)"
            R"({"type":"add_node","description":"extra","capabilities":["c"],"depends_on":["node-0"]}]})");
  EXPECT_EQ(recomposition_result_from_json(json).value(), result);

  auto empty = recomposition_result_from_json(R"({"strategy":"RETRY","description":"d","actions":[],"x":null})");
  ASSERT_TRUE(empty);
  // An empty action list is valid, but the key itself must be there, as the missing field check
  // further down shows.
  EXPECT_TRUE(empty->actions.empty());
  auto abort = recomposition_result_from_json(R"(["ABORT","d",[]])");
  ASSERT_TRUE(abort) << abort.error();
  EXPECT_EQ(abort->strategy, RecoveryStrategy::Abort);
  // A strategy may also be given as an object with one key and a null value, which means the same
  // as the plain string.
  auto wrapped = recomposition_result_from_json(R"({"strategy":{"RETRY":null},"description":"d","actions":[]})");
  ASSERT_TRUE(wrapped) << wrapped.error();
  EXPECT_EQ(wrapped->strategy, RecoveryStrategy::Retry);

  EXPECT_TRUE(recomposition_result_from_json(R"({"strategy":"retry","description":"d","actions":[]})")
                  .error()
                  .starts_with("unknown variant `retry`, expected one of `RETRY`, `REPLACE`, `SKIP`, "
                               "`RESTRUCTURE`, `ABORT`"));
  EXPECT_TRUE(recomposition_result_from_json(R"({"strategy":"RETRY","description":"d"})")
                  .error()
                  .starts_with("missing field `actions`"));
  // All three elements are needed in the array form, so a result without actions fails here as
  // well.
  EXPECT_TRUE(recomposition_result_from_json(R"(["ABORT","d"])")
                  .error()
                  .starts_with("invalid length 2, expected struct RecompositionResult with 3 elements"));
  // The object is complete, and the single comma after it is enough for a refusal.
  EXPECT_TRUE(recomposition_result_from_json(R"({"strategy":"RETRY","description":"d","actions":[]},)")
                  .error()
                  .starts_with("trailing characters"));
}

TEST(PlanRecords, SubtaskAndDiagnosisFromParsedValues) {
  // Calling value() throws if the sample text is not valid JSON, so a typing mistake here cannot
  // pass for a refusal by the reader under test.
  auto value = [](std::string_view text) { return core::JsonText::parse(text).value(); };
  auto subtask = subtask_from_json_value(value(
      R"({"description":"d","capabilities":["c"],"complexity":1,"dependencies":[0,2],"required_context_keys":[]})"));
  ASSERT_TRUE(subtask) << subtask.error();
  // An integer is accepted where a floating-point number is expected, so 1 reads as 1.0.
  EXPECT_EQ(subtask->complexity, 1.0);
  EXPECT_EQ(subtask->dependencies, (std::vector<std::uint64_t>{0, 2}));

  // The whole message is compared here: a parsed value no longer knows its place in the text, so
  // no line or column follows.
  EXPECT_EQ(subtask_from_json_value(value(
                R"({"description":"d","capabilities":[],"complexity":0.5,"dependencies":[-1],"required_context_keys":[]})"))
                .error(),
            "invalid value: integer `-1`, expected usize");
  // There are five fields and six elements. Surplus elements have their own wording here, where
  // the text reader above reports trailing characters.
  EXPECT_EQ(subtask_from_json_value(value(R"(["d",[],0.5,[],[],7])")).error(),
            "invalid length 6, expected fewer elements in array");
  // Four fields are missing, and the error names the first of them in field order.
  EXPECT_EQ(subtask_from_json_value(value(R"({"description":"d"})")).error(), "missing field `capabilities`");

  auto diagnosis = diagnosis_from_json_value(value(
      R"({"category":"TRANSIENT","root_cause":"timeout","suggested_strategy":"RETRY","retryable":true,"context":{"b":[1],"a":null}})"));
  ASSERT_TRUE(diagnosis) << diagnosis.error();
  EXPECT_EQ(diagnosis->category, DiagnosisCategory::Transient);
  // The context is kept as JSON, and its keys come out sorted: "b" was given before "a".
  EXPECT_EQ(diagnosis->context.text(), R"({"a":null,"b":[1]})");
  EXPECT_TRUE(diagnosis_from_json_value(value(
                  R"({"category":"transient","root_cause":"x","suggested_strategy":"RETRY","retryable":true,"context":null})"))
                  .error()
                  .starts_with("unknown variant `transient`, expected one of `TRANSIENT`, `PERMANENT`, `RESOURCE`, "
                               "`DEPENDENCY`, `CONFIGURATION`"));
  // The context has no default, so leaving out the key is an error.
  EXPECT_EQ(diagnosis_from_json_value(value(
                R"({"category":"PERMANENT","root_cause":"x","suggested_strategy":"SKIP","retryable":false})"))
                .error(),
            "missing field `context`");
}

TEST(InterAgentMessages, DelegationWritesNullDeadlineAndChecksPriority) {
  DelegationMessage d{"summarise", {"doc", "lang"}, DelegationPriority::High, std::nullopt};
  std::string json = to_json(d);
  // An empty deadline is written as null, so the key is present in the output either way.
  EXPECT_EQ(json, R"({"task_description":"summarise","context_keys":["doc","lang"],"priority":"high","deadline":null})");
  EXPECT_EQ(delegation_message_from_json(json).value(), d);
  // A missing deadline is accepted and reads as empty.
  auto no_deadline = delegation_message_from_json(R"({"task_description":"t","context_keys":[],"priority":"low"})");
  ASSERT_TRUE(no_deadline);
  EXPECT_FALSE(no_deadline->deadline);

  // "Normal" fails on its capital letter. "medium" is a valid escalation severity but not a
  // priority.
  for (std::string_view bad : {"Normal", "medium"}) {
    auto r = delegation_message_from_json(std::string(R"({"task_description":"t","context_keys":[],"priority":")") +
                                          std::string(bad) + "\"}");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("unknown variant `" + std::string(bad) +
                                      "`, expected one of `low`, `normal`, `high`, `critical`"))
        << r.error();
  }
  // Priority has no default, unlike the deadline.
  EXPECT_TRUE(delegation_message_from_json(R"({"task_description":"t","context_keys":[]})")
                  .error()
                  .starts_with("missing field `priority`"));
  // The array form needs all four elements, although the object form may omit the deadline. This
  // is stricter than the agent design above, whose array may leave out its last field.
  EXPECT_TRUE(delegation_message_from_json(R"(["t",[],"low"])")
                  .error()
                  .starts_with("invalid length 3, expected struct DelegationMessage with 4 elements"));
}

TEST(InterAgentMessages, EscalationClarificationResearchRoundTrip) {
  EscalationMessage e{EscalationLevel::Medium, "stuck", {"retried"}, EscalationAction::EscalateFurther, "details"};
  // The severity is written in lower case and the recommended action in upper case; the two
  // refusals below show that neither is accepted in the other style.
  EXPECT_EQ(to_json(e),
            R"({"severity":"medium","problem":"stuck","attempted_mitigations":["retried"],)"
            R"("recommended_action":"ESCALATE_FURTHER","detail":"details"})");
  EXPECT_EQ(escalation_message_from_json(to_json(e)).value(), e);
  // This text has no `detail` either, yet the error is about the severity, because a bad value is
  // reported as soon as it is read.
  EXPECT_TRUE(escalation_message_from_json(
                  R"({"severity":"Low","problem":"p","attempted_mitigations":[],"recommended_action":"RETRY"})")
                  .error()
                  .starts_with("unknown variant `Low`, expected one of `low`, `medium`, `high`, `critical`"));
  EXPECT_TRUE(escalation_message_from_json(
                  R"({"severity":"low","problem":"p","attempted_mitigations":[],"recommended_action":"retry"})")
                  .error()
                  .starts_with("unknown variant `retry`, expected one of `RETRY`, `RECOMPOSE`, `ESCALATE_FURTHER`, "
                               "`ABANDON`"));

  ClarificationMessage q{"which one?", std::vector<std::string>{"a", "b"}, true, false};
  EXPECT_EQ(to_json(q), R"({"content":"which one?","options":["a","b"],"blocking":true,"is_response":false})");
  EXPECT_EQ(clarification_message_from_json(to_json(q)).value(), q);
  // Options may be left out and then read as empty, while blocking and is_response are given in
  // each accepted text here.
  auto no_options = clarification_message_from_json(R"({"content":"a","blocking":false,"is_response":true})");
  ASSERT_TRUE(no_options);
  EXPECT_FALSE(no_options->options);
  // A missing flag is refused and not taken as false.
  EXPECT_TRUE(clarification_message_from_json(R"({"content":"a","is_response":true})")
                  .error()
                  .starts_with("missing field `blocking`"));

  ResearchResult r{{"s1"}, {"f1", "f2"}, "all good"};
  EXPECT_EQ(to_json(r), R"({"sources":["s1"],"findings":["f1","f2"],"synthesis":"all good"})");
  EXPECT_EQ(research_result_from_json(to_json(r)).value(), r);
}

TEST(InterAgentMessages, DelegateResultIsReadStrictly) {
  // Each output may be a different kind of JSON value, here an object and a string, and the
  // integer cost 0 is read as a floating-point number.
  auto r = delegate_result_from_json(R"({"outputs":{"b":{"x":[1,2]},"a":"t"},"cost_usd":0,"success":false})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->cost_usd, 0.0);
  EXPECT_FALSE(r->success);
  ASSERT_EQ(r->outputs.size(), 2u);
  // An output keeps its nested JSON, and text() gives it back in compact form.
  EXPECT_EQ(r->outputs.at("b").text(), R"({"x":[1,2]})");
  EXPECT_TRUE(delegate_result_from_json(R"({"outputs":{},"success":true})").error().starts_with("missing field `cost_usd`"));
  // Records can be read from arrays, but outputs is a map with free keys, so even an empty array
  // is refused.
  EXPECT_TRUE(delegate_result_from_json(R"({"outputs":[],"cost_usd":1,"success":true})")
                  .error()
                  .starts_with("invalid type: sequence, expected a map"));
}

}  // namespace
}  // namespace rudivir::morvel_agents

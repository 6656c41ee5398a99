/*
 * Exercises the planning stages against a mock LLM provider that hands back queued answers, so no
 * test needs a real model. Free functions that build a message or parse an answer are called
 * directly, which pins the exact prompt and refusal texts. The async classes are built over the
 * client of a Model and driven through run, and the mock's call count and recorded prompts then
 * show what reached the model. Several tests use a call count of zero to prove that an input was
 * refused or settled without asking it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/async/block_on.h"
#include "core/json.h"
#include "morvel/llm/client.h"
#include "morvel/llm/mock.h"
#include "morvel_agents/planning.h"

namespace rudivir::morvel_agents {
namespace {

// Keeps the mock next to the client built over it, because the tests read the call count and
// prompts from the mock after the client has been handed to the class under test. Answers are
// queued in the order given, one for each model call, so a test that expects retries must supply
// an answer for each attempt.
struct Model {
  std::shared_ptr<morvel::MockLlmProvider> mock = std::make_shared<morvel::MockLlmProvider>();
  std::shared_ptr<const morvel::LlmClient> client;
  explicit Model(std::vector<std::string> answers = {}) {
    for (auto& a : answers) mock->add_response(std::move(a));
    client = std::make_shared<const morvel::LlmClient>(morvel::LlmClient::with_mock(mock));
  }
};

// Separates two layers of failure: the expectation here covers driving the coroutine to its end,
// while the returned T is usually itself a result whose success or error the test checks.
template <class T>
T run(boost::asio::awaitable<T> work) {
  auto r = core::async::drive_here(std::move(work));
  EXPECT_TRUE(r);
  return std::move(*r);
}

// Takes the parsed value at once, so the text must be well-formed JSON. Answers of the wrong shape
// still get through and are left for the function under test to refuse.
core::JsonText json(std::string_view text) { return core::JsonText::parse(text).value(); }

// Complexity comes second here so that most calls can omit the lists, but Subtask itself takes the
// capabilities before the complexity. The last member stays empty.
Subtask subtask(std::string description, double complexity, std::vector<std::string> capabilities = {},
                std::vector<std::uint64_t> deps = {}) {
  return Subtask{std::move(description), std::move(capabilities), complexity, std::move(deps), {}};
}

TEST(TaskDecomposer, BlankObjectiveFailsBeforeAnyCall) {
  Model m;
  TaskDecomposer d(m.client, 2);
  // Whitespace alone counts as an empty objective. The mock has no answers queued, and the zero
  // call count below proves the check runs before the model is asked.
  auto r = run(d.decompose(" \n ", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "configuration error: objective cannot be empty");
  EXPECT_EQ(m.mock->call_count(), 0u);
}

TEST(TaskDecomposer, MessageSchemaAndAFencedAnswer) {
  // The answer sits inside a Markdown code fence, which has to be stripped before the JSON can be
  // parsed. It also carries the integer 1 as complexity, the upper end of the allowed range, and a
  // subtask that depends on its own index 0; both are accepted.
  Model m({"```json\n{\"subtasks\":[{\"description\":\"fetch\",\"capabilities\":[\"http\"],\"complexity\":1,"
           "\"dependencies\":[0],\"required_context_keys\":[\"a\"]}]}\n```"});
  TaskDecomposer d(m.client, 2);
  auto r = run(d.decompose("Get data", {"a", "b"}));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].complexity, 1.0);
  const std::string prompt = *m.mock->last_prompt();
  EXPECT_TRUE(prompt.starts_with("Decompose this objective into subtasks:\n\nGet data\n\nAvailable context keys: a, b\n\n"
                                 "Respond with valid JSON conforming to this schema:\n{\n  \"properties\": {"))
      << prompt;
  // The bound is written as 1.0 and not as 1, so the schema text keeps its decimal point.
  EXPECT_NE(prompt.find("\"maximum\": 1.0,\n"), std::string::npos) << prompt;
  // Without context keys the whole "Available context keys" section is dropped. The message
  // function adds no schema either; that part appears only in the prompt sent by decompose.
  EXPECT_EQ(decomposition_message("x", {}), "Decompose this objective into subtasks:\n\nx");
}

TEST(TaskDecomposer, AnswerChecks) {
  // Pairs an answer with the error it must give. The two blank-description rows fix the order of
  // checks: with complexity -0.2 the range error wins, and only with a valid 0.2 is the empty
  // description reported. The last row uses the positional form, where a subtask is an array of
  // description, capabilities, complexity, dependencies and context keys; with three subtasks the
  // highest valid index is 2, so 3 is refused.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"subtasks":[]})", "subtasks array is empty"},
      {R"({"subtasks":{}})", "missing or invalid 'subtasks' array"},
      {R"([1])", "missing or invalid 'subtasks' array"},
      {R"({"subtasks":[{"description":"a","capabilities":[],"complexity":1.5,"dependencies":[],"required_context_keys":[]}]})",
       "subtask[0]: complexity 1.5 not in [0.0, 1.0]"},
      {R"({"subtasks":[{"description":"  ","capabilities":[],"complexity":-0.2,"dependencies":[],"required_context_keys":[]}]})",
       "subtask[0]: complexity -0.2 not in [0.0, 1.0]"},
      {R"({"subtasks":[{"description":"  ","capabilities":[],"complexity":0.2,"dependencies":[],"required_context_keys":[]}]})",
       "subtask[0]: empty description"},
      {R"({"subtasks":[{"description":"a","capabilities":[],"complexity":0,"dependencies":[]}]})",
       "subtask[0]: missing field `required_context_keys`"},
      {R"({"subtasks":[["a",[],0,[],[]],["b",[],0,[3],[]],["c",[],0,[],[]]]})",
       "subtask[1]: dependency index 3 out of bounds (max 2)"},
  };
  for (const auto& [answer, message] : cases) {
    auto r = parse_decomposition(json(answer));
    ASSERT_FALSE(r) << answer;
    // The retry count is 0 because parse_decomposition is called directly, outside the loop that
    // asks the model again.
    EXPECT_EQ(r.error().message(), "structured output parsing failed after 0 retries: " + std::string(message));
  }
  // Dependencies are checked for bounds only, so a subtask may name itself. Negative zero compares
  // equal to zero and therefore stays inside the complexity range.
  auto self = parse_decomposition(json(R"({"subtasks":[["a",[],-0.0,[0],[]]]})"));
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(self->at(0).dependencies, std::vector<std::uint64_t>{0});
}

TEST(AgentDesigner, SpawnDecisionTable) {
  const SpawnPolicyConfig defaults;
  const Subtask three = subtask("t", 0.5, {"a", "b", "c"});
  // Complexity 0.5 and three capabilities both sit exactly on the default limits and stay inline.
  // The next two lines push one value past its limit, to 0.51 or to four capabilities, and either
  // alone is enough to spawn.
  EXPECT_EQ(decide_spawn(three, 1.0, false, defaults), SpawnDecision::Inline);
  EXPECT_EQ(decide_spawn(subtask("t", 0.51, {"a", "b", "c"}), 1.0, false, defaults), SpawnDecision::Spawn);
  EXPECT_EQ(decide_spawn(subtask("t", 0.5, {"a", "b", "c", "d"}), 1.0, false, defaults), SpawnDecision::Spawn);
  // Too little budget overrides everything else: at 0.05 even high complexity with the third
  // argument set stays inline. The limit is inclusive on the other side, since exactly 0.10 spawns
  // on the next line.
  EXPECT_EQ(decide_spawn(subtask("t", 0.9), 0.05, true, defaults), SpawnDecision::Inline);
  EXPECT_EQ(decide_spawn(subtask("t", 0.9), 0.10, false, defaults), SpawnDecision::Spawn);
  // The third argument spawns by itself, even at a complexity of 0.1 and with no capabilities.
  EXPECT_EQ(decide_spawn(subtask("t", 0.1), 1.0, true, defaults), SpawnDecision::Spawn);
  // A NaN budget compares false with any limit, so it must not be able to slip past the budget
  // check; the outcome is inline.
  EXPECT_EQ(decide_spawn(subtask("t", 0.9), std::nan(""), true, defaults), SpawnDecision::Inline);
  // The third argument would normally force a spawn, so Inline here cannot come from 0.9 being
  // below 1.5. A policy holding a complexity limit outside the 0 to 1 range yields Inline as a
  // whole.
  EXPECT_EQ(decide_spawn(subtask("t", 0.9), 1.0, true, SpawnPolicyConfig{1.5, 3, 0.1}), SpawnDecision::Inline);
  // A NaN complexity does not switch off the capability rule: four capabilities still spawn.
  EXPECT_EQ(decide_spawn(subtask("t", std::nan(""), {"a", "b", "c", "d"}), 1.0, false, defaults), SpawnDecision::Spawn);
}

TEST(AgentDesigner, ReusesARegisteredAgentOrDesignsANovelOne) {
  // Three answers are queued for the novel design alone. The first two lack tool_ids and are
  // rejected, so only the third is used.
  Model m({R"({"name":"n","description":"d","capabilities":[]})", R"({"name":"n","description":"d","capabilities":[]})",
           R"({"name":"n","description":"d","capabilities":[],"tool_ids":["web"],"is_novel":false})"});
  CapabilityMatcher matcher;
  matcher.register_agent({"scribe", "writes", {"write", "edit"}});
  matcher.register_agent({"finder", "finds", {"Search"}});
  AgentDesigner designer(std::move(matcher), m.client);

  // Low complexity and no capabilities lead to Inline, and an inline design carries no spec.
  auto inline_design = run(designer.design(subtask("small", 0.2), 1.0));
  ASSERT_TRUE(inline_design);
  EXPECT_EQ(inline_design->decision, SpawnDecision::Inline);
  EXPECT_FALSE(inline_design->spec);

  // Scribe offers only one of the two wanted capabilities, write, and is still reused. The spec
  // takes its name and capabilities from the registered agent but its description from the
  // subtask, and the model is not called.
  auto reused = run(designer.design(subtask("report", 0.2, {"search", "write"}), 1.0));
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->decision, SpawnDecision::Spawn);
  EXPECT_EQ(reused->spec, (DesignedAgentSpec{"scribe", "report", {"write", "edit"}, {}, std::nullopt, false}));
  EXPECT_EQ(m.mock->call_count(), 0u);

  auto novel = run(designer.design(subtask("crawl", 0.9, {"search", "q\"x"}), 1.0));
  ASSERT_TRUE(novel) << novel.error().message();
  EXPECT_EQ(m.mock->call_count(), 3u);  // two answers without tool_ids asked for again
  // The accepted answer says is_novel is false, so this flag is set by the designer and not taken
  // from the model.
  EXPECT_TRUE(novel->spec->is_novel);
  EXPECT_EQ(novel->spec->tool_ids, std::vector<std::string>{"web"});
  // Only the first prompt is compared. Capabilities are printed as quoted strings with inner
  // quotes escaped, so the name q"x cannot break the list apart.
  EXPECT_TRUE(m.mock->prompt_history()[0].starts_with(
      "Design an agent for this task:\n\nDescription: crawl\nRequired capabilities: [\"search\", \"q\\\"x\"]\n"
      "Complexity: 0.9\n\n"))
      << m.mock->prompt_history()[0];
}

TEST(PlanComposer, BuildsNodesAndEdges) {
  // Complexity is printed with one decimal, so 0.76 shows as 0.8. The line keeps its dependency
  // list even when it is empty.
  EXPECT_EQ(composition_message({subtask("a", 0.76), subtask("b", 0.3, {}, {0})}),
            "Compose an execution plan from these subtasks:\n\n  0: a (complexity: 0.8, deps: [])\n  1: b (complexity: "
            "0.3, deps: [0])\n\nCreate edges and identify optional nodes. Use subtask indices (0-based).");
  const std::vector<Subtask> two = {subtask("a", 0.1), subtask("b", 0.1, {}, {0})};
  DesignedAgentSpec spec{"n", "d", {}, {}, std::nullopt, true};
  // The model proposes no edges, yet b depends on index 0, so an edge from node-0 to node-1 is
  // derived from the subtask. Specs are matched to subtasks by position: one spec for two subtasks
  // leaves node-1 without any.
  auto plain = build_composed_plan(json(R"({"name":"p","edges":[]})"), two, {spec});
  ASSERT_TRUE(plain);
  // Node descriptions come from the subtasks, not from the spec, whose "d" appears nowhere. The
  // attached agent spec is left out of the JSON.
  EXPECT_EQ(to_json(*plain),
            R"({"name":"p","nodes":[{"node_id":"node-0","subtask_index":0,"description":"a","optional":false},)"
            R"({"node_id":"node-1","subtask_index":1,"description":"b","optional":false}],)"
            R"("edges":[{"from":"node-0","to":"node-1","edge_type":"data_dependency"}]})");
  EXPECT_EQ(plain->nodes[0].agent_spec, spec);
  EXPECT_FALSE(plain->nodes[1].agent_spec);

  // The proposed edge already joins the pair 0 and 1, so the dependency adds no second edge and
  // the model's edge type is kept.
  auto proposed = build_composed_plan(
      json(R"({"name":"p","edges":[{"from_index":0,"to_index":1,"edge_type":"completion_dependency"}]})"), two, {});
  ASSERT_TRUE(proposed);
  ASSERT_EQ(proposed->edges.size(), 1u);
  EXPECT_EQ(proposed->edges[0].edge_type, ComposedEdgeType::CompletionDependency);
  // Direction matters when looking for an existing edge: 1 to 0 does not stand in for the
  // dependency 0 to 1, so the result holds both.
  auto both = build_composed_plan(
      json(R"({"name":"p","edges":[{"from_index":1,"to_index":0,"edge_type":"data_dependency"}]})"), two, {});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->edges.size(), 2u);

  const std::vector<Subtask> three = {subtask("a", 0), subtask("b", 0), subtask("c", 0)};
  // Only the entry 1 takes effect. The string "2", the negative number and the index 7, past the
  // three subtasks, are ignored without an error, unlike bad edge indices. An empty plan name is
  // accepted.
  auto optional = build_composed_plan(json(R"({"name":"","edges":[],"optional_nodes":[1,"2",-1,7]})"), three, {});
  ASSERT_TRUE(optional);
  EXPECT_FALSE(optional->nodes[0].optional);
  EXPECT_TRUE(optional->nodes[1].optional);
  EXPECT_FALSE(optional->nodes[2].optional);
}

TEST(PlanComposer, AnswerRefusals) {
  const std::vector<Subtask> three = {subtask("a", 0), subtask("b", 0), subtask("c", 0)};
  // Index faults are plan validation errors, while faults of shape are parsing errors. The
  // self-edge row has no edge_type, which shows that indices are checked before the type. A
  // negative or fractional index is reported as missing, as is the index of an edge that is no
  // object, and edge types are case-sensitive.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"name":"p","edges":[{"from_index":0,"to_index":3,"edge_type":"data_dependency"}]})",
       "plan validation failed: edge index out of bounds: 0 -> 3, max 2"},
      {R"({"name":"p","edges":[{"from_index":2,"to_index":2}]})", "plan validation failed: self-edge not allowed: 2 -> 2"},
      {R"({"name":"p","edges":[{"from_index":0,"to_index":1,"edge_type":"Data_Dependency"}]})",
       "structured output parsing failed after 0 retries: unknown edge_type: 'Data_Dependency'"},
      {R"({"name":"p","edges":[{"from_index":0,"to_index":1}]})",
       "structured output parsing failed after 0 retries: edge missing 'edge_type'"},
      {R"({"name":"p","edges":[{"from_index":-1,"to_index":1}]})",
       "structured output parsing failed after 0 retries: edge missing 'from_index'"},
      {R"({"name":"p","edges":[{"from_index":0,"to_index":1.5}]})",
       "structured output parsing failed after 0 retries: edge missing 'to_index'"},
      {R"({"name":"p","edges":["x"]})", "structured output parsing failed after 0 retries: edge missing 'from_index'"},
      {R"({"edges":[]})", "structured output parsing failed after 0 retries: missing 'name' string in composition output"},
      {R"({"name":"p","edges":{}})",
       "structured output parsing failed after 0 retries: missing 'edges' array in composition output"},
  };
  for (const auto& [answer, message] : cases) {
    auto r = build_composed_plan(json(answer), three, {});
    ASSERT_FALSE(r) << answer;
    EXPECT_EQ(r.error().message(), message) << answer;
  }
  Model m;
  PlanComposer composer(m.client, 2);
  // An empty subtask list is refused before the model is asked, so the mock needs no answer.
  auto none = run(composer.compose({}, {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "plan validation failed: cannot compose plan from zero subtasks");
  EXPECT_EQ(m.mock->call_count(), 0u);
}

TEST(FailureDiagnoser, MessagesAndAnswers) {
  // Absent optional parts leave no line behind, whereas an empty error text still prints its
  // "Error:" line, as the next check shows.
  EXPECT_EQ(diagnosis_message("boom", std::nullopt, std::nullopt), "Diagnose this failure:\n\nError: boom");
  EXPECT_EQ(diagnosis_message("", std::string("node-2"), std::nullopt), "Diagnose this failure:\n\nError: \nFailed node: node-2");
  // This is the positional form of a diagnosis: category, root cause, strategy, retryable,
  // context. A permanent category beside a retry strategy and a true retryable flag is passed
  // through unchanged, and a null context is accepted.
  Model m({R"(["PERMANENT","bad input","RETRY",true,null])"});
  FailureDiagnoser diagnoser(m.client, 2);
  auto d = run(diagnoser.diagnose("boom", std::string("node-0"), std::nullopt));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->category, DiagnosisCategory::Permanent);
  EXPECT_TRUE(d->retryable);
  EXPECT_TRUE(d->context.is_null());

  // Category names must match in upper case, and context must be present in the object form even
  // though it may be null. The string "yes" is not converted to a boolean.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"category":"transient","root_cause":"x","suggested_strategy":"RETRY","retryable":true,"context":{}})",
       "diagnosis: unknown variant `transient`"},
      {R"({"category":"TRANSIENT","root_cause":"x","suggested_strategy":"RETRY","retryable":true})",
       "diagnosis: missing field `context`"},
      {R"({"category":"TRANSIENT","root_cause":"x","suggested_strategy":"RETRY","retryable":"yes","context":{}})",
       "diagnosis: invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& [answer, message] : cases) {
    auto r = parse_diagnosis(json(answer));
    ASSERT_FALSE(r) << answer;
    // Compares only the start of the message, so further detail may follow the reason.
    EXPECT_TRUE(r.error().message().starts_with("structured output parsing failed after 0 retries: " + std::string(message)))
        << r.error().message();
  }
}

TEST(PlanRecomposer, MessageAndActionChecks) {
  Diagnosis d{DiagnosisCategory::Transient, "timeout", RecoveryStrategy::Retry, true, {}};
  // The message spells the category and strategy as Transient and Retry, not in the upper-case
  // form that answers use.
  EXPECT_EQ(recomposition_message("node-1", d, std::nullopt),
            "Recover from this failure:\n\nFailed node: node-1\nCategory: Transient\nRoot cause: timeout\nSuggested "
            "strategy: Retry\nRetryable: true");
  EXPECT_TRUE(recomposition_message("n", d, std::string("a -> b")).ends_with("\n\nCurrent plan topology:\na -> b"));

  // An answer that parses but holds no actions is final: it is not asked for again, hence one call
  // and a count of 0 retries.
  Model empty({R"({"strategy":"SKIP","description":"d","actions":[]})"});
  auto none = run(PlanRecomposer(empty.client, 2).recompose("node-1", d, std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "structured output parsing failed after 0 retries: recomposition produced zero actions");
  EXPECT_EQ(empty.mock->call_count(), 1u);

  const std::string restart = R"({"strategy":"RETRY","description":"d","actions":[{"type":"restart_node"}]})";
  // Two allowed retries mean three attempts, so the same bad answer is queued three times. An
  // unknown action type is a parse error and is retried, unlike the empty action list above.
  Model bad({restart, restart, restart});
  auto refused = run(PlanRecomposer(bad.client, 2).recompose("node-1", d, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "structured output parsing failed after 2 retries: attempt 3: parse error: unknown variant `restart_node`"))
      << refused.error().message();

  // The strategy and the actions are not checked against each other: ABORT with a skip action
  // passes, and the action may target node-3 although node-1 failed.
  Model ok({R"({"strategy":"ABORT","description":"d","actions":[{"type":"skip_node","node_id":"node-3","reason":"optional"}]})"});
  auto r = run(PlanRecomposer(ok.client, 2).recompose("node-1", d, std::nullopt));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->strategy, RecoveryStrategy::Abort);
  EXPECT_EQ(r->actions.size(), 1u);
}

}  // namespace
}  // namespace rudivir::morvel_agents

/*
 * Drives ConcreteAgent through a scripted mock client, so each test controls what the model says
 * and can count the calls that reach it. A run first passes the governance check and the memory
 * recall, either of which can end it before the model is asked. After that comes the model call,
 * and with an output schema set, correction calls follow until a reply fits or the retries run
 * out. Registering a tool sends run_task through the loop. The tests read results from the
 * returned value and from the mock's call count and prompt history.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/json.h"
#include "morvel/llm/client.h"
#include "morvel/llm/mock.h"
#include "morvel_agents/agent_engine/concrete.h"
#include "morvel_agents/tests/agent_fixtures.h"
#include "test_support/run.h"

namespace rudivir::morvel_agents {
namespace {

using test_support::run;
using morvel::MockLlmProvider;

// The mock is shared between the test and the client, so answers queued after construction still
// reach the agent and the counts stay readable. The config is taken by value, which lets the
// default model be filled in without touching the caller's copy.
struct Mocked {
  std::shared_ptr<MockLlmProvider> mock = std::make_shared<MockLlmProvider>();
  std::shared_ptr<ConcreteAgent> agent;
  explicit Mocked(AgentConfig config = {}) {
    if (!config.model) config.model = "mock-model";
    auto client = std::make_shared<const morvel::LlmClient>(morvel::LlmClient::with_mock(mock));
    agent = *ConcreteAgent::from_config(std::move(config), client);
  }
};

TEST(ConcreteAgentTest, StatelessRunMakesOneCall) {
  Mocked m;
  m.mock->add_response("hello");
  auto r = run(m.agent->run("hi"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->response, "hello");
  EXPECT_EQ(r->iterations, 1u);
  EXPECT_EQ(r->tool_calls_made, 0u);
  EXPECT_EQ(m.mock->call_count(), 1u);
  EXPECT_EQ(m.agent->name(), "mock-model");
  EXPECT_EQ(m.agent->description(), "Concrete Morvel agent backed by an LLM client");
  // Only one answer was queued and the first run used it up, so the mock serves its stock reply
  // here. What matters is that a second run gets a session id of its own.
  auto again = run(m.agent->run("hi"));
  EXPECT_NE(again->session_id, r->session_id);

  auto task = run(m.agent->run_task("hi"));
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->tool_names_invoked.empty());
}

TEST(ConcreteAgentTest, StructuredOutputCorrections) {
  const auto schema = *core::read_json_value(R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})");
  Mocked never;
  never.agent->set_output_schema(schema);
  auto r = run(never.agent->run("count"));
  ASSERT_FALSE(r);
  // Without a RetryConfig the agent makes one first call and up to three corrections, 1 + 3 = 4.
  // With max_retries at 0, as below, only the first call is left.
  EXPECT_EQ(never.mock->call_count(), 4u);
  EXPECT_EQ(r.error().message(),
            "serialization error: structured output extraction failed: no JSON found in LLM response. Preview: Mock response");
  const auto history = never.mock->prompt_history();
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0], "count");
  EXPECT_TRUE(history[3].starts_with("Your response did not match the required JSON schema.")) << history[3];
  // The quoted word comes from a key of the schema, so finding it shows that the correction prompt
  // carries the schema text and not just the complaint.
  EXPECT_NE(history[3].find("\"required\""), std::string::npos);

  Mocked once;
  morvel::RetryConfig no_retries;
  no_retries.max_retries = 0;
  once.agent->set_output_schema(schema, no_retries);
  EXPECT_FALSE(run(once.agent->run("count")));
  EXPECT_EQ(once.mock->call_count(), 1u);

  Mocked prose;
  prose.agent->set_output_schema(schema);
  // The object is cut out of the surrounding prose and written again in compact form, so the space
  // after the colon is gone from the response.
  prose.mock->add_response("Sure! Here it is: {\"n\": 3}  hope that helps");
  auto ok = run(prose.agent->run("count"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->response, R"({"n":3})");

  Mocked corrected;
  corrected.agent->set_output_schema(schema);
  // This reply is valid JSON but has a string where the schema wants an integer. Parsing alone
  // would accept it; the schema check is what causes the second call.
  corrected.mock->add_response(R"({"n": "three"})");
  corrected.mock->add_response(R"({"n": 3})");
  auto fixed = run(corrected.agent->run("count"));
  ASSERT_TRUE(fixed) << fixed.error().message();
  EXPECT_EQ(fixed->response, R"({"n":3})");
  EXPECT_EQ(corrected.mock->call_count(), 2u);
}

TEST(ConcreteAgentTest, GovernanceDenialNeverReachesTheClient) {
  Mocked m;
  m.agent->set_interceptor(std::make_shared<testing::DenyAll>());
  auto r = run(m.agent->run("hi"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "hook blocked execution: outbound llm_call to 'mock-model' blocked by governance: no");
  EXPECT_EQ(m.mock->call_count(), 0u);

  // Without an interceptor of its own the agent is gated by its client's.
  auto mock = std::make_shared<MockLlmProvider>();
  auto governed = morvel::LlmClient::with_mock(mock);
  auto deny = std::make_shared<testing::DenyAll>();
  // The hook must be set before the client is moved into a shared_ptr to const, because it can't
  // be assigned through that pointer afterwards.
  governed.governance = deny;
  AgentConfig config;
  config.model = "mock-model";
  auto agent = *ConcreteAgent::from_config(config, std::make_shared<const morvel::LlmClient>(std::move(governed)));
  EXPECT_EQ(run(agent->run("hi")).error().kind, morvel::AgentError::Kind::HookBlocked);
  EXPECT_EQ(mock->call_count(), 0u);
  EXPECT_FALSE(deny->asked().empty());
}

// Gives the same stored outcome or error for each query. The answer is copied out and not moved,
// so one instance can serve several recalls.
class FixedRecall final : public MemoryRecall {
 public:
  explicit FixedRecall(std::expected<RecallOutcome, RecallError> answer) : answer_(std::move(answer)) {}
  boost::asio::awaitable<std::expected<RecallOutcome, RecallError>> recall(std::string) const override { co_return answer_; }

 private:
  std::expected<RecallOutcome, RecallError> answer_;
};

TEST(ConcreteAgentTest, MemoryRecallShapesThePromptOrHoldsTheRun) {
  AgentConfig config;
  config.system_prompt = "Be brief";
  Mocked m(config);
  RecallOutcome two{true, {{"a", "b"}, {"c", "d"}}, 2};
  m.agent->set_memory_recall(std::make_shared<FixedRecall>(two));
  auto recalled = run(m.agent->recall_memory("t"));
  ASSERT_TRUE(recalled);
  // Recalled text goes in front of the configured system prompt with a blank line between, so the
  // agent's own instructions are kept.
  EXPECT_EQ(m.agent->stateless_request("t", *recalled).system_prompt, "[Recalled memory: a/b, c/d]\n\nBe brief");

  // The last number caps how many entries are written out: 1 keeps only a/b of the three, and 0
  // gives no text at all, not an empty bracket.
  EXPECT_EQ(recalled_memory_text(RecallOutcome{true, {{"a", "b"}, {"c", "d"}, {"e", "f"}}, 1}), "[Recalled memory: a/b]");
  EXPECT_FALSE(recalled_memory_text(RecallOutcome{true, {{"a", "b"}}, 0}));

  // A default-constructed error is tolerated: recall_memory still succeeds, with nothing recalled,
  // and the prompt is the plain configured one. Compare the host refusal below, which stops the
  // run.
  m.agent->set_memory_recall(std::make_shared<FixedRecall>(std::unexpected(RecallError{})));
  auto none = run(m.agent->recall_memory("t"));
  ASSERT_TRUE(none);
  EXPECT_EQ(m.agent->stateless_request("t", *none).system_prompt, "Be brief");

  RecallError denied;
  denied.kind = RecallError::Kind::Host;
  denied.host = morvel::MemoryHostRefusal::HostDeniedOperation;
  m.agent->set_memory_recall(std::make_shared<FixedRecall>(std::unexpected(denied)));
  // A host refusal becomes a configuration error before the model is called, so the run can't go
  // on without the memory it was meant to have.
  auto held = run(m.agent->run("t"));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(),
            "configuration error: memory recall refused; holding the run (required-by-default): memory host denied operation");
  EXPECT_EQ(m.mock->call_count(), 0u);
}

TEST(ConcreteAgentTest, RecallErrorTexts) {
  MemoryBackendError lifetime;
  lifetime.kind = MemoryBackendError::Kind::LifetimeUndetermined;
  lifetime.lifetime = BackingLifetimeReason::CustomSqliteVfs;
  RecallError backend;
  backend.kind = RecallError::Kind::Backend;
  backend.backend = lifetime;
  EXPECT_EQ(backend.message(), "memory backing lifetime is undetermined: CustomSqliteVfs");
  // The outer kind stays Backend, and the text follows the nested error alone. Only the fields
  // that belong to its kind appear, here the detail "disk".
  backend.backend = MemoryBackendError{MemoryBackendError::Kind::OperationFailed, {}, "disk", {}};
  EXPECT_EQ(backend.message(), "memory backend operation failed: disk");
  RecallError scope;
  scope.kind = RecallError::Kind::ScopeMismatch;
  EXPECT_EQ(scope.message(), "memory selection and materialization requests name different scopes");
}

// The last two ToolDef members stay empty because the tests only look a tool up by name; the mock
// never asks for it to be called.
std::shared_ptr<const morvel::ToolDef> named_tool(std::string name, std::string description) {
  return std::make_shared<morvel::ToolDef>(morvel::ToolDef{std::move(name), std::move(description), {}, {}});
}

TEST(ConcreteAgentTest, RegisterToolReplacesByNameAndSwitchesToTheLoop) {
  Mocked m;
  m.agent->register_tool(named_tool("search", "old"));
  // Taken before the replacement on purpose. register_tool has to publish a new registry and leave
  // the old one alone, or this pointer would show "new" as well.
  auto before = m.agent->tools();
  m.agent->register_tool(named_tool("search", "new"));
  EXPECT_EQ(m.agent->tools()->size(), 1u);
  EXPECT_EQ(m.agent->tools()->find("search")->description, "new");
  EXPECT_EQ(before->find("search")->description, "old");  // a run keeps the registry it began with

  m.mock->add_response("looped");
  auto r = run(m.agent->run_task("go"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->result.response, "looped");
  // A plain text answer with no tool request ends the loop at once, hence a single iteration.
  EXPECT_EQ(r->result.iterations, 1u);
}

TEST(ConcreteAgentTest, ModelFromTheEnvironmentWhenTheConfigIsEmpty) {
  ::setenv("RUDIVIR_CONCRETE_TEST_MODEL", "env-model", 1);
  AgentConfig config;
  config.model = "";
  config.model_env_var = "RUDIVIR_CONCRETE_TEST_MODEL";
  // The variable is read while the agent is built, since model() still returns its value after the
  // unset. The unset comes before the first assertion, so a failing ASSERT can't leave the
  // variable behind for later tests. A null client is accepted at this stage.
  auto agent = ConcreteAgent::from_config(config, nullptr);
  ::unsetenv("RUDIVIR_CONCRETE_TEST_MODEL");
  ASSERT_TRUE(agent);
  EXPECT_EQ((*agent)->model(), "env-model");
}

}  // namespace
}  // namespace rudivir::morvel_agents

/*
 * Tests how an agent spec becomes a running agent: where its model name comes from, which tools it
 * receives, that built agents share the builder's client, and that a builder with governance
 * refuses a spec it cannot derive an interceptor for. The helpers supply a fixed spec, a registry
 * of two tools and a mock client, so each test varies only the metadata or tool ids. The model
 * tests change process environment variables, which the builder reads during build.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "morvel_agents/agent_engine/concrete.h"
#include "test_support/run.h"

namespace rudivir::morvel_agents {
namespace {

using namespace morvel;  // NOLINT

using test_support::run;

// Sets a variable for the current scope, or removes it when the value is null. The destructor
// unsets it and does not bring back an earlier value. The name is kept as a pointer, so it must
// outlive the object; the tests pass literals.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// The id and name are fixed because the expected error messages quote them.
AgentSpec spec(std::map<std::string, core::Value, std::less<>> metadata = {}, std::vector<std::string> tools = {}) {
  AgentSpec s;
  s.spec_id = "spec-7";
  s.name = "researcher";
  s.description = "finds things";
  s.tool_ids = std::move(tools);
  for (const auto& [key, value] : metadata) s.metadata.emplace(key, core::JsonText::of(value));
  return s;
}

std::shared_ptr<const ToolDef> tool(std::string name) {
  return std::make_shared<ToolDef>(ToolDef{std::move(name), "d", {}, {}});
}

// The mock has no scripted responses, yet its chat calls still succeed, which the client-sharing
// test relies on.
LlmAgentBuilder builder() {
  LlmAgentBuilder b;
  b.client = std::make_shared<LlmClient>(LlmClient::mock_with_responses({}));
  auto registry = std::make_shared<ToolRegistry>();
  registry->insert(tool("search"));
  registry->insert(tool("calc"));
  b.tools = registry;
  return b;
}

TEST(LlmAgentBuilderTest, ModelComesFromMetadataOrTheNamedVariable) {
  // Removed so that a value from the surrounding environment cannot satisfy the cases that must
  // fail.
  EnvVar default_model("DEFAULT_LLM_MODEL", nullptr);
  EnvVar other("OTHER_MODEL_VAR", "from-other");
  auto b = builder();
  struct Case {
    std::map<std::string, core::Value, std::less<>> metadata;
    std::optional<std::string> model;  // nothing: the build fails
  };
  // A non-empty string under model wins, then the variable named by model_env_var, then
  // DEFAULT_LLM_MODEL. An empty or non-string model counts as absent, so the fourth case falls
  // back to from-other.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"model_env_var", core::Value("OTHER_MODEL_VAR")}}, "from-other"},
      {{{"model_env_var", core::Value("OTHER_MODEL_VAR")}, {"model", core::Value("gpt-4o")}}, "gpt-4o"},
      {{{"model_env_var", core::Value("OTHER_MODEL_VAR")}, {"model", core::Value("")}}, "from-other"},
      {{{"model", core::Value(std::int64_t{4})}}, std::nullopt},  // not a string: absent
      {{{"model_env_var", core::Value(std::int64_t{1})}, {"model", core::Value("m")}}, "m"},
  };
  for (const auto& c : cases) {
    auto built = b.build(spec(c.metadata));
    if (!c.model) {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().message(),
                "failed to create agent 'researcher' from spec 'spec-7': configuration error: "
                "model not configured: set DEFAULT_LLM_MODEL in .env or provide config.model");
      continue;
    }
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ((*built)->agent->model(), *c.model);
    EXPECT_EQ((*built)->name, "researcher");
    EXPECT_EQ((*built)->description, "finds things");
  }
  auto prompted = b.build(spec({{"model", core::Value("m")}, {"system_prompt", core::Value("Be brief.")}}));
  EXPECT_EQ((*prompted)->agent->config().system_prompt, "Be brief.");
  // The spec sets no iteration limit, so 10 is the default.
  EXPECT_EQ((*prompted)->agent->config().max_iterations, 10u);
}

TEST(LlmAgentBuilderTest, ToolsAreNarrowedAndTheClientIsShared) {
  auto b = builder();
  std::map<std::string, core::Value, std::less<>> model{{"model", core::Value("m")}};
  // A tool id the registry does not know is dropped without failing the build, leaving only
  // search.
  auto narrowed = *b.build(spec(model, {"search", "unknown"}));
  auto tools = narrowed->agent->tools();
  EXPECT_EQ(tools->size(), 1u);
  EXPECT_TRUE(tools->find("search"));
  // A spec that names no tools gets none, not the whole registry.
  EXPECT_TRUE(b.build(spec(model))->get()->agent->tools()->empty());

  auto other = *b.build(spec(model));
  EXPECT_EQ(narrowed->agent->client(), b.client);
  EXPECT_EQ(other->agent->client(), b.client);
  ChatRequest request;
  request.model = "m";
  ASSERT_TRUE(run(narrowed->agent->client()->chat(request)));
  ASSERT_TRUE(run(other->agent->client()->chat(request)));
  // One call through each agent adds up to two on the builder's own mock, so neither agent works
  // on a copy of the client.
  EXPECT_EQ(b.client->mock->call_count(), 2u);
}

class AllowAll final : public OutboundEffectInterceptor {
 public:
  std::expected<OutboundVerdict, MorvelError> check(const OutboundEffect&) const override {
    return OutboundVerdict::allowed();
  }
  std::string_view name() const noexcept override { return "allow_all"; }
};

// Derives an interceptor only for specs that carry a role address.
class RoleGovernance final : public SpecGovernance {
 public:
  std::expected<std::shared_ptr<const OutboundEffectInterceptor>, MorvelError> derive_outbound_interceptor(
      const AgentSpec& spec) const override {
    // This error becomes the tail of the builder's message in the refusal test.
    if (!spec.metadata.contains("role_address")) {
      return std::unexpected(MorvelError{MorvelError::Kind::Configuration, "no role_address"});
    }
    return std::make_shared<AllowAll>();
  }
};

TEST(LlmAgentBuilderTest, GovernedBuilderRefusesWhatItCannotGovern) {
  auto b = builder();
  b.governance = std::make_shared<RoleGovernance>();
  // The model is given, so the missing role address is the only thing that can stop this build.
  auto refused = b.build(spec({{"model", core::Value("m")}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "outbound-governance interceptor could not be derived for spec 'spec-7' (agent "
            "'researcher'); refusing to build an UNGOVERNED agent under a governed builder: configuration error: no "
            "role_address");
  auto first = *b.build(spec({{"model", core::Value("m")}, {"role_address", core::Value("D1-R1")}}));
  auto second = *b.build(spec({{"model", core::Value("m")}, {"role_address", core::Value("D1-R1")}}));
  ASSERT_TRUE(first->agent->interceptor());
  EXPECT_NE(first->agent->interceptor(), second->agent->interceptor());  // derived per build
  // The same spec builds without governance and simply carries no interceptor.
  EXPECT_FALSE(builder().build(spec({{"model", core::Value("m")}})).value()->agent->interceptor());
}

TEST(AgentConfigTest, AgentModelResolution) {
  AgentConfig config;
  config.model_env_var = "RUDIVIR_MANIFEST_TEST_MODEL";
  ::unsetenv("RUDIVIR_MANIFEST_TEST_MODEL");
  EXPECT_EQ(resolve_agent_model(config).error().message(),
            "configuration error: model not configured: set RUDIVIR_MANIFEST_TEST_MODEL in .env or provide config.model");
  ::setenv("RUDIVIR_MANIFEST_TEST_MODEL", "", 1);
  // A variable that is set but empty counts as configured and yields an empty model; only an unset
  // one is an error.
  EXPECT_EQ(*resolve_agent_model(config), "");
  config.model = "gpt";
  // An explicit model takes precedence even while the variable is still set.
  EXPECT_EQ(*resolve_agent_model(config), "gpt");
  ::unsetenv("RUDIVIR_MANIFEST_TEST_MODEL");
}

}  // namespace
}  // namespace rudivir::morvel_agents

/*
 * Builds deployments from a URI, from a selector name and from the whole environment, then checks
 * how client errors turn into agent errors and what they say. The environment tests change the
 * variables of the real process, so they hold an `EnvScope` and must not run beside other threads
 * that read or write the environment. Inside a test the variables pile up: later steps count on
 * what earlier ones set or removed, so reordering them changes the results. Built deployments and
 * errors are reduced to one line of text for comparison.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/log.h"
#include "morvel/llm/client.h"
#include "morvel/llm/from_env.h"

namespace rudivir::morvel {
namespace {

// Clears every variable the selections read, before and after the test.
class EnvScope {
 public:
  // Clearing first keeps values inherited from the developer's shell or the build machine out of
  // the results.
  EnvScope() { clear(); }
  // Runs on an early return from a failed `ASSERT` too, so a broken test does not pass its
  // variables on. Values that existed before the test are removed, not restored.
  ~EnvScope() { clear(); }
  // The final 1 makes `setenv` overwrite. The selector walks need this when they replace a refused
  // value, such as `us-west-1`, with a good one.
  void set(const char* name, const char* value) { ::setenv(name, value, 1); }
  void unset(const char* name) { ::unsetenv(name); }

 private:
  static void clear() {
    // A variable that a selection starts to read has to be added here, or its value can carry over
    // from one test to the next. `LLM_KEY` and `OTHER` are in the list because the URI tests name
    // them as key variables.
    for (const char* name :
         {"RUDIVIR_LLM_DEPLOYMENT", "LLM_PROVIDER", "RUDIVIR_LLM_PROVIDER", "GROQ_API_KEY", "LLM_KEY", "OTHER",
          "AWS_BEARER_TOKEN_BEDROCK", "AWS_REGION", "BEDROCK_MODEL_ID", "AZURE_OPENAI_API_KEY", "AZURE_OPENAI_RESOURCE",
          "AZURE_OPENAI_DEPLOYMENT", "AZURE_CLIENT_ID", "AZURE_TENANT_ID", "AZURE_FEDERATED_TOKEN_FILE",
          "AZURE_USE_MANAGED_IDENTITY", "GOOGLE_APPLICATION_CREDENTIALS", "GOOGLE_CLOUD_PROJECT", "GCP_PROJECT",
          "VERTEX_LOCATION", "GCP_REGION", "VERTEX_ENDPOINT_ID", "VERTEX_ANTHROPIC_MODEL", "VERTEX_MODEL_ID",
          "VERTEX_MAAS_MODEL", "VERTEX_ENDPOINT_MODEL", "RUDIVIR_BASE_URL_OVERRIDES", "OPENAI_API_KEY",
          "ANTHROPIC_API_KEY", "GOOGLE_API_KEY", "GEMINI_API_KEY", "MISTRAL_API_KEY", "COHERE_API_KEY",
          "OLLAMA_API_KEY", "HUGGINGFACE_API_KEY", "PERPLEXITY_API_KEY", "DEEPSEEK_API_KEY",
          "DOCKER_MODEL_RUNNER_KEY"}) {
      ::unsetenv(name);
    }
  }
};

// "preset/strategy/default model" or the error text.
template <typename E>
std::string outcome(const std::expected<LlmDeployment, E>& built) {
  // `E` is a template parameter so that one helper serves results with different error types; all
  // it needs from them is `message()`.
  if (!built) return built.error().message();
  // A dash stands for a missing default model. The model comes last and may contain slashes
  // itself: `vertex_endpoint/gcp_metadata/my/model` means the model `my/model`.
  return built->preset + "/" + std::string(built->auth->name()) + "/" + built->default_model.value_or("-");
}

// Uses two tables around one change of the environment: the first runs while the Groq and Bedrock
// keys are missing, the second after they are set.
TEST(DeploymentUriTest, SchemesGrammarAndVariables) {
  EnvScope env;
  // These three are set up front so that the compatible and Azure rows can succeed. `GROQ_API_KEY`
  // and `AWS_BEARER_TOKEN_BEDROCK` are left out on purpose, because rows below expect the
  // missing-variable error for them.
  env.set("LLM_KEY", "sk-compat");
  env.set("OTHER", "sk-other");
  env.set("AZURE_OPENAI_API_KEY", "az-key");
  struct Case {
    std::string_view uri;
    std::string_view result;
  };
  // Schemes are case-sensitive and need the `://`, so a bare `groq` is refused. The hyphenated
  // `vertex-anthropic` scheme is reported as `vertex_claude`. The model is whatever follows the
  // fixed fragments, slashes included, and an empty fragment is a grammar error. In the long query
  // row the unrelated parameter and the `api_key_env` without a value are skipped. The Vertex rows
  // get `gcp_metadata` with no credentials file set.
  const Case before_keys[] = {
      {"groq", "unsupported deployment scheme: groq"},
      {"GROQ://x", "unsupported deployment scheme: GROQ"},
      {"://x", "unsupported deployment scheme: <non-canonical:84222325>"},
      {"sk-proj-AbCdEf0123456789", "unsupported deployment scheme: <non-canonical:"},
      {"https://api.example.com/v1", "unsupported deployment scheme: https"},
      {"groq://", "deployment URI grammar violation for scheme 'groq': expected `{model}`"},
      {"groq://llama-model", "required environment variable 'GROQ_API_KEY' is not set or empty"},
      {"openai_compatible://", "deployment URI grammar violation for scheme 'openai_compatible': expected "
                               "`{host}/{path}?api_key_env={env}`"},
      {"openai_compatible://https://x/v1", "deployment URI grammar violation for scheme 'openai_compatible': "
                                           "host/path fragment must not contain `://`"},
      {"openai_compatible://203.0.113.10/v1",
       "deployment URI grammar violation for scheme 'openai_compatible': `api_key_env` query parameter is required"},
      {"openai_compatible://203.0.113.10/v1?",
       "deployment URI grammar violation for scheme 'openai_compatible': query must include `api_key_env=<NAME>`"},
      {"openai_compatible://10.0.0.5/v1?api_key_env=LLM_KEY",
       "openai_compatible host rejected by url_safety: URL points to private network"},
      {"openai_compatible://metadata.google.internal/v1?api_key_env=LLM_KEY",
       "openai_compatible host rejected by url_safety: URL points to cloud metadata endpoint"},
      {"openai_compatible://203.0.113.10/v1?api_key_env=llm_key",
       "api_key_env value failed regex ^[A-Z][A-Z0-9_]*$ (fingerprint 06e7f7cc)"},
      {"openai_compatible://203.0.113.10/v1?api_key_env=UNSET_KEY",
       "api_key_env target env var is not set or empty (fingerprint "},
      {"openai_compatible://203.0.113.10/v1?x=1&api_key_env&api_key_env=LLM_KEY&api_key_env=OTHER",
       "openai_compatible/api_key_bearer/-"},
      {"azure_openai://myresource", "deployment URI grammar violation for scheme 'azure_openai': expected "
                                    "`{resource}/{deployment}`"},
      {"azure_openai://myresource/", "deployment URI grammar violation for scheme 'azure_openai': resource or "
                                     "deployment fragment is empty"},
      {"azure_openai://myresource/chat-prod", "azure_openai/azure_entra/-"},
      {"azure_openai://ab/chat-prod", "auth strategy 'azure_openai' rejected by upstream (fingerprint: b545986a)"},
      {"vertex_gemini://my-project/us-central1", "deployment URI grammar violation for scheme 'vertex_gemini': "
                                                 "expected `{project}/{region}/{model}`"},
      {"vertex-anthropic://my-project//m", "deployment URI grammar violation for scheme 'vertex_claude': expected "
                                           "`{project}/{region}/{model}`"},
      {"vertex_gemini://my-project/us-central1/publishers/x/models/y", "vertex_gemini/gcp_metadata/publishers/x/models/y"},
      {"vertex-anthropic://my-project/eu/claude-x", "vertex_claude/gcp_metadata/claude-x"},
      {"vertex_llama://my-project/us-central1/meta/llama-maas", "vertex_llama/gcp_metadata/meta/llama-maas"},
      {"vertex_gemini://My_Project/us-central1/g", "auth strategy 'gcp_oauth' rejected by upstream (fingerprint: "
                                                  "98a83ec9)"},
      {"vertex_endpoint://my-project/us-central1/1234567890",
       "deployment URI grammar violation for scheme 'vertex_endpoint': expected "
       "`{project}/{region}/{endpoint_id}/{model}`"},
      {"vertex_endpoint://my-project/us-central1/1234567890/my/model", "vertex_endpoint/gcp_metadata/my/model"},
      {"bedrock_llama:///llama-model",
       "deployment URI grammar violation for scheme 'bedrock_llama': region fragment is empty"},
      {"bedrock_llama://us-east-1", "deployment URI grammar violation for scheme 'bedrock_llama': expected "
                                    "`{region}/{model}`"},
      {"bedrock_llama://us-east-1/", "deployment URI grammar violation for scheme 'bedrock_llama': model fragment is "
                                     "empty"},
      {"bedrock_claude://us-east-1/claude-model",
       "required environment variable 'AWS_BEARER_TOKEN_BEDROCK' is not set or empty"},
  };
  for (const auto& c : before_keys) {
    std::string got = outcome(deployment_from_uri(c.uri));
    // Prefix comparison, so rows may leave out a trailing fingerprint.
    EXPECT_TRUE(got.starts_with(c.result)) << c.uri << ": " << got;
    // A URI can hold a key pasted by mistake or a variable name chosen by the caller, and neither
    // may show up in the message. `GROQ_API_KEY` can be named in an error because it is fixed by
    // the scheme and not taken from the input.
    EXPECT_FALSE(got.contains("LLM_KEY") || got.contains("UNSET_KEY") || got.contains("sk-proj")) << got;
  }
  // `api_key_env` appears twice here, and both variables are set, so the credential read below
  // shows which one won.
  auto compat = deployment_from_uri("openai_compatible://203.0.113.10/v1?api_key_env=OTHER&api_key_env=LLM_KEY");
  ASSERT_TRUE(compat);
  EXPECT_EQ(compat->endpoint, "https://203.0.113.10/v1");
  // The value of `OTHER`, so the first occurrence counts and later duplicates are ignored.
  EXPECT_EQ(compat->auth->static_credential(), "sk-other");

  env.set("GROQ_API_KEY", "gk");
  env.set("AWS_BEARER_TOKEN_BEDROCK", "bt");
  // The Groq URI is the same one that failed in the first table, so the key is the sole
  // difference. The Bedrock URI splits at the first slash after the region, which leaves
  // `claude/model` whole as the model.
  const Case after_keys[] = {
      {"groq://llama-model", "groq/api_key_bearer/llama-model"},
      {"bedrock_claude://us-east-1/claude/model", "bedrock_claude/aws_bearer_token/claude/model"},
      {"bedrock_cohere://US-EAST-1/command-r", "region not in allowlist: US-EAST-1"},
  };
  // These results are complete strings, so equality replaces the prefix match used above.
  for (const auto& c : after_keys) EXPECT_EQ(outcome(deployment_from_uri(c.uri)), c.result) << c.uri;
  auto bedrock = deployment_from_uri("bedrock_mistral://eu-west-3/mistral-large");
  ASSERT_TRUE(bedrock);
  EXPECT_EQ(bedrock->region, "eu-west-3");
  EXPECT_EQ(bedrock->wire, WireProtocol::MistralChat);

  // Removes a variable that worked earlier in the test. The refusal gives a fingerprint and leaves
  // the variable's name out.
  env.unset("LLM_KEY");
  EXPECT_EQ(outcome(deployment_from_uri("openai_compatible://203.0.113.10/v1?api_key_env=LLM_KEY")),
            "api_key_env target env var is not set or empty (fingerprint 9c00b7cc)");
  // With the API key gone and the other Azure variables cleared by `EnvScope`, no credential
  // source remains, so the build fails instead of producing a deployment without one.
  env.unset("AZURE_OPENAI_API_KEY");
  EXPECT_EQ(outcome(deployment_from_uri("azure_openai://myresource/chat")),
            "auth strategy 'azure_entra' has no credential configured");
  // A single capital letter is enough and 301 characters still pass, so no length limit applies in
  // this range. A leading digit and non-ASCII letters are refused.
  EXPECT_EQ(check_env_var_name("A").has_value(), true);
  EXPECT_EQ(check_env_var_name("A" + std::string(300, '_')).has_value(), true);
  EXPECT_EQ(check_env_var_name("1A").has_value(), false);
  EXPECT_EQ(check_env_var_name("K\xc3\x89Y").has_value(), false);
  EXPECT_EQ(check_env_var_name("LLM_KEY").has_value(), true);
  EXPECT_EQ(check_env_var_name("").error().message(),
            "api_key_env value failed regex ^[A-Z][A-Z0-9_]*$ (fingerprint 84222325)");
}

// Each walk sets one variable at a time and expects the error to move on to the next missing one.
// This pins the order of the reads, and that values are validated after the required ones have
// been collected.
TEST(DeploymentSelectorTest, CloudRowsReadTheirVariablesInOrder) {
  EnvScope env;
  struct Step {
    // A step with `nullptr` tries the selection with the environment as earlier steps left it.
    const char* set_name;  // set before the attempt (nullptr: nothing)
    const char* set_value;
    std::string_view result;
  };
  // `env` is captured by reference and nothing is undone between steps or walks, so each attempt
  // sees what was set before it.
  auto walk = [&](std::string_view name, std::initializer_list<Step> steps) {
    for (const auto& step : steps) {
      if (step.set_name != nullptr) env.set(step.set_name, step.set_value);
      std::string got = outcome(deployment_from_selector(name));
      EXPECT_TRUE(got.starts_with(step.result)) << name << ": " << got;
    }
  };
  // `us-west-1` is set early but is reported after the token and model are also present: missing
  // variables come first, the allowlist check last. Switching to `us-east-2` then completes the
  // build.
  walk("bedrock_claude", {{nullptr, nullptr, "required environment variable 'AWS_REGION' is not set or empty"},
                          {"AWS_REGION", "us-west-1",
                           "required environment variable 'AWS_BEARER_TOKEN_BEDROCK' is not set or empty"},
                          {"AWS_BEARER_TOKEN_BEDROCK", "bt",
                           "required environment variable 'BEDROCK_MODEL_ID' is not set or empty"},
                          {"BEDROCK_MODEL_ID", "claude-sonnet-4-6", "region not in allowlist: us-west-1"},
                          {"AWS_REGION", "us-east-2", "bedrock_claude/aws_bearer_token/claude-sonnet-4-6"}});
  // Succeeds without setting anything, because this preset reads the same three variables the walk
  // above left behind.
  walk("bedrock_titan", {{nullptr, nullptr, "bedrock_titan/aws_bearer_token/claude-sonnet-4-6"}});
  // The resource `ab` is too short, yet the missing deployment and the missing credential are
  // reported before it. The name check runs once all three are there.
  walk("azure_openai",
       {{nullptr, nullptr, "required environment variable 'AZURE_OPENAI_RESOURCE' is not set or empty"},
        {"AZURE_OPENAI_RESOURCE", "ab", "required environment variable 'AZURE_OPENAI_DEPLOYMENT' is not set or empty"},
        {"AZURE_OPENAI_DEPLOYMENT", "chat", "auth strategy 'azure_entra' has no credential configured"},
        {"AZURE_OPENAI_API_KEY", "az", "auth strategy 'azure_openai' rejected by upstream (fingerprint: b545986a)"},
        {"AZURE_OPENAI_RESOURCE", "myresource", "azure_openai/azure_entra/-"}});
  // `GCP_PROJECT` and `GCP_REGION` stand in when `GOOGLE_CLOUD_PROJECT` and `VERTEX_LOCATION` are
  // unset, although the errors name the latter two. The model is optional, and
  // `VERTEX_ANTHROPIC_MODEL` wins over `VERTEX_MODEL_ID`. The last step shows that a bad
  // `GOOGLE_CLOUD_PROJECT` is an error and does not fall back to the valid `GCP_PROJECT`.
  walk("vertex-anthropic",
       {{nullptr, nullptr, "required environment variable 'GOOGLE_CLOUD_PROJECT' is not set or empty"},
        {"GCP_PROJECT", "my-project", "required environment variable 'VERTEX_LOCATION' is not set or empty"},
        {"GCP_REGION", "us-east5", "vertex_claude/gcp_metadata/-"},
        {"VERTEX_MODEL_ID", "claude-generic", "vertex_claude/gcp_metadata/claude-generic"},
        {"VERTEX_ANTHROPIC_MODEL", "claude-x", "vertex_claude/gcp_metadata/claude-x"},
        {"GOOGLE_CLOUD_PROJECT", "Bad_Project", "auth strategy 'gcp_oauth' rejected by upstream (fingerprint: "}});
  // The previous walk ended with an invalid project, which would make the Vertex walks below fail
  // before they reach the model variables.
  env.set("GOOGLE_CLOUD_PROJECT", "my-project");
  // Expects `claude-x` and not `claude-generic`, so this preset also takes
  // `VERTEX_ANTHROPIC_MODEL` ahead of `VERTEX_MODEL_ID`.
  walk("vertex_gemini", {{nullptr, nullptr, "vertex_gemini/gcp_metadata/claude-x"}});
  // Here `VERTEX_ANTHROPIC_MODEL` is still set but has no effect: the generic `VERTEX_MODEL_ID` is
  // used until `VERTEX_MAAS_MODEL` replaces it.
  walk("vertex_mistral", {{nullptr, nullptr, "vertex_mistral/gcp_metadata/claude-generic"},
                          {"VERTEX_MAAS_MODEL", "mistralai/m", "vertex_mistral/gcp_metadata/mistralai/m"}});
  // Unlike the model, the endpoint id is required, and it must be numeric: `12x` is refused and
  // `42` accepted. The endpoint's own model variable takes precedence over the generic one.
  walk("vertex_endpoint",
       {{nullptr, nullptr, "required environment variable 'VERTEX_ENDPOINT_ID' is not set or empty"},
        {"VERTEX_ENDPOINT_ID", "12x", "auth strategy 'gcp_oauth' rejected by upstream (fingerprint: "},
        {"VERTEX_ENDPOINT_ID", "42", "vertex_endpoint/gcp_metadata/claude-generic"},
        {"VERTEX_ENDPOINT_MODEL", "tuned", "vertex_endpoint/gcp_metadata/tuned"}});
  // The same selection succeeded above through `gcp_metadata`. Once a credentials file is named it
  // must be usable, so the builder may not quietly return to that source. This comes after the
  // Vertex walks because the variable stays set.
  env.set("GOOGLE_APPLICATION_CREDENTIALS", "/nonexistent/credentials.json");
  std::string unreadable = outcome(deployment_from_selector("vertex_gemini"));
  // The file path comes from the environment and must not be copied into the error.
  EXPECT_FALSE(unreadable.contains("nonexistent")) << unreadable;
  EXPECT_FALSE(unreadable.starts_with("vertex_gemini/")) << unreadable;  // fails closed

  // Refused for its capital letter. The quoted pattern has no hyphen, yet `vertex-anthropic` is
  // accepted above, so a change to the name rule must keep that spelling working.
  EXPECT_EQ(outcome(deployment_from_selector("Groq")),
            "preset name failed regex ^[a-z][a-z0-9_]{0,31}$ (fingerprint 45461948)");
}

// Goes through the sources from strongest to weakest: the deployment URI, then the provider name,
// then plain keys together with Bedrock. The environment is changed step by step between the
// calls.
TEST(DeploymentFromEnvTest, PrecedenceModesAndBedrockBearer) {
  EnvScope env;
  core::ScopedLogCapture capture;
  // The key and the provider name would be enough for a Groq deployment, so the error below can
  // come from the URI variable alone.
  env.set("GROQ_API_KEY", "gk");
  env.set("LLM_PROVIDER", "groq");
  env.set("RUDIVIR_LLM_DEPLOYMENT", "groq");  // invalid URI: decides alone
  EXPECT_EQ(LlmClient::from_env().error().message(), "from_env error: unsupported deployment scheme: groq");

  // `LLM_PROVIDER` is still set, so this step also shows that a valid URI takes precedence over
  // it.
  env.set("RUDIVIR_LLM_DEPLOYMENT", "groq://llama-uri");
  env.set("OPENAI_API_KEY", "sk-o");  // same wire: warned about, kept as a key
  auto client = LlmClient::from_env();
  ASSERT_TRUE(client) << client.error().message();
  // The OpenAI key adds no second deployment when a URI is configured; it is kept in `api_keys`,
  // as checked below.
  ASSERT_EQ(client->deployments.size(), 1u);
  EXPECT_EQ(client->deployments[0].default_model, "llama-uri");
  EXPECT_FALSE(client->provider_override);  // a URI deployment registers no provider road
  EXPECT_TRUE(client->base_urls.empty());
  EXPECT_EQ(client->api_keys.at(LlmProvider::OpenAi), "sk-o");
  auto configured = capture.sink().events_named("llm_client.from_env.configured");
  // The earlier attempt with the invalid URI must not have logged this event, so the count is one
  // and not two.
  ASSERT_EQ(configured.size(), 1u);
  EXPECT_EQ(configured[0].field("mode"), "uri");
  EXPECT_EQ(configured[0].field("deployment_preset"), "groq");
  auto legacy = capture.sink().events_named("llm_client.migration.legacy_and_deployment_both_configured");
  ASSERT_EQ(legacy.size(), 1u);
  // Groq and OpenAI share the `openai_chat` wire, and that overlap is what sets off the warning.
  EXPECT_EQ(legacy[0].field("wire_protocol"), "openai_chat");

  // With the URI and the provider name removed, the client is assembled from the keys that remain.
  // `GROQ_API_KEY` is still set but yields no deployment by itself.
  env.unset("RUDIVIR_LLM_DEPLOYMENT");
  env.unset("LLM_PROVIDER");
  env.set("AWS_BEARER_TOKEN_BEDROCK", "bt");
  env.set("AWS_REGION", "us-west-2");
  env.set("BEDROCK_MODEL_ID", "claude-sonnet-4-6");
  auto bedrock = LlmClient::from_env();
  ASSERT_TRUE(bedrock) << bedrock.error().message();
  // The order matters as well as the count: the deployment from the OpenAI key comes first and the
  // Bedrock one after it.
  ASSERT_EQ(bedrock->deployments.size(), 2u);
  EXPECT_EQ(bedrock->deployments[0].preset, "openai");
  EXPECT_EQ(bedrock->deployments[1].preset, "bedrock_claude");
  EXPECT_EQ(bedrock->deployments[1].default_model, "claude-sonnet-4-6");
  EXPECT_EQ(bedrock->deployments[1].auth->name(), "aws_bearer_token");

  // With a configured deployment the Bedrock variables are not read.
  env.set("LLM_PROVIDER", "groq");
  // The selector tests show that an empty region is reported as missing, so a successful build
  // here indicates that the Bedrock variables were left alone.
  env.set("AWS_REGION", "");
  auto selected = LlmClient::from_env();
  ASSERT_TRUE(selected) << selected.error().message();
  // `OPENAI_API_KEY` and the Bedrock token are both still set, but the named provider replaces the
  // deployments they produced in the previous step.
  EXPECT_EQ(selected->deployments.size(), 1u);
  // Choosing Groq by provider name sets the override to the OpenAI road, whereas the URI form
  // above left it empty.
  EXPECT_EQ(selected->provider_override, LlmProvider::OpenAi);
}

TEST(AgentErrorTest, MessagesOfTheKinds) {
  using E = MorvelError;
  struct Row {
    MorvelError error;
    std::string_view message;
  };
  // Rows use a factory where one exists and otherwise fill the members directly, where the fourth
  // is the number printed for `MaxIterations`. A missing retry delay drops its whole clause from
  // the text. The units differ: rate limits count in seconds, the loop timeout and the circuit
  // breaker in milliseconds.
  const Row rows[] = {
      {E::llm_api("OpenAI", 429, "slow down"), "LLM API error from OpenAI: 429 slow down"},
      {E{E::Kind::ProviderDetection, "xyz"}, "LLM provider detection failed for model 'xyz': unknown prefix"},
      {E{E::Kind::ApiKeyNotSet, "Anthropic"}, "API key not set: Anthropic"},
      {E::configuration("bad"), "configuration error: bad"},
      {E{E::Kind::ToolNotFound, "search"}, "tool not found: search"},
      {E{E::Kind::ToolExecution, "boom"}, "tool execution error: boom"},
      {E{E::Kind::MaxIterations, {}, {}, 25}, "max iterations reached: 25"},
      {E::serialization("eof"), "serialization error: eof"},
      {E::memory("full"), "memory error: full"},
      {E{E::Kind::SignatureMismatch, "sig"}, "signature mismatch: sig"},
      {E{E::Kind::Stream, "cut"}, "stream error: cut"},
      {E::network("reset"), "network error: reset"},
      {E::rate_limited("openai", std::nullopt), "rate limited by openai"},
      {E::rate_limited("openai", 30), "rate limited by openai (retry after 30s)"},
      {E::taod_timeout(1500, 1000), "TAOD loop timed out after 1500ms (limit: 1000ms)"},
      {E::circuit_breaker_tripped("planner", std::nullopt), "circuit breaker tripped for agent 'planner'"},
      {E::circuit_breaker_tripped("planner", 1500), "circuit breaker tripped for agent 'planner', retry after 1500ms"},
      {E{E::Kind::HookBlocked, "denied"}, "hook blocked execution: denied"},
      {E::other("plain"), "plain"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.message(), row.message);
  // The text is compared whole because it tells the user which of two timeouts to raise. A whole
  // number of seconds prints without decimals, so 30.0 becomes `30s`, while the 1.5 below keeps
  // its fraction.
  EXPECT_EQ(E::llm_timeout(3, 30.0, "connect").message(),
            "LLM request timed out after 3 attempt(s), each capped at the client-side per-request timeout of 30s. "
            "This is a LOCAL deadline, NOT a network failure: raise it with LlmClient(timeout_secs=...) / "
            "LlmClient::with_timeout(..). Note this is SEPARATE from the TAOD loop timeout (TaodConfig.timeout_secs), "
            "which does not bound a single HTTP request. Last transport error: connect");
  EXPECT_EQ(LlmClientError::timeout(2, 1.5, "read").message(),
            "request timed out after 2 attempt(s); each attempt was capped at this client's per-request timeout of "
            "1.5s. This is a LOCAL deadline enforced by the Rudivir LLM client, NOT a network failure: raise it with "
            "LlmClient(timeout_secs=...) in Python or LlmClient::with_timeout(..) in C++, and set max_retries to bound "
            "the attempts. Last transport error: read");
  LlmClient client;
  // Both timeout messages send the user to `with_timeout`, so this confirms that the call really
  // changes the `timeout` setting.
  EXPECT_EQ(client.with_timeout(std::chrono::seconds(5)).timeout, std::chrono::seconds(5));
}

// Converting a client error must pick the right agent kind and add that kind's prefix once,
// without stacking it on the client's own wording.
TEST(AgentErrorTest, ClientErrorsConvertOnce) {
  using K = LlmClientError::Kind;
  using A = MorvelError::Kind;
  // These two errors are built apart because the rows need their rendered text: the client error
  // stores the message as a string and not the original object.
  PathSpliceError splice{PathSpliceError::Kind::Charset, 9, "deadbeef"};
  FromEnvError from_env{FromEnvError::Kind::MissingEnv, "GROQ_API_KEY", {}, std::nullopt};
  struct Row {
    LlmClientError error;
    A kind;
    std::string_view message;
  };
  // The first two rows check that URLs are trimmed: user information becomes `***`, and everything
  // from the `?` up to the next space is dropped, including the colon attached to it, so `reset`
  // follows the path directly. Failed and exhausted requests become `Network`, many setup problems
  // share `Configuration`, and `Governance` becomes `Other`, which adds no prefix. The rejected
  // key is described by its length.
  const Row rows[] = {
      {LlmClientError::make(K::Http, "connect to https://user:pw@h.example/x failed"), A::Network,
       "network error: connect to https://***@h.example/x failed"},
      {LlmClientError::make(K::Http, "POST https://h.example/models/m:generateContent?alt=sse&key=AIzaSECRET: reset"),
       A::Network, "network error: POST https://h.example/models/m:generateContent reset"},
      {LlmClientError::api("OpenAI", 500, "oops"), A::LlmApi, "LLM API error from OpenAI: 500 oops"},
      {LlmClientError::make(K::MissingApiKey, "OpenAI"), A::ApiKeyNotSet, "API key not set: OpenAI"},
      {LlmClientError::invalid_api_key(4), A::Configuration,
       "configuration error: per-request api_key contains a control character or non-ASCII byte (len=4)"},
      {LlmClientError::make(K::UnsupportedProvider, "zz-1"), A::ProviderDetection,
       "LLM provider detection failed for model 'zz-1': unknown prefix"},
      {LlmClientError::unsupported_content("Anthropic", "audio"), A::Configuration,
       "configuration error: provider Anthropic cannot send audio content; the request was not sent"},
      {LlmClientError::make(K::Deserialization, "bad json"), A::Serialization, "serialization error: bad json"},
      {LlmClientError::make(K::NoKeysConfigured, {}), A::Configuration,
       "configuration error: no API keys configured; set OPENAI_API_KEY, ANTHROPIC_API_KEY, or GOOGLE_API_KEY"},
      {LlmClientError::make(K::SsrfBlocked, "URL points to private network"), A::Configuration,
       "configuration error: URL points to private network"},
      {LlmClientError::make(K::Governance, "denied by policy"), A::Other, "denied by policy"},
      {LlmClientError::non_finite("temperature", INFINITY), A::Configuration,
       "configuration error: sampling field 'temperature' must be finite, got inf"},
      {LlmClientError::retries_exhausted(4, "HTTP 503"), A::Network,
       "network error: retries exhausted after 4 attempts: HTTP 503"},
      {LlmClientError::make(K::PresetRequiresModel, "bedrock_claude"), A::Configuration,
       "configuration error: deployment preset 'bedrock_claude' requires a model id but none was set"},
      {LlmClientError::make(K::ModelIdRejected, splice.message()), A::Configuration,
       "configuration error: value failed splice-safety charset check (len=9, fp=deadbeef)"},
      {LlmClientError::make(K::Auth, "auth credential expired; refresh required"), A::Configuration,
       "configuration error: auth credential expired; refresh required"},
      {LlmClientError::make(K::BedrockPreset, PresetError{EndpointRejection::Private}.message()), A::Configuration,
       "configuration error: endpoint targets a private network address"},
      {LlmClientError::make(K::FromEnv, from_env.message()), A::Configuration,
       "configuration error: required environment variable 'GROQ_API_KEY' is not set or empty"},
  };
  for (const auto& row : rows) {
    MorvelError converted = to_agent_error(row.error);
    // Checked apart from the text because callers may branch on the kind, and a matching message
    // alone would not show a wrong one.
    EXPECT_EQ(converted.kind, row.kind) << row.message;
    EXPECT_EQ(converted.message(), row.message);
  }
  // Kept out of the table because the timeout has to carry its attempt count and limit over as
  // numbers, not just inside the text.
  MorvelError timed = to_agent_error(LlmClientError::timeout(2, 60.0, "read"));
  EXPECT_EQ(timed.kind, A::LlmTimeout);
  EXPECT_EQ(timed.number, 2u);
  EXPECT_EQ(timed.seconds, 60.0);
  // Only the ending is compared: it proves that the transport error survived the conversion, while
  // the full wording is pinned by the earlier test.
  EXPECT_TRUE(timed.message().ends_with("Last transport error: read"));
  // The client's own message puts "model id rejected before URL path splice" in front. The
  // converted row above has the agent prefix in that place instead, so the conversion works from
  // the stored text for this kind and not from the finished client message.
  EXPECT_EQ(LlmClientError::make(K::ModelIdRejected, splice.message()).message(),
            "model id rejected before URL path splice: value failed splice-safety charset check (len=9, fp=deadbeef)");
}

}  // namespace
}  // namespace rudivir::morvel

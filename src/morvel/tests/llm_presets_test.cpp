/*
 * Tests how LLM deployments and clients are put together: endpoint URLs are checked, preset names
 * become deployments, environment variables choose presets and keys, and distill clients are built
 * from an explicit key or from that same environment route. A checked URL ends up as a
 * deployment's endpoint, and deployments end up in an LlmClient. Environment variables and the
 * governance posture are process state, so CleanEnv and PostureGuard reset them around the tests
 * that change them. Many results are compared as short "preset/strategy" strings or as error
 * texts, so renaming a strategy or rewording a message breaks tests here.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/governance_posture.h"
#include "core/internal/governance_posture_state.h"
#include "core/log.h"
#include "morvel/llm/azure.h"
#include "morvel/llm/client.h"
#include "morvel/llm/distill.h"
#include "morvel/llm/from_env.h"
#include "morvel/llm/presets.h"

namespace rudivir::morvel {
namespace {

using Kind = LlmClientError::Kind;

TEST(EndpointPolicyTest, PublicCheckAndLoopbackGuard) {
  struct Case {
    std::string_view url;
    std::optional<EndpointRejection> public_check;  // nothing: accepted
    std::optional<EndpointRejection> loopback_guard;
  };
  using R = EndpointRejection;
  const Case cases[] = {
      {"https://api.example.com/v1?x=100.100.100.200", R::CloudMetadata, R::CloudMetadata},
      {"http://169.254.169.254/latest", R::Private, R::Private},
      {"HTTP://[::FFFF:A9FE:A9FE]/latest", R::CloudMetadata, R::CloudMetadata},
      {"https://metadata.google.internal/x", R::CloudMetadata, R::CloudMetadata},
      {"https://api.example.com/?next=metadata.internal", R::CloudMetadata, R::CloudMetadata},
      {"http://[fd00:ec2::254]/", R::Private, R::Private},
      {"ftp://example.com/", R::InvalidScheme, R::InvalidScheme},
      {"file:///etc/passwd", R::InvalidScheme, R::InvalidScheme},
      {"", R::InvalidUrl, R::InvalidUrl},
      {"http://localhost:11434/v1", R::Private, std::nullopt},
      {"https://LOCALHOST/v1", R::Private, std::nullopt},
      {"http://127.1:8080", R::Private, std::nullopt},
      {"http://[0:0:0:0:0:0:0:1]:9/", R::Private, std::nullopt},
      {"http://127.0.0.2/", R::Private, R::Loopback},
      {"http://10.0.0.5/", R::Private, R::Private},
      {"https://api.example.com/v1", std::nullopt, R::Loopback},
  };
  for (const auto& c : cases) {
    auto checked = parse_checked_endpoint(c.url);
    // Success turns into nullopt and failure into its error, so a single comparison covers both
    // whether the URL passed and why it did not.
    EXPECT_EQ(checked ? std::nullopt : std::optional(checked.error()), c.public_check) << c.url;
    auto guarded = validate_endpoint(c.url);
    EXPECT_EQ(guarded ? std::nullopt : std::optional(guarded.error()), c.loopback_guard) << c.url;
  }
  // On success the guard returns a rewritten URL, not its input: the short address is written out,
  // the host is in lower case and the trailing slash is gone.
  EXPECT_EQ(*validate_endpoint("http://127.1:8080/"), "http://127.0.0.1:8080");
  EXPECT_EQ(*validate_endpoint("https://LOCALHOST/v1"), "https://localhost/v1");
  EXPECT_EQ(endpoint_rejection_message(R::Loopback), "endpoint targets a loopback address");
  // The input here is message text, not a host. Wording that mentions link-local gives LinkLocal,
  // while "URL has no host" comes out as Private and not as InvalidUrl.
  EXPECT_EQ(classify_endpoint_host("URL has no host"), R::Private);
  EXPECT_EQ(classify_endpoint_host("something about link-local space"), R::LinkLocal);
}

// Dereferences auth, so the deployment must carry a strategy object. One without a credential
// still has one, named static_none.
std::string strategy(const LlmDeployment& d) { return std::string(d.auth->name()); }

TEST(PresetTest, FixedKeyedAndCallerUrlPresets) {
  struct Case {
    std::string_view name;
    std::string_view endpoint;
    WireProtocol wire;
    bool local;
  };
  const Case fixed[] = {
      {"openai", "https://api.openai.com/v1", WireProtocol::OpenAiChat, false},
      {"anthropic", "https://api.anthropic.com", WireProtocol::AnthropicMessages, false},
      {"google", "https://generativelanguage.googleapis.com/v1beta", WireProtocol::GoogleGenerateContent, false},
      {"cohere", "https://api.cohere.com/v2", WireProtocol::CohereGenerate, false},
      {"huggingface", "https://api-inference.huggingface.co", WireProtocol::HuggingFaceInference, false},
      {"groq", "https://api.groq.com/openai/v1", WireProtocol::OpenAiChat, false},
      {"ollama", "http://localhost:11434/v1", WireProtocol::OllamaNative, true},
      {"docker_model_runner", "http://localhost:12434/engines/llama.cpp/v1", WireProtocol::OpenAiChat, true},
  };
  for (const auto& c : fixed) {
    auto d = fixed_preset(c.name);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->preset, c.name);
    EXPECT_EQ(d->endpoint, c.endpoint);
    EXPECT_EQ(d->wire, c.wire) << c.name;
    // Ties the grammar to the wire protocol, so a preset that pairs a wire with another protocol's
    // grammar fails here even if its endpoint is right.
    EXPECT_EQ(d->grammar->name(), wire_protocol_name(c.wire));
    EXPECT_EQ(d->loopback_endpoint, c.local) << c.name;
    // A fixed preset knows its endpoint and wire but holds no credential and no default model. A
    // key is added afterwards, as with_api_key does below.
    EXPECT_EQ(strategy(*d), "static_none");
    EXPECT_FALSE(d->default_model || d->azure_api_version || d->allowed_models);
    EXPECT_EQ(d->retry_policy.max_retries, 3u);
    EXPECT_EQ(d->retry_policy.initial_backoff, std::chrono::milliseconds(500));
    EXPECT_EQ(d->timeout, std::chrono::seconds(60));
  }
  // This name has no fixed form: the environment tests below show that it needs a region and a
  // model id first.
  EXPECT_FALSE(fixed_preset("bedrock_claude"));

  EXPECT_EQ(strategy(openai_preset("k")), "api_key_bearer");
  EXPECT_EQ(strategy(anthropic_preset("k")), "anthropic_api_key");
  EXPECT_EQ(strategy(google_preset("k")), "api_key_x_goog_api_key");
  EXPECT_EQ(strategy(*keyed_preset("openrouter", "")), "api_key_bearer");  // an empty key is checked when sent
  EXPECT_FALSE(keyed_preset("cohere", "k"));
  EXPECT_EQ(*anthropic_preset("sk").auth->static_credential(), "sk");

  // The strategy name depends on the route as well as on the provider. Adding a key to the fixed
  // Anthropic preset gives api_key_anthropic, while anthropic_preset above gives
  // anthropic_api_key, so code that compares names must expect both. Google has the same name on
  // both routes.
  EXPECT_EQ(strategy(with_api_key(*fixed_preset("google"), "k")), "api_key_x_goog_api_key");
  EXPECT_EQ(strategy(with_api_key(*fixed_preset("anthropic"), "k")), "api_key_anthropic");
  EXPECT_EQ(strategy(with_api_key(*fixed_preset("cohere"), "k")), "api_key_bearer");
  EXPECT_EQ(strategy(with_api_key(*fixed_preset("mistral"), "k")), "api_key_bearer");

  // The caller supplies the URL for these presets, so loopback, private and link-local hosts and
  // schemes other than HTTP are refused, even with a key. Local servers go through the Ollama and
  // Docker presets below.
  for (std::string_view refused : {"http://127.0.0.1/v1", "http://10.0.0.1/", "http://169.254.169.254/", "ftp://x.io"}) {
    EXPECT_FALSE(openai_compatible_preset(refused, "k")) << refused;
    EXPECT_FALSE(anthropic_compatible_preset(refused, "k")) << refused;
  }
  auto compatible = openai_compatible_preset("https://gateway.example.com/v1/", "k");
  ASSERT_TRUE(compatible);
  EXPECT_EQ(compatible->preset, "openai_compatible");
  EXPECT_EQ(compatible->endpoint, "https://gateway.example.com/v1");
  EXPECT_FALSE(compatible->loopback_endpoint);
  EXPECT_EQ(strategy(*anthropic_compatible_preset("https://gw.example.com", "k")), "anthropic_api_key");

  EXPECT_EQ(ollama_preset("https://ollama.example.com").error(), EndpointRejection::Loopback);
  EXPECT_EQ(docker_model_runner_preset("http://192.168.1.4:12434").error(), EndpointRejection::Private);
  auto local = ollama_preset("http://127.0.0.1:11434");
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->loopback_endpoint);
  EXPECT_EQ(local->wire, WireProtocol::OllamaNative);
}

// Clears every variable the environment constructor reads, and restores nothing: tests
// set what they need.
class CleanEnv {
 public:
  // Clearing at both ends keeps values from the calling shell out of the test and keeps the test's
  // own values out of the next one.
  CleanEnv() { clear(); }
  ~CleanEnv() { clear(); }
  // The last argument makes setenv overwrite, which the tests need when they change AWS_REGION or
  // LLM_PROVIDER halfway through.
  void set(const char* name, const char* value) { ::setenv(name, value, 1); }

 private:
  static void clear() {
    // A variable that a test sets has to be in this list, or its value stays in the process for
    // the tests that follow.
    for (const char* name : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GOOGLE_API_KEY", "GEMINI_API_KEY",
                             "MISTRAL_API_KEY", "COHERE_API_KEY", "OLLAMA_API_KEY", "HUGGINGFACE_API_KEY",
                             "PERPLEXITY_API_KEY", "DEEPSEEK_API_KEY", "DOCKER_MODEL_RUNNER_KEY",
                             "AWS_BEARER_TOKEN_BEDROCK", "AWS_REGION", "BEDROCK_MODEL_ID", "RUDIVIR_LLM_DEPLOYMENT",
                             "RUDIVIR_LLM_PROVIDER", "RUDIVIR_BASE_URL_OVERRIDES", "OPENAI_BASE_URL", "GROQ_API_KEY",
                             "GROQ_BASE_URL", "GROQ_MODEL", "LLM_PROVIDER"}) {
      ::unsetenv(name);
    }
  }
};

// Keeps the order of the deployments, so comparing the vectors checks their number, their order
// and their kind of credential at once.
std::vector<std::string> presets_of(const LlmClient& client) {
  std::vector<std::string> out;
  for (const auto& d : client.deployments) out.push_back(d.preset + "/" + strategy(d));
  return out;
}

// The steps build on each other: a variable stays set until it is overwritten, and each from_env
// call reads the environment again. Moving a set() line therefore changes what the later
// expectations see.
TEST(FromEnvTest, LegacyKeysBecomeDeploymentsAndKeys) {
  CleanEnv env;
  EXPECT_EQ(LlmClient::from_env().error().message(),
            "no API keys configured; set OPENAI_API_KEY, ANTHROPIC_API_KEY, or GOOGLE_API_KEY");

  env.set("OPENAI_API_KEY", "sk-o");
  env.set("GEMINI_API_KEY", "gem");
  env.set("OLLAMA_API_KEY", "ol");
  env.set("COHERE_API_KEY", "");  // empty: does not count
  auto client = LlmClient::from_env();
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(presets_of(*client), (std::vector<std::string>{"openai/api_key_bearer", "google/api_key_x_goog_api_key",
                                                           "ollama/static_none"}));
  // The Gemini key is filed under Google, and the Ollama key is kept here although the Ollama
  // deployment itself stays at static_none. The empty Cohere key leaves neither an entry nor a
  // deployment.
  EXPECT_EQ(client->api_keys, (std::map<LlmProvider, std::string>{
                                  {LlmProvider::OpenAi, "sk-o"}, {LlmProvider::Google, "gem"}, {LlmProvider::Ollama, "ol"}}));
  EXPECT_TRUE(client->base_urls.empty());
  EXPECT_FALSE(client->provider_override);
  EXPECT_EQ(*client->deployments[1].auth->static_credential(), "gem");

  env.set("GOOGLE_API_KEY", "goo");  // the Google value wins over Gemini
  EXPECT_EQ(LlmClient::from_env()->api_keys.at(LlmProvider::Google), "goo");
  env.set("GOOGLE_API_KEY", "");  // set but empty: no Gemini fallback
  // GEMINI_API_KEY still holds "gem" at this point, so a missing Google entry shows that an empty
  // GOOGLE_API_KEY blocks the fallback.
  EXPECT_FALSE(LlmClient::from_env()->api_keys.contains(LlmProvider::Google));

  // Once the Bedrock token is set, a region and then a model id become mandatory. Without them the
  // whole call fails, even though the OpenAI key alone was enough before.
  env.set("AWS_BEARER_TOKEN_BEDROCK", "tok");
  EXPECT_EQ(LlmClient::from_env().error().message(),
            "auth error: auth strategy 'aws_bearer_token' requires a region; set AWS_REGION");
  env.set("AWS_REGION", "us-west-2");
  EXPECT_EQ(LlmClient::from_env().error().message(),
            "deployment preset 'bedrock_claude' requires a model id but none was set");
  env.set("BEDROCK_MODEL_ID", "anthropic.claude-3");
  auto bedrock = LlmClient::from_env();
  ASSERT_TRUE(bedrock) << bedrock.error().message();
  // Google is gone from the list because GOOGLE_API_KEY is still the empty string set above.
  EXPECT_EQ(presets_of(*bedrock), (std::vector<std::string>{"openai/api_key_bearer", "ollama/static_none",
                                                            "bedrock_claude/aws_bearer_token"}));
  EXPECT_EQ(bedrock->deployments.back().default_model, "anthropic.claude-3");
  EXPECT_EQ(bedrock->deployments.back().region, "us-west-2");
  env.set("AWS_REGION", "us-west-1");  // not a Bedrock region
  EXPECT_EQ(LlmClient::from_env().error().message(), "bedrock preset error: region not in allowlist: us-west-1");

}

TEST(FromEnvTest, ProviderSelectorBuildsOneDeployment) {
  CleanEnv env;
  struct Case {
    std::string_view name;
    std::string_view outcome;  // "preset/strategy" or the error text
  };
  env.set("GROQ_API_KEY", "gk");
  // The regex allows one letter plus up to 31 more characters, 32 in all. The 32-letter name
  // therefore passes and is merely unknown, while the 33-letter one fails the regex.
  // "vertex-anthropic" has a hyphen, which the regex does not allow, yet it gets as far as the
  // environment check, so the regex cannot be the first gate for it. "docker" and "groq_from_env"
  // are alternative names: the deployment carries the preset name docker_model_runner or groq.
  const Case cases[] = {
      {"groq", "groq/api_key_bearer"},
      {"groq_from_env", "groq/api_key_bearer"},
      {"ollama", "ollama/static_none"},
      {"docker", "docker_model_runner/static_none"},
      {"Groq", "preset name failed regex ^[a-z][a-z0-9_]{0,31}$ (fingerprint "},
      {"openai", "required environment variable 'OPENAI_API_KEY' is not set or empty"},
      {"google", "required environment variable 'GOOGLE_API_KEY' is not set or empty"},
      {"openai_compatible", "provider 'openai_compatible' is not selectable via RUDIVIR_LLM_PROVIDER; construct it "
                            "via LlmClient::from_deployment(...)"},
      {"azure", "unsupported deployment scheme: azure"},
      {"bedrock_claude", "required environment variable 'AWS_REGION' is not set or empty"},
      {"vertex-anthropic", "required environment variable 'GOOGLE_CLOUD_PROJECT' is not set or empty"},
      {"abcdefghijklmnopqrstuvwxyzabcdef", "unsupported deployment scheme: abcdefghijklmnopqrstuvwxyzabcdef"},
      {"abcdefghijklmnopqrstuvwxyzabcdefg", "preset name failed regex"},
  };
  for (const auto& c : cases) {
    auto built = deployment_from_selector(c.name);
    std::string outcome = built ? built->preset + "/" + strategy(*built) : built.error().message();
    // Only the start is compared, because the regex message goes on with a fingerprint after the
    // expected text.
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << c.name << ": " << outcome;
  }

  core::ScopedLogCapture capture;
  env.set("RUDIVIR_LLM_DEPLOYMENT", "");  // empty: does not count
  env.set("LLM_PROVIDER", "groq");
  env.set("RUDIVIR_LLM_PROVIDER", "openai");  // LLM_PROVIDER decides
  env.set("DEEPSEEK_API_KEY", "ds");           // same wire as groq: kept as a key, warned about
  env.set("ANTHROPIC_API_KEY", "an");
  auto client = LlmClient::from_env();
  ASSERT_TRUE(client) << client.error().message();
  // With a selector in force, the legacy DeepSeek and Anthropic keys add no deployments of their
  // own; they only appear in api_keys.
  EXPECT_EQ(presets_of(*client), (std::vector<std::string>{"groq/api_key_bearer"}));
  EXPECT_EQ(client->provider_override, LlmProvider::OpenAi);
  // Groq uses the OpenAI wire, so its endpoint and key are filed under LlmProvider::OpenAi.
  // Looking there for a key of OpenAI itself would find the Groq one.
  EXPECT_EQ(client->base_urls.at(LlmProvider::OpenAi), "https://api.groq.com/openai/v1");
  EXPECT_EQ(client->api_keys.at(LlmProvider::OpenAi), "gk");
  EXPECT_EQ(client->api_keys.at(LlmProvider::DeepSeek), "ds");
  EXPECT_EQ(client->api_keys.at(LlmProvider::Anthropic), "an");
  auto warnings = capture.sink().events_named("llm_client.migration.legacy_and_deployment_both_configured");
  // One event is expected per from_env call here, even though two legacy keys sit beside the
  // deployment.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(capture.sink().events_named("llm_client.from_env.configured").size(), 1u);

  // Without its key the selected provider fails the whole call, and there is no fallback to the
  // DeepSeek and Anthropic keys that are still set. The selector's own message comes back behind
  // the "from_env error: " prefix.
  env.set("LLM_PROVIDER", "groq_from_env");
  ::unsetenv("GROQ_API_KEY");
  EXPECT_EQ(LlmClient::from_env().error().message(),
            "from_env error: required environment variable 'GROQ_API_KEY' is not set or empty");
  env.set("RUDIVIR_LLM_DEPLOYMENT", "bedrock://us-east-1/claude");
  EXPECT_EQ(LlmClient::from_env().error().kind, Kind::FromEnv);
}

// Unlike the selector route, preset_from_env does not fail on an empty key or a refused base URL.
// It logs an event and still builds the deployment, with static_none or the canonical endpoint in
// their place. The deployment also keeps the full "_from_env" name, where the selector shortens
// it.
TEST(FromEnvTest, ProviderPresetsReadKeyBaseUrlAndModel) {
  CleanEnv env;
  core::ScopedLogCapture capture;
  env.set("OPENAI_API_KEY", "");
  env.set("OPENAI_BASE_URL", "http://10.0.0.1/v1");
  auto openai = preset_from_env("openai_from_env");
  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->preset, "openai_from_env");
  EXPECT_EQ(strategy(*openai), "static_none");
  EXPECT_EQ(openai->endpoint, "https://api.openai.com/v1");
  // Events are looked up by their full message text, so rewording the message makes this count
  // drop to 0.
  EXPECT_EQ(capture.sink().events_named("llm.deployment.from_env.api_key_unset: OPENAI_API_KEY unset; deployment "
                                        "built with no credential (static_none)").size(),
            1u);
  EXPECT_EQ(capture.sink().events_named("llm.deployment.from_env.base_url_override_rejected: OPENAI_BASE_URL failed "
                                        "the SSRF guard; using the canonical endpoint").size(),
            1u);

  env.set("GROQ_API_KEY", "gk");
  env.set("GROQ_BASE_URL", "https://gateway.example.com/groq");
  env.set("GROQ_MODEL", "llama-3.1-70b");
  auto groq = preset_from_env("groq_from_env");
  EXPECT_EQ(strategy(*groq), "api_key_bearer");
  EXPECT_EQ(groq->endpoint, "https://gateway.example.com/groq");
  EXPECT_EQ(groq->default_model, "llama-3.1-70b");
  // No model is set for this preset in the test, and GROQ_MODEL, still set, does not spill over
  // into it.
  EXPECT_FALSE(preset_from_env("together_from_env")->default_model);

  // GOOGLE_API_KEY was cleared by CleanEnv, so the Gemini key has to serve as the credential of
  // the Google preset.
  env.set("GEMINI_API_KEY", "gem");
  auto google = preset_from_env("google_from_env");
  EXPECT_EQ(strategy(*google), "api_key_x_goog_api_key");
  EXPECT_EQ(*google->auth->static_credential(), "gem");
  EXPECT_EQ(google->wire, WireProtocol::GoogleGenerateContent);
  EXPECT_EQ(strategy(*preset_from_env("anthropic_from_env")), "static_none");
  EXPECT_EQ(preset_from_env("huggingface_from_env")->wire, WireProtocol::HuggingFaceInference);
  // Ollama exists as a fixed preset, but this name gives no deployment.
  EXPECT_FALSE(preset_from_env("ollama_from_env"));
}

// Overrides the process-wide governance posture for one scope. The destructor clears the override
// and does not bring back an earlier value, so guards must not be nested: the inner one would also
// end the outer one's setting.
class PostureGuard {
 public:
  explicit PostureGuard(bool required) { core::set_governance_required(required); }
  ~PostureGuard() { core::clear_governance_required_override(); }
};

TEST(DistillClientTest, GateKeysAndEnvironment) {
  CleanEnv env;
  {
    // The block limits the guard's lifetime. The calls after it pass false as first argument and
    // expect clients, which the required posture would refuse.
    PostureGuard required(true);
    // A valid-looking key does not help here: with false as first argument the posture refuses the
    // client, and the same call with true goes through below.
    auto refused = live_distill_client(false, "sk", LlmProvider::OpenAi, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(
        "A bare un-governed real-egress client was constructed while the RUDIVIR_GOVERNANCE_REQUIRED\nposture"));
    EXPECT_TRUE(refused.error().ends_with("supplying it does NOT satisfy this posture."));
    EXPECT_TRUE(refused.error().contains("Remedies on the constructor you called (GovernedDistiller(...)): (1) pass\n"));

    // The warning is remembered for the whole process. Without this reset, an earlier construction
    // could have used it up and the count below would be 0.
    core::internal::reset_governance_warnings_for_test();
    core::ScopedLogCapture capture;
    ASSERT_TRUE(live_distill_client(true, "sk", LlmProvider::OpenAi, std::nullopt));
    ASSERT_TRUE(live_distill_client(true, "sk", LlmProvider::OpenAi, std::nullopt));
    // Once per call site and process, not once per construction.
    EXPECT_EQ(capture.sink().events_named("governance_posture.warning").size(), 1u);
  }
  EXPECT_EQ(live_distill_client(false, "sk", LlmProvider::Mistral, std::nullopt).error(),
            "explicit api_key injection is supported for openai/anthropic/google (got Mistral); for other providers "
            "set the provider env key (e.g. MISTRAL_API_KEY / RUDIVIR_LLM_PROVIDER) and omit api_key");

  // An explicit key needs nothing from the environment, which is empty here. The provider becomes
  // the override, and the key and base URL are filed under it.
  auto keyed = live_distill_client(false, "sk-ant", LlmProvider::Anthropic, "https://gw.example.com/v1");
  ASSERT_TRUE(keyed);
  EXPECT_EQ(presets_of(*keyed), (std::vector<std::string>{"anthropic/anthropic_api_key"}));
  EXPECT_EQ(keyed->provider_override, LlmProvider::Anthropic);
  EXPECT_EQ(keyed->api_keys.at(LlmProvider::Anthropic), "sk-ant");
  EXPECT_EQ(keyed->base_url_for(LlmProvider::Anthropic), "https://gw.example.com/v1");
  EXPECT_EQ(keyed->ungoverned, true);

  // Without an explicit key the client comes from the environment, and the message from from_env
  // is passed on behind a prefix that names the live distill path.
  auto missing = live_distill_client(false, std::nullopt, LlmProvider::OpenAi, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("no LLM credentials configured for the live distill path: no API keys "
                                          "configured; set OPENAI_API_KEY"));
  env.set("DEEPSEEK_API_KEY", "ds");
  auto from_env = live_distill_client(false, std::nullopt, LlmProvider::DeepSeek, "https://ds.example.com");
  ASSERT_TRUE(from_env);
  // The environment route leaves the override unset, unlike the explicit-key route, but the base
  // URL passed in is still filed under the named provider.
  EXPECT_FALSE(from_env->provider_override);
  EXPECT_EQ(from_env->base_url_for(LlmProvider::DeepSeek), "https://ds.example.com");

  // The mock path does not apply the provider limit: the Mistral key refused above now gives a
  // client, and that client is not marked as ungoverned.
  auto mock = mock_or_real_client(true, false, "sk", LlmProvider::Mistral, std::nullopt);
  ASSERT_TRUE(mock && mock->mock);
  EXPECT_FALSE(mock->ungoverned);

  // With true as second argument the request keeps only the model and the provider; the key and
  // base URL passed in are dropped. With false, below, both are carried over.
  auto scripted = distill_embed_request("embed-m", true, "sk", "https://x.example.com", LlmProvider::Ollama);
  EXPECT_FALSE(scripted.api_key || scripted.base_url || scripted.user || scripted.dimensions);
  EXPECT_EQ(scripted.model, "embed-m");
  EXPECT_EQ(scripted.provider, LlmProvider::Ollama);
  auto live = distill_embed_request("embed-m", false, "sk", "https://x.example.com", LlmProvider::OpenAi);
  EXPECT_EQ(live.api_key, "sk");
  EXPECT_EQ(live.base_url, "https://x.example.com");
  // The step selects the fixed wording in front, and the detail text follows it unchanged.
  EXPECT_EQ(distill_store_error(DistillStoreStep::CreateTables, "boom"), "rag_provenance table create failed: boom");
}

// The flags are given by position, so reordering the fields of DeploymentCapabilities would change
// the meaning of each row and still compile.
TEST(PresetTest, CapabilityMatrixByPresetName) {
  EXPECT_EQ(deployment_supports("openai"), (DeploymentCapabilities{true, true, true, true, true}));
  EXPECT_EQ(deployment_supports("bedrock_claude"), (DeploymentCapabilities{true, true, true, true, false}));
  EXPECT_EQ(deployment_supports("vertex_gemini"), (DeploymentCapabilities{true, true, false, true, true}));
  EXPECT_EQ(deployment_supports("ollama"), (DeploymentCapabilities{true, true, false, false, false}));
  EXPECT_EQ(deployment_supports("vertex_llama"), (DeploymentCapabilities{true, false, false, false, false}));
  // The lookup is case-sensitive, and a name without an entry gets the default value instead of an
  // error. A caller cannot tell a misspelled preset from one that has no listed capabilities.
  for (std::string_view none : {"deepseek", "perplexity_from_env", "vertex_endpoint", "Openai", "future_preset"}) {
    EXPECT_EQ(deployment_supports(none), DeploymentCapabilities{}) << none;
  }
}

// Both trailing slashes must go, or the path would start with empty segments. The last config
// field, the key, does not appear in the URL.
TEST(PresetTest, AzureChatUrlDropsTrailingSlashes) {
  AzureOpenAiConfig config{"https://r.openai.azure.com//", "gpt-4o", "2024-10-21", "k"};
  EXPECT_EQ(azure_chat_url(config), "https://r.openai.azure.com/openai/deployments/gpt-4o/chat/completions?api-version=2024-10-21");
}

}  // namespace
}  // namespace rudivir::morvel

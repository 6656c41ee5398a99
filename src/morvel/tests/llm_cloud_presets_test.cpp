/*
 * Checks, largely by table, the validators for cloud regions and resource names, the builders that
 * turn a preset name into a deployment, and the grammars that turn a caller's model name into the
 * identifier sent. Validator results are flattened to text, so one expected column can hold either
 * success or the exact error. The tests that build deployments open a log capture before
 * constructing anything and read the construction events back later. Event counts and positions
 * therefore follow the order of the successful builds, and moving or adding a build changes them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "morvel/llm/cloud_names.h"
#include "morvel/llm/cloud_presets.h"

namespace rudivir::morvel {
namespace {

// Reads `error()` in the failing branch alone, because `std::expected` requires that no value is
// held when it is called. Success becomes "ok", so a table can compare both results as plain
// strings.
std::string outcome(const std::expected<void, AuthStrategyError>& checked) {
  return checked ? "ok" : checked.error().message();
}

// Both region checks run on the same input because their allowlists differ: `us-central1` passes
// the Vertex check and fails the Bedrock one, `us-east-1` does the reverse, and `us-west-1` fails
// both.
TEST(CloudNamesTest, RegionsAndVertexHosts) {
  struct Case {
    std::string_view region;
    std::string_view vertex;   // resolve_cloud_region
    std::string_view bedrock;  // check_bedrock_region
  };
  // Matching is by exact membership, not by shape: `us-central2` looks like a region but is
  // refused, and upper case is not folded. The refused text is echoed as given, so the empty
  // region gives a message that ends right after the colon and space.
  const Case cases[] = {
      {"us-central1", "ok", "region not in allowlist: us-central1"},
      {"global", "ok", "region not in allowlist: global"},
      {"us", "ok", "region not in allowlist: us"},
      {"eu", "ok", "region not in allowlist: eu"},
      {"US-CENTRAL1", "region not in allowlist: US-CENTRAL1", "region not in allowlist: US-CENTRAL1"},
      {"us-central2", "region not in allowlist: us-central2", "region not in allowlist: us-central2"},
      {"europe-west5", "region not in allowlist: europe-west5", "region not in allowlist: europe-west5"},
      {"", "region not in allowlist: ", "region not in allowlist: "},
      {"us-east-1", "region not in allowlist: us-east-1", "ok"},
      {"af-south-1", "region not in allowlist: af-south-1", "ok"},
      {"us-west-1", "region not in allowlist: us-west-1", "region not in allowlist: us-west-1"},
      {"US-EAST-1", "region not in allowlist: US-EAST-1", "region not in allowlist: US-EAST-1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(resolve_cloud_region(c.region)), c.vertex) << c.region;
    EXPECT_EQ(outcome(check_bedrock_region(c.region)), c.bedrock) << c.region;
  }
  // Walks the allowlists themselves, so an entry added to a list is covered without a new table
  // row, and a checker that drifts away from its list fails here.
  for (auto region : kVertexRegions) EXPECT_TRUE(resolve_cloud_region(region)) << region;
  for (auto region : kBedrockRegions) EXPECT_TRUE(check_bedrock_region(region)) << region;

  // A `std::string` copy lets the expected hosts below be built with `+` from a literal prefix.
  const std::string g(kVertexGlobalHost);
  // `global` uses the bare host with no region prefix. The extra parentheses around
  // `VertexHost{...}` are needed because the preprocessor would otherwise split the macro
  // arguments at the commas inside the braces.
  EXPECT_EQ(vertex_endpoint_for_region("global"), (VertexHost{g, "global", "global"}));
  // `eu` is the case where the members differ: the host prefix and the second member stay `eu`,
  // while the third becomes `europe-west3`. For `us` and `europe-west3` the second and third
  // members both repeat the input.
  EXPECT_EQ(vertex_endpoint_for_region("eu"), (VertexHost{"eu-" + g, "eu", "europe-west3"}));
  EXPECT_EQ(vertex_endpoint_for_region("europe-west3"), (VertexHost{"europe-west3-" + g, "europe-west3", "europe-west3"}));
  EXPECT_EQ(vertex_endpoint_for_region("us"), (VertexHost{"us-" + g, "us", "us"}));
}

// Runs four name grammars over the same texts, so a row shows where they overlap. `abcdef`
// satisfies three of them, while twenty nines are a valid resource, deployment and endpoint id but
// not a project id.
TEST(CloudNamesTest, AzureProjectAndEndpointGrammars) {
  struct Case {
    std::string text;
    bool resource, deployment, project, endpoint;
  };
  // The rows sit on the length limits. Resource names pass at 3 and 24 characters and fail at 2
  // and 25; project ids pass at 6 and 30 and fail at 5 and 31; deployment ids pass at 64 and fail
  // at 65; endpoint ids pass at 20 digits and fail at 21. `1bcdef` has a valid project length but
  // fails because it starts with a digit.
  const Case cases[] = {
      {"abc", true, true, false, false},
      {"ab", false, true, false, false},
      {std::string("0").append(23, 'a'), true, true, false, false},
      {std::string(25, 'a'), false, true, true, false},
      {"Abc", false, true, false, false},
      {"abc-", true, true, false, false},  // the resource grammar admits it; validate_azure_resource does not
      {"abcdef", true, true, true, false},
      {"abcde", true, true, false, false},
      {"1bcdef", true, true, false, false},
      {std::string("a").append(29, 'b'), false, true, true, false},
      {std::string("a").append(30, 'b'), false, true, false, false},
      {std::string(64, 'Z'), false, true, false, false},
      {std::string(65, 'a'), false, false, false, false},
      {"a.b_c-d", false, true, false, false},
      {"a/b", false, false, false, false},
      {"..", false, true, false, false},
      {"", false, false, false, false},
      {std::string(20, '9'), true, true, false, true},
      {std::string(21, '9'), true, true, false, false},
      {"+12", false, false, false, false},
      {"1 2", false, false, false, false},
      {"my-project", true, true, true, false},
      {"My_Project", false, true, false, false},
  };
  // The input is streamed into each assertion because the loop shares four lines between the rows;
  // without it a failure would not tell which text broke.
  for (const auto& c : cases) {
    EXPECT_EQ(is_azure_resource_name(c.text), c.resource) << c.text;
    EXPECT_EQ(is_azure_deployment_id(c.text), c.deployment) << c.text;
    EXPECT_EQ(is_gcp_project_id(c.text), c.project) << c.text;
    EXPECT_EQ(is_vertex_endpoint_id(c.text), c.endpoint) << c.text;
  }
  // The refusal shows a fingerprint in place of the rejected name. The same input must give this
  // same value when it arrives through the Azure builder, which a later test checks.
  EXPECT_EQ(outcome(validate_azure_resource("ab")),
            "auth strategy 'azure_openai' rejected by upstream (fingerprint: b545986a)");
  // The trailing hyphen passes `is_azure_resource_name` in the table above but not the validator,
  // so the two cannot be swapped for each other.
  EXPECT_FALSE(validate_azure_resource("abc-"));
  EXPECT_TRUE(validate_azure_resource("abc"));
  // `..` satisfies the deployment grammar, yet the validator refuses it as a whole name. Two dots
  // inside a longer name, as in `a..b`, are accepted, so the rule compares the full text and does
  // not search for a substring.
  EXPECT_EQ(outcome(validate_azure_deployment("..")),
            "auth strategy 'azure_openai' rejected by upstream (fingerprint: b4a03f2d)");
  EXPECT_TRUE(validate_azure_deployment("."));
  EXPECT_TRUE(validate_azure_deployment("a..b"));
  // The same value is refused with the same eight-digit fingerprint.
  EXPECT_EQ(validate_azure_resource("Bad!").error().second, validate_azure_resource("Bad!").error().second);
  // `second` holds the fingerprint. Its fixed width of eight matches the literals expected
  // elsewhere, such as `b545986a`.
  EXPECT_EQ(validate_azure_resource("Bad!").error().second.size(), 8u);
}

// Dereferences `auth` without a null check, so the tests assert that a build succeeded before they
// pass its deployment in.
std::string kind_of(const LlmDeployment& d) { return std::string(d.auth->name()); }

// Covers the preset families with a bearer token first, then the refusals, then a signed variant.
// The event count is taken before the later builds, which would otherwise change it.
TEST(CloudPresetsTest, BedrockFamiliesAndRegionChecks) {
  core::ScopedLogCapture capture;
  struct Family {
    std::string_view preset;
    WireProtocol wire;
  };
  // The wire protocol depends on the model family and not on the cloud: Claude uses the Anthropic
  // format, Llama and Titan share the OpenAI one, and Mistral and Cohere have their own.
  const Family families[] = {{"bedrock_claude", WireProtocol::AnthropicMessages},
                             {"bedrock_llama", WireProtocol::OpenAiChat},
                             {"bedrock_titan", WireProtocol::OpenAiChat},
                             {"bedrock_mistral", WireProtocol::MistralChat},
                             {"bedrock_cohere", WireProtocol::CohereGenerate}};
  for (const auto& family : families) {
    // The result has two layers. The outer one is empty when the preset name is unknown; the inner
    // one holds either the deployment or the reason it was refused.
    auto d = bedrock_family_preset(family.preset, "us-east-1", BedrockBearer("tok"));
    // `ASSERT` and not `EXPECT`, because the lines below dereference both layers and must not run
    // after a failed build.
    ASSERT_TRUE(d && *d) << family.preset;
    EXPECT_EQ((*d)->preset, family.preset);
    EXPECT_EQ((*d)->wire, family.wire);
    EXPECT_EQ((*d)->grammar->name(), family.preset);
    EXPECT_EQ((*d)->endpoint, "https://bedrock-runtime.us-east-1.amazonaws.com");
    EXPECT_EQ((*d)->region, "us-east-1");
    EXPECT_EQ(kind_of(**d), "aws_bearer_token");
    EXPECT_FALSE((*d)->azure_api_version);
  }
  auto events = capture.sink().events_named("llm.deployment.bedrock.constructed");
  // One event for each row of `families`, in table order, which is why index 0 below is the
  // `bedrock_claude` build.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].target, "rudivir_morvel::llm::deployment::presets");
  EXPECT_EQ(events[0].level, core::LogLevel::Info);
  EXPECT_EQ(events[0].field("deployment_preset"), "bedrock_claude");
  EXPECT_EQ(events[0].field("region"), "us-east-1");
  EXPECT_EQ(events[0].field("auth_strategy_kind"), "aws_bearer_token");
  // The bearer value was passed to the builder, so this guards against a `token` field being added
  // to the log event.
  EXPECT_FALSE(events[0].has_field("token"));

  // The name is known, so the outer layer can be dereferenced at once and the region error is read
  // from the inner one. The unknown name below leaves the outer layer empty instead.
  auto upper = bedrock_family_preset("bedrock_claude", "US-EAST-1", BedrockBearer("tok"));
  EXPECT_EQ(upper->error().message(), "region not in allowlist: US-EAST-1");
  EXPECT_FALSE(bedrock_family_preset("bedrock_nova", "us-east-1", BedrockBearer("tok")));

  // The signing parts check the region themselves, so a bad region is refused here before a preset
  // is involved.
  EXPECT_EQ(build_sigv4_parts("us-west-1", "AKIDEXAMPLE", "secret").error().message(),
            "region not in allowlist: us-west-1");
  // The fourth argument is optional: the call above leaves it out, and this one supplies a session
  // value.
  auto parts = build_sigv4_parts("eu-west-1", "AKIDEXAMPLE", "secret", "session");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->service, "bedrock");
  // `parts` is moved from here, so the check of `service` has to come before this line.
  auto signed_d = bedrock_family_preset("bedrock_llama", "eu-west-1", std::move(*parts));
  ASSERT_TRUE(signed_d && *signed_d);
  EXPECT_EQ(kind_of(**signed_d), "aws_sigv4");
  // `back()` picks the latest construction, the signed Llama build just above. The earlier events
  // carry `aws_bearer_token`, so index 0 would not prove anything about signing.
  EXPECT_EQ(capture.sink().events_named("llm.deployment.bedrock.constructed").back().field("auth_strategy_kind"),
            "aws_sigv4");
}

// A fixed bearer strategy keeps the Vertex tests independent of credentials on the machine. It
// reports its kind as `api_key_bearer`, which the log check below relies on.
std::shared_ptr<const AuthStrategy> google_token() { return static_key_strategy(StaticKeyForm::Bearer, "ya29"); }

TEST(CloudPresetsTest, VertexFamiliesHostsAndRefusals) {
  core::ScopedLogCapture capture;
  const std::string g(kVertexGlobalHost);
  struct Case {
    std::string_view preset;
    std::string_view region;
    // Filled in for the `vertex_endpoint` row alone; the other rows pass an empty optional because
    // their URL does not depend on it.
    std::optional<std::string_view> endpoint_id;
    std::string url;  // or the error message
    // The region stored in the deployment, which can differ from the one passed in: `eu` is stored
    // as `europe-west3`.
    std::string region_value;
    WireProtocol wire;
    std::string_view grammar;
  };
  // Take the first row: `eu` prefixes the host and appears after `locations/`, but the stored
  // region is `europe-west3`. The Llama and Mistral rows share the URL shape and the `vertex_maas`
  // grammar of the third family while keeping their own preset names.
  const Case cases[] = {
      {"vertex_gemini", "eu", {}, "https://eu-" + g + "/v1/projects/my-project/locations/eu/publishers/google/models/",
       "europe-west3", WireProtocol::GoogleGenerateContent, "vertex_gemini"},
      {"vertex_gemini", "global", {},
       "https://" + g + "/v1/projects/my-project/locations/global/publishers/google/models/", "global",
       WireProtocol::GoogleGenerateContent, "vertex_gemini"},
      {"vertex_claude", "us", {}, "https://us-" + g + "/v1/projects/my-project/locations/us/publishers/anthropic/models/",
       "us", WireProtocol::AnthropicMessages, "vertex_claude"},
      {"vertex_maas", "us-central1", {},
       "https://us-central1-" + g + "/v1/projects/my-project/locations/us-central1/endpoints/openapi", "us-central1",
       WireProtocol::OpenAiChat, "vertex_maas"},
      {"vertex_llama", "us-central1", {},
       "https://us-central1-" + g + "/v1/projects/my-project/locations/us-central1/endpoints/openapi", "us-central1",
       WireProtocol::OpenAiChat, "vertex_maas"},
      {"vertex_mistral", "us-central1", {},
       "https://us-central1-" + g + "/v1/projects/my-project/locations/us-central1/endpoints/openapi", "us-central1",
       WireProtocol::OpenAiChat, "vertex_maas"},
      {"vertex_endpoint", "asia-east1", "12345678901234567890",
       "https://asia-east1-" + g + "/v1/projects/my-project/locations/asia-east1/endpoints/12345678901234567890",
       "asia-east1", WireProtocol::OpenAiChat, "vertex_endpoint"},
  };
  for (const auto& c : cases) {
    auto d = vertex_preset(c.preset, "my-project", c.region, c.endpoint_id, google_token());
    // The streamed text is evaluated when the assertion fails, and in that case a non-empty `d`
    // must hold an error, so calling `d->error()` is valid there.
    ASSERT_TRUE(d && *d) << c.preset << ": " << (d ? d->error().message() : "unknown");
    EXPECT_EQ((*d)->endpoint, c.url);
    EXPECT_EQ((*d)->region, c.region_value);
    EXPECT_EQ((*d)->preset, c.preset);
    EXPECT_EQ((*d)->wire, c.wire);
    EXPECT_EQ((*d)->grammar->name(), c.grammar);
  }
  auto events = capture.sink().events_named("llm.deployment.vertex_maas.constructed");
  // The rows for `vertex_maas`, `vertex_llama` and `vertex_mistral` log under this one event name.
  // The `deployment_preset` field is what tells them apart, and the indexes follow table order.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].field("deployment_preset"), "vertex_llama");
  EXPECT_EQ(events[2].field("deployment_preset"), "vertex_mistral");
  auto gemini = capture.sink().events_named("llm.deployment.vertex_gemini.constructed");
  ASSERT_EQ(gemini.size(), 2u);
  EXPECT_EQ(gemini[0].field("region"), "eu");  // as given, not the computed europe-west3
  EXPECT_EQ(gemini[0].field("project"), "my-project");
  EXPECT_EQ(gemini[0].field("auth_strategy_kind"), "api_key_bearer");
  EXPECT_EQ(capture.sink().events_named("llm.deployment.vertex_endpoint.constructed").size(), 1u);

  struct Refusal {
    std::string_view preset;
    std::string_view project;
    std::string_view region;
    std::optional<std::string_view> endpoint_id;
    // Compared as a prefix, so the last two rows can stop before the fingerprint.
    std::string_view message;
  };
  // A 21-digit id, an id with a letter and a missing id are all refused for `vertex_endpoint`, so
  // the optional argument is in fact required by that preset.
  const Refusal refusals[] = {
      {"vertex_gemini", "My_Project", "us-central1", {},
       "auth strategy 'gcp_oauth' rejected by upstream (fingerprint: 98a83ec9)"},
      {"vertex_gemini", "My_Project", "nowhere", {},
       "auth strategy 'gcp_oauth' rejected by upstream (fingerprint: 98a83ec9)"},  // the project is checked first
      {"vertex_claude", "my-project", "US-CENTRAL1", {}, "region not in allowlist: US-CENTRAL1"},
      {"vertex_endpoint", "my-project", "us-central1", "123456789012345678901",
       "auth strategy 'gcp_oauth' rejected by upstream (fingerprint: bcb071e4)"},
      {"vertex_endpoint", "my-project", "us-central1", "12a", "auth strategy 'gcp_oauth' rejected by upstream"},
      {"vertex_endpoint", "my-project", "us-central1", {}, "auth strategy 'gcp_oauth' rejected by upstream"},
  };
  for (const auto& r : refusals) {
    auto d = vertex_preset(r.preset, r.project, r.region, r.endpoint_id, google_token());
    // The outer layer must be present here: these are known presets refused for their arguments,
    // unlike the unknown name tested after the loop.
    ASSERT_TRUE(d && !*d) << r.preset;
    EXPECT_TRUE(d->error().message().starts_with(r.message)) << d->error().message();
    // The project id was part of the input, so this makes sure the message carries its fingerprint
    // and not the raw text.
    EXPECT_FALSE(d->error().message().contains("My_Project"));
  }
  EXPECT_FALSE(vertex_preset("vertex_palm", "my-project", "us", {}, google_token()));
  // No strategy, no deployment: nothing is ever sent unauthenticated.
  EXPECT_EQ(vertex_preset("vertex_gemini", "my-project", "us", {}, nullptr)->error().message(),
            "auth strategy 'gcp_oauth' has no credential configured");
  // The Azure builder has a fixed preset, so it returns a plain expected with no outer layer. The
  // missing credential is reported under `azure_entra`.
  EXPECT_EQ(azure_openai_preset("myresource", "chat", nullptr).error().message(),
            "auth strategy 'azure_entra' has no credential configured");
}

TEST(CloudPresetsTest, AzureOpenAiDeploymentsAndApiVersions) {
  core::ScopedLogCapture capture;
  // No version argument is passed, so this build also pins the default, `2024-10-21`.
  auto d = azure_openai_with_api_key("myresource", "chat-prod", "azure-key");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->preset, "azure_openai");
  // The resource becomes a host label and the deployment a path segment, which is why both names
  // are validated before the URL is put together.
  EXPECT_EQ(d->endpoint, "https://myresource.openai.azure.com/openai/deployments/chat-prod/");
  EXPECT_EQ(d->azure_api_version, "2024-10-21");
  EXPECT_EQ(d->wire, WireProtocol::OpenAiChat);
  EXPECT_EQ(d->grammar->name(), "azure_openai");
  // The strategy calls itself `azure_entra` even when it was built from an API key, while refused
  // names and versions are reported under `azure_openai`. Code that matches on these strings has
  // to keep them apart.
  EXPECT_EQ(kind_of(*d), "azure_entra");
  EXPECT_FALSE(d->region);
  EXPECT_EQ(append_azure_api_version("https://x/chat/completions", *d),
            "https://x/chat/completions?api-version=2024-10-21");
  auto events = capture.sink().events_named("llm.deployment.azure_openai.constructed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("resource"), "myresource");
  EXPECT_EQ(events[0].field("deployment"), "chat-prod");
  EXPECT_EQ(events[0].field("auth_strategy_kind"), "azure_entra");

  struct Version {
    std::string_view version;
    bool accepted;
  };
  // The version ends up in the query string. An `&` would begin another parameter and a `#` would
  // begin a fragment, so both are refused, as are the space and the non-ASCII bytes. The
  // `-preview` suffix is accepted.
  for (const auto& v : {Version{"2024-10-21", true}, Version{"2025-01-01-preview", true},
                        Version{"2024-10-21&api-key=x", false}, Version{"2024 10", false},
                        Version{"2024-10-21#f", false}, Version{"v\xc3\xa9", false}}) {
    auto built = azure_openai_with_api_key("myresource", "chat-prod", "k", std::string(v.version));
    EXPECT_EQ(built.has_value(), v.accepted) << v.version;
    if (built) {
      EXPECT_EQ(built->azure_api_version, v.version);
    } else {
      // The fingerprint differs with the refused version, so the comparison stops at the text in
      // front of it.
      EXPECT_TRUE(built.error().message().starts_with("auth strategy 'azure_openai' rejected by upstream (fingerprint: "))
          << built.error().message();
    }
  }
  EXPECT_EQ(azure_openai_with_api_key("ab", "chat", "k").error().message(),
            "auth strategy 'azure_openai' rejected by upstream (fingerprint: b545986a)");
  // Compares with the validator's own message and not a literal, so the builder is held to the
  // same rule and wording for the trailing hyphen.
  EXPECT_EQ(azure_openai_with_api_key("myresource-", "chat", "k").error().message(),
            validate_azure_resource("myresource-").error().message());
  EXPECT_EQ(azure_openai_with_api_key("myresource", "..", "k").error().message(),
            "auth strategy 'azure_openai' rejected by upstream (fingerprint: b4a03f2d)");
  // Three is the first build plus the two accepted versions. The four refused versions and the
  // three refused names in this test must leave no event.
  EXPECT_EQ(capture.sink().events_named("llm.deployment.azure_openai.constructed").size(), 3u);  // the two versions
}

TEST(CloudPresetsTest, PresetErrorMessages) {
  EXPECT_EQ(PresetError{EndpointRejection::CloudMetadata}.message(), "endpoint targets a cloud metadata service");
  // A `PresetError` can wrap an endpoint rejection or a strategy error and passes the wrapped
  // message through without a prefix of its own.
  EXPECT_EQ((PresetError{AuthStrategyError{AuthStrategyError::Kind::RegionNotAllowed, "x", {}, 0}}.message()),
            "region not in allowlist: x");
  // Preset families collapse to one override name, so `bedrock_titan` answers to `bedrock`. A
  // standalone preset keeps its own name, and `openai_compatible` has none.
  EXPECT_EQ(endpoint_override_name("bedrock_titan"), "bedrock");
  EXPECT_EQ(endpoint_override_name("vertex_endpoint"), "vertex");
  EXPECT_EQ(endpoint_override_name("groq"), "groq");
  EXPECT_FALSE(endpoint_override_name("openai_compatible"));
}

TEST(ModelGrammarTest, CloudCataloguesAndBaseCheck) {
  // Two kinds of refusal appear in the rows. "failed validation" concerns the text itself and
  // gives its length and a fingerprint; "not valid for grammar" means the text was well formed but
  // matches no form of that family.
  struct Case {
    std::string_view grammar;
    std::string model;
    std::string_view result;  // the identifier sent, or the error message
    // Marks the rows whose resolution must carry a temperature floor, here the two
    // `claude-opus-4-8` spellings.
    bool floor = false;
  };
  const std::string long_id(257, 'a');
  // Short aliases expand, so `llama-3-1-70b` becomes `meta.llama3-1-70b-instruct-v1:0`, while
  // identifiers already in vendor form pass through. The accepted region prefixes vary by family:
  // `global.` works for Claude but not for Llama, and `us.` is refused for Cohere. For
  // `vertex_maas` a slash separates publisher and model, so `meta-llama` is refused.
  const Case cases[] = {
      {"bedrock_claude", "claude-sonnet-4-6", "anthropic.claude-sonnet-4-6-v1:0"},
      {"bedrock_claude", "global.anthropic.claude-x", "global.anthropic.claude-x"},
      {"bedrock_claude", "claude-sonnet-4-5", "caller_model is not valid for grammar 'bedrock_claude'"},
      {"bedrock_claude", "anthropic.claude-opus-4-8-v1:0", "anthropic.claude-opus-4-8-v1:0", true},
      {"bedrock_claude", "my model", "caller_model failed validation (length 8, fingerprint 05d25d9e)"},
      {"bedrock_claude", "anthropic./../x", "caller_model failed validation (length 15, fingerprint "},
      {"bedrock_llama", "llama-3-1-70b", "meta.llama3-1-70b-instruct-v1:0"},
      {"bedrock_llama", "ap.meta.llama", "ap.meta.llama"},
      {"bedrock_llama", "global.meta.llama", "caller_model is not valid for grammar 'bedrock_llama'"},
      {"bedrock_titan", "titan-embed-text", "amazon.titan-embed-text-v2:0"},
      {"bedrock_titan", "amazon.titanium", "amazon.titanium"},
      {"bedrock_mistral", "mistral-large", "mistral.mistral-large-2402-v1:0"},
      {"bedrock_mistral", "eu.mistral.x", "eu.mistral.x"},
      {"bedrock_cohere", "command-r-plus", "cohere.command-r-plus-v1:0"},
      {"bedrock_cohere", "us.cohere.command", "caller_model is not valid for grammar 'bedrock_cohere'"},
      {"vertex_gemini", "gemini-2.0-flash", "gemini-2.0-flash-001"},
      {"vertex_gemini", "gemini-2.5-pro", "gemini-2.5-pro"},
      {"vertex_gemini", "publishers/google/models/gemini-x", "publishers/google/models/gemini-x"},
      {"vertex_gemini", "claude-3", "caller_model is not valid for grammar 'vertex_gemini'"},
      {"vertex_claude", "claude-opus-4-8@20260101", "claude-opus-4-8@20260101", true},
      {"vertex_claude", "claude-opus-4-5", "claude-opus-4-5"},
      {"vertex_claude", "publishers/anthropic/models/claude-x", "publishers/anthropic/models/claude-x"},
      {"vertex_claude", "", "caller_model failed validation (length 0, fingerprint 84222325)"},
      {"vertex_claude", long_id, "caller_model failed validation (length 257, fingerprint "},
      {"vertex_maas", "meta/llama-3.3-70b-instruct-maas", "meta/llama-3.3-70b-instruct-maas"},
      {"vertex_maas", "acme/model-maas", "acme/model-maas"},
      {"vertex_maas", "qwen/q", "qwen/q"},
      {"vertex_maas", "meta-llama", "caller_model is not valid for grammar 'vertex_maas'"},
      {"vertex_maas", "publishers/meta/models/x-maas", "caller_model is not valid for grammar 'vertex_maas'"},
      {"vertex_maas", "a/-maas", "a/-maas"},
      {"vertex_maas", "meta/../x", "meta/../x"},  // judged by its own forms only
      {"vertex_maas", "a b/x", "caller_model failed validation (length 5, fingerprint "},
      {"azure_openai", "my-gpt-4o", "my-gpt-4o"},
      {"azure_openai", "a/../b", "a/../b"},
      {"azure_openai", "a?b", "caller_model failed validation (length 3, fingerprint "},
      {"openai_chat", "a/../b", "a/../b"},
      {"vertex_endpoint", "publishers/meta/models/llama-3@001", "publishers/meta/models/llama-3@001"},
      {"vertex_endpoint", "a#b", "caller_model failed validation (length 3, fingerprint "},
  };
  for (const auto& c : cases) {
    auto grammar = model_grammar(c.grammar);
    ASSERT_TRUE(grammar) << c.grammar;
    EXPECT_EQ(grammar->name(), c.grammar);
    auto resolved = grammar->resolve(c.model);
    std::string got = resolved ? resolved->model_id : resolved.error().message();
    // A prefix match, so that rows may end just before a fingerprint.
    EXPECT_TRUE(got.starts_with(c.result)) << c.grammar << " " << c.model << ": " << got;
    if (resolved) {
      EXPECT_EQ(resolved->temperature_floor.has_value(), c.floor) << c.model;
      EXPECT_TRUE(resolved->extra_headers.empty());
    }
  }
  for (std::string_view name : {"azure_openai", "vertex_claude", "vertex_gemini", "vertex_maas", "bedrock_claude",
                                "bedrock_llama", "bedrock_titan", "bedrock_mistral", "bedrock_cohere", "openai_chat",
                                "anthropic_messages"}) {
    // The result is dereferenced unchecked, so the names listed here must be ones `model_grammar`
    // knows; `bedrock` below shows that an unknown name gives a null result.
    EXPECT_FALSE(model_grammar(name)->routes_last()) << name;
  }
  EXPECT_TRUE(model_grammar("vertex_endpoint")->routes_last());
  EXPECT_FALSE(model_grammar("bedrock"));
  EXPECT_EQ(model_grammar("bedrock_claude"), model_grammar("bedrock_claude"));  // one shared grammar per family

  // Only azure_openai fills the OpenAI flags; the others leave the writer to classify.
  auto azure = model_grammar("azure_openai");
  // The two settings are independent: `o3-mini` turns both on, `gpt-5` uses
  // `max_completion_tokens` without counting as a reasoning model, and `gpt-4o` has neither.
  EXPECT_EQ(azure->resolve("o3-mini")->reasoning, ReasoningMode::Yes);
  EXPECT_TRUE(azure->resolve("o3-mini")->use_max_completion_tokens);
  EXPECT_EQ(azure->resolve("gpt-5")->reasoning, ReasoningMode::No);
  EXPECT_TRUE(azure->resolve("gpt-5")->use_max_completion_tokens);
  EXPECT_EQ(azure->resolve("gpt-4o")->reasoning, ReasoningMode::No);
  EXPECT_FALSE(azure->resolve("gpt-4o")->use_max_completion_tokens);
  EXPECT_EQ(model_grammar("openai_chat")->resolve("o3-mini")->reasoning, ReasoningMode::Detect);

  EXPECT_TRUE(check_caller_model("publishers/meta/models/llama-3@001"));
  // A path segment is judged as a whole: `..` is refused, while the three dots in the next line
  // are an ordinary segment.
  EXPECT_FALSE(check_caller_model("a/.."));
  EXPECT_TRUE(check_caller_model("a/.../b"));
}

}  // namespace
}  // namespace rudivir::morvel

// Our JSON forms against the @a2a-js/sdk record types: the peer reads what we write
// and writes it back, and we read what it wrote.
#include <gtest/gtest.h>

#include <cstdlib>

#include "a2a/card.h"
#include "a2a/records_json.h"
#include "auth/tests/peer.h"

namespace rudivir::a2a {
namespace {

// `json` is pasted into the request as it stands, so it must already be valid JSON text, while
// `kind` is put between quotes without escaping.
struct Item {
  std::string_view kind;
  std::string json;  // what the peer is given
};

// The peer's rewrite of each item, as JSON text.
std::vector<std::string> through_peer(const std::vector<Item>& items) {
  // Built by hand so that the peer gets the exact bytes of our writer. One task gives
  // {"items":[{"kind":"Task","json":{...}}]}.
  std::string request = R"({"items":[)";
  for (std::size_t i = 0; i < items.size(); ++i) {
    request += (i ? ",{" : "{") + std::string(R"("kind":")") + std::string(items[i].kind) + R"(","json":)" +
               items[i].json + "}";
  }
  request += "]}";
  // The script is located through the source directory set at build time, so the test does not
  // depend on the working directory.
  core::Value answer = auth::testing::run_node_script(
      std::string(RUDIVIR_SOURCE_DIR) + "/src/a2a/tests/peers/a2a_peer.mjs", request);
  std::vector<std::string> out;
  const core::Value* list = auth::testing::member(answer, "items");
  // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. On
  // failure the peer's own "error" text is printed and the empty result stops the caller at its
  // size check.
  EXPECT_TRUE(list && list->is_array()) << auth::testing::str(answer, "error");
  if (list && list->is_array())
    for (const core::Value& v : list->array_unchecked()) out.push_back(core::to_json(v));
  return out;
}

// Reads T from text. A failure is recorded against the test and a default T is returned, so the
// caller goes on and its comparisons fail too.
template <class T>
T read(std::string_view json) {
  auto v = from_json<T>(json);
  EXPECT_TRUE(v) << json << ": " << (v ? "" : v.error().to_string());
  return v ? std::move(*v) : T{};
}

// Each of the four content kinds (text, raw, url, data) appears once, and the data part mixes a
// fraction, null and a boolean to show that nested values survive. "aGk=" is the base64 of "hi".
constexpr std::string_view kMessage = R"({"messageId":"m1","contextId":"c","taskId":"t","role":"ROLE_USER",
  "parts":[{"text":"hello","metadata":{"lang":"en"}},{"raw":"aGk=","mediaType":"application/octet-stream","filename":"hi.bin"},
           {"url":"https://example.test/f","mediaType":"text/plain"},{"data":{"n":[1,2.5,null,true],"s":"x"}}],
  "metadata":{"trace":{"id":7}},"extensions":["https://ext.test/a"],"referenceTaskIds":["t0"]})";

constexpr std::string_view kArtifact = R"({"artifactId":"a1","name":"report","description":"d",
  "parts":[{"text":"body"},{"data":[1,{"k":"v"}]}],"metadata":{"size":2},"extensions":["e"]})";

// Two things here change as soon as we read and write the task: "kind" is dropped, and
// 12:00:00.5+02:00 becomes 10:00:00.500Z. Comparisons must therefore use our written form and not
// this text.
const std::string kTask = std::string(R"({"id":"t1","contextId":"c","kind":"task",
  "status":{"state":"TASK_STATE_INPUT_REQUIRED","timestamp":"2024-05-01T12:00:00.5+02:00","message":)") +
                          std::string(kMessage) + R"(},"artifacts":[)" + std::string(kArtifact) +
                          R"(],"history":[)" + std::string(kMessage) + R"(],"metadata":{"attempt":3}})";

// Covers five scheme kinds and, under oauth2, five flows. The flows differ in which URLs they
// give, so absent optional members are exercised as well as present ones.
constexpr std::string_view kCard = R"({"name":"agent","description":"d","version":"1.2.0",
  "supportedInterfaces":[{"url":"http://h:1","protocolBinding":"GRPC","protocolVersion":"1.0"},
                         {"url":"https://h/rpc","protocolBinding":"JSONRPC","protocolVersion":"1.0","tenant":"t"}],
  "capabilities":{"streaming":true,"pushNotifications":false,"extendedAgentCard":true,
                  "extensions":[{"uri":"u","description":"x","required":true,"params":{"p":{"q":[1]}}}]},
  "defaultInputModes":["text/plain"],"defaultOutputModes":["text/plain","application/json"],
  "skills":[{"id":"s","name":"S","description":"d","tags":["t"],"examples":["e"],"inputModes":["text/plain"],
             "outputModes":["text/plain"],"securityRequirements":[{"key":[]}]}],
  "provider":{"organization":"o","url":"https://o.test"},"documentationUrl":"https://docs","iconUrl":"https://icon",
  "securitySchemes":{
    "key":{"apiKeySecurityScheme":{"location":"header","name":"X-Key","description":"k"}},
    "http":{"httpAuthSecurityScheme":{"scheme":"bearer","bearerFormat":"JWT","description":"h"}},
    "oidc":{"openIdConnectSecurityScheme":{"openIdConnectUrl":"https://i/.well-known","description":"o"}},
    "mtls":{"mtlsSecurityScheme":{"description":"m"}},
    "ac":{"oauth2SecurityScheme":{"oauth2MetadataUrl":"https://m","description":"a","flows":{"authorizationCode":{
      "authorizationUrl":"https://a","tokenUrl":"https://t","refreshUrl":"https://r","pkceRequired":true,"scopes":{"read":"r"}}}}},
    "cc":{"oauth2SecurityScheme":{"flows":{"clientCredentials":{"tokenUrl":"https://t","refreshUrl":"https://r","scopes":{"a":"b"}}}}},
    "dc":{"oauth2SecurityScheme":{"flows":{"deviceCode":{"deviceAuthorizationUrl":"https://d","tokenUrl":"https://t","scopes":{"a":"b"}}}}},
    "im":{"oauth2SecurityScheme":{"flows":{"implicit":{"authorizationUrl":"https://a","refreshUrl":"https://r","scopes":{"a":"b"}}}}},
    "pw":{"oauth2SecurityScheme":{"flows":{"password":{"tokenUrl":"https://t","scopes":{"a":"b"}}}}}},
  "securityRequirements":[{"ac":["read"],"key":[]}],
  "signatures":[{"protected":"eyJhbGciOiJFUzI1NiJ9","signature":"c2ln","header":{"kid":"k1"}}]})";

TEST(A2aPeerInterop, RecordsRoundTripThroughThePeer) {
  if (!auth::testing::node_peer_available("@a2a-js/sdk")) {
    // The peer comes with scripts/install-deps; under CI its absence is a failure.
    const char* ci = std::getenv("CI");
    // FAIL returns from the test, so the skip below is reached only outside CI. Only the exact
    // value "true" counts as CI.
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "the @a2a-js/sdk test peer is not installed";
    GTEST_SKIP() << "node or the @a2a-js/sdk test peer is not installed (scripts/install-deps)";
  }
  const Task task = read<Task>(kTask);
  const Message message = read<Message>(kMessage);
  const Artifact artifact = read<Artifact>(kArtifact);
  const AgentCard card = read<AgentCard>(kCard);
  ASSERT_EQ(card.supported_interfaces[0].url, "h:1");
  // The peer keeps wrapped requirements wrapped; our reader takes that form too.
  const std::string wrapped = core::record_to_json(card).replace(
      core::record_to_json(card).find(R"("securityRequirements":[{"ac":["read"],"key":[]}])"),
      std::string_view(R"("securityRequirements":[{"ac":["read"],"key":[]}])").size(),
      R"("securityRequirements":[{"schemes":{"ac":{"list":["read","write"]}}}])");
  // The peer leaves empty lists out, so its card lacks the required input modes.
  AgentCard no_inputs = card;
  no_inputs.default_input_modes.clear();

  // The order matters: results are picked by index below, 0 to 2 for the task, message and
  // artifact, 3 for the plain card, 4 for the wrapped requirements and 5 for the card without
  // input modes.
  const std::vector<std::string> back = through_peer({{"Task", to_json(task)},
                                                      {"Message", to_json(message)},
                                                      {"Artifact", to_json(artifact)},
                                                      {"AgentCard", std::string(serialize(card).text())},
                                                      {"AgentCard", wrapped},
                                                      {"AgentCard", std::string(serialize(no_inputs).text())}});
  // Must stop here on a mismatch, since the lines below index up to 5.
  ASSERT_EQ(back.size(), 6u);
  // Both sides go through our writer, so the peer's member order and spacing cannot cause a
  // difference.
  EXPECT_EQ(to_json(read<Task>(back[0])), to_json(task));
  EXPECT_EQ(to_json(read<Message>(back[1])), to_json(message));
  EXPECT_EQ(to_json(read<Artifact>(back[2])), to_json(artifact));

  // The peer reads our flat requirements as empty ones; all else comes back equal.
  AgentCard expected = card;
  // The outer braces make a list of one empty requirement, not an empty list:
  // {"ac":["read"],"key":[]} comes back as {}, so the count survives and the contents do not.
  expected.security_requirements = std::vector<SecurityRequirement>{{}};
  expected.skills[0].security_requirements = std::vector<SecurityRequirement>{{}};
  EXPECT_EQ(serialize(read<AgentCard>(back[3])).text(), serialize(expected).text());

  const AgentCard rewrapped = read<AgentCard>(back[4]);
  ASSERT_TRUE(rewrapped.security_requirements);
  // The wrapped {"schemes":{"ac":{"list":[...]}}} is flattened on reading, and our writer gives
  // only the flat form.
  EXPECT_EQ(core::record_to_json(*rewrapped.security_requirements), R"([{"ac":["read","write"]}])");

  // Calls from_json directly because `read` would record the expected refusal as a test failure.
  auto refused = from_json<AgentCard>(back[5]);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "missing field `defaultInputModes`");
}

}  // namespace
}  // namespace rudivir::a2a

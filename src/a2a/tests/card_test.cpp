#include "a2a/card.h"

#include <gtest/gtest.h>

#include "a2a/records_json.h"

namespace rudivir::a2a {
namespace {

core::JsonText value(std::string_view json) {
  auto v = core::JsonText::parse(json);
  EXPECT_TRUE(v) << json;
  return v ? *v : core::JsonText();
}

// A minimal card with `extra` members spliced in.
std::string card_with(std::string_view extra) {
  return std::string(R"({"name":"n","description":"d","version":"1","supportedInterfaces":[],"capabilities":{},)"
                     R"("defaultInputModes":[],"defaultOutputModes":[])") +
         (extra.empty() ? "" : ",") + std::string(extra) + "}";
}

std::string card_error(std::string_view extra) {
  auto card = from_value<AgentCard>(value(card_with(extra)));
  EXPECT_FALSE(card) << extra;
  return card ? std::string() : card.error();
}

TEST(A2aCard, EverySchemeAndFlowIsWrittenInItsWrapper) {
  const std::string in = card_with(R"(
    "kind":"ignored",
    "supportedInterfaces":[{"url":"http://h:1","protocolBinding":"GRPC","protocolVersion":"1.0"},
                           {"url":"http://h:2","protocolBinding":"JSONRPC","protocolVersion":"1.0","tenant":null},
                           {"url":"HTTP://h:3","protocolBinding":"gRpc","protocolVersion":"1.0","tenant":"t"}],
    "capabilities":{"streaming":false,"pushNotifications":null,"future":1,
                    "extensions":[{"uri":"u","params":{"z":{"b":1,"a":[18446744073709551615]}}},["v","d",true]]},
    "provider":{"organization":"o","url":"https://o"},
    "securitySchemes":{
      "mtls":{"mtlsSecurityScheme":{}},
      "key":{"apiKeySecurityScheme":{"location":"somewhere","name":"X-Key","description":null},
             "oauth2SecurityScheme":"not looked at"},
      "http":{"httpAuthSecurityScheme":["bearer","d","JWT"]},
      "oidc":{"openIdConnectSecurityScheme":{"openIdConnectUrl":"https://i"}},
      "ac":{"oauth2SecurityScheme":{"flows":{"authorizationCode":{"authorizationUrl":"https://a","tokenUrl":"https://t",
             "scopes":{},"pkceRequired":false},"clientCredentials":"ignored"},"oauth2MetadataUrl":"https://m"}},
      "cc":{"oauth2SecurityScheme":{"flows":{"clientCredentials":{"tokenUrl":"https://t","scopes":{"r":"read"},"refreshUrl":"https://r"}}}},
      "dc":{"oauth2SecurityScheme":[{"deviceCode":["https://d","https://t",{}]}]},
      "im":{"oauth2SecurityScheme":{"flows":{"implicit":{"authorizationUrl":"https://a","scopes":{}}}}},
      "pw":{"oauth2SecurityScheme":{"flows":{"password":{"tokenUrl":"https://t","scopes":{}}},"description":"p"}}},
    "securityRequirements":[{"oauth":["read"]},{"schemes":{"oauth":{"list":["read"]},"key":[]}},{}],
    "skills":[{"id":"s","name":"s","description":"d","tags":["t"],"examples":null,"securityRequirements":[{"key":[]}]}],
    "signatures":[["p","s"],{"protected":"p","signature":"s","header":{"kid":"k"}}])");
  auto card = from_value<AgentCard>(value(in));
  ASSERT_TRUE(card) << card.error();
  EXPECT_EQ(card->supported_interfaces[0].url, "h:1");
  EXPECT_EQ(serialize(*card).text(),
            R"({"capabilities":{"extensions":[{"params":{"z":{"a":[18446744073709551615],"b":1}},"uri":"u"},)"
            R"({"description":"d","required":true,"uri":"v"}],"streaming":false},)"
            R"("defaultInputModes":[],"defaultOutputModes":[],"description":"d","name":"n",)"
            R"("provider":{"organization":"o","url":"https://o"},)"
            R"("securityRequirements":[{"oauth":["read"]},{"key":[],"oauth":["read"]},{}],)"
            R"("securitySchemes":{)"
            R"("ac":{"oauth2SecurityScheme":{"flows":{"authorizationCode":{"authorizationUrl":"https://a",)"
            R"("pkceRequired":false,"scopes":{},"tokenUrl":"https://t"}},"oauth2MetadataUrl":"https://m"}},)"
            R"("cc":{"oauth2SecurityScheme":{"flows":{"clientCredentials":{"refreshUrl":"https://r",)"
            R"("scopes":{"r":"read"},"tokenUrl":"https://t"}}}},)"
            R"("dc":{"oauth2SecurityScheme":{"flows":{"deviceCode":{"deviceAuthorizationUrl":"https://d",)"
            R"("scopes":{},"tokenUrl":"https://t"}}}},)"
            R"("http":{"httpAuthSecurityScheme":{"bearerFormat":"JWT","description":"d","scheme":"bearer"}},)"
            R"("im":{"oauth2SecurityScheme":{"flows":{"implicit":{"authorizationUrl":"https://a","scopes":{}}}}},)"
            R"("key":{"apiKeySecurityScheme":{"location":"somewhere","name":"X-Key"}},)"
            R"("mtls":{"mtlsSecurityScheme":{}},)"
            R"("oidc":{"openIdConnectSecurityScheme":{"openIdConnectUrl":"https://i"}},)"
            R"("pw":{"oauth2SecurityScheme":{"description":"p","flows":{"password":{"scopes":{},"tokenUrl":"https://t"}}}}},)"
            R"("signatures":[{"protected":"p","signature":"s"},{"header":{"kid":"k"},"protected":"p","signature":"s"}],)"
            R"("skills":[{"description":"d","id":"s","name":"s","securityRequirements":[{"key":[]}],"tags":["t"]}],)"
            R"("supportedInterfaces":[{"protocolBinding":"GRPC","protocolVersion":"1.0","url":"h:1"},)"
            R"({"protocolBinding":"JSONRPC","protocolVersion":"1.0","url":"http://h:2"},)"
            R"({"protocolBinding":"gRpc","protocolVersion":"1.0","tenant":"t","url":"HTTP://h:3"}],"version":"1"})");
  // The canonical text is written sorted directly, as the normalised value holds it.
  EXPECT_EQ(canonical_text(*card), serialize(*card).text());
  // What was written reads back as the same card.
  auto again = from_value<AgentCard>(serialize(*card));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *card);
}

TEST(A2aCard, RefusalsUseTheReaderTexts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("securitySchemes":[])", "invalid type: sequence, expected a map"},
      {R"("securitySchemes":{"a":{}})", "unknown security scheme variant"},
      {R"("securitySchemes":{"a":{"ApiKeySecurityScheme":{"location":"h","name":"n"}}})", "unknown security scheme variant"},
      {R"("securitySchemes":{"a":"x"})", "invalid type: string \"x\", expected a map"},
      {R"("securitySchemes":{"a":{"apiKeySecurityScheme":{"location":"h"}}})", "missing field `name`"},
      {R"("securitySchemes":{"a":{"apiKeySecurityScheme":{}}})", "missing field `location`"},
      {R"("securitySchemes":{"a":{"apiKeySecurityScheme":{"location":null,"name":"n"}}})", "invalid type: null, expected a string"},
      {R"("securitySchemes":{"a":{"apiKeySecurityScheme":["h"]}})", "invalid length 1, expected struct ApiKeySecurityScheme with 3 elements"},
      {R"("securitySchemes":{"a":{"apiKeySecurityScheme":["h","n","d","x"]}})", "invalid length 4, expected fewer elements in array"},
      {R"("securitySchemes":{"a":{"mtlsSecurityScheme":null}})", "invalid type: null, expected struct MutualTlsSecurityScheme"},
      {R"("securitySchemes":{"a":{"oauth2SecurityScheme":{"flows":{}}}})", "unknown OAuth flow variant"},
      {R"("securitySchemes":{"a":{"oauth2SecurityScheme":{"flows":{"Password":{}}}}})", "unknown OAuth flow variant"},
      {R"("securitySchemes":{"a":{"oauth2SecurityScheme":{"flows":null}}})", "invalid type: null, expected a map"},
      {R"("securitySchemes":{"a":{"oauth2SecurityScheme":{"flows":{"authorizationCode":{"authorizationUrl":"a"}}}}})", "missing field `tokenUrl`"},
      {R"("securitySchemes":{"a":{"oauth2SecurityScheme":{"flows":{"implicit":{"authorizationUrl":"a"}}}}})", "missing field `scopes`"},
      {R"("securitySchemes":{"a":{"oauth2SecurityScheme":{"flows":{"implicit":{"authorizationUrl":"a","scopes":{"r":1}}}}}})", "invalid type: integer `1`, expected a string"},
      {R"("securitySchemes":{"a":{"oauth2SecurityScheme":{"flows":{"authorizationCode":["a","t",{},null,"true"]}}}})", "invalid type: string \"true\", expected a boolean"},
      {R"("securitySchemes":{"a":{"oauth2SecurityScheme":{"flows":{"authorizationCode":["a","t"]}}}})", "invalid length 2, expected struct AuthorizationCodeOAuthFlow with 5 elements"},
      {R"("capabilities":null)", "invalid type: null, expected struct AgentCapabilities"},
      {R"("capabilities":{"streaming":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"("capabilities":[true,false,null,null,null])", "invalid length 5, expected fewer elements in array"},
      {R"("capabilities":{"extensions":{}})", "invalid type: map, expected a sequence"},
      {R"("capabilities":{"extensions":[{}]})", "missing field `uri`"},
      {R"("capabilities":{"extensions":[[]]})", "invalid length 0, expected struct AgentExtension with 4 elements"},
      {R"("capabilities":{"extensions":["u"]})", "invalid type: string \"u\", expected struct AgentExtension"},
      {R"("capabilities":{"extensions":[{"uri":"u","params":[]}]})", "invalid type: sequence, expected a map"},
      {R"("skills":[{"id":"s","name":"s","description":"d"}])", "missing field `tags`"},
      {R"("skills":[{"id":"s","name":"s","description":"d","tags":null}])", "invalid type: null, expected a sequence"},
      {R"("skills":[{"description":"d","tags":[]}])", "missing field `id`"},
      {R"("provider":{"organization":"o"})", "missing field `url`"},
      {R"("signatures":{})", "invalid type: map, expected a sequence"},
      {R"("signatures":[{}])", "missing field `protected`"},
      {R"("signatures":[["p"]])", "invalid length 1, expected struct AgentCardSignature with 3 elements"},
      {R"("signatures":[{"protected":"p","signature":"s","header":"h"}])", "invalid type: string \"h\", expected a map"},
      {R"("supportedInterfaces":[{"url":"u","protocolBinding":"b"}])", "missing field `protocolVersion`"},
      {R"("supportedInterfaces":[5])", "invalid type: integer `5`, expected struct AgentInterfaceSerde"},
  };
  for (const auto& [extra, error] : cases) EXPECT_EQ(card_error(extra), error) << extra;
  auto no_version = from_value<AgentCard>(value(R"({"name":"n","description":"d","supportedInterfaces":[],"capabilities":{},"defaultInputModes":[],"defaultOutputModes":[]})"));
  ASSERT_FALSE(no_version);
  EXPECT_EQ(no_version.error(), "missing field `version`");
}

TEST(A2aCard, TextInputRefusesRepeatsAndOverlongArrays) {
  const std::pair<std::string, std::string_view> cases[] = {
      {R"({"name":"n","name":"m"})", "duplicate field `name`"},
      {R"({"name":"n","capabilities":{"streaming":true,"streaming":false}})", "duplicate field `streaming`"},
      {R"({"name":"n","capabilities":[true,false,null,null,null]})", "trailing characters"},
      {card_with(R"("signatures":[{"protected":"p","protected":"q","signature":"s"}])"), "duplicate field `protected`"},
      {card_with(R"("provider":{"organization":"o"})"), "missing field `url`"},
  };
  for (const auto& [text, error] : cases) {
    auto card = from_json<AgentCard>(text);
    ASSERT_FALSE(card) << text;
    EXPECT_EQ(card.error().message, error) << text;
    EXPECT_NE(card.error().line, 0u) << text;
  }
  // Inside a scheme the later of two equal members counts, as in a parsed value.
  auto later = from_json<AgentCard>(card_with(
      R"("securitySchemes":{"a":{"apiKeySecurityScheme":{"location":"x","location":"y","name":"n"}},"a":{"mtlsSecurityScheme":{}}})"));
  ASSERT_TRUE(later) << later.error().to_string();
  EXPECT_EQ(serialize(*later).text().find(R"("securitySchemes":{"a":{"mtlsSecurityScheme":{}}})") != std::string_view::npos,
            true);
}

TEST(A2aCard, SecurityRequirementShapes) {
  const std::pair<std::string_view, std::string_view> accepted[] = {
      {R"({"oauth":["read"]})", R"({"oauth":["read"]})"},
      {R"({"schemes":{"oauth":{"list":["read"]},"key":[]}})", R"({"key":[],"oauth":["read"]})"},
      {R"({"schemes":["oauth"]})", R"({"schemes":["oauth"]})"},
      {"{}", "{}"},
  };
  for (const auto& [in, out] : accepted) {
    auto r = read_security_requirement(value(in));
    ASSERT_TRUE(r) << in << ": " << r.error();
    EXPECT_EQ(core::record_to_json(*r), out);
  }
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"schemes":{"oauth":{"items":["read"]}}})", "invalid wrapped security scopes for oauth"},
      {R"({"schemes":{"oauth":{"list":"read"}}})",
       "invalid wrapped security scopes for oauth: invalid type: string \"read\", expected a sequence"},
      {R"({"schemes":{"oauth":["read",5]}})", "invalid security scopes for oauth: invalid type: integer `5`, expected a string"},
      {R"({"schemes":{"oauth":"read"}})", "security scopes for oauth must be a list"},
      {R"({"schemes":"oauth"})", "security requirement schemes must be an object"},
      {R"({"oauth":"read"})", "invalid security requirement shape"},
      {R"(["oauth"])", "security requirement must be an object"},
  };
  for (const auto& [in, error] : refused) {
    auto r = read_security_requirement(value(in));
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error(), error);
  }
  EXPECT_EQ(card_error(R"("skills":[{"id":"s","name":"s","description":"d","tags":[],"securityRequirements":[1]}])"),
            "security requirement must be an object");
}

TEST(A2aCard, BaseCardOfAService) {
  AgentCard card = base_agent_card("  echo ", "says it back", {});
  EXPECT_EQ(serialize(card).text(),
            R"({"capabilities":{},"defaultInputModes":["text/plain"],"defaultOutputModes":["text/plain"],)"
            R"("description":"says it back","name":"  echo ","skills":[{"description":"says it back","id":"  echo ",)"
            R"("name":"  echo ","tags":["echo"]}],"supportedInterfaces":[],"version":"0.1.0"})");
  EXPECT_EQ(base_agent_card("e", "d", {"a", "b"}).skills[0].tags, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace rudivir::a2a

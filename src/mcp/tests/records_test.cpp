/*
 * Pins how the protocol records are read from and written to JSON, and how McpError values turn
 * into JSON-RPC error objects. Text goes through from_json into a record and back out through
 * to_json, and the result is compared as an exact string, so member order, spelling and the
 * omission of absent members are all fixed here. Where from_value is tested, it must follow the
 * same rules as the text reader. Refusals are checked by their message, because callers see that
 * wording.
 */
#include "mcp/protocol/records.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "mcp/protocol/error_object.h"

namespace rudivir::mcp {
namespace {

// Dereferences the parse result without checking it, so pass only text that is known to be valid
// JSON.
core::Value json(std::string_view text) { return *core::read_json_value(text); }

TEST(ServerCapabilitiesTest, ReadsEitherSpellingAndWritesCamelCase) {
  struct Case {
    std::string_view in;
    std::string_view written;
  };
  // Null counts as absent, and unknown members are dropped at both levels. The array row shows the
  // positional form: its first element fills tools and its second fills resources, and the inner
  // array supplies both resource flags without naming them.
  const Case cases[] = {
      {"{}", "{}"},
      {R"({"tools":{"list_changed":true},"resources":{},"logging":{}})",
       R"({"tools":{"listChanged":true},"resources":{"listChanged":false,"subscribe":false},"logging":{}})"},
      {R"({"tools":null,"prompts":{"listChanged":true,"other":1},"elicitation":{"x":[1]},"unknown":5})",
       R"({"prompts":{"listChanged":true},"elicitation":{}})"},
      {R"([{"listChanged":true},[true,true]])", R"({"tools":{"listChanged":true},"resources":{"listChanged":true,"subscribe":true}})"},
      {"[]", "{}"},
  };
  for (const Case& c : cases) {
    auto caps = ServerCapabilities::from_json(c.in);
    // Stops the test here on a refused input, because the lines below dereference caps.
    ASSERT_TRUE(caps) << c.in << ": " << caps.error().to_string();
    EXPECT_EQ(caps->to_json(), c.written) << c.in;
    // The parsed-value reader agrees, and the in-memory form sorts the members.
    auto from_value = ServerCapabilities::from_value(json(c.in));
    ASSERT_TRUE(from_value) << c.in;
    EXPECT_EQ(*from_value, *caps);
    // The record's own writer puts tools before resources, while a Value orders members by name.
    // The expected text is therefore passed through a Value as well, so that both sides end up in
    // the same order.
    EXPECT_EQ(core::to_json(caps->to_value()), core::to_json(json(c.written)));
  }
}

TEST(ServerCapabilitiesTest, RefusesMalformedCapabilities) {
  struct Case {
    std::string_view in;
    std::string_view message;
  };
  // Duplicates are judged after the two spellings are merged, so list_changed given twice is still
  // reported under the name listChanged. An error about a wrong type names what was found and what
  // was expected at that depth.
  const Case cases[] = {
      {R"({"tools":true})", "invalid type: boolean `true`, expected struct ToolsCapability"},
      {R"({"resources":"yes"})", "invalid type: string \"yes\", expected struct ResourcesCapability"},
      {R"({"tools":{"listChanged":"yes"}})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"tools":{"listChanged":true,"list_changed":false}})", "duplicate field `listChanged`"},
      {R"({"prompts":{"list_changed":true,"list_changed":true}})", "duplicate field `listChanged`"},
      {R"({"tools":{},"tools":{}})", "duplicate field `tools`"},
      {"5", "invalid type: integer `5`, expected struct ServerCapabilities"},
  };
  for (const Case& c : cases) {
    auto caps = ServerCapabilities::from_json(c.in);
    ASSERT_FALSE(caps) << c.in;
    EXPECT_EQ(caps.error().message, c.message) << c.in;
  }
  // A flag under both names fails from a parsed value too.
  auto from_value = ServerCapabilities::from_value(json(R"({"tools":{"listChanged":true,"list_changed":false}})"));
  // The two spellings are different keys, so a parsed object can hold both of them. The clash has
  // to be found by the value reader itself and can't be left to the JSON parser.
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error().message, "duplicate field `listChanged`");
}

TEST(ServerInfoTest, DefaultsAndRequiredMembers) {
  auto info = ServerInfo::from_json(R"({"name":"s","version":"1","extra":true})");
  ASSERT_TRUE(info);
  // Absent capabilities read as an empty set and are written as an empty object, while the unknown
  // member extra is not carried over.
  EXPECT_EQ(info->to_json(), R"({"name":"s","version":"1","capabilities":{}})");
  EXPECT_EQ(ServerInfo::from_json(R"({"name":"s"})").error().message, "missing field `version`");
  EXPECT_EQ(ServerInfo::from_json(R"({"version":"1"})").error().message, "missing field `name`");
}

TEST(ToolAndResourceInfoTest, ReadAndWriteRules) {
  auto tool = McpToolInfo::from_json(R"({"name":"t","input_schema":{"type":"object"},"x":1})");
  ASSERT_TRUE(tool);
  // An absent description becomes the empty string, and the writer leaves an empty description
  // out, so the member doesn't appear after a round trip.
  EXPECT_EQ(tool->description, "");
  EXPECT_EQ(tool->to_json(), R"({"name":"t","inputSchema":{"type":"object"}})");
  auto bare = McpToolInfo::from_json(R"({"name":"t","description":"d"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->input_schema.is_null());
  // An absent schema is handled differently from an absent description: it is held as null and
  // written as an explicit null.
  EXPECT_EQ(bare->to_json(), R"({"name":"t","description":"d","inputSchema":null})");
  // Null is not the same as absent for a tool's description, although the resource below accepts a
  // null description and treats it as not given.
  EXPECT_FALSE(McpToolInfo::from_json(R"({"name":"t","description":null})"));
  EXPECT_EQ(McpToolInfo::from_json(R"({"name":"t","inputSchema":{},"input_schema":{}})").error().message,
            "duplicate field `inputSchema`");
  EXPECT_EQ(McpToolInfo::from_json(R"({"description":"d"})").error().message, "missing field `name`");

  auto resource = McpResourceInfo::from_json(R"({"uri":"u","name":"n","mime_type":"text/plain","description":null})");
  ASSERT_TRUE(resource);
  EXPECT_EQ(resource->to_json(), R"({"uri":"u","name":"n","mimeType":"text/plain"})");
  // Optional members that were not given are left out of the output and not written as null.
  EXPECT_EQ(McpResourceInfo::from_json(R"({"uri":"u","name":"n"})")->to_json(), R"({"uri":"u","name":"n"})");
  EXPECT_EQ(McpResourceInfo::from_json(R"({"name":"n"})").error().message, "missing field `uri`");
  // The value reader takes the same rules.
  EXPECT_EQ(McpResourceInfo::from_value(json(R"({"uri":"u","name":"n","mimeType":"a/b"})"))->mime_type, "a/b");
}

TEST(OAuth2TokenWireTest, DefaultsAndPositionalForm) {
  auto token = OAuth2TokenWire::from_json(R"({"access_token":"a","scope":null,"other":1})");
  ASSERT_TRUE(token);
  // Absent members take defaults: token type Bearer and a lifetime of 3600.
  EXPECT_EQ(token->token_type, "Bearer");
  EXPECT_EQ(token->expires_in, 3600u);
  EXPECT_FALSE(token->scope);
  // Elements are matched by position: 60 is third and lands in expires_in, and "r" is fourth and
  // lands in refresh_token. The array may stop there without giving a scope.
  auto positional = OAuth2TokenWire::from_json(R"(["a","mac",60,"r"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->refresh_token, "r");
  EXPECT_EQ(positional->expires_in, 60u);
  EXPECT_EQ(OAuth2TokenWire::from_json("{}").error().message, "missing field `access_token`");
  // A member with a default may be left out but may not be null, whereas a null scope simply reads
  // as no scope. A negative lifetime is refused and not wrapped to a large unsigned number.
  EXPECT_FALSE(OAuth2TokenWire::from_json(R"({"access_token":"a","token_type":null})"));
  EXPECT_FALSE(OAuth2TokenWire::from_json(R"({"access_token":"a","expires_in":-1})"));
}

TEST(ErrorObjectTest, EveryKindHasItsWireForm) {
  struct Case {
    McpError error;
    std::string_view json;
  };
  // Several factories share one wire form, for example transport and connection_error, so the code
  // alone does not identify the kind. json_rpc passes its own code through, while the others have
  // a fixed one. A timeout given as a number prints as 1500ms, but the same span given as a
  // Duration prints as 1.5s. In the last row both the user part and the query of the address are
  // replaced before the text reaches the client. The j delimiter is needed where the JSON contains
  // a closing parenthesis followed by a quote, which would end a plain raw string.
  const Case cases[] = {
      {McpError::transport("pipe"), R"({"code":-32603,"message":"transport: pipe"})"},
      {McpError::connection_error("refused"), R"({"code":-32603,"message":"transport: refused"})"},
      {McpError::protocol("bad"), R"({"code":-32602,"message":"bad"})"},
      {McpError::protocol_error("bad"), R"({"code":-32602,"message":"bad"})"},
      {McpError::http(503, "busy"), R"({"code":-32603,"message":"transport: HTTP 503: busy"})"},
      {McpError::serialization_error("T"), R"({"code":-32700,"message":"Parse error","data":"T"})"},
      {McpError::serialization("T"), R"({"code":-32700,"message":"Parse error","data":"T"})"},
      {McpError::json_rpc(-32003, "limit"), R"({"code":-32003,"message":"limit"})"},
      {McpError::tool_not_found("echo"), R"({"code":-32602,"message":"tool not found: echo"})"},
      {McpError::tool_execution_error("T"), R"({"code":-32000,"message":"tool execution error: T"})"},
      {McpError::timeout(1500), R"({"code":-32603,"message":"timed out after 1500ms"})"},
      {McpError::timeout_duration(core::Duration::from_millis(1500)), R"({"code":-32603,"message":"timed out after 1.5s"})"},
      {McpError::not_connected(), R"({"code":-32603,"message":"client not connected"})"},
      {McpError::request_cancelled("r1", "user left"),
       R"({"code":-32800,"message":"request cancelled (request_id=r1): user left","data":{"reason":"user left","requestId":"r1"}})"},
      {McpError::schema_validation("r1", "missing required field 'name'"),
       R"({"code":-32602,"message":"schema validation failed: missing required field 'name'","data":{"error":"missing required field 'name'","requestId":"r1"}})"},
      {McpError::elicitation_timeout("r1"),
       R"j({"code":-32001,"message":"elicitation timed out (request_id=r1)","data":{"requestId":"r1"}})j"},
      {McpError::transport_rebound(3),
       R"({"code":-32002,"message":"elicitation transport rebound; 3 request(s) failed","data":{"pendingCount":3}})"},
      {McpError::unsupported_protocol_version("2027-01-01", {"2026-07-28"}),
       R"({"code":-32022,"message":"Unsupported protocol version","data":{"requested":"2027-01-01","supported":["2026-07-28"]}})"},
      {McpError::missing_required_client_capability("elicitation"),
       R"({"code":-32021,"message":"client did not declare the elicitation capability at initialize","data":{"capability":"elicitation"}})"},
      {McpError::resource_not_found("s3://k:s@b/p?x=1"),
       R"({"code":-32602,"message":"resource not found: s3://[redacted]@b/p?[redacted]"})"},
  };
  for (const Case& c : cases) {
    // The debug text is streamed because several rows expect identical JSON, so the JSON by itself
    // would not show which row failed.
    EXPECT_EQ(mcp_error_to_jsonrpc_error(c.error).to_json(), c.json) << c.error.debug();
  }
}

}  // namespace
}  // namespace rudivir::mcp

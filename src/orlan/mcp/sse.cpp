/*
 * Serves MCP as JSON-RPC over an HTTP POST route, with a GET route that reports status. A message
 * passes the Origin and Host guard, then an optional extra layer, then `mcp_message_handler`,
 * which parses it, authenticates the caller and dispatches on the method name. A tools/call must
 * pass governance, the registry lookup, the tool's guard and the route permissions, in that order,
 * before its arguments are converted and the handler runs. The endpoint state is shared and const;
 * spare buffers and per-thread strings are reused to spare allocations on large replies.
 */
#include "orlan/mcp/sse.h"

#include "core/json.h"
#include "core/log.h"
#include "mcp/error.h"
#include "orlan/json_body.h"
#include "orlan/pipeline/auth.h"
#include "orlan/value_bridge.h"
#include "redact/fingerprint.h"
#include "utf8/utf8.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace rudivir::orlan {

namespace net = boost::asio;
using core::LogLevel;
using core::Value;
using mcp::JsonRpcError;
using mcp::JsonRpcRequest;
using mcp::JsonRpcResponse;

namespace {

constexpr std::string_view kTarget = "rudivir_orlan::mcp::sse";
// Lies in the range JSON-RPC leaves to servers for their own errors, so clients can tell a policy
// refusal from bad parameters.
constexpr std::int32_t kGovernanceRefused = -32000;
// One label for each direction of the value conversion, so the bridge can tell argument walks from
// result walks.
constexpr WalkLabel kArgumentsWalk{kTarget, "mcp::sse::json_value_to_value", "SSE MCP tools/call arguments"};
constexpr WalkLabel kResultWalk{kTarget, "mcp::sse::value_to_json", "SSE MCP tools/call response"};

// A header value as text: absent, unreadable (a byte outside tab and 0x20..0x7E), or the text.
struct HeaderText {
  bool present = false;
  bool readable = false;
  std::string_view value;
};

// `value` is a view into the header's text, so it must not outlive the headers. It stays empty
// when `readable` is false; callers that treat absent and unreadable differently must look at
// `present` first.
HeaderText header_text(const http::Headers& headers, std::string_view name) {
  HeaderText out;
  auto v = headers.get(name);
  if (!v) return out;
  out.present = true;
  if (!http::printable_ascii(*v)) return out;
  out.readable = true;
  out.value = *v;
  return out;
}

// A "*" counts as a wildcard only when it stands alone. In a set of "*" and one other entry it is
// an ordinary string that a header would have to match exactly.
bool is_sole_wildcard(const std::set<std::string>& set) { return set.size() == 1 && *set.begin() == "*"; }

http::Response forbidden(std::string_view text) { return http::Response::text(403, std::string(text)); }

// Whether `set` holds `value`. The key is built in a buffer the thread keeps, so a lookup
// allocates nothing; a long value (a request's header can be long) gets a string of its own,
// so no thread keeps a large buffer.
bool holds(const std::set<std::string>& set, std::string_view value) {
  // A value of 256 characters still uses the thread's buffer; one of 257 gets its own string.
  constexpr std::size_t kKeptKey = 256;
  if (value.size() > kKeptKey) return set.contains(std::string(value));
  thread_local std::string key;
  key.assign(value);
  return set.contains(key);
}

// The refusal of a request the gate does not let through, logged; nothing when it passes.
std::optional<http::Response> refusal(const McpHttpConfig& config, const http::Request& request) {
  const std::string_view path = request.path();
  // Origin is judged before Host, so a request wrong in both gets the Origin answer. An empty
  // origin set is no wildcard: it refuses each Origin that is sent.
  if (!is_sole_wildcard(*config.allowed_origins)) {
    HeaderText origin = header_text(request.headers, "origin");
    if (!origin.present) {
      // Only a missing header can be excused by the configuration. An unreadable one is refused
      // below even when absence is allowed, and an excused request still has to pass the Host
      // check.
      if (!config.allow_absent_origin) {
        RUDIVIR_LOG(LogLevel::Warn, kTarget,
                    "mcp.http.upgrade.rejected.origin_absent: the request sent no Origin header; set "
                    "OrlanConfig::mcp_allow_absent_origin to serve non-browser MCP clients without widening "
                    "mcp_allowed_origins to the \"*\" wildcard",
                    {"path", path});
        return forbidden("origin required");
      }
    } else if (!origin.readable) {
      RUDIVIR_LOG(LogLevel::Warn, kTarget, "mcp.http.upgrade.rejected.origin_unreadable", {"path", path});
      return forbidden("origin not allowed");
    } else if (!holds(*config.allowed_origins, origin.value)) {
      // The refused value comes from the client, so the log carries a fingerprint of it instead of
      // the text.
      RUDIVIR_LOG(LogLevel::Warn, kTarget, "mcp.http.upgrade.rejected.origin_not_allowed", {"path", path},
                  {"origin_fp", redact::short_log_fingerprint(origin.value)});
      return forbidden("origin not allowed");
    }
  }
  const auto& hosts = *config.allowed_hosts;
  // An empty host set switches this check off, unlike the origin set, where empty admits no sent
  // Origin.
  if (!hosts.empty() && !is_sole_wildcard(hosts)) {
    HeaderText host = header_text(request.headers, "host");
    // Absent and unreadable Host headers are both looked up as an empty name, so they are refused
    // unless the set itself holds one.
    std::string_view value = host.readable ? host.value : std::string_view();
    if (!holds(hosts, value)) {
      RUDIVIR_LOG(LogLevel::Warn, kTarget, "mcp.http.upgrade.rejected.host_not_allowed", {"path", path},
                  {"host_fp", redact::short_log_fingerprint(value)});
      return forbidden("host not allowed");
    }
  }
  return std::nullopt;
}

// Lets `gate`, which is no coroutine, return a finished response where an awaitable is expected.
// The response is taken by value so that it lives in the coroutine's frame until awaited.
net::awaitable<http::Response> answered(http::Response response) { co_return response; }

// Judged when called, not when awaited: a request that passes goes straight to `inner`,
// without a coroutine of the gate's own around it. `inner` is the one the wrapping handler
// holds, which outlives the call as every route's handler does.
net::awaitable<http::Response> gate(const McpHttpConfig& config, const http::Handler& inner, http::Request&& request) {
  // `refusal` only borrows the request, so it is still whole when it moves on to `inner`.
  if (auto refused = refusal(config, request)) return answered(std::move(*refused));
  return inner(std::move(request));
}

// Accepts a null object and gives null for a non-object, so lookups can be chained:
// member(member(&params, "metadata"), "agent_id") needs no check in between. The pointer refers
// into `object` and lives no longer than it.
const Value* member(const Value* object, std::string_view key) {
  if (object == nullptr) return nullptr;
  const core::ValueMap* m = object->as_object();
  return m == nullptr ? nullptr : m->get(key);
}

// A member of another type counts as missing: {"name":5} gives nothing for "name". The view
// borrows from the value, so copy it before that value goes away.
std::optional<std::string_view> string_member(const Value* object, std::string_view key) {
  const Value* v = member(object, key);
  return v == nullptr ? std::nullopt : v->as_str();
}

// Echoes the request's id, by which the client matches the answer to its call.
JsonRpcResponse failure(const JsonRpcRequest& request, std::int32_t code, std::string message) {
  return JsonRpcResponse::failure(request.id, JsonRpcError{code, std::move(message), std::nullopt});
}

// The claims a route guard reads, borrowed from the JWT layer's record.
CallerClaims guard_claims(const auth::JwtClaims& claims) {
  // A missing permissions claim stays missing instead of becoming an empty list, so a guard can
  // tell the two apart. The result holds views and a span into `claims` and must not outlive them.
  std::optional<std::span<const std::string>> perms;
  if (claims.permissions) perms = std::span<const std::string>(*claims.permissions);
  return CallerClaims{claims.sub, claims.role ? std::optional<std::string_view>(*claims.role) : std::nullopt, perms};
}

// Whether the route permissions admit these claims to the handler's own route.
bool route_permits(const McpEndpointState& state, const HandlerEntry& handler, const auth::JwtClaims* claims) {
  if (!state.rbac) return true;
  // A tool is judged as the HTTP route of the same name: "echo" needs what POST /api/echo needs.
  // MCP is thus no way around the route permissions. Null claims are passed on, leaving the
  // decision on anonymous callers to the rules.
  return pipeline::rbac_decide(*state.rbac, "POST", "/api/" + handler.name, claims).allowed();
}

// The governance steps of a tools/call; nothing on admission, the refusal otherwise.
std::optional<JsonRpcResponse> governance_refusal(const McpGovernanceGate& gate, const JsonRpcRequest& request,
                                                  const Value& params, std::string_view tool,
                                                  const Value& arguments, const mcp::CallerIdentity* caller) {
  // The permission check comes first and does not depend on the enforcer, so a tool denied here is
  // refused before any identity or cost is worked out.
  auto permission = mcp::PermissionManager::check_tool(gate.permission_manager.get(), caller, Value(), false, tool);
  using Kind = mcp::PermissionOutcome::Kind;
  if (permission.kind == Kind::CallerUnauthenticated) {
    RUDIVIR_LOG(LogLevel::Warn, kTarget, "mcp.sse.permissions.caller_unauthenticated_denied", {"tool", tool});
    return failure(request, kGovernanceRefused, "permission denied: authenticated caller identity required");
  }
  if (permission.kind == Kind::Denied) {
    RUDIVIR_LOG(LogLevel::Warn, kTarget, "mcp.sse.permissions.tool_denied", {"tool", tool});
    return failure(request, kGovernanceRefused, "permission denied: " + permission.denial.message());
  }

  std::string agent_id;
  if (caller == nullptr) {
    // Without a verified caller the id could only come from the request body, where a client can
    // write any name. It is accepted only when the gate explicitly allows that.
    if (!gate.allow_self_asserted_caller) {
      RUDIVIR_LOG(LogLevel::Warn, kTarget, "mcp.sse.governance.caller_unauthenticated_denied", {"tool", tool});
      return failure(request, kGovernanceRefused,
                     "governance blocked: authenticated caller identity required; no verified caller was supplied and "
                     "self-asserted callers are not enabled (see McpGovernanceGate::allow_self_asserted_caller)");
    }
    // The top-level member wins over the nested one: {"agent_id":"a","metadata":{"agent_id":"b"}}
    // gives a. A top-level member that is not a string falls back to the nested one.
    if (auto id = string_member(&params, "agent_id")) {
      agent_id = std::string(*id);
    } else if (auto nested = string_member(member(&params, "metadata"), "agent_id")) {
      agent_id = std::string(*nested);
    }
    RUDIVIR_LOG(LogLevel::Debug, kTarget, "mcp.sse.governance.caller_resolved", {"agent_id", redact::fingerprint_for_log(agent_id)},
                {"source", "self_asserted"});
  } else {
    // Trimming serves only this test, so a subject of blanks counts as empty. The id used below is
    // the subject unchanged.
    if (utf8::trim_white_space(caller->subject).empty()) {
      RUDIVIR_LOG(LogLevel::Warn, kTarget, "mcp.sse.governance.caller_empty_subject_denied", {"tool", tool});
      return failure(request, kGovernanceRefused,
                     "governance blocked: verified caller has an empty subject; a non-empty principal identity is "
                     "required to key authorization");
    }
    agent_id = caller->subject;
    RUDIVIR_LOG(LogLevel::Debug, kTarget, "mcp.sse.governance.caller_resolved", {"agent_id", redact::fingerprint_for_log(agent_id)},
                {"issuer", caller->issuer ? std::string_view(*caller->issuer) : std::string_view()},
                {"source", "verified"});
  }

  mcp::McpActionContext ctx;
  ctx.tool_name = std::string(tool);
  ctx.args = arguments;
  ctx.agent_id = std::move(agent_id);
  ctx.timestamp = core::Timestamp::now();
  // The client's metadata goes in before the tenant and clearance are set below. Reversing the
  // order would let client metadata replace the verified values.
  if (const Value* metadata = member(&params, "metadata")) ctx.metadata = core::JsonText::of(*metadata);
  // An estimate that cannot be read refuses the call, so the enforcer never judges a context whose
  // cost was silently dropped.
  if (auto cost = mcp::read_cost_estimate(ctx, params); !cost) {
    RUDIVIR_LOG(LogLevel::Warn, kTarget, "mcp.sse.governance.cost_estimate_unreadable_denied", {"tool", tool});
    return failure(request, kGovernanceRefused, "governance blocked: " + cost.error().message());
  }
  // Only the verified caller's tenant and clearance count: whatever the client put there goes.
  const std::optional<std::string>* tenant = caller != nullptr ? &caller->tenant : nullptr;
  // Each pointer is null without a caller, and the optional it points to is empty when the caller
  // has no such claim. Both cases end as nullopt in the setters, which are called either way so
  // that client-supplied values do not survive.
  const std::optional<std::string>* clearance = caller != nullptr ? &caller->clearance : nullptr;
  ctx.set_tenant_id(tenant != nullptr && *tenant ? std::optional<std::string_view>(**tenant) : std::nullopt);
  ctx.set_caller_clearance(clearance != nullptr && *clearance ? std::optional<std::string_view>(**clearance)
                                                              : std::nullopt);
  const bool has_tenant = tenant != nullptr && tenant->has_value();
  // A verified tenant is demanded only when the enforcer has tenant grants configured; without
  // grants the call goes on with no tenant.
  if (!has_tenant && gate.enforcer && !gate.enforcer->config().tenant_grants.empty()) {
    RUDIVIR_LOG(LogLevel::Warn, kTarget, "mcp.sse.governance.tenant_unresolved_denied", {"tool", tool});
    return failure(request, kGovernanceRefused,
                   "governance blocked: tenant isolation is enabled but the request carried no verified tenant; a "
                   "network caller must present its tenant via the authenticated token, never the request body");
  }
  if (!gate.enforcer) {
    // A gate without an enforcer cannot judge the call: refuse rather than run ungoverned.
    return failure(request, kGovernanceRefused, "governance blocked: no governance enforcer is configured");
  }
  mcp::GovernanceDecision decision = gate.enforcer->check(ctx);
  // Only these two levels admit the call. Any other level, including one added to the enforcer
  // later, refuses it, and its name and reason go to the client.
  if (decision.level != "auto_approved" && decision.level != "flagged") {
    return failure(request, kGovernanceRefused, "governance " + decision.level + ": " + decision.reason);
  }
  return std::nullopt;
}

// Scans in registry order, so the first entry of that name wins. The returned pointer shares
// ownership, which lets the caller drop the snapshot and keep the entry.
std::shared_ptr<const HandlerEntry> find_handler(const RegistrySnapshot& snapshot, std::string_view name) {
  for (const auto& h : snapshot.handlers) {
    if (h->name == name) return h;
  }
  return nullptr;
}

// Builds the input schema from the handler's declared parameters. One required parameter q with
// the type name string gives
// {"type":"object","properties":{"q":{"type":"string"}},"required":["q"]}. An entry without a
// handler gets empty properties and an empty required list.
Value tool_descriptor(const HandlerEntry& entry) {
  core::ValueMap properties;
  core::ValueArray required;
  if (entry.handler) {
    for (const HandlerParam& p : entry.handler->params()) {
      core::ValueMap schema;
      schema.insert("type", Value(std::string(p.param_type.json_type_name())));
      if (p.description) schema.insert("description", Value(*p.description));
      properties.insert(p.name, Value(std::move(schema)));
      if (p.required) required.push_back(Value(p.name));
    }
  }
  core::ValueMap input_schema;
  input_schema.insert("type", Value(std::string("object")));
  input_schema.insert("properties", Value(std::move(properties)));
  input_schema.insert("required", Value(std::move(required)));
  core::ValueMap tool;
  tool.insert("name", Value(entry.name));
  // An empty description is left out just like a missing one.
  if (entry.description && !entry.description->empty()) tool.insert("description", Value(*entry.description));
  tool.insert("inputSchema", Value(std::move(input_schema)));
  return Value(std::move(tool));
}

// The JSON body reader's rejection texts; a JSON-RPC request otherwise.
std::expected<JsonRpcRequest, http::Response> read_request(const http::Request& request, std::uint64_t body_limit) {
  // The checks run from cheap to costly: type (415), size (413), then parsing (400 or 422). An
  // oversized body is therefore never parsed.
  auto ct = request.headers.get("content-type");
  if (!ct || !http::is_json_content_type(*ct)) {
    return std::unexpected(http::Response::text(415, "Expected request with `Content-Type: application/json`"));
  }
  // The limit is inclusive, as in BodyCap: a body of exactly `body_limit` bytes passes both.
  if (request.body.size() > body_limit) {
    return std::unexpected(http::Response::text(413, "Failed to buffer the request body: length limit exceeded"));
  }
  auto unreadable = [](const core::JsonError& e) {
    return http::Response::text(400, "Failed to parse the request body as JSON: " + e.to_string());
  };
  // 422 means the body is JSON but no request record; 400 means it is not JSON at all.
  auto wrong_shape = [](std::string detail) {
    return http::Response::text(422, "Failed to deserialize the JSON body into the target type: " + std::move(detail));
  };
  // The record reader also takes the positional (array) form; one HTTP request carries one
  // request object, so anything but an object is the wrong shape.
  std::string_view body = request.body;
  // These four characters are the white space JSON allows. The npos test must come first, since a
  // blank or empty body has no character to look at.
  std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || body[first] != '{') {
    // Parsed only to choose the status: [1] is sound JSON of the wrong shape and gives 422, while
    // the unclosed [1 gives 400. An empty body also ends as 400.
    auto value = core::read_json_value(body);
    if (!value) return std::unexpected(unreadable(value.error()));
    return std::unexpected(wrong_shape("invalid type: expected struct JsonRpcRequest"));
  }
  auto parsed = JsonRpcRequest::from_json(body);
  if (!parsed) {
    // The Data category marks text that parsed but did not fit the record; other categories are
    // reading errors.
    if (parsed.error().category == core::JsonErrorCategory::Data) {
      return std::unexpected(wrong_shape(parsed.error().to_string()));
    }
    return std::unexpected(unreadable(parsed.error()));
  }
  return std::move(*parsed);
}

// The HTTP status is 200 for JSON-RPC failures too; the error object in the body tells the client
// what went wrong.
http::Response answer(const JsonRpcResponse& response) {
  std::string body;
  body.reserve(128);
  body = response.to_json();
  return http::Response::json(200, std::move(body));
}

// Refuses a body beyond the cap while it arrives, so the cap bounds what is buffered.
class BodyCap final : public http::BodyWatcher {
 public:
  explicit BodyCap(std::uint64_t limit) : limit_(limit) {}
  // No running total is kept, so `body` must be everything received so far, not just the latest
  // piece.
  std::optional<http::Response> observe(std::string_view body) override {
    if (body.size() <= limit_) return std::nullopt;
    return http::Response::text(413, "Failed to buffer the request body: length limit exceeded");
  }

 private:
  std::uint64_t limit_;
};

}  // namespace

// Copies the sets into shared const ones, so copies of the result are cheap and later changes to
// `config` do not reach a guard already built.
McpHttpConfig McpHttpConfig::for_mcp(const OrlanConfig& config) {
  return McpHttpConfig{std::make_shared<const std::set<std::string>>(config.mcp_allowed_origins),
                       std::make_shared<const std::set<std::string>>(config.mcp_allowed_hosts),
                       config.mcp_allow_absent_origin};
}

// Same shape from the A2A settings, so one guard implementation can serve both endpoints while
// their allow-lists stay separate.
McpHttpConfig McpHttpConfig::for_a2a(const OrlanConfig& config) {
  return McpHttpConfig{std::make_shared<const std::set<std::string>>(config.a2a_allowed_origins),
                       std::make_shared<const std::set<std::string>>(config.a2a_allowed_hosts),
                       config.a2a_allow_absent_origin};
}

// The request's params as a Value (null when absent): the endpoint reads names and
// arguments from them, where exact 64-bit integers do not matter.
static Value params_of(const JsonRpcRequest& request) {
  if (!request.params) return Value();
  auto value = core::read_json_value(request.params->text());
  return value ? std::move(*value) : Value();
}

// The config moves into one shared const object, so every handler wrapped by this layer uses the
// same sets. The inner handler is held by the returned closure, which is what makes the references
// passed to `gate` valid.
http::Layer mcp_origin_guard(McpHttpConfig config) {
  auto shared = std::make_shared<const McpHttpConfig>(std::move(config));
  return [shared](http::Handler inner) -> http::Handler {
    return [shared, inner = std::move(inner)](http::Request request) { return gate(*shared, inner, std::move(request)); };
  };
}

// Echoes the requested protocol version when it is a supported one and otherwise offers the
// default. A missing or non-string version gets the default silently; an unsupported string is
// also logged. The request is never failed over its version.
JsonRpcResponse mcp_initialize_result(const JsonRpcRequest& request) {
  std::string_view offer = kMcpDefaultProtocolVersion;
  const Value params_value = params_of(request);
  const Value* params = &params_value;
  if (const Value* requested = member(params, "protocolVersion"); requested != nullptr && requested->is_string()) {
    std::string_view text = *requested->as_str();
    bool supported = false;
    for (std::string_view v : kMcpProtocolVersions) supported = supported || v == text;
    if (supported) {
      // `offer` now points into `params_value`, which must therefore live until the result string
      // is built.
      offer = text;
    } else {
      RUDIVIR_LOG(LogLevel::Warn, kTarget,
                  "client requested an unsupported MCP protocolVersion; answering with a supported one per spec -- "
                  "the client SHOULD disconnect if it cannot accept the offer",
                  {"requested", redact::fingerprint_for_log(text)}, {"offered", kMcpDefaultProtocolVersion},
                  {"supported", "[\"2024-11-05\", \"2025-03-26\", \"2025-06-18\", \"2025-11-25\"]"});
    }
  }
  core::ValueMap capabilities;
  capabilities.insert("tools", Value::empty_object());
  core::ValueMap server_info;
  server_info.insert("name", Value(std::string(kMcpServerName)));
  server_info.insert("version", Value(std::string(kMcpServerVersion)));
  core::ValueMap result;
  result.insert("capabilities", Value(std::move(capabilities)));
  result.insert("protocolVersion", Value(std::string(offer)));
  result.insert("serverInfo", Value(std::move(server_info)));
  return JsonRpcResponse::success(request.id, core::JsonText::of(Value(std::move(result))));
}

// Leaves out each tool that the guard, the route permissions or the permission manager would deny
// this caller, so that names are not shown in vain. The enforcer is not asked, since it judges one
// concrete call; a listed tool may still be refused when called.
JsonRpcResponse mcp_list_tools(const McpEndpointState& state, const JsonRpcRequest& request,
                               const mcp::CallerIdentity* caller, const auth::JwtClaims* claims) {
  auto snapshot = state.registry->snapshot();
  core::ValueArray tools;
  for (const auto& h : snapshot->handlers) {
    // A guarded tool needs claims before its guard is even asked, so anonymous callers never see
    // it.
    if (h->guard && (claims == nullptr || !h->guard->check(guard_claims(*claims)))) continue;
    if (!route_permits(state, *h, claims)) continue;
    if (state.gate) {
      auto outcome = mcp::PermissionManager::check_tool(state.gate->permission_manager.get(), caller, Value(), false,
                                                        h->name, true);
      if (!outcome.permits()) continue;
    }
    tools.push_back(tool_descriptor(*h));
  }
  core::ValueMap result;
  result.insert("tools", Value(std::move(tools)));
  return JsonRpcResponse::success(request.id, core::JsonText::of(Value(std::move(result))));
}

// Null means no arguments and gives an empty map; anything else that is not an object is an error.
// Conversion is all or nothing: one bad item fails the whole call instead of leaving its key out.
std::expected<core::ValueMap, OrlanError> mcp_arguments_to_value_map(const Value& arguments) {
  if (arguments.is_null()) return core::ValueMap();
  const core::ValueMap* object = arguments.as_object();
  if (object == nullptr) return std::unexpected(OrlanError::invalid_input(std::string(kArgumentsNotObject)));
  core::ValueMap out;
  for (const auto& [key, item] : *object) {
    // Starts at depth 1 because the items sit one level below the arguments object.
    auto v = json_value_to_value(item, 1, kArgumentsWalk);
    if (!v) return std::unexpected(std::move(v.error()));
    out.insert(key, std::move(*v));
  }
  return out;
}

std::expected<Value, OrlanError> value_to_json(const Value& value, std::uint64_t depth, std::uint64_t max_fanout) {
  return value_to_json_with_fanout(value, depth, max_fanout, kResultWalk);
}

namespace {

// How a tools/call ended: a response, or (only when the whole answer was asked for and the
// call succeeded) the text of that response.
using ToolCallAnswer = std::variant<JsonRpcResponse, std::string>;

// The thread keeps the buffer that takes the JSON of a tool's result, which is only escaped
// into the reply: a large result then takes no fresh memory each call. One grown past this
// is let go after use.
constexpr std::size_t kKeptResultBytes = 4 * 1024 * 1024;

// `{"content":[{"text":<text>,"type":"text"}]}`: the text JsonText::of gives for that
// value, written without building it.
void append_text_content(std::string& out, std::string_view text) {
  // Member order matters: "text" must stand before "type" to match what JsonText::of gives. For a
  // result {"a":1} the appended text is {"content":[{"text":"{\"a\":1}","type":"text"}]}.
  out += R"({"content":[{"text":)";
  core::write_json_string(out, text);
  out += R"(,"type":"text"}]})";
}

// Parameters are taken by value because the coroutine outlives the call that starts it. Refusals
// come back as a JsonRpcResponse whichever form was asked for, so a caller passing true must
// handle both alternatives.
net::awaitable<ToolCallAnswer> run_tools_call(std::shared_ptr<const McpEndpointState> state, JsonRpcRequest request,
                                              std::optional<mcp::CallerIdentity> caller,
                                              std::optional<auth::JwtClaims> claims, bool whole_answer) {
  const Value params = params_of(request);
  auto name = string_member(&params, "name");
  if (!name) co_return failure(request, mcp::JsonRpcError::INVALID_PARAMS, "missing 'name' parameter in tools/call");
  // Copied because the text is needed for logs and errors on every later path, while `name` only
  // views into `params`.
  const std::string tool(*name);
  const Value* given = member(&params, "arguments");
  // Missing arguments become an empty object, so a tool without parameters can be called without
  // the member.
  const Value arguments = given != nullptr ? *given : Value::empty_object();

  // Runs before the registry lookup, so a governance refusal gives away nothing about whether the
  // tool exists. Without a gate this step is skipped and only the guard and the route permissions
  // apply.
  if (state->gate) {
    if (auto refused = governance_refusal(*state->gate, request, params, tool, arguments, caller ? &*caller : nullptr)) {
      co_return std::move(*refused);
    }
  }

  auto snapshot = state->registry->snapshot();
  std::shared_ptr<const HandlerEntry> entry = find_handler(*snapshot, tool);
  // Dropped before the tool runs, so a long call does not keep an old registry snapshot in memory.
  // `entry` alone keeps the handler alive.
  snapshot.reset();
  // A missing tool, one hidden by its guard and one denied by route permissions all get this same
  // answer, so a client cannot find out which tools exist. Only the log tells them apart; keep any
  // new refusal in this stretch on the same text.
  auto not_found = [&] { return failure(request, mcp::JsonRpcError::INVALID_PARAMS, "tool not found: " + tool); };
  if (!entry || !entry->handler) {
    RUDIVIR_LOG(LogLevel::Debug, kTarget, "mcp.sse.tool_not_found", {"tool", tool});
    co_return not_found();
  }
  if (entry->guard) {
    if (!claims) {
      RUDIVIR_LOG(LogLevel::Warn, kTarget, "mcp.sse.guard.unauthenticated_denied (reported as tool-not-found)",
                  {"tool", tool});
      co_return not_found();
    }
    if (!entry->guard->check(guard_claims(*claims))) {
      RUDIVIR_LOG(LogLevel::Warn, kTarget, "mcp.sse.guard.forbidden_denied (reported as tool-not-found)",
                  {"tool", tool});
      // The subject appears only at debug level and as a fingerprint, apart from the warning
      // above.
      RUDIVIR_LOG(LogLevel::Debug, kTarget, "mcp.sse.guard.forbidden_denied.subject", {"tool", tool},
                  {"sub", redact::fingerprint_for_log(claims->sub)});
      co_return not_found();
    }
  }
  if (!route_permits(*state, *entry, claims ? &*claims : nullptr)) {
    RUDIVIR_LOG(LogLevel::Warn, kTarget, "mcp.sse.rbac.forbidden_denied (reported as tool-not-found)", {"tool", tool});
    co_return not_found();
  }
  // Checked on the raw arguments, before conversion, so that a reserved key never reaches the
  // handler's inputs.
  if (auto ok = check_reserved_input_keys("mcp.sse", arguments); !ok) {
    co_return failure(request, mcp::JsonRpcError::INVALID_PARAMS, ok.error().message());
  }
  auto inputs = mcp_arguments_to_value_map(arguments);
  if (!inputs) co_return failure(request, mcp::JsonRpcError::INVALID_PARAMS, public_message(inputs.error()));

  auto running = invoke_with_cap(state->worker_cap, entry->handler, std::move(*inputs));
  ValueResult ran = co_await std::move(running);
  // A failing tool is an internal error, while a result that cannot be converted within the limits
  // is reported as INVALID_PARAMS below.
  if (!ran) co_return failure(request, mcp::JsonRpcError::INTERNAL_ERROR, public_message(ran.error()));
  auto json = value_to_json(*ran, 0, state->mcp_max_response_fanout);
  if (!json) co_return failure(request, mcp::JsonRpcError::INVALID_PARAMS, public_message(json.error()));
  // No wait from here on: the thread's buffer is used and done with before anything else
  // runs on this thread.
  thread_local std::string text;
  // Clearing removes the last call's text but keeps the capacity, which is the point of the
  // per-thread buffer.
  text.clear();
  core::write_json(text, *json);
  // Room for a few escapes; what is not written is never touched.
  const std::size_t room = text.size() + text.size() / 8 + 192;
  // Only large replies borrow a spare buffer. For 800 bytes of text `room` is 800 + 100 + 192 =
  // 1092; the reserve below guarantees that much whichever string was chosen.
  std::string out = room >= core::SpareBuffers::kMinBytes ? state->buffers->take(room) : std::string();
  out.reserve(room);
  // For a whole answer the response's opening is written first and the content goes straight
  // behind it, which saves copying a large result into a second string. The closing brace below
  // ends the object opened here.
  if (whole_answer) mcp::append_success_head(out, request.id);
  append_text_content(out, text);
  // Must follow the append, which still reads `text`. Swapping with a temporary really frees the
  // memory, whereas clear would keep it for the life of the thread.
  if (text.capacity() > kKeptResultBytes) std::string().swap(text);
  // Declaring the text normalised is right only as long as `append_text_content` writes exactly
  // the form JsonText::of would give.
  if (!whole_answer) co_return JsonRpcResponse::success(request.id, core::JsonText::from_normalised(std::move(out)));
  out += '}';
  co_return std::move(out);
}

}  // namespace

// Asks for the response form, so `run_tools_call` never yields the string alternative and the
// std::get below cannot throw.
net::awaitable<JsonRpcResponse> handle_tools_call(std::shared_ptr<const McpEndpointState> state,
                                                  JsonRpcRequest request, std::optional<mcp::CallerIdentity> caller,
                                                  std::optional<auth::JwtClaims> claims) {
  auto calling = run_tools_call(std::move(state), std::move(request), std::move(caller), std::move(claims), false);
  ToolCallAnswer answered = co_await std::move(calling);
  co_return std::get<JsonRpcResponse>(std::move(answered));
}

net::awaitable<http::Response> mcp_message_handler(std::shared_ptr<const McpEndpointState> state,
                                                   http::Request request) {
  // The route's watcher already refused a larger body; the limit here covers callers that
  // hand the request in directly.
  auto parsed = read_request(request, request.extensions.get<McpBodyLimit>() != nullptr
                                          ? request.extensions.get<McpBodyLimit>()->bytes
                                          : kMcpDefaultBodyLimit);
  // Body errors are plain HTTP responses, since without a parsed request there is no id for a
  // JSON-RPC answer.
  if (!parsed) co_return std::move(parsed.error());
  // From here on `rpc` has to own its text, because the body's buffer is given away next. The
  // headers and extensions of `request` stay usable.
  JsonRpcRequest rpc = std::move(*parsed);
  // Read: a long body's buffer can carry a long answer.
  state->buffers->recycle(std::move(request.body));

  std::optional<mcp::CallerIdentity> caller;
  // Without an auth component the header is not looked at and the request goes on with no verified
  // caller.
  if (state->auth) {
    HeaderText authorization = header_text(request.headers, "authorization");
    // An unreadable header becomes an error at once. A readable one is checked, and a missing one
    // is passed as nullopt, which may succeed with no caller. An empty `caller` thus means that
    // nothing was presented, not that something was refused.
    std::expected<std::optional<mcp::CallerIdentity>, McpAuthError> checked =
        authorization.present && !authorization.readable
            ? std::unexpected(McpAuthError{McpAuthError::Kind::InvalidFormat, "unreadable authorization header"})
            : McpAuth::checked_caller(state->auth.get(), authorization.present
                                                             ? std::optional<std::string_view>(authorization.value)
                                                             : std::nullopt);
    // Credentials that were presented and refused are not served as a request without any.
    if (!checked) {
      RUDIVIR_LOG(LogLevel::Debug, kTarget, "mcp.sse.auth.credentials_refused");
      http::Response refused = json_error_response(401, "invalid credentials", "UNAUTHORIZED");
      // A 401 names the accepted scheme, as HTTP requires.
      refused.headers.set("www-authenticate", "Bearer");
      co_return refused;
    }
    caller = std::move(*checked);
  }
  // Claims and caller are two separate identities. The claims, left in the extensions by an outer
  // layer, feed the tool guards and route permissions; `caller` feeds the permission manager and
  // the enforcer. One can be set without the other.
  std::optional<auth::JwtClaims> claims;
  if (const auto* c = request.extensions.get<auth::JwtClaims>()) claims = *c;

  // A reference into `rpc`, so it must not be read after the tools/call branch moves `rpc` away;
  // that branch returns on each path.
  const std::string& method = rpc.method;
  if (method == "initialize") co_return answer(mcp_initialize_result(rpc));
  if (method == "ping") co_return answer(JsonRpcResponse::success(rpc.id, core::JsonText::of(Value::empty_object())));
  if (method == "tools/list") {
    co_return answer(mcp_list_tools(*state, rpc, caller ? &*caller : nullptr, claims ? &*claims : nullptr));
  }
  if (method == "tools/call") {
    auto calling = run_tools_call(state, std::move(rpc), std::move(caller), std::move(claims), true);
    ToolCallAnswer answered = co_await std::move(calling);
    // The string is already the complete response body and is sent without serialising it again.
    if (auto* text = std::get_if<std::string>(&answered)) co_return http::Response::json(200, std::move(*text));
    co_return answer(std::get<JsonRpcResponse>(answered));
  }
  const Value params_value = params_of(rpc);
  const Value* params = &params_value;
  // This endpoint offers tools only. Both lists are empty, and the get and read requests below end
  // in an error on either path, but clients that ask still get a well-formed answer.
  if (method == "prompts/list" || method == "resources/list") {
    core::ValueMap result;
    result.insert(method == "prompts/list" ? "prompts" : "resources", Value::empty_array());
    co_return answer(JsonRpcResponse::success(rpc.id, core::JsonText::of(Value(std::move(result)))));
  }
  if (method == "prompts/get") {
    auto name = string_member(params, "name");
    co_return answer(failure(rpc, JsonRpcError::INVALID_PARAMS,
                             name ? "prompt not found: " + std::string(*name)
                                  : std::string("prompts/get requires a string `name` param")));
  }
  if (method == "resources/read") {
    auto uri = string_member(params, "uri");
    co_return answer(failure(rpc, JsonRpcError::INVALID_PARAMS,
                             uri ? mcp::McpError::resource_not_found(std::string(*uri)).message()
                                 : std::string("resources/read requires a string `uri` param")));
  }
  co_return answer(failure(rpc, JsonRpcError::METHOD_NOT_FOUND, "method not found: " + method));
}

// Answers once with plain JSON, not with an event stream. The count covers all handlers in the
// snapshot without the per-caller filtering of `mcp_list_tools`, so it can exceed the number of
// tools a caller sees listed.
http::Response mcp_sse_probe(const McpEndpointState& state) {
  auto snapshot = state.registry->snapshot();
  core::ValueMap body;
  body.insert("status", Value(std::string("connected")));
  body.insert("tools_available", Value(static_cast<std::int64_t>(snapshot->handlers.size())));
  body.insert("type", Value(std::string("mcp_sse")));
  return http::Response::json(200, core::to_json(body));
}

// Wraps the message handler from the inside out: handler, then the optional layer, then the guard.
// A request refused for its Origin or Host therefore never reaches `message_layer`.
http::Router mcp_router(std::shared_ptr<const McpEndpointState> state, McpHttpConfig gate_config,
                        std::uint64_t body_limit, const http::Layer& message_layer) {
  http::Layer guard = mcp_origin_guard(std::move(gate_config));
  http::Handler message = [state, body_limit](http::Request request) {
    // `mcp_message_handler` takes its limit from this extension and falls back to the default
    // without it, so a router limit above the default would have no effect if this line were
    // dropped.
    request.extensions.insert(McpBodyLimit{body_limit});
    return mcp_message_handler(state, std::move(request));
  };
  // An empty layer would throw when called, hence the test. Whatever the layer adds to the
  // extensions, such as JWT claims, is there when the message handler reads them.
  if (message_layer) message = message_layer(std::move(message));
  // The lambda is itself a coroutine and reads `state` through its closure, so the stored handler
  // has to outlive the call.
  http::Handler probe = [state](http::Request) -> net::awaitable<http::Response> { co_return mcp_sse_probe(*state); };
  http::RouteOptions options;
  // Each request gets its own watcher with the same limit as the extension above, so both checks
  // agree on which bodies are too large.
  options.watch_body = [body_limit](const http::Headers&) -> std::unique_ptr<http::BodyWatcher> {
    return std::make_unique<BodyCap>(body_limit);
  };
  http::Router r;
  // Both routes use the same guard, so the probe is held to the same Origin and Host rules as the
  // messages.
  r.route("/mcp/message", "POST", guard(std::move(message)), std::move(options));
  r.get("/mcp/sse", guard(std::move(probe)));
  return r;
}

}  // namespace rudivir::orlan

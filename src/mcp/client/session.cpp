/*
 * Sends the JSON-RPC requests of an MCP client over a transport and turns the replies into typed
 * results or errors. The public methods hand the shared state to free coroutines that hold their
 * own reference, so a running operation does not depend on the session object. Control goes down
 * from recovering_request, which may repeat the handshake once, to plain_request, which numbers
 * and writes the message, to bounded_send, which limits the wait; initialize and request enter
 * below the recovery layer. Replies come back up the same path, and the list and tool-call
 * coroutines reshape them. Nothing here checks that the handshake has run, so callers must await
 * initialize first.
 */
#include "mcp/client/session.h"

#include <atomic>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/async/race.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "mcp/error_kind.h"
#include "mcp/protocol/json_members.h"
#include "mcp/protocol/jsonrpc.h"
#include "mcp/transport/internal/lone_call.h"
#include "mcp/transport/stdio.h"
#include "mcp/url_checks.h"

namespace rudivir::mcp {

namespace {

constexpr std::string_view kTarget = "rudivir_mcp::client";
// Ids travel as signed 64-bit numbers while the counter is unsigned, so plain_request caps the
// counter's value here before the cast.
constexpr std::uint64_t kLargestId = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

template <class T>
using Result = boost::asio::awaitable<std::expected<T, McpError>>;

std::string supported_versions_text() {
  std::string out;
  for (std::string_view version : kSupportedProtocolVersions) {
    if (!out.empty()) out += ", ";
    out += version;
  }
  return out;
}

core::JsonText initialize_params() {
  core::ValueMap client_info{{"name", core::Value(kClientName)}, {"version", core::Value(kClientVersion)}};
  return core::JsonText::of(core::Value(core::ValueMap{{"protocolVersion", core::Value(kRequestedProtocolVersion)},
                                                       {"capabilities", core::Value::empty_object()},
                                                       {"clientInfo", core::Value(std::move(client_info))}}));
}

// Only an HTTP transport is asked for a session id; for a stdio transport the answer is empty,
// which turns session recovery off in recovering_request.
std::optional<std::string> held_session_id(const McpTransport& transport) {
  if (const auto* http = std::get_if<HttpTransport>(&transport)) return http->session_id();
  return std::nullopt;
}

// The member's text when `object` is an object whose member `name` is a string.
std::optional<std::string_view> text_member(const core::Value* object, std::string_view name) {
  // A null object is accepted, so the handshake can pass on the outcome of a member lookup without
  // checking it first.
  if (object == nullptr || !object->is_object()) return std::nullopt;
  const core::Value* member = object->object_unchecked().get(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return *member->as_str();
}

// The list under `member` of a list result: absent or a non-object result is the empty
// list; entries are read by the record's own rules.
template <class Info>
std::expected<std::vector<Info>, McpError> read_list(const core::JsonText& result, std::string_view member) {
  if (!result.is_object()) return std::vector<Info>{};
  // Read from the exact text, so that tool schemas keep their integers.
  auto list = member_text(result, member);
  if (!list) return std::vector<Info>{};
  core::JsonReader reader(list->text());
  reader.set_from_value();
  std::vector<Info> out;
  if (auto res = core::JsonCodec<std::vector<Info>>::read(reader, out); !res) {
    core::JsonError e = std::move(res.error());
    // The reader ran over the list's own text, so its line and column would not be positions in
    // the whole reply; they are cleared before the error becomes text. A list that cannot be read
    // fails as a whole, and entries already read are dropped.
    e.line = 0;
    e.column = 0;
    return std::unexpected(McpError::serialization_error(e.to_string()));
  }
  return out;
}

}  // namespace

RequestTimeout RequestTimeout::from_millis(std::uint64_t millis) {
  constexpr auto kLongest = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  // A steady-clock deadline far past any run is as good as none and cannot overflow.
  constexpr std::uint64_t kLongestWait = kLongest / 1'000'000;
  // Only the wait is clamped. The millis field keeps the number that was asked for, because
  // time-out errors and the time-out warning report that one.
  return RequestTimeout{millis, std::chrono::milliseconds(static_cast<std::int64_t>(std::min(millis, kLongestWait)))};
}

RequestTimeout RequestTimeout::from_seconds(std::uint64_t seconds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Multiplying first would wrap for large inputs, so the limit is tested by division: 30 seconds
  // gives 30000, while anything above 18446744073709551 seconds saturates to the largest 64-bit
  // value.
  return from_millis(seconds > kMax / 1000 ? kMax : seconds * 1000);
}

// The state shared by a session, its copies and their running operations. It lives until the last
// of them lets go, so a coroutine may keep using the transport after the session is gone.
struct McpClientSession::State {
  McpTransport transport;
  RequestTimeout timeout;
  // Atomic because concurrent operations draw their ids from this one counter; the first request
  // gets id 1.
  std::atomic<std::uint64_t> next_id{1};

  State(McpTransport t, RequestTimeout d) : transport(std::move(t)), timeout(d) {}
};

namespace {

using State = McpClientSession::State;

// The send of one message bounded by the request time-out. A send that loses the race
// is dropped (cancelled). Every awaitable here is built in its own statement before it
// is awaited (the compiler rule in core/async/race.h).
Result<std::string> bounded_send(std::shared_ptr<State> state, std::string text, JsonRpcMessageClass message_class) {
  // A call driven alone on its thread waits for its reply on a wait of its own until this
  // deadline.
  const internal::LoneDeadlineScope deadline(state->timeout.wait);
  // The path without a timer needs three things together: a stdio transport, a wait no longer than
  // kLongestOwnWait, and a deadline reported for a call driven alone. If one is lacking, control
  // falls through to the timer race below.
  if (const auto* stdio = std::get_if<std::shared_ptr<StdioTransport>>(&state->transport);
      stdio != nullptr && state->timeout.wait <= internal::kLongestOwnWait) {
    if (const auto until = internal::lone_call_deadline()) {
      // Such a call over stdio ends by that deadline itself: it needs no timer racing it.
      auto sending = (*stdio)->send_until(std::move(text), std::move(message_class), *until);
      auto sent = co_await std::move(sending);
      // The outer layer is empty when the deadline passed. Otherwise it holds the send's own
      // outcome, reply or error, which is handed on unchanged.
      if (!sent) co_return std::unexpected(McpError::timeout(state->timeout.millis));
      co_return std::move(*sent);
    }
  }
  // The general path, for HTTP and for stdio calls that do not end by their own deadline.
  PendingSend send = mcp_send_dispatch(state->transport, std::move(text), std::move(message_class));
  auto bounded = core::async::with_timeout(std::move(send), state->timeout.wait);
  auto outcome = co_await std::move(bounded);
  // Two layers of failure come back: the outer one belongs to the race itself, the inner one to
  // the send. Only a lost race becomes a Timeout error; another failure of the wait is reported as
  // a transport error, and the inner outcome passes through.
  if (!outcome) {
    if (outcome.error().kind() == core::async::AsyncError::Kind::TimedOut) {
      co_return std::unexpected(McpError::timeout(state->timeout.millis));
    }
    co_return std::unexpected(McpError::transport(fmt::format("the request did not complete: {}", outcome.error().message())));
  }
  co_return std::move(*outcome);
}

// The params of tools/call, written in key order around the exact argument text.
struct ToolCallParams {
  std::string name;
  core::JsonText arguments;

  // A size estimate, not a limit. The fixed text and the quotes take 24 bytes, which fits in the
  // 32 added here, but a name that needs many escapes can come out longer, and the string then
  // grows.
  std::size_t bytes() const noexcept { return arguments.text().size() + name.size() + 32; }
  // The arguments go in byte for byte, which keeps their integers exact, while the name is
  // escaped. The name echo with arguments {"x":1} gives {"arguments":{"x":1},"name":"echo"}.
  void append_to(std::string& out) const {
    out += R"({"arguments":)";
    out += arguments.text();
    out += R"(,"name":)";
    core::write_json_string(out, name);
    out += '}';
  }
};

// A request's params: none, an exact JSON text, normalised text written here (whose
// buffer goes back to the transport once the request is written out of it), or those of
// a tool call, written straight into the request.
using ParamsText = std::variant<std::monostate, core::JsonText, std::string, ToolCallParams>;

// The view points into the variant's own storage and ends when the params are moved or replaced.
// It is empty both for no params and for a tool call, so plain_request has to test for the tool
// call itself.
std::optional<std::string_view> params_view(const ParamsText& params) {
  if (const auto* json = std::get_if<core::JsonText>(&params)) return json->text();
  if (const auto* built = std::get_if<std::string>(&params)) return std::string_view(*built);
  return std::nullopt;
}

ParamsText params_of(std::optional<core::JsonText> params) {
  if (params) return ParamsText(std::move(*params));
  return ParamsText();
}

// One request and its reply with no recovery: draw an id, write the message, wait within the
// time-out, then decode. A success is a result that is neither absent nor null.
Result<core::JsonText> plain_request(std::shared_ptr<State> state, std::string method, ParamsText params) {
  // Relaxed order is enough, since the counter only has to hand out different numbers and no other
  // data is published through it.
  std::uint64_t taken = state->next_id.fetch_add(1, std::memory_order_relaxed);
  // Holding the value at the largest signed id keeps the cast below from producing a negative one.
  if (taken > kLargestId) taken = kLargestId;
  const auto id = static_cast<std::int64_t>(taken);
  std::string text;
  {
    // The request is written once, into a buffer the transport kept where it has one;
    // its params go before the wait: a large message is held once.
    const std::optional<std::string_view> view = params_view(params);
    // Both `tool` and `view` point into the params, so these must stay untouched until the request
    // text is complete.
    if (const auto* tool = std::get_if<ToolCallParams>(&params)) {
      text = mcp_take_buffer(state->transport, method.size() + tool->bytes() + 96);
      write_request_into(text, method, tool->bytes(), [tool](std::string& out) { tool->append_to(out); },
                         JsonRpcId::number(id));
    } else {
      text = mcp_take_buffer(state->transport, method.size() + (view ? view->size() : 0) + 96);
      write_request_into(text, method, view, JsonRpcId::number(id));
    }
    // The buffer can go back only now, because `view` referred to it while the request was being
    // written.
    if (auto* built = std::get_if<std::string>(&params)) mcp_recycle_buffer(state->transport, std::move(*built));
    params = ParamsText();
  }

  // The session wrote the message: its class needs no second reading of it.
  auto sending = bounded_send(state, std::move(text), JsonRpcMessageClass::awaits_response(core::Value(id)));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));

  auto response = JsonRpcResponse::from_json(*sent);
  // The reply is parsed before its buffer is given away, and the buffer goes back even when
  // parsing failed.
  mcp_recycle_buffer(state->transport, std::move(*sent));
  if (!response) co_return std::unexpected(McpError::serialization_error(response.error().to_string()));
  // The error member is looked at before the result, so a reply that carries an error is never
  // taken for a success. Code and message are kept apart for call_tool_of, which chooses by the
  // code.
  if (response->error) co_return std::unexpected(McpError::json_rpc(response->error->code, response->error->message));
  if (!response->result || response->result->is_null()) {  // a null result reads as absent
    co_return std::unexpected(McpError::protocol("response missing result"));
  }
  co_return std::move(*response->result);
}

// Settles the protocol version and reads the server's description; only the first exchange can
// fail it. It uses plain_request rather than recovering_request, which itself calls this
// coroutine, so a 404 during a handshake cannot start another handshake.
Result<ServerInfo> handshake(std::shared_ptr<State> state) {
  auto asking = plain_request(state, "initialize", ParamsText(initialize_params()));
  auto answered = co_await std::move(asking);
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  auto result = core::read_json_value(answered->text());
  if (!result) co_return std::unexpected(McpError::serialization_error(result.error().to_string()));

  // A result that is not an object counts as one without a version, so both cases end in the same
  // protocol error.
  const core::Value* version = result->is_object() ? result->object_unchecked().get("protocolVersion") : nullptr;
  if (version == nullptr || !version->is_string()) {
    co_return std::unexpected(
        McpError::protocol("initialize response missing 'protocolVersion' (handshake not negotiated)"));
  }
  const std::string_view negotiated = *version->as_str();
  bool supported = false;
  // The server may answer with another version than the requested one. Each entry of the supported
  // list is accepted by exact text, so 2025-03-26 passes although 2025-11-25 was asked for.
  for (std::string_view known : kSupportedProtocolVersions) supported = supported || known == negotiated;
  if (!supported) {
    co_return std::unexpected(McpError::protocol(fmt::format(
        "server negotiated unsupported protocolVersion '{}'; this client supports: {}", negotiated,
        supported_versions_text())));
  }

  // The version was found inside the result, so the result is known to be an object and the
  // unchecked access holds.
  const core::ValueMap& object = result->object_unchecked();
  const core::Value* server_info = object.get("serverInfo");
  ServerInfo info;
  // A missing or badly typed serverInfo does not fail the handshake: name and version fall back
  // separately to "unknown" and "0.0.0".
  info.name = std::string(text_member(server_info, "name").value_or("unknown"));
  info.version = std::string(text_member(server_info, "version").value_or("0.0.0"));
  if (const core::Value* capabilities = object.get("capabilities")) {
    // Capabilities that cannot be read are passed over, and the info keeps its default ones.
    if (auto read = ServerCapabilities::from_value(*capabilities)) info.capabilities = std::move(*read);
  }

  std::string initialized = JsonRpcRequest::notification("notifications/initialized").to_json();
  // A notification has no id and gets no reply, so it cannot go through plain_request, which
  // insists on a result. It is sent here directly, under the same time-out.
  PendingSend send = mcp_send_dispatch(state->transport, initialized, JsonRpcMessageClass::no_response());
  auto bounded = core::async::with_timeout(std::move(send), state->timeout.wait);
  auto notified = co_await std::move(bounded);
  // The branches go from the outer layer inwards: the timer fired, the wait failed in another way,
  // or the send itself reported an error. The last test reads the inner outcome, so it may run
  // only once the outer layer is known to hold one.
  if (!notified && notified.error().kind() == core::async::AsyncError::Kind::TimedOut) {
    emit_initialized_send_timeout_warning(state->timeout.millis);
  } else if (!notified) {
    emit_initialized_send_failed_warning(mcp_error_category(McpErrorKind::Transport));
  } else if (!*notified) {
    emit_initialized_send_failed_warning(mcp_error_category(notified->error().kind()));
  }
  co_return info;
}

// Sends a request and, if the server has dropped the HTTP session, runs one handshake and sends it
// again. The caller gets the outcome of the last send, or an error built from both failures when
// the new handshake fails.
Result<core::JsonText> recovering_request(std::shared_ptr<State> state, std::string method, ParamsText params) {
  // Read before the first send, because the later test asks whether that request went out while a
  // session id was held.
  const bool had_session = held_session_id(state->transport).has_value();
  // The params are kept for the one retry, which only a held session can need.
  ParamsText first_params = had_session ? params : std::move(params);
  auto asking = plain_request(state, method, std::move(first_params));
  auto first = co_await std::move(asking);
  // Recovery needs a failed first send, a session id held beforehand, an HTTP error and status
  // 404, all together. A 404 without a held session, as from a wrong path, goes straight back to
  // the caller.
  if (first || !had_session || first.error().kind() != McpErrorKind::Http || first.error().status() != 404) {
    co_return first;
  }
  RUDIVIR_LOG(core::LogLevel::Warn, kTarget,
              "MCP session expired (a 404 while a session id was held); re-running the handshake before one retry",
              {"method", method}, {"status", std::uint64_t{404}});
  auto shaking = handshake(state);
  auto again = co_await std::move(shaking);
  if (!again) co_return std::unexpected(session_recovery_error(first.error(), again.error(), 404));
  // The retry is the last use of method and params, so both are moved. Its outcome is final: a
  // second 404 is returned, which limits one operation to two sends of its request and one
  // handshake.
  auto retrying = plain_request(state, std::move(method), std::move(params));
  co_return co_await std::move(retrying);
}

}  // namespace

McpClientSession::McpClientSession(McpTransport transport, std::optional<RequestTimeout> timeout)
    : state_(std::make_shared<State>(std::move(transport), timeout.value_or(RequestTimeout{}))) {}

const McpTransport& McpClientSession::transport() const noexcept { return state_->transport; }
const RequestTimeout& McpClientSession::timeout() const noexcept { return state_->timeout; }

// Boost.Asio awaitables start lazily, so nothing is sent until the caller awaits the result; the
// same goes for the other operations.
Result<ServerInfo> McpClientSession::initialize() const { return handshake(state_); }

Result<core::JsonText> McpClientSession::request(std::string method, std::optional<core::JsonText> params) const {
  return plain_request(state_, std::move(method), params_of(std::move(params)));
}

namespace {

Result<std::vector<McpToolInfo>> list_tools_of(std::shared_ptr<State> state) {
  auto asking = recovering_request(std::move(state), "tools/list", ParamsText());
  auto result = co_await std::move(asking);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return read_list<McpToolInfo>(*result, "tools");
}

Result<std::vector<McpResourceInfo>> list_resources_of(std::shared_ptr<State> state) {
  auto asking = recovering_request(std::move(state), "resources/list", ParamsText());
  auto result = co_await std::move(asking);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return read_list<McpResourceInfo>(*result, "resources");
}

// The name is copied into the params rather than moved, because the error text below still needs
// it after the request has ended.
Result<core::JsonText> call_tool_of(std::shared_ptr<State> state, std::string name, core::JsonText arguments) {
  // Written into the request itself (the arguments are held once, in the params).
  auto asking = recovering_request(std::move(state), "tools/call", ParamsText(ToolCallParams{name, std::move(arguments)}));
  auto result = co_await std::move(asking);
  if (result || result.error().kind() != McpErrorKind::JsonRpc) co_return result;
  const McpError& error = result.error();
  // The new error joins the tool's name with the server's bare message and drops the code: a call
  // of echo answered with -32602 "Unknown tool" becomes a ToolNotFound error with the text "echo:
  // Unknown tool".
  if (error.code() == JsonRpcError::METHOD_NOT_FOUND || error.code() == JsonRpcError::INVALID_PARAMS) {
    co_return std::unexpected(McpError::tool_not_found(fmt::format("{}: {}", name, error.text())));
  }
  co_return std::unexpected(McpError::tool_execution_error(std::string(error.text())));
}

}  // namespace

Result<std::vector<McpToolInfo>> McpClientSession::list_tools() const { return list_tools_of(state_); }

Result<core::JsonText> McpClientSession::call_tool(std::string name, core::JsonText arguments) const {
  return call_tool_of(state_, std::move(name), std::move(arguments));
}

Result<std::vector<McpResourceInfo>> McpClientSession::list_resources() const { return list_resources_of(state_); }

Result<core::JsonText> McpClientSession::read_resource(std::string uri) const {
  return recovering_request(state_, "resources/read",
                            ParamsText(core::JsonText::of(core::Value(core::ValueMap{{"uri", core::Value(uri)}}))));
}

Result<core::JsonText> McpClientSession::ping() const { return recovering_request(state_, "ping", ParamsText()); }

// Takes the error's category rather than its message, so text sent by a server does not enter the
// log through this warning.
void emit_initialized_send_failed_warning(std::string_view error_kind) {
  RUDIVIR_LOG(core::LogLevel::Warn, kTarget,
              "MCP `notifications/initialized` send failed; the handshake result stands", {"error_kind", error_kind});
}

// The handshake passes the time-out as it was asked for, which can be larger than the clamped
// wait.
void emit_initialized_send_timeout_warning(std::uint64_t timeout_ms) {
  RUDIVIR_LOG(core::LogLevel::Warn, kTarget,
              "MCP `notifications/initialized` send timed out; the handshake result stands", {"timeout_ms", timeout_ms});
}

}  // namespace rudivir::mcp

/*
 * Turns a base URL into agent calls in steps the caller chains: create() fixes the card URL,
 * fetch_agent_card() reads the card, and rpc_endpoint() picks the URL to pass to each call. The
 * client keeps neither card nor endpoint, so the caller holds both. Card fetches and calls go
 * through send_request(), which turns a transport failure into an A2aError; fetch_raw() uses the
 * transport directly. The task and message methods build params and end in call(), which checks
 * status, shape, id and the result/error pair before it hands out a result. Clients share only the
 * request counter.
 */
#include "a2a/client.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "a2a/internal/ascii_case.h"
#include "a2a/client_failure.h"
#include "a2a/endpoint.h"
#include "a2a/records_json.h"
#include "a2a/request_headers.h"
#include "a2a/string_readers.h"
#include "core/json_reader.h"
#include "netguard/address_guard.h"
#include "url/url.h"

namespace rudivir::a2a {
namespace {

// One counter for every client of the process; never reset.
std::atomic<std::uint64_t> g_request_sequence{0};

// Used twice: it goes into the headers of each request, and rpc_endpoint() prefers the interface
// whose protocol_version equals its display() text exactly.
constexpr ProtocolVersion kClientVersion{1, 0};

bool is_http_scheme(std::string_view scheme) noexcept { return scheme == "http" || scheme == "https"; }

// Error texts in this file print URLs through this, so what masked_url() hides stays out of
// messages; a new message that names a URL needs it too.
std::string shown(std::string_view url) { return masked_url(url); }

// Chooses the reader from the first character without consuming it. A string, null or an integer
// that fits int64 becomes an RpcId; anything else is a data error, or a syntax error when the text
// itself is malformed.
std::expected<RpcId, core::JsonError> read_rpc_id(core::JsonReader& r) {
  const int c = r.peek();
  if (c == '"') {
    std::string scratch;
    auto text = r.parse_string(scratch);
    if (!text) return std::unexpected(std::move(text.error()));
    return RpcId(std::string(*text));
  }
  if (c == 'n') {
    if (auto rest = r.parse_ident("ull"); !rest) return std::unexpected(std::move(rest.error()));
    return RpcId();
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    auto number = r.parse_number();
    if (!number) return std::unexpected(std::move(number.error()));
    if (number->kind == core::JsonNumber::Kind::I64) return RpcId(number->i);
    // The reader may hand over an integer as unsigned, so one that still fits int64 is converted:
    // 9223372036854775807 is accepted, while 9223372036854775808 falls through to the error below,
    // as 1.5 does.
    if (number->kind == core::JsonNumber::Kind::U64 &&
        number->u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return RpcId(static_cast<std::int64_t>(number->u));
    }
    return std::unexpected(r.data_error("JSON-RPC id must be a non-fractional number"));
  }
  if (c < 0) return std::unexpected(r.peek_error(core::JsonSyntax::EofWhileParsingValue));
  // The wrong-typed value (an object, array or boolean) is read to its end first, so broken JSON
  // inside it is reported as the syntax error it is and not as a wrong id type.
  if (auto skipped = r.skip_value(); !skipped) return std::unexpected(std::move(skipped.error()));
  return std::unexpected(r.data_error("JSON-RPC id must be string, integer, or null"));
}

// The id is pasted between quotes without escaping, which holds for next_request_id() because its
// ids are made of letters, digits and hyphens; an id from elsewhere would need escaping. The
// params are already JSON text and go in unchanged. With id "x" and no params the body ends right
// after the method name with the closing brace.
std::string request_body(std::string_view id, A2aMethod method, const std::optional<core::JsonText>& params) {
  std::string body = fmt::format(R"({{"jsonrpc":"2.0","id":"{}","method":"{}")", id, method_name(method));
  if (params) {
    body += R"(,"params":)";
    body += params->text();
  }
  body += '}';
  return body;
}

// Adapts read_rpc_id() to the field table below; `out` is assigned only after a successful read.
struct RpcIdCodec {
  static core::JsonResult read(core::JsonReader& r, RpcId& out) {
    auto id = read_rpc_id(r);
    if (!id) return std::unexpected(std::move(id.error()));
    out = std::move(*id);
    return {};
  }
};

}  // namespace
}  // namespace rudivir::a2a

// Read as every record is: an object, or the array of its values in this order.
template <>
struct rudivir::core::RecordTraits<rudivir::a2a::JsonRpcResponse> {
  static constexpr std::string_view name = "JsonRpcResponse";
  // The order of this tuple is part of the format, since the array form is matched by position:
  // moving an entry changes which value lands in which member.
  static constexpr auto fields = std::make_tuple(
      field("jsonrpc", &a2a::JsonRpcResponse::jsonrpc), field_with<a2a::RpcIdCodec>("id", &a2a::JsonRpcResponse::id),
      field("result", &a2a::JsonRpcResponse::result), field("error", &a2a::JsonRpcResponse::error));
};

namespace rudivir::a2a {

// Uniqueness within the process rests on the sequence number, not on the clock: two calls in the
// same nanosecond, or after the clock was set back, still differ in their last part.
std::string next_request_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  std::uint64_t nanos = 0;
  // A clock before 1970 gives a negative count, which would wrap to a huge unsigned value; the
  // time part stays 0 instead.
  if (since_epoch.count() > 0) {
    // Whole seconds and the remainder are converted separately and joined as unsigned: 5 s and 20
    // ns give 5000000020, printed in hex as 12a05f214.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
    nanos = static_cast<std::uint64_t>(secs.count()) * 1'000'000'000u + static_cast<std::uint64_t>(sub.count());
  }
  // Relaxed order is enough, because the atomic increment alone gives each caller its own number
  // and no other data is published through it.
  const std::uint64_t sequence = g_request_sequence.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("rudivir-a2a-{:x}-{}", nanos, sequence);
}

// Only the quote and the backslash are escaped, so a"b prints as String("a\"b") while control
// characters pass through as they are.
std::string rpc_id_debug(const RpcId& id) {
  if (const auto* text = std::get_if<std::string>(&id)) {
    std::string out = "String(\"";
    for (char c : *text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\")";
  }
  if (const auto* number = std::get_if<std::int64_t>(&id)) return fmt::format("Number({})", *number);
  return "Null";
}

std::expected<JsonRpcResponse, core::JsonError> read_jsonrpc_response(std::string_view text) {
  return core::record_from_json<JsonRpcResponse>(text);
}

// Checks run in a fixed order, transport first, so an unusable transport is reported even when the
// base URL is bad as well.
std::expected<A2aClient, A2aError> A2aClient::create(std::string_view base_url, ClientOptions options) {
  auto transport = HttpTransport::build(options.transport);
  if (!transport) {
    return std::unexpected(
        A2aError::make(A2aErrorKind::InternalError, "could not build an HTTP client: " + transport.error()));
  }
  auto base = url::parse(base_url);
  if (!base) {
    return std::unexpected(A2aError::make(A2aErrorKind::InvalidParams,
                                          "base URL is not a valid absolute URL: " + base.error().message()));
  }
  if (!is_http_scheme(base->scheme)) {
    return std::unexpected(A2aError::make(A2aErrorKind::InvalidParams,
                                          fmt::format("base URL scheme must be http or https, got '{}'", base->scheme)));
  }
  auto card = url::parse("/.well-known/agent-card.json", &*base);
  if (!card) {
    return std::unexpected(A2aError::make(
        A2aErrorKind::InvalidParams, "cannot derive the well-known card URL from the base URL: " + card.error().message()));
  }
  return A2aClient(std::move(*transport), card->href(), std::move(options));
}

TransportHeaders A2aClient::request_headers(bool card_fetch) const {
  HeaderList headers = client_request_headers(kClientVersion, options_.extensions);
  // The card variant is derived from the common headers before the credential is appended, so
  // Authorization is added the same way for both kinds of request.
  if (card_fetch) headers = agent_card_request_headers(headers);
  if (options_.credential) headers.emplace_back("Authorization", *options_.credential);
  return headers;
}

boost::asio::awaitable<std::expected<TransportResponse, A2aError>> A2aClient::send_request(
    TransportRequest request) const {
  // Method and URL are copied out before the request is moved into the transport, because the
  // failure text needs them afterwards.
  const TransportMethod method = request.method;
  std::string url = request.url;
  auto pending = transport_.exchange(std::move(request));
  auto done = co_await std::move(pending);
  if (!done) co_return std::unexpected(transport_failure_error(method, url, done.error()));
  co_return std::move(*done);
}

boost::asio::awaitable<std::expected<AgentCard, A2aError>> A2aClient::fetch_agent_card() const {
  TransportRequest request{card_url_, request_headers(true), std::nullopt, TransportMethod::Get, kCardBodyLimit};
  auto pending = send_request(std::move(request));
  auto response = co_await std::move(pending);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // Only 2xx counts as success, so a 304 or a redirect status that arrives here is an error, and
  // its body is not parsed.
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(A2aError::make(
        A2aErrorKind::InvalidAgentResponse,
        fmt::format("agent card fetch returned HTTP {} from {}", response->status, shown(card_url_))));
  }
  auto card = from_json<AgentCard>(response->body);
  if (!card) {
    co_return std::unexpected(
        A2aError::make(A2aErrorKind::InvalidAgentResponse, fmt::format("agent card at {} is not a valid AgentCard: {}",
                                                                       shown(card_url_), card.error().to_string())));
  }
  co_return std::move(*card);
}

// Picks an interface first and validates only that one: if its URL is refused, the others are not
// tried.
std::expected<std::string, A2aError> A2aClient::rpc_endpoint(const AgentCard& card) const {
  const AgentInterface* chosen = nullptr;
  for (const auto& candidate : card.supported_interfaces) {
    if (!internal::equals_ignoring_ascii_case(candidate.protocol_binding, "jsonrpc")) continue;
    // An exact version match ends the search; otherwise the first JSONRPC entry stands. With
    // JSONRPC at another version, then JSONRPC at the client's version, the second is chosen;
    // without the second, the first is used despite its version.
    if (candidate.protocol_version == kClientVersion.display()) {
      chosen = &candidate;
      break;
    }
    if (chosen == nullptr) chosen = &candidate;
  }
  if (chosen == nullptr) {
    std::string bindings;
    for (const auto& i : card.supported_interfaces) {
      if (!bindings.empty()) bindings += ", ";
      bindings += i.protocol_binding;
    }
    if (bindings.empty()) bindings = "none";
    return std::unexpected(
        A2aError::make(A2aErrorKind::UnsupportedOperation,
                       fmt::format("agent card declares no JSONRPC interface (bindings present: {})", bindings)));
  }
  const std::string& endpoint = chosen->url;
  auto parsed = url::parse(endpoint);
  if (!parsed) {
    return std::unexpected(A2aError::make(A2aErrorKind::InvalidAgentResponse,
                                          fmt::format("agent card declares an unparseable endpoint URL '{}': {}",
                                                      shown(endpoint), parsed.error().message())));
  }
  if (!is_http_scheme(parsed->scheme)) {
    return std::unexpected(
        A2aError::make(A2aErrorKind::InvalidAgentResponse,
                       fmt::format("agent card declares endpoint scheme '{}', which this binding cannot request",
                                   parsed->scheme)));
  }
  if (!parsed->host || parsed->host->kind == url::HostKind::Empty) {
    return std::unexpected(A2aError::make(
        A2aErrorKind::InvalidAgentResponse, fmt::format("agent card declares an endpoint with no host: '{}'", shown(endpoint))));
  }
  // The host comes from the parsed URL, so it is the parser's reading that is judged and not a
  // piece cut from the text. The PolicyDenied mark lets client_failure_kind() tell this local
  // refusal from other InvalidAgentResponse errors.
  const std::string host = parsed->host->serialize();
  if (!options_.allow_private_card_endpoints && netguard::is_private_host(host)) {
    return std::unexpected(attach_client_failure(
        A2aError::make(A2aErrorKind::InvalidAgentResponse,
                       fmt::format("agent card declares endpoint host '{}', which is internal (private, loopback, "
                                   "link-local or metadata). Refused: a remote agent choosing this address is the SSRF "
                                   "case. Enable allow_private_card_endpoints only for agents on a network you control.",
                                   host)),
        ClientFailureKind::PolicyDenied));
  }
  // Returns a copy of the card's own text, not the parser's serialized form; `chosen` points into
  // `card` and must not outlive it.
  return endpoint;
}

boost::asio::awaitable<std::expected<core::JsonText, A2aError>> A2aClient::call(
    std::string endpoint, A2aMethod method, std::optional<core::JsonText> params) const {
  // Refused before an id is drawn or a request is built, so no traffic results.
  if (method == A2aMethod::SendStreamingMessage || method == A2aMethod::SubscribeToTask) {
    co_return std::unexpected(A2aError::make(
        A2aErrorKind::UnsupportedOperation,
        fmt::format("{} is a streaming method; this client's single-response path cannot carry an SSE stream",
                    method_name(method))));
  }
  const std::string id = next_request_id();
  // The endpoint is copied, not moved, since the HTTP status error further down still prints it.
  TransportRequest request{endpoint, request_headers(false), request_body(id, method, params), TransportMethod::Post,
                           kRpcBodyLimit};
  auto pending = send_request(std::move(request));
  auto response = co_await std::move(pending);
  if (!response) co_return std::unexpected(std::move(response.error()));
  const std::string_view name = method_name(method);
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(A2aError::make(
        A2aErrorKind::InvalidAgentResponse,
        fmt::format("agent returned HTTP {} for {} at {}", response->status, name, shown(endpoint))));
  }
  auto answer = read_jsonrpc_response(response->body);
  if (!answer) {
    co_return std::unexpected(
        A2aError::make(A2aErrorKind::InvalidAgentResponse, fmt::format("agent's answer to {} is not a JSON-RPC response: {}",
                                                                       name, answer.error().to_string())));
  }
  const RpcId sent = id;
  // The comparison covers type as well as value: the sent id is a string, so a numeric or null id
  // never matches. It comes before the look at "error", so an error answer with a null id is
  // reported as uncorrelated and not mapped.
  if (answer->id != sent) {
    co_return std::unexpected(A2aError::make(
        A2aErrorKind::InvalidAgentResponse,
        fmt::format("agent's answer to {} carries id {}, not the id it was sent ({}); it cannot be correlated with this call",
                    name, rpc_id_debug(answer->id), rpc_id_debug(sent))));
  }
  // With null read as absent, {"result":null} without an error ends here. This check and the next
  // leave exactly one of the two members set, which the last two lines rely on.
  if (!answer->result && !answer->error) {
    co_return std::unexpected(A2aError::make(A2aErrorKind::InvalidAgentResponse,
                                             fmt::format("agent answered {} with neither 'result' nor 'error'", name)));
  }
  if (answer->result && answer->error) {
    co_return std::unexpected(A2aError::make(
        A2aErrorKind::InvalidAgentResponse,
        fmt::format("agent answered {} with both 'result' and 'error'; JSON-RPC 2.0 section 5 makes them mutually exclusive",
                    name)));
  }
  if (answer->error) co_return std::unexpected(map_remote_error(*answer->error));
  co_return std::move(*answer->result);
}

boost::asio::awaitable<std::expected<core::JsonText, A2aError>> A2aClient::send_message(std::string endpoint,
                                                                                        Message message) const {
  // Parsing the assembled text gives the JsonText that call() takes; if that fails, the caller
  // gets InvalidParams and nothing is sent.
  auto params = core::JsonText::parse("{\"message\":" + to_json(message) + "}");
  if (!params) {
    co_return std::unexpected(
        A2aError::make(A2aErrorKind::InvalidParams, "message is not serializable: " + params.error().to_string()));
  }
  auto pending = call(std::move(endpoint), A2aMethod::SendMessage, std::move(*params));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<std::expected<Task, A2aError>> A2aClient::task_call(std::string endpoint, A2aMethod method,
                                                                           std::string id) const {
  std::string params = "{\"id\":";
  core::JsonWriter w(params);
  // The writer quotes and escapes the id straight into `params`, so the closing brace may only be
  // appended after it: a"b becomes {"id":"a\"b"}.
  w.string(id);
  params += '}';
  auto parsed = core::JsonText::parse(params);
  if (!parsed) {
    co_return std::unexpected(
        A2aError::make(A2aErrorKind::InvalidParams, "request is not serializable: " + parsed.error().to_string()));
  }
  auto pending = call(std::move(endpoint), method, std::move(*parsed));
  auto result = co_await std::move(pending);
  if (!result) co_return std::unexpected(std::move(result.error()));
  // A result that does not read as a Task is blamed on the agent, although the JSON-RPC exchange
  // itself succeeded.
  auto task = from_value<Task>(*result);
  if (!task) {
    co_return std::unexpected(A2aError::make(
        A2aErrorKind::InvalidAgentResponse, fmt::format("agent did not answer {} with a Task: {}", method_name(method), task.error())));
  }
  co_return std::move(*task);
}

boost::asio::awaitable<std::expected<Task, A2aError>> A2aClient::get_task(std::string endpoint, std::string id) const {
  return task_call(std::move(endpoint), A2aMethod::GetTask, std::move(id));
}

boost::asio::awaitable<std::expected<Task, A2aError>> A2aClient::cancel_task(std::string endpoint, std::string id) const {
  return task_call(std::move(endpoint), A2aMethod::CancelTask, std::move(id));
}

boost::asio::awaitable<std::expected<core::JsonText, A2aError>> A2aClient::list_tasks(
    std::string endpoint, std::optional<core::JsonText> params) const {
  // Not a coroutine itself: the default is filled in at once, and call() takes its arguments by
  // value. The request starts when the returned awaitable is awaited, and the client must still
  // exist then.
  if (!params) params = core::JsonText::parse("{}").value();
  return call(std::move(endpoint), A2aMethod::ListTasks, std::move(params));
}

boost::asio::awaitable<std::expected<TransportResponse, std::string>> A2aClient::fetch_raw(std::string url,
                                                                                           TransportMethod method) const {
  // Bypasses send_request(), so a failure gets no A2aError and no ClientFailureKind; the RPC body
  // limit still applies.
  return transport_.fetch_text(TransportRequest{std::move(url), {}, std::nullopt, method, kRpcBodyLimit});
}

}  // namespace rudivir::a2a

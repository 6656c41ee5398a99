/*
 * Sends a JSON-RPC message as an HTTP POST and gives back the reply text, taken from a JSON body
 * or from an event stream that is resumed with GETs when it breaks. send_on() is the coroutine
 * that drives a send: it waits for a place, builds the request, hands it to exchange(), and turns
 * the outcome into a text or an error. exchange() runs perform() on a blocking thread, where the
 * client's callbacks choose how to read the body and collect it. The session id and protocol
 * version learned from responses live in the shared State and go out as headers on later requests,
 * while the byte counts and resume position belong to one send.
 */
#include "mcp/transport/http.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/async/semaphore.h"
#include "core/async/sleep.h"
#include "core/json.h"
#include "core/spare_buffers.h"
#include "core/log.h"
#include "mcp/transport/internal/http_exchange.h"
#include "mcp/transport/sse_frame.h"
#include "redact/url_mask.h"

namespace rudivir::mcp {

namespace {

constexpr std::string_view kTarget = "rudivir_mcp::transport::http";

// Resumption limits.
constexpr std::uint64_t kDefaultReconnectMs = 1'000;
// Floor for the wait before a resumption GET: a server that asks for 0 ms still gets 100 ms
// between attempts.
constexpr std::uint64_t kLeastWaitMs = 100;
// A longer requested delay ends the send instead of being cut down to this value; exactly 30000 ms
// is still waited.
constexpr std::uint64_t kGreatestDelayMs = 30'000;
// Compared with `>`, so the third fruitless GET in a row is the last one.
constexpr int kMaxNoProgress = 2;
// Compared with `>=` and counted whether or not an attempt brought progress, so a stream that
// keeps advancing but never delivers the reply still ends after 32 GETs.
constexpr int kMaxAttempts = 32;

using internal::kReplyCeiling;

std::string mask(std::string_view text) { return redact::mask_url_credentials(text); }

}  // namespace

// Held through a shared_ptr by the handle and by each running send. The two mutexes guard one
// field each and are not held together here, so there is no lock order to respect; keep it so when
// adding methods.
struct HttpTransport::State {
  std::string url;
  http::Client client;
  // Each send holds a connection and a blocking thread until its reply is read.
  core::async::Semaphore in_flight{kMaxHttpInFlight};
  // Request and reply buffers of long messages, kept across sends.
  core::SpareBuffers spares;

  // Mutable so that the const copy methods can lock it.
  mutable std::mutex session_mutex;
  std::optional<std::string> session_id;
  mutable std::mutex version_mutex;
  std::optional<std::string> protocol_version;

  State(std::string u, http::Client c) : url(std::move(u)), client(std::move(c)) {}

  // Hands out a copy, so the caller can use the id after the lock is released while another send
  // replaces or clears it.
  std::optional<std::string> copy_session_id() const {
    std::lock_guard lock(session_mutex);
    return session_id;
  }
  void store_session_id(std::string_view value) {
    std::lock_guard lock(session_mutex);
    session_id = std::string(value);
  }
  // Clears the stored id; true when one was stored.
  bool clear_session_id() {
    // Test and reset share one lock: when two sends get a 404 for the same stored id, just one of
    // them sees true and reports the expired session.
    std::lock_guard lock(session_mutex);
    const bool had = session_id.has_value();
    session_id.reset();
    return had;
  }
  std::optional<std::string> copy_protocol_version() const {
    std::lock_guard lock(version_mutex);
    return protocol_version;
  }

  // Learns the negotiated version from the first reply whose result names one in
  // visible ASCII and spaces. The lock is held across the parse so two replies cannot
  // both store a version.
  void capture_protocol_version(std::string_view reply) {
    // Tested before locking, so the empty text returned for a message that awaits no response
    // costs neither the lock nor a parse.
    if (internal::is_blank(reply)) return;
    std::lock_guard lock(version_mutex);
    // The first stored version stays for the life of this State; later replies are not even
    // parsed.
    if (protocol_version) return;
    auto parsed = core::read_json_value(reply);
    if (!parsed || !parsed->is_object()) return;
    const core::Value* result = parsed->object_unchecked().get("result");
    if (result == nullptr || !result->is_object()) return;
    const core::Value* version = result->object_unchecked().get("protocolVersion");
    if (version == nullptr) return;
    auto text = version->as_str();
    // Returning without storing leaves the field open, so a later reply can still supply the
    // version.
    if (!text || text->empty()) return;
    // The version is echoed in a header of every later request: a byte a header may
    // not carry would make all of them fail, so such a value is not kept at all.
    for (unsigned char byte : *text) {
      if (byte < 0x20 || byte > 0x7E) return;
    }
    protocol_version = std::string(*text);
  }

  // "Mcp-Session-Id" and "MCP-Protocol-Version", each only when stored.
  void add_session_headers(std::vector<http::Header>& headers) const {
    // The two values are copied under separate locks, so they are not one snapshot: a concurrent
    // reply may change one between the copies.
    if (auto id = copy_session_id()) headers.push_back({"Mcp-Session-Id", std::move(*id)});
    if (auto version = copy_protocol_version()) headers.push_back({"MCP-Protocol-Version", std::move(*version)});
  }
};

namespace {

// What one send carries across its POST and resumption GETs.
struct SendContext {
  // Keeps the State alive for the blocking thread even when the coroutine has given up on the
  // exchange.
  std::shared_ptr<HttpTransport::State> state;
  JsonRpcMessageClass message_class;

  // Over every stream of the send.
  std::uint64_t bytes = 0;
  // Counts events of every type. send_on() also compares it before and after a GET to decide
  // whether the stream moved on.
  std::uint64_t events = 0;
  std::uint64_t message_events = 0;
  std::uint64_t skipped = 0;
  // Resume record.
  std::optional<std::string> last_event_id;
  // Empty until a stream names a delay; send_on() then uses kDefaultReconnectMs.
  std::optional<std::uint64_t> reconnect_ms;
};

// How one POST or resumption GET ended.
struct ExchangeResult {
  enum class Kind : std::uint8_t {
    NoResponse,     // `http_error` holds the client's error
    ErrorStatus,    // `status`, `text` = the masked body (empty when unreadable)
    BodyUnreadable, // non-success status whose body could not be read; `error`
    Failed,         // `error` ends the send (JSON reply refused or unreadable)
    Reply,          // `text` is the reply
    Blank,          // an event stream of white space only
    StreamBroken,   // `error` is the stream error
    NotEventStream, // a resumption GET answered 2xx without an event stream
  };
  // Decides which of the fields below are filled. NoResponse leaves `status` at 0, and a Reply to
  // a message that awaits no response has an empty `text`.
  Kind kind = Kind::NoResponse;
  int status = 0;
  std::string text;
  std::optional<http::Error> http_error;
  std::optional<McpError> error;
};

// The counts come from the context, so after resumptions they cover the POST and the GETs
// together, not just the last stream.
std::string no_reply_text(const SendContext& ctx) {
  if (ctx.message_class.kind == JsonRpcMessageClass::Kind::AwaitsResponse) {
    return fmt::format("SSE response carried no JSON-RPC response to request id {} ({} bytes, {} events, {} `message` "
                       "events)",
                       core::to_json(ctx.message_class.id), ctx.bytes, ctx.events, ctx.message_events);
  }
  return fmt::format("SSE response carried no dispatchable `message` event ({} bytes, {} events)", ctx.bytes,
                     ctx.events);
}

// The POST (`resuming` false) or a resumption GET, read to its end on this thread.
ExchangeResult perform(SendContext& ctx, const http::Request& request, bool resuming, std::stop_token stop) {
  // on_head picks the mode, on_data treats each chunk by it, and the code after the send turns
  // mode and flags into the result. None means that on_head has not run.
  enum class Mode : std::uint8_t { None, ErrorBody, Skip, Json, Stream, NotStream };
  Mode mode = Mode::None;
  int status = 0;
  // Set whenever a callback returns false, so that an error the client then reports for the cut
  // exchange is not taken for a read failure.
  bool stopped_by_us = false;
  internal::ErrorBody error_body;
  std::string json;
  std::optional<McpError> failure;
  SseFrameParser parser(kReplyCeiling);
  bool blank = true;
  std::optional<std::string> reply;

  // Copies only what this stream has named, so a GET whose stream carries no id keeps the position
  // reached by the stream before it.
  auto copy_resume_record = [&] {
    if (parser.last_event_id()) ctx.last_event_id = *parser.last_event_id();
    if (parser.reconnection_time()) ctx.reconnect_ms = parser.reconnection_time();
  };
  // True once the reply is found; the rest of the events are not looked at.
  auto handle_events = [&](std::vector<SseEvent>& events) {
    for (SseEvent& event : events) {
      ++ctx.events;
      // Other event types count as events, and so as progress, but are not looked at as replies.
      if (event.event_type != "message") continue;
      ++ctx.message_events;
      if (internal::is_awaited_reply(ctx.message_class, event.data)) {
        reply = std::move(event.data);
        // Events behind the reply in the same batch stay uncounted.
        return true;
      }
      if (ctx.message_class.kind == JsonRpcMessageClass::Kind::AwaitsResponse) {
        ++ctx.skipped;
        RUDIVIR_LOG(core::LogLevel::Debug, kTarget,
                    "MCP HTTP transport dropped a server-originated message interleaved on an SSE response stream",
                    {"skipped", ctx.skipped});
      }
    }
    return false;
  };

  http::StreamHandler handler;
  handler.on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    // Tested first, so an error response cannot replace the stored session id.
    if (!internal::is_success_status(status)) {
      mode = Mode::ErrorBody;
      return true;
    }
    if (auto id = internal::checked_header(head, "mcp-session-id"); id && !id->empty()) {
      ctx.state->store_session_id(*id);
    }
    const bool stream = internal::is_event_stream(internal::checked_header(head, "content-type"));
    // A message that awaits no response is done once the success status is known, whatever content
    // type the server sends; its body is not read.
    if (!resuming && ctx.message_class.kind == JsonRpcMessageClass::Kind::NoResponse) {
      mode = Mode::Skip;
    } else if (stream) {
      mode = Mode::Stream;
    } else if (resuming) {
      mode = Mode::NotStream;
    } else {
      mode = Mode::Json;
    }
    if (mode == Mode::Skip || mode == Mode::NotStream) {
      stopped_by_us = true;
      return false;
    }
    // A body of announced size is read into room taken once (up to the ceiling), not
    // grown in steps that copy a large reply again each time.
    if (mode == Mode::Json) {
      // Large announced sizes draw on the spare buffers; the reserve() then covers smaller ones
      // and does nothing when the buffer already has the room.
      const std::size_t announced = internal::announced_length(head, kReplyCeiling);
      if (announced >= core::SpareBuffers::kMinBytes) json = ctx.state->spares.take(announced);
      json.reserve(announced);
    }
    return true;
  };
  handler.on_data = [&](std::string_view chunk) {
    switch (mode) {
      case Mode::ErrorBody:
        if (error_body.add(chunk)) return true;
        break;
      case Mode::Json:
        // Checked before appending, so `json` never holds more than the ceiling; a body of exactly
        // the ceiling is accepted.
        if (json.size() + chunk.size() > kReplyCeiling) {
          failure = McpError::protocol(fmt::format(
              "the response body reached {} bytes without ending, above the {} byte ceiling this client will hold "
              "for one reply; the reply was refused rather than truncated",
              json.size() + chunk.size(), kReplyCeiling));
          break;
        }
        json.append(chunk);
        return true;
      case Mode::Stream: {
        ctx.bytes += chunk.size();
        // Stays true while all chunks so far are white space. A stream that ends without a single
        // byte also counts as blank.
        if (blank && !internal::is_blank(chunk)) blank = false;
        auto events = parser.feed(chunk);
        // Runs before the error check, so an id or delay the parser learned before it failed is
        // still available for resuming.
        copy_resume_record();
        if (!events) {
          failure = std::move(events.error());
          break;
        }
        if (!handle_events(*events)) return true;
        break;
      }
      // A mode that wants no body: a chunk that arrives all the same falls through to the stop
      // below.
      default:
        break;
    }
    stopped_by_us = true;
    return false;
  };

  // The callbacks capture this function's locals by reference, so they may run only until this
  // call returns.
  auto sent = ctx.state->client.send(request, handler, stop);
  ExchangeResult out;
  // With no head seen, an error means no response at all. With a head but no error, on_head is run
  // by hand below, so a 200 without a body or an event-stream type ends as an empty JSON reply.
  if (mode == Mode::None) {
    if (!sent) {
      out.kind = ExchangeResult::Kind::NoResponse;
      out.http_error = std::move(sent.error());
      return out;
    }
    // A final head that never reached the handler (no body, no blank line).
    handler.on_head(*sent);
  }
  // Only a stop that did not come from a callback counts. An error body cut short because add()
  // returned false is therefore still reported as ErrorStatus with the text held so far.
  const bool read_failed = !sent && !stopped_by_us;
  // Reads sent.error(), so it may be called only when `read_failed` is true.
  auto read_error = [&](std::string_view what) {
    return McpError::connection_error(mask(fmt::format("{}: {}", what, internal::chain_text(sent.error()))));
  };
  out.status = status;
  switch (mode) {
    case Mode::None:
    case Mode::ErrorBody:
      if (read_failed) {
        out.kind = ExchangeResult::Kind::BodyUnreadable;
        out.error = read_error("failed to read the response body");
      } else {
        out.kind = ExchangeResult::Kind::ErrorStatus;
        out.text = error_body.text();
      }
      return out;
    case Mode::Skip:
      out.kind = ExchangeResult::Kind::Reply;
      return out;
    case Mode::NotStream:
      out.kind = ExchangeResult::Kind::NotEventStream;
      return out;
    case Mode::Json:
      if (failure) {
        out.kind = ExchangeResult::Kind::Failed;
        out.error = std::move(failure);
      } else if (read_failed) {
        out.kind = ExchangeResult::Kind::Failed;
        out.error = read_error("failed to read response body");
      } else {
        out.kind = ExchangeResult::Kind::Reply;
        out.text = internal::decode_utf8_lossy(std::move(json));
      }
      return out;
    case Mode::Stream:
      break;
  }
  if (reply) {
    out.kind = ExchangeResult::Kind::Reply;
    out.text = std::move(*reply);
    return out;
  }
  out.kind = ExchangeResult::Kind::StreamBroken;
  if (failure) {
    out.error = std::move(failure);
    return out;
  }
  // Returns before parser.finish(), so what an aborted connection left in the parser is not taken
  // as a reply; the resume record from the last chunk still stands.
  if (read_failed) {
    out.error = read_error("failed to read response body");
    return out;
  }
  // After a POST this makes the send succeed with an empty string; after a GET it counts as an
  // attempt without progress.
  if (blank) {
    out.kind = ExchangeResult::Kind::Blank;
    return out;
  }
  // The stream ended normally, so events the parser gives up only at the end get the same
  // treatment as earlier ones, resume record first.
  std::vector<SseEvent> last = parser.finish();
  copy_resume_record();
  if (handle_events(last)) {
    out.kind = ExchangeResult::Kind::Reply;
    out.text = std::move(*reply);
    return out;
  }
  out.error = McpError::protocol(mask(no_reply_text(ctx)));
  return out;
}

boost::asio::awaitable<ExchangeResult> exchange(std::shared_ptr<SendContext> ctx, http::Request request,
                                                bool resuming, McpError& wait_error, bool& waited) {
  // Result, request and context are all shared with the blocking thread, so an exchange that
  // outlives the wait writes to and reads from live memory.
  auto result = std::make_shared<ExchangeResult>();
  auto held = std::make_shared<http::Request>(std::move(request));
  auto pending = internal::run_exchange([ctx, held, resuming, result](std::stop_token stop) {
    *result = perform(*ctx, *held, resuming, std::move(stop));
  });
  auto done = co_await std::move(pending);
  // Tells the caller which output counts: `wait_error` is set only when this is false, and the
  // returned result means something only when it is true.
  waited = done.has_value();
  if (!done) {
    // Given up on (a time-out): the exchange may still be writing its result and reading
    // the request, whose body is then left to it.
    wait_error = std::move(done.error());
    co_return ExchangeResult{};
  }
  // The exchange is over: nothing reads the request any more, so its body's buffer can
  // carry a later message.
  ctx->state->spares.recycle(std::move(held->body));
  co_return std::move(*result);
}

// The error of a POST that got no response.
McpError no_response_error(const http::Error& error, std::string_view url) {
  // A refused redirect or a request that could not be built becomes a Transport error and a
  // time-out keeps its own kind; the rest are connection errors whose wording tells whether the
  // connection was ever made.
  switch (error.kind) {
    case http::ErrorKind::RedirectRefused: return McpError::transport(mask(internal::chain_text(error)));
    case http::ErrorKind::InvalidRequest:
      return McpError::transport(mask(fmt::format("failed to build MCP request: {}", internal::chain_text(error))));
    case http::ErrorKind::Timeout: return McpError::timeout(0);
    default: break;
  }
  if (error.is_connect()) {
    return McpError::connection_error(
        mask(fmt::format("failed to connect to {}: {}", url, internal::chain_text(error))));
  }
  return McpError::connection_error(
      mask(fmt::format("HTTP request to {} failed: {}", url, internal::chain_text(error))));
}

// Appends `suffix` to a connection or protocol error; other kinds stay as they are.
McpError extend(const McpError& error, std::string_view suffix) {
  // The error is rebuilt with the same kind, so callers that branch on the kind see no difference
  // between the plain and the extended one.
  switch (error.kind()) {
    case McpErrorKind::ConnectionError: return McpError::connection_error(fmt::format("{}{}", error.text(), suffix));
    case McpErrorKind::Protocol: return McpError::protocol(fmt::format("{}{}", error.text(), suffix));
    default: return error;
  }
}

// The id is sent back as a header value, so control bytes rule it out: a line feed (0x0A) or 0x7F
// is refused, while tab (0x09) and bytes from 0x80 up pass. An empty id gives no position to
// resume from.
bool usable_event_id(const std::optional<std::string>& id) {
  if (!id || id->empty()) return false;
  for (char c : *id) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x08 || (byte >= 0x0A && byte <= 0x1F) || byte == 0x7F) return false;
  }
  return true;
}

// Declared ahead because HttpTransport::send() below starts it before its definition.
boost::asio::awaitable<std::expected<std::string, McpError>> send_on(std::shared_ptr<HttpTransport::State> shared,
                                                                     std::string message,
                                                                     JsonRpcMessageClass message_class);

}  // namespace

// Refuses private addresses and keeps the checked URL's href(), not the caller's spelling. The URL
// is checked before a client is made, so a bad URL gives the check's error.
std::expected<HttpTransport, McpError> HttpTransport::guarded(std::string_view url) {
  auto checked = mcp_check_server_url(url, PrivateAddressPolicy::RefusePrivate);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto client = guarded_mcp_client();
  if (!client) return std::unexpected(std::move(client.error()));
  return HttpTransport(std::make_shared<State>(checked->href(), std::move(*client)));
}

// Lets internal unicast and loopback addresses through, and keeps the caller's text as given,
// where the other two factories keep href().
std::expected<HttpTransport, McpError> HttpTransport::trusted(std::string_view url) {
  auto checked = mcp_check_server_url(url, PrivateAddressPolicy::AllowInternalUnicastAndLoopback);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto client = trusted_mcp_client();
  if (!client) return std::unexpected(std::move(client.error()));
  return HttpTransport(std::make_shared<State>(std::string(url), std::move(*client)));
}

// The same policy goes to the URL check and to the client, so the two cannot disagree.
std::expected<HttpTransport, McpError> HttpTransport::with_policy(std::string_view url, PrivateAddressPolicy policy) {
  auto checked = mcp_check_server_url(url, policy);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto client = policy_mcp_client(policy);
  if (!client) return std::unexpected(std::move(client.error()));
  return HttpTransport(std::make_shared<State>(checked->href(), std::move(*client)));
}

std::string HttpTransport::take_buffer(std::size_t bytes) const {
  // Short messages get an ordinary empty string, leaving the spare buffers to long ones.
  if (bytes < core::SpareBuffers::kMinBytes) return {};
  return state_->spares.take(bytes);
}

void HttpTransport::recycle_buffer(std::string buffer) const { state_->spares.recycle(std::move(buffer)); }

std::optional<std::string> HttpTransport::session_id() const { return state_->copy_session_id(); }

void HttpTransport::clear_session_id() const { state_->clear_session_id(); }

std::optional<std::string> HttpTransport::protocol_version() const { return state_->copy_protocol_version(); }

// The reference lives as long as the State, so copy the text if it must outlast the handle.
const std::string& HttpTransport::url() const noexcept { return state_->url; }

boost::asio::awaitable<std::expected<std::string, McpError>> HttpTransport::send(std::string message) const {
  // Classified in its own statement because the next one moves the message away.
  JsonRpcMessageClass message_class = classify_jsonrpc_message(message);
  return send(std::move(message), std::move(message_class));
}

boost::asio::awaitable<std::expected<std::string, McpError>> HttpTransport::send(
    std::string message, JsonRpcMessageClass message_class) const {
  // The coroutine owns the shared state, so a send outlives the handle it was started from.
  return send_on(state_, std::move(message), std::move(message_class));
}

namespace {

boost::asio::awaitable<std::expected<std::string, McpError>> send_on(std::shared_ptr<HttpTransport::State> shared,
                                                                     std::string message,
                                                                     JsonRpcMessageClass message_class) {
  using State = HttpTransport::State;
  auto acquiring = shared->in_flight.acquire();
  // The permit stays in this coroutine's frame, so a send keeps its place through the resumption
  // waits and GETs as well, not just during the POST.
  auto permit = co_await std::move(acquiring);
  if (!permit) co_return std::unexpected(McpError::transport("the wait for a place among the sends in flight was cancelled"));
  auto ctx = std::make_shared<SendContext>();
  ctx->state = std::move(shared);
  ctx->message_class = std::move(message_class);
  // `shared` was moved into the context just above; this reference stays valid because the frame
  // holds `ctx` to the end.
  State& state = *ctx->state;

  http::Request post;
  post.method = "POST";
  post.url = state.url;
  post.body = std::move(message);
  post.headers.push_back({"Content-Type", "application/json"});
  // Read after the wait for a place, so an id or version stored meanwhile by another send is
  // already used.
  state.add_session_headers(post.headers);
  post.headers.push_back({"Accept", "application/json, text/event-stream"});

  // Placeholder value; exchange() overwrites it whenever it leaves `waited` false.
  McpError wait_error = McpError::not_connected();
  bool waited = false;
  auto posting = exchange(ctx, std::move(post), false, wait_error, waited);
  ExchangeResult first = co_await std::move(posting);
  if (!waited) co_return std::unexpected(std::move(wait_error));

  switch (first.kind) {
    case ExchangeResult::Kind::NoResponse:
      co_return std::unexpected(no_response_error(*first.http_error, state.url));
    case ExchangeResult::Kind::ErrorStatus: {
      const auto status = static_cast<std::uint16_t>(first.status);
      // The order of the two tests matters: clear_session_id() changes the state, so it must run
      // only for a 404. A 404 with no id stored falls through to the plain HTTP error.
      if (status == 404 && state.clear_session_id()) {
        co_return std::unexpected(McpError::http(
            status, fmt::format("MCP session expired or was terminated by the server; the stored session id has been "
                                "cleared and the handshake must be redone: {}",
                                first.text)));
      }
      co_return std::unexpected(McpError::http(status, std::move(first.text)));
    }
    case ExchangeResult::Kind::BodyUnreadable:
    case ExchangeResult::Kind::Failed:
      co_return std::unexpected(std::move(*first.error));
    case ExchangeResult::Kind::Reply:
      state.capture_protocol_version(first.text);
      co_return std::move(first.text);
    case ExchangeResult::Kind::Blank:
      co_return std::string();
    // NotEventStream arises only for a GET; it is listed to keep the switch complete.
    case ExchangeResult::Kind::NotEventStream:
    case ExchangeResult::Kind::StreamBroken:
      break;
  }

  // The reply stream broke or ended without the reply: resume it from the last event id.
  const McpError stream_error = first.error ? std::move(*first.error) : McpError::protocol(no_reply_text(*ctx));
  int attempts = 0;
  int no_progress = 0;
  for (;;) {
    // Without a usable id the POST's own error is returned unchanged. This is tested on each pass,
    // since a resumed stream may have replaced the id with an unusable one.
    if (!usable_event_id(ctx->last_event_id)) co_return std::unexpected(stream_error);
    const std::uint64_t delay = ctx->reconnect_ms.value_or(kDefaultReconnectMs);
    if (delay > kGreatestDelayMs) {
      co_return std::unexpected(extend(
          stream_error,
          fmt::format("; resumption was not attempted: the server asked for a {} ms reconnection delay, above the {} "
                      "ms this client will wait, and reconnecting sooner than asked is not permitted",
                      delay, kGreatestDelayMs)));
    }
    // Three GETs in a row without progress raise `no_progress` to 3, which is above 2, so the
    // error ends with " after 3 resumption attempt(s)". The error extended is still that of the
    // first stream, not of the last GET.
    if (no_progress > kMaxNoProgress || attempts >= kMaxAttempts) {
      co_return std::unexpected(extend(stream_error, fmt::format(" after {} resumption attempt(s)", attempts)));
    }
    auto sleeping = core::async::sleep_for(std::chrono::milliseconds(std::max(delay, kLeastWaitMs)));
    auto slept = co_await std::move(sleeping);
    if (!slept) {
      co_return std::unexpected(
          McpError::transport(fmt::format("the resumption wait did not complete: {}", slept.error().message())));
    }
    ++attempts;
    // Taken before the GET because perform() updates the context in place; the end of the loop
    // compares against these.
    const std::optional<std::string> noted_id = ctx->last_event_id;
    const std::uint64_t noted_events = ctx->events;

    http::Request get;
    get.method = "GET";
    get.url = state.url;
    // Built anew for each GET, so a session id that a previous response replaced is the one sent.
    state.add_session_headers(get.headers);
    get.headers.push_back({"Accept", "text/event-stream"});
    get.headers.push_back({"last-event-id", *ctx->last_event_id});

    auto resuming = exchange(ctx, std::move(get), true, wait_error, waited);
    ExchangeResult resumed = co_await std::move(resuming);
    if (!waited) co_return std::unexpected(std::move(wait_error));

    switch (resumed.kind) {
      case ExchangeResult::Kind::NoResponse:
        // Building the request failed, not the network, so this ends the send instead of using up
        // further attempts.
        if (resumed.http_error->kind == http::ErrorKind::InvalidRequest) {
          co_return std::unexpected(extend(stream_error, "; the resumption GET could not be built"));
        }
        // No head arrived, so id and event count cannot have moved; `continue` skips the
        // comparison at the end of the loop.
        ++no_progress;
        continue;
      case ExchangeResult::Kind::ErrorStatus:
      // The status decides even when the body could not be read; `text` is then empty. No error
      // status is retried: 405 and an expired session get their own wording, the others share the
      // last one.
      case ExchangeResult::Kind::BodyUnreadable: {
        const auto status = static_cast<std::uint16_t>(resumed.status);
        if (status == 405) {
          co_return std::unexpected(extend(
              stream_error,
              "; resumption was attempted and is impossible: the server answered the resumption GET with 405, so it "
              "offers no stream to resume at this endpoint"));
        }
        if (status == 404 && state.clear_session_id()) {
          co_return std::unexpected(McpError::http(
              status, fmt::format("MCP session expired or was terminated by the server while resuming a dropped "
                                  "response stream; the stored session id has been cleared and the handshake must be "
                                  "redone: {}",
                                  resumed.text)));
        }
        co_return std::unexpected(McpError::http(
            status, fmt::format("the resumption GET issued after the response stream dropped was answered {}: {}",
                                status, resumed.text)));
      }
      case ExchangeResult::Kind::NotEventStream:
        co_return std::unexpected(McpError::protocol(
            "the resumption GET was answered with a non-SSE content-type; the protocol permits only `text/event-stream` "
            "or 405 here"));
      case ExchangeResult::Kind::Reply:
        state.capture_protocol_version(resumed.text);
        co_return std::move(resumed.text);
      // perform() yields Failed only for JSON bodies, which a GET never reads, so in practice a
      // blank or broken stream gets here.
      case ExchangeResult::Kind::Failed:
      case ExchangeResult::Kind::Blank:
      case ExchangeResult::Kind::StreamBroken:
        break;
    }
    // Either a new id or at least one event of any type resets the count. If the id moves from "7"
    // to "9", the next GET starts from "9" with `no_progress` at 0, though `attempts` keeps
    // rising.
    const bool progressed = ctx->last_event_id != noted_id || ctx->events > noted_events;
    no_progress = progressed ? 0 : no_progress + 1;
  }
}

}  // namespace

}  // namespace rudivir::mcp

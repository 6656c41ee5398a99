/*
 * Sends a JSON-RPC message as one HTTP POST and takes the reply from that POST's response. A send
 * builds the request at once and hands it, with the shared state, to a coroutine that runs the
 * blocking exchange through run_exchange. During the exchange the response head picks a mode, the
 * data callback feeds an event parser and stops reading at the awaited reply, and the code after
 * the transfer turns mode, reply and failures into one result.
 */
#include "mcp/transport/sse.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "mcp/transport/internal/http_exchange.h"
#include "mcp/transport/sse_frame.h"
#include "mcp/url_checks.h"
#include "redact/url_mask.h"

namespace rudivir::mcp {

namespace {

constexpr std::string_view kTarget = "rudivir_mcp::transport::sse";

using internal::kReplyCeiling;

std::string mask(std::string_view text) { return redact::mask_url_credentials(text); }

// All trailing slashes go first, so a base ending in "/mcp//" gives "/mcp/message".
std::string message_url_of(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return fmt::format("{}/message", base_url);
}

std::string_view trim_white(std::string_view text) {
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && white(text.front())) text.remove_prefix(1);
  while (!text.empty() && white(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// Held as const behind a shared pointer by each copy of the transport and by each send in
// progress.
struct SseTransport::State {
  std::string message_url;
  http::Client client;
};

namespace {

// One POST read to its end on this thread.
std::expected<std::string, McpError> perform(const SseTransport::State& state, const http::Request& request,
                                              const JsonRpcMessageClass& message_class, std::stop_token stop) {
  // None means that no response head has been seen yet; on_head moves to one of the others, which
  // decides how body bytes are treated.
  enum class Mode : std::uint8_t { None, ErrorBody, Skip, Stream };
  Mode mode = Mode::None;
  int status = 0;
  // Set when a callback ends the transfer on purpose, so that an error returned by the client
  // afterwards is not taken for a failed read.
  bool stopped_by_us = false;
  internal::ErrorBody error_body;
  // The raw bytes are kept beside the parser because a response without a `message` event is
  // returned as this text.
  std::string body;
  SseFrameParser parser(kReplyCeiling);
  std::optional<McpError> failure;
  std::optional<std::string> reply;
  std::uint64_t events_seen = 0;
  // Zero at the end selects the plain-body reply, so a stream with only `ping` events comes back
  // whole as text.
  std::uint64_t message_events = 0;

  // Returns true once the awaited reply is found and moved out; later events of the same batch are
  // then left unread.
  auto handle_events = [&](std::vector<SseEvent>& events) {
    for (SseEvent& event : events) {
      ++events_seen;
      if (event.event_type != "message") continue;
      ++message_events;
      if (internal::is_awaited_reply(message_class, event.data)) {
        reply = std::move(event.data);
        return true;
      }
      RUDIVIR_LOG(core::LogLevel::Debug, kTarget,
                  "MCP SSE transport dropped a message on a POST's event stream that is not the response to the "
                  "pending request",
                  {"skipped", message_events});
    }
    return false;
  };

  http::StreamHandler handler;
  handler.on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    if (!internal::is_success_status(status)) {
      mode = Mode::ErrorBody;
      return true;
    }
    if (message_class.kind == JsonRpcMessageClass::Kind::NoResponse) {
      // No reply is expected, so a success status settles the send and the body is not read.
      mode = Mode::Skip;
      stopped_by_us = true;
      return false;
    }
    mode = Mode::Stream;
    return true;
  };
  handler.on_data = [&](std::string_view chunk) {
    if (mode == Mode::ErrorBody) {
      if (error_body.add(chunk)) return true;
    } else if (mode == Mode::Stream) {
      // Bounds the whole body, not just one event: a total equal to the ceiling passes, one byte
      // more is refused.
      if (body.size() + chunk.size() > kReplyCeiling) {
        failure = McpError::protocol(
            fmt::format("the SSE response body did not dispatch a `message` event within the {} bytes this client "
                        "will hold; the reply was refused",
                        kReplyCeiling));
      } else {
        body.append(chunk);
        auto events = parser.feed(chunk);
        if (!events) {
          failure = std::move(events.error());
        } else if (!handle_events(*events)) {
          // No reply yet, so reading goes on; a found reply falls through to the stop below.
          return true;
        }
      }
    }
    // Reached when the error body takes no more, the ceiling is passed, the parser refuses or the
    // reply has arrived.
    stopped_by_us = true;
    return false;
  };

  auto sent = state.client.send(request, handler, stop);
  // The head callback never ran: either the request failed before a response, or the client
  // returned a head without calling it.
  if (mode == Mode::None) {
    if (!sent) {
      const http::Error& error = sent.error();
      if (error.kind == http::ErrorKind::RedirectRefused) {
        return std::unexpected(McpError::transport(mask(internal::chain_text(error))));
      }
      return std::unexpected(McpError::connection_error(
          mask(fmt::format("SSE POST to {} failed: {}", state.message_url, internal::chain_text(error)))));
    }
    // Chooses the mode from the returned head, so the switch below treats this response like the
    // others.
    handler.on_head(*sent);
  }
  const bool read_failed = !sent && !stopped_by_us;
  switch (mode) {
    case Mode::None:
    case Mode::ErrorBody:
      if (read_failed) {
        return std::unexpected(McpError::connection_error(
            mask(fmt::format("failed to read the response body: {}", internal::chain_text(sent.error())))));
      }
      // An error body cut short by add still ends here, with the text gathered so far; only a real
      // read failure replaces the HTTP status error.
      return std::unexpected(McpError::http(static_cast<std::uint16_t>(status), error_body.text()));
    case Mode::Skip:
      return std::string();
    case Mode::Stream:
      break;
  }
  // Looked at first, so a reply already received wins over a transfer error.
  if (reply) return std::move(*reply);
  if (failure) return std::unexpected(std::move(*failure));
  if (read_failed) {
    return std::unexpected(McpError::connection_error(
        mask(fmt::format("read SSE response body: {}", internal::chain_text(sent.error())))));
  }
  // Only a body read to its end gets here. A last event without its closing blank line is still
  // pending in the parser, and finish hands it out.
  std::vector<SseEvent> last = parser.finish();
  if (handle_events(last)) return std::move(*reply);
  // A server that answered the POST with a plain body.
  if (message_events == 0) return internal::decode_utf8_lossy(trim_white(body));
  // `message` events came, but none was the awaited reply; the counts help tell a wrong id from an
  // empty stream.
  if (message_class.kind == JsonRpcMessageClass::Kind::AwaitsResponse) {
    return std::unexpected(McpError::protocol(mask(fmt::format(
        "SSE response carried no JSON-RPC response to request id {} ({} bytes, {} events, {} `message` events)",
        core::to_json(message_class.id), body.size(), events_seen, message_events))));
  }
  return std::unexpected(McpError::protocol(fmt::format(
      "SSE response carried no non-empty `message` event ({} bytes, {} events)", body.size(), events_seen)));
}

boost::asio::awaitable<std::expected<std::string, McpError>> send_on(
    std::shared_ptr<const SseTransport::State> state, std::shared_ptr<http::Request> request,
    JsonRpcMessageClass message_class) {
  // Shared with the closure, so the exchange has a valid place to write even if this coroutine is
  // destroyed first.
  auto result = std::make_shared<std::expected<std::string, McpError>>(std::string());
  auto pending = internal::run_exchange(
      [state = std::move(state), request = std::move(request), cls = std::move(message_class),
       result](std::stop_token stop) { *result = perform(*state, *request, cls, std::move(stop)); });
  auto done = co_await std::move(pending);
  // The exchange itself failed, so the placeholder in `result` must not be returned as an empty
  // reply.
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*result);
}

// One flag picks both the address policy and the client, which keeps the two matched. The URL is
// checked before a client is obtained, and either error ends the build.
std::expected<SseTransport::State, McpError> build(std::string_view base_url, bool trusted) {
  auto checked = mcp_check_server_url(base_url, trusted ? PrivateAddressPolicy::AllowInternalUnicastAndLoopback
                                                        : PrivateAddressPolicy::RefusePrivate);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto client = trusted ? trusted_mcp_client() : guarded_mcp_client();
  if (!client) return std::unexpected(std::move(client.error()));
  return SseTransport::State{message_url_of(base_url), std::move(*client)};
}

}  // namespace

std::expected<SseTransport, McpError> SseTransport::guarded(std::string_view base_url) {
  auto state = build(base_url, false);
  if (!state) return std::unexpected(std::move(state.error()));
  return SseTransport(std::make_shared<const State>(std::move(*state)));
}

std::expected<SseTransport, McpError> SseTransport::trusted(std::string_view base_url) {
  auto state = build(base_url, true);
  if (!state) return std::unexpected(std::move(state.error()));
  return SseTransport(std::make_shared<const State>(std::move(*state)));
}

// The reference stays valid while some copy of the transport or a pending send holds the state.
const std::string& SseTransport::message_url() const noexcept { return state_->message_url; }

boost::asio::awaitable<std::expected<std::string, McpError>> SseTransport::send(std::string message) const {
  // Classified before the move below empties the text.
  JsonRpcMessageClass message_class = classify_jsonrpc_message(message);
  return send(std::move(message), std::move(message_class));
}

// Not a coroutine itself: the request is complete when this returns, and the awaitable needs
// nothing from `this`.
boost::asio::awaitable<std::expected<std::string, McpError>> SseTransport::send(
    std::string message, JsonRpcMessageClass message_class) const {
  auto request = std::make_shared<http::Request>();
  request->method = "POST";
  request->url = state_->message_url;
  request->body = std::move(message);
  request->headers.push_back({"Content-Type", "application/json"});
  // Both forms are accepted because perform can read either an event stream or a plain body.
  request->headers.push_back({"Accept", "application/json, text/event-stream"});
  // The coroutine owns the shared state, so a send outlives the handle it was started from.
  return send_on(state_, std::move(request), std::move(message_class));
}

}  // namespace rudivir::mcp

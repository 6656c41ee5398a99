/*
 * Performs one WebSocket action per execution over a connection opened for that call alone.
 * execute validates the action, splits the URL with parse_target and picks a plain or TLS session;
 * the templates connect, send, send_close and receive then work on either type, with run_action
 * choosing which of them run. Resolving, connecting, handshakes and reading are asynchronous
 * operations that run_until drives against a deadline, each reporting through a flag and an error
 * code, while writes are synchronous. Connecting and receiving each get the full configured limit,
 * so one call can last longer than that limit.
 */
#include "nodes/http/websocket_node.h"

#include <chrono>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "core/json.h"
#include "crypto/tls_client.h"
#include "core/unicode_case.h"
#include "nodes/http/asio_deadline.h"
#include "nodes/http/http_support.h"
#include "url/url.h"

namespace rudivir::nodes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

std::vector<core::ParamDef> ws_inputs(bool own) {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("action", ParamType::Kind::String,
                              own ? "WebSocket action: connect, send, receive, close, send_and_receive" : "WebSocket action",
                              true));
  // Not marked as required, because only two of the actions use it; execute makes that check once
  // the action is known.
  params.push_back(make_param("message", ParamType::Kind::Any,
                              own ? "Message to send (required for send/send_and_receive)" : "Message to send"));
  return params;
}

std::vector<core::ParamDef> ws_outputs(bool own) {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("message", ParamType::Kind::Any, "Received message"));
  params.push_back(make_param("status", ParamType::Kind::String, "Connection status"));
  params.push_back(make_param("error", ParamType::Kind::String, own ? "Error message if any" : "Error message"));
  return params;
}

using Clock = std::chrono::steady_clock;


// One connection: plain for ws://, over TLS for wss://.
struct PlainSession {
  // The context must come before the stream: members are built in order and destroyed in reverse,
  // and the stream refers to the context for its whole life.
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
};

// Member order matters here as well. `ws` is built from `ioc` and `ctx` and keeps using both, so
// it has to be declared last.
struct TlsSession {
  explicit TlsSession(asio::ssl::context tls) : ctx(std::move(tls)) {}
  asio::io_context ioc;
  asio::ssl::context ctx;
  websocket::stream<asio::ssl::stream<tcp::socket>> ws{ioc, ctx};
};

// `text` is empty when `timed_out` is set, so the flag has to be tested first, as run_action does.
struct ConnectError {
  bool timed_out;
  std::string text;
};

// The URL split by use: `host` and `port` go to the resolver, `host` also to the TLS peer check,
// `host_header` and `resource` into the upgrade request.
struct Target {
  bool tls = false;
  std::string host;  // without IPv6 brackets
  std::uint16_t port = 0;
  std::string host_header;
  std::string resource;  // path and query
};

std::expected<Target, std::string> parse_target(std::string_view url) {
  auto parsed = rudivir::url::parse(url);
  if (!parsed) return std::unexpected(fmt::format("invalid URL: {}", parsed.error().name()));
  if (parsed->scheme != "ws" && parsed->scheme != "wss")
    return std::unexpected(fmt::format("unsupported URL scheme '{}'", parsed->scheme));
  if (!parsed->host) return std::unexpected(std::string("URL has no host"));
  Target t;
  t.tls = parsed->scheme == "wss";
  t.host = parsed->host->serialize();
  // The resolver takes an IPv6 literal without brackets: `[::1]` has 5 characters, and substr(1,
  // 3) leaves `::1`.
  if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = parsed->effective_port().value_or(t.tls ? 443 : 80);
  t.host_header = parsed->host_and_port();
  // An HTTP request line needs a path, so an empty one becomes `/`. The path `/feed` with the
  // query `x=1` gives `/feed?x=1`; a fragment is not carried over.
  t.resource = parsed->pathname();
  if (t.resource.empty()) t.resource = "/";
  if (parsed->query) t.resource += "?" + *parsed->query;
  return t;
}

// A refused certificate reads as such rather than as OpenSSL's packed reason.
std::string tls_error_text(const boost::system::error_code& ec) {
  // The category is tested first because ERR_GET_REASON unpacks OpenSSL's own error layout and
  // means nothing for a system or resolver error value.
  if (ec.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED)
    return "TLS certificate verification failed";
  return ec.message();
}

// Runs up to four steps in a fixed order: resolve, TCP connect, TLS handshake for a TlsSession,
// WebSocket handshake. They share `ec`, `done` and a single deadline, so a slow lookup leaves less
// time for the rest. Each later step resets `done` before it starts; left true from the step
// before, it would mark the new step as already finished.
template <class Session>
std::expected<void, ConnectError> connect(Session& s, const Target& t, std::chrono::milliseconds limit) {
  const std::string host = t.host;
  const std::uint16_t port = t.port;
  const auto deadline = Clock::now() + limit;
  tcp::resolver resolver(s.ioc);
  boost::system::error_code ec;
  bool done = false;
  tcp::resolver::results_type endpoints;
  resolver.async_resolve(host, std::to_string(port), [&](boost::system::error_code e, tcp::resolver::results_type r) {
    ec = e;
    endpoints = std::move(r);
    done = true;
  });
  if (!run_until(s.ioc, done, deadline, [&] { resolver.cancel(); })) return std::unexpected(ConnectError{true, {}});
  if (ec) return std::unexpected(ConnectError{false, ec.message()});
  done = false;
  // The TCP socket at the bottom of either session type. Closing it on a timeout ends whatever
  // operation is pending in the layers above.
  auto& socket = beast::get_lowest_layer(s.ws);
  // Tries the resolved endpoints in turn until one accepts, so `ec` is set only if none of them
  // did.
  asio::async_connect(socket, endpoints, [&](boost::system::error_code e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  if (!run_until(s.ioc, done, deadline, [&] { socket.close(); })) return std::unexpected(ConnectError{true, {}});
  if (ec) return std::unexpected(ConnectError{false, ec.message()});
  // `if constexpr` is required, not just faster: in a PlainSession the next layer is a bare TCP
  // socket without async_handshake, so this branch would not compile for it.
  if constexpr (std::is_same_v<Session, TlsSession>) {
    // Has to come before the handshake, because the peer's certificate is checked while that runs.
    if (auto named = crypto::expect_tls_peer(s.ws.next_layer(), host); !named)
      return std::unexpected(ConnectError{false, named.error()});
    done = false;
    s.ws.next_layer().async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code e) {
      ec = e;
      done = true;
    });
    if (!run_until(s.ioc, done, deadline, [&] { socket.close(); })) return std::unexpected(ConnectError{true, {}});
    if (ec) return std::unexpected(ConnectError{false, tls_error_text(ec)});
  }
  done = false;
  s.ws.async_handshake(t.host_header, t.resource, [&](boost::system::error_code e) {
    ec = e;
    done = true;
  });
  if (!run_until(s.ioc, done, deadline, [&] { socket.close(); })) return std::unexpected(ConnectError{true, {}});
  if (ec) return std::unexpected(ConnectError{false, ec.message()});
  return {};
}

// The value's type picks the frame type: strings go out as text unchanged, bytes as binary, and
// anything else as JSON text.
template <class Session>
std::expected<void, std::string> send(Session& s, const Value& message) {
  std::string payload;
  bool binary = false;
  if (message.is_string()) {
    payload = std::string(message.string_unchecked().view());
  } else if (message.is_bytes()) {
    payload = std::string(message.bytes_unchecked().chars());
    binary = true;
  } else {
    payload = core::to_json(message);
  }
  // The flag applies to messages started after it is set, so it must come before the write.
  s.ws.binary(binary);
  boost::system::error_code ec;
  // The call blocks until the payload is written, so the local buffer needs to live no longer than
  // this function.
  s.ws.write(asio::buffer(payload), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// A Close frame without a status code, sent without waiting for the peer's answer.
template <class Session>
std::expected<void, std::string> send_close(Session& s) {
  // The WebSocket protocol requires client frames to be masked, even one without a payload; with
  // nothing to mask, the key has no effect on the content.
  const unsigned char frame[] = {0x88, 0x80, 0x12, 0x34, 0x56, 0x78};  // FIN|close, masked, empty payload
  boost::system::error_code ec;
  // Writes to the layer below the WebSocket stream, since Beast's own close would also wait for
  // the peer's Close frame. This relies on no other write being in progress, which holds because
  // send has returned by then.
  asio::write(s.ws.next_layer(), asio::buffer(frame), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

struct Received {
  std::optional<Value> message;  // nothing: the stream ended
};

// Waits for one message, control frame or end of stream. The error side has two forms: nullopt
// means the limit passed, a string is the reason of a failure.
template <class Session>
std::expected<Received, std::optional<std::string>> receive(Session& s, std::chrono::milliseconds limit) {
  std::optional<Value> control;
  // Beast handles pings and pongs inside a read without completing it, so this callback keeps the
  // payload of the first one and cancels the read to return it as the message. Close frames are
  // left out because they end the read with error::closed, handled below. The callback refers to
  // locals of this function, so the stream must not be read again after the return unless a new
  // callback is set.
  s.ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (control || kind == websocket::frame_type::close) return;
    control = Value::from_bytes(std::string_view(payload.data(), payload.size()));
    boost::system::error_code ignored;
    beast::get_lowest_layer(s.ws).cancel(ignored);
  });
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  bool done = false;
  s.ws.async_read(buffer, [&](boost::system::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  const auto deadline = Clock::now() + limit;
  if (!run_until(s.ioc, done, deadline, [&] { beast::get_lowest_layer(s.ws).close(); })) return std::unexpected(std::nullopt);
  // Must come before the tests on `ec`: the cancel in the callback normally leaves an
  // aborted-operation error there, which would otherwise be reported as a failure.
  if (control) return Received{std::move(control)};
  // A Close frame from the peer counts as a received message. Code 1000 with the reason "bye"
  // gives "close: 1000 bye"; a frame with neither gives just "close".
  if (ec == websocket::error::closed) {
    const websocket::close_reason& reason = s.ws.reason();
    if (reason.code == websocket::close_code::none && reason.reason.empty()) return Received{Value("close")};
    return Received{Value(fmt::format("close: {} {}", static_cast<unsigned>(reason.code), std::string(reason.reason.data(), reason.reason.size())))};
  }
  // The connection ended without a Close frame. The empty result makes run_action report
  // "disconnected" instead of an error.
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == beast::http::error::end_of_stream) {
    return Received{};
  }
  if (ec) return std::unexpected(std::optional<std::string>(ec.message()));
  std::string text = beast::buffers_to_string(buffer.data());
  if (s.ws.got_binary()) return Received{Value::from_bytes(std::string_view(text))};
  // Text that parses as JSON is returned as that value, so `7` arrives as a number; other text
  // stays a string. `text` is moved only when parsing failed.
  auto parsed = core::read_json_value(text);
  return Received{parsed ? std::move(*parsed) : Value(std::move(text))};
}

// Only the "connect" action names the URL in its message, and it goes through masked_url first.
NodeError connection_failed(std::string_view action, std::string_view url, const std::string& why) {
  if (action == "connect")
    return NodeError::execution_failed(fmt::format("WebSocket connection to {} failed: {}", masked_url(url), why));
  return NodeError::execution_failed(fmt::format("WebSocket connection failed: {}", why));
}

// `message` may be null for actions that do not send. It is dereferenced only when `sends` is
// true, and execute has checked it for that case.
template <class Session>
std::expected<ValueMap, NodeError> run_action(Session& session, const std::string& action, std::string_view url,
                                              const Target& target, const Value* message,
                                              std::chrono::milliseconds limit) {
  const bool sends = action == "send" || action == "send_and_receive";
  if (auto connected = connect(session, target, limit); !connected) {
    if (connected.error().timed_out) return std::unexpected(NodeError::timeout(limit));
    return std::unexpected(connection_failed(action, url, connected.error().text));
  }
  // The session ends when execute returns, so this status says that the handshakes succeeded, not
  // that a connection stays open.
  if (action == "connect") return ValueMap{{"status", Value("connected")}};
  if (sends) {
    if (auto sent = send(session, *message); !sent) {
      return std::unexpected(NodeError::execution_failed(fmt::format("WebSocket send failed: {}", sent.error())));
    }
    // "send" closes and returns without reading anything. "send_and_receive" falls through to the
    // receive below, which "receive" reaches directly.
    if (action == "send") {
      if (auto closed = send_close(session); !closed) {
        return std::unexpected(NodeError::execution_failed(fmt::format("WebSocket close failed: {}", closed.error())));
      }
      return ValueMap{{"status", Value("sent")}};
    }
  }
  auto received = receive(session, limit);
  if (!received) {
    // An empty error is the timeout form from receive, so it must be ruled out before the string
    // is dereferenced.
    if (!received.error()) return std::unexpected(NodeError::timeout(limit));
    return std::unexpected(NodeError::execution_failed(fmt::format("WebSocket receive failed: {}", *received.error())));
  }
  if (!received->message) return ValueMap{{"status", Value("disconnected")}};
  return ValueMap{{"message", std::move(*received->message)}, {"status", Value("received")}};
}

}  // namespace

core::NodeMetadata WebSocketNode::metadata() {
  return library_metadata(kTypeName, "Stateless WebSocket communication (connect, send, receive, close)", "http",
                          ws_inputs(false), ws_outputs(false), {"http", "websocket", "ws"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> WebSocketNode::create(ValueMap config) {
  // Only the presence and type of the URL are checked here. It is parsed in execute, so a
  // malformed one fails the execution and not the creation.
  const Value* url = config.get("url");
  if (url == nullptr || !url->is_string()) return std::unexpected(NodeError::missing_input("url"));
  auto timeout = read_non_negative(config, "message_timeout_ms", 30000);
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  // The cap keeps the deadline sums in connect and receive within the range of a 64-bit nanosecond
  // clock.
  return std::make_unique<WebSocketNode>(std::string(url->string_unchecked().view()),
                                         std::min<std::uint64_t>(*timeout, std::uint64_t{1} << 40));
}

WebSocketNode::WebSocketNode(std::string url, std::uint64_t timeout_ms)
    : LibraryNode(ws_inputs(true), ws_outputs(true)), url_(std::move(url)), timeout_ms_(timeout_ms) {}

std::expected<ValueMap, NodeError> WebSocketNode::execute(const core::ExecutionContext& /*ctx*/, ValueMap inputs) const {
  const Value* action_value = inputs.get("action");
  if (action_value == nullptr || !action_value->is_string()) return std::unexpected(NodeError::missing_input("action"));
  // Makes the action case-insensitive, so "SEND" works as "send". If lowering fails, the original
  // text is used and goes through the same checks.
  auto lowered = core::unicode_to_lower(action_value->string_unchecked().view());
  const std::string action = lowered ? std::move(*lowered) : std::string(action_value->string_unchecked().view());
  const Value* message = inputs.get("message");
  const auto limit = std::chrono::milliseconds(timeout_ms_);

  // Answered without any network traffic, since no connection outlives an execution. It comes
  // before the URL is parsed, so it succeeds even with a malformed one.
  if (action == "close") return ValueMap{{"status", Value("disconnected")}};
  const bool sends = action == "send" || action == "send_and_receive";
  if (action != "connect" && action != "receive" && !sends) {
    return std::unexpected(
        NodeError::invalid_input("action", "one of: connect, send, receive, close, send_and_receive", action));
  }
  // Checked before connecting, so that a missing message does not cost a connection.
  if (sends && message == nullptr) return std::unexpected(NodeError::missing_input("message"));

  auto target = parse_target(url_);
  if (!target) return std::unexpected(connection_failed(action, url_, target.error()));
  // The two session types are unrelated, so each branch instantiates its own run_action. The
  // session is a local whose destruction drops the connection on every return path.
  if (!target->tls) {
    PlainSession session;
    return run_action(session, action, url_, *target, message, limit);
  }
  // Built only for wss. A failure here is reported like a failed connection, with the same wording
  // for the action.
  auto tls = crypto::tls_client_context();
  if (!tls) return std::unexpected(connection_failed(action, url_, tls.error()));
  TlsSession session(std::move(*tls));
  return run_action(session, action, url_, *target, message, limit);
}

}  // namespace rudivir::nodes

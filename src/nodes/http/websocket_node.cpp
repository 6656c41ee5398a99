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
#include <fmt/format.h>

#include "core/json.h"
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


struct Session {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
};

struct ConnectError {
  bool timed_out;
  std::string text;
};

std::expected<void, ConnectError> connect(Session& s, std::string_view url, std::chrono::milliseconds limit) {
  auto parsed = rudivir::url::parse(url);
  if (!parsed) return std::unexpected(ConnectError{false, fmt::format("invalid URL: {}", parsed.error().name())});
  if (parsed->scheme != "ws") {
    return std::unexpected(ConnectError{false, fmt::format("unsupported URL scheme '{}'", parsed->scheme)});
  }
  if (!parsed->host) return std::unexpected(ConnectError{false, "URL has no host"});
  std::string host = parsed->host->serialize();
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::uint16_t port = parsed->effective_port().value_or(80);
  std::string target = parsed->pathname();
  if (target.empty()) target = "/";
  if (parsed->query) target += "?" + *parsed->query;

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
  asio::async_connect(s.ws.next_layer(), endpoints, [&](boost::system::error_code e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  if (!run_until(s.ioc, done, deadline, [&] { s.ws.next_layer().close(); })) return std::unexpected(ConnectError{true, {}});
  if (ec) return std::unexpected(ConnectError{false, ec.message()});
  done = false;
  const std::string host_header = parsed->host_and_port();
  s.ws.async_handshake(host_header, target, [&](boost::system::error_code e) {
    ec = e;
    done = true;
  });
  if (!run_until(s.ioc, done, deadline, [&] { s.ws.next_layer().close(); })) return std::unexpected(ConnectError{true, {}});
  if (ec) return std::unexpected(ConnectError{false, ec.message()});
  return {};
}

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
  s.ws.binary(binary);
  boost::system::error_code ec;
  s.ws.write(asio::buffer(payload), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// A Close frame without a status code, sent without waiting for the peer's answer.
std::expected<void, std::string> send_close(Session& s) {
  const unsigned char frame[] = {0x88, 0x80, 0x12, 0x34, 0x56, 0x78};  // FIN|close, masked, empty payload
  boost::system::error_code ec;
  asio::write(s.ws.next_layer(), asio::buffer(frame), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

struct Received {
  std::optional<Value> message;  // nothing: the stream ended
};

std::expected<Received, std::optional<std::string>> receive(Session& s, std::chrono::milliseconds limit) {
  std::optional<Value> control;
  s.ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (control || kind == websocket::frame_type::close) return;
    control = Value::from_bytes(std::string_view(payload.data(), payload.size()));
    boost::system::error_code ignored;
    s.ws.next_layer().cancel(ignored);
  });
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  bool done = false;
  s.ws.async_read(buffer, [&](boost::system::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  const auto deadline = Clock::now() + limit;
  if (!run_until(s.ioc, done, deadline, [&] { s.ws.next_layer().close(); })) return std::unexpected(std::nullopt);
  if (control) return Received{std::move(control)};
  if (ec == websocket::error::closed) {
    const websocket::close_reason& reason = s.ws.reason();
    if (reason.code == websocket::close_code::none && reason.reason.empty()) return Received{Value("close")};
    return Received{Value(fmt::format("close: {} {}", static_cast<unsigned>(reason.code), std::string(reason.reason.data(), reason.reason.size())))};
  }
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == beast::http::error::end_of_stream) {
    return Received{};
  }
  if (ec) return std::unexpected(std::optional<std::string>(ec.message()));
  std::string text = beast::buffers_to_string(buffer.data());
  if (s.ws.got_binary()) return Received{Value::from_bytes(std::string_view(text))};
  auto parsed = core::read_json_value(text);
  return Received{parsed ? std::move(*parsed) : Value(std::move(text))};
}

}  // namespace

core::NodeMetadata WebSocketNode::metadata() {
  return library_metadata(kTypeName, "Stateless WebSocket communication (connect, send, receive, close)", "http",
                          ws_inputs(false), ws_outputs(false), {"http", "websocket", "ws"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> WebSocketNode::create(ValueMap config) {
  const Value* url = config.get("url");
  if (url == nullptr || !url->is_string()) return std::unexpected(NodeError::missing_input("url"));
  auto timeout = read_non_negative(config, "message_timeout_ms", 30000);
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  return std::make_unique<WebSocketNode>(std::string(url->string_unchecked().view()),
                                         std::min<std::uint64_t>(*timeout, std::uint64_t{1} << 40));
}

WebSocketNode::WebSocketNode(std::string url, std::uint64_t timeout_ms)
    : LibraryNode(ws_inputs(true), ws_outputs(true)), url_(std::move(url)), timeout_ms_(timeout_ms) {}

std::expected<ValueMap, NodeError> WebSocketNode::execute(const core::ExecutionContext& /*ctx*/, ValueMap inputs) const {
  const Value* action_value = inputs.get("action");
  if (action_value == nullptr || !action_value->is_string()) return std::unexpected(NodeError::missing_input("action"));
  auto lowered = core::unicode_to_lower(action_value->string_unchecked().view());
  const std::string action = lowered ? std::move(*lowered) : std::string(action_value->string_unchecked().view());
  const Value* message = inputs.get("message");
  const auto limit = std::chrono::milliseconds(timeout_ms_);
  const auto timed_out = [&] { return NodeError::timeout(limit); };

  if (action == "close") return ValueMap{{"status", Value("disconnected")}};
  const bool sends = action == "send" || action == "send_and_receive";
  if (action != "connect" && action != "receive" && !sends) {
    return std::unexpected(
        NodeError::invalid_input("action", "one of: connect, send, receive, close, send_and_receive", action));
  }
  if (sends && message == nullptr) return std::unexpected(NodeError::missing_input("message"));

  Session session;
  if (auto connected = connect(session, url_, limit); !connected) {
    if (connected.error().timed_out) return std::unexpected(timed_out());
    if (action == "connect") {
      return std::unexpected(NodeError::execution_failed(
          fmt::format("WebSocket connection to {} failed: {}", masked_url(url_), connected.error().text)));
    }
    return std::unexpected(
        NodeError::execution_failed(fmt::format("WebSocket connection failed: {}", connected.error().text)));
  }
  if (action == "connect") return ValueMap{{"status", Value("connected")}};
  if (sends) {
    if (auto sent = send(session, *message); !sent) {
      return std::unexpected(NodeError::execution_failed(fmt::format("WebSocket send failed: {}", sent.error())));
    }
    if (action == "send") {
      if (auto closed = send_close(session); !closed) {
        return std::unexpected(NodeError::execution_failed(fmt::format("WebSocket close failed: {}", closed.error())));
      }
      return ValueMap{{"status", Value("sent")}};
    }
  }
  auto received = receive(session, limit);
  if (!received) {
    if (!received.error()) return std::unexpected(timed_out());
    return std::unexpected(NodeError::execution_failed(fmt::format("WebSocket receive failed: {}", *received.error())));
  }
  if (!received->message) return ValueMap{{"status", Value("disconnected")}};
  return ValueMap{{"message", std::move(*received->message)}, {"status", Value("received")}};
}

}  // namespace rudivir::nodes

// The ASGI bridge: one ASGI "http" exchange (scope and request messages) sent through the
// platform's router in process, the answer returned as ASGI messages; and the opening
// handshake of an ASGI "websocket" scope judged by the same router.
//
//   auto out = co_await dispatch_asgi_http(router, scope, messages, {});
//   // out->messages: http.response.start, then http.response.body messages;
//   // a streamed answer (server-sent events) comes as the start message and a body reader.
//   auto ws = co_await judge_asgi_websocket(router, scope, {});
//   // ws->opening: the route to open a session of; otherwise ws->refusal, the router's answer.
#pragma once

#include "orlan/router.h"
#include "orlan/ws_broadcaster.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rudivir::orlan {

struct AsgiMessage {
  enum class Kind : std::uint8_t { Request, ResponseStart, ResponseBody, Disconnect };
  Kind kind = Kind::Request;
  http::Body body;
  bool more_body = false;
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;

  // "http.request", "http.response.start", "http.response.body", "http.disconnect".
  std::string_view type_name() const noexcept;
  static AsgiMessage request(http::Body body, bool more_body) {
    return AsgiMessage{Kind::Request, std::move(body), more_body, 0, {}};
  }
};

struct AsgiScope {
  std::string type = "http";
  std::string http_version = "1.1";
  std::string method = "GET";
  std::string path = "/";
  std::optional<std::string> raw_path;  // bytes
  std::string query_string;             // bytes
  std::vector<std::pair<std::string, std::string>> headers;
};

struct AsgiError {
  enum class Kind : std::uint8_t {
    InvalidScope,
    InvalidMethod,
    InvalidUri,
    InvalidHeader,
    BuildRequest,
    IncompleteBody,
    UnexpectedMessage,
    ResponseBodyStream,
  };
  Kind kind;
  std::string first;   // the text, method, URI, header name or expected type
  std::string second;  // the reason or received type
  std::string message() const;
};

// The body of the request messages up to and including the first with more_body false, as
// the pieces they carried (nothing is copied). Errors: UnexpectedMessage (another type
// first), IncompleteBody. With `limit`, a body longer than it yields nothing, so the caller
// answers 413.
std::expected<std::optional<http::Body>, AsgiError> collect_asgi_request_body(
    std::vector<AsgiMessage> messages, std::optional<std::uint64_t> limit = std::nullopt);

std::expected<http::Request, AsgiError> asgi_scope_to_request(const AsgiScope& scope, http::Body body);

// Reads a response body as ASGI body messages, one chunk ahead so that each knows whether
// another follows. Trailer frames are skipped.
class AsgiBodyReader {
 public:
  explicit AsgiBodyReader(std::shared_ptr<http::BodyStream> stream) : stream_(std::move(stream)) {}
  // The next body message; nothing after the one with more_body false.
  boost::asio::awaitable<std::expected<std::optional<AsgiMessage>, AsgiError>> next();

 private:
  boost::asio::awaitable<std::expected<std::optional<std::string>, AsgiError>> pull();
  std::shared_ptr<http::BodyStream> stream_;
  std::optional<std::string> pending_;
  bool started_ = false, finished_ = false;
};

// The start message of a response; the body stays in `response`.
AsgiMessage response_start_message(const http::Response& response);

struct AsgiResponse {
  std::vector<AsgiMessage> messages;      // the start message, then every body message when complete
  std::shared_ptr<AsgiBodyReader> reader; // set for streamed bodies: the body messages still to read
};

// Never waits for the end of a streamed body. The request body is capped like the listener's
// (`body_limit`, or the route's own cap): beyond it the answer is 413.
// The request body is handed to the router as the pieces the messages carried, not copied.
boost::asio::awaitable<std::expected<AsgiResponse, AsgiError>> dispatch_asgi_http(
    const http::Router& router, const AsgiScope& scope, std::vector<AsgiMessage> messages,
    std::optional<http::Extensions> extensions, std::uint64_t body_limit = http::kDefaultBodyLimit);

// What the router made of a WebSocket scope's upgrade request.
struct AsgiWsUpgrade {
  // Set when the router upgraded to a callback-model route.
  std::optional<WsRouteOpening> opening;
  // Otherwise its answer, whole: the start message, then one body message.
  std::vector<AsgiMessage> refusal;
};

// Runs the upgrade request of a "websocket" scope (GET, its path, query and headers) through
// the router, with every layer the listener's upgrades meet. The ASGI server has already
// checked the handshake, so the upgrade headers a scope may leave out are supplied. A 101 of
// a route whose sessions need the socket itself is refused with 501. Errors: the scope's
// request is not one (InvalidUri, InvalidHeader, BuildRequest).
boost::asio::awaitable<std::expected<AsgiWsUpgrade, AsgiError>> judge_asgi_websocket(
    const http::Router& router, AsgiScope scope, std::optional<http::Extensions> extensions);

}  // namespace rudivir::orlan

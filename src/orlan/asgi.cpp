/*
 * Carries HTTP requests and WebSocket handshakes between ASGI messages and the platform's router.
 * For HTTP, the request messages are joined into one body under a size limit, the scope and body
 * become a request, and the router's response is turned back into a start message followed by
 * either one body message or a reader that yields them one by one. A WebSocket scope is recast as
 * a GET upgrade request, and the router's answer becomes either an opening or a complete refusal.
 * Input that cannot be converted comes back as an AsgiError and never reaches the router.
 */
#include "orlan/asgi.h"

#include "core/debug_text.h"
#include "utf8/utf8.h"

#include <algorithm>

namespace rudivir::orlan {

namespace {

std::string lossy(std::string_view bytes) {
  return utf8::is_valid(bytes) ? std::string(bytes) : utf8::replace_ill_formed(bytes);
}

// Changes ASCII letters only, whatever the locale; other bytes stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::optional<std::string> uri_problem(std::string_view target) {
  if (target.empty()) return "empty string";
  if (target != "*" && target.front() != '/') return "invalid format";
  for (char ch : target) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x7F up are refused, so non-ASCII text must arrive percent-encoded. This also
    // catches ill-formed paths, since the replacement characters put in by lossy are not ASCII.
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}')
      return "invalid uri character";
  }
  return std::nullopt;
}

constexpr std::size_t kMaxRequestHeaders = 10000;

// The same rules as the listener: a final status must be one, and 204 and 304 carry no body.
void settle_final_status(http::Response& response) {
  if (response.status < 200 || response.status > 999) response.status = 500;
  if (response.status == 204 || response.status == 304) {
    // Dropping the stream matters as much as clearing the text: dispatch_asgi_http looks at the
    // stream to decide whether to hand out a reader.
    response.body.clear();
    response.stream.reset();
  }
}

}  // namespace

std::string_view AsgiMessage::type_name() const noexcept {
  switch (kind) {
    case Kind::Request: return "http.request";
    case Kind::ResponseStart: return "http.response.start";
    case Kind::ResponseBody: return "http.response.body";
    case Kind::Disconnect: return "http.disconnect";
  }
  return "";
}

// The meaning of first and second depends on kind. For a method, URI or header they are the
// offending text and the reason; for an unexpected message they are the expected and received
// types; the other kinds use first alone or neither.
std::string AsgiError::message() const {
  switch (kind) {
    case Kind::InvalidScope: return "invalid ASGI scope: " + first;
    case Kind::InvalidMethod: return "invalid HTTP method " + core::debug_str(first) + ": " + second;
    case Kind::InvalidUri: return "invalid request URI " + core::debug_str(first) + ": " + second;
    case Kind::InvalidHeader: return "invalid header " + core::debug_str(first) + ": " + second;
    case Kind::BuildRequest: return "failed to build request: " + first;
    case Kind::IncompleteBody:
      return "incomplete request body: the request-message stream ended while more_body was still true (terminal "
             "http.request event missing)";
    case Kind::UnexpectedMessage: return "unexpected ASGI message: expected " + first + ", got " + second;
    case Kind::ResponseBodyStream: return "response body stream error: " + first;
  }
  return first;
}

// Has three outcomes: a body, an empty optional when the body is over the limit, or an error for a
// broken message sequence. Without a limit any size is taken. An empty list counts as incomplete,
// because no message closed the body.
std::expected<std::optional<http::Body>, AsgiError> collect_asgi_request_body(std::vector<AsgiMessage> messages,
                                                                              std::optional<std::uint64_t> limit) {
  http::Body body;
  std::uint64_t size = 0;
  bool over = false;
  for (AsgiMessage& m : messages) {
    if (m.kind != AsgiMessage::Kind::Request)
      return std::unexpected(AsgiError{AsgiError::Kind::UnexpectedMessage, "http.request", std::string(m.type_name())});
    // Once over the limit the messages are still walked but their bytes are dropped, so a wrong
    // message kind or a missing end is reported ahead of the size. With a limit of 10, two chunks
    // of 6 make 12 and go over; a total of exactly 10 passes.
    if (!over) {
      size += m.body.size();
      if (limit && size > *limit) {
        over = true;
        body.clear();
      } else {
        body.append(std::move(m.body));
      }
    }
    // The first message without more_body ends the body, and messages after it are not looked at.
    if (!m.more_body) {
      if (over) return std::optional<http::Body>();
      return std::optional<http::Body>(std::move(body));
    }
  }
  return std::unexpected(AsgiError{AsgiError::Kind::IncompleteBody, {}, {}});
}

std::expected<http::Request, AsgiError> asgi_scope_to_request(const AsgiScope& scope, http::Body body) {
  if (lower(scope.type) != "http")
    return std::unexpected(AsgiError{AsgiError::Kind::InvalidScope, "expected scope type \"http\", got " + scope.type, {}});
  if (!http::valid_method(scope.method))
    return std::unexpected(AsgiError{AsgiError::Kind::InvalidMethod, scope.method, "invalid HTTP method"});
  // ASGI's path is already percent-decoded while raw_path is as the client sent it, so raw_path is
  // preferred. With path alone, a decoded space or non-ASCII letter is refused by the URI check.
  std::string path = (scope.raw_path && !scope.raw_path->empty()) ? lossy(*scope.raw_path) : scope.path;
  if (path.empty()) path = "/";
  std::string target = path;
  // ASGI gives the query string without its question mark, so it is put back here.
  if (!scope.query_string.empty()) target += "?" + lossy(scope.query_string);
  if (auto why = uri_problem(target)) return std::unexpected(AsgiError{AsgiError::Kind::InvalidUri, target, *why});

  http::Request req;
  req.method = scope.method;
  req.target = std::move(target);
  std::string v(scope.http_version);
  auto b = v.find_first_not_of(" \t\r\n"), e = v.find_last_not_of(" \t\r\n");
  v = b == std::string::npos ? "" : v.substr(b, e - b + 1);
  // The version is held as ten times its number: "1.0" is 10 and "2" is 20. Blank or unknown text
  // falls back to 11, HTTP/1.1, rather than failing.
  req.version = v == "1.0" ? 10 : (v == "2" || v == "2.0") ? 20 : (v == "3" || v == "3.0") ? 30 : 11;
  if (scope.headers.size() > kMaxRequestHeaders)
    return std::unexpected(AsgiError{AsgiError::Kind::BuildRequest, "too many headers", {}});
  for (const auto& [name, value] : scope.headers) {
    // The messages for a bad header quote its name but not its value, so header contents do not
    // reach an error text.
    if (!http::valid_header_name(name))
      return std::unexpected(
          AsgiError{AsgiError::Kind::InvalidHeader, lossy(name), "invalid header name: invalid HTTP header name"});
    if (!http::valid_header_value(value))
      return std::unexpected(
          AsgiError{AsgiError::Kind::InvalidHeader, lossy(name), "invalid header value: failed to parse header value"});
    req.headers.add(name, value);
  }
  req.body = std::move(body);
  return req;
}

AsgiMessage response_start_message(const http::Response& response) {
  AsgiMessage m;
  m.kind = AsgiMessage::Kind::ResponseStart;
  m.status = response.status;
  // Values of one name sit next to each other, in the order they were added.
  std::vector<std::string> order;
  for (const auto& [name, value] : response.headers) {
    // ASGI wants header names in lower case, and lowering them first also makes "Set-Cookie" and
    // "set-cookie" one entry. Names keep the order of their first appearance. The loop below looks
    // values up by the lowered name, so it relies on get_all ignoring case.
    std::string n = lower(name);
    if (std::find(order.begin(), order.end(), n) == order.end()) order.push_back(n);
  }
  for (const std::string& n : order)
    for (std::string_view value : response.headers.get_all(n)) m.headers.emplace_back(n, std::string(value));
  return m;
}

// Fetches the next data chunk: an empty optional means the stream has ended, an error that it
// failed. Trailer frames are passed over, since the body messages built here have no place for
// them.
boost::asio::awaitable<std::expected<std::optional<std::string>, AsgiError>> AsgiBodyReader::pull() {
  for (;;) {
    auto frame = co_await stream_->next();
    if (!frame) co_return std::unexpected(AsgiError{AsgiError::Kind::ResponseBodyStream, frame.error(), {}});
    if (!*frame) co_return std::optional<std::string>();
    if ((*frame)->trailers) continue;
    co_return std::optional<std::string>(std::move((*frame)->data));
  }
}

// Each body message must say whether more follows, so the reader stays one chunk ahead. For chunks
// "a" and "b", the first call pulls both and gives "a" with more_body true, the second meets the
// end and gives "b" with false, and the third gives an empty optional. Calls share pending_, so
// each must finish before the next begins.
boost::asio::awaitable<std::expected<std::optional<AsgiMessage>, AsgiError>> AsgiBodyReader::next() {
  if (finished_) co_return std::optional<AsgiMessage>();
  if (!started_) {
    started_ = true;
    auto first = co_await pull();
    if (!first) co_return std::unexpected(std::move(first.error()));
    // A stream without chunks still yields one empty message with more_body false, because the
    // ASGI response needs a closing body message.
    if (!*first) {
      finished_ = true;
      co_return std::optional<AsgiMessage>(AsgiMessage{AsgiMessage::Kind::ResponseBody, {}, false, 0, {}});
    }
    pending_ = std::move(**first);
  }
  auto following = co_await pull();
  // When the look-ahead fails, the error is returned in place of the chunk already held in
  // pending_.
  if (!following) co_return std::unexpected(std::move(following.error()));
  AsgiMessage m{AsgiMessage::Kind::ResponseBody, std::move(*pending_), true, 0, {}};
  if (!*following) {
    m.more_body = false;
    finished_ = true;
    pending_.reset();
  } else {
    pending_ = std::move(**following);
  }
  co_return std::optional<AsgiMessage>(std::move(m));
}

// Router and scope are held by reference, so both must outlive the awaited coroutine.
boost::asio::awaitable<std::expected<AsgiResponse, AsgiError>> dispatch_asgi_http(
    const http::Router& router, const AsgiScope& scope, std::vector<AsgiMessage> messages,
    std::optional<http::Extensions> extensions, std::uint64_t body_limit) {
  std::string path = (scope.raw_path && !scope.raw_path->empty()) ? lossy(*scope.raw_path) : scope.path;
  // The limit is looked up by path without the query, before any body is collected. A limit set
  // for the route wins over body_limit.
  const std::uint64_t limit = router.body_limit_for(scope.method, path).value_or(body_limit);
  auto body = collect_asgi_request_body(std::move(messages), limit);
  if (!body) co_return std::unexpected(std::move(body.error()));
  http::Response response;
  // An empty optional means the body was too large. The 413 is made here, without building a
  // request or calling the router.
  if (!*body) {
    response = http::Response::text(413, "length limit exceeded");
  } else {
    auto request = asgi_scope_to_request(scope, std::move(**body));
    if (!request) co_return std::unexpected(std::move(request.error()));
    if (extensions) request->extensions.merge(std::move(*extensions));
    auto answered = router.call(std::move(*request));
    response = co_await std::move(answered);
  }
  settle_final_status(response);
  AsgiResponse out;
  out.messages.push_back(response_start_message(response));
  // With a stream, only the start message is ready now and the caller takes the body messages from
  // the reader. Otherwise the whole body follows as one closing message, even if it is empty.
  if (response.stream) {
    out.reader = std::make_shared<AsgiBodyReader>(std::move(response.stream));
    co_return out;
  }
  out.messages.push_back(AsgiMessage{AsgiMessage::Kind::ResponseBody, http::Body(std::move(response.body)), false, 0, {}});
  co_return out;
}

boost::asio::awaitable<std::expected<AsgiWsUpgrade, AsgiError>> judge_asgi_websocket(
    const http::Router& router, AsgiScope scope, std::optional<http::Extensions> extensions) {
  // The scope is this function's own copy, so it can be rewritten. A WebSocket scope has another
  // type, which asgi_scope_to_request would refuse, and the handshake is a GET.
  scope.type = "http";
  scope.method = "GET";
  auto request = asgi_scope_to_request(scope, {});
  if (!request) co_return std::unexpected(std::move(request.error()));
  http::Headers& headers = request->headers;
  // Fills in what the router needs to see an upgrade request. A client's key and version are kept
  // if present, while an upgrade or connection header is set anew only when it lacks the needed
  // token.
  if (!http::header_has_token(headers, "upgrade", "websocket")) headers.set("upgrade", "websocket");
  if (!http::header_has_token(headers, "connection", "upgrade")) headers.set("connection", "Upgrade");
  if (!headers.contains("sec-websocket-key")) headers.set("sec-websocket-key", "AAAAAAAAAAAAAAAAAAAAAA==");
  if (!headers.contains("sec-websocket-version")) headers.set("sec-websocket-version", "13");
  if (extensions) request->extensions.merge(std::move(*extensions));
  auto answered = router.call(std::move(*request));
  http::Response response = co_await std::move(answered);
  AsgiWsUpgrade out;
  // Status 101 alone is not enough: the route must also have left a WsRouteOpening in the
  // extensions, which is handed to the caller. A 101 without one becomes a 501 refusal.
  if (response.status == 101) {
    if (auto* opening = response.extensions.get<WsRouteOpening>()) {
      out.opening = std::move(*opening);
      co_return out;
    }
    response = http::Response::text(501, "this WebSocket route is served only by the platform's own listener");
  }
  settle_final_status(response);
  // A refusal is answered whole: a streamed body is not waited for.
  response.stream.reset();
  // Any answer that did not open the socket, even a 200 from an ordinary route, is returned as a
  // refusal made of a start message and one closing body message.
  out.refusal.push_back(response_start_message(response));
  out.refusal.push_back(AsgiMessage{AsgiMessage::Kind::ResponseBody, std::move(response.body), false, 0, {}});
  co_return out;
}

}  // namespace rudivir::orlan

/*
 * Receives one HTTP request over a plain TCP socket and turns it into node outputs, parsing the
 * request by hand. execute binds a listener, then loops: accept, read until wanted_length is
 * satisfied, split into lines, and check path, method and secret in that order. A request that
 * fails one of those checks is answered and the loop accepts the next connection; I/O errors,
 * invalid UTF-8 and a malformed request line end the execution instead. One deadline, set before
 * the loop, covers all accepts and reads. The settings are fixed by create and only read
 * afterwards, and the sockets live no longer than the call.
 */
#include "nodes/http/webhook_node.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/unicode_case.h"
#include "crypto/hmac.h"
#include "nodes/http/asio_deadline.h"
#include "nodes/http/http_support.h"
#include "utf8/utf8.h"

namespace rudivir::nodes {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

constexpr std::string_view kLogTarget = "rudivir_nodes::http::webhook";
constexpr std::size_t kMaxRequestBytes = 65536;

// `own` selects the longer descriptions used by the constructor; metadata() passes false for the
// short ones. The parameters themselves are the same in both forms.
std::vector<core::ParamDef> webhook_inputs(bool own) {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("start", ParamType::Kind::Boolean,
                              own ? "Whether to start listening for a webhook" : "Whether to start listening", false,
                              Value(true)));
  return params;
}

std::vector<core::ParamDef> webhook_outputs(bool own) {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("method", ParamType::Kind::String, own ? "HTTP method of the received request" : "HTTP method"));
  params.push_back(make_param("path", ParamType::Kind::String, "Request path"));
  params.push_back(make_param("headers", ParamType::Kind::Object, "Request headers"));
  params.push_back(make_param("body", ParamType::Kind::Any, "Request body"));
  params.push_back(make_param("query_params", ParamType::Kind::Object, own ? "URL query parameters" : "Query parameters"));
  params.push_back(make_param("listening_url", ParamType::Kind::String, "The URL the webhook was listening on"));
  return params;
}

// The result is a view into the argument, empty if there is nothing but whitespace. std::isspace
// is undefined for negative values, which bytes above 0x7F become where char is signed, so the
// casts must stay.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}


// Bytes of the request: the head, then as much of the body as Content-Length names,
// all within the 64 KiB bound.
std::size_t wanted_length(std::string_view received) {
  // execute calls this again after every read. Until the blank line has arrived the answer is the
  // full bound, which keeps the reading going. With the blank line at offset 100 and a
  // Content-Length of 20 it is 100 + 4 + 20 = 124; without that header the head alone is enough.
  const std::size_t head_end = received.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return kMaxRequestBytes;
  std::size_t length = 0;
  std::size_t pos = 0;
  const std::string_view head = received.substr(0, head_end);
  while (pos < head.size()) {
    std::size_t eol = head.find("\r\n", pos);
    // The head is cut before its blank line, so its last header has no CRLF of its own and ends at
    // the end of the view.
    if (eol == std::string_view::npos) eol = head.size();
    const std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (core::ascii_to_lower(trim(line.substr(0, colon))) == "content-length") {
      const std::string_view v = trim(line.substr(colon + 1));
      // std::from_chars leaves `length` unchanged when it finds no number or one out of range, so
      // such a value counts as 0 unless an earlier Content-Length was read. Among several readable
      // ones the last wins.
      std::from_chars(v.data(), v.data() + v.size(), length);
    }
  }
  return std::min(kMaxRequestBytes, head_end + 4 + length);
}

}  // namespace

core::NodeMetadata WebhookNode::metadata() {
  return library_metadata(kTypeName, "Ephemeral HTTP listener that accepts one request and returns its payload", "http",
                          webhook_inputs(false), webhook_outputs(false), {"http", "webhook", "listener"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> WebhookNode::create(ValueMap config) {
  Settings s;
  if (const Value* v = config.get("path"); v != nullptr && v->is_string()) s.path = std::string(v->string_unchecked().view());
  // A given array replaces the default POST instead of adding to it, and entries that are not
  // strings are dropped. An empty array allows no method, so each request on the path gets 405.
  // Names are stored in upper case because execute compares them with the upper-cased request
  // method.
  if (const Value* v = config.get("allowed_methods"); v != nullptr && v->is_array()) {
    s.allowed_methods.clear();
    for (const Value& m : v->array_unchecked()) {
      if (m.is_string()) s.allowed_methods.push_back(upper(m.string_unchecked().view()));
    }
  }
  auto timeout = read_non_negative(config, "timeout_ms", 60000);
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  // 2^40 ms is about 1.1e18 ns, below the 9.2e18 a signed 64-bit count can hold. A larger value
  // could overflow when execute adds it to the current time.
  s.timeout_ms = std::min<std::uint64_t>(*timeout, std::uint64_t{1} << 40);
  if (const Value* v = config.get("secret"); v != nullptr && v->is_string()) {
    s.secret = std::string(v->string_unchecked().view());
  }
  return std::make_unique<WebhookNode>(std::move(s));
}

WebhookNode::WebhookNode(Settings settings)
    : LibraryNode(webhook_inputs(true), webhook_outputs(true)), settings_(std::move(settings)) {}

std::expected<ValueMap, NodeError> WebhookNode::execute(const core::ExecutionContext& /*ctx*/, ValueMap inputs) const {
  // Only an explicit boolean false skips the listener. A missing `start` or one of another type
  // listens.
  if (const Value* start = inputs.get("start"); start != nullptr && start->is_bool() && !start->bool_unchecked()) {
    return ValueMap{{"listening_url", Value("")}};
  }
  // Declared before the acceptor and the sockets that use it, so it is destroyed after them.
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  // Port 0 lets the system choose a free port, so the real number is known only after bind and is
  // read back with local_endpoint below.
  const tcp::endpoint bind_to(asio::ip::address_v4::any(), 0);
  acceptor.open(bind_to.protocol(), ec);
  // Each step runs only if the one before succeeded, so `ec` still holds the first failure when it
  // is tested.
  if (!ec) acceptor.bind(bind_to, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(NodeError::execution_failed(fmt::format("failed to bind webhook listener: {}", ec.message())));
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(NodeError::execution_failed(fmt::format("failed to get local address: {}", ec.message())));
  const std::string listening_url =
      fmt::format("http://{}:{}{}", local.address().to_string(), local.port(), settings_.path);
  RUDIVIR_LOG(core::LogLevel::Info, kLogTarget, "WebhookNode listening", {"listening_url", listening_url});

  // Set once, outside the loop, so rejected requests and empty connections use up the same time
  // and cannot extend the wait. The steady clock is unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.timeout_ms);
  const auto timed_out = [&] { return NodeError::timeout(std::chrono::milliseconds(settings_.timeout_ms)); };
  for (;;) {
    // A new socket for each round. The handler writes through references to this round's locals,
    // which is why they are declared before the accept is started.
    tcp::socket socket(ioc);
    bool accepted = false;
    boost::system::error_code accept_ec;
    acceptor.async_accept(socket, [&](boost::system::error_code e) {
      accept_ec = e;
      accepted = true;
    });
    if (!run_until(ioc, accepted, deadline, [&] { acceptor.cancel(); })) return std::unexpected(timed_out());
    if (accept_ec) {
      return std::unexpected(NodeError::execution_failed(fmt::format("failed to accept connection: {}", accept_ec.message())));
    }

    // Read the head and the body it announces (never past 64 KiB).
    std::string received;
    std::array<char, 16384> chunk;
    boost::system::error_code read_ec;
    bool closed = false;
    // The target is worked out anew for each pass: it starts at 65536 and drops to the real length
    // once the head is complete.
    while (received.size() < wanted_length(received)) {
      bool got = false;
      std::size_t n = 0;
      // Never asks for more than the bound leaves: with 60000 bytes held, at most 5536 more. The
      // size cannot be 0, because the loop condition keeps `received` below the bound.
      socket.async_read_some(asio::buffer(chunk.data(), std::min(chunk.size(), kMaxRequestBytes - received.size())),
                             [&](boost::system::error_code e, std::size_t bytes) {
                               read_ec = e;
                               n = bytes;
                               got = true;
                             });
      if (!run_until(ioc, got, deadline, [&] { socket.close(); })) return std::unexpected(timed_out());
      received.append(chunk.data(), n);
      // End of stream is not an error here. Whatever arrived before it is parsed as the request.
      if (read_ec == asio::error::eof) {
        closed = true;
        break;
      }
      if (read_ec) {
        return std::unexpected(NodeError::execution_failed(fmt::format("failed to read request: {}", read_ec.message())));
      }
    }
    if (received.empty() && closed) continue;  // an empty connection: keep listening

    // Covers head and body together, so a body that is not UTF-8 fails the execution as well.
    if (!utf8::is_valid(received)) {
      return std::unexpected(NodeError::execution_failed(
          fmt::format("invalid UTF-8 in HTTP request: invalid utf-8 sequence in {} bytes", received.size())));
    }
    // Lines end at LF, a CR before it dropped.
    std::vector<std::string_view> lines;
    {
      std::string_view text = received;
      std::size_t pos = 0;
      // With `<=`, text that ends in LF still yields a last empty line, and `lines` always has at
      // least one entry, so `lines[0]` below is valid. The lines are views into `received`, which
      // must not change from here on.
      while (pos <= text.size()) {
        std::size_t eol = text.find('\n', pos);
        std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (eol == std::string_view::npos) break;
        pos = eol + 1;
      }
    }
    std::vector<std::string_view> parts;
    // Splits on runs of whitespace: `POST /webhook?a=1 HTTP/1.1` gives three parts. Only the first
    // two are needed, and the version is not looked at.
    for (std::size_t i = 0; i < lines[0].size();) {
      while (i < lines[0].size() && std::isspace(static_cast<unsigned char>(lines[0][i]))) ++i;
      std::size_t j = i;
      while (j < lines[0].size() && !std::isspace(static_cast<unsigned char>(lines[0][j]))) ++j;
      if (j > i) parts.push_back(lines[0].substr(i, j - i));
      i = j;
    }
    if (parts.size() < 2) {
      return std::unexpected(NodeError::execution_failed(fmt::format("malformed request line: {}", lines[0])));
    }
    const std::string_view method = parts[0];
    const std::string_view target = parts[1];
    // `/webhook?a=1` splits into the path `/webhook` and the query `a=1`. Without a question mark,
    // `question` is npos and substr takes the whole target as the path.
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    ValueMap headers;
    // Stops at the first empty line, so body lines are not read as headers. Names are stored in
    // lower case, which lets the secret lookup below work however the sender wrote them.
    for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
      const std::size_t colon = lines[i].find(':');
      if (colon == std::string_view::npos) continue;
      headers.insert(core::ascii_to_lower(trim(lines[i].substr(0, colon))), Value(trim(lines[i].substr(colon + 1))));
    }

    // Write and close errors are dropped on purpose: a sender that has already gone away must not
    // change the outcome of the execution.
    const auto answer = [&](std::string_view response) {
      boost::system::error_code ignored;
      asio::write(socket, asio::buffer(response.data(), response.size()), ignored);
      socket.close(ignored);
    };
    // An exact, case-sensitive comparison with the query already removed. `continue` goes back to
    // accepting under the same deadline.
    if (path != settings_.path) {
      answer("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      continue;
    }
    if (std::find(settings_.allowed_methods.begin(), settings_.allowed_methods.end(), upper(method)) ==
        settings_.allowed_methods.end()) {
      answer("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      continue;
    }
    if (settings_.secret) {
      const Value* given = headers.get("x-webhook-secret");
      // Header values are all built from strings above, which is what makes the unchecked read
      // valid.
      const std::string_view offered = given != nullptr ? given->string_unchecked().view() : std::string_view();
      // An ordinary == may return at the first differing byte, so its duration would depend on how
      // much of the offered value matches.
      if (!crypto::constant_time_equal(offered, *settings_.secret)) {
        answer("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
        continue;
      }
    }
    // Keeps its default value when nothing follows the blank line. Otherwise JSON is tried first,
    // so `{"a":1}` arrives as an object and `42` as a number, while `hello` stays text. The text
    // form keeps the surrounding whitespace that was trimmed for the JSON attempt.
    Value body;
    const std::size_t separator = received.find("\r\n\r\n");
    if (separator != std::string::npos && separator + 4 < received.size()) {
      const std::string_view text = std::string_view(received).substr(separator + 4);
      auto parsed = core::read_json_value(trim(text));
      body = parsed ? std::move(*parsed) : Value(text);
    }
    answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");

    ValueMap query_params;
    std::size_t pos = 0;
    // Pairs are taken verbatim and split at the first `=`: `a=1&&b&c=2=3` gives a as "1", b as an
    // empty string and c as "2=3", the empty piece being skipped. The last piece ends at
    // query.size(), so `pos` then passes the end and the loop stops.
    while (pos <= query.size()) {
      const std::size_t amp = std::min(query.find('&', pos), query.size());
      const std::string_view piece = query.substr(pos, amp - pos);
      pos = amp + 1;
      if (piece.empty()) continue;
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        query_params.insert(piece, Value(""));
      } else {
        query_params.insert(piece.substr(0, eq), Value(piece.substr(eq + 1)));
      }
    }
    ValueMap outputs;
    outputs.insert("method", Value(method));
    outputs.insert("path", Value(path));
    outputs.insert("headers", Value(std::move(headers)));
    outputs.insert("body", std::move(body));
    outputs.insert("query_params", Value(std::move(query_params)));
    outputs.insert("listening_url", Value(listening_url));
    return outputs;
  }
}

}  // namespace rudivir::nodes

/*
 * Calls a JSON service under one base URL, adding default headers to each request and turning
 * replies into parsed JSON or a typed error. The verb methods hand their path to send, which joins
 * the URL, runs the guarded HTTP client and logs start and outcome. The JSON variants pass that
 * result through json_result, which rejects statuses outside 200 to 299 before parsing; the raw
 * variants return the response whatever its status. Header values are checked when they are set,
 * so send uses the stored ones as they are.
 */
#include "orlan/outbound/service_client.h"

#include <chrono>

#include <fmt/format.h>

#include "core/log.h"
#include "orlan/http.h"
#include "redact/url_mask.h"

namespace rudivir::orlan {

namespace {

constexpr std::string_view kTarget = "rudivir_orlan::service_client";

ServiceClientError simple(ServiceClientError::Kind kind, std::string message) {
  ServiceClientError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

// Control characters other than tab; the reason names the first.
std::optional<std::string> value_fault(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    // The offset counts bytes from zero: "ab" followed by a newline gives "control character 0x0a
    // at byte 2". Bytes from 0x80 up pass, so UTF-8 text is accepted.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return fmt::format("control character 0x{:02x} at byte {}", c, i);
  }
  return std::nullopt;
}

}  // namespace

std::string ServiceClientError::to_string() const {
  switch (kind) {
    // The inner error may be absent, in which case the prefix stands alone.
    case Kind::Http: return "http error: " + (http ? http->to_string() : std::string());
    case Kind::Serialize: return "failed to serialize request body: " + message;
    case Kind::Deserialize: return fmt::format("failed to deserialize response body (status={}): {}", status, message);
    // The body is left out of the text; callers that need it read the error's `body` field.
    case Kind::HttpStatus: return fmt::format("server returned non-success status {}", status);
    case Kind::InvalidPath: return "invalid path: " + message;
    case Kind::InvalidHeader: return "invalid header: " + message;
  }
  return message;
}

// The limit applies to the kept part, not to the added note. With limit 4, "abc€x" has 7 bytes and
// byte 4 lies inside the euro sign, so the cut moves back to 3 and the result is "abc...
// [truncated 4 bytes]".
std::string shorten_body(std::string_view body, std::size_t limit) {
  if (body.size() <= limit) return std::string(body);
  std::size_t cut = limit;
  // Back to the start of a UTF-8 character.
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... [truncated {} bytes]", body.substr(0, cut), body.size() - cut);
}

// Exactly one slash ends up between the parts: "base/" and "/v1" give "base/v1". An empty path
// gives the base without its trailing slashes. The path is appended as it stands, with no
// escaping.
std::expected<std::string, ServiceClientError> join_service_url(std::string_view base_url, std::string_view path) {
  if (base_url.empty()) return std::unexpected(simple(ServiceClientError::Kind::InvalidPath, "base URL is empty"));
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(base_url);
  if (!path.empty()) {
    out += '/';
    out += path;
  }
  return out;
}

// The time-out limits a single attempt of the inner client, so a call with retries can last
// longer.
ServiceClient& ServiceClient::with_timeout(std::chrono::milliseconds timeout) {
  http_.with_timeout(timeout);
  return *this;
}

ServiceClient& ServiceClient::with_allowed_hosts(std::vector<std::string> hosts) {
  http_.with_allowed_hosts(std::move(hosts));
  return *this;
}

std::expected<void, ServiceClientError> ServiceClient::with_bearer_token(std::string_view token) {
  std::string value = "Bearer ";
  value += token;
  // The check covers the whole value, so reported offsets include the 7 bytes of "Bearer ": a
  // newline at the start of the token is at byte 7. On failure the stored headers stay unchanged.
  if (auto fault = value_fault(value))
    return std::unexpected(simple(ServiceClientError::Kind::InvalidHeader, "invalid header value: " + *fault));
  default_headers_.insert_or_assign("Authorization", std::move(value));
  return {};
}

std::expected<void, ServiceClientError> ServiceClient::try_with_header(std::string_view name, std::string_view value) {
  // The name is checked before the value, so when both are bad the error speaks of the name.
  // Nothing is stored unless both pass.
  if (!http::valid_header_name(name))
    return std::unexpected(simple(ServiceClientError::Kind::InvalidHeader,
                                  name.empty() ? std::string("invalid header name: empty name")
                                               : "invalid header name: not a token: " + std::string(name)));
  if (auto fault = value_fault(value))
    return std::unexpected(simple(ServiceClientError::Kind::InvalidHeader, "invalid header value: " + *fault));
  default_headers_.insert_or_assign(std::string(name), std::string(value));
  return {};
}

// Fails only when the URL cannot be joined or the client returns no response; a 404 or 500 is a
// success here, and the caller judges it.
std::expected<HttpResponse, ServiceClientError> ServiceClient::send(std::string_view method, std::string_view path,
                                                                    const std::optional<std::string>& body) const {
  auto url = join_service_url(base_url_, path);
  if (!url) return std::unexpected(std::move(url.error()));
  // The log records only whether the header is present, never its value.
  const bool has_auth = default_headers_.contains("Authorization");
  const auto started = std::chrono::steady_clock::now();
  RUDIVIR_LOG(core::LogLevel::Info, kTarget, "service_client.request.start", {"method", method}, {"path", path},
              {"has_auth", has_auth});
  std::optional<HttpHeaderMap> headers;
  if (!default_headers_.empty()) headers = HttpHeaderMap(default_headers_.begin(), default_headers_.end());
  auto sent = http_.request(method, *url, headers, body);
  // The measured time spans the whole client call, including retries and the waits between them.
  const auto latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  if (!sent) {
    // Transport descriptions may quote the URL; a password in it never reaches the log.
    const std::string text = redact::mask_url_credentials(sent.error().to_string());
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "service_client.request.error", {"method", method}, {"path", path},
                {"latency_ms", latency_ms}, {"error", std::string_view(text)});
    ServiceClientError e;
    e.kind = ServiceClientError::Kind::Http;
    // The log text has to be made before this move, which takes the error's contents. The caller
    // receives the client's own error, so its kind stays available.
    e.http = std::move(sent.error());
    return std::unexpected(std::move(e));
  }
  // "ok" means that a response arrived; error statuses are logged here too, with their number.
  RUDIVIR_LOG(core::LogLevel::Info, kTarget, "service_client.request.ok", {"method", method}, {"path", path},
              {"status", static_cast<std::uint64_t>(sent->status)}, {"latency_ms", latency_ms});
  return std::move(*sent);
}

// The failure keeps the status and a shortened body beside the parser's message, so a caller can
// see what was sent in place of JSON.
std::expected<core::JsonText, ServiceClientError> decode_json_body(std::string_view body, std::uint16_t status) {
  auto value = core::JsonText::parse(body);
  if (value) return std::move(*value);
  ServiceClientError e;
  e.kind = ServiceClientError::Kind::Deserialize;
  e.body = shorten_body(body);
  e.message = value.error().to_string();
  e.status = status;
  return std::unexpected(std::move(e));
}

namespace {
std::expected<core::JsonText, ServiceClientError> json_result(std::expected<HttpResponse, ServiceClientError> sent) {
  if (!sent) return std::unexpected(std::move(sent.error()));
  // Both ends of the range count as success: 200 and 299 go on to the parser, 199 and 300 do not.
  // An error body is kept as text and not parsed, since it need not be JSON.
  if (sent->status < 200 || sent->status > 299) {
    ServiceClientError e;
    e.kind = ServiceClientError::Kind::HttpStatus;
    e.status = sent->status;
    e.body = shorten_body(sent->body);
    return std::unexpected(std::move(e));
  }
  return decode_json_body(sent->body, sent->status);
}
}  // namespace

std::expected<core::JsonText, ServiceClientError> ServiceClient::get(std::string_view path) const {
  return json_result(send("GET", path, std::nullopt));
}
std::expected<core::JsonText, ServiceClientError> ServiceClient::del(std::string_view path) const {
  return json_result(send("DELETE", path, std::nullopt));
}
std::expected<core::JsonText, ServiceClientError> ServiceClient::post(std::string_view path,
                                                                      const core::JsonText& body) const {
  // The document's text is sent as it stands; the HTTP client adds the JSON content type because a
  // body is present.
  return json_result(send("POST", path, std::string(body.text())));
}
std::expected<core::JsonText, ServiceClientError> ServiceClient::put(std::string_view path,
                                                                     const core::JsonText& body) const {
  return json_result(send("PUT", path, std::string(body.text())));
}
// For callers that need the status, headers or a non-JSON body; they must check the status
// themselves.
std::expected<HttpResponse, ServiceClientError> ServiceClient::get_raw(std::string_view path) const {
  return send("GET", path, std::nullopt);
}
std::expected<HttpResponse, ServiceClientError> ServiceClient::post_raw(std::string_view path,
                                                                        const core::JsonText& body) const {
  return send("POST", path, std::string(body.text()));
}

}  // namespace rudivir::orlan

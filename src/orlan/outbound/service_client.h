// Service-to-service clients: a base URL, default headers (an optional bearer token among
// them) and the guarded outbound client. Paths are joined to the base URL; the JSON methods
// require a 2xx status and decode the body as one JSON value; the typed client hands the
// body to a decoder of the caller's instead.
//
// Start, success and failure of every request are logged (target
// "rudivir_orlan::service_client") with the caller's path and the latency; the token is
// never logged.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "orlan/outbound/http_client.h"

namespace rudivir::orlan {

struct ServiceClientError {
  enum class Kind : std::uint8_t { Http, Serialize, Deserialize, HttpStatus, InvalidPath, InvalidHeader };
  Kind kind = Kind::Http;
  std::optional<HttpClientError> http;  // Http
  std::string message;                  // Serialize, Deserialize, InvalidPath, InvalidHeader
  std::string body;                     // Deserialize, HttpStatus: shortened
  std::uint16_t status = 0;             // Deserialize, HttpStatus

  std::string to_string() const;
};

// At most `limit` bytes of a body, cut at a character boundary, then
// "... [truncated <n> bytes]".
std::string shorten_body(std::string_view body, std::size_t limit = 4096);

// The base URL without its trailing "/", one "/", and the path without its leading
// ones; "invalid path: base URL is empty" for an empty base.
std::expected<std::string, ServiceClientError> join_service_url(std::string_view base_url, std::string_view path);

class ServiceClient {
 public:
  explicit ServiceClient(std::string base_url) : base_url_(std::move(base_url)) {}

  ServiceClient& with_timeout(std::chrono::milliseconds timeout);
  ServiceClient& with_allowed_hosts(std::vector<std::string> hosts);
  std::expected<void, ServiceClientError> with_bearer_token(std::string_view token);
  std::expected<void, ServiceClientError> try_with_header(std::string_view name, std::string_view value);
  // The guarded client, for its other settings (first-hop policy, retries).
  GuardedHttpClient& http() noexcept { return http_; }

  std::expected<HttpResponse, ServiceClientError> send(std::string_view method, std::string_view path,
                                                       const std::optional<std::string>& body) const;
  // 2xx and one JSON value, or the error.
  std::expected<core::JsonText, ServiceClientError> get(std::string_view path) const;
  std::expected<core::JsonText, ServiceClientError> del(std::string_view path) const;
  std::expected<core::JsonText, ServiceClientError> post(std::string_view path, const core::JsonText& body) const;
  std::expected<core::JsonText, ServiceClientError> put(std::string_view path, const core::JsonText& body) const;
  std::expected<HttpResponse, ServiceClientError> get_raw(std::string_view path) const;
  std::expected<HttpResponse, ServiceClientError> post_raw(std::string_view path, const core::JsonText& body) const;

  const std::string& base_url() const noexcept { return base_url_; }
  const std::map<std::string, std::string>& default_headers() const noexcept { return default_headers_; }

 private:
  std::string base_url_;
  GuardedHttpClient http_;
  std::map<std::string, std::string> default_headers_;
};

// The JSON decoding of a response body: one JSON value, or Deserialize with the
// shortened body, the reader's message and the status.
std::expected<core::JsonText, ServiceClientError> decode_json_body(std::string_view body, std::uint16_t status);

// A service client whose 2xx bodies go through a decoder.
template <class T>
class TypedServiceClient {
 public:
  using Decoder = std::function<std::expected<T, ServiceClientError>(std::string_view body, std::uint16_t status)>;
  TypedServiceClient(ServiceClient client, Decoder decoder) : client_(std::move(client)), decoder_(std::move(decoder)) {}

  std::expected<T, ServiceClientError> get_typed(std::string_view path) const { return decode(client_.send("GET", path, std::nullopt)); }
  std::expected<T, ServiceClientError> delete_typed(std::string_view path) const {
    return decode(client_.send("DELETE", path, std::nullopt));
  }
  std::expected<T, ServiceClientError> post_typed(std::string_view path, const core::JsonText& body) const {
    return decode(client_.send("POST", path, std::string(body.text())));
  }
  std::expected<T, ServiceClientError> put_typed(std::string_view path, const core::JsonText& body) const {
    return decode(client_.send("PUT", path, std::string(body.text())));
  }
  ServiceClient& client() noexcept { return client_; }

 private:
  std::expected<T, ServiceClientError> decode(std::expected<HttpResponse, ServiceClientError> sent) const {
    if (!sent) return std::unexpected(std::move(sent.error()));
    if (sent->status < 200 || sent->status > 299) {
      ServiceClientError e;
      e.kind = ServiceClientError::Kind::HttpStatus;
      e.status = sent->status;
      e.body = shorten_body(sent->body);
      return std::unexpected(std::move(e));
    }
    return decoder_(sent->body, sent->status);
  }

  ServiceClient client_;
  Decoder decoder_;
};

// The typed client over JSON values, with decode_json_body.
class JsonServiceClient : public TypedServiceClient<core::JsonText> {
 public:
  explicit JsonServiceClient(ServiceClient client) : TypedServiceClient(std::move(client), decode_json_body) {}
};

}  // namespace rudivir::orlan

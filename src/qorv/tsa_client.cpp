/*
 * Obtains a timestamp token for a payload hash from a timestamp authority over HTTP. The blocking
 * function builds the request, posts it, collects the reply, then parses the token and verifies it
 * against the same hash, issue time and nonce; a token that fails is not returned. The coroutine
 * runs that function on the blocking pool. Each call builds its own client and shares no state
 * with others.
 */
#include "qorv/tsa_client.h"

#include <fmt/format.h>

#include "core/async/blocking_pool.h"
#include "core/log.h"
#include "crypto/der.h"
#include "http/client.h"
#include "http/status.h"
#include "netguard/http_guard.h"
#include "qorv/timestamp_token.h"

namespace rudivir::qorv {

namespace {

constexpr std::string_view kLogTarget = "qorv::rfc3161";

}  // namespace

// Unpacks the configuration for the overload with three arguments, so this is no recursion.
std::expected<TimestampRequest, QorvError> build_timestamp_request(const TsaConfig& config, const Hash32& payload_hash) {
  return build_timestamp_request(payload_hash, config.use_nonce, config.req_policy);
}

std::expected<Rfc3161Timestamp, QorvError> request_timestamp_blocking(const TsaConfig& config,
                                                                      const Hash32& payload_hash,
                                                                      core::Timestamp issued_at) {
  // A failure to build the request is passed on unchanged; nothing has been sent.
  auto request = build_timestamp_request(config, payload_hash);
  if (!request) return std::unexpected(request.error());

  // Only redirect targets are screened: the configured URL is the operator's choice.
  http::ClientBuilder builder;
  // The same configured value limits both connecting and the request as a whole. The reply body is
  // capped at the DER length limit, so an oversized answer is not collected without bound.
  builder.redirect_rule(netguard::strict_redirect_policy)
      .timeout(config.request_timeout)
      .connect_timeout(config.request_timeout)
      .max_body_bytes(crypto::kMaxDerLength);
  if (!config.ca_file.empty()) builder.ca_file(config.ca_file);
  auto client = builder.build();
  if (!client) {
    return std::unexpected(QorvError::rfc3161(fmt::format("build TSA HTTP client: {}", client.error().to_string())));
  }

  core::log_event(core::LogLevel::Info, kLogTarget, "rfc3161.tsa.request.start",
                  {{"tsa_url", config.url}, {"request_bytes", request->der.size()}});

  http::Request post;
  post.method = "POST";
  post.url = config.url;
  post.headers = {{"Content-Type", "application/timestamp-query"}, {"Accept", "application/timestamp-reply"}};
  post.body.assign(request->der.begin(), request->der.end());

  // The body is read only after a 2xx head: a refused status stops the transfer.
  std::optional<int> status;
  std::string body;
  http::StreamHandler handler;
  handler.on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    return head.status >= 200 && head.status <= 299;
  };
  handler.on_data = [&](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  auto sent = client->send(post, handler);
  // Tested before sent, because on_head stops the transfer for such a status. A 503 is thus
  // reported as an HTTP status, whatever send makes of the stopped transfer.
  if (status && (*status < 200 || *status > 299)) {
    return std::unexpected(QorvError::rfc3161(
        fmt::format("TSA {} returned HTTP {}", config.url, http::status_line_text(*status))));
  }
  if (!sent) {
    // With a 2xx head already seen, the failure lies in reading the body; without one, the request
    // itself failed.
    if (status) {
      return std::unexpected(QorvError::rfc3161(fmt::format("read TSA response body: {}", sent.error().to_string())));
    }
    return std::unexpected(QorvError::rfc3161(
        fmt::format("TSA request to {} failed: {}", config.url, netguard::render_error_chain(sent.error()))));
  }

  // Marks a completed HTTP exchange only; the token has been neither parsed nor verified yet.
  core::log_event(core::LogLevel::Info, kLogTarget, "rfc3161.tsa.request.ok",
                  {{"tsa_url", config.url}, {"response_bytes", body.size()}, {"http_status", sent->status}});

  auto token = parse_timestamp_response(crypto::as_bytes(body));
  if (!token) return std::unexpected(token.error());
  // Stays empty when no certificate is pinned. Otherwise it is a view into config, which outlives
  // the verification.
  std::optional<crypto::ByteView> pinned;
  if (config.pinned_cert) pinned = crypto::ByteView(*config.pinned_cert);
  // Passing the nonce that was sent ties the reply to this request, not merely to the same hash.
  auto verified = verify_timestamp_token(*token, payload_hash, issued_at, request->nonce, config.gen_time_tolerance, pinned);
  if (!verified) return std::unexpected(verified.error());
  return Rfc3161Timestamp{std::move(*token), config.url, true};
}

// Parameters are taken by value because the coroutine can suspend and outlive the caller's
// arguments. The lambda copies them again for the pool thread.
boost::asio::awaitable<std::expected<Rfc3161Timestamp, QorvError>> request_timestamp(TsaConfig config,
                                                                                      Hash32 payload_hash,
                                                                                      core::Timestamp issued_at) {
  // Held in a variable: GCC 12 mishandles temporaries with destructors inside a co_await
  // expression.
  auto pending = core::async::run_blocking(
      [config, payload_hash, issued_at] { return request_timestamp_blocking(config, payload_hash, issued_at); });
  auto done = co_await std::move(pending);
  // This error means the pooled task itself failed; errors from the timestamp exchange travel in
  // the inner result and are passed on unchanged.
  if (!done) {
    co_return std::unexpected(QorvError::rfc3161(fmt::format("TSA request failed: {}", done.error().message())));
  }
  co_return std::move(*done);
}

}  // namespace rudivir::qorv

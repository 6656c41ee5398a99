/*
 * Carries an alert from settings to receiver. The readers turn a node's configuration into a retry
 * count and an egress permission, the permission picks one of two process-wide clients, and the
 * delivery loop posts the body with growing waits until it succeeds or gives up. Transport errors
 * are logged with URLs cut out, since a webhook URL can itself be a credential. The clients are
 * built on first use and then shared between calls.
 */
#include "nodes/monitoring/alert_delivery.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/float_format.h"
#include "core/log.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "netguard/http_guard.h"
#include "nodes/http/http_support.h"
#include "nodes/node_settings.h"

namespace rudivir::nodes {

using core::NodeError;
using core::Value;
using core::ValueMap;

std::expected<std::uint32_t, NodeError> read_max_retries(const ValueMap& config) {
  const Value* value = config.get("max_retries");
  if (value == nullptr || !value->is_integer()) return 3u;
  const std::int64_t given = value->integer_unchecked();
  if (given < 0) return std::unexpected(NodeError::invalid_input("max_retries", "non-negative integer", std::to_string(given)));
  // The bound is applied in 64 bits before narrowing: 4294967296 becomes 4294967295, where casting
  // first would give 0 retries.
  return static_cast<std::uint32_t>(std::min<std::int64_t>(given, std::numeric_limits<std::uint32_t>::max()));
}

std::expected<AlertSettings, NodeError> read_alert_settings(const ValueMap& config) {
  auto allow = read_allow_private_targets(egress_refuses_private(), config);
  if (!allow) return std::unexpected(std::move(allow.error()));
  auto retries = read_max_retries(config);
  if (!retries) return std::unexpected(std::move(retries.error()));
  // Positional, so the order must follow the fields of AlertSettings.
  return AlertSettings{*retries, *allow};
}

std::chrono::milliseconds alert_retry_wait(std::uint32_t attempt) noexcept {
  if (attempt == 0) return std::chrono::milliseconds{0};
  const auto cap = static_cast<std::uint64_t>(kMaxAlertRetryWait.count());
  // 100 x 2^(attempt-1) passes the cap long before the shift could overflow.
  if (attempt > 20) return kMaxAlertRetryWait;
  // Attempt 1 waits 100 ms, attempt 2 waits 200 and attempt 9 waits 25,600; attempt 10 would give
  // 51,200 and is cut to 30,000.
  const std::uint64_t wait = std::uint64_t{100} << (attempt - 1);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(wait, cap)));
}

namespace {

// Tried in order; each keeps the request time-out. A client without it is never used.
std::expected<http::Client, http::Error> build_delivery_client(bool allow_private_targets) {
  // A lambda, so that the second try below starts from a fresh builder with the same time-outs and
  // address policy.
  const auto builder = [allow_private_targets] {
    http::ClientBuilder b =
        allow_private_targets ? http::ClientBuilder()
                              : netguard::policy_client_builder(netguard::PrivateAddressPolicy::RefusePrivate).builder;
    b.timeout(kAlertRequestTimeout);
    b.connect_timeout(kAlertRequestTimeout);
    return b;
  };
  // A client that follows redirects under the strict rule is preferred; if it cannot be built, the
  // fallback follows none, and any error returned is the fallback's.
  if (auto client = builder().redirect_rule(netguard::strict_redirect_policy).build()) return client;
  return builder().no_redirects().build();
}

}  // namespace

std::expected<const http::Client*, NodeError> alert_delivery_client(bool allow_private_targets) {
  using Built = std::expected<http::Client, http::Error>;
  static std::once_flag once_open;
  static std::once_flag once_guarded;
  static Built* open = nullptr;     // kept until process exit
  static Built* guarded = nullptr;  // kept until process exit
  Built* built;
  if (allow_private_targets) {
    // A failed build is stored too and uses up the flag, so later calls get the same error without
    // a new try. Callers arriving during the first build wait for it.
    std::call_once(once_open, [] { open = new Built(build_delivery_client(true)); });
    built = open;
  } else {
    std::call_once(once_guarded, [] { guarded = new Built(build_delivery_client(false)); });
    built = guarded;
  }
  if (!*built) {
    return std::unexpected(
        NodeError::internal(fmt::format("failed to build guarded HTTP client: {}", built->error().to_string())));
  }
  return &**built;
}

std::string without_urls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t http = text.find("http://", pos);
    const std::size_t https = text.find("https://", pos);
    // npos is the largest size_t, so min picks the earlier match and gives npos only when neither
    // scheme is found.
    const std::size_t start = std::min(http, https);
    if (start == std::string_view::npos) break;
    out.append(text.substr(pos, start - pos));
    std::size_t end = start;
    // Stops before the delimiter, so quotes or parentheses around a URL stay in the text.
    while (end < text.size() && text[end] != ' ' && text[end] != '\'' && text[end] != '"' && text[end] != ')' &&
           text[end] != '\n' && text[end] != '\t' && text[end] != '>') {
      ++end;
    }
    out.append("<url>");
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

AlertDelivery deliver_alert(const http::Client& client, std::string_view url, const std::string& body,
                            std::uint32_t max_retries, const AlertWarnings& warnings, bool retry_too_many) {
  AlertDelivery result;
  http::Request request = http::Request::post(std::string(url), body, "application/json");
  // Renames the first header, so it counts on post() having put the content type there.
  request.headers.front().name = "content-type";
  // Needs no loop condition, because each path returns once last is set, before attempt could
  // wrap. With max_retries 2 the attempts are 0, 1 and 2, with 100 and 200 ms before the later
  // two.
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(alert_retry_wait(attempt));
    auto response = client.send(request);
    const bool last = attempt >= max_retries;
    if (response) {
      // Kept across attempts: a 503 followed by a final transport error ends with sent false and
      // status 503.
      result.response_status = response->status;
      if (response->status >= 200 && response->status <= 299) {
        result.sent = true;
        return result;
      }
      const bool retried = response->status >= 500 || (retry_too_many && response->status == 429);
      if (!retried || last) return result;
      continue;
    }
    const std::string chain = without_urls(client_error_text(response.error()));
    // A refusal is recognised only by these words in the error text; with other wording it would
    // be retried like any transport error.
    if (chain.find("redirect refused") != std::string::npos) {
      RUDIVIR_LOG(core::LogLevel::Warn, warnings.target, warnings.redirect_refused, {"attempt", attempt},
                  {"reason", chain});
      return result;
    }
    RUDIVIR_LOG(core::LogLevel::Warn, warnings.target, warnings.delivery_failed, {"attempt", attempt},
                {"error", chain});
    if (last) return result;
  }
}

std::expected<std::string, NodeError> new_alert_id() {
  auto id = core::Uuid::new_v4();
  if (!id) return std::unexpected(NodeError::internal(fmt::format("failed to generate an identifier: {}", id.error())));
  return id->hyphenated();
}

std::int64_t unix_seconds_now() { return core::Timestamp::now().secs; }

std::string rfc3339_now() {
  return core::format_rfc3339(core::Timestamp::now(), core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero);
}

// Keys are returned as views and texts as owned strings, so the result must not outlive the
// metadata.
std::vector<std::pair<std::string_view, std::string>> metadata_texts(const ValueMap& metadata) {
  std::vector<std::pair<std::string_view, std::string>> out;
  for (const auto& [key, value] : metadata) {
    switch (value.kind()) {
      case core::ValueKind::String: out.emplace_back(key.view(), std::string(value.string_unchecked().view())); break;
      case core::ValueKind::Integer: out.emplace_back(key.view(), std::to_string(value.integer_unchecked())); break;
      case core::ValueKind::Float: out.emplace_back(key.view(), core::display_float(value.float_unchecked())); break;
      case core::ValueKind::Bool: out.emplace_back(key.view(), value.bool_unchecked() ? "true" : "false"); break;
      default: break;
    }
  }
  return out;
}

}  // namespace rudivir::nodes

#include "nodes/http/rate_limited_node.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "nodes/http/http_support.h"
#include "nodes/node_settings.h"

namespace rudivir::nodes {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

std::vector<core::ParamDef> limited_inputs(bool own) {
  const auto d = [own](std::string_view text) { return own ? text : std::string_view(); };
  std::vector<core::ParamDef> params;
  params.push_back(make_param("url", ParamType::Kind::String, d("Request URL"), true));
  params.push_back(make_param("method", ParamType::Kind::String, d("HTTP method (GET, POST, PUT, DELETE)")));
  params.push_back(make_param("headers", ParamType::Kind::Object, d("Request headers")));
  params.push_back(make_param("body", ParamType::Kind::Any, d("Request body (string or object)")));
  params.push_back(make_param("requests_per_second", ParamType::Kind::Float, d("Max requests per second (overrides config)")));
  params.push_back(make_param("burst_size", ParamType::Kind::Integer, d("Max burst size (overrides config)")));
  params.push_back(make_param("max_wait_ms", ParamType::Kind::Integer, d("Max wait time for rate limit in ms")));
  return params;
}

std::vector<core::ParamDef> limited_outputs(bool own) {
  const auto d = [own](std::string_view text) { return own ? text : std::string_view(); };
  std::vector<core::ParamDef> params;
  params.push_back(make_param("status_code", ParamType::Kind::Integer, d("HTTP response status code")));
  params.push_back(make_param("body", ParamType::Kind::String, d("Response body")));
  params.push_back(make_param("headers", ParamType::Kind::Object, d("Response headers")));
  params.push_back(make_param("rate_limited", ParamType::Kind::Boolean, d("Whether the request was rate limited")));
  params.push_back(make_param("wait_time_ms", ParamType::Kind::Integer, d("Time spent waiting for rate limit (ms)")));
  return params;
}

std::uint64_t interval_for(double rate) {
  const double rounded = std::ceil(rate);
  std::uint32_t n;
  if (std::isnan(rounded) || rounded <= 0) n = 0;
  else if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) n = std::numeric_limits<std::uint32_t>::max();
  else n = static_cast<std::uint32_t>(rounded);
  if (n <= 1) return 1'000'000'000;
  return std::max<std::uint64_t>(1, 1'000'000'000 / n);
}

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

CellRateBucket::CellRateBucket(double requests_per_second, std::uint32_t burst)
    : interval_(interval_for(requests_per_second)),
      tolerance_(static_cast<std::uint64_t>(std::max<std::uint32_t>(burst, 1) - 1) * interval_) {}

bool CellRateBucket::try_admit(std::uint64_t now) {
  std::uint64_t tat = tat_.load();
  for (;;) {
    std::uint64_t next;
    if (tat == 0) {
      next = now + interval_;
    } else {
      const std::uint64_t earliest = tat > tolerance_ ? tat - tolerance_ : 0;
      if (now < earliest) return false;
      next = std::max(tat, now) + interval_;
    }
    if (tat_.compare_exchange_weak(tat, next)) return true;
  }
}

core::NodeMetadata RateLimitedAPINode::metadata() {
  return library_metadata(kTypeName, "HTTP client with token-bucket rate limiting via GCRA", "http",
                          limited_inputs(false), limited_outputs(false), {"http", "rate-limit", "api", "GCRA"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> RateLimitedAPINode::create(ValueMap config) {
  Settings s;
  if (const Value* v = config.get("requests_per_second")) {
    if (v->is_integer()) s.requests_per_second = static_cast<double>(v->integer_unchecked());
    if (v->is_float()) s.requests_per_second = v->float_unchecked();
  }
  if (const Value* v = config.get("burst_size"); v != nullptr && v->is_integer()) {
    s.burst_size = static_cast<std::uint32_t>(v->integer_unchecked());
  }
  auto wait = read_non_negative(config, "max_wait_ms", 5000);
  if (!wait) return std::unexpected(std::move(wait.error()));
  s.max_wait_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(*wait, std::uint64_t{1} << 40));
  auto allow = read_allow_private_targets(egress_refuses_private(), config);
  if (!allow) return std::unexpected(std::move(allow.error()));
  s.allow_private_targets = *allow;
  return std::make_unique<RateLimitedAPINode>(s);
}

RateLimitedAPINode::RateLimitedAPINode(Settings settings)
    : LibraryNode(limited_inputs(true), limited_outputs(true)), settings_(settings) {}

std::shared_ptr<CellRateBucket> RateLimitedAPINode::bucket_for(double rate, std::uint32_t burst) const {
  const std::pair<std::uint64_t, std::uint32_t> key{interval_for(rate), std::max<std::uint32_t>(burst, 1)};
  std::lock_guard lock(buckets_mutex_);
  auto& bucket = buckets_[key];
  if (!bucket) bucket = std::make_shared<CellRateBucket>(rate, burst);
  return bucket;
}

std::expected<ValueMap, NodeError> RateLimitedAPINode::execute(const core::ExecutionContext& ctx, ValueMap inputs) const {
  const Value* url_value = inputs.get("url");
  if (url_value == nullptr || !url_value->is_string()) return std::unexpected(NodeError::missing_input("url"));
  const std::string url(url_value->string_unchecked().view());
  std::string method = "GET";
  if (const Value* v = inputs.get("method"); v != nullptr && v->is_string()) method = upper(v->string_unchecked().view());
  double rate = settings_.requests_per_second;
  if (const Value* v = inputs.get("requests_per_second")) {
    if (v->is_integer()) rate = static_cast<double>(v->integer_unchecked());
    if (v->is_float()) rate = v->float_unchecked();
  }
  std::uint32_t burst = settings_.burst_size;
  if (const Value* v = inputs.get("burst_size"); v != nullptr && v->is_integer()) {
    burst = static_cast<std::uint32_t>(v->integer_unchecked());
  }
  std::int64_t max_wait = settings_.max_wait_ms;
  if (const Value* v = inputs.get("max_wait_ms"); v != nullptr && v->is_integer()) {
    max_wait = std::clamp<std::int64_t>(v->integer_unchecked(), 0, std::int64_t{1} << 40);
  }
  // The first hop is judged like the other request nodes' before any wait.
  if (auto ok = validate_egress_url(url, "url", settings_.allow_private_targets); !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  const std::shared_ptr<CellRateBucket> bucket = bucket_for(rate, burst);
  const auto start = std::chrono::steady_clock::now();
  bool limited = false;
  if (!bucket->try_admit(now_ns())) {
    limited = true;
    const auto deadline = start + std::chrono::milliseconds(max_wait);
    for (;;) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ValueMap out;
        out.insert("status_code", Value(429));
        out.insert("body", Value("Rate limit exceeded"));
        out.insert("headers", Value::empty_object());
        out.insert("rate_limited", Value(true));
        out.insert("wait_time_ms", Value(elapsed_ms(start)));
        return out;
      }
      if (ctx.cancellation.is_cancelled()) return std::unexpected(NodeError::cancelled());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (bucket->try_admit(now_ns())) break;
    }
  }
  const std::int64_t waited = elapsed_ms(start);

  auto client = build_node_client(ClientVariant::Guarded, 30000, settings_.allow_private_targets);
  if (!client) return std::unexpected(std::move(client.error()));
  static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"};
  if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) {
    return std::unexpected(NodeError::invalid_input("method", "GET, POST, PUT, DELETE, PATCH, or HEAD", method));
  }
  http::Request request{method, url, {}, {}, {}};
  if (const Value* v = inputs.get("headers"); v != nullptr && v->is_object()) {
    for (const auto& [key, value] : v->object_unchecked()) {
      if (value.is_string()) request.headers.push_back({std::string(key.view()), std::string(value.string_unchecked().view())});
    }
  }
  if (const Value* body = inputs.get("body")) {
    if (body->is_string()) {
      request.body = std::string(body->string_unchecked().view());
    } else if (body->is_object()) {
      request.body = core::to_json(*body);
      request.headers.push_back({"content-type", "application/json"});
    }
  }
  auto response = client->send(request);
  if (!response) {
    return std::unexpected(
        NodeError::execution_failed(fmt::format("HTTP request failed: {}", client_error_text(response.error()))));
  }
  ValueMap out;
  out.insert("status_code", Value(static_cast<std::int64_t>(response->status)));
  out.insert("body", Value(decode_body_text(response->body)));
  out.insert("headers", Value(response_headers(*response)));
  out.insert("rate_limited", Value(limited));
  out.insert("wait_time_ms", Value(waited));
  return out;
}

}  // namespace rudivir::nodes

#include "nodes/http/http_request_node.h"

#include <array>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "nodes/config_keys.h"
#include "nodes/node_settings.h"

namespace rudivir::nodes {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

constexpr std::string_view kLogTarget = "rudivir_nodes::http::http_request";

constexpr std::array<DeclaredKey, 10> kDeclaredKeys = {{
    {"method", ConfigKind::String},
    {"timeout_ms", ConfigKind::Integer},
    {"max_retries", ConfigKind::Integer},
    {"retry_backoff_ms", ConfigKind::Integer},
    {"follow_redirects", ConfigKind::Boolean},
    {"default_headers", ConfigKind::Object},
    {"auth_type", ConfigKind::String},
    {"auth_credentials", ConfigKind::String},
    {"auth_header_name", ConfigKind::String},
    {"allow_private_targets", ConfigKind::Boolean},
}};

std::vector<core::ParamDef> request_inputs(bool own) {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("url", ParamType::Kind::String, "The URL to request", true));
  params.push_back(make_param("body", ParamType::Kind::Any,
                              own ? "Request body (JSON-serialized for POST/PUT/PATCH)" : "Request body"));
  params.push_back(make_param("headers", ParamType::Kind::Object, "Additional request headers"));
  params.push_back(make_param("query_params", ParamType::Kind::Object, "URL query parameters"));
  params.push_back(make_param("method", ParamType::Kind::String, "Override configured HTTP method"));
  if (own) params.push_back(allow_private_targets_param());
  return params;
}

std::vector<core::ParamDef> request_outputs(bool own) {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("status_code", ParamType::Kind::Integer, "HTTP response status code"));
  params.push_back(make_param("headers", ParamType::Kind::Object,
                              own ? "Response headers as key-value pairs" : "Response headers"));
  params.push_back(make_param("body", ParamType::Kind::Any,
                              own ? "Response body (JSON-parsed if content-type is application/json)" : "Response body"));
  params.push_back(make_param("elapsed_ms", ParamType::Kind::Integer,
                              own ? "Request duration in milliseconds" : "Request duration in ms"));
  return params;
}

const Value* typed(const ValueMap& map, std::string_view key, core::ValueKind kind) {
  const Value* v = map.get(key);
  return v != nullptr && v->kind() == kind ? v : nullptr;
}

}  // namespace

std::uint64_t retry_backoff_delay_ms(std::uint64_t base_ms, std::uint64_t attempt) {
  const std::uint64_t factor = attempt >= 65 ? UINT64_MAX : (std::uint64_t{1} << (attempt - 1));
  std::uint64_t raw;
  if (__builtin_mul_overflow(base_ms, factor, &raw)) raw = UINT64_MAX;
  const std::uint64_t capped = std::min<std::uint64_t>(raw, 60000);
  const double jittered = static_cast<double>(capped) * (attempt % 2 == 1 ? 0.9 : 1.1);
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(jittered));
}

core::NodeMetadata HTTPRequestNode::metadata() {
  return library_metadata(kTypeName, "General-purpose HTTP client with retry, auth, and JSON parsing", "http",
                          request_inputs(false), request_outputs(false), {"http", "request", "rest", "api"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> HTTPRequestNode::create(ValueMap config) {
  if (auto checked = validate_config_keys(kTypeName, config, kDeclaredKeys); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto allow = read_allow_private_targets(egress_refuses_private(), config);
  if (!allow) return std::unexpected(std::move(allow.error()));
  Settings s;
  s.allow_private_targets = *allow;
  if (const Value* v = typed(config, "method", core::ValueKind::String)) s.method = upper(v->string_unchecked().view());
  auto timeout = read_non_negative(config, "timeout_ms", 30000);
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  s.timeout_ms = *timeout;
  auto backoff = read_non_negative(config, "retry_backoff_ms", 1000);
  if (!backoff) return std::unexpected(std::move(backoff.error()));
  s.retry_backoff_ms = *backoff;
  if (const Value* v = typed(config, "max_retries", core::ValueKind::Integer)) {
    const std::int64_t retries = v->integer_unchecked();
    if (retries < 0 || retries > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(NodeError::invalid_input("max_retries", "an integer from 0 to 4294967295",
                                                      std::to_string(retries)));
    }
    s.max_retries = static_cast<std::uint32_t>(retries);
  }
  if (const Value* v = typed(config, "follow_redirects", core::ValueKind::Bool)) s.follow_redirects = v->bool_unchecked();
  if (const Value* v = typed(config, "default_headers", core::ValueKind::Object)) s.default_headers = v->object_unchecked();
  if (const Value* v = typed(config, "auth_credentials", core::ValueKind::String)) {
    s.credentials = std::string(v->string_unchecked().view());
  }
  std::optional<std::string_view> header_name;
  if (const Value* v = typed(config, "auth_header_name", core::ValueKind::String)) header_name = v->string_unchecked().view();
  if (const Value* v = typed(config, "auth_type", core::ValueKind::String)) {
    auto auth = parse_auth_kind(v->string_unchecked().view(), header_name);
    if (!auth) return std::unexpected(std::move(auth.error()));
    s.auth = std::move(*auth);
  }
  const bool api_key = s.auth && s.auth->kind == AuthKind::Kind::ApiKey;
  const ClientVariant variant = !s.follow_redirects ? ClientVariant::NoRedirect
                                : api_key          ? ClientVariant::CredentialGuarded
                                                   : ClientVariant::Guarded;
  auto client = build_node_client(variant, s.timeout_ms, s.allow_private_targets);
  if (!client) return std::unexpected(std::move(client.error()));
  return std::make_unique<HTTPRequestNode>(std::move(s), std::move(*client));
}

HTTPRequestNode::HTTPRequestNode(Settings settings, http::Client client)
    : LibraryNode(request_inputs(true), request_outputs(true)),
      settings_(std::move(settings)),
      client_(std::move(client)) {}

std::expected<ValueMap, NodeError> HTTPRequestNode::execute(const core::ExecutionContext& ctx, ValueMap inputs) const {
  const Value* url_value = typed(inputs, "url", core::ValueKind::String);
  if (url_value == nullptr) return std::unexpected(NodeError::missing_input("url"));
  const std::string url(url_value->string_unchecked().view());
  if (auto ok = validate_egress_url(url, "url", settings_.allow_private_targets); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const std::string method = [&] {
    if (const Value* v = typed(inputs, "method", core::ValueKind::String)) return upper(v->string_unchecked().view());
    return settings_.method;
  }();
  const Value* body = inputs.get("body");
  const Value* headers = typed(inputs, "headers", core::ValueKind::Object);
  const Value* query = typed(inputs, "query_params", core::ValueKind::Object);

  const auto start = std::chrono::steady_clock::now();
  const std::string shown_url = masked_url(url);
  std::optional<NodeError> last_error;
  for (std::uint64_t attempt = 0; attempt <= settings_.max_retries; ++attempt) {
    if (attempt > 0) {
      const std::uint64_t delay = retry_backoff_delay_ms(settings_.retry_backoff_ms, attempt);
      RUDIVIR_LOG(core::LogLevel::Debug, kLogTarget, "retrying HTTP request", {"run_id", ctx.run_id},
                  {"node_id", ctx.node_id}, {"attempt", attempt}, {"backoff_ms", delay});
      // Sleep in slices so a cancelled run does not wait out a long back-off.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
      while (std::chrono::steady_clock::now() < until) {
        if (ctx.cancellation.is_cancelled()) return std::unexpected(NodeError::cancelled());
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
      }
    }
    if (!is_request_method(method)) {
      return std::unexpected(
          NodeError::invalid_input("method", "one of: GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS", method));
    }
    http::Request request{method, query ? append_query(url, query_pairs(query->object_unchecked())) : url, {}, {}, {}};
    if (settings_.default_headers && !settings_.default_headers->empty()) {
      auto converted = to_header_map(*settings_.default_headers);
      if (!converted) return std::unexpected(std::move(converted.error()));
      set_headers(request, std::move(*converted));
    }
    if (headers != nullptr) {
      auto converted = to_header_map(headers->object_unchecked());
      if (!converted) return std::unexpected(std::move(converted.error()));
      set_headers(request, std::move(*converted));
    }
    if (settings_.auth && settings_.credentials) apply_auth(request, *settings_.auth, *settings_.credentials);
    if (body != nullptr) apply_body(request, *body);

    auto response = client_.send(request);
    if (!response) {
      const http::Error& error = response.error();
      std::string chain = client_error_text(error);
      if (chain.find("redirect refused") != std::string::npos) {
        return std::unexpected(
            NodeError::execution_failed(fmt::format("HTTP {} {} refused: {}", method, shown_url, chain)));
      }
      if (error.kind == http::ErrorKind::TooLarge) {
        return std::unexpected(NodeError::execution_failed(fmt::format("failed to read response body: {}", chain), chain));
      }
      last_error = NodeError::execution_failed(
          fmt::format("HTTP {} {} failed: {}", method, shown_url, masked_url(error.message)), chain);
      if (attempt == settings_.max_retries) return std::unexpected(std::move(*last_error));
      continue;
    }
    if (response->status >= 500 && response->status <= 599 && attempt < settings_.max_retries) continue;
    ReadResponse read = read_response(*response);
    ValueMap outputs;
    outputs.insert("status_code", Value(read.status));
    outputs.insert("headers", Value(std::move(read.headers)));
    outputs.insert("body", std::move(read.body));
    outputs.insert("elapsed_ms", Value(elapsed_ms(start)));
    return outputs;
  }
  return std::unexpected(last_error ? std::move(*last_error) : NodeError::internal("no request attempt was made"));
}

}  // namespace rudivir::nodes

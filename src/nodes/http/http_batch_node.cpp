#include "nodes/http/http_batch_node.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/unicode_case.h"
#include "nodes/http/http_support.h"
#include "nodes/node_settings.h"

namespace rudivir::nodes {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueArray;
using core::ValueMap;

namespace {

// Worker threads per execution; more permits than this still run, this many at a time.
constexpr std::int64_t kMaxWorkerThreads = 256;
// Larger permit counts are refused rather than taken as "unbounded".
constexpr std::int64_t kMaxConcurrent = (std::int64_t{1} << 61) - 1;

std::vector<core::ParamDef> batch_inputs(bool own) {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("requests", ParamType::array_of(ParamType::Kind::Object),
                              own ? "Array of request objects with url, method, headers, body, id"
                                  : "Array of request objects",
                              true));
  if (own) params.push_back(allow_private_targets_param());
  return params;
}

std::vector<core::ParamDef> batch_outputs(bool own) {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("results", ParamType::array_of(ParamType::Kind::Object),
                              own ? "Array of result objects with id, status_code, body, elapsed_ms, error"
                                  : "Array of result objects"));
  params.push_back(make_param("success_count", ParamType::Kind::Integer, "Number of successful requests"));
  params.push_back(make_param("error_count", ParamType::Kind::Integer, "Number of failed requests"));
  params.push_back(make_param("total_elapsed_ms", ParamType::Kind::Integer,
                              own ? "Total batch execution time in milliseconds" : "Total batch execution time in ms"));
  return params;
}

Value failure(std::string id, std::string error, std::int64_t elapsed) {
  return Value(ValueMap{{"id", Value(std::move(id))}, {"error", Value(std::move(error))}, {"elapsed_ms", Value(elapsed)}});
}

}  // namespace

core::NodeMetadata HTTPBatchNode::metadata() {
  return library_metadata(kTypeName, "Parallel HTTP request execution with concurrency control and error modes", "http",
                          batch_inputs(false), batch_outputs(false), {"http", "batch", "parallel", "concurrency"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> HTTPBatchNode::create(ValueMap config) {
  auto allow = read_allow_private_targets(egress_refuses_private(), config);
  if (!allow) return std::unexpected(std::move(allow.error()));
  Settings s;
  s.allow_private_targets = *allow;
  if (const Value* v = config.get("max_concurrent"); v != nullptr && v->is_integer()) {
    // 0 would wait for ever for the first permit; a negative count means nothing.
    if (v->integer_unchecked() < 1 || v->integer_unchecked() > kMaxConcurrent) {
      return std::unexpected(NodeError::invalid_input("max_concurrent", "an integer from 1 to 2305843009213693951",
                                                      std::to_string(v->integer_unchecked())));
    }
    s.max_concurrent = v->integer_unchecked();
  }
  if (const Value* v = config.get("error_mode"); v != nullptr && v->is_string()) {
    auto lowered = core::unicode_to_lower(v->string_unchecked().view());
    s.fail_fast = lowered && (*lowered == "failfast" || *lowered == "fail_fast");
  }
  auto timeout = read_non_negative(config, "timeout_ms", 30000);
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  s.timeout_ms = *timeout;
  auto client = build_node_client(ClientVariant::Guarded, s.timeout_ms, s.allow_private_targets);
  if (!client) return std::unexpected(std::move(client.error()));
  return std::make_unique<HTTPBatchNode>(s, std::move(*client));
}

HTTPBatchNode::HTTPBatchNode(Settings settings, http::Client client)
    : LibraryNode(batch_inputs(true), batch_outputs(true)), settings_(settings), client_(std::move(client)) {}

Value HTTPBatchNode::send_one(const ValueMap& object) const {
  const auto start = std::chrono::steady_clock::now();
  std::string id;
  if (const Value* v = object.get("id"); v != nullptr && v->is_string()) id = std::string(v->string_unchecked().view());
  const Value* url_value = object.get("url");
  if (url_value == nullptr || !url_value->is_string()) return failure(std::move(id), "missing url", elapsed_ms(start));
  const std::string url(url_value->string_unchecked().view());
  if (auto ok = validate_egress_url(url, "url", settings_.allow_private_targets); !ok) {
    return failure(std::move(id), ok.error().message(), elapsed_ms(start));
  }
  std::string method = "GET";
  if (const Value* v = object.get("method"); v != nullptr && v->is_string()) method = upper(v->string_unchecked().view());
  if (!is_request_method(method)) {
    return failure(std::move(id), fmt::format("unsupported method: {}", method), elapsed_ms(start));
  }
  http::Request request{method, url, {}, {}, {}};
  if (const Value* v = object.get("headers"); v != nullptr && v->is_object()) {
    auto headers = to_header_map(v->object_unchecked());
    if (!headers) {
      return failure(std::move(id), fmt::format("invalid headers: {}", headers.error().message()), elapsed_ms(start));
    }
    set_headers(request, std::move(*headers));
  }
  if (const Value* body = object.get("body")) apply_body(request, *body);
  auto response = client_.send(request);
  if (!response) {
    return failure(std::move(id), fmt::format("request failed: {}", client_error_text(response.error())),
                   elapsed_ms(start));
  }
  ReadResponse read = read_response(*response);
  return Value(ValueMap{{"id", Value(std::move(id))},
                        {"status_code", Value(read.status)},
                        {"body", std::move(read.body)},
                        {"elapsed_ms", Value(elapsed_ms(start))}});
}

std::expected<ValueMap, NodeError> HTTPBatchNode::execute(const core::ExecutionContext& /*ctx*/, ValueMap inputs) const {
  const Value* requests = inputs.get("requests");
  if (requests == nullptr) return std::unexpected(NodeError::missing_input("requests"));
  if (!requests->is_array()) {
    return std::unexpected(NodeError::invalid_input("requests", "array of request objects", "non-array value"));
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<const ValueMap*> objects;
  for (const Value& item : requests->array_unchecked()) {
    if (item.is_object()) objects.push_back(&item.object_unchecked());
  }
  std::vector<Value> results(objects.size());
  std::vector<char> failed(objects.size(), 0);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> cancelled{false};
  // Workers take requests in list order; a request that starts after a failure in
  // fail-fast mode is not sent.
  const auto work = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= objects.size()) return;
      if (cancelled.load()) {
        std::string id;
        if (const Value* v = objects[i]->get("id"); v != nullptr && v->is_string()) id = std::string(v->string_unchecked().view());
        results[i] = failure(std::move(id), "cancelled", 0);
        failed[i] = 1;
        continue;
      }
      results[i] = send_one(*objects[i]);
      failed[i] = results[i].object_unchecked().contains("error") ? 1 : 0;
      if (failed[i] && settings_.fail_fast) cancelled.store(true);
    }
  };
  const auto workers = static_cast<std::size_t>(
      std::min<std::int64_t>({settings_.max_concurrent, kMaxWorkerThreads, static_cast<std::int64_t>(objects.size())}));
  if (workers <= 1) {
    work();
  } else {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (std::size_t t = 0; t < workers; ++t) threads.emplace_back(work);
  }
  std::int64_t errors = 0;
  for (char f : failed) errors += f;
  ValueArray out;
  out.reserve(results.size());
  for (Value& r : results) out.push_back(std::move(r));
  ValueMap outputs;
  outputs.insert("success_count", Value(static_cast<std::int64_t>(out.size()) - errors));
  outputs.insert("error_count", Value(errors));
  outputs.insert("results", Value(std::move(out)));
  outputs.insert("total_elapsed_ms", Value(elapsed_ms(start)));
  return outputs;
}

}  // namespace rudivir::nodes

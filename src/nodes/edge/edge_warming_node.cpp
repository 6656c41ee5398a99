#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "nodes/edge/edge_nodes.h"
#include "nodes/edge/edge_support.h"
#include "nodes/node_settings.h"

namespace rudivir::nodes::edge {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

constexpr std::string_view kLogTarget = "rudivir_nodes::edge::edge_warming";
// Threads per URL; concurrency above it still sends, this many at a time.
constexpr std::int64_t kMaxSenders = 64;

double ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() < 0 ? 0.0 : std::chrono::duration<double, std::milli>(elapsed).count();
}

struct Outcome {
  bool finished = false;  // false: the task ended abnormally
  bool answered = false;
  double latency_ms = 0.0;
};

// One GET; the answer counts once its head arrives, and the body is not read.
Outcome send_warmup_request(const http::Client& client, const std::string& url) {
  Outcome outcome;
  try {
    const auto start = std::chrono::steady_clock::now();
    bool got_head = false;
    http::StreamHandler handler;
    handler.on_head = [&](const http::ResponseHead&) {
      got_head = true;
      outcome.latency_ms = ms_since(start);
      return false;  // stop here: the body is not wanted
    };
    handler.on_data = [](std::string_view) { return false; };
    (void)client.send(http::Request::get(url), handler);
    if (!got_head) outcome.latency_ms = ms_since(start);
    outcome.answered = got_head;
    outcome.finished = true;
  } catch (const std::exception&) {
    outcome.finished = false;
  }
  return outcome;
}

std::int64_t integer_member(const Value& object, std::string_view key) {
  const ValueMap* map = object.as_object();
  return map == nullptr ? 0 : integer_or(*map, key, 0);
}

std::expected<std::int64_t, NodeError> read_requests(const ValueMap& inputs) {
  const std::int64_t requests = integer_or(inputs, "requests", 3);
  if (requests < 0) {
    return std::unexpected(NodeError::invalid_input("requests", "a non-negative integer", inputs.get("requests")->debug()));
  }
  return requests;
}

}  // namespace

core::NodeMetadata EdgeWarmingNode::metadata() {
  return edge_metadata(kTypeName, "Pre-warm services via concurrent HTTP requests",
                       {summary_param("operation", ParamType::Kind::String, true),
                        summary_param("url", ParamType::Kind::String),
                        summary_param("urls", ParamType::array_of(ParamType::Kind::String))},
                       {summary_param("results", ParamType::array_of(ParamType::Kind::Object)),
                        summary_param("success_count", ParamType::Kind::Integer)},
                       {"warming", "cache", "edge"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> EdgeWarmingNode::create(ValueMap config) {
  Settings settings;
  settings.concurrency = integer_or(config, "concurrency", 5);
  if (settings.concurrency < 1) {
    // No slot would ever be free.
    return std::unexpected(NodeError::invalid_input("concurrency", "an integer of at least 1",
                                                    config.get("concurrency")->debug()));
  }
  settings.timeout_seconds = integer_or(config, "timeout_seconds", 10);
  if (settings.timeout_seconds < 0) {
    core::log_event(core::LogLevel::Warn, kLogTarget, "negative timeout_seconds replaced by the default of 10",
                    {{"timeout_seconds", settings.timeout_seconds}});
    settings.timeout_seconds = 10;
  }
  auto allow = read_allow_private_targets(egress_refuses_private(), config);
  if (!allow) return std::unexpected(std::move(allow.error()));
  settings.allow_private_targets = *allow;
  return std::make_unique<EdgeWarmingNode>(std::move(settings));
}

EdgeWarmingNode::EdgeWarmingNode(Settings settings)
    : LibraryNode(
          {make_param("operation", ParamType::Kind::String, "Operation: warm, check, batch", true),
           make_param("url", ParamType::Kind::String, "URL to warm up"),
           make_param("urls", ParamType::array_of(ParamType::Kind::String), "URLs for batch warm-up"),
           make_param("requests", ParamType::Kind::Integer, "Number of warm-up requests to send"),
           allow_private_targets_param()},
          {make_param("results", ParamType::array_of(ParamType::Kind::Object), "Warm-up results per endpoint"),
           make_param("total_time_ms", ParamType::Kind::Float, "Total warm-up time in milliseconds"),
           make_param("success_count", ParamType::Kind::Integer, "Number of successful requests"),
           make_param("failure_count", ParamType::Kind::Integer, "Number of failed requests"),
           make_param("message", ParamType::Kind::String, "Result message")}),
      settings_(std::move(settings)) {}

Value EdgeWarmingNode::warm_endpoint(std::string_view url, std::int64_t count,
                                     const core::CancellationToken& cancellation) const {
  // Seconds past what the clock holds mean no practical limit.
  const std::int64_t seconds = std::min<std::int64_t>(settings_.timeout_seconds, std::int64_t{1} << 30);
  auto client = build_guarded_http_client(std::chrono::milliseconds(seconds * 1000), settings_.lookup);
  if (!client) {
    ValueMap failed;
    failed.insert("url", Value(url));
    failed.insert("success", Value(false));
    failed.insert("error", Value(fmt::format("failed to build client: {}", client.error().message())));
    failed.insert("latency_ms", Value(0));
    return Value(std::move(failed));
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string target(url);
  const auto n = static_cast<std::uint64_t>(count);
  std::atomic<std::uint64_t> next{0};
  std::mutex totals_mutex;
  std::int64_t successes = 0;
  std::int64_t failures = 0;
  double latency_sum = 0.0;
  // Each sender takes the next request, so at most `senders` are in flight at once;
  // totals are kept per sender, so a large count costs no memory. A cancelled run
  // starts no further request.
  const auto work = [&] {
    std::int64_t ok = 0, failed = 0;
    double latency = 0.0;
    while (next.fetch_add(1) < n && !cancellation.is_cancelled()) {
      const Outcome o = send_warmup_request(*client, target);
      if (!o.finished) {
        ++failed;
        continue;
      }
      ++(o.answered ? ok : failed);
      latency += o.latency_ms;
    }
    std::lock_guard lock(totals_mutex);
    successes += ok;
    failures += failed;
    latency_sum += latency;
  };
  const auto senders = static_cast<std::size_t>(std::min({settings_.concurrency, kMaxSenders, count}));
  if (senders <= 1) {
    work();
  } else {
    std::vector<std::jthread> threads;
    threads.reserve(senders);
    for (std::size_t t = 0; t < senders; ++t) threads.emplace_back(work);
  }
  const std::int64_t finished = successes + failures;
  ValueMap result;
  result.insert("url", Value(url));
  result.insert("requests", Value(count));
  result.insert("success_count", Value(successes));
  result.insert("failure_count", Value(failures));
  result.insert("avg_latency_ms", finished == 0 ? Value(0.0) : finite_or_null(latency_sum / static_cast<double>(finished)));
  result.insert("total_time_ms", finite_or_null(ms_since(start)));
  result.insert("success", Value(failures == 0));
  return Value(std::move(result));
}

std::expected<ValueMap, NodeError> EdgeWarmingNode::execute(const core::ExecutionContext& ctx, ValueMap inputs) const {
  auto operation = require_string_input(inputs, "operation");
  if (!operation) return std::unexpected(std::move(operation.error()));
  const std::string_view op = *operation;
  ValueMap out;
  if (op == "check") {
    auto url = require_string_input(inputs, "url");
    if (!url) return std::unexpected(std::move(url.error()));
    if (auto ok = validate_egress_url(*url, "url", settings_.allow_private_targets); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    Value result = warm_endpoint(*url, 1, ctx.cancellation);
    if (ctx.cancellation.is_cancelled()) return std::unexpected(NodeError::cancelled());
    const ValueMap& fields = result.object_unchecked();
    const Value* success = fields.get("success");
    const bool answered = success != nullptr && success->as_bool().value_or(false);
    out.insert("results", Value(core::ValueArray{std::move(result)}));
    out.insert("success_count", Value(answered ? 1 : 0));
    out.insert("failure_count", Value(answered ? 0 : 1));
    out.insert("message", Value(fmt::format("{} is {}responsive", *url, answered ? "" : "not ")));
    return out;
  }
  if (op == "batch") {
    const Value* given = inputs.get("urls");
    if (given == nullptr) return std::unexpected(NodeError::missing_input("urls"));
    if (!given->is_array()) return std::unexpected(NodeError::invalid_input("urls", "array of strings", given->debug()));
    auto requests = read_requests(inputs);
    if (!requests) return std::unexpected(std::move(requests.error()));
    const std::vector<std::string> urls = string_elements(*given);
    for (const std::string& url : urls) {
      if (auto ok = validate_egress_url(url, "urls", settings_.allow_private_targets); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
    const auto start = std::chrono::steady_clock::now();
    core::ValueArray results;
    std::int64_t successes = 0;
    std::int64_t failures = 0;
    for (const std::string& url : urls) {
      if (ctx.cancellation.is_cancelled()) return std::unexpected(NodeError::cancelled());
      Value result = warm_endpoint(url, *requests, ctx.cancellation);
      if (ctx.cancellation.is_cancelled()) return std::unexpected(NodeError::cancelled());
      successes += integer_member(result, "success_count");
      failures += integer_member(result, "failure_count");
      results.push_back(std::move(result));
    }
    out.insert("results", Value(std::move(results)));
    out.insert("total_time_ms", finite_or_null(ms_since(start)));
    out.insert("success_count", Value(successes));
    out.insert("failure_count", Value(failures));
    out.insert("message", Value(fmt::format("Warmed {} endpoints", urls.size())));
    return out;
  }
  if (op == "warm") {
    auto url = require_string_input(inputs, "url");
    if (!url) return std::unexpected(std::move(url.error()));
    auto requests = read_requests(inputs);
    if (!requests) return std::unexpected(std::move(requests.error()));
    if (auto ok = validate_egress_url(*url, "url", settings_.allow_private_targets); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    Value result = warm_endpoint(*url, *requests, ctx.cancellation);
    if (ctx.cancellation.is_cancelled()) return std::unexpected(NodeError::cancelled());
    const ValueMap& fields = result.object_unchecked();
    const Value* total = fields.get("total_time_ms");
    out.insert("total_time_ms", Value(total != nullptr && total->is_float() ? total->float_unchecked() : 0.0));
    out.insert("success_count", Value(integer_member(result, "success_count")));
    out.insert("failure_count", Value(integer_member(result, "failure_count")));
    out.insert("results", Value(core::ValueArray{std::move(result)}));
    out.insert("message", Value(fmt::format("Warmed {} with {} requests", *url, *requests)));
    return out;
  }
  return std::unexpected(unknown_operation(op, "warm, check, batch"));
}

}  // namespace rudivir::nodes::edge

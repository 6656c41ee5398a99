/*
 * Probes a list of HTTP and TCP targets and condenses the outcomes into one overall status.
 * Execution first turns the input into targets and checks every URL against the egress rules, and
 * only then runs the checks, in parallel or one after another. A check reports failure through its
 * result, so one dead target does not stop the others. Each result has its own slot, which lets
 * the workers share the vector without a lock and keeps the output in target order.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "netguard/address_guard.h"
#include "nodes/http/asio_deadline.h"
#include "nodes/http/http_support.h"
#include "nodes/monitoring/monitoring_nodes.h"
#include "nodes/node_settings.h"
#include "url/url.h"

namespace rudivir::nodes {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

// Checks beyond this many run in waves: one thread per target would let a long
// target list exhaust the process.
constexpr std::size_t kMaxParallelChecks = 32;

std::vector<core::ParamDef> health_inputs(bool own) {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("targets", ParamType::array_of(ParamType::Kind::Object),
                              own ? "List of {url, type: http|tcp, timeout_ms} targets" : "", true));
  params.push_back(make_param("parallel", ParamType::Kind::Boolean, own ? "Run checks in parallel (default: true)" : ""));
  // The permission is declared on the node itself but left out of the metadata parameters.
  if (own) params.push_back(allow_private_targets_param());
  return params;
}

std::vector<core::ParamDef> health_outputs(bool own) {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("results", ParamType::array_of(ParamType::Kind::Object),
                              own ? "Per-target health check results" : ""));
  params.push_back(make_param("overall_status", ParamType::Kind::String,
                              own ? "Overall health: healthy, degraded, or unhealthy" : ""));
  params.push_back(make_param("healthy_count", ParamType::Kind::Integer, own ? "Number of healthy targets" : ""));
  params.push_back(make_param("unhealthy_count", ParamType::Kind::Integer, own ? "Number of unhealthy targets" : ""));
  return params;
}

std::uint64_t latency_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  // Fractions of a millisecond are cut off, so 1.9 ms is reported as 1.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// A negative time-out stands for none at all: the check ends at once.
std::uint64_t timeout_of(const HealthCheckNode::Target& target) {
  return target.timeout_ms < 0 ? 0 : static_cast<std::uint64_t>(target.timeout_ms);
}

// The host as a resolver takes it: IPv6 without brackets.
std::string resolver_host(const url::Host& host) {
  if (host.kind == url::HostKind::Domain || host.kind == url::HostKind::Opaque) return host.name;
  std::string text = host.serialize();
  // The serialised form of an IPv6 host carries brackets, so [::1] is cut down to ::1 for the
  // resolver.
  if (host.kind == url::HostKind::IPv6 && text.size() >= 2) text = text.substr(1, text.size() - 2);
  return text;
}

// Resolves the host, filters the answers and connects, all against a single deadline. If resolving
// takes 3 of 5 seconds, the connection has 2 left. A completed connection is enough for healthy;
// no data is exchanged.
HealthCheckNode::Result tcp_check(const HealthCheckNode::Target& target, bool allow_private) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t timeout_ms = timeout_of(target);
  const auto failed = [&](std::string_view why) {
    return HealthCheckNode::Result{target.url, "unhealthy", latency_since(start),
                                   fmt::format("TCP connection failed: {}", why)};
  };
  const auto timed_out = [&] {
    // Reports the configured time-out as the latency instead of the measured time.
    return HealthCheckNode::Result{target.url, "unhealthy", timeout_ms, "TCP connection timed out"};
  };
  auto parsed = url::parse(target.url);
  if (!parsed || !parsed->host) return failed(parsed ? "the URL names no host" : parsed.error().message());
  const std::string host = resolver_host(*parsed->host);
  // A URL that yields no port of its own is checked on port 80.
  const std::uint16_t port = parsed->effective_port().value_or(80);
  // The cap of 2^40 ms, roughly 35 years, keeps the sum from overflowing a clock that counts in
  // nanoseconds.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, std::uint64_t{1} << 40));

  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  bool resolved = false;
  boost::system::error_code resolve_ec;
  tcp::resolver::results_type answers;
  // The handlers write to locals through references, so those locals must stay in scope for as
  // long as ioc can still run them.
  resolver.async_resolve(host, std::to_string(port),
                         [&](boost::system::error_code e, tcp::resolver::results_type r) {
                           resolve_ec = e;
                           answers = std::move(r);
                           resolved = true;
                         });
  if (!run_until(ioc, resolved, deadline, [&] { resolver.cancel(); })) return timed_out();
  if (resolve_ec) return failed(resolve_ec.message());

  // The name was resolved once; without the permission, internal answers are dropped
  // here so that a name cannot smuggle the check onto the internal network.
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : answers) {
    const tcp::endpoint endpoint = entry.endpoint();
    if (!allow_private) {
      const auto address = netguard::parse_host_ip(endpoint.address().to_string());
      // An answer that cannot be parsed as an address is dropped like an internal one.
      if (!address || netguard::is_private_ip(*address, false)) continue;
    }
    endpoints.push_back(endpoint);
  }
  if (endpoints.empty()) {
    return failed(fmt::format("no address of '{}' is admitted (internal addresses are refused)", host));
  }

  tcp::socket socket(ioc);
  bool connected = false;
  boost::system::error_code connect_ec;
  // Connects to the filtered endpoints and not to the name, so no second lookup can bring in
  // another address. The endpoints are tried in turn until one accepts, and an error is reported
  // only when none does.
  asio::async_connect(socket, endpoints, [&](boost::system::error_code e, const tcp::endpoint&) {
    connect_ec = e;
    connected = true;
  });
  if (!run_until(ioc, connected, deadline, [&] { socket.close(); })) return timed_out();
  if (connect_ec) return failed(connect_ec.message());
  // The verdict is already settled, so an error while closing must not change it.
  boost::system::error_code ignored;
  socket.close(ignored);
  return {target.url, "healthy", latency_since(start), "TCP connection successful"};
}

HealthCheckNode::Result http_check(const HealthCheckNode::Target& target, bool allow_private) {
  // Zero and negative time-outs are raised to 1 ms here, while tcp_check uses them as 0 and gets a
  // deadline that has already passed.
  const std::uint64_t timeout_ms = std::max<std::uint64_t>(timeout_of(target), 1);
  auto client = build_node_client(ClientVariant::Guarded, timeout_ms, allow_private);
  if (!client) {
    // No request was made, so there is no latency; result_value then leaves latency_ms out of the
    // object.
    return {target.url, "unhealthy", std::nullopt, fmt::format("failed to build HTTP client: {}", client.error().message())};
  }
  // Started after the client is built, so the latency covers the request and not the setup.
  const auto start = std::chrono::steady_clock::now();
  auto response = client->send(http::Request::get(target.url));
  const std::uint64_t latency = latency_since(start);
  if (!response) {
    if (response.error().kind == http::ErrorKind::Timeout) {
      return {target.url, "unhealthy", latency, "HTTP request timed out"};
    }
    return {target.url, "unhealthy", latency, fmt::format("HTTP request failed: {}", client_error_text(response.error()))};
  }
  const int status = response->status;
  // Redirect codes that reach this point count as healthy. A 404 is degraded, as the server
  // answers but refuses the request, and a 503 is unhealthy.
  const char* verdict = status < 400 ? "healthy" : status < 500 ? "degraded" : "unhealthy";
  return {target.url, verdict, latency, fmt::format("HTTP {}", status)};
}

Value result_value(HealthCheckNode::Result result) {
  ValueMap object;
  object.insert("url", Value(result.url));
  object.insert("status", Value(result.status));
  if (result.latency_ms) object.insert("latency_ms", Value(*result.latency_ms));
  object.insert("message", Value(result.message));
  return Value(std::move(object));
}

}  // namespace

core::NodeMetadata HealthCheckNode::metadata() {
  return library_metadata(kTypeName, "HTTP/TCP health checks with configurable timeout", "monitoring",
                          metadata_params(health_inputs(false)), metadata_params(health_outputs(false)), {"monitoring", "health", "http", "tcp"});
}

// Settles the permission for private targets and the default time-out. A negative default is
// refused here, unlike a negative timeout_ms on a target, which is accepted and treated as zero; a
// default that is not an integer is ignored in favour of 5000.
std::expected<std::unique_ptr<core::Node>, NodeError> HealthCheckNode::create(ValueMap config) {
  auto allow_private = read_allow_private_targets(egress_refuses_private(), config);
  if (!allow_private) return std::unexpected(std::move(allow_private.error()));
  std::uint64_t default_timeout_ms = 5000;
  if (const Value* v = config.get("default_timeout_ms"); v != nullptr && v->is_integer()) {
    const std::int64_t given = v->integer_unchecked();
    if (given < 0) {
      return std::unexpected(NodeError::invalid_input("default_timeout_ms", "non-negative integer", std::to_string(given)));
    }
    default_timeout_ms = static_cast<std::uint64_t>(given);
  }
  return std::make_unique<HealthCheckNode>(default_timeout_ms, *allow_private);
}

HealthCheckNode::HealthCheckNode(std::uint64_t default_timeout_ms, bool allow_private_targets)
    : LibraryNode(health_inputs(true), health_outputs(true)),
      default_timeout_ms_(default_timeout_ms),
      allow_private_targets_(allow_private_targets) {}

HealthCheckNode::Result HealthCheckNode::check_target(const Target& target) const {
  if (target.type == "tcp") return tcp_check(target, allow_private_targets_);
  // Any type other than tcp, including a misspelt one, is checked over HTTP.
  return http_check(target, allow_private_targets_);
}

std::expected<ValueMap, NodeError> HealthCheckNode::execute(const core::ExecutionContext& /*ctx*/,
                                                            ValueMap inputs) const {
  const Value* given = inputs.get("targets");
  if (given == nullptr || !given->is_array()) return std::unexpected(NodeError::missing_input("targets"));
  bool parallel = true;
  if (const Value* p = inputs.get("parallel"); p != nullptr && p->is_bool()) parallel = p->bool_unchecked();

  // Capping before the cast matters because the constructor takes any unsigned value, and one
  // above the signed range would turn negative and end the check at once.
  const std::int64_t default_timeout =
      static_cast<std::int64_t>(std::min<std::uint64_t>(default_timeout_ms_, std::uint64_t{1} << 40));
  std::vector<Target> targets;
  for (const Value& element : given->array_unchecked()) {
    const ValueMap* object = element.as_object();
    // Entries that are not objects or have no string url are dropped, so results can be shorter
    // than the targets input and positions can shift.
    if (object == nullptr) continue;
    const Value* url = object->get("url");
    if (url == nullptr || !url->is_string()) continue;
    Target target{std::string(url->string_unchecked().view()), "http", default_timeout};
    if (const Value* type = object->get("type"); type != nullptr && type->is_string()) {
      target.type = std::string(type->string_unchecked().view());
    }
    if (const Value* t = object->get("timeout_ms"); t != nullptr && t->is_integer()) {
      target.timeout_ms = t->integer_unchecked();
    }
    targets.push_back(std::move(target));
  }
  // This pass finishes before the first check starts, so a single refused URL fails the whole
  // execution with no target contacted.
  for (const Target& target : targets) {
    if (auto ok = validate_egress_url(target.url, "targets[].url", allow_private_targets_); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }

  std::vector<Result> results(targets.size());
  const auto run_one = [&](std::size_t i) {
    // An exception leaving a worker thread would terminate the process, so it becomes an unhealthy
    // result for this target instead.
    try {
      results[i] = check_target(targets[i]);
    } catch (const std::exception& e) {
      results[i] = Result{"unknown", "unhealthy", std::nullopt, fmt::format("task failed: {}", e.what())};
    }
  };
  if (parallel && targets.size() > 1) {
    // Must be declared before workers: the threads join when the vector is destroyed at the end of
    // this block, and the counter has to outlive them. That join also guarantees that the results
    // are complete before they are tallied.
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> workers;
    const std::size_t count = std::min(targets.size(), kMaxParallelChecks);
    workers.reserve(count);
    for (std::size_t w = 0; w < count; ++w) {
      workers.emplace_back([&] {
        // Each fetch and increment hands out an index once, so no two workers touch the same slot.
        // With 100 targets, 32 workers start and take the next index as they finish; a slow target
        // holds up one worker only.
        for (std::size_t i = next++; i < targets.size(); i = next++) run_one(i);
      });
    }
  } else {
    for (std::size_t i = 0; i < targets.size(); ++i) run_one(i);
  }

  std::int64_t healthy = 0;
  std::int64_t unhealthy = 0;
  bool degraded = false;
  core::ValueArray out;
  out.reserve(results.size());
  for (Result& result : results) {
    if (result.status == "healthy") ++healthy;
    // Degraded targets enter neither count, so the two counts can add up to less than the number
    // of results.
    if (result.status == "unhealthy") ++unhealthy;
    if (result.status == "degraded") degraded = true;
    out.push_back(result_value(std::move(result)));
  }
  // The worst status wins: two healthy targets and one degraded give degraded, with counts of 2
  // and 0. An empty list gives healthy.
  const char* overall = unhealthy > 0 ? "unhealthy" : degraded ? "degraded" : "healthy";
  ValueMap outputs;
  outputs.insert("results", Value(std::move(out)));
  outputs.insert("overall_status", Value(overall));
  outputs.insert("healthy_count", Value(healthy));
  outputs.insert("unhealthy_count", Value(unhealthy));
  return outputs;
}

}  // namespace rudivir::nodes

// The server start: logging, the process-wide metrics registry, the scheduler and event
// subscribers, lifespan hooks, background services, the router, the listener, serving and
// the graceful drain.
#include "orlan/platform/orlan.h"

#include "core/async/sleep.h"
#include "core/debug_text.h"
#include "core/log.h"
#include "observability/metrics.h"
#include "observability/workflow_counters.h"
#include "orlan/server.h"

#include <boost/asio/this_coro.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>

namespace rudivir::orlan {

namespace net = boost::asio;
using core::LogLevel;

namespace {

// Set-up and lifespan messages use the first target; messages from the listening server and its
// drain use the second.
constexpr std::string_view kTarget = "rudivir_orlan::orlan";
constexpr std::string_view kServerTarget = "rudivir_orlan::server";

// Built anew at each start, since it is the argument of the install call; when an earlier registry
// is already in place, this one goes unused.
std::shared_ptr<observability::MetricsRegistry> platform_metrics_registry() {
  observability::MetricsRegistryConfig c;
  c.buckets = {{"rudivir_llm_request_duration_seconds", true}, {"rudivir_inference_duration_seconds", true}};
  c.descriptions = {
      {"rudivir_http_request_duration_seconds",
       "HTTP request duration in seconds, labelled by route template, method, and status class."},
      {"rudivir_http_requests_total", "Total HTTP requests, labelled by route template, method, and status class."},
      {"rudivir_http_request_errors_total", "Total HTTP requests that returned a 4xx/5xx status."},
      {"rudivir_workflow_execution_duration_seconds", "Workflow execution duration in seconds."},
      {"rudivir_workflow_started_total", "Total workflow executions started."},
      {"rudivir_workflow_completed_total", "Total workflow executions completed successfully."},
      {"rudivir_workflow_failed_total", "Total workflow executions that failed."},
      {"rudivir_nodes_executed_total", "Total individual node executions that succeeded."},
      {"rudivir_nodes_failed_total", "Total individual node executions that failed."},
      {"rudivir_workflow_abandoned_total",
       "Workflow runs that ended without a terminal record — a dropped run future or a node panic. Each one is a "
       "durable row stuck at Running."},
      {"rudivir_checkpoint_purge_failed_total",
       "Cancelled runs whose checkpoint payload could NOT be purged. Non-zero means a killed run's raw inputs and "
       "node outputs are still on disk, and resumable."},
      {"rudivir_dlq_push_failed_total",
       "Dead-letter pushes that failed. Each one is an unrecoverable run that never reached the retry surface."},
  };
  return observability::MetricsRegistry::create(std::move(c));
}

// A platform-level subscription ends at its first loss: its callback never sees a stream
// with a hole in it.
net::awaitable<void> deliver_events(Broadcast<OrlanEvent>::Receiver rx, std::optional<std::string> type,
                                    EventSubscriber subscriber) {
  // Runs until the receiver reports an error. A lag is logged with the number of missed events;
  // other receive errors end the task silently.
  for (;;) {
    auto got = co_await rx.receive();
    if (!got) {
      if (got.error().kind == BroadcastRecvError::Kind::Lagged) {
        RUDIVIR_LOG(LogLevel::Warn, kTarget, "event subscriber lagged behind and was stopped",
                    {"filter", type ? std::string_view(*type) : std::string_view("*")},
                    {"skipped", got.error().missed});
      }
      co_return;
    }
    // Without a type the subscriber gets every event; with one, the event type must match exactly.
    if (type && got->event_type() != *type) continue;
    subscriber(*got);
  }
}

// A set error means the lookup itself failed. Both members can also be empty, when the lookup
// succeeded but no address could be turned into text, so callers check the two cases separately.
struct Resolved {
  std::vector<std::string> ips;
  std::optional<std::string> error;
};

Resolved resolve_host(const std::string& host, std::uint16_t port) {
  Resolved out;
  // A bracketed IPv6 literal is the address inside the brackets.
  std::string name = host;
  // "[::1]" becomes "::1". A lone "[" fails the size check, which keeps the substr length from
  // wrapping below zero.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Restricting the lookup to stream sockets keeps an address from being listed again for other
  // socket types.
  hints.ai_socktype = SOCK_STREAM;
  // The service is a decimal port, so no service-name lookup is wanted. AI_PASSIVE matters only
  // for an empty host, which is passed as a null node and then yields the wildcard addresses.
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(name.empty() ? nullptr : name.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    out.error = ::gai_strerror(rc);
    return out;
  }
  for (addrinfo* a = list; a; a = a->ai_next) {
    char text[NI_MAXHOST];
    // NI_NUMERICHOST gives the address as digits and does no reverse lookup. An entry that cannot
    // be converted is skipped rather than failing the whole list.
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
      out.ips.emplace_back(text);
    }
  }
  ::freeaddrinfo(list);
  return out;
}

// The listener's own message starts with "host:port: "; the start names the bind address itself.
std::string bind_error_text(const std::string& error, const std::string& ip, std::uint16_t port) {
  std::string prefix = ip + ":" + std::to_string(port) + ": ";
  return error.starts_with(prefix) ? error.substr(prefix.size()) : error;
}

// Polls every 2 ms until no connection is open or the budget is spent, and does not report which
// came first. The server is held by reference, so the caller must keep it alive until this
// completes.
net::awaitable<void> settle(http::HttpServer& server, std::chrono::milliseconds budget) {
  auto until = std::chrono::steady_clock::now() + budget;
  while (server.open_connections() > 0 && std::chrono::steady_clock::now() < until) {
    (void)co_await core::async::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

// Runs the whole life of the server in one coroutine. Self is taken by value, so the references
// and lambdas below that point into it stay valid across each suspension. A refusal from the
// services, the router or the bind is returned as an error before the shutdown awaitable is ever
// awaited; once the listener is up the result is success, even if the drain ran out of time.
net::awaitable<std::expected<void, OrlanError>> Orlan::start_with_shutdown(Orlan self, net::awaitable<void> shutdown,
                                                                           std::function<void(BoundAddress)> ready) {
  self.started_ = true;
  auto executor = co_await net::this_coro::executor;
  const OrlanConfig& config = self.config_;
  const std::string bind_address = config.bind_address();

  // 1. What is about to start.
  {
    const auto& reg = *self.registry_;
    const auto& mw = self.middleware_;
    RUDIVIR_LOG(LogLevel::Info, kTarget, "Orlan starting", {"handler_count", reg.handlers.size()},
                {"plugin_count", self.plugins_.size()}, {"background_service_count", self.background_.len()},
                {"custom_router_count", self.custom_routers_.size()}, {"k8s_probes_enabled", self.k8s_probes_.has_value()},
                {"api_enabled", config.enable_api}, {"cli_enabled", config.enable_cli},
                {"mcp_enabled", config.enable_mcp}, {"mcp_ingress", config.mcp_ingress_status().label()},
                {"middleware_cors", mw.cors.has_value()}, {"middleware_logging", mw.logging},
                {"middleware_rate_limit", mw.rate_limit.has_value()}, {"middleware_body_limit", mw.body_limit.has_value()},
                {"middleware_security_headers", mw.security_headers.has_value()}, {"bind_address", bind_address});
    // The guard avoids walking the lists and building the tag text when Info is off.
    if (core::log_enabled(LogLevel::Info)) {
      for (const auto& h : reg.handlers) {
        RUDIVIR_LOG(LogLevel::Info, kTarget, "registered handler", {"handler", h->name},
                    {"params", h->handler ? h->handler->params().size() : 0});
      }
      for (const auto& c : self.custom_routers_) {
        std::string tags = "[";
        // The separator goes before each tag but the first, so three tags get two commas and an
        // empty list prints as "[]".
        for (std::size_t i = 0; i < c.tags.size(); ++i) tags += (i ? ", " : "") + core::debug_str(c.tags[i]);
        tags += "]";
        RUDIVIR_LOG(LogLevel::Info, kTarget, "custom router mounted", {"prefix", c.prefix}, {"tags", tags});
      }
    }
  }

  // 2. The process-wide metrics registry, first wins.
  if (!observability::install_global_metrics(platform_metrics_registry())) {
    RUDIVIR_LOG(LogLevel::Debug, kTarget,
                "orlan: process-global metrics registry already installed by an earlier composition root; reusing it "
                "(first-wins, no overwrite)");
  }
  // Comes after the install attempt, so a process-wide registry is already in place whichever one
  // won.
  observability::preregister_workflow_counters();

  // 3. Scheduler and event subscribers.
  if (!self.scheduled_tasks_.empty()) {
    // The scheduler becomes one more background service, so it must be registered before start_all
    // in step 5, and stop_all ends it with the others.
    auto scheduler = std::make_unique<OrlanScheduler>(self.event_bus_, self.scheduler_clock_);
    for (auto& t : self.scheduled_tasks_) scheduler->add_task(std::move(t));
    self.scheduled_tasks_.clear();
    self.background_.register_service(std::move(scheduler));
  }
  std::vector<TaskHandle> subscriber_tasks;
  for (const auto& [type, subscriber] : self.subscribers_) {
    // Subscribing here, not inside the spawned task, means the receiver exists before any startup
    // hook or service can publish. The shared_ptr keeps the closure copyable; the receiver is
    // moved out on the first call, so the closure is good for one run.
    auto rx = std::make_shared<Broadcast<OrlanEvent>::Receiver>(self.event_bus_->subscribe());
    subscriber_tasks.push_back(spawn_task(executor, [rx, type, subscriber]() {
      return deliver_events(std::move(*rx), type, subscriber);
    }));
  }
  auto stop_subscribers = [&] {
    for (auto& t : subscriber_tasks) t.abort();
  };

  // 4. Lifespan startup.
  if (!self.startup_hooks_.empty()) {
    RUDIVIR_LOG(LogLevel::Info, kTarget, "orlan.lifespan.startup", {"count", self.startup_hooks_.size()});
    // Taking the hooks out of the member first leaves it empty, so they cannot run a second time.
    // They run one after another in list order, before any background service starts.
    auto hooks = std::exchange(self.startup_hooks_, {});
    for (auto& hook : hooks) hook();
  }

  // 5. Background services.
  if (auto ok = self.background_.start_all(executor); !ok) {
    stop_subscribers();
    co_return std::unexpected(std::move(ok.error()));
  }

  // 6. The router. Services already started are stopped before the refusal is returned, so a
  // refused configuration leaves nothing running.
  auto router = self.router();
  if (!router) {
    (void)self.background_.stop_all();
    stop_subscribers();
    co_return std::unexpected(std::move(router.error()));
  }

  // The common exit from the bind onwards; the refusals in steps 5 and 6 return without it, so
  // they do not run the shutdown hooks. Services stop first, then the hooks run, and the
  // subscribers go last so that they are still in place while services and hooks finish. The given
  // result is passed through unchanged.
  auto finish = [&](std::expected<void, OrlanError> result) -> std::expected<void, OrlanError> {
    (void)self.background_.stop_all();
    if (!self.shutdown_hooks_.empty()) {
      RUDIVIR_LOG(LogLevel::Info, kTarget, "orlan.lifespan.shutdown", {"count", self.shutdown_hooks_.size()});
      auto hooks = std::exchange(self.shutdown_hooks_, {});
      for (auto& hook : hooks) hook();
    }
    stop_subscribers();
    return result;
  };

  // 7. Bind.
  std::unique_ptr<http::HttpServer> server;
  {
    Resolved resolved = resolve_host(config.host, config.port);
    if (resolved.error) {
      co_return finish(std::unexpected(OrlanError::bind("failed to bind to " + bind_address + ": " + *resolved.error)));
    }
    if (resolved.ips.empty()) {
      co_return finish(std::unexpected(OrlanError::bind(
          "failed to bind to " + bind_address + ": " +
          OrlanError::invalid_input(config.host + " resolves to no address").message())));
    }
    std::string last_error;
    // Addresses are tried in resolver order and the first that binds wins, so there is one
    // listener even when the host has several addresses.
    for (const auto& ip : resolved.ips) {
      http::ServerConfig sc;
      sc.host = ip;
      sc.port = config.port;
      sc.limits = config.server_limits;
      sc.loops = config.http_loops;
      // A configured body limit above the listener's own cap must be reachable.
      if (self.middleware_.body_limit && *self.middleware_.body_limit > sc.body_limit) {
        // The cap is only ever raised: a middleware limit at or below it leaves the listener's
        // value as it was.
        sc.body_limit = *self.middleware_.body_limit;
      }
      // The router is not moved in, because a failed attempt may need it again for the next
      // address.
      auto bound = http::HttpServer::bind(executor, sc, *router);
      if (bound) {
        server = std::move(*bound);
        break;
      }
      last_error = bind_error_text(bound.error(), ip, config.port);
    }
    if (!server) {
      co_return finish(std::unexpected(OrlanError::bind("failed to bind to " + bind_address + ": " + last_error)));
    }
  }

  // 8. Started.
  BoundAddress local{config.host, server->port()};
  {
    // The reported address is the configured host without its brackets, not the resolved IP that
    // was bound. The port is the one the server reports, not the configured one.
    std::string ip = config.host;
    if (ip.size() >= 2 && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
    local.ip = ip;
  }
  std::string address_text = (local.ip.find(':') != std::string::npos ? "[" + local.ip + "]" : local.ip) + ":" +
                             std::to_string(local.port);
  RUDIVIR_LOG(LogLevel::Info, kServerTarget, "Orlan server started", {"address", address_text});
  server->start();
  // Called only after the server has been started, and skipped when empty, since calling an empty
  // std::function throws.
  if (ready) ready(local);

  // 9. Serve until the signal, then drain.
  co_await std::move(shutdown);
  RUDIVIR_LOG(LogLevel::Info, kServerTarget, "shutdown signal received, beginning graceful shutdown");
  server->begin_shutdown();
  const auto budget = std::chrono::seconds(config.graceful_shutdown_timeout_secs);
  // The budget counts from the shutdown signal, not from the start, and the steady clock keeps
  // wall-clock changes from stretching or cutting it.
  const auto deadline = std::chrono::steady_clock::now() + budget;

  // 10. The server's end is looked at before the deadline.
  for (;;) {
    // Looking here first matters for a budget of 0: with no connection open the stop is logged as
    // a normal one, and with one open the deadline check below cancels it on the first pass.
    if (server->open_connections() == 0) {
      RUDIVIR_LOG(LogLevel::Info, kServerTarget, "Orlan server stopped");
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      server->hard_cancel();
      // A zero budget asks for no drain, so cutting connections is expected and logged at Debug;
      // overrunning a real budget is a warning.
      if (config.graceful_shutdown_timeout_secs == 0) {
        RUDIVIR_LOG(LogLevel::Debug, kServerTarget, "graceful shutdown drain budget is 0; stopped without draining");
      } else {
        RUDIVIR_LOG(LogLevel::Warn, kServerTarget,
                    "graceful shutdown exceeded its timeout; stopped waiting for in-flight requests",
                    {"timeout_secs", config.graceful_shutdown_timeout_secs});
      }
      // Let the cancelled connections close before the listener is released.
      co_await settle(*server, std::chrono::seconds(2));
      break;
    }
    (void)co_await core::async::sleep_for(std::chrono::milliseconds(2));
  }
  // The server is released before finish runs, so the listener is gone by the time services stop
  // and shutdown hooks run.
  server.reset();

  // 11. Stop.
  co_return finish({});
}

}  // namespace rudivir::orlan

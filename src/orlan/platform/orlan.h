// Orlan: one platform instance. It holds its configuration, its middleware configuration and
// everything the application registers on it; router() checks the instance (the preflight
// and the route plan) and assembles the HTTP router; start_with_shutdown() serves it.
//
//   Orlan app;
//   app.handler(HandlerEntry{"echo", value_handler(echo)});
//   auto r = app.router();                         // or an OrlanError naming what to change
//   co_await Orlan::start_with_shutdown(std::move(app), signal(), on_ready);
//
// A router keeps the registrations it was built from: each registration publishes a new
// immutable snapshot.
#pragma once

#include "orlan/events.h"
#include "orlan/orlan_error.h"
#include "orlan/pipeline/auth.h"
#include "orlan/pipeline/config.h"
#include "orlan/pipeline/governance.h"
#include "orlan/pipeline/session.h"
#include "orlan/platform/background.h"
#include "orlan/platform/config.h"
#include "orlan/platform/handler.h"
#include "orlan/platform/probes.h"
#include "orlan/platform/registry.h"
#include "orlan/platform/workflow_registry.h"
#include "orlan/a2a/router.h"
#include "orlan/mcp/sse.h"
#include "orlan/plugin.h"
#include "orlan/router.h"
#include "orlan/sse.h"
#include "orlan/ws_broadcaster.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rudivir::orlan {

namespace pipeline {
class MetricsStore;
}

using EventSubscriber = std::function<void(const OrlanEvent&)>;
using LifespanHook = std::function<void()>;

// Where the migration guide for legacy handlers is published.
inline constexpr std::string_view kMigrationGuide = "docs/platform-asgi.md";
// The largest event bus the platform reserves; larger capacities are refused by router().
inline constexpr std::uint64_t kMaxEventBusCapacity = std::uint64_t{1} << 20;
// The most permits the worker cap can hold.
inline constexpr std::uint64_t kMaxWorkerPermits = (std::uint64_t{1} << 61) - 1;

class Orlan {
 public:
  Orlan();

  const OrlanConfig& config() const noexcept { return config_; }
  // Replaces the configuration; a new non-zero event-bus capacity rebuilds the bus.
  void set_config(OrlanConfig config);
  const pipeline::MiddlewareConfig& middleware() const noexcept { return middleware_; }
  void set_middleware(pipeline::MiddlewareConfig config) { middleware_ = std::move(config); }

  // Legacy registrations (the one-time deprecation notice, a WARN per registration).
  void handler(HandlerEntry entry);
  void endpoint(EndpointEntry entry);
  void handler_extract(ExtractHandlerEntry entry);
  void endpoint_extract(ExtractHandlerEntry entry);
  std::shared_ptr<const RegistrySnapshot> registry() const;

  void mount(std::string prefix, http::Router router, std::vector<std::string> tags = {});
  // Errors (CONFIG_ERROR): a path the HTTP router cannot take.
  std::expected<WsBroadcaster, OrlanError> register_websocket(std::string path, WsMessageHandler handler,
                                                              std::size_t capacity = 256);
  std::expected<void, OrlanError> register_sse(std::string path, SseProducer producer, std::size_t capacity,
                                               SseOpen open = SseOpen::AtOnce);
  // The callback model: errors (CONFIG_ERROR) for a path the router cannot take or a
  // capacity of 0, with nothing registered.
  std::expected<WsBroadcaster, OrlanError> register_websocket(std::string path, WsHandlers handlers,
                                                              std::size_t capacity = 256);
  // Builds the GET route now and keeps it for mounting; the path must already be valid.
  void register_websocket_route(std::string path, std::shared_ptr<const WsHandlers> handlers,
                                WsBroadcaster broadcaster);
  // What each WebSocket route was built from (the ASGI bridge rebuilds them): the callback
  // model's handlers, or the message handler of the older form.
  struct WebSocketRegistration {
    std::string path;
    WsMessageHandler handler;
    std::shared_ptr<EventBus> events;
    WsBroadcaster broadcaster;
    std::shared_ptr<const WsHandlers> handlers;
  };
  std::vector<WebSocketRegistration> websocket_registrations() const { return websocket_registrations_; }

  // Calls the plugin's registration hook; refused once the instance has started.
  std::expected<void, OrlanError> add_plugin(std::shared_ptr<OrlanPlugin> plugin);
  // Registers and installs the authentication plugin whose layers router() applies.
  std::expected<void, OrlanError> add_auth(pipeline::OrlanAuthPlugin plugin);
  std::expected<Orlan, OrlanError> with_auth(pipeline::OrlanAuthPlugin plugin) &&;
  std::size_t plugin_count() const noexcept { return plugins_.size(); }
  std::size_t custom_router_count() const noexcept { return custom_routers_.size(); }
  std::size_t ws_route_count() const noexcept { return websocket_routes_.size(); }
  std::size_t sse_route_count() const noexcept { return sse_routes_.size(); }
  std::size_t scheduled_task_count() const noexcept { return scheduled_tasks_.size(); }
  std::vector<std::string> plugin_names() const;
  bool auth_plugin_registered() const noexcept { return auth_plugin_registered_; }

  void lifespan_startup(LifespanHook hook) { startup_hooks_.push_back(std::move(hook)); }
  void lifespan_shutdown(LifespanHook hook) { shutdown_hooks_.push_back(std::move(hook)); }
  void add_background_service(std::unique_ptr<BackgroundService> service) {
    background_.register_service(std::move(service));
  }
  void add_scheduled_task(ScheduledTask task) { scheduled_tasks_.push_back(std::move(task)); }
  // The clock the start's scheduler uses (tests drive a manual one).
  void set_scheduler_clock(std::shared_ptr<SchedulerClock> clock) { scheduler_clock_ = std::move(clock); }
  // Events of `event_type` only, or all when absent; attached when the instance starts.
  void subscribe(std::optional<std::string> event_type, EventSubscriber subscriber);

  void set_k8s_probes(K8sProbeConfig config, K8sProbeState state = {});
  void set_governance(std::shared_ptr<pipeline::GovernanceVerifier> engine) { governance_ = std::move(engine); }
  void set_governance_trusted_tenant_header(std::string header) { trusted_tenant_header_ = std::move(header); }
  void set_session(pipeline::SessionConfig config, std::shared_ptr<pipeline::SessionBackend> store);
  // The agent card and A2A endpoint served when the A2A channel is enabled and admits someone.
  void set_a2a_service(std::shared_ptr<const a2a::A2aServiceCore> service) { a2a_ = std::move(service); }
  // The MCP endpoint's caller authentication: absent, no caller is ever verified. A "jwt"
  // method whose secret is shorter than 32 bytes is refused here.
  std::expected<void, OrlanError> set_mcp_auth(McpAuthenticator auth);
  // The MCP endpoint's governance gate: absent, tool calls run without permission or
  // governance checks (route guards still apply).
  void set_mcp_governance_gate(McpGovernanceGate gate) { mcp_gate_ = std::move(gate); }
  // The live handler registry the MCP endpoint reads.
  std::shared_ptr<const RegistrySlot> registry_slot() const noexcept { return registry_slot_.get(); }
  void set_builtin_root_route(bool on) noexcept { config_.enable_builtin_root_route = on; }
  Orlan with_builtin_root_route(bool on) && {
    set_builtin_root_route(on);
    return std::move(*this);
  }
  // Stores the monitoring settings and folds them into the middleware configuration.
  void set_monitoring_config(MonitoringConfig config);
  const std::optional<MonitoringConfig>& monitoring_config() const noexcept { return monitoring_; }
  void reapply_monitoring();

  std::shared_ptr<EventBus> event_bus() const noexcept { return event_bus_; }
  // The request counters the metrics layer of every router built from this instance
  // records into (shared by its copies and the routers).
  std::shared_ptr<pipeline::MetricsStore> metrics_store() const noexcept { return metrics_store_; }
  // The built workflows registered with the instance by name.
  WorkflowRegistry& workflows() noexcept { return workflows_; }
  const WorkflowRegistry& workflows() const noexcept { return workflows_; }

  // The preflight, the route plan and the assembly.
  std::expected<http::Router, OrlanError> router() const;
  std::expected<void, OrlanError> check_route_conflicts() const;
  std::optional<pipeline::MiddlewareConfig> effective_middleware_config() const;
  std::optional<std::string> metrics_route_path() const;
  std::string health_path() const;

  // Serves the instance until `shutdown` completes, then drains for at most the configured
  // budget. `ready` receives the bound address (the real port when 0 was asked for).
  struct BoundAddress {
    std::string ip;
    std::uint16_t port = 0;
  };
  static boost::asio::awaitable<std::expected<void, OrlanError>> start_with_shutdown(
      Orlan self, boost::asio::awaitable<void> shutdown, std::function<void(BoundAddress)> ready = {});

  struct State;

 private:
  // A copy of the current snapshot, one generation on.
  std::shared_ptr<RegistrySnapshot> next_snapshot() const;
  void publish(std::shared_ptr<const RegistrySnapshot> next);
  std::expected<void, OrlanError> preflight(WorkerCap& cap) const;

  OrlanConfig config_;
  pipeline::MiddlewareConfig middleware_;
  std::shared_ptr<const pipeline::OrlanAuthPlugin> auth_plugin_;
  bool auth_plugin_registered_ = false;
  bool started_ = false;
  std::vector<std::shared_ptr<OrlanPlugin>> plugins_;
  std::shared_ptr<const RegistrySnapshot> registry_;
  struct CustomRouter {
    std::string prefix;
    http::Router router;
    std::vector<std::string> tags;
  };
  std::vector<CustomRouter> custom_routers_;
  BackgroundServiceRegistry background_;
  std::vector<std::pair<std::string, http::Router>> websocket_routes_;
  std::vector<WebSocketRegistration> websocket_registrations_;
  // No router: a path the router refused, reported by the build.
  std::vector<std::pair<std::string, std::optional<http::Router>>> sse_routes_;
  std::vector<std::pair<std::optional<std::string>, EventSubscriber>> subscribers_;
  std::vector<ScheduledTask> scheduled_tasks_;
  std::shared_ptr<SchedulerClock> scheduler_clock_;
  std::vector<LifespanHook> startup_hooks_;
  std::vector<LifespanHook> shutdown_hooks_;
  std::optional<std::pair<K8sProbeConfig, K8sProbeState>> k8s_probes_;
  std::shared_ptr<pipeline::GovernanceVerifier> governance_;
  std::optional<std::string> trusted_tenant_header_;
  std::optional<MonitoringConfig> monitoring_;
  std::optional<std::pair<pipeline::SessionConfig, std::shared_ptr<pipeline::SessionBackend>>> session_;
  std::shared_ptr<const a2a::A2aServiceCore> a2a_;
  std::shared_ptr<const McpAuthenticator> mcp_auth_;
  std::optional<McpGovernanceGate> mcp_gate_;
  OwnedRegistrySlot registry_slot_;
  std::shared_ptr<EventBus> event_bus_;
  std::shared_ptr<pipeline::MetricsStore> metrics_store_;
  WorkflowRegistry workflows_;
  // False when the configured capacity could not be reserved (the old bus stays).
  bool event_bus_matches_config_ = true;
};

// Folds a monitoring configuration (or the defaults when none) into a middleware
// configuration; applying it twice changes nothing further.
void apply_monitoring(pipeline::MiddlewareConfig& config, const MonitoringConfig* monitoring);

// The engine builder's settings and the derivation of the two configurations from them.
struct EngineBuilderSettings {
  std::optional<pipeline::OrlanPreset> preset;
  std::string bind_address = "0.0.0.0:3000";
  bool bind_called = false;
  std::optional<OrlanConfig> config;
  std::optional<pipeline::MiddlewareConfig> middleware;
  std::optional<pipeline::EnterpriseMiddlewareConfig> enterprise;
  std::optional<std::uint64_t> graceful_shutdown_timeout_secs;
};
Orlan build_engine(const EngineBuilderSettings& settings);

}  // namespace rudivir::orlan

/*
 * Collects everything registered on an Orlan object and turns it into one HTTP router. Handlers
 * and endpoints go into a registry snapshot that is replaced, not edited, on each registration;
 * mounted routers, socket and SSE routes, plugins and settings sit in ordinary members. router()
 * first runs preflight(), which checks the settings and claims every planned route in a scratch
 * table, and only then mounts routes and wraps them in layers. The order in router() matters,
 * because a layer covers the routes mounted before it and not those merged later. build_engine()
 * is the other entry: it resolves builder settings into the configuration and middleware of a new
 * Orlan.
 */
#include "orlan/platform/orlan.h"

#include "auth/probe.h"
#include "core/debug_text.h"
#include "core/log.h"
#include "orlan/pipeline/metrics.h"
#include "orlan/pipeline/stack.h"
#include "orlan/platform/api_router.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <new>
#include <set>
#include <stdexcept>

namespace rudivir::orlan {

using core::LogLevel;
using pipeline::MiddlewareConfig;

namespace {

constexpr std::string_view kTarget = "rudivir_orlan::orlan";
constexpr std::string_view kLegacyTarget = "orlan.handler.legacy_registration";

// One flag for the whole process, so a second Orlan instance does not print the stderr notice
// again.
std::atomic<bool> legacy_notice_given{false};

// Two channels with different rates: the stderr line appears once per process, the log record on
// each legacy registration. The atomic exchange lets exactly one caller see false, even when
// several threads register at the same time.
void legacy_registration(std::string_view kind, std::string_view name) {
  if (!legacy_notice_given.exchange(true)) {
    std::string line = "[rudivir] DeprecationWarning: a legacy ValueMap->Value " + std::string(kind) +
                       " was registered (" + std::string(kind) + " '" + std::string(name) +
                       "' was the first). That shape is deprecated since 3.19.0 and is removed in 3.21.0; it still "
                       "routes correctly until then. Migrate to OrlanExtract-based handlers: " +
                       std::string(kMigrationGuide) +
                       ". Enable a tracing subscriber on target orlan.handler.legacy_registration for the full "
                       "per-handler list.\n";
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
  }
  RUDIVIR_LOG(LogLevel::Warn, kLegacyTarget,
              "legacy ValueMap->Value handler registered; migrate to OrlanExtract-based handlers (see "
              "rudivir::orlan::extract). This API is removed in 3.21.0; until then it continues to route correctly "
              "through LegacyHandlerAdapter.",
              {"handler", name}, {"kind", kind}, {"migration_guide", kMigrationGuide}, {"deprecated_since", "3.19.0"},
              {"removal_version", "3.21.0"});
}

// A bus of `capacity` events, or nothing when it cannot be reserved.
std::shared_ptr<EventBus> make_bus(std::uint64_t capacity) {
  // Both bounds are tested before the cast and the allocation, so an absurd 64-bit value never
  // reaches the EventBus constructor.
  if (capacity == 0 || capacity > kMaxEventBusCapacity) return nullptr;
  try {
    // The two caught exceptions are how the standard library reports a reservation that is too
    // large. Both become a null result, which set_config() records as a value that could not be
    // applied; other exceptions pass through.
    return std::make_shared<EventBus>(static_cast<std::size_t>(capacity));
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const std::length_error&) {
    return nullptr;
  }
}

// Asks the real router instead of repeating its path grammar: the path is added to a throwaway
// router, and std::invalid_argument means it was refused. The dummy handler is never called. The
// leading slash is tested by hand first, which also covers the empty path.
bool valid_route_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  try {
    http::Router probe;
    probe.get(path, [](http::Request) -> boost::asio::awaitable<http::Response> { co_return http::Response::empty(200); });
  } catch (const std::invalid_argument&) {
    return false;
  }
  return true;
}

// Used for text from the caller inside error messages, so that odd characters and the ends of the
// value stay visible.
std::string quoted(std::string_view text) { return core::debug_str(text); }

}  // namespace

// The bus is sized from config_, so config_ has to be declared before event_bus_ in the class;
// members are initialised in declaration order, not in the order written here.
Orlan::Orlan()
    : registry_(std::make_shared<const RegistrySnapshot>()),
      event_bus_(std::make_shared<EventBus>(static_cast<std::size_t>(config_.event_bus_capacity))),
      metrics_store_(std::make_shared<pipeline::MetricsStore>()) {}

// Replaces the whole configuration and rebuilds the event bus only when the capacity really
// changes. A zero capacity leaves the bus alone but is still stored, so that preflight() can
// refuse it. Nothing is reported to the caller here; a bad value surfaces when the router is
// built.
void Orlan::set_config(OrlanConfig next) {
  if (next.event_bus_capacity != 0 && next.event_bus_capacity != config_.event_bus_capacity) {
    std::size_t live = event_bus_->receiver_count();
    if (live > 0) {
      RUDIVIR_LOG(LogLevel::Warn, kTarget,
                  "event_bus_capacity changed after subscribers attached — a broadcast channel cannot be resized, so "
                  "the bus is rebuilt and those subscribers stop receiving events; re-subscribe via Orlan::event_bus()",
                  {"live_subscribers", live}, {"old_capacity", config_.event_bus_capacity},
                  {"new_capacity", next.event_bus_capacity});
    }
    // The old bus is given up only after the new one exists, so event_bus_ is never null, whatever
    // capacity was asked for.
    if (auto bus = make_bus(next.event_bus_capacity)) {
      event_bus_ = std::move(bus);
      event_bus_matches_config_ = true;
    } else {
      // Too large to reserve: the old bus stays and the router build refuses the value.
      event_bus_matches_config_ = false;
    }
  }
  // Has to come last: the comparison and the log record above read the old capacity from config_.
  config_ = std::move(next);
}

// First half of a copy-on-write step. The copy duplicates the lists but shares the entries, which
// are held by shared pointers to const, so whoever holds the old snapshot sees no change. The
// generation grows by one each time, for example from 4 to 5. The caller adds its entry and passes
// the result to publish().
std::shared_ptr<RegistrySnapshot> Orlan::next_snapshot() const {
  auto next = std::make_shared<RegistrySnapshot>(*registry_);
  next->generation = registry_->generation + 1;
  return next;
}

// Makes a finished snapshot current in two places: the slot, which the MCP endpoint state is given
// by router(), and registry_, which this object's own methods read. The slot comes first because
// the move on the next line empties the pointer. The snapshot must not be modified after this
// call.
void Orlan::publish(std::shared_ptr<const RegistrySnapshot> next) {
  registry_slot_.get()->publish(next);
  registry_ = std::move(next);
}

// Checks all methods before storing anything, so a refused authenticator leaves the previous one
// in place. Only JWT methods have a secret length to test; the others pass through. The limit is
// compared in bytes against kMcpJwtMinSecretBytes, while the message spells out 32, so the two
// have to be kept in step.
std::expected<void, OrlanError> Orlan::set_mcp_auth(McpAuthenticator auth) {
  for (const McpAuthMethod& m : auth.methods()) {
    const auto* jwt = std::get_if<McpAuthMethod::Jwt>(&m.method);
    if (jwt != nullptr && jwt->secret.size() < kMcpJwtMinSecretBytes) {
      return std::unexpected(OrlanError::config(
          "MCP JWT secret too weak: must be at least 32 bytes for HS256 (got " + std::to_string(jwt->secret.size()) +
          " bytes); a short shared secret can be guessed offline from a single token"));
    }
  }
  mcp_auth_ = std::make_shared<const McpAuthenticator>(std::move(auth));
  return {};
}

// Hands out shared ownership, so the caller's snapshot stays valid and unchanged while later
// registrations replace the current one.
std::shared_ptr<const RegistrySnapshot> Orlan::registry() const { return registry_; }

// The legacy check reads entry.name and so must run before the entry is moved into the snapshot.
// An entry without a handler object skips the check. Duplicate names are accepted here and
// reported by check_route_conflicts().
void Orlan::handler(HandlerEntry entry) {
  if (entry.handler && entry.handler->is_legacy()) legacy_registration("handler", entry.name);
  auto next = next_snapshot();
  next->handlers.push_back(std::make_shared<const HandlerEntry>(std::move(entry)));
  publish(std::move(next));
}

void Orlan::endpoint(EndpointEntry entry) {
  // Endpoints are identified by path in the notice, since their route is built from the path and
  // not from a name.
  if (entry.handler && entry.handler->is_legacy()) legacy_registration("endpoint", entry.path);
  auto next = next_snapshot();
  next->endpoints.push_back(std::make_shared<const EndpointEntry>(std::move(entry)));
  publish(std::move(next));
}

void Orlan::handler_extract(ExtractHandlerEntry entry) {
  // The kind is forced, whatever the caller filled in. Entries from here and from
  // endpoint_extract() share one list, and the kind records which method added them.
  entry.kind = ExtractHandlerEntry::Kind::Handler;
  auto next = next_snapshot();
  next->extract_handlers.push_back(std::make_shared<const ExtractHandlerEntry>(std::move(entry)));
  publish(std::move(next));
}

void Orlan::endpoint_extract(ExtractHandlerEntry entry) {
  entry.kind = ExtractHandlerEntry::Kind::Endpoint;
  auto next = next_snapshot();
  next->extract_handlers.push_back(std::make_shared<const ExtractHandlerEntry>(std::move(entry)));
  publish(std::move(next));
}

// Only records the router; the prefix is not checked until the router is built. The log record
// comes first because the next statement moves the prefix and the tags away.
void Orlan::mount(std::string prefix, http::Router router, std::vector<std::string> tags) {
  RUDIVIR_LOG(LogLevel::Info, kTarget, "custom router mounted", {"prefix", prefix}, {"tag_count", tags.size()});
  custom_routers_.push_back(CustomRouter{std::move(prefix), std::move(router), std::move(tags)});
}

std::expected<WsBroadcaster, OrlanError> Orlan::register_websocket(std::string path, WsMessageHandler handler,
                                                                   std::size_t capacity) {
  // Path and capacity are both checked before anything is recorded, so a failed call leaves no
  // half-registered route. Unlike register_sse(), a bad path is refused at once.
  if (!valid_route_path(path)) {
    return std::unexpected(OrlanError::config("WebSocket route path " + quoted(path) +
                                              " cannot be mounted: route paths must begin with '/' and captures "
                                              "must be well formed"));
  }
  auto broadcaster = WsBroadcaster::create(capacity);
  if (!broadcaster) return std::unexpected(OrlanError::config(broadcaster.error()));
  // The handler is needed twice, by the live route and by the registration record below, so it is
  // passed on here and moved only at its last use. The route and the record get the same bus and
  // the same broadcaster.
  websocket_routes_.emplace_back(path, build_websocket_route(path, handler, event_bus_, *broadcaster));
  websocket_registrations_.push_back(WebSocketRegistration{path, std::move(handler), event_bus_, *broadcaster, nullptr});
  RUDIVIR_LOG(LogLevel::Info, kTarget, "WebSocket route registered", {"path", path});
  // The caller's broadcaster comes from the same object that was given to the route, so it must be
  // moved out only after both records above are made.
  return std::move(*broadcaster);
}

std::expected<WsBroadcaster, OrlanError> Orlan::register_websocket(std::string path, WsHandlers handlers,
                                                                   std::size_t capacity) {
  if (!valid_route_path(path)) {
    return std::unexpected(OrlanError::config("WebSocket route path " + quoted(path) +
                                              " cannot be mounted: route paths must begin with '/' and captures "
                                              "must be well formed"));
  }
  auto broadcaster = WsBroadcaster::create(capacity);
  if (!broadcaster) return std::unexpected(OrlanError::config(broadcaster.error()));
  // The callbacks are put behind one shared pointer to const, so that the route and its
  // registration record refer to the same set.
  register_websocket_route(std::move(path), std::make_shared<const WsHandlers>(std::move(handlers)), *broadcaster);
  return std::move(*broadcaster);
}

void Orlan::register_websocket_route(std::string path, std::shared_ptr<const WsHandlers> handlers,
                                     WsBroadcaster broadcaster) {
  websocket_routes_.emplace_back(path, build_websocket_route(path, handlers, broadcaster));
  // The null message handler together with a set callbacks pointer marks this form of route; the
  // single-handler form fills the record the other way round.
  websocket_registrations_.push_back(WebSocketRegistration{path, nullptr, event_bus_, broadcaster, std::move(handlers)});
  RUDIVIR_LOG(LogLevel::Info, kTarget, "WebSocket route registered", {"path", path});
}

std::expected<void, OrlanError> Orlan::register_sse(std::string path, SseProducer producer, std::size_t capacity,
                                                    SseOpen open) {
  // Capacity is tested before the path, so a zero is an immediate error even when the path is also
  // bad.
  if (capacity < 1) return std::unexpected(OrlanError::config("SSE route capacity must be at least 1"));
  // A path the router cannot take is recorded as it is: the build refuses it with the route
  // claim's message, which names the route's label, method and path.
  if (!valid_route_path(path)) {
    // An empty optional stands for a route that could not be built. The call still succeeds, and
    // the failure is deferred to the router build.
    sse_routes_.emplace_back(path, std::nullopt);
    RUDIVIR_LOG(LogLevel::Info, kTarget, "SSE route registered", {"path", path});
    return {};
  }
  auto route = build_sse_route(path, std::move(producer), capacity, kEventStreamKeepAlive, open);
  if (!route) return std::unexpected(OrlanError::config(route.error()));
  sse_routes_.emplace_back(path, std::move(*route));
  RUDIVIR_LOG(LogLevel::Info, kTarget, "SSE route registered", {"path", path});
  return {};
}

// The plugin is appended to the list only after its hook has succeeded, so a failing plugin leaves
// no entry behind. Once the started flag is set, registration is refused.
std::expected<void, OrlanError> Orlan::add_plugin(std::shared_ptr<OrlanPlugin> plugin) {
  if (started_) {
    return std::unexpected(OrlanError::config(
        "Orlan.start() has been called; this Orlan instance is no longer mutable. Construct a new Orlan() to "
        "register additional handlers, plugins, or routes."));
  }
  // The name is copied into a string up front, because it is still needed for the messages after
  // the hook has run.
  std::string name(plugin->name());
  if (auto ok = plugin->on_register(); !ok) {
    return std::unexpected(OrlanError::plugin("plugin " + name + " failed to register: " + ok.error().message()));
  }
  // The hook may have registered on this instance; the start check is made again.
  if (started_) {
    return std::unexpected(OrlanError::config("Orlan.start() has been called; this Orlan instance is no longer "
                                              "mutable. Construct a new Orlan() to register additional handlers, "
                                              "plugins, or routes."));
  }
  // Recognising the plugin by name sets only the flag. The concrete handle auth_plugin_ stays
  // empty, and preflight() uses exactly that difference to explain why guards would not work.
  if (name == pipeline::OrlanAuthPlugin::kName) auth_plugin_registered_ = true;
  RUDIVIR_LOG(LogLevel::Info, kTarget, "plugin registered", {"plugin_name", name});
  plugins_.push_back(std::move(plugin));
  return {};
}

// Stores one shared plugin object in two roles: in plugins_, where it is listed by name, and in
// auth_plugin_, from which router() reads the JWT, API key and role settings. The registration
// check runs first, so an error changes neither. A second call replaces the handle, while the
// earlier plugin stays in the list.
std::expected<void, OrlanError> Orlan::add_auth(pipeline::OrlanAuthPlugin plugin) {
  if (auto ok = pipeline::register_auth_plugin(plugin); !ok) return std::unexpected(std::move(ok.error()));
  auto shared = std::make_shared<pipeline::OrlanAuthPlugin>(std::move(plugin));
  auth_plugin_registered_ = true;
  plugins_.push_back(shared);
  auth_plugin_ = std::move(shared);
  return {};
}

// Callable only on an rvalue, for chaining on a fresh instance. On success the whole object is
// moved into the result; on error only the error is returned and this object has not been moved
// from.
std::expected<Orlan, OrlanError> Orlan::with_auth(pipeline::OrlanAuthPlugin plugin) && {
  if (auto ok = add_auth(std::move(plugin)); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*this);
}

std::vector<std::string> Orlan::plugin_names() const {
  std::vector<std::string> out;
  for (const auto& p : plugins_) out.emplace_back(p->name());
  return out;
}

void Orlan::subscribe(std::optional<std::string> event_type, EventSubscriber subscriber) {
  subscribers_.emplace_back(std::move(event_type), std::move(subscriber));
}

void Orlan::set_k8s_probes(K8sProbeConfig config, K8sProbeState state) {
  // A second call replaces the earlier pair. The three probe paths in the config are claimed in
  // check_route_conflicts() and mounted late in router(), after the authentication layers.
  k8s_probes_.emplace(std::move(config), std::move(state));
}

void Orlan::set_session(pipeline::SessionConfig config, std::shared_ptr<pipeline::SessionBackend> store) {
  session_.emplace(std::move(config), std::move(store));
}

// Turns monitoring on as a side effect, both in the configuration and in the middleware.
// monitoring_ has to be assigned before the reapply step, which reads it.
void Orlan::set_monitoring_config(MonitoringConfig config) {
  config_.enable_monitoring = true;
  middleware_.per_request_metrics = true;
  monitoring_ = std::move(config);
  reapply_monitoring();
}

// A null pointer is passed when no monitoring settings were given, and apply_monitoring() then
// works from default ones.
void Orlan::reapply_monitoring() { apply_monitoring(middleware_, monitoring_ ? &*monitoring_ : nullptr); }

// --- monitoring -------------------------------------------------------------------------

void apply_monitoring(MiddlewareConfig& config, const MonitoringConfig* monitoring) {
  // Folds monitoring settings into the enterprise block of a middleware configuration. With both
  // metrics and audit off nothing is touched. Otherwise there are two cases: no block exists and a
  // complete one is built, or one exists and only the parts concerned are changed. Running it
  // again with the same settings gives the same result, which matters because
  // effective_middleware_config() applies it to a copy that may already carry them.
  MonitoringConfig defaults;
  const MonitoringConfig& m = monitoring ? *monitoring : defaults;
  if (!m.metrics && !m.audit) return;
  if (!config.enterprise) {
    pipeline::EnterpriseMiddlewareConfig e;
    e.auth = pipeline::EntAuthConfig{"JWT_SECRET", {"HS256"}, false};
    e.csrf = pipeline::CsrfConfig{{}, false};
    // With metrics off the caller's path and open-access choice are ignored. For example, metrics
    // false with audit true gives "/metrics", disabled and not open to unauthenticated callers.
    e.metrics = pipeline::MetricsConfig{m.metrics ? m.metrics_path : "/metrics", m.metrics,
                                        m.metrics ? m.allow_unauthenticated : false};
    e.error_handler = pipeline::ErrorHandlerConfig{{}, false, true, false};
    e.security_headers = EnterpriseSecurityHeadersConfig{};
    e.security_headers.csp = "default-src 'self'";
    e.security_headers.x_frame_options = "DENY";
    e.security_headers.referrer_policy.reset();
    e.security_headers.permissions_policy.reset();
    e.security_headers.hsts_max_age = 31536000;
    e.security_headers.hsts = true;
    e.security_headers.hsts_include_subdomains = true;
    e.security_headers.hsts_preload = false;
    e.security_headers.x_content_type_options = true;
    e.audit = pipeline::AuditMiddlewareConfig{m.audit, false, m.audit};
    config.enterprise = std::move(e);
    return;
  }
  auto& e = *config.enterprise;
  // An existing block is only added to. Metrics settings overwrite the endpoint, but metrics being
  // off here does not disable what the block already enables.
  if (m.metrics) {
    e.metrics.endpoint = m.metrics_path;
    e.metrics.enabled = true;
    e.metrics.allow_unauthenticated = m.allow_unauthenticated;
  }
  // An audit section that is already enabled is kept as it is, so its own settings survive.
  if (m.audit && !e.audit.enabled) e.audit = pipeline::AuditMiddlewareConfig{true, false, true};
}

// Gives the middleware settings as they apply with monitoring on, or nothing when monitoring is
// off, in which case callers fall back to middleware_. It works on a copy, so asking for it never
// changes the stored settings. It also covers monitoring that was switched on through the
// configuration without any monitoring settings.
std::optional<MiddlewareConfig> Orlan::effective_middleware_config() const {
  if (!config_.enable_monitoring) return std::nullopt;
  MiddlewareConfig copy = middleware_;
  copy.per_request_metrics = true;
  apply_monitoring(copy, monitoring_ ? &*monitoring_ : nullptr);
  return copy;
}

// Answers whether router() must mount the metrics route itself so that authentication covers it. A
// path comes back only when authentication is in force and the metrics endpoint is enabled but not
// open to unauthenticated callers. Otherwise the result is empty, and the middleware stack is not
// told to skip the route.
std::optional<std::string> Orlan::metrics_route_path() const {
  bool auth_in_force = auth_plugin_ || (middleware_.enterprise && middleware_.enterprise->auth.required);
  if (!auth_in_force) return std::nullopt;
  auto effective = effective_middleware_config();
  const MiddlewareConfig& c = effective ? *effective : middleware_;
  if (!c.enterprise || !c.enterprise->metrics.enabled || c.enterprise->metrics.allow_unauthenticated) {
    return std::nullopt;
  }
  return c.enterprise->metrics.endpoint;
}

// Shared by the route check and the API router options, so the path that is claimed is the path
// that is built.
std::string Orlan::health_path() const { return monitoring_ ? monitoring_->health_path : "/health"; }

// --- route plan -------------------------------------------------------------------------

namespace {

// Reduces a path to its form with capture names blanked: "/users/{id}/posts" and
// "/users/{uid}/posts" both give "/users/{}/posts". The leading slash yields an empty first
// segment and a trailing slash an empty last one, so both are preserved. A segment that only
// contains braces partway, such as "v{n}x", is kept as text.
std::string capture_shape(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      out += "{}";
    } else {
      out += seg;
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// A scratch table of claimed routes that mounts nothing. shapes_ remembers the first path seen for
// each capture shape, and routes_ holds the exact path and method pairs. One instance serves one
// pass, since claims from different passes must not clash.
class RouteRegistry {
 public:
  std::expected<void, OrlanError> register_route(std::string_view path, std::string_view method,
                                                 std::string_view label) {
    std::string head = std::string(label) + " '" + std::string(method) + " " + std::string(path);
    if (path.empty() || path.front() != '/') {
      return std::unexpected(OrlanError::config(
          head + "' has an invalid path: route paths MUST start with '/' (the HTTP server framework's router would "
                 "refuse to insert it and abort the build). To bind the mount root, use \"/\" — and disable the "
                 "built-in discovery route with `Orlan::with_builtin_root_route(false)` if the method is GET."));
    }
    std::string shape = capture_shape(path);
    // try_emplace keeps the first path for a shape. After "/users/{id}", a claim of
    // "/users/{name}" fails even with another method, while a second method on "/users/{id}"
    // itself passes.
    auto [it, inserted] = shapes_.try_emplace(shape, std::string(path));
    if (!inserted && it->second != path) {
      return std::unexpected(OrlanError::route_conflict(
          head + "' conflicts with route '" + it->second + "' — the two share the capture-position shape '" + shape +
          "' but differ in capture name; the HTTP router cannot register both, because a capture position takes "
          "one name."));
    }
    // Exact text comparison of path and method, so GET and POST on one path live together and a
    // repeated GET is refused.
    if (!routes_.emplace(std::string(path), std::string(method)).second) {
      return std::unexpected(OrlanError::route_conflict(head + "' is registered more than once"));
    }
    return {};
  }

 private:
  std::map<std::string, std::string> shapes_;
  std::set<std::pair<std::string, std::string>> routes_;
};

// A macro because it has to return from the function or lambda that uses it, which must itself
// return an expected with an OrlanError. It is undefined again right after
// check_route_conflicts().
#define RUDIVIR_TRY_REGISTER(reg, path, method, label) \
  if (auto ok_ = (reg).register_route((path), (method), (label)); !ok_) return std::unexpected(std::move(ok_.error()))

}  // namespace

std::expected<void, OrlanError> Orlan::check_route_conflicts() const {
  // Runs from the most specific message to the most general. Clashes between handler names and
  // endpoint paths are looked for first, because the claim table would only say that a route is
  // registered more than once. After that the route plan is claimed twice, each time in a fresh
  // table.
  const RegistrySnapshot& reg = *registry_;
  // The vector keeps duplicates and registration order, so two handlers of the same name are still
  // caught when the rows are claimed. The set beside it serves only for lookups across lists.
  std::vector<std::string> set_a;
  std::set<std::string> a_index;
  for (const auto& h : reg.handlers) {
    set_a.push_back("/api/" + h->name);
    a_index.insert(set_a.back());
  }
  std::vector<std::string> set_b;
  std::set<std::string> b_index;
  for (const auto& x : reg.extract_handlers) {
    // Entries with a path of their own do not get an automatic "/api/" route;
    // explicit_extract_rows() claims them instead.
    if (x->path) continue;
    set_b.push_back("/api/" + x->name);
    b_index.insert(set_b.back());
  }
  for (const auto& p : set_b) {
    if (a_index.contains(p)) {
      return std::unexpected(OrlanError::route_conflict(
          "handler name collision at '" + p +
          "' — registered through both Orlan::handler and Orlan::handler_extract; pick one"));
    }
  }
  for (const auto& e : reg.endpoints) {
    // Compares paths without looking at methods, so an endpoint "/api/greet" that only answers GET
    // still conflicts with a handler named greet, whose automatic route is POST.
    if (a_index.contains(e->path) || b_index.contains(e->path)) {
      return std::unexpected(OrlanError::route_conflict("endpoint path '" + e->path + "' conflicts with handler auto-route"));
    }
  }

  const std::string health = health_path();
  auto explicit_extract_rows = [&](RouteRegistry& r) -> std::expected<void, OrlanError> {
    for (const auto& x : reg.extract_handlers) {
      if (!x->path) continue;
      // An empty method list claims POST. The loop that follows then has nothing to do, so the
      // route is claimed exactly once.
      if (x->methods.empty()) {
        RUDIVIR_TRY_REGISTER(r, *x->path, "POST", "extract-handler route");
      }
      for (MethodCode m : x->methods) RUDIVIR_TRY_REGISTER(r, *x->path, method_text(m), "extract-handler route");
    }
    return {};
  };
  auto auto_route_rows = [&](RouteRegistry& r) -> std::expected<void, OrlanError> {
    for (const auto& p : set_a) RUDIVIR_TRY_REGISTER(r, p, "POST", "handler auto-route");
    for (const auto& p : set_b) RUDIVIR_TRY_REGISTER(r, p, "POST", "handler auto-route");
    return {};
  };

  // Pass one: the whole route plan.
  {
    RouteRegistry r;
    const bool api = config_.enable_api;
    // Framework routes are claimed before the user's. A duplicate is reported against the later
    // claim, so the message names the user's route and not the built-in one.
    RUDIVIR_TRY_REGISTER(r, "/events/stream", "GET", "reserved framework route");
    if (api && config_.enable_builtin_root_route) RUDIVIR_TRY_REGISTER(r, "/", "GET", "reserved framework route");
    if (api) RUDIVIR_TRY_REGISTER(r, health, "GET", "reserved framework route");
    {
      // Uses the effective settings, as router() does, so a metrics endpoint that only monitoring
      // brings in is claimed too. It is claimed whether or not it needs authentication.
      auto effective = effective_middleware_config();
      const MiddlewareConfig& c = effective ? *effective : middleware_;
      if (c.enterprise && c.enterprise->metrics.enabled) {
        RUDIVIR_TRY_REGISTER(r, c.enterprise->metrics.endpoint, "GET", "reserved metrics route");
      }
    }
    if (k8s_probes_) {
      RUDIVIR_TRY_REGISTER(r, k8s_probes_->first.liveness_path, "GET", "reserved K8s probe route");
      RUDIVIR_TRY_REGISTER(r, k8s_probes_->first.readiness_path, "GET", "reserved K8s probe route");
      RUDIVIR_TRY_REGISTER(r, k8s_probes_->first.startup_path, "GET", "reserved K8s probe route");
    }
    // Both paths are claimed whenever MCP is enabled, even if its Origin policy admits nobody and
    // router() then leaves them unmounted.
    if (config_.enable_mcp) {
      RUDIVIR_TRY_REGISTER(r, "/mcp/message", "POST", "reserved MCP route");
      RUDIVIR_TRY_REGISTER(r, "/mcp/sse", "GET", "reserved MCP route");
    }
    // These three conditions repeat the ones under which router() mounts the A2A routes, and have
    // to change together with them.
    if (config_.enable_a2a && a2a_ && config_.a2a_ingress_status().kind != IngressStatus::Kind::AdmitsNothing) {
      RUDIVIR_TRY_REGISTER(r, "/.well-known/agent-card.json", "GET", "reserved A2A route");
      if (auto rpc = a2a_rpc_mount_path(*a2a_)) RUDIVIR_TRY_REGISTER(r, *rpc, "POST", "reserved A2A route");
    }
    for (const auto& [path, _] : websocket_routes_) RUDIVIR_TRY_REGISTER(r, path, "GET", "WebSocket route");
    for (const auto& [path, _] : sse_routes_) RUDIVIR_TRY_REGISTER(r, path, "GET", "user SSE route");
    // "ANY" is compared as ordinary text. The claim therefore catches two custom routers on one
    // prefix and prefixes that differ only in a capture name.
    for (const auto& c : custom_routers_) RUDIVIR_TRY_REGISTER(r, c.prefix, "ANY", "custom router prefix");
    // With the API channel off these routes are not mounted, so a custom router or socket route
    // may use their paths.
    if (api) {
      if (auto ok = auto_route_rows(r); !ok) return ok;
      for (const auto& e : reg.endpoints) {
        for (MethodCode m : e->methods) RUDIVIR_TRY_REGISTER(r, e->path, method_text(m), "endpoint");
      }
      if (auto ok = explicit_extract_rows(r); !ok) return ok;
    }
  }
  // Pass two: the API router alone, which is built even when the channel is off.
  {
    // router() calls build_api_router() before it looks at enable_api, so that router's own routes
    // must be free of clashes in either case. Endpoints are missing from this pass because
    // router() adds them separately, and only when the channel is on.
    RouteRegistry r;
    if (config_.enable_builtin_root_route) RUDIVIR_TRY_REGISTER(r, "/", "GET", "reserved framework route");
    RUDIVIR_TRY_REGISTER(r, health, "GET", "reserved framework route");
    if (auto ok = auto_route_rows(r); !ok) return ok;
    if (auto ok = explicit_extract_rows(r); !ok) return ok;
  }
  return {};
}

#undef RUDIVIR_TRY_REGISTER

// --- preflight --------------------------------------------------------------------------

std::expected<void, OrlanError> Orlan::preflight(WorkerCap& cap) const {
  // Runs all checks before any route is built and stops at the first failure. cap is an output: it
  // is written only at the very end, after everything has passed, and stays empty when no worker
  // limit is configured.
  if (auto probe = auth::probe_crypto_provider(); !probe) {
    return std::unexpected(OrlanError::config(
        "JWT crypto provider is not usable: " + probe.error().message +
        ". This process refuses to start rather than panic on the first token verification. Cause: the JWT "
        "facility's cryptographic back-end was installed by another part of the process and failed the probe. Fix: "
        "select exactly one cryptographic back-end for the whole process."));
  }
  const RegistrySnapshot& reg = *registry_;
  // One guard on a handler or an endpoint is enough to require a fully configured authentication
  // plugin.
  bool guarded = false;
  for (const auto& h : reg.handlers) guarded = guarded || h->guard.has_value();
  for (const auto& e : reg.endpoints) guarded = guarded || e->guard.has_value();
  if (guarded) {
    // Three different mistakes get three messages, from least to most complete setup: no plugin
    // known at all, a plugin registered without its concrete handle, and an installed plugin that
    // has no JWT settings to produce claims. The order matters, since the third test dereferences
    // the handle.
    if (!auth_plugin_registered_) {
      return std::unexpected(OrlanError::config(
          "auth guards require a OrlanAuthPlugin to be INSTALLED — call orlan.with_auth(OrlanAuthPlugin::..) or "
          "orlan.add_auth(..). Bare orlan.add_plugin(..) is NOT sufficient: it only registers the plugin, while "
          "router() installs the auth middleware from a concrete handle that only with_auth/add_auth store"));
    }
    if (!auth_plugin_) {
      return std::unexpected(OrlanError::config(
          "auth guards require an INSTALLED OrlanAuthPlugin, but this plugin was only REGISTERED via bare "
          "orlan.add_plugin(..) — router() installs the auth middleware from a concrete handle that only "
          "orlan.with_auth(..) / orlan.add_auth(..) store, so no JwtAuthLayer would run, no claims would ever be "
          "injected, and every guarded route would reject with 401. This is NOT a JWT-configuration problem: "
          "re-register the SAME plugin through orlan.with_auth(..) / orlan.add_auth(..)"));
    }
    if (!auth_plugin_->jwt) {
      return std::unexpected(OrlanError::config(
          "auth guards are evaluated against JWT claims, but the installed OrlanAuthPlugin has no JWT configuration "
          "— JwtAuthLayer is the only thing that injects them, so every guarded route would reject with 401. "
          "Configure JWT on the plugin, e.g. OrlanAuthPlugin::basic_auth(JwtConfig::new(..))"));
    }
  }
  const bool enterprise_required = middleware_.enterprise && middleware_.enterprise->auth.required;
  constexpr std::string_view kToggleOff =
      "config.enable_auth = Some(false) does NOT remove an auth plugin that was explicitly installed; authentication "
      "stays ON. Omit the plugin to run without auth.";
  // enable_auth has three states, and unset matches neither comparison. False never removes
  // authentication that is installed or required; it only logs a warning. True without a plugin or
  // a required enterprise setting is an error, so the build cannot end up serving without
  // authentication against the stated wish.
  if (auth_plugin_) {
    if (config_.enable_auth == false) RUDIVIR_LOG(LogLevel::Warn, kTarget, kToggleOff);
  } else if (config_.enable_auth == true && !enterprise_required) {
    return std::unexpected(OrlanError::config(
        "config.enable_auth = Some(true) forces authentication on, but no auth stack will be installed — install one "
        "via orlan.with_auth(..) / orlan.add_auth(OrlanAuthPlugin::..) or set enterprise.auth.required. Refusing to "
        "build rather than serving unauthenticated with the toggle on"));
  } else if (config_.enable_auth == false && enterprise_required) {
    RUDIVIR_LOG(LogLevel::Warn, kTarget, kToggleOff);
  }
  if (monitoring_) {
    // Pairs each path with its field name so the message can say which setting is wrong. Left to
    // the route check below, the same mistake would be reported only under a generic route label.
    for (auto [field, path] : {std::pair<std::string_view, const std::string*>{"health_path", &monitoring_->health_path},
                               {"metrics_path", &monitoring_->metrics_path}}) {
      if (path->empty() || path->front() != '/') {
        return std::unexpected(OrlanError::config(
            "MonitoringConfig::" + std::string(field) + " must begin with '/' (got " + quoted(*path) +
            "); the HTTP server framework cannot mount a route at a path without a leading slash"));
      }
    }
  }
  // set_config() stores a zero without rebuilding the bus, so this is where it is refused. It is
  // tested before the flag below, which describes only values that are too large.
  if (config_.event_bus_capacity == 0) {
    return std::unexpected(OrlanError::config(
        "event_bus_capacity must be at least 1: a zero-capacity broadcast channel cannot be constructed, so the value "
        "could not be applied"));
  }
  // Tests the recorded outcome and not the number, because set_config() also clears the flag when
  // a value within the limit could not be allocated.
  if (!event_bus_matches_config_) {
    return std::unexpected(OrlanError::config(
        "event_bus_capacity = " + std::to_string(config_.event_bus_capacity) +
        " is too large: the bus reserves every slot up front and at most " + std::to_string(kMaxEventBusCapacity) +
        " can be reserved, so the value could not be applied; use a smaller capacity"));
  }
  if (config_.mcp_max_response_fanout == 0) {
    return std::unexpected(OrlanError::config(
        "mcp_max_response_fanout must be at least 1: a zero ceiling rejects every non-empty MCP tool result, so the "
        "MCP channel would answer nothing"));
  }
  if (auto ok = check_route_conflicts(); !ok) return ok;
  if (config_.max_workers) {
    // Zero and too large are both refused before the cap is created. Leaving the setting empty is
    // the way to ask for no limit.
    if (*config_.max_workers == 0) {
      return std::unexpected(OrlanError::config(
          "max_workers = 0 would block every handler request forever (a zero-permit semaphore is never acquirable); "
          "use None for no limit, or a positive value for a real cap"));
    }
    if (*config_.max_workers > kMaxWorkerPermits) {
      return std::unexpected(OrlanError::config("max_workers = " + std::to_string(*config_.max_workers) +
                                                " exceeds the largest worker cap (" +
                                                std::to_string(kMaxWorkerPermits) +
                                                " permits); use None for no limit, or a smaller value"));
    }
    cap = make_worker_cap(*config_.max_workers);
  }
  return {};
}

// --- assembly ---------------------------------------------------------------------------

std::expected<http::Router, OrlanError> Orlan::router() const {
  // The build runs in a fixed order: API routes and endpoints, A2A, custom routers, WebSocket and
  // SSE routes, the event stream, governance, metrics, authentication, MCP, probes, the middleware
  // stack and finally sessions. Moving a step changes which layers cover its routes. The method is
  // const, and what it wraps is copied or shared, so the stored registrations remain for another
  // call.
  WorkerCap cap;
  if (auto ok = preflight(cap); !ok) return std::unexpected(std::move(ok.error()));
  const RegistrySnapshot& reg = *registry_;
  try {
    ApiRouterOptions api_options;
    api_options.health_path = health_path();
    api_options.worker_cap = cap;
    api_options.max_response_fanout = config_.max_response_fanout;
    api_options.enable_builtin_root_route = config_.enable_builtin_root_route;
    // Built even when the channel is off, so that a faulty handler set is reported either way. In
    // that case the result is thrown away below and an empty router takes its place.
    auto api = build_api_router(reg.handlers, reg.extract_handlers, api_options);
    if (!api) return std::unexpected(std::move(api.error()));
    http::Router app = std::move(*api);
    if (!config_.enable_api) {
      RUDIVIR_LOG(LogLevel::Info, kTarget,
                  "config.enable_api = false — the HTTP API channel is not mounted: /api/{name}, route-style "
                  "endpoints, GET /health and GET / are absent. MCP, K8s probes, /metrics, /events/stream, "
                  "WebSocket/SSE routes and custom routers are unaffected.");
      app = http::Router();
    } else {
      for (const auto& e : reg.endpoints) {
        for (MethodCode m : e->methods) {
          http::Handler h = endpoint_route(e, event_bus_);
          // The guard is applied last and so runs first: a request it rejects never takes a worker
          // permit. The same cap goes to the API router and the MCP state, so it is one setting
          // for all three.
          if (cap) h = limit_concurrency(std::move(h), cap);
          if (e->guard) h = pipeline::auth_guard_layer(e->guard)(std::move(h));
          app.route(e->path, method_text(m), std::move(h));
        }
      }
    }
    // Mounted after the authentication layers, which then wrap only the message route, and
    // inside its Origin/Host gate.
    std::shared_ptr<McpEndpointState> mcp_state;
    // mcp_state doubles as the signal for the later merge. It stays null when MCP is off or its
    // policy admits nobody, and the mounting step is then skipped.
    if (config_.enable_mcp) {
      auto status = config_.mcp_ingress_status();
      if (status.kind == IngressStatus::Kind::AdmitsNothing) {
        RUDIVIR_LOG(LogLevel::Warn, kTarget,
                    "MCP is ENABLED but its Origin policy admits nobody, so its routes are NOT MOUNTED: /mcp/message "
                    "and /mcp/sse do not exist on this router. Set OrlanConfig::mcp_allowed_origins for browser "
                    "callers, and/or OrlanConfig::mcp_allow_absent_origin for non-browser MCP clients (which send no "
                    "Origin header); or set enable_mcp: false if the channel is not wanted. Assert on "
                    "OrlanConfig::mcp_ingress_status() to catch this before deploy.",
                    {"mcp_ingress", status.label()});
      } else {
        // Only a warning: the routes are still served when origins are listed without any allowed
        // hosts.
        if (!config_.mcp_allowed_origins.empty() && config_.mcp_allowed_hosts.empty()) {
          RUDIVIR_LOG(LogLevel::Warn, kTarget,
                      "MCP transport is serving with the Host allowlist DISABLED; set OrlanConfig::mcp_allowed_hosts "
                      "to enable DNS-rebinding defense-in-depth behind the Origin gate",
                      {"allowed_origins", config_.mcp_allowed_origins.size()});
        }
        mcp_state = std::make_shared<McpEndpointState>();
        // The slot is handed over, not the current snapshot. publish() writes each later snapshot
        // into that slot, whereas the API routes above are built from the snapshot taken at the
        // start.
        mcp_state->registry = registry_slot_.get();
        mcp_state->auth = mcp_auth_;
        mcp_state->mcp_max_response_fanout = config_.mcp_max_response_fanout;
        mcp_state->gate = mcp_gate_;
        mcp_state->worker_cap = cap;
      }
    }
    if (config_.enable_a2a) {
      // A missing service is logged at debug level only, since the channel can be enabled without
      // being used. A policy that shuts out everyone is worth a warning. Otherwise the routes are
      // merged here, before governance and authentication are applied.
      if (!a2a_) {
        RUDIVIR_LOG(LogLevel::Debug, kTarget,
                    "A2A is enabled but no service is installed, so no A2A routes are mounted. Install one with "
                    "Orlan::set_a2a_service to serve an agent card and a JSON-RPC endpoint.");
      } else if (auto status = config_.a2a_ingress_status(); status.kind == IngressStatus::Kind::AdmitsNothing) {
        RUDIVIR_LOG(LogLevel::Warn, kTarget,
                    "A2A is ENABLED with a service installed, but its Origin policy admits nobody, so its routes are "
                    "NOT MOUNTED: /.well-known/agent-card.json does not exist on this router. Set "
                    "OrlanConfig::a2a_allow_absent_origin for agent-to-agent callers (which send no Origin header), "
                    "and/or OrlanConfig::a2a_allowed_origins for browser callers; or set enable_a2a: false if the "
                    "channel is not wanted. Assert on OrlanConfig::a2a_ingress_status() to catch this before deploy.",
                    {"a2a_ingress", status.label()});
      } else {
        auto a2a = a2a_router(a2a_, McpHttpConfig::for_a2a(config_));
        if (!a2a) return std::unexpected(std::move(a2a.error()));
        app.merge(std::move(*a2a));
      }
    }
    for (const auto& c : custom_routers_) {
      // Has to be checked here, because the route check accepts "/" as a valid path with a leading
      // slash.
      if (c.prefix == "/") {
        return std::unexpected(OrlanError::config(
            "custom router prefix '/' cannot be nested: the HTTP router nests only under a non-root prefix; merge "
            "the router's routes into the application instead"));
      }
      app.nest(c.prefix, c.router);
    }
    for (const auto& [_, r] : websocket_routes_) app.merge(r);
    for (const auto& [path, r] : sse_routes_) {
      // A path without a leading slash has already failed in preflight(). What arrives here is one
      // the claim table accepted but the router refused, such as a malformed capture.
      if (!r) {
        return std::unexpected(OrlanError::config("user SSE route 'GET " + path +
                                                  "' cannot be mounted: the HTTP router refused its path"));
      }
      app.merge(*r);
    }
    app.merge(event_stream_router(event_bus_));

    // Finds out in advance which authentication will be applied, because governance is layered
    // before authentication is. The choice is the same as the one for applied_auth further down:
    // an explicit plugin wins, otherwise the enterprise settings decide. The two places must
    // agree, or these checks would describe a different setup from the one built.
    if (governance_) {
      bool has_jwt = false;
      bool has_auth_layer = false;
      if (auth_plugin_) {
        has_jwt = auth_plugin_->jwt.has_value();
        has_auth_layer = has_jwt || auth_plugin_->api_key.has_value();
      } else if (middleware_.enterprise) {
        auto derived = pipeline::auth_plugin_from_shorthand(middleware_.enterprise->auth);
        if (!derived) return std::unexpected(std::move(derived.error()));
        if (*derived) {
          has_jwt = (*derived)->jwt.has_value();
          has_auth_layer = has_jwt || (*derived)->api_key.has_value();
        }
      }
      // Without a trusted header the tenant can come only from JWT claims, so an API key alone is
      // not enough and the build fails. With a header configured, a missing JWT is accepted, but
      // the header name itself is checked.
      if (!trusted_tenant_header_) {
        if (!has_jwt) {
          return std::unexpected(OrlanError::config(
              "ZELK governance engine is installed but no source of tenant identity is configured. Add a JWT auth "
              "plugin (Orlan::add_auth / with_auth, or enterprise.auth) so the layer can read verified `tenant_id` "
              "claims — JwtAuthLayer is the only thing that injects them, so an API-key-only plugin does not count. "
              "ONLY IF nothing in this process authenticates the caller — no JWT layer, no API-key layer — and an "
              "upstream gateway both authenticates and overwrites a tenant header at its trust boundary, call "
              "Orlan::set_governance_trusted_tenant_header with that header instead. Without either, every request "
              "would be rejected."));
        }
      } else {
        const std::string& header = *trusted_tenant_header_;
        // The empty name is tested first to give it a message of its own. A name such as "Tenant
        // ID" gets past this test and is refused by the next one because of the space.
        if (header.empty()) {
          return std::unexpected(OrlanError::config(
              "governance trusted tenant header is empty; an empty header name can never match a request header, so "
              "every governed request would fail closed. Pass the header the deployment's trust boundary writes, "
              "e.g. Orlan::set_governance_trusted_tenant_header(\"X-Tenant-ID\")"));
        }
        if (!http::valid_header_name(header)) {
          return std::unexpected(OrlanError::config(
              "governance trusted tenant header " + quoted(header) +
              " is not a valid HTTP header name (invalid HTTP header name); it can never match a request header, so "
              "every governed request would fail closed. HTTP field names are ASCII tokens — no spaces, no "
              "separators such as ':' or '/'. Did you mean \"X-Tenant-ID\"?"));
        }
        // Neither branch stops the build. They tell apart a header that is a fallback beside JWT
        // claims from one that is the only source of the tenant while an API key authenticates the
        // caller.
        if (has_auth_layer && has_jwt) {
          RUDIVIR_LOG(LogLevel::Warn, kTarget,
                      "a governance trusted tenant header is configured alongside an in-process JWT auth layer; the "
                      "header is read only on requests that carry no JwtClaims, and is client-controlled unless the "
                      "deployment overwrites or strips it at its trust boundary");
        } else if (has_auth_layer) {
          RUDIVIR_LOG(LogLevel::Warn, kTarget,
                      "a governance trusted tenant header is configured, but authentication is terminated IN THIS "
                      "PROCESS by a layer that injects no JwtClaims (API key). Nothing upstream is guaranteed to have "
                      "overwritten the header, and it is now the ONLY source of tenant identity: every authenticated "
                      "caller can select the tenant its own request is governed as. Install a JWT auth plugin so the "
                      "tenant comes from a signed claim, or ensure the trust boundary overwrites this header on every "
                      "inbound request");
        }
      }
      // Applied before authentication wraps the application, so on a request authentication runs
      // first and the verified claims are there when governance looks for the tenant. MCP, probe
      // and metrics routes are added later and are not under this layer.
      app.layer(pipeline::governance_layer(governance_, trusted_tenant_header_));
    }

    auto metrics_path = metrics_route_path();
    // Placed between the two layers on purpose: after governance, so a metrics request needs no
    // tenant, and before authentication, so it does need credentials.
    if (metrics_path) app.get(*metrics_path, pipeline::metrics_exposition_handler());

    const bool enterprise_required = middleware_.enterprise && middleware_.enterprise->auth.required;
    std::shared_ptr<const pipeline::OrlanAuthPlugin> applied_auth;
    // An explicitly installed plugin takes precedence, and only without one are the enterprise
    // settings turned into a plugin. That conversion may succeed and still yield none, which
    // leaves applied_auth null and the routes unwrapped.
    if (auth_plugin_) {
      if (enterprise_required) {
        RUDIVIR_LOG(LogLevel::Warn, kTarget,
                    "enterprise.auth.required is set but an explicit OrlanAuthPlugin is installed; enterprise.auth is "
                    "ignored (the explicit plugin takes precedence)");
      }
      applied_auth = auth_plugin_;
    } else if (middleware_.enterprise) {
      auto derived = pipeline::auth_plugin_from_shorthand(middleware_.enterprise->auth);
      if (!derived) return std::unexpected(std::move(derived.error()));
      if (*derived) applied_auth = std::make_shared<const pipeline::OrlanAuthPlugin>(std::move(**derived));
    }
    // Built once: the MCP endpoint judges handler tools by the same table.
    std::shared_ptr<const pipeline::RbacState> rbac;
    // Stays null when no role settings exist; both users below receive it in either state.
    if (applied_auth && applied_auth->rbac) rbac = pipeline::build_rbac_state(*applied_auth->rbac);
    if (applied_auth) {
      // Covers everything mounted so far. The MCP and probe routes are merged after this point so
      // that they stay outside it.
      auto wrapped = pipeline::apply_auth_plugin(*applied_auth, std::move(app), rbac);
      if (!wrapped) return std::unexpected(std::move(wrapped.error()));
      app = std::move(*wrapped);
    }
    if (mcp_state) {
      http::Layer message_layer;
      if (applied_auth) {
        // The plugin is applied to whole routers, so the single handler is put into a router with
        // one route, wrapped, and turned back into a handler. The path is repeated because that
        // inner router does its own matching. Plugin and role table are captured by value, which
        // keeps them alive for as long as the layer exists.
        message_layer = [applied_auth, rbac](http::Handler inner) -> http::Handler {
          http::Router one;
          one.post("/mcp/message", std::move(inner));
          // The key material was checked when the application's routes were wrapped.
          auto wrapped = pipeline::apply_auth_plugin(*applied_auth, std::move(one), rbac);
          auto shared = std::make_shared<const http::Router>(std::move(*wrapped));
          return [shared](http::Request request) { return shared->call(std::move(request)); };
        };
      }
      // Must be set before the state is moved into mcp_router() two statements below. Without
      // authentication it is null and message_layer is empty.
      mcp_state->rbac = rbac;
      std::uint64_t body_limit = middleware_.body_limit.value_or(kMcpDefaultBodyLimit);
      app.merge(mcp_router(std::move(mcp_state), McpHttpConfig::for_mcp(config_), body_limit, message_layer));
    }

    if (k8s_probes_) {
      // Merged after authentication, so an orchestrator can call the probes without credentials.
      // The middleware stack and the session layer below are still applied around them.
      auto probes = probe_router(k8s_probes_->first, k8s_probes_->second);
      if (!probes) return std::unexpected(std::move(probes.error()));
      app.merge(std::move(*probes));
    }

    auto effective = effective_middleware_config();
    pipeline::MiddlewareRouterOptions options;
    // True exactly when the metrics route was mounted above. The stack must then not add its own,
    // or the same path would be registered twice.
    options.skip_metrics_route = metrics_path.has_value();
    options.metrics_store = metrics_store_;
    options.websocket_origins = config_.websocket_allowed_origins;
    options.authenticated = applied_auth != nullptr;
    // Wraps the complete application, with MCP and probes included. The effective settings are
    // used when monitoring is on, the stored ones otherwise.
    auto stacked =
        pipeline::build_platform_middleware_router(std::move(app), effective ? *effective : middleware_, options);
    if (!stacked) return std::unexpected(std::move(stacked.error()));
    app = std::move(*stacked);

    // Added last and therefore outermost: a request passes the session layer before the middleware
    // stack and authentication. The config is copied into a shared object, so session_ stays
    // usable for another build.
    if (session_) {
      app.layer(pipeline::session_layer(std::make_shared<const pipeline::SessionConfig>(session_->first),
                                        session_->second));
    }
    return app;
  } catch (const std::invalid_argument& e) {
    // The router reports a bad path or a clash by throwing std::invalid_argument. Caught here, it
    // reaches the caller as an ordinary configuration error; other exceptions are not handled.
    return std::unexpected(OrlanError::config(std::string("the HTTP router refused the route plan: ") + e.what()));
  }
}

// --- engine builder ---------------------------------------------------------------------

Orlan build_engine(const EngineBuilderSettings& s) {
  std::optional<OrlanConfig> base;
  if (s.config) {
    base = s.config;
  } else if (s.bind_address != "0.0.0.0:3000") {
    // An address that cannot be parsed is passed over without an error, which leaves the default
    // host and port in force.
    if (auto addr = parse_bind_address(s.bind_address)) {
      base = OrlanConfig{};
      base->host = addr->host;
      base->port = addr->port;
    }
  }
  Orlan app;
  if (base) app.set_config(*base);
  if (s.bind_called) {
    if (auto addr = parse_bind_address(s.bind_address)) {
      // Each override copies the current config, changes its own fields and sets it again. The
      // event bus capacity is the same in the copy, so set_config() does not rebuild the bus.
      OrlanConfig c = app.config();
      c.host = addr->host;
      c.port = addr->port;
      app.set_config(std::move(c));
    }
  }
  if (s.graceful_shutdown_timeout_secs) {
    OrlanConfig c = app.config();
    c.graceful_shutdown_timeout_secs = *s.graceful_shutdown_timeout_secs;
    app.set_config(std::move(c));
  }
  pipeline::OrlanPreset preset = s.preset.value_or(pipeline::OrlanPreset::None);
  MiddlewareConfig middleware = s.middleware ? *s.middleware : MiddlewareConfig::from_preset(preset);
  // The enterprise block is chosen separately from the rest: the one set on the builder, then the
  // one inside the middleware settings, then the preset's. Explicit middleware without such a
  // block therefore still receives the preset's.
  std::optional<pipeline::EnterpriseMiddlewareConfig> enterprise = s.enterprise;
  if (!enterprise) enterprise = middleware.enterprise;
  if (!enterprise) enterprise = MiddlewareConfig::from_preset(preset).enterprise;
  // If all three sources are empty the middleware is left without a block, and authentication or
  // metrics can then come only from later calls on the returned object.
  if (enterprise) middleware.enterprise = std::move(enterprise);
  app.set_middleware(std::move(middleware));
  return app;
}

}  // namespace rudivir::orlan

/*
 * Builds the router of the HTTP API from the registered handlers. Names are checked first, so a
 * duplicate is reported before a route is added. Each route added also leaves a RouteEntry, and
 * the health and discovery bodies are rendered from those entries once all handler routes exist.
 * The two built-in routes come last and are not among the entries.
 */
#include "orlan/platform/api_router.h"

#include "core/json.h"
#include "orlan/pipeline/auth.h"

#include <set>

namespace rudivir::orlan {

namespace net = boost::asio;
using core::Value;
using core::ValueMap;

namespace {
// A missing text becomes an empty Value, so the key stays present in the JSON object.
Value optional_text(const std::optional<std::string>& t) { return t ? Value(*t) : Value(); }
}  // namespace

std::string health_body(std::span<const RouteEntry> entries) {
  core::ValueArray names;
  names.reserve(entries.size());
  // One name per entry, not per handler: an extractor-based handler routed for GET and POST is
  // listed twice.
  for (const auto& e : entries) names.push_back(Value(e.name));
  ValueMap m;
  m.insert("handlers", Value(std::move(names)));
  m.insert("status", Value("ok"));
  m.insert("version", Value(kPlatformVersion));
  return core::to_json(m);
}

std::string discovery_body(std::span<const RouteEntry> entries) {
  core::ValueArray out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    core::ValueArray params;
    for (const auto& p : e.params) {
      ValueMap pm;
      pm.insert("description", optional_text(p.description));
      pm.insert("name", Value(p.name));
      pm.insert("required", Value(p.required));
      pm.insert("type", Value(p.type));
      params.push_back(Value(std::move(pm)));
    }
    ValueMap m;
    m.insert("description", optional_text(e.description));
    m.insert("method", Value(e.method));
    m.insert("name", Value(e.name));
    m.insert("params", Value(std::move(params)));
    m.insert("path", Value(e.path));
    out.push_back(Value(std::move(m)));
  }
  return core::to_json(Value(std::move(out)));
}

std::expected<http::Router, OrlanError> build_api_router(std::span<const std::shared_ptr<const HandlerEntry>> handlers,
                                                         std::span<const std::shared_ptr<const ExtractHandlerEntry>> extract,
                                                         const ApiRouterOptions& options) {
  // One set serves both lists, since a plain handler and an extractor-based one of the same name
  // would both claim /api/{name} by default.
  std::set<std::string, std::less<>> names;
  for (const auto& h : handlers) {
    if (!names.insert(h->name).second) return std::unexpected(OrlanError::duplicate_handler(h->name));
  }
  for (const auto& x : extract) {
    if (!names.insert(x->name).second) return std::unexpected(OrlanError::duplicate_handler(x->name));
  }

  // Without a cap the handler is passed through unwrapped. The lambda refers to options, so it
  // must not outlive this call.
  auto limit = [&](http::Handler h) {
    return options.worker_cap ? limit_concurrency(std::move(h), options.worker_cap) : h;
  };
  std::vector<RouteEntry> entries;
  http::Router router;
  // The router reports a route it will not take by throwing std::invalid_argument; the catch turns
  // that into a config error, and the partly built router is dropped.
  try {
    for (const auto& h : handlers) {
      std::string path = "/api/" + h->name;
      RouteEntry entry{h->name, path, "POST", {}, h->description};
      for (const auto& p : h->handler->params()) {
        entry.params.push_back(
            RouteEntryParam{p.name, std::string(p.param_type.json_type_name()), p.description, p.required});
      }
      entries.push_back(std::move(entry));
      http::Handler route = limit(handler_route(h, options.max_response_fanout));
      // The guard decides before a permit is taken, so it wraps the limit.
      if (h->guard) route = pipeline::auth_guard_layer(h->guard)(std::move(route));
      router.post(path, std::move(route));
    }
    for (const auto& x : extract) {
      // A handler without a path of its own gets the same default route as a plain one; its method
      // list is read only when it names a path.
      if (!x->path) {
        std::string path = "/api/" + x->name;
        entries.push_back(RouteEntry{x->name, path, "POST", {}, x->description});
        router.post(path, limit(x->handler));
        continue;
      }
      // An empty method list means POST. Each method gets its own entry and its own route, so GET
      // and POST on one path add two of both.
      std::vector<MethodCode> methods = x->methods.empty() ? std::vector<MethodCode>{MethodCode::Post} : x->methods;
      for (MethodCode m : methods) {
        entries.push_back(RouteEntry{x->name, *x->path, std::string(method_text(m)), {}, x->description});
        router.route(*x->path, method_text(m), limit(x->handler));
      }
    }
  } catch (const std::invalid_argument& e) {
    return std::unexpected(OrlanError::config(std::string("the HTTP router refused a route: ") + e.what()));
  }

  // Rendered once and shared by the route lambdas, because the entries do not change after this
  // point. A route added later would not show up in either body.
  auto health = std::make_shared<const std::string>(health_body(entries));
  auto discovery = std::make_shared<const std::string>(discovery_body(entries));
  try {
    // Neither built-in route goes through limit(), so health and discovery still answer while
    // handlers hold all the permits.
    router.get(options.health_path, [health](http::Request) -> net::awaitable<http::Response> {
      co_return http::Response::json(200, *health);
    });
    if (options.enable_builtin_root_route) {
      router.get("/", [discovery](http::Request) -> net::awaitable<http::Response> {
        co_return http::Response::json(200, *discovery);
      });
    }
  } catch (const std::invalid_argument& e) {
    return std::unexpected(OrlanError::config(std::string("the HTTP router refused a route: ") + e.what()));
  }
  return router;
}

}  // namespace rudivir::orlan

// The platform's router: path templates with "{name}" and "{*rest}" captures, handlers
// joined per path by method, GET answering HEAD, nesting under a prefix, merging, layers
// and the fallback. A router is callable in process (call()), which is how the listener,
// the ASGI bridge and tests use it alike.
//
//   Router api;
//   api.get("/users/{id}", get_user).post("/users", create_user);
//   Router app;
//   app.nest("/api", std::move(api)).layer(log_layer);   // the layer wraps what is there now
//   Response r = co_await app.call(std::move(request));
//
// A layer wraps exactly the routes present when it is applied, plus the fallback; routes
// added later are not wrapped. Unmatched paths go to the fallback (404 by default); a
// matched path without the method answers 405 with "allow".
#pragma once

#include "orlan/http.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rudivir::orlan::http {

using Layer = std::function<Handler(Handler)>;

// Watches a request body while it arrives, so a route refuses a body as soon as it breaks
// the route's own rules instead of after reading it whole.
class BodyWatcher {
 public:
  virtual ~BodyWatcher() = default;
  // `body` is everything received so far, the body not yet whole. A response ends the read:
  // the server sends it and closes the connection.
  virtual std::optional<Response> observe(std::string_view body) = 0;
};
// Made once per request from its headers; a null watcher watches nothing.
using BodyWatcherFactory = std::function<std::unique_ptr<BodyWatcher>(const Headers& headers)>;

struct RouteOptions {
  // Cap on this route's request body; the server's own cap otherwise.
  std::optional<std::uint64_t> body_limit;
  // Watches this route's request bodies while they arrive.
  BodyWatcherFactory watch_body;
};

class Router {
 public:
  Router();

  // Adds `handler` for `method` at `path` ("*" answers every method). A path must begin
  // with "/"; a capture takes one whole segment, "{*rest}" only the last one. Registering
  // the same method twice for a path replaces it. Throws std::invalid_argument on a
  // malformed template: routes are fixed by code, not by clients.
  Router& route(std::string_view path, std::string_view method, Handler handler, RouteOptions options = {});
  Router& get(std::string_view path, Handler h) { return route(path, "GET", std::move(h)); }
  Router& post(std::string_view path, Handler h) { return route(path, "POST", std::move(h)); }
  Router& put(std::string_view path, Handler h) { return route(path, "PUT", std::move(h)); }
  Router& del(std::string_view path, Handler h) { return route(path, "DELETE", std::move(h)); }

  // Mounts every route of `other` under `prefix` ("/api" + "/x" is "/api/x"; "/" of the
  // nested router is the prefix itself).
  Router& nest(std::string_view prefix, Router other);
  // Takes every route of `other`; methods of a shared path are joined. `other`'s fallback
  // is taken when this router has none of its own.
  Router& merge(Router other);
  Router& fallback(Handler handler);
  Router& layer(const Layer& layer);

  // Never fails: errors are ordinary responses.
  boost::asio::awaitable<Response> call(Request request) const;
  // As call(), for a router that is neither changed nor destroyed before the call completes
  // (a listener's own): the call does not hold the routes, so the threads serving one
  // router do not share a reference count that each request would change.
  boost::asio::awaitable<Response> call_stable(Request request) const;

  // The body cap of the route `method path` would reach, when it has one.
  std::optional<std::uint64_t> body_limit_for(std::string_view method, std::string_view path) const;
  // The body watcher factory of the route `path` matches, if it has one.
  const BodyWatcherFactory* body_watcher_for(std::string_view method, std::string_view path) const;
  // The largest body cap any route sets.
  std::optional<std::uint64_t> largest_body_limit() const;

  // Route templates in registration order (for conflict checks and listings).
  std::vector<std::string> paths() const;
  bool has_route(std::string_view path) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  void detach();
};

// Percent-decodes a path segment ("%2F" becomes "/"); nothing for a broken escape.
std::optional<std::string> percent_decode_path(std::string_view raw);

}  // namespace rudivir::orlan::http

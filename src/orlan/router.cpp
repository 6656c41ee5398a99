/*
 * Keeps a list of parsed route templates and sends each request to the best match's handler.
 * Registration parses a template into segments and joins it with a route of the same shape, so one
 * route holds all methods of its path. A call splits the path, picks a route, attaches the
 * template and captures to the request, then chooses by method. Copies of a router share one Impl
 * until one of them is changed, and every changing method calls detach() first for that reason.
 * Calls only read the Impl.
 */
#include "orlan/router.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <stdexcept>

namespace rudivir::orlan::http {

namespace {

// The values are the ranking that ranks_below compares, so Static must stay the largest and
// CatchAll the smallest.
enum class SegKind : std::uint8_t { CatchAll = 0, Param = 1, Static = 2 };

struct Segment {
  SegKind kind;
  std::string text;  // literal, or capture name
};

struct MethodHandler {
  std::string method;
  Handler handler;
};

struct Route {
  std::string path;
  std::vector<Segment> segments;
  std::vector<MethodHandler> methods;
  Handler not_allowed;  // wrapped by the same layers as the methods
  RouteOptions options;
};

using PathParts = boost::container::small_vector<std::string_view, 12>;

// The parts are views into `path`, which must outlive them. Empty parts are kept: "/a/" gives "a"
// and "", so a trailing slash makes a different path, while "" and "/" both give no parts.
// Templates and request paths are split here alike, which is what lets match() compare them by
// index.
PathParts split_path(std::string_view path) {
  PathParts out;
  if (path.empty() || path == "/") return out;
  if (path.front() == '/') path.remove_prefix(1);
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::vector<Segment> parse_template(std::string_view path) {
  if (path.empty() || path.front() != '/') throw std::invalid_argument("route path must begin with \"/\": " + std::string(path));
  std::vector<Segment> segs;
  auto parts = split_path(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (!p.empty() && p.front() == '{') {
      if (p.size() < 3 || p.back() != '}') throw std::invalid_argument("malformed capture in route path: " + std::string(path));
      std::string_view name = p.substr(1, p.size() - 2);
      // The size test above guarantees at least one character here. "{*}" gets this far and is
      // refused below, once the star is removed and no name is left.
      if (name.front() == '*') {
        name.remove_prefix(1);
        if (name.empty() || i + 1 != parts.size())
          throw std::invalid_argument("a \"{*rest}\" capture must be the last segment: " + std::string(path));
        segs.push_back({SegKind::CatchAll, std::string(name)});
      } else {
        if (name.find_first_of("{}/*") != std::string_view::npos)
          throw std::invalid_argument("malformed capture in route path: " + std::string(path));
        segs.push_back({SegKind::Param, std::string(name)});
      }
    } else {
      if (p.find_first_of("{}") != std::string_view::npos)
        throw std::invalid_argument("malformed capture in route path: " + std::string(path));
      segs.push_back({SegKind::Static, std::string(p)});
    }
  }
  return segs;
}

// Two templates are the same route when their segments agree in kind and literal text.
bool same_shape(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind) return false;
    if (a[i].kind == SegKind::Static && a[i].text != b[i].text) return false;
  }
  return true;
}

Handler default_fallback() {
  return [](Request) -> boost::asio::awaitable<Response> { co_return Response::empty(404); };
}

// Trailing slashes of the prefix are dropped so that "/api/" and "/x" join as "/api/x". An empty
// prefix with "/" stays "/", since parse_template refuses an empty path.
std::string join_prefix(std::string_view prefix, std::string_view path) {
  std::string p(prefix);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (path == "/" || path.empty()) return p.empty() ? "/" : p;
  return p + std::string(path);
}

}  // namespace

std::optional<std::string> percent_decode_path(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // Two digits must follow the percent sign: "%2F" passes with i = 0 and size 3, "%2" does not.
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = hex_digit_value(raw[i + 1]), lo = hex_digit_value(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

struct Router::Impl {
  std::vector<Route> routes;
  Handler fallback = default_fallback();
  bool own_fallback = false;

  Route* find_shape(const std::vector<Segment>& segs) {
    for (Route& r : routes)
      if (same_shape(r.segments, segs)) return &r;
    return nullptr;
  }

  // On a shared shape the existing route keeps its path, capture names and not_allowed; only
  // methods and options are taken over. After "/users/{id}", a handler added at "/users/{uid}"
  // therefore receives its capture as "id". Options that the incoming route leaves unset do not
  // clear those already there.
  void add(Route incoming) {
    if (Route* existing = find_shape(incoming.segments)) {
      for (MethodHandler& m : incoming.methods) {
        auto it = std::find_if(existing->methods.begin(), existing->methods.end(),
                               [&](const MethodHandler& e) { return e.method == m.method; });
        if (it != existing->methods.end()) it->handler = std::move(m.handler);
        else existing->methods.push_back(std::move(m));
      }
      if (incoming.options.body_limit) existing->options.body_limit = incoming.options.body_limit;
      if (incoming.options.watch_body) existing->options.watch_body = std::move(incoming.options.watch_body);
      return;
    }
    routes.push_back(std::move(incoming));
  }

  // The kinds of a route's segments up to its catch-all, compared left to right.
  static bool ranks_below(const Route& a, const Route& b) {
    auto kinds_end = [](const Route& r) {
      auto it = std::find_if(r.segments.begin(), r.segments.end(),
                             [](const Segment& s) { return s.kind == SegKind::CatchAll; });
      return it == r.segments.end() ? it : it + 1;
    };
    // For "/users/me" the kinds are 2, 2 and for "/users/{id}" 2, 1, so the capture ranks below
    // and the literal wins, whatever the registration order.
    return std::lexicographical_compare(a.segments.begin(), kinds_end(a), b.segments.begin(), kinds_end(b),
                                        [](const Segment& x, const Segment& y) { return x.kind < y.kind; });
  }

  // The best match: static segments beat captures, captures beat a catch-all. Runs for every
  // request, so it allocates nothing unless the path is unusually deep.
  const Route* match(std::string_view path, std::vector<std::pair<std::string, std::string>>* params) const {
    const PathParts parts = split_path(path);
    const Route* best = nullptr;
    for (const Route& r : routes) {
      bool ok = true;
      for (std::size_t i = 0; i < r.segments.size() && ok; ++i) {
        const Segment& s = r.segments[i];
        if (s.kind == SegKind::CatchAll) break;
        // Tested before parts[i] is read, as the template may be longer than the path. Literals
        // are compared with the undecoded path, and a capture refuses an empty part, so "/users/"
        // does not reach "/users/{id}".
        if (i >= parts.size()) ok = false;
        else if (s.kind == SegKind::Static) ok = parts[i] == s.text;
        else ok = !parts[i].empty();
      }
      if (!ok) continue;
      bool catch_all = !r.segments.empty() && r.segments.back().kind == SegKind::CatchAll;
      if (!catch_all && r.segments.size() != parts.size()) continue;
      // Two matching routes cannot tie: with equal kinds, and literals both equal to the path's,
      // they would have the same shape, and add() has already joined those.
      if (!best || ranks_below(*best, r)) best = &r;
    }
    if (best && params) {
      // Decoding comes after splitting, so an escaped slash does not start a new segment: "a%2Fb"
      // fills a single capture with "a/b". A value with a broken escape is passed on undecoded.
      for (std::size_t i = 0; i < best->segments.size(); ++i) {
        const Segment& s = best->segments[i];
        if (s.kind == SegKind::Param) {
          auto v = percent_decode_path(parts[i]);
          params->emplace_back(s.text, v ? std::move(*v) : std::string(parts[i]));
        } else if (s.kind == SegKind::CatchAll) {
          std::string rest;
          for (std::size_t j = i; j < parts.size(); ++j) {
            if (j > i) rest.push_back('/');
            rest.append(parts[j]);
          }
          auto v = percent_decode_path(rest);
          params->emplace_back(s.text, v ? std::move(*v) : rest);
        }
      }
    }
    return best;
  }
};

Router::Router() : impl_(std::make_shared<Impl>()) {}

// Copy on write: changes must not reach other copies of the router, nor a running call() that
// holds the same Impl. Any pointer or reference into the routes must be taken after this, as impl_
// may now be another object.
void Router::detach() {
  if (impl_.use_count() > 1) impl_ = std::make_shared<Impl>(*impl_);
}

Router& Router::route(std::string_view path, std::string_view method, Handler handler, RouteOptions options) {
  if (method != "*" && !valid_method(method)) throw std::invalid_argument("invalid HTTP method: " + std::string(method));
  detach();
  Route r;
  r.path = std::string(path);
  r.segments = parse_template(path);
  r.methods.push_back({std::string(method), std::move(handler)});
  r.options = options;
  // call() fills in "allow" from the methods the route has when the request arrives.
  r.not_allowed = [](Request) -> boost::asio::awaitable<Response> { co_return Response::empty(405); };
  impl_->add(std::move(r));
  return *this;
}

Router& Router::nest(std::string_view prefix, Router other) {
  // Besides sparing other copies, this separates impl_ from other.impl_ when a router is nested
  // into itself; otherwise add() would grow the vector the loop walks.
  detach();
  for (Route& r : other.impl_->routes) {
    Route copy = r;
    copy.path = join_prefix(prefix, r.path);
    // Parsed again from the joined path, since the prefix adds segments and may hold captures of
    // its own. Handlers keep the layers they had; the nested router's fallback is not taken.
    copy.segments = parse_template(copy.path);
    impl_->add(std::move(copy));
  }
  return *this;
}

Router& Router::merge(Router other) {
  detach();
  for (Route& r : other.impl_->routes) impl_->add(r);
  // Only a fallback set through fallback() or taken by a merge counts as own. The default one
  // gives way here even when layers have wrapped it.
  if (!impl_->own_fallback && other.impl_->own_fallback) {
    impl_->fallback = other.impl_->fallback;
    impl_->own_fallback = true;
  }
  return *this;
}

Router& Router::fallback(Handler handler) {
  detach();
  impl_->fallback = std::move(handler);
  impl_->own_fallback = true;
  return *this;
}

// Wraps what is already wrapped, so the layer applied last runs outermost. The 405 and 404 answers
// are wrapped too, and so pass through the same layers as ordinary handlers.
Router& Router::layer(const Layer& layer) {
  detach();
  for (Route& r : impl_->routes) {
    for (MethodHandler& m : r.methods) m.handler = layer(std::move(m.handler));
    r.not_allowed = layer(std::move(r.not_allowed));
  }
  impl_->fallback = layer(std::move(impl_->fallback));
  return *this;
}

namespace {

// A call's routing and handling. `Held` is what keeps the routes for the call: a shared
// pointer to them, or a plain pointer where the router outlives the call unchanged.
template <typename Held>
boost::asio::awaitable<Response> dispatch(Held impl, Request request) {
  std::vector<std::pair<std::string, std::string>> params;
  // The route points into the Impl and is used after the handler resumes, so the routes must stay
  // in place until the coroutine ends. Captures are copied into params as strings, so moving the
  // request later does not affect them.
  const Route* route = impl->match(request.path(), &params);
  if (!route) {
    auto pending = impl->fallback(std::move(request));
    Response r = co_await std::move(pending);
    co_return r;
  }
  {
    // Both in one allocation.
    struct Matched {
      MatchedPath path;
      PathParams params;
    };
    // MatchedPath carries the template, such as "/users/{id}", not the requested path. Both
    // pointers inserted below share ownership of the whole block, which lives until the last of
    // them is gone.
    auto matched = std::make_shared<Matched>(Matched{MatchedPath{route->path}, PathParams{std::move(params)}});
    PathParams* held_params = &matched->params;
    request.extensions.insert_shared(std::shared_ptr<MatchedPath>(matched, &matched->path));
    request.extensions.insert_shared(std::shared_ptr<PathParams>(std::move(matched), held_params));
  }

  const Handler* chosen = nullptr;
  const Handler* any = nullptr;
  const Handler* get = nullptr;
  for (const MethodHandler& m : route->methods) {
    if (m.method == request.method) chosen = &m.handler;
    if (m.method == "*") any = &m.handler;
    if (m.method == "GET") get = &m.handler;
  }
  bool head_via_get = false;
  // The order of choice is the exact method, then GET for a HEAD, then "*". A HEAD handler
  // registered for the path thus wins over GET, and GET wins over "*".
  if (!chosen && request.method == "HEAD" && get) {
    chosen = get;
    head_via_get = true;
  }
  if (!chosen) chosen = any;
  if (!chosen) {
    // A route with GET and POST gives "GET, HEAD, POST". "*" cannot turn up here, because such a
    // handler would have been chosen above.
    std::string allow;
    for (const MethodHandler& m : route->methods) {
      if (!allow.empty()) allow += ", ";
      allow += m.method;
      if (m.method == "GET") allow += ", HEAD";
    }
    auto pending = route->not_allowed(std::move(request));
    Response r = co_await std::move(pending);
    // A layer around not_allowed may have answered with something else, for which "allow" would be
    // out of place.
    if (r.status == 405) r.headers.set("allow", allow);
    co_return r;
  }
  // The handler sees an ordinary GET; head_via_get remembers that the body must be dropped
  // afterwards. The length is taken before the body is cleared, so HEAD reports the size GET would
  // send. A streamed body has no known size and gets no length.
  if (head_via_get) request.method = "GET";
  auto pending = (*chosen)(std::move(request));
  Response r = co_await std::move(pending);
  if (head_via_get) {
    if (!r.stream && !r.headers.contains("content-length"))
      r.headers.set("content-length", std::to_string(r.body.size()));
    r.body.clear();
    r.stream.reset();
  }
  co_return r;
}

}  // namespace

boost::asio::awaitable<Response> Router::call(Request request) const {
  // The routes are held for the whole call: the router may be changed, or go, while it runs.
  return dispatch(std::shared_ptr<const Impl>(impl_), std::move(request));
}

boost::asio::awaitable<Response> Router::call_stable(Request request) const {
  return dispatch(static_cast<const Impl*>(impl_.get()), std::move(request));
}

// The method is not consulted, as options belong to the path and are shared by its methods.
// Nothing is returned both for an unmatched path and for a route without a cap.
std::optional<std::uint64_t> Router::body_limit_for(std::string_view, std::string_view path) const {
  const Route* r = impl_->match(path, nullptr);
  if (!r) return std::nullopt;
  return r->options.body_limit;
}

// The pointer leads into the route itself, so it is good only while the router's routes stay as
// they are. Null means no route or no watcher.
const BodyWatcherFactory* Router::body_watcher_for(std::string_view, std::string_view path) const {
  const Route* r = impl_->match(path, nullptr);
  if (!r || !r->options.watch_body) return nullptr;
  return &r->options.watch_body;
}

std::optional<std::uint64_t> Router::largest_body_limit() const {
  std::optional<std::uint64_t> best;
  for (const Route& r : impl_->routes)
    if (r.options.body_limit && (!best || *r.options.body_limit > *best)) best = r.options.body_limit;
  return best;
}

std::vector<std::string> Router::paths() const {
  std::vector<std::string> out;
  for (const Route& r : impl_->routes) out.push_back(r.path);
  return out;
}

// Compares template text, not shape or match: with "/users/{id}" registered, "/users/{uid}" and
// "/users/7" both give false.
bool Router::has_route(std::string_view path) const {
  for (const Route& r : impl_->routes)
    if (r.path == path) return true;
  return false;
}

}  // namespace rudivir::orlan::http

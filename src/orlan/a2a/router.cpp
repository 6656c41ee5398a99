/*
 * Builds the two HTTP routes over one A2A service. While the router is made, the service's card is
 * rendered to JSON and read back to find the RPC path, and a card without a usable path means no
 * router. One origin guard wraps both handlers: the GET answers at once from a card cache kept
 * between requests, and the POST is a coroutine that waits for the JSON-RPC answer. That answer
 * passes through a last step that replaces statuses which cannot end a request and drops headers
 * that cannot be written.
 */
#include "orlan/a2a/router.h"

#include "a2a/card_serving.h"
#include "a2a/endpoint.h"
#include "core/json.h"
#include "core/log.h"
#include "url/url.h"

namespace rudivir::orlan {

namespace net = boost::asio;
using core::LogLevel;

namespace {

constexpr std::string_view kTarget = "rudivir_orlan::a2a::router";
constexpr std::string_view kNoInterface =
    "A2A service card advertises no JSONRPC interface, so there is no path to mount its RPC endpoint at";

template <typename HeaderRange>
http::Response answer_to_response(std::uint16_t status, std::optional<std::string> body, const HeaderRange& headers) {
  http::Response out;
  // Informational statuses cannot end a request: they would leave the client waiting.
  out.status = status >= 200 && status <= 999 ? status : 500;
  // A body given with 204 or 304 is dropped here, since HTTP allows none with those statuses.
  if (body && out.status != 204 && out.status != 304) out.body = std::move(*body);
  for (const auto& [name, value] : headers) {
    // One bad header costs only itself: the loop logs its name, not its value, and goes on with
    // the rest.
    if (!http::valid_header_name(name) || !http::valid_header_value(value) || !out.headers.add(name, value)) {
      RUDIVIR_LOG(LogLevel::Warn, kTarget, "orlan.a2a.card_header_unencodable", {"header", name});
    }
  }
  return out;
}

// The card's text and tag are kept between requests; "Last-Modified" is still the time of
// the request, as when every request built the card. The answer is the one card_response
// gives (its headers in name order), written straight into the response. Nothing here
// waits, so the answer is made when the handler is called: no coroutine frame holds the
// request, the service or the cache.
http::Response card(const a2a::A2aServiceCore& service, a2a::ServedCardCache& cache, const http::Request& request) {
  const a2a::ServedAgentCard& served = cache.current(service);
  auto condition = request.headers.get("if-none-match");
  // A condition holding bytes outside printable ASCII counts as no match, so the client gets the
  // full card with 200 instead of an error.
  const bool matched = condition && http::printable_ascii(*condition) && a2a::etag_listed(served, *condition);
  http::Response out;
  out.status = matched ? 304 : 200;
  out.headers.reserve(4);
  auto header = [&out](std::string_view name, std::string_view value) {
    if (!out.headers.add(name, value))
      RUDIVIR_LOG(LogLevel::Warn, kTarget, "orlan.a2a.card_header_unencodable", {"header", name});
  };
  header("Cache-Control", "public, max-age=300");
  // A 304 goes out with three headers and no body; Content-Type is sent only along with the card
  // text it describes.
  if (!matched) header("Content-Type", "application/json");
  header("ETag", served.etag);
  header("Last-Modified", a2a::http_date_text(core::Timestamp::now()));
  if (!matched) out.body = served.body;
  return out;
}

// Wraps a finished response as the awaitable the route handler returns. The response is taken by
// value, so the coroutine frame owns it however late it is awaited.
net::awaitable<http::Response> answered(http::Response response) { co_return response; }

// Service and request are taken by value so that the coroutine frame keeps both alive across the
// wait. References could dangle once the route handler has returned.
net::awaitable<http::Response> rpc(std::shared_ptr<const a2a::A2aServiceCore> service, http::Request request) {
  auto handling = a2a::handle_jsonrpc_request(service, request.headers.entries(), request.body);
  a2a::HttpAnswer answer = co_await std::move(handling);
  co_return a2a_answer_to_response(answer.status, std::move(answer.body), answer.headers);
}

}  // namespace

std::expected<std::string, OrlanError> a2a_rpc_mount_path(const a2a::A2aServiceCore& service) {
  auto doc = core::read_json_value(a2a::card_to_json(a2a::build_served_card(service)));
  // JSON that cannot be read back is passed on as a default Value, so it is reported as a card
  // without a JSONRPC interface and not as a parse error.
  return a2a_rpc_mount_path(doc ? *doc : core::Value());
}

std::expected<std::string, OrlanError> a2a_rpc_mount_path(const core::Value& card) {
  const core::ValueMap* object = card.as_object();
  const core::Value* interfaces = object != nullptr ? object->get("supportedInterfaces") : nullptr;
  if (interfaces == nullptr || interfaces->as_array() == nullptr) {
    return std::unexpected(OrlanError::config(std::string(kNoInterface)));
  }
  for (const core::Value& item : *interfaces->as_array()) {
    const core::ValueMap* entry = item.as_object();
    const core::Value* binding = entry != nullptr ? entry->get("protocolBinding") : nullptr;
    // Entries of another shape or binding are skipped, but the first JSONRPC entry settles the
    // result. If its url is missing or bad the answer is an error, even when a later JSONRPC entry
    // has a good one.
    if (binding == nullptr || !binding->is_string() || !http::iequals(*binding->as_str(), "JSONRPC")) continue;
    const core::Value* address = entry->get("url");
    if (address == nullptr || !address->is_string()) return std::unexpected(OrlanError::config(std::string(kNoInterface)));
    const std::string text(*address->as_str());
    auto parsed = url::parse(text);
    if (!parsed) {
      return std::unexpected(
          OrlanError::config("A2A service card advertises an unparseable interface URL: " + parsed.error().message()));
    }
    // Only the path is kept, so an interface URL with path /a2a/rpc and a query mounts at
    // /a2a/rpc. An opaque path, as in a mailto URL, cannot serve as a route and gets the site-root
    // message too.
    std::string path(parsed->pathname());
    if (parsed->has_opaque_path() || path.empty() || path == "/") {
      return std::unexpected(OrlanError::config(
          "A2A service card advertises interface URL '" + text +
          "', whose path is the site root; mounting the RPC endpoint there would collide with the application's own "
          "root route"));
    }
    return path;
  }
  return std::unexpected(OrlanError::config(std::string(kNoInterface)));
}

http::Response a2a_answer_to_response(std::uint16_t status, std::optional<std::string> body,
                                      const std::vector<std::pair<std::string, std::string>>& headers) {
  return answer_to_response(status, std::move(body), headers);
}

std::expected<http::Router, OrlanError> a2a_router(std::shared_ptr<const a2a::A2aServiceCore> service,
                                                   McpHttpConfig gate_config) {
  // The service is dereferenced here, so it must not be null. The path is read once: a card that
  // later advertises another path does not move the route.
  auto path = a2a_rpc_mount_path(*service);
  if (!path) return std::unexpected(std::move(path.error()));
  http::Layer guard = mcp_origin_guard(std::move(gate_config));
  http::Router r;
  // The handler holds the cache through a shared pointer, so copies of the handler use the same
  // cache and it lives as long as they do.
  auto cache = std::make_shared<a2a::ServedCardCache>();
  r.get(kAgentCardPath,
        guard([service, cache](http::Request request) { return answered(card(*service, *cache, request)); }));
  r.post(*path, guard([service](http::Request request) { return rpc(service, std::move(request)); }));
  return r;
}

}  // namespace rudivir::orlan

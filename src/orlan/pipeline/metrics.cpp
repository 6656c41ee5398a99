/*
 * Counts requests in two places: a MetricsStore keyed by request path, and the global registry
 * keyed by route template, method and status class. metrics_layer times the inner handler and
 * feeds both once the response is known. The store finds known endpoints under shared access and
 * needs exclusive access only to add one, while the counters themselves are atomics.
 * prometheus_text renders the store; metrics_exposition_handler renders the global registry
 * instead.
 */
#include "orlan/pipeline/metrics.h"

#include "observability/metrics.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace rudivir::orlan::pipeline {

namespace {

// Relaxed order is enough, since each counter is a sum of its own and guards no other data. A 1xx
// or 3xx status raises request_count but no class counter, so the three classes can add up to less
// than the total.
void bump(EndpointMetrics& m, std::uint16_t status, std::uint64_t duration_us) {
  m.request_count.fetch_add(1, std::memory_order_relaxed);
  m.total_duration_us.fetch_add(duration_us, std::memory_order_relaxed);
  if (status >= 200 && status <= 299) {
    m.status_2xx.fetch_add(1, std::memory_order_relaxed);
  } else if (status >= 400 && status <= 499) {
    m.status_4xx.fetch_add(1, std::memory_order_relaxed);
  } else if (status >= 500 && status <= 599) {
    m.status_5xx.fetch_add(1, std::memory_order_relaxed);
  }
}

// Label values need `\`, `"` and line feeds escaped, or a path holding one would break
// the exposition for every scraper.
void append_label_value(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
}

// Writes one line such as name{path="/a"} 3. Only the path is escaped, so series and value must be
// plain text already.
void append_sample(std::string& out, std::string_view series, std::string_view endpoint, std::string_view value) {
  out += series;
  out += "{path=\"";
  append_label_value(out, endpoint);
  out += "\"} ";
  out += value;
  out.push_back('\n');
}

// The method comes from the client, so an unlisted one becomes "other"; otherwise each invented
// method would open new time series. Case counts: "get" is "other". The result views static text
// and does not depend on the request.
std::string_view method_label(std::string_view method) noexcept {
  static constexpr std::string_view kKnown[] = {"OPTIONS", "GET", "POST", "PUT", "DELETE", "HEAD", "TRACE", "CONNECT", "PATCH"};
  for (std::string_view m : kKnown) {
    if (m == method) return m;
  }
  return "other";
}

std::string_view status_class(std::uint16_t status) noexcept {
  if (status < 400) return "2xx";
  if (status < 500) return "4xx";
  return "5xx";
}

}  // namespace

void MetricsStore::record(std::string_view endpoint, std::uint16_t status, std::uint64_t duration_us) {
  std::shared_ptr<EndpointMetrics> entry;
  // The usual case: a known endpoint is counted inside the lookup itself, under shared access.
  if (map_.find_shared(endpoint, [&](const std::string&, const std::shared_ptr<EndpointMetrics>& e) { bump(*e, status, duration_us); })) {
    return;
  }
  // At the cap new paths are dropped, while endpoints already in the map go on counting. This
  // bounds the memory that requests for ever new paths can take up.
  if (map_.size() >= kMaxEndpoints) return;
  entry = map_.with_shard_exclusive(endpoint, [&](auto& shard) {
    // Looked up again under exclusive access: another thread may have added the endpoint since the
    // first lookup missed, and its counters must be kept.
    auto it = shard.find(endpoint);
    if (it == shard.end()) it = shard.emplace(std::string(endpoint), std::make_shared<EndpointMetrics>()).first;
    return it->second;
  });
  // The shared pointer keeps the entry alive outside the shard's lock, and the counters are
  // atomic, so no lock is held here.
  bump(*entry, status, duration_us);
}

std::uint64_t MetricsStore::total_requests() const {
  std::uint64_t total = 0;
  map_.for_each_shared([&](const std::string&, const std::shared_ptr<EndpointMetrics>& e) {
    total += e->request_count.load(std::memory_order_relaxed);
  });
  return total;
}

// Each counter is loaded on its own while requests go on, so the numbers within one row can be
// slightly out of step.
std::vector<EndpointSnapshot> MetricsStore::snapshot() const {
  std::vector<EndpointSnapshot> out;
  map_.for_each_shared([&](const std::string& key, const std::shared_ptr<EndpointMetrics>& e) {
    out.push_back({key, e->request_count.load(std::memory_order_relaxed), e->status_2xx.load(std::memory_order_relaxed),
                   e->status_4xx.load(std::memory_order_relaxed), e->status_5xx.load(std::memory_order_relaxed),
                   e->total_duration_us.load(std::memory_order_relaxed)});
  });
  return out;
}

std::string MetricsStore::prometheus_text() const {
  std::string out =
      "# HELP orlan_http_requests_total Total HTTP requests per endpoint.\n"
      "# TYPE orlan_http_requests_total counter\n"
      "# HELP orlan_http_success_total Total HTTP 2xx responses per endpoint.\n"
      "# TYPE orlan_http_success_total counter\n"
      "# HELP orlan_http_client_errors_total Total HTTP 4xx responses per endpoint.\n"
      "# TYPE orlan_http_client_errors_total counter\n"
      "# HELP orlan_http_server_errors_total Total HTTP 5xx responses per endpoint.\n"
      "# TYPE orlan_http_server_errors_total counter\n"
      "# HELP orlan_http_request_duration_seconds Total request duration per endpoint in seconds.\n"
      "# TYPE orlan_http_request_duration_seconds counter\n";
  auto entries = snapshot();
  // The map gives no useful order; sorting by path keeps the output stable from one scrape to the
  // next.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.endpoint < b.endpoint; });
  out.reserve(out.size() + entries.size() * 256);
  char num[32];
  for (const auto& e : entries) {
    append_sample(out, "orlan_http_requests_total", e.endpoint, std::to_string(e.request_count));
    append_sample(out, "orlan_http_success_total", e.endpoint, std::to_string(e.status_2xx));
    append_sample(out, "orlan_http_client_errors_total", e.endpoint, std::to_string(e.status_4xx));
    append_sample(out, "orlan_http_server_errors_total", e.endpoint, std::to_string(e.status_5xx));
    // Splits microseconds into seconds and a zero-padded fraction without floating point: 5000042
    // becomes "5.000042". The largest 64-bit value takes 21 characters, so the buffer of 32 holds
    // it.
    int n = std::snprintf(num, sizeof num, "%llu.%06llu", static_cast<unsigned long long>(e.total_duration_us / 1000000),
                          static_cast<unsigned long long>(e.total_duration_us % 1000000));
    append_sample(out, "orlan_http_request_duration_seconds", e.endpoint, std::string_view(num, static_cast<std::size_t>(n)));
  }
  return out;
}

// The result may view the request's own path, so copy it before the request is moved, as
// metrics_layer does.
std::string_view endpoint_key(const http::Request& request) noexcept {
  std::string_view p = request.path();
  return p.empty() ? std::string_view("/") : p;
}

http::Layer metrics_layer(std::shared_ptr<const MetricsConfig> config, std::shared_ptr<MetricsStore> store) {
  return [config, store](http::Handler inner) -> http::Handler {
    return [config, store, inner = std::move(inner)](http::Request req) -> boost::asio::awaitable<http::Response> {
      if (!config->enabled) co_return co_await inner(std::move(req));
      std::string endpoint(endpoint_key(req));
      auto* matched = req.extensions.get<http::MatchedPath>();
      // The route must have been matched before this layer runs, or the request counts as
      // "unmatched". A template gives one series per route, where raw paths would give one per id.
      std::string route = matched ? matched->template_path : std::string("unmatched");
      std::string method(method_label(req.method));
      auto start = std::chrono::steady_clock::now();
      http::Response resp = co_await inner(std::move(req));
      auto elapsed = std::chrono::steady_clock::now() - start;
      std::uint64_t us = elapsed.count() < 0
                             ? 0
                             : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
      store->record(endpoint, resp.status, us);
      // Without a global registry the store above is still updated.
      if (auto registry = observability::global_metrics()) {
        std::string capped(registry->cap_label_cardinality(route));
        std::string_view cls = status_class(resp.status);
        registry->histogram_record("rudivir_http_request_duration_seconds",
                                   {{"route", capped}, {"method", method}, {"status_class", cls}},
                                   static_cast<double>(us) / 1e6);
        registry->counter_add("rudivir_http_requests_total", {{"route", capped}, {"method", method}, {"status_class", cls}}, 1);
        if (resp.status > 399) {
          registry->counter_add("rudivir_http_request_errors_total",
                                {{"route", capped}, {"method", method}, {"status_class", cls}}, 1);
        }
      }
      co_return resp;
    };
  };
}

http::Handler metrics_exposition_handler() {
  return [](http::Request) -> boost::asio::awaitable<http::Response> {
    // If there is nothing to render, the scraper gets an empty 200 and not an error.
    auto text = observability::render_global_prometheus();
    co_return http::Response::text(200, text ? std::move(*text) : std::string(),
                                   "text/plain; version=0.0.4; charset=utf-8");
  };
}

}  // namespace rudivir::orlan::pipeline

#include "morvel/llm/auth/exchange.h"

#include <memory>

#include "core/async/blocking_pool.h"
#include "crypto/wipe.h"
#include "morvel/llm/client.h"
#include "netguard/http_guard.h"
#include "url/form_urlencoded.h"
#include "url/url.h"

namespace rudivir::morvel::auth {

namespace {

std::expected<http::Client, std::string> build(http::ClientBuilder builder) {
  builder.max_body_bytes(kMaxTokenAnswerBytes);
  auto built = builder.build();
  if (!built) return std::unexpected(netguard::render_error_chain(built.error()));
  return std::move(*built);
}

}  // namespace

AuthHttp make_auth_http(http::ClientBuilder builder, bool want_loopback) {
  AuthHttp out;
  out.main = build(std::move(builder));
  if (want_loopback) out.loopback = build(netguard::loopback_client_builder());
  return out;
}

Target credential_target(std::string_view name, std::string_view builtin) {
  auto overrides = read_base_url_overrides();
  auto entry = overrides.find(name);
  if (entry == overrides.end()) return Target{std::string(builtin), false};
  auto over = url::parse(entry->second);
  auto base = url::parse(builtin);
  if (!over || !base || !over->host) return Target{std::string(builtin), false};
  std::string out = over->scheme + "://" + over->host_and_port() + base->pathname();
  if (base->query) out += "?" + *base->query;
  return Target{std::move(out), netguard::is_loopback_host(over->host->serialize())};
}

boost::asio::awaitable<ExchangeResult> bounded_exchange(const AuthHttp& http, bool loopback, http::Request request,
                                                        std::chrono::milliseconds bound) {
  const auto& chosen = loopback ? http.loopback : http.main;
  if (!chosen) co_return ExchangeResult{};
  http::Client client = *chosen;
  // The client's own total time-out ends the exchange (and frees the pool thread) at the bound.
  request.timeout = bound;
  auto pending = core::async::run_blocking([client, request = std::move(request)]() mutable {
    ExchangeResult out;
    http::StreamHandler handler;
    handler.on_head = [&out](const http::ResponseHead& head) {
      out.head_seen = true;
      out.status = head.status;
      return out.success_status();
    };
    handler.on_data = [&out](std::string_view chunk) {
      out.body.append(chunk);
      return true;
    };
    auto head = client.send(request, handler);
    // Bodies and headers of token requests carry assertions, secrets and tokens.
    crypto::secure_wipe(request.body);
    for (auto& header : request.headers) crypto::secure_wipe(header.value);
    if (head) {
      out.head_seen = true;
      out.status = head->status;
      out.body_ok = out.success_status();
    }
    if (!out.body_ok) out.body.clear();
    return out;
  });
  auto result = co_await std::move(pending);
  if (!result) co_return ExchangeResult{};
  co_return std::move(*result);
}

std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out += '&';
    first = false;
    url::append_form_urlencoded(out, name);
    out += '=';
    url::append_form_urlencoded(out, value);
  }
  return out;
}

}  // namespace rudivir::morvel::auth

// A test mount of an A2A service on the service platform: the card route and the
// JSON-RPC endpoint at the path of the card's JSONRPC interface URL.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "a2a/card_serving.h"
#include "a2a/endpoint.h"
#include "orlan/platform/orlan.h"
#include "orlan/router.h"

namespace rudivir::a2a::testing {

class OrlanA2aMount final : public orlan::A2aService {
 public:
  explicit OrlanA2aMount(std::shared_ptr<A2aServiceCore> service) : service_(std::move(service)) {}

  std::optional<std::string> jsonrpc_path() const override { return a2a::jsonrpc_path(*service_); }

  std::expected<orlan::http::Router, orlan::OrlanError> build_router(const orlan::OrlanConfig&) const override {
    orlan::http::Router r;
    auto service = service_;
    r.get("/.well-known/agent-card.json", [service](orlan::http::Request req) -> boost::asio::awaitable<orlan::http::Response> {
      // The first If-None-Match counts only when it is all visible ASCII (or tabs).
      std::optional<std::string> condition;
      if (auto v = req.headers.get("if-none-match")) {
        bool visible = true;
        for (char c : *v) visible = visible && (c == '\t' || (c >= 0x20 && c <= 0x7E));
        if (visible) condition = std::string(*v);
      }
      const CardResponse card = card_response(build_served_card(*service), condition);
      orlan::http::Response out;
      out.status = card.status;
      for (const auto& [name, value] : card.headers) out.headers.set(name, value);
      if (card.body) out.body = *card.body;
      co_return out;
    });
    if (auto path = jsonrpc_path()) {
      r.post(*path, [service](orlan::http::Request req) -> boost::asio::awaitable<orlan::http::Response> {
        HttpAnswer answer = co_await handle_jsonrpc_request(service, req.headers.entries(), req.body);
        orlan::http::Response out;
        out.status = answer.status;
        for (const auto& [name, value] : answer.headers) out.headers.set(name, value);
        if (answer.body) out.body = std::move(*answer.body);
        co_return out;
      });
    }
    return r;
  }

 private:
  std::shared_ptr<A2aServiceCore> service_;
};

}  // namespace rudivir::a2a::testing

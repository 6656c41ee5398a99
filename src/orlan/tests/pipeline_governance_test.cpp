/*
 * Checks how the governance layer turns an HTTP request into a governed action: it works out the
 * tenant, asks a verifier about role, action and resource, and then lets the handler run or
 * answers in its place. The run helper wraps the layer around a small router and returns the
 * response together with what the handler saw. Two tests use a fake verifier that records its
 * calls, and a third puts the real engine behind the same layer. The last test stands apart from
 * these and covers the names of the MCP transports.
 */
#include "orlan/pipeline/governance.h"
#include "orlan/pipeline/zelk_verifier.h"

#include "auth/jwt.h"
#include "core/async/block_on.h"
#include "core/log.h"
#include "orlan/tests/pipeline_test_util.h"
#include "zelk/engine.h"

#include <gtest/gtest.h>

#include <mutex>

namespace rudivir::orlan::pipeline {
namespace {

using boost::asio::awaitable;
using http::Request;
using http::Response;
using http::Router;

using pipeline::testing::wait;

// Records what it was asked and answers with a fixed verdict or error.
class FakeEngine : public GovernanceVerifier {
 public:
  // Lets requests through unless a test replaces it, which has to happen before the request is
  // sent.
  std::expected<GovernanceVerdict, std::string> answer = GovernanceVerdict{GovernanceVerdict::Zone::AutoApproved, ""};
  std::vector<std::tuple<std::string, std::string, std::string>> calls;

  std::string org_id() const override { return "org-1"; }
  std::expected<GovernanceVerdict, std::string> verify_action(std::string_view role, std::string_view action,
                                                              std::string_view resource) override {
    // The arguments are views, so the tuple builds its own strings; tests read them after the
    // request is gone.
    calls.emplace_back(role, action, resource);
    return answer;
  }
};

struct Outcome {
  Response response;
  std::string seen_tenant;  // what the handler saw; empty when not reached
  bool seen_from_header = false;
};

// Sends one request through a fresh router wrapped in the layer. The handlers share the Outcome
// through a shared_ptr and note there what they see; a request refused by the layer never reaches
// them, so seen_tenant stays empty. The header argument names the trusted header.
Outcome run(std::shared_ptr<GovernanceVerifier> engine, std::optional<std::string> header, Request req,
            std::optional<auth::JwtClaims> claims = std::nullopt) {
  auto seen = std::make_shared<Outcome>();
  Router r;
  r.route("/{*rest}", "*", [seen](Request req) -> awaitable<Response> {
    if (auto* t = req.extensions.get<VerifiedTenant>()) {
      seen->seen_tenant = t->tenant;
      seen->seen_from_header = t->from_trusted_header;
    }
    co_return Response::text(200, "handler");
  });
  // Takes requests the wildcard route does not match, so that they too are answered 200 and note
  // their tenant.
  r.fallback([seen](Request req) -> awaitable<Response> {
    if (auto* t = req.extensions.get<VerifiedTenant>()) seen->seen_tenant = t->tenant;
    co_return Response::text(200, "handler");
  });
  r.layer(governance_layer(engine, std::move(header)));
  // The claims must be in the extensions before the call, as the layer looks for them there; req
  // is moved away right after.
  if (claims) req.extensions.insert(*claims);
  seen->response = wait(r.call(std::move(req)));
  return *seen;
}

// Puts the target first and defaults the method to GET, since these tests vary the target most.
Request make(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}, std::string method = "GET") {
  return pipeline::testing::make(std::move(method), std::move(target), std::move(headers));
}

// Values in extra are written as JSON text, so a string claim carries its own quotes, as in
// "\"b\"" for b.
auth::JwtClaims claims_with(std::optional<std::string> tenant_id, std::map<std::string, std::string, std::less<>> extra) {
  auth::JwtClaims c = auth::JwtClaims::create("alice");
  c.tenant_id = std::move(tenant_id);
  c.extra = std::move(extra);
  return c;
}

TEST(GovernanceLayer, TenantResolution) {
  struct Case {
    std::optional<auth::JwtClaims> claims;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string tenant;        // empty: refused
    std::string reason;        // of the refusal, or the warning expected
  };
  // In the first case the blank tenant_id is passed over and the "tenant" claim is trimmed to
  // "acme", with a warning. When tenant_id and "org" differ, tenant_id wins with a warning; when
  // they agree there is none. Claims without a tenant refuse the request even though x-tenant is
  // present. Header names match in any case, so x-tenant and X-Tenant count as duplicates, and a
  // header value is not trimmed: " a b" stays as it is.
  std::vector<Case> cases = {
      {claims_with(" ", {{"tenant", "\" acme \""}}), {}, "acme", "zelk.tenant.resolved_from_non_canonical_claim"},
      {claims_with("a", {{"org", "\"b\""}}), {}, "a", "zelk.tenant.conflicting_tenant_claims"},
      {claims_with("a", {{"org", "\"a\""}}), {}, "a", ""},
      {claims_with(std::nullopt, {}), {{"x-tenant", "t1"}}, "", "claims_without_tenant"},
      {std::nullopt, {{"x-tenant", "t1"}, {"X-Tenant", "t2"}}, "", "duplicate_trusted_header"},
      {std::nullopt, {{"x-tenant", "t\xC3\xA9"}}, "", "no_tenant_identity"},
      {std::nullopt, {{"x-tenant", ""}}, "", "no_tenant_identity"},
      {std::nullopt, {}, "", "no_tenant_identity"},
      {std::nullopt, {{"X-TENANT", " a b"}}, " a b", ""},
  };
  for (const auto& c : cases) {
    // Engine and log capture are new for each case, so the counts below belong to one request.
    auto engine = std::make_shared<FakeEngine>();
    core::ScopedLogCapture cap;
    Outcome o = run(engine, "x-tenant", make("/orders/7", c.headers), c.claims);
    if (c.tenant.empty()) {
      EXPECT_EQ(o.response.status, 403);
      // The client gets one general text for every refusal here; the precise reason appears only
      // in the log event.
      EXPECT_EQ(o.response.body, R"({"error":"blocked","reason":"request blocked by governance policy"})");
      EXPECT_TRUE(engine->calls.empty());
      auto events = cap.events();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].event, "zelk.verdict.blocked mode=fail_closed");
      EXPECT_EQ(events[0].field("reason"), c.reason);
      continue;
    }
    EXPECT_EQ(o.response.status, 200);
    EXPECT_EQ(o.seen_tenant, c.tenant);
    // Claims take precedence, so the tenant counts as coming from the header only when the request
    // has no claims.
    EXPECT_EQ(o.seen_from_header, !c.claims.has_value());
    ASSERT_EQ(engine->calls.size(), 1u);
    // The tenant is passed as the role, the action is method and path, and the resource is the
    // path alone.
    EXPECT_EQ(engine->calls[0], std::make_tuple(c.tenant, std::string("GET /orders/7"), std::string("/orders/7")));
    std::size_t warnings = 0;
    for (const auto& e : cap.events()) {
      if (e.level == core::LogLevel::Warn) {
        ++warnings;
        // For an accepted request the reason column holds the name of the expected warning event.
        EXPECT_EQ(e.event, c.reason);
      }
    }
    EXPECT_EQ(warnings, c.reason.empty() ? 0u : 1u);
  }
}

TEST(GovernanceLayer, PathsAndVerdicts) {
  using Zone = GovernanceVerdict::Zone;
  struct Case {
    std::string target;
    std::expected<GovernanceVerdict, std::string> answer;
    std::uint16_t status;
    std::string body;            // empty: the handler's
    std::string action;          // empty: engine not consulted
  };
  // The path is percent-decoded before it is judged. %0A becomes a line feed and %E2%80%A8 the
  // line separator U+2028, and both are refused before the engine is asked. A no-break space
  // (%C2%A0) passes in decoded form, while %FF is not valid UTF-8 and so the path stays as sent.
  // The query is not part of the action. Flagged still reaches the handler, and an engine error
  // blocks without showing its text to the client.
  std::vector<Case> cases = {
      {"/a%0Ab", GovernanceVerdict{Zone::AutoApproved, ""}, 400,
       R"({"error":"malformed_request","reason":"request path contains a control character"})", ""},
      {"/%E2%80%A8", GovernanceVerdict{Zone::AutoApproved, ""}, 400,
       R"({"error":"malformed_request","reason":"request path contains a control character"})", ""},
      {"/%C2%A0", GovernanceVerdict{Zone::AutoApproved, ""}, 200, "", "GET /\xC2\xA0"},
      {"/a%FFb", GovernanceVerdict{Zone::AutoApproved, ""}, 200, "", "GET /a%FFb"},
      {"/x?secret=1", GovernanceVerdict{Zone::Flagged, "odd"}, 200, "", "GET /x"},
      {"/x", GovernanceVerdict{Zone::Held, "wait \"here\""}, 429, R"({"error":"held","reason":"wait \"here\""})", "GET /x"},
      {"/x", GovernanceVerdict{Zone::Blocked, "no"}, 403, R"({"error":"blocked","reason":"no"})", "GET /x"},
      {"/x", std::unexpected(std::string("engine exploded: secret detail")), 403,
       R"({"error":"blocked","reason":"request blocked by governance policy"})", "GET /x"},
  };
  for (const auto& c : cases) {
    auto engine = std::make_shared<FakeEngine>();
    engine->answer = c.answer;
    core::ScopedLogCapture cap;
    Outcome o = run(engine, "x-tenant", make(c.target, {{"x-tenant", "t"}}));
    EXPECT_EQ(o.response.status, c.status) << c.target;
    EXPECT_EQ(o.response.body, c.body.empty() ? "handler" : c.body) << c.target;
    if (c.body.empty()) {
      // The handler's answer carries one header, so a passing verdict, even Flagged, adds none for
      // the client to see.
      EXPECT_EQ(o.response.headers.size(), 1u);
    }
    if (c.action.empty()) {
      EXPECT_TRUE(engine->calls.empty());
      for (const auto& e : cap.events()) {
        if (e.event.starts_with("zelk.verdict.blocked reason=control")) {
          // Where this event is logged, its path is the target as sent, still percent-encoded, so
          // no decoded control character enters the log.
          EXPECT_EQ(e.field("path"), c.target);
        }
      }
    } else {
      // An ASSERT, because the next line indexes the first call.
      ASSERT_EQ(engine->calls.size(), 1u);
      EXPECT_EQ(std::get<1>(engine->calls[0]), c.action);
    }
  }
  // An empty path is governed as "/".
  auto engine = std::make_shared<FakeEngine>();
  Request req = make("*", {{"x-tenant", "t"}}, "OPTIONS");
  run(engine, "x-tenant", std::move(req));
  ASSERT_EQ(engine->calls.size(), 1u);
  EXPECT_EQ(std::get<1>(engine->calls[0]), "OPTIONS /");
}

// The layer over the real governance engine: the tenant is the role address, the action
// "METHOD /path", and the engine's zone and reason decide the answer.
TEST(GovernanceLayer, VerdictsOfTheGovernanceEngine) {
  auto role = [](std::string id) {
    zelk::RoleConfig r;
    r.id = id;
    r.name = id;
    return r;
  };
  // One department with two roles. The envelope below is set at D1-R1, while the requests come
  // from D1-R1-R2, so the cases also show that its limits reach the role beneath.
  zelk::DepartmentConfig sales{"sales", "Sales", "head", {}, {role("head"), role("clerk")}, {}};
  auto engine = zelk::ZelkGovernanceEngine::create(zelk::OrgDefinition{"acme-org", "Acme", {sales}});
  ASSERT_TRUE(engine) << engine.error().message();
  zelk::RoleEnvelope envelope;
  envelope.role_address = *governance::Address::parse("D1-R1");
  envelope.version = 1;
  // The operational part must exist before the following lines write through it.
  envelope.envelope.dimensions.operational = qorv::OperationalConstraints{};
  // "POST /pay" is allowed but also needs approval, and approval wins: it is held with 429. "PUT
  // /orders" is on none of the lists and is held as well, while a denied operation is blocked with
  // 403.
  envelope.envelope.dimensions.operational->allowed_operations = {"GET /orders", "POST /pay"};
  envelope.envelope.dimensions.operational->require_approval_for = {"POST /pay"};
  envelope.envelope.dimensions.operational->denied_operations = {"DELETE /orders"};
  ASSERT_TRUE((*engine)->set_role_envelope(envelope));
  auto verifier = zelk_verifier(*engine);
  EXPECT_EQ(verifier->org_id(), "acme-org");

  struct Case {
    std::string tenant, method, path;
    std::uint16_t status;
    std::string reason_part;  // in the answer's reason; empty: the handler answered
  } cases[] = {
      {"D1-R1-R2", "GET", "/orders", 200, ""},
      {"D1-R1-R2", "POST", "/pay", 429, "POST /pay"},
      {"D1-R1-R2", "DELETE", "/orders", 403, "DELETE /orders"},
      {"D1-R1-R2", "PUT", "/orders", 429, "'PUT /orders' not in allowed_operations"},
      {"D9-R9", "GET", "/orders", 403, "action 'GET /orders' blocked — no role found at address 'D9-R9'"},
      {"not an address", "GET", "/orders", 403, "request blocked by governance policy"},
  };
  for (const Case& c : cases) {
    Outcome o = run(verifier, "x-tenant", make(c.path, {{"x-tenant", c.tenant}}, c.method));
    EXPECT_EQ(o.response.status, c.status) << c.tenant << " " << c.method << " " << c.path << " " << o.response.body;
    if (c.reason_part.empty()) {
      EXPECT_EQ(o.response.body, "handler");
      EXPECT_EQ(o.seen_tenant, c.tenant);
    } else {
      // The text is searched in the raw JSON body, which works because the expected parts contain
      // nothing that JSON has to escape.
      EXPECT_NE(o.response.body.find(c.reason_part), std::string::npos) << o.response.body;
    }
  }
  // The held request waits in the engine for a person's decision.
  auto held = (*engine)->get_held_action(1);
  // The lookup itself must succeed and also find an entry. Id 1 is the first request held, POST
  // /pay; PUT /orders was held after it.
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->action, "POST /pay");
  EXPECT_EQ((*held)->role_address, "D1-R1-R2");
}

}  // namespace
}  // namespace rudivir::orlan::pipeline

#include "orlan/pipeline/mcp_transport.h"

namespace rudivir::orlan::pipeline {
namespace {

TEST(McpTransportNames, ParseInAnyCase) {
  EXPECT_EQ(parse_mcp_transport("STDIO").value(), McpTransportKind::Stdio);
  EXPECT_EQ(parse_mcp_transport("Http").value(), McpTransportKind::Http);
  EXPECT_EQ(parse_mcp_transport("sse").value(), McpTransportKind::Sse);
  // The error names the input in lower case, so "SSE2" is reported as "sse2".
  for (auto [input, named] : {std::pair{"websocket", "websocket"}, std::pair{"SSE2", "sse2"}}) {
    auto e = parse_mcp_transport(input);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), OrlanErrorKind::InvalidInput);
    EXPECT_EQ(e.error().text(), std::string("unknown transport: \"") + named + "\", expected one of: stdio, sse, http");
  }
}

}  // namespace
}  // namespace rudivir::orlan::pipeline

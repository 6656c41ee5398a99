/*
 * Checks governance decisions: a configuration of tool policies, caller lists and tenant grants
 * becomes an enforcer, and a call context given to its check yields a level, a reason and an audit
 * entry. The tables compare whole reason texts, because the reason tells which rule stopped a call
 * and so fixes the order of the rules. Rate windows follow the timestamp inside the context, so
 * the tests move time by hand and never sleep. Calls to one enforcer share its windows and its
 * audit log, which makes the order of checks within a test matter.
 */
#include "mcp/governance/enforcer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mcp/tests/server_test_support.h"

namespace rudivir::mcp {
namespace {

using testing_support::count_events;
using testing_support::json;

// For valid configurations only, since the result is dereferenced at the end. The configuration is
// taken by value, so the caller's copy stays without the added policies.
std::shared_ptr<McpGovernanceEnforcer> enforcer_with(std::vector<McpToolPolicy> policies,
                                                     McpGovernanceConfig config = {}) {
  // Each policy is stored under its own tool_name, as validation demands. With a repeated name the
  // first policy stays, because emplace does not overwrite.
  for (McpToolPolicy& p : policies) config.tool_policies.emplace(p.tool_name, std::move(p));
  auto created = McpGovernanceEnforcer::create(std::move(config));
  EXPECT_TRUE(created) << created.error();
  return *created;
}

// Builds a call by the fixed caller agent-1 at a fixed instant, 2023-11-14T22:13:20Z. Calls made
// this way all fall at the same moment, so no rate window runs out between them unless a test
// changes the timestamp.
McpActionContext ctx(std::string tool, std::string_view metadata = "null", std::optional<double> cost = std::nullopt,
                     std::string_view args = "null") {
  McpActionContext c;
  c.tool_name = std::move(tool);
  c.agent_id = "agent-1";
  c.timestamp = core::Timestamp{1'700'000'000, 0};
  c.cost_estimate = cost;
  // Metadata is kept as JSON text, whereas the arguments are stored as a parsed value.
  c.metadata = core::JsonText::of(json(metadata));
  c.args = json(args);
  return c;
}

TEST(McpToolPolicyTest, ValidationAndDictionaryForm) {
  struct Case {
    McpToolPolicy policy;
    std::string_view message;
  };
  // Infinity and NaN are reported as not finite rather than by sign. Whole numbers keep their
  // decimal part in the message, as in -1.0.
  const Case cases[] = {
      {McpToolPolicy{.tool_name = ""}, "tool_name must not be empty"},
      {McpToolPolicy{.tool_name = "t", .max_cost = std::numeric_limits<double>::infinity()}, "max_cost must be finite, got inf"},
      {McpToolPolicy{.tool_name = "t", .max_cost = -1.5}, "max_cost must be non-negative, got -1.5"},
      {McpToolPolicy{.tool_name = "t", .max_cost = -1.0}, "max_cost must be non-negative, got -1.0"},
      {McpToolPolicy{.tool_name = "t", .max_cost = std::nan("")}, "max_cost must be finite, got NaN"},
      {McpToolPolicy{.tool_name = "t", .rate_limit = 0}, "rate_limit must be >= 1, got 0"},
  };
  // error() can be read straight away because no row holds a valid policy.
  for (const Case& c : cases) EXPECT_EQ(c.policy.validate().error(), c.message);
  // Negative zero is not less than zero, so it passes as a ceiling of zero.
  EXPECT_TRUE((McpToolPolicy{.tool_name = "t", .max_cost = -0.0}.validate()));

  McpToolPolicy full{"t", {"b", "a"}, {"x"}, 2.5, "secret", 3, "d", true};
  // The allowed arguments were given as b, a and come out sorted, as do the keys.
  EXPECT_EQ(core::to_json(full.to_dict()),
            R"({"allowed_args":["a","b"],"clearance_required":"secret","denied_args":["x"],"description":"d","max_cost":2.5,"rate_limit":3,"requires_approval":true,"tool_name":"t"})");
  EXPECT_EQ(*McpToolPolicy::from_dict(full.to_dict()), full);
  // Fields left at their defaults are omitted here; the policy snapshot inside a decision writes
  // unset ones as null instead.
  EXPECT_EQ(core::to_json(McpToolPolicy{.tool_name = "t"}.to_dict()), R"({"tool_name":"t"})");
  // Tenant grants appear only when there are any.
  McpGovernanceConfig config;
  // An untouched configuration denies unregistered tools and keeps at most 10000 audit entries.
  EXPECT_EQ(core::to_json(config.to_dict()),
            R"({"audit_enabled":true,"caller_allow_list":{},"default_policy":"DENY","max_audit_entries":10000,"tool_policies":{}})");
  config.tenant_grants["acme"] = {"search"};
  EXPECT_EQ(core::to_json(*config.to_dict().object_unchecked().get("tenant_grants")), R"({"acme":["search"]})");

  struct Bad {
    std::string_view dict;
    std::string_view message;
  };
  // The rate limits -1 and 1.5 fail while being read as u32. A limit of 0 is a proper u32 and
  // fails in validation, which shows that from_dict validates what it has read.
  const Bad bad[] = {
      {R"({"max_cost":1})", "missing field `tool_name`"},
      {R"({"tool_name":"t","rate_limit":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"tool_name":"t","rate_limit":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"tool_name":"t","rate_limit":0})", "rate_limit must be >= 1, got 0"},
      {R"({"tool_name":"t","description":null})", "invalid type: null, expected a string"},
      {R"({"tool_name":"t","allowed_args":[1]})", "invalid type: integer `1`, expected a string"},
  };
  for (const Bad& b : bad) EXPECT_EQ(McpToolPolicy::from_dict(json(b.dict)).error(), b.message) << b.dict;
  // The repeated name collapses into one entry, and a null max_cost means no ceiling, although a
  // null description is refused above.
  auto repeated = McpToolPolicy::from_dict(json(R"({"tool_name":"t","allowed_args":["a","a"],"max_cost":null})"));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->allowed_args.size(), 1u);
  EXPECT_FALSE(repeated->max_cost);
}

TEST(McpGovernanceConfigTest, CreationRefusesInvalidConfigurations) {
  McpGovernanceConfig zero;
  zero.max_audit_entries = 0;
  // create puts its own prefix before the message; validate, called directly below, returns the
  // bare text.
  EXPECT_EQ(McpGovernanceEnforcer::create(zero).error(),
            "McpGovernanceConfig::validate failed — fix the config before constructing the enforcer: "
            "max_audit_entries must be >= 1");
  McpGovernanceConfig mismatch;
  // The key and the name inside the policy must agree, or a lookup by key would apply a policy
  // written for another tool.
  mismatch.tool_policies.emplace("a", McpToolPolicy{.tool_name = "b"});
  EXPECT_EQ(mismatch.validate().error(), "tool_policies key 'a' does not match policy.tool_name 'b'");
  McpGovernanceConfig invalid;
  // The key matches here, so the message comes from the policy's own validation, which the
  // configuration runs as well.
  invalid.tool_policies.emplace("a", McpToolPolicy{.tool_name = "a", .rate_limit = 0});
  EXPECT_EQ(invalid.validate().error(), "rate_limit must be >= 1, got 0");
}

TEST(McpActionContextTest, MetadataStaysExactIntoTheAuditCopy) {
  // Integers past the signed range and at its ends: a parsed value would hold the first as a float.
  auto c = McpActionContext::from_json(
      R"({"tool_name":"t","args":{"q":1},"metadata":{"big":18446744073709551615,"low":-9223372036854775808,"rate_limit":1}})");
  ASSERT_TRUE(c) << c.error();
  // The new key lands in sorted position, between "big" and "low", and the numbers around it keep
  // their exact digits.
  c->set_caller_clearance("secret");
  // Clearing a tenant that was never set leaves the metadata as it was.
  c->set_tenant_id(std::nullopt);
  EXPECT_EQ(c->metadata.text(),
            R"({"big":18446744073709551615,"caller_clearance":"secret","low":-9223372036854775808,"rate_limit":1})");
  McpGovernanceConfig config;
  config.default_policy = McpDefaultPolicy::Allow;
  auto e = McpGovernanceEnforcer::create(config);
  ASSERT_TRUE(e);
  (void)(*e)->check(*c);
  const McpAuditEntry entry = (*e)->audit_entries().back();
  // The audit copy adds args_keys with the argument names alone: q is listed, its value 1 is not.
  EXPECT_EQ(entry.metadata.text(), R"({"args_keys":["q"],"big":18446744073709551615,"caller_clearance":"secret",)"
                                   R"("low":-9223372036854775808,"rate_limit":1})");
  const std::string whole = entry.to_json();
  EXPECT_NE(whole.find(R"("metadata":{"args_keys":["q"],"big":18446744073709551615,)"), std::string::npos) << whole;
  // The entry as a whole must still parse as JSON after the exact metadata text has been placed
  // into it.
  EXPECT_EQ(core::read_json_value(whole)->object_unchecked().get("tool_name")->as_str(), "t");
}

TEST(McpActionContextTest, ReadsTheDictionaryForm) {
  auto c = McpActionContext::from_dict(
      json(R"({"tool_name":"t","args":{"q":1},"timestamp":"2026-01-15T10:30:00+01:00","cost_estimate":3,"x":1})"));
  ASSERT_TRUE(c);
  // The offset is applied: 10:30 at +01:00 is 09:30 UTC. The unknown key x in the input is
  // ignored.
  EXPECT_EQ(c->timestamp.secs, core::parse_rfc3339("2026-01-15T09:30:00Z")->secs);
  // An integer estimate is accepted and becomes a double.
  EXPECT_EQ(c->cost_estimate, 3.0);
  EXPECT_EQ(c->agent_id, "");
  EXPECT_EQ(McpActionContext::from_dict(json(R"({"args":1})")).error(), "invalid ctx_dict: missing field `tool_name`");
  EXPECT_EQ(McpActionContext::from_dict(json(R"({"tool_name":"t","timestamp":"soon"})")).error(),
            "invalid ctx_dict: input contains invalid characters");
  McpActionContext m;
  m.metadata = core::JsonText::of(json("[1]"));
  m.set_tenant_id("acme");
  // Metadata that is not an object cannot hold a key, so the [1] is replaced by a new object.
  EXPECT_EQ(m.metadata.text(), R"({"tenant_id":"acme"})");
  m.set_tenant_id(std::nullopt);
  // Removing the last key leaves an empty object, not null.
  EXPECT_EQ(m.metadata.text(), "{}");
  McpActionContext cost;
  EXPECT_TRUE(read_cost_estimate(cost, json(R"({"cost_estimate":1.5})")));
  EXPECT_EQ(cost.cost_estimate, 1.5);
  // A string is refused even when it spells a number. The array in the next check but one holds no
  // estimate at all and is accepted.
  EXPECT_FALSE(read_cost_estimate(cost, json(R"({"cost_estimate":"1.5"})")));
  EXPECT_TRUE(read_cost_estimate(cost, json("[1]")));
}

TEST(McpGovernanceEnforcerTest, LadderOfChecks) {
  McpGovernanceConfig config;
  // Being listed and having grants are separate: "nobody" is registered with an empty set and gets
  // another reason than a caller who is missing from the list.
  config.caller_allow_list = {{"agent-1", {"search", "pay", "secret_tool", "approve", "free", "strict"}},
                              {"nobody", {}}};
  // "strict" spells its level with a capital S. Such a policy passes creation and is refused at
  // the time of the call, whatever clearance the caller has.
  auto e = enforcer_with({McpToolPolicy{.tool_name = "search", .allowed_args = {"q"}, .denied_args = {"admin"}},
                          McpToolPolicy{.tool_name = "pay", .max_cost = 10.0},
                          McpToolPolicy{.tool_name = "free", .max_cost = 0.0},
                          McpToolPolicy{.tool_name = "secret_tool", .clearance_required = "secret"},
                          McpToolPolicy{.tool_name = "strict", .clearance_required = "Secret"},
                          McpToolPolicy{.tool_name = "approve", .max_cost = 10.0, .requires_approval = true}},
                         config);
  struct Case {
    McpActionContext context;
    // One of blocked, flagged, auto_approved or held.
    std::string_view level;
    std::string_view reason;
  };
  auto other = ctx("search");
  other.agent_id = "stranger";
  auto listed_empty = ctx("search");
  listed_empty.agent_id = "nobody";
  // Comparisons with NaN are false, so a plain test against a ceiling would let it through.
  // "search" has no ceiling at all, yet NaN and -0.5 are blocked there: the estimate is checked
  // for every tool that gets this far.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Denied names win over the allowed set: with admin and zz both unwanted, just admin is
  // reported. Names are listed sorted and escaped, and arguments that are an array have no names
  // to check. With a ceiling of 10, a cost of 8.0 passes plainly, 10.0 is flagged but allowed, and
  // 10.01 is blocked. With a ceiling of 0, a cost of 0.0 is not flagged. Approval comes last and
  // keeps the earlier verdict in its reason.
  const Case cases[] = {
      {other, "blocked", "caller is not registered in caller_allow_list (Layer 1 — RBAC default-deny)"},
      {listed_empty, "blocked", "caller has no grant for this tool (Layer 1 — RBAC default-deny)"},
      {ctx("unlisted"), "blocked", "caller has no grant for this tool (Layer 1 — RBAC default-deny)"},
      {ctx("search", "null", nan), "blocked", "cost_estimate is not finite — fail-closed (Layer 3)"},
      {ctx("search", "null", -0.5), "blocked", "cost_estimate is negative — fail-closed (Layer 3)"},
      {ctx("search", "null", -0.0), "auto_approved", "tool call within all governance constraints"},
      {ctx("search", "null", {}, R"({"admin":1,"q":2,"zz":3})"), "blocked", R"(arguments ["admin"] are denied by tool policy)"},
      {ctx("search", "null", {}, R"({"q":2,"zz":3,"a\"b":1})"), "blocked", R"(arguments ["a\"b", "zz"] are not in the allowed-args set)"},
      {ctx("search", "null", {}, "[1,2]"), "auto_approved", "tool call within all governance constraints"},
      {ctx("secret_tool"), "blocked", "metadata.caller_clearance not supplied — fail-closed (Layer 2)"},
      {ctx("secret_tool", R"({"caller_clearance":5})"), "blocked", "metadata.caller_clearance not supplied — fail-closed (Layer 2)"},
      {ctx("secret_tool", R"({"caller_clearance":"SECRET"})"), "blocked", "metadata.caller_clearance is not a recognized level — fail-closed (Layer 2)"},
      {ctx("secret_tool", R"({"caller_clearance":"confidential"})"), "blocked", "caller clearance 'confidential' is below required 'secret'"},
      {ctx("secret_tool", R"({"caller_clearance":"secret"})"), "auto_approved", "tool call within all governance constraints"},
      {ctx("secret_tool", R"({"caller_clearance":"top_secret"})"), "auto_approved", "tool call within all governance constraints"},
      {ctx("strict", R"({"caller_clearance":"top_secret"})"), "blocked", "policy clearance_required is not a recognized level — fail-closed (Layer 2)"},
      {ctx("pay", "null", 10.0), "flagged", "cost_estimate $10.00 is within 20% of max_cost $10.00"},
      {ctx("pay", "null", 10.01), "blocked", "cost_estimate $10.01 exceeds max_cost $10.00"},
      {ctx("pay", "null", 8.0), "auto_approved", "tool call within all governance constraints"},
      // A ceiling binds a call that sends no estimate: it is refused, not waved through.
      {ctx("pay"), "blocked", "cost_estimate not supplied for a tool with max_cost — fail-closed (Layer 3)"},
      {ctx("free"), "blocked", "cost_estimate not supplied for a tool with max_cost — fail-closed (Layer 3)"},
      {ctx("free", "null", 0.0), "auto_approved", "tool call within all governance constraints"},
      {ctx("free", "null", 0.01), "blocked", "cost_estimate $0.01 exceeds max_cost $0.00"},
      {ctx("approve", "null", 9.0), "held", "tool 'approve' requires human approval before it may run (Layer 6 — held); the prior verdict was 'flagged'"},
  };
  core::ScopedLogCapture capture;
  for (const Case& c : cases) {
    GovernanceDecision d = e->check(c.context);
    EXPECT_EQ(d.level, c.level) << c.context.tool_name << " " << d.reason;
    EXPECT_EQ(d.reason, c.reason) << c.context.tool_name;
    // A flagged call may still run; a held one may not until it is approved.
    EXPECT_EQ(d.allowed(), c.level == "auto_approved" || c.level == "flagged");
    // Blocks before the policy lookup carry no snapshot.
    EXPECT_EQ(d.policy_snapshot.has_value(), c.reason.find("Layer 1 ") == std::string_view::npos);
  }
  // Just the "approve" row is held, and this enforcer has no review queue.
  EXPECT_EQ(count_events(capture, "mcp.governance.held_with_no_review_queue"), 1u);
  // Blocked calls are audited like the others, one entry per row.
  EXPECT_EQ(e->audit_len(), std::size(cases));

  // The JSON form of a decision, and the audit entry that keeps only argument names.
  GovernanceDecision d = e->check(ctx("search", R"({"trace":"t1"})", {}, R"({"q":"secret text"})"));
  // The snapshot shows unset fields as null and does not carry requires_approval. The timestamp
  // ends in +00:00 here but in Z in the audit entry below.
  EXPECT_EQ(core::to_json(d.to_value()),
            R"({"agent_id":"agent-1","allowed":true,"level":"auto_approved","metadata":null,"policy_snapshot":{"allowed_args":["q"],"clearance_required":null,"denied_args":["admin"],"description":"","max_cost":null,"rate_limit":null,"tool_name":"search"},"reason":"tool call within all governance constraints","timestamp":"2023-11-14T22:13:20+00:00","tool_name":"search"})");
  // The argument value "secret text" must not appear; just its name q is kept.
  EXPECT_EQ(core::to_json(e->audit_entries().back().to_value()),
            R"({"agent_id":"agent-1","cost_estimate":null,"decision":"auto_approved","metadata":{"args_keys":["q"],"trace":"t1"},"reason":"tool call within all governance constraints","timestamp":"2023-11-14T22:13:20Z","tool_name":"search"})");
}

TEST(McpGovernanceEnforcerTest, TenantIsolationAndDefaultPolicy) {
  McpGovernanceConfig config;
  config.default_policy = McpDefaultPolicy::Allow;
  // The empty tenant id has a grant of its own, which separates the two paths below: a tool call
  // with an empty tenant_id counts as having no tenant, while a resource check looks the empty id
  // up.
  config.tenant_grants = {{"acme", {"search", "memo://inbox"}}, {"", {"search"}}};
  auto e = enforcer_with({McpToolPolicy{.tool_name = "search"}}, config);
  struct Case {
    std::string_view tool, metadata, reason;
  };
  // "other" has no policy and the default is Allow, so its refusal shows that the tenant rule runs
  // before the default policy.
  const Case cases[] = {
      {"search", "null", "tenant context absent — fail-closed (Layer 1t — tenant isolation)"},
      {"search", R"({"tenant_id":""})", "tenant context absent — fail-closed (Layer 1t — tenant isolation)"},
      {"search", R"({"tenant_id":"globex"})", "caller tenant is not recognized (Layer 1t — tenant isolation)"},
      {"other", R"({"tenant_id":"acme"})", "caller tenant is not authorized for this resource (Layer 1t — tenant isolation)"},
  };
  for (const Case& c : cases) {
    GovernanceDecision d = e->check(ctx(std::string(c.tool), c.metadata));
    EXPECT_EQ(d.level, "blocked");
    EXPECT_EQ(d.reason, c.reason);
  }
  // No caller_allow_list is set here, and the missing list does not stop agent-1.
  EXPECT_EQ(e->check(ctx("search", R"({"tenant_id":"acme"})")).level, "auto_approved");

  // Resources: an empty tenant text is looked up like any other id.
  EXPECT_EQ(e->check_resource_access("memo://inbox", "a", "acme").level, "auto_approved");
  EXPECT_EQ(e->check_resource_access("memo://inbox", "a", std::nullopt).reason,
            "tenant context absent — fail-closed (Layer 1t — tenant isolation)");
  // The reason is "not authorized" rather than "not recognized": the empty id is found, but its
  // grant covers "search" alone.
  EXPECT_EQ(e->check_resource_access("memo://inbox", "a", "").reason,
            "caller tenant is not authorized for this resource (Layer 1t — tenant isolation)");
  EXPECT_TRUE(e->audit_entries().back().metadata.is_null());

  McpGovernanceConfig open;
  open.default_policy = McpDefaultPolicy::Allow;
  auto allow = enforcer_with({}, open);
  GovernanceDecision unregistered = allow->check(ctx("anything"));
  EXPECT_EQ(unregistered.level, "auto_approved");
  EXPECT_EQ(unregistered.reason, "tool is not registered — default-allow policy (un-governed)");
  EXPECT_FALSE(unregistered.policy_snapshot);
  // The decision itself marks that no policy covered the call, so an allowed but un-governed call
  // can be told from a checked one.
  EXPECT_EQ(core::to_json(unregistered.metadata), R"({"policy_coverage":"not_configured"})");
  // Without any tenant grants the tenant rule is off, so a missing tenant is not refused here.
  EXPECT_EQ(core::to_json(allow->check_resource_access("r", "a", std::nullopt).metadata),
            R"({"policy_coverage":"not_configured"})");
  // No configuration is passed, so the default of DENY applies.
  EXPECT_EQ(enforcer_with({})->check(ctx("anything")).reason, "tool is not registered — default-deny policy (Layer 1.5)");
}

TEST(McpGovernanceEnforcerTest, RateLimitWindows) {
  auto e = enforcer_with({McpToolPolicy{.tool_name = "t", .rate_limit = 2}});
  // Sets the timestamp that the window is measured by; the same caller is used throughout.
  auto at = [](std::int64_t secs, std::string_view metadata = "null") {
    auto c = ctx("t", metadata);
    c.timestamp = core::Timestamp{secs, 0};
    return c;
  };
  EXPECT_EQ(e->check(at(1000)).level, "auto_approved");
  EXPECT_EQ(e->check(at(1010)).level, "auto_approved");
  // The calls at 1000 and 1010 have filled the limit of 2.
  GovernanceDecision third = e->check(at(1020));
  EXPECT_EQ(third.level, "blocked");
  EXPECT_EQ(third.reason, "rate limit exceeded: 2 invocations within 60s window for tool 't' (Layer 5)");
  // Unlike a refusal by the caller list, this one comes after the policy was found and so carries
  // its snapshot.
  EXPECT_TRUE(third.policy_snapshot);
  // The refused call was not counted: at 1060 the call of 1000 has expired exactly.
  EXPECT_EQ(e->check(at(1060)).level, "auto_approved");
  // The window now holds the calls of 1010 and 1060, so the limit is reached again.
  EXPECT_EQ(e->check(at(1061)).level, "blocked");
  // Another tenant has its own window.
  EXPECT_EQ(e->check(at(1061, R"({"tenant_id":"b"})")).level, "auto_approved");

  // Envelopes may only tighten the policy; malformed ones are ignored.
  auto env = enforcer_with({McpToolPolicy{.tool_name = "t", .rate_limit = 2}});
  // The envelope asks for 5 calls per second where the policy gives 2 per 60 seconds. The smaller
  // count and the longer window are kept, as the refusal of the third call shows.
  const std::string_view loose = R"({"rate_limit":{"max_count":5,"window_seconds":1}})";
  EXPECT_EQ(env->check(at(0, loose)).level, "auto_approved");
  EXPECT_EQ(env->check(at(0, loose)).level, "auto_approved");
  EXPECT_EQ(env->check(at(0, loose)).reason, "rate limit exceeded: 2 invocations within 60s window for tool 't' (Layer 5)");
  auto tight = enforcer_with({McpToolPolicy{.tool_name = "t", .rate_limit = 100}});
  // Tighter in both parts, so it replaces the policy's numbers: the call at 100 is still inside
  // the hour and is refused as the second.
  const std::string_view one_per_hour = R"({"rate_limit":{"max_count":1,"window_seconds":3600}})";
  EXPECT_EQ(tight->check(at(0, one_per_hour)).level, "auto_approved");
  EXPECT_EQ(tight->check(at(100, one_per_hour)).reason,
            "rate limit exceeded: 1 invocations within 3600s window for tool 't' (Layer 5)");
  // A count of zero, a negative count and a count written as 1.0 are malformed.
  for (std::string_view ignored : {R"({"rate_limit":{"max_count":0,"window_seconds":1}})",
                                   R"({"rate_limit":{"max_count":-1,"window_seconds":1}})",
                                   R"({"rate_limit":{"max_count":1.0,"window_seconds":1}})"}) {
    auto free = enforcer_with({McpToolPolicy{.tool_name = "u"}});
    auto c = ctx("u", ignored);
    EXPECT_EQ(free->check(c).level, "auto_approved");
    // The second call at the same instant makes the difference: had 1.0 been read as a limit of 1,
    // it would be blocked.
    EXPECT_EQ(free->check(c).level, "auto_approved") << ignored;
  }
  // A window that reaches before any representable instant fails closed.
  auto huge = enforcer_with({McpToolPolicy{.tool_name = "u"}});
  // The window is the largest signed 64-bit number of seconds. This is the first call and would
  // fit the count of 1, so the window alone causes the refusal.
  GovernanceDecision out_of_range =
      huge->check(ctx("u", R"({"rate_limit":{"max_count":1,"window_seconds":9223372036854775807}})"));
  EXPECT_EQ(out_of_range.level, "blocked");
  EXPECT_EQ(out_of_range.reason, "rate limit window of 9223372036854775807s is out of range — fail-closed (Layer 5)");
}

TEST(McpGovernanceEnforcerTest, SweepAndBoundedAudit) {
  McpGovernanceConfig config;
  config.max_audit_entries = 1;
  auto e = enforcer_with({McpToolPolicy{.tool_name = "t", .rate_limit = 5}}, config);
  for (int i = 0; i < 1100; ++i) {
    auto c = ctx("t");
    // A new caller each time: windows are kept per caller, so 1100 calls leave 1100 keys.
    c.agent_id = std::string("agent-").append(std::to_string(i));
    // The same instant for all these calls, so none of the windows expires while the keys build
    // up.
    c.timestamp = core::Timestamp{0, 0};
    e->check(c);
  }
  EXPECT_EQ(e->rate_key_count(), 1100u);
  EXPECT_EQ(e->audit_len(), 1u);
  // With room for one entry the oldest is dropped, and the last caller remains.
  EXPECT_EQ(e->audit_entries().front().agent_id, "agent-1099");
  // Far later every window has expired: the sweep leaves only the key of the sweeping call.
  for (int i = 0; i < 256; ++i) {
    // These calls share the caller agent-1 and thus one key. After the fifth they are refused by
    // the rate limit, yet a sweep still has to happen within this loop.
    auto c = ctx("t");
    c.timestamp = core::Timestamp{10'000, 0};
    e->check(c);
  }
  // A loose bound, which leaves open at which call the sweep ran.
  EXPECT_LT(e->rate_key_count(), 10u);
}

class RecordingQueue : public McpReviewQueue {
 public:
  // Atomic because submit is called from the eight checking threads at once.
  std::atomic<int> submitted{0};
  void submit(const GovernanceDecision& d, const McpActionContext&) override {
    // Counts held decisions alone, so a decision of another level sent here would not change the
    // sum.
    if (d.level == "held") ++submitted;
  }
};

TEST(McpGovernanceEnforcerTest, HeldDecisionsReachTheReviewQueueUnderLoad) {
  auto e = enforcer_with({McpToolPolicy{.tool_name = "approve", .requires_approval = true},
                          McpToolPolicy{.tool_name = "limited", .rate_limit = 50}});
  auto queue = std::make_shared<RecordingQueue>();
  // Set before the threads start, so no held decision can miss the queue.
  e->set_review_queue(queue);
  core::ScopedLogCapture capture;
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Half of the calls go to each tool: 100 per thread, or 800 in total. Each "approve" call
        // must reach the queue, which gives the 800 below.
        auto c = ctx(i % 2 == 0 ? "approve" : "limited");
        // Threads with an even number act as a0 and the others as a1, so four threads compete for
        // each rate window. Counting and checking must be one step, or more than 50 calls could
        // slip through.
        c.agent_id = std::string("a").append(std::to_string(t % 2));
        if (e->check(c).allowed()) ++allowed;
        (void)e->audit_len();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(queue->submitted.load(), 800);
  // The timestamps are all equal, so no window slides during the run and the sum is exact.
  EXPECT_EQ(allowed.load(), 100);  // two callers, 50 each within the window
  EXPECT_EQ(count_events(capture, "mcp.governance.held_with_no_review_queue"), 0u);
}

}  // namespace
}  // namespace rudivir::mcp

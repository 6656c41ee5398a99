/*
 * Runs the governance engine against one small org and a clock the tests control. Bridges go
 * through request, approval, rejection and review; knowledge checks go through numbered steps that
 * stop at the first decision, from role lookup through the public shortcut and the clearance gate
 * to the access paths and a default denial. Each fixture test gets a new engine, so clearances,
 * bridges and policies must be set up before the check that depends on them. The last test
 * exercises the in-memory policy store alone, including eviction and conditional updates.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "zelk/engine.h"

namespace rudivir::zelk {
namespace {

using governance::Address;

RoleConfig role(std::string id, bool vacant = false) {
  RoleConfig r;
  r.id = id;
  r.name = "Name of " + id;
  r.is_vacant = vacant;
  return r;
}

// D1-R1 head, D1-R1-R2 worker, D1-R1-T1-R1 lead, D1-R1-T1-R1-R2 member,
// D1-R1-D1-R1 research head; D2-R1 ops-head, D2-R1-R2 analyst, D2-R1-R3 spare (vacant).
OrgDefinition sample() {
  // The fields are positional: id, name, head role, teams, roles, nested departments. Teams and
  // nested departments are left empty here and appended below where needed.
  DepartmentConfig eng{"eng", "Engineering", "head", {}, {role("head"), role("worker")}, {}};
  eng.teams.push_back(TeamConfig{"t", "Team", "lead", {role("lead"), role("member")}});
  eng.departments.push_back(DepartmentConfig{"res", "Research", "rhead", {}, {role("rhead")}, {}});
  DepartmentConfig ops{"ops", "Operations", "ops-head", {}, {role("ops-head"), role("analyst"), role("spare", true)}, {}};
  return OrgDefinition{"o", "Org", {eng, ops}};
}

// For literals known to be well formed, since the parse result is dereferenced unchecked.
Address addr(std::string_view text) { return *Address::parse(text); }

// The org id matches the one in sample(). Without a knowledge_type the item is untyped, which
// matters for share policies and rate limits.
KnowledgeItem item(std::string owner, ClassificationLevel level, std::set<std::string> compartments = {}) {
  KnowledgeItem k;
  k.id = "k1";
  k.owner_address = addr(owner);
  k.classification = level;
  k.compartments = std::move(compartments);
  k.org_id = "o";
  return k;
}

// The approval status stays at its default, which create_bridge accepts. The TopSecret ceiling
// keeps classification from being the reason a bridge does not apply.
ZelkBridge bridge(std::string id, std::string a, std::string b, bool bilateral) {
  ZelkBridge br;
  br.id = std::move(id);
  br.role_a_address = addr(a);
  br.role_b_address = addr(b);
  br.bilateral = bilateral;
  br.active = true;
  br.max_classification = ClassificationLevel::TopSecret;
  return br;
}

// Leaves types and conditions unset, so tests add the one restriction they are about.
KnowledgeSharePolicy ksp(std::string id, std::string source, std::string target) {
  KnowledgeSharePolicy p;
  p.id = std::move(id);
  p.source_unit_address = addr(source);
  p.target_unit_address = addr(target);
  p.max_classification = ClassificationLevel::TopSecret;
  p.is_active = true;
  return p;
}

struct EngineAccess : ::testing::Test {
  // Declared before engine, whose initializer captures it. The lambda holds a copy of the pointer,
  // so a store to secs moves the engine's time; until then it stands at 1000.
  std::shared_ptr<std::atomic<std::int64_t>> secs = std::make_shared<std::atomic<std::int64_t>>(1000);
  std::shared_ptr<ZelkGovernanceEngine> engine =
      *ZelkGovernanceEngine::create(sample(), [s = secs] { return core::Timestamp{s->load(), 0}; });

  void clear(std::string id, ClassificationLevel level, VettingStatus vetting = VettingStatus::Active,
             std::set<std::string> compartments = {}) {
    // A failed assertion leaves this helper but not the calling test, which would go on without
    // the clearance.
    ASSERT_TRUE(engine->grant_clearance(RoleClearance{std::move(id), level, std::move(compartments), vetting, {}, true}));
  }
};

TEST_F(EngineAccess, BridgeLifecycleFollowsTheLcaAuthorityRule) {
  // Both addresses are missing from the org, yet the status is what gets reported, so it is
  // checked before the addresses.
  auto pending = bridge("b0", "D9-R1", "D8-R1", true);
  pending.approval_status = BridgeApprovalStatus::pending();
  auto refused = engine->create_bridge(pending);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "create_bridge only accepts bridges with Approved status (got: pending). Use request_bridge() to create a "
            "bridge that requires approval.");
  auto missing = engine->create_bridge(bridge("b0", "D9-R1", "D1-R1", true));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "role not found: 'D9-R1'");

  auto cross = engine->compute_bridge_lca("D1-R1", "D2-R1");
  ASSERT_FALSE(cross);
  EXPECT_EQ(cross.error().text(),
            "no common ancestor between 'D1-R1' and 'D2-R1' — cross-department bridges require root admin "
            "authorization");

  auto requested = bridge("b1", "D1-R1-R2", "D1-R1-D1-R1", true);
  // A requester must not be able to approve its own bridge: the stored copy has this field
  // cleared, is set to pending and records the LCA.
  requested.approved_by = "someone";
  auto id = engine->request_bridge(requested);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "b1");
  auto stored = engine->list_bridges()->at(0);
  EXPECT_EQ(stored.approval_status, BridgeApprovalStatus::pending());
  EXPECT_EQ(stored.lca_address, addr("D1-R1"));
  EXPECT_FALSE(stored.approved_by);

  // The authority cases are a party to the bridge that sits below the LCA and the head of another
  // department. The lowercase address fails earlier, since lookup needs the exact text.
  struct Case {
    const char* approver;
    std::string message;
  };
  const Case refusals[] = {
      {"D1-R1-R2", "governance: approver 'D1-R1-R2' is not at or above the LCA 'D1-R1' — insufficient authority to "
                   "approve bridge 'b1'"},
      {"D2-R1", "governance: approver 'D2-R1' is not at or above the LCA 'D1-R1' — insufficient authority to approve "
                "bridge 'b1'"},
      {"d1-r1", "role not found: 'approver not found at address 'd1-r1''"},
  };
  for (const auto& c : refusals) {
    auto r = engine->approve_bridge("b1", c.approver);
    ASSERT_FALSE(r) << c.approver;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The LCA itself has enough authority, and the approval time comes from the engine's clock.
  ASSERT_TRUE(engine->approve_bridge("b1", "D1-R1"));
  stored = engine->list_bridges()->at(0);
  EXPECT_EQ(stored.approval_status, BridgeApprovalStatus::approved());
  EXPECT_EQ(stored.approved_by, "D1-R1");
  EXPECT_EQ(stored.approved_at, (core::Timestamp{1000, 0}));
  // Approval works once: a bridge that is no longer pending is refused, and the message gives its
  // current status.
  auto again = engine->approve_bridge("b1", "D1-R1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "bridge 'b1' is not pending approval (status: approved)");

  ASSERT_TRUE(engine->request_bridge(bridge("b2", "D1-R1-R2", "D1-R1-T1-R1", false)));
  ASSERT_TRUE(engine->reject_bridge("b2", "D1-R1", "late"));
  auto twice = engine->reject_bridge("b2", "D1-R1", "again");
  ASSERT_FALSE(twice);
  // The status still carries the first reason, so the second rejection changed nothing.
  EXPECT_EQ(twice.error().text(), "bridge 'b2' is not pending approval (status: rejected: late)");
  EXPECT_EQ(engine->approve_bridge("nope", "D1-R1").error().text(), "bridge 'nope' not found");

  // Overdue: active with a past review, whatever the approval.
  auto overdue = bridge("b3", "D1-R1-R2", "D1-R1-T1-R1", true);
  // One second before the engine's time of 1000. The bridge is still awaiting approval and counts
  // all the same.
  overdue.next_review_at = core::Timestamp{999, 0};
  ASSERT_TRUE(engine->request_bridge(overdue));
  auto inactive = bridge("b4", "D1-R1-R2", "D1-R1-T1-R1", true);
  // Same past review date, but inactive, so it must stay out of the list.
  inactive.active = false;
  inactive.next_review_at = core::Timestamp{999, 0};
  ASSERT_TRUE(engine->create_bridge(inactive));
  auto list = engine->overdue_bridges();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1U);
  EXPECT_EQ(list->at(0).id, "b3");
  ASSERT_TRUE(engine->remove_bridge("b3"));
  EXPECT_TRUE(engine->overdue_bridges()->empty());
}

TEST_F(EngineAccess, VacantApproverActsOnlyThroughACurrentDesignation) {
  // The LCA of the two addresses is D2-R1, so the vacant role D2-R1-R3 is itself a party and lacks
  // authority over the bridge.
  ASSERT_TRUE(engine->request_bridge(bridge("b1", "D2-R1-R2", "D2-R1-R3", true)));
  auto none = engine->approve_bridge("b1", "D2-R1-R3");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "approver at address 'D2-R1-R3' is vacant with no acting designation — cannot approve bridge 'b1'");
  // Not above the LCA D2-R1 either, but the designation check comes first.
  ASSERT_TRUE(engine->set_vacancy_designation(
      {addr("D2-R1-R3"), "analyst", "ops-head", core::Timestamp{1000, 0}, core::Timestamp{1000, 0}}));
  // The designation starts and expires at 1000, the current second, and still counts. The refusal
  // is therefore now about authority and no longer about vacancy.
  auto below = engine->approve_bridge("b1", "D2-R1-R3");
  ASSERT_FALSE(below);
  EXPECT_TRUE(below.error().text().starts_with("approver 'D2-R1-R3' is not at or above the LCA 'D2-R1'"));
  // One second later the designation has lapsed. The refused approvals left the bridge pending, so
  // this call reaches the vacancy check, which again comes ahead of authority.
  secs->store(1001);
  EXPECT_EQ(engine->reject_bridge("b1", "D2-R1-R3", "x").error().text(),
            "rejector at address 'D2-R1-R3' is vacant and designation has expired — cannot reject bridge 'b1'");
}

TEST_F(EngineAccess, BridgeAccessVerdicts) {
  // Neither address exists in the sample org, so the same department is recognised from the
  // addresses alone.
  auto same = engine->verify_bridge_access("D5-R1-T1-R1", "D5-R1-T2-R1", "read");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->zone, GradientZone::AutoApproved);
  EXPECT_EQ(same->reason, "action 'read' — same department, no bridge check required");
  EXPECT_EQ(same->details.at("bridge_check"), "skipped_same_department");

  // A missing common ancestor is a normal result with a Blocked verdict. Callers must look at the
  // zone, because success of the call does not mean permission.
  auto cross = engine->verify_bridge_access("D1-R1", "D2-R1", "read");
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->zone, GradientZone::Blocked);
  EXPECT_EQ(cross->reason,
            "action 'read' blocked — no common ancestor between 'D1-R1' and 'D2-R1', cross-department bridge requires "
            "root admin");
  EXPECT_EQ(cross->details.at("failure"), "no_common_ancestor");
  EXPECT_EQ(cross->role_address, "D1-R1");

  // A malformed address, by contrast, is an error and gives no verdict.
  EXPECT_EQ(engine->verify_bridge_access("D1-X", "D2-R1", "read").error().kind(), ZelkError::Kind::Address);
}

TEST_F(EngineAccess, KnowledgeAccessWalksItsSteps) {
  // The lead role is deliberately left without a clearance, and analyst is cleared but still in
  // vetting and has only the alpha compartment.
  clear("worker", ClassificationLevel::TopSecret);
  clear("head", ClassificationLevel::TopSecret);
  clear("member", ClassificationLevel::Secret);
  clear("analyst", ClassificationLevel::Secret, VettingStatus::Pending, {"alpha"});
  clear("ops-head", ClassificationLevel::Confidential);
  const auto D = TrustPostureLevel::Delegated;
  // The step shows how far the walk got: 0 role lookup, 1 public item, 2 clearance, 3 an access
  // path, 4 default denial. The role may be given as id or address.
  struct Case {
    const char* what;
    const char* role;
    KnowledgeItem item;
    TrustPostureLevel posture;
    bool allowed;
    int step;
    std::string reason;
    std::string detail;
  };
  // An unknown role is refused even a public item, while a public item needs no clearance, so the
  // analyst passes at step 1 despite pending vetting. In "posture caps" the worker holds
  // TopSecret, but Supervised lowers it to restricted, below the confidential item. The analyst's
  // denial lists both faults, and only beta is missing since alpha is held.
  const Case cases[] = {
      {"unknown", "nobody", item("D1-R1", ClassificationLevel::Public), D, false, 0,
       "role not found: 'nobody' — default deny", ""},
      {"public", "D2-R1-R2", item("D1-R1", ClassificationLevel::Public), TrustPostureLevel::PseudoAgent, true, 1,
       "public knowledge is accessible org-wide", ""},
      {"no clearance", "lead", item("D1-R1", ClassificationLevel::Restricted), D, false, 2, "access denied",
       "no clearance record for role 'lead'"},
      {"posture caps", "worker", item("D1-R1", ClassificationLevel::Confidential), TrustPostureLevel::Supervised, false,
       2, "access denied", "insufficient clearance: effective restricted < required confidential"},
      {"vetting and compartments", "analyst", item("D2-R1", ClassificationLevel::Secret, {"alpha", "beta"}), D, false,
       2, "access denied",
       "clearance vetting status is PENDING (must be ACTIVE); missing compartments for secret access: [\"beta\"]"},
      {"same unit", "worker", item("D1-R1", ClassificationLevel::Secret), D, true, 3, "same organizational unit", ""},
      {"downward", "head", item("D1-R1-T1-R1-R2", ClassificationLevel::Secret), D, true, 3,
       "downward visibility (supervisor)", ""},
      {"team inherits", "member", item("D1-R1-R2", ClassificationLevel::Secret), D, true, 3,
       "team inherits department knowledge", ""},
      {"nothing", "ops-head", item("D1-R1-R2", ClassificationLevel::Confidential), D, false, 4,
       "no access path found — default deny", ""},
  };
  for (const auto& c : cases) {
    auto d = engine->check_access(c.role, c.item, c.posture);
    EXPECT_EQ(d.allowed, c.allowed) << c.what;
    EXPECT_EQ(d.step_reached, c.step) << c.what;
    EXPECT_EQ(d.reason, c.reason) << c.what;
    // An absent detail compares as the empty string, so cases without one leave it blank.
    EXPECT_EQ(d.denial_detail.value_or(""), c.detail) << c.what;
  }
  auto same = engine->check_access("worker", item("D1-R1", ClassificationLevel::Secret), D);
  // The same-unit rule is labelled 3a; the reason alone does not give the position within step 3.
  EXPECT_EQ(same.access_path, "3a: same_unit");
  EXPECT_EQ(same.audit_details.at("owner_unit"), "D1-R1");
  auto deny = engine->check_access("ops-head", item("D1-R1-R2", ClassificationLevel::Confidential), D);
  EXPECT_EQ(deny.audit_details.at("step"), "4: default_deny");
  EXPECT_EQ(deny.audit_details.at("knowledge_id"), "k1");
}

TEST_F(EngineAccess, SharePolicyScopeDenialSuppressesTheBridge) {
  clear("ops-head", ClassificationLevel::Secret);
  // The bridge alone is enough to grant access, which is shown first so that the later denial can
  // be put down to the policy.
  ASSERT_TRUE(engine->create_bridge(bridge("br", "D2-R1", "D1-R1-R2", true)));
  auto owned = item("D1-R1-R2", ClassificationLevel::Confidential);
  owned.knowledge_type = "spec";
  auto granted = engine->check_access("ops-head", owned, TrustPostureLevel::Delegated);
  EXPECT_TRUE(granted.allowed);
  EXPECT_EQ(granted.reason, "bilateral bridge 'br' grants access");

  auto policy = ksp("p1", "D1-R1", "D2-R1");
  // The policy covers this source and target but shares design, while the item is of type spec.
  // That mismatch ends the walk with a denial, and the bridge that granted access a moment ago is
  // no longer used.
  policy.shared_types = {"design"};
  ASSERT_TRUE(engine->create_ksp(policy));
  auto denied = engine->check_access("ops-head", owned, TrustPostureLevel::Delegated);
  EXPECT_FALSE(denied.allowed);
  EXPECT_EQ(denied.reason, "knowledge share policy 'p1' denies access (scope: ksp_type_scope)");
  EXPECT_EQ(denied.audit_details.at("failure"), "ksp_type_scope");

  // A policy's source must have at least one node under it, so a mistyped unit is refused when the
  // policy is created and not left to match nothing.
  auto bad = engine->create_ksp(ksp("p2", "D7-R1", "D2-R1"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "role not found: 'no nodes found under source address 'D7-R1''");
}

TEST_F(EngineAccess, SharePolicyTimeWindowIncludesItsEnd) {
  clear("ops-head", ClassificationLevel::Secret);
  auto policy = ksp("p1", "D1-R1", "D2-R1");
  // No start is set, so the window is open towards the past and closes at 2000.
  policy.conditions = KspConditions{KspTimeWindow{std::nullopt, core::Timestamp{2000, 0}}};
  ASSERT_TRUE(engine->create_ksp(policy));
  auto owned = item("D1-R1-R2", ClassificationLevel::Confidential);
  // The time is passed in explicitly and is used in place of the engine's clock, which still
  // stands at 1000.
  EXPECT_TRUE(engine->check_access("ops-head", owned, TrustPostureLevel::Delegated, core::Timestamp{2000, 0}).allowed);
  auto later = engine->check_access("ops-head", owned, TrustPostureLevel::Delegated, core::Timestamp{2001, 0});
  EXPECT_FALSE(later.allowed);
  // Outside its window the policy is passed over, unlike a type mismatch, which denies outright.
  // With no other path the walk ends at the default denial.
  EXPECT_EQ(later.step_reached, 4);
}

TEST_F(EngineAccess, VacantRoleReadsThroughItsActingOccupant) {
  // A public item needs no clearance, so the vacancy is the one thing that can block the request.
  auto pub = item("D1-R1", ClassificationLevel::Public);
  auto alone = engine->check_access("spare", pub, TrustPostureLevel::Delegated);
  EXPECT_EQ(alone.reason, "vacant role cannot access knowledge: 'spare' (role is vacant with no acting designation)");
  ASSERT_TRUE(engine->set_vacancy_designation(
      {addr("D2-R1-R3"), "analyst", "ops-head", core::Timestamp{1000, 0}, core::Timestamp{1500, 0}}));
  EXPECT_TRUE(engine->check_access("spare", pub, TrustPostureLevel::Delegated).allowed);
  // One second past the expiry of 1500. The role is looked up by address this time, with the same
  // vacancy rule applied.
  secs->store(1501);
  EXPECT_EQ(engine->check_access("D2-R1-R3", pub, TrustPostureLevel::Delegated).audit_details.at("failure"),
            "vacant_role_expired_designation");
}

TEST_F(EngineAccess, TypedGrantsCountAgainstTheRoleRateWindow) {
  clear("worker", ClassificationLevel::Secret);
  RoleEnvelope env;
  // The limit is set on the head at D1-R1, and the worker below it at D1-R1-R2 is bound by it.
  env.role_address = addr("D1-R1");
  env.version = 1;
  env.envelope.dimensions.temporal = qorv::TemporalConstraints{};
  // The item's knowledge type serves as the operation name, so this allows one spec item in 60
  // seconds.
  env.envelope.dimensions.temporal->rate_limits = {qorv::RateLimit{"spec", 1, 60}};
  ASSERT_TRUE(engine->set_role_envelope(env));
  auto typed = item("D1-R1", ClassificationLevel::Secret);
  typed.knowledge_type = "spec";
  EXPECT_TRUE(engine->check_access("worker", typed, TrustPostureLevel::Delegated).allowed);
  // The clock has not moved, so the first grant still fills the window. The access path was found,
  // which is why the denial carries step 3 and not 4.
  auto second = engine->check_access("worker", typed, TrustPostureLevel::Delegated);
  EXPECT_FALSE(second.allowed);
  EXPECT_EQ(second.step_reached, 3);
  EXPECT_TRUE(second.reason.starts_with("rate limit exceeded — ")) << second.reason;
  EXPECT_EQ(second.audit_details.at("step"), "3f: rate_limit");
  EXPECT_EQ(second.audit_details.at("operation"), "spec");
  // An untyped item is not counted.
  EXPECT_TRUE(engine->check_access("worker", item("D1-R1", ClassificationLevel::Secret), TrustPostureLevel::Delegated)
                  .allowed);
}

TEST_F(EngineAccess, TraceExplainsTheSameWalk) {
  clear("worker", ClassificationLevel::Secret);
  auto unknown = engine->explain_access("x", item("D1-R1", ClassificationLevel::Public), TrustPostureLevel::Delegated);
  EXPECT_EQ(unknown.decision.reason, "role not found: 'x' — default deny");
  // An unknown role ends the trace at once, with a single step.
  ASSERT_EQ(unknown.steps.size(), 1U);
  EXPECT_EQ(unknown.steps[0], (ZelkExplainStep{"preconditions", "role not found: 'x'", ExplainResult::Deny, 0}));

  auto capped = engine->explain_access("worker", item("D1-R1", ClassificationLevel::Restricted),
                                       TrustPostureLevel::PseudoAgent);
  EXPECT_FALSE(capped.decision.allowed);
  // The trace stops at the first denial. The step between the preconditions and the clearance gate
  // is marked Skip, since the item is not public.
  ASSERT_EQ(capped.steps.size(), 3U);
  EXPECT_EQ(capped.steps[0].name, "Preconditions");
  EXPECT_EQ(capped.steps[0].result, ExplainResult::Pass);
  EXPECT_EQ(capped.steps[1].result, ExplainResult::Skip);
  EXPECT_EQ(capped.steps[2].name, "Classification + Clearance Gate");
  EXPECT_EQ(capped.steps[2].result, ExplainResult::Deny);
  EXPECT_EQ(capped.steps[2].reason,
            "  Posture ceiling: Pseudo-Agent -> Public\n"
            "  Role clearance: Secret (vetting: Active)\n"
            "  Effective clearance: min(Secret, Public) = Public\n"
            "  FAIL: Effective clearance Public < item classification Restricted\n");

  // A path-scoped bridge and a unilateral one seen from B (bridges are walked by id), and no
  // match anywhere.
  clear("ops-head", ClassificationLevel::Secret);
  // Grants run from A to B, and ops-head sits on the B side at D2-R1, so this bridge cannot help
  // it read from A.
  ASSERT_TRUE(engine->create_bridge(bridge("uni", "D1-R1-R2", "D2-R1", false)));
  auto scoped = bridge("b1", "D2-R1", "D1-R1-R2", true);
  // The item checked below has no path, so a bridge limited to paths cannot match it. Being
  // bilateral, it would otherwise apply.
  scoped.read_paths = std::vector<std::string>{"docs/*"};
  ASSERT_TRUE(engine->create_bridge(scoped));
  auto none = engine->explain_access("ops-head", item("D1-R1-R2", ClassificationLevel::Restricted),
                                     TrustPostureLevel::Delegated);
  EXPECT_FALSE(none.decision.allowed);
  EXPECT_EQ(none.decision.step_reached, 4);
  // The containment gate reports Pass even though it found no grant; the denial is recorded in the
  // fifth step. The reasons inside the gate show b1 before uni although uni was created first.
  ASSERT_EQ(none.steps.size(), 5U);
  EXPECT_EQ(none.steps[3].name, "Containment Gate");
  EXPECT_EQ(none.steps[3].result, ExplainResult::Pass);
  EXPECT_NE(none.steps[3].reason.find(
                "    Bridge 'b1': path scope (read_paths) excludes item path None, skipped\n"
                "    Bridge 'uni': unilateral (A->B), role_a=D1-R1-R2, role_b=D2-R1\n"
                "    FAIL: Unilateral bridge 'uni' does not grant B->A access (wrong direction)\n"
                "    No matching bridge found\n"),
            std::string::npos)
      << none.steps[3].reason;
  EXPECT_EQ(none.steps[4], (ZelkExplainStep{"Default DENY", "  No access path found. Access denied.\n",
                                            ExplainResult::Deny, 4}));
}

TEST(AccessPolicyStore, ListsByIdAndDropsTheLongestStored) {
  // The store holds three bridges.
  auto store = make_memory_access_policy_store(3);
  for (const char* id : {"c", "a", "b"}) ASSERT_TRUE(store->save_bridge(bridge(id, "D1-R1", "D2-R1", true)));
  ASSERT_TRUE(store->save_bridge(bridge("c", "D1-R1", "D2-R1", false)));  // stored again: now the newest
  // Saving c again moved it behind a and b in age, so a is now the longest stored and makes room
  // for d.
  ASSERT_TRUE(store->save_bridge(bridge("d", "D1-R1", "D2-R1", true)));   // drops "a"
  std::vector<std::string> ids;
  const auto listed = store->list_bridges();
  ASSERT_TRUE(listed);
  for (const auto& b : *listed) ids.push_back(b.id);
  // The listing is sorted by id, while eviction goes by age.
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "d"}));
  // An update does not insert: an unknown id is an error.
  auto missing = store->update_bridge("zz", bridge("zz", "D1-R1", "D2-R1", true));
  ASSERT_FALSE(missing);
  EXPECT_EQ(ZelkError(missing.error()).message(), "not found: bridge 'zz' not found");
  // A conditional update loses to a change made since the read.
  const ZelkBridge read = **store->get_bridge("b");
  ZelkBridge changed = read;
  changed.active = false;
  ASSERT_TRUE(store->update_bridge("b", changed));
  // Takes the expected current value first and the replacement second. The stored bridge is now
  // inactive and no longer equals read, so nothing is written and the stored version comes back
  // for the caller to retry with.
  auto lost = store->update_bridge_if("b", read, read);
  ASSERT_TRUE(lost);
  ASSERT_TRUE(lost->has_value());
  EXPECT_FALSE((*lost)->active);
  // With the right expected value the write goes through. Success is an empty optional, so there
  // are three outcomes to tell apart: an error, a returned bridge on conflict, and empty once
  // written.
  EXPECT_FALSE(*store->update_bridge_if("b", changed, read));
  EXPECT_TRUE((*store->get_bridge("b"))->active);
}

}  // namespace
}  // namespace rudivir::zelk

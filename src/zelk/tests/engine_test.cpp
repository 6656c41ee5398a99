/*
 * Exercises the governance engine through its public calls against one small organisation of two
 * departments. A shared fixture builds a new engine for each test and drives its clock by hand, so
 * expiry, breaker cooldowns and rate windows are checked to the second. Tests usually store
 * envelopes, designations or clearances first and then ask for a verdict, since a role with no
 * envelope on its chain is blocked. The later groups cover the audit anchor chain, the envelope
 * cache and readers racing with writers, where threads must see one whole state of the engine.
 */
#include "zelk/engine.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace rudivir::zelk {
namespace {

// The id doubles as the display name, which is why the role listings below show the same word
// twice. By default a role is filled and suspends nobody.
RoleConfig role(std::string id, bool vacant = false, bool auto_suspend = false) {
  RoleConfig r;
  r.id = id;
  r.name = id;
  r.is_vacant = vacant;
  r.auto_suspend_on_vacancy = auto_suspend;
  return r;
}

// D1-R1 head (vacant, no suspension), D1-R1-R2 worker, D1-R1-T1-R1 lead
// (vacant, suspends) and D1-R1-T1-R1-R2 member; D2-R1 ops head.
OrgDefinition sample() {
  // The roles listed directly in the department become D1-R1 and D1-R1-R2. The team hangs below
  // the department head, so its lead is D1-R1-T1-R1 and both vacancies lie on the path down to the
  // member.
  DepartmentConfig eng{"eng", "Engineering", "head", {}, {role("head", true), role("worker")}, {}};
  eng.teams.push_back(TeamConfig{"t", "Team", "lead", {role("lead", true, true), role("member")}});
  // A second department with a filled head gives the tests a subtree that no write to D1 should
  // touch. Its D2-R1 has no ancestor role.
  DepartmentConfig ops{"ops", "Operations", "ops-head", {}, {role("ops-head")}, {}};
  return OrgDefinition{"o", "Org", {eng, ops}};
}

// The clock is an atomic second counter that starts at 1000. The engine's callback holds its own
// shared pointer to it, so the counter lives as long as either side needs it. The counter must be
// declared before the engine, because members are initialised in order and the engine's
// initialiser copies it.
struct GovernanceEngine : ::testing::Test {
  std::shared_ptr<std::atomic<std::int64_t>> secs = std::make_shared<std::atomic<std::int64_t>>(1000);
  std::shared_ptr<ZelkGovernanceEngine> engine = *ZelkGovernanceEngine::create(sample(), [s = secs] {
    return core::Timestamp{s->load(), 0};
  });

  // Starts at the current test second and ends at the absolute second given, not after a duration.
  // The address is dereferenced unchecked, so it must parse, but it need not name an existing
  // role; the refusal test depends on that.
  ZelkVacancyDesignation designation(std::string_view address, std::string occupant, std::int64_t expires) {
    return ZelkVacancyDesignation{*governance::Address::parse(address), std::move(occupant), "ops-head",
                                  core::Timestamp{secs->load(), 0}, core::Timestamp{expires, 0}};
  }
};

TEST_F(GovernanceEngine, ListsRolesWithTheirDepartmentsInAddressOrder) {
  auto roles = engine->list_roles();
  std::vector<RoleSummary> expected{{"D1-R1", "head", "head", "Engineering"},
                                    {"D1-R1-R2", "worker", "worker", "Engineering"},
                                    {"D1-R1-T1-R1", "lead", "lead", "Engineering"},
                                    {"D1-R1-T1-R1-R2", "member", "member", "Engineering"},
                                    {"D2-R1", "ops-head", "ops-head", "Operations"}};
  EXPECT_EQ(roles, expected);
  // Lookup by role id finds the configured id and yields the positional address; lookup by
  // address, on the next line, comes back empty for a department that does not exist.
  EXPECT_EQ(engine->get_node_by_role_id("member")->address.to_string(), "D1-R1-T1-R1-R2");
  EXPECT_FALSE(engine->get_node("D3-R1"));

  std::vector<std::string> under;
  // The unit D1-R1-T1 is a team, not a role, so the result holds the roles inside it and leaves
  // out the head above it.
  for (const OrgNode* n : nodes_under_unit(engine->compiled(), "D1-R1-T1")) under.push_back(n->node_id);
  EXPECT_EQ(under, (std::vector<std::string>{"lead", "member"}));
  EXPECT_EQ(nodes_under_unit(engine->compiled(), "D1").size(), 4u);  // not D10 nor D2
  // A role's own address counts as part of its unit, so a role with nobody below it still gives
  // one node.
  EXPECT_EQ(nodes_under_unit(engine->compiled(), "D1-R1-R2").size(), 1u);

  // The department names x as its head but lists only y, so compilation fails and no engine is
  // made.
  auto bad = ZelkGovernanceEngine::create(OrgDefinition{"o", "O", {{"d", "D", "x", {}, {role("y")}, {}}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ZelkError::Kind::Compilation);
}

// Walks the clock across a designation's expiry and keeps two conditions apart: a vacancy, which
// an acting occupant can cover, and a suspension, which comes from a vacant lead above the role.
TEST_F(GovernanceEngine, VacancyStatesAndDesignationsRespectExpiry) {
  EXPECT_EQ(engine->role_vacancy_state("D1-R1"), RoleVacancyState::Vacant);
  // The member's own post is filled. It is suspended because the lead above it is vacant and
  // carries the suspend flag, while the vacant head at D1-R1 has no such flag.
  EXPECT_EQ(engine->role_vacancy_state("D1-R1-T1-R1-R2"), RoleVacancyState::Suspended);
  EXPECT_EQ(engine->role_vacancy_state("D1-R1-R2"), RoleVacancyState::Fine);
  // Addresses are matched with their case, so the lower-case spelling is simply not found.
  EXPECT_EQ(engine->role_vacancy_state("d1-r1"), RoleVacancyState::NotFound);
  // An unknown address gives an empty optional, which callers must tell apart from false, the
  // answer for a filled role.
  EXPECT_EQ(engine->is_role_vacant("nope"), std::nullopt);
  EXPECT_EQ(engine->is_role_vacant("D1-R1-R2"), false);
  EXPECT_EQ(engine->is_role_vacant("D1-R1"), true);

  ASSERT_TRUE(engine->set_vacancy_designation(designation("D1-R1", "worker", 2000)));
  EXPECT_EQ(engine->is_role_vacant("D1-R1"), false);
  secs->store(2000);  // the expiry instant still counts
  EXPECT_EQ(engine->is_role_vacant("D1-R1"), false);
  secs->store(2001);
  EXPECT_EQ(engine->is_role_vacant("D1-R1"), true);

  // A newer designation replaces the older one; removal restores the vacancy.
  ASSERT_TRUE(engine->set_vacancy_designation(designation("D1-R1", "ops-head", 5000)));
  // The first dereference unwraps the result of the call and the second the optional inside it,
  // which is empty when no designation is stored.
  EXPECT_EQ((*engine->get_vacancy_designation("D1-R1"))->acting_occupant, "ops-head");
  EXPECT_EQ(engine->is_role_vacant("D1-R1"), false);
  ASSERT_TRUE(engine->remove_vacancy_designation("D1-R1"));
  EXPECT_EQ(engine->is_role_vacant("D1-R1"), true);

  // Suspension is structural: a designation is stored but does not lift it.
  ASSERT_TRUE(engine->set_vacancy_designation(designation("D1-R1-T1-R1-R2", "worker", 9000)));
  EXPECT_EQ(engine->is_role_suspended("D1-R1-T1-R1-R2"), true);
  // The two are the head, whose designation was removed above, and the lead. The suspended member
  // does not add to the count.
  EXPECT_EQ(engine->get_vacancy_status().vacant_roles, 2u);
}

// Each case breaks one rule while the expiry of 5000 lies well after the clock's 1000, so a
// refusal cannot come from an expired designation.
TEST_F(GovernanceEngine, RefusesDesignationsForFilledRolesUnknownRolesAndUnknownOccupants) {
  struct Case {
    std::string_view address;
    std::string occupant, message;
  } cases[] = {
      {"D1-R1-R2", "worker", "governance: cannot set vacancy designation: role at 'D1-R1-R2' is neither vacant nor suspended"},
      {"D9-R1", "worker", "governance: cannot set vacancy designation: no role found at address 'D9-R1'"},
      {"D1-R1", "D1-R1-R2", "governance: cannot set vacancy designation: acting occupant 'D1-R1-R2' is not a known role"},
  };
  // In the last case the occupant is the worker's address. An occupant has to be given by role id,
  // so even the address of an existing role is refused.
  for (const auto& c : cases) {
    auto r = engine->set_vacancy_designation(designation(c.address, c.occupant, 5000));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A refused designation leaves nothing behind: the call succeeds and the optional inside it is
  // empty.
  EXPECT_FALSE(*engine->get_vacancy_designation("D1-R1"));
}

}  // namespace
}  // namespace rudivir::zelk

namespace rudivir::zelk {
namespace {

// An empty allowed list sets no limit instead of forbidding everything; later tests rely on this
// when they pass an empty list and expect approval. The version matters too, as it enters the
// chain hash that tells a current snapshot from a stale one.
RoleEnvelope envelope_for(std::string_view address, std::uint64_t version, std::vector<std::string> allowed) {
  RoleEnvelope r;
  r.role_address = *governance::Address::parse(address);
  r.version = version;
  r.envelope.dimensions.operational = qorv::OperationalConstraints{};
  r.envelope.dimensions.operational->allowed_operations = std::move(allowed);
  return r;
}

// Envelopes are set from the head downwards, because each write is compared with the nearest
// ancestor that already has one. The computed result is the fold of the envelopes found between
// the root and the role.
TEST_F(GovernanceEngine, EnvelopesFoldDownTheChainAndNeverWidenTheirAncestor) {
  // With no envelope anywhere on the chain the computation fails; it does not fall back to an
  // unlimited envelope.
  auto missing = engine->compute_envelope("D1-R1-T1-R1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "missing ancestor envelope: empty envelope chain — cannot compute effective envelope");

  ASSERT_TRUE(engine->set_role_envelope(envelope_for("D1-R1", 1, {"read", "write"})));
  auto head_only = engine->compute_envelope("D1-R1-T1-R1");
  ASSERT_TRUE(head_only);
  // The chain lists only the addresses that contributed an envelope. The lead has none yet, so the
  // head stands alone.
  ASSERT_EQ(head_only->chain.size(), 1u);
  EXPECT_EQ(head_only->chain[0].to_string(), "D1-R1");

  // The team lead is compared against D1-R1, its nearest enveloped ancestor.
  auto wide = engine->set_role_envelope(envelope_for("D1-R1-T1-R1", 2, {"read", "delete"}));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(),
            "monotonic tightening violation: role D1-R1-T1-R1 widens ancestor D1-R1: operational widening: child "
            "allowed_operation 'delete' not in parent's allowed set");
  ASSERT_TRUE(engine->set_role_envelope(envelope_for("D1-R1-T1-R1", 2, {"read"})));
  // The member has no envelope of its own and takes the fold of the two above: read and write from
  // the head, cut to read by the lead.
  auto snap = engine->compute_envelope("D1-R1-T1-R1-R2");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->envelope.dimensions.operational->allowed_operations, std::vector<std::string>{"read"});
  EXPECT_EQ(*engine->is_envelope_chain_current("D1-R1-T1-R1-R2", *snap), true);
  // An unknown task id computes as if no task were named.
  auto no_task = engine->compute_envelope("D1-R1-T1-R1-R2", "nope");
  ASSERT_TRUE(no_task);
  EXPECT_EQ(no_task->envelope.dimensions, snap->envelope.dimensions);

  // The content is the same as in version 2. Raising the version alone is enough to make the
  // earlier snapshot out of date.
  ASSERT_TRUE(engine->set_role_envelope(envelope_for("D1-R1-T1-R1", 3, {"read"})));
  EXPECT_EQ(*engine->is_envelope_chain_current("D1-R1-T1-R1-R2", *snap), false);

  auto unknown = engine->set_role_envelope(envelope_for("D7-R1", 1, {}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "role not found: 'D7-R1'");
  // D2-R1 has no enveloped ancestor, so this refusal is about the thresholds themselves and not
  // about widening. Only the start of the message is compared, and the last check shows that the
  // refused envelope was not stored.
  auto bad_thresholds = envelope_for("D2-R1", 1, {});
  bad_thresholds.envelope.gradient_thresholds = qorv::GradientThresholds{0.9, 0.5, 0.95, std::nullopt};
  auto refused = engine->set_role_envelope(bad_thresholds);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "governance: envelope gradient_thresholds cannot be compared against: "))
      << refused.error().message();
  EXPECT_FALSE(*engine->get_role_envelope("D2-R1"));
}

TEST_F(GovernanceEngine, TaskEnvelopesNarrowTheirRoleOnly) {
  TaskEnvelope task;
  task.task_id = "t1";
  task.role_address = *governance::Address::parse("D1-R1-R2");
  task.expires_at = core::Timestamp{5000, 0};
  task.envelope.dimensions.operational = qorv::OperationalConstraints{};
  task.envelope.dimensions.operational->allowed_operations = {"read", "write"};
  // No role envelope yet: nothing to compare against.
  ASSERT_TRUE(engine->set_task_envelope(task));
  // Takes the accepted task away again, so the same task can be offered once more after the role
  // has an envelope to be measured against.
  ASSERT_TRUE(engine->delete_task_envelope("t1"));

  ASSERT_TRUE(engine->set_role_envelope(envelope_for("D1-R1-R2", 1, {"read"})));
  // The task still asks for read and write while the role now allows read alone, so write is the
  // widening that the message names.
  auto wide = engine->set_task_envelope(task);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(),
            "monotonic tightening violation: task t1 widens role D1-R1-R2: operational widening: child "
            "allowed_operation 'write' not in parent's allowed set");
  task.envelope.dimensions.operational->allowed_operations = {"read"};
  ASSERT_TRUE(engine->set_task_envelope(task));
  auto snap = engine->compute_envelope("D1-R1-R2", "t1");
  ASSERT_TRUE(snap);
  // The deadline of the task carries over into the computed envelope, so a result narrowed by a
  // task does not outlast it.
  EXPECT_EQ(snap->envelope.expires_at, (core::Timestamp{5000, 0}));
}

// Shows two answers to a full store of size two. A new role is refused with an error, while a new
// task pushes out an old one. Roles and tasks are counted apart, since two of each are held at the
// end.
TEST(EnvelopeStore, RefusesNewRolesAtCapacityButEvictsOldTasks) {
  auto store = make_memory_envelope_store(2);
  auto role_at = [](std::string_view a) {
    RoleEnvelope r;
    r.role_address = *governance::Address::parse(a);
    return r;
  };
  ASSERT_TRUE(store->put_role(role_at("D1-R1")));
  ASSERT_TRUE(store->put_role(role_at("D2-R1")));
  auto full = store->put_role(role_at("D3-R1"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "store capacity exceeded: 2 items (max 2)");
  EXPECT_TRUE(store->put_role(role_at("D1-R1")));  // replacing is not growth
  EXPECT_TRUE(*store->get_role("D1-R1"));

  // Tasks a and b fill the store and c then displaces a, the one stored first.
  for (std::string id : {"a", "b", "c"}) {
    TaskEnvelope t;
    t.task_id = id;
    ASSERT_TRUE(store->put_task(t));
  }
  EXPECT_FALSE(*store->get_task("a"));
  EXPECT_TRUE(*store->get_task("b"));
  EXPECT_TRUE(*store->get_task("c"));
}

}  // namespace
}  // namespace rudivir::zelk

namespace rudivir::zelk {
namespace {

// An envelope under which "pay" is held for approval and "read" is allowed.
RoleEnvelope approval_envelope(std::string_view address, std::uint64_t version) {
  // The allowed list is left empty, which sets no limit, so operations other than pay pass this
  // envelope.
  RoleEnvelope r;
  r.role_address = *governance::Address::parse(address);
  r.version = version;
  r.envelope.dimensions.operational = qorv::OperationalConstraints{};
  r.envelope.dimensions.operational->require_approval_for = {"pay"};
  return r;
}

// Separates two kinds of refusal. Malformed input, such as an overlong action or an address that
// cannot be parsed, returns an error and no verdict, while a well-formed request that is not
// permitted returns a verdict with the Blocked zone and a reason.
TEST_F(GovernanceEngine, VerifyActionRefusesBlocksAndHolds) {
  ASSERT_TRUE(engine->set_role_envelope(approval_envelope("D1-R1", 1)));
  auto too_long = engine->verify_action("D1-R1-R2", std::string(641, 'a'), {});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "action refused: exceeds maximum length");
  // The limit is inclusive: 640 characters still reach a verdict and 641 do not. This checks only
  // that a verdict exists, not its zone.
  EXPECT_TRUE(engine->verify_action("D1-R1-R2", std::string(640, 'a'), {}));
  auto bad_address = engine->verify_action("D1-X", "read", {});
  ASSERT_FALSE(bad_address);
  EXPECT_EQ(bad_address.error().kind(), ZelkError::Kind::Address);

  struct Case {
    std::string_view address;
    VerdictContext ctx;
    GradientZone zone;
    std::string reason;
  } cases[] = {
      {"D9-R9", {}, GradientZone::Blocked, "action 'read' blocked — no role found at address 'D9-R9'"},
      {"D1-R1-T1-R1-R2", {}, GradientZone::Blocked,
       "action 'read' blocked — role at address 'D1-R1-T1-R1-R2' is suspended due to vacant parent with "
       "auto_suspend_on_vacancy"},
      {"D1-R1", {}, GradientZone::Blocked,
       "action 'read' blocked — role at address 'D1-R1' is vacant with no acting designation"},
      {"D1-R1-R2", {{"a", 1.0}, {"b", std::nan("")}, {"c", INFINITY}}, GradientZone::Blocked,
       "action 'read' blocked — non-finite context value for key 'b'"},
      {"D2-R1", {}, GradientZone::Blocked, "action 'read' blocked — failed to compute effective envelope for role 'D2-R1'"},
      {"D1-R1-R2", {}, GradientZone::AutoApproved, "action 'read' is within all limits"},
  };
  // The action is read in every case, so the outcome turns on the address and context alone. The
  // worker passes because the head's envelope covers it, and D2-R1 is blocked because no envelope
  // lies on its chain. Of the two non-finite values in the fourth case, b is named and c is not.
  for (const auto& c : cases) {
    auto v = engine->verify_action(c.address, "read", c.ctx);
    ASSERT_TRUE(v) << c.reason;
    EXPECT_EQ(v->zone, c.zone) << c.reason;
    EXPECT_EQ(v->reason, c.reason);
    EXPECT_EQ(v->role_address, c.address);
  }

  std::vector<std::uint64_t> notified;
  // The callback writes to a local through a reference, so it must not run after that local is
  // gone. Here only the one call below makes it fire.
  engine->set_held_action_notifier([&](const ZelkHeldAction& a) { notified.push_back(a.action_id); });
  // The percent sign is not followed by two hex digits. The bad data source does not stop the
  // verdict; the stored record carries a fixed marker in place of the text supplied.
  auto held = engine->verify_action("D1-R1-R2", "pay", {{"x", 1}}, nullptr, "bad%path");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->zone, GradientZone::Held);
  ASSERT_EQ(notified.size(), 1u);
  auto record = *engine->get_held_action(notified[0]);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->data_source, "//rejected-declaration");
  EXPECT_EQ(record->context.at("x"), 1);
  EXPECT_TRUE(std::holds_alternative<ApprovalPending>(record->state));
}

// Follows one held action through its states. It leaves Pending once, a second decision of either
// kind is refused, and a retry needs the Approved state.
TEST_F(GovernanceEngine, HeldActionsAreApprovedOnceAndRetried) {
  ASSERT_TRUE(engine->set_role_envelope(approval_envelope("D1-R1", 1)));
  // Zero means that no notification has come yet. The callback stores the new action's id here, as
  // the test reads the id from the notification and not from the verdict.
  std::uint64_t id = 0;
  engine->set_held_action_notifier([&](const ZelkHeldAction& a) { id = a.action_id; });
  ASSERT_EQ(engine->verify_action("D1-R1-R2", "pay", {})->zone, GradientZone::Held);
  ASSERT_NE(id, 0u);

  auto early = engine->retry_held_action(id);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(),
            fmt::format("governance: cannot retry held action {}: state is Pending, expected Approved", id));
  // The three names are blank, punctuation only, and letters with an invisible zero-width space
  // between them. Each is refused as anonymous and the action stays pending, so the approval below
  // still succeeds.
  for (std::string_view anonymous : {"   ", "!!!", "a\u200bb"}) {
    auto r = engine->approve_held_action(id, anonymous);
    ASSERT_FALSE(r) << anonymous;
    EXPECT_NE(r.error().message().find("(anonymous approval is blocked)"), std::string::npos);
  }
  // Surrounding blanks are trimmed before the name is stored, so later messages and records show
  // alice.
  ASSERT_TRUE(engine->approve_held_action(id, "  alice "));
  auto approved = std::get<ApprovalApproved>((*engine->get_held_action(id))->state);
  EXPECT_EQ(approved.approved_by, "alice");
  auto again = engine->approve_held_action(id, "bob");
  // The message quotes the stored state. Its time is the fixture's clock: 1000 seconds is 16
  // minutes and 40 seconds after the epoch.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            fmt::format("governance: cannot approve held action {}: state is Approved {{ approved_by: \"alice\", "
                        "approved_at: 1970-01-01T00:16:40Z }}, expected Pending",
                        id));
  EXPECT_FALSE(engine->reject_held_action(id, "bob", "no"));

  // Loosen the envelope: the retry is evaluated afresh and the record stays approved.
  ASSERT_TRUE(engine->set_role_envelope(envelope_for("D1-R1", 2, {})));
  // Approval does not itself let the action through. The retry judges it against the envelope in
  // force now, and version 2 no longer holds pay.
  auto retried = engine->retry_held_action(id);
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->zone, GradientZone::AutoApproved);
  EXPECT_TRUE(std::holds_alternative<ApprovalApproved>((*engine->get_held_action(id))->state));

  auto unknown = engine->retry_held_action(999);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "not found: held action 999");
}

// Compares the modes on the same organisation. Audit evaluates fully and then softens the verdict,
// while Disabled approves without looking at roles or envelopes.
TEST(GovernanceEngineModes, AuditRewritesButKeepsEffectsAndDisabledSkipsEvaluation) {
  auto def = sample();
  auto audit = *ZelkGovernanceEngine::create(def, {}, ZelkEnforcementMode::Audit);
  ASSERT_TRUE(audit->set_role_envelope(approval_envelope("D1-R1", 1)));
  std::uint64_t id = 0;
  audit->set_held_action_notifier([&](const ZelkHeldAction& a) { id = a.action_id; });
  auto v = audit->verify_action("D1-R1-R2", "pay", {});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->zone, GradientZone::AutoApproved);
  EXPECT_EQ(v->reason, "action 'pay' allowed (audit mode) — original verdict: held");
  // The zone reached before the rewrite stays in the details, so a caller can still see what
  // enforcement would have done. The nonzero id checked next shows that the action was also
  // recorded and the notifier called.
  EXPECT_EQ(v->details.at("original_zone"), "held");
  EXPECT_NE(id, 0u);
  auto missing = audit->verify_action("D9-R1", "pay", {});
  // Audit mode does not soften every refusal: an unknown role stays Blocked, with the cause given
  // in the details.
  EXPECT_EQ(missing->zone, GradientZone::Blocked);
  EXPECT_EQ(missing->details.at("failure"), "role_not_found");

  auto off = *ZelkGovernanceEngine::create(def, {}, ZelkEnforcementMode::Disabled);
  EXPECT_EQ(off->verify_action("D9-R1", "pay", {})->reason, "action 'pay' allowed — governance disabled");
  // Non-finite context values are rejected even with governance disabled, although the same
  // unknown role was approved a moment before.
  EXPECT_EQ(off->verify_action("D9-R1", "pay", {{"k", NAN}})->zone, GradientZone::Blocked);
}

TEST_F(GovernanceEngine, ChainVerificationCoversEveryLevel) {
  // The head is vacant in the sample. Without this acting occupant the first level would be
  // blocked as well and the test could not tell the levels apart.
  ASSERT_TRUE(engine->set_vacancy_designation(designation("D1-R1", "worker", 5000)));
  ASSERT_TRUE(engine->set_role_envelope(envelope_for("D1-R1", 1, {})));
  auto chain = engine->verify_action_chain("D1-R1-T1-R1", "read", {});
  ASSERT_TRUE(chain);
  // One verdict per role from the root down to the target: the head, then the lead. A role at the
  // top gives a list of one.
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ((*chain)[0].role_address, "D1-R1");
  EXPECT_EQ((*chain)[0].zone, GradientZone::AutoApproved);
  EXPECT_EQ((*chain)[1].role_address, "D1-R1-T1-R1");
  EXPECT_EQ((*chain)[1].zone, GradientZone::Blocked);  // vacant lead
  EXPECT_EQ(engine->verify_action_chain("D1-R1", "read", {})->size(), 1u);
}

}  // namespace
}  // namespace rudivir::zelk

namespace rudivir::zelk {
namespace {

// The export judges each role against each action but must leave no trace, so the test counts
// notifications and looks for a held record afterwards.
TEST_F(GovernanceEngine, RbacExportEvaluatesWithoutEffects) {
  auto head = envelope_for("D1-R1", 1, {"read", "pay"});
  head.envelope.dimensions.operational->require_approval_for = {"pay"};
  ASSERT_TRUE(engine->set_role_envelope(head));
  auto worker = envelope_for("D1-R1-R2", 1, {"read"});
  worker.envelope.dimensions.operational->denied_operations = {"delete"};
  worker.envelope.dimensions.operational->require_approval_for = {"pay"};
  ASSERT_TRUE(engine->set_role_envelope(worker));
  int notified = 0;
  engine->set_held_action_notifier([&](const ZelkHeldAction&) { ++notified; });

  auto m = engine->export_rbac_matrix();
  EXPECT_EQ(m.roles, (std::vector<std::string>{"D1-R1", "D1-R1-R2", "D1-R1-T1-R1", "D1-R1-T1-R1-R2", "D2-R1"}));
  // The columns are the distinct operations named in the allowed, denied and approval lists, in
  // sorted order. Delete appears only in the worker's denied list and still gets a column.
  EXPECT_EQ(m.actions, (std::vector<std::string>{"delete", "pay", "read"}));
  EXPECT_EQ(m.org_id, "o");
  ASSERT_EQ(m.cells.size(), 5u);
  // Cells are indexed by role and then by action in the order of the two lists above, so columns
  // 0, 1 and 2 of this row are delete, pay and read.
  const auto& w = m.cells[1];  // D1-R1-R2
  EXPECT_EQ(w[0].zone, GradientZone::Blocked);
  EXPECT_EQ(w[0].constraints.at("operational"), "blocked (action 'delete' in denied_operations)");
  // Pay is missing from the worker's allowed list but is listed for approval, and the cell comes
  // out Held. A held cell does not count as allowed.
  EXPECT_EQ(w[1].zone, GradientZone::Held);
  EXPECT_FALSE(w[1].allowed);
  EXPECT_TRUE(w[2].allowed);
  EXPECT_EQ(notified, 0);
  EXPECT_FALSE(*engine->get_held_action(1));
}

// A clearance can be granted or revoked by address or by role id, and both forms reach the same
// record, stored under the id. The short form fills in active vetting, a signed NDA and no
// compartments.
TEST_F(GovernanceEngine, ClearancesAreKeptUnderTheConfiguredRoleId) {
  ASSERT_TRUE(engine->grant_clearance_by_identifier("D1-R1-R2", ClassificationLevel::Secret));
  auto c = *engine->get_clearance("worker");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->max_clearance, ClassificationLevel::Secret);
  EXPECT_TRUE(c->compartments.empty());
  EXPECT_EQ(c->vetting_status, VettingStatus::Active);
  EXPECT_TRUE(c->nda_signed);

  RoleClearance top{"worker", ClassificationLevel::TopSecret, {"alpha"}, VettingStatus::Active, std::nullopt, true};
  ASSERT_TRUE(engine->grant_clearance(top));
  // A grant replaces the whole record and merges nothing: the level falls from TopSecret to Secret
  // and the alpha compartment is gone.
  ASSERT_TRUE(engine->grant_clearance_by_identifier("worker", ClassificationLevel::Secret));
  EXPECT_TRUE((*engine->get_clearance("worker"))->compartments.empty());

  ASSERT_TRUE(engine->revoke_clearance("D1-R1-R2"));
  EXPECT_FALSE(*engine->get_clearance("worker"));
  EXPECT_TRUE(engine->revoke_clearance("worker"));  // nothing held: not an error

  // Both calls run while the list is built, before the loop body. An unknown identifier gives the
  // same error for a grant and for a revocation.
  for (auto r : {engine->grant_clearance_by_identifier("x", ClassificationLevel::Public), engine->revoke_clearance("x")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "role not found: 'x'");
  }
}

}  // namespace
}  // namespace rudivir::zelk

namespace rudivir::zelk {
namespace {

// Everything except the id and the previous hash is fixed, so a test controls just the link. The
// caller supplies that link; the helper does not look up the last anchor.
audit_anchor::ConformanceVectorInput anchor(std::string id, std::string previous) {
  audit_anchor::ConformanceVectorInput in;
  in.anchor_id = std::move(id);
  in.previous_hash = std::move(previous);
  in.agent_id = "agent";
  in.action = "read";
  in.verification_level = "full";
  in.result = "ok";
  in.timestamp = "2026-01-01T00:00:00Z";
  return in;
}

// Recording and verifying are separate steps. An anchor with a wrong link is accepted on writing,
// and only verification reports it.
TEST_F(GovernanceEngine, AuditAnchorsChainAndVerify) {
  using Status = ZelkChainVerificationResult::Status;
  EXPECT_EQ(engine->audit_anchor_count(), 0u);
  EXPECT_FALSE(engine->last_audit_anchor_hash());
  // An empty chain is neither verified nor failed, so callers need to handle a third status.
  EXPECT_EQ(engine->verify_audit_chain().status, Status::NotDetermined);

  auto first = engine->record_audit_anchor(anchor("a1", std::string(audit_anchor::kGenesisPreviousHash)));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->hash.size(), 64u);
  EXPECT_EQ(engine->last_audit_anchor_hash(), first->hash);
  // Each anchor carries the hash of the one before it, and the first carries the genesis value
  // instead.
  auto second = engine->record_audit_anchor(anchor("a2", first->hash));
  ASSERT_TRUE(second);
  auto ok = engine->verify_audit_chain();
  EXPECT_EQ(ok.status, Status::Verified);
  EXPECT_EQ(ok.verified_count, 2u);

  // A wrong link is still recorded, and verification names it.
  ASSERT_TRUE(engine->record_audit_anchor(anchor("a3", std::string(audit_anchor::kGenesisPreviousHash))));
  auto broken = engine->verify_audit_chain();
  EXPECT_EQ(broken.status, Status::Failed);
  // Sequence numbers start at 0, so the third anchor is number 2. The verified count is also 2,
  // for the intact anchors 0 and 1 before the break.
  EXPECT_EQ(broken.broken_at_seq, 2u);
  EXPECT_EQ(broken.verified_count, 2u);
  EXPECT_EQ(broken.first_break_reason, "Anchor 2: previous_hash mismatch");
  EXPECT_EQ(engine->iter_audit_anchors().size(), 3u);

  // The array as metadata is refused before anything is appended, so the count stays at 3. This
  // differs from a wrong link, which is recorded.
  auto bad = anchor("a4", first->hash);
  bad.metadata = *core::JsonText::parse("[1]");
  auto refused = engine->record_audit_anchor(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "vector engine.record_audit_anchor: metadata must be null or a JSON object, found array");
  EXPECT_EQ(engine->audit_anchor_count(), 3u);

  auto fresh = *ZelkGovernanceEngine::create(sample());
  // The value has the length of a hash but is not the genesis value, so the break is already at
  // the first anchor.
  ASSERT_TRUE(fresh->record_audit_anchor(anchor("b1", std::string(64, '1'))));
  EXPECT_EQ(fresh->verify_audit_chain().first_break_reason, "Anchor 0: previous_hash mismatch");
}

// A snapshot selects by exact envelope id: different case or a trailing blank is a different id.
// All anchors here carry the genesis link, so the chain itself would not verify, and the snapshot
// is taken all the same.
TEST_F(GovernanceEngine, EnvelopeSnapshotCopiesMatchingAnchorsInAppendOrder) {
  auto named = [](std::string id, std::string envelope) {
    auto in = anchor(std::move(id), std::string(audit_anchor::kGenesisPreviousHash));
    in.envelope_id = std::move(envelope);
    return in;
  };
  for (auto [id, env] : std::vector<std::pair<std::string, std::string>>{
           {"a1", "env-1"}, {"a2", "env-2"}, {"a3", "env-1"}, {"a4", ""}, {"a5", "ENV-1"}, {"a6", "env-1 "}})
    ASSERT_TRUE(engine->record_audit_anchor(named(id, env)));

  secs->store(4242);
  auto snap = engine->envelope_snapshot("env-1");
  EXPECT_EQ(snap.envelope_id, "env-1");
  EXPECT_EQ(snap.snapshot_taken_at, (core::Timestamp{4242, 0}));
  std::vector<std::string> ids;
  for (const auto& a : snap.anchors) ids.push_back(a.anchor_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a3"}));
  // The second match, a3, sits at index 2 of the full list, so the copy must carry the hash of
  // that entry.
  EXPECT_EQ(snap.anchors[1].hash, engine->iter_audit_anchors()[2].hash);

  // Later anchors do not reach a snapshot already taken.
  ASSERT_TRUE(engine->record_audit_anchor(named("a7", "env-1")));
  EXPECT_EQ(snap.anchors.size(), 2u);
  EXPECT_EQ(engine->envelope_snapshot("env-1").anchors.size(), 3u);

  EXPECT_TRUE(engine->envelope_snapshot("unknown").anchors.empty());
  // The empty id matches the anchors recorded without one.
  ASSERT_EQ(engine->envelope_snapshot("").anchors.size(), 1u);
  EXPECT_EQ(engine->envelope_snapshot("").anchors[0].anchor_id, "a4");
}

}  // namespace
}  // namespace rudivir::zelk

namespace rudivir::zelk {
namespace {

// The two possible verdicts are worked out in advance on a quiet engine. Each concurrent verdict
// must then equal one of them in full, since a mixture of the two states would equal neither.
TEST(GovernanceEngineConcurrency, EachVerdictMatchesOneStateOfTheEngine) {
  auto engine = *ZelkGovernanceEngine::create(sample());
  auto allow = envelope_for("D1-R1", 1, {"read"});
  auto deny = envelope_for("D1-R1", 2, {});
  deny.envelope.dimensions.operational->denied_operations = {"read"};
  ASSERT_TRUE(engine->set_role_envelope(allow));
  const auto allowed = *engine->verify_action("D1-R1-R2", "read", {});
  ASSERT_TRUE(engine->set_role_envelope(deny));
  const auto denied = *engine->verify_action("D1-R1-R2", "read", {});
  // If the two verdicts were equal, the comparison in the readers would prove nothing, so the test
  // stops here.
  ASSERT_NE(allowed, denied);

  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0}, seen_allowed{0}, seen_denied{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto v = engine->verify_action("D1-R1-R2", "read", {});
        if (v && *v == allowed)
          ++seen_allowed;
        else if (v && *v == denied)
          ++seen_denied;
        else
          ++mismatches;
      }
    });
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      ASSERT_TRUE(engine->set_role_envelope(i % 2 ? allow : deny));
      // The clearance changes alongside the envelope to keep another store busy, and it must not
      // alter the verdicts. A failed assertion here ends only the writer's function, not the test
      // body.
      ASSERT_TRUE(engine->grant_clearance_by_identifier("worker", i % 2 ? ClassificationLevel::Secret
                                                                          : ClassificationLevel::Public));
    }
  });
  // The order matters. The readers have a fixed amount of work and finish first, while the writer
  // runs until it is told to stop; joining it before setting the flag would never return.
  for (auto& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_EQ(mismatches, 0);
  // Eight readers with 2000 calls each make 16000, so no call may go uncounted.
  EXPECT_EQ(seen_allowed + seen_denied, 16000);
}

}  // namespace
}  // namespace rudivir::zelk

namespace rudivir::zelk {
namespace {

// The effective clearance is the lower of what the role holds and what the posture permits.
// Supervised cuts Secret down to Restricted, while Delegated leaves it at Secret. Compartments are
// not cut by the posture.
TEST_F(GovernanceEngine, ContextCapsClearanceByPostureAndFailsClosed) {
  RoleClearance secret{"worker", ClassificationLevel::Secret, {"alpha"}, VettingStatus::Active, std::nullopt, true};
  ASSERT_TRUE(engine->grant_clearance(secret));
  auto closed = engine->get_context("D1-R1-R2", TrustPostureLevel::Supervised);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->effective_clearance, ClassificationLevel::Restricted);
  EXPECT_EQ(closed->compartments, std::set<std::string>{"alpha"});
  EXPECT_TRUE(closed->allowed_actions.empty());  // no envelope anywhere on the chain
  EXPECT_FALSE(closed->envelope);
  EXPECT_EQ(closed->org_id, "o");

  // The repeated read checks that the allowed actions form a set, without duplicates.
  ASSERT_TRUE(engine->set_role_envelope(envelope_for("D1-R1", 1, {"write", "read", "read"})));
  auto open = engine->get_context("D1-R1-R2", TrustPostureLevel::Delegated);
  EXPECT_EQ(open->allowed_actions, (std::set<std::string>{"read", "write"}));
  EXPECT_EQ(open->effective_clearance, ClassificationLevel::Secret);
  EXPECT_FALSE(engine->get_context("nope", TrustPostureLevel::Delegated));

  auto a = engine->unconstrained_snapshot(*governance::Address::parse("D1-R1"));
  auto b = engine->unconstrained_snapshot(*governance::Address::parse("D1-R1"));
  // Each unconstrained snapshot gets an envelope id of its own, even for the same address at the
  // same test second. Its version hash stays at the default value.
  EXPECT_NE(a->envelope.envelope_id, b->envelope.envelope_id);
  EXPECT_EQ(a->envelope.subject.id, "D1-R1");
  EXPECT_EQ(a->version_hash, VersionHash{});
  EXPECT_EQ(a->computed_at, a->envelope.issued_at);
}

}  // namespace
}  // namespace rudivir::zelk

namespace rudivir::zelk {
namespace {

// Each field is optional, so a test can leave some out and see how an incomplete configuration is
// treated.
RoleEnvelope breaker_envelope(std::optional<std::uint32_t> threshold, std::optional<double> window,
                              std::optional<double> cooldown) {
  RoleEnvelope r;
  r.role_address = *governance::Address::parse("D2-R1");
  r.envelope.dimensions.temporal = qorv::TemporalConstraints{};
  r.envelope.dimensions.temporal->circuit_failure_threshold = threshold;
  r.envelope.dimensions.temporal->circuit_window_seconds = window;
  r.envelope.dimensions.temporal->circuit_cooldown_seconds = cooldown;
  return r;
}

// Takes one breaker through its full cycle on the hand-driven clock: closed, open, half open and
// closed again. In the record calls, true means that the operation failed.
TEST_F(GovernanceEngine, CircuitBreakerTripsHoldsAndRecovers) {
  // No envelope, no breaker fields: always admitted, never an entry.
  EXPECT_EQ(engine->circuit_breaker_check("D2-R1", "send"), std::nullopt);
  engine->circuit_breaker_record("D2-R1", "send", true);
  EXPECT_EQ(engine->circuit_breaker_state("D2-R1", "send"), std::nullopt);

  // Three failures within 60 seconds open the breaker, and it then holds for 10 seconds.
  ASSERT_TRUE(engine->set_role_envelope(breaker_envelope(3, 60, 10)));
  auto at = [&](std::int64_t s) { secs->store(s); };
  at(1000);
  engine->circuit_breaker_record("D2-R1", "send", true);
  at(1030);
  engine->circuit_breaker_record("D2-R1", "send", true);
  at(1061);  // the first failure has aged out
  engine->circuit_breaker_record("D2-R1", "send", true);
  // At 1061 the failure from 1000 is 61 seconds old and no longer counts. That leaves the ones
  // from 1030 and 1061, one short of the threshold.
  EXPECT_EQ(engine->circuit_breaker_state("D2-R1", "send"), BreakerState::Closed);
  at(1090);  // 1030, 1061, 1090 within one window (1030 is exactly 60 s old)
  engine->circuit_breaker_record("D2-R1", "send", true);
  EXPECT_EQ(engine->circuit_breaker_state("D2-R1", "send"), BreakerState::Open);

  // Nine seconds after opening at 1090 the call is still held. At 1100, exactly ten seconds after,
  // the probe is let through.
  at(1099);
  EXPECT_EQ(engine->circuit_breaker_check("D2-R1", "send"),
            "circuit breaker OPEN — holding through the 10.000s cooldown before admitting a probe");
  engine->circuit_breaker_record("D2-R1", "send", false);  // a late success leaves it open
  EXPECT_EQ(engine->circuit_breaker_state("D2-R1", "send"), BreakerState::Open);
  at(1100);
  EXPECT_EQ(engine->circuit_breaker_check("D2-R1", "send"), std::nullopt);  // the probe
  // The check is not a plain query: the admitted call above took the single probe slot, so an
  // identical call is held until the probe's result is recorded. The success recorded next closes
  // the breaker.
  EXPECT_EQ(engine->circuit_breaker_check("D2-R1", "send"),
            "circuit breaker HALF_OPEN — a recovery probe is already in flight; holding all other calls");
  engine->circuit_breaker_record("D2-R1", "send", false);
  EXPECT_EQ(engine->circuit_breaker_state("D2-R1", "send"), BreakerState::Closed);

  EXPECT_EQ(engine->circuit_breaker_check("D2-X", "send"),
            "subject address 'D2-X' is unparseable (unrecognized node type character: 'X') — failing closed");
}

TEST_F(GovernanceEngine, UnusableBreakerConfigurationsFailClosed) {
  // Only the window is set. A partial configuration holds calls with an explanation, whereas an
  // envelope with none of the three fields leaves them free.
  ASSERT_TRUE(engine->set_role_envelope(breaker_envelope(std::nullopt, 60, std::nullopt)));
  EXPECT_EQ(engine->circuit_breaker_check("D2-R1", "send"),
            "circuit-breaker config/resolution failed (fail-closed) — circuit breaker config error: circuit breaker "
            "config incomplete: all of circuit_failure_threshold, circuit_window_seconds, circuit_cooldown_seconds "
            "must be set together");
  // Replaces the envelope of another role, so the broken one on D2-R1 plays no part. The result is
  // a variant: a usable configuration, or a string that says why there is none.
  auto resolve = [&](double window) {
    auto e = breaker_envelope(3, window, 10);
    e.role_address = *governance::Address::parse("D1-R1-R2");
    EXPECT_TRUE(engine->set_role_envelope(e));
    return engine->resolve_circuit_breaker_config(e.role_address);
  };
  // The smallest usable window lies near half a millisecond: 0.4 ms is refused and 0.5 ms is
  // accepted.
  EXPECT_TRUE(std::holds_alternative<std::string>(resolve(0.0004)));
  EXPECT_TRUE(std::holds_alternative<BreakerConfig>(resolve(0.0005)));
}

}  // namespace
}  // namespace rudivir::zelk

namespace rudivir::zelk {
namespace {

TEST_F(GovernanceEngine, ExplainsEnvelopesAndDescribesAddresses) {
  // A chain without envelopes is still explained, with a statement that there is no effective
  // envelope, although computing that envelope would be an error. Each level below the root is
  // indented by two more blanks.
  EXPECT_EQ(*engine->explain_envelope("D1-R1-T1-R1"),
            "=== Envelope Explanation for D1-R1-T1-R1 ===\n\nAncestor Chain (root to target):\n\n"
            "[R] head D1-R1 (no envelope)\n  [R] lead D1-R1-T1-R1 (no envelope)\n\n"
            "Effective Envelope: NONE (no envelopes in chain)");
  auto head = envelope_for("D1-R1", 1, {"read", "write"});
  // Amounts are held in hundredths, so 250000 is shown as $2500.00. Only the financial and
  // operational dimensions are set, and the absent ones are reported as blocked.
  head.envelope.dimensions.financial = qorv::FinancialConstraints{250000, 0, std::nullopt, 0, {}, true, {}};
  head.envelope.dimensions.operational->denied_operations = {"delete"};
  ASSERT_TRUE(engine->set_role_envelope(head));
  auto text = *engine->explain_envelope("D1-R1");
  EXPECT_NE(text.find("[R] head D1-R1 (version 1)\n  Constraints: financial: max_tx=$2500.00, spending=yes; "
                      "operational: 2 allowed, 1 denied; temporal: BLOCKED (null); data_access: BLOCKED (null); "
                      "communication: BLOCKED (null)\n\nEffective Envelope:\n  Constraints: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  Computed At: 1970-01-01 00:16:40 UTC"), std::string::npos) << text;
  EXPECT_EQ(engine->explain_envelope("D9-R9").error().message(), "role not found: 'D9-R9'");

  EXPECT_EQ(*engine->describe_address("D1-R1"), "[R] head (D1-R1)");
  EXPECT_EQ(*engine->describe_address("D1-R1-T1-R1-R2"), "[R] member ([R] lead > [R] head) (D1-R1-T1-R1-R2)");
  // Describing an unknown address succeeds and says so in the text, while explaining one is an
  // error.
  EXPECT_EQ(*engine->describe_address("D9-R9"), "D9-R9 (not found in org)");
}

}  // namespace
}  // namespace rudivir::zelk

namespace rudivir::zelk {
namespace {

// A check also counts as an invocation, so repeated checks use up the limit. With a limit of 2 the
// first two pass, and the third finds two already counted.
TEST_F(GovernanceEngine, RateWindowsCountPerSubjectAndResetWhenLimitsChange) {
  using Kind = RateWindowResult::Kind;
  EXPECT_EQ(engine->rate_limit_check("D2-R1", "send").kind, Kind::NoLimit);
  auto limited = [](std::uint64_t max) {
    RoleEnvelope r;
    r.role_address = *governance::Address::parse("D2-R1");
    r.envelope.dimensions.temporal = qorv::TemporalConstraints{};
    r.envelope.dimensions.temporal->rate_limits = {{"send", max, 60}};
    return r;
  };
  ASSERT_TRUE(engine->set_role_envelope(limited(2)));
  EXPECT_EQ(engine->rate_limit_check("D2-R1", "send").kind, Kind::Within);
  EXPECT_EQ(engine->rate_limit_check("D2-R1", "send").kind, Kind::Within);
  auto over = engine->rate_limit_check("D2-R1", "send");
  EXPECT_EQ(over.kind, Kind::Exceeded);
  EXPECT_EQ(over.text,
            "rate limit exceeded for operation 'send': 2 invocations in the last 60 seconds meets or exceeds max_count 2");
  EXPECT_EQ(engine->rate_limit_check("D2-R1", "read").kind, Kind::NoLimit);
  // Calls made at 1000 are exactly 60 seconds old and no longer count. The breaker's window
  // differs here, as a failure of exactly that age still counts there.
  secs->store(1060);  // the first calls have left the window
  EXPECT_EQ(engine->rate_limit_check("D2-R1", "send").kind, Kind::Within);

  // The check at 1060 would already fill a limit of one. The next call passes only because the
  // changed limit drops the old count.
  ASSERT_TRUE(engine->set_role_envelope(limited(1)));  // tighter limits start afresh
  EXPECT_EQ(engine->rate_limit_check("D2-R1", "send").kind, Kind::Within);
  EXPECT_EQ(engine->rate_limit_check("D2-R1", "send").kind, Kind::Exceeded);
  // An address that cannot be parsed gives a separate failure result and not NoLimit, so a caller
  // cannot take it for permission.
  EXPECT_EQ(engine->rate_limit_check("D2-?", "send").kind, Kind::EnforcementFailed);
}

}  // namespace
}  // namespace rudivir::zelk

namespace rudivir::zelk {
namespace {

// The operational dimension must be present, since it is dereferenced unchecked. The list is
// returned by value, so passing a temporary snapshot is fine.
std::vector<std::string> allowed_of(const EffectiveEnvelopeSnapshot& s) {
  return s.envelope.dimensions.operational->allowed_operations;
}

// Follows the number of cache entries through reads and writes. Each kind of write clears a
// different amount: an envelope clears its role's subtree, setting a task clears that role, and
// deleting a task clears everything.
TEST(EngineEnvelopeCache, ReadersFillAndWritesInvalidate) {
  auto engine = *ZelkGovernanceEngine::create(sample());
  EnvelopeCache& cache = engine->envelope_cache();
  ASSERT_TRUE(engine->set_role_envelope(envelope_for("D1-R1", 1, {"read", "write"})));
  ASSERT_TRUE(engine->set_role_envelope(envelope_for("D2-R1", 1, {"read"})));

  // Failures and task-narrowed results are not cached.
  EXPECT_FALSE(engine->compute_envelope("D3-R1"));
  TaskEnvelope task;
  task.task_id = "t1";
  task.role_address = *governance::Address::parse("D1-R1-R2");
  // No test clock is passed to this engine, so the expiry lies far ahead, in the year 2096, and
  // not on the fixture's scale of a few thousand seconds.
  task.expires_at = core::Timestamp{4000000000, 0};
  task.envelope.dimensions.operational = qorv::OperationalConstraints{};
  task.envelope.dimensions.operational->allowed_operations = {"read"};
  ASSERT_TRUE(engine->set_task_envelope(task));
  EXPECT_EQ(allowed_of(*engine->compute_envelope("D1-R1-R2", "t1")), std::vector<std::string>{"read"});
  EXPECT_EQ(cache.size(), 0u);

  auto first = engine->compute_envelope("D1-R1-R2");
  ASSERT_TRUE(first);
  ASSERT_TRUE(engine->compute_envelope("D2-R1"));
  EXPECT_EQ(cache.size(), 2u);
  // The second read must match the first in both hash and content, so a caller cannot tell a
  // cached answer from a computed one.
  auto again = engine->compute_envelope("D1-R1-R2");
  EXPECT_EQ(again->version_hash, first->version_hash);
  EXPECT_EQ(again->envelope, first->envelope);

  // An ancestor's write reaches the cached descendant at once; the other
  // department keeps its entry.
  ASSERT_TRUE(engine->set_role_envelope(envelope_for("D1-R1", 2, {"read"})));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(allowed_of(*engine->compute_envelope("D1-R1-R2")), std::vector<std::string>{"read"});

  ASSERT_TRUE(engine->set_task_envelope(task));
  EXPECT_FALSE(cache.get("D1-R1-R2", engine->now()));
  EXPECT_TRUE(cache.get("D2-R1", engine->now()));

  ASSERT_TRUE(engine->compute_envelope("D1-R1-R2"));
  ASSERT_TRUE(engine->delete_task_envelope("t1"));
  // Both D1-R1-R2 and D2-R1 were cached before the deletion, so a size of zero shows that the
  // unrelated department was cleared too.
  EXPECT_EQ(cache.size(), 0u);

  // A held or blocked verdict drops the role's entry.
  ASSERT_TRUE(engine->compute_envelope("D2-R1"));
  auto verdict = engine->verify_action("D2-R1", "delete", {});
  ASSERT_TRUE(verdict);
  // Zones are ordered by severity, so this accepts Held as well as Blocked. Delete is not in the
  // allowed list of D2-R1.
  EXPECT_GE(verdict->zone, GradientZone::Held);
  EXPECT_FALSE(cache.get("D2-R1", engine->now()));
}

// Writers change an ancestor's envelope while readers keep computing (and so
// filling) its descendant. Right after each write the writer must see its own
// version: a reader that stored what it had read before the write would
// leave the old envelope cached.
TEST(EngineEnvelopeCache, ConcurrentReadersNeverCacheAnOverwrittenEnvelope) {
  auto engine = *ZelkGovernanceEngine::create(sample());
  // Each pair is the role written and the role read. The first reads a descendant of the written
  // role and the second reads that same role, so inherited and own envelopes are both covered.
  const std::vector<std::pair<std::string, std::string>> subtrees{{"D1-R1", "D1-R1-R2"}, {"D2-R1", "D2-R1"}};
  for (const auto& [head, _] : subtrees) ASSERT_TRUE(engine->set_role_envelope(envelope_for(head, 1, {"read"})));

  std::atomic<bool> stop{false};
  std::atomic<int> stale{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&, r] {
      // The offset r starts the readers on different subtrees. Relaxed order is enough because the
      // flag guards no other data, and the joins provide the synchronisation.
      for (std::size_t i = 0; !stop.load(std::memory_order_relaxed); ++i)
        (void)engine->compute_envelope(subtrees[(i + r) % subtrees.size()].second);
    });
  std::vector<std::thread> writers;
  for (const auto& [head, leaf] : subtrees)
    writers.emplace_back([&, head, leaf] {
      // One writer owns each subtree, so no other thread can replace its version between the write
      // and the read that follows. That is why the comparison can demand exactly this version.
      for (std::uint64_t v = 2; v < 1500; ++v) {
        auto written = envelope_for(head, v, {"read"});
        if (!engine->set_role_envelope(written)) {
          ++stale;
          return;
        }
        auto seen = engine->compute_envelope(leaf);
        // Only the head of each subtree has an envelope, so the chain is a single element and its
        // hash can be computed from the envelope just written. A failed computation counts as
        // stale too.
        if (!seen || seen->version_hash != envelope_chain_version_hash(std::span(&written, 1))) ++stale;
      }
    });
  // The writers have a fixed number of rounds and are joined first, so the readers keep filling
  // the cache until the last write is checked.
  for (auto& w : writers) w.join();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(stale.load(), 0);
}

}  // namespace
}  // namespace rudivir::zelk

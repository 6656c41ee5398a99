// The confirm ledger over zelk's real verdict evaluation and held-action store.
#include "distill/ledger.h"

#include <gtest/gtest.h>

#include "zelk/engine.h"
#include "zelk/org_definition.h"

namespace rudivir::distill {
namespace {

using L = ClassificationLevel;

// Builds the smallest organisation these tests need, one department whose only role is its head.
// Ledgers using it are constructed with the D1-R1 address from role(), so change the two together.
std::shared_ptr<const LedgerGovernance> zelk_governance() {
  zelk::RoleConfig head;
  head.id = "head";
  head.name = "Head";
  auto engine = zelk::ZelkGovernanceEngine::create(zelk::OrgDefinition{"o", "Org", {{"d", "Dept", "head", {}, {head}, {}}}});
  EXPECT_TRUE(engine);
  return zelk_ledger_governance(*engine);
}

governance::Address role() { return *governance::Address::parse("D1-R1"); }

// The three levels share one type, so swapping them at a call still compiles; the order is
// sensitivity, subtree, then who.
StageRequest request(std::string id, L sensitivity, L subtree, L who, std::set<std::string> compartments = {}) {
  StageRequest r;
  r.ingest_id = std::move(id);
  r.sensitivity = sensitivity;
  r.subtree_classification = subtree;
  r.who = who;
  r.compartments = std::move(compartments);
  return r;
}

// The requester's level must reach both the sensitivity and the subtree classification, and an
// equal level is enough, as request "a" shows. A compartment blocks the Secret request "b" but not
// the Confidential request "c".
TEST(ConfirmLedger, ClearanceRuleAtStage) {
  ConfirmLedger ledger(role(), zelk_governance());
  auto held = ledger.stage(request("a", L::Secret, L::Public, L::Secret));
  ASSERT_TRUE(held) << held.error().fmt();
  EXPECT_EQ(held->zone, zelk::GradientZone::Held);
  auto compartment = ledger.stage(request("b", L::Secret, L::Public, L::Secret, {"x"}));
  ASSERT_FALSE(compartment);
  EXPECT_EQ(compartment.error().fmt(), "confirm-ledger refused durable write: clearance not satisfied");
  EXPECT_TRUE(ledger.stage(request("c", L::Confidential, L::Public, L::Confidential, {"x"})));
  // The sensitivity is only Public here; the refusal comes from the Secret subtree lying above the
  // Confidential requester.
  EXPECT_FALSE(ledger.stage(request("d", L::Public, L::Secret, L::Confidential)));
  // A refused stage leaves nothing staged.
  EXPECT_EQ(ledger.confirm("b", "alice").error().kind(), DistillError::Kind::UnknownIngest);
}

TEST(ConfirmLedger, PrincipalsAreValidatedAndTrimmed) {
  ConfirmLedger ledger(role(), zelk_governance());
  ASSERT_TRUE(ledger.stage(request("i", L::Public, L::Public, L::Public)));
  const std::string nobody =
      "confirm-ledger refused: the confirming principal must contain at least one letter or digit (an identifier that "
      "is empty, whitespace-only, punctuation-only, or made only of invisible characters attributes the action to "
      "nobody)";
  const std::string hidden =
      "confirm-ledger refused: the confirming principal contains a control or invisible formatting character, so the "
      "recorded identifier would render as a principal other than the one it names";
  for (const char* p : {"   ", "", "--!"}) EXPECT_EQ(ledger.confirm("i", p).error().fmt(), nobody) << p;
  // These names contain letters, so they are not refused as naming nobody. The zero-width space
  // and the right-to-left override trigger the separate message about hidden characters.
  for (const char* p : {"al\u200bice", "bob\u202e"}) EXPECT_EQ(ledger.confirm("i", p).error().fmt(), hidden) << p;
  // Refused confirmations record nothing, and they leave the staged request in place, which is why
  // the next confirm of the same id succeeds.
  EXPECT_EQ(ledger.entry_count(), 0u);

  auto first = ledger.confirm("i", " alice ");
  ASSERT_TRUE(first) << first.error().fmt();
  EXPECT_EQ(first->confirmed_by, "alice");
  EXPECT_EQ(first->disposition, Disposition::Confirmed);
  EXPECT_EQ(first->verdict_zone, zelk::GradientZone::Held);
  // Confirming again is idempotent: bob's call succeeds but returns the entry that still names
  // alice, and no second entry is added.
  auto again = ledger.confirm("i", "bob");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(ledger.entry_count(), 1u);
  EXPECT_EQ(ledger.entry("i"), *first);
  EXPECT_FALSE(ledger.entry("other"));
  // The JSON is nested unlike the flat entry: the levels sit under "evaluated", and sensitivity
  // groups its level with its compartments.
  EXPECT_EQ(ledger_entry_json(*first),
            R"({"ingest_id":"i","confirmed_by":"alice","evaluated":{"who":"public","subtree_classification":"public",)"
            R"("sensitivity":{"level":"public","compartments":[]}},"verdict_zone":"Held","disposition":"confirmed"})");
  EXPECT_EQ(ledger.confirm("never", "alice").error().fmt(), "confirm-ledger: unknown ingest 'never' (never staged)");
}

// Stands in for the real engine, whose verdict is Held in the other tests. It returns a successful
// verdict in another zone, so staging is refused because of the zone and not because evaluation
// failed.
class AutoApproving final : public LedgerGovernance {
 public:
  std::expected<zelk::ZelkGovernanceVerdict, std::string> evaluate(std::string_view action,
                                                                  const governance::Address& r) const override {
    zelk::ZelkGovernanceVerdict v;
    v.action = std::string(action);
    v.role_address = r.to_string();
    v.zone = zelk::GradientZone::AutoApproved;
    return v;
  }
};

TEST(ConfirmLedger, AVerdictOtherThanHeldRefusesStaging) {
  ConfirmLedger ledger(role(), std::make_shared<AutoApproving>());
  // All levels are Public, so clearance is satisfied and cannot be the cause of the refusal.
  auto out = ledger.stage(request("i", L::Public, L::Public, L::Public));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().fmt(),
            "governance verification failed (fail-closed): durable ingest write for action 'rag_ingest_confirm' "
            "resolved to zone 'auto_approved', expected 'held' \u2014 the confirm-ledger is the sole no-bypass gate; "
            "refusing fail-closed (register the action on NEVER_DELEGATED_ACTIONS)");
}

// Staging the same id twice before confirmation is allowed, and the later request wins. The entry
// therefore carries Restricted and compartment "x" from the second call, with nothing left of the
// first call's Public level.
TEST(ConfirmLedger, RestagingReplacesTheRecordAndConfirmRechecksClearance) {
  ConfirmLedger ledger(role(), zelk_governance());
  ASSERT_TRUE(ledger.stage(request("i", L::Public, L::Public, L::Public)));
  ASSERT_TRUE(ledger.stage(request("i", L::Restricted, L::Public, L::Restricted, {"x"})));
  auto entry = ledger.confirm("i", "alice");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->sensitivity, L::Restricted);
  EXPECT_EQ(entry->compartments, (std::set<std::string>{"x"}));
}

}  // namespace
}  // namespace rudivir::distill

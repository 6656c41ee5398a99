/*
 * Checks which tenant and space pairs a governed distiller can be composed from, and what a fresh
 * one reports. A fixture supplies an in-memory store, a mock model client and a ledger; its
 * compose() builds the write side, then joins it to a read side, so a refusal from either step
 * comes back through one result.
 */
#include <gtest/gtest.h>

#include "distill/distiller.h"

namespace rudivir::distill {
namespace {

struct Parts {
  dudirar_evuvozaz::Express store = *dudirar_evuvozaz::Express::connect("sqlite::memory:");
  PassContext pass{std::make_shared<morvel::LlmClient>(morvel::LlmClient::mock_with_responses({})), "mock-distill"};
  std::shared_ptr<ConfirmLedger> ledger;
  Parts() {
    // Governance double that answers Held for any input. Composing needs a ledger, but nothing is
    // staged in this test.
    struct Held final : LedgerGovernance {
      std::expected<zelk::ZelkGovernanceVerdict, std::string> evaluate(std::string_view,
                                                                      const governance::Address&) const override {
        zelk::ZelkGovernanceVerdict v;
        v.zone = zelk::GradientZone::Held;
        return v;
      }
    };
    ledger = std::make_shared<ConfirmLedger>(governance::Address{}, std::make_shared<Held>());
  }
  // The write side is bound to write_tenant and the fixed space "distill-v1", while tenant and
  // read_space vary on their own, so a test can make one side disagree with the other.
  std::expected<std::shared_ptr<GovernedDistiller>, DistillError> compose(std::string write_tenant, std::string tenant,
                                                                         std::string read_space = "distill-v1") {
    auto write = make_write_side(store, pass, std::move(write_tenant), "distill-v1");
    // Stops here because the dereference below needs a write side that was really built.
    if (!write) return std::unexpected(write.error());
    ReadSide read{std::make_shared<morvel::LlmClient>(), std::move(read_space), {}};
    return GovernedDistiller::compose(std::move(*write), std::move(read), ledger, std::move(tenant), {});
  }
};

TEST(Compose, TenantAndSpaceChecksInOrder) {
  Parts p;
  // A blank write tenant also differs from "acme", yet the expected answer is the missing scope,
  // not a mismatch.
  EXPECT_EQ(p.compose("  \t", "acme").error().fmt(),
            "tenant scope required for retrieval (fail-closed): tenant must be non-empty");
  EXPECT_EQ(p.compose("acme", "  \t").error().kind(), DistillError::Kind::TenantScopeRequired);
  // Tenants are compared exactly: "acme " is not blank and is not trimmed to match "acme".
  auto trailing = p.compose("acme", "acme ");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error(), DistillError::engine_retriever_mismatch("tenant"));
  // With equal tenants, the space is what is left to differ: "other" against "distill-v1".
  EXPECT_EQ(p.compose("acme", "acme", "other").error(), DistillError::engine_retriever_mismatch("space"));
  auto ok = p.compose("acme", "acme");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->tenant(), "acme");
  EXPECT_EQ((*ok)->space(), "distill-v1");
  EXPECT_TRUE((*ok)->staged_ingest_ids().empty());
  // Composing stages nothing, so even a well-formed ingest id is unknown.
  EXPECT_EQ((*ok)->take_landing_plan("x::ingest::0").error().fmt(),
            "confirm-ledger: unknown ingest 'x::ingest::0' (never staged)");
}

}  // namespace
}  // namespace rudivir::distill

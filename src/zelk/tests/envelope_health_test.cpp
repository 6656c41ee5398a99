/*
 * Tests the checks that look for useless or misleading envelope settings, and the default
 * envelopes built for a trust posture. An envelope with nothing set and one with several extreme
 * values go through the checks, and most warnings are compared word for word. The Supervised
 * default is compared as a complete JSON record, while the Delegated default goes back through two
 * of the checks and must raise no warning.
 */
#include "zelk/envelope_health.h"

#include <gtest/gtest.h>

#include <string>

#include "core/record.h"

namespace rudivir::zelk {
namespace {

// Keeps the order of the warnings, so a comparison fails when they are reordered as well as when
// they are reworded.
std::vector<std::string> messages(const std::vector<EnvelopeWarning>& w) {
  std::vector<std::string> out;
  for (const auto& x : w) out.push_back(x.message);
  return out;
}

TEST(EnvelopeHealth, FindsUselessAndMisleadingSettings) {
  qorv::ConstraintEnvelope empty;
  empty.subject.id = "agent-1";
  EXPECT_EQ(messages(validate_envelope_health(empty)),
            std::vector<std::string>{"all 5 dimensions are None (fully unconstrained)"});
  // With no limit present there is none that could be too tight, so only the other two checks
  // report this envelope.
  EXPECT_TRUE(check_degenerate_envelope(empty).empty());
  ASSERT_EQ(check_passthrough_envelope(empty).size(), 1u);
  EXPECT_EQ(check_passthrough_envelope(empty)[0].message,
            "envelope for subject 'agent-1' has no constraints on any dimension — it passes through the parent "
            "envelope unchanged, adding no governance value");

  qorv::ConstraintEnvelope e;
  // The first value is the transaction limit, 19 cents and so just under the 20 cent mark; the
  // second is the cumulative limit of 0. Each draws its own warning.
  e.dimensions.financial = qorv::FinancialConstraints{19, 0, std::nullopt, 0, {}, true, std::nullopt};
  e.dimensions.temporal = qorv::TemporalConstraints{};
  e.dimensions.temporal->max_duration_seconds = 0;
  e.dimensions.operational = qorv::OperationalConstraints{};
  e.dimensions.operational->max_concurrent_operations = 4;
  e.dimensions.data_access = qorv::DataAccessConstraints{};
  // Both entries count towards the "2 denied sources" warning, but only a%2f is also unreachable.
  // The trailing slash of /data/x/ draws no warning.
  e.dimensions.data_access->denied_data_sources = {"/data/x/", "a%2f"};
  EXPECT_EQ(messages(validate_envelope_health(e)),
            (std::vector<std::string>{
                "zero financial limit: max_cumulative_cents = 0 (blocks all spending)",
                "degenerate financial limit: max_transaction_cents = 19 cents (< $0.20)",
                "degenerate operational limit: max_concurrent = 4 (< 5)",
                "temporal window has zero duration",
                "empty allowed data sources with 2 denied sources",
                "unreachable denied_data_sources entry \"a%2f\": its match key contains a percent-escape, which no "
                "declared data source may, so this prohibition can never fire",
            }));
  // The six health warnings above shrink to four here, one for each dimension that is set. The
  // $0.19 budget comes from the transaction limit of 19 cents, not from the cumulative limit of 0.
  auto degenerate = check_degenerate_envelope(e);
  ASSERT_EQ(degenerate.size(), 4u);
  EXPECT_EQ(degenerate[0], (DegenerateWarning{"Financial", "budget $0.19, cannot afford a single LLM call"}));
  EXPECT_EQ(degenerate[1].message, "max concurrent operations is 4, severely limited throughput");
  EXPECT_EQ(degenerate[2], (DegenerateWarning{"Temporal", "zero-duration window, agent cannot operate"}));
  EXPECT_EQ(degenerate[3].dimension, "DataAccess");

  // The action is repeated in both lists, first as AutoApproved and then as Held, yet a single
  // warning comes back and it names AutoApproved.
  auto dereliction = check_gradient_dereliction(
      {{"ksp_create", GradientZone::AutoApproved}, {"ksp_create", GradientZone::Held}}, {"ksp_create", "ksp_create"});
  ASSERT_EQ(dereliction.size(), 1u);
  EXPECT_EQ(dereliction[0].message,
            "action 'ksp_create' is in NEVER_DELEGATED_ACTIONS but has zone AutoApproved — it should be Held to "
            "require human review");
}

TEST(EnvelopeHealth, PostureDefaults) {
  auto e = default_envelope_for_posture(TrustPostureLevel::Supervised, core::Timestamp{1767225600, 0});
  ASSERT_TRUE(e);
  // A fixed id keeps the exact text below independent of the one the function assigned.
  e->envelope_id = *core::Uuid::parse("00000000-0000-4000-8000-000000000000");
  // Comparing the full text means that a change to a default value, a field name or the field
  // order fails here. The 14400 seconds are four hours.
  EXPECT_EQ(
      core::record_to_json(*e),
      R"({"envelope_id":"00000000-0000-4000-8000-000000000000","version":"default-1.0",)"
      R"("issued_at":"2026-01-01T00:00:00Z","expires_at":null,"issuer":"zelk-governance-bootstrap",)"
      R"("subject":{"subject_type":"Agent","id":"bootstrap","name":"Bootstrap default for Supervised"},)"
      R"("dimensions":{"financial":{"max_transaction_cents":1000,"max_cumulative_cents":5000,)"
      R"("cumulative_period":"daily","approval_threshold_cents":500,"allowed_currencies":["USD"],)"
      R"("spending_allowed":true},)"
      R"("operational":{"allowed_operations":[],"denied_operations":["delete","approve"],"resource_limits":{},)"
      R"("max_concurrent_operations":5,"require_approval_for":[]},)"
      R"("temporal":{"operating_hours":null,"max_duration_seconds":14400,"rate_limits":[],"blackout_periods":[]},)"
      R"("data_access":{"data_classifications":["public","restricted"],"pii_handling":"anonymized",)"
      R"("allowed_data_sources":[],"denied_data_sources":[],"max_data_retention_days":7},)"
      R"("communication":{"allowed_channels":["email","internal_log"],"denied_channels":[],)"
      R"("allowed_recipients":[],"denied_recipients":[],"require_approval_for_external":true,)"
      R"("max_message_length":5000,"content_filters":[]}},)"
      R"("chain_ref":null,"context":"bootstrap default for posture Supervised"})");
  auto delegated = default_envelope_for_posture(TrustPostureLevel::Delegated, core::Timestamp{0, 0});
  EXPECT_TRUE(validate_envelope_health(*delegated).empty());
  EXPECT_TRUE(check_degenerate_envelope(*delegated).empty());
  // The financial section must exist with spending switched off, because a missing section would
  // count as unconstrained.
  EXPECT_FALSE(default_envelope_for_posture(TrustPostureLevel::PseudoAgent, {})->dimensions.financial->spending_allowed);
}

}  // namespace
}  // namespace rudivir::zelk

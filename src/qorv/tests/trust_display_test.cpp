/*
 * Pins the texts for capabilities, postures and store errors, and the exact JSON form of a trust
 * block. The block test starts from a nearly default block to show how absent members are written,
 * then fills in optional ones and looks for their text.
 */
#include "qorv/trust_display.h"

#include <gtest/gtest.h>

#include <string>

#include "core/record.h"
#include "qorv/ledger_entry.h"

namespace rudivir::qorv {
namespace {

TEST(TrustDisplayTest, Texts) {
  EXPECT_EQ(capability_text(ActionType::Delegation), "delegation");
  EXPECT_EQ(capability_text(ActionType::TrustManagement), "trust_management");
  EXPECT_EQ(capability_text(ActionType::ExternalApiCall), "external_api_call");
  EXPECT_EQ(posture_display_text(governance::PostureLevel::PseudoAgent), "pseudo");
  EXPECT_EQ(posture_display_text(governance::PostureLevel::Delegated), "delegated");

  using K = AppendOnlyStoreError::Kind;
  // Each kind prints only the members it needs: this one uses the number and ignores both strings,
  // while ChainVerification uses both strings and ignores the number.
  EXPECT_EQ((AppendOnlyStoreError{K::InvalidDuration, "", "", -1.5}).to_string(),
            "invalid duration_ms: -1.5 (must be finite and non-negative)");
  EXPECT_EQ((AppendOnlyStoreError{K::ChainVerification, "e7", "hash mismatch", 0}).to_string(),
            "chain verification failed at event e7: hash mismatch");
  EXPECT_EQ((AppendOnlyStoreError{K::DeleteRefused, "", "", 0}).to_string(), "delete attempted on append-only store");
  EXPECT_EQ((AppendOnlyStoreError{K::DuplicateEvent, "e1", "", 0}).to_string(), "duplicate event_id: e1");

  // The wrapper keeps the inner error's full text, so a replayed nonce and a full tracker stay
  // distinguishable behind the same prefix.
  EXPECT_EQ(nonce_freshness_failure(QorvError::nonce_replay()).to_string(),
            "trust-clock token unverifiable: nonce freshness check failed: nonce replay detected");
  EXPECT_EQ(nonce_freshness_failure(QorvError::store_error("nonce tracker full")).to_string(),
            "trust-clock token unverifiable: nonce freshness check failed: store error: nonce tracker full");
}

TEST(TrustBlockFormTest, MembersInOrderWithTheirAbsentForms) {
  TrustBlock b;
  b.block_id = *core::Uuid::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
  b.agent_id = "a";
  b.issued_by = "o";
  // The 500'000'000 nanoseconds appear as .500 in the JSON, not as nine digits.
  b.issued_at = {1'893'456'061, 500'000'000};
  // The 64 bytes of 0xff become the 128 f characters expected below. Signatures are written as hex
  // strings, hashes as arrays of numbers.
  b.signature.fill(0xff);
  const std::string zeros = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";
  const std::string dims =
      R"({"allow_network":false,"allow_filesystem":false,"allow_code_execution":false,"allow_state_mutation":false,)"
      R"("allow_delegation":false,"max_context_tokens":0,"allowed_tools":null,"reasoning_required":false})";
  // Absent members take two forms. allowed_tools, expires_at and rfc3161_timestamp are written as
  // null, whereas posture_hash and the reasoning members are left out entirely.
  EXPECT_EQ(core::record_to_json(b),
            R"({"block_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","parent_hash":)" + zeros +
                R"(,"agent_id":"a","posture":{"level":"Untrusted","constraints":)" + dims +
                R"(,"resource_limits":{"max_llm_calls":0,"max_tool_calls":0,"max_total_tokens":0,"max_execution_secs":0},)"
                R"("capabilities":[]},"trust_level":"Untrusted","constraints":)" + dims +
                R"(,"issued_by":"o","issued_at":"2030-01-01T00:01:01.500Z","expires_at":null,"payload_hash":)" + zeros +
                R"(,"signature":")" + std::string(128, 'f') + R"(","rfc3161_timestamp":null})");
  // An empty list must appear as [] and not as null, since null stands for no restriction on
  // tools.
  b.constraints.allowed_tools = std::vector<std::string>{};
  b.rfc3161_timestamp = Rfc3161Timestamp{{}, "http://tsa", false};
  b.posture_hash = Hash32{};
  const std::string text = core::record_to_json(b);
  EXPECT_NE(text.find(R"("allowed_tools":[])"), std::string::npos);
  EXPECT_NE(text.find(R"("rfc3161_timestamp":{"tsa_response":[],"tsa_url":"http://tsa","verified":false})"),
            std::string::npos)
      << text;
  // Once set, posture_hash comes after rfc3161_timestamp, and with the reasoning members absent it
  // closes the object.
  EXPECT_NE(text.find(R"(},"posture_hash":)" + zeros + "}"), std::string::npos) << text;
  EXPECT_EQ(text.find("reasoning_trace"), std::string::npos);
  EXPECT_EQ(text.find("reasoning_signature"), std::string::npos);
}

}  // namespace
}  // namespace rudivir::qorv

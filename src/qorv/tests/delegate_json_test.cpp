// The JSON texts the delegate runtime shows: trust-token claims, audit-chain records,
// and the delegate records written through their own codecs.
#include "qorv/delegate_json.h"

#include <gtest/gtest.h>

#include "core/json_text.h"
#include "core/record.h"
#include "delegate/capability.h"
#include "delegate/identity.h"
#include "delegate/role.h"
#include "delegate/states.h"

namespace rudivir::qorv {
namespace {

// The fixed members come first, in the order iss, sub, exp, nbf, iat, jti. An unset time leaves no
// member at all, not a null, and custom claims follow the fixed ones.
TEST(DelegateJsonTest, ClaimsWriteOptionalTimesOnlyWhenSetAndCustomClaimsInByteOrder) {
  QorvJwtClaims claims{"issuer", "agent", std::nullopt, std::nullopt, 1700000000, "j-1", {}};
  EXPECT_EQ(claims_to_json(claims), R"({"iss":"issuer","sub":"agent","iat":1700000000,"jti":"j-1"})");

  claims.exp = 1700003600;
  claims.nbf = -5;
  claims.custom.emplace("zeta", *core::JsonText::parse("18446744073709551615"));
  // Sorting reaches into custom values as well: this object goes in as b, a and comes out as a, b.
  claims.custom.emplace("alpha", *core::JsonText::parse(R"({"b":1,"a":[true]})"));
  claims.custom.emplace("iss", *core::JsonText::parse(R"("again")"));
  EXPECT_EQ(claims_to_json(claims),
            R"({"iss":"issuer","sub":"agent","exp":1700003600,"nbf":-5,"iat":1700000000,"jti":"j-1",)"
            R"("alpha":{"a":[true],"b":1},"iss":"again","zeta":18446744073709551615})");
}

TEST(DelegateJsonTest, DelegateRecordsWriteTheirFixedForms) {
  EXPECT_EQ(core::record_to_json(delegate::RoleLifecycleState::Draft), R"("Draft")");
  EXPECT_EQ(core::record_to_json(delegate::Principal{"agent-7"}), R"({"agent_id":"agent-7"})");
  // The capability array sits one level deeper, under "capabilities" again.
  EXPECT_EQ(core::record_to_json(delegate::RoleScope{}),
            R"({"domain":{"segments":[{"node_type":"Role","sequence":1}]},"capabilities":{"capabilities":[]}})");
  // The set behaves as a list: the repeated FileRead is kept and the order given is the order
  // written.
  delegate::CapabilitySet caps{{delegate::CapabilityKind::FileRead, delegate::CapabilityKind::FileRead,
                                delegate::CapabilityKind::TrustManagement}};
  EXPECT_EQ(core::record_to_json(caps), R"({"capabilities":["FileRead","FileRead","TrustManagement"]})");
}

TEST(DelegateJsonTest, AuditChainRecordHoldsTheWholeLedgerEntry) {
  LedgerEntry entry;
  entry.sequence = 0;
  // 1,768,473,000 seconds is 2026-01-15T10:30:00Z. Half a second is written with three digits,
  // ".500", as no finer part is needed.
  entry.timestamp = core::Timestamp{1768473000, 500000000};
  // The content is written under the name of its kind, so the value appears inside an "Evidence"
  // object.
  entry.content = EvidenceContent{*core::JsonText::parse(R"({"k":"v"})")};
  // The entry hash is written as an array of 32 numbers, not as hex, so the expected text is built
  // in a loop.
  std::string zeros32 = "[0";
  for (int i = 1; i < 32; ++i) zeros32 += ",0";
  zeros32 += "]";
  EXPECT_EQ(audit_chain_record_to_json(DelegateAuditChainRecord{entry}),
            R"({"entry":{"entry_id":"00000000-0000-0000-0000-000000000000","sequence":0,"prev_entry_hash":null,"entry_hash":)" +
                zeros32 + R"(,"content":{"Evidence":{"k":"v"}},"timestamp":"2026-01-15T10:30:00.500Z"}})");
}

}  // namespace
}  // namespace rudivir::qorv

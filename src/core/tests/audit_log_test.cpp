/*
 * Tests an audit log whose entries are chained by hash: each entry stores its predecessor's hash
 * and its own hash covers that link. The cases append entries, usually under a hand-moved clock,
 * then verify the chain or a range, expire entries by age, or build a report. Tampering goes
 * through AuditLogAccess, which exposes the stored entries for editing. Much of the detail
 * concerns gaps: retention may remove entries, yet sequence numbers and links must carry on as if
 * they were still there.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/audit_log/audit_log.h"
#include "core/audit_log/internal/audit_log_access.h"
#include "crypto/sha.h"

namespace rudivir::core {
namespace {

using K = AuditEventType::Kind;

// A clock the test moves by hand.
struct FakeClock {
  Timestamp now{1704067200, 0};  // 2024-01-01T00:00:00Z
  // The returned function reads now through this, so the FakeClock must outlive the log and stay
  // in place. The tests declare it before the log for that reason.
  AuditLog::Clock clock() {
    return [this] { return now; };
  }
};

TEST(AuditLogTest, AppendChainsEntriesFromAnEmptyGenesis) {
  FakeClock t;
  AuditLog log(t.clock());
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(log.last_entry(), nullptr);
  // Copied rather than bound by reference, so its hash can still be compared after the next append
  // changes the log's storage.
  const AuditEntry first = log.append(K::WorkflowStarted, "user-1", "start_workflow", "wf-001", "success");
  EXPECT_EQ(first.sequence_number, 0u);
  EXPECT_EQ(first.prev_hash, "");
  // Fields are joined by colons. The double colon after 0 is the empty prev_hash, and the trailing
  // one precedes the empty metadata.
  EXPECT_EQ(first.canonical_line(), "0::2024-01-01T00:00:00+00:00:WorkflowStarted:user-1:start_workflow:wf-001:success:");
  EXPECT_EQ(first.hash, crypto::sha256_hex(first.canonical_line()));
  EXPECT_EQ(first.hash.size(), 64u);

  t.now.nanos = 250'000'000;
  // The metadata is passed as b, a but must come out sorted by key, so that the hash does not
  // depend on the caller's order. The fraction .250 appears only because the nanoseconds are no
  // longer zero.
  const AuditEntry& second = log.append(AuditEventType::custom("my_event"), "a", "b", "c", "d", {{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(second.sequence_number, 1u);
  EXPECT_EQ(second.prev_hash, first.hash);
  EXPECT_EQ(second.canonical_line(),
            "1:" + first.hash + ":2024-01-01T00:00:00.250+00:00:Custom(my_event):a:b:c:d:a=1;b=2");
  EXPECT_EQ(log.size(), 2u);
  EXPECT_EQ(log.get(1)->hash, second.hash);
  EXPECT_EQ(log.get(2), nullptr);
  EXPECT_EQ(log.last_entry()->sequence_number, 1u);
}

AuditLog three_entries() {
  AuditLog log;
  log.append(K::WorkflowStarted, "u", "start", "wf", "success");
  log.append(K::NodeStarted, "u", "run", "n1", "success");
  log.append(K::WorkflowCompleted, "u", "finish", "wf", "success");
  return log;
}

TEST(AuditLogTest, VerificationVerdicts) {
  EXPECT_EQ(AuditLog().verify_chain(), ChainVerificationResult::not_determined());
  AuditLog log = three_entries();
  EXPECT_EQ(log.verify_chain(), ChainVerificationResult::verified(3));
  // Both ends are inclusive, so 1 to 2 covers two entries. For an invalid range the verdict
  // reports zero entries checked and the requested start as the first invalid sequence.
  EXPECT_EQ(log.verify_range(1, 2), ChainVerificationResult::verified(2));
  EXPECT_EQ(log.verify_range(2, 1), ChainVerificationResult::failed("Invalid range: start=2, end=1, log length=3", 0, 2));
  EXPECT_EQ(log.verify_range(0, 3), ChainVerificationResult::failed("Invalid range: start=0, end=3, log length=3", 0, 0));
}

TEST(AuditLogTest, TamperingIsDetected) {
  {
    AuditLog log = three_entries();
    // The stored hash is left alone, so it no longer matches the contents. Entry 0 passed first,
    // hence one entry checked.
    internal::AuditLogAccess::entries(log)[1].actor = "mallory";
    EXPECT_EQ(log.verify_chain(), ChainVerificationResult::failed("Hash mismatch at sequence 1", 1, 1));
  }
  {
    AuditLog log = three_entries();
    AuditEntry& e = internal::AuditLogAccess::entries(log)[1];
    e.prev_hash = std::string(64, 'a');
    // Recomputing the hash makes the entry consistent in itself, leaving the link to entry 0 as
    // the only thing that can give it away.
    e.hash = e.compute_hash();
    auto broken = ChainVerificationResult::failed(
        "Linkage broken at sequence 1: prev_hash does not match entry 0's hash", 1, 1);
    EXPECT_EQ(log.verify_chain(), broken);
    // A range starting at 1 still checks entry 1 against entry 0.
    broken.entries_checked = 0;
    EXPECT_EQ(log.verify_range(1, 1), broken);
  }
  {
    AuditLog log = three_entries();
    AuditEntry& e = internal::AuditLogAccess::entries(log)[0];
    e.prev_hash = "x";
    e.hash = e.compute_hash();
    EXPECT_EQ(log.verify_range(0, 0),
              ChainVerificationResult::failed("Genesis entry (seq 0) has non-empty prev_hash", 0, 0));
  }
  {
    // Removing an entry behind the log's back breaks the successor's link.
    AuditLog log = three_entries();
    auto& entries = internal::AuditLogAccess::entries(log);
    // Entry 2 still names the hash of entry 1, which is gone. Only removal through apply_retention
    // may leave such a gap and still verify.
    entries.erase(entries.begin() + 1);
    EXPECT_EQ(log.verify_chain().first_invalid_sequence, 2u);
    EXPECT_TRUE(log.verify_chain().is_failed());
  }
}

TEST(AuditLogTest, RetentionRespectsHoldsTypesAndExactAge) {
  FakeClock t;
  AuditLog log(t.clock());
  for (int i = 0; i < 6; ++i) {
    // Even sequences are NodeStarted and odd ones AccessGranted, so a rule for one type can reach
    // only half of the entries.
    log.append(i % 2 == 0 ? K::NodeStarted : K::AccessGranted, "u", "a", "r", "ok");
    t.now.secs += 10;
  }
  // Entries were stamped at +0, +10, ..., +50; now is +60.
  log.add_legal_hold("h", "litigation", 2, 2);
  // Its start lies after its end, so it must cover nothing; entry 4 is indeed removed further
  // down.
  log.add_legal_hold("inverted", "protects nothing", 4, 0);
  std::vector<AuditRetentionPolicy> none;
  EXPECT_TRUE(log.apply_retention(none).empty());

  // Max age 50s exactly: entry 0 is 60s old (removed), entry 2 held, entry 4 is 20s old.
  std::vector<AuditRetentionPolicy> rules{{K::NodeStarted, Duration::from_secs(40), AuditRetentionAction::Archive},
                                          {K::ResourceDeleted, Duration::zero(), AuditRetentionAction::Delete}};
  auto removed = log.apply_retention(rules);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].sequence_number, 0u);
  EXPECT_EQ(log.size(), 5u);

  // Age equal to the maximum to the nanosecond survives; one nanosecond older it goes.
  rules[0].max_age = Duration::from_secs(20);  // entry 4 is exactly 20s old
  EXPECT_TRUE(log.apply_retention(rules).empty());
  t.now.nanos = 1;
  removed = log.apply_retention(rules);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].sequence_number, 4u);

  // An age beyond any signed 64-bit millisecond count is ignored.
  std::vector<AuditRetentionPolicy> huge{{K::AccessGranted, Duration::from_secs(9223372036854776ull), {}},
                                         {K::AccessGranted, Duration::from_secs(9223372036854775ull), {}}};
  // 9223372036854776 s is 9223372036854776000 ms, just above the signed 64-bit maximum of
  // 9223372036854775807, while one second less still fits. Each rule is applied on its own so that
  // neither hides the other's effect.
  EXPECT_TRUE(log.apply_retention(std::span(huge).first(1)).empty());
  EXPECT_TRUE(log.apply_retention(std::span(huge).subspan(1)).empty());  // representable, not yet expired

  // Custom types match by name.
  t.now.secs += 1000;
  log.append(AuditEventType::custom("x"), "u", "a", "r", "ok");
  // Time has to pass before the zero-age rule can act, because an entry whose age equals the
  // maximum is kept.
  t.now.secs += 1000;
  std::vector<AuditRetentionPolicy> custom{{AuditEventType::custom("y"), Duration::zero(), {}}};
  EXPECT_TRUE(log.apply_retention(custom).empty());
  custom[0].event_type = AuditEventType::custom("x");
  EXPECT_EQ(log.apply_retention(custom).size(), 1u);
}

TEST(AuditLogTest, AfterRetentionEntriesAreAddressedBySequenceAndStillVerify) {
  FakeClock t;
  AuditLog log(t.clock());
  for (int i = 0; i < 5; ++i) log.append(i == 2 ? K::AccessGranted : K::NodeStarted, "u", "a", "r", "ok");
  t.now.secs += 100;
  std::vector<AuditRetentionPolicy> rules{{K::NodeStarted, Duration::from_secs(10), {}}};
  // The upper bound leaves the hold open-ended: it covers entry 4 and whatever is appended later.
  log.add_legal_hold("keep-last", "", 4, UINT64_MAX);
  auto removed = log.apply_retention(rules);
  ASSERT_EQ(removed.size(), 3u);  // 0, 1, 3 go; 2 has another type; 4 is held
  ASSERT_EQ(log.size(), 2u);
  // Lookup goes by sequence number, not position: entry 2 is now stored first and entry 4 second.
  EXPECT_EQ(log.get(2)->sequence_number, 2u);
  EXPECT_EQ(log.get(4)->sequence_number, 4u);
  EXPECT_EQ(log.get(0), nullptr);
  EXPECT_EQ(log.verify_chain(), ChainVerificationResult::verified(2));
  // Gaps left by retention are skipped, not reported. Of 0 to 3 only entry 2 remains, so one is
  // checked; 0 to 1 has nothing left to judge; 0 to 5 fails because 5 lies past the newest
  // sequence, 4.
  EXPECT_EQ(log.verify_range(0, 3), ChainVerificationResult::verified(1));
  EXPECT_EQ(log.verify_range(0, 1), ChainVerificationResult::not_determined());
  EXPECT_TRUE(log.verify_range(0, 5).is_failed());

  // New entries link on; tampering with a survivor's link is still caught.
  log.append(K::NodeCompleted, "u", "a", "r", "ok");
  EXPECT_EQ(log.get(5)->prev_hash, log.get(4)->hash);
  EXPECT_EQ(log.verify_chain(), ChainVerificationResult::verified(3));
  AuditEntry& e = internal::AuditLogAccess::entries(log)[0];  // sequence 2
  e.prev_hash = std::string(64, '0');
  e.hash = e.compute_hash();
  // Entry 1 has been removed, but the link of entry 2 is still checked against it, so the log has
  // to remember the hash of what retention took away.
  EXPECT_EQ(log.verify_chain(), ChainVerificationResult::failed(
                                    "Linkage broken at sequence 2: prev_hash does not match entry 1's hash", 0, 2));
}

TEST(AuditLogTest, RemovingTheNewestEntryKeepsTheNextAppendLinked) {
  FakeClock t;
  AuditLog log(t.clock());
  log.append(K::AccessGranted, "u", "a", "r", "ok");
  log.append(K::NodeStarted, "u", "a", "r", "ok");
  t.now.secs += 100;
  std::vector<AuditRetentionPolicy> rules{{K::NodeStarted, Duration::from_secs(1), {}}};
  // Entry 1 is the newest, so its number and hash can no longer be read from the remaining
  // entries. The next append must still get sequence 2, not reuse 1, and link to the removed
  // entry.
  ASSERT_EQ(log.apply_retention(rules).size(), 1u);
  log.append(K::NodeCompleted, "u", "a", "r", "ok");
  EXPECT_EQ(log.get(2)->sequence_number, 2u);
  EXPECT_EQ(log.verify_chain(), ChainVerificationResult::verified(2));
}

TEST(AuditLogTest, LegalHoldRemoval) {
  AuditLog log;
  log.add_legal_hold("a", "r1", 0, 1);
  log.add_legal_hold("b", "r2", 0, 1);
  log.add_legal_hold("a", "r3", 5, 9);
  log.remove_legal_hold("missing");
  EXPECT_EQ(log.legal_holds().size(), 3u);
  // Ids need not be unique: one call removes both holds named "a", while an unknown id changes
  // nothing.
  log.remove_legal_hold("a");
  ASSERT_EQ(log.legal_holds().size(), 1u);
  EXPECT_EQ(log.legal_holds()[0].reason, "r2");
}

TEST(AuditLogTest, ReportCountsThePeriodAndVerifiesTheWholeChain) {
  FakeClock t;
  AuditLog log(t.clock());
  const Timestamp start = t.now;
  log.append(K::AccessDenied, "bob", "read", "secret", "denied");  // at S: inside
  t.now.secs += 1;
  log.append(AuditEventType::custom("export"), "alice", "x", "y", "success");
  log.append(K::AccessDenied, "alice", "read", "secret", "denied");
  t.now.secs += 1;
  const Timestamp end = t.now;
  log.append(K::WorkflowStarted, "carol", "s", "wf", "success");  // at E: outside
  log.add_legal_hold("h", "r", 0, 0);
  // 100 seconds after the start gives 00:01:40, and 1.5 ms prints as .001500.
  t.now = Timestamp{1704067300, 1'500'000};

  // The period includes its start and excludes its end, so three of the four entries count and
  // carol is missing from the summary. The chain verdict ignores the period and covers all four.
  AuditComplianceReport report = log.generate_report(start, end);
  EXPECT_EQ(report.total_entries, 3u);
  EXPECT_EQ(report.violation_count, 2u);
  EXPECT_EQ(report.chain_verification, ChainVerificationResult::verified(4));
  // Compared as exact text, so indentation, field order and the sorted summary keys are all fixed
  // here. Times end in Z, unlike the +00:00 used in the hashed lines.
  EXPECT_EQ(report.to_json(),
            "{\n"
            "  \"generated_at\": \"2024-01-01T00:01:40.001500Z\",\n"
            "  \"period_start\": \"2024-01-01T00:00:00Z\",\n"
            "  \"period_end\": \"2024-01-01T00:00:02Z\",\n"
            "  \"total_entries\": 3,\n"
            "  \"chain_verification\": {\n"
            "    \"status\": \"verified\",\n"
            "    \"entries_checked\": 4\n"
            "  },\n"
            "  \"event_summary\": {\n"
            "    \"AccessDenied\": 2,\n"
            "    \"Custom(export)\": 1\n"
            "  },\n"
            "  \"actor_summary\": {\n"
            "    \"alice\": 2,\n"
            "    \"bob\": 1\n"
            "  },\n"
            "  \"violation_count\": 2,\n"
            "  \"legal_holds_active\": 1\n"
            "}");
}

TEST(AuditLogTest, ReportOverAnEmptyLog) {
  AuditLog log;
  AuditComplianceReport report = log.generate_report(Timestamp{0, 0}, Timestamp{10, 250'000'000});
  EXPECT_EQ(report.total_entries, 0u);
  std::string json = report.to_json();
  EXPECT_NE(json.find("\"chain_verification\": {\n    \"status\": \"not_determined\"\n  },"), std::string::npos) << json;
  EXPECT_NE(json.find("\"event_summary\": {},\n"), std::string::npos) << json;
  EXPECT_NE(json.find("\"period_end\": \"1970-01-01T00:00:10.250Z\""), std::string::npos) << json;
  // A verdict that was not determined leaves the count out entirely instead of writing zero.
  EXPECT_EQ(json.find("entries_checked"), std::string::npos);
}

TEST(AuditLogTest, FailedVerdictJsonOrder) {
  // On its own a verdict prints as compact JSON, not in the indented form it has inside a report.
  EXPECT_EQ(ChainVerificationResult::failed("Hash mismatch at sequence 1", 1, 1).to_json(),
            R"({"status":"failed","entries_checked":1,"first_invalid_sequence":1,"error_message":"Hash mismatch at sequence 1"})");
}

}  // namespace
}  // namespace rudivir::core

/*
 * Tests the audit ledger and the in-memory and file-backed trust stores. The ledger tests append
 * entries, mostly under a stepping clock, and check sequences, links and eviction through the
 * ledger itself or by passing copied entries to verify_ledger_entries. Expected hashes are built
 * separately as audit anchors, which pins the mapping from entry to anchor fields. One test drives
 * a tracker from several threads into a single ledger, and the file store test works in a
 * temporary directory that it removes at the end.
 */
#include "qorv/audit_ledger.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include "audit_anchor/anchor.h"
#include "run_async.h"
#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "core/log.h"
#include "qorv/action_tracker.h"
#include "qorv/keys.h"
#include "test_keys.h"
#include "qorv/trust_store.h"

namespace rudivir::qorv {
namespace {

using testing::run;

// Only for text known to parse: the result is dereferenced without a check.
core::JsonText json(std::string_view text) { return *core::JsonText::parse(text); }

// Each reading returns the current time and then moves it by 1'000 ns, one microsecond, so
// successive entries differ at the precision the hash keeps. Nothing carries into the seconds,
// which is fine for up to a million readings.
struct SteppingClock {
  // Shared with the closures, so a clock taken from a temporary SteppingClock goes on working, and
  // its copies advance one common time.
  std::shared_ptr<core::Timestamp> now = std::make_shared<core::Timestamp>(core::Timestamp{1'700'000'000, 0});
  Clock clock() const {
    return [n = now] {
      auto t = *n;
      n->nanos += 1'000;
      return t;
    };
  }
};

// The range runs from 0 to 4'000'000'000 seconds, wide enough for both the stepping clock and the
// system clock. The copy is a deque because the tests edit it and hand it to
// verify_ledger_entries.
std::deque<LedgerEntry> all_entries(InMemoryLedger& ledger) {
  auto v = run(ledger.entries_between(core::Timestamp{0, 0}, core::Timestamp{4'000'000'000, 0}));
  return {v->begin(), v->end()};
}

TEST(AuditLedgerTest, EmptyAndFirstEntry) {
  InMemoryLedger ledger(10, SteppingClock{}.clock());
  // An empty ledger verifies as nullopt, not as a count of 0; with one entry the result below is
  // 1.
  EXPECT_EQ(*run(ledger.verify_integrity()), std::nullopt);
  EXPECT_EQ(*run(ledger.export_json()), "[]");

  auto id = run(ledger.append(EvidenceContent{json(R"({"agent_id":"agent-1","n":1})")}));
  ASSERT_TRUE(id);
  auto entry = *run(ledger.get_entry(*id));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->sequence, 0u);
  EXPECT_FALSE(entry->prev_entry_hash);

  // The hash is the canonical anchor hash of the entry's fields.
  audit_anchor::ConformanceVectorInput anchor;
  // The anchor's sequence stays at its default, as this is entry 0. The missing previous hash is
  // written as the genesis constant, the actor comes from the payload's agent_id, and the time is
  // the clock's first reading.
  anchor.anchor_id = id->hyphenated();
  anchor.previous_hash = std::string(audit_anchor::kGenesisPreviousHash);
  anchor.agent_id = "agent-1";
  anchor.action = "evidence_recorded";
  anchor.verification_level = "AUTO_APPROVED";
  anchor.result = "success";
  anchor.timestamp = "2023-11-14T22:13:20.000000+00:00";
  anchor.metadata = json(R"({"content":{"agent_id":"agent-1","n":1},"variant":"Evidence"})");
  EXPECT_EQ(to_hex(entry->entry_hash), *audit_anchor::canonical_anchor_hash("t", anchor));
  EXPECT_EQ(*run(ledger.verify_integrity()), std::optional<std::uint64_t>(1));
  // The first 13 characters are the array and object openings and the entry_id key, which fixes
  // the shape without depending on the random id.
  EXPECT_EQ(run(ledger.export_json())->substr(0, 13), R"([{"entry_id":)");
}

TEST(AuditLedgerTest, ActorsAndHashInputs) {
  const core::Uuid id = *core::Uuid::parse("6f1c2d3e-4a5b-4c6d-8e7f-8091a2b3c4d5");
  const core::Timestamp t{1'700'000'000, 123'456'000};
  // An `at` with zero seconds stands for t, so most calls can leave the time out.
  auto hash = [&](LedgerEntryContent c, std::optional<Hash32> prev = std::nullopt, core::Timestamp at = {}) {
    return *ledger_entry_hash(id, 3, c, prev, at.secs == 0 ? t : at);
  };
  // Holds everything but actor, action and metadata fixed, with the same id, sequence 3 and time
  // as `hash`, so each expectation below shows only what varies by content.
  auto anchor_hash = [&](std::string actor, std::string action, std::string metadata) {
    audit_anchor::ConformanceVectorInput a;
    a.anchor_id = id.hyphenated();
    a.sequence = 3;
    a.previous_hash = std::string(audit_anchor::kGenesisPreviousHash);
    a.agent_id = std::move(actor);
    a.action = std::move(action);
    a.verification_level = "AUTO_APPROVED";
    a.result = "success";
    a.timestamp = "2023-11-14T22:13:20.123456+00:00";
    a.metadata = json(metadata);
    return *audit_anchor::canonical_anchor_hash("t", a);
  };
  // An agent_id that is not a string is ignored and the actor becomes "unknown-agent"; the empty
  // string in the next case is a string and is used as it stands.
  EXPECT_EQ(to_hex(hash(EvidenceContent{json(R"({"agent_id":5})")})),
            anchor_hash("unknown-agent", "evidence_recorded", R"({"content":{"agent_id":5},"variant":"Evidence"})"));
  EXPECT_EQ(to_hex(hash(EvidenceContent{json(R"({"agent_id":""})")})),
            anchor_hash("", "evidence_recorded", R"({"content":{"agent_id":""},"variant":"Evidence"})"));
  // The actor of a policy decision is a fixed word, so content without any agent_id, here an
  // array, still hashes.
  EXPECT_EQ(to_hex(hash(PolicyDecisionContent{json("[1]")})),
            anchor_hash("policy-engine", "policy_decision", R"({"content":[1],"variant":"PolicyDecision"})"));
  // A trust block's actor is its own agent_id field, and its whole record JSON becomes the
  // content.
  TrustBlock block;
  block.agent_id = "agent-9";
  EXPECT_EQ(to_hex(hash(block)),
            anchor_hash("agent-9", "trust_block_issued",
                        R"({"content":)" + core::record_to_json(block) + R"(,"variant":"TrustBlock"})"));

  // Below the microsecond nothing changes; a zero previous hash reads as none.
  const LedgerEntryContent c = EvidenceContent{json("{}")};
  // 123'456'000 + 999 ns is still .123456 when written with six digits, so the hash stays the
  // same.
  EXPECT_EQ(hash(c, std::nullopt, core::Timestamp{t.secs, t.nanos + 999}), hash(c));
  EXPECT_EQ(hash(c, Hash32{}), hash(c));
}

TEST(AuditLedgerTest, RetentionKeepsConsecutiveSequencesAndVerifies) {
  InMemoryLedger ledger(10'000, SteppingClock{}.clock());
  // Fills the ledger exactly to its limit; the append after the loop is the first that has to
  // evict.
  for (int i = 0; i < 10'000; ++i) {
    ASSERT_TRUE(run(ledger.append(EvidenceContent{json(std::to_string(i))})));
  }
  // Capturing starts after the fill, so the single event must come from the overflowing append.
  core::ScopedLogCapture capture(core::LogLevel::Warn);
  ASSERT_TRUE(run(ledger.append(EvidenceContent{json("10000")})));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "qorv::ledger");
  EXPECT_EQ(events[0].event, "in-memory ledger exceeded retention limit, evicted oldest entry");
  auto entries = all_entries(ledger);
  ASSERT_EQ(entries.size(), 10'000u);
  // Entry 0 is gone and 1 to 10'000 remain. Sequences are not renumbered, and the verified count
  // below is that of the retained entries, not of all ever appended.
  EXPECT_EQ(entries.front().sequence, 1u);
  EXPECT_EQ(entries.back().sequence, 10'000u);
  EXPECT_EQ(*run(ledger.verify_integrity()), std::optional<std::uint64_t>(10'000));

  // The oldest retained entry is held to the evicted hash.
  auto evicted = *run(ledger.last_evicted_hash());
  ASSERT_TRUE(evicted);
  Hash32 other = *evicted;
  // Flipping one bit is enough to break the link. The message says entry 0 because it names the
  // position in the list; that entry's sequence is 1.
  other[0] ^= 1;
  EXPECT_EQ(verify_ledger_entries(entries, other).error().to_string(),
            "chain integrity violation: entry 0 prev_entry_hash does not match last evicted entry hash");
}

TEST(AuditLedgerTest, TamperingIsFoundAtTheEntry) {
  InMemoryLedger ledger(100, SteppingClock{}.clock());
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(run(ledger.append(EvidenceContent{json(R"({"agent_id":"a","i":)" + std::to_string(i) + "}")})));
  }
  const auto entries = all_entries(ledger);
  struct Case {
    std::string name;
    std::function<void(std::deque<LedgerEntry>&)> edit;
    std::string message;
  };
  // The messages also pin the order of the checks for one entry: link, then sequence, then hash.
  // Without entry 1, position 1 holds sequence 2, yet the link error is reported; a sequence
  // changed to 7 is reported as such although it also alters the hash.
  const Case cases[] = {
      {"payload", [](auto& e) { e[2].content = EvidenceContent{json(R"({"agent_id":"a","i":9})")}; },
       "entry 2 hash mismatch"},
      {"timestamp", [](auto& e) { e[1].timestamp.secs += 1; }, "entry 1 hash mismatch"},
      {"sequence", [](auto& e) { e[3].sequence = 7; }, "entry 3 sequence mismatch: expected 3, got 7"},
      {"id", [](auto& e) { e[0].entry_id = *new_record_id(); }, "entry 0 hash mismatch"},
      {"previous", [](auto& e) { e[2].prev_entry_hash->at(5) ^= 1; }, "entry 2 prev_entry_hash mismatch"},
      {"dropped", [](auto& e) { e.erase(e.begin() + 1); }, "entry 1 prev_entry_hash mismatch"},
      {"swapped", [](auto& e) { std::swap(e[1], e[2]); }, "entry 1 prev_entry_hash mismatch"},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so the untouched entries can still verify as 4 after the loop.
    auto copy = entries;
    c.edit(copy);
    auto r = verify_ledger_entries(copy, std::nullopt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), "chain integrity violation: " + c.message) << c.name;
  }
  EXPECT_EQ(*verify_ledger_entries(entries, std::nullopt), std::optional<std::uint64_t>(4));

  auto at = entries[2].timestamp;
  // Both bounds are inclusive: a range of a single instant finds the one entry stamped with it.
  auto between = run(ledger.entries_between(at, at));
  ASSERT_EQ(between->size(), 1u);
  EXPECT_EQ((*between)[0].entry_id, entries[2].entry_id);
}

TEST(AuditLedgerTest, FailedHashLeavesLedgerWhole) {
  // The ledger is filled to its limit of 2, so an append that evicted before hashing would lose an
  // entry here.
  InMemoryLedger ledger(2, SteppingClock{}.clock());
  ASSERT_TRUE(run(ledger.append(EvidenceContent{json("1")})));
  ASSERT_TRUE(run(ledger.append(EvidenceContent{json("2")})));
  // The deepest payload that parses no longer fits once wrapped in the hash metadata.
  std::optional<core::JsonText> deep;
  // Finds the parser's nesting limit by trying one depth after another, so the test does not
  // repeat that number.
  for (int depth = 1; depth < 1000; ++depth) {
    auto v = core::JsonText::parse(std::string(depth, '[') + std::string(depth, ']'));
    if (!v) break;
    deep = std::move(*v);
  }
  ASSERT_TRUE(deep);
  auto failed = run(ledger.append(EvidenceContent{*deep}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, QorvError::Kind::Serialization);
  auto entries = all_entries(ledger);
  ASSERT_EQ(entries.size(), 2u);
  // Sequence 0 is still in front, so the failed append evicted nothing.
  EXPECT_EQ(entries.front().sequence, 0u);
  ASSERT_TRUE(run(ledger.append(EvidenceContent{json("3")})));
  entries = all_entries(ledger);
  // The next good append gets sequence 2: the failed one used up no number and left no gap in the
  // chain.
  EXPECT_EQ(entries.back().sequence, 2u);
  EXPECT_EQ(*run(ledger.verify_integrity()), std::optional<std::uint64_t>(2));
}

// Trackers recording on several threads, each waiting on one shared pool (the way the
// Python classes reach them), append every record to their ledger once, in one unbroken
// chain. The store hands the record to the ledger as a named value: a temporary inside
// that co_await is destroyed twice by GCC 12 and corrupts the heap.
TEST(AuditLedgerTest, TrackersOnManyThreadsKeepOneChain) {
  // Two pool threads serve eight blocked callers, so the recordings compete for the pool as well
  // as for the ledger.
  core::async::ThreadPoolHost pool("ledger-test", 2);
  auto ledger = std::make_shared<InMemoryLedger>(10'000);
  auto store = std::make_shared<LedgerEvidenceStore>(ledger);
  auto tracker = std::move(*ActionTracker::create("agent-with-a-long-identifier", testing::seeded(3), store));
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // and outlives them through the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        core::JsonText details = json(R"({"tool":"a-tool-with-a-long-name","thread":)" + std::to_string(t) + "}");
        auto recorded = core::async::block_on(
            pool, tracker->record_action(TrackedActionType::ToolCall, std::move(details), ActionOutcome::success(),
                                         ResourceConsumption{10, 1, 5, std::nullopt}));
        // The outer result belongs to block_on, the inner one to the recording; either failure
        // counts.
        if (!recorded || !*recorded) ++failures;
        // Runs at i = 0, 25, 50 and 75, so 32 verifications fall between the appends and must each
        // see a whole chain.
        if (i % 25 == 0) {
          auto verified = core::async::block_on(pool, ledger->verify_integrity());
          if (!verified || !*verified) ++failures;
        }
      }
    });
  }
  // The failure count and the entries are final only once every thread has been joined.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  auto verified = core::async::block_on(pool, ledger->verify_integrity());
  ASSERT_TRUE(verified && *verified);
  EXPECT_EQ(**verified, std::optional<std::uint64_t>(kThreads * kPerThread));
  const auto entries = all_entries(*ledger);
  ASSERT_EQ(entries.size(), std::size_t{kThreads * kPerThread});
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // 800 entries stay below the limit of 10'000, so nothing is evicted and each sequence equals
    // its position; a gap or duplicate would show here.
    EXPECT_EQ(entries[i].sequence, i);
    const auto* evidence = std::get_if<EvidenceContent>(&entries[i].content);
    ASSERT_NE(evidence, nullptr);
    EXPECT_NE(evidence->value.text().find("\"agent_id\":\"agent-with-a-long-identifier\""), std::string_view::npos);
  }
  EXPECT_EQ(*run(tracker->record_count()), std::size_t{kThreads * kPerThread});
  (void)pool.shutdown();
}

// A delegation does not raise the block count, and the second store stays at 0, so instances share
// no state.
TEST(MemoryTrustStoreTest, CountsItsOwnBlocks) {
  MemoryTrustStore a;
  MemoryTrustStore b;
  EXPECT_EQ(*run(a.block_count()), 0u);
  ASSERT_TRUE(run(a.add_block(TrustBlock{})));
  ASSERT_TRUE(run(a.add_delegation(DelegationRecord{})));
  EXPECT_EQ(*run(a.block_count()), 1u);
  EXPECT_EQ(*run(a.delegation_count()), 1u);
  EXPECT_EQ(*run(b.block_count()), 0u);
}

}  // namespace
}  // namespace rudivir::qorv

namespace rudivir::qorv {
namespace {

namespace fs = std::filesystem;

TEST(FilesystemStoreTest, PrivateLayoutAndBlockCount) {
  // The process id keeps concurrent runs apart; the removal clears what an earlier run with the
  // same id may have left.
  const fs::path root = fs::temp_directory_path() / ("qorv-fs-store-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto store = FilesystemStore::create(root / "store", "correct horse");
  ASSERT_TRUE(store);
  // The empty name checks the store directory itself. The mask drops the file type bits, leaving
  // the permissions to compare.
  for (const char* sub : {"", "chain", "delegations", "keys"}) {
    struct stat st {};
    ASSERT_EQ(::stat((root / "store" / sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  EXPECT_EQ(*run((*store)->block_count()), 0u);

  const fs::path chain = root / "store" / "chain";
  for (const char* name : {"a.json", "a.b.json", "A.JSON", "a.json.bak", ".json", "json"}) {
    std::FILE* f = std::fopen((chain / name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  fs::create_directory(chain / "d.json");
  // Of the six files and one directory made above, three count as blocks. The names vary the case,
  // add a second dot or a suffix, and reduce the name to the extension.
  EXPECT_EQ(*run((*store)->block_count()), 3u);

  // A chain directory that has disappeared counts as 0 blocks, not as an error.
  fs::remove_all(chain);
  EXPECT_EQ(*run((*store)->block_count()), 0u);

  // A regular file stands where a parent directory is needed, so creating the store below it has
  // to fail.
  std::FILE* f = std::fopen((root / "file").c_str(), "w");
  std::fclose(f);
  auto refused = FilesystemStore::create(root / "file" / "store", "pw");
  ASSERT_FALSE(refused);
  // rfind from position 0 compares only the start: the wording and the full path are fixed, while
  // the system's own error text behind them is left open.
  EXPECT_EQ(refused.error().to_string().rfind("store error: failed to create dir " + (root / "file" / "store").string() + ": ", 0), 0u);
  fs::remove_all(root);
}

}  // namespace
}  // namespace rudivir::qorv

/*
 * Exercises a queue of actions that wait for a human decision. A hold is added as pending and
 * leaves that table either through decide, as approved or rejected, or through a sweep once its
 * deadline has passed. The sweep runs as part of pending_holds, so the tests call that first and
 * read expired_holds afterwards. Each expiry is stamped with a time, signed and reported to an
 * audit sink. Two separate clocks take part: one decides what is overdue, the other supplies the
 * attested time. The queue's operations are coroutines, which the tests drive to their end with
 * run or block_on.
 */
#include "qorv/hold_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "run_async.h"
#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "core/log.h"
#include "qorv/canonical.h"
#include "test_keys.h"

namespace rudivir::qorv {
namespace {

using testing::run;

constexpr std::int64_t kBase = 1'735'787'045;  // 2025-01-02T03:04:05Z

// Shares the time through a pointer, so a test can move a clock that the queue already holds. It
// starts at kBase.
struct SettableClock {
  std::shared_ptr<core::Timestamp> now = std::make_shared<core::Timestamp>(core::Timestamp{kBase, 0});
  Clock clock() const {
    return [n = now] { return *n; };
  }
};

// The same number gives the same id, agent and reason each time, so a test can rebuild a hold to
// name its id or to recompute what was signed.
PendingHold hold(std::uint8_t n, std::optional<core::Timestamp> deadline) {
  PendingHold h;
  h.agent_id = "agent-" + std::to_string(n);
  h.reason = "needs review";
  // A UUID in text form has 36 characters plus the terminator, which fits into 40.
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012x", static_cast<unsigned>(n));
  h.hold_id = *core::Uuid::parse(id);
  // Lies 100 seconds back, so that deadlines a few seconds before kBase still come after the
  // creation.
  h.created_at = core::Timestamp{kBase - 100, 0};
  h.deadline = deadline;
  h.capability = ActionType::TrustManagement;
  h.disposition = ExpiryDisposition::EscalateToSenior;
  return h;
}

// Keeps the events it receives. With fail set, it returns a store error and records nothing.
struct RecordingSink : AuditSink {
  std::vector<AuditEvent> events;
  bool fail = false;
  // The event comes by value, so the coroutine frame owns it however long the call is suspended.
  boost::asio::awaitable<std::expected<void, QorvError>> append(AuditEvent event) override {
    if (fail) co_return std::unexpected(QorvError::store_error("sink down"));
    events.push_back(std::move(event));
    co_return std::expected<void, QorvError>{};
  }
};

TEST(HoldRecordsTest, StatementAndSummaryForms) {
  auto h = hold(1, core::Timestamp{kBase, 120'000'000});
  // A missing submitter is written as null, not left out.
  EXPECT_EQ(hold_review_summary(h).text(),
            R"({"agent_id":"agent-1","capability":"trust_management","reason":"needs review","submitted_by":null})");
  h.submitted_by = "ops-lead";
  EXPECT_NE(hold_review_summary(h).text().find(R"("submitted_by":"ops-lead")"), std::string::npos);

  struct Case {
    core::Timestamp t;
    std::string text;
  };
  // The fraction takes as many digits as it needs in groups: none for 0, three for 120 ms, nine
  // for a single nanosecond.
  const Case times[] = {{{kBase, 0}, "2025-01-02T03:04:05+00:00"},
                        {{kBase, 120'000'000}, "2025-01-02T03:04:05.120+00:00"},
                        {{kBase, 1}, "2025-01-02T03:04:05.000000001+00:00"}};
  for (const auto& c : times) EXPECT_EQ(hold_time_text(c.t), c.text);

  // The final false goes into the statement as attested_at_verified.
  auto statement = hold_expiry_statement(h, h.disposition, *h.deadline, core::Timestamp{kBase, 1}, false);
  auto canonical = *canonicalize(statement);
  // Expiry signatures are made over these exact bytes, with the keys in sorted order. Changing a
  // name, a time format or the order would make signatures already issued fail to verify.
  EXPECT_EQ(canonical,
            R"({"action":"expire_hold","agent_id":"agent-1","attested_at":"2025-01-02T03:04:05.000000001+00:00",)"
            R"("attested_at_verified":false,"capability":"trust_management","deadline":"2025-01-02T03:04:05.120+00:00",)"
            R"("disposition":"escalate_to_senior","hold_id":"00000000-0000-4000-8000-000000000001",)"
            R"("reviewed":{"agent_id":"agent-1","capability":"trust_management","reason":"needs review",)"
            R"("submitted_by":"ops-lead"}})");
}

// Holds the clocks, the sink and the signing key that a test needs to steer a queue and to check
// its records. The key that signs expiries and the one behind the trust clock come from different
// seeds.
struct QueueFixture {
  SettableClock sweep;
  // Set 5 ns ahead of the sweep clock in the constructor, so attested_at tells its source: 5 ns
  // means a minted token, 0 the sweep clock.
  SettableClock tokens;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<const KeyPair> key = std::make_shared<KeyPair>(testing::seeded(6));
  std::unique_ptr<HoldQueue> queue;

  // With verifier_only the trust clock gets just a public key and cannot mint, which forces the
  // sweep onto its fallback time.
  explicit QueueFixture(bool verifier_only = false) {
    auto clock = std::make_shared<TrustClock>(
        verifier_only ? TrustClock::verifier(testing::seeded(7).public_key, std::chrono::seconds(60), tokens.clock())
                      : TrustClock::signer(testing::seeded(7), std::chrono::seconds(60), tokens.clock()));
    *tokens.now = core::Timestamp{kBase, 5};
    queue = std::make_unique<HoldQueue>(ExpiryAttestation{sweep.clock(), key, clock}, sink);
  }
};

TEST(HoldQueueTest, SweepExpiresAtDeadlineAndSigns) {
  QueueFixture f;
  // A hold expires when its deadline is at or before now. So 1 and 2 go, while 3, one nanosecond
  // later, and 4, without a deadline, stay.
  ASSERT_TRUE(run(f.queue->add(hold(1, core::Timestamp{kBase, 0}))));   // deadline == now
  ASSERT_TRUE(run(f.queue->add(hold(2, core::Timestamp{kBase - 5, 0}))));
  ASSERT_TRUE(run(f.queue->add(hold(3, core::Timestamp{kBase, 1}))));   // a nanosecond later
  ASSERT_TRUE(run(f.queue->add(hold(4, std::nullopt))));
  // Has to exist before the sweep below, since the warnings are logged while it runs.
  core::ScopedLogCapture capture(core::LogLevel::Warn);
  auto pending = *run(f.queue->pending_holds());
  std::vector<std::string> left;
  for (const auto& h : pending) left.push_back(h.agent_id);
  // Sorted so that the comparison does not depend on the order in which the queue lists its holds.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"agent-3", "agent-4"}));
  EXPECT_EQ(*run(f.queue->pending_count()), 2u);

  auto expired = *run(f.queue->expired_holds());
  ASSERT_EQ(expired.size(), 2u);
  ASSERT_EQ(f.sink->events.size(), 2u);
  for (const auto& e : expired) {
    EXPECT_TRUE(e.attested_at_verified);
    EXPECT_EQ(e.attested_at, (core::Timestamp{kBase, 5}));
    // The signed statement also covers the agent, reason and capability as submitted, so the hold
    // is rebuilt from its number. The signature verifies only if the sweep signed the same
    // canonical bytes.
    PendingHold original = hold(e.agent_id == "agent-1" ? 1 : 2, e.deadline);
    auto bytes = *canonicalize(hold_expiry_statement(original, e.disposition, e.deadline, e.attested_at, true));
    EXPECT_TRUE(verify_signature(e.expiry_signature, f.key->public_key, bytes));
  }
  // Either hold may come first; the fields checked here are the same for both.
  const auto& event = f.sink->events[0];
  EXPECT_EQ(event.action, "hold_auto_expired");
  EXPECT_EQ(event.resource, "trust_management");
  EXPECT_EQ(event.outcome, AuditEventOutcome::Blocked);
  EXPECT_EQ(event.event_id.substr(0, 12), "hold-expiry:");
  // Metadata values are JSON texts, which is why the string below carries its own quotes and the
  // boolean does not.
  EXPECT_EQ(event.metadata.at("attested_at_verified").text(), "true");
  EXPECT_EQ(event.metadata.at("disposition").text(), "\"escalate_to_senior\"");
  int disposed = 0;
  for (const auto& ev : capture.events()) {
    if (ev.event == "hold auto-expired past deadline (fail-safe disposition applied)") ++disposed;
  }
  EXPECT_EQ(disposed, 2);
}

TEST(HoldQueueTest, DegradedEvidenceStillDisposes) {
  QueueFixture f(/*verifier_only=*/true);
  // Now both kinds of evidence fail, the token and the audit event. The overdue hold must leave
  // the pending table nevertheless.
  f.sink->fail = true;
  ASSERT_TRUE(run(f.queue->add(hold(1, core::Timestamp{kBase - 1, 0}))));
  core::ScopedLogCapture capture(core::LogLevel::Warn);
  EXPECT_TRUE(run(f.queue->pending_holds())->empty());
  auto expired = *run(f.queue->expired_holds());
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_FALSE(expired[0].attested_at_verified);
  // The time comes from the sweep clock and is marked as unverified; a minted one would show 5 ns.
  EXPECT_EQ(expired[0].attested_at, (core::Timestamp{kBase, 0}));
  std::vector<std::string> messages;
  std::string mint_error;
  for (const auto& ev : capture.events()) {
    messages.push_back(ev.event);
    for (const auto& field : ev.fields) {
      // The message has just been pushed, so a size of 1 limits this to the first warning and
      // ignores error fields of later ones.
      if (field.key == "error" && messages.size() == 1) mint_error = std::get<std::string>(field.value);
    }
  }
  // The mint failure is logged before the audit failure; the text of the third warning is not
  // compared.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].substr(0, 36), "attested clock could not mint during");
  EXPECT_EQ(mint_error, "trust-clock token unverifiable: verifier-only clock cannot mint a token");
  EXPECT_EQ(messages[1], "failed to append auto-expiry audit event; hold remains disposed");
}

TEST(HoldQueueTest, WithoutAttestationNothingExpires) {
  HoldQueue queue;
  // A second queue that must stay empty, which shows that the tables belong to the instance and
  // are not shared.
  HoldQueue other;
  EXPECT_EQ(*run(queue.pending_count()), 0u);
  EXPECT_TRUE(run(queue.pending_holds())->empty());
  // The deadline is long past, but a queue built without attestation does not sweep.
  ASSERT_TRUE(run(queue.add(hold(1, core::Timestamp{0, 0}))));
  EXPECT_EQ(run(queue.pending_holds())->size(), 1u);
  EXPECT_TRUE(run(queue.expired_holds())->empty());
  EXPECT_EQ(*run(other.pending_count()), 0u);
}

TEST(HoldQueueTest, ExpiredMapKeepsItsBound) {
  core::ScopedLogCapture quiet(core::LogLevel::Warn);
  QueueFixture f;
  // Runs one round more than the bound, so exactly the last sweep has to evict.
  for (std::uint32_t round = 0; round <= kExpiredHoldBound; ++round) {
    PendingHold h = hold(1, core::Timestamp{kBase - 1, 0});
    // A fresh id each round; with the fixed one, the entries would replace each other and the
    // table would not fill.
    h.hold_id = *new_record_id();
    *f.tokens.now = core::Timestamp{kBase, round};  // the first round is attested earliest
    ASSERT_TRUE(run(f.queue->add(h)));
    if (round == kExpiredHoldBound) {
      core::ScopedLogCapture capture(core::LogLevel::Warn);
      ASSERT_TRUE(run(f.queue->pending_holds()));
      bool evicted = false;
      for (const auto& ev : capture.events()) {
        evicted |= ev.event == "expired hold queue exceeded retention limit, evicted oldest entry";
      }
      EXPECT_TRUE(evicted);
    } else {
      ASSERT_TRUE(run(f.queue->pending_holds()));
    }
  }
  auto expired = *run(f.queue->expired_holds());
  ASSERT_EQ(expired.size(), kExpiredHoldBound);
  // The entry attested in round 0 is the one that must be gone.
  for (const auto& e : expired) EXPECT_NE(e.attested_at, (core::Timestamp{kBase, 0}));
}

TEST(HoldQueueTest, DecisionsMoveHoldsToTheirOwnTables) {
  HoldQueue queue;
  ASSERT_TRUE(run(queue.add(hold(1, std::nullopt))));
  ASSERT_TRUE(run(queue.add(hold(2, std::nullopt))));
  // A decision names the hold by id, so rebuilding it from its number is enough to find it.
  auto approved = run(queue.decide(hold(1, std::nullopt).hold_id, HoldDecision::Approve, "alice",
                                   core::Timestamp{kBase, 0}));
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->hold.agent_id, "agent-1");
  ASSERT_TRUE(run(queue.decide(hold(2, std::nullopt).hold_id, HoldDecision::Reject, "bob", core::Timestamp{kBase, 1})));
  EXPECT_EQ(*run(queue.pending_count()), 0u);
  auto yes = *run(queue.approved_holds());
  auto no = *run(queue.rejected_holds());
  ASSERT_EQ(yes.size(), 1u);
  ASSERT_EQ(no.size(), 1u);
  EXPECT_EQ(yes[0].decided_by, "alice");
  EXPECT_EQ(no[0].hold.agent_id, "agent-2");
  // A hold decided once is gone from the pending table: deciding again changes nothing.
  auto again = run(queue.decide(hold(1, std::nullopt).hold_id, HoldDecision::Reject, "eve", core::Timestamp{kBase, 2}));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().to_string().find("no pending hold 00000000-0000-4000-8000-000000000001"), std::string::npos);
  // Still the one rejection by "bob": the failed second decision left no entry.
  EXPECT_EQ(run(queue.rejected_holds())->size(), 1u);
}

TEST(HoldQueueTest, EveryTableKeepsItsBound) {
  core::ScopedLogCapture quiet(core::LogLevel::Warn);
  HoldQueue queue;
  std::vector<core::Uuid> ids;
  for (std::size_t i = 0; i < kHoldTableBound; ++i) {
    PendingHold h = hold(1, std::nullopt);
    h.hold_id = *new_record_id();
    ids.push_back(h.hold_id);
    ASSERT_TRUE(run(queue.add(h)));
  }
  // The pending table refuses a new hold instead of dropping one that waits for a human,
  // but still accepts a replacement of a queued one.
  PendingHold extra = hold(2, std::nullopt);
  // The table is full and this id is new, so the add is refused.
  EXPECT_FALSE(run(queue.add(extra)));
  PendingHold replacement = hold(3, std::nullopt);
  // Reusing a queued id replaces that hold, and the count stays at the bound.
  replacement.hold_id = ids[0];
  EXPECT_TRUE(run(queue.add(replacement)));
  EXPECT_EQ(*run(queue.pending_count()), kHoldTableBound);

  for (std::size_t i = 0; i < kHoldTableBound; ++i) {
    // Each decision is a nanosecond later than the one before, which makes ids[0] the oldest.
    ASSERT_TRUE(run(queue.decide(ids[i], HoldDecision::Approve, "alice",
                                 core::Timestamp{kBase, static_cast<std::uint32_t>(i)})));
  }
  PendingHold late = hold(4, std::nullopt);
  // The decisions have emptied the pending table, so a new hold fits again.
  ASSERT_TRUE(run(queue.add(late)));
  core::ScopedLogCapture capture(core::LogLevel::Warn);
  // One approval above the bound, which has to push out the oldest.
  ASSERT_TRUE(run(queue.decide(late.hold_id, HoldDecision::Approve, "alice", core::Timestamp{kBase + 5, 0})));
  bool evicted = false;
  for (const auto& ev : capture.events()) {
    evicted |= ev.event == "approved hold queue exceeded retention limit, evicted oldest entry";
  }
  EXPECT_TRUE(evicted);
  auto approved = *run(queue.approved_holds());
  ASSERT_EQ(approved.size(), kHoldTableBound);
  for (const auto& d : approved) EXPECT_NE(d.hold.hold_id, ids[0]);  // the oldest decision went
  EXPECT_TRUE(run(queue.rejected_holds())->empty());
}

// Sweeps from eight threads, each waiting on one shared pool, expire every overdue hold
// exactly once and hand each its audit event (both passed by value into awaited calls).
TEST(HoldQueueTest, SweepsOnManyThreadsExpireEachHoldOnce) {
  // Several sweeps may append at the same moment, so the list needs a lock.
  struct LockedSink : AuditSink {
    std::mutex lock;
    std::vector<std::string> hold_ids;
    boost::asio::awaitable<std::expected<void, QorvError>> append(AuditEvent event) override {
      // There is no co_await below, so the lock is not held across a suspension and is released on
      // the thread that took it.
      std::lock_guard guard(lock);
      hold_ids.emplace_back(event.metadata.at("hold_id").text());
      co_return std::expected<void, QorvError>{};
    }
  };
  // Both clocks are set before the threads start and are only read after that. Moving them during
  // the run would be a data race, as the shared time has no lock.
  SettableClock sweep;
  SettableClock tokens;
  *tokens.now = core::Timestamp{kBase, 5};
  auto sink = std::make_shared<LockedSink>();
  auto clock = std::make_shared<TrustClock>(TrustClock::signer(testing::seeded(7), std::chrono::seconds(60),
                                                               tokens.clock()));
  HoldQueue queue(ExpiryAttestation{sweep.clock(), std::make_shared<KeyPair>(testing::seeded(6)), clock}, sink);
  // The threads that block on results are the test's own, not the pool's, so two pool threads are
  // enough to serve eight callers.
  core::async::ThreadPoolHost pool("hold-queue-test", 2);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 60;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        PendingHold h = hold(1, core::Timestamp{kBase - 1, 0});
        // Longer than the usual small-string buffer, so the text lies on the heap and a lifetime
        // mistake in the passing by value would touch it.
        h.agent_id = "agent-with-a-long-identifier-" + std::to_string(t) + "-" + std::to_string(i);
        h.reason = std::string(64, 'r');
        h.hold_id = *new_record_id();
        auto added = core::async::block_on(pool, queue.add(std::move(h)));
        // The outer result is that of block_on, the inner one that of the queue; both have to
        // succeed.
        if (!added || !*added) ++failures;
        // Every third add is followed by a sweep: 20 per thread, 160 in all, overlapping with the
        // adds of other threads.
        if (i % 3 == 0) {
          auto pending = core::async::block_on(pool, queue.pending_holds());
          if (!pending || !*pending) ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Picks up the holds added after the last sweep of the threads.
  auto left = core::async::block_on(pool, queue.pending_holds());
  ASSERT_TRUE(left && *left);
  EXPECT_TRUE((*left)->empty());
  EXPECT_EQ(failures.load(), 0);
  auto expired = core::async::block_on(pool, queue.expired_holds());
  ASSERT_TRUE(expired && *expired);
  // All 480 must still be there. If the counts are raised above kExpiredHoldBound, eviction makes
  // this fail.
  EXPECT_EQ((*expired)->size(), std::size_t{kThreads * kPerThread});
  // A total of 480 shows that no audit event was lost, and as many distinct ids show that none was
  // sent twice.
  std::set<std::string> distinct(sink->hold_ids.begin(), sink->hold_ids.end());
  EXPECT_EQ(sink->hold_ids.size(), std::size_t{kThreads * kPerThread});
  EXPECT_EQ(distinct.size(), sink->hold_ids.size());
  (void)pool.shutdown();
}

}  // namespace
}  // namespace rudivir::qorv

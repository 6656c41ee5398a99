/*
 * Tests two coroutine-based parts: a state machine that moves between trust levels, and a tracker
 * that signs, keeps and stores records of actions. Each awaitable is driven to its result by
 * `run`, so the tests read as plain sequential code. For the state machine, a move has to pass the
 * transition table and then the guards, and the level changes only if both agree. For the tracker,
 * an action becomes canonical JSON, is signed, is kept in memory with its usage added, and then
 * goes to the evidence store. A guard that logs its calls and a store held in memory make these
 * steps visible.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "run_async.h"
#include "core/log.h"
#include "qorv/action_tracker.h"
#include "qorv/canonical.h"
#include "qorv/posture_machine.h"
#include "test_keys.h"

namespace rudivir::qorv {
namespace {

using L = TrustPostureLevel;
using testing::run;

// Logs each call as "name:From>To:context" before deciding, so a refusal is visible in the log
// too. `calls` is not owned: the vector must outlive the guard, which is why the tests declare it
// before the machine.
struct LoggingGuard : PostureGuard {
  std::string name;
  bool allow = true;
  std::vector<std::string>* calls = nullptr;
  LoggingGuard(std::string n, bool a, std::vector<std::string>* c) : name(std::move(n)), allow(a), calls(c) {}
  boost::asio::awaitable<std::expected<void, QorvError>> check(L from, L to, std::string_view context) override {
    calls->push_back(name + ":" + std::string(enum_name(from)) + ">" + std::string(enum_name(to)) + ":" +
                     std::string(context));
    if (!allow) co_return std::unexpected(QorvError::capability_denied(name, "x", "y"));
    co_return std::expected<void, QorvError>{};
  }
};

TEST(PostureMachineTest, DefaultTableAllowsOneStep) {
  struct Case {
    L from, to;
    bool ok;
  };
  // Staying put and moving to a neighbouring level pass in either direction; skipping a level
  // fails both upwards and downwards.
  const Case cases[] = {
      {L::Untrusted, L::Restricted, true}, {L::Autonomous, L::Full, true},     {L::Full, L::Autonomous, true},
      {L::Restricted, L::Untrusted, true}, {L::Supervised, L::Supervised, true}, {L::Untrusted, L::Supervised, false},
      {L::Full, L::Supervised, false},     {L::Untrusted, L::Full, false},     {L::Supervised, L::Untrusted, false},
  };
  for (const auto& c : cases) {
    // A new machine for each case keeps an earlier move from changing the starting level.
    PostureStateMachine m(c.from);
    auto r = run(m.transition_to(c.to, "ctx"));
    EXPECT_EQ(r.has_value(), c.ok) << enum_name(c.from) << " -> " << enum_name(c.to);
    // A refused move must leave the level untouched.
    EXPECT_EQ(m.current(), c.ok ? c.to : c.from);
  }
}

TEST(PostureMachineTest, RefusalNamesBothLevels) {
  PostureStateMachine m(L::Untrusted);
  auto r = run(m.transition_to(L::Supervised, "ctx"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, QorvError::Kind::PostureTransitionDenied);
  // The two levels are also carried as separate fields, so callers need not parse the text.
  EXPECT_EQ(r.error().a, "Untrusted");
  EXPECT_EQ(r.error().b, "Supervised");
  EXPECT_EQ(r.error().to_string(),
            "posture transition denied from Untrusted to Supervised: transition from Untrusted to Supervised is not in "
            "the allowed transitions map");
}

TEST(PostureMachineTest, GuardsRunInOrderAndStopAtFirstFailure) {
  std::vector<std::string> calls;
  PostureStateMachine m(L::Untrusted);
  m.add_guard(std::make_shared<LoggingGuard>("first", false, &calls))
      .add_guard(std::make_shared<LoggingGuard>("second", true, &calls));
  auto r = run(m.transition_to(L::Restricted, "promote"));
  ASSERT_FALSE(r);
  // The guard's own error reaches the caller unchanged rather than wrapped as a posture error.
  EXPECT_EQ(r.error(), QorvError::capability_denied("first", "x", "y"));
  // Only the first guard appears, although the second would have agreed: the chain stops at the
  // first refusal.
  EXPECT_EQ(calls, std::vector<std::string>{"first:Untrusted>Restricted:promote"});
  EXPECT_EQ(m.current(), L::Untrusted);

  // No guard runs for a move to the level already held.
  EXPECT_TRUE(run(m.transition_to(L::Untrusted, "same")));
  EXPECT_EQ(calls.size(), 1u);
}

TEST(PostureMachineTest, AddedMoveIsAllowedWhenGuardsAgree) {
  std::vector<std::string> calls;
  PostureStateMachine m(L::Untrusted);
  // The default table refuses this jump, so its success comes from the added entry. The guard is
  // still asked.
  m.add_transition(L::Untrusted, L::Full).add_guard(std::make_shared<LoggingGuard>("g", true, &calls));
  EXPECT_TRUE(run(m.transition_to(L::Full, "jump")));
  EXPECT_EQ(m.current(), L::Full);
  EXPECT_EQ(calls, std::vector<std::string>{"g:Untrusted>Full:jump"});
}

TEST(PostureMachineTest, EmergencyRevokeSkipsTheTableButNotTheGuards) {
  PostureStateMachine m(L::Full);
  // Full to Untrusted skips three levels and is not in the table, yet revocation goes through.
  EXPECT_TRUE(run(m.emergency_revoke("breach")));
  EXPECT_EQ(m.current(), L::Untrusted);
  EXPECT_TRUE(run(m.emergency_revoke("again")));  // already there: nothing to refuse

  std::vector<std::string> calls;
  PostureStateMachine guarded(L::Supervised);
  guarded.add_guard(std::make_shared<LoggingGuard>("veto", false, &calls));
  // A vetoing guard blocks even an emergency revocation, and the level stays at Supervised.
  EXPECT_FALSE(run(guarded.emergency_revoke("breach")));
  EXPECT_EQ(guarded.current(), L::Supervised);
  EXPECT_EQ(calls, std::vector<std::string>{"veto:Supervised>Untrusted:breach"});
}

TEST(PostureMachineTest, ImmediateMovesOnlyWithoutGuards) {
  PostureStateMachine m(L::Restricted);
  // The result has two layers. The outer one is empty when guards exist and the move cannot be
  // decided at once; the inner one says whether the table allowed it. Here the outer layer is set
  // and the inner one holds the refusal.
  auto up = m.try_transition_now(L::Full);
  ASSERT_TRUE(up.has_value());
  EXPECT_FALSE(up->has_value());
  EXPECT_EQ(m.current(), L::Restricted);
  // One step up from Restricted, so it succeeds and gives the revocation below something to undo.
  EXPECT_TRUE(m.try_transition_now(L::Supervised)->has_value());
  EXPECT_TRUE(m.try_emergency_revoke_now());
  EXPECT_EQ(m.current(), L::Untrusted);

  std::vector<std::string> calls;
  m.add_guard(std::make_shared<LoggingGuard>("g", true, &calls));
  // The table allows this step, so the empty outer layer is due to the guard alone, even though
  // that guard would agree. Such callers have to use the awaitable form.
  EXPECT_FALSE(m.try_transition_now(L::Restricted).has_value());
  EXPECT_FALSE(m.try_emergency_revoke_now());
  EXPECT_EQ(m.current(), L::Untrusted);
}

// Keeps accepted records in order. With `fail` set it refuses before keeping anything, so `stored`
// shows only what was accepted.
struct CollectingStore : EvidenceStore {
  std::vector<core::JsonText> stored;
  bool fail = false;
  boost::asio::awaitable<std::expected<void, QorvError>> store_evidence(const core::JsonText& record) override {
    if (fail) co_return std::unexpected(QorvError::store_error("disk full"));
    stored.push_back(record);
    co_return std::expected<void, QorvError>{};
  }
};

// Builds the tracker with a fixed key, so tests can verify signatures against seeded(3). The
// result of create is dereferenced unchecked, so the arguments here must be valid ones.
std::unique_ptr<ActionTracker> tracker(std::shared_ptr<CollectingStore> store, Clock clock = system_clock()) {
  return std::move(*ActionTracker::create("agent-7", testing::seeded(3), std::move(store), std::move(clock)));
}

// Takes `length` characters after the first `"name":"` in the text, or an empty string if there is
// none. It does not parse or unescape, so it suits only string members of known length, such as a
// 36-character id or a 128-digit signature.
std::string member_text(const std::string& text, std::string_view name, std::size_t length) {
  std::string key = "\"";
  key += name;
  key += "\":\"";
  auto at = text.find(key);
  return at == std::string::npos ? std::string() : text.substr(at + key.size(), length);
}

// Precondition: the text is valid JSON, since the parse result is dereferenced unchecked.
core::JsonText json(std::string_view text) { return *core::JsonText::parse(text); }

TEST(ActionTrackerTest, RecordFormsAndSignature) {
  auto store = std::make_shared<CollectingStore>();
  // The nanosecond count ends in 123 ms, which appears below as the ".123" of
  // 2023-11-14T22:13:20.123.
  auto at = core::Timestamp::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(
      std::chrono::nanoseconds(1'700'000'000'123'000'000)));
  auto t = tracker(store, [at] { return at; });
  auto record = run(t->record_action(TrackedActionType::ToolCall, json(R"({"tool":"grep","n":[1,2]})"),
                                     ActionOutcome::failure("timeout"), ResourceConsumption{12, 1, 40, 7}));
  ASSERT_TRUE(record);
  ASSERT_EQ(store->stored.size(), 1u);
  EXPECT_EQ(store->stored[0], *record);

  const std::string text(record->text());
  const std::string id = member_text(text, "record_id", 36);
  ASSERT_EQ(id.size(), 36u);
  // In the hyphenated form, character 14 is the version digit and character 19 holds the variant,
  // so these two checks pin a random (version 4) UUID.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  const std::string sig = member_text(text, "signature", 128);
  // Members come out sorted by name at each level: "n" precedes "tool" here although the input had
  // them the other way round.
  const std::string expected_prefix = R"({"action_details":{"n":[1,2],"tool":"grep"},"action_type":"ToolCall",)"
                                      R"("agent_id":"agent-7","outcome":{"Failure":"timeout"},)"
                                      R"("parent_record_id":null,"record_id":")";
  EXPECT_EQ(record->text().substr(0, expected_prefix.size()), expected_prefix);
  std::string tail = R"(","resource_consumed":{"api_calls_made":1,"duration_ms":40,"estimated_cost_microdollars":7,)"
                     R"("tokens_used":12},"signature":")";
  tail += sig;
  tail += R"(","timestamp":"2023-11-14T22:13:20.123Z"})";
  // The prefix ends at the opening quote of the record id, so skipping 36 more characters lands on
  // its closing quote, where `tail` starts.
  EXPECT_EQ(record->text().substr(expected_prefix.size() + 36), tail);

  // The signature covers the canonical payload with the "+00:00" timestamp and no domain tag.
  std::string payload = R"({"action_details":{"n":[1,2],"tool":"grep"},"action_type":"ToolCall","agent_id":"agent-7",)"
                        R"("outcome":{"Failure":"timeout"},"parent_record_id":null,"record_id":")";
  payload += id;
  payload += R"(","resource_consumed":{"api_calls_made":1,"duration_ms":40,"estimated_cost_microdollars":7,)"
             R"("tokens_used":12},"timestamp":"2023-11-14T22:13:20.123+00:00"})";
  Signature64 signature{};
  // Two hex digits make one byte: digits 0 and 1 give byte 0, digits 126 and 127 give byte 63.
  for (std::size_t i = 0; i < 64; ++i) signature[i] = static_cast<std::uint8_t>(std::stoi(sig.substr(2 * i, 2), nullptr, 16));
  EXPECT_TRUE(verify_signature(signature, testing::seeded(3).public_key, payload));
  // The stored text has the signature added and the timestamp ending in "Z", so it is not the text
  // that was signed. A verifier has to rebuild the payload first.
  EXPECT_FALSE(verify_signature(signature, testing::seeded(3).public_key, record->text()));

  auto success = run(t->record_action(TrackedActionType::LlmCall, json("null"), ActionOutcome::success(), {}));
  ASSERT_TRUE(success);
  // Success is a bare string, whereas a failure is an object holding its reason. An unset cost is
  // written as null, not left out.
  EXPECT_NE(success->text().find(R"("outcome":"Success")"), std::string::npos);
  EXPECT_NE(success->text().find(R"("estimated_cost_microdollars":null)"), std::string::npos);

  // The stamped form records the same way and gives back the kept record's id and time.
  auto stamp = run(t->record_action_stamped(TrackedActionType::LlmCall, json("{}"), ActionOutcome::success(), {}));
  ASSERT_TRUE(stamp);
  ASSERT_EQ(store->stored.size(), 3u);
  EXPECT_EQ(member_text(std::string(store->stored[2].text()), "record_id", 36), stamp->record_id.hyphenated());
  EXPECT_EQ(stamp->timestamp, at);
}

// Records are taken as normalised JSON without a second pass, so the writer must give
// exactly what normalising would: checked over details, outcomes and texts that need
// escapes, with the signature verified over the canonical payload.
TEST(ActionTrackerTest, RecordsAreWrittenNormalised) {
  auto store = std::make_shared<CollectingStore>();
  auto t = tracker(store);
  const core::Uuid parent = *core::Uuid::parse("6f1c2d3e-4a5b-4c6d-8e7f-8091a2b3c4d5");
  // Chosen to stress the writer: unsorted keys, control characters, a combining accent, a
  // surrogate pair, the largest unsigned and smallest signed 64-bit integers, negative zero and an
  // empty failure reason.
  const std::vector<std::pair<std::string, ActionOutcome>> cases = {
      {R"({"z":1,"a":{"y":[true,null,-3],"b":"x"}})", ActionOutcome::success()},
      {R"({"q":"quote \" back \\ nl \n tab \t ctl \u0001 e\u0301 \ud83d\ude00"})",
       ActionOutcome::failure("bad \"thing\"\n\u00e9")},
      {R"({"f":1.5,"g":1e300,"h":-0.0,"i":18446744073709551615,"j":-9223372036854775808})",
       ActionOutcome::partial("half \u2028 done")},
      {"[]", ActionOutcome::failure("")},
      {R"("text")", ActionOutcome::success()},
  };
  for (const auto& [details, outcome] : cases) {
    auto record = run(t->record_action(TrackedActionType::DataAccess, json(details), outcome,
                                       ResourceConsumption{1, 2, 3, std::nullopt}, parent));
    ASSERT_TRUE(record) << details;
    // Parsing and writing the record again must not change a single byte.
    EXPECT_EQ(json(record->text()).text(), record->text()) << details;
  }
  ASSERT_EQ(store->stored.size(), cases.size());

  // The deepest details that parse no longer fit inside a record: refused before signing,
  // with nothing kept or stored.
  std::optional<core::JsonText> deep;
  // Finds the parser's nesting limit by trial instead of hard-coding it: the loop stops at the
  // first depth that is refused, and `deep` keeps the last one accepted. Placed inside a record,
  // that value sits one level deeper and crosses the limit.
  for (int depth = 1; depth < 1000; ++depth) {
    auto v = core::JsonText::parse(std::string(depth, '[') + std::string(depth, ']'));
    if (!v) break;
    deep = std::move(*v);
  }
  ASSERT_TRUE(deep);
  auto refused = run(t->record_action(TrackedActionType::DataAccess, *deep, ActionOutcome::success(), {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, QorvError::Kind::Serialization);
  EXPECT_EQ(store->stored.size(), cases.size());
  EXPECT_EQ(*run(t->record_count()), cases.size());
}

TEST(ActionTrackerTest, UsageTotalsByKindAndDuration) {
  auto t = tracker(std::make_shared<CollectingStore>());
  struct Case {
    TrackedActionType type;
    std::uint64_t tokens, ms;
  };
  const Case cases[] = {
      {TrackedActionType::DataAccess, 500, 0},   {TrackedActionType::LlmCall, 10, 999},
      {TrackedActionType::ToolCall, 0, 2000},    {TrackedActionType::LlmCall, 0, 1001},
      {TrackedActionType::PolicyDecision, 1, 1}, {TrackedActionType::SubAgentSpawn, 0, 1000},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run(t->record_action(c.type, json("{}"), ActionOutcome::success(),
                                     ResourceConsumption{c.tokens, 2, c.ms, std::nullopt})));
  }
  // Tokens add up to 500 + 10 + 1 = 511 and API calls to 6 × 2 = 12; there is one tool call and
  // two LLM calls, and the other kinds add to neither count. Seconds are rounded up per record:
  // rounding the 5,001 ms total once would give 6, not 7.
  auto usage = run(t->usage());
  ASSERT_TRUE(usage);
  // 0 ms adds nothing, 999 and 1 one second each, 1,000 one, 1,001 two, 2,000 two.
  EXPECT_EQ(*usage, (UsageTotals{511, 12, 1, 2, 7}));
  EXPECT_EQ(*run(t->record_count()), 6u);
}

TEST(ActionTrackerTest, LimitsFailOnlyAboveAndInOrder) {
  auto t = tracker(std::make_shared<CollectingStore>());
  const ResourceLimits limits{3, 10, 100, 100};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(run(t->record_action(TrackedActionType::LlmCall, json("{}"), ActionOutcome::success(),
                                     ResourceConsumption{50, 0, 0, std::nullopt})));
  }
  // 3 calls at limit 3 pass; tokens (150) are already over but named after llm_calls.
  auto tokens_over = run(t->check_resource_limits(limits));
  ASSERT_FALSE(tokens_over);
  EXPECT_EQ(tokens_over.error(), QorvError::resource_limit_exceeded("total_tokens", 100, 150));
  // Usage equal to a limit passes: 3 calls, 150 tokens, and zero usage against a limit of 0.
  EXPECT_TRUE(run(t->check_resource_limits(ResourceLimits{3, 0, 150, 0})));
  // Adds a fourth call with no tokens. Both limits are now exceeded, and the error names llm_calls
  // because it is checked first.
  ASSERT_TRUE(run(t->record_action(TrackedActionType::LlmCall, json("{}"), ActionOutcome::success(), {})));
  auto calls_over = run(t->check_resource_limits(limits));
  ASSERT_FALSE(calls_over);
  EXPECT_EQ(calls_over.error(), QorvError::resource_limit_exceeded("llm_calls", 3, 4));
}

TEST(ActionTrackerTest, FailingStoreKeepsRecordAndCountsUsage) {
  auto store = std::make_shared<CollectingStore>();
  store->fail = true;
  auto t = tracker(store);
  auto r = run(t->record_action(TrackedActionType::ToolCall, json("{}"), ActionOutcome::partial("half"),
                                ResourceConsumption{5, 1, 1, std::nullopt}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QorvError::store_error("disk full"));
  // The record is kept and its usage counted even though storing failed, so an error from
  // record_action does not mean that the action went unrecorded.
  EXPECT_EQ(*run(t->record_count()), 1u);
  EXPECT_EQ(*run(t->usage()), (UsageTotals{5, 1, 1, 0, 1}));
}

TEST(ActionTrackerTest, RetentionEvictsOldestWithOneWarning) {
  auto t = tracker(std::make_shared<CollectingStore>());
  auto first = run(t->record_action(TrackedActionType::DataAccess, json("0"), ActionOutcome::success(), {}));
  ASSERT_TRUE(first);
  // Together with the first record this makes 10,000, numbered 0 to 9,999 in their details, which
  // exactly fills the retention limit.
  for (int i = 1; i < 10'000; ++i) {
    ASSERT_TRUE(run(t->record_action(TrackedActionType::DataAccess, json(std::to_string(i)), ActionOutcome::success(), {})));
  }
  // Capturing starts only after the tracker is full, so the single warning counted below belongs
  // to the record that overflows it.
  core::ScopedLogCapture capture(core::LogLevel::Warn);
  ASSERT_TRUE(run(t->record_action(TrackedActionType::DataAccess, json("10000"), ActionOutcome::success(), {})));
  auto records = run(t->records());
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 10'000u);
  EXPECT_NE(records->front(), *first);
  // Record 0 is gone and record 1 is now the oldest. The 21 characters include the comma after the
  // 1, so details such as 10 would not match.
  EXPECT_EQ(records->front().text().substr(0, 21), R"({"action_details":1,")");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "QORV tracker records exceeded retention limit, evicted oldest record");
}

TEST(ActionTrackerTest, EmptyAgentIdRefused) {
  // An empty id is refused when the tracker is created, before any record can carry it.
  auto r = ActionTracker::create("", testing::seeded(1), std::make_shared<CollectingStore>());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, QorvError::Kind::InvalidConfiguration);
}

}  // namespace
}  // namespace rudivir::qorv

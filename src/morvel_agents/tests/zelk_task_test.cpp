/*
 * Drives governed tasks for role D1-R1 through the gate, a scripted delegate and the booking of
 * the cost, first as one coroutine (run_zelk_task) and then cut in two (ZelkTaskRun's begin and
 * finish). The tests build their engines from the same YAML organisation and vary the budget, the
 * agent limit or auto-hold. Results are read back from the engine's shared state: the budget share
 * left, the pending holds, the cached envelopes and the counter of active tasks, which each test
 * expects to be back at zero.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/async/block_on.h"
#include "morvel_agents/zelk_task.h"
#include "zelk/org_document.h"

namespace rudivir::morvel_agents {
namespace {

namespace asio = boost::asio;

// One department headed by D1-R1, whose envelope allows t1 and t2, wants approval for t2
// and denies t3.
constexpr std::string_view kOrg =
    "org:\n"
    "  org_id: o1\n"
    "  name: One\n"
    "  departments:\n"
    "    - {id: d1, name: Dept, head_role_id: r1, roles: [{id: r1, name: Head}]}\n"
    "envelopes:\n"
    "  - role_address: D1-R1\n"
    "    set_by: D1-R1\n"
    "    envelope:\n"
    "      envelope_id: 6f9619ff-8b86-4011-b42d-00cf4fc964ff\n"
    "      version: 1\n"
    "      issued_at: 2026-01-01T00:00:00Z\n"
    "      issuer: root\n"
    "      subject: {subject_type: Agent, id: a1}\n"
    "      dimensions:\n"
    "        operational:\n"
    "          allowed_operations: [t1, t2]\n"
    "          denied_operations: [t3]\n"
    "          resource_limits: {}\n"
    "          require_approval_for: [t2]\n"
    "      posture_ceiling: !supervised\n";

// Answers each call with the same stored result or error and records what it was given, so a test
// can tell a refusal at the gate (calls stays 0) from a failure in the work itself.
class FixedDelegate final : public TaskDelegate {
 public:
  explicit FixedDelegate(std::expected<DelegateResult, std::string> answer) : answer_(std::move(answer)) {}
  asio::awaitable<std::expected<DelegateResult, std::string>> execute(std::string task_id,
                                                                      core::JsonText inputs) override {
    calls.fetch_add(1);
    last_task = std::move(task_id);
    last_inputs = std::string(inputs.text());
    co_return answer_;
  }
  std::atomic<int> calls{0};
  // Plain strings, unlike the atomic counter, so runs on several threads must not share one
  // delegate; the concurrent test makes a new one for each run.
  std::string last_task;
  std::string last_inputs;

 private:
  std::expected<DelegateResult, std::string> answer_;
};

// Builds an engine in two steps: create registers the YAML envelopes in a governance engine, then
// with_config puts fresh budget, holds, cache and counter around that same governance engine. The
// detour is needed because create takes no configuration.
ZelkEngine engine(double budget, std::uint64_t max_agents = 50, bool auto_hold = true) {
  auto document = zelk::load_yaml_org_config(kOrg);
  // The streamed operand is evaluated only when the expectation fails, so error() is not called on
  // a document that loaded.
  EXPECT_TRUE(document) << document.error().message();
  auto made = ZelkEngine::create(*document);
  EXPECT_TRUE(made) << made.error().message();
  ZelkEngine e = ZelkEngine::with_config(made->governance, {"m", budget, max_agents, auto_hold});
  return e;
}

DelegateResult costing(double cost) {
  DelegateResult r;
  r.outputs["x"] = core::JsonText::parse("1").value();
  r.cost_usd = cost;
  return r;
}

// Runs one task to its end and unwraps two layers: the outer expected tells whether the coroutine
// could be driven, the inner one, which is returned, holds the task's own result or refusal.
std::expected<DelegateResult, ExecutorError> run(const ZelkEngine& e, std::string task,
                                                 std::shared_ptr<FixedDelegate> delegate) {
  auto r = core::async::drive_here(
      run_zelk_task(e, "D1-R1", std::move(task), core::JsonText::parse(R"({"a":1})").value(), delegate));
  EXPECT_TRUE(r);
  return std::move(*r);
}

TEST(ZelkTask, ApprovedTaskRunsTheDelegateAndBooksItsCost) {
  ZelkEngine e = engine(10.0);
  auto delegate = std::make_shared<FixedDelegate>(costing(2.5));
  auto r = run(e, "t1", delegate);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(delegate->last_task, "t1");
  EXPECT_EQ(delegate->last_inputs, R"({"a":1})");
  // 2.5 of 10 dollars is booked, which leaves 7.5, or 75 percent.
  EXPECT_EQ(e.budget->remaining_pct(), 75.0);
  EXPECT_EQ(e.envelope_cache->size(), 1u);
  EXPECT_EQ(e.task_counter->load(), 0u);

  // Costs that book nothing: zero, negative, NaN, above what remains.
  for (double cost : {0.0, -1.0, std::nan(""), 8.0}) {
    // With 7.5 dollars left, 8.0 does not fit. The run still returns its result, and the unchanged
    // 75 percent shows that nothing was booked.
    auto ok = run(e, "t1", std::make_shared<FixedDelegate>(costing(cost)));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(e.budget->remaining_pct(), 75.0);
  }
  // 2e13 dollars are 2e19 microdollars, above the u64 maximum of about 1.8e19. Unlike a cost that
  // merely exceeds the remainder, this one turns the finished run into an error.
  auto huge = run(e, "t1", std::make_shared<FixedDelegate>(costing(2e13)));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(),
            "envelope adapter error: delegate reported an unbookable cost: financial: 20000000000000 is not a "
            "representable budget amount: amount out of representable range: 20000000000000 dollars exceeds the "
            "microdollar (u64) domain");
  EXPECT_EQ(e.task_counter->load(), 0u);
}

TEST(ZelkTask, RefusalsStopBeforeTheDelegate) {
  ZelkEngine e = engine(10.0);
  auto delegate = std::make_shared<FixedDelegate>(costing(1.0));

  // t2 is allowed but needs approval, so with auto-hold on it is queued and the error carries the
  // id of the queued hold.
  auto held = run(e, "t2", delegate);
  ASSERT_FALSE(held);
  ASSERT_EQ(e.bypass->pending_count(), 1u);
  const HeldAction hold = e.bypass->pending_holds().at(0);
  EXPECT_EQ(held.error().message(), "bypass required for held action " + hold.id.hyphenated());
  EXPECT_EQ(hold.action_description, "governance hold for 't2'");
  EXPECT_FALSE(hold.timeout);
  ASSERT_TRUE(hold.context && hold.context->as_object());

  auto blocked = run(e, "t3", delegate);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("governance violation: action 't3' blocked by governance: "))
      << blocked.error().message();
  // An empty action name gives the other governance message: the check itself failed, rather than
  // a verdict blocking the action.
  auto bad = run(e, "", delegate);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "governance violation: governance check failed for ''");
  EXPECT_EQ(delegate->calls.load(), 0);
  EXPECT_EQ(e.task_counter->load(), 0u);

  // A limit of 0 refuses even the first task, while the counter is still 0.
  ZelkEngine none = engine(10.0, 0);
  auto full = run(none, "t1", delegate);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "max agents exceeded: limit 0, currently active 0");

  // t1 passes the envelope here, so it is the empty budget alone that stops it, and that too is
  // queued as a hold.
  ZelkEngine broke = engine(0.0);
  auto exhausted = run(broke, "t1", delegate);
  ASSERT_FALSE(exhausted);
  ASSERT_EQ(broke.bypass->pending_count(), 1u);
  EXPECT_EQ(broke.bypass->pending_holds().at(0).action_description, "budget exhausted for 't1'");
  // The same delegate serves all the engines above, so its count covers every refusal so far, and
  // the 1 expected below is its first call.
  EXPECT_EQ(delegate->calls.load(), 0);

  // Without auto-hold a held verdict lets the work run.
  ZelkEngine open = engine(10.0, 50, false);
  EXPECT_TRUE(run(open, "t2", delegate));
  EXPECT_EQ(delegate->calls.load(), 1);

  // Back on the first engine, where t2 was held earlier: that hold does not stop t1 from reaching
  // its delegate, whose error text is wrapped as a spawn failure.
  auto failing = run(e, "t1", std::make_shared<FixedDelegate>(std::unexpected(std::string("nope"))));
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "agent spawn failed: delegate execution failed: nope");
}

TEST(ZelkTask, ConcurrentRunsNeverOverspendAndReleaseTheirSlots) {
  ZelkEngine e = engine(10.0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&e] {
      for (int i = 0; i < 25; ++i) {
        auto r = core::async::drive_here(run_zelk_task(e, "D1-R1", "t1", core::JsonText::parse("{}").value(),
                                                       std::make_shared<FixedDelegate>(costing(0.07))));
        ASSERT_TRUE(r);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(e.task_counter->load(), 0u);
  EXPECT_LE(e.budget->total_consumed(), e.budget->total_allocated());
  // Each cost is 70,000 microdollars: 142 of them make 9,940,000, within the 10,000,000 allocated,
  // and a 143rd would make 10,010,000. The exact total shows that no booking was lost or counted
  // twice between threads.
  EXPECT_EQ(e.budget->total_consumed(), 142u * 70000u);  // of 200 runs, 142 fit
}

TEST(ZelkTask, ARunCutAroundItsDelegateHoldsItsSlotUntilItEnds) {
  ZelkEngine e = engine(10.0, 1);
  {
    auto first = ZelkTaskRun::begin(e, "D1-R1", "t1");
    ASSERT_TRUE(first) << first.error().message();
    auto moved = std::move(*first);  // the slot moves with the run, counted once
    EXPECT_EQ(e.task_counter->load(), 1u);
    auto second = ZelkTaskRun::begin(e, "D1-R1", "t1");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "max agents exceeded: limit 1, currently active 1");
    // finish is called on an rvalue: it uses up the run, so each run can report one outcome.
    auto done = std::move(moved).finish(costing(2.5));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(e.budget->remaining_pct(), 75.0);
  }
  EXPECT_EQ(e.task_counter->load(), 0u);
  // A refused gate and a failed delegate both let the slot go.
  EXPECT_FALSE(ZelkTaskRun::begin(e, "D1-R1", "t3"));
  // With a limit of 1, a slot leaked by the refused t3 would make this begin fail and value()
  // throw.
  auto failed = ZelkTaskRun::begin(e, "D1-R1", "t1").value().finish(std::unexpected(std::string("boom")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "agent spawn failed: delegate execution failed: boom");
  EXPECT_EQ(e.task_counter->load(), 0u);
  // Approved and refused runs were all for D1-R1, so they share one cache entry.
  EXPECT_EQ(e.envelope_cache->size(), 1u);
}

}  // namespace
}  // namespace rudivir::morvel_agents

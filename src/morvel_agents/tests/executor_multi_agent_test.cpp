/*
 * Covers AgentExecutor, which wraps one agent in retries, time limits, callbacks and metrics, and
 * MultiAgentOrchestrator, which runs several agents in dependency order. The executor asks
 * governance first, then repeats failing attempts and records a single outcome at the end. The
 * orchestrator picks agents by route, groups them into levels by dependency, feeds each one the
 * output of those it waits for, and joins the results. Scripted agents with set delays and
 * recorded inputs make order, overlap and early stops visible.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "core/log.h"
#include "morvel_agents/orchestration/executor.h"
#include "morvel_agents/orchestration/multi_agent.h"
#include "morvel_agents/tests/agent_fixtures.h"
#include "test_support/run.h"

namespace rudivir::morvel_agents {
namespace {

using namespace testing;  // NOLINT
using std::chrono::milliseconds;
using test_support::run;

TEST(ExecutorRetryPolicyTest, DelaysAndRetryableFilter) {
  ExecutorRetryPolicy exponential;
  // The value given here is the cap. The base of 100 ms doubles with each retry, so the seventh
  // would be 100 * 64 = 6400 and is held at 5000.
  exponential.backoff = backoff::Exponential{milliseconds(5000)};
  std::vector<long> delays;
  for (std::uint32_t n = 1; n <= 8; ++n) delays.push_back(exponential.delay_for(n).count());
  EXPECT_EQ(delays, (std::vector<long>{100, 200, 400, 800, 1600, 3200, 5000, 5000}));
  // Doubling four billion times would overflow any integer, so the delay has to settle at the cap
  // for huge retry numbers as well.
  EXPECT_EQ(exponential.delay_for(4'000'000'000U).count(), 5000);

  ExecutorRetryPolicy fixed;
  EXPECT_EQ(fixed.delay_for(7).count(), 100);
  EXPECT_TRUE(fixed.is_retryable(AgentError::other("anything")));
  // While the list was empty the error above was retryable. Once filled, the error text must
  // contain one of the entries, and letter case matters.
  fixed.retryable_errors = {"timeout"};
  EXPECT_TRUE(fixed.is_retryable(AgentError::other("a timeout here")));
  EXPECT_FALSE(fixed.is_retryable(AgentError::other("Timeout")));
}

// Collects callback events as "kind:agent:text" in the order they arrive. The callbacks keep a
// pointer to this object, so it must outlive every run that uses them; the mutex covers calls from
// other threads.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> seen;
  ExecutorCallback record(std::string kind) {
    return [this, kind](const std::string& agent, const std::string& text) {
      std::lock_guard lock(mutex);
      seen.push_back(kind + ":" + agent + ":" + text);
    };
  }
};

TEST(AgentExecutorTest, RetriesUntilTheLastAttemptAndReportsEachStep) {
  AgentExecutor executor;
  // This counts the repeats after the first attempt, so 3 retries make 4 runs.
  executor.retry_policy.max_retries = 3;
  executor.retry_policy.base_delay = milliseconds(1);
  executor.observability = std::make_shared<ObservabilityManager>();
  Calls calls;
  executor.on_start = calls.record("start");
  executor.on_retry = calls.record("retry");
  executor.on_error = calls.record("error");
  auto agent = fails("flaky", "down");
  core::ScopedLogCapture capture;
  auto r = run(executor.execute_single(agent, "in"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "down");
  EXPECT_EQ(agent->runs(), 4);
  // The retry callback gets the number of the coming attempt. The error callback fires once, after
  // the last failure, and not for each failed attempt.
  EXPECT_EQ(calls.seen, (std::vector<std::string>{"start:flaky:in", "retry:flaky:1", "retry:flaky:2", "retry:flaky:3",
                                                  "error:flaky:down"}));
  // The two log lines number attempts differently: the warning names the attempt that just failed,
  // from 0, and the retry line names the next one. The final failure, attempt 3, has no "will
  // retry" warning because nothing follows it.
  std::vector<std::string> warned, retried;
  for (const auto& e : capture.events()) {
    if (e.event == "agent failed, will retry") warned.push_back(e.field("attempt"));
    if (e.event == "retrying agent execution") retried.push_back(e.field("attempt"));
  }
  EXPECT_EQ(warned, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(retried, (std::vector<std::string>{"1", "2", "3"}));
  // Four failed attempts count as one error, because metrics are recorded per execution.
  EXPECT_EQ(executor.observability->metrics.snapshot().at("flaky").error_count, 1u);

  // Not retryable: one attempt; no policy: one attempt and no warning.
  executor.retry_policy.retryable_errors = {"rate"};
  // The text "down" doesn't contain "rate", so the retries still allowed by max_retries are not
  // used.
  auto once = fails("once", "down");
  EXPECT_FALSE(run(executor.execute_single(once, "in")));
  EXPECT_EQ(once->runs(), 1);
}

TEST(AgentExecutorTest, SucceedsAfterARetryWithMetricsAndSpan) {
  int attempts = 0;
  // The counter is captured by reference and outlives the agent's run. The first attempt fails and
  // the second succeeds, which stays within the two retries allowed.
  auto agent = std::make_shared<ScriptedAgent>("ok", [&attempts](const std::string&) {
    if (++attempts < 2) return failure("transient");
    auto r = answer("done");
    r.prompt_tokens = 3;
    r.completion_tokens = 4;
    // The wrap is needed because both return statements of the lambda must have the same type.
    return Answer(r);
  });
  AgentExecutor executor;
  executor.retry_policy.max_retries = 2;
  executor.retry_policy.base_delay = milliseconds(1);
  executor.observability = std::make_shared<ObservabilityManager>();
  Calls calls;
  executor.on_complete = calls.record("complete");
  auto r = run(executor.execute_single(agent, "in"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->response, "done");
  EXPECT_EQ(calls.seen, (std::vector<std::string>{"complete:ok:done"}));
  auto snapshot = executor.observability->metrics.snapshot().at("ok");
  // The failed first attempt leaves no trace in the totals: one call, with the token counts of the
  // answer that succeeded.
  EXPECT_EQ(snapshot.total_calls, 1u);
  EXPECT_EQ(snapshot.total_input_tokens, 3u);
  EXPECT_EQ(snapshot.total_output_tokens, 4u);
}

TEST(AgentExecutorTest, TimeLimitsAndGovernance) {
  AgentExecutor per_attempt;
  // The agent needs 2000 ms, so the attempt is cut off at 100 ms. The message gives the limit as
  // the elapsed time, which is why the full text can be compared.
  per_attempt.agent_timeout = milliseconds(100);
  auto slow = says("slow", "S", milliseconds(2000));
  auto r = run(per_attempt.execute_single(slow, "in"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "TAOD loop timed out after 100ms (limit: 100ms)");

  AgentExecutor global;
  // The first failure would come at 80 ms, already past the 50 ms limit, so none of the three
  // retries may start. The elapsed time is measured here and varies, so only the two ends of the
  // message are checked.
  global.global_timeout = milliseconds(50);
  global.retry_policy.max_retries = 3;
  global.retry_policy.base_delay = milliseconds(1);
  auto late = fails("late", "down", milliseconds(80));
  auto g = run(global.execute_single(late, "in"));
  ASSERT_FALSE(g);
  EXPECT_EQ(late->runs(), 1);
  EXPECT_TRUE(g.error().message().starts_with("TAOD loop timed out after ")) << g.error().message();
  EXPECT_TRUE(g.error().message().ends_with("ms (limit: 50ms)")) << g.error().message();

  AgentExecutor governed;
  governed.governance = std::make_shared<DenyAll>();
  governed.observability = std::make_shared<ObservabilityManager>();
  Calls calls;
  governed.on_start = calls.record("start");
  auto agent = says("a", "A");
  // The refusal comes before anything else: no start callback, no agent run and no metrics entry.
  auto d = run(governed.execute_single(agent, "in"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "hook blocked execution: outbound llm_call to 'a' blocked by governance: no");
  EXPECT_TRUE(calls.seen.empty());
  EXPECT_EQ(agent->runs(), 0);
  EXPECT_TRUE(governed.observability->metrics.snapshot().empty());
}

// A route without a predicate matches any input.
Route always(std::string agent) { return Route{std::move(agent), nullptr}; }

TEST(MultiAgentOrchestratorTest, RoutesDependenciesAndAggregation) {
  auto researcher = says("researcher", "facts");
  auto writer = appends("writer", " written");
  MultiAgentOrchestrator o;
  o.add_agent("researcher", researcher);
  o.add_agent("writer", writer);
  // The routes name the writer first and the researcher twice. The researcher still runs once and
  // ahead of the writer, because repeated routes select an agent once and the dependency sets the
  // order.
  o.add_route(always("writer"));
  o.add_route(always("researcher"));
  o.add_route(always("researcher"));
  o.add_dependency("writer", "researcher");
  auto r = run(o.orchestrate("topic"));
  ASSERT_TRUE(r) << r.error().message();
  // An agent with a dependency gets the output of that agent in place of the original input
  // "topic".
  EXPECT_EQ(writer->inputs(), (std::vector<std::string>{"facts"}));
  EXPECT_EQ(researcher->runs(), 1);
  EXPECT_EQ(r->final_output, "--- researcher ---\nfacts\n\n--- writer ---\nfacts written");
  EXPECT_EQ(r->total_iterations, 2u);
  EXPECT_EQ(r->duration_ms, 0u);

  // A custom aggregator replaces the default joining with name headings altogether.
  o.set_aggregator([](const OrderedMap<AgentResult>&) { return std::string("constant"); });
  EXPECT_EQ(run(o.orchestrate("topic"))->final_output, "constant");

  // c waits for a and b and gets both answers in declaration order; d depends on an unselected agent.
  MultiAgentOrchestrator joined;
  auto c = appends("c", "");
  auto d = appends("d", "");
  // The delay makes b finish before a, so the input "A\n\nB" seen by c shows that answers are
  // joined in declared order and not in order of completion.
  joined.add_agent("a", says("a", "A", milliseconds(30)));
  joined.add_agent("b", says("b", "B"));
  joined.add_agent("c", c);
  joined.add_agent("d", d);
  joined.add_agent("e", says("e", "E"));
  for (auto name : {"a", "b", "c", "d"}) joined.add_route(always(name));
  joined.add_dependency("c", "a");
  joined.add_dependency("c", "b");
  // Agent e is registered but has no route. The edge to it is ignored, so d neither waits nor
  // fails and gets the original input.
  joined.add_dependency("d", "e");
  auto j = run(joined.orchestrate("in"));
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(c->inputs(), (std::vector<std::string>{"A\n\nB"}));
  EXPECT_EQ(d->inputs(), (std::vector<std::string>{"in"}));
}

// The levels are kept between calls; a call that selects other agents, or a change to the
// routes or dependencies, forms them again.
TEST(MultiAgentOrchestratorTest, LevelsFollowTheSelectionAndChanges) {
  auto a = says("a", "A");
  auto b = appends("b", "+b");
  MultiAgentOrchestrator o;
  o.add_agent("a", a);
  o.add_agent("b", b);
  // This predicate lets a single input change the selection: "no-a" leaves only b.
  o.add_route(Route{"a", [](const std::string& in) { return in != "no-a"; }});
  o.add_route(always("b"));
  o.add_dependency("b", "a");
  EXPECT_EQ(run(o.orchestrate("in"))->final_output, "--- a ---\nA\n\n--- b ---\nA+b");
  // With a unselected, b falls back to the raw input. A lone result is returned as it is, without
  // a heading. Going back to "in" afterwards must not reuse the levels formed for this call.
  EXPECT_EQ(run(o.orchestrate("no-a"))->final_output, "no-a+b");
  EXPECT_EQ(run(o.orchestrate("in"))->final_output, "--- a ---\nA\n\n--- b ---\nA+b");

  // A copy runs on its own.
  MultiAgentOrchestrator copy = o;
  EXPECT_EQ(run(copy.orchestrate("in"))->final_output, "--- a ---\nA\n\n--- b ---\nA+b");

  o.add_agent("c", says("c", "C"));
  o.add_route(always("c"));
  o.add_dependency("b", "c");
  auto r = run(o.orchestrate("in"));
  ASSERT_TRUE(r) << r.error().message();
  // Agent b now waits for a and c and gets both answers in the order its dependencies were added.
  EXPECT_EQ(b->inputs().back(), "A\n\nC");
  // With b already waiting for c, this edge closes a loop. Leaving out a, as the second call does,
  // changes nothing, since b and c are both still selected.
  o.add_dependency("c", "b");
  EXPECT_EQ(run(o.orchestrate("in")).error().message(),
            "configuration error: circular dependency detected in dependency graph");
  EXPECT_EQ(run(o.orchestrate("no-a")).error().message(),
            "configuration error: circular dependency detected in dependency graph");
  // The copy was made before c and its edges were added, so the loop in the original must not
  // reach it.
  EXPECT_EQ(run(copy.orchestrate("in"))->final_output, "--- a ---\nA\n\n--- b ---\nA+b");
}

TEST(MultiAgentOrchestratorTest, Refusals) {
  MultiAgentOrchestrator empty;
  EXPECT_EQ(run(empty.orchestrate("x")).error().message(), "configuration error: no agents registered in orchestrator");

  MultiAgentOrchestrator unrouted;
  unrouted.add_agent("a", says("a", "A"));
  // A route to an unregistered agent is passed over without an error of its own. As the other
  // route doesn't match "x", nothing is selected, and that is what gets reported.
  unrouted.add_route(always("ghost"));
  unrouted.add_route(Route{"a", [](const std::string& in) { return in == "match"; }});
  EXPECT_EQ(run(unrouted.orchestrate("x")).error().message(), "configuration error: no routes matched the input");
  EXPECT_TRUE(run(unrouted.orchestrate("match")));

  MultiAgentOrchestrator cycle;
  auto a = says("a", "A");
  cycle.add_agent("a", a);
  cycle.add_agent("b", says("b", "B"));
  cycle.add_route(always("a"));
  cycle.add_route(always("b"));
  cycle.add_dependency("a", "b");
  cycle.add_dependency("b", "a");
  EXPECT_EQ(run(cycle.orchestrate("x")).error().message(),
            "configuration error: circular dependency detected in dependency graph");
  // The loop is found while the levels are formed, before any agent starts.
  EXPECT_EQ(a->runs(), 0);

  MultiAgentOrchestrator governed;
  governed.add_agent("a", says("a", "A"));
  auto deny = std::make_shared<DenyAll>();
  governed.set_governance(deny);
  // No route was added, yet the error is the governance refusal and not a routing one, so
  // governance is asked first. It is asked once, for the orchestrator as a whole.
  EXPECT_EQ(run(governed.orchestrate("x")).error().kind, AgentError::Kind::HookBlocked);
  EXPECT_EQ(deny->asked(), (std::vector<std::string>{"llm_call:multi_agent_orchestrator"}));

  MultiAgentOrchestrator failing;
  failing.add_agent("a", says("a", "A"));
  failing.add_agent("b", fails("b", "b broke"));
  failing.add_route(always("a"));
  failing.add_route(always("b"));
  // The agent's own error comes back unchanged, and the successful answer of a is not returned
  // with it.
  EXPECT_EQ(run(failing.orchestrate("x")).error().message(), "b broke");
}

// Counts how many of its agents are running at once; each waits on a timer.
class Gauge {
 public:
  std::atomic<int> now{0};
  std::atomic<int> peak{0};

  class Agent final : public morvel::BaseAgent {
   public:
    Agent(Gauge& gauge, std::string name) : gauge_(gauge), name_(std::move(name)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "gauged"; }
    Result run(std::string) override {
      const int n = gauge_.now.fetch_add(1) + 1;
      int seen = gauge_.peak.load();
      // Raises the peak to n unless it is already as high. A failed exchange reloads seen with the
      // current value, so the loop ends once another thread has stored an equal or larger peak.
      while (n > seen && !gauge_.peak.compare_exchange_weak(seen, n)) {}
      // The pause keeps agents of one level inside run at the same time. Without it each could
      // finish before the next one started, and the peak would say nothing about the limit.
      auto sleeping = core::async::sleep_for(milliseconds(20));
      co_await std::move(sleeping);
      gauge_.now.fetch_sub(1);
      co_return answer(name_);
    }

   private:
    // Held by reference, so the gauge must outlive its agents. The tests declare it ahead of the
    // orchestrator, which is therefore destroyed first.
    Gauge& gauge_;
    std::string name_;
  };
  std::shared_ptr<morvel::BaseAgent> agent(std::string name) { return std::make_shared<Agent>(*this, std::move(name)); }
};

TEST(MultiAgentOrchestratorTest, ConcurrencyLimitBoundsALevel) {
  for (std::size_t limit : {1, 3}) {
    Gauge gauge;
    MultiAgentOrchestrator o;
    for (auto name : {"a", "b", "c"}) {
      o.add_agent(name, gauge.agent(name));
      o.add_route(always(name));
    }
    o.set_concurrency_limit(limit);
    auto r = run(o.orchestrate("x"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->agent_results.size(), 3u);
    // A limit of 1 forces the agents to run one after another; with 3 all of them should overlap
    // during the 20 ms pause.
    if (limit == 1) {
      EXPECT_EQ(gauge.peak.load(), 1);
    } else {
      EXPECT_EQ(gauge.peak.load(), 3);
    }
  }
  // Two levels under one limit: the first level's permits come back for the second.
  Gauge gauge;
  MultiAgentOrchestrator levels;
  for (auto name : {"a", "b", "c", "d", "e", "f", "g"}) {
    levels.add_agent(name, gauge.agent(name));
    levels.add_route(always(name));
  }
  // Agents a to d form the first level, and e, f and g wait for a. With two permits for four
  // agents, a permit that was not returned would stall the rest or the second level. The second
  // call checks the same between runs.
  for (auto name : {"e", "f", "g"}) levels.add_dependency(name, "a");
  levels.set_concurrency_limit(2);
  for (int call = 0; call < 2; ++call) {
    auto r = run(levels.orchestrate("x"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->agent_results.size(), 7u);
  }
  EXPECT_EQ(gauge.peak.load(), 2);

  // Fail-fast under a limit does not wait for the agents still running.
  MultiAgentOrchestrator failing;
  // Two permits let slow and bad start while more waits for a place. The failure after 5 ms must
  // end the call at once, without waiting for slow and without running more to its end.
  failing.add_agent("slow", says("slow", "S", milliseconds(60000)));
  failing.add_agent("bad", fails("bad", "stop", milliseconds(5)));
  failing.add_agent("more", says("more", "M", milliseconds(60000)));
  for (auto name : {"slow", "bad", "more"}) failing.add_route(always(name));
  failing.set_concurrency_limit(2);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(failing.orchestrate("x")).error().message(), "stop");
  // The bound is far above the expected few milliseconds, to allow for a loaded machine, and still
  // well below the 60 seconds a full wait would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(30000));  // not the others' minute

  core::ScopedLogCapture capture;
  MultiAgentOrchestrator zero;
  // A limit of 0 would let no agent start, so it is raised to 1 and logged. The capture begins
  // just before, so the single event comes from this call.
  zero.set_concurrency_limit(0);
  EXPECT_EQ(zero.concurrency_limit(), 1u);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].event, "concurrency_limit must be at least 1; using 1");
}

}  // namespace
}  // namespace rudivir::morvel_agents

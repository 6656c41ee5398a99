/*
 * Runs the orchestration runtime with scripted agents that answer, append to their input, fail or
 * wait for a set time. Agents are registered first, then the strategy and limits are set, and a
 * single run yields either a combined result or the first error that counts. The tests cover the
 * order of agents, how one agent's answer reaches the next, the call and iteration limits, the
 * timeout and fail-fast. Long agent delays are paired with generous upper bounds on elapsed time,
 * so that only a truly waiting run fails. The insertion-ordered map behind the results is tested
 * on its own.
 */
#include <gtest/gtest.h>

#include "core/async/channel.h"
#include "core/log.h"
#include "morvel_agents/orchestration/runtime.h"
#include "morvel_agents/tests/agent_fixtures.h"
#include "test_support/run.h"

namespace rudivir::morvel_agents {
namespace {

using namespace testing;  // NOLINT
using std::chrono::milliseconds;
using test_support::run;

// Returns the names in stored order, which the tests rely on to see completion or first-run order.
std::vector<std::string> result_names(const OrchestrationResult& r) {
  std::vector<std::string> names;
  for (const auto& [name, _] : r.agent_results) names.push_back(name);
  return names;
}

// Registers each agent under its own name in the order given, and that order is the running order
// of a sequential run. Leaving out the strategy gives the sequential one.
OrchestrationRuntime runtime_of(std::vector<std::shared_ptr<ScriptedAgent>> agents, OrchestrationStrategy strategy = {}) {
  OrchestrationRuntime rt;
  for (auto& a : agents) rt.add_agent(a->name(), a);
  rt.set_strategy(std::move(strategy));
  return rt;
}

TEST(OrchestrationRuntimeTest, EmptyRuntimeAndZeroLimitsFailBeforeAnyCall) {
  OrchestrationRuntime empty;
  empty.set_timeout_secs(1);
  auto none = run(empty.run("x"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "configuration error: no agents registered in orchestration runtime");

  // Each strategy has its own execution path, so the limits are tried on each of them, with one
  // agent that would otherwise succeed.
  const std::vector<OrchestrationStrategy> strategies = {
      strategy::Sequential{}, strategy::Parallel{}, strategy::Hierarchical{"a"},
      strategy::Pipeline{{PipelineStep{"a", step_input::RunInput{}}}}};
  for (const auto& s : strategies) {
    for (int which = 0; which < 2; ++which) {
      auto a = says("a", "A");
      auto rt = runtime_of({a}, s);
      // Either limit at zero gives the same error, and the agent's run count proves that it is
      // checked before the first call.
      if (which == 0) rt.set_max_agent_calls(0); else rt.set_max_total_iterations(0);
      auto r = run(rt.run("x"));
      ASSERT_FALSE(r) << rt.strategy_name();
      EXPECT_EQ(r.error().message(), "max iterations reached: 0") << rt.strategy_name();
      EXPECT_EQ(a->runs(), 0) << rt.strategy_name();
    }
  }
}

TEST(OrchestrationRuntimeTest, SequentialChainsAnswersAndStopsAtTheFirstFailure) {
  // Each answer becomes the next agent's input: "in" turns into "in+a" and then "in+a+b".
  auto rt = runtime_of({appends("a", "+a"), appends("b", "+b")});
  auto r = run(rt.run("in"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->final_output, "in+a+b");
  EXPECT_EQ(r->total_iterations, 2u);
  EXPECT_EQ(result_names(*r), (std::vector<std::string>{"a", "b"}));

  auto third = says("c", "C");
  auto failing = runtime_of({says("a", "A"), fails("b", "bad"), third});
  // Turning fail-fast off makes no difference in a sequential run, because the next agent would
  // have no answer to work on; c is never started.
  failing.set_fail_fast(false);
  auto f = run(failing.run("in"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "bad");
  EXPECT_EQ(third->runs(), 0);

  // 60 iterations reported under the default ceiling of 50 stop the next agent.
  auto greedy = runtime_of({says("a", "A", {}, 60), says("b", "B")});
  auto g = run(greedy.run("in"));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "max iterations reached: 50");
}

TEST(OrchestrationRuntimeTest, ParallelCollectsInCompletionOrder) {
  auto rt = runtime_of({says("slow", "S", milliseconds(80), 1, 5), fails("bad", "oops", milliseconds(10)),
                        says("fast", "F", milliseconds(20), 1, 7)},
                       strategy::Parallel{});
  rt.set_fail_fast(false);
  auto r = run(rt.run("x"));
  ASSERT_TRUE(r);
  // The sections follow completion order, so fast, done after 20 ms, precedes slow, though it was
  // registered last. The failed agent gets no section.
  EXPECT_EQ(r->final_output, "--- fast ---\nF\n\n--- slow ---\nS");
  // Two successful agents report one iteration each, and the failed run accounts for the third.
  // Tokens are the 5 and 7 of the successful ones.
  EXPECT_EQ(r->total_iterations, 3u);
  EXPECT_EQ(r->total_tokens, 12u);

  auto single = runtime_of({fails("a", "e1"), says("b", "only", milliseconds(20)), fails("c", "e2")}, strategy::Parallel{});
  single.set_fail_fast(false);
  auto s = run(single.run("x"));
  ASSERT_TRUE(s);
  // With a single success the answer is returned bare, without the name header used for several.
  EXPECT_EQ(s->final_output, "only");

  // Every agent failed: the error of the first to finish.
  auto all = runtime_of({fails("a", "late", milliseconds(60)), fails("b", "early", milliseconds(5))}, strategy::Parallel{});
  all.set_fail_fast(false);
  auto e = run(all.run("x"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "early");

  // Fail-fast returns the first failure without waiting for the slow agent.
  auto slow = says("slow", "S", milliseconds(60000));
  auto ff = runtime_of({slow, fails("b", "stop", milliseconds(5))}, strategy::Parallel{});
  const auto start = std::chrono::steady_clock::now();
  auto stopped = run(ff.run("x"));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "stop");
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(30000));  // not the slow agent's minute
}

// An agent that waits until another of the same run has answered: run one after another
// they would never finish.
class WaitsForSignal final : public morvel::BaseAgent {
 public:
  explicit WaitsForSignal(std::shared_ptr<core::async::Channel<int>> signal) : signal_(std::move(signal)) {}
  std::string name() const override { return "waiter"; }
  std::string description() const override { return "waits"; }
  Result run(std::string) override {
    auto receiving = signal_->receive();
    auto got = co_await std::move(receiving);
    if (!got) co_return failure("no signal");
    co_return answer("woken");
  }

 private:
  // Shared with the agent that sends, so the channel lives as long as either of them needs it.
  std::shared_ptr<core::async::Channel<int>> signal_;
};

TEST(OrchestrationRuntimeTest, ParallelStartsEveryAgentBeforeWaiting) {
  // Room for one value lets the sender leave its signal without needing the waiter to be receiving
  // at that moment.
  auto signal = std::make_shared<core::async::Channel<int>>(1);
  OrchestrationRuntime rt;
  // The waiter is registered first on purpose: a strategy that ran agents in turn would stop here
  // until the 5 second timeout.
  rt.add_agent("waiter", std::make_shared<WaitsForSignal>(signal));
  rt.add_agent("quick", says("quick", "Q"));
  rt.add_agent("signaller", std::make_shared<ScriptedAgent>("signaller", [signal](const std::string&) {
    (void)signal->try_send(1);
    return Answer(answer("sent"));
  }));
  rt.add_agent("slow", says("slow", "S", milliseconds(20)));
  rt.add_agent("last", says("last", "L"));
  rt.set_strategy(strategy::Parallel{});
  rt.set_timeout_secs(5);
  auto r = run(rt.run("x"));
  ASSERT_TRUE(r) << r.error().message();
  // Agents that answer at once finish in registration order, the waiting ones after them.
  EXPECT_EQ(result_names(*r), (std::vector<std::string>{"quick", "signaller", "last", "waiter", "slow"}));

  // Many agents, all waiting on timers, overlap.
  OrchestrationRuntime wide;
  for (int i = 0; i < 200; ++i) {
    std::string name = std::to_string(i);
    name.insert(name.begin(), 'w');
    wide.add_agent(name, says(name, "W", milliseconds(200)));
  }
  wide.set_strategy(strategy::Parallel{});
  // Both limits must be raised to fit 200 agents of one iteration each, since the default
  // iteration ceiling is 50.
  wide.set_max_agent_calls(200);
  wide.set_max_total_iterations(200);
  const auto start = std::chrono::steady_clock::now();
  auto w = run(wide.run("x"));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->agent_results.size(), 200u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(20000));  // one after another: 40 s
}

TEST(OrderedMapTest, KeepsInsertionOrderAcrossGrowthAndReplaces) {
  // Odd numbers get names too long for the short-string buffer.
  auto name_of = [](int i) {
    std::string name(i % 2 ? 40 : 0, 'n');
    name.append(std::to_string(i));
    return name;
  };
  OrderedMap<int> map;
  EXPECT_EQ(map.find("a"), nullptr);
  // Insert returns the value it displaced, so an empty result means that the key was new. Three
  // hundred entries force the map to grow several times.
  for (int i = 0; i < 300; ++i) EXPECT_FALSE(map.insert(name_of(i), i));
  // Replacing key 7 hands back the old value and changes neither the size nor the position, which
  // the loop below confirms for each entry.
  auto replaced = map.insert(name_of(7), 700);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, 7);
  EXPECT_EQ(map.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    const std::string name = name_of(i);
    ASSERT_NE(map.find(name), nullptr) << name;
    EXPECT_EQ(*map.find(name), i == 7 ? 700 : i);
    EXPECT_EQ(map.position(name), static_cast<std::size_t>(i));
    EXPECT_EQ(map.entry(static_cast<std::size_t>(i)).first, name);
  }
  // The entry for 7 is stored under forty letters followed by "7", so the short text must not be
  // found: keys are compared in full.
  EXPECT_EQ(map.find("7"), nullptr);
  EXPECT_EQ(map.position("300"), OrderedMap<int>::npos);
  // A copy answers on its own, and reserving keeps what is there.
  OrderedMap<int> copy = map;
  copy.reserve(5000);
  EXPECT_FALSE(copy.insert("new", 1));
  EXPECT_EQ(*copy.find(name_of(299)), 299);
  EXPECT_EQ(map.find("new"), nullptr);
  EXPECT_EQ(copy.back().first, "new");
}

TEST(OrchestrationRuntimeTest, ParallelReportsAThrowingAgentAsPanicked) {
  auto thrower = says("t", "T");
  // An exception thrown by an agent does not escape from the run. It is turned into an error that
  // carries the exception's text, and fail-fast, left on here, makes it the outcome.
  thrower->throws_ = true;
  auto rt = runtime_of({thrower, says("b", "B")}, strategy::Parallel{});
  auto r = run(rt.run("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "configuration error: agent task panicked: task panicked: boom");
}

TEST(OrchestrationRuntimeTest, Hierarchical) {
  // The coordinator is looked up by name among the registered agents, and a name that is not there
  // is a configuration error.
  auto missing = runtime_of({says("a", "A")}, strategy::Hierarchical{"x"});
  auto m = run(missing.run("in"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "configuration error: coordinator agent 'x' not found in registered agents");

  // Without sub-agents the coordinator's answer is the whole result.
  auto only = runtime_of({says("boss", "plan")}, strategy::Hierarchical{"boss"});
  auto o = run(only.run("in"));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->final_output, "plan");
  EXPECT_EQ(o->agent_results.size(), 1u);

  auto sub = appends("sub", "!");
  // The boss is registered second but runs first, and the others receive its answer "plan" instead
  // of the original input. The final output remains the boss's answer, not the "plan!" of sub.
  auto team = runtime_of({fails("broken", "nope"), says("boss", "plan"), sub}, strategy::Hierarchical{"boss"});
  team.set_fail_fast(false);
  // The capture has to exist before the run starts, or the warning about the failed sub-agent
  // would be missed.
  core::ScopedLogCapture capture;
  auto t = run(team.run("in"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->final_output, "plan");
  EXPECT_EQ(sub->inputs(), (std::vector<std::string>{"plan"}));
  EXPECT_EQ(result_names(*t), (std::vector<std::string>{"boss", "sub"}));
  bool warned = false;
  for (const auto& e : capture.events()) {
    if (e.event == "sub-agent failed in hierarchical orchestration") {
      warned = e.field("agent") == "broken" && e.field("error") == "nope" && e.target == kStrategiesTarget;
    }
  }
  EXPECT_TRUE(warned);

  // With fail-fast left on, the same sub-agent failure ends the run with that agent's error
  // instead of a warning.
  auto strict = runtime_of({says("boss", "plan"), fails("broken", "nope")}, strategy::Hierarchical{"boss"});
  auto s = run(strict.run("in"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "nope");
}

TEST(OrchestrationRuntimeTest, PipelineWiresInputs) {
  auto b = appends("b", "-b");
  // Traced: a turns "in" into "inX", b receives the template with both a placeholders filled and
  // adds "-b", and a then adds "X" to b's answer. The zz placeholder names no agent with a result
  // and stays as it is.
  strategy::Pipeline steps{{
      PipelineStep{"a", step_input::RunInput{}},
      PipelineStep{"b", step_input::Template{"{{a.response}} and {{zz.response}} and {{a.response}}"}},
      PipelineStep{"a", step_input::FromAgent{"b"}},
  }};
  auto a = appends("a", "X");
  auto rt = runtime_of({a, b}, steps);
  auto r = run(rt.run("in"));
  ASSERT_TRUE(r);
  EXPECT_EQ(b->inputs(), (std::vector<std::string>{"inX and {{zz.response}} and inX"}));
  // a keeps its first position and holds its second result; b's entry comes last.
  EXPECT_EQ(result_names(*r), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->agent_results.find("a")->response, "inX and {{zz.response}} and inX-bX");
  // The final output is that of the last entry in the results, which is b, and not that of the
  // last step: a's second answer replaced its first in place. Iterations still count all three
  // steps.
  EXPECT_EQ(r->final_output, "inX and {{zz.response}} and inX-b");
  EXPECT_EQ(r->total_iterations, 3u);

  struct Bad {
    strategy::Pipeline steps;
    std::string message;
  };
  // In the first case b is registered but has not run, which is refused just like an unknown
  // agent. A step's own agent, by contrast, must merely be registered.
  const std::vector<Bad> bad = {
      {{{PipelineStep{"a", step_input::FromAgent{"b"}}}},
       "configuration error: pipeline step references output from agent 'b' which has not run yet or does not exist"},
      {{{PipelineStep{"nobody", step_input::RunInput{}}}}, "configuration error: pipeline step references unknown agent 'nobody'"},
  };
  for (const auto& c : bad) {
    auto broken = runtime_of({says("a", "A"), says("b", "B")}, c.steps);
    auto e = run(broken.run("in"));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), c.message);
  }
  // Placeholders fill in the order the agents first answered: a's answer names b's output.
  auto last = appends("c", "");
  auto ordered = runtime_of({says("a", "{{b.response}}"), says("b", "B"), last},
                            strategy::Pipeline{{PipelineStep{"a", step_input::RunInput{}}, PipelineStep{"b", step_input::RunInput{}},
                                                PipelineStep{"c", step_input::Template{"{{a.response}}"}}}});
  ASSERT_TRUE(run(ordered.run("in")));
  // The template first becomes a's answer, the text "{{b.response}}", and the later pass for b
  // turns that into "B". In the opposite order the placeholder would survive.
  EXPECT_EQ(last->inputs(), (std::vector<std::string>{"B"}));

  // A pipeline without steps succeeds with an empty output, even though an agent is registered.
  auto empty = runtime_of({says("a", "A")}, strategy::Pipeline{});
  auto none = run(empty.run("in"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->final_output, "");
}

TEST(OrchestrationRuntimeTest, TimeoutAbandonsTheRunAndReplacementKeepsPosition) {
  auto rt = runtime_of({says("slow", "S", milliseconds(60000))});
  rt.set_timeout_secs(1);
  const auto start = std::chrono::steady_clock::now();
  auto r = run(rt.run("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "configuration error: orchestration timed out after 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(30000));  // not the agent's minute

  OrchestrationRuntime replaced;
  replaced.add_agent("a", says("a", "old"));
  replaced.add_agent("b", appends("b", "+b"));
  // Registering a name again returns the earlier agent and keeps its place. The output shows this:
  // a still runs first, giving "new+b", while a moved to the end would give just "new".
  auto old = replaced.add_agent("a", says("a", "new"));
  ASSERT_TRUE(old);
  EXPECT_EQ(replaced.agent_count(), 2u);
  auto out = run(replaced.run("x"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->final_output, "new+b");
}

}  // namespace
}  // namespace rudivir::morvel_agents

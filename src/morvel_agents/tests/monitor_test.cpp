/*
 * Runs PlanMonitor from an objective to its terminal event against a scripted model and a scripted
 * node executor. The model's answers must be queued in the order they are asked for:
 * decomposition, composition, and for a failed node the diagnosis and the recovery proposal. The
 * executor answers a node plainly or with a typed receipt, and in these tests a retry goes ahead
 * only with the latter. A bad objective comes back as an ExecutorError, while a node failure still
 * returns a MonitorRun that tells what happened. Checks that index into the events rely on four
 * planning events coming first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/async/block_on.h"
#include "morvel/llm/client.h"
#include "morvel/llm/mock.h"
#include "morvel_agents/monitor.h"

namespace rudivir::morvel_agents {
namespace {

namespace asio = boost::asio;

// The subtasks become node-0 and node-1. "sum" names index 0 as its dependency, which gives the
// plan its edge, since the composition answer below lists none.
const std::string kTwoSubtasks =
    R"({"subtasks":[{"description":"fetch","capabilities":[],"complexity":0.2,"dependencies":[],"required_context_keys":[]},)"
    R"({"description":"sum","capabilities":[],"complexity":0.2,"dependencies":[0],"required_context_keys":[]}]})";
const std::string kNoEdges = R"({"name":"p","edges":[]})";
// This diagnosis and the proposal after it are queued behind the planning answers. Tests that
// expect no recovery leave both out.
const std::string kTransient =
    R"({"category":"TRANSIENT","root_cause":"flaky","suggested_strategy":"RETRY","retryable":true,"context":{}})";
const std::string kRetryNode0 =
    R"({"strategy":"RETRY","description":"again","actions":[{"type":"retry_node","node_id":"node-0"}]})";

// Ties the scripted model to an executor that records its calls. The mock is kept beside the
// client so that tests can read its call count and prompts after a run.
struct Harness {
  std::shared_ptr<morvel::MockLlmProvider> mock = std::make_shared<morvel::MockLlmProvider>();
  std::shared_ptr<const morvel::LlmClient> client;
  std::vector<std::string> executed;
  explicit Harness(std::vector<std::string> answers) {
    for (auto& a : answers) mock->add_response(std::move(a));
    client = std::make_shared<const morvel::LlmClient>(morvel::LlmClient::with_mock(mock));
  }
  // Answers each node with `answer(node_id, call)`.
  NodeExecutor executor(std::function<NodeAnswer(const NodeExecutionRequest&, int)> answer) {
    // The closure holds this, so the Harness must stay in place and outlive the run. The request
    // is a by-value parameter and lives in the coroutine's frame, but the captures live in the
    // closure, which therefore has to outlast the awaitables made from it.
    return [this, answer](NodeExecutionRequest request) -> asio::awaitable<NodeAnswer> {
      // Recorded before the answer is made, so call numbers start at 1. They count across nodes,
      // not per node.
      executed.push_back(request.node_id);
      co_return answer(request, static_cast<int>(executed.size()));
    };
  }
};

// The run is over when this returns, so a temporary PlanMonitor may be passed. There are two
// layers of result: the outer one comes from driving the coroutine and is expected to succeed,
// while the inner one is the run's own and goes to the caller.
std::expected<MonitorRun, ExecutorError> run(const PlanMonitor& m, NodeExecutor executor, std::string objective = "add up",
                                             std::optional<std::string> binding = std::nullopt) {
  auto r = core::async::drive_here(m.run(std::move(objective), {}, std::move(executor), std::move(binding)));
  EXPECT_TRUE(r);
  return std::move(*r);
}

std::vector<std::string> kinds(const std::vector<MonitorEvent>& events) {
  std::vector<std::string> out;
  // The variant's index picks the tag, so the tag table must follow the order of the variant's
  // alternatives.
  for (const auto& e : events) out.emplace_back(core::TaggedTraits<MonitorEvent>::tags[e.index()]);
  return out;
}

NodeAnswer ok(const NodeExecutionRequest&, int) { return node_answer_from_text(R"({"ok":1})"); }

TEST(PlanMonitor, TwoNodePlanCompletes) {
  Harness h({kTwoSubtasks, kNoEdges});
  PlanMonitor monitor(h.client);
  auto r = run(monitor, h.executor(ok));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(h.executed, (std::vector<std::string>{"node-0", "node-1"}));
  EXPECT_EQ(kinds(r->result.events),
            (std::vector<std::string>{"decomposition_started", "subtasks_produced", "specs_designed", "plan_composed",
                                      "node_started", "node_completed", "node_started", "node_completed",
                                      "plan_completed"}));
  EXPECT_TRUE(r->result.success);
  EXPECT_EQ(derive_execution_outcome(r->result).to_json(),
            R"({"completed_nodes":2,"results":{"node-0":{"ok":1},"node-1":{"ok":1}},"skipped_nodes":0,"status":"completed"})");
  ASSERT_EQ(r->records.size(), 2u);
  // Both nodes share the id of the run, but each execution has an id of its own. Typed receipts
  // refer back to both.
  EXPECT_EQ(r->records[0].run_id, r->records[1].run_id);
  EXPECT_NE(r->records[0].execution_id, r->records[1].execution_id);
  EXPECT_EQ(r->result.plan.edges.size(), 1u);  // from the dependency of "sum"

  // Text that is not JSON is wrapped in an object under "result", so it can still stand among the
  // plan's JSON results.
  EXPECT_EQ(std::get<PlainNodeAnswer>(NodeAnswer{node_answer_from_text("not json")})->text(), R"({"result":"not json"})");
}

TEST(PlanMonitor, PlanningErrorsEndTheRun) {
  Harness h({});
  PlanMonitor monitor(h.client);
  // Spaces alone count as empty. The check comes before the first model call, so an empty list of
  // answers is enough.
  auto r = run(monitor, h.executor(ok), "  ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "configuration error: objective cannot be empty");
  EXPECT_EQ(h.mock->call_count(), 0u);
}

TEST(PlanMonitor, PlainFailureHoldsTheProposal) {
  Harness h({kTwoSubtasks, kNoEdges, kTransient, kRetryNode0});
  PlanMonitor monitor(h.client);
  // A plain error brings no receipt. The proposed retry is therefore recorded but not applied, and
  // the plan is held; the typed case further down lets the same retry through.
  auto r = run(monitor, h.executor([](const NodeExecutionRequest&, int) -> NodeAnswer { return std::unexpected("boom"); }));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(kinds(r->result.events),
            (std::vector<std::string>{"decomposition_started", "subtasks_produced", "specs_designed", "plan_composed",
                                      "node_started", "node_failed", "gradient_classified", "recovery_started",
                                      "recovery_proposed", "plan_held"}));
  // Index 6 comes after the four planning events and the start and failure of node-0.
  EXPECT_EQ(to_json(r->result.events[6]), R"({"type":"gradient_classified","node_id":"node-0","action":"Held"})");
  EXPECT_EQ(to_json(r->result.events.back()),
            R"({"type":"plan_held","reason":{"code":"recovery_not_applied","node_id":"node-0","cycle":1,"action_count":1}})");
  EXPECT_EQ(r->result.error, "recovery proposal has not been applied");
  EXPECT_EQ(r->result.recovery_cycles, 1u);
  EXPECT_FALSE(r->result.success);
  // Prompt 2 is the third model call, the diagnosis, which has to carry the error text and the id
  // of the failed node.
  EXPECT_NE(h.mock->prompt_history()[2].find("Error: boom\nFailed node: node-0"), std::string::npos);
}

TEST(PlanMonitor, NoRecoveryCyclesFailsWithoutDiagnosis) {
  Harness h({kTwoSubtasks, kNoEdges});
  MonitorConfig config;
  // With no cycles allowed, the failure ends the plan before a diagnosis is asked for. The model
  // is called for planning only, which makes two calls.
  config.max_recovery_cycles = 0;
  PlanMonitor monitor(h.client, config);
  auto r = run(monitor, h.executor([](const NodeExecutionRequest&, int) -> NodeAnswer { return std::unexpected("boom"); }));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result.error, "max recovery cycles (0) exceeded for node 'node-0'");
  EXPECT_EQ(derive_execution_outcome(r->result).to_json(),
            R"({"reason":"max recovery cycles (0) exceeded for node 'node-0'","status":"failed"})");
  EXPECT_EQ(h.mock->call_count(), 2u);
}

TEST(PlanMonitor, OptionalFailureIsSkipped) {
  // optional_nodes refers to subtasks by index, so 1 stands for node-1.
  Harness h({kTwoSubtasks, R"({"name":"p","edges":[],"optional_nodes":[1]})"});
  PlanMonitor monitor(h.client);
  auto r = run(monitor, h.executor([](const NodeExecutionRequest& q, int) -> NodeAnswer {
    if (q.node_id == "node-1") return std::unexpected("nope");
    // "7" is valid JSON and is kept as a number, so the outcome shows 7 and not a wrapped object.
    return node_answer_from_text("7");
  }));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->result.success);
  // Index 8 comes after four planning events, two for node-0, and the start and failure of node-1.
  // A failed optional node is Flagged instead of Held, and the run completes without asking the
  // model for a diagnosis.
  EXPECT_EQ(to_json(r->result.events[8]), R"({"type":"gradient_classified","node_id":"node-1","action":"Flagged"})");
  EXPECT_EQ(derive_execution_outcome(r->result).to_json(),
            R"({"completed_nodes":1,"results":{"node-0":7},"skipped_nodes":1,"status":"completed"})");
}

TEST(PlanMonitor, TypedAnswersAreBoundAndRetried) {
  const std::string binding = "binding-1";
  // Makes an answer whose receipt repeats the ids of the request, so it fits the execution it
  // reports on. The inner closure captures by copy because it outlives this call, and with it the
  // status and accounting parameters.
  auto typed = [binding](TypedExecutionStatus status, std::uint8_t accounting) {
    return [=](const NodeExecutionRequest& q, int) -> NodeAnswer {
      auto receipt = std::make_shared<ExecutionReceipt>(
          ExecutionReceipt{q.execution_id, q.run_id, q.node_id, accounting, status, "done", TypedEffect::NoEffect});
      return TypedNodeAnswer{binding, receipt, false};
    };
  };
  {  // A plain answer where a binding is expected holds the plan at once.
    Harness h({kTwoSubtasks, kNoEdges});
    // ok returns no receipt, so there is nothing to match the expected binding. The node did
    // answer, but its result does not let the plan go on, and no recovery is tried.
    auto r = run(PlanMonitor(h.client), h.executor(ok), "x", binding);
    ASSERT_TRUE(r);
    EXPECT_EQ(to_json(r->result.events.back()),
              R"({"type":"plan_held","reason":{"code":"execution_unresolved","node_id":"node-0","reason":"receipt_binding_mismatch"}})");
    EXPECT_EQ(r->result.error, "typed execution did not authorize continuation");
  }
  {  // Unsettled accounting holds too.
    Harness h({kTwoSubtasks, kNoEdges});
    // A Completed status is not enough: with accounting 3 the plan is held as pending, while the
    // cases that get past this point use 30.
    auto r = run(PlanMonitor(h.client), h.executor(typed(TypedExecutionStatus::Completed, 3)), "x", binding);
    ASSERT_TRUE(r);
    EXPECT_NE(to_json(r->result.events.back()).find("accounting_pending"), std::string::npos);
  }
  {  // A typed failure without effect: the retry is applied and the node runs again.
    Harness h({kTwoSubtasks, kNoEdges, kTransient, kRetryNode0});
    // Call 1 is node-0's first attempt, call 2 its retry and call 3 node-1, so just the first
    // attempt fails.
    auto first_fails = [typed](const NodeExecutionRequest& q, int call) -> NodeAnswer {
      return typed(call == 1 ? TypedExecutionStatus::Failed : TypedExecutionStatus::Completed, 30)(q, call);
    };
    auto r = run(PlanMonitor(h.client), h.executor(first_fails), "x", binding);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(h.executed, (std::vector<std::string>{"node-0", "node-0", "node-1"}));
    // The error text is built from the hold on the execution and does not use the receipt's own
    // text, "done".
    EXPECT_EQ(to_json(r->result.events[5]),
              R"({"type":"node_failed","node_id":"node-0","error":"typed execution hold on node 'node-0': execution_failed"})");
    EXPECT_TRUE(r->result.success) << derive_execution_outcome(r->result).to_json();
    // The receipt's text becomes the result of the node, and node-0 counts once although it ran
    // twice.
    EXPECT_EQ(derive_execution_outcome(r->result).to_json(),
              R"({"completed_nodes":2,"results":{"node-0":"done","node-1":"done"},"skipped_nodes":0,"status":"completed"})");
  }
  {  // A retry next to a replacement is held as a whole.
    Harness h({kTwoSubtasks, kNoEdges, kTransient,
               R"({"strategy":"RETRY","description":"d","actions":[{"type":"retry_node","node_id":"node-0"},)"
               R"({"type":"replace_node","old_node_id":"node-0","new_description":"x","new_capabilities":[]}]})"});
    auto r = run(PlanMonitor(h.client), h.executor(typed(TypedExecutionStatus::Failed, 30)), "x", binding);
    ASSERT_TRUE(r);
    const auto& events = r->result.events;
    // Of the two proposed actions none is applied, although the retry on its own goes through in
    // the case before. The hold then names the action that stood in the way, replace_node.
    EXPECT_EQ(to_json(events[events.size() - 2]),
              R"({"type":"recovery_applied","cycle":1,"applied_count":0,"held_count":1})");
    EXPECT_EQ(to_json(events.back()),
              R"({"type":"plan_held","reason":{"code":"recovery_unsupported","node_id":"node-0","action_kind":"replace_node"}})");
    EXPECT_EQ(r->result.error, "recovery proposal was not applied");
  }
}

// Builds fresh components for each call, so agents and audit records of one test do not reach
// another. Tests keep the returned struct because the hooks share its objects, and the checks read
// them there.
GovernanceComponents components(double budget_usd) {
  GovernanceComponents c;
  c.lifecycle = std::make_shared<AgentLifecycleManager>();
  c.lifecycle->set_agent_limit(50);
  c.accountability = std::make_shared<AccountabilityTracker>();
  c.clearance = std::make_shared<ClearanceEnforcer>();
  c.cascade = std::make_shared<CascadeManager>(c.lifecycle);
  c.bypass = std::make_shared<BypassManager>();
  c.vacancy = std::make_shared<VacancyManager>();
  c.dereliction = *DerelictionDetector::create();
  c.budget = std::make_shared<GovernanceBudgetTracker>(budget_usd);
  c.audit = std::make_shared<AuditTrail>();
  c.transport = std::make_shared<MessageTransport>();
  return c;
}

TEST(PlanMonitor, GovernedRunInjectsSnapshotsAndAudits) {
  Harness h({kTwoSubtasks, kNoEdges});
  GovernanceComponents c = components(10.0);
  auto hooks = GovernanceHooks::create(c).value();
  PlanMonitor monitor(h.client);
  // Has to come before the run, since the hooks are used from planning on: the first audit entry
  // is about the decomposition.
  monitor.with_governance(hooks);
  auto r = run(monitor, h.executor(ok));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->result.success);
  // A snapshot event precedes the start of each node, so positions after planning differ from
  // those in a run without governance: node-0 starts at 5 instead of 4.
  EXPECT_EQ(kinds(r->result.events),
            (std::vector<std::string>{"decomposition_started", "subtasks_produced", "specs_designed", "plan_composed",
                                      "governance_context_injected", "node_started", "node_completed",
                                      "governance_context_injected", "node_started", "node_completed",
                                      "plan_completed"}));
  // One agent is registered per node, and finished agents stay in the total.
  EXPECT_EQ(c.lifecycle->count_total(), 2u);
  std::vector<std::string> actions;
  for (const AuditRecord& a : c.audit->records()) actions.push_back(a.action);
  // The trail follows the run step by step. The key check falls between decomposition and
  // composition, and the agent for node-1 is recorded only after node-0 has completed, because
  // node-1 depends on it.
  EXPECT_EQ(actions, (std::vector<std::string>{"decomposing: add up",
                                               "context authorization: NO key-level clearance check ran — zero declared keys",
                                               "plan composed", "spawned for node: node-0", "completed node: node-0",
                                               "spawned for node: node-1", "completed node: node-1",
                                               "plan completed successfully"}));
}

TEST(PlanMonitor, GovernedRunWithoutBudgetWarnsAndHolds) {
  Harness h({kTwoSubtasks, kNoEdges, kTransient, kRetryNode0});
  // A budget of 0.0 counts as used up from the start, which gives the zone "blocked".
  GovernanceComponents c = components(0.0);
  auto hooks = GovernanceHooks::create(c).value();
  PlanMonitor monitor(h.client);
  monitor.with_governance(hooks);
  auto r = run(monitor, h.executor([](const NodeExecutionRequest&, int) -> NodeAnswer { return std::unexpected("boom"); }));
  ASSERT_TRUE(r);
  // Index 6 comes after the four planning events, the injected snapshot and the start of node-0.
  EXPECT_EQ(to_json(r->result.events[6]),
            R"({"type":"budget_warning","dimension":"financial","usage_pct":1.0,"zone":"blocked"})");
  // The warning leaves one entry pending in the bypass manager but does not end the run, which
  // goes on to the recovery proposal.
  EXPECT_EQ(c.bypass->pending_count(), 1u);
  EXPECT_EQ(r->result.error, "recovery proposal has not been applied");

  // Works on a copy, so the entry check is added for the second run alone and the first hooks stay
  // as they are.
  auto refusing = std::make_shared<GovernanceHooks>(*hooks);
  refusing->on_node_entry = [](std::string_view, std::string_view) -> std::expected<void, ExecutorError> {
    return std::unexpected(ExecutorError::make(ExecutorError::Kind::GovernanceViolation, "closed"));
  };
  Harness g({kTwoSubtasks, kNoEdges});
  PlanMonitor blocked(g.client);
  blocked.with_governance(refusing);
  auto refused = run(blocked, g.executor(ok));
  // A refusal at node entry still yields a MonitorRun. The executor is not called, and the outcome
  // is "refused" and not "failed". No recovery is tried, so the two planning answers are enough.
  ASSERT_TRUE(refused);
  EXPECT_TRUE(g.executed.empty());
  EXPECT_EQ(refused->result.error, "per-node governance blocked node 'node-0': governance violation: closed");
  EXPECT_EQ(derive_execution_outcome(refused->result).to_json(),
            R"({"reason":{"code":"node_entry_denied","node_id":"node-0"},"status":"refused"})");
}

TEST(OrphanDetection, FreezesAgentsOfGoneParentsOnce) {
  GovernanceComponents c = components(1.0);
  auto hooks = GovernanceHooks::create(c).value();
  auto parent = c.lifecycle->spawn_for_node("p", "parent").value();
  auto child = c.lifecycle->spawn_for_node("c", "child", parent).value();
  // Has no parent at all, so it must not be taken for an orphan.
  auto loner = c.lifecycle->spawn_for_node("l", "loner").value();
  (void)loner;
  detect_and_freeze_orphans(*hooks);
  EXPECT_TRUE(c.vacancy->records().empty());  // the parent still runs
  // This ends the parent by a plain transition and not by a cascade, so the child is left behind
  // without a running parent.
  ASSERT_TRUE(c.lifecycle->transition(parent, LifecycleState::failed("x")));
  detect_and_freeze_orphans(*hooks);
  // A second pass over the same state must not add another record for an agent that is already
  // frozen.
  detect_and_freeze_orphans(*hooks);
  auto records = c.vacancy->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].agent_id, child);
  EXPECT_EQ(records[0].parent_id, parent);
  const AuditRecord last = c.audit->records().back();
  EXPECT_EQ(last.action, "orphan detected and frozen");
  EXPECT_EQ(core::to_json(last.context), R"({"parent_id":")" + parent.hyphenated() + R"("})");
}

}  // namespace
}  // namespace rudivir::morvel_agents

/*
 * Checks how monitor events are written as JSON and how a log of them is judged to give the
 * outcome of a run. build_monitor_result() joins the plan, the log, an error text and a recovery
 * count; derive_execution_outcome() then weighs that evidence. Many logs are made by editing
 * happy_log() at fixed positions, so a change to that list shifts what the tests remove or insert.
 * An undetermined outcome means that the evidence is incomplete or contradicts itself, which is
 * kept apart from a failed run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvel_agents/monitor_events.h"

namespace rudivir::morvel_agents {
namespace {

namespace ev = event;

// The fourth field marks a node as optional. It is the one thing that varies here, and it decides
// whether skipping node-1 is acceptable.
ComposedPlan two_nodes(bool second_optional = false) {
  ComposedPlan plan;
  plan.name = "p";
  plan.nodes = {{"node-0", 0, "fetch", false, std::nullopt}, {"node-1", 1, "sum", second_optional, std::nullopt}};
  return plan;
}

// value() throws when the text is not valid JSON, so a mistyped literal fails the test at once.
core::JsonText json(std::string_view text) { return core::JsonText::parse(text).value(); }

// Positions matter to the tests below: 0 to 3 are planning, 4 and 5 belong to node-0, 6 and 7 to
// node-1, and 8 is the terminal event. The results name node-1 first, so a sorted outcome can be
// told from one that copies its input.
std::vector<MonitorEvent> happy_log() {
  return {ev::DecompositionStarted{"add up"},
          ev::SubtasksProduced{2},
          ev::SpecsDesigned{0, 2},
          ev::PlanComposed{2, 0},
          ev::NodeStarted{"node-0"},
          ev::NodeCompleted{"node-0"},
          ev::NodeStarted{"node-1"},
          ev::NodeCompleted{"node-1"},
          ev::PlanCompleted{json(R"({"node-1":{"ok":1},"node-0":{"ok":1}})")}};
}

TEST(MonitorOutcome, CompletedRunWritesSortedOutcome) {
  MonitorResult r = build_monitor_result(two_nodes(), happy_log(), std::nullopt, 0);
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(derive_execution_outcome(r).to_json(),
            R"({"completed_nodes":2,"results":{"node-0":{"ok":1},"node-1":{"ok":1}},"skipped_nodes":0,"status":"completed"})");
  // Only the first 150 characters are compared, a cut that falls inside the third event.
  EXPECT_EQ(events_json(r.events).substr(0, 150),
            std::string(R"([{"type":"decomposition_started","objective":"add up"},{"type":"subtasks_produced","count":2},)"
                        R"({"type":"specs_designed","spawn_count":0,"inline_count":2},{"type":"plan_c)")
                .substr(0, 150));
  EXPECT_EQ(events_json({}), "[]");
}

TEST(MonitorOutcome, EventForms) {
  core::Uuid id = core::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
  // Event fields keep a fixed order with "type" first, whereas outcomes are sorted by key. The
  // match is exact, so even 100 in place of 100.0 would fail.
  const std::pair<MonitorEvent, std::string_view> cases[] = {
      {ev::GradientClassified{"node-0", zelk::GradientZone::Held},
       R"({"type":"gradient_classified","node_id":"node-0","action":"Held"})"},
      {ev::PlanHeld{hold::RecoveryNotApplied{"node-0", 1, 1}},
       R"({"type":"plan_held","reason":{"code":"recovery_not_applied","node_id":"node-0","cycle":1,"action_count":1}})"},
      {ev::PlanHeld{hold::ExecutionUnresolved{"n", ExecutionHoldCode::AccountingPending}},
       R"({"type":"plan_held","reason":{"code":"execution_unresolved","node_id":"n","reason":"accounting_pending"}})"},
      {ev::PlanHeld{hold::RecoveryRefusedByEffect{"n", "add_node", EffectState::Unreconciled}},
       R"({"type":"plan_held","reason":{"code":"recovery_refused_by_effect","node_id":"n","action_kind":"add_node","effect":"unreconciled"}})"},
      {ev::PlanRefused{{RefusalCode::GradientBlocked, "n"}},
       R"({"type":"plan_refused","reason":{"code":"gradient_blocked","node_id":"n"}})"},
      {ev::RecoveryApplied{2, 1, 0}, R"({"type":"recovery_applied","cycle":2,"applied_count":1,"held_count":0})"},
      {ev::BudgetWarning{"financial", 100.0, "exhausted"},
       R"({"type":"budget_warning","dimension":"financial","usage_pct":100.0,"zone":"exhausted"})"},
      {ev::GovernanceCascade{id, 3, "terminated"},
       R"({"type":"governance_cascade","source_agent":"67e55044-10b1-426f-9247-bb680e5fe0c8","affected_count":3,"trigger":"terminated"})"},
      {ev::GovernanceContextInjected{"n", GovernanceSnapshot{}},
       R"({"type":"governance_context_injected","node_id":"n","snapshot":{"budget_remaining_pct":100.0,)"
       R"("budget_consumed_microdollars":0,"plan_progress_pct":0.0,"nodes_completed":0,"nodes_total":0,)"
       R"("held_actions_count":0,"active_agents_count":0,"cascade_events_count":0}})"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(to_json(e), text);
}

TEST(MonitorOutcome, HeldFailedAndSkipped) {
  auto log = happy_log();
  // Keeps the planning events and the start of node-0, so the events added next describe a failure
  // of its first attempt.
  log.resize(5);
  log.push_back(ev::NodeFailed{"node-0", "boom"});
  log.push_back(ev::GradientClassified{"node-0", zelk::GradientZone::Held});
  log.push_back(ev::RecoveryStarted{1, "node-0"});
  log.push_back(ev::RecoveryProposed{1, 1});
  log.push_back(ev::PlanHeld{hold::RecoveryNotApplied{"node-0", 1, 1}});
  MonitorResult held = build_monitor_result(two_nodes(), log, std::string("recovery proposal has not been applied"), 1);
  EXPECT_FALSE(held.success);
  // The reason that an event writes with "code" first is sorted here, which puts "action_count"
  // ahead of it.
  EXPECT_EQ(derive_execution_outcome(held).to_json(),
            R"({"reason":{"action_count":1,"code":"recovery_not_applied","cycle":1,"node_id":"node-0"},"status":"held"})");

  // Cuts back to the failure of node-0 and gives the run a different ending.
  log.resize(6);
  log.push_back(ev::PlanFailed{"max recovery cycles (0) exceeded for node 'node-0'"});
  // The error passed in is just "x", yet the reason in the outcome is the text of the PlanFailed
  // event: the log decides, not the argument.
  MonitorResult failed = build_monitor_result(two_nodes(), log, std::string("x"), 0);
  EXPECT_EQ(derive_execution_outcome(failed).to_json(),
            R"({"reason":"max recovery cycles (0) exceeded for node 'node-0'","status":"failed"})");

  // node-0 fails, starts again and completes, and is counted once as completed. node-1 fails and
  // is skipped, so the results hold no entry for it.
  std::vector<MonitorEvent> skipped = {ev::NodeStarted{"node-0"}, ev::NodeFailed{"node-0", "x"}, ev::NodeStarted{"node-0"},
                                       ev::NodeCompleted{"node-0"}, ev::NodeStarted{"node-1"}, ev::NodeFailed{"node-1", "y"},
                                       ev::NodeSkipped{"node-1"}, ev::PlanCompleted{json(R"({"node-0":1})")}};
  MonitorResult done = build_monitor_result(two_nodes(true), skipped, std::nullopt, 0);
  EXPECT_TRUE(done.success);
  EXPECT_EQ(derive_execution_outcome(done).to_json(),
            R"({"completed_nodes":1,"results":{"node-0":1},"skipped_nodes":1,"status":"completed"})");
  // The same skip of a required node is no valid evidence.
  EXPECT_EQ(derive_execution_outcome(build_monitor_result(two_nodes(false), skipped, std::nullopt, 0)).to_json(),
            R"({"reason":"invalid_node_evidence","status":"undetermined"})");
}

TEST(MonitorOutcome, EveryUndeterminedCode) {
  // The error text and the recovery count stay empty, so the log and the plan alone lead to the
  // code under test.
  auto with = [](std::vector<MonitorEvent> log, ComposedPlan plan = two_nodes()) {
    return derive_execution_outcome(build_monitor_result(std::move(plan), std::move(log), std::nullopt, 0)).to_json();
  };
  auto code = [](std::string_view c) { return R"({"reason":")" + std::string(c) + R"(","status":"undetermined"})"; };
  ComposedPlan empty;
  EXPECT_EQ(with({ev::PlanCompleted{json("{}")}}, empty), code("empty_plan"));
  auto log = happy_log();
  // Without its last event the log does not say how the run ended.
  log.pop_back();
  EXPECT_EQ(with(log), code("missing_terminal"));
  auto late = happy_log();
  // A node event after the terminal one conflicts with it just as a second terminal event does.
  late.push_back(ev::NodeStarted{"node-0"});
  EXPECT_EQ(with(late), code("conflicting_terminals"));
  auto twice = happy_log();
  twice.push_back(ev::PlanFailed{"x"});
  EXPECT_EQ(with(twice), code("conflicting_terminals"));
  // A completion needs a start before it, and a node id must belong to the plan, also when it is
  // named only in a hold reason. Each of these logs ends in a single terminal event, so the node
  // evidence is what is left to object to.
  EXPECT_EQ(with({ev::NodeCompleted{"node-0"}, ev::PlanFailed{"x"}}), code("invalid_node_evidence"));
  EXPECT_EQ(with({ev::NodeStarted{"ghost"}, ev::PlanFailed{"x"}}), code("invalid_node_evidence"));
  EXPECT_EQ(with({ev::PlanHeld{hold::RecoveryUnsupported{"ghost", "add_node"}}}), code("invalid_node_evidence"));
  auto partial = happy_log();
  // Removes node-1's start and completion and drops it from the results as well. The outputs then
  // agree with the log, and what remains wrong is that a required node never ran.
  partial.erase(partial.begin() + 6, partial.begin() + 8);
  partial.back() = ev::PlanCompleted{json(R"({"node-0":{"ok":1}})")};
  EXPECT_EQ(with(partial), code("invalid_node_evidence"));
  auto extra = happy_log();
  // Both nodes completed here, so the objection is to the results themselves: first a node outside
  // the plan, then an array in place of an object keyed by node id.
  extra.back() = ev::PlanCompleted{json(R"({"node-0":1,"node-1":2,"node-2":3})")};
  EXPECT_EQ(with(extra), code("invalid_output_evidence"));
  extra.back() = ev::PlanCompleted{json(R"([1,2])")};
  EXPECT_EQ(with(extra), code("invalid_output_evidence"));
  auto unapplied = happy_log();
  // Goes in right after planning: two actions proposed, none applied, two held. A plan that
  // completes after that is not counted as completed, although both nodes ran.
  unapplied.insert(unapplied.begin() + 4, ev::RecoveryProposed{1, 2});
  unapplied.insert(unapplied.begin() + 5, ev::RecoveryApplied{1, 0, 2});
  EXPECT_EQ(with(unapplied), code("unapplied_recovery"));
}

}  // namespace
}  // namespace rudivir::morvel_agents

/*
 * Pins the exact texts that runtime errors and metrics produce, along with how errors are
 * classified into terminal outcomes. Errors are built directly and never come from a run, so a
 * failure here points to the formatting or mapping code. The same error can appear in several
 * forms: message() describes only the error itself, failure_report() adds context and causes for a
 * caller, and debug() shows the nested structure.
 */
#include "runtime/runtime_error.h"

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "runtime/runtime_metrics.h"

namespace rudivir::runtime {
namespace {

using core::Duration;

// What a caller reports: the soft-limit and undetermined-gate texts of their own, the
// run failure with its causes, and a build failure with the factory's refusal as its cause.
TEST(RuntimeErrorTest, FailureReports) {
  // This node failure gets a sentence of its own, without the "workflow execution failed:" prefix
  // that the general case at the end of this group carries.
  EXPECT_EQ(failure_report(RuntimeError::node_failed("n", core::NodeError::soft_time_limit_exceeded())),
            "workflow soft time-limit exceeded in node 'n'");
  // An absent input and a malformed predicate share one frame and differ only in the reason after
  // the colon. Both say that no verdict was reached, so that the error is not mistaken for a
  // closed gate.
  EXPECT_EQ(failure_report(RuntimeError::GateUndetermined{"g", core::GateInputAbsent{core::SharedText("flag")}}),
            "node 'g' has a gate whose predicate could not be evaluated: it names the input 'flag', which the node "
            "never received. This is NOT the same as the gate saying no -- the predicate had no verdict to give.");
  EXPECT_EQ(failure_report(RuntimeError::GateUndetermined{"g", core::GateMalformedPredicate{"bad operator"}}),
            "node 'g' has a gate whose predicate could not be evaluated: bad operator. This is NOT the same as the "
            "gate saying no -- the predicate had no verdict to give.");
  EXPECT_EQ(failure_report(RuntimeError::timeout(Duration::from_millis(1500))),
            "workflow execution failed: workflow execution timed out after 1.5s");
  // message() for such an error is just "node 'a' failed". The report also has to carry the node's
  // own error text and the detail beneath it, so both are searched for without fixing how they are
  // joined.
  const std::string failed =
      failure_report(RuntimeError::node_failed("a", core::NodeError::execution_failed("boom", "disk full")));
  EXPECT_TRUE(failed.starts_with("workflow execution failed: node 'a' failed")) << failed;
  EXPECT_NE(failed.find("boom"), std::string::npos) << failed;
  EXPECT_NE(failed.find("disk full"), std::string::npos) << failed;

  const core::BuildError empty = core::BuildError::EmptyWorkflow{};
  EXPECT_EQ(build_failure_report(empty), "workflow build failed: " + empty.message());
  // An empty workflow has no underlying error, so there is no cause to show; the report above is
  // then the prefix plus the message.
  EXPECT_FALSE(build_failure_cause(empty));
  const core::BuildError refused =
      core::BuildError::NodeCreationFailed{"n", "Http", core::NodeError::execution_failed("bad url", "no scheme")};
  // Here a factory refused the node, and the cause keeps both layers: the refusal and the detail
  // behind it.
  const auto cause = build_failure_cause(refused);
  ASSERT_TRUE(cause);
  EXPECT_NE(cause->find("bad url"), std::string::npos) << *cause;
  EXPECT_NE(cause->find("no scheme"), std::string::npos) << *cause;
}

TEST(RuntimeErrorTest, MessagesOfTheVariants) {
  struct Case {
    RuntimeError error;
    std::string message;
  };
  // Some rows differ in a single choice. A requested cancel adds no reason, while a drain timeout
  // names it; an interrupted iteration mentions work still running only when it was detached, not
  // when it was dropped. Durations pick their unit: 1500 ms is shown as 1.5s, 100 ms as 100ms.
  const Case cases[] = {
      {RuntimeError::cancelled(CancelCause::Requested), "workflow execution was cancelled"},
      {RuntimeError::cancelled(CancelCause::DrainTimeout),
       "workflow execution was cancelled: runtime drain timeout expired"},
      {RuntimeError::timeout(Duration::from_millis(1500)), "workflow execution timed out after 1.5s"},
      {RuntimeError::node_failed("a", core::NodeError::missing_input("x")), "node 'a' failed"},
      {RuntimeError::internal("x"), "internal runtime error: x"},
      {RuntimeError::RunAlreadyActive{"r1"},
       "run 'r1' is already active in this runtime: a run id addresses exactly one in-flight "
       "execution"},
      {RuntimeError::CycleIterationsExhausted{"cycle#1", 3, 3, core::CapSource::Declared},
       "cycle 'cycle#1' did not terminate within 3 iteration(s) after 3 performed (the limit "
       "declared for this cycle)"},
      {RuntimeError::CycleIterationInterrupted{"cycle#0", 1, CycleLimitKind::Cycle,
                                               Duration::from_millis(100),
                                               IterationDisposition::Dropped},
       "cycle 'cycle#0' iteration 1 exceeded its whole-cycle limit of 100ms"},
      {RuntimeError::CycleIterationInterrupted{"cycle#0", 0, CycleLimitKind::Iteration,
                                               Duration::from_millis(50),
                                               IterationDisposition::Detached},
       "cycle 'cycle#0' iteration 0 exceeded its per-iteration limit of 50ms; detached work from "
       "this iteration is still running"},
      {RuntimeError::GateUndetermined{"g", core::GateMalformedPredicate{"bad"}},
       "node 'g' has a gate whose predicate could not be evaluated: MalformedPredicate { detail: "
       "\"bad\" }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(RuntimeErrorTest, OutcomesAndTheFailedTerminalRecord) {
  // No error means the run completed, so a null pointer is a valid argument here.
  EXPECT_EQ(outcome_of(nullptr), TerminalOutcome::Completed);
  const RuntimeError timeout = RuntimeError::timeout(Duration::from_secs(1));
  EXPECT_EQ(outcome_of(&timeout), TerminalOutcome::TimedOut);
  const RuntimeError drain = RuntimeError::cancelled(CancelCause::DrainTimeout);
  EXPECT_EQ(terminal_outcome_name(outcome_of(&drain)), "cancelled_by_drain");

  // A record that could not be written is an error in itself, but it carries the run's real
  // result. The outcome is taken from that inner result, so a successful run still counts as
  // completed and a drained one as cancelled by drain.
  auto success = std::make_shared<RunResult>(RunResult{ExecutionResult{}});
  const RuntimeError not_written_ok = RuntimeError::TerminalRecordNotWritten{"r", success, {}, "storage error: x"};
  EXPECT_EQ(not_written_ok.message(),
            "run r ended completed but its terminal execution record was NOT written: storage error: x");
  EXPECT_EQ(outcome_of(&not_written_ok), TerminalOutcome::Completed);
  auto drained = std::make_shared<RunResult>(RunResult{drain});
  const RuntimeError not_written_drain = RuntimeError::TerminalRecordNotWritten{"r", drained, {}, "e"};
  EXPECT_EQ(not_written_drain.message(),
            "run r ended cancelled_by_drain but its terminal execution record was NOT written: e");
}

TEST(RuntimeErrorTest, SourcesAndDebugForms) {
  const RuntimeError failed = RuntimeError::node_failed("a", core::NodeError::missing_input("x"));
  EXPECT_EQ(failed.source_message(), "missing required input: x");
  // The debug form nests the source error and puts strings in quotes, unlike source_message(),
  // which gives the source as plain text.
  EXPECT_EQ(failed.debug(), "NodeFailed { node_id: \"a\", source: MissingInput { name: \"x\" } }");
  EXPECT_EQ(RuntimeError::cancelled(CancelCause::Requested).debug(), "Cancelled { cause: Requested }");
  // An internal error wraps no other error, so it has no source message rather than an empty one.
  EXPECT_FALSE(RuntimeError::internal("x").source_message().has_value());
}

TEST(RuntimeMetricsTest, RenderingAndDurations) {
  RuntimeMetrics m;
  const std::string fresh = render_runtime_metrics(m);
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix check: the started counter must come first, with its HELP and TYPE lines ahead of the
  // value.
  EXPECT_EQ(fresh.rfind("# HELP rudivir_workflow_started_total Total number of workflow executions started.\n"
                        "# TYPE rudivir_workflow_started_total counter\n"
                        "rudivir_workflow_started_total 0\n",
                        0),
            0u);
  // The newline in front ties the match to the start of a line, so the HELP and TYPE lines that
  // also contain the name cannot satisfy it. The one at the end makes sure that 0 is the whole
  // value.
  EXPECT_NE(fresh.find("\nrudivir_workflow_execution_duration_seconds_total 0\n"), std::string::npos);
  EXPECT_EQ(fresh.back(), '\n');

  // Durations are given in microseconds. The failed run adds 0, so the total stays at 1200 while
  // both workflow counters reach 1.
  m.record_workflow_complete(1200);
  m.record_workflow_failed(0);
  m.record_node_executed();
  EXPECT_EQ(m.total_execution_us(), 1200u);
  EXPECT_EQ(m.workflows_completed(), 1u);
  EXPECT_EQ(m.workflows_failed(), 1u);
  const std::string text = render_runtime_metrics(m);
  // The total is kept in microseconds but rendered in seconds: 1200 / 1,000,000 = 0.0012, without
  // rounding to 0 or padding with zeros.
  EXPECT_NE(text.find("\nrudivir_workflow_execution_duration_seconds_total 0.0012\n"), std::string::npos);
  EXPECT_NE(text.find("\nrudivir_nodes_executed_total 1\n"), std::string::npos);
  // Nine HELP/TYPE/value triples.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 27);
}

}  // namespace
}  // namespace rudivir::runtime

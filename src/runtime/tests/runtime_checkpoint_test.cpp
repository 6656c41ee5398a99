/*
 * Runs small arithmetic workflows through a runtime and checks which records are saved for a run
 * and whether a later resume continues from them or refuses. CountNode adds a constant, counts its
 * calls in g_log and fails on demand, so outputs show which values were restored and counts show
 * which nodes ran. RecordingStore keeps the records for inspection or returns errors as told. The
 * crash tests set g_log.failing, run until the flaky node fails, read the records, clear the
 * switch and resume under the same run id. g_log is shared by all tests here, so the fixture
 * resets it.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "core/durability/durability_error.h"
#include "core/log.h"
#include "core/workflow_builder.h"
#include "runtime/checkpoint.h"
#include "runtime/runtime.h"
#include "runtime/tests/runtime_test_support.h"
#include "stores/in_memory_checkpoint_store.h"
#include "stores/in_memory_execution_store.h"

namespace rudivir::runtime {
namespace {

using core::NodeError;
using core::ParamDef;
using core::Value;
using core::ValueMap;
using core::WorkflowCheckpoint;
using namespace testing;

// Calls per node id, and the switch that makes "flaky" nodes fail (the simulated crash).
CallLog g_log;

int calls(const std::string& id) { return g_log.calls(id); }

// The list is static because input_params returns a span over it: the span refers to the vector's
// storage and would dangle if each call built its own.
const std::vector<ParamDef>& count_params() {
  static const std::vector<ParamDef> params{ParamDef{.name = core::SharedText("in")},
                                            ParamDef{.name = core::SharedText("add")},
                                            ParamDef{.name = core::SharedText("flaky")}};
  return params;
}

// out = in + add; counts its calls; fails while g_log.failing is set if configured "flaky".
class CountNode : public core::Node {
 public:
  // add falls back to 1 when it is absent or not an integer. For flaky only the presence of the
  // key counts, so a config with flaky = false would mark the node flaky too.
  explicit CountNode(ValueMap config)
      : add_(config.get("add") ? config.get("add")->as_integer().value_or(1) : 1),
        flaky_(config.get("flaky") != nullptr) {}
  std::string_view type_name() const noexcept override { return "Count"; }
  std::span<const ParamDef> input_params() const noexcept override { return count_params(); }
  // No outputs are declared, yet execute returns "out", and that is the name the tests connect
  // from.
  std::span<const ParamDef> output_params() const noexcept override { return {}; }
  std::expected<ValueMap, NodeError> execute(const core::ExecutionContext& ctx,
                                             ValueMap inputs) const override {
    // Counted before the failure check, so a simulated crash is a call as well: a node that fails
    // once and then succeeds on resume shows 2.
    g_log.count(ctx.node_id);
    // The switch is read at call time, not at construction, so one and the same workflow can fail
    // in its first run and succeed when resumed.
    if (flaky_ && g_log.failing.load()) return std::unexpected(NodeError::internal("simulated crash"));
    // A missing or non-integer input reads as 0, so workflows can run without inputs.
    std::int64_t in = 0;
    if (const Value* v = inputs.get("in")) in = v->as_integer().value_or(0);
    return ValueMap{{"out", Value(in + add_)}};
  }

 private:
  std::int64_t add_;
  bool flaky_;
};

// Keeps every saved record in order; optionally refuses every save.
class RecordingStore final : public stores::CheckpointStore {
 public:
  // The switches are independent: with failing_delete alone, records are saved normally and only
  // the purge of a run reports an error.
  explicit RecordingStore(bool failing = false, bool failing_delete = false)
      : failing_(failing), failing_delete_(failing_delete) {}
  // Returns a copy made under the lock, so a test can go on using it while a later resume appends
  // further records.
  std::vector<WorkflowCheckpoint> saved() const {
    std::lock_guard lock(mu_);
    return saved_;
  }

 protected:
  stores::DurabilityOp<std::string> do_save(WorkflowCheckpoint cp) override {
    // Refuses before saved_ is touched, so a failing store stays empty. The error travels in the
    // operation's result and is not thrown.
    if (failing_) co_return std::unexpected(core::DurabilityError::storage("disk full"));
    std::lock_guard lock(mu_);
    // Copies cp instead of moving it, because its checkpoint_id is still needed for the result.
    saved_.push_back(cp);
    co_return cp.checkpoint_id;
  }
  // Lookup by checkpoint id finds nothing in this store; do_load_latest is the lookup that
  // searches the recorded ones.
  stores::DurabilityOp<std::optional<WorkflowCheckpoint>> do_load(std::string) override {
    co_return std::nullopt;
  }
  stores::DurabilityOp<std::optional<WorkflowCheckpoint>> do_load_latest(std::string run_id) override {
    std::lock_guard lock(mu_);
    // saved_ is in save order, so the first match from the back is the newest record of the run.
    // With records for levels 1 and 2 of a run, this gives the one for level 2.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->run_id == run_id) co_return *it;
    }
    co_return std::nullopt;
  }
  // Empty even when records exist, so the test that inspects this listing does so with the
  // in-memory store.
  stores::DurabilityOp<std::vector<WorkflowCheckpoint>> do_list_incomplete() override {
    co_return std::vector<WorkflowCheckpoint>{};
  }
  stores::DurabilityOp<void> do_delete(std::string) override {
    co_return std::expected<void, core::DurabilityError>{};
  }
  // Erases nothing in either case: success reports zero removed records, and saved_ can still be
  // read after a purge was attempted.
  stores::DurabilityOp<std::size_t> do_delete_run(std::string) override {
    if (failing_delete_) co_return std::unexpected(core::DurabilityError::storage("read-only"));
    co_return std::size_t{0};
  }
  stores::DurabilityOp<std::size_t> do_gc(std::uint64_t) override { co_return 0; }

 private:
  bool failing_;
  bool failing_delete_;
  // Mutable so that the const accessor saved() can lock it.
  mutable std::mutex mu_;
  std::vector<WorkflowCheckpoint> saved_;
};

// Gives each test a registry with the Count and Sleep nodes, a way to create a runtime with a
// chosen policy and store, and the four-node workflow most tests share. Tests that loop over
// several cases call SetUp again themselves to clear the counts.
class CheckpointTest : public RuntimeFixture {
 protected:
  void SetUp() override {
    g_log.reset();
    (void)registry->register_factory(std::make_unique<Factory<CountNode>>("Count"));
    (void)registry->register_factory(std::make_unique<HangFactory>("Sleep", sleep_started));
  }
  // Clears the switch even when a test returned early from a failed ASSERT, so that flaky nodes of
  // the next test do not start out failing.
  void TearDown() override { g_log.failing = false; }

  // Counts the "Sleep" node bodies that have started.
  std::shared_ptr<StartSignal> sleep_started = std::make_shared<StartSignal>();

  std::shared_ptr<Runtime> runtime(CheckpointPolicy policy, std::shared_ptr<stores::CheckpointStore> store) {
    RuntimeConfig config;
    config.checkpoint_policy = policy;
    // The tests with x <-> y groups need this; the acyclic chain runs under the same setting.
    config.enable_cycles = true;
    auto rt = Runtime::create(std::move(config), registry);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(rt.has_value());
    (*rt)->set_checkpoint_store(std::move(store));
    return *rt;
  }
  // a -> b -> c, and s beside b in level 2 ("flaky" on b when asked).
  core::WorkflowHandle chain(bool flaky_b) {
    core::WorkflowBuilder b;
    // Built separately because a node that must not fail needs the flaky key to be absent, not
    // false.
    ValueMap b_config{{"add", Value(10)}};
    if (flaky_b) b_config.insert("flaky", Value(true));
    // With in = 2 this gives a = 3, b = 13, s = 8 and c = 113. Nothing reads the output of s, so s
    // can run, be restored or be skipped without changing c.
    b.add_node("Count", "a", {{"add", Value(1)}})
        .add_node("Count", "b", std::move(b_config))
        .add_node("Count", "s", {{"add", Value(5)}})
        .add_node("Count", "c", {{"add", Value(100)}})
        .connect("a", "out", "b", "in")
        .connect("a", "out", "s", "in")
        .connect("b", "out", "c", "in");
    return build(std::move(b));
  }
};

// The workflow's node ids in level order, without `done`.
std::vector<std::string> level_order(const core::Workflow& wf, std::set<std::string> done) {
  // Reads the order from the workflow itself, so the expectations do not depend on whether b or s
  // comes first within their level.
  std::vector<std::string> out;
  for (const auto& level : wf.levels()) {
    for (const auto i : level) {
      if (!done.contains(wf.node_id(i))) out.push_back(wf.node_id(i));
    }
  }
  return out;
}

TEST_F(CheckpointTest, PerLevelWritesOneRecordPerLevel) {
  auto store = std::make_shared<RecordingStore>();
  auto rt = runtime(CheckpointPolicy::PerLevel, store);
  auto wf = chain(false);
  auto r = rt->execute_blocking(wf, ValueMap{{"in", Value(2)}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto saved = store->saved();
  ASSERT_EQ(saved.size(), 3u);
  // What is left after each of the three levels: b, s and c after the first, c after the second,
  // nothing after the third.
  const std::vector<std::vector<std::string>> pending{level_order(*wf, {"a"}), {"c"}, {}};
  EXPECT_EQ(pending[0].size(), 3u);
  for (std::size_t i = 0; i < saved.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(saved[i].run_id, r->run_id);
    // current_level is the number of finished levels and so also the zero-based index of the level
    // to run next: 1 after a, 2 after b and s, 3 at the end.
    EXPECT_EQ(saved[i].current_level, i + 1);
    EXPECT_EQ(saved[i].version, 2u);
    ASSERT_TRUE(saved[i].gate_record.has_value());
    EXPECT_FALSE(saved[i].cycle_position.has_value());
    EXPECT_EQ(saved[i].pending_node_ids, pending[i]);
    EXPECT_EQ(saved[i].workflow_inputs, (ValueMap{{"in", Value(2)}}));
    // Each of the four nodes is either completed or pending: 1 + 3, then 3 + 1, then 4 + 0.
    EXPECT_EQ(saved[i].completed_nodes.size() + pending[i].size(), 4u);
  }
  EXPECT_NE(saved[0].checkpoint_id, saved[1].checkpoint_id);
  // 2 + 1 + 10 + 100: the last record holds the final output, not just the ids of the completed
  // nodes.
  EXPECT_EQ(*saved[2].completed_nodes.at("c").get("out")->as_integer(), 113);
}

// Covers both ways in which nothing gets written: a working store under the Never policy, and a
// writing policy without a store. The second run must succeed too, so a missing store is no error
// for execution, though it is one for resume.
TEST_F(CheckpointTest, NeverPolicyOrNoStoreWritesNothing) {
  auto store = std::make_shared<RecordingStore>();
  ASSERT_TRUE(runtime(CheckpointPolicy::Never, store)->execute_blocking(chain(false), {}).has_value());
  EXPECT_TRUE(store->saved().empty());
  ASSERT_TRUE(runtime(CheckpointPolicy::PerNode, nullptr)->execute_blocking(chain(false), {}).has_value());
}

// A run that fails in level 2 leaves records behind; the resumed run skips what completed,
// runs the rest once and ends with every output.
TEST_F(CheckpointTest, ResumeAfterCrashSkipsCompletedNodesAndFinishes) {
  for (const auto policy : {CheckpointPolicy::PerLevel, CheckpointPolicy::PerNode}) {
    SCOPED_TRACE(static_cast<int>(policy));
    // The fixture's own SetUp ran only once for the whole test. Without this call the counts of
    // the first policy would be added to those of the second.
    SetUp();
    auto store = std::make_shared<RecordingStore>();
    auto rt = runtime(policy, store);
    auto wf = chain(true);
    // Only b is flaky in this chain, so a and s still succeed while the switch is on.
    g_log.failing = true;
    auto crashed = rt->execute_blocking(wf, ValueMap{{"in", Value(2)}});
    ASSERT_FALSE(crashed.has_value());
    const auto before = store->saved();
    // Guards front() on an empty vector, so that a run that saved nothing is reported by the size
    // checks below instead of causing undefined behaviour here.
    std::string run_id = before.empty() ? "" : before.front().run_id;
    if (policy == CheckpointPolicy::PerLevel) {
      // Only level 1 finished without a failure.
      ASSERT_EQ(before.size(), 1u);
      // s may have completed as well, but its level did not, because b failed. There is no second
      // record, and the resume has to run s again.
      EXPECT_EQ(before[0].current_level, 1u);
    } else {
      // a, then s (level 2, beside the failing b).
      ASSERT_EQ(before.size(), 2u);
      // A per-node record is written before its level counts as finished, so current_level lags
      // behind: 0 after a, 1 after s. completed_nodes then tells which nodes of that level need
      // not run again.
      EXPECT_EQ(before[0].current_level, 0u);
      EXPECT_EQ(before[1].current_level, 1u);
      EXPECT_TRUE(before[1].completed_nodes.contains("s"));
    }
    g_log.failing = false;
    auto resumed = rt->resume_blocking(wf, run_id);
    ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
    EXPECT_EQ(resumed->run_id, run_id);
    EXPECT_EQ(out_of(*resumed, "a"), 3);
    // b is fed the recorded 3 of a, which gives 13, and c continues from there to 113.
    EXPECT_EQ(out_of(*resumed, "b"), 13);
    EXPECT_EQ(out_of(*resumed, "s"), 8);
    EXPECT_EQ(out_of(*resumed, "c"), 113);
    EXPECT_EQ(calls("a"), 1);
    EXPECT_EQ(calls("b"), 2);  // failed, then ran on resume
    EXPECT_EQ(calls("c"), 1);
    // s completed before the crash only under the per-node policy.
    EXPECT_EQ(calls("s"), policy == CheckpointPolicy::PerNode ? 1 : 2);
    // Counts only what the resume itself ran: b and c under the per-node policy, b, s and c under
    // the per-level one.
    EXPECT_EQ(resumed->metadata.nodes_executed, policy == CheckpointPolicy::PerNode ? 2u : 3u);
  }
}

TEST_F(CheckpointTest, ResumeKeepsDeclinedNodesDeclinedAndStartsAtTheRecordedLevel) {
  auto store = std::make_shared<RecordingStore>();
  auto rt = runtime(CheckpointPolicy::PerLevel, store);
  auto wf = chain(false);
  // A record made by hand with values no real run would give: from a = 40, b would be 50 and not
  // 7. An output of 107 for c can therefore only come from the recorded b.
  WorkflowCheckpoint cp = WorkflowCheckpoint::create("run-x", workflow_hash(*wf));
  cp.completed_nodes.emplace("a", ValueMap{{"out", Value(40)}});
  cp.completed_nodes.emplace("b", ValueMap{{"out", Value(7)}});
  // This entry is what keeps s from running. s also stands in pending_node_ids, which lists what
  // has not completed, whether skipped or not.
  cp.gate_record->skipped.emplace("s", core::SkipReason::gate_closed());
  cp.current_level = 2;
  cp.pending_node_ids = {"s", "c"};
  {
    auto saving = std::make_shared<stores::InMemoryCheckpointStore>();
    rt->set_checkpoint_store(saving);
    auto op = saving->save(cp);
    // save returns an asynchronous operation, which block_on drives to its end on the runtime's
    // host. Two results are then checked: that of block_on and, inside it, that of the store.
    auto done = core::async::block_on(rt->host(), std::move(op));
    ASSERT_TRUE(done && *done);
  }
  auto r = rt->resume_blocking(wf, "run-x");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(calls("a") + calls("b") + calls("s"), 0);
  EXPECT_EQ(out_of(*r, "c"), 107);
  EXPECT_EQ(r->metadata.nodes_executed, 1u);
  // The skip reason is carried from the record into the result of the resumed run.
  EXPECT_EQ(r->skipped.at("s"), SkipReason::gate_closed());
}

// Goes through three refusals, each one step further along: no store, a store without a record for
// the run, and a record whose format is not supported.
TEST_F(CheckpointTest, ResumeRefusals) {
  auto wf = chain(false);
  auto rt = runtime(CheckpointPolicy::PerLevel, nullptr);
  auto none = rt->resume_blocking(wf, "r1");
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().message().find("no checkpoint store is configured"), std::string::npos)
      << none.error().message();

  auto store = std::make_shared<stores::InMemoryCheckpointStore>();
  rt->set_checkpoint_store(store);
  auto absent = rt->resume_blocking(wf, "r1");
  ASSERT_FALSE(absent.has_value());
  EXPECT_NE(absent.error().message().find("is not in the checkpoint store"), std::string::npos);

  // The hash "h" does not belong to wf either, yet the expected message names the version: the
  // format is judged before the workflow hash.
  WorkflowCheckpoint bad = WorkflowCheckpoint::create("r1", "h");
  bad.version = 7;
  auto op = store->save(bad);
  auto done = core::async::block_on(rt->host(), std::move(op));
  ASSERT_TRUE(done && *done);
  auto refused = rt->resume_blocking(wf, "r1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            fmt::format("refusing to resume run_id r1: checkpoint {} (format v7) cannot be resumed: "
                        "format version 7 is not supported",
                        bad.checkpoint_id));
  EXPECT_EQ(calls("a"), 0);
}

// check_resumable returns no value for a usable record and otherwise the reason against it. The
// fresh record passes although "h" is not the hash of wf, so comparing hashes is not part of this
// check.
TEST_F(CheckpointTest, CheckResumableReasons) {
  auto wf = chain(false);
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each one edits a
    // newly created version 2 record, so cases cannot affect one another.
    void (*edit)(WorkflowCheckpoint&);
    std::optional<core::NotResumableReason> expected;
  };
  const Case cases[] = {
      {"fresh record", [](WorkflowCheckpoint&) {}, std::nullopt},
      {"unknown version", [](WorkflowCheckpoint& c) { c.version = 3; },
       core::NotResumableReason::unsupported_version(3)},
      {"v2 without gate record", [](WorkflowCheckpoint& c) { c.gate_record.reset(); },
       core::NotResumableReason::version_field_mismatch()},
      {"v1 with gate record", [](WorkflowCheckpoint& c) { c.version = 1; },
       core::NotResumableReason::version_field_mismatch()},
      {"v1, level 1 unfinished",
       [](WorkflowCheckpoint& c) {
         // Level 2 comes next, so a, b and s should be settled, but s has no output. Without a
         // gate record it cannot be known whether s was skipped or never ran, so the record is
         // refused and s is named.
         c.version = 1;
         c.gate_record.reset();
         c.current_level = 2;
         c.completed_nodes.emplace("a", ValueMap{});
         c.completed_nodes.emplace("b", ValueMap{});
       },
       core::NotResumableReason::predates_gate_record("s")},
      {"v1, all below complete",
       [](WorkflowCheckpoint& c) {
         // The same old format is accepted here: only a lies below level 1, and it has completed,
         // so no skipped node is in question.
         c.version = 1;
         c.gate_record.reset();
         c.current_level = 1;
         c.completed_nodes.emplace("a", ValueMap{});
       },
       std::nullopt},
      {"skipped node not in workflow",
       [](WorkflowCheckpoint& c) { c.gate_record->skipped.emplace("zz", core::SkipReason::gate_closed()); },
       core::NotResumableReason::inconsistent_record("zz")},
      {"skipped and completed",
       [](WorkflowCheckpoint& c) {
         // b cannot have both run and been skipped. Each entry is valid on its own; the
         // contradiction is what makes the record inconsistent.
         c.completed_nodes.emplace("b", ValueMap{});
         c.gate_record->skipped.emplace("b", core::SkipReason::gate_closed());
       },
       core::NotResumableReason::inconsistent_record("b")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowCheckpoint cp = WorkflowCheckpoint::create("r", "h");
    c.edit(cp);
    EXPECT_EQ(check_resumable(*wf, cp), c.expected);
  }
}

TEST_F(CheckpointTest, BuildCheckpointListsPendingInLevelOrderAndSortsTheGateRecord) {
  auto wf = chain(false);
  std::map<std::string, SkipReason, std::less<>> skipped;
  skipped.emplace("s", SkipReason::gate_closed());
  skipped.emplace("c", SkipReason::transitively_gated("b"));
  InertGates gates{.incomplete_below_resume = true, .known = {"a"}};
  // With nothing completed, all four nodes are pending. a and c stand alone in the first and last
  // levels, so their places are fixed. Default gates are recorded as complete.
  auto empty = build_checkpoint("r", "h", *wf, {}, {}, InertGates{}, {}, 0, std::nullopt);
  EXPECT_EQ(empty.pending_node_ids, level_order(*wf, {}));
  EXPECT_EQ(empty.pending_node_ids.front(), "a");
  EXPECT_EQ(empty.pending_node_ids.back(), "c");
  EXPECT_EQ(empty.gate_record->inert_gates, core::InertGates::complete());

  auto cp = build_checkpoint("r", "h", *wf, {{"a", ValueMap{{"out", Value(1)}}}}, skipped, gates,
                             ValueMap{{"in", Value(0)}}, 1, core::CheckpointCyclePosition{2, 5});
  // Only a is left out, although s and c are passed as skipped. The pending list leaves out
  // completed nodes alone; the gate record tells which of the rest were skipped.
  EXPECT_EQ(cp.pending_node_ids, level_order(*wf, {"a"}));
  EXPECT_EQ(cp.completed_nodes.size(), 1u);
  // s was inserted first, but entries are ordered by node id, so c comes first.
  EXPECT_EQ(cp.gate_record->skipped.begin()->first, "c");
  EXPECT_EQ(cp.gate_record->skipped.at("c"), core::SkipReason::transitively_gated("b"));
  EXPECT_EQ(cp.gate_record->inert_gates, core::InertGates::incomplete_below_resume({"a"}));
  EXPECT_EQ(cp.cycle_position, (core::CheckpointCyclePosition{2, 5}));
  auto again = build_checkpoint("r", "h", *wf, {{"a", ValueMap{{"out", Value(1)}}}}, skipped, gates,
                                ValueMap{{"in", Value(0)}}, 1, core::CheckpointCyclePosition{2, 5});
  // Equal arguments still give a new id for each record. Once the id and the creation time are
  // copied over, comparing whole records shows that all other fields depend on the arguments
  // alone.
  EXPECT_NE(again.checkpoint_id, cp.checkpoint_id);
  again.checkpoint_id = cp.checkpoint_id;
  again.created_at = cp.created_at;
  EXPECT_EQ(again, cp);
}

TEST_F(CheckpointTest, FailingStoreDoesNotFailTheRunAndWarnsPerWrite) {
  auto rt = runtime(CheckpointPolicy::PerLevel, std::make_shared<RecordingStore>(true));
  core::ScopedLogCapture capture;
  auto r = rt->execute_blocking(chain(false), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // No input is given, so a starts from 0: 0 + 1 + 10 + 100.
  EXPECT_EQ(out_of(*r, "c"), 111);
  const auto warnings = capture.sink().events_named("failed to write workflow checkpoint (best-effort, continuing)");
  // One warning for each of the three levels: a refused save does not stop the later ones from
  // being tried.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].field("run_id"), r->run_id);
  EXPECT_EQ(warnings[0].field("operation"), "save");
  EXPECT_EQ(warnings[0].field("error"), "storage error: disk full");
  EXPECT_TRUE(warnings[0].has_field("checkpoint_id"));
}

TEST_F(CheckpointTest, CycleIterationsWriteRecordsAndResumeAfterTheGroup) {
  core::WorkflowBuilder b;
  b.add_node("Count", "start", {{"add", Value(0)}})
      .add_node("Count", "x", {{"add", Value(1)}})
      .add_node("Count", "y", {{"add", Value(10)}})
      .add_node("Count", "end", {{"add", Value(0)}, {"flaky", Value(true)}})
      .connect("start", "out", "x", "in")
      .connect("x", "out", "y", "in")
      .connect("y", "out", "x", "in")
      .connect("y", "out", "end", "in");
  b.enable_cycles(true);
  core::CycleDeclaration d;
  d.node_ids = {"x", "y"};
  // No termination condition is set, so the cap ends the group. Reaching it is not an error here:
  // the walk goes on to "end", which is where the run fails.
  d.max_iterations = 3;
  b.add_cycle_declaration(std::move(d));
  auto wf = build(std::move(b));
  auto store = std::make_shared<RecordingStore>();
  auto rt = runtime(CheckpointPolicy::PerNode, store);
  g_log.failing = true;
  auto crashed = rt->execute_blocking(wf, {});
  ASSERT_FALSE(crashed.has_value());
  const auto saved = store->saved();
  // Only the iteration records: segments and iterations write no per-node records.
  ASSERT_EQ(saved.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(saved[i].cycle_position.has_value());
    // Names the iteration to run next, counted from 0. In the last record it is 3, equal to the
    // cap, which leaves no iteration to run.
    EXPECT_EQ(saved[i].cycle_position->next_iteration, i + 1);
    // Iteration records carry their place in cycle_position; current_level holds the level count,
    // one past the last level index.
    EXPECT_EQ(saved[i].current_level, wf->level_count());
  }
  // Each round adds 11 to the previous y: x = 1, y = 11, then x = 12, y = 22, then x = 23, y = 33.
  EXPECT_EQ(*saved[2].completed_nodes.at("y").get("out")->as_integer(), 33);

  g_log.failing = false;
  auto resumed = rt->resume_blocking(wf, saved[0].run_id);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
  EXPECT_EQ(out_of(*resumed, "end"), 33);
  EXPECT_EQ(calls("start"), 1);
  EXPECT_EQ(calls("x"), 3);  // the cap was reached before the crash: no further iteration
  // Once for the simulated crash and once in the resumed run.
  EXPECT_EQ(calls("end"), 2);
}

// A group that ended on its condition records, in that iteration's checkpoint, where the walk
// goes on after it: resuming from that record runs no further iteration of the group, and
// starts the next group (if any) from its first iteration.
TEST_F(CheckpointTest, GroupEndedByItsConditionIsNotResumedIntoAnotherIteration) {
  struct Case {
    std::string what;
    bool second_group;  // p <-> q after x <-> y; the crash is then in p, else in "end"
  };
  for (const Case& c : {Case{"last group", false}, Case{"group before another", true}}) {
    SCOPED_TRACE(c.what);
    SetUp();
    core::WorkflowBuilder b;
    b.add_node("Count", "start", {{"add", Value(0)}})
        .add_node("Count", "x", {{"add", Value(1)}})
        .add_node("Count", "y", {{"add", Value(10)}})
        .connect("start", "out", "x", "in")
        .connect("x", "out", "y", "in")
        .connect("y", "out", "x", "in");
    ValueMap end_config{{"add", Value(0)}};
    // Both variants must crash after x and y are done but before another checkpoint is written, so
    // the flaky key goes to p when there is a second group and to "end" when there is none.
    if (c.second_group) {
      b.add_node("Count", "p", {{"add", Value(100)}, {"flaky", Value(true)}})
          .add_node("Count", "q", {{"add", Value(1000)}})
          .connect("y", "out", "p", "in")
          .connect("p", "out", "q", "in")
          .connect("q", "out", "p", "in")
          .add_node("Count", "end", std::move(end_config))
          .connect("q", "out", "end", "in");
      core::CycleDeclaration second;
      second.node_ids = {"p", "q"};
      second.max_iterations = 2;
      b.add_cycle_declaration(std::move(second));
    } else {
      end_config.insert("flaky", Value(true));
      b.add_node("Count", "end", std::move(end_config)).connect("y", "out", "end", "in");
    }
    b.enable_cycles(true);
    core::CycleDeclaration d;
    d.node_ids = {"x", "y"};
    d.max_iterations = 5;
    // y is 11 after the first iteration and 22 after the second.
    d.termination = core::TerminationCondition::field_compare("y", "out", core::CompareOp::Ge, Value(20));
    b.add_cycle_declaration(std::move(d));
    auto wf = build(std::move(b));
    // The group indexes are read through condensation() below, so the test stops here if there is
    // none.
    ASSERT_TRUE(wf && wf->condensation());

    auto store = std::make_shared<RecordingStore>();
    auto rt = runtime(CheckpointPolicy::PerLevel, store);
    g_log.failing = true;
    auto crashed = rt->execute_blocking(wf, {});
    ASSERT_FALSE(crashed.has_value());
    EXPECT_EQ(calls("x"), 2);
    const auto saved = store->saved();
    // One record for each of the two iterations of x and y. p and "end" fail before anything after
    // them can be saved.
    ASSERT_EQ(saved.size(), 2u);
    const auto& groups = wf->condensation()->groups;
    std::uint32_t xy = 0;
    // Without a second group this stays at the number of groups, one past the last index. With
    // one, the loop replaces it by the index of the group that contains p.
    std::uint32_t pq = static_cast<std::uint32_t>(groups.size());
    for (const auto& g : groups) {
      if (std::find(g.member_ids.begin(), g.member_ids.end(), "p") != g.member_ids.end()) {
        pq = g.index;
      } else {
        xy = g.index;
      }
    }
    // y is 11 here, still below 20, so the record points to iteration 1 of the same group.
    EXPECT_EQ(saved[0].cycle_position, (core::CheckpointCyclePosition{xy, 1}));
    // Past the group: the next one from its start, or past the last group id.
    EXPECT_EQ(saved[1].cycle_position, (core::CheckpointCyclePosition{pq, 0}));

    g_log.failing = false;
    auto resumed = rt->resume_blocking(wf, saved[0].run_id);
    ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
    EXPECT_EQ(calls("x"), 2);
    EXPECT_EQ(calls("y"), 2);
    EXPECT_EQ(out_of(*resumed, "y"), 22);
    if (c.second_group) {
      EXPECT_EQ(calls("p"), 3);  // the crash, then two iterations
      // p and q start from y = 22: 122 and 1122 in the first iteration, 1222 and 2222 in the
      // second, where the cap of 2 ends the group.
      EXPECT_EQ(out_of(*resumed, "end"), 2222);
    } else {
      EXPECT_EQ(out_of(*resumed, "end"), 22);
    }
    // In the variant with two groups the crash in p came before "end" was reached; in the other,
    // "end" itself failed once.
    EXPECT_EQ(calls("end"), c.second_group ? 1 : 2);
  }
}

// A record written for another definition of the workflow is refused; the same definition
// resumes.
TEST_F(CheckpointTest, ResumeRefusesARecordOfAnotherWorkflow) {
  auto store = std::make_shared<RecordingStore>();
  auto rt = runtime(CheckpointPolicy::PerLevel, store);
  auto wf = chain(true);
  g_log.failing = true;
  ASSERT_FALSE(rt->execute_blocking(wf, ValueMap{{"in", Value(2)}}).has_value());
  g_log.failing = false;
  const auto saved = store->saved();
  ASSERT_EQ(saved.size(), 1u);
  const std::string run_id = saved[0].run_id;

  // Same node ids and edges as chain(true). Only the configuration differs: a adds 2 instead of 1,
  // and b is not flaky. The hash therefore has to cover node settings and not just the shape of
  // the graph.
  core::WorkflowBuilder changed;
  changed.add_node("Count", "a", {{"add", Value(2)}})
      .add_node("Count", "b", {{"add", Value(10)}})
      .add_node("Count", "s", {{"add", Value(5)}})
      .add_node("Count", "c", {{"add", Value(100)}})
      .connect("a", "out", "b", "in")
      .connect("a", "out", "s", "in")
      .connect("b", "out", "c", "in");
  auto other = build(std::move(changed));
  ASSERT_NE(workflow_hash(*other), workflow_hash(*wf));
  // Compared again after the refusal, to show that the record is rejected before any node runs.
  const int before = calls("a") + calls("b") + calls("s") + calls("c");
  auto refused = rt->resume_blocking(other, run_id);
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().get_if<RuntimeError::CheckpointNotResumable>(), nullptr)
      << refused.error().message();
  EXPECT_EQ(refused.error().message(),
            fmt::format("refusing to resume run_id {}: checkpoint {} (format v2) cannot be resumed: it "
                        "was written for workflow hash {} but the workflow being resumed hashes to "
                        "{}; its recorded outputs and position belong to another definition",
                        run_id, saved[0].checkpoint_id, workflow_hash(*wf), workflow_hash(*other)));
  EXPECT_EQ(calls("a") + calls("b") + calls("s") + calls("c"), before);

  // The refusal did not use up the record: the same run id still resumes with the matching
  // workflow.
  auto resumed = rt->resume_blocking(wf, run_id);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
  EXPECT_EQ(out_of(*resumed, "c"), 113);
}

// An operator cancel purges the run's records; when the purge fails, the kill marker still
// keeps the run from being resumed.
TEST_F(CheckpointTest, CancelledRunIsPurgedAndNeverResumed) {
  for (const bool purge_fails : {false, true}) {
    SCOPED_TRACE(purge_fails);
    std::shared_ptr<stores::CheckpointStore> store;
    if (purge_fails) {
      // Saves work and only the purge fails, so the record of the cancelled run stays behind and
      // the refusal below has to come from the kill marker.
      store = std::make_shared<RecordingStore>(false, true);
    } else {
      store = std::make_shared<stores::InMemoryCheckpointStore>();
    }
    auto rt = runtime(CheckpointPolicy::PerLevel, store);
    rt->set_execution_store(std::make_shared<stores::InMemoryExecutionStore>());
    core::WorkflowBuilder b;
    b.add_node("Count", "a", {}).add_node("Sleep", "z", {}).connect("a", "out", "z", "in");
    auto wf = build(std::move(b));
    // Cancels while z runs, after a's level has been checkpointed.
    const std::size_t seen = sleep_started->count();
    // execute_blocking holds this thread until the run ends, so the cancel has to come from
    // another one.
    std::thread canceller([&] {
      EXPECT_TRUE(sleep_started->wait_beyond(seen));
      const auto ids = rt->in_flight_run_ids();
      if (!ids.empty()) rt->cancel(ids.front());
    });
    core::ScopedLogCapture capture;
    auto r = rt->execute_blocking(wf, {});
    // Joined before the next ASSERT, since returning early with a joinable std::thread would
    // terminate the process.
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(rt->metrics().checkpoint_purge_failed(), purge_fails ? 1u : 0u);
    std::string run_id;
    if (purge_fails) {
      // The cast is valid because store is a RecordingStore exactly when purge_fails is true.
      auto saved = std::static_pointer_cast<RecordingStore>(store)->saved();
      ASSERT_EQ(saved.size(), 1u);
      run_id = saved[0].run_id;
    } else {
      // The empty listing shows the purge. It leaves no record from which to read a run id, hence
      // the placeholder used for the resume.
      auto listing = store->list_incomplete();
      auto listed = core::async::block_on(rt->host(), std::move(listing));
      ASSERT_TRUE(listed && *listed);
      EXPECT_TRUE((*listed)->empty());
      run_id = "unknown";
    }
    auto resumed = rt->resume_blocking(wf, run_id);
    ASSERT_FALSE(resumed.has_value());
    const std::string expected = purge_fails ? "predates a kill recorded at" : "is not in the checkpoint store";
    EXPECT_NE(resumed.error().message().find(expected), std::string::npos) << resumed.error().message();
    SetUp();
  }
}

}  // namespace
}  // namespace rudivir::runtime

// The contract of every HistoryStore.
#include "stores/tests/history_store_suite.h"

#include <fmt/format.h>

#include "stores/tests/store_test_support.h"

namespace rudivir::stores::testing {
namespace {

// Checks how a HistoryStore combines run records with node entries that arrive separately. A run
// must be recorded before append_node() accepts entries for it. Within a run the node id
// identifies an entry, so a later entry replaces the earlier one of that node, whether it comes
// from append_node() or inside a run record. Recording a run again replaces its own fields but
// keeps the entries of nodes it does not mention.
RunHistoryRecord start_record(std::string run) {
  RunHistoryRecord r;
  r.run_id = std::move(run);
  r.workflow_hash = "0123456789abcdef";
  r.status = ExecutionStatus::Running;
  r.started_at = "2026-01-01T00:00:00Z";
  r.node_count = 3;
  return r;
}

NodeHistoryEntry started(std::string node, std::string at = "2026-01-01T00:00:01Z") {
  NodeHistoryEntry e;
  e.node_id = std::move(node);
  e.node_type = "noop";
  e.status = NodeHistoryStatus::Started;
  e.started_at = std::move(at);
  return e;
}

// The entry is taken by value and keeps its node and start time, as a completion must match the
// start it replaces. Completed gets an output; every other status gets an error text instead.
NodeHistoryEntry finished(NodeHistoryEntry e, NodeHistoryStatus status) {
  e.status = status;
  e.completed_at = "2026-01-01T00:00:02Z";
  e.duration_us = 1'000'001;
  if (status == NodeHistoryStatus::Completed) {
    core::ValueMap out;
    out.insert("n", core::Value(std::int64_t{7}));
    out.insert("account", core::Value("[REDACTED]"));
    core::ValueMap nested;
    // A float, a boolean and a null in one array show that each value keeps its type inside nested
    // data.
    nested.insert("list", core::Value::array({core::Value(1.5), core::Value(true), core::Value()}));
    out.insert("nested", core::Value(std::move(nested)));
    e.output = std::move(out);
  } else {
    e.error = "node 'a' failed: \"quoted\"\n";
  }
  return e;
}

TEST_P(HistoryStoreSuite, StartNodesAndTerminalRecordRoundTrip) {
  EXPECT_FALSE(ok(store->get_history("r1")));
  auto record = start_record("r1");
  ok(store->record(record));
  EXPECT_EQ(ok(store->get_history("r1")), record);

  // "b" is appended before "a" with the same start time, so the order expected at the end can come
  // only from the node id.
  ok(store->append_node("r1", started("b")));
  ok(store->append_node("r1", started("a")));
  // The completion entry takes the place of the start entry of its node.
  ok(store->append_node("r1", finished(started("a"), NodeHistoryStatus::Completed)));
  ok(store->append_node("r1", finished(started("b"), NodeHistoryStatus::Failed)));

  auto terminal = record;
  terminal.status = ExecutionStatus::Failed;
  terminal.completed_at = "2026-01-01T00:00:09Z";
  terminal.duration_us = 9'000'000;
  terminal.tenant_id = "acme";
  terminal.agent_id = "agent-7";
  terminal.error = "node 'b' failed";
  terminal.workflow_name = "orders";
  terminal.metadata = {{"rudivir_execution_record_not_written", "storage error: x"}, {"empty", ""}};
  // The largest unsigned 64-bit value does not fit a signed 64-bit integer, so a back end with
  // signed columns needs a representation that brings it back unchanged.
  terminal.classification = {3, std::numeric_limits<std::uint64_t>::max()};
  // The terminal record carries an entry for "b" only. It must turn the stored Failed into
  // Cancelled and leave the completed "a" in place.
  terminal.nodes = {finished(started("b"), NodeHistoryStatus::Cancelled)};
  ok(store->record(terminal));

  auto expected = terminal;
  expected.nodes = {finished(started("a"), NodeHistoryStatus::Completed),
                    finished(started("b"), NodeHistoryStatus::Cancelled)};
  EXPECT_EQ(ok(store->get_history("r1")), expected);
  EXPECT_FALSE(ok(store->get_history("r2")));
}

TEST_P(HistoryStoreSuite, RecordingAgainKeepsNodeEntriesOfOtherNodes) {
  ok(store->record(start_record("r")));
  ok(store->append_node("r", started("x")));
  // A second start record of the same run (a resumed run) writes no node entries.
  auto again = start_record("r");
  again.started_at = "2026-02-01T00:00:00Z";
  again.tenant_id = "t";
  ok(store->record(again));
  auto got = ok(store->get_history("r"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->started_at, "2026-02-01T00:00:00Z");
  EXPECT_EQ(got->tenant_id, std::optional<std::string>("t"));
  // The second record had no nodes, and that must not be taken as a request to delete "x".
  EXPECT_EQ(got->nodes, std::vector<NodeHistoryEntry>{started("x")});
  // Fields a record leaves out are cleared, not kept from the stored one.
  ok(store->record(start_record("r")));
  EXPECT_EQ(ok(store->get_history("r"))->tenant_id, std::nullopt);
}

TEST_P(HistoryStoreSuite, NodeEntriesAreOrderedByStartThenNodeId) {
  ok(store->record(start_record("r")));
  ok(store->append_node("r", started("c", "2026-01-01T00:00:03Z")));
  ok(store->append_node("r", started("b", "2026-01-01T00:00:01Z")));
  // "a" ties with "c" at second 3 and is appended last, yet must come before it; "b" at second 1
  // leads.
  ok(store->append_node("r", started("a", "2026-01-01T00:00:03Z")));
  auto got = ok(store->get_history("r"));
  ASSERT_TRUE(got);
  std::vector<std::string> ids;
  for (const auto& e : got->nodes) ids.push_back(e.node_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c"}));
}

TEST_P(HistoryStoreSuite, AppendingToAnUnknownRunIsRefused) {
  // run() is used here in place of ok() because the failure itself is the expected result and its
  // text is examined.
  auto appended = run(store->append_node("ghost", started("a")));
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().to_string(), "storage error: append_node failed: no history record for run 'ghost'");
  // The refused append must not leave a run record behind.
  EXPECT_FALSE(ok(store->get_history("ghost")));
}

TEST_P(HistoryStoreSuite, RunsAreKeptApart) {
  for (int i = 0; i < 4; ++i) {
    const std::string id = fmt::format("run-{}", i);
    ok(store->record(start_record(id)));
    ok(store->append_node(id, started(fmt::format("n{}", i))));
  }
  for (int i = 0; i < 4; ++i) {
    auto got = ok(store->get_history(fmt::format("run-{}", i)));
    ASSERT_TRUE(got);
    // Exactly one entry per run: a second would mean that nodes of another run leaked in.
    ASSERT_EQ(got->nodes.size(), 1u);
    EXPECT_EQ(got->nodes[0].node_id, fmt::format("n{}", i));
  }
}

}  // namespace
}  // namespace rudivir::stores::testing

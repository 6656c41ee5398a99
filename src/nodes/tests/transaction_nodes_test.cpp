#include "nodes/transaction/transaction_nodes.h"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "core/log.h"
#include "core/node_registry.h"
#include "nodes/registration.h"
#include "nodes/transaction/saga_step_registry.h"

namespace rudivir::nodes::transaction {
namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;
using Result = std::expected<ValueMap, NodeError>;

Result run(const core::Node& node, ValueMap inputs, const core::ExecutionContext& ctx = {}) {
  if (const auto* async = node.as_async()) {
    auto done = core::async::block_on(core::async::ThreadPoolHost::shared(), async->execute_async(ctx, std::move(inputs)));
    EXPECT_TRUE(done.has_value());
    return done ? std::move(*done) : std::unexpected(NodeError::internal("block_on"));
  }
  return node.execute(ctx, std::move(inputs));
}

template <class NodeT>
std::unique_ptr<core::Node> make(ValueMap config = {}) {
  auto node = NodeT::create(std::move(config));
  EXPECT_TRUE(node.has_value());
  return std::move(*node);
}

std::string text(const Result& r) { return r ? std::string("ok") : r.error().message(); }
std::string str(const ValueMap& m, std::string_view key) {
  const Value* v = m.get(key);
  return v != nullptr && v->is_string() ? std::string(v->string_unchecked().view()) : std::string("<none>");
}
Value strings(std::initializer_list<std::string_view> items) {
  core::ValueArray out;
  for (auto s : items) out.emplace_back(s);
  return Value(std::move(out));
}
Value object(std::initializer_list<std::pair<std::string_view, Value>> entries) { return Value(ValueMap(entries)); }

TEST(TransactionFamily, RegistersFiveTypesAndKeepsAnEarlierFactory) {
  // A registry that already holds SagaStepNode keeps that factory; the other four arrive.
  core::NodeRegistry registry;
  core::NodeMetadata mine = SagaStepNode::metadata();
  mine.description = "earlier";
  (void)registry.register_factory(std::make_unique<PlainFactory<SagaStepNode>>(mine));
  register_transaction_nodes(registry);
  EXPECT_EQ(registry.size(), 5u);
  EXPECT_EQ(registry.get("SagaStepNode")->description, "earlier");

  core::NodeRegistry full;
  register_all_nodes(full);
  for (std::string_view name : {"TransactionContextNode", "SagaStepNode", "SagaCoordinatorNode",
                                "TwoPhaseCommitCoordinatorNode", "DistributedTransactionManagerNode"}) {
    const core::NodeMetadata* m = full.get(name);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_EQ(m->category, "transaction");
    EXPECT_EQ(m->version, "0.1.0");
    for (const auto& p : m->inputs) EXPECT_FALSE(p.description.has_value()) << name << " " << p.name.view();
    std::vector<std::string> required;
    for (const auto& p : m->inputs) {
      if (p.required) required.emplace_back(p.name.view());
    }
    if (name == "SagaStepNode") {
      EXPECT_EQ(required, (std::vector<std::string>{"step_id", "saga_id"}));
    } else {
      EXPECT_EQ(required, (std::vector<std::string>{"operation"})) << name;
    }
  }
  // The node object's own list carries the descriptions the registered one leaves out.
  auto tpc = full.create("TwoPhaseCommitCoordinatorNode", ValueMap{{"retry", Value(std::int64_t{3})}});
  ASSERT_TRUE(tpc);
  ASSERT_EQ((*tpc)->input_params().size(), 6u);
  EXPECT_EQ((*tpc)->input_params()[3].description, "Vote: yes or no");
  EXPECT_EQ(full.get("TwoPhaseCommitCoordinatorNode")->inputs.size(), 6u);
}

TEST(TransactionFamily, RequiredInputsOfTheWrongKindAreMissing) {
  for (auto& node : {make<TransactionContextNode>(), make<TwoPhaseCommitCoordinatorNode>(),
                     make<DistributedTransactionManagerNode>(), make<SagaCoordinatorNode>()}) {
    EXPECT_EQ(text(run(*node, ValueMap{{"operation", Value(std::int64_t{1})}})), "missing required input: operation");
  }
  auto step = make<SagaStepNode>();
  EXPECT_EQ(text(run(*step, ValueMap{{"saga_id", Value("s")}})), "missing required input: step_id");
  EXPECT_EQ(text(run(*step, ValueMap{{"step_id", Value("a")}})), "missing required input: saga_id");
}

TEST(SagaStep, ExecutesOnceAndCompensatesTheRecordedAction) {
  auto step = make<SagaStepNode>();
  auto other = make<SagaStepNode>(ValueMap{{"timeout_seconds", Value("10")}});
  EXPECT_EQ(static_cast<const SagaStepNode&>(*other).timeout_seconds(), 30);
  const std::string saga = "saga-step-test";
  auto first = run(*step, ValueMap{{"saga_id", Value(saga)}, {"step_id", Value("a")},
                                   {"action", object({{"type", Value("charge")}, {"params", object({{"amount", Value(std::int64_t{5})}})}})},
                                   {"compensate_action", object({{"type", Value("refund")}})}});
  ASSERT_TRUE(first) << text(first);
  EXPECT_EQ(first->get("step_result")->object_unchecked(),
            ValueMap({{"status", Value("ok")}, {"action_type", Value("charge")},
                      {"params", object({{"amount", Value(std::int64_t{5})}})}}));
  EXPECT_EQ(*first->get("compensation_available"), Value(true));

  // Run again through another node object: the recorded result comes back, nothing re-runs.
  auto again = run(*other, ValueMap{{"saga_id", Value(saga)}, {"step_id", Value("a")}, {"action", object({{"type", Value("noop")}})}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->get("step_result"), *first->get("step_result"));
  EXPECT_EQ(*again->get("execution_time_ms"), *first->get("execution_time_ms"));

  // The compensation type is the recorded one, not the one passed now.
  auto undo = run(*other, ValueMap{{"saga_id", Value(saga)}, {"step_id", Value("a")}, {"operation", Value("compensate")},
                                   {"compensate_action", object({{"type", Value("other")}})}});
  ASSERT_TRUE(undo);
  EXPECT_EQ(undo->get("step_result")->object_unchecked(),
            ValueMap({{"status", Value("compensated")}, {"compensation_type", Value("refund")}}));
  EXPECT_EQ(*undo->get("compensation_available"), Value(false));
  auto twice = run(*step, ValueMap{{"saga_id", Value(saga)}, {"step_id", Value("a")}, {"operation", Value("compensate")}});
  ASSERT_TRUE(twice);
  EXPECT_EQ(str(*twice, "step_status"), "compensated");
  EXPECT_EQ(*twice->get("step_result"), *first->get("step_result"));
}

TEST(SagaStep, ActionTypesAndRefusals) {
  auto step = make<SagaStepNode>();
  struct Case {
    std::string step_id;
    Value action;
    ValueMap want;
  };
  const Case cases[] = {
      {"no-type", object({{"params", object({{"k", Value("v")}})}}),
       ValueMap{{"status", Value("ok")}, {"action_type", Value("custom")}, {"params", object({{"k", Value("v")}})}}},
      {"empty", Value::empty_object(),
       ValueMap{{"status", Value("ok")}, {"action_type", Value("custom")}, {"params", Value::empty_object()}}},
      {"not-object", Value("text"),
       ValueMap{{"status", Value("ok")}, {"action_type", Value("custom")}, {"params", Value::empty_object()}}},
      {"noop", object({{"type", Value("noop")}, {"params", Value(std::int64_t{1})}}),
       ValueMap{{"status", Value("ok")}, {"action_type", Value("noop")}}},
  };
  for (const Case& c : cases) {
    auto r = run(*step, ValueMap{{"saga_id", Value("types")}, {"step_id", Value(c.step_id)}, {"action", c.action}});
    ASSERT_TRUE(r) << c.step_id << ": " << text(r);
    EXPECT_EQ(r->get("step_result")->object_unchecked(), c.want) << c.step_id;
  }
  EXPECT_EQ(text(run(*step, ValueMap{{"saga_id", Value("types")}, {"step_id", Value("x")}, {"action", object({{"type", Value("fail")}})}})),
            "node execution failed: saga step 'x' action explicitly failed");
  // The failed step is on record, so it can still be compensated.
  auto undo = run(*step, ValueMap{{"saga_id", Value("types")}, {"step_id", Value("x")}, {"operation", Value("compensate")}});
  ASSERT_TRUE(undo) << text(undo);
  EXPECT_EQ(str(undo->get("step_result")->object_unchecked(), "compensation_type"), "custom");

  EXPECT_EQ(text(run(*step, ValueMap{{"saga_id", Value("types")}, {"step_id", Value("never")}, {"operation", Value("compensate")}})),
            "node execution failed: saga step 'types:never' not found in registry");
  EXPECT_EQ(text(run(*step, ValueMap{{"saga_id", Value("types")}, {"step_id", Value("y")}, {"operation", Value("Compensate")}})),
            "invalid input 'operation': expected execute or compensate, got Compensate");
  EXPECT_EQ(text(run(*step, ValueMap{{"saga_id", Value("types")}, {"step_id", Value("y")}})), "missing required input: action");
  EXPECT_EQ(text(run(*step, ValueMap{{"saga_id", Value("types")}, {"step_id", Value("y")}, {"action", Value::empty_object()},
                                     {"timeout_seconds", Value(std::int64_t{-1})}})),
            "invalid input 'timeout_seconds': expected non-negative integer, got Integer(-1)");
  // "a" + "b:c" and "a:b" + "c" share one key.
  EXPECT_EQ(saga_step_key("a", "b:c"), saga_step_key("a:b", "c"));
}

struct RecordingStore final : SagaSnapshotStore {
  mutable std::vector<SagaSnapshot> saved;
  bool fail = false;
  boost::asio::awaitable<std::expected<void, std::string>> save(SagaSnapshot snapshot) const override {
    saved.push_back(std::move(snapshot));
    if (fail) co_return std::unexpected(std::string("disk full"));
    co_return std::expected<void, std::string>();
  }
};

TEST(SagaCoordinator, CompensatesCompletedStepsNewestFirstAndPersists) {
  auto coordinator = make<SagaCoordinatorNode>();
  auto store = std::make_shared<RecordingStore>();
  core::ExecutionContext ctx;
  ctx.run_id = "run-1";
  auto ext = std::make_shared<core::Extensions>();
  ext->set(SagaStoreExtension{store});
  ctx.extensions = ext;

  Value steps(core::ValueArray{object({{"step_id", Value("a")}}),
                               object({{"step_id", Value("b")}, {"compensate_action", object({{"type", Value("undo_b")}})}}),
                               object({{"step_id", Value("c")}})});
  auto started = run(*coordinator, ValueMap{{"operation", Value("start")}, {"steps", steps}}, ctx);
  ASSERT_TRUE(started) << text(started);
  const std::string id = str(*started, "saga_id");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(str(*started, "status"), "executing");
  EXPECT_TRUE(started->get("failed_step")->is_null());
  for (const char* step : {"a", "b", "b"}) {
    ASSERT_TRUE(run(*coordinator, ValueMap{{"operation", Value("step_complete")}, {"saga_id", Value(id)}, {"step_id", Value(step)}}, ctx));
  }
  auto failed = run(*coordinator, ValueMap{{"operation", Value("step_failed")}, {"saga_id", Value(id)}, {"step_id", Value("c")}}, ctx);
  ASSERT_TRUE(failed) << text(failed);
  EXPECT_EQ(str(*failed, "status"), "failed");
  EXPECT_EQ(str(*failed, "failed_step"), "c");
  EXPECT_EQ(*failed->get("completed_steps"), strings({"a", "b"}));
  const core::ValueArray& results = failed->get("compensation_results")->array_unchecked();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].object_unchecked(), ValueMap({{"step_id", Value("b")}, {"compensation_type", Value("undo_b")},
                                                    {"status", Value("compensated")}}));
  EXPECT_EQ(results[1].object_unchecked(), ValueMap({{"step_id", Value("a")}, {"compensation_type", Value("custom")},
                                                    {"status", Value("compensated")}}));

  // Final: step_failed returns it unchanged, the others refuse it, get_status reports it.
  auto unchanged = run(*coordinator, ValueMap{{"operation", Value("step_failed")}, {"saga_id", Value(id)}, {"step_id", Value("a")}}, ctx);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, *failed);
  EXPECT_EQ(text(run(*coordinator, ValueMap{{"operation", Value("abort")}, {"saga_id", Value(id)}}, ctx)),
            "node execution failed: cannot abort saga '" + id + "': status is 'failed'");
  EXPECT_EQ(text(run(*coordinator, ValueMap{{"operation", Value("step_complete")}, {"saga_id", Value(id)}, {"step_id", Value("c")}}, ctx)),
            "node execution failed: cannot complete step on saga '" + id + "': status is 'failed'");

  // Every change was handed to the store (start, three completions, the failure, the
  // unchanged failure); get_status was not.
  const std::size_t saves = store->saved.size();
  EXPECT_EQ(saves, 6u);
  ASSERT_TRUE(run(*coordinator, ValueMap{{"operation", Value("get_status")}, {"saga_id", Value(id)}}, ctx));
  EXPECT_EQ(store->saved.size(), saves);
  const SagaSnapshot& last = store->saved.back();
  EXPECT_EQ(last.status, "failed");
  ASSERT_EQ(last.steps.size(), 3u);
  EXPECT_EQ(last.steps[0].status, "completed");
  EXPECT_EQ(last.steps[2].status, "failed");
  EXPECT_EQ(last.created_at.size(), 20u);
  EXPECT_EQ(last.created_at.back(), 'Z');

  // A failing store is logged, never reported.
  store->fail = true;
  core::ScopedLogCapture capture;
  auto again = run(*coordinator, ValueMap{{"operation", Value("start")}, {"steps", steps}}, ctx);
  ASSERT_TRUE(again);
  bool logged = false;
  for (const auto& e : capture.events()) logged = logged || e.event == "failed to persist saga state";
  EXPECT_TRUE(logged);
}

TEST(SagaCoordinator, CompletionAbortAndRefusals) {
  auto c = make<SagaCoordinatorNode>();
  Value two(core::ValueArray{object({{"step_id", Value("a")}}), object({{"step_id", Value("b")}})});
  auto started = run(*c, ValueMap{{"operation", Value("start")}, {"steps", two}});
  ASSERT_TRUE(started);
  const std::string id = str(*started, "saga_id");
  ASSERT_TRUE(run(*c, ValueMap{{"operation", Value("step_complete")}, {"saga_id", Value(id)}, {"step_id", Value("a")}}));
  // An identifier nobody configured is refused and counts for nothing.
  EXPECT_EQ(text(run(*c, ValueMap{{"operation", Value("step_complete")}, {"saga_id", Value(id)}, {"step_id", Value("zzz")}})),
            "node execution failed: saga '" + id + "' has no step 'zzz'");
  auto done = run(*c, ValueMap{{"operation", Value("step_complete")}, {"saga_id", Value(id)}, {"step_id", Value("b")}});
  ASSERT_TRUE(done);
  EXPECT_EQ(str(*done, "status"), "completed");
  auto untouched = run(*c, ValueMap{{"operation", Value("step_failed")}, {"saga_id", Value(id)}, {"step_id", Value("a")}});
  ASSERT_TRUE(untouched);
  EXPECT_EQ(str(*untouched, "status"), "completed");
  EXPECT_TRUE(untouched->get("compensation_results")->array_unchecked().empty());

  // A repeated id is one step: completing it once completes the saga.
  Value repeated(core::ValueArray{object({{"step_id", Value("a")}}), object({{"step_id", Value("a")}})});
  auto twice = run(*c, ValueMap{{"operation", Value("start")}, {"steps", repeated}});
  ASSERT_TRUE(twice);
  auto once = run(*c, ValueMap{{"operation", Value("step_complete")}, {"saga_id", Value(str(*twice, "saga_id"))},
                               {"step_id", Value("a")}});
  ASSERT_TRUE(once);
  EXPECT_EQ(str(*once, "status"), "completed");

  auto other = run(*c, ValueMap{{"operation", Value("start")}, {"steps", two}});
  const std::string other_id = str(*other, "saga_id");
  auto aborted = run(*c, ValueMap{{"operation", Value("abort")}, {"saga_id", Value(other_id)}});
  ASSERT_TRUE(aborted);
  EXPECT_EQ(str(*aborted, "status"), "aborted");

  struct Case {
    ValueMap inputs;
    std::string message;
  };
  const Case cases[] = {
      {{{"operation", Value("Start")}},
       "invalid input 'operation': expected one of: start, step_complete, step_failed, abort, get_status, got Start"},
      {{{"operation", Value("start")}}, "missing required input: steps"},
      {{{"operation", Value("start")}, {"steps", Value("x")}}, "missing required input: steps"},
      {{{"operation", Value("start")}, {"steps", Value::empty_array()}},
       "invalid input 'steps': expected non-empty array of step configurations, got empty array"},
      {{{"operation", Value("start")}, {"steps", Value(core::ValueArray{object({{"step_id", Value(std::int64_t{1})}})})}},
       "invalid input 'steps[0].step_id': expected string, got missing or non-string"},
      {{{"operation", Value("get_status")}}, "missing required input: saga_id"},
      {{{"operation", Value("step_complete")}, {"saga_id", Value(id)}}, "missing required input: step_id"},
      {{{"operation", Value("get_status")}, {"saga_id", Value("nope")}}, "node execution failed: saga 'nope' not found"},
      {{{"operation", Value("step_failed")}, {"saga_id", Value("nope")}, {"step_id", Value("a")}},
       "node execution failed: saga 'nope' not found"},
  };
  for (const Case& k : cases) EXPECT_EQ(text(run(*c, k.inputs)), k.message);
}

TEST(TwoPhaseCommit, VotesDecideAndRefusals) {
  auto tpc = make<TwoPhaseCommitCoordinatorNode>(ValueMap{{"timeout_seconds", Value(std::int64_t{0})}});
  auto prepare = [&](Value participants) {
    return run(*tpc, ValueMap{{"operation", Value("prepare")}, {"participants", std::move(participants)}});
  };
  auto p = prepare(Value(core::ValueArray{object({{"id", Value("a")}}), object({{"id", Value("b")}}), object({{"id", Value("a")}})}));
  ASSERT_TRUE(p) << text(p);
  const std::string id = str(*p, "transaction_id");
  EXPECT_EQ(str(*p, "status"), "preparing");
  EXPECT_TRUE(p->get("commit_outcome")->is_null());
  EXPECT_EQ(p->get("votes")->object_unchecked(), ValueMap({{"a", Value()}, {"b", Value()}}));

  auto vote = [&](std::string_view who, std::string_view v) {
    return run(*tpc, ValueMap{{"operation", Value("vote")}, {"transaction_id", Value(id)},
                              {"participant_id", Value(who)}, {"vote", Value(v)}});
  };
  EXPECT_EQ(text(vote("a", "YES")), "invalid input 'vote': expected yes or no, got YES");
  EXPECT_EQ(text(vote("z", "yes")), "node execution failed: participant 'z' not registered for 2PC '" + id + "'");
  ASSERT_TRUE(vote("a", "yes"));
  ASSERT_TRUE(vote("a", "no"));
  auto last = vote("b", "yes");
  ASSERT_TRUE(last);
  EXPECT_EQ(str(*last, "status"), "prepared");
  EXPECT_EQ(last->get("votes")->object_unchecked(), ValueMap({{"a", Value("no")}, {"b", Value("yes")}}));
  EXPECT_EQ(text(vote("b", "yes")), "node execution failed: cannot vote on 2PC '" + id + "': status is 'prepared'");
  auto decided = run(*tpc, ValueMap{{"operation", Value("decide")}, {"transaction_id", Value(id)}});
  ASSERT_TRUE(decided);
  EXPECT_EQ(str(*decided, "status"), "aborted");
  EXPECT_EQ(str(*decided, "commit_outcome"), "abort");
  auto twice = run(*tpc, ValueMap{{"operation", Value("decide")}, {"transaction_id", Value(id)}});
  EXPECT_EQ(*twice, *decided);

  // A pending participant becomes timeout on decide; registering a voter keeps its vote.
  auto q = prepare(Value(core::ValueArray{object({{"id", Value("a")}}), object({{"id", Value("b")}})}));
  const std::string qid = str(*q, "transaction_id");
  ASSERT_TRUE(run(*tpc, ValueMap{{"operation", Value("vote")}, {"transaction_id", Value(qid)}, {"participant_id", Value("a")}, {"vote", Value("yes")}}));
  auto reg = run(*tpc, ValueMap{{"operation", Value("register_participant")}, {"transaction_id", Value(qid)}, {"participant_id", Value("a")}});
  EXPECT_EQ(reg->get("votes")->object_unchecked(), ValueMap({{"a", Value("yes")}, {"b", Value()}}));
  auto aborted = run(*tpc, ValueMap{{"operation", Value("decide")}, {"transaction_id", Value(qid)}});
  EXPECT_EQ(aborted->get("votes")->object_unchecked(), ValueMap({{"a", Value("yes")}, {"b", Value("timeout")}}));

  auto r = prepare(Value(core::ValueArray{object({{"id", Value("a")}})}));
  const std::string rid = str(*r, "transaction_id");
  ASSERT_TRUE(run(*tpc, ValueMap{{"operation", Value("vote")}, {"transaction_id", Value(rid)}, {"participant_id", Value("a")}, {"vote", Value("yes")}}));
  auto committed = run(*tpc, ValueMap{{"operation", Value("decide")}, {"transaction_id", Value(rid)}});
  EXPECT_EQ(str(*committed, "status"), "committed");
  EXPECT_EQ(str(*committed, "commit_outcome"), "commit");

  struct Case {
    ValueMap inputs;
    std::string message;
  };
  const Case cases[] = {
      {{{"operation", Value("prepare")}, {"participants", Value::empty_array()}},
       "invalid input 'participants': expected non-empty array of participant configurations, got empty array"},
      {{{"operation", Value("prepare")}, {"participants", Value::empty_object()}}, "missing required input: participants"},
      {{{"operation", Value("prepare")}, {"participants", Value(core::ValueArray{object({{"id", Value("a")}}), object({{"name", Value("b")}})})}},
       "invalid input 'participants[1].id': expected string, got missing or non-string"},
      {{{"operation", Value("prepare")}, {"participants", Value(core::ValueArray{object({{"id", Value("a")}}), object({{"id", Value(std::int64_t{7})}})})}},
       "invalid input 'participants[1].id': expected string, got missing or non-string"},
      {{{"operation", Value("prepare")}, {"participants", Value(core::ValueArray{object({{"id", Value("a")}}), Value("b")})}},
       "invalid input 'participants[1].id': expected string, got missing or non-string"},
      {{{"operation", Value("get_status")}, {"transaction_id", Value("never")}},
       "node execution failed: 2PC transaction 'never' not found"},
      {{{"operation", Value("vote")}, {"transaction_id", Value("t")}}, "missing required input: participant_id"},
      {{{"operation", Value("vote")}, {"transaction_id", Value("t")}, {"participant_id", Value("a")}}, "missing required input: vote"},
      {{{"operation", Value("commit")}},
       "invalid input 'operation': expected one of: prepare, vote, decide, register_participant, get_status, got commit"},
  };
  for (const Case& k : cases) EXPECT_EQ(text(run(*tpc, k.inputs)), k.message);
}

TEST(TransactionRegistries, ConcurrentChangesToOneTransactionAreAllKept) {
  constexpr int kThreads = 16;
  auto tpc = make<TwoPhaseCommitCoordinatorNode>();
  core::ValueArray participants;
  for (int i = 0; i < kThreads; ++i) participants.push_back(object({{"id", Value(fmt::format("p{}", i))}}));
  auto prepared = run(*tpc, ValueMap{{"operation", Value("prepare")}, {"participants", Value(std::move(participants))}});
  const std::string id = str(*prepared, "transaction_id");
  auto context = make<TransactionContextNode>();
  const std::string cid = str(*run(*context, ValueMap{{"operation", Value("create")}}), "transaction_id");

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::string who = fmt::format("p{}", i);
      if (!run(*tpc, ValueMap{{"operation", Value("vote")}, {"transaction_id", Value(id)}, {"participant_id", Value(who)},
                              {"vote", Value("yes")}})) {
        ++failures;
      }
      if (!run(*context, ValueMap{{"operation", Value("update")}, {"transaction_id", Value(cid)}, {"participant", Value(who)}})) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto decided = run(*tpc, ValueMap{{"operation", Value("decide")}, {"transaction_id", Value(id)}});
  EXPECT_EQ(str(*decided, "commit_outcome"), "commit");
  auto got = run(*context, ValueMap{{"operation", Value("get")}, {"transaction_id", Value(cid)}});
  EXPECT_EQ(got->get("participants")->array_unchecked().size(), static_cast<std::size_t>(kThreads));
}

TEST(TransactionContext, ExpiryMergeAndEnd) {
  auto node = make<TransactionContextNode>();
  auto other = make<TransactionContextNode>();
  auto created = run(*node, ValueMap{{"operation", Value("create")},
                                     {"metadata", object({{"x", Value(std::int64_t{1})}, {"y", object({{"p", Value(std::int64_t{1})}})}})}});
  ASSERT_TRUE(created);
  const std::string id = str(*created, "transaction_id");
  EXPECT_EQ(str(*created, "status"), "active");
  EXPECT_NEAR(static_cast<double>(created->get("created_at")->integer_unchecked()), static_cast<double>(std::time(nullptr)), 2.0);
  auto update = [&](ValueMap extra) {
    extra.insert("operation", Value("update"));
    extra.insert("transaction_id", Value(id));
    return run(*other, std::move(extra));
  };
  ASSERT_TRUE(update({{"participant", Value("a")}}));
  ASSERT_TRUE(update({{"participant", Value("b")}}));
  auto merged = update({{"participant", Value("a")}, {"metadata", object({{"y", object({{"q", Value(std::int64_t{2})}})}, {"z", Value(std::int64_t{3})}})}});
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged->get("participants"), strings({"a", "b"}));
  EXPECT_EQ(merged->get("metadata")->object_unchecked(),
            ValueMap({{"x", Value(std::int64_t{1})}, {"y", object({{"q", Value(std::int64_t{2})}})}, {"z", Value(std::int64_t{3})}}));
  EXPECT_EQ(text(run(*node, ValueMap{{"operation", Value("end")}, {"transaction_id", Value(id)}, {"end_status", Value("Committed")}})),
            "invalid input 'end_status': expected committed or rolled_back, got Committed");
  ASSERT_TRUE(run(*node, ValueMap{{"operation", Value("end")}, {"transaction_id", Value(id)}, {"end_status", Value("committed")}}));
  EXPECT_EQ(text(run(*node, ValueMap{{"operation", Value("end")}, {"transaction_id", Value(id)}, {"end_status", Value("rolled_back")}})),
            "node execution failed: cannot end transaction '" + id + "': status is 'committed'");

  // A string metadata is replaced whole by an object.
  auto s = run(*node, ValueMap{{"operation", Value("create")}, {"metadata", Value("note")}});
  auto replaced = run(*node, ValueMap{{"operation", Value("update")}, {"transaction_id", Value(str(*s, "transaction_id"))},
                                      {"metadata", object({{"k", Value(std::int64_t{1})}})}});
  EXPECT_EQ(replaced->get("metadata")->object_unchecked(), ValueMap({{"k", Value(std::int64_t{1})}}));

  // Timeout 0: expired at once; get marks it, update fails, an unread one can still end.
  auto zero = [&] {
    auto z = run(*node, ValueMap{{"operation", Value("create")}, {"timeout_seconds", Value(std::int64_t{0})}});
    return str(*z, "transaction_id");
  };
  const std::string a = zero();
  auto got = run(*node, ValueMap{{"operation", Value("get")}, {"transaction_id", Value(a)}});
  EXPECT_EQ(str(*got, "status"), "timed_out");
  const std::string b = zero();
  EXPECT_EQ(text(run(*node, ValueMap{{"operation", Value("update")}, {"transaction_id", Value(b)}})),
            "node execution failed: transaction '" + b + "' has timed out");
  EXPECT_EQ(text(run(*node, ValueMap{{"operation", Value("update")}, {"transaction_id", Value(b)}})),
            "node execution failed: cannot update transaction '" + b + "': status is 'timed_out'");
  const std::string c = zero();
  EXPECT_TRUE(run(*node, ValueMap{{"operation", Value("end")}, {"transaction_id", Value(c)}, {"end_status", Value("rolled_back")}}));

  EXPECT_EQ(text(run(*node, ValueMap{{"operation", Value("get")}, {"transaction_id", Value("never")}})),
            "node execution failed: transaction 'never' not found");
  EXPECT_EQ(text(run(*node, ValueMap{{"operation", Value("delete")}})),
            "invalid input 'operation': expected one of: create, get, update, end, got delete");
  EXPECT_EQ(text(run(*node, ValueMap{{"operation", Value("create")}, {"timeout_seconds", Value(std::int64_t{-5})}})),
            "invalid input 'timeout_seconds': expected non-negative integer, got Integer(-5)");
  // A negative configured timeout falls back to the default instead.
  auto neg = TransactionContextNode::create(ValueMap{{"timeout_seconds", Value(std::int64_t{-5})}});
  EXPECT_EQ(static_cast<const TransactionContextNode&>(**neg).timeout_seconds(), 300);
}

TEST(DistributedTransactionManager, LedgerOperations) {
  auto node = make<DistributedTransactionManagerNode>();
  auto begin = [&](std::string_view type, std::optional<std::int64_t> timeout = std::nullopt) {
    ValueMap in{{"operation", Value("begin")}, {"transaction_type", Value(type)}};
    if (timeout) in.insert("timeout_seconds", Value(*timeout));
    return run(*node, std::move(in));
  };
  auto op = [&](std::string_view operation, const std::string& id, std::optional<Value> resource = std::nullopt) {
    ValueMap in{{"operation", Value(operation)}, {"transaction_id", Value(id)}};
    if (resource) in.insert("resource", *resource);
    return run(*node, std::move(in));
  };
  const std::int64_t before = run(*node, ValueMap{{"operation", Value("list")}})->get("active_transactions")->integer_unchecked();
  auto t = begin("2pc");
  ASSERT_TRUE(t);
  EXPECT_EQ(str(*t, "status"), "active");
  EXPECT_EQ(str(*t, "transaction_type"), "2pc");
  EXPECT_GE(t->get("active_transactions")->integer_unchecked(), before + 1);
  const std::string id = str(*t, "transaction_id");

  struct Enlist {
    Value resource;
    std::string key;
  };
  const Enlist enlist[] = {
      {object({{"type", Value("postgres")}, {"connection_string", Value("db1")}}), "postgres:db1"},
      {object({{"type", Value("redis")}}), "redis:default"},
      {object({{"type", Value("kafka")}, {"connection_string", Value(std::int64_t{5})}}), "kafka:default"},
      {Value("just text"), "unknown:default"},
      // Credentials never reach the ledger.
      {object({{"type", Value("pg")}, {"connection_string", Value("postgres://app:s3cret@db.example:5432/main?sslpassword=x")}}),
       "pg:postgres://***@db.example:5432/main"},
      {object({{"type", Value("mssql")}, {"connection_string", Value("Server=db;User Id=app;Password=s3cret;")}}),
       "mssql:Server=db;User Id=app;Password=***;"},
  };
  std::vector<std::string> keys;
  for (const Enlist& e : enlist) {
    auto r = op("enlist", id, e.resource);
    ASSERT_TRUE(r) << text(r);
    keys.push_back(e.key);
    std::vector<std::string> got;
    for (const Value& v : r->get("enlisted_resources")->array_unchecked()) got.emplace_back(v.string_unchecked().view());
    EXPECT_EQ(got, keys);
  }
  EXPECT_EQ(text(op("enlist", id, object({{"type", Value("postgres")}, {"connection_string", Value("db1")}}))),
            "node execution failed: resource 'postgres:db1' is already enlisted in transaction '" + id + "'");
  EXPECT_EQ(text(op("enlist", id, object({{"name", Value("x")}}))),
            "node execution failed: resource 'unknown:default' is already enlisted in transaction '" + id + "'");
  EXPECT_EQ(text(op("enlist", id)), "missing required input: resource");
  EXPECT_EQ(text(run(*node, ValueMap{{"operation", Value("enlist")}})), "missing required input: transaction_id");

  auto rolled = op("rollback", id);
  EXPECT_EQ(str(*rolled, "status"), "rolled_back");
  EXPECT_EQ(str(*op("rollback", id), "status"), "rolled_back");
  EXPECT_EQ(text(op("commit", id)), "node execution failed: cannot commit transaction '" + id + "': status is 'rolled_back'");
  auto committed = begin("2pc");
  const std::string cid = str(*committed, "transaction_id");
  ASSERT_TRUE(op("commit", cid));
  EXPECT_EQ(text(op("rollback", cid)),
            "node execution failed: cannot roll back transaction '" + cid + "': status is 'committed'");
  EXPECT_EQ(str(*op("status", cid), "status"), "committed");

  // Timeout 0: status reports timed_out, yet it still counts as active and can be enlisted in
  // and committed.
  auto z = begin("saga", 0);
  const std::string zid = str(*z, "transaction_id");
  EXPECT_EQ(str(*op("status", zid), "status"), "timed_out");
  ASSERT_TRUE(op("enlist", zid, object({{"type", Value("redis")}})));
  ASSERT_TRUE(op("commit", zid));
  EXPECT_EQ(str(*op("status", zid), "status"), "committed");

  EXPECT_EQ(text(begin("SAGA")), "invalid input 'transaction_type': expected saga or 2pc, got SAGA");
  EXPECT_EQ(text(run(*node, ValueMap{{"operation", Value("begin")}})), "missing required input: transaction_type");
  EXPECT_EQ(text(op("status", "never")), "node execution failed: transaction 'never' not found");
  auto list = run(*node, ValueMap{{"operation", Value("list")}});
  EXPECT_EQ(str(*list, "status"), "ok");
  EXPECT_TRUE(list->get("transaction_id")->is_null());
  EXPECT_TRUE(list->get("transaction_type")->is_null());
}

}  // namespace
}  // namespace rudivir::nodes::transaction

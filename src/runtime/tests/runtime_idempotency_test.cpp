/*
 * Checks when a node's stored result is reused in a later run, when the node runs again, and that
 * trouble with the cache does not fail a run. Each test builds a two-node workflow with chain(),
 * executes it on a runtime from runtime(), and judges the outcome mainly by counts. Nodes report
 * their calls to the global g_log under their node id, and FlakyStore counts the lookups and
 * writes that reach it. Because g_log outlives a single test, SetUp resets it, and tests with
 * several cases call SetUp again between them.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "core/log.h"
#include "core/workflow_builder.h"
#include "runtime/idempotency.h"
#include "runtime/runtime.h"
#include "runtime/tests/runtime_test_support.h"
#include "stores/in_memory_idempotency_store.h"

namespace rudivir::runtime {
namespace {

using core::IdempotencyKeyStrategy;
using core::NodeError;
using core::ParamDef;
using core::Value;
using core::ValueMap;
using testing::CallLog;

// Only the start of the warning; the tests match it as a prefix, so the text after it may vary.
constexpr std::string_view kRefused = "idempotency refused: this strategy shares one cache namespace";

// Global because the nodes are created inside the factory and a test has no handle on them.
CallLog g_log;

int calls(const std::string& id) { return g_log.calls(id); }

const std::vector<ParamDef>& tick_params() {
  // Static, so the span that input_params() returns stays valid after the call.
  static const std::vector<ParamDef> params{ParamDef{.name = core::SharedText("in")},
                                            ParamDef{.name = core::SharedText("order_id")},
                                            ParamDef{.name = core::SharedText("add")}};
  return params;
}

// out = in + add; counts its calls; every call fails while g_log.failing is set.
class TickNode : public core::Node {
 public:
  TickNode(std::string type, ValueMap config)
      : type_(std::move(type)), add_(config.get("add") ? config.get("add")->as_integer().value_or(1) : 1) {}
  std::string_view type_name() const noexcept override { return type_; }
  std::span<const ParamDef> input_params() const noexcept override { return tick_params(); }
  std::span<const ParamDef> output_params() const noexcept override { return {}; }
  std::expected<ValueMap, NodeError> execute(const core::ExecutionContext& ctx,
                                             ValueMap inputs) const override {
    // Counted before the failure check, so failed calls are included in calls().
    g_log.count(ctx.node_id);
    if (g_log.failing.load()) return std::unexpected(NodeError::internal("down"));
    std::int64_t in = 0;
    // A missing or non-integer input counts as 0, so a run without inputs still gives a fixed
    // result.
    if (const Value* v = inputs.get("in")) in = v->as_integer().value_or(0);
    return ValueMap{{"out", Value(in + add_)}};
  }

 private:
  std::string type_;
  std::int64_t add_;
};

// One class serves both registered names. "Exempt" nodes behave just like "Tick" nodes, so any
// difference in a test comes from the type name alone.
class TickFactory : public core::NodeFactory {
 public:
  explicit TickFactory(std::string type) { metadata_.type_name = std::move(type); }
  std::expected<std::unique_ptr<core::Node>, NodeError> create(ValueMap config) const override {
    return std::make_unique<TickNode>(metadata_.type_name, std::move(config));
  }
  const core::NodeMetadata& metadata() const noexcept override { return metadata_; }

 private:
  core::NodeMetadata metadata_;
};

// get and/or put fail; otherwise an in-memory cache.
class FlakyStore final : public stores::IdempotencyStore {
 public:
  FlakyStore(bool fail_get, bool fail_put) : fail_get_(fail_get), fail_put_(fail_put) {}
  // Atomic because the runtime may call the store from a thread other than the test's.
  std::atomic<int> gets{0};
  std::atomic<int> puts{0};

 protected:
  Op<void> do_put(stores::IdempotencyEntry entry, std::uint64_t ttl) override {
    // Counts attempts, including those refused on the next line; gets does the same.
    ++puts;
    if (fail_put_) co_return std::unexpected(stores::IdempotencyError::storage("cache offline"));
    auto putting = inner_.put(entry.idempotency_key, entry.node_id, entry.workflow_hash, entry.result, ttl);
    co_return co_await std::move(putting);
  }
  Op<std::optional<ValueMap>> do_get(std::string key) override {
    ++gets;
    if (fail_get_) co_return std::unexpected(stores::IdempotencyError::storage("cache offline"));
    auto getting = inner_.get(key);
    co_return co_await std::move(getting);
  }
  Op<std::uint64_t> do_gc() override { co_return std::uint64_t{0}; }

 private:
  bool fail_get_;
  bool fail_put_;
  stores::InMemoryIdempotencyStore inner_;
};

class IdempotencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.reset();
    (void)registry->register_factory(std::make_unique<TickFactory>("Tick"));
    (void)registry->register_factory(std::make_unique<TickFactory>("Exempt"));
  }
  // A test that stops at a failed ASSERT while this is set would otherwise leave the flag on for
  // the next test.
  void TearDown() override { g_log.failing = false; }

  std::shared_ptr<core::NodeRegistry> registry = std::make_shared<core::NodeRegistry>();

  // a -> b, b of `b_type`.
  core::WorkflowHandle chain(const char* b_type = "Tick") {
    core::WorkflowBuilder b;
    // a adds 1 to the run's "in" and b adds 10 to a's output: an input of 5 gives 6 and then 16,
    // and no input gives 1 and then 11.
    b.add_node("Tick", "a", {{"add", Value(1)}})
        .add_node(b_type, "b", {{"add", Value(10)}})
        .connect("a", "out", "b", "in");
    auto wf = std::move(b).build(*registry);
    EXPECT_TRUE(wf.has_value()) << (wf ? "" : wf.error().message());
    return wf ? *wf : nullptr;
  }
  std::shared_ptr<Runtime> runtime(IdempotencyKeyStrategy strategy,
                                   std::shared_ptr<stores::IdempotencyStore> store,
                                   std::optional<std::string> tenant, bool debug = false) {
    RuntimeConfig config;
    config.idempotency_strategy = std::move(strategy);
    // Set for all tests, but it matters only where chain() is asked for an "Exempt" node.
    config.idempotency_exempt_node_types = {"Exempt"};
    config.debug = debug;
    auto rt = Runtime::create(std::move(config), registry);
    EXPECT_TRUE(rt.has_value());
    (*rt)->set_idempotency_store(std::move(store));
    // Without a value no TenantId is set at all, which differs from a blank one; the tests cover
    // both.
    if (tenant) (*rt)->set_extension(TenantId{std::move(*tenant)});
    return *rt;
  }
};

std::vector<std::string> warnings(const core::ScopedLogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.level <= core::LogLevel::Warn) out.push_back(e.event);
  }
  return out;
}

std::int64_t out_of(const ExecutionResult& r, const std::string& node) {
  // Meant for nodes that produced a result: at() throws for an unknown id, and "out" must be an
  // integer, as it is for TickNode.
  return *r.results.at(node).get("out")->as_integer();
}

TEST_F(IdempotencyTest, InputScopedSecondRunIsServedFromTheCache) {
  auto store = std::make_shared<stores::InMemoryIdempotencyStore>();
  auto rt = runtime(IdempotencyKeyStrategy::input_scoped(), store, "acme", true);
  auto wf = chain();
  auto first = rt->execute_blocking(wf, ValueMap{{"in", Value(5)}});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Opened after the first run, so only the second run's hits are seen.
  core::ScopedLogCapture capture;
  auto second = rt->execute_blocking(wf, ValueMap{{"in", Value(5)}});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // Still one call per node after two runs, so the second run did not execute either node.
  EXPECT_EQ(calls("a"), 1);
  EXPECT_EQ(calls("b"), 1);
  EXPECT_EQ(out_of(*second, "b"), 16);
  EXPECT_EQ(second->results, first->results);
  // Served nodes count as executed.
  EXPECT_EQ(second->metadata.nodes_executed, 2u);
  // Two nodes in each of two runs, although only the first two were really executed.
  EXPECT_EQ(rt->metrics().nodes_executed(), 4u);
  const auto hits = capture.sink().events_named("idempotency hit: using cached result");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].field("run_id"), second->run_id);
  EXPECT_TRUE(hits[0].has_field("idempotency_key"));

  // Other inputs: another key, so the nodes run.
  ASSERT_TRUE(rt->execute_blocking(wf, ValueMap{{"in", Value(6)}}).has_value());
  // The input 6 gives a new key for a, which therefore runs a second time.
  EXPECT_EQ(calls("a"), 2);
}

TEST_F(IdempotencyTest, ExecutionScopedNeedsNoTenantAndDoesNotCrossRuns) {
  auto store = std::make_shared<FlakyStore>(false, false);
  auto rt = runtime(IdempotencyKeyStrategy::execution_scoped(), store, std::nullopt);
  auto wf = chain();
  core::ScopedLogCapture capture;
  ASSERT_TRUE(rt->execute_blocking(wf, {}).has_value());
  ASSERT_TRUE(rt->execute_blocking(wf, {}).has_value());
  EXPECT_EQ(calls("a"), 2);
  // Two nodes in two runs make four lookups. Each misses, since keys from the first run do not
  // match in the second, so four writes follow.
  EXPECT_EQ(store->gets.load(), 4);
  EXPECT_EQ(store->puts.load(), 4);
  // rfind with position 0 can match only at the start, so a result of 0 means that the event
  // begins with the refusal text.
  for (const auto& e : capture.events()) EXPECT_NE(e.event.rfind(kRefused, 0), 0u) << e.event;
}

// A strategy that shares results between runs needs a tenant to keep callers apart. Without one
// the runtime warns, leaves the cache alone and executes the nodes.
TEST_F(IdempotencyTest, TenantScopedStrategiesWithoutTenantWarnAndRunEveryNode) {
  struct Case {
    IdempotencyKeyStrategy strategy;
    std::optional<std::string> tenant;
    bool store;
  };
  // The second case shows that a tenant of blanks counts as none, and the third that the warning
  // appears even when no store is set.
  const Case cases[] = {
      {IdempotencyKeyStrategy::input_scoped(), std::nullopt, true},
      {IdempotencyKeyStrategy::from_input("order_id"), std::string("   "), true},
      {IdempotencyKeyStrategy::input_scoped(), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strategy.kind_name());
    // Clears the call counts of the previous case. It also registers the factories again, and the
    // result of that is ignored.
    SetUp();
    auto store = std::make_shared<FlakyStore>(false, false);
    auto rt = runtime(c.strategy, c.store ? store : nullptr, c.tenant);
    auto wf = chain();
    core::ScopedLogCapture capture;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(rt->execute_blocking(wf, ValueMap{{"order_id", Value("o-1")}}).has_value());
    }
    EXPECT_EQ(calls("a"), 2);
    EXPECT_EQ(calls("b"), 2);
    EXPECT_EQ(store->gets.load() + store->puts.load(), 0);
    std::size_t refusals = 0;
    for (const auto& e : capture.events()) {
      if (e.event.rfind(kRefused, 0) != 0) continue;
      ++refusals;
      EXPECT_EQ(e.field("strategy"), strategy_debug(c.strategy));
      EXPECT_TRUE(e.has_field("node_id"));
    }
    // Two nodes in two runs; the warning is repeated and not limited to the first time.
    EXPECT_EQ(refusals, 4u);  // once per node execution
  }
  EXPECT_EQ(strategy_debug(IdempotencyKeyStrategy::from_input("order_id")), "FromInput(\"order_id\")");
}

// When the named input is absent there is no key to build, so the nodes run without touching the
// cache. Unlike a missing tenant, this is not worth a warning.
TEST_F(IdempotencyTest, FromInputWithoutTheFieldRunsWithoutLookupOrWarning) {
  auto store = std::make_shared<FlakyStore>(false, false);
  auto rt = runtime(IdempotencyKeyStrategy::from_input("order_id"), store, "acme");
  core::ScopedLogCapture capture;
  ASSERT_TRUE(rt->execute_blocking(chain(), ValueMap{{"in", Value(1)}}).has_value());
  EXPECT_EQ(store->gets.load() + store->puts.load(), 0);
  EXPECT_TRUE(warnings(capture).empty());
}

TEST_F(IdempotencyTest, ExemptTypesAlwaysRun) {
  auto store = std::make_shared<stores::InMemoryIdempotencyStore>();
  auto rt = runtime(IdempotencyKeyStrategy::input_scoped(), store, "acme");
  auto wf = chain("Exempt");
  ASSERT_TRUE(rt->execute_blocking(wf, {}).has_value());
  ASSERT_TRUE(rt->execute_blocking(wf, {}).has_value());
  // Only a is served from the cache in the second run; b, being exempt, executes both times.
  EXPECT_EQ(calls("a"), 1);
  EXPECT_EQ(calls("b"), 2);
}

TEST_F(IdempotencyTest, FailingStoreNeverFailsTheRun) {
  {
    SCOPED_TRACE("get fails: silent miss");
    auto store = std::make_shared<FlakyStore>(true, false);
    auto rt = runtime(IdempotencyKeyStrategy::input_scoped(), store, "acme");
    core::ScopedLogCapture capture;
    auto r = rt->execute_blocking(chain(), {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(out_of(*r, "b"), 11);
    // A failed lookup is treated as a miss, so both nodes run and their results are still offered
    // to the store.
    EXPECT_EQ(store->puts.load(), 2);
    EXPECT_TRUE(warnings(capture).empty());
  }
  {
    SCOPED_TRACE("put fails: one warning per node");
    SetUp();
    auto store = std::make_shared<FlakyStore>(false, true);
    auto rt = runtime(IdempotencyKeyStrategy::input_scoped(), store, "acme");
    core::ScopedLogCapture capture;
    auto r = rt->execute_blocking(chain(), {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(out_of(*r, "b"), 11);
    // Hides the function of the same name within this block.
    const auto warnings =
        capture.sink().events_named("failed to store idempotency result (best-effort, continuing)");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].field("error"), "cache offline");
    EXPECT_EQ(warnings[0].field("run_id"), r->run_id);
    EXPECT_TRUE(warnings[0].has_field("idempotency_key"));
  }
}

TEST_F(IdempotencyTest, FailedNodeStoresNothing) {
  auto store = std::make_shared<FlakyStore>(false, false);
  auto rt = runtime(IdempotencyKeyStrategy::input_scoped(), store, "acme");
  auto wf = chain();
  // Makes a fail in the first run, so b is not reached and nothing is stored.
  g_log.failing = true;
  ASSERT_FALSE(rt->execute_blocking(wf, {}).has_value());
  EXPECT_EQ(store->puts.load(), 0);
  g_log.failing = false;
  ASSERT_TRUE(rt->execute_blocking(wf, {}).has_value());
  // One failed call and one good one: the failure was not cached, so a runs again. The two writes
  // checked next are those of a and b in the second run.
  EXPECT_EQ(calls("a"), 2);
  EXPECT_EQ(store->puts.load(), 2);
}

}  // namespace
}  // namespace rudivir::runtime

// LoopNode, ErrorHandlerNode, RetryNode and WaitNode, run directly (asynchronous bodies through
// block_on); their cancellation inside a run is covered by the runtime's tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

#include "core/async/block_on.h"
#include "core/async/cancellation_token.h"
#include "core/async/executor_host.h"
#include "core/async/race.h"
#include "core/async_node.h"
#include "core/float_format.h"
#include "core/nodes/node_catalog.h"
#include "core/nodes/async/registration.h"
#include "core/nodes/async/retry_node.h"
#include "core/nodes/async/wait_node.h"
#include "core/tests/nodes_test_support.h"

namespace rudivir::core::nodes {
namespace {

using testing::J;
using testing::M;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Built on the first call and then shared read-only by the tests, since a function-local static is
// initialised once. A failed registration is reported in whichever test happens to call this
// first.
const NodeRegistry& full_registry() {
  static const NodeRegistry registry = [] {
    NodeRegistry r;
    EXPECT_TRUE(register_all_builtin_core_nodes(r));
    return r;
  }();
  return registry;
}

// Runs one node from JSON text along the path its type needs. A refused configuration and a failed
// execution come back through the same error channel, so a table can expect either one as plain
// text.
std::expected<ValueMap, NodeError> run(std::string_view type, std::string_view inputs,
                                       std::string_view config = "{}") {
  auto node = full_registry().create(type, M(config));
  if (!node) return std::unexpected(node.error());
  const ExecutionContext ctx{"run-1", "node-1", {}, {}};
  if (const AsyncNode* a = (*node)->as_async()) {
    // Two results are nested here: the outer one says whether block_on itself completed, the inner
    // one is the node's own answer. Only the inner one is returned; an outer failure also fails
    // the test.
    auto done = async::block_on(async::ThreadPoolHost::shared(), a->execute_async(ctx, M(inputs)));
    EXPECT_TRUE(done.has_value());
    if (!done) return std::unexpected(NodeError::internal("block_on failed"));
    return std::move(*done);
  }
  return (*node)->execute(ctx, M(inputs));
}

// The whole output map as JSON, or "ERR: " and the error's message.
std::string text(const std::expected<ValueMap, NodeError>& out) {
  // Comparing the whole map also catches an extra or missing output, which checks on single keys
  // would let through.
  return out ? to_json(*out) : "ERR: " + out.error().message();
}

TEST(AsyncControlFlowRegistration, FillsTheFourDeferredPlaces) {
  const NodeRegistry& r = full_registry();
  // The total must match exactly, so a type that is missing or registered in excess fails here
  // even if the four names below are present.
  EXPECT_EQ(r.size(), kCoreNodeTypeCount);
  for (const char* name : {"LoopNode", "WaitNode", "ErrorHandlerNode", "RetryNode"}) {
    ASSERT_NE(r.get(name), nullptr) << name;
    auto node = r.create(name, {});
    ASSERT_TRUE(node) << name;
    EXPECT_EQ((*node)->type_name(), name);
    EXPECT_EQ((*node)->gate({}), GateVerdict::not_a_gate());
  }
  EXPECT_EQ(r.get("RetryNode")->version, "0.2.0");
  // WaitNode offers an asynchronous body and LoopNode does not, which decides the branch that run
  // takes for them.
  EXPECT_EQ(r.create("WaitNode", {}).value()->as_async() != nullptr, true);
  EXPECT_EQ(r.create("LoopNode", {}).value()->as_async(), nullptr);
  EXPECT_EQ(r.create("LoopNode", {}).value()->input_params().size(), 2u);
  EXPECT_EQ(r.create("RetryNode", {}).value()->input_params()[1].default_value, Value(0));
}

TEST(LoopNode, TakesABoundedPrefix) {
  struct Case {
    const char* inputs;
    const char* expected;
  };
  // A limit of 0 is honoured and gives an empty result, but a negative one does not count as 0: -1
  // still returns all three items. A limit above the length, such as 9, changes nothing, and count
  // equals the number of items returned.
  const Case cases[] = {
      {R"({"items": [1, 2, 3]})", R"({"count":3,"results":[1,2,3]})"},
      {R"({"items": [1, 2, 3], "max_iterations": 2})", R"({"count":2,"results":[1,2]})"},
      {R"({"items": [1, 2, 3], "max_iterations": 0})", R"({"count":0,"results":[]})"},
      {R"({"items": [1, 2, 3], "max_iterations": -1})", R"({"count":3,"results":[1,2,3]})"},
      {R"({"items": [1, 2, 3], "max_iterations": 9})", R"({"count":3,"results":[1,2,3]})"},
      // Not an integer: the default limit.
      {R"({"items": [{"a": 1}, null], "max_iterations": 1.0})",
       R"({"count":2,"results":[{"a":1},null]})"},
      {R"({"items": []})", R"({"count":0,"results":[]})"},
      {R"({})", "ERR: missing required input: items"},
      {R"({"items": "abc"})", R"(ERR: invalid input 'items': expected array, got "abc")"},
      {R"({"items": {"k": 1}})", R"(ERR: invalid input 'items': expected array, got {"k": 1})"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(run("LoopNode", c.inputs)), c.expected) << c.inputs;

  // Builds the items 0 to 149 with no limit given. The default of 100 keeps 0 to 99, so the count
  // is 100 and the last result is 99.
  std::string many = R"({"items": [)";
  for (int i = 0; i < 150; ++i) {
    if (i != 0) many += ',';
    many += std::to_string(i);
  }
  many += "]}";
  auto out = run("LoopNode", many);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out->get("count"), Value(100));
  EXPECT_EQ(out->get("results")->as_array()->back(), Value(99));
}

TEST(ErrorHandlerNode, SubstitutesTheFallbackForMissingOrNullData) {
  struct Case {
    const char* inputs;
    const char* expected;
  };
  // Only null or absent data is replaced. Values such as 0 and false are kept, even with a
  // fallback of 9 at hand. Without a fallback the result is null, not an error.
  const Case cases[] = {
      {R"({"data": 0, "fallback_value": 9})", R"({"error":null,"result":0})"},
      {R"({"data": false})", R"({"error":null,"result":false})"},
      {R"({"data": null, "fallback_value": [1]})", R"({"error":null,"result":[1]})"},
      {R"({"fallback_value": "f"})", R"({"error":null,"result":"f"})"},
      {R"({"data": null, "fallback_value": null})", R"({"error":null,"result":null})"},
      {R"({"data": null})", R"({"error":null,"result":null})"},
      {R"({})", R"({"error":null,"result":null})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(run("ErrorHandlerNode", c.inputs)), c.expected) << c.inputs;
  }
}

TEST(RetrySettings, ReadsAndRefusesConfigurationInOrder) {
  struct Case {
    const char* config;
    const char* expected;  // "3/100/2" or the error's message
  };
  // A null setting counts as absent and takes its default. Checks go from max_retries to the delay
  // to the factor, so with -1 retries and a delay of "x" only the retries are reported. The
  // integer factor 0 appears as 0.0 in the message because it is read as a floating-point number.
  const Case cases[] = {
      {R"({})", "3/100/2"},
      {R"({"max_retries": null, "initial_delay_ms": null, "backoff_multiplier": null})", "3/100/2"},
      {R"({"max_retries": 0, "initial_delay_ms": 0, "backoff_multiplier": 3})", "0/0/3"},
      {R"({"max_retries": 4294967295, "backoff_multiplier": 0.5})", "4294967295/100/0.5"},
      {R"({"max_retries": "3"})",
       R"(invalid input 'max_retries': expected an integer, got String("3"))"},
      {R"({"max_retries": 1.0})", "invalid input 'max_retries': expected an integer, got Float(1.0)"},
      {R"({"max_retries": -1, "initial_delay_ms": "x"})",
       "invalid input 'max_retries': expected an integer from 0 to 4294967295 (u32::MAX), got -1"},
      {R"({"initial_delay_ms": [1]})",
       "invalid input 'initial_delay_ms': expected an integer, got Array([Integer(1)])"},
      {R"({"initial_delay_ms": -5})",
       "invalid input 'initial_delay_ms': expected a non-negative integer, got -5"},
      {R"({"backoff_multiplier": "2"})",
       R"(invalid input 'backoff_multiplier': expected a finite number greater than 0, got String("2"))"},
      {R"({"backoff_multiplier": 0})",
       "invalid input 'backoff_multiplier': expected a finite number greater than 0, got 0.0"},
      {R"({"backoff_multiplier": -2.0})",
       "invalid input 'backoff_multiplier': expected a finite number greater than 0, got -2.0"},
      // Too large a count is checked last: a bad factor is reported first.
      {R"({"max_retries": 4294967296, "backoff_multiplier": 0})",
       "invalid input 'backoff_multiplier': expected a finite number greater than 0, got 0.0"},
      {R"({"max_retries": 4294967296})",
       "invalid input 'max_retries': expected an integer from 0 to 4294967295 (u32::MAX), got "
       "4294967296"},
  };
  for (const Case& c : cases) {
    auto s = RetrySettings::from_config(M(c.config));
    // Joins the three settings into one string, so accepted and refused configurations fit the
    // same table column. The factor goes through display_float, which writes 2.0 as 2.
    const std::string got =
        s ? std::to_string(s->max_retries) + "/" + std::to_string(s->initial_delay_ms) + "/" +
                display_float(s->backoff_multiplier)
          : s.error().message();
    EXPECT_EQ(got, c.expected) << c.config;
  }
  // JSON has no way to write infinity or NaN, so these configurations are built by hand.
  ValueMap non_finite;
  non_finite.insert(std::string_view("backoff_multiplier"),
                    Value(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(RetrySettings::from_config(non_finite).error().message(),
            "invalid input 'backoff_multiplier': expected a finite number greater than 0, got inf");
  // Inserting under the same key replaces the infinity, which is why the next message ends in NaN.
  non_finite.insert(std::string_view("backoff_multiplier"),
                    Value(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(RetrySettings::from_config(non_finite).error().message(),
            "invalid input 'backoff_multiplier': expected a finite number greater than 0, got NaN");
  // The factory refuses what the settings refuse, so the build fails.
  EXPECT_FALSE(full_registry().create("RetryNode", M(R"({"backoff_multiplier": 0})")));
}

TEST(RetrySettings, BackOffDelays) {
  // The delay is initial_delay_ms times the factor raised to attempt - 1, cut to whole
  // milliseconds; attempt 0 has no delay. With the defaults 100 and 2, attempt 3 gives 100 * 2 * 2
  // = 400.
  const RetrySettings defaults;
  EXPECT_EQ(retry_delay_ms(defaults, 0), 0u);
  EXPECT_EQ(retry_delay_ms(defaults, 1), 100u);
  EXPECT_EQ(retry_delay_ms(defaults, 2), 200u);
  EXPECT_EQ(retry_delay_ms(defaults, 3), 400u);
  EXPECT_EQ(retry_delay_ms({3, 10, 1.5}, 3), 22u);  // 22.5 truncated
  // 100 * 0.5 * 0.5 * 0.5 is 12.5, cut to 12. Attempt 4 lies beyond the 3 retries configured, so
  // the delay calculation does not apply that limit.
  EXPECT_EQ(retry_delay_ms({3, 100, 0.5}, 4), 12u);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Results beyond the 64-bit range stop at the maximum instead of wrapping to a short delay.
  EXPECT_EQ(retry_delay_ms({3, kMax, 2.0}, 2), kMax);
  EXPECT_EQ(retry_delay_ms({3, 1000, 10.0}, 4000000000u), kMax);
  // A zero delay stays zero even when the factor overflows to infinity.
  EXPECT_EQ(retry_delay_ms({3, 0, 1e300}, 5), 0u);
}

TEST(RetryNode, OutcomesByAttemptAndError) {
  struct Case {
    const char* config;
    const char* inputs;
    const char* expected;
  };
  // Delays of 1 ms keep the table fast; back-off timing has its own test.
  const char* quick = R"({"initial_delay_ms": 1, "backoff_multiplier": 1})";
  // The attempts output is the attempt input plus one, and retry is true once the input is above
  // 0. A negative or non-integer attempt counts as 0. The input 4294967297 is 2^32 + 1 and acts as
  // 1, hence 2 attempts. The retry limit matters only when an error is reported: with max_retries
  // 0, attempt 9 without an error still succeeds, while attempt 0 with the error {} fails. A delay
  // is applied only for an error on attempt 1 or later.
  const Case cases[] = {
      {"{}", R"({"data": 7})", R"({"attempts":1,"delay_ms":0,"result":7,"retry":false})"},
      {"{}", R"({"data": 7, "attempt": 2, "error": null})",
       R"({"attempts":3,"delay_ms":0,"result":7,"retry":true})"},
      // Any non-null error, false included, reports a failure.
      {quick, R"({"data": "d", "error": false})",
       R"({"attempts":1,"delay_ms":0,"result":"d","retry":false})"},
      {quick, R"({"data": "d", "attempt": 2, "error": "boom"})",
       R"({"attempts":3,"delay_ms":1,"result":"d","retry":true})"},
      {quick, R"({"data": 1, "attempt": -5, "error": 1})",
       R"({"attempts":1,"delay_ms":0,"result":1,"retry":false})"},
      {quick, R"({"data": 1, "attempt": 4294967297, "error": 1})",
       R"({"attempts":2,"delay_ms":1,"result":1,"retry":true})"},
      {quick, R"({"data": 1, "attempt": "2", "error": 1})",
       R"({"attempts":1,"delay_ms":0,"result":1,"retry":false})"},
      {"{}", R"({"data": 1, "attempt": 3, "error": "e"})",
       "ERR: node execution failed: max retries exceeded (3 attempts)"},
      {R"({"max_retries": 0})", R"({"data": 1, "error": {}})",
       "ERR: node execution failed: max retries exceeded (0 attempts)"},
      {R"({"max_retries": 0})", R"({"data": 1, "attempt": 9})",
       R"({"attempts":10,"delay_ms":0,"result":1,"retry":true})"},
      {"{}", R"({"error": "e"})", "ERR: missing required input: data"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(run("RetryNode", c.inputs, c.config)), c.expected) << c.config << c.inputs;
  }
}

TEST(RetryNode, WaitsTheBackOffBeforeAnswering) {
  const auto start = Clock::now();
  // Attempt 2 waits 15 * 2 = 30 ms, which must show both in the delay_ms output and in the
  // measured time.
  auto out = run("RetryNode", R"({"data": 1, "attempt": 2, "error": "e"})",
                 R"({"initial_delay_ms": 15, "backoff_multiplier": 2})");
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(text(out), R"({"attempts":3,"delay_ms":30,"result":1,"retry":true})");
  EXPECT_GE(elapsed, 30ms);
  EXPECT_LT(elapsed, 20s);  // far below the 30 s of a delay read as seconds
}

TEST(WaitNode, DurationFromConfigurationAndInput) {
  struct Case {
    const char* config;
    std::uint64_t ms;
  };
  // A configured duration that is not an integer falls back to 1000 rather than being refused or
  // rounded, so 2.5 gives 1000 and not 2. A negative integer becomes 0.
  const Case cases[] = {
      {"{}", 1000}, {R"({"duration_ms": "fast"})", 1000}, {R"({"duration_ms": null})", 1000},
      {R"({"duration_ms": 2.5})", 1000}, {R"({"duration_ms": 7})", 7}, {R"({"duration_ms": -5})", 0},
  };
  // These nodes are only created and asked for their duration, never run, so the one-second cases
  // cost no time.
  for (const Case& c : cases) {
    auto node = full_registry().create("WaitNode", M(c.config));
    ASSERT_TRUE(node);
    // The cast is unchecked and relies on the registry creating a WaitNode under this name.
    EXPECT_EQ(static_cast<const WaitNode&>(**node).duration_ms(), c.ms) << c.config;
  }
  const auto start = Clock::now();
  // An input duration, 0 or negative included, overrides an hour-long configured one.
  EXPECT_EQ(text(run("WaitNode", R"({"duration_ms": 0, "data": [1]})", R"({"duration_ms": 3600000})")),
            R"({"data":[1]})");
  EXPECT_EQ(text(run("WaitNode", R"({"duration_ms": -1})", R"({"duration_ms": 3600000})")),
            R"({"data":null})");
  // Of the three runs, this is the only one meant to wait, so the 20 ms lower bound below rests on
  // it.
  EXPECT_EQ(text(run("WaitNode", R"({"duration_ms": 20, "data": "x"})")), R"({"data":"x"})");
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_LT(Clock::now() - start, 15s);  // the hour-long configured waits did not run
  // The largest 64-bit count of milliseconds does not fit the clock's duration, so it is clamped
  // to the longest one instead of overflowing. Small values convert exactly.
  EXPECT_EQ(saturating_millis(std::numeric_limits<std::uint64_t>::max()),
            Clock::duration::max());
  EXPECT_EQ(saturating_millis(3), std::chrono::milliseconds(3));
}

// A body blocked in its wait ends promptly when the await is cancelled, by a time limit or a
// token, however long the wait was meant to be.
TEST(WaitingNodes, BlockedWaitsEndPromptlyOnCancellation) {
  auto wait_long = full_registry().create("WaitNode", M(R"({"duration_ms": 3600000})")).value();
  // Constructed directly, since the aim is the largest unsigned duration and not the reading of a
  // configuration.
  auto wait_forever = std::make_unique<WaitNode>(std::numeric_limits<std::uint64_t>::max());
  // The product of this delay and the factor 1e300 exceeds the range of a double, so the computed
  // back-off becomes the largest possible one.
  auto retry_forever = full_registry()
                           .create("RetryNode", M(R"({"initial_delay_ms": 9223372036854775807,
                                                      "backoff_multiplier": 1e300})"))
                           .value();
  // Both values matter: without an error, or at attempt 0, the node would answer at once, and from
  // attempt 3 it would fail as out of retries. Attempt 2 is within the default limit and really
  // waits.
  const ValueMap retry_inputs = M(R"({"data": 1, "attempt": 2, "error": "e"})");
  const ExecutionContext ctx{"run-1", "node-1", {}, {}};
  // Plain pointers for the loop; the three unique_ptrs above keep ownership and stay alive to the
  // end of the test.
  const Node* bodies[] = {wait_long.get(), wait_forever.get(), retry_forever.get()};
  for (const Node* node : bodies) {
    // The waiting nodes get no inputs, because an input duration would override the long one they
    // were built with.
    const ValueMap inputs = node == retry_forever.get() ? retry_inputs : ValueMap{};
    const auto start = Clock::now();
    auto limited = async::with_timeout(node->as_async()->execute_async(ctx, inputs), 30ms);
    auto timed = async::block_on(async::ThreadPoolHost::shared(), std::move(limited));
    // The outer result belongs to block_on and must succeed. The time limit shows up in the inner
    // one, as an error in place of a node answer.
    ASSERT_TRUE(timed.has_value());
    ASSERT_FALSE(timed->has_value());
    EXPECT_EQ(timed->error().kind(), async::AsyncError::Kind::TimedOut);
    EXPECT_LT(Clock::now() - start, 30s);

    // A new token for each body, since one cancelled in an earlier round would end the next wait
    // before it began.
    async::CancellationToken token;
    // The thread holds its own copy of the token, and cancelling that copy must reach the one
    // being watched. The short sleep gives the body time to enter its wait first.
    std::thread canceller([token] {
      std::this_thread::sleep_for(20ms);
      token.cancel();
    });
    auto watched = async::with_cancellation(node->as_async()->execute_async(ctx, inputs), token);
    auto cancelled = async::block_on(async::ThreadPoolHost::shared(), std::move(watched));
    // Joined before the fatal checks: a failing ASSERT returns from the test at once, and
    // destroying a thread that is still joinable terminates the program.
    canceller.join();
    ASSERT_TRUE(cancelled.has_value());
    ASSERT_FALSE(cancelled->has_value());
    EXPECT_EQ(cancelled->error().kind(), async::AsyncError::Kind::Cancelled);
    // The start time is not reset after the time-limit part, so this bound covers both waits and
    // is twice the first one.
    EXPECT_LT(Clock::now() - start, 60s);
  }
}

}  // namespace
}  // namespace rudivir::core::nodes

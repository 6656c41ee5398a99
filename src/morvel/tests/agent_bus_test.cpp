/*
 * Exercises the in-memory message bus, delegation by capability, the agent base class and the
 * deployment capability table. Coroutines are driven to completion by the test helper run, so each
 * step finishes before the next one starts and queue order can be checked exactly. The bus tests
 * number their payloads to follow that order, and a probe makes the bus's lock fail on purpose.
 * The delegation test shares one registry and one bus with the protocol, so it can inspect the
 * queues directly.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "morvel/agent_bus.h"
#include "morvel/base_agent.h"
#include "morvel/llm/deployment.h"
#include "test_support/run.h"

namespace rudivir::morvel {

// Throws from inside the bus's own lock, which poisons it, and swallows the exception so that the
// test can go on to look at the bus afterwards.
struct InMemoryMessageBusProbe {
  static void fail_inside(InMemoryMessageBus& bus) {
    try {
      (void)bus.lock_.enter([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
    }
  }
};

namespace {

using test_support::run;

// Unwraps the created message without a check, so recipients passed here must be ones that create
// accepts.
BusMessage message_to(std::string to, int n) { return *BusMessage::create("sender", std::move(to), kTaskRequestKind, core::Value(n)); }

TEST(MessageBusTest, QueuesPerRecipientInSendOrder) {
  InMemoryMessageBus bus;
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(run(bus.send(message_to("a", n))));
  EXPECT_EQ(*run(bus.peek("a")), 3u);
  // A recipient that was never sent anything reads as an empty queue, not as an error.
  EXPECT_EQ(*run(bus.peek("nobody")), 0u);
  EXPECT_TRUE(run(bus.receive("nobody"))->empty());
  auto got = *run(bus.receive("a"));
  ASSERT_EQ(got.size(), 3u);
  for (int n = 0; n < 3; ++n) EXPECT_EQ(got[n].payload, core::Value(n + 1));
  EXPECT_EQ(got[0].from_agent, "sender");
  EXPECT_EQ(got[0].to_agent, "a");
  EXPECT_EQ(got[0].id.size(), 36u);
  EXPECT_NE(got[0].id, got[1].id);
  EXPECT_TRUE(run(bus.receive("a"))->empty());

  // One at a time keeps the rest queued in order.
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(run(bus.send(message_to("b", n))));
  EXPECT_EQ((*run(bus.receive_one("b")))->payload, core::Value(1));
  EXPECT_EQ(*run(bus.peek("b")), 2u);
  EXPECT_EQ((*run(bus.receive_one("b")))->payload, core::Value(2));
  EXPECT_EQ((*run(bus.receive_one("b")))->payload, core::Value(3));
  // The star unwraps the call's result, so what must be empty is the optional inside: a drained
  // queue is a success without a message.
  EXPECT_FALSE(*run(bus.receive_one("b")));

  // Messages put back go ahead of what arrived meanwhile, in their own order.
  for (int n = 1; n <= 2; ++n) ASSERT_TRUE(run(bus.send(message_to("c", n))));
  auto taken = *run(bus.receive("c"));
  ASSERT_TRUE(run(bus.send(message_to("c", 3))));
  ASSERT_TRUE(run(bus.restore_front("c", std::move(taken))));
  // Restoring an empty list must leave the queue as it is; the three messages are still expected
  // below.
  ASSERT_TRUE(run(bus.restore_front("c", {})));
  auto all = *run(bus.receive("c"));
  ASSERT_EQ(all.size(), 3u);
  for (int n = 0; n < 3; ++n) EXPECT_EQ(all[n].payload, core::Value(n + 1));
  ASSERT_TRUE(run(bus.restore_front("d", {})));
  EXPECT_EQ(*run(bus.peek("d")), 0u);
}

TEST(MessageBusTest, APoisonedLockFailsEveryOperationAndChangesNothing) {
  InMemoryMessageBus bus;
  ASSERT_TRUE(run(bus.send(message_to("a", 1))));
  InMemoryMessageBusProbe::fail_inside(bus);
  const std::string text = "memory error: lock poisoned: poisoned lock: another task failed inside";
  EXPECT_EQ(run(bus.send(message_to("a", 2))).error().message(), text);
  EXPECT_EQ(run(bus.receive("a")).error().message(), text);
  EXPECT_EQ(run(bus.peek("a")).error().message(), text);
  EXPECT_EQ(run(bus.receive_one("a")).error().message(), text);
  // Even an empty restore must report the poisoned lock, so it may not return early as a harmless
  // no-op.
  EXPECT_EQ(run(bus.restore_front("a", {})).error().message(), text);
}

TEST(MessageBusTest, TimestampsShowTheFewestExactDigits) {
  const std::int64_t secs = 1700000000;  // 2023-11-14T22:13:20
  // The second field is nanoseconds, and the fraction takes 0, 3, 6 or 9 digits, whichever is the
  // shortest that loses nothing. 12'500'000 ns is 12.5 ms, too fine for three digits, so it prints
  // as .012500; another 100 ns forces nine.
  EXPECT_EQ(bus_timestamp({secs, 0}), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(bus_timestamp({secs, 12'000'000}), "2023-11-14T22:13:20.012+00:00");
  EXPECT_EQ(bus_timestamp({secs, 12'500'000}), "2023-11-14T22:13:20.012500+00:00");
  EXPECT_EQ(bus_timestamp({secs, 12'500'100}), "2023-11-14T22:13:20.012500100+00:00");
  EXPECT_TRUE(message_to("a", 1).timestamp.ends_with("+00:00"));
}

TEST(A2AProtocolTest, DelegatesToAnAgentWithTheCapability) {
  auto registry = std::make_shared<AgentRegistry>();
  auto bus = std::make_shared<InMemoryMessageBus>();
  A2AProtocol protocol(registry, bus);
  auto worker = *AgentCard::create("worker", "computes");
  worker.capabilities = {"compute"};
  auto other = *AgentCard::create("other", "also");
  other.capabilities = {"compute", "x-ray"};
  auto shouting = *AgentCard::create("shouting", "case");
  // Differs from "compute" only in case, so the discovery below must find two agents, not three.
  shouting.capabilities = {"Compute"};
  for (const auto& card : {worker, other, shouting}) ASSERT_TRUE(protocol.register_agent(card));
  EXPECT_EQ(protocol.discover("compute")->size(), 2u);

  // "x" is a prefix of the registered "x-ray", so this also shows that part of a capability name
  // is not enough.
  auto missing = run(protocol.delegate("x", "me", core::Value("task")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "tool not found: no agent with capability: x");
  // A failed delegation must leave nothing in any agent's queue.
  for (const auto& card : {worker, other, shouting}) EXPECT_EQ(*run(bus->peek(card.id)), 0u);

  // Exactly one agent has this spelling, so the recipient is certain; "compute" would leave two
  // possible ones.
  auto sent = run(protocol.delegate("Compute", "me", core::Value("task")));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->from_agent, "me");
  EXPECT_EQ(sent->to_agent, shouting.id);
  EXPECT_EQ(sent->kind, kTaskRequestKind);
  auto queued = *run(bus->receive(shouting.id));
  ASSERT_EQ(queued.size(), 1u);
  // Compares whole messages, so the one returned to the caller must be the one queued, identifier
  // and timestamp included.
  EXPECT_EQ(queued[0], *sent);
  EXPECT_EQ(queued[0].payload, core::Value("task"));
}

// The smallest agent with both outcomes: text comes back unchanged, and empty input gives an
// error.
class EchoAgent final : public BaseAgent {
 public:
  std::string name() const override { return "echo"; }
  std::string description() const override { return "echoes"; }
  Result run(std::string input) override {
    if (input.empty()) co_return std::unexpected(MorvelError::other("empty"));
    AgentResult result;
    result.response = std::move(input);
    co_return result;
  }
};

TEST(BaseAgentTest, RunWithHandleAnswersAsRunAndKeepsTheHandleForTheRun) {
  EchoAgent agent;
  auto kept = std::make_shared<int>(1);
  // Observes the handle without owning it. The only strong reference is moved into the call, so an
  // expired watch afterwards proves that the finished run kept no copy.
  std::weak_ptr<int> watch = kept;
  auto answered = run(agent.run_with_handle("hi", std::move(kept)));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->response, "hi");
  EXPECT_TRUE(watch.expired());
  auto failed = run(agent.run_with_handle("", std::make_shared<int>(2)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), MorvelError::other("empty"));
}

TEST(DeploymentCapabilitiesTest, ExactNamesOnly) {
  EXPECT_EQ(deployment_capabilities("openai"), (DeploymentCapabilities{true, true, true, true, true}));
  // An unmatched name yields the default-constructed set rather than an error, and a difference in
  // case is enough to miss.
  EXPECT_EQ(deployment_capabilities("OpenAI"), DeploymentCapabilities{});
  EXPECT_EQ(deployment_capabilities("vertex_claude"), (DeploymentCapabilities{true, true, false, true, false}));
}

}  // namespace
}  // namespace rudivir::morvel

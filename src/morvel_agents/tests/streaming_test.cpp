/*
 * Checks how StreamingAgent reports one run to its handler while also returning the result. Each
 * agent test wires a mock-backed model agent or a scripted fixture agent to a handler, drives the
 * run to its end with run, and compares the recorded events with the returned value. A completed
 * run gives a start, the non-empty text as tokens and an end carrying the whole answer. The last
 * test leaves agents out and feeds the two handler types from many threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "morvel/llm/client.h"
#include "morvel/llm/mock.h"
#include "morvel_agents/streaming/streaming.h"
#include "morvel_agents/tests/agent_fixtures.h"
#include "test_support/run.h"

namespace rudivir::morvel_agents {
namespace {

using namespace testing;  // NOLINT
using test_support::run;
namespace ev = stream_event;

// Callers pass a copy of the mock pointer and keep their own, so a test can queue answers and read
// call_count on the same mock the agent uses. The result of from_config is dereferenced unchecked,
// so the config must be a valid one.
std::shared_ptr<ConcreteAgent> model_agent(std::shared_ptr<morvel::MockLlmProvider> mock, std::string model = "mock-model") {
  AgentConfig config;
  config.model = std::move(model);
  auto client = std::make_shared<const morvel::LlmClient>(morvel::LlmClient::with_mock(std::move(mock)));
  return *ConcreteAgent::from_config(std::move(config), client);
}

TEST(StreamingAgentTest, ModelAnswersArriveChunkByChunk) {
  auto mock = std::make_shared<morvel::MockLlmProvider>();
  // The space marks the chunk border in the mock's answer: the run yields the tokens Hel and lo,
  // and the joined text is Hello without the space.
  mock->add_response("Hel lo");
  auto channel = std::make_shared<ChannelStreamHandler>();
  StreamingAgent streaming(model_agent(mock), channel);
  EXPECT_EQ(streaming.model(), "mock-model");
  auto r = run(streaming.run("hi"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->response, "Hello");
  EXPECT_EQ(r->iterations, 1u);
  EXPECT_EQ(r->total_tokens, 0u);
  EXPECT_EQ(channel->events(),
            (std::vector<StreamEvent>{ev::Start{}, ev::Token{"Hel"}, ev::Token{"lo"}, ev::End{"Hello"}}));

  // TokenCollector joins the tokens and counts them instead of recording events. The mock needs
  // another queued answer because this is a second run.
  auto collector = std::make_shared<TokenCollector>();
  mock->add_response("Hel lo");
  StreamingAgent collecting(model_agent(mock), collector);
  auto c = run(collecting.run("hi"));
  ASSERT_TRUE(c);
  EXPECT_EQ(collector->full_text(), "Hello");
  EXPECT_EQ(collector->token_count(), 2u);
  collector->reset();
  EXPECT_EQ(collector->full_text(), "");
  EXPECT_EQ(collector->token_count(), 0u);

  // An empty answer produces no token event at all, yet the end event is still sent with empty
  // text.
  auto empty_channel = std::make_shared<ChannelStreamHandler>();
  mock->add_response("");
  StreamingAgent empty(model_agent(mock), empty_channel);
  ASSERT_TRUE(run(empty.run("hi")));
  EXPECT_EQ(empty_channel->events(), (std::vector<StreamEvent>{ev::Start{}, ev::End{""}}));
}

TEST(StreamingAgentTest, FailuresAndDenials) {
  // A model no provider claims: the stream's error item reaches on_error, nothing else.
  AgentConfig config;
  config.model = "zz-unknown-model";
  auto bare = *ConcreteAgent::from_config(config, std::make_shared<const morvel::LlmClient>());
  auto channel = std::make_shared<ChannelStreamHandler>();
  auto r = run(StreamingAgent(bare, channel).run("hi"));
  ASSERT_FALSE(r);
  auto events = channel->events();
  // Not even a start event comes before the error. The size is asserted first because events[0] is
  // read next.
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<ev::Error>(events[0]));
  EXPECT_EQ(std::get<ev::Error>(events[0]).text, r.error().message());

  auto mock = std::make_shared<morvel::MockLlmProvider>();
  auto governed = model_agent(mock);
  // The denial comes before any model call, so the mock is never asked and the handler hears
  // nothing; the refusal shows only in the returned error.
  governed->set_interceptor(std::make_shared<DenyAll>());
  auto quiet = std::make_shared<ChannelStreamHandler>();
  auto d = run(StreamingAgent(governed, quiet).run("hi"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, AgentError::Kind::HookBlocked);
  EXPECT_EQ(quiet->event_count(), 0u);
  EXPECT_EQ(mock->call_count(), 0u);

  auto failing = std::make_shared<ChannelStreamHandler>();
  // A failing plain agent also leaves its handler silent, unlike the failing model stream above,
  // which reports an error event.
  EXPECT_FALSE(run(StreamingAgent(fails("x", "bad"), failing).run("hi")));
  EXPECT_EQ(failing->event_count(), 0u);
}

TEST(StreamingAgentTest, PlainAgentsAnswerAsOneToken) {
  auto channel = std::make_shared<ChannelStreamHandler>();
  StreamingAgent plain(says("greeter", "Hi"), channel);
  // With a plain agent there is no model name to report, and model() gives the agent's own name.
  EXPECT_EQ(plain.model(), "greeter");
  auto r = run(plain.run("x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(channel->events(), (std::vector<StreamEvent>{ev::Start{}, ev::Token{"Hi"}, ev::End{"Hi"}}));

  auto silent = std::make_shared<ChannelStreamHandler>();
  ASSERT_TRUE(run(StreamingAgent(says("quiet", ""), silent).run("x")));
  EXPECT_EQ(silent->events(), (std::vector<StreamEvent>{ev::Start{}, ev::End{""}}));
  // The handler still accepts an event after the end of a run and appends it last.
  silent->on_error_message("boom");
  EXPECT_EQ(silent->events().back(), StreamEvent(ev::Error{"boom"}));

  // Without a handler the run only returns its result.
  ASSERT_TRUE(run(StreamingAgent(says("x", "y"), nullptr).run("x")));
}

TEST(StreamingAgentTest, WholeAnswerModeRunsTheModelAgentOrdinarily) {
  auto mock = std::make_shared<morvel::MockLlmProvider>();
  mock->add_response("Hel lo");
  auto channel = std::make_shared<ChannelStreamHandler>();
  // With streaming off the same queued answer arrives as one token. The expected events are built
  // from r->response, so the check does not depend on how the mock renders the space.
  StreamingAgent whole(model_agent(mock), channel, /*stream_model_answer=*/false);
  auto r = run(whole.run("hi"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->iterations, 1u);
  EXPECT_EQ(channel->events(), (std::vector<StreamEvent>{ev::Start{}, ev::Token{r->response}, ev::End{r->response}}));
}

// Run under ThreadSanitizer (RUDIVIR_TSAN) this finds races on the handlers' state; in a
// plain build it checks that nothing is lost.
TEST(StreamHandlersTest, FedFromEightThreadsLoseNothing) {
  auto collector = std::make_shared<TokenCollector>();
  auto channel = std::make_shared<ChannelStreamHandler>();
  constexpr int kThreads = 8;
  constexpr int kTokens = 2000;
  std::atomic<bool> stop{false};
  // The reader calls the getters for as long as the writers append, so that reads and writes of
  // the same state overlap.
  std::thread reader([&] {
    while (!stop.load()) {
      (void)collector->full_text();
      (void)collector->token_count();
      (void)channel->events();
      (void)channel->event_count();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kTokens; ++i) {
        collector->on_token("ab");
        channel->on_token("x");
      }
    });
  }
  // The writers are joined before stop is set, which keeps the reader active during all the
  // writing. Joining the reader before setting stop would wait forever.
  for (auto& w : writers) w.join();
  stop.store(true);
  reader.join();
  // All threads have ended, so the totals are final: 8 * 2000 = 16000 tokens in each handler, and
  // 32000 bytes of text because each collected token is two bytes long.
  EXPECT_EQ(collector->token_count(), std::size_t{kThreads * kTokens});
  EXPECT_EQ(collector->full_text().size(), std::size_t{2 * kThreads * kTokens});
  EXPECT_EQ(channel->event_count(), std::size_t{kThreads * kTokens});
}

}  // namespace
}  // namespace rudivir::morvel_agents

// Shared pieces of the evaluation tests: a FIFO mock client and a loopback double of an
// OpenAI-compatible provider behind the real HTTP client.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "distill/eval/runner.h"
#include "distill/tests/loopback_provider.h"
#include "http/tests/queued_server.h"
#include "morvel/llm/client.h"
#include "morvel/llm/distill.h"
#include "test_support/run.h"

namespace rudivir::distill::eval::testing {

// Keeps the mock next to the client built on it, so a test can queue further replies and count
// calls after the client exists. The cache is separate from the client and is handed to the judges
// by the test.
struct Mocked {
  std::shared_ptr<morvel::MockLlmProvider> mock = std::make_shared<morvel::MockLlmProvider>();
  std::shared_ptr<const morvel::LlmClient> client;
  std::shared_ptr<InMemoryJudgmentCache> cache = std::make_shared<InMemoryJudgmentCache>();
  explicit Mocked(std::vector<std::string> replies = {}) {
    for (auto& r : replies) mock->add_response(std::move(r));
    client = std::make_shared<morvel::LlmClient>(morvel::LlmClient::with_mock(mock));
  }
  void add(std::string reply) { mock->add_response(std::move(reply)); }
};

// Both texts are spliced in unescaped, so they must not contain quotes or backslashes. Verdict
// pass with rationale held gives {"verdict":"pass","rationale":"held"}.
inline std::string verdict_reply(std::string_view verdict, std::string_view rationale = "r") {
  return std::string(R"({"verdict":")") + std::string(verdict) + R"(","rationale":")" + std::string(rationale) + "\"}";
}

// These chunks all get the same score, so their place in the list alone gives the rank. The id
// serves the ranking metrics, the anchor the coverage checks.
inline RankedChunk chunk(std::string id, std::string anchor = "a") {
  return RankedChunk{std::move(id), 1.0, AnchorRef{std::move(anchor), AnchorOrigin::Distilled}, "d",
                     CoverageStatus::Distilled};
}

// The texts derive from the id, so samples with different ids make different judge prompts, and
// repeating an id can be answered from the judgment cache.
inline EvalSample sample(std::string id, std::vector<RankedChunk> ranked = {}, std::vector<std::string> relevant = {}) {
  return EvalSample{id, "query " + id, "answer " + id, "context " + id, std::move(ranked), std::move(relevant)};
}

// The real client against a loopback double of the provider.
class LiveProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = distill::testing::loopback_client(server_);
    // A fatal failure in SetUp makes googletest skip the test body, so tests can use client_
    // unchecked.
    ASSERT_TRUE(client_);
  }
  void TearDown() override { distill::testing::forget_loopback_provider(); }

  static http::testing::ServerReply completion(std::string_view content) {
    return distill::testing::completion_reply(content);
  }

  // Exactly the model, the system text and one user message, and seed 42: no response
  // format, temperature or token limit.
  static void expect_wire(const http::testing::ServerRequest& request, std::string_view model,
                          std::string_view system, std::string_view user) {
    EXPECT_EQ(request.target, "/v1/chat/completions");
    auto body = core::read_json_value_map(request.body);
    ASSERT_TRUE(body) << request.body;
    std::vector<std::string> keys;
    for (const auto& [k, v] : *body) keys.emplace_back(k.view());
    // Comparing the whole key list, in the map's order, also catches an added field such as
    // temperature.
    EXPECT_EQ(keys, (std::vector<std::string>{"messages", "model", "seed"})) << request.body;
    EXPECT_EQ(*body->get("model"), core::Value(model));
    EXPECT_EQ(*body->get("seed"), core::Value(std::int64_t{42}));
    const auto* messages = body->get("messages")->as_array();
    ASSERT_EQ(messages->size(), 2u) << request.body;
    // The expected message is parsed and written out again so that both sides have passed through
    // the same serializer; writing the prompt through to_json first escapes its quotes and line
    // breaks.
    EXPECT_EQ(core::to_json((*messages)[0]),
              core::to_json(*core::read_json_value("{\"role\":\"system\",\"content\":" +
                                                   core::to_json(core::Value(system)) + "}")));
    EXPECT_EQ(core::to_json((*messages)[1]),
              core::to_json(*core::read_json_value("{\"role\":\"user\",\"content\":" +
                                                   core::to_json(core::Value(user)) + "}")));
  }

  http::testing::QueuedServer server_{{}};
  std::shared_ptr<const morvel::LlmClient> client_;
};

}  // namespace rudivir::distill::eval::testing

// The real model client against a loopback double of the provider: the base-URL override
// names the double, and replies are OpenAI chat completions.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"
#include "http/tests/queued_server.h"
#include "morvel/llm/client.h"
#include "morvel/llm/distill.h"

namespace rudivir::distill::testing {

// The key the double's failures echo back; it must never reach an error or a log.
inline constexpr std::string_view kLoopbackKey = "sk-test-secret";

// Points the OpenAI base URL at `server` and returns a client without retries. Clear the
// override with `forget_loopback_provider()` when the test ends.
inline std::shared_ptr<morvel::LlmClient> loopback_client(const http::testing::QueuedServer& server) {
  ::setenv(morvel::kBaseUrlOverridesEnv.data(), ("openai=" + server.url("") + "/v1").c_str(), 1);
  auto client =
      morvel::live_distill_client(true, std::string(kLoopbackKey), morvel::LlmProvider::OpenAi, std::nullopt);
  EXPECT_TRUE(client) << client.error();
  if (!client) return nullptr;
  client->max_retries = 0;
  return std::make_shared<morvel::LlmClient>(std::move(*client));
}

inline void forget_loopback_provider() { ::unsetenv(morvel::kBaseUrlOverridesEnv.data()); }

// A chat completion whose message content is `content`.
inline http::testing::ServerReply completion_reply(std::string_view content) {
  std::string body = R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":)";
  core::write_json_string(body, content);
  body += R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
  return {200, {{"Content-Type", "application/json"}}, body};
}

}  // namespace rudivir::distill::testing

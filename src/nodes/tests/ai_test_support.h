// Test support for the AI nodes: scoped environment variables, and a provider double on
// 127.0.0.1 that records requests and answers from a queue (the last reply repeats),
// with every provider's base URL and key pointed at it while a ProviderEnv lives.
#pragma once

#include <cstdlib>
#include <expected>
#include <memory>
#include <string_view>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/node.h"
#include "http/tests/queued_server.h"
#include "nodes/tests/json_fixture.h"

namespace rudivir::nodes::testing {

using http::testing::QueuedServer;
using http::testing::ServerReply;
using http::testing::ServerRequest;

// Sets (or, with nullopt, removes) an environment variable until destroyed.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A node of the type from a JSON configuration; null (and a test failure) when refused.
template <class NodeT>
std::unique_ptr<core::Node> make_node(std::string_view config = "{}") {
  auto node = NodeT::create(json_map(config));
  EXPECT_TRUE(node) << (node ? "" : node.error().message());
  return node ? std::move(*node) : nullptr;
}

// One execution with JSON inputs.
inline std::expected<core::ValueMap, core::NodeError> run_node(const core::Node& node, std::string_view inputs) {
  static const core::ExecutionContext ctx{"run", "node", {}, std::nullopt};
  return node.execute(ctx, json_map(inputs));
}

inline ServerReply json_reply(std::string body, int status = 200) {
  return ServerReply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

class ProviderDouble : public QueuedServer {
 public:
  explicit ProviderDouble(std::vector<ServerReply> replies = {json_reply("{}")}) : QueuedServer(std::move(replies)) {}

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  ServerRequest last() const { return requests().back(); }
};

// Every provider's base URL (with its usual path) at the double, and a key per provider.
class ProviderEnv {
 public:
  explicit ProviderEnv(const ProviderDouble& provider)
      : overrides_("RUDIVIR_BASE_URL_OVERRIDES",
                   "openai=" + provider.origin() + "/v1,anthropic=" + provider.origin() + "/v1,google=" +
                       provider.origin() + "/v1beta,mistral=" + provider.origin() + "/v1,cohere=" + provider.origin() +
                       "/v1,deepseek=" + provider.origin()),
        openai_("OPENAI_API_KEY", "sk-openai"),
        anthropic_("ANTHROPIC_API_KEY", "sk-ant"),
        google_("GOOGLE_API_KEY", "g-key"),
        mistral_("MISTRAL_API_KEY", "m-key"),
        cohere_("COHERE_API_KEY", "c-key"),
        deepseek_("DEEPSEEK_API_KEY", "d-key"),
        governance_("RUDIVIR_GOVERNANCE_REQUIRED", std::nullopt) {}

 private:
  ScopedEnv overrides_, openai_, anthropic_, google_, mistral_, cohere_, deepseek_, governance_;
};

}  // namespace rudivir::nodes::testing

// Shared pieces of the loop's tests: scripted models, tools, interceptors, memories and a
// lifecycle that records what it heard.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "core/async/sleep.h"
#include "core/json.h"
#include "morvel/llm/client.h"
#include "morvel_executor_core/taod.h"
#include "morvel_executor_core/taod_stream.h"

namespace rudivir::morvel_executor_core::testing {

namespace asio = boost::asio;
using core::Value;
using core::ValueMap;
using morvel::MockLlmProvider;
using morvel::MockScriptItem;
using morvel::MockScriptText;
using morvel::ToolCallRequest;
using morvel::ToolDef;

inline ToolCallRequest call(std::string id, std::string tool, std::string_view arguments_json = "{}") {
  return ToolCallRequest{std::move(id), std::move(tool), *core::read_json_value(arguments_json)};
}

inline MockScriptItem tools_turn(std::vector<ToolCallRequest> calls) { return calls; }
inline MockScriptItem text_turn(std::string text) { return MockScriptText{std::move(text)}; }

inline std::shared_ptr<const morvel::LlmClient> mock_client(std::shared_ptr<MockLlmProvider> mock) {
  return std::make_shared<const morvel::LlmClient>(morvel::LlmClient::with_mock(std::move(mock)));
}

// A tool answering with the argument map it received.
inline std::shared_ptr<const ToolDef> echo_tool(std::string name = "echo") {
  return std::make_shared<ToolDef>(ToolDef{
      std::move(name), "echoes", {}, [](ValueMap arguments) -> asio::awaitable<std::expected<Value, morvel::MorvelError>> {
        co_return Value(std::move(arguments));
      }});
}

// A tool that waits `delay` on a timer (which honours cancellation) and then answers "late".
inline std::shared_ptr<const ToolDef> slow_tool(std::string name, std::chrono::milliseconds delay) {
  return std::make_shared<ToolDef>(
      ToolDef{std::move(name), "slow", {}, [delay](ValueMap) -> asio::awaitable<std::expected<Value, morvel::MorvelError>> {
                auto sleeping = core::async::sleep_for(delay);
                co_await std::move(sleeping);
                co_return Value("late");
              }});
}

inline std::shared_ptr<const morvel::ToolRegistry> registry(std::vector<std::shared_ptr<const ToolDef>> tools) {
  auto r = std::make_shared<morvel::ToolRegistry>();
  for (auto& t : tools) r->insert(std::move(t));
  return r;
}

// Denies (or fails on) the effects whose "kind:target" is listed; allows the rest.
class ScriptedInterceptor final : public morvel::OutboundEffectInterceptor {
 public:
  std::vector<std::string> deny;  // "memory_write:goal", ...
  std::vector<std::string> fail;
  std::string reason = "quota";

  std::expected<morvel::OutboundVerdict, morvel::MorvelError> check(const morvel::OutboundEffect& effect) const override {
    const std::string key = std::string(morvel::effect_kind_text(effect.kind)) + ":" + effect.target();
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(key);
    }
    for (const auto& f : fail) {
      if (f == key) return std::unexpected(morvel::MorvelError::network("interceptor down"));
    }
    for (const auto& d : deny) {
      if (d == key) return morvel::OutboundVerdict::denied(reason);
    }
    return morvel::OutboundVerdict::allowed();
  }
  std::string_view name() const noexcept override { return "scripted"; }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> asked_;
};

// A session memory whose store fails for the listed keys.
class FailingMemory final : public morvel::AgentMemory {
 public:
  explicit FailingMemory(std::vector<std::string> failing) : failing_(std::move(failing)) {}
  Result<void> store(std::string key, Value value) override {
    for (const auto& f : failing_) {
      if (f == key) co_return std::unexpected(morvel::MorvelError::memory("disk full"));
    }
    auto storing = inner_.store(std::move(key), std::move(value));
    co_return co_await std::move(storing);
  }
  Result<std::optional<Value>> retrieve(std::string key) override { return inner_.retrieve(std::move(key)); }
  Result<void> remove(std::string key) override { return inner_.remove(std::move(key)); }
  Result<std::vector<std::string>> keys() override { return inner_.keys(); }
  Result<void> clear() override { return inner_.clear(); }

 private:
  std::vector<std::string> failing_;
  morvel::SessionMemory inner_;
};

class RecordingLifecycle final : public MemoryLifecycle {
 public:
  asio::awaitable<void> record_tool_outcome(const ToolCallOutcome& outcome) override {
    std::lock_guard lock(mutex_);
    tools_.push_back(outcome);
    co_return;
  }
  asio::awaitable<void> finalize(const TaodOutcome& outcome) override {
    std::lock_guard lock(mutex_);
    ends_.push_back(outcome);
    co_return;
  }
  std::vector<ToolCallOutcome> tools() const {
    std::lock_guard lock(mutex_);
    return tools_;
  }
  std::vector<TaodOutcome> ends() const {
    std::lock_guard lock(mutex_);
    return ends_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ToolCallOutcome> tools_;
  std::vector<TaodOutcome> ends_;
};

inline TaodRunner mock_runner(std::shared_ptr<MockLlmProvider> mock, std::string model = "mock-model") {
  TaodRunner runner;
  runner.config.model = std::move(model);
  runner.client = mock_client(std::move(mock));
  return runner;
}

// Runs the streaming form on the awaiting coroutine's executor and reads every event.
inline asio::awaitable<std::vector<CallerEvent>> drain(TaodRunner runner, std::string goal) {
  auto executor = co_await asio::this_coro::executor;
  auto stream = run_stream(std::move(runner), std::move(goal), executor);
  std::vector<CallerEvent> events;
  for (;;) {
    auto next = stream.next();
    auto event = co_await std::move(next);
    if (!event) break;
    events.push_back(std::move(*event));
  }
  co_return events;
}

}  // namespace rudivir::morvel_executor_core::testing

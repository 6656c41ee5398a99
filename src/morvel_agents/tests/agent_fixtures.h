// Scripted agents for the orchestration tests: each answers from a function of its input,
// after an optional delay on a timer, and counts its runs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/async/sleep.h"
#include "morvel/base_agent.h"
#include "morvel/outbound_effect.h"

namespace rudivir::morvel_agents::testing {

using morvel::AgentError;
using morvel::AgentResult;
using Answer = std::expected<AgentResult, AgentError>;

// One iteration and no tokens by default, so tests that add up usage state only the numbers they
// care about.
inline AgentResult answer(std::string text, std::uint32_t iterations = 1, std::uint64_t tokens = 0) {
  AgentResult r;
  r.response = std::move(text);
  r.iterations = iterations;
  r.total_tokens = tokens;
  return r;
}

inline Answer failure(std::string text) { return std::unexpected(AgentError::other(std::move(text))); }

// Safe to share between concurrent runs as far as its own records go: the run count is atomic and
// the inputs are guarded by a mutex. The script is called outside the lock, so a script with state
// of its own must do its own locking.
class ScriptedAgent final : public morvel::BaseAgent {
 public:
  using Script = std::function<Answer(const std::string& input)>;
  ScriptedAgent(std::string name, Script script, std::chrono::milliseconds delay = {}, std::string description = "does work")
      : name_(std::move(name)), description_(std::move(description)), script_(std::move(script)), delay_(delay) {}

  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  Result run(std::string input) override {
    // Counted before the delay, so a run that is cancelled or throws still shows up in runs() and
    // inputs().
    runs_.fetch_add(1);
    {
      // The inner scope frees the mutex before the co_await; held across the suspension, it would
      // block other runs and could be released on a different thread.
      std::lock_guard lock(mutex_);
      inputs_.push_back(input);
    }
    if (delay_.count() > 0) {
      auto sleeping = core::async::sleep_for(delay_);
      auto slept = co_await std::move(sleeping);
      // A sleep that ends with an error becomes an ordinary agent failure, and the script is not
      // called.
      if (!slept) co_return std::unexpected(AgentError::other("cancelled"));
    }
    // Leaves the coroutine as an exception instead of an error value, to exercise callers that
    // must cope with both.
    if (throws_) throw std::runtime_error("boom");
    co_return script_(input);
  }
  int runs() const { return runs_.load(); }
  // Returns a copy, so a test can read it while further runs append.
  std::vector<std::string> inputs() const {
    std::lock_guard lock(mutex_);
    return inputs_;
  }
  // A plain bool without synchronisation: set it before the first run starts.
  bool throws_ = false;

 private:
  std::string name_;
  std::string description_;
  Script script_;
  std::chrono::milliseconds delay_;
  std::atomic<int> runs_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> inputs_;
};

// An agent that always answers `text`.
inline std::shared_ptr<ScriptedAgent> says(std::string name, std::string text, std::chrono::milliseconds delay = {},
                                           std::uint32_t iterations = 1, std::uint64_t tokens = 0) {
  // The text is captured by value because the agent outlives this call, and every run builds a new
  // answer from it.
  return std::make_shared<ScriptedAgent>(
      std::move(name), [text, iterations, tokens](const std::string&) { return Answer(answer(text, iterations, tokens)); },
      delay);
}
// An agent answering its input with `suffix` appended.
inline std::shared_ptr<ScriptedAgent> appends(std::string name, std::string suffix) {
  return std::make_shared<ScriptedAgent>(std::move(name),
                                         [suffix](const std::string& in) { return Answer(answer(in + suffix)); });
}
inline std::shared_ptr<ScriptedAgent> fails(std::string name, std::string text, std::chrono::milliseconds delay = {}) {
  return std::make_shared<ScriptedAgent>(std::move(name), [text](const std::string&) { return failure(text); }, delay);
}

// Denies every effect with `reason`, recording what it was asked.
class DenyAll final : public morvel::OutboundEffectInterceptor {
 public:
  std::expected<morvel::OutboundVerdict, AgentError> check(const morvel::OutboundEffect& effect) const override {
    // check is const but still records, possibly from several threads, hence the mutable members
    // and the lock.
    std::lock_guard lock(mutex_);
    // Stored as the kind, a colon and the target, in the order asked, so a test can compare plain
    // strings.
    asked_.push_back(std::string(morvel::effect_kind_text(effect.kind)) + ":" + effect.target());
    return morvel::OutboundVerdict::denied("no");
  }
  std::string_view name() const noexcept override { return "deny"; }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> asked_;
};

}  // namespace rudivir::morvel_agents::testing

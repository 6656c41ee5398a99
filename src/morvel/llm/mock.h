// The scripted in-process model: answers from a script of turns, then a queue of
// texts, then a default text, and records what it was asked.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "morvel/llm/chat.h"

namespace rudivir::morvel {

struct MockScriptText {
  std::string text;
};
using MockScriptItem = std::variant<MockScriptText, std::vector<ToolCallRequest>>;

class MockLlmProvider {
 public:
  MockLlmProvider() = default;
  explicit MockLlmProvider(std::vector<MockScriptItem> script)
      : script_(std::make_move_iterator(script.begin()), std::make_move_iterator(script.end())) {}

  LlmResponse complete(const ChatRequest& request);
  void add_response(std::string text);
  void set_default_response(std::string text);
  std::optional<std::string> last_prompt() const;
  std::vector<std::string> prompt_history() const;
  std::uint64_t call_count() const noexcept { return call_count_.load(); }
  // Empties the queues and the records; the default response stays.
  void reset();

 private:
  mutable std::mutex responses_mutex_;
  std::deque<std::string> responses_;
  mutable std::mutex script_mutex_;
  std::deque<MockScriptItem> script_;
  mutable std::mutex default_mutex_;
  std::string default_response_ = "Mock response";
  std::atomic<std::uint64_t> call_count_{0};
  mutable std::mutex last_prompt_mutex_;
  std::optional<std::string> last_prompt_;
  mutable std::mutex history_mutex_;
  std::vector<std::string> prompt_history_;
};

}  // namespace rudivir::morvel

/*
 * Plays a chat model from prepared answers and records the prompts it gets. complete() counts the
 * call, stores the last message, then takes its answer from the front of a queue, so each prepared
 * answer is used once. Every piece of state has its own mutex, or is atomic, so tests may add
 * answers while calls run.
 */
#include "morvel/llm/mock.h"

namespace rudivir::morvel {

LlmResponse MockLlmProvider::complete(const ChatRequest& request) {
  call_count_.fetch_add(1);
  // A request without messages is counted but leaves no record, so call_count() can exceed the
  // history's size.
  if (!request.messages.empty()) {
    const std::string& prompt = request.messages.back().content;
    {
      std::lock_guard lock(last_prompt_mutex_);
      last_prompt_ = prompt;
    }
    std::lock_guard lock(history_mutex_);
    prompt_history_.push_back(prompt);
  }
  std::optional<MockScriptItem> item;
  {
    // The item is moved out under the lock, so two concurrent calls cannot take the same one.
    std::lock_guard lock(script_mutex_);
    if (!script_.empty()) {
      item = std::move(script_.front());
      script_.pop_front();
    }
  }
  LlmResponse response;
  if (item) {
    if (auto* text = std::get_if<MockScriptText>(&*item)) {
      response.content = std::move(text->text);
    } else {
      response.tool_calls = std::move(std::get<std::vector<ToolCallRequest>>(*item));
      response.finish_reason = FinishReason::ToolCall;
    }
    return response;
  }
  std::lock_guard lock(responses_mutex_);
  if (!responses_.empty()) {
    response.content = std::move(responses_.front());
    responses_.pop_front();
  } else {
    // Taken while responses_mutex_ is held; code needing both must keep this order to avoid
    // deadlock.
    std::lock_guard default_lock(default_mutex_);
    response.content = default_response_;
  }
  return response;
}

void MockLlmProvider::add_response(std::string text) {
  std::lock_guard lock(responses_mutex_);
  responses_.push_back(std::move(text));
}

void MockLlmProvider::set_default_response(std::string text) {
  std::lock_guard lock(default_mutex_);
  default_response_ = std::move(text);
}

std::optional<std::string> MockLlmProvider::last_prompt() const {
  std::lock_guard lock(last_prompt_mutex_);
  return last_prompt_;
}

std::vector<std::string> MockLlmProvider::prompt_history() const {
  std::lock_guard lock(history_mutex_);
  return prompt_history_;
}

// Locks one mutex at a time, so a concurrent complete() may see a half-reset state.
void MockLlmProvider::reset() {
  {
    std::lock_guard lock(responses_mutex_);
    responses_.clear();
  }
  {
    std::lock_guard lock(script_mutex_);
    script_.clear();
  }
  call_count_.store(0);
  {
    std::lock_guard lock(last_prompt_mutex_);
    last_prompt_.reset();
  }
  std::lock_guard lock(history_mutex_);
  prompt_history_.clear();
}

}  // namespace rudivir::morvel

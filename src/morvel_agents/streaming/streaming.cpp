/*
 * Runs a wrapped agent and reports its answer to a handler, either chunk by chunk from the model
 * client or as one token after an ordinary run. Both paths end in the same kind of result, built
 * afresh with a new session id and the measured duration. The two handlers guard what they store
 * with a mutex, so it can be read while a run is still adding to it.
 */
#include "morvel_agents/streaming/streaming.h"

#include <chrono>

#include "core/log.h"

namespace rudivir::morvel_agents {

namespace asio = boost::asio;
using core::LogLevel;

void TokenCollector::on_token(const std::string& token) {
  {
    std::lock_guard lock(mutex_);
    text_ += token;
  }
  // The count rises after the lock is released, so a concurrent reader may see the new text with
  // the old count.
  count_.fetch_add(1);
}

std::string TokenCollector::full_text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void TokenCollector::reset() {
  {
    std::lock_guard lock(mutex_);
    text_.clear();
  }
  count_.store(0);
}

void ChannelStreamHandler::push(StreamEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::vector<StreamEvent> ChannelStreamHandler::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::size_t ChannelStreamHandler::event_count() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

// The cast reads the member agent_, since the parameter has been moved from; agent_ must therefore
// stay declared before model_agent_.
StreamingAgent::StreamingAgent(std::shared_ptr<BaseAgent> agent, std::shared_ptr<StreamHandler> handler)
    : handler_(std::move(handler)), agent_(std::move(agent)), model_agent_(std::dynamic_pointer_cast<ConcreteAgent>(agent_)) {}

StreamingAgent::StreamingAgent(std::shared_ptr<BaseAgent> agent, std::shared_ptr<StreamHandler> handler,
                               bool stream_model_answer)
    : StreamingAgent(std::move(agent), std::move(handler)) {
  stream_model_answer_ = stream_model_answer;
}

std::string StreamingAgent::model() const { return model_agent_ ? model_agent_->model() : agent_->name(); }

// Needs a model-backed agent and a handler, which run checks before calling. Failures before the
// first chunk is pulled return without any handler call.
asio::awaitable<std::expected<std::string, AgentError>> StreamingAgent::stream(std::string input) const {
  auto recalling = model_agent_->recall_memory(input);
  auto recalled = co_await std::move(recalling);
  if (!recalled) co_return std::unexpected(std::move(recalled.error()));
  morvel::ChatRequest request = model_agent_->stateless_request(input, *recalled);
  // The gate is asked before the client is fetched, so a refused call sends no request.
  if (auto refused = llm_call_gate(model_agent_->effective_interceptor(), request.model)) {
    co_return std::unexpected(std::move(*refused));
  }
  auto client = model_agent_->client();
  if (!client) co_return std::unexpected(AgentError::configuration("agent has no LLM client"));
  auto chunks = client->chat_stream(request);
  std::string text;
  bool started = false;
  for (;;) {
    auto pulling = chunks.next();
    auto item = co_await std::move(pulling);
    // An empty item marks the normal end of the stream, while an item holding an error ends the
    // run and drops the text gathered so far.
    if (!item) break;
    if (!*item) {
      AgentError error = morvel::to_agent_error(item->error());
      handler_->on_error(error);
      co_return std::unexpected(std::move(error));
    }
    // Start waits for the first good chunk, so a failure on the first pull reports on_error alone.
    // Chunks "Hel" and "lo" give start, two tokens, then end with "Hello".
    if (!started) {
      handler_->on_start();
      started = true;
    }
    text += **item;
    handler_->on_token(**item);
  }
  // A stream without chunks still gives the handler a start and an end with empty text.
  if (!started) handler_->on_start();
  handler_->on_end(text);
  co_return text;
}

// The coroutine reads members after it resumes, so this object must outlive the awaited run.
BaseAgent::Result StreamingAgent::run(std::string input) const {
  const auto start = std::chrono::steady_clock::now();
  const std::string model_name = model();
  RUDIVIR_LOG(LogLevel::Debug, kStreamingTarget, "starting streaming agent run", {"model", model_name},
              {"has_handler", handler_ != nullptr});
  std::string response;
  if (model_agent_ && handler_ && stream_model_answer_) {
    auto streaming = stream(std::move(input));
    auto streamed = co_await std::move(streaming);
    if (!streamed) co_return std::unexpected(std::move(streamed.error()));
    response = std::move(*streamed);
  } else {
    auto running = run_agent(agent_, std::move(input));
    auto ran = co_await std::move(running);
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    // Only the response is taken from the wrapped agent's result; its other fields are not passed
    // on.
    response = std::move(ran->response);
    if (handler_ && (!model_agent_ || !stream_model_answer_)) {
      handler_->on_start();
      // An empty answer sends no token, just start and end, as in the streamed path.
      if (!response.empty()) handler_->on_token(response);
      handler_->on_end(response);
    }
  }
  AgentResult result;
  result.response = std::move(response);
  result.session_id = fresh_session_id();
  result.duration_ms = whole_millis(std::chrono::steady_clock::now() - start);
  result.iterations = 1;
  RUDIVIR_LOG(LogLevel::Debug, kStreamingTarget, "streaming agent run completed", {"model", model_name},
              {"response_len", result.response.size()}, {"duration_ms", result.duration_ms});
  co_return result;
}

}  // namespace rudivir::morvel_agents

// Streaming agents: an agent wrapped so that its answer reaches a stream handler as it is
// produced. A model-backed agent's answer is requested in streaming mode, chunk by chunk;
// any other agent's whole answer is passed on as one token. Two handlers keep what they
// receive: the token collector (text and count) and the channel handler (the events).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morvel_agents/agent_engine/concrete.h"
#include "morvel_agents/orchestration/agent_common.h"

namespace rudivir::morvel_agents {

inline constexpr std::string_view kStreamingTarget = "morvel_agents::streaming::agent";

// Handler operations must not fail; the run never waits on their outcome.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual void on_start() = 0;
  virtual void on_token(const std::string& token) = 0;
  virtual void on_end(const std::string& full_text) = 0;
  virtual void on_error(const AgentError& error) = 0;
};

namespace stream_event {
struct Start {
  friend bool operator==(const Start&, const Start&) = default;
};
struct Token {
  std::string text;
  friend bool operator==(const Token&, const Token&) = default;
};
struct End {
  std::string text;
  friend bool operator==(const End&, const End&) = default;
};
struct Error {
  std::string text;
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace stream_event
using StreamEvent = std::variant<stream_event::Start, stream_event::Token, stream_event::End, stream_event::Error>;

class TokenCollector final : public StreamHandler {
 public:
  void on_start() override {}
  void on_token(const std::string& token) override;
  void on_end(const std::string&) override {}
  void on_error(const AgentError&) override {}
  std::string full_text() const;
  std::size_t token_count() const noexcept { return count_.load(); }
  // Text and count are cleared one after the other, not as one.
  void reset();

 private:
  mutable std::mutex mutex_;
  std::string text_;
  std::atomic<std::size_t> count_{0};
};

class ChannelStreamHandler final : public StreamHandler {
 public:
  void on_start() override { push(stream_event::Start{}); }
  void on_token(const std::string& token) override { push(stream_event::Token{token}); }
  void on_end(const std::string& full_text) override { push(stream_event::End{full_text}); }
  void on_error(const AgentError& error) override { push(stream_event::Error{error.message()}); }
  void on_error_message(std::string text) { push(stream_event::Error{std::move(text)}); }
  std::vector<StreamEvent> events() const;
  std::size_t event_count() const;

 private:
  void push(StreamEvent event);
  mutable std::mutex mutex_;
  std::vector<StreamEvent> events_;
};

class StreamingAgent {
 public:
  // A model-backed `agent` streams its answer; any other runs as it is.
  StreamingAgent(std::shared_ptr<BaseAgent> agent, std::shared_ptr<StreamHandler> handler);
  // With `stream_model_answer` false a model-backed agent runs as any other: its ordinary
  // run (tools and memory included), the whole answer then handed over as one token, and
  // no handler call at all when the run fails.
  StreamingAgent(std::shared_ptr<BaseAgent> agent, std::shared_ptr<StreamHandler> handler, bool stream_model_answer);

  // The model-backed agent's model, else the wrapped agent's name.
  std::string model() const;
  // A fresh result: the answer, a new session, no token counts, one iteration.
  BaseAgent::Result run(std::string input) const;

 private:
  boost::asio::awaitable<std::expected<std::string, AgentError>> stream(std::string input) const;

  std::shared_ptr<StreamHandler> handler_;
  std::shared_ptr<BaseAgent> agent_;
  std::shared_ptr<ConcreteAgent> model_agent_;
  bool stream_model_answer_ = true;
};

}  // namespace rudivir::morvel_agents

// The agent executor: the application's side of the agent-to-agent service. The
// service hands it each message sent to the agent, with what it knows of the
// call (RequestContext) and of the caller (A2aPrincipal), and stores or answers
// the outcome: a Task, or a Message answered directly. Executors are shared by
// all calls and must be safe to call from several at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "a2a/error.h"
#include "a2a/records.h"

namespace rudivir::a2a {

// The caller as the authenticator vouches for it.
struct A2aPrincipal {
  std::string subject;                // compared exactly with a task's recorded owner
  std::optional<std::string> tenant;  // part of task ownership
  std::set<std::string> scopes;       // operation scopes granted to the caller
};

// What the executor is told about a message besides the message itself.
struct RequestContext {
  std::string context_id;                          // the conversation the message belongs to
  std::vector<std::string> extensions;             // extension URIs requested with the call
  std::vector<std::string> accepted_output_modes;  // media types the caller accepts
  std::optional<std::string> task_id;              // the task being continued, if any
  bool blocking = true;                            // whether the caller waits for the result
};

// One executor run's result: the task it opened or updated, or a direct answer.
using ExecutorOutcome = std::variant<Task, Message>;
using ExecutorResult = std::expected<ExecutorOutcome, A2aError>;

// Interim progress an executor may report while it runs.
using ExecutorEvent = std::variant<Message, TaskStatus, Artifact>;

class ExecutorEventSink {
 public:
  virtual ~ExecutorEventSink() = default;
  virtual void emit(ExecutorEvent event) = 0;
};

// The sink the service hands every executor: clients observe only what the
// service makes of the final outcome.
class DroppingEventSink final : public ExecutorEventSink {
 public:
  void emit(ExecutorEvent) override {}
};

class A2aExecutor {
 public:
  virtual ~A2aExecutor() = default;

  // Runs the agent on `message`. `events` must outlive the returned awaitable.
  virtual boost::asio::awaitable<ExecutorResult> execute(RequestContext context, Message message,
                                                         ExecutorEventSink& events) = 0;

  // The same with the caller (absent for an anonymous one); the service calls
  // only this. The default ignores the caller and runs execute.
  virtual boost::asio::awaitable<ExecutorResult> execute_as(RequestContext context, Message message,
                                                            ExecutorEventSink& events,
                                                            std::optional<A2aPrincipal> principal);

  // The media types the agent can produce.
  virtual std::vector<std::string> output_modes() const = 0;
};

}  // namespace rudivir::a2a

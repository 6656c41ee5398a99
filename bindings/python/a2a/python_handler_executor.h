// PythonHandlerExecutor: the agent executor that runs a synchronous Python
// handler, handler(message, context), for each message sent to the service.
// The handler runs on the Python call pool (toolkit/python_calls.h) with the
// interpreter lock held; the asynchronous side never holds the lock while it
// waits, and a wait given up on (the request cut) abandons the call. Every failure (an
// exception, an unsupported result, a job that ends without a result) becomes
// the generic internal error; nothing of the Python failure reaches the peer.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "a2a/executor.h"

namespace rudivir::python::a2a_area {

struct DisclosureRefusal {
  std::optional<std::string> reason;  // absent: the exception lacked a typed reason
};

// How messages and results cross the boundary; supplied by the class that owns
// the executor. Both run with the interpreter lock held and may raise.
struct HandlerMessageBridge {
  // The message object handed to the handler.
  std::function<pybind11::object(const a2a::Message&)> wrap_message;
  // The handler's result as an outcome, or nothing when it is of another kind.
  std::function<std::optional<a2a::ExecutorOutcome>(pybind11::handle)> unwrap_result;
  // For an exception the handler raised: nothing when it is not a refused
  // required-field read; else the refusal, with the reason's name when the
  // exception carries a typed reason. Optional.
  std::function<std::optional<DisclosureRefusal>(pybind11::handle exception)> disclosure_refusal;
};

// "A2A Python handler failed or returned an unsupported result", INTERNAL_ERROR.
a2a::A2aError generic_handler_failure();
// "Required field disclosure refused" (code -32603) with the disclosure detail
// naming the reason.
a2a::A2aError disclosure_refused(std::string_view reason);

// The read-only mapping the handler receives: task_id, context_id, extensions,
// blocking, accepted_output_modes, principal (None or a read-only mapping of
// subject, scopes and tenant). Needs the interpreter lock.
pybind11::object handler_context(const a2a::RequestContext& context,
                                 const std::optional<a2a::A2aPrincipal>& principal);

// Runs `body` on the Python call pool as the call `name` and waits for it; true when it
// ran to its end. A refusal of the pool (exhausted, or the interpreter exiting) is logged
// at WARNING, since the peer is only told that the call failed; a wait given up on
// abandons the call.
boost::asio::awaitable<bool> run_a2a_python_call(std::string name, std::function<void()> body);

class PythonHandlerExecutor final : public a2a::A2aExecutor {
 public:
  // Needs the interpreter lock (takes a reference to the handler). `name` names the
  // handler's calls in the Python call pool's messages.
  PythonHandlerExecutor(pybind11::handle handler, HandlerMessageBridge bridge, std::string name = "A2A handler");
  ~PythonHandlerExecutor() override;

  boost::asio::awaitable<a2a::ExecutorResult> execute(a2a::RequestContext context, a2a::Message message,
                                                      a2a::ExecutorEventSink& events) override;
  boost::asio::awaitable<a2a::ExecutorResult> execute_as(a2a::RequestContext context, a2a::Message message,
                                                         a2a::ExecutorEventSink& events,
                                                         std::optional<a2a::A2aPrincipal> principal) override;
  // ["text/plain"].
  std::vector<std::string> output_modes() const override;

  struct State;

 private:
  std::shared_ptr<const State> state_;
};

}  // namespace rudivir::python::a2a_area

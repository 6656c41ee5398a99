/*
 * Turns one agent request into one call of a Python handler and brings the result back to the
 * waiting coroutine. The coroutine side builds a job that owns its inputs, hands it to the call
 * pool and waits; the job takes the interpreter lock, wraps the message and context, calls the
 * handler and leaves its result in a slot shared with the waiter. An empty slot or a call that did
 * not run is reported as the generic failure. The handler, bridge and name sit in one immutable
 * shared state, so a job still running can outlast the executor.
 */
#include "python_handler_executor.h"

#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "toolkit/binding.h"
#include "toolkit/python_calls.h"

namespace rudivir::python::a2a_area {
namespace {
constexpr std::string_view kDisclosureTarget = "a2a.python.disclosure";
constexpr std::string_view kCallTarget = "rudivir_python::a2a";
}  // namespace

// Both arguments are taken by value because a coroutine may still need them after its caller has
// moved on. The name moves into the shared call object, which is why the log line after the wait
// reads it from there.
boost::asio::awaitable<bool> run_a2a_python_call(std::string name, std::function<void()> body) {
  auto call = std::make_shared<PythonCall>(std::move(name));
  auto running = run_python_call_on_pool(call, std::move(body));
  auto refused = co_await std::move(running);
  if (!refused) co_return true;
  // An abandoned call is left out of the log, since the waiter itself gave up; other refusals are
  // logged with their reason. Both give false.
  if (*refused != kPythonCallAbandoned) {
    core::log_event(core::LogLevel::Warn, kCallTarget, fmt::format("{} was not called: {}", call->name(), *refused),
                    {{"call", call->name()}});
  }
  co_return false;
}

struct PythonHandlerExecutor::State {
  PyRef handler;
  HandlerMessageBridge bridge;
  std::string name;

  // Picks the error for an exception raised during the job. Only a refusal with a typed reason
  // gives the disclosure error; no bridge function, an unrelated exception or a missing reason all
  // fall back to the generic one.
  a2a::A2aError failure_of(py::error_already_set& raised) const {
    if (!bridge.disclosure_refusal) return generic_handler_failure();
    std::optional<DisclosureRefusal> refusal;
    try {
      // The bridge function runs Python code and may raise in turn. That second exception is
      // dropped, and the request still gets an ordinary error.
      refusal = bridge.disclosure_refusal(raised.value());
    } catch (py::error_already_set&) {
      return generic_handler_failure();
    }
    if (!refusal) return generic_handler_failure();
    if (!refusal->reason) {
      RUDIVIR_LOG(core::LogLevel::Warn, kDisclosureTarget, "required read exception lacked a typed reason");
      return generic_handler_failure();
    }
    RUDIVIR_LOG(core::LogLevel::Debug, kDisclosureTarget, "required read refused", {"reason", *refusal->reason});
    return disclosure_refused(*refusal->reason);
  }

  // The job of one request; the interpreter lock is held.
  a2a::ExecutorResult run(const a2a::RequestContext& context, const a2a::Message& message,
                          const std::optional<a2a::A2aPrincipal>& principal) const {
    try {
      py::object ctx = handler_context(context, principal);
      py::object wrapped = bridge.wrap_message(message);
      py::object result = call_with(handler.object(), {wrapped, ctx});
      if (auto outcome = bridge.unwrap_result(result)) return std::move(*outcome);
      // A coroutine returned by mistake is closed, so it never warns that it was
      // not awaited.
      py::handle inspect = cached_module(PyModuleId::Inspect);
      // Should close() itself raise, the handler below catches it, so the request still ends with
      // an error result.
      if (inspect.attr("iscoroutine")(result).cast<bool>()) result.attr("close")();
      return std::unexpected(generic_handler_failure());
    } catch (py::error_already_set& raised) {
      // The handler's exception stays here: neither sent to the peer nor logged.
      return std::unexpected(failure_of(raised));
    } catch (...) {
      // A C++ exception can arrive while Python's error indicator is still set. Clearing it keeps
      // the stale error from surfacing in the next Python call on this thread.
      PyErr_Clear();
      return std::unexpected(generic_handler_failure());
    }
  }
};

// The message is the same for each reason; the reason itself travels in the `reason` member of the
// typed detail.
a2a::A2aError disclosure_refused(std::string_view reason) {
  a2a::A2aError error;
  error.kind = a2a::A2aErrorKind::InternalError;
  error.message = "Required field disclosure refused";
  a2a::ErrorDetail detail;
  detail.type = std::string(a2a::kRequiredFieldDisclosureType);
  detail.members.emplace("reason", core::Value(reason));
  error.details.push_back(std::move(detail));
  return error;
}

a2a::A2aError generic_handler_failure() {
  return a2a::A2aError::make(a2a::A2aErrorKind::InternalError,
                             "A2A Python handler failed or returned an unsupported result");
}

namespace {

py::tuple text_tuple(const std::vector<std::string>& texts) {
  py::tuple out(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) out[i] = to_py_str(texts[i]);
  return out;
}

// Positions are counted by hand, so the range needs only size() and iteration, not indexing as in
// text_tuple.
template <typename Range>
py::tuple text_tuple_of(const Range& texts) {
  py::tuple out(texts.size());
  std::size_t i = 0;
  for (const std::string& text : texts) out[i++] = to_py_str(text);
  return out;
}

}  // namespace

namespace {

// types.MappingProxyType(dict), made directly rather than through an import per request.
py::object mapping_proxy(const py::dict& dict) {
  // The proxy is a live view, read-only just for its holder: a dict passed here must not be
  // changed or shared afterwards. The call returns a new reference, hence the steal.
  PyObject* proxy = PyDictProxy_New(dict.ptr());
  if (proxy == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(proxy);
}

}  // namespace

py::object handler_context(const a2a::RequestContext& context, const std::optional<a2a::A2aPrincipal>& principal) {
  py::dict dict;
  dict["task_id"] = context.task_id ? py::object(to_py_str(*context.task_id)) : py::none();
  dict["context_id"] = to_py_str(context.context_id);
  dict["extensions"] = text_tuple(context.extensions);
  dict["blocking"] = py::bool_(context.blocking);
  dict["accepted_output_modes"] = text_tuple(context.accepted_output_modes);
  if (principal) {
    py::dict p;
    p["subject"] = to_py_str(principal->subject);
    p["scopes"] = text_tuple_of(principal->scopes);
    p["tenant"] = principal->tenant ? py::object(to_py_str(*principal->tenant)) : py::none();
    // Wrapped on its own because the outer proxy protects only its own keys, not a dict stored as
    // a value.
    dict["principal"] = mapping_proxy(p);
  } else {
    dict["principal"] = py::none();
  }
  return mapping_proxy(dict);
}

PythonHandlerExecutor::PythonHandlerExecutor(py::handle handler, HandlerMessageBridge bridge, std::string name)
    : state_(std::make_shared<const State>(State{PyRef(handler), std::move(bridge), std::move(name)})) {}

// The handler reference is released through PyRef, with or without the lock.
PythonHandlerExecutor::~PythonHandlerExecutor() = default;

boost::asio::awaitable<a2a::ExecutorResult> PythonHandlerExecutor::execute(a2a::RequestContext context,
                                                                           a2a::Message message,
                                                                           a2a::ExecutorEventSink& events) {
  return execute_as(std::move(context), std::move(message), events, std::nullopt);
}

boost::asio::awaitable<a2a::ExecutorResult> PythonHandlerExecutor::execute_as(
    a2a::RequestContext context, a2a::Message message, a2a::ExecutorEventSink& /*events*/,
    std::optional<a2a::A2aPrincipal> principal) {
  // The job owns copies of everything it reads: an abandoned wait leaves it running.
  auto outcome = std::make_shared<std::optional<a2a::ExecutorResult>>();
  // Capturing the shared state, not `this`, keeps the handler and bridge alive if the executor is
  // destroyed while the job runs.
  auto running = run_a2a_python_call(
      state_->name, [state = state_, context = std::move(context), message = std::move(message),
                     principal = std::move(principal), outcome] {
        // Without the lock no Python may run, so the job ends normally but leaves the slot empty.
        auto gil = GilAcquire::try_acquire();
        if (!gil) return;
        outcome->emplace(state->run(context, message, principal));
      });
  const bool ran = co_await std::move(running);
  // Two separate checks: the call may never have completed, or it may have completed without the
  // lock and stored nothing. The slot is read only after both pass.
  if (!ran || !*outcome) co_return std::unexpected(generic_handler_failure());
  co_return std::move(**outcome);
}

std::vector<std::string> PythonHandlerExecutor::output_modes() const { return {"text/plain"}; }

}  // namespace rudivir::python::a2a_area

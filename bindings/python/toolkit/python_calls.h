// Where the engine calls the user's Python code that may wait (Python tools, callable
// agents, workflow callback nodes, A2A handlers and authenticators): a pool of threads of
// its own, apart from the process's shared blocking pool, and what becomes of a call whose
// waiter gave up on it.
//
// A run's time limit abandons the wait, never the call: Python code cannot be stopped, so
// an abandoned call goes on to its end on its thread. Each such call lends the pool a
// thread until it returns, so the calls queued behind it never wait for it, and counts
// against a bound of kMaxAbandonedPythonCalls: past it a new call is refused with "Python
// call pool exhausted: N calls abandoned at their time limits are still running: <names>".
// An abandonment is logged at WARNING (logger "rudivir_python.python_calls") with the call's
// name, and its return later at INFO.
//
// At interpreter exit new calls are refused and the calls still running get a few seconds
// to return. Those that do not are named in a WARNING and parked: a thread the finalising
// interpreter would end is held where it is for the rest of the process instead of being
// unwound through frames that would take a lock of an interpreter that is gone, so the
// process ends with the script's own exit status.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

namespace rudivir::python {

inline constexpr std::size_t kMaxAbandonedPythonCalls = 64;
// What run_python_call_on_pool answers when its wait was cancelled.
inline constexpr std::string_view kPythonCallAbandoned = "the call was abandoned";

// One call on the pool: its name for messages and logs, and what to do when its waiter
// gives up on it while it runs (called on the waiter's thread, without the interpreter lock).
class PythonCall {
 public:
  explicit PythonCall(std::string name, std::function<void()> on_abandon = {});
  ~PythonCall();
  PythonCall(const PythonCall&) = delete;
  PythonCall& operator=(const PythonCall&) = delete;

  const std::string& name() const noexcept { return name_; }

  // The waiter gives up: a call not begun never begins; a running one is counted
  // abandoned until it returns. Idempotent; nothing once the call has returned.
  void abandon() noexcept;

  struct State;

 private:
  friend struct PythonCallAccess;
  std::string name_;
  std::function<void()> on_abandon_;
  std::shared_ptr<State> state_;
};

// Queues `body` for `call` on the pool, to run unless the call is abandoned first; the
// refusal text when the pool is exhausted or the interpreter is exiting.
std::optional<std::string> submit_python_call(const std::shared_ptr<PythonCall>& call, std::function<void()> body);

// Submits `body` and waits for it to return; the refusal text, or kPythonCallAbandoned
// when the wait was cancelled. A cancelled or destroyed wait abandons the call.
boost::asio::awaitable<std::optional<std::string>> run_python_call_on_pool(std::shared_ptr<PythonCall> call,
                                                                          std::function<void()> body);

// Calls `callable(*args)` (PyObject_Call; a new reference, or nullptr with the error set).
// A thread that the finalising interpreter ends during the call is parked here instead of
// being unwound. Lock held.
PyObject* call_python(PyObject* callable, PyObject* args);
// The same with positional arguments; throws py::error_already_set.
pybind11::object call_with(pybind11::handle callable, std::initializer_list<pybind11::handle> args);

// Registers the exit wait with `atexit` (once per process; lock held).
void install_python_call_exit_wait();

}  // namespace rudivir::python

// What the multi-agent team binding files share: the agent around a Python callable of one
// text, the engine worker behind a WorkerAgent object, the eight-key result dict, the
// deprecated-alias rule of the run methods, and where a team's engine work is driven.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async_bridge.h"
#include "morvel/agent_card.h"
#include "morvel/base_agent.h"
#include "morvel_agents/orchestration/ensemble.h"
#include "morvel_agents/orchestration/worker.h"
#include "toolkit/binding.h"

namespace rudivir::python::team_area {

// An agent that calls `callable` with its input (one str) and answers the returned str.
// On the thread of a drive_here loop the call is made right there; anywhere else (a pool
// thread, or a team whose members must overlap) it goes to the Python call pool, so a member
// that sleeps in Python never holds an engine thread. Needs the interpreter lock.
std::shared_ptr<morvel::BaseAgent> python_worker_callable(std::string name, std::string description,
                                                          py::handle callable);

// How an OffloadPythonCalls scope places the calls its drive_here loop reaches.
enum class OffloadMode : unsigned char {
  // A call the loop takes up at once still runs on it; the others go to the Python call pool,
  // so calls that wait overlap.
  Overlap,
  // Every call goes to the Python call pool and the loop only waits for it, so a timer of the
  // loop (a run's deadline) fires while a call is still running.
  Always,
};

// While alive on a thread, the callable agents and Python tools driven there hand their
// calls to the Python call pool even inside a drive_here loop (a parallel team's members then
// overlap), as `mode` says.
class OffloadPythonCalls {
 public:
  explicit OffloadPythonCalls(OffloadMode mode = OffloadMode::Overlap) noexcept;
  ~OffloadPythonCalls();
  OffloadPythonCalls(const OffloadPythonCalls&) = delete;
  OffloadPythonCalls& operator=(const OffloadPythonCalls&) = delete;

 private:
  std::optional<OffloadMode> previous_;
};

// Whether a Python callback reached on this thread is called right here (a drive_here
// loop's thread outside an OffloadPythonCalls scope) rather than on the Python call pool.
bool python_calls_inline() noexcept;

// Runs `call` (which takes the interpreter lock itself): right here when
// python_calls_inline(). On a drive_here loop's thread the loop first lets its other tasks
// place their calls, then runs each call it reaches, while a call not reached within a
// millisecond (the loop is busy in another, waiting one) goes to the Python call pool. So calls
// that return at once run on the caller's thread without a hand-off, and calls that wait
// overlap. Anywhere else, and under OffloadMode::Always, the call goes to the blocking
// pool. The pool is the Python call pool (toolkit/python_calls.h), where `name` names the
// call. The error text when the pool refused the call (or the wait was cancelled).
boost::asio::awaitable<std::optional<std::string>> run_python_call(std::string_view name, std::function<void()> call);

// A reducer calling a Python callable with the list of successful responses.
morvel_agents::Reducer python_reducer(py::handle callable);

// The engine worker of a WorkerAgent object (subclasses accepted), else TypeError naming
// `name`.
std::shared_ptr<morvel_agents::WorkerAgent> worker_argument(std::string_view name, py::handle worker);

// `input`, or the deprecated `input_text` (with its DeprecationWarning); TypeError when
// both or neither are given. `method` is the display name, such as "WorkerAgent.run".
std::string resolve_input(std::string_view method, py::handle input, py::handle input_text);

// A multi-thread runtime whose threads start on first use; RuntimeError naming the cause
// when it cannot be made.
GuardedRuntime team_runtime(std::string prefix);

// Durations given in milliseconds, held as at most a century so that deadlines and sleeps
// stay inside the clock's range.
std::chrono::milliseconds clamp_millis(std::uint64_t millis) noexcept;

// Runs `work` with the interpreter lock released, on this thread when it is a plain one,
// else on `runtime` (see bridge_drive_here). RuntimeError on a failure of the bridge.
template <typename T>
T drive_team_work(const GuardedRuntime& runtime, boost::asio::awaitable<T> work) {
  std::optional<std::expected<T, BridgeError>> out;
  {
    GilRelease release;
    out.emplace(bridge_drive_here(runtime.get(), std::move(work)));
  }
  if (!*out) throw_python(PyExc_RuntimeError, out->error().message);
  return std::move(**out);
}

// A new AgentCard object holding `card`.
py::object make_agent_card(morvel::AgentCard card);

// The registration steps of the team files.
void register_team_agents(py::module_& module);
void register_team_execution(py::module_& module);
void register_agent_messaging(py::module_& module);

}  // namespace rudivir::python::team_area

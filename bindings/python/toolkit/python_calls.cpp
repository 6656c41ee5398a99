/*
 * Runs Python calls on a thread pool and keeps track of those whose waiter has given up. A call is
 * submitted, run_job moves it through its phases and puts one answer on its channel, and the
 * coroutine waiting there either takes the answer or abandons the call. The phases, the list of
 * running calls, the abandoned count and the closed flag share one process-wide mutex, which is
 * released before a body, the pool, the log or a callback is called. The exit hook closes the
 * registry, then waits a limited time for the running list to empty.
 */
#include "toolkit/python_calls.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <thread>
#include <mutex>
#include <utility>
#include <vector>

#include "core/async/blocking_pool.h"
#include "core/async/channel.h"
#include "core/log.h"
#include "toolkit/gil.h"
#include "toolkit/log_forward.h"

namespace rudivir::python {

namespace py = pybind11;

namespace {

constexpr std::string_view kTarget = "rudivir_python::python_calls";
// Calls that return on their own at once may still be running when a script ends.
constexpr std::chrono::seconds kExitWait{5};

// A call goes Queued, Running, Done, with Abandoned between the last two if its waiter gives up,
// or Queued, Skipped, Done if the waiter gives up first. Closing the registry takes a queued call
// straight to Done.
enum class Phase : unsigned char {
  Queued,
  Running,
  Abandoned,  // running, its waiter gone
  Skipped,    // abandoned before it began: it never does
  Done,
};

}  // namespace

struct PythonCall::State {
  Phase phase = Phase::Queued;  // guarded by the registry's mutex
  bool counted = false;         // in the registry's running list
  // True says the body was run, false that the call was turned away before it began. run_job sends
  // one answer per call, so a capacity of one is enough.
  core::async::Channel<bool> finished{1};
};

struct PythonCallAccess {
  static PythonCall::State& state(PythonCall& call) { return *call.state_; }
  static void on_abandon(PythonCall& call) {
    if (call.on_abandon_) call.on_abandon_();
  }
};

namespace {

struct Registry {
  std::mutex mutex;
  std::condition_variable drained;  // nothing running
  std::vector<PythonCall*> running;  // begun and not returned, in the order they began
  std::size_t abandoned = 0;
  bool closed = false;
  core::async::BlockingPool pool{"rudivir-py", core::async::BlockingPool::kDefaultMaxThreads};

  // The names of the abandoned calls still running, each once, in the order they began.
  std::string abandoned_names_locked() {
    std::vector<std::string_view> names;
    for (PythonCall* call : running) {
      if (PythonCallAccess::state(*call).phase != Phase::Abandoned) continue;
      if (std::find(names.begin(), names.end(), call->name()) == names.end()) names.push_back(call->name());
    }
    return fmt::format("{}", fmt::join(names, ", "));
  }
};

// Never destroyed: parked and abandoned calls outlive every static.
Registry& registry() {
  static auto* instance = new Registry();
  return *instance;
}

constexpr std::string_view kExiting = "the Python interpreter is shutting down; the call was not made";

void run_job(const std::shared_ptr<PythonCall>& call, std::function<void()>& body) {
  Registry& r = registry();
  PythonCall::State& state = PythonCallAccess::state(*call);
  {
    std::lock_guard lock(r.mutex);
    // Both are checked under the lock that also sets Running, so abandon() cannot skip a call that
    // has begun, and the exit wait cannot miss one.
    if (state.phase == Phase::Skipped || r.closed) {
      state.phase = Phase::Done;
      (void)state.finished.try_send(false);
      return;
    }
    state.phase = Phase::Running;
    state.counted = true;
    r.running.push_back(call.get());
  }
  park_thread_when_finalising();
  try {
    body();
  } catch (abi::__forced_unwind&) {
    // The interpreter ended this thread while finalising; unwinding further would take
    // locks of an interpreter that is gone.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  } catch (...) {
    // The bodies report their own failures; nothing may escape a pool thread.
  }
  bool was_abandoned = false;
  {
    std::lock_guard lock(r.mutex);
    // abandon() may have changed the phase while the body ran, so it is read again here.
    was_abandoned = state.phase == Phase::Abandoned;
    state.phase = Phase::Done;
    std::erase(r.running, call.get());
    state.counted = false;
    if (was_abandoned) --r.abandoned;
    if (r.running.empty()) r.drained.notify_all();
  }
  if (was_abandoned) {
    // Takes back the extra thread that abandon() lent the pool.
    r.pool.adjust_max_threads(-1);
    core::log_event(core::LogLevel::Info, kTarget, fmt::format("abandoned Python call returned: {}", call->name()),
                    {{"call", call->name()}});
  }
  (void)state.finished.try_send(true);
}

}  // namespace

PythonCall::PythonCall(std::string name, std::function<void()> on_abandon)
    : name_(std::move(name)), on_abandon_(std::move(on_abandon)), state_(std::make_shared<State>()) {}

PythonCall::~PythonCall() = default;

void PythonCall::abandon() noexcept {
  Registry& r = registry();
  std::size_t count = 0;
  {
    std::lock_guard lock(r.mutex);
    if (state_->phase == Phase::Queued) {
      state_->phase = Phase::Skipped;
      return;
    }
    // Already abandoned, skipped or done: returning here keeps a second abandon() from counting
    // the call twice or lending another thread.
    if (state_->phase != Phase::Running) return;
    state_->phase = Phase::Abandoned;
    count = ++r.abandoned;
  }
  // The call keeps its thread: the pool gets one more for the calls after it.
  r.pool.adjust_max_threads(1);
  core::log_event(core::LogLevel::Warn, kTarget,
                  fmt::format("Python call abandoned at its time limit is still running: {}", name_),
                  {{"call", name_}, {"abandoned", count}});
  // This method is noexcept and is also reached from a destructor, so an exception leaving the
  // callback would end the process.
  try {
    PythonCallAccess::on_abandon(*this);
  } catch (...) {
  }
}

std::optional<std::string> submit_python_call(const std::shared_ptr<PythonCall>& call, std::function<void()> body) {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    if (r.closed) return std::string(kExiting);
    // The bound is on new submissions: with 64 abandoned the next is refused, while calls already
    // accepted can still be abandoned and push the count past 64.
    if (r.abandoned >= kMaxAbandonedPythonCalls) {
      return fmt::format("Python call pool exhausted: {} calls abandoned at their time limits are still running: {}",
                         r.abandoned, r.abandoned_names_locked());
    }
  }
  // The job's copy of the pointer keeps the call alive for the registry's raw pointer, even after
  // the waiter has gone. The registry may close after the check above, so run_job looks again.
  const bool queued = r.pool.submit([call, body = std::move(body)]() mutable { run_job(call, body); });
  if (!queued) return std::string(kExiting);
  return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> run_python_call_on_pool(std::shared_ptr<PythonCall> call,
                                                                          std::function<void()> body) {
  if (auto refused = submit_python_call(call, std::move(body))) co_return refused;
  // Left without an answer (cancelled, or the frame destroyed with its run), the wait
  // abandons the call.
  struct AbandonUnlessAnswered {
    std::shared_ptr<PythonCall> call;
    bool answered = false;
    ~AbandonUnlessAnswered() {
      if (!answered) call->abandon();
    }
  } guard{call};
  auto receiving = PythonCallAccess::state(*call).finished.receive();
  auto got = co_await std::move(receiving);
  // Either answer, true or false, disarms the guard; an empty result leaves it armed and the call
  // is abandoned on return.
  guard.answered = got.has_value();
  if (!got) co_return std::string(kPythonCallAbandoned);
  if (!*got) co_return std::string(kExiting);
  co_return std::nullopt;
}

PyObject* call_python(PyObject* callable, PyObject* args) {
  try {
    return PyObject_Call(callable, args, nullptr);
  } catch (abi::__forced_unwind&) {
    park_if_finalising();
    // Outside finalisation the unwind must go on: the C++ runtime aborts the process when a forced
    // unwind is swallowed.
    throw;
  }
}

py::object call_with(py::handle callable, std::initializer_list<py::handle> args) {
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(args.size()));
  if (tuple == nullptr) throw py::error_already_set();
  Py_ssize_t i = 0;
  // PyTuple_SET_ITEM steals a reference, so each borrowed handle gets one first; destroying the
  // tuple gives them back.
  for (py::handle arg : args) PyTuple_SET_ITEM(tuple, i++, arg.inc_ref().ptr());
  PyObject* result = call_python(callable.ptr(), tuple);
  Py_DECREF(tuple);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

namespace {

void wait_for_python_calls_at_exit() {
  Registry& r = registry();
  std::string names;
  {
    // Running calls may need the interpreter lock to finish. The mutex is declared after this
    // release, so it is dropped before the interpreter lock is taken back and is not held while
    // waiting for it.
    py::gil_scoped_release unlocked;
    std::unique_lock lock(r.mutex);
    r.closed = true;
    r.drained.wait_for(lock, kExitWait, [&] { return r.running.empty(); });
    std::vector<std::string_view> running;
    for (PythonCall* call : r.running) running.push_back(call->name());
    names = fmt::format("{}", fmt::join(running, ", "));
  }
  if (names.empty()) return;
  core::log_event(core::LogLevel::Warn, kTarget,
                  fmt::format("Python calls still running at interpreter exit are left to the end of the process: {}",
                              names),
                  {{"calls", names}});
  forward_engine_logs();
}

}  // namespace

void install_python_call_exit_wait() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  py::cpp_function at_exit([] { wait_for_python_calls_at_exit(); });
  py::module_::import("atexit").attr("register")(at_exit);
}

}  // namespace rudivir::python

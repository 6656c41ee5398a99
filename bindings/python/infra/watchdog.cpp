// EventLoopWatchdog (a stall detector on the infra pool) and ShutdownToken.
#include <memory>
#include <string>

#include "core/async/cancellation_token.h"
#include "infra/classes.h"
#include "infra/common.h"
#include "runtime/watchdog.h"

namespace rudivir::python::infra {
namespace {

// Gives Python a stall detector for the shared infra runtime and a token for asking a worker to
// stop. The watchdog constructor stores four millisecond settings, and start() packs them into a
// config and passes it with the runtime's executor to the engine watchdog, which stop() and
// is_running() then address. The settings have no setters, so a restart after stop() uses the same
// values. The engine watchdog is a member, so the monitoring task ends with the Python object,
// which must be kept alive while monitoring is wanted. The token class is separate and forwards to
// one cancellation token.
struct WatchdogObject {
  // The same four defaults also stand in the class signature text, the py::arg list and the
  // __init__ signature text. Change them together, or the help text and the behaviour will
  // disagree.
  std::uint64_t check_interval_ms = 100;
  std::uint64_t warn_threshold_ms = 500;
  std::uint64_t error_threshold_ms = 2000;
  std::uint64_t startup_grace_ms = 30000;
  // Holds at most one task; its destructor aborts it.
  runtime::EventLoopWatchdog watchdog;

  // Built afresh for each start(). All four values share one integer type, so swapping two
  // arguments would still compile; the order is check, warn, error, grace.
  runtime::WatchdogConfig config() const noexcept {
    return runtime::WatchdogConfig::from_millis(check_interval_ms, warn_threshold_ms, error_threshold_ms,
                                                startup_grace_ms);
  }
};

struct ShutdownTokenObject {
  core::async::CancellationToken token;
};

ClassType watchdog_class{"EventLoopWatchdog"};
ClassType token_class{"ShutdownToken"};

// Prints the settings, not whether the task runs. With the defaults it gives
// EventLoopWatchdog(check=100ms, warn=500ms, error=2000ms, grace=30000ms).
std::string watchdog_repr(const WatchdogObject& self) {
  return "EventLoopWatchdog(check=" + std::to_string(self.check_interval_ms) +
         "ms, warn=" + std::to_string(self.warn_threshold_ms) +
         "ms, error=" + std::to_string(self.error_threshold_ms) +
         "ms, grace=" + std::to_string(self.startup_grace_ms) + "ms)";
}

// Reads the token at the moment of the call, so the text changes after cancel(). The flag prints
// in lowercase, as cancelled=false, not as Python's False.
std::string token_repr(const ShutdownTokenObject& self) {
  return std::string("ShutdownToken(cancelled=") + (self.token.is_cancelled() ? "true" : "false") + ")";
}

}  // namespace

py::handle event_loop_watchdog_type(py::module_ module) {
  return watchdog_class.get_or_create([&] {
    DocOptions options;
    py::class_<WatchdogObject> cls(
        module, "EventLoopWatchdog",
        signature_doc("EventLoopWatchdog",
                      "check_interval_ms=100, warn_threshold_ms=500, error_threshold_ms=2000, startup_grace_ms=30000",
                      "Event-loop watchdog that detects stalls of the asynchronous runtime.\n\n"
                      "Once started, a background task sleeps for `check_interval_ms` again and again and\n"
                      "measures how late each wake-up comes; lateness of at least `warn_threshold_ms` is\n"
                      "logged as a warning and of at least `error_threshold_ms` as an error, except during\n"
                      "the first `startup_grace_ms`. It only observes: it never cancels tasks or stops the\n"
                      "process.")
            .c_str());
    cls.def(py::init([](py::handle check, py::handle warn, py::handle error, py::handle grace) {
              // The object is built on the heap and handed over by pointer, so the engine watchdog
              // inside it never has to be moved. If a conversion below throws, the unique_ptr
              // frees the partly filled object.
              auto object = std::make_unique<WatchdogObject>();
              // Arguments are converted in signature order, so with several bad ones the first is
              // the one reported.
              object->check_interval_ms = u64_argument(check, "check_interval_ms");
              object->warn_threshold_ms = u64_argument(warn, "warn_threshold_ms");
              object->error_threshold_ms = u64_argument(error, "error_threshold_ms");
              object->startup_grace_ms = u64_argument(grace, "startup_grace_ms");
              return object;
            }),
            py::arg("check_interval_ms") = 100, py::arg("warn_threshold_ms") = 500,
            py::arg("error_threshold_ms") = 2000, py::arg("startup_grace_ms") = 30000,
            signature_doc("__init__",
                          "self, check_interval_ms=100, warn_threshold_ms=500, error_threshold_ms=2000, "
                          "startup_grace_ms=30000")
                .c_str());
    cls.def(
        "start",
        [](WatchdogObject& self) {
          // A task already held (running or not) is left alone until stop().
          core::async::ThreadPoolHost& host = infra_shared_runtime();
          // The shared runtime is fetched here and not in the constructor, so creating a watchdog
          // without starting it does not ask for the runtime.
          self.watchdog.start(host.executor(), self.config());
        },
        signature_doc("start", "self",
                      "Start the watchdog.\n\n"
                      "Idempotent: calling start() twice without stop() in between is a no-op after the\n"
                      "first call.")
            .c_str());
    cls.def(
        "stop", [](WatchdogObject& self) { self.watchdog.stop(); },
        signature_doc("stop", "self",
                      "Stop the watchdog by aborting its background task.\n\n"
                      "Safe to call even if start() was never called.")
            .c_str());
    // False does not promise that start() will launch a task: one that has ended but is still held
    // keeps start() from doing anything until stop() is called.
    cls.def(
        "is_running", [](const WatchdogObject& self) { return self.watchdog.is_running(); },
        signature_doc("is_running", "self", "Return True if the watchdog task is currently running.").c_str());
    // Read-only, like the three getters after it: the values are fixed at construction, and other
    // settings need a new object.
    cls.def_property_readonly(
        "check_interval_ms", [](const WatchdogObject& self) { return self.check_interval_ms; },
        "The check interval in milliseconds.");
    cls.def_property_readonly(
        "warn_threshold_ms", [](const WatchdogObject& self) { return self.warn_threshold_ms; },
        "The warning threshold in milliseconds.");
    cls.def_property_readonly(
        "error_threshold_ms", [](const WatchdogObject& self) { return self.error_threshold_ms; },
        "The error threshold in milliseconds.");
    cls.def_property_readonly(
        "startup_grace_ms", [](const WatchdogObject& self) { return self.startup_grace_ms; },
        "The startup grace period in milliseconds.");
    add_repr_and_str(cls, &watchdog_repr);
    return finish_class(cls, true);
  });
}

py::handle shutdown_token_type(py::module_ module) {
  return token_class.get_or_create([&] {
    DocOptions options;
    py::class_<ShutdownTokenObject> cls(
        module, "ShutdownToken",
        signature_doc("ShutdownToken", "",
                      "Cancellation token for graceful worker shutdown.\n\n"
                      "Starts not cancelled; `cancel()` sets it for good. A worker polls `is_cancelled()`\n"
                      "and stops once it is set.")
            .c_str());
    // Each Python object starts with its own default-constructed token, so cancelling one does not
    // cancel another.
    cls.def(py::init([] { return ShutdownTokenObject{}; }), signature_doc("__init__", "self").c_str());
    // The lambda can take a const self because cancel() is callable on a const token, though it
    // changes what is_cancelled() reports. No method here resets the token; another run needs a
    // new one.
    cls.def(
        "cancel", [](const ShutdownTokenObject& self) { self.token.cancel(); },
        signature_doc("cancel", "self", "Cancel the token, signaling the worker to stop.").c_str());
    cls.def(
        "is_cancelled", [](const ShutdownTokenObject& self) { return self.token.is_cancelled(); },
        signature_doc("is_cancelled", "self", "Check if the token has been cancelled.").c_str());
    add_repr_and_str(cls, &token_repr);
    return finish_class(cls, true);
  });
}

}  // namespace rudivir::python::infra

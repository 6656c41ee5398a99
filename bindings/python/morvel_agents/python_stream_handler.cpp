/*
 * Runs one named callback on the wrapped Python handler and turns each failure it catches into an
 * error log entry instead of an exception in the agent run.
 */
#include "morvel_agents/python_stream_handler.h"

#include "core/log.h"
#include "toolkit/errors.h"

namespace rudivir::python {

namespace {
void log_failure(const char* method, const std::string& error) {
  RUDIVIR_LOG(core::LogLevel::Error, kStreamHandlerTarget, "Python stream handler callback raised an exception",
              {"callback", method}, {"error", error});
}
}  // namespace

void PythonStreamHandler::call(const char* method, const std::optional<std::string>& argument) noexcept {
  auto gil = GilAcquire::try_acquire();
  // Without the lock no Python object may be touched, so this path only logs.
  if (!gil) {
    log_failure(method, "the interpreter is finalising");
    return;
  }
  try {
    py::object bound = handler_.object().attr(method);
    // An empty token still counts as an argument and is passed as ''.
    if (argument) {
      (void)bound(py::str(*argument));
    } else {
      (void)bound();
    }
  } catch (py::error_already_set& e) {
    log_failure(method, render_python_error(e.value()));
  } catch (const std::exception& e) {
    log_failure(method, e.what());
  }
}

}  // namespace rudivir::python

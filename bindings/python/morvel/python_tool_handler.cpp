#include "python_tool_handler.h"

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "team_area.h"
#include "toolkit/binding.h"
#include "toolkit/python_calls.h"

namespace rudivir::python {
namespace {

struct PythonToolHandler {
  PyRef callable;  // dropped only under the interpreter lock (PyRef defers otherwise)
  std::string name;  // the tool's, for the pool's messages
};

morvel::MorvelError handler_error(std::string text) {
  return morvel::MorvelError{morvel::MorvelError::Kind::ToolExecution, std::move(text)};
}

// The pending exception's text: "Type: message", or its str() alone.
std::string exception_text(py::error_already_set& error, bool with_type) {
  std::string text;
  if (with_type) {
    text = render_python_error(error.value());
  } else {
    try {
      text = std::string(py::str(error.value()));
    } catch (py::error_already_set&) {
      text = "<exception str() failed>";
    }
  }
  error.restore();
  PyErr_Clear();
  return text;
}

std::expected<core::Value, morvel::MorvelError> call_handler(const PythonToolHandler& handler,
                                                             const core::ValueMap& arguments) {
  auto gil = GilAcquire::try_acquire();
  if (!gil) return std::unexpected(handler_error("the Python interpreter is shutting down"));
  py::dict args;
  for (const auto& [key, value] : arguments) {
    py::object item;
    try {
      item = json_value_to_py(value);
    } catch (py::error_already_set& error) {
      return std::unexpected(handler_error("input conversion: " + exception_text(error, true)));
    }
    if (PyDict_SetItem(args.ptr(), to_py_str(key).ptr(), item.ptr()) != 0) {
      py::error_already_set error;
      return std::unexpected(handler_error("dict set_item: " + exception_text(error, true)));
    }
  }
  py::object result;
  try {
    result = call_with(handler.callable.object(), {args});
  } catch (py::error_already_set& error) {
    return std::unexpected(handler_error("Python callback raised: " + exception_text(error, false)));
  }
  // An async handler's coroutine is never awaited: it is closed, and the call fails.
  if (PyCoro_CheckExact(result.ptr())) {
    try {
      result.attr("close")();
    } catch (py::error_already_set& error) {
      (void)exception_text(error, true);
    }
    return std::unexpected(
        handler_error("output conversion: handler returned a coroutine; async tool handlers are not supported"));
  }
  try {
    return py_any_to_json_value_tuples_as_lists(result);
  } catch (py::error_already_set& error) {
    return std::unexpected(handler_error("output conversion: " + exception_text(error, true)));
  }
}

boost::asio::awaitable<std::expected<core::Value, morvel::MorvelError>> run_handler(
    std::shared_ptr<const PythonToolHandler> handler, core::ValueMap arguments) {
  // On the thread of the caller's own loop the handler runs right there; in parallel runs
  // and anywhere else it is placed by run_python_call, so a handler that waits (a child
  // process, a sleep) never holds an engine thread and concurrent calls overlap.
  if (team_area::python_calls_inline()) co_return call_handler(*handler, arguments);
  auto outcome = std::make_shared<std::optional<std::expected<core::Value, morvel::MorvelError>>>();
  auto running = team_area::run_python_call(
      handler->name, [handler, arguments = std::move(arguments), outcome] { outcome->emplace(call_handler(*handler, arguments)); });
  auto refused = co_await std::move(running);
  if (refused || !*outcome) co_return std::unexpected(handler_error(refused.value_or("the handler did not run")));
  co_return std::move(**outcome);
}

}  // namespace

morvel::ToolDef::Handler python_tool_handler(py::handle callable, std::string name) {
  auto handler = std::make_shared<const PythonToolHandler>(PythonToolHandler{PyRef(callable), std::move(name)});
  return [handler](core::ValueMap arguments) { return run_handler(handler, std::move(arguments)); };
}

}  // namespace rudivir::python

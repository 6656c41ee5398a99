#include "python_tool_handler.h"

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

struct PythonToolHandler {
  PyRef callable;  // dropped only under the interpreter lock (PyRef defers otherwise)
};

std::expected<core::Value, morvel::MorvelError> call_handler(const PythonToolHandler& handler,
                                                             core::ValueMap arguments) {
  auto gil = GilAcquire::try_acquire();
  if (!gil) return std::unexpected(morvel::MorvelError{morvel::MorvelError::Kind::ToolExecution,
                                                       "the Python interpreter is shutting down"});
  try {
    py::dict args = json_object_to_py_dict(arguments);
    py::object result = handler.callable.object()(args);
    return py_any_to_json_value_tuples_as_lists(result);
  } catch (py::error_already_set& error) {
    std::string text = render_python_error(error.value());
    error.restore();
    PyErr_Clear();
    return std::unexpected(morvel::MorvelError{morvel::MorvelError::Kind::ToolExecution, std::move(text)});
  }
}

boost::asio::awaitable<std::expected<core::Value, morvel::MorvelError>> run_handler(
    std::shared_ptr<const PythonToolHandler> handler, core::ValueMap arguments) {
  co_return call_handler(*handler, std::move(arguments));
}

}  // namespace

morvel::ToolDef::Handler python_tool_handler(py::handle callable) {
  auto handler = std::make_shared<const PythonToolHandler>(PythonToolHandler{PyRef(callable)});
  return [handler](core::ValueMap arguments) { return run_handler(handler, std::move(arguments)); };
}

}  // namespace rudivir::python

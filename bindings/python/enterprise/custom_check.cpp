// The check behind the custom compliance rules added from Python: the callable gets the
// compliance context as a dict and answers with a dict of status, details and
// recommendation.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "access_area.h"

namespace rudivir::python::access_area {
namespace {

// A reference to the Python callable of a custom rule; the rule may be dropped by
// engine code, so the reference is given back with the interpreter lock taken.
struct CallableRef {
  PyObject* callable;
  explicit CallableRef(py::handle f) : callable(f.inc_ref().ptr()) {}
  CallableRef(const CallableRef&) = delete;
  CallableRef& operator=(const CallableRef&) = delete;
  ~CallableRef() {
    py::gil_scoped_acquire gil;
    Py_DECREF(callable);
  }
};

// An item of the check's result as text, or nothing when it is missing, its lookup
// fails or it is not a str.
std::optional<std::string> result_text(py::handle result, const char* key) {
  PyObject* item = PyObject_GetItem(result.ptr(), py::str(key).ptr());
  if (item == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  py::object owned = py::reinterpret_steal<py::object>(item);
  if (!PyUnicode_Check(item)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(item, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// Runs a Python check with the interpreter lock held (evaluations hold it); its
// exceptions and malformed answers become failing findings.
ent::ComplianceCheckResult run_custom_check(const CallableRef& ref, const ent::ComplianceContext& context) {
  using Status = ent::ComplianceCheckStatus;
  py::gil_scoped_acquire gil;
  py::dict properties;
  for (const ContextKey& key : kContextKeys) properties[py::str(key.name.data(), key.name.size())] = py::bool_(context.*key.field);
  PyObject* raw = PyObject_CallOneArg(ref.callable, properties.ptr());
  if (raw == nullptr) {
    py::error_already_set error;
    std::string rendered = render_python_error(error.value());
    return {Status::Fail, "Custom check raised an exception: " + rendered,
            std::string("Fix the custom compliance check function")};
  }
  py::object result = py::reinterpret_steal<py::object>(raw);
  std::optional<std::string> status = result_text(result, "status");
  std::string details = result_text(result, "details").value_or("Custom check executed");
  if (status == "pass") return {Status::Pass, std::move(details), std::nullopt};
  std::string recommendation = result_text(result, "recommendation").value_or("Review configuration");
  return {status == "warning" ? Status::Warning : Status::Fail, std::move(details), std::move(recommendation)};
}

}  // namespace

ent::ComplianceCheck custom_check_adapter(py::handle check_fn) {
  auto ref = std::make_shared<const CallableRef>(check_fn);
  return std::make_shared<const std::function<ent::ComplianceCheckResult(const ent::ComplianceContext&)>>(
      [ref](const ent::ComplianceContext& context) { return run_custom_check(*ref, context); });
}

}  // namespace rudivir::python::access_area

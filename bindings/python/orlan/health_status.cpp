/*
 * Defines the Python HealthStatus class and converts between it and the engine's MonitorHealth.
 * Python code obtains values from the three static constructors, while other bindings wrap an
 * engine status with health_status_object and read one back with health_status_of. A reason counts
 * only when the state is not healthy: the reason property, the repr and the plugin text all leave
 * it out for a healthy value. There are no setters, so a status does not change once it is made.
 */
#include "health_status.h"

#include <string>
#include <utility>

#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

using Health = orlan::MonitorHealth;

struct HealthStatusObject {
  Health status;
};

ClassType health_status_class{"HealthStatus"};

constexpr const char* kDoc =
    "Tri-state health status model.\n\n"
    "- healthy: All checks pass, fully operational.\n"
    "- degraded: Some issues but operational (includes a reason string).\n"
    "- unhealthy: Critical failure (includes a reason string).\n\n"
    "    HealthStatus.healthy()\n"
    "    HealthStatus.degraded(\"high latency\")\n"
    "    HealthStatus.unhealthy(\"connection refused\")";

// Tests the type without raising, so the comparisons can decline a foreign object while
// health_status_of turns the same answer into an error.
bool is_health_status(py::handle object) {
  py::handle type = health_status_class.get();
  return PyObject_TypeCheck(object.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr())) != 0;
}

// Takes a new reference to Python's shared NotImplemented object. Returning it, not False, lets
// Python try the other operand's comparison first.
py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

// The healthy form has no parentheses, and a reason is printed without quotes: degraded with "high
// latency" gives HealthStatus.degraded(high latency). The text is for reading, not for eval.
std::string status_repr(const Health& s) {
  if (s.state == Health::State::Healthy) return "HealthStatus.healthy";
  return "HealthStatus." + std::string(s.status_text()) + "(" + s.reason + ")";
}

void define_members(py::class_<HealthStatusObject>& cls) {
  cls.def_static(
      "healthy", [] { return health_status_object(Health::healthy()); },
      signature_doc("healthy", "", "All checks pass, fully operational.").c_str());
  cls.def_static(
      "degraded",
      [](py::handle reason) {
        return health_status_object(Health::degraded(argument("reason", [&] { return extract_string(reason); })));
      },
      py::arg("reason"), signature_doc("degraded", "reason", "Some issues but operational.").c_str());
  cls.def_static(
      "unhealthy",
      [](py::handle reason) {
        return health_status_object(Health::unhealthy(argument("reason", [&] { return extract_string(reason); })));
      },
      py::arg("reason"), signature_doc("unhealthy", "reason", "Critical failure.").c_str());
  using S = HealthStatusObject;
  cls.def_property_readonly("status", [](const S& s) { return to_py_str(s.status.status_text()); });
  cls.def_property_readonly("reason", [](const S& s) -> py::object {
    // A healthy status answers None, so callers can tell it from a degraded one with an empty
    // reason, which answers "".
    if (s.status.state == Health::State::Healthy) return py::none();
    return to_py_str(s.status.reason);
  });
  cls.def_property_readonly("is_healthy", [](const S& s) { return s.status.state == Health::State::Healthy; });
  cls.def_property_readonly("is_degraded", [](const S& s) { return s.status.state == Health::State::Degraded; });
  cls.def_property_readonly("is_unhealthy", [](const S& s) { return s.status.state == Health::State::Unhealthy; });
  // pybind11 sets __hash__ to None for a class that defines __eq__ without __hash__, so these
  // values cannot be dict keys or set members.
  cls.def("__eq__", [](const S& self, py::handle other) -> py::object {
    if (!is_health_status(other)) return not_implemented();
    return py::bool_(self.status == other.cast<const S&>().status);
  });
  // Negates the same engine comparison as __eq__, so the two cannot disagree about a pair of
  // statuses.
  cls.def("__ne__", [](const S& self, py::handle other) -> py::object {
    if (!is_health_status(other)) return not_implemented();
    return py::bool_(!(self.status == other.cast<const S&>().status));
  });
  cls.def("__repr__", [](const S& s) { return to_py_str(status_repr(s.status)); });
  cls.def("__str__", [](const S& s) { return to_py_str(s.status.display()); });
}

}  // namespace

py::handle health_status_type(py::module_ module) {
  return health_status_class.get_or_create([&] {
    DocOptions options;
    py::class_<HealthStatusObject> cls(module, "HealthStatus", kDoc, py::is_final());
    define_members(cls);
    set_class_module(cls, "builtins");
    // Leaves the three static constructors as the way for Python code to make a value.
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

py::object health_status_object(Health status) {
  (void)health_status_class.get();
  return py::cast(HealthStatusObject{std::move(status)});
}

// The type check comes first so that the cast below cannot fail on a foreign object.
Health health_status_of(py::handle object) {
  if (!is_health_status(object)) throw_not_instance(object, "HealthStatus");
  return object.cast<const HealthStatusObject&>().status;
}

std::string health_status_plugin_text(const Health& status) {
  if (status.state == Health::State::Healthy) return "healthy";
  return std::string(status.status_text()) + ":" + status.reason;
}

}  // namespace rudivir::python

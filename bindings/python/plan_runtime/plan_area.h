// What the plan-execution binding files share: the Python objects of the records that
// other classes of the area take as arguments or hand out, the class cells, and the
// conversions every class uses (UUID and time texts, JSON values across the boundary,
// gradient zone names, final classes without constructors, value equality).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "core/json_text.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "morvel/agent_message.h"
#include "morvel/agent_spec.h"
#include "morvel/agent_state.h"
#include "morvel/plan.h"
#include "toolkit/binding.h"
#include "toolkit/fast_method.h"
#include "toolkit/json_values.h"
#include "zelk/plan_gradient.h"

namespace rudivir::python::plan_area {

// ---- the records other classes take ------------------------------------------------

struct PlanGradientObject {
  zelk::PlanGradient value;
  BorrowFlag borrow;
};
struct AgentSpecObject {
  morvel::AgentSpec value;
};
struct SuspensionReasonObject {
  morvel::SuspensionReason value;
};
struct ResourceSnapshotObject {
  morvel::ResourceSnapshot value;
};
struct PlanObject {
  morvel::Plan value;
  BorrowFlag borrow;
};

extern ClassType plan_gradient_class;
extern ClassType agent_spec_class;
extern ClassType suspension_reason_class;
extern ClassType resource_snapshot_class;
extern ClassType plan_class;

// ---- classes -----------------------------------------------------------------------

// A final class shown under "builtins" (its bare name in reprs and messages), made once
// into `cell`; without a Python constructor unless `constructible`.
template <typename Object, typename Define>
py::handle final_class(ClassType& cell, py::module_ module, const std::string& doc, Define define,
                       bool constructible) {
  return cell.get_or_create([&] {
    DocOptions options;
    py::class_<Object> cls(module, cell.name(), doc.c_str(), py::is_final());
    define(cls);
    set_class_module(cls, "builtins");
    if (!constructible) forbid_python_construction(cls);
    return py::object(cls);
  });
}


// The object behind an argument of class `cell` (subclasses included): TypeError
// "'<type>' object is not an instance of '<class>'" with the note naming `name`.
template <typename Object>
Object& instance_argument(ClassType& cell, std::string_view name, py::handle object) {
  // The classes are final: an exact, initialised instance is the common case and needs
  // no conversion; anything else goes the checked way.
  if (Object* exact = exact_cpp_value<Object>(object.ptr(), cell.get())) return *exact;
  return argument(name, [&]() -> Object& {
    if (!py::isinstance(object, cell.get())) throw_not_instance(object, cell.name());
    return object.cast<Object&>();
  });
}

// A new Python object of class `cell` holding `object`.
template <typename Object>
py::object make_object(ClassType& cell, std::unique_ptr<Object> object) {
  (void)cell.get();  // the type must exist before its first instance
  return adopt_instance(std::move(object));
}
template <typename Object, typename Value>
py::object make_value(ClassType& cell, Value value) {
  auto object = std::make_unique<Object>();
  object->value = std::move(value);
  return make_object(cell, std::move(object));
}

// make_value for a result that C++ never hands out by reference (adopt_value).
template <typename Object, typename Value>
py::object make_result(ClassType& cell, Value&& value) {
  (void)cell.get();
  return adopt_value(std::unique_ptr<Object>(new Object{std::forward<Value>(value)}));
}

py::object not_implemented();

// `==` by value against an instance of the same class, NotImplemented for anything else
// (identity then decides); `!=` its negation; no ordering; not hashable.
template <typename Object, typename Equal>
void define_value_equality(py::class_<Object>& cls, Equal equal) {
  cls.def(
      "__eq__",
      [equal](Object& self, py::handle other) -> py::object {
        if (!py::isinstance<Object>(other)) return not_implemented();
        return py::bool_(equal(self, other.cast<Object&>()));
      },
      py::arg("other"));
  cls.def(
      "__ne__",
      [equal](Object& self, py::handle other) -> py::object {
        if (!py::isinstance<Object>(other)) return not_implemented();
        return py::bool_(!equal(self, other.cast<Object&>()));
      },
      py::arg("other"));
  cls.attr("__hash__") = py::none();
}

// The same repr text for __repr__ and __str__.
template <typename Object, typename Repr>
void define_repr(py::class_<Object>& cls, Repr repr) {
  auto text = [repr](Object& self) { return to_py_str(repr(self)); };
  cls.def("__repr__", text, signature_doc("__repr__", "self").c_str());
  cls.def("__str__", text, signature_doc("__str__", "self").c_str());
}

// ---- conversions -------------------------------------------------------------------

// A str argument holding a UUID; ValueError "invalid UUID: <why>" otherwise.
core::Uuid uuid_argument(std::string_view name, py::handle object);
core::Uuid parse_uuid(std::string_view text);
// A fresh version-4 id; the internal-failure exception when the system's random source
// fails.
core::Uuid new_id();
py::str uuid_text(const core::Uuid& id);
// RFC 3339 with "+00:00", the fraction as long as needed.
py::str time_text(const core::Timestamp& t);

py::list str_list(const std::vector<std::string>& items);
py::object optional_u64(const std::optional<std::uint64_t>& value);
py::object optional_f64(const std::optional<double>& value);
// Whole seconds plus nanoseconds / 1e9.
double duration_secs(const core::Duration& d);

// JSON values of records as Python data (toolkit/json_values.h), and engine values.
inline py::object json_value_to_py(const core::JsonText& json) { return json_value_to_py_object(json); }
inline py::object json_value_to_py(const core::Value& value) { return python::json_value_to_py(value); }

// Exactly "AutoApproved", "Flagged", "Held" or "Blocked"; ValueError "unknown gradient
// zone: <text>. Valid: AutoApproved, Flagged, Held, Blocked".
zelk::GradientZone parse_gradient_zone(std::string_view text);

// A JSON text argument named "s" read by `read`; the reader's error as ValueError.
template <typename Read>
auto from_json_argument(py::handle s, Read read) {
  std::string_view text = argument("s", [&] { return extract_str(s); });
  return unwrap(read(text));
}

// ---- class types of the area (created on first call) --------------------------------

py::handle plan_gradient_type(py::module_ module);
py::handle dimension_gradient_type(py::module_ module);
py::handle cost_entry_type(py::module_ module);
py::handle budget_remaining_type(py::module_ module);
py::handle dimension_usage_type(py::module_ module);
py::handle reclaim_result_type(py::module_ module);
py::handle envelope_tracker_type(py::module_ module);
py::handle envelope_verdict_type(py::module_ module);
py::handle scope_projection_type(py::module_ module);
py::handle context_scope_type(py::module_ module);
py::handle merge_result_type(py::module_ module);
py::handle priority_type(py::module_ module);
py::handle escalation_severity_type(py::module_ module);
py::handle resource_snapshot_type(py::module_ module);
py::handle message_envelope_type(py::module_ module);
py::handle agent_spec_type(py::module_ module);
py::handle agent_instance_type(py::module_ module);
py::handle plan_type(py::module_ module);
py::handle plan_node_type(py::module_ module);
py::handle plan_edge_type(py::module_ module);
py::handle plan_node_output_type(py::module_ module);
py::handle gradient_classification_type(py::module_ module);
py::handle plan_event_type(py::module_ module);
py::handle suspension_reason_type(py::module_ module);
py::handle suspension_record_type(py::module_ module);
py::handle agent_state_type(py::module_ module);
py::handle plan_state_type(py::module_ module);

}  // namespace rudivir::python::plan_area

// The conversions the plan-execution classes share (see plan_area.h).
#include <string>
#include <utility>

#include "core/float_format.h"
#include "core/json.h"
#include "plan_runtime/plan_area.h"

namespace rudivir::python::plan_area {

py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

core::Uuid uuid_argument(std::string_view name, py::handle object) {
  return parse_uuid(argument(name, [&] { return extract_str(object); }));
}

core::Uuid parse_uuid(std::string_view text) {
  auto id = core::Uuid::parse(text);
  if (!id) throw_python(PyExc_ValueError, "invalid UUID: " + id.error().message);
  return *id;
}

core::Uuid new_id() {
  auto id = core::Uuid::new_v4();
  if (!id) raise_panic("could not retrieve random bytes for uuid: " + id.error());
  return *id;
}

py::str uuid_text(const core::Uuid& id) { return to_py_str(id.hyphenated()); }

py::str time_text(const core::Timestamp& t) {
  return to_py_str(core::format_rfc3339(t, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero));
}

core::JsonText py_object_to_json_value(py::handle object) {
  // The plain-JSON conversion follows exactly this order of tries; its text is read back
  // into the engine's normalised form.
  std::string text = to_json(py_any_to_plain_json(object));
  return unwrap(core::JsonText::parse(text));
}

core::Value py_object_to_value(py::handle object) {
  return unwrap(core::read_json_value(to_json(py_any_to_plain_json(object))));
}

py::object json_value_to_py(const core::Value& value) { return python::json_value_to_py(value); }

py::object json_value_to_py(const core::JsonText& json) {
  return python::json_value_to_py(unwrap(core::read_json_value(json.text())));
}

py::list str_list(const std::vector<std::string>& items) {
  py::list out(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) out[i] = to_py_str(items[i]);
  return out;
}

py::object optional_u64(const std::optional<std::uint64_t>& value) {
  return value ? py::object(py::int_(*value)) : py::none();
}

py::object optional_f64(const std::optional<double>& value) {
  return value ? py::object(py::float_(*value)) : py::none();
}

double duration_secs(const core::Duration& d) {
  return static_cast<double>(d.secs()) + static_cast<double>(d.subsec_nanos()) / 1e9;
}

core::Duration secs_to_duration(std::string_view name, double secs) {
  if (auto d = core::duration_from_secs_f64(secs)) return *d;
  std::string message(name);
  message += " must be a finite, non-negative duration value representable as a Duration (got ";
  core::append_display_float(message, secs);
  message += ')';
  throw_python(PyExc_ValueError, message);
}

zelk::GradientZone parse_gradient_zone(std::string_view text) {
  if (text == "AutoApproved") return zelk::GradientZone::AutoApproved;
  if (text == "Flagged") return zelk::GradientZone::Flagged;
  if (text == "Held") return zelk::GradientZone::Held;
  if (text == "Blocked") return zelk::GradientZone::Blocked;
  throw_python(PyExc_ValueError,
               "unknown gradient zone: " + std::string(text) + ". Valid: AutoApproved, Flagged, Held, Blocked");
}

}  // namespace rudivir::python::plan_area

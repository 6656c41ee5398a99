// The conversions the plan-execution classes share (see plan_area.h).
#include <string>
#include <utility>

#include "plan_runtime/plan_area.h"

namespace rudivir::python::plan_area {

// Converts values between Python and the C++ core for the plan-execution classes: ids, times,
// lists, optionals, durations and zone names. Input helpers raise a Python exception on bad text,
// and output helpers build new Python objects, with an empty optional becoming None. The functions
// keep no state, so they can be called in any order.
py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

// A wrong type fails inside argument, which knows the parameter name; malformed text fails later
// in parse_uuid, whose message does not carry that name.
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

py::list str_list(const std::vector<std::string>& items) {
  py::list out(items.size());
  // The list starts at full length with unset slots, so each index must be filled before Python
  // sees it.
  for (std::size_t i = 0; i < items.size(); ++i) out[i] = to_py_str(items[i]);
  return out;
}

py::object optional_u64(const std::optional<std::uint64_t>& value) {
  return value ? py::object(py::int_(*value)) : py::none();
}

py::object optional_f64(const std::optional<double>& value) {
  return value ? py::object(py::float_(*value)) : py::none();
}

// For example, 2 s and 500000000 ns give 2.5.
double duration_secs(const core::Duration& d) {
  return static_cast<double>(d.secs()) + static_cast<double>(d.subsec_nanos()) / 1e9;
}

// Matching is exact and case-sensitive: "Held" is accepted, "held" raises ValueError.
zelk::GradientZone parse_gradient_zone(std::string_view text) {
  if (text == "AutoApproved") return zelk::GradientZone::AutoApproved;
  if (text == "Flagged") return zelk::GradientZone::Flagged;
  if (text == "Held") return zelk::GradientZone::Held;
  if (text == "Blocked") return zelk::GradientZone::Blocked;
  throw_python(PyExc_ValueError,
               "unknown gradient zone: " + std::string(text) + ". Valid: AutoApproved, Flagged, Held, Blocked");
}

}  // namespace rudivir::python::plan_area

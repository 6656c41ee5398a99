/*
 * Converts dimension fields and whole dimensions between engine structs and Python objects. The
 * small converters turn an absent optional into None and a present one into a new object, and the
 * dict functions build on them, one key per field. Only hour windows are read from Python here,
 * with their shape and range checked before a window is stored.
 */
#include "trust_directory/dimension_convert.h"

#include <string>

#include "toolkit/binding.h"
#include "toolkit/sequence.h"

namespace rudivir::python {

py::object text_list_to_py(const trust_directory::TextList& list) {
  // Created at its final length and then filled slot by slot, so the loop has to cover every
  // index.
  py::list out(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) out[i] = to_py_str(list[i]);
  return out;
}

py::object optional_text_list_to_py(const std::optional<trust_directory::TextList>& list) {
  if (!list) return py::none();
  return text_list_to_py(*list);
}

py::object optional_float_to_py(const std::optional<double>& value) {
  if (!value) return py::none();
  return py::float_(*value);
}

// Goes through the unsigned C API call, so values above the signed 64-bit range keep their sign.
// The call returns a new reference, which reinterpret_steal takes over without adding another.
py::object optional_u64_to_py(const std::optional<std::uint64_t>& value) {
  if (!value) return py::none();
  return py::reinterpret_steal<py::object>(checked(PyLong_FromUnsignedLongLong(*value)));
}

py::object hour_windows_to_py(const std::optional<std::vector<trust_directory::HourWindow>>& windows) {
  if (!windows) return py::none();
  py::list out(windows->size());
  for (std::size_t i = 0; i < windows->size(); ++i) {
    out[i] = py::make_tuple(static_cast<int>((*windows)[i].start), static_cast<int>((*windows)[i].end));
  }
  return out;
}

// Python dicts keep insertion order, so the order of these assignments is the order callers see.
// That holds for the other dict functions too.
py::object operational_to_dict(const trust_directory::OperationalConstraints& d) {
  py::dict out;
  out["allowed_actions"] = optional_text_list_to_py(d.allowed_actions);
  out["blocked_actions"] = text_list_to_py(d.blocked_actions);
  return out;
}

py::object data_access_to_dict(const trust_directory::DataAccessConstraints& d) {
  py::dict out;
  out["read_paths"] = optional_text_list_to_py(d.read_paths);
  out["write_paths"] = optional_text_list_to_py(d.write_paths);
  out["blocked_paths"] = text_list_to_py(d.blocked_paths);
  out["blocked_patterns"] = text_list_to_py(d.blocked_patterns);
  return out;
}

py::object financial_to_dict(const trust_directory::FinancialConstraints& d) {
  py::dict out;
  out["max_cost_per_session"] = optional_float_to_py(d.max_cost_per_session);
  out["max_cost_per_action"] = optional_float_to_py(d.max_cost_per_action);
  out["budget_tracking"] = py::bool_(d.budget_tracking);
  return out;
}

py::object temporal_to_dict(const trust_directory::TemporalConstraints& d) {
  py::dict out;
  out["max_session_hours"] = optional_float_to_py(d.max_session_hours);
  out["allowed_hours"] = hour_windows_to_py(d.allowed_hours);
  out["cooldown_minutes"] = optional_u64_to_py(d.cooldown_minutes);
  return out;
}

py::object communication_to_dict(const trust_directory::CommunicationConstraints& d) {
  py::dict out;
  out["allowed_channels"] = optional_text_list_to_py(d.allowed_channels);
  out["blocked_channels"] = text_list_to_py(d.blocked_channels);
  out["requires_review"] = py::bool_(d.requires_review);
  return out;
}

namespace {

std::uint8_t extract_hour(py::handle item) {
  std::int64_t v = extract_i64(item);  // beyond i64: the interpreter's own OverflowError
  // Checked before the narrowing cast, which would otherwise wrap: 256 would become 0 and -1 would
  // become 255.
  if (v < 0 || v > 255) throw_python(PyExc_OverflowError, "out of range integral type conversion attempted");
  return static_cast<std::uint8_t>(v);
}

}  // namespace

std::vector<trust_directory::HourWindow> extract_hour_windows(py::handle sequence) {
  // The vector holds its own references, so the items stay alive even if converting an hour runs
  // Python code that changes the sequence.
  std::vector<py::object> items = sequence_items(sequence);
  std::vector<trust_directory::HourWindow> windows;
  windows.reserve(items.size());
  for (const py::object& item : items) {
    // A list such as [9, 17] is refused even though it has two items.
    if (!PyTuple_Check(item.ptr())) throw_not_instance(item, "tuple");
    Py_ssize_t size = PyTuple_GET_SIZE(item.ptr());
    if (size != 2) {
      throw_python(PyExc_ValueError, "expected tuple of length 2, but got tuple of length " + std::to_string(size));
    }
    std::uint8_t start = extract_hour(PyTuple_GET_ITEM(item.ptr(), 0));
    std::uint8_t end = extract_hour(PyTuple_GET_ITEM(item.ptr(), 1));
    // Windows keep the order given, and start and end are not compared: (22, 6) is stored as it
    // stands. An error in a later item throws the whole result away.
    windows.push_back({start, end});
  }
  return windows;
}

}  // namespace rudivir::python

/*
 * Turns single engine records into new Python dicts and lists, and one Python text into a key.
 * Each value is made first and then stored through put, so a Python error at any step leaves as a
 * C++ exception and the partly filled dict is released on the way out. No state is kept between
 * calls.
 */
#include "list_elements.h"

#include <array>
#include <cmath>
#include <string_view>

#include "toolkit/binding.h"

namespace rudivir::python::qorv_area {

namespace {

py::object number_or_nan_text(double v) {
  if (std::isnan(v)) return to_py_str("NaN");
  return py::reinterpret_steal<py::object>(checked(PyFloat_FromDouble(v)));
}

// Inserts one entry; a failure leaves the dict to be released by the caller's unwinding.
void put(py::dict& d, const char* key, py::object value) {
  // PyDict_SetItemString takes its own reference, so the one held by value is still dropped
  // normally on return.
  if (PyDict_SetItemString(d.ptr(), key, value.ptr()) != 0) throw_current();
}

}  // namespace

std::string_view trace_event_type_name(TraceEventType type) noexcept {
  // Indexed by the enumerator's number, so the order must follow TraceEventType: BudgetExceeded is
  // 9 and sits tenth. A new enumerator needs its name at the same position and a larger array.
  static constexpr std::array<std::string_view, 11> kNames{
      "AgentRunStart", "AgentRunEnd",   "AgentStep",    "ToolCallStart",  "ToolCallEnd", "LlmCallStart",
      "LlmCallEnd",    "JudgeVerdict", "LoopSuspected", "BudgetExceeded", "Error"};
  return kNames[static_cast<std::size_t>(type)];
}

py::dict batch_element(const BatchRecord& record) {
  py::dict d;
  put(d, "batch", py::reinterpret_steal<py::object>(checked(PyLong_FromUnsignedLongLong(record.batch))));
  put(d, "epoch", py::reinterpret_steal<py::object>(checked(PyLong_FromUnsignedLongLong(record.epoch))));
  put(d, "loss", number_or_nan_text(record.loss));
  put(d, "lr", number_or_nan_text(record.lr));
  return d;
}

py::dict event_element(const TraceEvent& event) {
  py::dict d;
  put(d, "event_type", to_py_str(trace_event_type_name(event.event_type)));
  put(d, "run_id", to_py_str(event.run_id));
  put(d, "agent_id", to_py_str(event.agent_id));
  // The payload is held as normalised JSON text already, so writing it cannot fail.
  put(d, "payload_json", to_py_str(event.payload ? event.payload->text() : std::string_view("null")));
  return d;
}

qorv::Hash32 signer_element(py::handle text) {
  auto bytes = qorv::decode_hex_digits(extract_str(text));
  if (!bytes) throw_python(PyExc_ValueError, "invalid hex: " + bytes.error());
  qorv::Hash32 key{};
  // 62 digits decode without error to 31 bytes and are refused here; more than 32 bytes would run
  // past the key in the copy below.
  if (bytes->size() != key.size())
    throw_python(PyExc_ValueError,
                 "expected 32-byte key (64 hex chars), got " + std::to_string(bytes->size()) + " bytes");
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::pair<py::list, py::list> verdict_filters(std::span<const ProbeVerdict> results) {
  py::list unmet;
  py::list undetermined;
  for (const ProbeVerdict& r : results) {
    // A probe whose verdict is Met lands in neither list.
    if (r.verdict == ExpectationVerdict::NotMet) unmet.append(to_py_str(r.probe_id));
    if (r.verdict == ExpectationVerdict::Undetermined) undetermined.append(to_py_str(r.probe_id));
  }
  return {std::move(unmet), std::move(undetermined)};
}

}  // namespace rudivir::python::qorv_area

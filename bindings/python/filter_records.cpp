// filter_records(data, expression): the filter language of FilterNode evaluated directly
// over the caller's Python records, without converting them into engine values. Values
// are read as the engine-value conversion reads them (bool before int, ints within signed
// 64 bits, list and tuple as arrays, dicts by their str keys, dates and UUIDs as text),
// and only what the expression looks at is read.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nodes/transform/filter_evaluation.h"
#include "nodes/transform/filter_expression.h"
#include "redact/log_safety.h"
#include "registration.h"
#include "toolkit/binding.h"
#include "toolkit/sequence.h"

namespace rudivir::python {
namespace {

using core::ValueKind;

// Python objects read in place, with the interpreter lock held. Reading a date or a UUID
// runs Python code, which may change or drop any container: every value the evaluator
// works with is held by a strong reference, and arrays are re-measured at each step.
// A strong reference, with the interpreter's inline reference counting (records are
// held and released millions of times per call).
class HeldObject {
 public:
  HeldObject() noexcept = default;
  explicit HeldObject(PyObject* object) noexcept : object_(object) { Py_XINCREF(object_); }
  HeldObject(const HeldObject& other) noexcept : HeldObject(other.object_) {}
  HeldObject(HeldObject&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  HeldObject& operator=(HeldObject other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~HeldObject() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }

 private:
  PyObject* object_ = nullptr;
};

class PyRecordAccess {
 public:
  using Ref = PyObject*;
  using Held = HeldObject;

  // Each comparison's field path as str keys, interned once for the whole call.
  explicit PyRecordAccess(const nodes::FilterExpression& expression) : patterns_(expression) {
    ranges_.resize(nodes::filter_comparison_count(expression));
    nodes::for_each_filter_comparison(expression, [&](const nodes::FilterExpression::Comparison& c) {
      const auto start = static_cast<std::uint32_t>(keys_.size());
      for (std::string_view segment : nodes::FieldPathSegments(c.field)) {
        PyObject* key = checked(PyUnicode_FromStringAndSize(segment.data(), static_cast<Py_ssize_t>(segment.size())));
        PyUnicode_InternInPlace(&key);
        keys_.push_back(py::reinterpret_steal<py::object>(key));
      }
      ranges_[c.index] = {start, static_cast<std::uint32_t>(keys_.size()) - start};
    });
  }

  static Ref ref(const Held& held) noexcept { return held.get(); }
  static Held hold(Ref ref) noexcept { return HeldObject(ref); }

  nodes::FilterPatternMemo& patterns() noexcept { return patterns_; }

  std::span<const py::object> path(const nodes::FilterExpression::Comparison& c) const noexcept {
    const auto [start, count] = ranges_[c.index];
    return std::span<const py::object>(keys_).subspan(start, count);
  }

  static Ref member(Ref value, const py::object& key) {
    if (!PyDict_Check(value)) return nullptr;
    PyObject* found = PyDict_GetItemWithError(value, key.ptr());
    if (found == nullptr && PyErr_Occurred()) throw_current();
    return found;
  }

  static Ref member_named(Ref value, std::string_view key) {
    if (!PyDict_Check(value)) return nullptr;
    py::object text =
        py::reinterpret_steal<py::object>(checked(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr)));
    return member(value, text);
  }

  static ValueKind kind(Ref value) {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type) return ValueKind::String;
    if (type == &PyLong_Type) return ValueKind::Integer;
    if (type == &PyFloat_Type) return ValueKind::Float;
    if (value == Py_None) return ValueKind::Null;
    if (type == &PyBool_Type) return ValueKind::Bool;
    if (type == &PyDict_Type) return ValueKind::Object;
    if (type == &PyList_Type || type == &PyTuple_Type) return ValueKind::Array;
    return other_kind(value);
  }

  static bool boolean(Ref value) noexcept { return value == Py_True; }

  static std::int64_t integer(Ref value) {
    const long v = PyLong_AsLong(value);
    if (v == -1 && PyErr_Occurred()) throw_current();
    return static_cast<std::int64_t>(v);
  }

  static double floating(Ref value) noexcept { return PyFloat_AS_DOUBLE(value); }

  std::string_view text(Ref value) {
    if (!PyUnicode_Check(value)) {
      // A date or a UUID: its text lives until the record is done.
      py::object form = py_text_form(value);
      if (!form) throw_unconvertible(value);
      value = form.ptr();
      texts_.push_back(std::move(form));
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) throw_current();
    return std::string_view(data, static_cast<std::size_t>(size));
  }

  static std::string_view bytes(Ref value) noexcept {
    return std::string_view(PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value)));
  }

  static std::size_t length(Ref value) noexcept {
    if (PyList_Check(value)) return static_cast<std::size_t>(PyList_GET_SIZE(value));
    if (PyTuple_Check(value)) return static_cast<std::size_t>(PyTuple_GET_SIZE(value));
    return static_cast<std::size_t>(PyDict_GET_SIZE(value));
  }

  static Ref element(Ref value, std::size_t i) noexcept {
    const auto at = static_cast<Py_ssize_t>(i);
    if (PyList_Check(value)) return at < PyList_GET_SIZE(value) ? PyList_GET_ITEM(value, at) : nullptr;
    return at < PyTuple_GET_SIZE(value) ? PyTuple_GET_ITEM(value, at) : nullptr;
  }

  // Drops the texts made for the record just evaluated.
  void record_done() noexcept {
    if (!texts_.empty()) texts_.clear();
  }

 private:
  // Subclasses of the built-in types, dates and UUIDs; anything else is refused as the
  // conversion refuses it.
  static ValueKind other_kind(Ref value) {
    if (PyLong_Check(value)) return ValueKind::Integer;
    if (PyFloat_Check(value)) return ValueKind::Float;
    if (PyUnicode_Check(value)) return ValueKind::String;
    if (PyBytes_Check(value)) return ValueKind::Bytes;
    if (PyList_Check(value) || PyTuple_Check(value)) return ValueKind::Array;
    if (PyDict_Check(value)) return ValueKind::Object;
    if (py_has_text_form(value)) return ValueKind::String;
    throw_unconvertible(value);
  }

  std::vector<py::object> keys_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_;  // into keys_, by comparison index
  std::vector<py::object> texts_;
  nodes::FilterPatternMemo patterns_;
};

// The node's error as a workflow reports it after the node's name: RuntimeError with
// the log-safe text.
[[noreturn]] void raise_node_error(const core::NodeError& error) {
  const std::string own = error.message();
  std::vector<redact::ErrorView> chain{{own, std::nullopt}};
  if (const auto* failed = error.get_if<core::NodeError::ExecutionFailed>(); failed && failed->source) {
    chain.push_back({*failed->source, std::nullopt});
  }
  throw_python(PyExc_RuntimeError, redact::log_safe_error(chain.front()) + redact::log_safe_cause_chain(chain));
}

// Calls on_record(PyObject*) for each item of `data`, each held while it is examined. A
// list or tuple is read in place (re-measured at every step); any other sequence through
// its iterator.
template <typename OnRecord>
void for_each_record(py::handle data, OnRecord&& on_record) {
  PyObject* o = data.ptr();
  if (PyList_Check(o) || PyTuple_Check(o)) {
    const bool list = PyList_Check(o);
    for (Py_ssize_t i = 0;; ++i) {
      const Py_ssize_t size = list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
      if (i >= size) break;
      py::object item = py::reinterpret_borrow<py::object>(list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i));
      on_record(item);
    }
    return;
  }
  std::vector<py::object> items = argument("data", [&] { return sequence_items(data); });
  for (const py::object& item : items) on_record(item);
}

py::list filter_records(py::handle data, py::handle expression) {
  if (!PyList_Check(data.ptr()) && !PyTuple_Check(data.ptr())) {
    argument("data", [&] {
      if (PyUnicode_Check(data.ptr())) throw_python(PyExc_TypeError, "Can't extract `str` to `Vec`");
      if (!PySequence_Check(data.ptr())) throw_not_instance(data, "Sequence");
    });
  }
  const core::Value written = argument("expression", [&] { return py_any_to_json_value(expression); });
  auto parsed = nodes::parse_filter_expression(written);
  if (!parsed) raise_node_error(parsed.error());

  PyRecordAccess access(*parsed);
  py::list kept = py::reinterpret_steal<py::list>(checked(PyList_New(0)));
  for_each_record(data, [&](const py::object& record) {
    auto matched = nodes::evaluate_filter(*parsed, access, record.ptr());
    access.record_done();
    if (!matched) raise_node_error(matched.error());
    if (*matched && PyList_Append(kept.ptr(), record.ptr()) != 0) throw_current();
  });
  return kept;
}

PyObject* filter_records_function = nullptr;

}  // namespace

void register_node_library_functions(py::module_& module) {
  DocOptions options;
  add_cached_function(
      filter_records_function, module, "filter_records", &filter_records, py::arg("data"), py::arg("expression"),
      signature_doc(
          "filter_records", "data, expression",
          "The records of `data` (a sequence of dicts) that satisfy the filter expression, in\n"
          "order, as a new list holding the same objects.\n\n"
          "`expression` is written in FilterNode's filter language (`and`, `or`, `not` and\n"
          "comparisons {field, op, value}) and is refused with FilterNode's errors. The records\n"
          "are read in place, as FilterNode would see them after conversion: a record that is\n"
          "not a dict has no fields. Raises RuntimeError with FilterNode's message when the\n"
          "expression is malformed or a regex comparison fails.")
          .c_str());
}

}  // namespace rudivir::python

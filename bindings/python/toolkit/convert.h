// Conversions between Python objects and engine values. All need the
// interpreter lock; failures set the Python error and throw
// pybind11::error_already_set, and nothing partly built survives.
//
// Engine-value group (strict): None, exact bool (before int), int within signed
// 64 bits (else OverflowError), float, str, bytes, list (not tuple), dict with str
// keys, date/datetime/time through isoformat(), uuid.UUID through str(); anything
// else is TypeError "cannot convert Python type '<name>' to Rudivir Value".
//
// Database-framework group (lenient, for records, keys, filter operands and bind
// values): as the engine group, but a tuple is taken as a list, an int beyond 64 bits
// becomes its decimal text, and any other object its str() text with a warning.
//
// Plain-JSON group (lenient, for wire records): what has no JSON form becomes its
// str() text, with a debug log event.
//
// Nesting is limited (the interpreter's recursion limit, and a hard cap of
// kMaxConversionDepth levels), so self-containing data raises RecursionError. A
// dict resized while it is read raises RuntimeError "dictionary changed size
// during iteration".
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

#include "core/value.h"
#include "toolkit/plain_json.h"

namespace rudivir::python {

namespace py = pybind11;

inline constexpr std::size_t kMaxConversionDepth = 2000;

core::Value py_any_to_json_value(py::handle object);
// The same, with a tuple anywhere taken as a list (handler results).
core::Value py_any_to_json_value_tuples_as_lists(py::handle object);
// A dict (or subclass); a non-str key is TypeError "dict keys must be strings".
core::ValueMap py_dict_to_json_object(py::handle dict);
// The same, but a tuple anywhere inside is taken as a list (task inputs, which come
// back as lists).
core::ValueMap py_dict_to_json_object_tuples_as_lists(py::handle dict);
// Same walk; a non-str key raises the extraction error "'<type>' object is not an
// instance of 'str'" (record and filter arguments).
core::ValueMap py_dict_to_value_map(py::handle dict);
// The database-framework group of one object, and of a dict with py_dict_to_value_map's
// key rule.
core::Value py_any_to_framework_value(py::handle object);
core::ValueMap py_dict_to_framework_map(py::handle dict);

// The str the engine-value group makes of a date, time, datetime (isoformat()) or
// uuid.UUID (str()); a null object for any other type. Runs Python code.
py::object py_text_form(py::handle object);
// Whether py_text_form gives a str for the object: a date, time, datetime or uuid.UUID.
bool py_has_text_form(py::handle object);
// TypeError "cannot convert Python type '<name>' to Rudivir Value".
[[noreturn]] void throw_unconvertible(py::handle object);

py::object json_value_to_py(const core::Value& value);
py::dict json_object_to_py_dict(const core::ValueMap& map);

// The dicts of many maps made one after another, as json_object_to_py_dict makes each (the
// same keys, order, types and strs), for the per-node outputs of a run result. The cyclic
// collector is paused and the recursion guard entered once for all of them, and a key text
// met at the same place in the map before (a node type's output names, the very same texts
// node after node) gives the str made for it then. Needs the interpreter lock for its whole
// life.
class MapsToPy {
 public:
  // `large_from`: the size from which a list or map directly in a converted map counts as
  // large.
  explicit MapsToPy(std::size_t large_from) noexcept;
  ~MapsToPy();
  MapsToPy(const MapsToPy&) = delete;
  MapsToPy& operator=(const MapsToPy&) = delete;

  py::dict convert(const core::ValueMap& map);
  // Whether a map converted so far held a list or map of at least `large_from` items.
  bool saw_large() const noexcept { return saw_large_; }

 private:
  static constexpr std::size_t kKeySlots = 8;
  struct KeySlot {
    core::SharedText text;    // kept, so its buffer's address is not taken by another text
    PyObject* str = nullptr;  // a reference of its own
  };
  PyObject* value_of(const core::Value& value);
  PyObject* key_of(const core::SharedText& key, std::size_t at);

  std::size_t large_from_;
  bool saw_large_ = false;
  bool started_ = false;
  bool collector_was_enabled_ = false;
  KeySlot keys_[kKeySlots];
};

PlainJson py_any_to_plain_json(py::handle object);
PlainJson::Object py_dict_to_plain_json_map(py::handle dict);
py::object plain_json_to_py(const PlainJson& json);
py::dict plain_json_map_to_py_dict(const PlainJson::Object& map);

// The payload of a domain event: like the engine group but never refusing a type
// (anything else, tuples included, becomes its str() text), NaN and the
// infinities become null, and there is no bytes or date rule.
core::ValueMap py_to_event_json(py::handle dict);

}  // namespace rudivir::python

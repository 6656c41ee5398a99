// The record classification functions: the read path's masking for Python callers such
// as log filters. They keep the interpreter lock and read this thread's clearance.
#include <string>

#include "dudirar_evuvozaz/caller_clearance.h"
#include "toolkit/binding.h"
#include "vuzuvozu/clearance.h"
#include "vuzuvozu/model.h"
#include "vuzuvozu/registration_parts.h"

namespace rudivir::python::vuzuvozu {

namespace dz = dudirar_evuvozaz;

namespace {

core::ValueMap record_arg(py::handle record) {
  return argument("record", [&] {
    py::dict dict = extract_dict(record);
    return py_dict_to_framework_map(dict);
  });
}

std::string key_text(py::handle key) { return std::string(extract_str(key)); }

}  // namespace

namespace {
// The functions are made once per process, so a second import of the module sees the
// same function objects, as it sees the same classes.
PyObject* g_apply_read_classification_fn = nullptr;
PyObject* g_mask_value_fn = nullptr;
PyObject* g_apply_classification_to_record_fn = nullptr;
PyObject* g_format_record_id_for_event_fn = nullptr;
}  // namespace

void add_classification_functions(py::module_ module) {
  DocOptions options;
  add_cached_function(
      g_apply_read_classification_fn, module, "apply_read_classification",
      [](py::handle model, py::handle record) {
        ModelObject& m = model_arg("model", model);
        core::ValueMap values = record_arg(record);
        SharedBorrow hold(m.borrow);
        return json_object_to_py_dict(dz::mask_record_for_clearance(m.model, values, dz::thread_clearance()));
      },
      py::arg("model"), py::arg("record"),
      signature_doc("apply_read_classification", "model, record",
                    "Mask a record as the read path would for this thread's clearance: fields\n"
                    "classified above it are masked with their strategy (Redact when none).")
          .c_str());
  add_cached_function(
      g_mask_value_fn, module, "mask_value",
      [](py::handle value, py::handle classification, py::handle strategy) {
        core::Value v = argument("value", [&] { return py_any_to_framework_value(value); });
        const auto level = classification_arg("classification", classification);
        const auto how = optional_masking_arg("strategy", strategy).value_or(dz::MaskingStrategy::Redact);
        return json_value_to_py(dz::mask_value_at_level(v, level, how, dz::thread_clearance()));
      },
      py::arg("value"), py::arg("classification"), py::arg("strategy") = py::none(),
      signature_doc("mask_value", "value, classification, strategy=None",
                    "Mask one value when its classification is above this thread's clearance\n"
                    "(strategy None means Redact).")
          .c_str());
  add_cached_function(
      g_apply_classification_to_record_fn, module, "apply_classification_to_record",
      [](py::handle record, py::handle field_classifications) {
        core::ValueMap values = record_arg(record);
        py::dict spec = argument("field_classifications", [&] { return extract_dict(field_classifications); });
        struct Entry {
          dz::DataClassification level;
          dz::MaskingStrategy strategy;
        };
        std::map<std::string, Entry, std::less<>> entries;
        for (auto [key, value] : spec) {
          const std::string name = argument("field_classifications", [&] { return key_text(key); });
          if (!PyTuple_Check(value.ptr())) {
            throw_python(PyExc_TypeError,
                         "field_classifications['" + name + "'] must be a (DataClassification, MaskingStrategy) tuple");
          }
          const Py_ssize_t n = PyTuple_GET_SIZE(value.ptr());
          if (n != 2) {
            throw_python(PyExc_TypeError, "field_classifications['" + name +
                                              "'] must be a 2-tuple of (DataClassification, MaskingStrategy); got a " +
                                              std::to_string(n) + "-tuple");
          }
          const auto level = classification_arg("field_classifications", PyTuple_GET_ITEM(value.ptr(), 0));
          const auto how = optional_masking_arg("field_classifications", PyTuple_GET_ITEM(value.ptr(), 1))
                               .value_or(dz::MaskingStrategy::Redact);
          entries.insert_or_assign(name, Entry{level, how});
        }
        core::ValueMap out;
        for (const auto& [key, value] : values) {
          auto it = entries.find(key.view());
          if (it == entries.end()) {
            out.insert(key, value);
          } else {
            out.insert(key, dz::mask_value_at_level(value, it->second.level, it->second.strategy, dz::thread_clearance()));
          }
        }
        return json_object_to_py_dict(out);
      },
      py::arg("record"), py::arg("field_classifications"),
      signature_doc("apply_classification_to_record", "record, field_classifications",
                    "Mask a record against a map of field name to (DataClassification,\n"
                    "MaskingStrategy or None) for this thread's clearance.")
          .c_str());
  add_cached_function(
      g_format_record_id_for_event_fn, module, "format_record_id_for_event",
      [](py::handle model, py::handle record_id) {
        ModelObject& m = model_arg("model", model);
        std::optional<core::Value> id;
        if (!record_id.is_none()) id = argument("record_id", [&] { return py_any_to_framework_value(record_id); });
        SharedBorrow hold(m.borrow);
        return to_py_str(dz::format_record_id_for_event(m.model, id));
      },
      py::arg("model"), py::arg("record_id") = py::none(),
      signature_doc("format_record_id_for_event", "model, record_id=None",
                    "A record's key for events and messages; a classified string key is shown as\n"
                    "\"sha256:\" and eight hex digits.")
          .c_str());
}

}  // namespace rudivir::python::vuzuvozu

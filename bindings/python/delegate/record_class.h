// The shared shape of the delegate area's record classes: each wraps one engine
// value, made only by the static from_dict / from_json (or by operations that
// return one), and offers to_dict, to_json and a repr of the form
// "<Class>(<debug text of the value>)". The JSON text is the engine's canonical
// form; to_dict is json.loads of it, and from_dict reads json.dumps of its
// argument with the same reader as from_json.
//
// Classes are final, report __module__ "builtins", have no constructor, no
// attributes of their own and compare and hash by identity.
//
//   RecordClass<delegate::Role> role_class{"DelegateRole", "Role", DocSet::Spine};
//   py::handle t = role_class.type(module, [](const delegate::Role& r) { return delegate::debug_text(r); });
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/record.h"
#include "core/value.h"
#include "toolkit/binding.h"

namespace rudivir::python::delegate_area {

enum class DocSet : std::uint8_t {
  Spine,       // the delegate runtime's own value types
  Governance,  // governance value types taken by the trust checks
};

// The class docstring of a record class of either set.
std::string record_class_doc(DocSet set, std::string_view engine_type);

// Reads one engine value or raises ValueError "invalid <Class> <how>: <reader message>".
template <class T>
T read_or_raise(std::string_view text, std::string_view class_name, std::string_view how) {
  auto value = core::record_from_json<T>(text);
  if (!value) {
    std::string message = "invalid ";
    message += class_name;
    message += ' ';
    message += how;
    message += ": ";
    message += value.error().to_string();
    throw_python(PyExc_ValueError, message);
  }
  return std::move(*value);
}

// json.dumps(obj) with the module's defaults, as UTF-8 text.
std::string json_dumps(py::handle object);
// json.loads(text).
py::object json_loads(std::string_view text);

// A Python object as an engine JSON value, through json.dumps: the json module's
// own exceptions pass unchanged; text that is not standard JSON (NaN, Infinity)
// raises DelegateError "value is not JSON-serializable: <reader message>".
core::Value py_to_json_value(py::handle object);
// An engine JSON value as a fresh Python object, through json.loads.
py::object json_value_to_py(const core::Value& value);

template <class T, class Tag = T>
class RecordClass {
 public:
  struct Object {
    T value;
    BorrowFlag borrow;
  };

  RecordClass(const char* class_name, std::string_view engine_type, DocSet set)
      : cell_(class_name), engine_type_(engine_type), set_(set) {}

  // The type object, created on first use. `debug` renders the wrapped value.
  template <class Debug>
  py::handle type(py::module_ module, Debug debug) {
    return cell_.get_or_create([&] {
      DocOptions options;
      const char* name = cell_.name();
      std::string doc = record_class_doc(set_, engine_type_);
      py::class_<Object> cls(module, name, doc.c_str(), py::is_final());
      const bool spine = set_ == DocSet::Spine;
      cls.def_static(
          "from_dict",
          [this](py::handle obj) {
            std::string text = json_dumps(obj);
            return make(read_or_raise<T>(text, cell_.name(), "dict"));
          },
          py::arg("obj"),
          signature_doc("from_dict", "obj",
                        spine ? "Build from a dict (or a JSON scalar for identifier and enumeration types) "
                                "matching the type's canonical shape.\n\nRaises ValueError on a shape mismatch."
                              : "Build from a dict matching the type's canonical shape.\n\nRaises ValueError "
                                "on a shape mismatch.")
              .c_str());
      cls.def_static(
          "from_json",
          [this](py::handle s) {
            std::string_view text = argument("s", [&] { return extract_str(s); });
            return make(read_or_raise<T>(text, cell_.name(), "json"));
          },
          py::arg("s"),
          signature_doc("from_json", "s", "Parse from canonical JSON text.\n\nRaises ValueError on a parse or "
                                          "shape mismatch.")
              .c_str());
      cls.def(
          "to_dict",
          [](Object& self) {
            SharedBorrow borrow(self.borrow);
            return json_loads(core::record_to_json(self.value));
          },
          signature_doc("to_dict", "$self",
                        spine ? "The canonical JSON form as Python objects: a dict, or a scalar for identifier "
                                "and enumeration types."
                              : "The canonical JSON form as Python objects.")
              .c_str());
      cls.def(
          "to_json",
          [](Object& self) {
            SharedBorrow borrow(self.borrow);
            return to_py_str(core::record_to_json(self.value));
          },
          signature_doc("to_json", "$self",
                        spine ? "The canonical JSON string: the byte form the engine emits (the byte-parity "
                                "carrier)."
                              : "The canonical JSON string.")
              .c_str());
      cls.def(
          "__repr__",
          [debug, name](Object& self) {
            SharedBorrow borrow(self.borrow);
            std::string out = name;
            out += '(';
            out += debug(self.value);
            out += ')';
            return to_py_str(out);
          },
          signature_doc("__repr__", "$self, /").c_str());
      set_class_module(cls, "builtins");
      forbid_python_construction(cls);
      forbid_weak_references(cls);
      return py::object(cls);
    });
  }

  // A new instance holding `value` (the type must have been created).
  py::object make(T value) {
    (void)cell_.get();
    auto object = std::make_unique<Object>();
    object->value = std::move(value);
    return py::cast(std::move(object));
  }

  // Whether `object` is an instance of exactly this class (the type must have been created).
  bool is_instance(py::handle object) {
    return Py_TYPE(object.ptr()) == reinterpret_cast<PyTypeObject*>(cell_.get().ptr());
  }

  // The wrapped value of an instance of exactly this class, borrowed shared by the
  // caller for as long as it uses the reference.
  Object& unwrap(py::handle object, std::string_view parameter) {
    return argument(parameter, [&]() -> Object& {
      if (object.is_none() || Py_TYPE(object.ptr()) != reinterpret_cast<PyTypeObject*>(cell_.get().ptr()))
        throw_not_instance(object, cell_.name());
      return object.cast<Object&>();
    });
  }

 private:
  ClassType cell_;
  std::string_view engine_type_;
  DocSet set_;
};

}  // namespace rudivir::python::delegate_area

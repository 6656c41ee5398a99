// Hot methods on the interpreter's vectorcall road. pybind11's generic dispatch costs a few
// hundred nanoseconds a call, more than many engine operations themselves; a fast method
// reads the common argument shapes itself (exact types, by position) and hands any other
// call to the pybind11-bound method it replaces, which converts and reports errors as every
// other method does.
//
//   SlowMethod slow_check;
//   PyObject* fast_check(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
//     if (nargs != 1 || kwnames || !PyUnicode_CheckExact(args[0])) return call_slow(slow_check, self, args, nargs, kwnames);
//     Engine* engine = cpp_self<EngineObject>(self);
//     if (engine == nullptr) return call_slow(...);
//     ...
//   }
//   install_fast_method(cls, "check", fast_check, slow_check, doc);   // after cls.def("check", ...)
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace rudivir::python {

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The bound method a fast method falls back to.
struct SlowMethod {
  PyObject* function = nullptr;  // kept for the process
};

// The C++ value of a pybind11 instance whose type the method descriptor has checked; null
// when its holder was never constructed (made by `T.__new__(T)` without `__init__`), which
// then takes the slow road. pybind11's own methods do not refuse such an instance either: a
// method called on one reads storage nobody initialised.
template <typename T>
T* cpp_self(PyObject* self) noexcept {
  auto* inst = reinterpret_cast<pybind11::detail::instance*>(self);
  if (inst->simple_layout) {
    if (!inst->simple_holder_constructed) return nullptr;
    return static_cast<T*>(inst->simple_value_holder[0]);
  }
  return static_cast<T*>(inst->nonsimple.values_and_holders[0]);
}

// A new instance of the bound class of T (bound with the default std::unique_ptr<T>
// holder) owning `value`: what py::cast(std::move(value)) makes, without the two lookups
// of T's type record that the cast and pybind11's init_instance do on every call.
template <typename T>
pybind11::object adopt_instance(std::unique_ptr<T> value) {
  namespace detail = pybind11::detail;
  static const detail::type_info* const info = detail::get_type_info(typeid(T), true);
  auto object = pybind11::reinterpret_steal<pybind11::object>(detail::make_new_instance(info->type));
  if (!object) throw pybind11::error_already_set();
  auto* inst = reinterpret_cast<detail::instance*>(object.ptr());
  detail::value_and_holder holder = inst->get_value_and_holder(info);
  holder.value_ptr() = value.get();
  inst->owned = true;
  detail::register_instance(inst, holder.value_ptr(), info);
  holder.set_instance_registered();
  new (std::addressof(holder.holder<std::unique_ptr<T>>())) std::unique_ptr<T>(std::move(value));
  holder.set_holder_constructed();
  return object;
}

// adopt_instance for a result value that C++ never hands out by pointer or reference.
// pybind11 keeps every instance in a process-wide registry only to find the Python object
// of a C++ pointer it is asked to cast; nothing asks that of such a value, so the insert on
// creation and the erase on deallocation (which skips unregistered instances) are saved.
// T must be bound as a final class of one C++ type (pybind11's simple layout).
template <typename T>
pybind11::object adopt_value(std::unique_ptr<T> value) {
  namespace detail = pybind11::detail;
  static const detail::type_info* const info = [] {
    const detail::type_info* found = detail::get_type_info(typeid(T), true);
    if (found->holder_size_in_ptrs > detail::instance_simple_holder_in_ptrs()) {
      pybind11::pybind11_fail("adopt_value: the holder does not fit the simple layout");
    }
    return found;
  }();
  PyTypeObject* type = info->type;
  auto object = pybind11::reinterpret_steal<pybind11::object>(type->tp_alloc(type, 0));
  if (!object) throw pybind11::error_already_set();
  // The simple layout, as pybind11's own allocation sets it for a single-type class.
  auto* inst = reinterpret_cast<detail::instance*>(object.ptr());
  inst->simple_layout = true;
  inst->simple_value_holder[0] = value.get();
  inst->simple_instance_registered = false;
  inst->owned = true;
  new (&inst->simple_value_holder[1]) std::unique_ptr<T>(std::move(value));
  inst->simple_holder_constructed = true;
  return object;
}

// The deallocation of a final class whose instances adopt_value makes, installed by
// use_value_dealloc<T>(type): for such an instance it destroys the holder and frees the
// object without pybind11's per-instance lookups of the type's record; any other instance
// (registered, referenced weakly, keeping others alive) goes to pybind11's deallocation.
// T's destructor must not run Python code.
template <typename T>
void value_dealloc(PyObject* self) noexcept {
  namespace detail = pybind11::detail;
  auto* inst = reinterpret_cast<detail::instance*>(self);
  PyTypeObject* type = Py_TYPE(self);
  if (!inst->simple_layout || inst->simple_instance_registered || !inst->simple_holder_constructed ||
      inst->weakrefs != nullptr || inst->has_patients || type->tp_dictoffset != 0 ||
      PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC)) {
    detail::pybind11_object_dealloc(self);
    return;
  }
  std::launder(reinterpret_cast<std::unique_ptr<T>*>(&inst->simple_value_holder[1]))->~unique_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

template <typename T>
void use_value_dealloc(pybind11::handle type) noexcept {
  reinterpret_cast<PyTypeObject*>(type.ptr())->tp_dealloc = &value_dealloc<T>;
}

// The C++ value of `object` when it is exactly of `type` and initialised; null otherwise.
template <typename T>
T* exact_cpp_value(PyObject* object, pybind11::handle type) noexcept {
  if (Py_TYPE(object) != reinterpret_cast<PyTypeObject*>(type.ptr())) return nullptr;
  return cpp_self<T>(object);
}

// Calls the bound method with `self` first and the same arguments.
PyObject* call_slow(const SlowMethod& slow, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames);

// Replaces the bound method `name` of `type` (already defined) by `fast`, with docstring
// `doc`; `slow` keeps the bound method for the fallback.
void install_fast_method(pybind11::handle type, const char* name, FastMethod fast, SlowMethod& slow,
                         const std::string& doc);

// The static-method forms: `fast` is called with a null first argument, and the fallback
// calls the bound static function with the same arguments.
PyObject* call_slow_static(const SlowMethod& slow, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
void install_fast_static_method(pybind11::handle type, const char* name, FastMethod fast, SlowMethod& slow,
                                const std::string& doc);

// Runs `body` (returning a pybind11 object) as the bound method would: the new reference, or
// null with the Python error set as pybind11's dispatch sets it for what the body threw.
template <typename Body>
PyObject* fast_result(Body&& body) noexcept {
  try {
    return body().release().ptr();
  } catch (pybind11::error_already_set& e) {
    e.restore();
  } catch (...) {
    pybind11::detail::translate_exception(std::current_exception());
  }
  return nullptr;
}

// The UTF-8 text of an exact str, or false (with any error cleared) for the slow road.
inline bool fast_text(PyObject* object, std::string_view& out) noexcept {
  if (!PyUnicode_CheckExact(object)) return false;
  // A compact ASCII str holds its UTF-8 form as its own data.
  if (PyUnicode_IS_COMPACT_ASCII(object)) {
    out = std::string_view(static_cast<const char*>(PyUnicode_DATA(object)),
                           static_cast<std::size_t>(PyUnicode_GET_LENGTH(object)));
    return true;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return false;
  }
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

}  // namespace rudivir::python

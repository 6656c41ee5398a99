/*
 * Replaces methods that pybind11 has already bound on a type with vectorcall functions, keeping
 * the bound ones as fallbacks. The installers look the bound method up in the type's own dict,
 * store a strong reference in the SlowMethod and only then overwrite the attribute, so the
 * fallback is filled before the fast function can be reached. The call_slow functions later pass a
 * call on to that stored reference.
 */
#include "toolkit/fast_method.h"
#include "toolkit/argument_errors.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "toolkit/errors.h"

namespace rudivir::python {

PyObject* call_slow(const SlowMethod& slow, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  // nargs counts positional arguments only; keyword values follow them in args, so two positional
  // and one keyword argument give a total of 3.
  const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
  PyObject* small[8];
  std::vector<PyObject*> large;
  PyObject** stack = small;
  // One slot goes to self, so up to seven arguments fit the local array; eight need nine slots and
  // use the vector.
  if (total + 1 > static_cast<Py_ssize_t>(std::size(small))) {
    large.resize(static_cast<std::size_t>(total + 1));
    stack = large.data();
  }
  stack[0] = self;
  for (Py_ssize_t i = 0; i < total; ++i) stack[i + 1] = args[i];
  // self counts as one more positional argument; kwnames stays as it is because it names the last
  // values.
  return PyObject_Vectorcall(slow.function, stack, static_cast<std::size_t>(nargs + 1), kwnames);
}

namespace {

// Definitions and docstrings live for the process, like the type.
PyMethodDef* method_def(const char* name, FastMethod fast, const std::string& doc) {
  char* stored = new char[doc.size() + 1];
  std::copy(doc.c_str(), doc.c_str() + doc.size() + 1, stored);
  // The descriptor keeps the name pointer, not a copy, so name must live as long as the process.
  return new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fast)),
                         METH_FASTCALL | METH_KEYWORDS, stored};
}

}  // namespace

void install_fast_method(pybind11::handle type, const char* name, FastMethod fast, SlowMethod& slow,
                         const std::string& doc) {
  PyMethodDef* def = method_def(name, fast, doc);
  // The class dict holds pybind11's function wrapped as an instance method; the fallback
  // calls the function itself with self first.
  PyObject* raw = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(type.ptr())->tp_dict, name);
  if (raw == nullptr) throw_python(PyExc_RuntimeError, "fast method without a bound method");
  slow.function = PyInstanceMethod_Check(raw) ? PyInstanceMethod_GET_FUNCTION(raw) : raw;
  // The dict lookup and the macro both give borrowed references, and replacing the attribute below
  // drops the dict's own.
  Py_INCREF(slow.function);
  // The class dict will not hold it any more, so the module-wide pass would miss it.
  install_argument_errors_on(slow.function);
  pybind11::object descr = pybind11::reinterpret_steal<pybind11::object>(
      checked(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type.ptr()), def)));
  // Setting the attribute, rather than writing to tp_dict, also invalidates the type's method
  // cache.
  if (PyObject_SetAttrString(type.ptr(), name, descr.ptr()) != 0) throw_current();
}

PyObject* call_slow_static(const SlowMethod& slow, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return PyObject_Vectorcall(slow.function, args, static_cast<std::size_t>(nargs), kwnames);
}

void install_fast_static_method(pybind11::handle type, const char* name, FastMethod fast, SlowMethod& slow,
                                const std::string& doc) {
  PyMethodDef* def = method_def(name, fast, doc);
  // The class dict holds pybind11's function wrapped as a static method.
  PyObject* raw = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(type.ptr())->tp_dict, name);
  if (raw == nullptr) throw_python(PyExc_RuntimeError, "fast static method without a bound static method");
  // The attribute lookup returns a new reference but raw is borrowed, hence the increment only for
  // raw below.
  slow.function = PyObject_TypeCheck(raw, &PyStaticMethod_Type) ? PyObject_GetAttrString(raw, "__func__") : raw;
  if (slow.function == nullptr) throw_current();
  if (slow.function == raw) Py_INCREF(slow.function);
  install_argument_errors_on(slow.function);
  // The null self is what fast receives as its first argument.
  pybind11::object function = pybind11::reinterpret_steal<pybind11::object>(checked(PyCFunction_NewEx(def, nullptr, nullptr)));
  pybind11::object descr = pybind11::reinterpret_steal<pybind11::object>(checked(PyStaticMethod_New(function.ptr())));
  if (PyObject_SetAttrString(type.ptr(), name, descr.ptr()) != 0) throw_current();
}

}  // namespace rudivir::python

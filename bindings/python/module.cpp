// Entry point of the _rudivir extension module.
//
// The module is defined by hand with one Py_mod_exec slot: the exec step adds
// the classes, exception types and functions of every binding area. It creates
// no threads, runtimes or connections; objects create those when first used.
#include <pybind11/pybind11.h>

#include "core/version.h"

namespace py = pybind11;

namespace {

int exec_module(PyObject* module) {
  try {
    py::module_ m = py::reinterpret_borrow<py::module_>(module);
    auto v = rudivir::core::version();
    m.attr("__version__") = py::str(v.data(), v.size());
    return 0;
  } catch (py::error_already_set& e) {
    e.restore();
    return -1;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return -1;
  }
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_rudivir",
    "Native core of rudivir: workflows, runtimes and the engine's services.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__rudivir() { return PyModuleDef_Init(&module_def); }

// Entry point of the _rudivir extension module.
//
// The module is defined by hand with one Py_mod_exec slot. The exec step runs
// once per module object (a second import after the module left sys.modules runs
// it again): it adds every binding area's classes, exception types and functions
// in the fixed order of registration.h. Type objects and exception types live in
// process-wide cells, so every module object holds the same ones. Importing
// creates no threads, runtimes or connections; objects create those when first
// used.
#include "registration.h"
#include "toolkit/argument_errors.h"
#include "toolkit/binding.h"
#include "toolkit/log_forward.h"
#include "toolkit/python_calls.h"

#include "core/version.h"

namespace rudivir::python {
namespace {

int rudivir_exec(PyObject* module_object) {
  return run_guarded([module_object] {
    py::module_ module = py::reinterpret_borrow<py::module_>(module_object);
    // Generated pybind11 signatures would replace the text signatures of the
    // docstrings; they stay off for every area's registration.
    DocOptions doc_options;
    auto version = core::version();
    module.attr("__version__") = to_py_str(version);
    for (const RegistrationStep& step : registration_steps()) step.add(module);
    // Calls that do not bind get the interpreter's messages, not pybind11's overload list.
    install_argument_errors(module);
    // Engine log events go to Python's logging from now on (no thread until the first event).
    install_log_forwarding();
    // At exit, Python calls still running on engine threads get a bounded wait, then are
    // parked (registered after the forwarding, so its warning still reaches logging).
    install_python_call_exit_wait();
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(rudivir_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_rudivir",
    "Rudivir workflow engine Python binding.\n"
    "\n"
    "Classes:\n"
    "    `NodeRegistry`: Registry of available node types.\n"
    "    `WorkflowBuilder`: Builder for constructing workflow DAGs.\n"
    "    `Workflow`: Immutable, validated workflow DAG.\n"
    "    `Runtime`: Workflow execution engine.\n"
    "    `RuntimeConfig`: Configuration for the Runtime.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace rudivir::python

extern "C" PYBIND11_EXPORT PyObject* PyInit__rudivir() {
  return PyModuleDef_Init(&rudivir::python::module_def);
}

/*
 * Resolves Python modules and classes on demand through two tables indexed by enum id. A class
 * lookup goes through the module lookup first, then reads one attribute, and both publish their
 * result with store_once. Callers get borrowed references, since the cells own the objects. The
 * warning helpers at the end build on the same module cells.
 */
#include "toolkit/modules.h"

#include <array>
#include <atomic>

#include "toolkit/errors.h"

namespace rudivir::python {
namespace {

// Indexed by PyModuleId, so the names must stay in the enum's order. A new id without a name here
// would leave a null pointer in its slot.
constexpr std::array<const char*, static_cast<std::size_t>(PyModuleId::Count)> kModuleNames = {
    "json", "asyncio", "warnings", "datetime", "uuid", "inspect", "logging", "numpy",
};

// Where a class comes from: the attribute `name` of `module`.
struct ClassSource {
  PyModuleId module;
  const char* name;
};
// Indexed by PyClassId in the enum's order: PyClassId::Uuid is slot 3, which reads the attribute
// "UUID" of the uuid module.
constexpr std::array<ClassSource, static_cast<std::size_t>(PyClassId::Count)> kClassSources = {{
    {PyModuleId::Datetime, "datetime"},
    {PyModuleId::Datetime, "date"},
    {PyModuleId::Datetime, "time"},
    {PyModuleId::Uuid, "UUID"},
}};

// Cells are filled at most once and never emptied. Imports can release the lock,
// so two threads may race to fill a cell: the first stored object wins and the
// other reference is dropped.
std::array<std::atomic<PyObject*>, static_cast<std::size_t>(PyModuleId::Count)> module_cells{};
std::array<std::atomic<PyObject*>, static_cast<std::size_t>(PyClassId::Count)> class_cells{};

// Takes over the caller's reference to `fresh`. When the exchange fails, `expected` has been
// overwritten with the object stored first, so both racing threads return the same pointer.
PyObject* store_once(std::atomic<PyObject*>& cell, PyObject* fresh) {
  PyObject* expected = nullptr;
  if (cell.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
  Py_DECREF(fresh);
  return expected;
}

}  // namespace

py::handle cached_module(PyModuleId id) {
  auto& cell = module_cells[static_cast<std::size_t>(id)];
  if (PyObject* module = cell.load(std::memory_order_acquire)) return module;
  // Throws before anything is stored, so the cell stays null after a failed import.
  PyObject* module = checked(PyImport_ImportModule(kModuleNames[static_cast<std::size_t>(id)]));
  return store_once(cell, module);
}

PyObject* cached_class(PyClassId id) {
  auto& cell = class_cells[static_cast<std::size_t>(id)];
  if (PyObject* cls = cell.load(std::memory_order_acquire)) return cls;
  const ClassSource& source = kClassSources[static_cast<std::size_t>(id)];
  py::handle module = cached_module(source.module);
  PyObject* cls = checked(PyObject_GetAttrString(module.ptr(), source.name));
  return store_once(cell, cls);
}

py::object py_warn(py::handle warnings_module, std::string_view message, py::handle category) {
  py::object text = py::reinterpret_steal<py::object>(
      checked(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()))));
  // The attribute is looked up on every call, so a replaced `warn` on the module takes effect.
  py::object warn = py::reinterpret_steal<py::object>(checked(PyObject_GetAttrString(warnings_module.ptr(), "warn")));
  return py::reinterpret_steal<py::object>(
      checked(PyObject_CallFunctionObjArgs(warn.ptr(), text.ptr(), category.ptr(), nullptr)));
}

void warn_deprecated(std::string_view message) {
  py_warn(cached_module(PyModuleId::Warnings), message, PyExc_DeprecationWarning);
}

}  // namespace rudivir::python

// FieldType, FieldDef and ModelDefinition: the Python views of the model layer's schema
// values. A ModelDefinition object changes in place under an exclusive hold; a
// registration takes a deep copy.
#pragma once

#include <pybind11/pybind11.h>

#include "dudirar_evuvozaz/model.h"
#include "toolkit/borrow.h"

namespace rudivir::python::vuzuvozu {

namespace py = pybind11;

struct ModelObject {
  explicit ModelObject(dudirar_evuvozaz::ModelDefinition m) : model(std::move(m)) {}
  dudirar_evuvozaz::ModelDefinition model;
  BorrowFlag borrow;
};

py::handle field_type_type(py::module_ module);
py::handle field_def_type(py::module_ module);
py::handle model_definition_type(py::module_ module);

// The ModelDefinition argument `name` (TypeError otherwise).
ModelObject& model_arg(const char* name, py::handle value);
py::object model_to_py(const dudirar_evuvozaz::ModelDefinition& model);

}  // namespace rudivir::python::vuzuvozu

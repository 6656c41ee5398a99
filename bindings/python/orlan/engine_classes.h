// The Python classes that prepare a platform application without serving it: OrlanEngine
// (an application record made from a preset, with a bind address and an enterprise section
// recorded beside it), OrlanEngineBuilder (assembles a fully wired Orlan at build()) and
// OpenApiGenerator (the OpenAPI document of HandlerInfo records).
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python {

pybind11::handle open_api_generator_type(pybind11::module_ module);
pybind11::handle orlan_engine_type(pybind11::module_ module);
pybind11::handle orlan_engine_builder_type(pybind11::module_ module);

}  // namespace rudivir::python

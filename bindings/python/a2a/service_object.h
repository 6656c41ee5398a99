// The seam between A2AService objects and the platform that serves them: the engine
// service an A2AService holds, shared with every platform it is installed on. The
// Python platform class takes it from here (Orlan.set_a2a_service).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "a2a/service.h"

namespace rudivir::python::a2a_area {

// What an A2AService instance holds.
struct ServiceObject {
  std::shared_ptr<a2a::A2aServiceCore> core;
  bool auth_enforced = false;
};

// The engine service of an A2AService; TypeError "'<type>' object is not an instance of
// 'A2AService'" for any other object. Needs the interpreter lock.
std::shared_ptr<const a2a::A2aServiceCore> a2a_service_core(pybind11::handle service);

pybind11::handle service_type(pybind11::module_ module);
pybind11::handle authorization_policy_type(pybind11::module_ module);

}  // namespace rudivir::python::a2a_area

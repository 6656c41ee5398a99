// The Python governance engine class, for the binding areas whose constructors take a
// `governance` argument: its type and the shared engine an instance holds.
#pragma once

#include <memory>

#include "toolkit/binding.h"
#include "zelk/engine.h"

namespace rudivir::python::governance_engine {

// The ZelkGovernanceEngine type, created on first use. Creating it also records the
// class in the governance slot of the agent constructors.
py::handle zelk_governance_engine_type(py::module_ module);
py::handle zelk_governance_engine_class();

// The engine an instance (or subclass instance) holds, shared; null for any other object.
std::shared_ptr<zelk::ZelkGovernanceEngine> engine_of(py::handle object);

// A new Python engine object sharing `engine` (for engines built other than from JSON).
py::object wrap_engine(std::shared_ptr<zelk::ZelkGovernanceEngine> engine);

// engine_of for an argument: None gives null; any other non-instance raises TypeError
// naming the argument.
std::shared_ptr<zelk::ZelkGovernanceEngine> engine_argument(const char* name, py::handle object);

}  // namespace rudivir::python::governance_engine

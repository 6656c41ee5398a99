// AlgorithmId, QorvOrgId and QorvAgentId: immutable texts naming an algorithm token,
// an organisation and an agent, compared by value within their class.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace rudivir::python {

pybind11::handle algorithm_id_type(pybind11::module_ module);
pybind11::handle qorv_org_id_type(pybind11::module_ module);
pybind11::handle qorv_agent_id_type(pybind11::module_ module);

// An AlgorithmId holding `token` as given (it need not be active).
pybind11::object make_algorithm_id(std::string token);
// The token of an AlgorithmId argument; TypeError naming `name` otherwise.
std::string algorithm_id_argument(pybind11::handle object, std::string_view name);
// The identifier text of a QorvOrgId argument; TypeError naming `name` otherwise.
std::string qorv_org_id_argument(pybind11::handle object, std::string_view name);

}  // namespace rudivir::python

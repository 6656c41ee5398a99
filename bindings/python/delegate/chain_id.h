// DelegateChainId: the identity of one audit chain, its specification version and
// deployment tier.
#pragma once

#include <pybind11/pybind11.h>

#include "delegate/audit_chain.h"

namespace rudivir::python::delegate_area {

pybind11::handle delegate_chain_id_type(pybind11::module_ module);
// A copy of the identity held by a DelegateChainId argument (TypeError otherwise).
delegate::ChainId chain_id_of(pybind11::handle object, const char* parameter);
pybind11::object make_chain_id(delegate::ChainId id);

}  // namespace rudivir::python::delegate_area

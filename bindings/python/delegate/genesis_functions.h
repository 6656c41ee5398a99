// DelegateGenesisRecord, DelegateRehydrationProof and the two genesis functions:
// rooting a minimal genesis in a key pair and verifying one against its owner.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::delegate_area {

pybind11::handle delegate_genesis_record_type(pybind11::module_ module);
pybind11::handle delegate_rehydration_proof_type(pybind11::module_ module);
void add_verify_genesis(pybind11::module_ module);
void add_rooted_genesis(pybind11::module_ module);

}  // namespace rudivir::python::delegate_area

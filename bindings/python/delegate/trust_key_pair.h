// DelegateTrustKeyPair: an Ed25519 chain-owner key pair whose secret half stays in
// native memory (zeroed when the pair is released).
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::delegate_area {

pybind11::handle delegate_trust_key_pair_type(pybind11::module_ module);

}  // namespace rudivir::python::delegate_area

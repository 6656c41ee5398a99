// DelegateTrustKeyPair: an Ed25519 chain-owner key pair whose secret half stays in
// native memory (zeroed when the pair is released).
#pragma once

#include <pybind11/pybind11.h>

#include "qorv/keys.h"

namespace rudivir::python::delegate_area {

pybind11::handle delegate_trust_key_pair_type(pybind11::module_ module);
// A copy of the pair held by a DelegateTrustKeyPair argument (TypeError otherwise);
// the copy zeroes its secret half when it goes.
qorv::KeyPair key_pair_of(pybind11::handle object, const char* parameter);

}  // namespace rudivir::python::delegate_area

// QorvKeyPair, the Ed25519 key pair Python code signs with, and the extraction of a
// `keypair` argument that lends its key for one call. Its `sign` signs in the generic
// domain; the metering area's attested roll-up signs with it too.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string_view>

#include "crypto/ed25519.h"

namespace rudivir::python {

pybind11::handle qorv_key_pair_type(pybind11::module_ module);

// The key pair held by a QorvKeyPair instance (or subclass); anything else raises
// TypeError naming the argument.
std::shared_ptr<const crypto::Ed25519KeyPair> extract_trust_chain_argument(pybind11::handle object,
                                                                         std::string_view name);

}  // namespace rudivir::python

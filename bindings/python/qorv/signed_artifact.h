// SignedArtifact: a payload (kept as hex text) in a versioned, algorithm-tagged,
// timestamped envelope signed with a QorvKeyPair, and its verification.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python {

pybind11::handle signed_artifact_type(pybind11::module_ module);

}  // namespace rudivir::python

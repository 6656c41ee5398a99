// Replay protection and key rotation from Python: QorvNonceTracker (32-byte challenge
// nonces seen once until they age out), QorvRotationConfig (the overlap of old and new
// key, 1 to 72 hours) and QorvRotationStatus (the four states of a rotation).
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python {

pybind11::handle qorv_nonce_tracker_type(pybind11::module_ module);
pybind11::handle qorv_rotation_status_type(pybind11::module_ module);
pybind11::handle qorv_rotation_config_type(pybind11::module_ module);

}  // namespace rudivir::python

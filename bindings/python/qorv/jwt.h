// QorvJwtClaims (a JWT-shaped claims set, built immutably), QorvVerifyOptions and the
// module function qorv_create_challenge.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python {

pybind11::handle qorv_jwt_claims_type(pybind11::module_ module);
pybind11::handle qorv_verify_options_type(pybind11::module_ module);
void add_qorv_create_challenge(pybind11::module_ module);

}  // namespace rudivir::python

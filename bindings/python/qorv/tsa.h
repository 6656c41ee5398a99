// QorvTsaConfig: one RFC 3161 time-stamping authority from Python. Requests are built
// and tokens verified offline; `request_timestamp` makes one HTTP exchange and returns a
// token only after it passed verification.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python {

pybind11::handle qorv_tsa_config_type(pybind11::module_ module);

}  // namespace rudivir::python

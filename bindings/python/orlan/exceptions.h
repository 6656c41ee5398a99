// The exception types of the service platform area, created once per process on first use
// and added to the module after its classes.
#pragma once

#include <pybind11/pybind11.h>

#include "toolkit/errors.h"

namespace rudivir::python {

ExceptionType& orlan_error();
ExceptionType& not_found_error();
ExceptionType& validation_error();
ExceptionType& orlan_permission_error();
ExceptionType& conflict_error();
ExceptionType& unauthorized_error();
ExceptionType& http_client_error();
ExceptionType& stale_session_error();
ExceptionType& session_custody_held_error();
ExceptionType& forged_projection_error();
ExceptionType& projection_not_bound_error();
ExceptionType& authority_record_mismatch_error();
ExceptionType& authority_capacity_error();
ExceptionType& service_client_error();
ExceptionType& service_client_http_error();
ExceptionType& service_client_http_status_error();
ExceptionType& service_client_serialize_error();
ExceptionType& service_client_deserialize_error();
ExceptionType& service_client_invalid_path_error();
ExceptionType& service_client_invalid_header_error();

// Adds the twenty, in their fixed order.
void add_service_platform_exceptions(pybind11::module_& module);

}  // namespace rudivir::python

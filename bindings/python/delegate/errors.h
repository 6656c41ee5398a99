// The delegate area's exception types, created once per process with their
// docstrings. DelegateConformanceError is a ValueError, not a DelegateError, so a
// bad vector is still caught by `except ValueError`.
#pragma once

#include "toolkit/binding.h"

namespace rudivir::python::delegate_area {

extern ExceptionType delegate_error;
extern ExceptionType genesis_error;
extern ExceptionType lifecycle_error;
extern ExceptionType access_denied_error;
extern ExceptionType envelope_error;
extern ExceptionType cascade_error;
extern ExceptionType tenant_isolation_error;
extern ExceptionType cascade_widening_error;
extern ExceptionType tightening_error;
extern ExceptionType conformance_error;

}  // namespace rudivir::python::delegate_area

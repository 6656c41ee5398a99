// The six exception types of the trust protocol: QorvError (under Exception) and
// its five direct subclasses QorvValidationError, QorvAuthorityError,
// QorvEnvelopeError, QorvConstraintError and QorvDelegationError. Each is created
// once per process, on first use, as "_rudivir.<name>".
#pragma once

#include "toolkit/errors.h"

namespace rudivir::python {

ExceptionType& qorv_error();
ExceptionType& qorv_validation_error();
ExceptionType& qorv_authority_error();
ExceptionType& qorv_envelope_error();
ExceptionType& qorv_constraint_error();
ExceptionType& qorv_delegation_error();

}  // namespace rudivir::python

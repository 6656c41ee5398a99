// Failures of the delegate trust layer as the area's exceptions: the type by the
// kind of failure, the message its display text.
#pragma once

#include "delegate/trust_gate.h"

namespace rudivir::python::delegate_area {

[[noreturn]] void raise_trust_error(const delegate::DelegateTrustError& error);

}  // namespace rudivir::python::delegate_area

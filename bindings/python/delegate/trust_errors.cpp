/*
 * Picks an exception type by the kind of trust failure and raises it with the error's own message.
 */
#include "trust_errors.h"

#include "errors.h"

namespace rudivir::python::delegate_area {

void raise_trust_error(const delegate::DelegateTrustError& error) {
  using Kind = delegate::DelegateTrustError::Kind;
  // The starting value also covers a kind that no case matches, so type is never null at the
  // raise.
  ExceptionType* type = &delegate_error;
  switch (error.kind) {
    case Kind::TighteningViolated: type = &tightening_error; break;
    case Kind::EffectiveEnvelope: type = &envelope_error; break;
    case Kind::DelegationChain: type = &delegate_error; break;
    case Kind::CascadeWidening: type = &cascade_widening_error; break;
    case Kind::TenantIsolation: type = &tenant_isolation_error; break;
    case Kind::AccessDenied: type = &access_denied_error; break;
  }
  type->raise(error.message());
}

}  // namespace rudivir::python::delegate_area

/*
 * Defines a Python exception tree of one root and five subclasses, each kept in a file-level
 * object that pairs a name, a docstring and a function yielding the base class. Because the base
 * is a function, the objects can be set up at load time and the base asked for later. The
 * subclasses reach the root through root_type, and other code reaches the whole set through
 * accessors that return references to these same objects.
 */
#include "exceptions.h"

namespace rudivir::python {
namespace {

// The lambda puts off reading PyExc_Exception until the base is asked for, as this object is
// constructed while the library loads.
ExceptionType root{"QorvError",
                   "Root exception for all QORV trust protocol errors.\n"
                   "\n"
                   "All specific QORV errors inherit from this class, so callers can\n"
                   "`except QorvError` to handle any trust-layer failure uniformly.",
                   [] { return PyExc_Exception; }};

// The subclasses ask for the root first, so it exists before any of them. A
// failure comes back as no base, which fails the subclass's creation in turn.
PyObject* root_type() {
  // Catching error_already_set took the error out of the interpreter, so restore() puts it back
  // before null is returned. Without it the caller would see a failure with no Python error set,
  // and an exception let through would bypass the null result it expects.
  try {
    return root.get();
  } catch (pybind11::error_already_set& error) {
    error.restore();
    return nullptr;
  }
}

// Passes root_type itself and not its result, so constructing this object does not create the
// root. The four below do the same.
ExceptionType validation{"QorvValidationError",
                         "Raised when a trust record fails structural or semantic validation.\n"
                         "\n"
                         "Covers: invalid genesis block, invalid evidence record, invalid\n"
                         "reasoning trace, invalid configuration.",
                         root_type};
ExceptionType authority{"QorvAuthorityError",
                        "Raised when an authority cannot be resolved or trust chain verification\n"
                        "fails.\n"
                        "\n"
                        "Covers: signature verification failure, signing failure, WRAB chain\n"
                        "integrity violations, empty-chain access, block index out of range,\n"
                        "duplicate blocks, chain resolution failures.",
                        root_type};
ExceptionType envelope{"QorvEnvelopeError",
                       "Raised when an envelope / posture / capability transition is denied.\n"
                       "\n"
                       "Covers: posture transition denied, capability denied, resource limit\n"
                       "exceeded, revoked records, expired credentials, replayed nonces,\n"
                       "expired challenges.",
                       root_type};
ExceptionType constraint{"QorvConstraintError",
                         "Raised when a constraint dimension rejects an operation.\n"
                         "\n"
                         "Covers: financial / temporal / data-access / operational / communication\n"
                         "constraint violations, and the generic constraint-violation wrapper.",
                         root_type};
ExceptionType delegation{"QorvDelegationError",
                         "Raised when a delegation cannot be created, resolved, or honored.\n"
                         "\n"
                         "Covers: delegation constraint violations (tightening failures),\n"
                         "delegation not found, revoked delegations, expired delegations,\n"
                         "multi-signature failures, human intervention failures.",
                         root_type};

}  // namespace

// The accessors hand out the holder, not the Python type, which callers get from it with get().
// The references stay valid until static teardown, but a static initialiser in another source file
// cannot count on these objects being constructed yet.
ExceptionType& qorv_error() { return root; }
ExceptionType& qorv_validation_error() { return validation; }
ExceptionType& qorv_authority_error() { return authority; }
ExceptionType& qorv_envelope_error() { return envelope; }
ExceptionType& qorv_constraint_error() { return constraint; }
ExceptionType& qorv_delegation_error() { return delegation; }

}  // namespace rudivir::python

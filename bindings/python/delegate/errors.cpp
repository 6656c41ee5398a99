/*
 * Defines the exception types of the area and how they derive from one another. Operation failures
 * descend from delegate_error, with the cascade failures one level further down under
 * cascade_error, while conformance_error stands apart under ValueError. Each base is given as a
 * function instead of an object, so it can be looked up when a type is created and need not exist
 * while these globals are being initialized. The order of creation thus follows from the bases:
 * asking for a derived type's base asks for the parent's type.
 */
#include "errors.h"

namespace rudivir::python::delegate_area {

// Also raised directly, by py_to_json_value, for text that the engine's JSON reader rejects.
ExceptionType delegate_error{"DelegateError",
                             "Root exception for Delegate runtime-spine operation failures.\n\n"
                             "All specific Delegate operation errors inherit from it, so `except DelegateError` "
                             "handles any such failure.",
                             [] { return PyExc_Exception; }};

// Raised by delegate_verify_genesis with the engine's message when verification returns an error.
ExceptionType genesis_error{
    "DelegateGenesisError",
    "Raised when genesis verification fails: the genesis is unrooted, forged (the declared owner key differs "
    "from the signing key pair), tampered, or its specification version does not bind to the target delegate.\n\n"
    "Fail-closed: a bad or absent genesis raises; it never yields an unverified proof.",
    [] { return delegate_error.get(); }};

// The query functions in lifecycle_functions.cpp do not raise this: they answer an illegal edge
// with False and a missing successor with None.
ExceptionType lifecycle_error{
    "DelegateLifecycleError",
    "Raised when a lifecycle transition is illegal: a state skip, a backward edge, a self-edge, or an edge out "
    "of the terminal `Archived` state.\n\n"
    "The chain is strictly linear (Proposed -> Instantiated -> PostureGraded -> Active -> Retired -> Archived); "
    "a rejected transition emits no audit entry and leaves the state unchanged.",
    [] { return delegate_error.get(); }};

ExceptionType access_denied_error{
    "DelegateAccessDeniedError",
    "Raised when the five-step access check (`delegate_check_zelk_access`) denies access, including the step-4 "
    "default denial; a denial is never a falsy return.\n\n"
    "The message carries the step (0 to 4) and a human-readable reason, which may name compartments or "
    "classification levels and should be logged at debug level only.",
    [] { return delegate_error.get(); }};

// A sibling of cascade_error, so a handler for DelegateCascadeError does not catch it although
// both can concern widening.
ExceptionType envelope_error{
    "DelegateEnvelopeError",
    "Raised when the multi-role effective-envelope computation is denied: an empty role chain, or a task "
    "envelope that widens the role chain.\n\n"
    "Never an empty or default snapshot, never None. The message may name per-dimension widening figures; log "
    "at debug level only.",
    [] { return delegate_error.get(); }};

// Catching this covers the three types below, which name it as their base; catching DelegateError
// covers them as well.
ExceptionType cascade_error{
    "DelegateCascadeError",
    "Base class of every rejected delegation-cascade edge (`cascade_child`).\n\n"
    "A rejected edge always raises; an accepted edge returns a truthy `DelegateCascadeApproval`. Messages name "
    "tenant ids, scope domains and widening figures; log at debug level only.",
    [] { return delegate_error.get(); }};

ExceptionType tenant_isolation_error{
    "DelegateTenantIsolationError",
    "Raised when a cascade edge crosses a tenant boundary: the child's tenant scope differs from the cascade's "
    "bound tenant.\n\n"
    "Checked first: such a child never reaches the scope or envelope checks.",
    [] { return cascade_error.get(); }};

// Concerns the delegation scope; widening in the envelope has its own type, tightening_error, and
// neither catches the other.
ExceptionType cascade_widening_error{
    "DelegateCascadeWideningError",
    "Raised when a child delegation scope is not a subset of its parent: a wider domain or operation set or a "
    "higher financial ceiling.",
    [] { return cascade_error.get(); }};

ExceptionType tightening_error{
    "DelegateTighteningError",
    "Raised when a child envelope widens any of the five ZELK dimensions (financial, operational, temporal, "
    "data access, communication) relative to its parent, even when the scope subset check passes.",
    [] { return cascade_error.get(); }};

// Shares its base with the plain ValueError that read_or_raise throws for a malformed record, so
// one `except ValueError` handles both, and `except DelegateError` handles neither.
ExceptionType conformance_error{
    "DelegateConformanceError",
    "Raised when a conformance vector or vector set fails the behavioural-vector schema: a malformed "
    "specification-section anchor, an empty required field or a duplicate vector id.\n\n"
    "A subclass of `ValueError` so that `except ValueError` still catches a bad vector. It is not a "
    "`DelegateError`.",
    [] { return PyExc_ValueError; }};

}  // namespace rudivir::python::delegate_area

/*
 * Defines the exception classes Python code can catch and publishes them in a module. Each
 * accessor owns one function-local static, so every caller gets the same type object holder and an
 * except clause matches whatever C++ raised through it. A type is given a function that yields its
 * base, not the base itself, which lets a subclass pull in its parent whichever accessor is called
 * first. The parents are Exception, OrlanError or ServiceClientError.
 */
#include "exceptions.h"

#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

// A subclass asks for its base first, so it always derives from the published base object.
template <ExceptionType& (*Base)()>
PyObject* base_of() {
  // The result follows the C API convention: null means failure with the Python error set. A C++
  // exception is therefore stopped here instead of passing through the caller.
  try {
    return Base().get();
  } catch (py::error_already_set& error) {
    // Puts the caught error back as Python's current one; without this the null below would carry
    // no reason.
    error.restore();
    return nullptr;
  }
}

// Wraps the built-in in a function because ExceptionType takes its base in that form; the pointer
// is read when called, not during static initialization.
PyObject* exception_base() { return PyExc_Exception; }

}  // namespace

// Parent of the five handler-related types that follow. The client, session and authority types
// further down derive from Exception, so catching OrlanError does not catch them.
ExceptionType& orlan_error() {
  static ExceptionType type{"OrlanError", "Root of all service-platform errors, so that one except clause can catch any of them.", exception_base};
  return type;
}

ExceptionType& not_found_error() {
  static ExceptionType type{"NotFoundError", "A handler or resource was not found (HTTP 404).", base_of<orlan_error>};
  return type;
}

ExceptionType& validation_error() {
  static ExceptionType type{"ValidationError", "Handler input failed validation (HTTP 400).", base_of<orlan_error>};
  return type;
}

ExceptionType& orlan_permission_error() {
  static ExceptionType type{"OrlanPermissionError", "The caller lacks required permissions (HTTP 403); not a subclass of the built-in PermissionError.", base_of<orlan_error>};
  return type;
}

ExceptionType& conflict_error() {
  static ExceptionType type{"ConflictError", "A handler name or route conflicts with an existing one (HTTP 409).", base_of<orlan_error>};
  return type;
}

ExceptionType& unauthorized_error() {
  static ExceptionType type{"UnauthorizedError", "Authentication is required but missing or invalid (HTTP 401).", base_of<orlan_error>};
  return type;
}

// Not related to ServiceClientHttpError by inheritance: code that may meet both has to catch both.
ExceptionType& http_client_error() {
  static ExceptionType type{"HttpClientError", "An outbound HTTP request failed: blocked by the private-address guard, timed out, could not connect, or had an invalid URL.", exception_base};
  return type;
}

// This type and the five after it, up to AuthorityCapacityError, are siblings directly under
// Exception. They share no narrower base, so catching the group takes a tuple of types.
ExceptionType& stale_session_error() {
  static ExceptionType type{"StaleSessionError", "A session transition presented a custody lease that a newer lease has replaced.", exception_base};
  return type;
}

ExceptionType& session_custody_held_error() {
  static ExceptionType type{"SessionCustodyHeldError", "A lease was requested for a session that already holds an active one.", exception_base};
  return type;
}

ExceptionType& forged_projection_error() {
  static ExceptionType type{"ForgedProjectionError", "An authority-session read or transition presented a projection that is not the one currently bound.", exception_base};
  return type;
}

ExceptionType& projection_not_bound_error() {
  static ExceptionType type{"ProjectionNotBoundError", "The session exists and the lease is valid but no projection has been bound yet.", exception_base};
  return type;
}

ExceptionType& authority_record_mismatch_error() {
  static ExceptionType type{"AuthorityRecordMismatchError", "The compare-and-swap of an authority-session transition found a different live record; the store is unchanged.", exception_base};
  return type;
}

ExceptionType& authority_capacity_error() {
  static ExceptionType type{"AuthorityCapacityError", "Creating an authority session found the store at its bound of live sessions.", exception_base};
  return type;
}

// Parent of the six types below; one except clause for it covers transport, status, JSON, path and
// header failures alike.
ExceptionType& service_client_error() {
  static ExceptionType type{"ServiceClientError", "Base of every request failure of the service clients.", exception_base};
  return type;
}

ExceptionType& service_client_http_error() {
  static ExceptionType type{"ServiceClientHttpError", "The inner HTTP client failed (blocked address, time-out, connection error, invalid URL).", base_of<service_client_error>};
  return type;
}

// A sibling of ServiceClientHttpError, which lets callers tell an answer with a bad status from a
// request whose inner client failed.
ExceptionType& service_client_http_status_error() {
  static ExceptionType type{"ServiceClientHttpStatusError", "The server answered with a status outside 200-299; the message holds status= and a shortened body.", base_of<service_client_error>};
  return type;
}

ExceptionType& service_client_serialize_error() {
  static ExceptionType type{"ServiceClientSerializeError", "The request body could not be written as JSON.", base_of<service_client_error>};
  return type;
}

ExceptionType& service_client_deserialize_error() {
  static ExceptionType type{"ServiceClientDeserializeError", "The response body could not be read from JSON into the expected shape.", base_of<service_client_error>};
  return type;
}

ExceptionType& service_client_invalid_path_error() {
  static ExceptionType type{"ServiceClientInvalidPathError", "The base URL and the path could not be joined into a valid URL.", base_of<service_client_error>};
  return type;
}

ExceptionType& service_client_invalid_header_error() {
  static ExceptionType type{"ServiceClientInvalidHeaderError", "A header name or value was refused.", base_of<service_client_error>};
  return type;
}

// An accessor missing from this list can still be used from C++, but this function won't add its
// type to the module, so a new exception needs an entry here too. Bases stand before their
// subclasses for reading only; base_of() settles the real order. The pointers stay valid because
// they refer to statics.
void add_service_platform_exceptions(py::module_& module) {
  for (ExceptionType* type : {
           &orlan_error(),
           &not_found_error(),
           &validation_error(),
           &orlan_permission_error(),
           &conflict_error(),
           &unauthorized_error(),
           &http_client_error(),
           &stale_session_error(),
           &session_custody_held_error(),
           &forged_projection_error(),
           &projection_not_bound_error(),
           &authority_record_mismatch_error(),
           &authority_capacity_error(),
           &service_client_error(),
           &service_client_http_error(),
           &service_client_http_status_error(),
           &service_client_serialize_error(),
           &service_client_deserialize_error(),
           &service_client_invalid_path_error(),
           &service_client_invalid_header_error(),
       }) {
    // The attribute name comes from the type itself, so there is no second spelling to keep in
    // step.
    add_to_module(module, type->name(), type->handle());
  }
}

}  // namespace rudivir::python

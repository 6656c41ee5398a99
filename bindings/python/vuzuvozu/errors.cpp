/*
 * Turns framework errors into Python exceptions and defines the exception classes used for that.
 * Both raise functions compose the message first, then pass it with the error to a switch on the
 * error's kind, which picks a class, creates an instance, sets its attributes and throws. Kinds
 * without a class of their own come back from that switch and end as a plain RuntimeError. The
 * classes are file-level objects that name their base through a function, so a base is looked up
 * on request and not while the globals are being constructed.
 */
#include "vuzuvozu/errors.h"

#include <string>

#include "toolkit/binding.h"
#include "vuzuvozu/governance.h"

namespace rudivir::python::vuzuvozu {

namespace dz = dudirar_evuvozaz;

namespace {

// A subclass asks for its base first, so it always derives from the published base
// object. A failure comes back as no base, which fails the subclass's creation in turn.
template <ExceptionType& (*Base)()>
PyObject* base_of() {
  // restore() makes the caught error the pending Python error again, so the null result follows
  // the C API convention of a null return with an exception set.
  try {
    return Base().get();
  } catch (py::error_already_set& error) {
    error.restore();
    return nullptr;
  }
}

// Functions with the same shape as base_of, so built-in and own bases are given to ExceptionType
// in one way. The PyExc_ pointer is read at the call, not during static initialization.
PyObject* runtime_error_base() { return PyExc_RuntimeError; }
PyObject* exception_base() { return PyExc_Exception; }

// Visible to Python users as documentation. The attributes listed are the ones
// set_database_attributes() assigns, so the two must change together.
constexpr const char* kDatabaseDoc =
    "Base class for Vuzuvozu errors that reached a database driver.\n"
    "\n"
    "Attributes:\n"
    "    sqlstate (str | None): the SQLSTATE code the driver reported.\n"
    "    sqlstate_status (str): \"reported\", \"not_reported\" (a driver was asked and gave no\n"
    "        code) or \"undetermined\" (no driver was interrogated), which a None sqlstate\n"
    "        alone cannot tell apart.\n"
    "    constraint (str | None): the violated constraint's name.\n"
    "    table (str | None): the table the driver named.\n"
    "\n"
    "It inherits RuntimeError, so existing `except RuntimeError` handlers keep working.";
constexpr const char* kConstraintDoc =
    "Raised when a database integrity constraint was violated (SQLSTATE class 23).\n"
    "\n"
    "Adds constraint_kind: \"unique\", \"foreign_key\", \"not_null\", \"check\", \"exclusion\",\n"
    "\"restrict\" or \"other\". MySQL reports the blanket SQLSTATE 23000 for every integrity\n"
    "violation, so there constraint_kind is \"other\" and this class itself is raised, while\n"
    "PostgreSQL's specific codes raise the matching subclass.";
constexpr const char* kUniqueDoc =
    "Raised when a UNIQUE constraint or unique index was violated (SQLSTATE 23505).\n"
    "\n"
    "Tells a duplicate write apart without parsing a message, under any server locale.";
constexpr const char* kRequiredDoc =
    "An explicitly required read field is unknown, absent, null or not disclosable.\n"
    "\n"
    "Read required_index, field_fingerprint and typed reason; no row value is included.";
constexpr const char* kAggregateDoc =
    "Raised when a grouped aggregate (`count_by`, `sum_by`, `aggregate`) is requested over a row-classified "
    "model.\n"
    "\n"
    "Refused by default: a figure over the visible subset misdescribes the table and a figure\n"
    "over the whole table discloses rows above the caller's clearance. A plain count() is\n"
    "filtered, not refused. Attributes: model, operation.";
constexpr const char* kTenantRequiredDoc =
    "Raised when a multi-tenant Vuzuvozu model is accessed without a tenant_id.\n"
    "\n"
    "The model attribute names the model that required tenant context.";
constexpr const char* kRowClassificationDoc =
    "Raised when a row-classified Vuzuvozu model is written without a declared classification.\n"
    "\n"
    "The model attribute names the model that required a row classification.";
constexpr const char* kMismatchDoc =
    "Raised when an operation on a tenant-bound Vuzuvozu transaction names a DIFFERENT tenant.\n"
    "\n"
    "The transaction's tenant is the authority; a disagreement is refused before any SQL runs.\n"
    "Attributes: model, transaction_tenant, requested_tenant.";
constexpr const char* kRowLockDoc =
    "Raised when a transactional read asks for a row lock the connected engine cannot take (e.g. `FOR UPDATE` "
    "on SQLite).\n"
    "\n"
    "The read is refused, never performed without the lock. Attributes: model, lock, dialect.";

// The hierarchy has three levels: UniqueViolationError derives from ConstraintViolationError,
// which derives from VuzuvozuDatabaseError, which derives from RuntimeError. A handler for any of
// these four therefore catches a duplicate key, and handlers must be ordered from the most
// specific to the least.
ExceptionType g_database{"VuzuvozuDatabaseError", kDatabaseDoc, runtime_error_base};
ExceptionType g_constraint{"ConstraintViolationError", kConstraintDoc, base_of<database_error>};
ExceptionType g_unique{"UniqueViolationError", kUniqueDoc, base_of<constraint_violation_error>};
ExceptionType g_foreign_key{"ForeignKeyViolationError",
                            "Raised when a FOREIGN KEY constraint was violated (SQLSTATE 23503).",
                            base_of<constraint_violation_error>};
ExceptionType g_not_null{"NotNullViolationError", "Raised when a NOT NULL constraint was violated (SQLSTATE 23502).",
                         base_of<constraint_violation_error>};
ExceptionType g_check{"CheckViolationError", "Raised when a CHECK constraint was violated (SQLSTATE 23514).",
                      base_of<constraint_violation_error>};
ExceptionType g_required{"RequiredFieldUnavailableError", kRequiredDoc, runtime_error_base};
// This class and the next derive from Exception directly, so an except RuntimeError handler does
// not catch them, unlike the others here.
ExceptionType g_tenant_required{"TenantRequiredError", kTenantRequiredDoc, exception_base};
ExceptionType g_row_classification{"RowClassificationRequiredError", kRowClassificationDoc, exception_base};
ExceptionType g_mismatch{"TenantMismatchError", kMismatchDoc, runtime_error_base};
ExceptionType g_row_lock{"RowLockUnsupportedError", kRowLockDoc, runtime_error_base};
ExceptionType g_aggregate{"RowClassifiedAggregateRefusedError", kAggregateDoc, runtime_error_base};

// Keeps absent and empty apart: no value becomes None, while an empty string stays an empty str.
py::object optional_text(const std::optional<std::string>& text) {
  if (!text) return py::none();
  return to_py_str(*text);
}

// Builds the instance with the message as its one argument, sets the attributes and
// raises it. An attribute the interpreter refuses goes to the unraisable hook and the
// exception is raised without it.
template <typename SetAttributes>
[[noreturn]] void raise_instance(ExceptionType& type, const std::string& message, SetAttributes&& set) {
  // Outside the try, so a failure to create the instance propagates as its own Python error.
  py::object instance = py::reinterpret_borrow<py::object>(type.get())(to_py_str(message));
  // The try spans the whole callback, so a refused attribute also ends the assignments that would
  // have followed it.
  try {
    set(instance);
  } catch (py::error_already_set& error) {
    error.discard_as_unraisable("setting an attribute of a database framework exception");
  }
  // error_already_set takes over the pending Python error when constructed, so the error has to be
  // set before the throw.
  PyErr_SetObject(type.get(), instance.ptr());
  throw py::error_already_set();
}

// Used for plain database errors and constraint violations alike. A reported 23505 gives sqlstate
// "23505" with status "reported"; a driver that gave no code yields None with "not_reported".
void set_database_attributes(py::object& instance, const dz::VuzuvozuError& error) {
  const char* status = "undetermined";
  if (error.sqlstate_report() == dz::SqlstateReport::Reported) status = "reported";
  else if (error.sqlstate_report() == dz::SqlstateReport::NotReported) status = "not_reported";
  instance.attr("sqlstate") = optional_text(error.sqlstate());
  instance.attr("sqlstate_status") = to_py_str(status);
  instance.attr("constraint") = optional_text(error.constraint());
  instance.attr("table") = optional_text(error.table());
}

// Finds the enum value for a reason's name by comparing it with the names of values 0 to 5. The
// bound must grow if the enum does, because an unmatched name yields 0, the same result as the
// first reason.
std::uint8_t reason_number(std::string_view name) {
  for (std::uint8_t i = 0; i < 6; ++i) {
    if (dz::reason_name(static_cast<dz::RequiredFieldUnavailableReason>(i)) == name) return i;
  }
  return 0;
}

// The typed classes shared by both forms; returns normally when the error has none.
void raise_typed(const std::string& message, const dz::VuzuvozuError& error) {
  using dz::ErrorKind;
  // The cases need no break because raise_instance() does not return. Leaving this function
  // normally tells the caller that the kind has no class here.
  switch (error.kind()) {
    case ErrorKind::Database:
      raise_instance(g_database, message, [&](py::object& e) { set_database_attributes(e, error); });
    case ErrorKind::ConstraintViolation: {
      // Starts at the general class, which remains for kinds without a subclass and for an error
      // that carries no kind, since that counts as Other.
      ExceptionType* type = &g_constraint;
      switch (error.constraint_kind().value_or(dz::ConstraintKind::Other)) {
        case dz::ConstraintKind::Unique: type = &g_unique; break;
        case dz::ConstraintKind::ForeignKey: type = &g_foreign_key; break;
        case dz::ConstraintKind::NotNull: type = &g_not_null; break;
        case dz::ConstraintKind::Check: type = &g_check; break;
        default: break;
      }
      raise_instance(*type, message, [&](py::object& e) {
        // Uses the same fallback as the switch above, so the text and the chosen class agree. It
        // is set even when the general class is raised, where it is the detail that still tells
        // the kinds apart.
        e.attr("constraint_kind") =
            to_py_str(dz::constraint_kind_display(error.constraint_kind().value_or(dz::ConstraintKind::Other)));
        set_database_attributes(e, error);
      });
    }
    // text(), second() and third() are general slots whose meaning depends on the kind. Here they
    // hold the model, the fingerprint and the reason's name, which is mapped back to its number to
    // get the typed enum member.
    case ErrorKind::RequiredFieldUnavailable:
      raise_instance(g_required, message, [&](py::object& e) {
        e.attr("model") = to_py_str(error.text());
        e.attr("required_index") = py::int_(error.required_index());
        e.attr("field_fingerprint") = to_py_str(error.second());
        e.attr("reason") = required_field_reason_member(reason_number(error.third()));
      });
    case ErrorKind::TenantMismatch:
      // The second slot is the transaction's own tenant and the third the one the operation asked
      // for; swapping them would blame the wrong side.
      raise_instance(g_mismatch, message, [&](py::object& e) {
        e.attr("model") = to_py_str(error.text());
        e.attr("transaction_tenant") = to_py_str(error.second());
        e.attr("requested_tenant") = to_py_str(error.third());
      });
    case ErrorKind::RowLockUnsupported:
      raise_instance(g_row_lock, message, [&](py::object& e) {
        e.attr("model") = to_py_str(error.text());
        e.attr("lock") = to_py_str(error.second());
        e.attr("dialect") = to_py_str(error.third());
      });
    case ErrorKind::RowClassifiedAggregateRefused:
      raise_instance(g_aggregate, message, [&](py::object& e) {
        e.attr("model") = to_py_str(error.text());
        e.attr("operation") = to_py_str(error.second());
      });
    // Tenant-required and row-classification-required errors also end up here.
    // raise_for_operation() handles them before calling, while raise_with_message() lets them
    // become RuntimeError.
    default: return;
  }
}

}  // namespace

// Accessors to the file-level objects above. They are functions because base_of takes one as its
// template argument, and their declarations in the header let the globals name them ahead of these
// definitions.
ExceptionType& required_field_unavailable_error() { return g_required; }
ExceptionType& tenant_required_error() { return g_tenant_required; }
ExceptionType& row_classification_required_error() { return g_row_classification; }
ExceptionType& tenant_mismatch_error() { return g_mismatch; }
ExceptionType& row_lock_unsupported_error() { return g_row_lock; }
ExceptionType& row_classified_aggregate_refused_error() { return g_aggregate; }
ExceptionType& database_error() { return g_database; }
ExceptionType& constraint_violation_error() { return g_constraint; }
ExceptionType& unique_violation_error() { return g_unique; }
ExceptionType& foreign_key_violation_error() { return g_foreign_key; }
ExceptionType& not_null_violation_error() { return g_not_null; }
ExceptionType& check_violation_error() { return g_check; }

void raise_with_message(std::string_view prefix, const dz::VuzuvozuError& error) {
  std::string message(prefix);
  message += error.display();
  // Returns only for a kind without a class, so the line after it is the fallback and keeps the
  // same message.
  raise_typed(message, error);
  throw_python(PyExc_RuntimeError, message);
}

void raise_for_operation(std::string_view operation, const dz::VuzuvozuError& error) {
  std::string message(operation);
  message += " failed: ";
  message += error.display();
  // Must come before raise_typed(), which returns for this kind and would leave it to the
  // RuntimeError below. For the operation "stream" the message starts with "stream failed: " and
  // the model attribute comes from the error's text slot.
  if (error.kind() == dz::ErrorKind::TenantRequired) {
    raise_instance(g_tenant_required, message, [&](py::object& e) { e.attr("model") = to_py_str(error.text()); });
  }
  // Tested ahead of raise_typed() for the same reason as the tenant case.
  if (error.kind() == dz::ErrorKind::RowClassificationRequired) {
    raise_instance(g_row_classification, message,
                   [&](py::object& e) { e.attr("model") = to_py_str(error.text()); });
  }
  raise_typed(message, error);
  throw_python(PyExc_RuntimeError, message);
}

}  // namespace rudivir::python::vuzuvozu

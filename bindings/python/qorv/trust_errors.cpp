/*
 * Turns engine errors into Python exceptions and checks capability names and trust levels for the
 * trust classes. Callers pick one of two routes for an engine error: a typed exception selected by
 * the error's class name, or a ValueError with its full text.
 */
#include "trust_errors.h"

#include <string>

#include "exceptions.h"
#include "qorv/tightening.h"
#include "toolkit/binding.h"

namespace rudivir::python {

void raise_qorv_error(const qorv::QorvError& error) {
  const std::string_view cls = error.python_class();
  // The general type is the fallback, so a class name that matches none of the names below still
  // raises a trust exception.
  ExceptionType* type = &qorv_error();
  if (cls == "QorvValidationError") type = &qorv_validation_error();
  else if (cls == "QorvAuthorityError") type = &qorv_authority_error();
  else if (cls == "QorvEnvelopeError") type = &qorv_envelope_error();
  else if (cls == "QorvConstraintError") type = &qorv_constraint_error();
  else if (cls == "QorvDelegationError") type = &qorv_delegation_error();
  type->raise(error.python_message());
}

void raise_qorv_value_error(const qorv::QorvError& error) { throw_python(PyExc_ValueError, error.to_string()); }

qorv::ActionType parse_action_type(std::string_view name) {
  // Tries the values 0 to 9 in turn. The bound has to grow with the enum, because a kind numbered
  // 10 would be reported as unknown.
  for (std::uint8_t i = 0; i < 10; ++i) {
    const auto type = static_cast<qorv::ActionType>(i);
    if (qorv::action_type_text(type) == name) return type;
  }
  throw_python(PyExc_ValueError, "unknown capability: '" + std::string(name) + "'");
}

std::uint8_t trust_level_argument(py::handle object, std::string_view name) {
  return static_cast<std::uint8_t>(argument(name, [&] { return extract_narrow_unsigned(object, 255); }));
}

void check_trust_level(std::uint8_t level) {
  // The level is unsigned, so the upper bound is the only one to test: 4 passes and 5 raises.
  if (level > 4) throw_python(PyExc_ValueError, "trust level must be 0-4, got " + std::to_string(level));
}

}  // namespace rudivir::python

/*
 * Copies a SQL error's message, origin, SQLSTATE and back-end name into a view for redaction;
 * without a SQLSTATE, that field keeps its default.
 */
#include "sql/log_safe_error.h"

#include "redact/log_safety.h"

namespace rudivir::sql {

std::string log_safe_error(const SqlError& error) {
  redact::DriverErrorView view;
  view.message = error.message();
  view.database_reported = error.server_reported();
  if (error.sqlstate()) view.sqlstate = *error.sqlstate();
  view.backend = error.backend_name();
  return redact::log_safe_driver_error(view);
}

}  // namespace rudivir::sql

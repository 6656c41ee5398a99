// The text of a SQL error that may be logged or shown: the driver's message passed
// through the redaction rules for driver errors (credentials, paths and values masked).
#pragma once

#include <string>

#include "sql/error.h"

namespace rudivir::sql {

std::string log_safe_error(const SqlError& error);

}  // namespace rudivir::sql

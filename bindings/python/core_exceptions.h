// The module's own exception types for workflow runs, created once per process:
// SoftTimeLimitExceeded (Exception), GateUndetermined and TerminalRecordNotWritten
// (both RuntimeError). Raisers set the attributes each docstring names.
#pragma once

#include "toolkit/errors.h"

namespace rudivir::python {

ExceptionType& soft_time_limit_exceeded();
ExceptionType& gate_undetermined();
ExceptionType& terminal_record_not_written();

}  // namespace rudivir::python

// The Python runtime classes: RuntimeConfig and ExecuteOpts (the option records a
// Runtime and one run are given), Runtime itself, and the conversions of a run's
// result and error into the result dict and the typed exceptions, shared by every
// surface that runs a workflow.
#pragma once

#include <pybind11/pybind11.h>

#include <expected>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "runtime/runtime.h"
#include "runtime/runtime_config.h"
#include "toolkit/borrow.h"

namespace rudivir::python {

struct RuntimeConfigObject {
  runtime::RuntimeConfig config;
  // Deprecated settings without effect, kept and read back.
  std::string connection_validation = "strict";
  bool enable_monitoring = false;
  bool enable_resource_limits = false;
  bool enable_security = false;
  bool enable_audit = false;
  BorrowFlag borrow;
};

struct ExecuteOptsObject {
  runtime::ExecuteOpts opts;
  BorrowFlag borrow;
};

// Seconds as a Duration (rounded to the nearest nanosecond, ties to even), or the
// message "<name> must be a finite, non-negative duration value representable as a
// Duration (got <value>)".
std::expected<core::Duration, std::string> seconds_to_duration(std::string_view name, double seconds);

// The accepted spellings of the deprecated connection-validation mode, canonicalised to
// "strict", "warn" or "off"; otherwise the message listing the accepted names.
std::expected<std::string_view, std::string> canonical_connection_validation(std::string_view text);

pybind11::handle runtime_config_type();
pybind11::handle execute_opts_type();

// The result dict: "results", "run_id", "metadata", then "skipped" / "inert_gates"
// when they apply.
pybind11::dict run_result_to_py(const runtime::ExecutionResult& result);
// The result dict of a run by name: "results", "run_id", "metadata" ("duration_ms" in whole
// milliseconds, "nodes_executed", "levels_executed"), then the gate report's keys. Node ids
// go through the same cache as execute()'s results. With `large`, also tells whether
// large_result(result) holds, found on the way.
pybind11::dict named_run_result_to_py(const runtime::ExecutionResult& result, bool* large = nullptr);
// Whether freeing the engine's copy of the result is worth releasing the interpreter lock
// for: many nodes, or an output holding a large list or dict.
bool large_result(const runtime::ExecutionResult& result);
void add_gate_report_keys(pybind11::dict& out, const runtime::ExecutionResult& result);
// The exception instance a failed run raises.
pybind11::object run_error_to_py(const runtime::RuntimeError& error);
// Sets `exception` as the Python error and throws error_already_set.
[[noreturn]] void raise_exception_object(pybind11::handle exception);

}  // namespace rudivir::python

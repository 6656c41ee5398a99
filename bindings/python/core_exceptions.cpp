/*
 * Defines the exception types that workflow runs raise into Python and adds them to the module. A
 * descriptor joins a name, a docstring and a function that yields the base class. The accessors
 * and the registration loop refer to the same descriptors, so the class that raising code uses is
 * the one that Python code imports and catches.
 */
#include "core_exceptions.h"

#include "registration.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

constexpr const char* kSoftTimeLimitDoc =
    "Raised when a workflow's soft time-limit watchdog has fired.\n"
    "\n"
    "Reaches callers of ``Runtime.execute_with_opts(workflow, inputs, opts)`` and of\n"
    "``ExecutionContext.check_cancellation()`` inside a callback body. It is distinct\n"
    "from ``RuntimeError`` (an external cancel) and from the hard ``opts.time_limit``,\n"
    "which raises ``RuntimeError`` with \"workflow execution timed out\". Catching it is\n"
    "the caller's hook for a graceful wind-down (flush state, write a checkpoint,\n"
    "close handles, then return).";

// The docstring promises attributes that nothing here creates. Code that raises the type has to
// set all of them, including those that are None for the kind at hand, or a handler reading them
// gets AttributeError.
constexpr const char* kGateUndeterminedDoc =
    "Raised when a workflow gate's predicate COULD NOT BE EVALUATED.\n"
    "\n"
    "This is the third gate verdict and never a synonym for a closed gate: a closed\n"
    "gate skips its node (listed under the result's \"skipped\"), an open gate whose\n"
    "node returns nothing yields an empty dict under \"results\", and an undetermined\n"
    "gate raises this exception. It signals a configuration defect (a predicate\n"
    "naming an input the node never receives, or a malformed predicate).\n"
    "\n"
    "Attributes:\n"
    "    kind: the stable token \"input_absent\" or \"malformed_predicate\".\n"
    "    node_id: the node whose gate gave no answer.\n"
    "    input_key: the input the predicate named (kind \"input_absent\"), else None.\n"
    "    detail: what is wrong with the predicate (kind \"malformed_predicate\"), else None.\n"
    "\n"
    "Deriving from RuntimeError keeps existing ``except RuntimeError:`` handlers working.";

constexpr const char* kTerminalRecordDoc =
    "Raised when a run's terminal execution record could NOT be written.\n"
    "\n"
    "A durability fault, not a workflow failure: the workflow already ran, its side\n"
    "effects happened and the store's row still says running, so callers must not\n"
    "blindly retry.\n"
    "\n"
    "Attributes:\n"
    "    run_id: the run whose row lacks its terminal record.\n"
    "    run_result: the dict ``execute()`` would have returned (keys \"results\",\n"
    "        \"run_id\", \"metadata\", and \"skipped\" or \"inert_gates\" when non-empty)\n"
    "        when the workflow completed, else None.\n"
    "    run_error: the run's own typed exception when it failed or was cancelled,\n"
    "        else None; also set as ``__cause__``.\n"
    "    killed_at: the timestamp of the lost kill marker when the failed record\n"
    "        carried one, else None.\n"
    "    store_error: the execution store's own error text, redacted.\n"
    "\n"
    "Deriving from RuntimeError keeps existing handlers working.";

// The base is given as a function, so PyExc_Exception need not be read while this static object is
// being initialized. With Exception as its base, this type passes through an `except RuntimeError`
// handler, unlike the two below.
ExceptionType soft_time_limit{"SoftTimeLimitExceeded", kSoftTimeLimitDoc, [] { return PyExc_Exception; }};
ExceptionType gate{"GateUndetermined", kGateUndeterminedDoc, [] { return PyExc_RuntimeError; }};
ExceptionType terminal_record{"TerminalRecordNotWritten", kTerminalRecordDoc, [] { return PyExc_RuntimeError; }};

}  // namespace

// The descriptors have internal linkage, so other source files reach them through these references
// and never hold a separate copy.
ExceptionType& soft_time_limit_exceeded() { return soft_time_limit; }
ExceptionType& gate_undetermined() { return gate; }
ExceptionType& terminal_record_not_written() { return terminal_record; }

// Adds the three types, in this order.
void register_core_exceptions(py::module_& module) {
  // Iterates over pointers because a braced list of values would copy the descriptors, and
  // handle() has to act on the shared ones.
  for (ExceptionType* type : {&soft_time_limit, &gate, &terminal_record}) {
    add_to_module(module, type->name(), type->handle());
  }
}

}  // namespace rudivir::python

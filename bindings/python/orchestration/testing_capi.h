// The entry through which the test hooks make the orchestration records that nothing in
// the module produces (envelopes in an outbox, conversation turns, summarised contexts,
// rejection records): a capsule set on the module as _orchestration_testing_capi.
#pragma once

#include <Python.h>

namespace rudivir::python::orch_area {

inline constexpr const char* kOrchTestingCapsule = "_rudivir._orchestration_testing_capi";

struct OrchTestingApi {
  // make(kind, fields): a new object of the kind ("envelope", "turn", "summarized_context",
  // "rejection") from the dict of its fields; null with the Python error set on failure.
  // An envelope given a "transport" is placed in that outbox and None returned.
  PyObject* (*make)(PyObject* kind, PyObject* fields);
};

}  // namespace rudivir::python::orch_area

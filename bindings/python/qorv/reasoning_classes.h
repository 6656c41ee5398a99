// QorvReasoningTrace (why a trust decision was made, validated when made, hashed and
// signed under the reasoning tag) and QorvEvidenceReference.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "qorv/reasoning_trace.h"

namespace rudivir::python {

pybind11::handle qorv_reasoning_trace_type(pybind11::module_ module);
pybind11::handle qorv_evidence_reference_type(pybind11::module_ module);

// The trace held by an argument of the trust-chain classes; TypeError naming `name`.
qorv::ReasoningTrace qorv_reasoning_trace_argument(pybind11::handle object, std::string_view name);

}  // namespace rudivir::python

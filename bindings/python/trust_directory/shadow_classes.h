// The Python shadow-evaluation classes (ShadowConfig, ShadowReport, ShadowEnforcer),
// the mirror manager, and the argument conversions they share with TrustProject.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

#include "trust_directory/enforcer.h"
#include "trust_directory/shadow.h"

namespace rudivir::python {

pybind11::handle shadow_config_type(pybind11::module_ module);
pybind11::handle shadow_report_type(pybind11::module_ module);
pybind11::handle shadow_enforcer_type(pybind11::module_ module);
pybind11::handle shadow_record_type(pybind11::module_ module);

// A new list of ShadowRecord objects in the given order (after registration).
pybind11::list shadow_records_to_list(const std::vector<trust_directory::ShadowRecord>& records);
pybind11::handle mirror_manager_type(pybind11::module_ module);

// A new ShadowReport object (after registration).
pybind11::object make_shadow_report(const trust_directory::ShadowReport& report);

// The check context of the evaluation methods, converted in the order
// resource_path, channel, estimated_cost (TypeError naming the first that fails).
trust_directory::EnforcementContext enforcement_context(pybind11::handle resource_path, pybind11::handle channel,
                                                        pybind11::handle estimated_cost);

// The verdict's JSON string without its quotes.
std::string verdict_text(trust_directory::Verdict verdict);

// For the evaluation methods' fast calls: (action, resource_path, channel, estimated_cost)
// by position, with exact strs or None and an exact float or None; false (no error set)
// for any other call, which the bound method then reads. `action` views the caller's str.
bool fast_check_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::string_view& action,
                          trust_directory::EnforcementContext& context) noexcept;
// This thread's context for the fast calls: fast_check_arguments sets every member it
// reads, and its strings keep their storage from call to call.
trust_directory::EnforcementContext& reused_fast_context() noexcept;

// A new reference to the verdict's str (made once per verdict), or null with the error set.
PyObject* verdict_str(trust_directory::Verdict verdict);

}  // namespace rudivir::python

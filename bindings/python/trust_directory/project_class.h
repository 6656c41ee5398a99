// The Python TrustProject class and the verification report classes: one shared,
// mutex-guarded project handle per object.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python {

pybind11::handle trust_project_type(pybind11::module_ module);
pybind11::handle verification_report_type(pybind11::module_ module);
pybind11::handle verification_issue_type(pybind11::module_ module);
pybind11::handle repair_report_type(pybind11::module_ module);
pybind11::handle verification_bundle_type(pybind11::module_ module);
// The module functions of the project: migrate_project; generate_audit_report.
void add_project_functions(pybind11::module_ module);
void add_audit_report_function(pybind11::module_ module);

}  // namespace rudivir::python

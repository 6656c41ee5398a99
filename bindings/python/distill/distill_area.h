// What the distillation area shares with the evaluation areas: the conversion of the
// distillation engine's errors into Python exceptions ("<label>: <engine message>") and
// the seven-key ranking dict of a report, its undefined means as float NaN.
#pragma once

#include <string_view>

#include "toolkit/binding.h"

namespace rudivir::distill {
class DistillError;
namespace diagnostics {
struct RAGReport;
}  // namespace diagnostics
}  // namespace rudivir::distill

namespace rudivir::python::distill_area {

// RuntimeError, ValueError or PermissionError by the error's kind.
PythonError distill_error_to_pyerr(std::string_view label, const distill::DistillError& error);

// {"recall_at_k_mean", "precision_at_k_mean", "mrr", "ndcg_at_k_mean", "utilization_mean",
// "k", "query_count"}: five floats, two ints.
py::dict ranking_report_to_dict(const distill::diagnostics::RAGReport& report);

}  // namespace rudivir::python::distill_area

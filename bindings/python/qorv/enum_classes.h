// The Python classes of the trust protocol's small closed vocabularies:
// QorvActionType, QorvConfidentialityLevel, QorvActionOutcome, QorvEuAiActArticle,
// QorvOwaspAgenticItem, QorvSubjectType and QorvReasoningVerificationLevel, plus
// the module function qorv_suggest_eu_ai_act_articles. Members come only from
// static methods named after them; instances are immutable, print themselves,
// compare by member with instances of the same class and are unhashable.
#pragma once

#include <pybind11/pybind11.h>

#include "qorv/eu_ai_act.h"
#include "qorv/record_enums.h"
#include "qorv/tracked_action.h"

namespace rudivir::python {

// Type objects, created on first use (the registration step adds them).
pybind11::handle qorv_action_type_type(pybind11::module_ module);
pybind11::handle qorv_confidentiality_level_type(pybind11::module_ module);
pybind11::handle qorv_action_outcome_type(pybind11::module_ module);
pybind11::handle qorv_eu_ai_act_article_type(pybind11::module_ module);
pybind11::handle qorv_owasp_agentic_item_type(pybind11::module_ module);
pybind11::handle qorv_subject_type_type(pybind11::module_ module);
pybind11::handle qorv_reasoning_verification_level_type(pybind11::module_ module);

// Adds qorv_suggest_eu_ai_act_articles to the module.
void add_qorv_suggest_eu_ai_act_articles(pybind11::module_ module);

// Members held by arguments of other trust classes. An object of another class
// raises TypeError "'<type>' object is not an instance of '<class>'".
qorv::TrackedActionType qorv_action_type_of(pybind11::handle object);
qorv::ActionOutcome qorv_action_outcome_of(pybind11::handle object);
qorv::ConfidentialityLevel qorv_confidentiality_level_of(pybind11::handle object);

// New instances (after registration).
pybind11::object make_qorv_eu_ai_act_article(qorv::EuAiActArticle article);

}  // namespace rudivir::python

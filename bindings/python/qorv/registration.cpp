// The trust-records binding area: its classes, functions and exception types, added
// to the module in their fixed order. Classes of this area that are not built yet
// take their places in the same sequence when they arrive.
#include "enum_classes.h"
#include "exceptions.h"
#include "key_pair.h"
#include "registration.h"
#include "toolkit/binding.h"

namespace rudivir::python {

void register_trust_records(py::module_& module) {
  add_to_module(module, "QorvConfidentialityLevel", qorv_confidentiality_level_type(module));
  add_to_module(module, "QorvActionType", qorv_action_type_type(module));
  add_to_module(module, "QorvActionOutcome", qorv_action_outcome_type(module));
  add_to_module(module, "QorvEuAiActArticle", qorv_eu_ai_act_article_type(module));
  add_to_module(module, "QorvOwaspAgenticItem", qorv_owasp_agentic_item_type(module));
  add_qorv_suggest_eu_ai_act_articles(module);
  add_to_module(module, "QorvSubjectType", qorv_subject_type_type(module));
  add_to_module(module, "QorvReasoningVerificationLevel", qorv_reasoning_verification_level_type(module));
  // Also the key pair that the metering area's attest_rollup signs with.
  add_to_module(module, "QorvKeyPair", qorv_key_pair_type(module));
  for (ExceptionType* type : {&qorv_error(), &qorv_validation_error(), &qorv_authority_error(),
                              &qorv_envelope_error(), &qorv_constraint_error(), &qorv_delegation_error()}) {
    add_to_module(module, type->name(), type->handle());
  }
}

}  // namespace rudivir::python

// The registration step of the agent-to-agent area: exception types, record classes,
// the client and the validation functions, in the order of the module's __all__.
#include "a2a/service_object.h"
#include "a2a/shared.h"
#include "registration.h"
#include "toolkit/binding.h"

namespace rudivir::python {

void register_a2a(py::module_& module) {
  using namespace a2a_area;
  add_to_module(module, "A2AAuthorizationPolicy", authorization_policy_type(module));
  add_to_module(module, "A2AService", service_type(module));
  add_to_module(module, "A2AValidationError", validation_error_type());
  add_to_module(module, "A2ATransportError", transport_error_type());
  add_to_module(module, "RequiredFieldDisclosureError", disclosure_error_type());
  add_to_module(module, "A2ADisclosureMetadataError", disclosure_metadata_error_type());
  add_to_module(module, "A2ATaskState", task_state_type(module));
  add_to_module(module, "A2APart", part_type(module));
  add_to_module(module, "A2AMessage", message_type(module));
  add_to_module(module, "A2AArtifact", artifact_type(module));
  add_to_module(module, "A2ATaskStatus", task_status_type(module));
  add_to_module(module, "A2ATask", task_type(module));
  add_to_module(module, "A2AClient", client_type(module));
  add_record_functions(module);
}

}  // namespace rudivir::python

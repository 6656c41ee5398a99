// The MCP records step: the JSON-RPC and canonical MCP record classes, the permission
// manager, the elicitation system and the elicitation exception types.
#include "mcp/canonical.h"
#include "mcp/elicitation.h"
#include "mcp/jsonrpc.h"
#include "registration.h"
#include "toolkit/binding.h"

namespace rudivir::python {

void register_mcp_records(py::module_& module) {
  DocOptions options;
  add_jsonrpc_record_classes(module);
  add_canonical_record_classes(module);
  add_permission_and_elicitation(module);
}

}  // namespace rudivir::python

// Module functions that belong to no class: the process-wide governance-required
// posture.
#include <utility>

#include "core/governance_posture.h"
#include "registration.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

// These cells outlive any one module object: the exec step can run again in the same process, and
// a repeated registration is handed the same three cells, not fresh ones.
PyObject* is_required_function = nullptr;
PyObject* set_required_function = nullptr;
PyObject* clear_override_function = nullptr;

}  // namespace

void register_governance_required_functions(py::module_& module) {
  DocOptions options;
  // The signature_doc result is a temporary, so its c_str() pointer is valid only until this
  // statement ends; the same holds for the two registrations below.
  add_cached_function(
      is_required_function, module, "is_governance_required", [] { return core::is_governance_required(); },
      signature_doc(
          "is_governance_required", "",
          "Read whether the opt-in `governance_required` posture is currently ACTIVE\n"
          "for this process.\n\n"
          "The process-global override decides when it is set (see\n"
          "`rudivir.set_governance_required()`); otherwise the environment variable\n"
          "`RUDIVIR_GOVERNANCE_REQUIRED` decides; otherwise the posture is off.")
          .c_str());
  add_cached_function(
      set_required_function, module, "set_governance_required",
      [](py::handle value) {
        // Taking a raw handle and converting it here ties a failed conversion to the argument
        // name. The conversion comes before the setter, so a value that throws leaves the override
        // as it was.
        bool required = argument("value", [&] { return extract_bool(value); });
        // False is an override in its own right, not the absence of one: with the environment
        // variable turning the posture on, setting False reads as off, and only clearing lets the
        // variable decide again.
        core::set_governance_required(required);
      },
      py::arg("value"),
      signature_doc(
          "set_governance_required", "value",
          "Set the process-global `governance_required` posture override, superseding\n"
          "`RUDIVIR_GOVERNANCE_REQUIRED`.\n\n"
          "`True` forces the posture on and `False` forces it off, whatever the\n"
          "environment variable says. Restore the environment's decision with\n"
          "`rudivir.clear_governance_required_override()`, not with `False`.")
          .c_str());
  add_cached_function(
      clear_override_function, module, "clear_governance_required_override", [] { core::clear_governance_required_override(); },
      signature_doc(
          "clear_governance_required_override", "",
          "Clear the process-global override, restoring `RUDIVIR_GOVERNANCE_REQUIRED`\n"
          "as the deciding input.\n\n"
          "After clearing, `rudivir.is_governance_required()` reads the environment\n"
          "variable again (off when it is unset).")
          .c_str());
}

}  // namespace rudivir::python

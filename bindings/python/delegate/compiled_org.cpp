#include "compiled_org.h"

#include <memory>
#include <string>

#include "core/debug_text.h"
#include "errors.h"
#include "record_classes.h"
#include "toolkit/binding.h"
#include "zelk/zelk_error.h"

namespace rudivir::python::delegate_area {
namespace {

struct CompiledOrgObject {
  zelk::CompiledOrg value;
  BorrowFlag borrow;
};

ClassType compiled_org_class{"DelegateCompiledOrg"};
PyObject* compile_fn = nullptr;

}  // namespace

py::handle delegate_compiled_org_type(py::module_ module) {
  return compiled_org_class.get_or_create([&] {
    DocOptions options;
    py::class_<CompiledOrgObject> cls(
        module, "DelegateCompiledOrg",
        "A compiled organisation: the address-assigned, grammar-validated organisation tree against which the "
        "five-step access check resolves roles. An opaque handle, made only by `delegate_compile_org`.",
        py::is_final());
    cls.def(
        "org_id",
        [](CompiledOrgObject& self) {
          SharedBorrow borrow(self.borrow);
          return self.value.org_id;
        },
        signature_doc("org_id", "$self", "The organisation id the org was compiled for.").c_str());
    cls.def(
        "__repr__",
        [](CompiledOrgObject& self) {
          SharedBorrow borrow(self.borrow);
          return "DelegateCompiledOrg(org_id=" + core::debug_str(self.value.org_id) + ")";
        },
        signature_doc("__repr__", "$self, /").c_str());
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    forbid_weak_references(cls);
    return py::object(cls);
  });
}

void add_compile_org(py::module_ module) {
  DocOptions options;
  add_cached_function(
      compile_fn, module, "delegate_compile_org",
      [](py::handle definition) {
        auto& held = org_definition_class.unwrap(definition, "definition");
        SharedBorrow borrow(held.borrow);
        auto compiled = zelk::compile_org(held.value);
        if (!compiled) delegate_error.raise("org compilation failed: " + compiled.error().message());
        (void)compiled_org_class.get();
        auto object = std::make_unique<CompiledOrgObject>();
        object->value = std::move(*compiled);
        return py::cast(std::move(object));
      },
      py::arg("definition"),
      signature_doc("delegate_compile_org", "definition",
                    "Compile a `DelegateOrgDefinition` into a `DelegateCompiledOrg`.\n\n"
                    "Raises `DelegateError` when the definition does not compile.")
          .c_str());
}

}  // namespace rudivir::python::delegate_area

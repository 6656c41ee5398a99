/*
 * Wraps an audit chain identity, a specification version plus a deployment tier, as a Python class
 * and converts between the two forms for other bindings. Python code builds one through the
 * constructor, while C++ code wraps an existing identity with make_chain_id and reads one back
 * with chain_id_of. Both directions pass identities by value, so the Python object and the engine
 * never share one. Reads of a held identity take a shared borrow first.
 */
#include "chain_id.h"

#include <memory>
#include <string>

#include "core/debug_text.h"
#include "toolkit/binding.h"

namespace rudivir::python::delegate_area {
namespace {

struct ChainIdObject {
  delegate::ChainId value;
  BorrowFlag borrow;
};

ClassType chain_id_class{"DelegateChainId"};

// Takes the identity by reference and no borrow of its own, so the caller must hold one while the
// text is built.
std::string chain_id_repr(const delegate::ChainId& id) {
  return "DelegateChainId(spec_version=" + core::debug_str(id.spec_version) +
         ", tier=" + core::debug_str(id.tier_text()) + ")";
}

}  // namespace

py::handle delegate_chain_id_type(py::module_ module) {
  return chain_id_class.get_or_create([&] {
    DocOptions options;
    py::class_<ChainIdObject> cls(
        module, "DelegateChainId",
        signature_doc("DelegateChainId", "spec_version, tier=\"on_prem\"",
                      "The identity of one append-only audit chain: `(spec_version, tier)`.")
            .c_str(),
        py::is_final());
    cls.def(py::init([](py::handle spec_version, py::handle tier) {
              // The version is extracted as an owned string because it is moved into the identity.
              // The tier is only a view into the Python string, which the call's argument keeps
              // alive until with_tier has returned.
              std::string version = argument("spec_version", [&] { return extract_string(spec_version); });
              std::string_view tier_text = argument("tier", [&] { return extract_str(tier); });
              auto object = std::make_unique<ChainIdObject>();
              object->value = delegate::ChainId::with_tier(std::move(version), tier_text);
              return object;
            }),
            py::arg("spec_version"), py::arg("tier") = "on_prem",
            signature_doc("__init__", "self, spec_version, tier=\"on_prem\"").c_str());
    cls.def(
        "spec_version",
        [](ChainIdObject& self) {
          SharedBorrow borrow(self.borrow);
          return self.value.spec_version;
        },
        signature_doc("spec_version", "$self", "The specification version text, as given.").c_str());
    cls.def(
        "major",
        [](ChainIdObject& self) {
          SharedBorrow borrow(self.borrow);
          // Builds an owned string while the borrow is held, so the result does not point into the
          // identity. For a version of "2.1" it is "2".
          return std::string(self.value.major());
        },
        signature_doc("major", "$self", "The major component: the text before the first \".\".").c_str());
    cls.def(
        "requires_reroot",
        [](ChainIdObject& self, py::handle target) {
          SharedBorrow borrow(self.borrow);
          // Compares major components only: from "1.4", a target of "1.9" gives false and "2.0"
          // gives true. Conversion errors name the Python parameter, target_spec_version, not the
          // shorter C++ one.
          std::string_view text = argument("target_spec_version", [&] { return extract_str(target); });
          return self.value.requires_reroot(text);
        },
        py::arg("target_spec_version"),
        signature_doc("requires_reroot", "$self, target_spec_version",
                      "Whether moving to `target_spec_version` needs a new chain (its major\n"
                      "component differs).")
            .c_str());
    cls.def(
        "__repr__",
        [](ChainIdObject& self) {
          SharedBorrow borrow(self.borrow);
          return chain_id_repr(self.value);
        },
        signature_doc("__repr__", "$self, /").c_str());
    set_class_module(cls, "builtins");
    forbid_weak_references(cls);
    return py::object(cls);
  });
}

delegate::ChainId chain_id_of(py::handle object, const char* parameter) {
  return argument(parameter, [&] {
    // An exact type comparison is enough because the class is final and so has no subclasses. It
    // must come before the cast, so that a wrong object gets the error naming DelegateChainId
    // instead of pybind11's cast error.
    if (object.is_none() || Py_TYPE(object.ptr()) != reinterpret_cast<PyTypeObject*>(chain_id_class.get().ptr()))
      throw_not_instance(object, "DelegateChainId");
    auto& held = object.cast<ChainIdObject&>();
    SharedBorrow borrow(held.borrow);
    // Returns a copy made while the borrow is held, so the caller may keep it after the Python
    // object is gone.
    return held.value;
  });
}

py::object make_chain_id(delegate::ChainId id) {
  (void)chain_id_class.get();
  // The object starts with a default identity that is replaced before the cast, so Python never
  // sees the unfilled state.
  auto object = std::make_unique<ChainIdObject>();
  object->value = std::move(id);
  return py::cast(std::move(object));
}

}  // namespace rudivir::python::delegate_area

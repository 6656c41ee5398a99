// AllocationRequest: a child's share of a parent envelope, for the split functions.
#include "plan_runtime/allocation_request.h"

#include <memory>
#include <string>
#include <utility>

#include "core/float_format.h"
#include "toolkit/binding.h"
#include "toolkit/fast_method.h"

namespace rudivir::python {
namespace {

// Immutable after construction, so reads need no borrow.
struct AllocationRequestObject {
  // Python gets getters and no setters for this value, so it stays fixed after the constructor.
  // allocation_request_in_place depends on that when it hands out a pointer with no lock or
  // borrow.
  morvel::AllocationRequest value;
};

// Shared by every function below. allocation_request_type fills it through get_or_create, while
// the others only call get(), so registration has to come first.
ClassType allocation_request_class{"AllocationRequest"};

py::object make_type(py::module_ module) {
  DocOptions options;
  py::class_<AllocationRequestObject> cls(
      module, "AllocationRequest",
      signature_doc("AllocationRequest", "child_id, financial_ratio, temporal_ratio",
                    "A request to allocate a portion of a parent's envelope to a child.\n\n"
                    "The ratios are fractions of the parent's per-session cost limit and\n"
                    "session-hours limit; `split_envelope` checks them.")
          .c_str(),
      py::is_final());
  cls.def(py::init([](py::handle child_id, py::handle financial_ratio, py::handle temporal_ratio) {
            auto self = std::make_unique<AllocationRequestObject>();
            // Arguments are converted in signature order, so with several bad ones the first is
            // reported. No range check on the ratios is added here; that is left to the split.
            self->value.child_id = argument("child_id", [&] { return extract_string(child_id); });
            self->value.financial_ratio = argument("financial_ratio", [&] { return extract_f64(financial_ratio); });
            self->value.temporal_ratio = argument("temporal_ratio", [&] { return extract_f64(temporal_ratio); });
            return self;
          }),
          py::arg("child_id"), py::arg("financial_ratio"), py::arg("temporal_ratio"),
          signature_doc("__init__", "self, child_id, financial_ratio, temporal_ratio").c_str());
  cls.def_property_readonly(
      "child_id", [](AllocationRequestObject& self) { return to_py_str(self.value.child_id); },
      "The child's identifier (free text).");
  cls.def_property_readonly(
      "financial_ratio", [](AllocationRequestObject& self) { return self.value.financial_ratio; },
      "Share of the parent's financial budget.");
  cls.def_property_readonly(
      "temporal_ratio", [](AllocationRequestObject& self) { return self.value.temporal_ratio; },
      "Share of the parent's temporal budget.");
  cls.def(
      "__repr__",
      [](AllocationRequestObject& self) {
        // The id goes in without quotes or escapes, so an id that itself contains ", fin=" makes
        // the text ambiguous. Use it for display, not for parsing.
        std::string out = "AllocationRequest(child=" + self.value.child_id + ", fin=";
        core::append_display_float(out, self.value.financial_ratio);
        out += ", temp=";
        core::append_display_float(out, self.value.temporal_ratio);
        out += ')';
        return to_py_str(out);
      },
      signature_doc("__repr__", "self").c_str());
  set_class_module(cls, "builtins");
  return py::object(cls);
}

}  // namespace

py::handle allocation_request_type(py::module_ module) {
  return allocation_request_class.get_or_create([&] { return make_type(module); });
}

py::handle allocation_request_type_object() { return allocation_request_class.get(); }

morvel::AllocationRequest allocation_request_value(py::handle object) {
  // The exact-type test is tried first and skips the general cast. Both returns copy the request,
  // so the result does not depend on the Python object staying alive.
  if (auto* exact = exact_cpp_value<AllocationRequestObject>(object.ptr(), allocation_request_class.get()))
    return exact->value;
  // Tested before the cast because a failed pybind11 reference cast throws cast_error, which
  // Python sees as a RuntimeError and not the promised TypeError.
  if (!py::isinstance(object, allocation_request_class.get())) throw_not_instance(object, "AllocationRequest");
  return object.cast<AllocationRequestObject&>().value;
}

// The pointer leads into the Python object itself, so the caller must hold a reference to that
// object for as long as it uses the result.
const morvel::AllocationRequest* allocation_request_in_place(PyObject* object) noexcept {
  return &cpp_self<AllocationRequestObject>(object)->value;
}

}  // namespace rudivir::python

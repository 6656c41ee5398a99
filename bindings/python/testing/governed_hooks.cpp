// Test hooks of the governed runtime's error conversions: each builds the engine's own
// refusal and raises the converted exception, as the constructors will.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "governed/error_conversions.h"

namespace rudivir::python {

namespace py = pybind11;

namespace {

// An interceptor that is merely present on a runner.
class PresentInterceptor final : public morvel::OutboundEffectInterceptor {
 public:
  std::expected<morvel::OutboundVerdict, morvel::MorvelError> check(const morvel::OutboundEffect&) const override {
    return morvel::OutboundVerdict{};
  }
  std::string_view name() const noexcept override { return "present"; }
};

[[noreturn]] void raise(const py::object& exception) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

// "interceptor", "split_ledger" or "spec_version" (with the two versions).
void raise_governed_runtime_refusal(const std::string& kind, const std::string& proof, const std::string& declared) {
  if (kind == "interceptor") {
    auto refused = governed_runtime::refuse_second_interceptor(std::make_shared<PresentInterceptor>());
    raise(governed_runtime_error_to_pyerr(std::move(refused.error())));
  }
  if (kind == "split_ledger") {
    delegate::AuditChainEngine spine(delegate::ChainId{"spine"});
    auto refused = governed_runtime::refuse_split_ledger(std::make_shared<qorv::InMemoryLedger>(), spine);
    raise(governed_runtime_error_to_pyerr(std::move(refused.error())));
  }
  raise(governed_runtime_error_to_pyerr(governed_runtime::spec_version_refusal(proof, declared)));
}

void raise_delegate_composition_refusal(const std::string& proof, const std::string& declared) {
  delegate::GenesisError e;
  e.kind = delegate::GenesisError::Kind::SpecVersionMismatch;
  e.declared = proof;
  e.supplied = declared;
  raise(delegate_composition_error_to_pyerr(std::move(e)));
}

void raise_onnx_export_io(const std::string& system_text) {
  raise(onnx_export_error_to_pyerr(ml::MlError::io(system_text)));
}

}  // namespace

void add_governed_hooks(py::module_& m) {
  m.def("raise_governed_runtime_refusal", &raise_governed_runtime_refusal, py::arg("kind"), py::arg("proof") = "",
        py::arg("declared") = "");
  m.def("raise_delegate_composition_refusal", &raise_delegate_composition_refusal, py::arg("proof"),
        py::arg("declared"));
  m.def("raise_onnx_export_io", &raise_onnx_export_io, py::arg("system_text"));
  m.def("governed_runtime_error_type", [] { return governed_runtime_error().handle(); });
}

}  // namespace rudivir::python

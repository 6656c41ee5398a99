// The built-in A2A conformance vector catalogue: its text, its digest and the
// validator of catalogue texts, with A2AConformanceError for a refusal.
#include <string>

#include "a2a/conformance.h"
#include "a2a/shared.h"
#include "registration.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace a2a_area {
namespace {

ExceptionType conformance_error{"A2AConformanceError",
                                "Raised when an A2A conformance vector catalogue is refused.\n"
                                "\n"
                                "`kind` is the stable reason code: SCHEMA, VERSION, EMPTY, DUPLICATE_CASE,\n"
                                "UNKNOWN_REQUIREMENT, REGISTRY_UNAVAILABLE or METADATA.",
                                [] { return PyExc_ValueError; }};

// The module functions, made once per process so that a second import sees the same objects.
PyObject* a2a_conformance_vectors_json_cell = nullptr;
PyObject* a2a_conformance_vectors_sha256_cell = nullptr;
PyObject* a2a_conformance_validate_vectors_json_cell = nullptr;

// The instance is built first and then given its `kind`, so a Python caller can branch on the
// stable code and leave the message text for people. It needs the interpreter lock and leaves by a
// C++ exception, so no caller has to handle a return.
[[noreturn]] void raise_refusal(const a2a::VectorCatalogueError& error) {
  py::object exception = conformance_error.handle()(to_py_str(error.message()));
  exception.attr("kind") = to_py_str(a2a::vector_error_code(error.kind));
  raise_instance(std::move(exception));
}

// Returns quietly for an accepted text. A refused one leaves as A2AConformanceError, so code after
// a call may rely on the text having passed.
void check(std::string_view text) {
  if (auto valid = a2a::validate_conformance_vectors(text); !valid) raise_refusal(valid.error());
}

}  // namespace

py::handle conformance_error_type() { return conformance_error.handle(); }

}  // namespace a2a_area

void register_a2a_conformance(py::module_& module) {
  using namespace a2a_area;
  DocOptions options;
  add_to_module(module, "A2AConformanceError", conformance_error_type());
  add_cached_function(a2a_conformance_vectors_json_cell,
      module, "a2a_conformance_vectors_json",
      [] {
        // The built-in text goes through the same validator as a caller's text, on each call, so
        // Python receives either a catalogue that passed or the exception.
        check(a2a::CONFORMANCE_VECTORS_JSON);
        return to_py_str(a2a::CONFORMANCE_VECTORS_JSON);
      },
      signature_doc("a2a_conformance_vectors_json", "").c_str());
  add_cached_function(a2a_conformance_vectors_sha256_cell,
      module, "a2a_conformance_vectors_sha256",
      [] {
        auto digest = a2a::conformance_vectors_sha256();
        // The digest can be refused too. It takes the same route as a refused text, so `kind` is
        // set here as well and the dereference below is reached only with a value.
        if (!digest) raise_refusal(digest.error());
        return to_py_str(*digest);
      },
      signature_doc("a2a_conformance_vectors_sha256", "").c_str());
  add_cached_function(a2a_conformance_validate_vectors_json_cell,
      module, "a2a_conformance_validate_vectors_json",
      [](py::handle json) {
        // Held in a local string because check takes only a view, which must stay valid until it
        // returns.
        const std::string text = argument("json", [&] { return extract_string(json); });
        check(text);
      },
      py::arg("json"), signature_doc("a2a_conformance_validate_vectors_json", "json").c_str());
}

}  // namespace rudivir::python

/*
 * Binds the reasoning trace and the evidence reference as Python value classes. Constructor
 * arguments are converted one by one; a trace then passes through the engine's
 * make_reasoning_trace, so only an accepted one reaches Python, while evidence is stored directly.
 * Neither class has setters, so hashing and signing always work on the fields fixed at
 * construction. Engine failures surface as ValueError with the engine's text. Other bindings get a
 * trace out of a Python argument through the function at the end.
 */
#include "reasoning_classes.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "class_shape.h"
#include "key_pair.h"
#include "qorv/reasoning.h"
#include "signature.h"
#include "toolkit/sequence.h"

namespace rudivir::python {
namespace {

using namespace qorv_area;

// Filled in the constructor from a successful make_reasoning_trace and not changed by any method
// below.
struct TraceObject {
  qorv::ReasoningTrace value;
};
struct EvidenceObject {
  qorv::EvidenceReference value;
};

// Each cell stands for one Python type; trace_class is also what qorv_reasoning_trace_argument
// checks an argument against.
ClassType trace_class{"QorvReasoningTrace"};
ClassType evidence_class{"QorvEvidenceReference"};

// A missing name means Restricted, not Public, so leaving the argument out does not open up a
// trace. A given name must equal the engine's text for a level exactly, including case; anything
// else raises ValueError with the name quoted.
qorv::ConfidentialityLevel confidentiality_of(const std::optional<std::string>& name) {
  if (!name) return qorv::ConfidentialityLevel::Restricted;
  for (auto level : {qorv::ConfidentialityLevel::Public, qorv::ConfidentialityLevel::Restricted,
                     qorv::ConfidentialityLevel::Confidential, qorv::ConfidentialityLevel::Secret,
                     qorv::ConfidentialityLevel::TopSecret}) {
    if (qorv::confidentiality_level_text(level) == *name) return level;
  }
  throw_python(PyExc_ValueError, "unknown confidentiality: '" + *name + "'");
}

// Python None becomes an empty optional; any other value must convert to a string. The name is
// passed on so that an error can point to the argument.
std::optional<std::string> optional_str(const char* name, py::handle value) {
  return argument(name, [&] { return extract_optional(value, [](py::handle v) { return extract_string(v); }); });
}

// Hashing fails only past the digest limits; its message as ValueError.
qorv::Hash32 content_hash(const qorv::ReasoningTrace& trace) {
  auto hash = qorv::reasoning_content_hash(trace);
  if (!hash) throw_python(PyExc_ValueError, hash.error().to_string());
  return *hash;
}

// Shared by the class doc and the __init__ doc. The defaults written here are text only and must
// be kept in step with the py::arg defaults in the constructor binding.
constexpr const char* kTraceSignature =
    "decision, rationale, confidence=0.5, confidentiality=None, alternatives=None, methodology=None";

// The 50 bytes are the 18 characters of the tag, colon included, plus the 32-byte hash. A change
// to the tag changes both this text and what callers must rebuild to verify.
constexpr const char* kSignDoc =
    "Signs the reasoning trace with the given key pair.\n"
    "\n"
    "This is a protocol signature over b\"QORV-REASONING-v1:\" followed by the 32-byte\n"
    "trace hash, not the generic domain `QorvKeyPair.sign` uses. Verify it with\n"
    "`QorvSignature.verify_protocol_message` given those 50 pre-image bytes;\n"
    "`QorvSignature.verify` returns False for it.";

}  // namespace

py::handle qorv_reasoning_trace_type(py::module_ module) {
  return trace_class.get_or_create([&] {
    DocOptions options;
    py::class_<TraceObject> cls(
        module, "QorvReasoningTrace",
        signature_doc("QorvReasoningTrace", kTraceSignature,
                      "Structured reasoning trace capturing WHY a trust decision was made.")
            .c_str(),
        py::is_final());
    cls.def(py::init([](py::handle decision, py::handle rationale, py::handle confidence, py::handle confidentiality,
                        py::handle alternatives, py::handle methodology) {
              // The order of the conversions decides which error a caller sees when several
              // arguments are wrong: decision is reported before rationale, and so on.
              qorv::ReasoningTraceArgs args;
              args.decision = argument("decision", [&] { return extract_string(decision); });
              args.rationale = argument("rationale", [&] { return extract_string(rationale); });
              args.confidence = argument("confidence", [&] { return extract_f64(confidence); });
              // Only the type is checked here. The name is matched to a level after methodology
              // has been read, so a wrong type in a later argument is reported before an unknown
              // level name.
              const auto level_name = optional_str("confidentiality", confidentiality);
              // None and an empty sequence both give an empty list, so the trace does not record
              // which of them was passed.
              args.alternatives = argument("alternatives", [&] {
                return alternatives.is_none() ? std::vector<std::string>{} : extract_str_sequence(alternatives);
              });
              args.methodology = optional_str("methodology", methodology);
              args.confidentiality = confidentiality_of(level_name);
              // The engine applies its own rules to the complete set of arguments here, after the
              // Python types are settled; a refusal means no Python object is made.
              auto trace = qorv::make_reasoning_trace(std::move(args));
              if (!trace) throw_python(PyExc_ValueError, trace.error().to_string());
              return TraceObject{std::move(*trace)};
            }),
            py::arg("decision"), py::arg("rationale"), py::arg("confidence") = 0.5,
            py::arg("confidentiality") = py::none(), py::arg("alternatives") = py::none(),
            py::arg("methodology") = py::none(), signature_doc("__init__", std::string("self, ") + kTraceSignature).c_str());
    cls.def_property_readonly("decision", [](const TraceObject& self) { return to_py_str(self.value.decision); });
    cls.def_property_readonly("rationale", [](const TraceObject& self) { return to_py_str(self.value.rationale); });
    // Confidence is kept as whole basis points, so this float is derived: 8700 gives 0.87.
    // Dividing by 10000.0 rather than 10000 avoids integer division, which would turn that into 0.
    cls.def_property_readonly(
        "confidence", [](const TraceObject& self) { return py::float_(self.value.confidence_bps / 10000.0); },
        "Returns the confidence as a float 0.0-1.0.");
    cls.def_property_readonly(
        "confidence_bps", [](const TraceObject& self) { return py::int_(self.value.confidence_bps); },
        "Returns the confidence as basis points (0-10000).");
    cls.def_property_readonly("alternatives_considered",
                              [](const TraceObject& self) { return text_list(self.value.alternatives_considered); });
    cls.def_property_readonly("methodology",
                              [](const TraceObject& self) { return optional_text(self.value.methodology); });
    // Returns the raw 32 bytes rather than hex. The hash is computed anew on each call and not
    // cached.
    cls.def(
        "content_hash",
        [](const TraceObject& self) {
          const qorv::Hash32 hash = content_hash(self.value);
          return py::bytes(reinterpret_cast<const char*>(hash.data()), hash.size());
        },
        signature_doc("content_hash", "self", "Computes the SHA-256 content hash (deterministic).").c_str());
    // The engine signs the held trace with the key pair taken from the argument, and the result is
    // wrapped as a new signature object. The trace does not keep the signature, so the caller has
    // to store the two together.
    cls.def(
        "sign",
        [](const TraceObject& self, py::handle keypair) {
          auto keys = extract_trust_chain_argument(keypair, "keypair");
          auto signature = qorv::sign_reasoning_trace(self.value, *keys);
          if (!signature) throw_python(PyExc_ValueError, signature.error().to_string());
          return make_qorv_signature(*signature);
        },
        py::arg("keypair"), signature_doc("sign", "self, keypair", kSignDoc).c_str());
    // Decided from the decision text alone, by exact comparison; the other fields are not looked
    // at.
    cls.def(
        "is_redacted", [](const TraceObject& self) { return self.value.decision == "[REDACTED]"; },
        signature_doc("is_redacted", "self", "Returns True if this trace has been redacted.").c_str());
    // Confidence is rounded to two decimals for display, so 8765 basis points print as 0.88;
    // confidence_bps gives the exact figure.
    define_repr_str(cls, [](const TraceObject& self) {
      return fmt::format("QorvReasoningTrace(decision='{}', confidence={:.2f})", self.value.decision,
                         self.value.confidence_bps / 10000.0);
    });
    return finish_area_class(cls, true);
  });
}

py::handle qorv_evidence_reference_type(py::module_ module) {
  return evidence_class.get_or_create([&] {
    DocOptions options;
    py::class_<EvidenceObject> cls(
        module, "QorvEvidenceReference",
        signature_doc("QorvEvidenceReference", "evidence_type, reference, summary=None",
                      "A reference to verifiable evidence supporting a reasoning trace.")
            .c_str(),
        py::is_final());
    // Only the argument types are checked; unlike a trace, the texts go straight into the record
    // without an engine call. A missing summary stays an empty optional.
    cls.def(py::init([](py::handle type, py::handle reference, py::handle summary) {
              qorv::EvidenceReference e;
              e.evidence_type = argument("evidence_type", [&] { return extract_string(type); });
              e.reference = argument("reference", [&] { return extract_string(reference); });
              e.summary = optional_str("summary", summary);
              return EvidenceObject{std::move(e)};
            }),
            py::arg("evidence_type"), py::arg("reference"), py::arg("summary") = py::none(),
            signature_doc("__init__", "self, evidence_type, reference, summary=None").c_str());
    cls.def_property_readonly("evidence_type",
                              [](const EvidenceObject& self) { return to_py_str(self.value.evidence_type); });
    cls.def_property_readonly("reference", [](const EvidenceObject& self) { return to_py_str(self.value.reference); });
    cls.def_property_readonly("summary", [](const EvidenceObject& self) { return optional_text(self.value.summary); });
    define_repr_str(cls, [](const EvidenceObject& self) {
      return "QorvEvidenceReference(type='" + self.value.evidence_type + "', ref='" + self.value.reference + "')";
    });
    return finish_area_class(cls, true);
  });
}

// Returns by value, so the caller may move from or change its trace without touching the one
// inside the Python object.
qorv::ReasoningTrace qorv_reasoning_trace_argument(py::handle object, std::string_view name) {
  return instance_argument<TraceObject>(object, trace_class, name).value;
}

}  // namespace rudivir::python

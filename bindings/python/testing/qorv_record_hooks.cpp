// Test hooks of the trust records: delegation wire dicts signed by the engine's own
// signer, so the Python tests and the benchmark never hold hand-written signatures.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/timestamp.h"
#include "qorv/binding_forms.h"
#include "qorv/delegation.h"
#include "qorv/keys.h"
#include "qorv/reasoning.h"
#include "toolkit/binding.h"
#include "toolkit/dumps_text.h"

namespace rudivir::python {
namespace {

template <class T>
T must(std::expected<T, qorv::QorvError> result) {
  if (!result) throw_python(PyExc_RuntimeError, result.error().to_string());
  return std::move(*result);
}

// `count` records signed under `version` ("v2-complete" or "v3-complete", the latter
// with a one-of-one multi-signature policy) by the key of seed `seed_byte` repeated,
// optionally with a bound reasoning trace, delegated to `delegate` (else "agent-<i>");
// each as its wire dict's JSON text.
py::list signed_delegation_dicts(std::size_t count, const std::string& version, std::uint8_t seed_byte,
                                 bool with_reasoning, const std::optional<std::string>& delegate) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(seed_byte);
  const qorv::KeyPair keys = must(qorv::keypair_from_seed(crypto::ByteView(seed)));
  py::list out;
  for (std::size_t i = 0; i < count; ++i) {
    qorv::DelegationRecord r;
    r.delegation_id = must(qorv::new_record_id());
    r.delegator = "agent-root";
    r.delegate = delegate ? *delegate : "agent-" + std::to_string(i);
    r.capabilities = {qorv::ActionType::LlmCall, qorv::ActionType::ToolCall};
    r.constraints.allow_network = true;
    r.constraints.max_context_tokens = 18446744073709551615ULL;
    r.constraints.allowed_tools = std::vector<std::string>{"search", "calc"};
    r.resource_limits = qorv::ResourceLimits{50, 20, 100000, 300};
    r.scope = qorv::DelegationScope{"finance", {"read", "write"}, 1000};
    r.created_at = core::Timestamp{1767225600 + static_cast<std::int64_t>(i), 250000000};
    r.delegator_public_key = keys.public_key;
    if (version == "v3-complete") {
      r.signing_payload_version = qorv::SigningPayloadVersion::V3Complete;
      r.multi_sig_policy = qorv::MultiSigPolicy{1, {keys.public_key}};
    } else if (version == "v2-complete") {
      r.signing_payload_version = qorv::SigningPayloadVersion::V2Complete;
    } else {
      throw_python(PyExc_ValueError, "version must be v2-complete or v3-complete");
    }
    if (with_reasoning) {
      qorv::ReasoningTraceArgs args;
      args.decision = "grant";
      args.rationale = "needed for the quarterly report";
      args.timestamp = r.created_at;
      r.reasoning_trace = must(qorv::make_reasoning_trace(std::move(args)));
      r.reasoning_trace_hash = must(qorv::reasoning_content_hash(*r.reasoning_trace));
      r.reasoning_signature = must(qorv::sign_reasoning_trace(*r.reasoning_trace, keys));
    }
    r.signature = must(qorv::sign(keys, must(qorv::delegation_signing_payload(r))));
    out.append(to_py_str(must(qorv::delegation_record_dict_json(r))));
  }
  return out;
}

// The two roads to a wire dict's normalised text: written from the objects (None where
// that walk declines) and the reader's form of json.dumps' text (its error text where the
// reader refuses it).
py::tuple wire_dict_texts(py::handle value) {
  std::string direct;
  py::object walked = normalised_json_text(value.ptr(), direct) ? py::object(to_py_str(direct)) : py::none();
  py::object dumped = cached_module(PyModuleId::Json).attr("dumps")(value);
  auto parsed = core::JsonText::parse(extract_str(dumped));
  return py::make_tuple(walked, to_py_str(parsed ? std::string(parsed->text()) : parsed.error().to_string()));
}

}  // namespace

void add_qorv_record_hooks(py::module_& m) {
  m.def("signed_delegation_dicts", &signed_delegation_dicts, py::arg("count"), py::arg("version") = "v2-complete",
        py::arg("seed_byte") = 7, py::arg("with_reasoning") = false, py::arg("delegate") = py::none());
  m.def("wire_dict_texts", &wire_dict_texts, py::arg("value"));
}

}  // namespace rudivir::python

/*
 * Wraps one agent's trust lineage for Python and refuses to draw conclusions from it unless
 * something was verified. from_dict reads wire data, and native code can supply a lineage through
 * make_qorv_trust_lineage_chain. verify_all and effective_constraints share verified_children,
 * which raises on a failed check and on an empty basis alike, while the record properties hand out
 * copies. Both export methods go through wire_dict, so they describe the same content.
 */
#include "lineage_chain.h"

#include <string>
#include <utility>

#include "class_shape.h"
#include "qorv/binding_forms.h"
#include "qorv/lineage.h"
#include "qorv/record_dict.h"
#include "records.h"
#include "wire_dict.h"

namespace rudivir::python {
namespace {

using namespace qorv_area;

struct LineageObject {
  qorv::TrustLineageChain lineage;
};

ClassType lineage_class{"QorvTrustLineageChain"};

constexpr const char* kNotDetermined =
    "signature verification failed: lineage verification is NOT DETERMINED: the chain carries zero agent-scoped "
    "children (no capability attestation, no delegation, no audit anchor), so re-verification established nothing "
    "about this agent \u2014 an empty basis is not a pass";

// verify_all with `prefix` before every failure, the empty basis included.
std::uint64_t verified_children(const qorv::TrustLineageChain& lineage, const std::string& prefix) {
  // Two outcomes are refused: an error from the checks, and a success that covered no child. The
  // second test is needed because a lineage with nothing to check yields no error, so a caller
  // looking only at errors would take it as verified. What is returned is therefore at least 1.
  auto verified = qorv::verify_all(lineage);
  if (!verified) throw_python(PyExc_ValueError, prefix + verified.error().to_string());
  if (verified->verified_children == 0) throw_python(PyExc_ValueError, prefix + kNotDetermined);
  return verified->verified_children;
}

// The native JSON text is parsed by Python's json module, so each call gives a new dict that
// callers may change without affecting the lineage.
py::object wire_dict(const qorv::TrustLineageChain& lineage) {
  return cached_module(PyModuleId::Json).attr("loads")(to_py_str(qorv::lineage_chain_json(lineage)));
}

// Each record is copied before it is wrapped, so the Python objects stay valid when the lineage
// goes away and changes to them do not reach it.
template <class Record, class Make>
py::list copies(const std::vector<Record>& records, Make make) {
  // A py::list made with a size starts with unset slots, so each index has to be filled before the
  // list is handed to Python; an empty vector gives an empty list.
  py::list out(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) out[i] = make(Record(records[i]));
  return out;
}

constexpr const char* kLineageDoc =
    "An agent-keyed QORV trust-lineage chain aggregate (L2 parity).\n"
    "\n"
    "Five elements keyed on one agent: the chain's genesis record, the delegations\n"
    "whose delegate is the agent, the base constraint envelope, the agent's capability\n"
    "attestations and its audit anchors. `from_dict` re-verifies every child and its\n"
    "binding to the agent; capability attestations must be signed by the genesis key.\n"
    "Signature checks prove that each signer signed its child, not that the signer is\n"
    "authorised: anchoring the genesis key against a trusted root is the caller's.\n"
    "\n"
    "A lineage with no agent-scoped child has `verification_status` \"not_determined\":\n"
    "`verify_all` and `effective_constraints` refuse it.";

}  // namespace

py::handle qorv_trust_lineage_chain_type(py::module_ module) {
  return lineage_class.get_or_create([&] {
    DocOptions options;
    using L = LineageObject;
    py::class_<L> cls(module, "QorvTrustLineageChain", kLineageDoc, py::is_final());
    cls.def_static(
        "from_dict",
        [](py::handle data) {
          auto lineage = read_wire_dict(data, [](auto json) { return qorv::lineage_from_dict_json(std::move(json)); });
          if (!lineage) throw_python(PyExc_ValueError, lineage.error());
          return L{std::move(*lineage)};
        },
        py::arg("data"),
        signature_doc("from_dict", "data",
                      "Reads a lineage wire dict (active top-level alg_id required) and re-verifies\n"
                      "every child. Raises ValueError on any failure.")
            .c_str());
    // Nothing is cached from from_dict or an earlier call: the checks run again each time and the
    // count comes from this run.
    cls.def(
        "verify_all",
        [](const L& self) { return verified_children(self.lineage, "aggregate verify_all failed: "); },
        signature_doc("verify_all", "$self",
                      "Re-verifies every embedded signature and agent binding; the number of\n"
                      "agent-scoped children verified. ValueError on a failure or an empty basis.")
            .c_str());
    // The count is discarded because only the exception matters here: folding starts once
    // verified_children has returned, so constraints are never derived from a lineage that failed
    // its checks or had nothing to check.
    cls.def(
        "effective_constraints",
        [](const L& self) {
          (void)verified_children(self.lineage, "effective_constraints gated verify_all failed: ");
          auto folded = qorv::effective_constraints(self.lineage);
          if (!folded) throw_python(PyExc_ValueError, "effective_constraints failed: " + folded.error().to_string());
          return make_qorv_constraint_envelope(std::move(*folded));
        },
        signature_doc("effective_constraints", "$self",
                      "The base envelope narrowed by every active delegation, after verify_all.")
            .c_str());
    cls.def(
        "to_dict", [](const L& self) { return wire_dict(self.lineage); },
        signature_doc("to_dict", "$self", "The lineage's wire dict.").c_str());
    // json.dumps writes the parsed dict afresh, so the text has Python's default ", " and ": "
    // separators and ASCII escapes and can differ byte for byte from lineage_chain_json.
    cls.def(
        "to_json",
        [](const L& self) { return cached_module(PyModuleId::Json).attr("dumps")(wire_dict(self.lineage)); },
        signature_doc("to_json", "$self", "The wire dict as JSON text (json.dumps defaults).").c_str());
    cls.def_property_readonly(
        "alg_id", [](const L& self) { return to_py_str(self.lineage.alg_id); }, "The aggregate's algorithm token.");
    cls.def_property_readonly(
        "agent_id", [](const L& self) { return to_py_str(self.lineage.agent_id); }, "The agent the lineage is keyed on.");
    cls.def_property_readonly(
        "genesis", [](const L& self) { return make_qorv_genesis_record(self.lineage.genesis); },
        "A copy of the genesis record.");
    cls.def_property_readonly(
        "delegations", [](const L& self) { return copies(self.lineage.delegations, make_qorv_delegation_record); },
        "Copies of the delegation records, in stored order.");
    cls.def_property_readonly(
        "envelope", [](const L& self) { return make_qorv_constraint_envelope(self.lineage.envelope); },
        "A copy of the base constraint envelope.");
    cls.def_property_readonly(
        "attestations",
        [](const L& self) { return copies(self.lineage.attestations, make_qorv_capability_attestation); },
        "Copies of the capability attestations, in stored order.");
    cls.def_property_readonly(
        "audit_anchors", [](const L& self) { return copies(self.lineage.audit_anchors, make_qorv_audit_anchor); },
        "Copies of the audit anchors, in stored order.");
    // Asks verification_basis, not verified_children, so an empty lineage gets an answer here
    // where verify_all raises ValueError.
    cls.def_property_readonly(
        "verification_status",
        [](const L& self) { return to_py_str(qorv::verification_basis(self.lineage)); },
        "\"verified\" when the lineage has an agent-scoped child, else \"not_determined\".");
    cls.def(
        "__repr__",
        [](const L& self) {
          const qorv::TrustLineageChain& l = self.lineage;
          return to_py_str("QorvTrustLineageChain(agent_id='" + l.agent_id +
                           "', delegations=" + std::to_string(l.delegations.size()) +
                           ", attestations=" + std::to_string(l.attestations.size()) +
                           ", audit_anchors=" + std::to_string(l.audit_anchors.size()) + ", alg_id='" + l.alg_id +
                           "')");
        },
        signature_doc("__repr__", "$self, /").c_str());
    return finish_area_class(cls, false);
  });
}

// Wraps the lineage as given, without verifying it; the checks run when verify_all or
// effective_constraints is called. The argument is taken by value and moved, so a caller that is
// done with its lineage can avoid a copy.
py::object make_qorv_trust_lineage_chain(qorv::TrustLineageChain lineage) {
  (void)lineage_class.get();  // the type must exist before its first instance
  return py::cast(LineageObject{std::move(lineage)});
}

}  // namespace rudivir::python

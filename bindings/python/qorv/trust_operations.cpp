/*
 * Defines a Python facade whose methods forward to the objects passed in: delegation chains,
 * trackers, WRAB chains and key pairs. Each method first takes a shared borrow of the facade, then
 * converts its arguments, calls the engine and turns an engine error into a Python exception.
 * Methods on a delegation chain also lend it for reading or for change, and the loan lasts until
 * the Python result has been built. Two registration templates hold that common sequence, so most
 * chain methods supply just the final step. Revocation, delegation and queries all work on the
 * caller's chain, and nothing is cached here between calls.
 */
#include "trust_operations.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "authority.h"
#include "class_shape.h"
#include "core/record.h"
#include "delegation_chain.h"
#include "key_pair.h"
#include "qorv/lineage.h"
#include "qorv/pseudo_agent.h"
#include "qorv/tightening.h"
#include "records.h"
#include "signature.h"
#include "toolkit/sequence.h"
#include "tracker.h"
#include "trust_errors.h"
#include "wrab_chain.h"

namespace rudivir::python {
namespace {

using namespace qorv_area;

// State of one facade object. The depth is set at construction and no method here changes it
// afterwards.
struct TrustOperationsObject {
  // Reported only: no operation consults it.
  std::optional<std::uint8_t> max_delegation_depth;
  // Taken as shared by each method and by the property. No method here takes it exclusively, so
  // these borrows do not conflict with one another.
  BorrowFlag borrow;
};

ClassType trust_operations_class{"QorvTrustOperations"};

// Maps an outcome word to the engine's enum by exact comparison, so "Success" or an empty string
// raises ValueError. Two words give Unknown, and after the mapping "undetermined" can no longer be
// told from "unknown".
qorv::AuditEventOutcome audit_outcome(const std::string& token) {
  static constexpr std::array<std::pair<std::string_view, qorv::AuditEventOutcome>, 6> kTokens{{
      {"success", qorv::AuditEventOutcome::Success},
      {"failure", qorv::AuditEventOutcome::Failure},
      {"held", qorv::AuditEventOutcome::Held},
      {"blocked", qorv::AuditEventOutcome::Blocked},
      {"unknown", qorv::AuditEventOutcome::Unknown},
      {"undetermined", qorv::AuditEventOutcome::Unknown},
  }};
  for (const auto& [text, outcome] : kTokens) {
    if (token == text) return outcome;
  }
  throw_python(PyExc_ValueError,
               "unknown audit outcome '" + token + "': expected one of success/failure/held/blocked/unknown");
}

// Runs the extraction inside argument() so that a conversion failure is tied to the Python
// parameter's name.
std::string text_argument(py::handle object, std::string_view name) {
  return argument(name, [&] { return extract_string(object); });
}

// Refuses just the empty string. An agent that the chain does not know passes and simply goes on
// to the lookup.
void require_agent(const std::string& agent_id) {
  if (agent_id.empty()) throw_python(PyExc_ValueError, "agent ID must not be empty");
}

// Builds the dict form shared by get_delegation_chain and find_delegations_by_human_origin. It
// needs the chain as well as the record, because "active" is the chain's judgement while "revoked"
// is a flag stored in the record; neither is derived from the other.
py::dict delegation_dict(const qorv::DelegationChain& chain, const qorv::DelegationRecord& record) {
  py::dict out;
  out["delegation_id"] = to_py_str(record.delegation_id.hyphenated());
  out["delegator"] = to_py_str(record.delegator);
  out["delegate"] = to_py_str(record.delegate);
  // A list made with a size starts with unset slots, so the loop has to fill each index before the
  // list is handed on.
  py::list capabilities(record.capabilities.size());
  for (std::size_t i = 0; i < record.capabilities.size(); ++i) {
    capabilities[i] = to_py_str(qorv::action_type_text(record.capabilities[i]));
  }
  out["capabilities"] = std::move(capabilities);
  out["active"] = py::bool_(chain.is_active(record));
  out["revoked"] = py::bool_(record.revoked);
  out["created_at"] =
      to_py_str(core::format_rfc3339(record.created_at, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero));
  // Both branches are wrapped in py::object because the conditional operator needs one common type
  // for a string and None. A root delegation therefore has the key with the value None, and the
  // key is present either way.
  out["parent_delegation_id"] = record.parent_delegation_id
                                    ? py::object(to_py_str(record.parent_delegation_id->hyphenated()))
                                    : py::object(py::none());
  return out;
}

// Registers a method with the six delegation arguments. delegate and delegate_record share the
// whole path up to the issue step and differ only in `finish`, which receives the lent chain and
// the parsed arguments and returns the Python result.
template <typename Method>
void define_delegate(py::class_<TrustOperationsObject>& cls, const char* name, const char* doc, Method finish) {
  // `finish` is captured by value because the bound function lives as long as the class, long
  // after this template has returned.
  cls.def(
      name,
      [finish](TrustOperationsObject& self, py::handle chain, py::handle delegator, py::handle delegate,
               py::handle capabilities, py::handle level, py::handle scope) {
        SharedBorrow borrow(self.borrow);
        // The chain is lent for change before the other arguments are converted, so a problem with
        // the chain is reported ahead of one with, say, the capabilities. `lent` must stay in
        // scope until `finish` returns, since `finish` reaches the chain and its signer through
        // it.
        LentDelegationChain lent(chain, "chain", LentDelegationChain::Use::Change);
        auto args = delegation_arguments(delegator, delegate, capabilities, level, scope);
        return finish(lent, args);
      },
      py::arg("chain"), py::arg("delegator"), py::arg("delegate"), py::arg("capabilities"), py::arg("level"),
      py::arg("scope"), signature_doc(name, "$self, chain, delegator, delegate, capabilities, level, scope", doc).c_str());
}

// Registers a method that takes a chain and one string. `second` serves as the Python parameter
// name, as part of the documented signature and as the name in conversion errors. The lambda keeps
// it as a bare pointer, so callers must pass text that outlives the class, as the string literals
// below do.
template <typename Method>
void define_chain_call(py::class_<TrustOperationsObject>& cls, const char* name, const char* second,
                       LentDelegationChain::Use use, const char* doc, Method body) {
  cls.def(
      name,
      [use, body, second](TrustOperationsObject& self, py::handle chain, py::handle value) {
        SharedBorrow borrow(self.borrow);
        // `use` must match what `body` does to the chain: Change for the revoking methods, Read
        // for the queries. The body receives a non-const chain in both cases, so the compiler does
        // not catch a mismatch.
        LentDelegationChain lent(chain, "chain", use);
        std::string text = text_argument(value, second);
        // The body returns a finished Python object, so nothing that points into the chain is left
        // once the loan ends.
        return body(lent.chain(), text);
      },
      py::arg("chain"), py::arg(second), signature_doc(name, std::string("$self, chain, ") + second, doc).c_str());
}

}  // namespace

// Keeps the order of `ids`, so an order set by the engine reaches Python unchanged. An empty
// vector gives an empty list.
py::list revoked_id_list(const std::vector<core::Uuid>& ids) {
  py::list out(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) out[i] = to_py_str(ids[i].hyphenated());
  return out;
}

// The lambda contains the whole class definition, and the class cell holds on to the type it
// returns.
py::handle qorv_trust_operations_type(py::module_ module) {
  return trust_operations_class.get_or_create([&] {
    DocOptions options;
    py::class_<TrustOperationsObject> cls(
        module, "QorvTrustOperations",
        signature_doc("QorvTrustOperations", "max_delegation_depth=None",
                      "Facade for common QORV trust operations.\n"
                      "\n"
                      "Each method does what the corresponding method of the object it is given\n"
                      "does. `max_delegation_depth` is stored and reported only: delegations of\n"
                      "any depth are issued whatever its value.")
            .c_str(),
        py::is_final());
    // None leaves the depth unset, which is different from 0, a stored value. The argument goes
    // through the 0 to 255 conversion without the 0 to 4 level check, so 200 is accepted here.
    cls.def(py::init([](py::handle depth) {
              auto object = std::make_unique<TrustOperationsObject>();
              if (!depth.is_none()) object->max_delegation_depth = trust_level_argument(depth, "max_delegation_depth");
              return object;
            }),
            py::arg("max_delegation_depth") = py::none(),
            signature_doc("__init__", "self, max_delegation_depth=None").c_str());
    cls.def_property_readonly(
        "max_delegation_depth",
        [](TrustOperationsObject& self) -> py::object {
          SharedBorrow borrow(self.borrow);
          if (!self.max_delegation_depth) return py::none();
          return py::int_(static_cast<int>(*self.max_delegation_depth));
        },
        "The configured delegation-depth ceiling, or None when unbounded.");
    // An unset depth is left out and a depth of 3 gives
    // QorvTrustOperations(max_delegation_depth=3), so both forms read as the constructor call that
    // makes an equal object.
    cls.def(
        "__repr__",
        [](TrustOperationsObject& self) {
          SharedBorrow borrow(self.borrow);
          if (!self.max_delegation_depth) return to_py_str("QorvTrustOperations()");
          return to_py_str("QorvTrustOperations(max_delegation_depth=" +
                           std::to_string(static_cast<int>(*self.max_delegation_depth)) + ")");
        },
        signature_doc("__repr__", "$self, /").c_str());
    cls.def(
        "verify",
        [](TrustOperationsObject& self, py::handle public_key_hex, py::handle message, py::handle signature) {
          SharedBorrow borrow(self.borrow);
          // The arguments are converted in parameter order, so when several are wrong the first
          // one is reported.
          std::string key = text_argument(public_key_hex, "public_key_hex");
          // The std::string is used as a byte buffer here. It carries its own length, so zero
          // bytes inside the message are kept.
          std::string bytes = argument("message", [&] { return extract_byte_sequence(message); });
          const qorv::Signature64 sig = qorv_signature_argument(signature, "signature");
          return verify_generic_signature(sig, key, bytes);
        },
        py::arg("public_key_hex"), py::arg("message"), py::arg("signature"),
        signature_doc("verify", "$self, public_key_hex, message, signature",
                      "Whether the signature, made by QorvKeyPair.sign, verifies over the message\n"
                      "under the key. A key that cannot be used raises ValueError.")
            .c_str());
    cls.def(
        "establish",
        [](TrustOperationsObject& self, py::handle chain) {
          SharedBorrow borrow(self.borrow);
          return make_qorv_organizational_authority(authority_of_wrab_chain(chain, "chain"));
        },
        py::arg("chain"),
        signature_doc("establish", "$self, chain",
                      "The organizational authority the chain's genesis block names.")
            .c_str());
    cls.def(
        "establish_record",
        [](TrustOperationsObject& self, py::handle chain) {
          SharedBorrow borrow(self.borrow);
          return genesis_record_of_wrab_chain(chain, "chain");
        },
        py::arg("chain"),
        signature_doc("establish_record", "$self, chain",
                      "The chain's genesis block as a signed QorvGenesisRecord that re-verifies on its own.")
            .c_str());
    cls.def(
        "audit",
        [](TrustOperationsObject& self, py::handle tracker, py::handle action_type, py::handle details,
           py::handle outcome, py::handle resources) {
          SharedBorrow borrow(self.borrow);
          // The remaining arguments are passed on as raw handles. Their conversion and the errors
          // for them come from the tracker's own routine, which keeps this method in step with
          // record_action.
          return record_action_on_tracker(tracker, "tracker", action_type, details, outcome, resources);
        },
        py::arg("tracker"), py::arg("action_type"), py::arg("details"), py::arg("outcome"), py::arg("resources"),
        signature_doc("audit", "$self, tracker, action_type, details, outcome, resources",
                      "Records the action on the tracker, as its record_action does; the evidence record.")
            .c_str());
    // Builds an audit event, fills in the id and time, and has the engine mint an anchor with the
    // key pair. Engine failures on this path are raised as ValueError with the engine's text, not
    // as the typed trust exceptions.
    cls.def(
        "audit_record",
        [](TrustOperationsObject& self, py::handle keypair, py::handle actor, py::handle action, py::handle resource,
           py::handle outcome, py::handle event_id) {
          SharedBorrow borrow(self.borrow);
          auto keys = extract_trust_chain_argument(keypair, "keypair");
          qorv::AuditEvent event;
          event.actor = text_argument(actor, "actor");
          event.action = text_argument(action, "action");
          event.resource = text_argument(resource, "resource");
          // Only the string conversion happens here. The word is interpreted after event_id has
          // been converted, so a wrong type for event_id is reported before an unknown outcome
          // word.
          const std::string token = text_argument(outcome, "outcome");
          std::optional<std::string> id = argument("event_id", [&] {
            return extract_optional(event_id, [](py::handle v) { return extract_string(v); });
          });
          event.outcome = audit_outcome(token);
          // A given id is used as it stands, without a UUID check here, and an empty string counts
          // as given. Only None leads to a generated id.
          if (id) {
            event.event_id = std::move(*id);
          } else {
            auto fresh = qorv::new_record_id();
            if (!fresh) raise_qorv_value_error(fresh.error());
            event.event_id = fresh->hyphenated();
          }
          // The time is taken at the call and cannot be supplied by the caller. It has to be set
          // before minting, because the anchor is made from the completed event.
          event.timestamp = core::Timestamp::now();
          auto anchor = qorv::mint_audit_anchor(event, *keys, "qorv-v1");
          if (!anchor) raise_qorv_value_error(anchor.error());
          return make_qorv_audit_anchor(std::move(*anchor));
        },
        py::arg("keypair"), py::arg("actor"), py::arg("action"), py::arg("resource"), py::arg("outcome"),
        py::arg("event_id") = py::none(),
        signature_doc("audit_record", "$self, keypair, actor, action, resource, outcome, event_id=None",
                      "A signed QorvAuditAnchor of one event; outcome is one of success, failure,\n"
                      "held, blocked, unknown (or undetermined, read as unknown). A new random id\n"
                      "is used when event_id is None.")
            .c_str());
    define_delegate(cls, "delegate", "Delegates on the chain at the level's defaults; the new delegation's id.",
                    [](const LentDelegationChain& lent, const DelegationArguments& args) {
                      // The null third argument means that no signer is passed on; only the id
                      // leaves this method, so the public key is not needed.
                      return to_py_str(issue_delegation(lent.chain(), args, nullptr).delegation_id.hyphenated());
                    });
    define_delegate(cls, "delegate_record",
                    "As delegate(), returning the signed record with the delegator public key embedded.",
                    [](const LentDelegationChain& lent, const DelegationArguments& args) {
                      // Passes the chain's signer so that the returned record can embed the
                      // delegator's public key. The pointer is used while `lent` is still in
                      // scope.
                      return make_qorv_delegation_record(issue_delegation(lent.chain(), args, &lent.signer()));
                    });
    // Both names get the same body, so revoke_delegation also revokes the descendants. A change to
    // the lambda changes both methods.
    for (const char* name : {"revoke_delegation", "revoke_cascade"}) {
      define_chain_call(cls, name, "delegation_id", LentDelegationChain::Use::Change,
                        "Revokes the delegation and its descendants; the ids revoked by this call, root first.",
                        [](qorv::DelegationChain& chain, const std::string& id) {
                          return revoke_delegation_by_id(chain, id);
                        });
    }
    define_chain_call(cls, "revoke_by_human", "delegator_id", LentDelegationChain::Use::Change,
                      "Revokes, with their subtrees, every active delegation the identity issued;\n"
                      "every id revoked by this call, each once.",
                      [](qorv::DelegationChain& chain, const std::string& delegator) {
                        // Revocation happens inside this one engine call. On failure the typed
                        // trust exception is raised and no list is returned.
                        auto revoked = qorv::revoke_delegations_issued_by(chain, delegator);
                        if (!revoked) raise_qorv_error(revoked.error());
                        return revoked_id_list(*revoked);
                      });
    define_chain_call(cls, "get_delegation_chain", "delegate", LentDelegationChain::Use::Read,
                      "The active delegations the agent holds, as dicts.",
                      [](qorv::DelegationChain& chain, const std::string& delegate) {
                        require_agent(delegate);
                        py::list out;
                        // The pointers refer to records owned by the chain, so they are turned
                        // into dicts while the chain is still lent and are not kept.
                        for (const qorv::DelegationRecord* record : chain.delegations_for(delegate)) {
                          out.append(delegation_dict(chain, *record));
                        }
                        return out;
                      });
    define_chain_call(cls, "get_agent_capabilities", "delegate", LentDelegationChain::Use::Read,
                      "The distinct capability names the agent holds through active delegations.",
                      [](qorv::DelegationChain& chain, const std::string& delegate) {
                        require_agent(delegate);
                        // A vector with a linear search keeps the capabilities in the order they
                        // are first met. For example, records holding [A, B] and [B, C] give [A,
                        // B, C], with the second B skipped.
                        std::vector<qorv::ActionType> held;
                        for (const qorv::DelegationRecord* record : chain.delegations_for(delegate)) {
                          // A capability held solely through inactive records is left out of the
                          // result.
                          if (!chain.is_active(*record)) continue;
                          for (qorv::ActionType type : record->capabilities) {
                            if (std::find(held.begin(), held.end(), type) == held.end()) held.push_back(type);
                          }
                        }
                        py::list out(held.size());
                        for (std::size_t i = 0; i < held.size(); ++i) {
                          out[i] = to_py_str(qorv::action_type_text(held[i]));
                        }
                        return out;
                      });
    define_chain_call(cls, "get_agent_constraints", "delegation_id", LentDelegationChain::Use::Read,
                      "The constraint dimensions of an active delegation (its own, not combined with\n"
                      "its parents'), or None for an unknown, revoked or expired one.",
                      [](qorv::DelegationChain& chain, const std::string& id_text) -> py::object {
                        // Text that does not parse as a UUID raises ValueError, while a
                        // well-formed id without usable constraints gives None. Callers can thus
                        // tell a typing mistake from a delegation that is gone.
                        auto id = core::Uuid::parse(id_text);
                        if (!id) throw_python(PyExc_ValueError, "invalid UUID: " + id.error().message);
                        auto constraints = chain.constraints_for(*id);
                        if (!constraints) return py::none();
                        // The constraints travel as JSON text and json.loads builds plain Python
                        // values from it. The result is a fresh copy, so changing it in Python
                        // does not affect the chain.
                        return cached_module(PyModuleId::Json).attr("loads")(
                            to_py_str(core::record_to_json(*constraints)));
                      });
    define_chain_call(cls, "find_delegations_by_human_origin", "delegator_id", LentDelegationChain::Use::Read,
                      "Every delegation the identity issued, revoked and expired ones included, as dicts.",
                      [](qorv::DelegationChain& chain, const std::string& delegator) {
                        py::list out;
                        // Scans the whole chain, so the cost grows with the number of delegations
                        // rather than with the number of matches. There is no filter on state;
                        // callers read the "active" and "revoked" keys to tell the records apart.
                        // The delegator must match exactly, and an identity without delegations
                        // gives an empty list.
                        for (const auto& [id, record] : chain.delegations()) {
                          if (record.delegator == delegator) out.append(delegation_dict(chain, record));
                        }
                        return out;
                      });
    cls.def(
        "validate_delegation_chain",
        [](TrustOperationsObject& self, py::handle chain) {
          SharedBorrow borrow(self.borrow);
          LentDelegationChain lent(chain, "chain", LentDelegationChain::Use::Read);
          // Success returns None, so Python callers must rely on the absence of an exception and
          // not test the result for truth.
          if (auto ok = lent.chain().verify(); !ok) raise_qorv_error(ok.error());
        },
        py::arg("chain"),
        signature_doc("validate_delegation_chain", "$self, chain",
                      "Verifies every signature, parent link, cycle and tightening; raises the typed\n"
                      "trust exception of the first fault.")
            .c_str());
    return finish_area_class(cls, true);
  });
}

}  // namespace rudivir::python

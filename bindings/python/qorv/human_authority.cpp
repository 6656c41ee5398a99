/*
 * Lets Python act for a human whose decisions are signed with a bound key pair. The config object
 * only carries an origin and a key pair; an agent is made from those two directly or from a
 * config, and both routes end in make_agent. Each decision method takes a shared borrow, converts
 * its arguments, calls the engine's agent, raises if that failed, and otherwise turns the result
 * into a dict or a list of ids. Argument errors therefore surface before anything is signed or
 * revoked.
 */
#include "human_authority.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "authority.h"
#include "class_shape.h"
#include "crypto/hex.h"
#include "delegation_chain.h"
#include "key_pair.h"
#include "qorv/pseudo_agent.h"
#include "qorv/tightening.h"
#include "trust_errors.h"
#include "trust_operations.h"

namespace rudivir::python {
namespace {

using namespace qorv_area;

// The origin is a copy of its own, while the key pair is shared with whoever else holds it and
// cannot be changed through this pointer.
struct PseudoAgentConfigObject {
  qorv::HumanOrigin origin;
  std::shared_ptr<const qorv::KeyPair> keys;
  // Methods take a SharedBorrow on this flag before they read the other fields; a new method that
  // reads them should do the same.
  BorrowFlag borrow;
};

// There is no default constructor, so an object cannot exist without an agent inside.
struct PseudoAgentObject {
  explicit PseudoAgentObject(qorv::PseudoAgent value) : agent(std::move(value)) {}
  qorv::PseudoAgent agent;
  BorrowFlag borrow;
};

// The cell is also what from_config checks its argument against, so it must hold the config class
// by the time that method is called.
ClassType config_class{"QorvPseudoAgentConfig"};
ClassType agent_class{"QorvPseudoAgent"};

// This text tells Python callers how to rebuild the signed bytes, so it has to change together
// with the signed members or with the keys that override_dict and approval_dict return. Note the
// renaming: what an approval returns as "conditions" is signed under "justification".
constexpr const char* kAgentDoc =
    "The human-authority runtime: the ONLY entry point for human decisions into\n"
    "the trust protocol.\n"
    "\n"
    "Binds a human origin to the key pair that attests the human's decisions. Each\n"
    "decision is signed (plain Ed25519 over the canonical JSON of its signed\n"
    "members) and returned as a dict; nothing is stored. To verify an override,\n"
    "rebuild {\"action\": \"override_block\", \"override_id\", \"capability\",\n"
    "\"authorized_by\", \"authorized_at\", \"justification\"}; for an approval,\n"
    "{\"action\": \"approve_escalation\", \"agent_id\", \"approved_by\", \"approved_at\",\n"
    "\"justification\": <conditions>}. The approval's agent_id is signed but not\n"
    "returned; its hold_id and the override's expires_at are not signed, so the\n"
    "expiry is advisory.";

// Callers rebuild the signed JSON from the time text returned here, so another choice of fraction
// or zone form would make their rebuilt bytes differ from the signed ones.
std::string utc_text(core::Timestamp t) {
  return core::format_rfc3339(t, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero);
}

// An Ed25519 public key has 32 bytes and each becomes two hexadecimal digits, which gives the 64
// characters the method docs promise.
std::string key_hex(const qorv::KeyPair& keys) { return crypto::hex_encode(crypto::ByteView(keys.public_key)); }

// Shared by both classes, which pass their own name: identity "ann" and role "lead" give
// QorvPseudoAgent(identity='ann', role='lead').
std::string origin_repr(std::string_view cls, const qorv::HumanOrigin& origin) {
  return std::string(cls) + "(identity='" + origin.identity + "', role='" + origin.role + "')";
}

std::string text_argument(py::handle object, std::string_view name) {
  return argument(name, [&] { return extract_string(object); });
}

// The capability is written from the parsed action type, not echoed from the caller's string, and
// a verifier should use this returned form.
py::dict override_dict(const qorv::BlockOverride& record) {
  py::dict out;
  out["override_id"] = to_py_str(record.override_id.hyphenated());
  out["capability"] = to_py_str(qorv::action_type_text(record.capability));
  out["authorized_by"] = to_py_str(record.authorized_by);
  out["authorized_at"] = to_py_str(utc_text(record.authorized_at));
  out["justification"] = to_py_str(record.justification);
  // The key is present even without an expiry, with None as its value.
  out["expires_at"] = record.expires_at ? py::object(to_py_str(utc_text(*record.expires_at))) : py::object(py::none());
  out["signature"] = to_py_str(qorv::to_hex(crypto::ByteView(record.signature)));
  return out;
}

// The record's agent_id is left out on purpose of the documented shape, so a caller who wants to
// verify the approval later must keep the agent_id it passed in.
py::dict approval_dict(const qorv::EscalationApproval& record) {
  py::dict out;
  out["hold_id"] = to_py_str(record.hold_id.hyphenated());
  out["approved_by"] = to_py_str(record.approved_by);
  out["approved_at"] = to_py_str(utc_text(record.approved_at));
  out["conditions"] = to_py_str(record.justification);
  out["signature"] = to_py_str(qorv::to_hex(crypto::ByteView(record.signature)));
  return out;
}

// Builds the object on the heap and hands over a unique_ptr, so the object and its borrow flag
// stay at one address while ownership passes to pybind11.
std::unique_ptr<PseudoAgentObject> make_agent(qorv::HumanOrigin origin, std::shared_ptr<const qorv::KeyPair> keys) {
  return std::make_unique<PseudoAgentObject>(qorv::PseudoAgent(std::move(origin), std::move(keys)));
}

}  // namespace

py::handle qorv_pseudo_agent_config_type(py::module_ module) {
  return config_class.get_or_create([&] {
    DocOptions options;
    py::class_<PseudoAgentConfigObject> cls(
        module, "QorvPseudoAgentConfig",
        signature_doc("QorvPseudoAgentConfig", "origin, keypair",
                      "Construction inputs for an :class:`QorvPseudoAgent`.\n"
                      "\n"
                      "Holds a copy of the human origin and shares the key pair's key;\n"
                      "`QorvPseudoAgent.from_config` builds an agent from it.")
            .c_str(),
        py::is_final());
    cls.def(py::init([](py::handle origin, py::handle keypair) {
              auto object = std::make_unique<PseudoAgentConfigObject>();
              // The origin is converted first, so when both arguments are bad the error is about
              // the origin.
              object->origin = qorv_human_origin_argument(origin, "origin");
              object->keys = extract_trust_chain_argument(keypair, "keypair");
              return object;
            }),
            py::arg("origin"), py::arg("keypair"), signature_doc("__init__", "self, origin, keypair").c_str());
    cls.def_property_readonly(
        "origin",
        [](PseudoAgentConfigObject& self) {
          SharedBorrow borrow(self.borrow);
          return make_qorv_human_origin(self.origin);
        },
        "The human origin (a new object on every read).");
    cls.def(
        "verifying_key_hex",
        [](PseudoAgentConfigObject& self) {
          SharedBorrow borrow(self.borrow);
          return to_py_str(key_hex(*self.keys));
        },
        signature_doc("verifying_key_hex", "$self", "The public key, 64 lower-case hexadecimal characters.").c_str());
    cls.def(
        "__repr__",
        [](PseudoAgentConfigObject& self) {
          SharedBorrow borrow(self.borrow);
          return to_py_str(origin_repr("QorvPseudoAgentConfig", self.origin));
        },
        signature_doc("__repr__", "$self, /").c_str());
    return finish_area_class(cls, true);
  });
}

py::handle qorv_pseudo_agent_type(py::module_ module) {
  return agent_class.get_or_create([&] {
    DocOptions options;
    py::class_<PseudoAgentObject> cls(module, "QorvPseudoAgent",
                                      signature_doc("QorvPseudoAgent", "origin, keypair", kAgentDoc).c_str(),
                                      py::is_final());
    cls.def(py::init([](py::handle origin, py::handle keypair) {
              // A statement of its own fixes the order: C++ does not specify the order in which
              // function arguments are evaluated, so with both conversions inside the call either
              // error could come first.
              qorv::HumanOrigin held = qorv_human_origin_argument(origin, "origin");
              return make_agent(std::move(held), extract_trust_chain_argument(keypair, "keypair"));
            }),
            py::arg("origin"), py::arg("keypair"), signature_doc("__init__", "self, origin, keypair").c_str());
    cls.def_static(
        "from_config",
        [](py::handle config) {
          // The explicit reference return type matters: without it the lambda would return a copy
          // of the config, and the borrow below would be taken on the wrong flag. The instance
          // check comes before the cast so that a wrong type gets the class's own error.
          auto& source = argument("config", [&]() -> PseudoAgentConfigObject& {
            check_instance(config, config_class.get(), "QorvPseudoAgentConfig");
            return config.cast<PseudoAgentConfigObject&>();
          });
          // Covers the copying of the source's fields. Afterwards the agent has its own origin and
          // shares only the key pair, so it does not depend on the config object staying alive.
          SharedBorrow borrow(source.borrow);
          return make_agent(source.origin, source.keys);
        },
        py::arg("config"),
        signature_doc("from_config", "config", "An agent holding the config's origin and key pair.").c_str());
    cls.def(
        "override_block",
        [](PseudoAgentObject& self, py::handle capability, py::handle justification, py::handle expires_at) {
          SharedBorrow borrow(self.borrow);
          // All three arguments are converted to text before any is interpreted, so an expires_at
          // of the wrong type is reported ahead of an unknown capability name.
          std::string name = text_argument(capability, "capability");
          std::string reason = text_argument(justification, "justification");
          std::optional<std::string> expiry_text = argument("expires_at", [&] {
            return extract_optional(expires_at, [](py::handle v) { return extract_string(v); });
          });
          const qorv::ActionType type = parse_action_type(name);
          std::optional<core::Timestamp> expiry;
          // None leaves the expiry empty. Text that does not parse raises ValueError here, before
          // the agent signs anything; whether the time has passed is not checked.
          if (expiry_text) {
            auto parsed = core::parse_rfc3339(*expiry_text);
            if (!parsed) {
              throw_python(PyExc_ValueError, "invalid expires_at: " + std::string(core::to_string(parsed.error())));
            }
            expiry = *parsed;
          }
          auto record = self.agent.override_block(type, std::move(reason), expiry, core::Timestamp::now());
          // raise_qorv_error must not return, because the next line dereferences the record.
          if (!record) raise_qorv_error(record.error());
          return override_dict(*record);
        },
        py::arg("capability"), py::arg("justification"), py::arg("expires_at") = py::none(),
        signature_doc("override_block", "$self, capability, justification, expires_at=None",
                      "A signed override letting the blocked capability through. `expires_at`\n"
                      "(RFC 3339 with an offset) is advisory: it is not signed, and a past one is\n"
                      "accepted.")
            .c_str());
    cls.def(
        "approve_escalation",
        [](PseudoAgentObject& self, py::handle agent_id, py::handle justification) {
          SharedBorrow borrow(self.borrow);
          std::string agent = text_argument(agent_id, "agent_id");
          std::string reason = text_argument(justification, "justification");
          // Checked after both conversions, so a justification of the wrong type is reported
          // before an empty agent ID.
          if (agent.empty()) throw_python(PyExc_ValueError, "agent ID must not be empty");
          auto record = self.agent.approve_escalation(std::move(agent), std::move(reason), core::Timestamp::now());
          if (!record) raise_qorv_error(record.error());
          return approval_dict(*record);
        },
        py::arg("agent_id"), py::arg("justification"),
        signature_doc("approve_escalation", "$self, agent_id, justification",
                      "A signed approval of the agent's escalation; the justification is returned\n"
                      "as \"conditions\". The hold_id is not signed.")
            .c_str());
    cls.def(
        "revoke_all_delegations",
        [](PseudoAgentObject& self, py::handle chain) {
          SharedBorrow borrow(self.borrow);
          // The chain stays lent for change until this local is destroyed at the end of the call,
          // so the loan spans the whole revocation and is also given back when an error is raised.
          LentDelegationChain lent(chain, "chain", LentDelegationChain::Use::Change);
          auto revoked = self.agent.revoke_all_delegations(lent.chain());
          if (!revoked) raise_qorv_error(revoked.error());
          return revoked_id_list(*revoked);
        },
        py::arg("chain"),
        signature_doc("revoke_all_delegations", "$self, chain",
                      "Revokes, with their subtrees, every active delegation this human issued on\n"
                      "the chain; the revoked ids, each once.")
            .c_str());
    cls.def(
        "verifying_key_hex",
        [](PseudoAgentObject& self) {
          SharedBorrow borrow(self.borrow);
          return to_py_str(key_hex(*self.agent.keys()));
        },
        signature_doc("verifying_key_hex", "$self", "The public key, 64 lower-case hexadecimal characters.").c_str());
    cls.def(
        "origin",
        [](PseudoAgentObject& self) {
          SharedBorrow borrow(self.borrow);
          // Builds the Python object from the agent's stored origin, the one bound when the agent
          // was made.
          return make_qorv_human_origin(self.agent.origin());
        },
        signature_doc("origin", "$self", "The human origin (a new object on every call).").c_str());
    cls.def(
        "__repr__",
        [](PseudoAgentObject& self) {
          SharedBorrow borrow(self.borrow);
          return to_py_str(origin_repr("QorvPseudoAgent", self.agent.origin()));
        },
        signature_doc("__repr__", "$self, /").c_str());
    return finish_area_class(cls, true);
  });
}

}  // namespace rudivir::python

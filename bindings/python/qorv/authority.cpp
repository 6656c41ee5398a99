/*
 * Binds three engine records, a delegation scope, a human origin and an organizational authority,
 * to final, read-only Python classes. Each record sits in its own wrapper struct, and each class
 * is kept in a file-level cell that its type function fills. Constructors take raw handles,
 * convert them one by one under their argument names and then build the record. Other bindings use
 * the `_argument` functions to copy a record out of a Python object and the `make_` functions to
 * wrap one. Both go through the same cells, so the type function has to come first.
 */
#include "authority.h"

#include <string>
#include <utility>
#include <vector>

#include "class_shape.h"
#include "exceptions.h"
#include "identifiers.h"
#include "qorv/tightening.h"
#include "trust_errors.h"
#include "wrab_chain.h"
#include "toolkit/sequence.h"

namespace rudivir::python {
namespace {

using namespace qorv_area;

// pybind11 registers the Python class for this wrapper, not for the engine type inside it, so
// casts in this binding must name the wrapper and then reach through `value`.
struct ScopeObject {
  qorv::DelegationScope value;
};
struct OriginObject {
  qorv::HumanOrigin value;
};
struct AuthorityObject {
  qorv::OrganizationalAuthority value;
};

// Shared state of the binding: the type functions fill these cells, and instance_argument and the
// equality check compare an object's exact type with the class held here.
ClassType scope_class{"QorvDelegationScope"};
ClassType origin_class{"QorvHumanOrigin"};
ClassType authority_class{"QorvOrganizationalAuthority"};

constexpr const char* kAuthorityDoc =
    "The organizational authority that roots a WRAB trust chain.\n"
    "\n"
    "In QORV every WRAB chain is rooted in a genesis block that binds an\n"
    "organisation (a `QorvOrgId`) to a public key and an initial capability set.\n"
    "This class is the Python view of that binding: the organisation identity, the\n"
    "hex-encoded public key of the authority and the capabilities granted at the\n"
    "root. Authorities are made directly from known parameters or from the genesis\n"
    "block of a live `QorvWrabChain`; both give the same immutable record.\n"
    "\n"
    "Example:\n"
    "    kp = QorvKeyPair.generate()\n"
    "    auth = QorvOrganizationalAuthority(\n"
    "        QorvOrgId(\"acme\"), kp.public_key_hex(), [\"llm_call\", \"tool_call\"])\n"
    "    auth.org_id, auth.public_key_hex, auth.capabilities";

// Keys of up to 16 characters come back whole, which also keeps `size() - 8` from wrapping below
// zero. A 64-digit key becomes its first 8 digits, three dots and its last 8, 19 characters in
// all.
std::string shortened_key(const std::string& key) {
  if (key.size() <= 16) return key;
  return key.substr(0, 8) + "..." + key.substr(key.size() - 8);
}

// Accepts both letter cases. The key is stored as typed, not folded, so equality later compares it
// case by case.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

py::handle qorv_delegation_scope_type(py::module_ module) {
  return scope_class.get_or_create([&] {
    DocOptions options;
    constexpr const char* kSignature = "domain, operations=None, max_financial_cents=None";
    py::class_<ScopeObject> cls(module, "QorvDelegationScope",
                                signature_doc("QorvDelegationScope", kSignature,
                                              "Defines the operational scope of a delegation.")
                                    .c_str(),
                                py::is_final());
    // The parameters are plain handles, so pybind11 does no conversion of its own; each value is
    // converted inside argument(), which is given the Python name of the parameter.
    cls.def(py::init([](py::handle domain, py::handle operations, py::handle cap) {
              qorv::DelegationScope scope;
              scope.domain = argument("domain", [&] { return extract_string(domain); });
              // None and an empty sequence both end up as an empty list, so the property cannot
              // tell them apart afterwards.
              scope.operations = argument("operations", [&] {
                return operations.is_none() ? std::vector<std::string>{} : extract_str_sequence(operations);
              });
              // Here None is kept distinct from a number: it leaves the optional empty, while 0 is
              // stored as a real cap of zero.
              scope.max_financial_cents = argument("max_financial_cents", [&] {
                return extract_optional(cap, [](py::handle v) { return extract_u64(v); });
              });
              return ScopeObject{std::move(scope)};
            }),
            py::arg("domain"), py::arg("operations") = py::none(), py::arg("max_financial_cents") = py::none(),
            signature_doc("__init__", std::string("self, ") + kSignature).c_str());
    cls.def_property_readonly("domain", [](const ScopeObject& self) { return to_py_str(self.value.domain); });
    cls.def_property_readonly("operations", [](const ScopeObject& self) { return text_list(self.value.operations); });
    cls.def_property_readonly("max_financial_cents", [](const ScopeObject& self) -> py::object {
      // Tests whether a cap is present, not whether it is nonzero: a stored 0 is returned as the
      // int 0, and only an empty optional gives None.
      if (!self.value.max_financial_cents) return py::none();
      return py::int_(*self.value.max_financial_cents);
    });
    cls.def(
        "is_subset_of",
        [](const ScopeObject& self, py::handle parent) {
          // The parent must be exactly a QorvDelegationScope. The reference points into the Python
          // object, which the caller keeps alive for the length of the call.
          const auto& other = instance_argument<ScopeObject>(parent, scope_class, "parent");
          // Order matters: self is the narrower candidate and the argument is the wider scope. The
          // subset rule itself belongs to the engine.
          return qorv::scope_is_subset_of(self.value, other.value);
        },
        py::arg("parent"),
        signature_doc("is_subset_of", "self, parent", "Returns True if this scope is a subset of parent.").c_str());
    define_repr_str(cls, [](const ScopeObject& self) {
      // The spending cap is not part of the text, so two scopes that differ only in their cap
      // print the same.
      std::string out = "QorvDelegationScope(domain='" + self.value.domain + "', ops=[";
      for (std::size_t i = 0; i < self.value.operations.size(); ++i) {
        if (i > 0) out += ", ";
        core::append_debug_str(out, self.value.operations[i]);
      }
      out += "])";
      return out;
    });
    // `true` keeps the constructor callable from Python. No value equality is defined for this
    // class, so == between two scopes falls back to identity even when their fields match.
    return finish_area_class(cls, true);
  });
}

py::handle qorv_human_origin_type(py::module_ module) {
  return origin_class.get_or_create([&] {
    DocOptions options;
    py::class_<OriginObject> cls(module, "QorvHumanOrigin",
                                 signature_doc("QorvHumanOrigin", "identity, role, attestation=None",
                                               "Marker for human-originated trust authority.")
                                     .c_str(),
                                 py::is_final());
    // Arguments are converted in signature order, so when several are wrong the error names the
    // first one. The record is built only once all three have been converted.
    cls.def(py::init([](py::handle identity, py::handle role, py::handle attestation) {
              std::string who = argument("identity", [&] { return extract_string(identity); });
              std::string as = argument("role", [&] { return extract_string(role); });
              auto note = argument("attestation", [&] {
                return extract_optional(attestation, [](py::handle v) { return extract_string(v); });
              });
              return OriginObject{qorv::new_human_origin(std::move(who), std::move(as), std::move(note))};
            }),
            py::arg("identity"), py::arg("role"), py::arg("attestation") = py::none(),
            signature_doc("__init__", "self, identity, role, attestation=None").c_str());
    cls.def_property_readonly("identity", [](const OriginObject& self) { return to_py_str(self.value.identity); });
    cls.def_property_readonly("role", [](const OriginObject& self) { return to_py_str(self.value.role); });
    // An origin made without an attestation gives None, while an empty string stays an empty
    // string.
    cls.def_property_readonly("attestation",
                              [](const OriginObject& self) { return optional_text(self.value.attestation); });
    define_repr_str(cls, [](const OriginObject& self) {
      // The attestation is left out of the printed text, even when one is present.
      return "QorvHumanOrigin(identity='" + self.value.identity + "', role='" + self.value.role + "')";
    });
    return finish_area_class(cls, true);
  });
}

py::handle qorv_organizational_authority_type(py::module_ module) {
  return authority_class.get_or_create([&] {
    DocOptions options;
    py::class_<AuthorityObject> cls(
        module, "QorvOrganizationalAuthority",
        signature_doc("QorvOrganizationalAuthority", "org_id, public_key_hex, capabilities=None", kAuthorityDoc)
            .c_str(),
        py::is_final());
    // All three arguments are converted before the key's content is checked, so a capabilities
    // value of the wrong type is reported ahead of a key of the wrong length.
    cls.def(py::init([](py::handle org_id, py::handle public_key_hex, py::handle capabilities) {
              qorv::OrganizationalAuthority a;
              a.org_id = qorv_org_id_argument(org_id, "org_id");
              a.public_key_hex = argument("public_key_hex", [&] { return extract_string(public_key_hex); });
              a.capabilities = argument("capabilities", [&] {
                return capabilities.is_none() ? std::vector<std::string>{} : extract_str_sequence(capabilities);
              });
              // Two hex digits stand for one byte, hence 64 for a 32-byte key. A 62-digit key
              // fails with "got 62"; an empty one fails here too, before the digit loop.
              if (a.public_key_hex.size() != 64)
                qorv_validation_error().raise("public_key_hex must be 64 hex chars (32 bytes), got " +
                                              std::to_string(a.public_key_hex.size()));
              for (char c : a.public_key_hex) {
                if (!is_hex_digit(c)) qorv_validation_error().raise("public_key_hex is not valid hex");
              }
              // Called only for the error it raises on a name it does not know; the parsed value
              // is dropped and the list keeps the caller's strings, order and duplicates.
              for (const auto& name : a.capabilities) (void)parse_action_type(name);
              return AuthorityObject{std::move(a)};
            }),
            py::arg("org_id"), py::arg("public_key_hex"), py::arg("capabilities") = py::none(),
            signature_doc("__init__", "self, org_id, public_key_hex, capabilities=None").c_str());
    // Builds the record from the chain's genesis block through authority_of_wrab_chain, so the key
    // and capability checks of the constructor above do not run on this path.
    cls.def_static(
        "from_chain",
        [](py::handle chain) { return AuthorityObject{authority_of_wrab_chain(chain, "chain")}; },
        py::arg("chain"),
        signature_doc("from_chain", "chain",
                      "The authority named by the genesis block of a QorvWrabChain (the chain is not\n"
                      "changed); QorvAuthorityError when the chain is consumed or has no genesis.")
            .c_str());
    cls.def(
        "has_capability",
        [](const AuthorityObject& self, py::handle capability) {
          // The view borrows the text of the caller's str, so it is used at once and not kept.
          std::string_view name = argument("capability", [&] { return extract_str(capability); });
          // Parsing first means an unknown name ends in an error instead of a quiet False; False
          // is left for a known capability that this authority does not hold.
          const qorv::ActionType wanted = parse_action_type(name);
          for (const auto& held : self.value.capabilities) {
            // Compares the engine's own text for the action with each stored string, not the text
            // the caller passed in.
            if (qorv::action_type_text(wanted) == held) return true;
          }
          return false;
        },
        py::arg("capability"),
        signature_doc("has_capability", "self, capability",
                      "Checks whether this authority was issued the given capability at root.")
            .c_str());
    cls.def_property_readonly("org_id", [](const AuthorityObject& self) { return to_py_str(self.value.org_id); });
    cls.def_property_readonly("public_key_hex",
                              [](const AuthorityObject& self) { return to_py_str(self.value.public_key_hex); });
    cls.def_property_readonly("capabilities",
                              [](const AuthorityObject& self) { return text_list(self.value.capabilities); });
    // Capabilities do not count: two authorities for "acme" with the same key are equal even if
    // one holds llm_call and the other tool_call. Defining equality this way also makes instances
    // unhashable, so they cannot be dict keys or set members.
    define_value_equality(cls, authority_class, [](const AuthorityObject& a, const AuthorityObject& b) {
      return a.value.org_id == b.value.org_id && a.value.public_key_hex == b.value.public_key_hex;
    });
    // Prints the shortened key and only the number of capabilities, not their names.
    define_repr_str(cls, [](const AuthorityObject& self) {
      return "QorvOrganizationalAuthority(org_id='" + self.value.org_id +
             "', public_key=" + shortened_key(self.value.public_key_hex) +
             ", capabilities=" + std::to_string(self.value.capabilities.size()) + ")";
    });
    return finish_area_class(cls, true);
  });
}

// Returns a copy of the record, so the result stays valid after the Python object is gone.
qorv::DelegationScope qorv_delegation_scope_argument(py::handle object, std::string_view name) {
  return instance_argument<ScopeObject>(object, scope_class, name).value;
}

qorv::HumanOrigin qorv_human_origin_argument(py::handle object, std::string_view name) {
  return instance_argument<OriginObject>(object, origin_class, name).value;
}

// The registry's `register` and `replace` take their entries through this copy, which they can
// then move into the engine without touching the caller's object.
qorv::OrganizationalAuthority qorv_organizational_authority_argument(py::handle object, std::string_view name) {
  return instance_argument<AuthorityObject>(object, authority_class, name).value;
}

// py::cast fails for a type pybind11 has not registered, so qorv_human_origin_type must have run
// before this.
py::object make_qorv_human_origin(qorv::HumanOrigin origin) {
  (void)origin_class.get();
  // Casting a temporary moves the record into a new instance owned by Python.
  return py::cast(OriginObject{std::move(origin)});
}

// Wraps a record as it is, without the constructor's checks; the registry returns its entries this
// way. The authority class must already be registered, as for the origin above.
py::object make_qorv_organizational_authority(qorv::OrganizationalAuthority authority) {
  (void)authority_class.get();
  return py::cast(AuthorityObject{std::move(authority)});
}

}  // namespace rudivir::python

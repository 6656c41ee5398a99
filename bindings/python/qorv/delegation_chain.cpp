/*
 * Exposes a signing delegation chain to Python as a final class and lets other binding code borrow
 * the chain inside such an object. Python arguments are first turned into plain C++ values by
 * delegation_arguments; issue_delegation then checks them and asks the chain for a record. The
 * three delegate methods share that path and differ in whether they pass a parent or the signer
 * and in what they hand back. Both revoke methods share one helper likewise. Methods that change
 * the chain hold an exclusive borrow, readers a shared one, on a flag stored beside the chain.
 */
#include "delegation_chain.h"

#include <memory>
#include <utility>

#include "authority.h"
#include "class_shape.h"
#include "key_pair.h"
#include "qorv/trust_chain.h"
#include "records.h"
#include "toolkit/sequence.h"
#include "trust_errors.h"

namespace rudivir::python {

struct DelegationChainObject {
  // The key is copied into signer, not moved: signer is declared first and so initialised first,
  // and a move would leave `key` null when `chain(*key)` dereferences it. The caller must pass a
  // non-null pointer.
  explicit DelegationChainObject(std::shared_ptr<const qorv::KeyPair> key) : signer(key), chain(*key) {}
  // Passed explicitly when a record must embed its signer's public key.
  std::shared_ptr<const qorv::KeyPair> signer;
  qorv::DelegationChain chain;
  // Used by the Python methods and by LentDelegationChain alike, so a chain lent out for a change
  // also conflicts with method calls on the same object.
  BorrowFlag borrow;
};

namespace {

using namespace qorv_area;

ClassType delegation_chain_class{"QorvDelegationChain"};

// Parameter text shared by the three delegate methods; delegate_sub appends its parent to it. A
// parameter renamed here must be renamed in the py::arg lists of those methods too.
constexpr const char* kDelegateArgs = "$self, delegator, delegate, capabilities, level, scope";

}  // namespace

// Type check and cast both run inside argument(), so either failure is reported with the
// argument's name. The lambda spells out a reference return type because the address taken must be
// that of the held object, not of a copy. Only a raw pointer is kept, so the caller has to keep
// the Python object alive while this exists.
LentDelegationChain::LentDelegationChain(py::handle object, std::string_view name, Use use)
    : object_(&argument(name, [&]() -> DelegationChainObject& {
        check_instance(object, delegation_chain_class.get(), "QorvDelegationChain");
        return object.cast<DelegationChainObject&>();
      })) {
  // Exactly one of the two optionals is filled. It refers to the flag inside the object, so it can
  // only be set once object_ is known, and it ends the borrow when this is destroyed.
  if (use == Use::Read) {
    shared_.emplace(object_->borrow);
  } else {
    exclusive_.emplace(object_->borrow);
  }
}

// The reference is mutable under either kind of borrow, since const here covers the pointer and
// not the chain. Code that asked for Read has to keep to reading calls.
qorv::DelegationChain& LentDelegationChain::chain() const { return object_->chain; }
const qorv::KeyPair& LentDelegationChain::signer() const { return *object_->signer; }

// The conversions run as separate statements, so with several bad arguments the first in this
// order is the one reported: a bad delegate hides a bad scope. Empty IDs, capability names and the
// parent's UUID form are left to issue_delegation.
DelegationArguments delegation_arguments(py::handle delegator, py::handle delegate, py::handle capabilities,
                                         py::handle level, py::handle scope, py::handle parent) {
  DelegationArguments out;
  out.delegator = argument("delegator", [&] { return extract_string(delegator); });
  out.delegate = argument("delegate", [&] { return extract_string(delegate); });
  out.capabilities = argument("capabilities", [&] { return extract_str_sequence(capabilities); });
  out.level = trust_level_argument(level, "level");
  out.scope = qorv_delegation_scope_argument(scope, "scope");
  // The default handle is null and tests false, which leaves `out.parent` unset. Python's None is
  // a non-null handle, so it goes through extract_string and does not count as "no parent".
  if (parent) out.parent = argument("parent_delegation_id", [&] { return extract_string(parent); });
  return out;
}

// Everything that can be checked without the chain is checked first, so a refusal up to that point
// leaves it untouched. The order also decides which error wins: empty IDs, then level, capability
// names, parent text, and last the chain's own refusal.
qorv::DelegationRecord issue_delegation(qorv::DelegationChain& chain, const DelegationArguments& args,
                                        const qorv::KeyPair* signer) {
  if (args.delegator.empty() || args.delegate.empty()) {
    throw_python(PyExc_ValueError, "agent ID must not be empty");
  }
  // Must come before the cast to TrustPostureLevel below, which would accept any number without
  // complaint.
  check_trust_level(args.level);
  qorv::DelegationRequest request;
  request.capabilities.reserve(args.capabilities.size());
  for (const std::string& name : args.capabilities) request.capabilities.push_back(parse_action_type(name));
  if (args.parent) {
    // Only the form of the UUID is tested here; the parent is not looked up before
    // delegate_capabilities receives the request.
    auto parent = core::Uuid::parse(*args.parent);
    if (!parent) throw_python(PyExc_ValueError, "invalid parent UUID: " + parent.error().message);
    request.parent_delegation_id = *parent;
  }
  // The level alone decides constraints and resource limits, so callers cannot pass their own;
  // scope and capabilities come from the arguments.
  const qorv::TrustPosture defaults = qorv::posture_for_level(static_cast<qorv::TrustPostureLevel>(args.level));
  request.delegator = args.delegator;
  request.delegate = args.delegate;
  request.constraints = defaults.constraints;
  request.resource_limits = defaults.resource_limits;
  request.scope = args.scope;
  request.signer = signer;
  auto record = chain.delegate_capabilities(request);
  // raise_qorv_value_error must not return, because the record is dereferenced on the next line.
  if (!record) raise_qorv_value_error(record.error());
  return std::move(*record);
}

py::list revoke_delegation_by_id(qorv::DelegationChain& chain, std::string_view id_text) {
  auto id = core::Uuid::parse(id_text);
  if (!id) throw_python(PyExc_ValueError, "invalid UUID: " + id.error().message);
  auto revoked = chain.revoke(*id);
  if (!revoked) raise_qorv_value_error(revoked.error());
  // Each id's text goes straight into its str, through one reused buffer.
  py::list out(revoked->size());
  std::string text;
  for (std::size_t i = 0; i < revoked->size(); ++i) {
    // append_hyphenated adds to what the buffer holds; without the clear the second item would
    // carry two ids, 72 characters instead of 36.
    text.clear();
    (*revoked)[i].append_hyphenated(text);
    PyObject* item = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (item == nullptr) throw py::error_already_set();
    // Takes over the new reference, so `item` needs no release. If creating a later string fails,
    // destroying `out` frees the items stored so far and skips the slots still null.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item);
  }
  return out;
}

py::handle qorv_delegation_chain_type(py::module_ module) {
  return delegation_chain_class.get_or_create([&] {
    DocOptions options;
    py::class_<DelegationChainObject> cls(
        module, "QorvDelegationChain",
        signature_doc("QorvDelegationChain", "keypair",
                      "A delegation chain with constraint-tightening enforcement.\n"
                      "\n"
                      "A sub-delegation may be no wider than its parent; revoking a delegation\n"
                      "revokes every delegation rooted at it.")
            .c_str(),
        py::is_final());
    // A bare handle accepts any object, so a wrong type reaches extract_trust_chain_argument and
    // its error instead of pybind11's general "incompatible arguments" message.
    cls.def(py::init([](py::handle keypair) {
              return std::make_unique<DelegationChainObject>(extract_trust_chain_argument(keypair, "keypair"));
            }),
            py::arg("keypair"), signature_doc("__init__", "self, keypair").c_str());
    cls.def(
        "delegate",
        [](DelegationChainObject& self, py::handle delegator, py::handle delegate, py::handle capabilities,
           py::handle level, py::handle scope) {
          // Taken before the arguments are converted: should a conversion run Python code that
          // calls back into this object, that call meets the held borrow and is refused.
          ExclusiveBorrow borrow(self.borrow);
          auto args = delegation_arguments(delegator, delegate, capabilities, level, scope);
          // No signer is passed, as only the id leaves this method and an embedded public key
          // would not be seen by the caller.
          return to_py_str(issue_delegation(self.chain, args, nullptr).delegation_id.hyphenated());
        },
        py::arg("delegator"), py::arg("delegate"), py::arg("capabilities"), py::arg("level"), py::arg("scope"),
        signature_doc("delegate", kDelegateArgs, "Delegates capabilities at the level's defaults; returns the id.")
            .c_str());
    cls.def(
        "delegate_record",
        [](DelegationChainObject& self, py::handle delegator, py::handle delegate, py::handle capabilities,
           py::handle level, py::handle scope) {
          ExclusiveBorrow borrow(self.borrow);
          auto args = delegation_arguments(delegator, delegate, capabilities, level, scope);
          return make_qorv_delegation_record(issue_delegation(self.chain, args, self.signer.get()));
        },
        py::arg("delegator"), py::arg("delegate"), py::arg("capabilities"), py::arg("level"), py::arg("scope"),
        signature_doc("delegate_record", kDelegateArgs,
                      "As delegate(), returning the signed record with the delegator public key embedded.")
            .c_str());
    cls.def(
        "delegate_sub",
        [](DelegationChainObject& self, py::handle delegator, py::handle delegate, py::handle capabilities,
           py::handle level, py::handle scope, py::handle parent) {
          ExclusiveBorrow borrow(self.borrow);
          // Same path as delegate, with the parent filled in. Its py::arg has no default, so
          // Python callers must supply it.
          auto args = delegation_arguments(delegator, delegate, capabilities, level, scope, parent);
          return to_py_str(issue_delegation(self.chain, args, nullptr).delegation_id.hyphenated());
        },
        py::arg("delegator"), py::arg("delegate"), py::arg("capabilities"), py::arg("level"), py::arg("scope"),
        py::arg("parent_delegation_id"),
        signature_doc("delegate_sub", std::string(kDelegateArgs) + ", parent_delegation_id",
                      "Sub-delegates under a parent; refused when the child is wider than the parent.")
            .c_str());
    cls.def(
        "revoke",
        [](DelegationChainObject& self, py::handle id) {
          ExclusiveBorrow borrow(self.borrow);
          std::string text = argument("delegation_id", [&] { return extract_string(id); });
          // Builds the id list just to count it, so the number matches what revoke_cascade would
          // have listed: a live root with two live descendants gives 3.
          return py::len(revoke_delegation_by_id(self.chain, text));
        },
        py::arg("delegation_id"),
        signature_doc("revoke", "$self, delegation_id",
                      "Revokes the delegation and its descendants; the number revoked by this call.")
            .c_str());
    cls.def(
        "revoke_cascade",
        [](DelegationChainObject& self, py::handle id) {
          ExclusiveBorrow borrow(self.borrow);
          std::string text = argument("delegation_id", [&] { return extract_string(id); });
          return revoke_delegation_by_id(self.chain, text);
        },
        py::arg("delegation_id"),
        signature_doc("revoke_cascade", "$self, delegation_id",
                      "Revokes the delegation and its descendants; the ids revoked by this call, root first.")
            .c_str());
    cls.def(
        "last_delegation_record",
        [](DelegationChainObject& self) -> py::object {
          SharedBorrow borrow(self.borrow);
          const qorv::DelegationRecord* last = nullptr;
          // The chain's iteration order is not relied on, so the whole collection is scanned. For
          // two records with equal created_at the greater id wins, which gives the same answer in
          // whichever order they are met. `last` points into the chain and stays valid because the
          // shared borrow keeps changes out until the Python record is made.
          for (const auto& [id, record] : self.chain.delegations()) {
            if (!last || record.created_at > last->created_at ||
                (record.created_at == last->created_at && id > last->delegation_id)) {
              last = &record;
            }
          }
          if (!last) return py::none();
          return make_qorv_delegation_record(*last);
        },
        signature_doc("last_delegation_record", "$self",
                      "The newest record (ties: the greater id), revoked ones included; None when empty.")
            .c_str());
    cls.def(
        "verify",
        [](DelegationChainObject& self) {
          SharedBorrow borrow(self.borrow);
          if (auto ok = self.chain.verify(); !ok) raise_qorv_value_error(ok.error());
        },
        signature_doc("verify", "$self", "Verifies every signature, parent link and tightening.").c_str());
    cls.def(
        "__len__",
        [](DelegationChainObject& self) {
          SharedBorrow borrow(self.borrow);
          // Revoked records stay in delegations(), so revoking does not lower the length.
          return self.chain.delegations().size();
        },
        signature_doc("__len__", "$self, /").c_str());
    cls.def(
        "__repr__",
        [](DelegationChainObject& self) {
          SharedBorrow borrow(self.borrow);
          return to_py_str("QorvDelegationChain(delegations=" + std::to_string(self.chain.delegations().size()) +
                           ")");
        },
        signature_doc("__repr__", "$self, /").c_str());
    return finish_area_class(cls, true);
  });
}

}  // namespace rudivir::python

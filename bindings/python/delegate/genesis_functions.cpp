// Verification is fail-closed: every rejection raises DelegateGenesisError and a
// proof exists only as the result of a successful verification.
#include "genesis_functions.h"

#include <memory>
#include <string>

#include "core/debug_text.h"
#include "delegate/genesis.h"
#include "errors.h"
#include "record_class.h"
#include "toolkit/binding.h"
#include "trust_key_pair.h"

namespace rudivir::python::delegate_area {
namespace {

// Local to this source: the functions below make and unwrap genesis records through it, which
// requires that delegate_genesis_record_type has run.
RecordClass<delegate::GenesisRecord> genesis_class{"DelegateGenesisRecord", "GenesisRecord", DocSet::Spine};

// The constructor takes a finished proof and there is no default one, so a wrapper cannot exist
// without a proof inside it.
struct ProofObject {
  explicit ProofObject(delegate::RehydrationProof proof) : value(std::move(proof)) {}
  delegate::RehydrationProof value;
  BorrowFlag borrow;
};

ClassType proof_class{"DelegateRehydrationProof"};
// Slots that add_cached_function is given, one for each module function below.
PyObject* verify_fn = nullptr;
PyObject* rooted_fn = nullptr;

}  // namespace

py::handle delegate_genesis_record_type(py::module_ module) {
  return genesis_class.type(module, [](const delegate::GenesisRecord& g) { return delegate::genesis_debug_text(g); });
}

py::handle delegate_rehydration_proof_type(py::module_ module) {
  return proof_class.get_or_create([&] {
    DocOptions options;
    py::class_<ProofObject> cls(module, "DelegateRehydrationProof",
                                "Proof that a Delegate genesis was cryptographically verified.", py::is_final());
    cls.def(
        "verified_genesis_owner",
        [](ProofObject& self) {
          // Held while the proof is read, as in the other accessors of this class.
          SharedBorrow borrow(self.borrow);
          return self.value.verified_genesis_owner();
        },
        signature_doc("verified_genesis_owner", "$self", "The genesis owner key, as the genesis declares it.").c_str());
    cls.def(
        "spec_version",
        [](ProofObject& self) {
          SharedBorrow borrow(self.borrow);
          return self.value.spec_version();
        },
        signature_doc("spec_version", "$self", "The specification version of the verified genesis.").c_str());
    cls.def(
        "__repr__",
        [](ProofObject& self) {
          SharedBorrow borrow(self.borrow);
          return "DelegateRehydrationProof(verified_genesis_owner=" +
                 core::debug_str(self.value.verified_genesis_owner()) +
                 ", spec_version=" + core::debug_str(self.value.spec_version()) + ")";
        },
        signature_doc("__repr__", "$self, /").c_str());
    set_class_module(cls, "builtins");
    // Without this, Python code could try to make a proof object directly; with it, the way to one
    // is delegate_verify_genesis.
    forbid_python_construction(cls);
    forbid_weak_references(cls);
    return py::object(cls);
  });
}

void add_verify_genesis(py::module_ module) {
  DocOptions options;
  add_cached_function(
      verify_fn, module, "delegate_verify_genesis",
      [](py::handle genesis, py::handle chain_owner) {
        // The genesis is checked before the key pair, so a call with both arguments wrong reports
        // `genesis`.
        auto& held = genesis_class.unwrap(genesis, "genesis");
        // Verification reads the record in place through a reference, so the borrow is kept until
        // the function returns.
        SharedBorrow borrow(held.borrow);
        // Held as a local value that lasts through the verification, which takes it as an
        // argument.
        qorv::KeyPair owner = key_pair_of(chain_owner, "chain_owner");
        auto proof = delegate::verify_genesis(held.value, owner);
        // The engine reports a rejection as an error value, and this line turns it into the
        // exception. It must not return, because the proof is dereferenced right after.
        if (!proof) genesis_error.raise(proof.error().message());
        (void)proof_class.get();
        // Moves the proof into its wrapper and passes ownership to Python. The cast needs the
        // registered proof type, hence the get() before it.
        return py::cast(std::make_unique<ProofObject>(std::move(*proof)));
      },
      py::arg("genesis"), py::arg("chain_owner"),
      signature_doc("delegate_verify_genesis", "genesis, chain_owner",
                    "Verify `genesis` against its chain-owner key pair and return a\n"
                    "`DelegateRehydrationProof`. Fail-closed: every rejection raises\n"
                    "`DelegateGenesisError`; the proof only shows that the genesis names\n"
                    "this key pair's public key and roots a chain whose head verifies.")
          .c_str());
}

// The default version is written twice below, as the argument's default and in the signature text
// that Python shows; a change to one needs the same change to the other.
void add_rooted_genesis(py::module_ module) {
  DocOptions options;
  add_cached_function(
      rooted_fn, module, "delegate_rooted_genesis",
      [](py::handle chain_owner, py::handle spec_version) {
        qorv::KeyPair owner = key_pair_of(chain_owner, "chain_owner");
        // Read into an owned string, which is then moved into the record. A failure to read it is
        // reported against `spec_version`.
        std::string version = argument("spec_version", [&] { return extract_string(spec_version); });
        // The current time goes into the record, so two calls with the same arguments can give
        // different records. The result is a plain record and carries no proof; for that it has to
        // go through delegate_verify_genesis.
        return genesis_class.make(delegate::rooted_genesis(owner, std::move(version), core::Timestamp::now()));
      },
      py::arg("chain_owner"), py::arg("spec_version") = "delegate-spec-1.0",
      signature_doc("delegate_rooted_genesis", "chain_owner, spec_version=\"delegate-spec-1.0\"",
                    "A minimal genesis rooted in `chain_owner`'s public key; nothing is\nsigned or stored.")
          .c_str());
}

}  // namespace rudivir::python::delegate_area

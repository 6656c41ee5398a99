/*
 * Composes a chain of role envelopes, and a task envelope if there is one, into a snapshot that
 * Python can read but not build. The module function copies the roles out of their Python
 * wrappers, points at the task's value in place, runs the engine's computation and either raises
 * its error or moves the result into a SnapshotObject. The snapshot's methods then render that
 * stored value as text or JSON under a shared borrow, without computing it again. The snapshot,
 * role and task envelope types must have been created before the function needs them.
 */
#include "effective_envelope.h"

#include <fmt/format.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "core/debug_text.h"
#include "core/timestamp.h"
#include "delegate/trust_gate.h"
#include "envelope_classes.h"
#include "toolkit/binding.h"
#include "toolkit/sequence.h"
#include "trust_errors.h"

namespace rudivir::python::delegate_area {
namespace {

// Holds the finished result by value, so a snapshot does not depend on the role and task objects
// it was computed from.
struct SnapshotObject {
  zelk::EffectiveEnvelopeSnapshot value;
  BorrowFlag borrow;
};

ClassType snapshot_class{"DelegateEffectiveEnvelopeSnapshot"};
// Slot that add_cached_function is given for the module function.
PyObject* effective_fn = nullptr;

// Used by both computed_at and the repr, so the two show the same text for one snapshot.
std::string computed_at_text(const zelk::EffectiveEnvelopeSnapshot& s) {
  return core::format_rfc3339(s.computed_at, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero);
}

}  // namespace

py::handle delegate_effective_envelope_snapshot_type(py::module_ module) {
  return snapshot_class.get_or_create([&] {
    DocOptions options;
    py::class_<SnapshotObject> cls(module, "DelegateEffectiveEnvelopeSnapshot",
                                   "The computed multi-role effective envelope (OPAQUE OUTPUT handle).",
                                   py::is_final());
    cls.def(
        "envelope_to_json",
        [](SnapshotObject& self) {
          SharedBorrow borrow(self.borrow);
          return core::record_to_json(self.value.envelope);
        },
        signature_doc("envelope_to_json", "$self", "The effective constraint envelope as canonical JSON.").c_str());
    cls.def(
        "chain",
        [](SnapshotObject& self) {
          SharedBorrow borrow(self.borrow);
          // Builds fresh strings, which pybind11/stl.h turns into a new Python list; changing that
          // list does not touch the snapshot.
          std::vector<std::string> out;
          out.reserve(self.value.chain.size());
          for (const auto& address : self.value.chain) out.push_back(address.to_string());
          return out;
        },
        signature_doc("chain", "$self", "The role addresses of the chain, root first, as text.").c_str());
    cls.def(
        "version_hash_hex",
        [](SnapshotObject& self) {
          SharedBorrow borrow(self.borrow);
          std::string out;
          // Two hex digits for each of the 32 bytes of a SHA-256 hash.
          out.reserve(64);
          // The width of 2 with zero padding keeps the length fixed: a byte of 10 gives "0a",
          // where plain hex would give "a" and shift the digits after it.
          for (auto byte : self.value.version_hash) fmt::format_to(std::back_inserter(out), "{:02x}", byte);
          return out;
        },
        signature_doc("version_hash_hex", "$self",
                      "SHA-256 over the chain's role-envelope versions, as 64 hex digits. Provenance\n"
                      "only: it depends on the version numbers the caller supplied.")
            .c_str());
    cls.def(
        "computed_at",
        [](SnapshotObject& self) {
          SharedBorrow borrow(self.borrow);
          return computed_at_text(self.value);
        },
        signature_doc("computed_at", "$self", "When the snapshot was computed, in RFC 3339.").c_str());
    cls.def(
        "to_json",
        [](SnapshotObject& self) {
          SharedBorrow borrow(self.borrow);
          return zelk::snapshot_to_json(self.value);
        },
        signature_doc("to_json", "$self", "The whole snapshot as one line of JSON.").c_str());
    cls.def(
        "__repr__",
        [](SnapshotObject& self) {
          SharedBorrow borrow(self.borrow);
          // Shows the length of the chain rather than its addresses, which chain() lists.
          return fmt::format("DelegateEffectiveEnvelopeSnapshot(chain_len={}, computed_at={})",
                             self.value.chain.size(), core::debug_str(computed_at_text(self.value)));
        },
        signature_doc("__repr__", "$self, /").c_str());
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    forbid_weak_references(cls);
    return py::object(cls);
  });
}

void add_effective_multi_role_envelope(py::module_ module) {
  DocOptions options;
  add_cached_function(
      effective_fn, module, "delegate_effective_multi_role_envelope",
      [](py::handle roles, py::handle task) {
        // Each role is copied while its borrow is held, and the borrow ends with its loop turn, so
        // the computation works on copies and holds no role object. Order is kept, as the first
        // item is taken for the root. An empty sequence passes here and is left to the engine to
        // reject.
        std::vector<zelk::RoleEnvelope> chain = argument("roles", [&] {
          std::vector<zelk::RoleEnvelope> out;
          for (const auto& item : sequence_items(roles)) {
            auto& held = role_envelope_class.unwrap(item, "roles");
            SharedBorrow borrow(held.borrow);
            out.push_back(held.value);
          }
          return out;
        });
        // Stays null when no task is given, which tells the engine not to narrow the chain.
        const zelk::TaskEnvelope* task_envelope = nullptr;
        // Declared outside the branch because task_envelope points into the Python object: the
        // borrow has to last until the computation below is done, not just to the end of the if.
        std::optional<SharedBorrow> task_borrow;
        // None has to be sorted out first, since unwrap rejects it as not being an instance.
        if (!task.is_none()) {
          auto& held = task_envelope_class.unwrap(task, "task");
          task_borrow.emplace(held.borrow);
          task_envelope = &held.value;
        }
        auto snapshot = delegate::effective_multi_role_envelope(chain, task_envelope);
        // The error path has to leave the function here, because the snapshot is dereferenced
        // below.
        if (!snapshot) raise_trust_error(snapshot.error());
        (void)snapshot_class.get();
        // Filled in first and then handed to Python by the cast, which takes ownership of it.
        auto object = std::make_unique<SnapshotObject>();
        object->value = std::move(*snapshot);
        return py::cast(std::move(object));
      },
      py::arg("roles"), py::arg("task") = py::none(),
      signature_doc("delegate_effective_multi_role_envelope", "roles, task=None",
                    "Compose the multi-role effective envelope over a role-envelope chain (root\n"
                    "first), narrowed by the task envelope when one is given.\n\n"
                    "Raises `DelegateEnvelopeError` for an empty chain, a task that widens the\n"
                    "chain, or an intersection that would widen; never returns an empty result.")
          .c_str());
}

}  // namespace rudivir::python::delegate_area

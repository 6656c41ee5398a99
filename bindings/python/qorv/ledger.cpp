/*
 * Lets Python create an in-memory ledger, check its hash chain and export it as JSON bytes.
 * verify_integrity runs the native walk, and make_ledger_integrity wraps the resulting optional
 * count in a verdict object whose status, flags and truth value all derive from that one optional.
 * Failures travel as exceptions out of run_qorv_call, so a verdict object never describes a broken
 * chain. The verdict type has to be registered before the first verification returns.
 */
#include "ledger.h"

#include <memory>
#include <string>
#include <utility>

#include "class_shape.h"
#include "hook_handles.h"
#include "shared_runtime.h"

namespace rudivir::python {
namespace {

using namespace qorv_area;

// Presence alone decides the verdict: a count of 5 reads as verified, no count as not determined.
// An engaged optional holding 0 would also read as verified, so whoever builds one passes no value
// when nothing was walked.
struct LedgerIntegrityObject {
  std::optional<std::uint64_t> entries_checked;  // none: not determined
};

ClassType ledger_class{"QorvInMemoryLedger"};
ClassType integrity_class{"LedgerIntegrity"};

const char* status_text(const LedgerIntegrityObject& v) { return v.entries_checked ? "verified" : "not_determined"; }

}  // namespace

py::handle ledger_integrity_type(py::module_ module) {
  return integrity_class.get_or_create([&] {
    DocOptions options;
    using V = LedgerIntegrityObject;
    py::class_<V> cls(module, "LedgerIntegrity",
                      "The verdict of a ledger hash-chain integrity walk.\n"
                      "\n"
                      "`status` is \"verified\" (the walk covered at least one entry and every check\n"
                      "held) or \"not_determined\" (there was nothing to walk). Only a verified\n"
                      "verdict is truthy, so `if ledger.verify_integrity():` fails closed. A chain\n"
                      "that does not hold never yields a verdict: the check raises.",
                      py::is_final());
    cls.def_property_readonly(
        "status", [](const V& v) { return to_py_str(status_text(v)); },
        "\"verified\" or \"not_determined\".");
    cls.def_property_readonly(
        "is_verified", [](const V& v) { return v.entries_checked.has_value(); },
        "True when the walk covered entries and every check held.");
    cls.def_property_readonly(
        "entries_checked", [](const V& v) -> py::object {
          if (!v.entries_checked) return py::none();
          return py::int_(*v.entries_checked);
        },
        "The number of entries walked, or None when nothing was walked.");
    cls.def_property_readonly(
        "is_not_determined", [](const V& v) { return !v.entries_checked.has_value(); },
        "True when nothing was walked, so nothing was verified.");
    // Without __bool__ Python would treat every instance as true, and a not-determined verdict
    // would pass an if test.
    cls.def(
        "__bool__", [](const V& v) { return v.entries_checked.has_value(); },
        signature_doc("__bool__", "$self, /").c_str());
    cls.def(
        "__repr__",
        [](const V& v) {
          std::string text = std::string("LedgerIntegrity(status=") + status_text(v);
          // Gives LedgerIntegrity(status=verified, entries_checked=3) after a walk of three
          // entries, and LedgerIntegrity(status=not_determined) when there is no count.
          if (v.entries_checked) text += ", entries_checked=" + std::to_string(*v.entries_checked);
          return to_py_str(text + ")");
        },
        signature_doc("__repr__", "$self, /").c_str());
    return finish_area_class(cls, false);
  });
}

py::object make_ledger_integrity(std::optional<std::uint64_t> entries_checked) {
  (void)integrity_class.get();  // the type must exist before its first instance
  return py::cast(LedgerIntegrityObject{entries_checked});
}

py::handle qorv_in_memory_ledger_type(py::module_ module) {
  return ledger_class.get_or_create([&] {
    DocOptions options;
    using L = InMemoryLedgerObject;
    py::class_<L> cls(module, "QorvInMemoryLedger",
                      signature_doc("QorvInMemoryLedger", "",
                                    "In-memory append-only, hash-linked knowledge ledger.\n"
                                    "\n"
                                    "Entries reach a ledger only through the engine components that own one;\n"
                                    "from Python it can be verified and exported.")
                          .c_str(),
                      py::is_final());
    cls.def(py::init([] { return L{std::make_shared<qorv::InMemoryLedger>()}; }),
            signature_doc("__init__", "self").c_str());
    cls.def(
        "verify_integrity",
        [](const L& self) {
          // The local shared_ptr keeps the ledger alive until the call has finished, whatever
          // happens to the Python object meanwhile.
          std::shared_ptr<qorv::InMemoryLedger> ledger = self.ledger;
          // If the walk fails, run_qorv_call throws and make_ledger_integrity is never reached; an
          // empty ledger passes on an empty optional and gives a falsy result.
          return make_ledger_integrity(run_qorv_call(ledger->verify_integrity()));
        },
        signature_doc("verify_integrity", "$self",
                      "Verifies the integrity of the hash chain.\n"
                      "\n"
                      "A failure raises a typed QORV exception: a tampered ledger (broken link,\n"
                      "sequence gap, hash mismatch) raises QorvAuthorityError. An empty ledger\n"
                      "gives the falsy not-determined verdict.")
            .c_str());
    cls.def(
        "export",
        [](const L& self) {
          std::shared_ptr<qorv::InMemoryLedger> ledger = self.ledger;
          const std::string text = run_qorv_call(ledger->export_json());
          // py::bytes copies the text without decoding it, so a caller wanting str has to decode;
          // json.loads accepts the bytes directly.
          return py::bytes(text);
        },
        signature_doc("export", "$self", "Exports the ledger as JSON bytes.").c_str());
    // The text is fixed and reads nothing from the ledger, so printing one never walks the chain.
    cls.def(
        "__repr__", [](const L&) { return to_py_str("QorvInMemoryLedger()"); },
        signature_doc("__repr__", "$self, /").c_str());
    return finish_area_class(cls, true);
  });
}

}  // namespace rudivir::python

// The AuditLog class: one in-memory, hash-chained engine audit log, with copies of its
// records handed to Python, and the audit-log registration step.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/audit_log/audit_log.h"
#include "core/timestamp.h"
#include "records.h"
#include "registration.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

// The state behind each Python AuditLog object. Every method below except the constructor takes
// `borrow` before it converts arguments or touches `log`: ExclusiveBorrow where the log or its
// holds change, SharedBorrow where they are only read. A new method has to keep to this, because
// converting arguments can run Python code while the call is under way.
struct AuditLogObject {
  core::AuditLog log;
  BorrowFlag borrow;
};

// The name is written out again in audit_log_type and register_audit_log, so a rename has to
// change all three.
ClassType audit_log_class{"AuditLog"};

constexpr const char* kAuditLogDoc =
    "An append-only, hash-chained audit log.\n"
    "\n"
    "Each appended entry receives a SHA-256 hash computed from its core fields and the\n"
    "hash of the immediately preceding entry, so any later change, removal or\n"
    "reordering of a stored entry breaks the chain.\n"
    "\n"
    "Example:\n"
    "    log = AuditLog()\n"
    "    log.append(AuditEventType(\"WorkflowStarted\"), \"alice\", \"start\", \"wf-1\", \"success\")\n"
    "    assert len(log) == 1\n"
    "    assert log.verify_chain().is_verified";

// Returns an owned string rather than a view, so that append can move the text into the log.
std::string string_argument(py::handle object, const char* name) {
  return argument(name, [&] { return extract_string(object); });
}

// None, or a dict of str to str in key order (the text conversion's TypeError
// otherwise).
core::AuditMetadata metadata_argument(py::handle object) {
  core::AuditMetadata metadata;
  // None gives an empty map, the same as an empty dict.
  if (object.is_none()) return metadata;
  argument("metadata", [&] {
    if (!PyDict_Check(object.ptr())) throw_not_instance(object, "dict");
  });
  // The walk runs outside argument(), so a bad key or value is raised without passing through the
  // "metadata" wrapper used for the dict check above.
  walk_dict(object.ptr(), [&](PyObject* key, PyObject* value) {
    std::string k = extract_string(key);
    // The key is converted first, so a bad key fails before its value is looked at. Should two
    // keys yield the same text, the later value replaces the earlier one.
    metadata.insert_or_assign(std::move(k), extract_string(value));
  });
  return metadata;
}

std::vector<core::AuditRetentionPolicy> policies_argument(py::handle object) {
  return argument("policies", [&] {
    // A str is itself a sequence and would pass the next check, then be walked character by
    // character: "ab" would be read as the two items "a" and "b". It is therefore refused first.
    if (PyUnicode_Check(object.ptr())) throw_python(PyExc_TypeError, "Can't extract `str` to `Vec`");
    if (!PySequence_Check(object.ptr())) throw_not_instance(object, "Sequence");
    Py_ssize_t size = PySequence_Size(object.ptr());
    // PySequence_Size returns -1 with a Python exception set, for instance when `__len__` raises.
    // Passing that exception on here also keeps a negative size out of the cast in reserve.
    if (size < 0) throw_current();
    std::vector<core::AuditRetentionPolicy> policies;
    policies.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      // PySequence_GetItem returns a new reference, which the steal takes over without counting it
      // again. The size was read once before the loop, so if the sequence shrinks meanwhile, the
      // failed lookup ends the conversion through checked().
      py::object item = py::reinterpret_steal<py::object>(checked(PySequence_GetItem(object.ptr(), i)));
      policies.push_back(audit::retention_policy_item(item));
    }
    return policies;
  });
}

// `name` only serves the message: a bad start_iso raises ValueError with "invalid start_iso
// timestamp: " followed by the parser's reason.
core::Timestamp parse_iso(std::string_view text, const char* name) {
  auto parsed = core::parse_rfc3339(text);
  if (!parsed) {
    throw_python(PyExc_ValueError,
                 "invalid " + std::string(name) + " timestamp: " + std::string(core::to_string(parsed.error())));
  }
  return *parsed;
}

// Builds one Python entry per record, in the vector's order; an empty vector gives an empty list,
// not None.
py::list entries_to_py(const std::vector<core::AuditEntry>& entries) {
  py::list list;
  for (const core::AuditEntry& e : entries) list.append(audit::make_entry(e));
  return list;
}

// The methods take `self` as non-const even for reads, since a borrow has to be recorded in the
// object's flag. The docstrings are temporaries that die at the end of each def call, which works
// because pybind11 keeps its own copy of the text.
void define_audit_log(py::class_<AuditLogObject>& cls) {
  cls.def(py::init([] { return std::make_unique<AuditLogObject>(); }), signature_doc("__init__", "self").c_str());
  cls.def(
      "append",
      [](AuditLogObject& self, py::handle event_type, py::handle actor, py::handle action, py::handle resource,
         py::handle outcome, py::handle metadata) {
        ExclusiveBorrow borrow(self.borrow);
        // Arguments are converted in parameter order, so the first bad one is the one reported.
        // All conversions finish before the log is called, so a failure in any of them appends
        // nothing.
        core::AuditEventType type = audit::event_type_argument(event_type, "event_type");
        std::string who = string_argument(actor, "actor");
        std::string what = string_argument(action, "action");
        std::string target = string_argument(resource, "resource");
        std::string result = string_argument(outcome, "outcome");
        core::AuditMetadata pairs = metadata_argument(metadata);
        // `entry` refers to the record held by the log, so the Python copy is made while the
        // exclusive borrow still stands.
        const core::AuditEntry& entry = self.log.append(std::move(type), std::move(who), std::move(what),
                                                        std::move(target), std::move(result), std::move(pairs));
        return audit::make_entry(entry);
      },
      py::arg("event_type"), py::arg("actor"), py::arg("action"), py::arg("resource"), py::arg("outcome"),
      py::arg_v("metadata", py::none(), "None"),
      signature_doc("append", "self, event_type, actor, action, resource, outcome, metadata=None",
                    "Appends a new entry to the log.\n\nReturns a copy of the stored entry.")
          .c_str());
  cls.def(
      "get",
      [](AuditLogObject& self, py::handle sequence_number) -> py::object {
        SharedBorrow borrow(self.borrow);
        std::uint64_t seq = argument("sequence_number", [&] { return extract_u64(sequence_number); });
        // The pointer leads into the log and is used only under the borrow; what Python receives
        // is made from it by make_entry.
        const core::AuditEntry* entry = self.log.get(seq);
        if (entry == nullptr) return py::none();
        return audit::make_entry(*entry);
      },
      py::arg("sequence_number"),
      signature_doc("get", "self, sequence_number",
                    "Returns the entry with the given sequence number, or None.\n\n"
                    "None also for an entry that retention has removed.")
          .c_str());
  // One body serves both `len()` and `__len__`. Because the class defines `__len__` and no
  // `__bool__`, an empty log counts as false in a Python condition.
  auto size = [](AuditLogObject& self) {
    SharedBorrow borrow(self.borrow);
    return self.log.size();
  };
  cls.def("len", size, signature_doc("len", "self", "Returns the number of entries in the log.").c_str());
  cls.def("__len__", size, signature_doc("__len__", "self, /").c_str());
  cls.def(
      "is_empty",
      [](AuditLogObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.log.empty();
      },
      signature_doc("is_empty", "self", "Returns True when the log contains no entries.").c_str());
  cls.def(
      "entries",
      [](AuditLogObject& self) {
        SharedBorrow borrow(self.borrow);
        // The list is a snapshot: entries appended later do not show up in it.
        return entries_to_py(self.log.entries());
      },
      signature_doc("entries", "self", "Returns all entries in the log as a list.").c_str());
  cls.def(
      "last_entry",
      [](AuditLogObject& self) -> py::object {
        SharedBorrow borrow(self.borrow);
        const core::AuditEntry* last = self.log.last_entry();
        if (last == nullptr) return py::none();
        return audit::make_entry(*last);
      },
      signature_doc("last_entry", "self", "Returns the most recently appended entry, or None.").c_str());
  cls.def(
      "verify_chain",
      [](AuditLogObject& self) {
        SharedBorrow borrow(self.borrow);
        return audit::make_verification_result(self.log.verify_chain());
      },
      signature_doc("verify_chain", "self",
                    "Verifies the integrity of the full hash chain.\n\n"
                    "Returns a ChainVerificationResult; an empty log gives \"not_determined\".")
          .c_str());
  cls.def(
      "verify_range",
      [](AuditLogObject& self, py::handle start, py::handle end) {
        SharedBorrow borrow(self.borrow);
        // Both bounds are converted before any checking starts, `start` first, and are handed on
        // as given; their order is not compared here.
        std::uint64_t first = argument("start", [&] { return extract_u64(start); });
        std::uint64_t last = argument("end", [&] { return extract_u64(end); });
        return audit::make_verification_result(self.log.verify_range(first, last));
      },
      py::arg("start"), py::arg("end"),
      signature_doc("verify_range", "self, start, end",
                    "Verifies a contiguous sub-range of the hash chain (inclusive on both ends).\n\n"
                    "start and end are sequence numbers, both inclusive. The first entry of the range\n"
                    "is also checked against the hash of its predecessor.")
          .c_str());
  cls.def(
      "apply_retention",
      [](AuditLogObject& self, py::handle policies) {
        ExclusiveBorrow borrow(self.borrow);
        // The whole sequence is converted before the log is touched, so a bad third policy means
        // the first two have removed nothing either.
        std::vector<core::AuditRetentionPolicy> list = policies_argument(policies);
        return entries_to_py(self.log.apply_retention(list));
      },
      py::arg("policies"),
      signature_doc("apply_retention", "self, policies",
                    "Applies retention policies to the log.\n\n"
                    "Removes every entry older than the max_age of a policy for its event type and\n"
                    "returns the removed entries in log order, whatever the policy's action.\n"
                    "Entries protected by any active LegalHold are never removed.")
          .c_str());
  cls.def(
      "add_legal_hold",
      [](AuditLogObject& self, py::handle hold) {
        ExclusiveBorrow borrow(self.borrow);
        // The hold is converted before add_legal_hold runs, so an argument of the wrong type
        // leaves the existing holds as they were.
        self.log.add_legal_hold(audit::legal_hold_argument(hold, "hold"));
      },
      py::arg("hold"),
      signature_doc("add_legal_hold", "self, hold",
                    "Adds a legal hold that protects a range of entries from retention.")
          .c_str());
  cls.def(
      "remove_legal_hold",
      [](AuditLogObject& self, py::handle hold_id) {
        ExclusiveBorrow borrow(self.borrow);
        self.log.remove_legal_hold(argument("hold_id", [&] { return extract_str(hold_id); }));
      },
      py::arg("hold_id"),
      signature_doc("remove_legal_hold", "self, hold_id", "Removes a legal hold by its hold_id.").c_str());
  cls.def(
      "legal_holds",
      [](AuditLogObject& self) {
        SharedBorrow borrow(self.borrow);
        py::list list;
        for (const core::LegalHold& h : self.log.legal_holds()) list.append(audit::make_legal_hold(h));
        return list;
      },
      signature_doc("legal_holds", "self", "Returns all active legal holds.").c_str());
  cls.def(
      "generate_report",
      [](AuditLogObject& self, py::handle start_iso, py::handle end_iso) {
        SharedBorrow borrow(self.borrow);
        // These views do not own their text; they rely on the caller's argument objects, which
        // stay alive for the length of the call.
        std::string_view start_text = argument("start_iso", [&] { return extract_str(start_iso); });
        std::string_view end_text = argument("end_iso", [&] { return extract_str(end_iso); });
        // Parsing starts only after both arguments have passed the text conversion, so an end_iso
        // that is not a str is reported ahead of a malformed start_iso.
        core::Timestamp start = parse_iso(start_text, "start_iso");
        core::Timestamp end = parse_iso(end_text, "end_iso");
        return audit::make_compliance_report(self.log.generate_report(start, end));
      },
      py::arg("start_iso"), py::arg("end_iso"),
      signature_doc("generate_report", "self, start_iso, end_iso",
                    "Generates a compliance report for the given time period.\n\n"
                    "start_iso is inclusive and end_iso exclusive (RFC 3339 texts). The chain verdict\n"
                    "covers the whole log. Raises ValueError when a timestamp cannot be parsed.")
          .c_str());
  cls.def(
      "__repr__",
      [](AuditLogObject& self) {
        SharedBorrow borrow(self.borrow);
        // A log with three entries prints as `AuditLog(entries=3)`.
        return to_py_str("AuditLog(entries=" + std::to_string(self.log.size()) + ")");
      },
      signature_doc("__repr__", "self, /").c_str());
}

// The class is built inside the callback given to get_or_create, so the methods are defined as
// part of creating the type and not on each request for it.
py::handle audit_log_type(py::module_ module) {
  return audit_log_class.get_or_create([&] {
    DocOptions options;
    py::class_<AuditLogObject> cls(module, "AuditLog", kAuditLogDoc);
    define_audit_log(cls);
    // pybind11 takes `__module__` from the scope the class is made in, so the override has to come
    // after the class exists.
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace

// AuditLog can be registered ahead of the result, policy and hold types because its methods take
// their arguments as plain handles and convert them only when called.
void register_audit_log(py::module_& module) {
  add_to_module(module, "AuditEventType", audit::event_type_type(module));
  add_to_module(module, "AuditEntry", audit::entry_type(module));
  add_to_module(module, "AuditLog", audit_log_type(module));
  add_to_module(module, "ChainVerificationResult", audit::verification_result_type(module));
  add_to_module(module, "AuditRetentionAction", audit::retention_action_type(module));
  add_to_module(module, "AuditRetentionPolicy", audit::retention_policy_type(module));
  add_to_module(module, "LegalHold", audit::legal_hold_type(module));
  add_to_module(module, "AuditComplianceReport", audit::compliance_report_type(module));
}

}  // namespace rudivir::python

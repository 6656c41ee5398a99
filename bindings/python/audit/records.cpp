/*
 * Exposes the core audit values to Python through pybind11, wrapping each one in an object that
 * pairs the value with a borrow flag. Each *_type function builds a class inside its static cell
 * by running the matching define_* function and then finish. The make_* functions move core values
 * into new Python objects, while event_type_argument, retention_policy_item and
 * legal_hold_argument check a Python object and copy its value back out. Property getters hold a
 * shared borrow while they read and return newly built Python values. Some getters return objects
 * of another class here, so that class must be registered before they run.
 */
#include "records.h"

#include <memory>
#include <string>
#include <utility>

#include "core/debug_text.h"
#include "core/float_format.h"
#include "runtime.h"
#include "toolkit/binding.h"
#include "validation.h"

namespace rudivir::python::audit {
namespace {

// Default-constructible on purpose: the constructors and make_event_type allocate the wrapper
// first and then assign value, so the initial kind is only a placeholder. The flag belongs to this
// one object, so borrowing one event type does not affect another.
struct EventTypeObject {
  core::AuditEventType value = core::AuditEventType::Kind::WorkflowStarted;
  BorrowFlag borrow;
};

struct EntryObject {
  core::AuditEntry entry;
  BorrowFlag borrow;
};

struct RetentionActionObject {
  core::AuditRetentionAction value = core::AuditRetentionAction::Archive;
  BorrowFlag borrow;
};

// The policy has no empty state to start from, so the initializer supplies a placeholder that the
// Python constructor replaces before the object is handed over.
struct RetentionPolicyObject {
  core::AuditRetentionPolicy policy{core::AuditEventType::Kind::WorkflowStarted, {}, core::AuditRetentionAction::Delete};
  BorrowFlag borrow;
};

struct LegalHoldObject {
  core::LegalHold hold;
  BorrowFlag borrow;
};

struct VerificationResultObject {
  core::ChainVerificationResult result;
  BorrowFlag borrow;
};

struct ComplianceReportObject {
  core::AuditComplianceReport report;
  BorrowFlag borrow;
};

// One cell per Python class, filled by the matching *_type function and read for instance checks.
// They need static storage because the __eq__ lambdas capture a cell by reference and live as long
// as the Python class does.
ClassType event_type_class{"AuditEventType"};
ClassType entry_class{"AuditEntry"};
ClassType retention_action_class{"AuditRetentionAction"};
ClassType retention_policy_class{"AuditRetentionPolicy"};
ClassType legal_hold_class{"LegalHold"};
ClassType verification_result_class{"ChainVerificationResult"};
ClassType compliance_report_class{"AuditComplianceReport"};

// Py_NotImplemented is a borrowed pointer to a shared singleton, so the reference count must be
// raised before an owning py::object is returned. Stealing it would drop a count this code does
// not own.
py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

// The built-in display names in kind order; anything else names a custom kind.
core::AuditEventType event_type_from_name(std::string_view name) {
  using Kind = core::AuditEventType::Kind;
  // Walks the kinds by number and stops before Custom, so the enum must keep the built-in kinds
  // contiguous, with WorkflowStarted first and Custom right after the last of them. A kind placed
  // after Custom would not be found by name.
  for (auto k = static_cast<std::uint8_t>(Kind::WorkflowStarted); k < static_cast<std::uint8_t>(Kind::Custom); ++k) {
    auto kind = static_cast<Kind>(k);
    // The comparison is exact, so a built-in name typed in another case falls through the loop and
    // becomes a custom type instead of raising an error.
    if (core::domain_event_kind_name(kind) == name) return core::AuditEventType(kind);
  }
  // The view may point into a Python string owned by the caller, so the custom kind receives its
  // own copy of the characters.
  return core::AuditEventType::custom(std::string(name));
}

// Takes the value by move and passes ownership of the wrapper to Python. Getters call it with a
// stored event type, which the by-value parameter copies, so the new object is independent of the
// entry or policy it came from.
py::object make_event_type(core::AuditEventType value) {
  (void)event_type_class.get();
  auto object = std::make_unique<EventTypeObject>();
  object->value = std::move(value);
  return py::cast(std::move(object));
}

// Used by the policy's action getter; the result is a new object on each call, so callers should
// compare actions with == and not with `is`.
py::object make_retention_action(core::AuditRetentionAction value) {
  (void)retention_action_class.get();
  auto object = std::make_unique<RetentionActionObject>();
  object->value = value;
  return py::cast(std::move(object));
}

// == against the same class (or a subclass); NotImplemented otherwise, so the
// interpreter falls back to identity. != negates the interpreter's ==; no ordering
// and no hash.
template <typename Object, typename Equal>
void add_equality(py::class_<Object>& cls, ClassType& cell, Equal equal) {
  // The other operand arrives as a raw handle so that an unrelated type reaches the body and can
  // be answered with NotImplemented. A typed parameter would make pybind11 reject the call before
  // the body ran.
  cls.def(
      "__eq__",
      [&cell, equal](Object& self, py::handle other) -> py::object {
        if (!py::isinstance(other, cell.get())) return not_implemented();
        auto& that = other.cast<Object&>();
        // Borrows are taken only after the type check and the cast, since the other object's flag
        // cannot be reached until its type is known.
        SharedBorrow mine(self.borrow);
        // The identity test comes before the second borrow, so `x == x` takes the shared flag once
        // and skips the value comparison.
        if (&that == &self) return py::bool_(true);
        SharedBorrow theirs(that.borrow);
        return py::bool_(equal(self, that));
      },
      py::arg("other"), signature_doc("__eq__", "self, other, /").c_str());
  // Goes through the full Python comparison, so an __eq__ overridden in a subclass also decides
  // !=. For `x != 5`, both sides decline ==, the identity fallback gives False, and the result
  // here is True.
  cls.def(
      "__ne__",
      [](py::handle self, py::handle other) -> py::object {
        // PyObject_RichCompare returns a new reference, so it is stolen. Borrowing it would leak
        // one reference per comparison.
        py::object equal = py::reinterpret_steal<py::object>(checked(PyObject_RichCompare(self.ptr(), other.ptr(), Py_EQ)));
        const int truth = PyObject_IsTrue(equal.ptr());
        // PyObject_IsTrue gives -1 when the truth test itself raises. Without this branch, -1
        // would fail the `truth == 0` test and a pending error would come back as False.
        if (truth < 0) throw_current();
        return py::bool_(truth == 0);
      },
      py::arg("other"), signature_doc("__ne__", "self, other, /").c_str());
  // With None here, instances are unhashable: using one as a dict key or set member raises
  // TypeError.
  cls.attr("__hash__") = py::none();
}

// Last step of class creation, run after the define_* function has added the members. Classes
// passed with constructible false get their instances from the make_* functions instead of from
// Python calls.
template <typename Object>
py::object finish(py::class_<Object>& cls, bool constructible) {
  set_class_module(cls, "builtins");
  if (!constructible) forbid_python_construction(cls);
  return py::object(cls);
}

// Renders user text in debug form for use inside error messages.
std::string quoted(std::string_view text) {
  std::string out;
  core::append_debug_str(out, text);
  return out;
}

// ---- AuditEventType ---------------------------------------------------------------

void define_event_type(py::class_<EventTypeObject>& cls) {
  // Accepts a raw handle and converts it inside argument, which is given the parameter name. The
  // view from extract_str is used while the caller's `name` object is still alive, and
  // event_type_from_name copies it if it has to be kept.
  cls.def(py::init([](py::handle name) {
            auto object = std::make_unique<EventTypeObject>();
            object->value = event_type_from_name(argument("name", [&] { return extract_str(name); }));
            return object;
          }),
          py::arg("name"), signature_doc("__init__", "self, name").c_str());
  // Skips the built-in lookup: `AuditEventType("NodeFailed")` searches the built-in kinds first,
  // while `AuditEventType.custom("NodeFailed")` goes straight to the custom constructor.
  cls.def_static(
      "custom",
      [](py::handle name) {
        return make_event_type(core::AuditEventType::custom(argument("name", [&] { return extract_string(name); })));
      },
      py::arg("name"), signature_doc("custom", "name", "Creates a custom audit event type.").c_str());
  // Shared by `name` and `__str__`, so the two cannot drift apart. It captures nothing and can
  // therefore be registered twice without lifetime concerns.
  auto display = [](EventTypeObject& self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str(self.value.text());
  };
  cls.def_property_readonly("name", display, "Returns the string representation of this event type.");
  cls.def("__str__", display, signature_doc("__str__", "self, /").c_str());
  cls.def(
      "__repr__",
      [](EventTypeObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str("AuditEventType(" + self.value.text() + ")");
      },
      signature_doc("__repr__", "self, /").c_str());
  // The lambda itself takes no borrow, because add_equality already holds both objects' flags when
  // it calls it.
  add_equality(cls, event_type_class,
               [](const EventTypeObject& a, const EventTypeObject& b) { return a.value == b.value; });
}

// ---- AuditEntry --------------------------------------------------------------------

template <typename Get>
void entry_text(py::class_<EntryObject>& cls, const char* name, const char* doc, Get get) {
  // The getter is captured by value because the property outlives this call. It is meant for text
  // fields only; numbers, dicts and nested objects are registered separately in define_entry.
  cls.def_property_readonly(
      name,
      [get](EntryObject& self) {
        SharedBorrow borrow(self.borrow);
        // Conversion happens before the borrow ends, which matters for getters that return a
        // reference into the entry rather than a new string.
        return to_py_str(get(self.entry));
      },
      doc);
}

// Registers getters only, with no setters and no constructor. An entry's content is therefore
// fixed from the Python side once make_entry has filled it.
void define_entry(py::class_<EntryObject>& cls) {
  using E = core::AuditEntry;
  cls.def_property_readonly(
      "sequence_number",
      [](EntryObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.entry.sequence_number;
      },
      "Monotonically increasing sequence number (0-based).");
  // The explicit reference return type stops the lambda from copying the string on each read. The
  // timestamp getter below has no such type because it returns a newly formatted string, and a
  // reference to that would dangle.
  entry_text(cls, "prev_hash", "Hex-encoded SHA-256 hash of the preceding entry.",
             [](const E& e) -> const std::string& { return e.prev_hash; });
  entry_text(cls, "timestamp", "ISO 8601 timestamp of when the entry was created.",
             [](const E& e) { return python_timestamp(e.timestamp); });
  cls.def_property_readonly(
      "event_type",
      [](EntryObject& self) {
        SharedBorrow borrow(self.borrow);
        // Each read builds a new Python object, so `e.event_type == e.event_type` is True while
        // `e.event_type is e.event_type` is False.
        return make_event_type(self.entry.event_type);
      },
      "The event type classification.");
  entry_text(cls, "actor", "Identifier of the actor (user, service, agent) that caused the event.",
             [](const E& e) -> const std::string& { return e.actor; });
  entry_text(cls, "action", "Human-readable description of the action performed.",
             [](const E& e) -> const std::string& { return e.action; });
  entry_text(cls, "resource", "Identifier of the resource affected by the action.",
             [](const E& e) -> const std::string& { return e.resource; });
  entry_text(cls, "outcome", "Outcome of the action (e.g. \"success\", \"failure\", \"denied\").",
             [](const E& e) -> const std::string& { return e.outcome; });
  cls.def_property_readonly(
      "metadata",
      [](EntryObject& self) {
        SharedBorrow borrow(self.borrow);
        // A new dict is filled on each read. Changing the returned dict leaves the entry, and the
        // data its hash was recorded with, untouched.
        py::dict dict;
        for (const auto& [key, value] : self.entry.metadata) dict[to_py_str(key)] = to_py_str(value);
        return dict;
      },
      "Arbitrary key-value metadata attached to the entry.");
  entry_text(cls, "hash", "Hex-encoded SHA-256 hash of this entry.",
             [](const E& e) -> const std::string& { return e.hash; });
  cls.def(
      "__repr__",
      [](EntryObject& self) {
        SharedBorrow borrow(self.borrow);
        const E& e = self.entry;
        // Values are inserted without quotes or escaping, for example `AuditEntry(seq=3,
        // type=NodeFailed, actor=svc, resource=db)`. The text suits logs, but a comma inside an
        // actor name makes it ambiguous to parse.
        return to_py_str("AuditEntry(seq=" + std::to_string(e.sequence_number) + ", type=" + e.event_type.text() +
                         ", actor=" + e.actor + ", resource=" + e.resource + ")");
      },
      signature_doc("__repr__", "self, /").c_str());
}

// ---- AuditRetentionAction ----------------------------------------------------------

void define_retention_action(py::class_<RetentionActionObject>& cls) {
  cls.def(py::init([](py::handle action) {
            // The view refers to the caller's string, which stays alive for the whole call, so no
            // copy is needed for the comparisons and the error text below.
            std::string_view text = argument("action", [&] { return extract_str(action); });
            auto object = std::make_unique<RetentionActionObject>();
            // Matching is exact and lower case, so "Archive" is rejected. Unlike event types,
            // there is no custom fallback, because an unknown action has no meaning for retention.
            if (text == "archive") {
              object->value = core::AuditRetentionAction::Archive;
            } else if (text == "delete") {
              object->value = core::AuditRetentionAction::Delete;
            } else {
              throw_python(PyExc_ValueError, "retention action must be 'archive' or 'delete', got " + quoted(text));
            }
            return object;
          }),
          py::arg("action"), signature_doc("__init__", "self, action").c_str());
  // One lambda serves both `name` and `__str__`, and the text comes from the same core function
  // that __repr__ and the policy's __repr__ use.
  auto name = [](RetentionActionObject& self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str(core::audit_retention_action_name(self.value));
  };
  cls.def_property_readonly("name", name, "Returns the string name of this action.");
  cls.def("__str__", name, signature_doc("__str__", "self, /").c_str());
  cls.def(
      "__repr__",
      [](RetentionActionObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str("RetentionAction(" + std::string(core::audit_retention_action_name(self.value)) + ")");
      },
      signature_doc("__repr__", "self, /").c_str());
  add_equality(cls, retention_action_class,
               [](const RetentionActionObject& a, const RetentionActionObject& b) { return a.value == b.value; });
}

// ---- AuditRetentionPolicy ----------------------------------------------------------

void define_retention_policy(py::class_<RetentionPolicyObject>& cls) {
  // Arguments are converted in order, and the seconds are turned into a duration only after the
  // action has been checked. A call with both an unusable duration and an action of the wrong type
  // therefore reports the action. The policy is assembled last, so a failure leaves no partial
  // object behind.
  cls.def(py::init([](py::handle event_type, py::handle max_age_secs, py::handle action) {
            core::AuditEventType type = event_type_argument(event_type, "event_type");
            double seconds = argument("max_age_secs", [&] { return extract_f64(max_age_secs); });
            core::AuditRetentionAction what = argument("action", [&] {
              // The instance check must come before the cast to a reference. It also means the
              // string "delete" is not taken in place of an AuditRetentionAction object.
              check_instance(action, retention_action_class.get(), "AuditRetentionAction");
              auto& object = action.cast<RetentionActionObject&>();
              SharedBorrow borrow(object.borrow);
              // The enum is returned by value and the borrow ends with this lambda, so the new
              // policy keeps no tie to the action object it was made from.
              return object.value;
            });
            // Extraction only proves that the argument is a float; this step decides whether that
            // float can be held as a duration. Failure comes back as a value and is turned into
            // ValueError here.
            auto age = seconds_to_duration("max_age_secs", seconds);
            if (!age) throw_python(PyExc_ValueError, age.error());
            auto object = std::make_unique<RetentionPolicyObject>();
            object->policy = core::AuditRetentionPolicy{std::move(type), *age, what};
            return object;
          }),
          py::arg("event_type"), py::arg("max_age_secs"), py::arg("action"),
          signature_doc("__init__", "self, event_type, max_age_secs, action").c_str());
  cls.def_property_readonly(
      "event_type",
      [](RetentionPolicyObject& self) {
        SharedBorrow borrow(self.borrow);
        // Returns a copy wrapped in a new object, so the policy's own event type is not reachable
        // for change through it.
        return make_event_type(self.policy.event_type);
      },
      "The event type this policy applies to.");
  cls.def_property_readonly(
      "max_age_secs",
      [](RetentionPolicyObject& self) {
        SharedBorrow borrow(self.borrow);
        // Computed from the stored duration and not from the float passed in, so it shows the
        // value retention works with after conversion.
        return self.policy.max_age.as_secs_f64();
      },
      "Maximum age in seconds.");
  cls.def_property_readonly(
      "action",
      [](RetentionPolicyObject& self) {
        SharedBorrow borrow(self.borrow);
        return make_retention_action(self.policy.action);
      },
      "The retention action.");
  cls.def(
      "__repr__",
      [](RetentionPolicyObject& self) {
        SharedBorrow borrow(self.borrow);
        const auto& p = self.policy;
        return to_py_str("RetentionPolicy(event_type=" + p.event_type.text() +
                         ", max_age_secs=" + core::display_float(p.max_age.as_secs_f64()) +
                         ", action=" + std::string(core::audit_retention_action_name(p.action)) + ")");
      },
      signature_doc("__repr__", "self, /").c_str());
}

// ---- LegalHold ---------------------------------------------------------------------

void define_legal_hold(py::class_<LegalHoldObject>& cls) {
  // Fields are written straight into the new hold while the arguments are converted. If a
  // conversion or the range check throws, the unique_ptr frees the half-filled object and Python
  // sees only the exception.
  cls.def(py::init([](py::handle hold_id, py::handle reason, py::handle start_seq, py::handle end_seq) {
            auto object = std::make_unique<LegalHoldObject>();
            core::LegalHold& h = object->hold;
            h.hold_id = argument("hold_id", [&] { return extract_string(hold_id); });
            h.reason = argument("reason", [&] { return extract_string(reason); });
            h.start_seq = argument("start_seq", [&] { return extract_u64(start_seq); });
            h.end_seq = argument("end_seq", [&] { return extract_u64(end_seq); });
            // A reversed range would hold nothing, and retention would then delete the
            // entries the hold was made to keep.
            if (h.start_seq > h.end_seq) {
              throw_python(PyExc_ValueError, "legal hold range must have start_seq <= end_seq, got start_seq=" +
                                                 std::to_string(h.start_seq) + ", end_seq=" + std::to_string(h.end_seq));
            }
            // Stamped here after validation and not accepted from the caller, so a hold built from
            // Python always carries its real creation time.
            h.created_at = core::Timestamp::now();
            return object;
          }),
          py::arg("hold_id"), py::arg("reason"), py::arg("start_seq"), py::arg("end_seq"),
          signature_doc("__init__", "self, hold_id, reason, start_seq, end_seq").c_str());
  // The outer lambda may capture cls by reference because it runs only inside this function. The
  // inner one must capture get by value, since Python calls it long after this function has
  // returned.
  auto text = [&](const char* name, const char* doc, auto get) {
    cls.def_property_readonly(
        name,
        [get](LegalHoldObject& self) {
          SharedBorrow borrow(self.borrow);
          return to_py_str(get(self.hold));
        },
        doc);
  };
  // A pointer to member selects the field, so one helper serves both ends of the range. It is
  // captured by value for the same lifetime reason as in the text helper.
  auto number = [&](const char* name, const char* doc, std::uint64_t core::LegalHold::*field) {
    cls.def_property_readonly(
        name,
        [field](LegalHoldObject& self) {
          SharedBorrow borrow(self.borrow);
          return self.hold.*field;
        },
        doc);
  };
  using H = core::LegalHold;
  text("hold_id", "Unique identifier for this hold.", [](const H& h) -> const std::string& { return h.hold_id; });
  text("reason", "Human-readable reason for the hold.", [](const H& h) -> const std::string& { return h.reason; });
  text("created_at", "ISO 8601 timestamp when the hold was created.",
       [](const H& h) { return python_timestamp(h.created_at); });
  number("start_seq", "Start of the sequence range (inclusive).", &H::start_seq);
  number("end_seq", "End of the sequence range (inclusive).", &H::end_seq);
  cls.def(
      "__repr__",
      [](LegalHoldObject& self) {
        SharedBorrow borrow(self.borrow);
        const H& h = self.hold;
        // Prints for example `LegalHold(id=h1, range=(5, 7), reason=audit)`. The round brackets
        // are only layout: both 5 and 7 are inside the hold.
        return to_py_str("LegalHold(id=" + h.hold_id + ", range=(" + std::to_string(h.start_seq) + ", " +
                         std::to_string(h.end_seq) + "), reason=" + h.reason + ")");
      },
      signature_doc("__repr__", "self, /").c_str());
}

// ---- ChainVerificationResult -------------------------------------------------------

constexpr const char* kVerificationResultDoc =
    "Verdict of a hash-chain walk over an AuditLog.\n"
    "\n"
    "    status            is_verified  entries_checked  meaning\n"
    "    \"verified\"        True         entries walked   the walk ran end to end and every link held\n"
    "    \"failed\"          False        entries passed   a hash or link did not hold (see\n"
    "                                                     first_invalid_sequence, error_message)\n"
    "    \"not_determined\"  False        None             nothing was walked\n"
    "\n"
    "\"not_determined\" is NOT a tamper finding: an empty log is the usual cause, and it\n"
    "means the control did not run. `valid` is deprecated, not absent: it returns\n"
    "exactly `is_verified`, warns on every read, and is removed in 4.48.0.";

using Status = core::ChainVerificationResult::Status;

// Members here follow one rule: the status decides which other fields mean anything. Getters whose
// field does not apply to the current status return None instead of the number or text stored in
// the struct.
void define_verification_result(py::class_<VerificationResultObject>& cls) {
  cls.def_property_readonly(
      "status",
      [](VerificationResultObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(self.result.status_text());
      },
      "The verdict: \"verified\", \"failed\" or \"not_determined\".");
  cls.def_property_readonly(
      "is_verified",
      [](VerificationResultObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.result.is_verified();
      },
      "True only when the walk ran end to end and every link held.\n\n"
      "False for \"not_determined\": an unwalked chain is not a verified one.");
  cls.def_property_readonly(
      "is_not_determined",
      [](VerificationResultObject& self) {
        SharedBorrow borrow(self.borrow);
        // Needed next to is_verified because that is False both for a broken chain and for one
        // that was not walked. This property tells the two apart without comparing strings.
        return self.result.status == Status::NotDetermined;
      },
      "True when nothing was walked, so nothing was verified.");
  cls.def_property_readonly(
      "valid",
      [](VerificationResultObject& self) {
        SharedBorrow borrow(self.borrow);
        // The status text goes into the warning because the boolean alone cannot separate "failed"
        // from "not_determined".
        warn_deprecated_valid("ChainVerificationResult", self.result.status_text());
        return self.result.is_verified();
      },
      "Deprecated alias of ``is_verified``. Removed in 4.48.0.\n\n"
      "Returns exactly ``is_verified`` (False for \"not_determined\"), never an independent\n"
      "truth that could drift from it. It is a two-state property over a three-state\n"
      "model: the third state is carried by the DeprecationWarning, which names the\n"
      "verdict's actual status.");
  cls.def_property_readonly(
      "entries_checked",
      [](VerificationResultObject& self) -> py::object {
        SharedBorrow borrow(self.borrow);
        // None and 0 differ: a walk that fails at the very first entry can report 0 passed, while
        // None says no walk took place. Returning the raw count would merge the two.
        if (self.result.status == Status::NotDetermined) return py::none();
        return py::int_(self.result.entries_checked);
      },
      "Number of entries the verdict was earned over, or None when nothing\nwas walked.");
  cls.def_property_readonly(
      "first_invalid_sequence",
      [](VerificationResultObject& self) -> py::object {
        SharedBorrow borrow(self.borrow);
        // Sequence numbers start at 0, so 0 is a real position and cannot stand for "no failure".
        // The status is tested instead, and a verified or unwalked chain gives None.
        if (self.result.status != Status::Failed) return py::none();
        return py::int_(self.result.first_invalid_sequence);
      },
      "Sequence number of the first entry that failed verification, if any.");
  cls.def_property_readonly(
      "error_message",
      [](VerificationResultObject& self) -> py::object {
        SharedBorrow borrow(self.borrow);
        // Tests the status and not whether the message is empty, so a failed walk returns its
        // message even if that text is empty.
        if (self.result.status != Status::Failed) return py::none();
        return to_py_str(self.result.error_message);
      },
      "Human-readable error message when the walk failed.");
  // Without this method Python would treat the object as true whatever the verdict. With it, `if
  // result:` passes only for a verified chain, and an unwalked one counts as false just like a
  // failed one.
  cls.def(
      "__bool__",
      [](VerificationResultObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.result.is_verified();
      },
      signature_doc("__bool__", "self, /").c_str());
  cls.def(
      "__repr__",
      [](VerificationResultObject& self) {
        SharedBorrow borrow(self.borrow);
        std::string out = "ChainVerificationResult(status=";
        out += self.result.status_text();
        // Leaves the count out when nothing was walked, matching the None from entries_checked.
        // The output is `ChainVerificationResult(status=failed, entries_checked=4)` in one case
        // and `ChainVerificationResult(status=not_determined)` in the other.
        if (self.result.status != Status::NotDetermined) out += ", entries_checked=" + std::to_string(self.result.entries_checked);
        out += ')';
        return to_py_str(out);
      },
      signature_doc("__repr__", "self, /").c_str());
}

// ---- AuditComplianceReport ---------------------------------------------------------

py::dict counts_to_py(const std::map<std::string, std::uint64_t>& counts) {
  // std::map iterates in key order and Python dicts keep insertion order, so the result lists its
  // keys sorted. The dict is new on each call, and editing it does not alter the report.
  py::dict dict;
  for (const auto& [key, count] : counts) dict[to_py_str(key)] = py::int_(count);
  return dict;
}

void define_compliance_report(py::class_<ComplianceReportObject>& cls) {
  using R = core::AuditComplianceReport;
  // Handles the three time fields through a pointer to member. As with legal holds, the registered
  // lambda captures only that pointer, since the enclosing references are gone by the time Python
  // reads the property.
  auto instant = [&](const char* name, const char* doc, core::Timestamp R::*field) {
    cls.def_property_readonly(
        name,
        [field](ComplianceReportObject& self) {
          SharedBorrow borrow(self.borrow);
          return to_py_str(python_timestamp(self.report.*field));
        },
        doc);
  };
  // Usable only for std::uint64_t fields of the report, as the pointer type enforces. The value is
  // returned directly and pybind11 turns it into a Python int.
  auto count = [&](const char* name, const char* doc, std::uint64_t R::*field) {
    cls.def_property_readonly(
        name,
        [field](ComplianceReportObject& self) {
          SharedBorrow borrow(self.borrow);
          return self.report.*field;
        },
        doc);
  };
  instant("generated_at", "ISO 8601 timestamp when the report was generated.", &R::generated_at);
  instant("period_start", "Start of the reporting period (inclusive), ISO 8601.", &R::period_start);
  instant("period_end", "End of the reporting period (exclusive), ISO 8601.", &R::period_end);
  count("total_entries", "Number of entries within the period.", &R::total_entries);
  cls.def_property_readonly(
      "chain_verification",
      [](ComplianceReportObject& self) {
        SharedBorrow borrow(self.borrow);
        // Hands out a copy of the verdict as its own Python object, with its own borrow flag. This
        // needs the ChainVerificationResult class to be registered already.
        return make_verification_result(self.report.chain_verification);
      },
      "Verdict of the full-chain walk (the whole log, not just the period).\n\n"
      "A report over an EMPTY log carries status \"not_determined\": the report cannot\n"
      "assert chain validity for a chain that was never walked.");
  cls.def_property_readonly(
      "chain_is_verified",
      [](ComplianceReportObject& self) {
        SharedBorrow borrow(self.borrow);
        // Reads the stored verdict directly, so it gives the same answer as
        // `chain_verification.is_verified` without creating the intermediate Python object.
        return self.report.chain_verification.is_verified();
      },
      "True only when the full-chain walk ran and every link held.\n\n"
      "False for a report over an empty log; readers that must tell a broken chain from\n"
      "nothing to walk inspect chain_verification.status.");
  cls.def_property_readonly(
      "event_summary",
      [](ComplianceReportObject& self) {
        SharedBorrow borrow(self.borrow);
        return counts_to_py(self.report.event_summary);
      },
      "Count of entries per event type within the period.");
  cls.def_property_readonly(
      "actor_summary",
      [](ComplianceReportObject& self) {
        SharedBorrow borrow(self.borrow);
        return counts_to_py(self.report.actor_summary);
      },
      "Count of entries per actor within the period.");
  count("violation_count", "Number of access-denied events within the period.", &R::violation_count);
  count("legal_holds_active", "Number of active legal holds at report-generation time.", &R::legal_holds_active);
  cls.def(
      "to_json",
      [](ComplianceReportObject& self) {
        SharedBorrow borrow(self.borrow);
        // The borrow is held for the whole serialization, so the JSON text is built from one
        // consistent state of the report.
        return to_py_str(self.report.to_json());
      },
      signature_doc("to_json", "self", "Serialize this report to a JSON string.").c_str());
  cls.def(
      "__repr__",
      [](ComplianceReportObject& self) {
        SharedBorrow borrow(self.borrow);
        const R& r = self.report;
        // Prints the chain status as text and not as a boolean, so a report over an unwalked chain
        // does not look like one over a broken chain.
        return to_py_str("ComplianceReport(total_entries=" + std::to_string(r.total_entries) + ", chain_status=" +
                         std::string(r.chain_verification.status_text()) +
                         ", violations=" + std::to_string(r.violation_count) + ")");
      },
      signature_doc("__repr__", "self, /").c_str());
}

}  // namespace

// Single place for the timestamp format used by entries, legal holds and reports. A change here
// alters the text of all of them at once, which matters to Python code that compares or parses
// these strings.
std::string python_timestamp(const core::Timestamp& t) {
  return core::format_rfc3339(t, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero);
}

// pybind11 refuses to register the same C++ type twice, so the class has to be built inside the
// cell's callback and not directly on each call. The other *_type functions follow the same
// pattern.
py::handle event_type_type(py::module_ module) {
  return event_type_class.get_or_create([&] {
    // Declared before the class so that it stays in scope while the class and its members are
    // defined, and is destroyed only after finish has run.
    DocOptions options;
    py::class_<EventTypeObject> cls(module, "AuditEventType",
                                    "Classification of an audit event.\n\n"
                                    "Built-in variants: WorkflowStarted, WorkflowCompleted, WorkflowFailed,\n"
                                    "NodeStarted, NodeCompleted, NodeFailed, AccessGranted, AccessDenied,\n"
                                    "ConfigChanged, ResourceCreated, ResourceDeleted. Any other name gives a\n"
                                    "custom type; use the static method `custom` for domain-specific event types.");
    define_event_type(cls);
    return finish(cls, true);
  });
}

// Passes false to finish, so Python code cannot make up an entry with chosen hashes by calling the
// class; instances come from make_entry.
py::handle entry_type(py::module_ module) {
  return entry_class.get_or_create([&] {
    DocOptions options;
    py::class_<EntryObject> cls(module, "AuditEntry",
                                "A single entry in the immutable audit log.\n\n"
                                "The `hash` field links the entry to the previous one via SHA-256. The class is\n"
                                "read-only: entries are created by `AuditLog.append()`.");
    define_entry(cls);
    return finish(cls, false);
  });
}

py::handle retention_action_type(py::module_ module) {
  return retention_action_class.get_or_create([&] {
    DocOptions options;
    py::class_<RetentionActionObject> cls(module, "AuditRetentionAction",
                                          "Action to take on entries that exceed a retention policy's max_age.\n\n"
                                          "Variants: \"archive\" and \"delete\".");
    define_retention_action(cls);
    return finish(cls, true);
  });
}

// Register the event type and action classes as well before policies are used: the constructor
// checks its arguments against them and the getters create instances of them.
py::handle retention_policy_type(py::module_ module) {
  return retention_policy_class.get_or_create([&] {
    DocOptions options;
    py::class_<RetentionPolicyObject> cls(module, "AuditRetentionPolicy",
                                          "A per-event-type age-based retention policy.");
    define_retention_policy(cls);
    return finish(cls, true);
  });
}

// Python may construct holds, and those go through the range check in __init__. Holds coming from
// C++ enter through make_legal_hold instead.
py::handle legal_hold_type(py::module_ module) {
  return legal_hold_class.get_or_create([&] {
    DocOptions options;
    py::class_<LegalHoldObject> cls(module, "LegalHold",
                                    "A legal hold prevents entries within a sequence range from being\n"
                                    "affected by retention policies.\n\n"
                                    "Args:\n"
                                    "    hold_id: identifier of the hold.\n"
                                    "    reason: why the entries are held.\n"
                                    "    start_seq: first protected sequence number (inclusive).\n"
                                    "    end_seq: last protected sequence number (inclusive).\n\n"
                                    "Raises ValueError when start_seq is greater than end_seq.");
    define_legal_hold(cls);
    return finish(cls, true);
  });
}

// Not constructible from Python, so a script cannot create a "verified" verdict by calling the
// class.
py::handle verification_result_type(py::module_ module) {
  return verification_result_class.get_or_create([&] {
    DocOptions options;
    py::class_<VerificationResultObject> cls(module, "ChainVerificationResult", kVerificationResultDoc);
    define_verification_result(cls);
    return finish(cls, false);
  });
}

// Reading chain_verification on a report creates a ChainVerificationResult, so
// verification_result_type has to have run by then.
py::handle compliance_report_type(py::module_ module) {
  return compliance_report_class.get_or_create([&] {
    DocOptions options;
    py::class_<ComplianceReportObject> cls(
        module, "AuditComplianceReport", "Summary compliance report generated from a time-bounded slice of the audit log.");
    define_compliance_report(cls);
    return finish(cls, false);
  });
}

// Moves the entry in with its sequence number and hashes as given. Nothing is computed or checked
// at this point, so the caller supplies a finished entry.
py::object make_entry(core::AuditEntry entry) {
  (void)entry_class.get();
  auto object = std::make_unique<EntryObject>();
  object->entry = std::move(entry);
  return py::cast(std::move(object));
}

// Keeps the given created_at and does not repeat the start_seq <= end_seq check, which sits in the
// Python constructor. The caller must pass a hold whose range is already in order.
py::object make_legal_hold(core::LegalHold hold) {
  (void)legal_hold_class.get();
  auto object = std::make_unique<LegalHoldObject>();
  object->hold = std::move(hold);
  return py::cast(std::move(object));
}

// Serves both outside callers and the report's chain_verification getter, which passes a stored
// verdict that is copied into the parameter first.
py::object make_verification_result(core::ChainVerificationResult result) {
  (void)verification_result_class.get();
  auto object = std::make_unique<VerificationResultObject>();
  object->result = std::move(result);
  return py::cast(std::move(object));
}

// The report is moved in whole, including its two summary maps, and is converted to Python values
// only when a property is read.
py::object make_compliance_report(core::AuditComplianceReport report) {
  (void)compliance_report_class.get();
  auto object = std::make_unique<ComplianceReportObject>();
  object->report = std::move(report);
  return py::cast(std::move(object));
}

// Accepts only AuditEventType instances or subclasses, so a plain string is not converted. The
// value is copied before the borrow ends, and the caller can keep it without holding on to the
// Python object.
core::AuditEventType event_type_argument(py::handle object, const char* name) {
  return argument(name, [&] {
    check_instance(object, event_type_class.get(), "AuditEventType");
    auto& self = object.cast<EventTypeObject&>();
    SharedBorrow borrow(self.borrow);
    return self.value;
  });
}

// Takes no parameter name and does not go through argument, unlike the two functions around it, so
// an error from the instance check is passed on as it is.
core::AuditRetentionPolicy retention_policy_item(py::handle object) {
  check_instance(object, retention_policy_class.get(), "AuditRetentionPolicy");
  auto& self = object.cast<RetentionPolicyObject&>();
  SharedBorrow borrow(self.borrow);
  return self.policy;
}

// Returns a full copy of the hold, strings included. The caller's hold therefore stays valid after
// the Python object is released.
core::LegalHold legal_hold_argument(py::handle object, const char* name) {
  return argument(name, [&] {
    check_instance(object, legal_hold_class.get(), "LegalHold");
    auto& self = object.cast<LegalHoldObject&>();
    SharedBorrow borrow(self.borrow);
    return self.hold;
  });
}

}  // namespace rudivir::python::audit

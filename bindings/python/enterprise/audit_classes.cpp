// The audit records from Python (actors, resources, outcomes, events), the query
// filter, and AuditLogger, whose store operations run on its own runtime with the
// interpreter lock released.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access_area.h"
#include "async_bridge.h"
#include "core/debug_text.h"
#include "core/timestamp.h"
#include "enterprise/audit/audit_event.h"
#include "enterprise/audit/logger.h"

namespace rudivir::python::access_area {
namespace {

// Exposes audit values and a logger to Python by wrapping each C++ value in an object with a
// borrow flag, which methods hold shared while they read the value. Events, actors, resources,
// outcomes and filters go into Python as copies, through make_instance and the static class cells,
// and copy_argument copies them back out. Logging turns Python arguments into owned C++ values,
// builds an event and runs the logger's coroutine to its end on that logger's own runtime. Queries
// take the same route with a copied filter and turn the resulting events into plain dicts. The
// functions at the end tie each class cell to its docstring and its define function.
struct AuditActorObject {
  ent::AuditActor value;
  mutable BorrowFlag borrow;
};
struct AuditResourceObject {
  ent::AuditResource value;
  // Mutable because the methods see the wrapper through a const reference, yet taking a
  // SharedBorrow has to mark the flag. The same holds for the other wrappers.
  mutable BorrowFlag borrow;
};
struct AuditOutcomeObject {
  ent::AuditOutcome value;
  mutable BorrowFlag borrow;
};
struct AuditEventObject {
  ent::AuditEvent value;
  mutable BorrowFlag borrow;
};
struct AuditFilterObject {
  ent::AuditFilter value;
  mutable BorrowFlag borrow;
};
// Member order matters: members are destroyed in reverse, so the runtime goes before the store
// name, the store pointer and the logger, which still exist while it shuts down. Construction
// passes the values in this same order, so moving a member means changing the constructor call
// too.
struct AuditLoggerObject {
  ent::AuditLogger logger;
  // Points at the same store object the logger writes to, kept under its concrete type so that
  // clear can reach it.
  std::shared_ptr<ent::InMemoryAuditStore> memory;  // absent for the write-only store
  std::string store_name;
  GuardedRuntime runtime;
  mutable BorrowFlag borrow;
};

// One static cell for each class, shared by the type functions at the end, the make functions and
// copy_argument, so an object made here is checked against the same class when it comes back as an
// argument.
ClassType actor_class{"AuditActor"};
ClassType resource_class{"AuditResource"};
ClassType outcome_class{"AuditOutcome"};
ClassType event_class{"AuditEvent"};
ClassType filter_class{"AuditFilter"};
ClassType logger_class{"AuditLogger"};

// Py_NotImplemented is a shared singleton that this code doesn't own, so it is borrowed: the
// returned object takes its own reference. Stealing it would later drop a reference that was never
// taken.
py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

// Used by the timestamp property, to_dict and the query rows, so that all three spell the same
// instant identically.
std::string timestamp_text(core::Timestamp t) {
  return core::format_rfc3339(t, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero);
}

// Tests presence, not content: a stored empty string comes back as an empty str, and only an unset
// value becomes None.
py::object optional_str(const std::optional<std::string>& text) {
  if (!text) return py::none();
  return to_py_str(*text);
}

// The reverse of optional_str: None means unset, and anything else goes through text_argument
// under the given name.
std::optional<std::string> optional_text(const char* name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return text_argument(name, value);
}

// Turns a parse failure into a ValueError carrying the parser's own message. The dereference after
// the check relies on throw_python never returning.
ent::EnterpriseAuditEventType event_type_of(std::string_view text) {
  auto parsed = ent::parse_event_type(text);
  if (!parsed) throw_python(PyExc_ValueError, parsed.error().message());
  return *parsed;
}

// Follows the same pattern as event_type_of; the constructor of AuditActor and the logging methods
// both come through here, so they accept the same spellings.
ent::AuditActorType actor_type_of(std::string_view text) {
  auto parsed = ent::parse_actor_type(text);
  if (!parsed) throw_python(PyExc_ValueError, parsed.error().message());
  return *parsed;
}

// A copy of an argument that must be an instance of the class in `cell`.
template <typename Object>
auto copy_argument(const char* name, py::handle object, ClassType& cell) {
  // The instance check has to come before the cast, which takes the object to be of that class.
  // The lambda returns by value, so the copy is made while the shared borrow is held and the
  // caller can keep it after the borrow ends and after the Python object is gone.
  return argument(name, [&] {
    check_instance(object, cell.get(), cell.name());
    const auto& instance = object.cast<const Object&>();
    SharedBorrow borrow(instance.borrow);
    return instance.value;
  });
}

// Takes the actor by value and moves it into a new Python object, so a caller passing a field, as
// the event's actor property does, hands over a copy and the event keeps its own.
py::object make_actor(ent::AuditActor actor) {
  return make_instance<AuditActorObject>(actor_class, std::move(actor));
}
py::object make_resource(ent::AuditResource resource) {
  return make_instance<AuditResourceObject>(resource_class, std::move(resource));
}
py::object make_outcome(ent::AuditOutcome outcome) {
  return make_instance<AuditOutcomeObject>(outcome_class, std::move(outcome));
}
py::object make_event(ent::AuditEvent event) {
  return make_instance<AuditEventObject>(event_class, std::move(event));
}
py::object make_filter(ent::AuditFilter filter) {
  return make_instance<AuditFilterObject>(filter_class, std::move(filter));
}

// Single place where events are created, used by the AuditEvent constructor and by both logging
// methods. A failure of create becomes a RuntimeError, in contrast to the ValueError for an
// unknown type name, which is raised before this call.
ent::AuditEvent new_event(ent::EnterpriseAuditEventType type, ent::AuditActor actor, ent::AuditResource resource,
                          std::string action, ent::AuditOutcome outcome) {
  auto event = ent::AuditEvent::create(type, std::move(actor), std::move(resource), std::move(action),
                                       std::move(outcome));
  if (!event) throw_python(PyExc_RuntimeError, event.error().message);
  // The event sits inside the result object, so it needs an explicit move; a plain return of the
  // dereferenced result would copy it.
  return std::move(*event);
}

// Adds a read-only property whose reader works on the wrapped value. The reader must return a
// finished Python object, because the shared borrow ends when the getter returns. It is captured
// by value since the getter outlives this call.
template <typename Object, typename Read>
void text_property(py::class_<Object>& cls, const char* name, Read read, const char* doc) {
  cls.def_property_readonly(
      name,
      [read](const Object& self) -> py::object {
        SharedBorrow borrow(self.borrow);
        return read(self.value);
      },
      doc);
}

// Registers the constructor, the system factory and the read-only properties; nothing here changes
// an actor once it is built.
void define_actor(py::class_<AuditActorObject>& cls) {
  cls.def(py::init([](py::handle actor_type, py::handle actor_id, py::handle role) {
            std::string type_text = text_argument("actor_type", actor_type);
            std::string id = text_argument("actor_id", actor_id);
            std::optional<std::string> role_text = optional_text("role", role);
            // The actor type is parsed only after all three arguments have been converted, so a
            // rejected actor_id or role is reported ahead of an unknown actor type.
            return std::make_unique<AuditActorObject>(
                ent::AuditActor{actor_type_of(type_text), std::move(id), std::move(role_text)});
          }),
          py::arg("actor_type"), py::arg("actor_id"), py::arg("role") = py::none(),
          signature_doc("__init__", "self, actor_type, actor_id, role=None").c_str());
  cls.def_static("system", [] { return make_actor(ent::AuditActor::system()); },
                 signature_doc("system", "", "Create a system actor.").c_str());
  text_property(cls, "actor_type", [](const ent::AuditActor& a) { return to_py_str(ent::actor_type_name(a.actor_type)); },
                "The actor type as a string.");
  text_property(cls, "actor_id", [](const ent::AuditActor& a) { return to_py_str(a.actor_id); }, "The actor ID.");
  text_property(cls, "role", [](const ent::AuditActor& a) { return optional_str(a.role); }, "The actor role (if set).");
  // Shows the type and the id only; a role that is set doesn't appear, so two actors that differ
  // in role alone print the same text.
  cls.def("__repr__", [](const AuditActorObject& self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str("AuditActor(type='" + std::string(ent::actor_type_name(self.value.actor_type)) + "', id='" +
                     self.value.actor_id + "')");
  });
}

// Only resource_type is required. The id and path go through optional_text, so leaving them out
// and passing None give the same resource.
void define_resource(py::class_<AuditResourceObject>& cls) {
  cls.def(py::init([](py::handle resource_type, py::handle resource_id, py::handle path) {
            std::string type = text_argument("resource_type", resource_type);
            std::optional<std::string> id = optional_text("resource_id", resource_id);
            std::optional<std::string> path_text = optional_text("path", path);
            return std::make_unique<AuditResourceObject>(
                ent::AuditResource{std::move(type), std::move(id), std::move(path_text)});
          }),
          py::arg("resource_type"), py::arg("resource_id") = py::none(), py::arg("path") = py::none(),
          signature_doc("__init__", "self, resource_type, resource_id=None, path=None").c_str());
  text_property(cls, "resource_type", [](const ent::AuditResource& r) { return to_py_str(r.resource_type); },
                "The resource type.");
  text_property(cls, "resource_id", [](const ent::AuditResource& r) { return optional_str(r.resource_id); },
                "The resource ID (if set).");
  text_property(cls, "path", [](const ent::AuditResource& r) { return optional_str(r.path); },
                "The resource path (if set).");
  cls.def("__repr__", [](const AuditResourceObject& self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str("AuditResource(type='" + self.value.resource_type + "')");
  });
}

// Registers no constructor: Python code gets outcomes from the four static factories here or from
// the outcome property of an event.
void define_outcome(py::class_<AuditOutcomeObject>& cls) {
  cls.def_static("success", [] { return make_outcome(ent::AuditOutcome::success()); },
                 signature_doc("success", "", "Create a success outcome.").c_str());
  cls.def_static(
      "failure", [](py::handle reason) { return make_outcome(ent::AuditOutcome::failure(text_argument("reason", reason))); },
      py::arg("reason"), signature_doc("failure", "reason", "Create a failure outcome with a reason.").c_str());
  cls.def_static("partial_success", [] { return make_outcome(ent::AuditOutcome::partial_success()); },
                 signature_doc("partial_success", "", "Create a partial success outcome.").c_str());
  cls.def_static("unknown", [] { return make_outcome(ent::AuditOutcome::unknown()); },
                 signature_doc("unknown", "",
                               "Create an undetermined outcome.\n\n"
                               "For an action whose result was never established: it is neither a\n"
                               "success nor a failure.")
                     .c_str());
  text_property(cls, "value", [](const ent::AuditOutcome& o) { return to_py_str(o.text()); }, "The outcome as a string.");
  // Builds one boolean property for each member function pointer. The outer lambda may hold cls by
  // reference because it is used only within this function, while the getter it registers lives on
  // and therefore copies the pointer.
  auto flag = [&cls](const char* name, bool (ent::AuditOutcome::*read)() const noexcept, const char* doc) {
    cls.def_property_readonly(
        name,
        [read](const AuditOutcomeObject& self) {
          SharedBorrow borrow(self.borrow);
          return (self.value.*read)();
        },
        doc);
  };
  flag("is_success", &ent::AuditOutcome::is_success, "Whether the outcome is a success.");
  flag("is_failure", &ent::AuditOutcome::is_failure, "Whether the outcome is a failure.");
  flag("is_partial_success", &ent::AuditOutcome::is_partial_success, "Whether the outcome is a partial success.");
  flag("is_unknown", &ent::AuditOutcome::is_unknown, "Whether the outcome was never established.");
  flag("is_determined", &ent::AuditOutcome::is_determined, "Whether the outcome was actually determined.");
  text_property(
      cls, "failure_reason",
      [](const ent::AuditOutcome& o) -> py::object {
        // The reason is read only for a failure; the other outcomes give None.
        if (!o.is_failure()) return py::none();
        return to_py_str(o.failure_reason());
      },
      "The failure reason (if failure), or None.");
  cls.def("__repr__", [](const AuditOutcomeObject& self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str("AuditOutcome('" + self.value.text() + "')");
  });
  cls.def("__str__", [](const AuditOutcomeObject& self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str(self.value.text());
  });
  // Equal to the text of its text form only; another outcome is left to identity.
  cls.def("__eq__", [](const AuditOutcomeObject& self, py::handle other) -> py::object {
    SharedBorrow borrow(self.borrow);
    // NotImplemented, unlike False, lets Python ask the other operand and then fall back to
    // identity. For a string the comparison is made here: an outcome whose text is "success"
    // equals the str "success" and no other spelling.
    if (!PyUnicode_Check(other.ptr())) return not_implemented();
    return py::bool_(extract_str(other) == self.value.text());
  });
  // Defined as the negation of the equality above, so the two can't disagree. Identity counts as
  // equal: x != x is False, while two separately made outcomes are different objects and give
  // True. Comparing with the outcome's own text gives False.
  cls.def("__ne__", [](py::handle self, py::handle other) -> py::object {
    int equal = PyObject_RichCompareBool(self.ptr(), other.ptr(), Py_EQ);
    // A negative result means the comparison raised; the pending Python exception is passed on
    // instead of being read as unequal.
    if (equal < 0) throw_current();
    return py::bool_(equal == 0);
  });
  // An outcome can equal a str without sharing its hash, which would break set and dict lookups,
  // so instances are unhashable: using one as a key raises TypeError.
  cls.attr("__hash__") = py::none();
}

// The constructor copies its actor, resource and outcome, and the properties copy them out again,
// so an event shares no wrapped value with the Python objects it was built from or handed out.
void define_event(py::class_<AuditEventObject>& cls) {
  cls.def(py::init([](py::handle event_type, py::handle actor, py::handle resource, py::handle action,
                      py::handle outcome) {
            std::string type_text = text_argument("event_type", event_type);
            ent::AuditActor a = copy_argument<AuditActorObject>("actor", actor, actor_class);
            ent::AuditResource r = copy_argument<AuditResourceObject>("resource", resource, resource_class);
            std::string action_text = text_argument("action", action);
            ent::AuditOutcome o = copy_argument<AuditOutcomeObject>("outcome", outcome, outcome_class);
            // The type name is parsed after every argument has been converted, so a wrong actor,
            // resource or outcome object is reported before an unknown event type.
            ent::EnterpriseAuditEventType type = event_type_of(type_text);
            return std::make_unique<AuditEventObject>(
                new_event(type, std::move(a), std::move(r), std::move(action_text), std::move(o)));
          }),
          py::arg("event_type"), py::arg("actor"), py::arg("resource"), py::arg("action"), py::arg("outcome"),
          signature_doc("__init__", "self, event_type, actor, resource, action, outcome").c_str());
  text_property(cls, "event_id", [](const ent::AuditEvent& e) { return to_py_str(e.event_id.hyphenated()); },
                "Unique event identifier (UUID).");
  text_property(cls, "event_type", [](const ent::AuditEvent& e) { return to_py_str(ent::event_type_name(e.event_type)); },
                "The event type as a string.");
  // Each access builds a new AuditActor, so event.actor is event.actor is False in Python. The
  // resource and outcome properties behave likewise.
  text_property(cls, "actor", [](const ent::AuditEvent& e) { return make_actor(e.actor); },
                "The actor who performed the action.");
  text_property(cls, "resource", [](const ent::AuditEvent& e) { return make_resource(e.resource); },
                "The target resource.");
  text_property(cls, "action", [](const ent::AuditEvent& e) { return to_py_str(e.action); }, "The action performed.");
  text_property(cls, "outcome", [](const ent::AuditEvent& e) { return make_outcome(e.outcome); },
                "The outcome of the action.");
  text_property(cls, "timestamp", [](const ent::AuditEvent& e) { return to_py_str(timestamp_text(e.timestamp)); },
                "ISO 8601 timestamp of the event.");
  text_property(cls, "tenant_id", [](const ent::AuditEvent& e) { return optional_str(e.tenant_id); },
                "The tenant ID (if set).");
  // Works on a const event and returns a new object, so the caller has to keep the result: a bare
  // e.with_tenant_id("t1") leaves e as it was. The same goes for with_ip_address.
  cls.def(
      "with_tenant_id",
      [](const AuditEventObject& self, py::handle tenant_id) {
        SharedBorrow borrow(self.borrow);
        return make_event(self.value.with_tenant_id(text_argument("tenant_id", tenant_id)));
      },
      py::arg("tenant_id"), signature_doc("with_tenant_id", "$self, tenant_id", "Set the tenant ID.").c_str());
  cls.def(
      "with_ip_address",
      [](const AuditEventObject& self, py::handle ip) {
        SharedBorrow borrow(self.borrow);
        return make_event(self.value.with_ip_address(text_argument("ip", ip)));
      },
      py::arg("ip"), signature_doc("with_ip_address", "$self, ip", "Set the IP address.").c_str());
  // Produces a flat dict in which the parts of the actor appear as actor_id and actor_type. The
  // outcome is given as text, where the rows from a query have a boolean success entry.
  cls.def(
      "to_dict",
      [](const AuditEventObject& self) {
        SharedBorrow borrow(self.borrow);
        const ent::AuditEvent& e = self.value;
        py::dict out;
        out["event_id"] = to_py_str(e.event_id.hyphenated());
        out["event_type"] = to_py_str(ent::event_type_name(e.event_type));
        out["actor_id"] = to_py_str(e.actor.actor_id);
        out["actor_type"] = to_py_str(ent::actor_type_name(e.actor.actor_type));
        out["resource_type"] = to_py_str(e.resource.resource_type);
        out["action"] = to_py_str(e.action);
        out["outcome"] = to_py_str(e.outcome.text());
        out["timestamp"] = to_py_str(timestamp_text(e.timestamp));
        // These two keys are present only when the value is set, so Python code should use get or
        // test for the key. The IP address has no property of its own and can be read only here.
        if (e.tenant_id) out["tenant_id"] = to_py_str(*e.tenant_id);
        if (e.ip_address) out["ip_address"] = to_py_str(*e.ip_address);
        return out;
      },
      signature_doc("to_dict", "$self", "Convert to a Python dict.").c_str());
  cls.def("__repr__", [](const AuditEventObject& self) {
    SharedBorrow borrow(self.borrow);
    const ent::AuditEvent& e = self.value;
    return to_py_str("AuditEvent(type='" + std::string(ent::event_type_name(e.event_type)) + "', actor='" +
                     e.actor.actor_id + "', action='" + e.action + "', outcome='" + e.outcome.text() + "')");
  });
}

// Gives the text shown for an outcome criterion in the repr of a filter; it isn't a spelling that
// outcome_criterion accepts.
std::string_view outcome_criterion_name(ent::AuditOutcome::Kind kind) {
  switch (kind) {
    case ent::AuditOutcome::Kind::Success: return "SuccessOnly";
    case ent::AuditOutcome::Kind::Failure: return "FailureOnly";
    case ent::AuditOutcome::Kind::PartialSuccess: return "PartialSuccessOnly";
    case ent::AuditOutcome::Kind::Unknown: return "UnknownOnly";
  }
  // Reached only if kind holds none of the four values handled above; it gives the function a
  // result on every path.
  return "UnknownOnly";
}

// The match is exact and case-sensitive: "success" is accepted and "Success" raises ValueError.
// "undetermined" is a second spelling of "unknown", and both give Kind::Unknown. The function ends
// in throw_python, so that call must not return.
ent::AuditOutcome::Kind outcome_criterion(std::string_view text) {
  using Kind = ent::AuditOutcome::Kind;
  if (text == "success") return Kind::Success;
  if (text == "failure") return Kind::Failure;
  if (text == "partial_success") return Kind::PartialSuccess;
  if (text == "unknown" || text == "undetermined") return Kind::Unknown;
  throw_python(PyExc_ValueError,
               "outcome must be 'success', 'failure', 'partial_success', or 'unknown', got " + core::debug_str(text));
}

// Registers one builder method. Each call copies the filter, lets change edit the copy and wraps
// the copy in a new object, so a step that throws leaves the original as it was. Setting a field
// twice keeps the later value: with_limit(5).with_limit(10) has a limit of 10.
template <typename Change>
void define_filter_step(py::class_<AuditFilterObject>& cls, const char* name, const char* arg, const char* doc,
                        Change change) {
  cls.def(
      name,
      [change, arg](const AuditFilterObject& self, py::handle value) {
        SharedBorrow borrow(self.borrow);
        ent::AuditFilter copy = self.value;
        change(copy, arg, value);
        return make_filter(std::move(copy));
      },
      py::arg(arg), signature_doc(name, std::string("$self, ") + arg, doc).c_str());
}

// The "success" entry of an event dict against an outcome criterion.
bool outcome_fits(ent::AuditOutcome::Kind kind, py::handle success) {
  using Kind = ent::AuditOutcome::Kind;
  // A null handle means the dict has no "success" entry, which counts as an outcome never
  // established: only the Unknown criterion fits it.
  if (!success) return kind == Kind::Unknown;
  bool value = extract_bool(success);
  if (kind == Kind::Success) return value;
  if (kind == Kind::Failure) return !value;
  // A boolean can say only success or failure, so the PartialSuccess and Unknown criteria never
  // fit a dict that has the entry.
  return false;
}

// Each with_ method stores one field through define_filter_step. Parsing happens when the method
// is called, so a bad event type or outcome raises there and not at query time.
void define_filter(py::class_<AuditFilterObject>& cls) {
  cls.def(py::init([] { return std::make_unique<AuditFilterObject>(); }), signature_doc("__init__", "self").c_str());
  define_filter_step(cls, "with_actor_id", "actor_id", "Filter by actor ID.",
                     [](ent::AuditFilter& f, const char* arg, py::handle v) { f.actor_id = text_argument(arg, v); });
  define_filter_step(cls, "with_tenant_id", "tenant_id", "Filter by tenant ID.",
                     [](ent::AuditFilter& f, const char* arg, py::handle v) { f.tenant_id = text_argument(arg, v); });
  define_filter_step(cls, "with_event_type", "event_type",
                     "Filter by event type.\n\n"
                     "One of \"authentication\", \"authorization\", \"data_access\", \"data_modification\",\n"
                     "\"system_event\", \"security_event\", \"admin_action\".",
                     [](ent::AuditFilter& f, const char* arg, py::handle v) {
                       f.event_type = event_type_of(text_argument(arg, v));
                     });
  define_filter_step(cls, "with_outcome", "outcome",
                     "Filter by outcome.\n\n"
                     "One of \"success\", \"failure\", \"partial_success\" or \"unknown\" (outcome never\n"
                     "established).",
                     [](ent::AuditFilter& f, const char* arg, py::handle v) {
                       f.outcome = outcome_criterion(text_argument(arg, v));
                     });
  define_filter_step(cls, "with_limit", "limit", "Set a limit on returned events.",
                     [](ent::AuditFilter& f, const char* arg, py::handle v) {
                       // The limit is optional in the filter, so a limit of 0 is a set value,
                       // distinct from no limit given.
                       f.limit = argument(arg, [&] { return extract_u64(v); });
                     });
  define_filter_step(cls, "with_offset", "offset", "Set an offset for pagination.",
                     [](ent::AuditFilter& f, const char* arg, py::handle v) {
                       f.offset = argument(arg, [&] { return extract_u64(v); });
                     });
  // Checks the criteria one after another and stops at the first that fails. A filter for actor
  // "alice" with outcome "success" accepts a dict with actor_id "alice" and success True, and
  // rejects it once success is False. Tenant, limit and offset play no part here.
  cls.def(
      "matches",
      [](const AuditFilterObject& self, py::handle event_dict) {
        SharedBorrow borrow(self.borrow);
        py::dict event = argument("event_dict", [&] { return extract_dict(event_dict); });
        const ent::AuditFilter& f = self.value;
        auto lookup = [&](const char* key) -> py::handle {
          // Returns a borrowed reference, or null both for a missing key and for an error, hence
          // the PyErr_Occurred test. The handle stays usable because event holds the dict during
          // the call.
          PyObject* item = PyDict_GetItemWithError(event.ptr(), py::str(key).ptr());
          if (item == nullptr && PyErr_Occurred()) throw_current();
          return item;
        };
        if (f.actor_id) {
          py::handle actor = lookup("actor_id");
          // With an actor criterion set, a dict without actor_id doesn't match.
          if (!actor || extract_str(actor) != *f.actor_id) return false;
        }
        if (f.outcome && !outcome_fits(*f.outcome, lookup("success"))) return false;
        if (f.event_type) {
          py::handle type = lookup("event_type");
          // A dict without event_type passes this check; only a present, different name rejects
          // it. The comparison uses the joined name, the spelling that events_to_py writes, so
          // rows from a query can be passed straight in.
          if (type && extract_str(type) != ent::event_type_joined_name(*f.event_type)) return false;
        }
        return true;
      },
      py::arg("event_dict"),
      signature_doc("matches", "$self, event_dict",
                    "Check if an event dict matches this filter.\n\n"
                    "A simplified check of the actor id, outcome and event type; the full\n"
                    "matching is AuditLogger.query_events'.")
          .c_str());
  cls.def("__repr__", [](const AuditFilterObject& self) {
    SharedBorrow borrow(self.borrow);
    const ent::AuditFilter& f = self.value;
    ReprBuilder r("AuditFilter");
    // Records whether a field was written, so that a default filter prints as AuditFilter(all)
    // instead of an empty pair of brackets.
    bool any = false;
    if (f.actor_id) r.str("actor_id", *f.actor_id), any = true;
    if (f.event_type) r.raw("event_type", ent::event_type_variant_name(*f.event_type)), any = true;
    if (f.outcome) r.raw("outcome", outcome_criterion_name(*f.outcome)), any = true;
    if (f.limit) r.unsigned_integer("limit", *f.limit), any = true;
    if (f.offset) r.unsigned_integer("offset", *f.offset), any = true;
    return to_py_str(any ? r.finish() : "AuditFilter(all)");
  });
}

// Builds the rows that query_events and get_events return. Logging ("authentication", "user",
// "alice", "users", "login", True) gives a row with actor_id "alice", resource_type "users",
// action "login" and success True, plus the id, type name and timestamp. The keys actor_id,
// event_type and success are the ones AuditFilter.matches reads.
py::list events_to_py(const std::vector<ent::AuditEvent>& events) {
  py::list out;
  for (const ent::AuditEvent& e : events) {
    py::dict d;
    d["event_id"] = to_py_str(e.event_id.hyphenated());
    d["event_type"] = to_py_str(ent::event_type_joined_name(e.event_type));
    d["actor_id"] = to_py_str(e.actor.actor_id);
    d["resource_type"] = to_py_str(e.resource.resource_type);
    d["action"] = to_py_str(e.action);
    d["success"] = py::bool_(e.outcome.is_success());
    d["timestamp"] = to_py_str(timestamp_text(e.timestamp));
    if (e.metadata) {
      const core::ValueMap* map = e.metadata->as_object();
      // An empty object is left out, so such a row has no metadata key. A value that isn't an
      // object gives a null map and is passed on as it is.
      if (map == nullptr || !map->empty()) d["metadata"] = json_value_to_py(*e.metadata);
    }
    out.append(d);
  }
  return out;
}

// Blocks the calling thread until the work is done. Two layers of failure exist: an error from the
// bridge is raised here, while T is itself the store's result, which log, query and count check
// afterwards under their own message prefix. Callers hold the logger's shared borrow across the
// wait.
template <typename T>
T run_on_logger(const AuditLoggerObject& self, boost::asio::awaitable<T> work) {
  auto out = python::block_on(self.runtime.get(), std::move(work));
  if (!out) throw_python(PyExc_RuntimeError, out.error().message);
  return std::move(*out);
}

// The bridge waits for a value: clearing answers true once done.
boost::asio::awaitable<bool> clear_store(std::shared_ptr<ent::InMemoryAuditStore> store) {
  // The store is a by-value parameter, so the coroutine frame owns a share of it and keeps it
  // alive until the clearing is done.
  co_await store->clear();
  co_return true;
}

// Holds the arguments that both logging methods share, as owned strings, so nothing in it depends
// on a Python object staying alive.
struct LogArguments {
  std::string event_type, actor_type, actor_id, resource_type, action;
  bool success = false;
};

// Converts in parameter order, so the first bad argument is the one reported. The names of event
// and actor types are only read as text here; whether they are known is checked in
// build_logged_event.
LogArguments read_log_arguments(py::handle event_type, py::handle actor_type, py::handle actor_id,
                                py::handle resource_type, py::handle action, py::handle success) {
  LogArguments a;
  a.event_type = text_argument("event_type", event_type);
  a.actor_type = text_argument("actor_type", actor_type);
  a.actor_id = text_argument("actor_id", actor_id);
  a.resource_type = text_argument("resource_type", resource_type);
  a.action = text_argument("action", action);
  a.success = argument("success", [&] { return extract_bool(success); });
  return a;
}

// Parses the event type before the actor type, so if both are unknown the error names the event
// type. The actor gets no role and the resource no id or path, since the logging methods take
// none.
ent::AuditEvent build_logged_event(LogArguments a) {
  ent::EnterpriseAuditEventType type = event_type_of(a.event_type);
  ent::AuditActor actor{actor_type_of(a.actor_type), std::move(a.actor_id), std::nullopt};
  ent::AuditResource resource{std::move(a.resource_type), std::nullopt, std::nullopt};
  return new_event(type, std::move(actor), std::move(resource), std::move(a.action),
                   a.success ? ent::AuditOutcome::success() : ent::AuditOutcome::failure("access denied"));
}

// Both logging methods end here, and the call returns only after the logger has answered, so a
// failed write reaches the Python caller as a RuntimeError.
void log(const AuditLoggerObject& self, ent::AuditEvent event) {
  auto logged = run_on_logger(self, self.logger.log(std::move(event)));
  if (!logged) throw_python(PyExc_RuntimeError, "audit log failed: " + logged.error().message());
}

// Copies the filter before any waiting starts, so the running query holds no borrow on the Python
// filter object.
ent::AuditFilter filter_argument(py::handle filter) {
  return copy_argument<AuditFilterObject>("filter", filter, filter_class);
}

// The Python rows are built only after run_on_logger has returned, from events held in C++; the
// coroutine itself touches no Python object.
py::list query(const AuditLoggerObject& self, ent::AuditFilter filter) {
  auto events = run_on_logger(self, self.logger.query(std::move(filter)));
  if (!events) throw_python(PyExc_RuntimeError, "audit query failed: " + events.error().message());
  return events_to_py(*events);
}

// Goes through the same two checks as query, so a store that can't answer raises an error instead
// of yielding 0.
std::uint64_t count(const AuditLoggerObject& self, ent::AuditFilter filter) {
  auto n = run_on_logger(self, self.logger.count(std::move(filter)));
  if (!n) throw_python(PyExc_RuntimeError, "audit count failed: " + n.error().message());
  return *n;
}

// Appended to the docstrings of the four reading methods. They wrap their own text in std::string
// first, because two C string pointers can't be added.
constexpr const char* kWriteOnlyNote =
    "\n\nRaises:\n"
    "    RuntimeError: with the \"tracing\" backend, which is write-only: it cannot\n"
    "        answer, and \"cannot answer\" is not an empty result or a count of zero.";

void define_logger(py::class_<AuditLoggerObject>& cls) {
  cls.def(py::init([](py::handle store) {
            std::string name = text_argument("store", store);
            // An optional lets the runtime be created inside the try block and still be used after
            // it. Creation comes before the store name is compared, so a failure to create the
            // runtime is reported ahead of an unknown store name.
            std::optional<GuardedRuntime> runtime;
            try {
              runtime.emplace(GuardedRuntime::create("rudivir-audit"));
            } catch (const std::exception& e) {
              throw_python(PyExc_RuntimeError,
                           std::string("the asynchronous runtime could not be created: ") + e.what());
            }
            std::shared_ptr<ent::InMemoryAuditStore> memory;
            std::shared_ptr<ent::AuditStore> chosen;
            if (name == "memory") {
              memory = std::make_shared<ent::InMemoryAuditStore>();
              // Both pointers share one store: the logger writes through chosen and clear works
              // through memory. For "tracing", memory stays null, which is how clear recognises
              // that it has nothing to do.
              chosen = memory;
            } else if (name == "tracing") {
              chosen = std::make_shared<ent::TracingAuditStore>();
            } else {
              throw_python(PyExc_ValueError, "store must be 'memory' or 'tracing', got " + core::debug_str(name));
            }
            return std::make_unique<AuditLoggerObject>(ent::AuditLogger(ent::AuditLoggerConfig{}, std::move(chosen)),
                                                       std::move(memory), std::move(name), std::move(*runtime));
          }),
          py::arg("store") = py::str("memory"), signature_doc("__init__", "self, store=\"memory\"").c_str());
  cls.def(
      "log_event",
      [](const AuditLoggerObject& self, py::handle event_type, py::handle actor_type, py::handle actor_id,
         py::handle resource_type, py::handle action, py::handle success) {
        // The arguments are converted before the borrow is taken, so a rejected argument never
        // touches the logger.
        LogArguments a = read_log_arguments(event_type, actor_type, actor_id, resource_type, action, success);
        SharedBorrow borrow(self.borrow);
        log(self, build_logged_event(std::move(a)));
      },
      py::arg("event_type"), py::arg("actor_type"), py::arg("actor_id"), py::arg("resource_type"), py::arg("action"),
      py::arg("success"),
      signature_doc("log_event", "$self, event_type, actor_type, actor_id, resource_type, action, success",
                    "Log an audit event.")
          .c_str());
  cls.def(
      "log_with_metadata",
      [](const AuditLoggerObject& self, py::handle event_type, py::handle actor_type, py::handle actor_id,
         py::handle resource_type, py::handle action, py::handle success, py::handle metadata) {
        LogArguments a = read_log_arguments(event_type, actor_type, actor_id, resource_type, action, success);
        py::dict entries = argument("metadata", [&] { return extract_dict(metadata); });
        SharedBorrow borrow(self.borrow);
        ent::AuditEvent event = build_logged_event(std::move(a));
        core::ValueMap map;
        for (auto [key, value] : entries) {
          // Checked before the text is extracted, so a key such as 1 raises TypeError. This
          // happens before anything is logged, so one bad key means the whole event isn't stored.
          if (!PyUnicode_Check(key.ptr())) throw_python(PyExc_TypeError, "metadata keys must be strings");
          std::string_view name = extract_str(key);
          map.insert(name, py_any_to_json_value(value));
        }
        // An empty dict leaves the metadata unset, giving the same event as log_event would.
        if (!map.empty()) event.metadata = core::Value(std::move(map));
        log(self, std::move(event));
      },
      py::arg("event_type"), py::arg("actor_type"), py::arg("actor_id"), py::arg("resource_type"), py::arg("action"),
      py::arg("success"), py::arg("metadata"),
      signature_doc("log_with_metadata",
                    "$self, event_type, actor_type, actor_id, resource_type, action, success, metadata",
                    "Log an audit event with additional metadata.\n\n"
                    "Values under keys naming a secret (password, token, secret, authorization,\n"
                    "api_key; any case, nested) are stored as \"[REDACTED]\".")
          .c_str());
  cls.def(
      "query_events",
      [](const AuditLoggerObject& self, py::handle filter) {
        SharedBorrow borrow(self.borrow);
        return query(self, filter_argument(filter));
      },
      py::arg("filter"),
      signature_doc("query_events", "$self, filter", std::string("Query audit events matching a filter.") + kWriteOnlyNote)
          .c_str());
  cls.def(
      "count_events",
      [](const AuditLoggerObject& self, py::handle filter) {
        SharedBorrow borrow(self.borrow);
        return count(self, filter_argument(filter));
      },
      py::arg("filter"),
      signature_doc("count_events", "$self, filter", std::string("Count audit events matching a filter.") + kWriteOnlyNote)
          .c_str());
  cls.def(
      "get_events",
      [](const AuditLoggerObject& self) {
        SharedBorrow borrow(self.borrow);
        // A default filter sets no criteria, so this is query_events without a selection, with the
        // same errors and row format.
        return query(self, ent::AuditFilter{});
      },
      signature_doc("get_events", "$self", std::string("Retrieve all logged audit events.") + kWriteOnlyNote).c_str());
  cls.def(
      "event_count",
      [](const AuditLoggerObject& self) {
        SharedBorrow borrow(self.borrow);
        return count(self, ent::AuditFilter{});
      },
      signature_doc("event_count", "$self", std::string("Number of stored events.") + kWriteOnlyNote).c_str());
  cls.def(
      "clear",
      [](const AuditLoggerObject& self) {
        SharedBorrow borrow(self.borrow);
        // The returned flag is always true and is dropped; a failure of the bridge still raises
        // from run_on_logger.
        if (self.memory) (void)run_on_logger(self, clear_store(self.memory));
      },
      signature_doc("clear", "$self",
                    "Clear all stored audit events.\n\n"
                    "Only effective with the \"memory\" backend; a no-op for the \"tracing\" backend.")
          .c_str());
  cls.def("__repr__", [](const AuditLoggerObject& self) {
    SharedBorrow borrow(self.borrow);
    std::string out = "AuditLogger(store=";
    core::append_debug_str(out, self.store_name);
    return to_py_str(out + ")");
  });
}

}  // namespace

// Like the functions after it, hands the class cell, the docstring and the define function to
// area_class_type. The returned handle does no reference counting of its own.
py::handle audit_actor_type(py::module_ module) {
  return area_class_type<AuditActorObject>(actor_class, module,
                                           signature_doc("AuditActor", "actor_type, actor_id, role=None",
                                                         "The entity that performed an audited action.\n\n"
                                                         "Example:\n"
                                                         "    actor = AuditActor(\"user\", \"alice\")\n"
                                                         "    actor = AuditActor(\"user\", \"alice\", role=\"admin\")\n"
                                                         "    actor = AuditActor.system()"),
                                           define_actor);
}

py::handle audit_resource_type(py::module_ module) {
  return area_class_type<AuditResourceObject>(
      resource_class, module,
      signature_doc("AuditResource", "resource_type, resource_id=None, path=None",
                    "The target resource of an audited action.\n\n"
                    "Example:\n"
                    "    resource = AuditResource(\"users\", resource_id=\"user-456\", path=\"/api/v1/users/456\")"),
      define_resource);
}

py::handle audit_outcome_type(py::module_ module) {
  return area_class_type<AuditOutcomeObject>(
      outcome_class, module,
      "The outcome of an audited action.\n\n"
      "Example:\n"
      "    AuditOutcome.success()\n"
      "    AuditOutcome.failure(\"permission denied\")\n"
      "    AuditOutcome.partial_success()\n"
      "    AuditOutcome.unknown()\n\n"
      "AuditOutcome.unknown() means the outcome was never established: it is neither a\n"
      "success nor a failure (is_success, is_failure and is_partial_success are all\n"
      "false, and is_determined is false). There is no default construction.",
      define_outcome, false);
}

py::handle audit_event_type(py::module_ module) {
  return area_class_type<AuditEventObject>(
      event_class, module,
      signature_doc("AuditEvent", "event_type, actor, resource, action, outcome",
                    "A structured audit event capturing who did what, to what, and when.\n\n"
                    "Example:\n"
                    "    event = AuditEvent(\"authentication\", AuditActor(\"user\", \"alice\"),\n"
                    "                       AuditResource(\"auth\"), \"login\", AuditOutcome.success())\n"
                    "    event.event_id  # a UUID"),
      define_event);
}

py::handle audit_filter_type(py::module_ module) {
  return area_class_type<AuditFilterObject>(filter_class, module,
                                            signature_doc("AuditFilter", "",
                                                          "Filter for querying audit events.\n\n"
                                                          "Builder pattern -- all fields optional. Supports chaining.\n\n"
                                                          "Example:\n"
                                                          "    f = AuditFilter()\n"
                                                          "    f = f.with_actor_id(\"alice\").with_outcome(\"success\").with_limit(10)"),
                                            define_filter);
}

// Every AuditLogger constructed in Python creates its own runtime and its own store object, so
// code that wants to read back what it logged must keep using the same logger.
py::handle audit_logger_type(py::module_ module) {
  return area_class_type<AuditLoggerObject>(
      logger_class, module,
      signature_doc("AuditLogger", "store=\"memory\"",
                    "Audit event logger with configurable storage backend.\n\n"
                    "Logs structured audit events for compliance and security monitoring.\n\n"
                    "Args:\n"
                    "    store: Storage backend, \"memory\" (default) or \"tracing\".\n\n"
                    "Example:\n"
                    "    logger = AuditLogger()\n"
                    "    logger.log_event(\"authentication\", \"user\", \"alice\", \"users\", \"login\", True)\n"
                    "    events = logger.get_events()\n"
                    "    tracing = AuditLogger(store=\"tracing\")"),
      define_logger);
}

}  // namespace rudivir::python::access_area

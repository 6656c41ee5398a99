// The Python DomainEvent class, UUID arguments and the subscriber dict.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "core/timestamp.h"
#include "events/event_objects.h"
#include "toolkit/binding.h"

namespace rudivir::python::event_area {
namespace {

// Carries the core event record into Python and back. Python arguments are converted to plain C++
// values, stored in a DomainEventObject and read out again through properties that hold a shared
// borrow for the length of the conversion. The with_ methods wrap the record the core returns in a
// new Python object. Other bindings take a copy of the record with domain_event_argument, and
// event_to_subscriber_dict turns a record into the dict for callbacks. domain_event_type has to
// run first, because creating instances and checking arguments both look up the class it stores.
constexpr const char* kDomainEventDoc =
    "A structured domain event that flows through the event bus.\n"
    "\n"
    "Each event has a unique ID, correlation/causation tracking for distributed\n"
    "tracing, a schema version for evolution, and an arbitrary JSON payload.\n"
    "\n"
    "Args:\n"
    "    event_type: The event type name (e.g. \"order.created\").\n"
    "    topic: Topic for routing.\n"
    "    actor: Who/what triggered the event.\n"
    "    payload: Event payload as a dict (optional; an empty dict when omitted).\n"
    "\n"
    "Example:\n"
    "    >>> event = DomainEvent(\"order.created\", \"orders\", \"api-gateway\", {\"order_id\": 42})\n"
    "    >>> event = event.with_metadata(\"env\", \"production\")";

// The escape order matters: with '%' done first, tenant "a:b" becomes "a%3Ab" and tenant "a%3Ab"
// becomes "a%253Ab". In the opposite order both would end up as "a%253Ab" and share a topic.
constexpr const char* kTenantTopicDoc =
    "Builds the canonical tenant-scoped topic for a (tenant_id, event_type) pair.\n"
    "\n"
    "Subscribe and publish on the same tenant-prefixed topic: keep `event_type` the\n"
    "bare type and set the event's `topic` to this value. The tenant id has '%'\n"
    "escaped as \"%25\" and then ':' as \"%3A\", followed by ':' and the event type, so\n"
    "the mapping is injective; a UUID or a tenant id free of ':' and '%' is left\n"
    "unchanged.\n"
    "\n"
    "Example:\n"
    "    >>> bus = InMemoryEventBus()\n"
    "    >>> bus.subscribe(DomainEvent.tenant_topic(\"acme\", \"order.created\"), handler)\n"
    "    >>> for tenant in (\"acme\", \"globex\"):\n"
    "    ...     topic = DomainEvent.tenant_topic(tenant, \"order.created\")\n"
    "    ...     bus.publish(DomainEvent(\"order.created\", topic, \"api\"))\n"
    "    >>> # only the \"acme\" event reaches the handler";

// Filled by domain_event_type and read by make_event_object and domain_event_argument.
ClassType domain_event_class{"DomainEvent"};

// Returns an owned string, so the result stays valid after the Python object is gone. Running the
// conversion inside argument() ties a failure to the parameter `name`.
std::string text_argument(py::handle object, std::string_view name) {
  return argument(name, [&] { return extract_string(object); });
}

py::str uuid_str(const core::Uuid& id) { return to_py_str(id.hyphenated()); }

// Used by both the timestamp property and the subscriber dict, so the two show the same text for
// one event.
py::str timestamp_str(const core::Timestamp& t) {
  return to_py_str(core::format_rfc3339(t, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero));
}

// Builds a new dict on each call; changing it from Python does not change the event.
py::dict metadata_dict(const events::DomainEvent& event) {
  py::dict out;
  for (const auto& [key, value] : event.metadata) out[to_py_str(key)] = to_py_str(value);
  return out;
}

// Takes the record by value and hands the finished object to Python, which then owns it. The new
// object starts with a borrow flag of its own, independent of the event it was derived from.
py::object make_event_object(events::DomainEvent event) {
  (void)domain_event_class.get();  // the type must exist before its first instance
  auto object = std::make_unique<DomainEventObject>();
  object->event = std::move(event);
  return py::cast(std::move(object));
}

template <typename Get>
void event_getter(py::class_<DomainEventObject>& cls, const char* name, const char* doc, Get get) {
  // `get` is captured by value because the property outlives the define_members call that passes
  // it in. The lambda returns py::object so that getters yielding str, int, dict or None all fit
  // one signature.
  cls.def_property_readonly(
      name,
      [get](DomainEventObject& self) -> py::object {
        SharedBorrow borrow(self.borrow);
        return get(self.event);
      },
      doc);
}

// Field texts go in without quotes or escaping, as in "DomainEvent(id=<uuid>, type=order.created,
// topic=orders, actor=api)". Payload and metadata are not shown.
std::string event_repr(const events::DomainEvent& event) {
  std::string out = "DomainEvent(id=";
  event.id.append_hyphenated(out);
  out += ", type=";
  out += event.event_type;
  out += ", topic=";
  out += event.topic;
  out += ", actor=";
  out += event.actor;
  out += ')';
  return out;
}

// Parameters are declared as py::handle so that the toolkit helpers do the conversions and choose
// the error, rather than pybind11's own argument casters. The properties have no setters; a
// changed event comes from a with_ method.
void define_members(py::class_<DomainEventObject>& cls) {
  cls.def(py::init([](py::handle event_type, py::handle topic, py::handle actor, py::handle payload) {
            // Arguments are converted in signature order, so with several bad ones the first
            // decides the error. The object is allocated only after all of them have succeeded.
            std::string type_text = text_argument(event_type, "event_type");
            std::string topic_text = text_argument(topic, "topic");
            std::string actor_text = text_argument(actor, "actor");
            // Stays empty for None, so omitting the payload, passing None and passing {} all give
            // an empty map.
            core::ValueMap body;
            if (!payload.is_none()) {
              // Only the type check is wanted here, hence the discarded result: a payload that is
              // not a dict fails under the parameter's name before its contents are converted.
              argument("payload", [&] { (void)extract_dict(payload); });
              body = py_to_event_json(payload);
            }
            auto object = std::make_unique<DomainEventObject>();
            object->event = events::DomainEvent(std::move(type_text), std::move(topic_text),
                                                std::move(actor_text), core::Value(std::move(body)));
            return object;
          }),
          py::arg("event_type"), py::arg("topic"), py::arg("actor"), py::arg("payload") = py::none(),
          signature_doc("__init__", "self, event_type, topic, actor, payload=None").c_str());

  cls.def(
      "with_correlation",
      [](DomainEventObject& self, py::handle correlation_id) {
        // Parsed before the borrow is taken, so a bad UUID raises without touching the event.
        core::Uuid id = uuid_argument(correlation_id, "correlation_id");
        SharedBorrow borrow(self.borrow);
        return make_event_object(self.event.with_correlation(id));
      },
      py::arg("correlation_id"),
      signature_doc("with_correlation", "self, correlation_id",
                    "Sets the correlation ID, overriding the default (which equals the event ID).\n\n"
                    "Returns a new event; raises ValueError if `correlation_id` is not a valid UUID.")
          .c_str());
  cls.def(
      "with_causation",
      [](DomainEventObject& self, py::handle causation_id) {
        core::Uuid id = uuid_argument(causation_id, "causation_id");
        SharedBorrow borrow(self.borrow);
        return make_event_object(self.event.with_causation(id));
      },
      py::arg("causation_id"),
      signature_doc("with_causation", "self, causation_id",
                    "Sets the causation ID, indicating which event caused this one.\n\n"
                    "Returns a new event; raises ValueError if `causation_id` is not a valid UUID.")
          .c_str());
  cls.def(
      "with_metadata",
      [](DomainEventObject& self, py::handle key, py::handle value) {
        // Both texts are owned copies by the time the event is borrowed, and are then moved into
        // the call.
        std::string key_text = text_argument(key, "key");
        std::string value_text = text_argument(value, "value");
        SharedBorrow borrow(self.borrow);
        return make_event_object(self.event.with_metadata(std::move(key_text), std::move(value_text)));
      },
      py::arg("key"), py::arg("value"),
      signature_doc("with_metadata", "self, key, value",
                    "Adds a metadata key-value pair. Returns a new event (immutable pattern).\n\n"
                    "An existing value for `key` is replaced.")
          .c_str());
  cls.def_static(
      "tenant_topic",
      [](py::handle tenant_id, py::handle event_type) {
        // Both views point into the Python strings. The call's arguments keep those strings alive
        // until the topic has been built, so no copy is needed.
        std::string_view tenant = argument("tenant_id", [&] { return extract_str(tenant_id); });
        std::string_view type = argument("event_type", [&] { return extract_str(event_type); });
        return to_py_str(events::DomainEvent::tenant_topic(tenant, type));
      },
      py::arg("tenant_id"), py::arg("event_type"),
      signature_doc("tenant_topic", "tenant_id, event_type", kTenantTopicDoc).c_str());

  using Event = events::DomainEvent;
  // Each read of a property converts from the record again; no converted value is kept on the
  // Python object.
  event_getter(cls, "id", "Unique event ID (UUID string).", [](const Event& e) { return uuid_str(e.id); });
  event_getter(cls, "event_type", "Event type name.", [](const Event& e) { return to_py_str(e.event_type); });
  event_getter(cls, "topic", "Topic for routing.", [](const Event& e) { return to_py_str(e.topic); });
  event_getter(cls, "actor", "Who/what triggered the event.", [](const Event& e) { return to_py_str(e.actor); });
  event_getter(cls, "schema_version", "Schema version for evolution.",
               [](const Event& e) { return py::int_(e.schema_version); });
  event_getter(cls, "correlation_id", "Correlation ID linking related events (UUID string).",
               [](const Event& e) { return uuid_str(e.correlation_id); });
  // The return type is spelled out because the two branches return different types, None and str.
  event_getter(cls, "causation_id", "Causation ID (UUID string or None).", [](const Event& e) -> py::object {
    if (!e.causation_id) return py::none();
    return uuid_str(*e.causation_id);
  });
  event_getter(cls, "timestamp", "ISO 8601 timestamp of when the event occurred.",
               [](const Event& e) { return timestamp_str(e.timestamp); });
  event_getter(cls, "payload", "Event payload as a Python dict.",
               [](const Event& e) { return json_value_to_py(e.payload); });
  event_getter(cls, "metadata", "Additional metadata as a Python dict.",
               [](const Event& e) { return metadata_dict(e); });

  // One lambda serves both names, so str(event) and repr(event) give the same text.
  auto repr = [](DomainEventObject& self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str(event_repr(self.event));
  };
  cls.def("__repr__", repr, signature_doc("__repr__", "self").c_str());
  cls.def("__str__", repr, signature_doc("__str__", "self").c_str());
}

}  // namespace

// Two kinds of failure: a value that is not a str fails in argument() under `name`, while a str
// that does not parse raises ValueError with the parser's reason and without the parameter name.
core::Uuid uuid_argument(py::handle object, std::string_view name) {
  std::string_view text = argument(name, [&] { return extract_str(object); });
  auto id = events::parse_event_uuid(text);
  if (!id) throw_python(PyExc_ValueError, "invalid UUID: " + id.error());
  return *id;
}

py::handle domain_event_type(py::module_ module) {
  return domain_event_class.get_or_create([&] {
    // Kept in scope until the class and its members are defined.
    DocOptions options;
    py::class_<DomainEventObject> cls(
        module, "DomainEvent",
        signature_doc("DomainEvent", "event_type, topic, actor, payload=None", kDomainEventDoc).c_str());
    define_members(cls);
    // Replaces the module name that pybind11 took from `module` when the class was constructed
    // above.
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

// The type check has to come before the cast. Returning a copy ends the borrow here, so the caller
// can move the record into the engine while the Python event stays intact and can be published
// again.
events::DomainEvent domain_event_argument(py::handle object, std::string_view name) {
  py::handle type = domain_event_class.get();
  argument(name, [&] { check_instance(object, type, "DomainEvent"); });
  auto& self = object.cast<DomainEventObject&>();
  SharedBorrow borrow(self.borrow);
  return self.event;
}

py::dict event_to_subscriber_dict(const events::DomainEvent& event) {
  py::dict out;
  // A value that cannot be built leaves its key out; the subscriber still gets the rest.
  auto put = [&](const char* key, auto&& make) {
    try {
      py::object value = make();
      // The dict takes its own reference to the value. A failed insert leaves a Python error
      // pending, which must be cleared before the next key makes further Python calls.
      if (PyDict_SetItemString(out.ptr(), key, value.ptr()) != 0) PyErr_Clear();
    } catch (py::error_already_set&) {
      // the error was fetched into the exception and is dropped with it
    } catch (...) {
      // A C++ exception of another type may leave a Python error set, so the indicator is cleared
      // here as well.
      PyErr_Clear();
    }
  };
  // Python dicts keep insertion order, so the order of these calls is the key order the subscriber
  // sees.
  put("id", [&] { return uuid_str(event.id); });
  put("event_type", [&] { return to_py_str(event.event_type); });
  put("topic", [&] { return to_py_str(event.topic); });
  put("actor", [&] { return to_py_str(event.actor); });
  put("schema_version", [&] { return py::int_(event.schema_version); });
  put("correlation_id", [&] { return uuid_str(event.correlation_id); });
  // An event without a cause still gets the key, with None as its value; a missing key means the
  // value could not be built.
  put("causation_id", [&]() -> py::object {
    if (!event.causation_id) return py::none();
    return uuid_str(*event.causation_id);
  });
  put("timestamp", [&] { return timestamp_str(event.timestamp); });
  put("payload", [&] { return json_value_to_py(event.payload); });
  // The dict is built as a whole: one entry that fails to convert drops the entire "metadata" key.
  put("metadata", [&] { return metadata_dict(event); });
  return out;
}

}  // namespace rudivir::python::event_area

// The Python InMemoryEventBus and EventBridge classes, and the area's registration
// step (DomainEvent, InMemoryEventBus, EventBridge).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <utility>

#include "events/event_objects.h"
#include "events/event_routing.h"
#include "events/execution_event.h"
#include "registration.h"
#include "toolkit/binding.h"

namespace rudivir::python::event_area {
namespace {

namespace asio = boost::asio;
using VoidResult = events::DomainEventBus::VoidResult;

// Lets Python code publish to and subscribe on an in-process event bus, and feed workflow
// execution events into it. Bus calls convert their Python arguments first, then hand a coroutine
// of the shared engine to wait_for, which blocks with the interpreter lock released. Shutdown
// instead runs on the calling thread with the lock held. A bridge shares the engine and runtime of
// the bus it was built from, turns a dict into a typed execution event and routes it to that
// engine. Registration creates the classes before Python code can use them.
constexpr const char* kBusDoc =
    "An in-memory event bus for publishing and subscribing to domain events.\n"
    "\n"
    "Subscriptions use exact topic matching (no wildcards). Handler dispatch is fully\n"
    "concurrent: every delivery is a task of its own and publish() returns without\n"
    "waiting for any callback. The Python callbacks themselves run one at a time on\n"
    "the process-wide event-bus delivery thread.\n"
    "\n"
    "Example:\n"
    "    >>> bus = InMemoryEventBus()\n"
    "    >>> def handler(event_dict):\n"
    "    ...     print(event_dict['event_type'])\n"
    "    >>> sub_id = bus.subscribe(\"orders\", handler)\n"
    "    >>> bus.publish(DomainEvent(\"order.created\", \"orders\", \"api\"))\n"
    "    >>> bus.unsubscribe(sub_id)";

// The field list repeats the keys that event_to_subscriber_dict writes, so the two have to change
// together.
constexpr const char* kSubscribeDoc =
    "Subscribes a Python callback to events on the given topic.\n"
    "\n"
    "The callback receives a single dict argument with the event's fields \"id\",\n"
    "\"event_type\", \"topic\", \"actor\", \"schema_version\", \"correlation_id\",\n"
    "\"causation_id\", \"timestamp\", \"payload\" and \"metadata\".\n"
    "\n"
    "Args:\n"
    "    topic: The topic pattern to subscribe to (exact match).\n"
    "    callback: A callable taking one dict.\n"
    "\n"
    "Returns:\n"
    "    A subscription ID string (UUID) for later unsubscribe.\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: If the bus has been shut down.";

constexpr const char* kBridgeDoc =
    "Bridge that converts ExecutionEvents into DomainEvents and publishes them.\n"
    "\n"
    "This connects the workflow execution lifecycle to the event bus, so that\n"
    "downstream systems can react to workflow events.\n"
    "\n"
    "Args:\n"
    "    bus: An InMemoryEventBus to publish events to.\n"
    "\n"
    "Example:\n"
    "    >>> bus = InMemoryEventBus()\n"
    "    >>> bridge = EventBridge(bus)\n"
    "    >>> bridge.route_execution_event({\"type\": \"WorkflowStarted\", \"run_id\": \"run-1\", \"node_count\": 5})";

// The kinds and keys listed here mirror the branches of execution_event_from; a new kind needs an
// entry in both.
constexpr const char* kRouteDoc =
    "Routes an execution event through the bridge.\n"
    "\n"
    "`event_dict` names its kind under \"type\" and carries that kind's keys:\n"
    "    \"WorkflowStarted\": \"run_id\" (str), \"node_count\" (int)\n"
    "    \"NodeStarted\": \"node_id\", \"type_name\" (str)\n"
    "    \"NodeCompleted\": \"node_id\", \"type_name\" (str), \"duration_ms\" (int)\n"
    "    \"NodeFailed\": \"node_id\", \"type_name\", \"error\" (str)\n"
    "    \"WorkflowCompleted\": \"run_id\" (str), \"duration_ms\", \"nodes_executed\" (int)\n"
    "\n"
    "Raises:\n"
    "    ValueError: If the event dict is invalid.\n"
    "    RuntimeError: If the bus publish fails.";

// Also read by the EventBridge constructor, which checks its argument against this type.
ClassType in_memory_bus_class{"InMemoryEventBus"};
ClassType event_bridge_class{"EventBridge"};

// Shares ownership of the engine, so a bridge keeps working after the Python bus object it came
// from has been collected. The bus is held through its base interface, which is all that routing
// needs.
struct EventBridgeObject {
  std::shared_ptr<events::DomainEventBus> bus;
  GuardedRuntime host;
  BorrowFlag borrow;
};

// Waits for engine work with the interpreter lock released; a bridge failure is a
// RuntimeError, an engine error its own Python exception.
template <typename T, typename E>
T wait_for(GuardedRuntime& host, asio::awaitable<std::expected<T, E>> work) {
  // The lock is not held while this waits, so callers finish their conversions from Python before
  // they get here.
  auto out = python::block_on(host.get(), std::move(work));
  // There are two layers of result. The outer one says whether the wait itself worked; the inner
  // one is the engine's answer, which unwrap() returns or raises. A failed subscribe, for example,
  // arrives as a good outer value holding an inner error.
  if (!out) throw_python(PyExc_RuntimeError, out.error().message);
  return unwrap(std::move(*out));
}

// Runs the bus's shutdown on this thread, the interpreter lock held: it completes
// without suspending, and the subscriptions' callback references go right here.
void shutdown_in_place(events::InMemoryEventBus& bus) {
  // A private context with nothing else queued: run() executes the coroutine on this thread and
  // returns once no work is left. The caller's shared_ptr keeps `bus` valid until then.
  asio::io_context context;
  // The completion handler ignores both the exception and the result, so the outcome of the
  // shutdown is not reported to Python.
  asio::co_spawn(context, bus.shutdown(), [](std::exception_ptr, VoidResult) {});
  context.run();
}

// Each method takes only a shared borrow, shutdown included, since they change the engine and not
// the fields of the Python object. That matters because wait_for releases the interpreter lock,
// and another thread may then call into the same bus.
void define_bus(py::class_<InMemoryEventBusObject>& cls) {
  cls.def(py::init([] {
            // Each Python bus gets an engine and a runtime of its own. The braces fill the fields
            // in declaration order: engine, host, then a fresh borrow flag.
            return std::unique_ptr<InMemoryEventBusObject>(new InMemoryEventBusObject{
                std::make_shared<events::InMemoryEventBus>(), GuardedRuntime::create("rudivir-eventbus"), {}});
          }),
          signature_doc("__init__", "self").c_str());
  cls.def(
      "publish",
      [](InMemoryEventBusObject& self, py::handle event) {
        SharedBorrow borrow(self.borrow);
        // This is a copy, so moving it into publish() leaves the caller's event unchanged.
        events::DomainEvent record = domain_event_argument(event, "event");
        // A local owner keeps the engine alive until the coroutine has finished, whatever happens
        // to other references while the lock is released.
        std::shared_ptr<events::InMemoryEventBus> engine = self.engine;
        wait_for(self.host, engine->publish(std::move(record)));
      },
      py::arg("event"),
      signature_doc("publish", "self, event",
                    "Publishes an event to the bus.\n\n"
                    "All subscribers whose topic matches the event's topic will be notified.\n\n"
                    "Raises:\n    RuntimeError: If the bus has been shut down.")
          .c_str());
  cls.def(
      "subscribe",
      [](InMemoryEventBusObject& self, py::handle topic, py::handle callback) {
        SharedBorrow borrow(self.borrow);
        // Converted before the handler is made, so a bad topic raises before a reference to the
        // callback is taken.
        std::string topic_text = argument("topic", [&] { return extract_string(topic); });
        // Must be built before wait_for, because taking the reference to the callback needs the
        // interpreter lock.
        events::EventHandler handler = make_python_subscriber_handler(callback);
        std::shared_ptr<events::InMemoryEventBus> engine = self.engine;
        core::Uuid id = wait_for(self.host, engine->subscribe(std::move(topic_text), std::move(handler)));
        // The text form is what unsubscribe() parses back into a UUID.
        return to_py_str(id.hyphenated());
      },
      py::arg("topic"), py::arg("callback"), signature_doc("subscribe", "self, topic, callback", kSubscribeDoc).c_str());
  cls.def(
      "unsubscribe",
      [](InMemoryEventBusObject& self, py::handle subscription_id) {
        SharedBorrow borrow(self.borrow);
        // Malformed text raises ValueError here, before the engine is asked. A well-formed ID that
        // the engine does not know gets past this line and fails in wait_for.
        core::Uuid id = uuid_argument(subscription_id, "subscription_id");
        std::shared_ptr<events::InMemoryEventBus> engine = self.engine;
        wait_for(self.host, engine->unsubscribe(id));
      },
      py::arg("subscription_id"),
      signature_doc("unsubscribe", "self, subscription_id",
                    "Unsubscribes a handler by its subscription ID.\n\n"
                    "Raises:\n    ValueError: If the subscription_id is not a valid UUID.\n"
                    "    RuntimeError: If the subscription was not found.")
          .c_str());
  cls.def(
      "subscription_count",
      [](InMemoryEventBusObject& self) {
        // The count is a direct call on the engine, with no coroutine to wait for, so the
        // interpreter lock stays held throughout.
        SharedBorrow borrow(self.borrow);
        return self.engine->subscription_count();
      },
      signature_doc("subscription_count", "self", "Returns the number of active subscriptions.").c_str());
  cls.def(
      "shutdown",
      [](InMemoryEventBusObject& self) {
        SharedBorrow borrow(self.borrow);
        std::shared_ptr<events::InMemoryEventBus> engine = self.engine;
        // Does not go through wait_for, which would release the lock that dropping the callback
        // references needs.
        shutdown_in_place(*engine);
      },
      signature_doc("shutdown", "self", "Shuts down the bus, preventing further publish and subscribe operations.")
          .c_str());
  cls.def(
      "is_shutdown",
      [](InMemoryEventBusObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.engine->is_shutdown();
      },
      signature_doc("is_shutdown", "self", "Returns True if the bus has been shut down.").c_str());
  // Because the class defines __len__ and no __bool__, Python treats a bus without subscriptions
  // as false. Callers testing for presence need `bus is not None`.
  cls.def(
      "__len__",
      [](InMemoryEventBusObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.engine->subscription_count();
      },
      signature_doc("__len__", "self").c_str());
  cls.def(
      "__repr__",
      [](InMemoryEventBusObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(ReprBuilder("InMemoryEventBus")
                             .unsigned_integer("subscriptions", self.engine->subscription_count())
                             .boolean("shutdown", self.engine->is_shutdown())
                             .finish());
      },
      signature_doc("__repr__", "self").c_str());
}

// --- execution events from dicts ---

// The value under `key`; ValueError "missing required key: <key>" when absent.
// A strong reference: converting the value may run code that removes it.
py::object required(py::handle dict, const char* key) {
  // Returns a borrowed reference, and null in two cases: the key is absent, or the lookup itself
  // raised. Only the error indicator tells them apart, so it is checked before the key is reported
  // missing. A key that holds None counts as present and is left to the conversion.
  PyObject* value = PyDict_GetItemWithError(dict.ptr(), py::str(key).ptr());
  if (value == nullptr) {
    if (PyErr_Occurred() != nullptr) throw_current();
    throw_python(PyExc_ValueError, std::string("missing required key: ") + key);
  }
  return py::reinterpret_borrow<py::object>(value);
}

// The temporary returned by required() lives until the conversion is done, and the result is an
// owned string, so nothing points into the dict afterwards.
std::string required_str(py::handle dict, const char* key) { return extract_string(required(dict, key)); }
std::uint64_t required_u64(py::handle dict, const char* key) { return extract_u64(required(dict, key)); }

// Reads "type", then just the keys of that kind; other keys are ignored. For {"type":
// "WorkflowStarted", "run_id": "run-1", "node_count": 5} the result has run_id "run-1" and
// node_count 5; without "node_count" it raises ValueError "missing required key: node_count". The
// argument must already be known to be a dict.
events::ExecutionEvent execution_event_from(py::handle dict) {
  // Looked up here rather than through required() because a missing "type" has its own message.
  PyObject* type = PyDict_GetItemWithError(dict.ptr(), py::str("type").ptr());
  if (type == nullptr) {
    if (PyErr_Occurred() != nullptr) throw_current();
    throw_python(PyExc_ValueError, "event dict must have a 'type' key");
  }
  // Takes a strong reference for the same reason as required(): the dict might otherwise hold the
  // only one during the conversion.
  py::object type_object = py::reinterpret_borrow<py::object>(type);
  const std::string kind = extract_string(type_object);
  // Kinds are matched exactly, case included; "workflowstarted" falls through to the error at the
  // end.
  if (kind == "WorkflowStarted") {
    events::WorkflowStarted e;
    e.run_id = required_str(dict, "run_id");
    e.node_count = required_u64(dict, "node_count");
    return e;
  }
  if (kind == "NodeStarted") {
    events::NodeStarted e;
    e.node_id = required_str(dict, "node_id");
    e.type_name = required_str(dict, "type_name");
    return e;
  }
  if (kind == "NodeCompleted") {
    events::NodeCompleted e;
    e.node_id = required_str(dict, "node_id");
    e.type_name = required_str(dict, "type_name");
    // The dict carries whole milliseconds as an unsigned integer; the event stores a duration.
    e.duration = core::Duration::from_millis(required_u64(dict, "duration_ms"));
    return e;
  }
  if (kind == "NodeFailed") {
    events::NodeFailed e;
    e.node_id = required_str(dict, "node_id");
    e.type_name = required_str(dict, "type_name");
    e.error = required_str(dict, "error");
    return e;
  }
  if (kind == "WorkflowCompleted") {
    events::WorkflowCompleted e;
    e.run_id = required_str(dict, "run_id");
    // The dict key is "duration_ms" here too, although the field is total_duration. Keys are read
    // in this order, so if this one and "nodes_executed" are both missing, this one is reported.
    e.total_duration = core::Duration::from_millis(required_u64(dict, "duration_ms"));
    e.nodes_executed = required_u64(dict, "nodes_executed");
    return e;
  }
  throw_python(PyExc_ValueError, "unknown execution event type: " + kind);
}

// The parameters are taken by value because a coroutine moves them into its frame. With
// references, the temporary bridge passed by the caller could be gone while the routing still uses
// it.
asio::awaitable<VoidResult> route(events::EventBridge bridge, events::ExecutionEvent event) {
  // Both live in this frame for the whole routing.
  auto routing = bridge.route_execution_event(event);
  // An asio awaitable is move-only and can be awaited once, so the named one has to be moved into
  // co_await.
  co_return co_await std::move(routing);
}

void define_bridge(py::class_<EventBridgeObject>& cls) {
  cls.def(py::init([](py::handle bus) {
            // The class must have been created by then, which registration sees to. The cast below
            // relies on the check that follows.
            py::handle type = in_memory_bus_class.get();
            argument("bus", [&] { check_instance(bus, type, "InMemoryEventBus"); });
            auto& source = bus.cast<InMemoryEventBusObject&>();
            // Needed only while engine and host are copied; the new bridge does not keep the
            // Python bus borrowed.
            SharedBorrow borrow(source.borrow);
            // Bus and bridge now share one engine, so shutting down the bus also affects what the
            // bridge publishes.
            return std::unique_ptr<EventBridgeObject>(new EventBridgeObject{source.engine, source.host, {}});
          }),
          py::arg("bus"), signature_doc("__init__", "self, bus").c_str());
  cls.def(
      "route_execution_event",
      [](EventBridgeObject& self, py::handle event_dict) {
        SharedBorrow borrow(self.borrow);
        // execution_event_from uses the C dict API directly, which requires a real dict, so
        // anything else is turned away here under the parameter's name.
        argument("event_dict", [&] { (void)extract_dict(event_dict); });
        events::ExecutionEvent event = execution_event_from(event_dict);
        // A new engine-side bridge is made for each call around the shared bus, and moves into the
        // frame of route() together with the event.
        wait_for(self.host, route(events::EventBridge(self.bus), std::move(event)));
      },
      py::arg("event_dict"), signature_doc("route_execution_event", "self, event_dict", kRouteDoc).c_str());
  cls.def(
      "__repr__",
      [](EventBridgeObject& self) {
        SharedBorrow borrow(self.borrow);
        // The text is assembled by hand in its own format, for example "EventBridge {
        // bus_subscriptions: 2 }".
        return to_py_str("EventBridge { bus_subscriptions: " + std::to_string(self.bus->subscription_count()) +
                         " }");
      },
      signature_doc("__repr__", "self").c_str());
}

}  // namespace

// The lambda defines the class when none is stored yet; afterwards the stored one is returned, so
// repeated calls give the same type.
py::handle in_memory_event_bus_type(py::module_ module) {
  return in_memory_bus_class.get_or_create([&] {
    DocOptions options;
    py::class_<InMemoryEventBusObject> cls(module, "InMemoryEventBus",
                                           signature_doc("InMemoryEventBus", "", kBusDoc).c_str());
    define_bus(cls);
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle event_bridge_type(py::module_ module) {
  return event_bridge_class.get_or_create([&] {
    DocOptions options;
    py::class_<EventBridgeObject> cls(module, "EventBridge", signature_doc("EventBridge", "bus", kBridgeDoc).c_str());
    define_bridge(cls);
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace rudivir::python::event_area

namespace rudivir::python {

// Creates all three types while the module is being set up. The methods look types up only when
// called, as publish() does for DomainEvent and the bridge constructor for the bus, so each lookup
// finds its class.
void register_domain_events(py::module_& module) {
  add_to_module(module, "DomainEvent", event_area::domain_event_type(module));
  add_to_module(module, "InMemoryEventBus", event_area::in_memory_event_bus_type(module));
  add_to_module(module, "EventBridge", event_area::event_bridge_type(module));
}

}  // namespace rudivir::python

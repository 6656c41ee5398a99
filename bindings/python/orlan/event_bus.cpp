/*
 * Gives Python a handle for listening to and publishing on a bus shared with the application. Each
 * subscription takes its own receiver from the bus and hands it, with the callback and the call
 * pool, to a subscriber on the runtime's executor. Publishing turns the Python payload into a JSON
 * value first and then sends it to the bus. Every method takes the borrow flag shared, so they
 * don't shut one another out. Objects come from make_event_bus() alone, as the class refuses
 * construction from Python.
 */
#include "event_bus.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

ClassType event_bus_class{"EventBus"};

void define_event_bus(py::class_<EventBusObject>& cls) {
  cls.def(
      "subscribe",
      [](EventBusObject& self, py::handle callback) {
        SharedBorrow borrow(self.borrow);
        // The receiver is taken before the call returns, so events published right afterwards are
        // not missed even if the task has yet to start.
        spawn_event_subscriber(self.runtime.get().executor(), self.bus->subscribe(), callback, self.calls);
      },
      py::arg("callback"),
      signature_doc("subscribe", "self, callback", "Calls callback(event_dict) for every event published from now on.")
          .c_str());
  cls.def(
      "on",
      [](EventBusObject& self, py::handle event_type, py::handle callback) {
        std::string type = argument("event_type", [&] { return extract_string(event_type); });
        SharedBorrow borrow(self.borrow);
        // The receiver is the same kind subscribe() uses; the extra type argument is what narrows
        // the events for this callback.
        spawn_event_subscriber(self.runtime.get().executor(), self.bus->subscribe(), callback, self.calls,
                               std::move(type));
      },
      py::arg("event_type"), py::arg("callback"),
      signature_doc("on", "self, event_type, callback",
                    "Calls callback(event_dict) for every event of exactly that type name published from now on.")
          .c_str());
  cls.def(
      "publish",
      [](EventBusObject& self, py::handle event_type, py::handle payload) {
        std::string type = argument("event_type", [&] { return extract_string(event_type); });
        // A default value stands for a null payload, which is what None or an omitted argument
        // publishes.
        core::Value data;
        if (!payload.is_none()) {
          data = argument("payload", [&] {
            // Subclasses of dict pass; a list or a string is refused, even if JSON could hold it.
            if (!PyDict_Check(payload.ptr())) throw_not_instance(payload, "dict");
            return core::Value(py_to_event_json(payload));
          });
        }
        // Taken after the conversions, so a bad argument raises before anything is published.
        SharedBorrow borrow(self.borrow);
        // Without a subscriber the event is dropped.
        (void)self.bus->publish(orlan::OrlanEvent::custom(std::move(type), std::move(data)));
      },
      py::arg("event_type"), py::arg("payload") = py::none(),
      signature_doc("publish", "self, event_type, payload=None",
                    "Publishes a custom event; subscribers get {\"type\": event_type, \"payload\": payload}.")
          .c_str());
  cls.def(
      "sse_url",
      [](EventBusObject& self, py::handle host, py::handle port, py::handle event_type) {
        std::string h = argument("host", [&] { return extract_string(host); });
        // The 16-bit type limits the port to 0 through 65535.
        auto p = argument("port", [&] { return extract_int<std::uint16_t>(port); });
        std::optional<std::string> type;
        if (!event_type.is_none()) type = argument("event_type", [&] { return extract_string(event_type); });
        SharedBorrow borrow(self.borrow);
        // The platform's framework event stream; host and type go in as given.
        std::string url = "http://" + h + ":" + std::to_string(p) + "/events/stream";
        // Only None omits the query: "order_paid" ends the URL in
        // /events/stream?event_type=order_paid, and an empty string still adds "?event_type=".
        if (type) url += "?event_type=" + *type;
        return url;
      },
      py::arg("host") = "localhost", py::arg("port") = 3000, py::arg("event_type") = py::none(),
      signature_doc("sse_url", "self, host='localhost', port=3000, event_type=None",
                    "The URL of the platform's framework event stream.")
          .c_str());
  // Counts the receivers of the whole bus, including those not made through this object.
  cls.def("__repr__", [](EventBusObject& self) {
    SharedBorrow borrow(self.borrow);
    return "EventBus(subscribers=" + std::to_string(self.bus->receiver_count()) + ")";
  });
}

}  // namespace

py::handle event_bus_type(py::module_ module) {
  return event_bus_class.get_or_create([&] {
    DocOptions options;
    py::class_<EventBusObject> cls(module, "EventBus", "A handle on an application's event bus.", py::is_final());
    define_event_bus(cls);
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

py::object make_event_bus(std::shared_ptr<orlan::EventBus> bus, GuardedRuntime runtime,
                          std::shared_ptr<CallPool> calls) {
  (void)event_bus_class.get();
  // The braces fill the members in declaration order: runtime, calls, bus, borrow. Keep them in
  // step with the struct, whose order also decides destruction.
  auto object = std::unique_ptr<EventBusObject>(new EventBusObject{std::move(runtime), std::move(calls), std::move(bus), {}});
  return py::cast(std::move(object));
}

}  // namespace rudivir::python

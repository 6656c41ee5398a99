#include "event_bus.h"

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
        spawn_event_subscriber(self.runtime.get().executor(), self.bus->subscribe(), callback, self.calls);
      },
      py::arg("callback"),
      signature_doc("subscribe", "self, callback", "Calls callback(event_dict) for every event published from now on.")
          .c_str());
  cls.def("__repr__", [](EventBusObject& self) {
    SharedBorrow borrow(self.borrow);
    return "EventBus(capacity=" + std::to_string(self.bus->capacity()) +
           ", receivers=" + std::to_string(self.bus->receiver_count()) + ")";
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
  auto object = std::unique_ptr<EventBusObject>(new EventBusObject{std::move(bus), std::move(runtime), std::move(calls), {}});
  return py::cast(std::move(object));
}

}  // namespace rudivir::python

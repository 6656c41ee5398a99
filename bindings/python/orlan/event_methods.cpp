// Publishing application events from Python and subscribing to one event type. The payload
// goes through the json module, so it takes exactly what json.dumps takes; a payload that
// only Python's JSON dialect can write (NaN, Infinity) is published as null.
#include <optional>
#include <string>
#include <utility>

#include "application_methods.h"
#include "callbacks.h"
#include "core/json.h"
#include "orlan/platform/orlan.h"
#include "orlan_access.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

core::Value payload_value(py::handle payload) {
  if (payload.is_none()) return {};
  if (!PyDict_Check(payload.ptr())) argument("payload", [&] { throw_not_instance(payload, "dict"); });
  py::object text = py::module_::import("json").attr("dumps")(payload);
  auto parsed = core::read_json_value(extract_str(text));
  if (!parsed) return {};
  return std::move(*parsed);
}

void emit_event(py::handle self, py::handle event_type, py::handle payload) {
  std::string type = argument("event_type", [&] { return extract_string(event_type); });
  core::Value data = payload_value(payload);
  with_orlan_platform(
      self,
      [&](orlan::Orlan& app) {
        // Without a subscriber the event is simply lost.
        (void)app.event_bus()->publish(orlan::OrlanEvent::custom(std::move(type), std::move(data)));
      },
      OrlanAccess::Exclusive);
}

void on(py::handle self, py::handle event_type, py::handle callback) {
  std::string type = argument("event_type", [&] { return extract_string(event_type); });
  std::optional<orlan::Broadcast<orlan::OrlanEvent>::Receiver> receiver;
  // The receiver is taken now: events published after on() returns all reach it.
  with_orlan_platform(self, [&](orlan::Orlan& app) { receiver.emplace(app.event_bus()->subscribe()); });
  GuardedRuntime runtime = orlan_runtime(self);
  spawn_event_subscriber(runtime.get().executor(), std::move(*receiver), callback, orlan_call_pool(self),
                         std::move(type));
}

}  // namespace

void add_event_methods(py::handle orlan_class) {
  py::setattr(orlan_class, "emit_event",
              py::cpp_function(&emit_event, py::name("emit_event"), py::is_method(orlan_class), py::arg("event_type"),
                               py::arg("payload") = py::none(),
                               signature_doc("emit_event", "self, event_type, payload=None",
                                             "Publishes a custom event; payload is None or a dict json.dumps accepts.")
                                   .c_str()));
  py::setattr(orlan_class, "on",
              py::cpp_function(&on, py::name("on"), py::is_method(orlan_class), py::arg("event_type"),
                               py::arg("callback"),
                               signature_doc("on", "self, event_type, callback",
                                             "Calls callback(event_dict) for every later event of exactly that type.")
                                   .c_str()));
}

}  // namespace rudivir::python

// The real-time channel classes of the service platform: WsBroadcaster (the connection
// registry and broadcast channel of one WebSocket route, or a free-standing one), WsMessage
// and EventBus (a handle on an application's event bus, from Orlan.event_bus()).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "async_bridge.h"
#include "orlan/events.h"
#include "orlan/ws_broadcaster.h"

namespace rudivir::python {

struct CallPool;

// A WsBroadcaster object sharing `broadcaster`'s registry and channel; needs the lock.
pybind11::object ws_broadcaster_object(orlan::WsBroadcaster broadcaster);
// An EventBus object on `bus`; subscriptions run on `runtime`, their Python calls on `pools`.
pybind11::object event_bus_object(std::shared_ptr<orlan::EventBus> bus, GuardedRuntime runtime,
                                  std::shared_ptr<CallPool> pools);

pybind11::handle ws_broadcaster_type(pybind11::module_ module);
pybind11::handle ws_message_type(pybind11::module_ module);
pybind11::handle event_bus_type(pybind11::module_ module);

}  // namespace rudivir::python

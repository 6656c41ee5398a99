// The Python EventBus: a handle on an application's event bus and on the runtime and call
// queue its subscriptions run on. Made by Orlan.event_bus(); it has no constructor.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "async_bridge.h"
#include "callbacks.h"
#include "orlan/events.h"
#include "toolkit/borrow.h"

namespace rudivir::python {

// Members go in reverse order: the bus first, since dropping it wakes the tasks waiting on
// it through the runtime's executor, which must still exist then.
struct EventBusObject {
  GuardedRuntime runtime;
  std::shared_ptr<CallPool> calls;
  std::shared_ptr<orlan::EventBus> bus;
  BorrowFlag borrow;
};

pybind11::handle event_bus_type(pybind11::module_ module);
pybind11::object make_event_bus(std::shared_ptr<orlan::EventBus> bus, GuardedRuntime runtime,
                                std::shared_ptr<CallPool> calls);

}  // namespace rudivir::python

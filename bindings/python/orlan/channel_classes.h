// The WebSocket channel classes of the service platform: WsBroadcaster (the connection
// registry and broadcast channel of one WebSocket route, or a free-standing one) and
// WsMessage.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "orlan/ws_broadcaster.h"

namespace rudivir::python {

// A WsBroadcaster object sharing `broadcaster`'s registry and channel; needs the lock.
pybind11::object ws_broadcaster_object(orlan::WsBroadcaster broadcaster);

pybind11::handle ws_broadcaster_type(pybind11::module_ module);
pybind11::handle ws_message_type(pybind11::module_ module);

}  // namespace rudivir::python

// The Python callbacks the platform calls on its own schedule: the stream factory of a
// server-sent-events route, the three callbacks of a WebSocket route and event-bus
// subscribers. Python calls leave the I/O threads: they run on the application's call pool,
// and SSE iterators, which may block in __next__, on a pool of their own.
#pragma once

#include <pybind11/pybind11.h>

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>

#include "core/async/executor_host.h"
#include "orlan/events.h"
#include "orlan/sse.h"
#include "orlan/ws_broadcaster.h"

namespace rudivir::python {

struct CallPool {
  core::async::ThreadPoolHost host{"rudivir-orlan-py", 2};
  // Enough drains that a few stuck generators cannot hold the others back.
  core::async::ThreadPoolHost sse{"rudivir-orlan-sse", 64};
};

// Per connection: calls factory(ctx) and drains the iterator it returns into the stream.
orlan::SseProducer python_sse_producer(pybind11::handle factory, std::shared_ptr<CallPool> pools);

// on_connect and on_disconnect may be None.
orlan::WsHandlers python_ws_handlers(pybind11::handle on_message, pybind11::handle on_connect,
                                     pybind11::handle on_disconnect, std::shared_ptr<CallPool> pools);

// Calls callback(event_dict) for every event the receiver gets (only those whose type name
// equals `event_type`, when given), until the bus closes.
void spawn_event_subscriber(const boost::asio::any_io_executor& executor, orlan::Broadcast<orlan::OrlanEvent>::Receiver rx,
                            pybind11::handle callback, std::shared_ptr<CallPool> pools,
                            std::optional<std::string> event_type = std::nullopt);

}  // namespace rudivir::python

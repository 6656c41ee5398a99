// The threads on which the platform runs Python code for its runtime: the call-queue workers
// of an application (handlers, WebSocket callbacks, subscribers, SSE drains) count as
// runtime threads for code that must be started from one, though blocking waits stay allowed
// there.
#pragma once

namespace rudivir::python {

// True on a thread of an application's Python call queue.
bool on_platform_call_thread() noexcept;

}  // namespace rudivir::python

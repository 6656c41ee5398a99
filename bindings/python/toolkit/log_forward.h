// Engine log events handed to Python's `logging`.
//
// Once installed (by the module's execution step), the engine's log sink is a queue:
// engine threads copy each event into it and never wait for Python. The queue is
// forwarded, with the interpreter lock held, in two places:
// - when a binding call that released the lock for an engine wait takes it back
//   (GilRelease), so the events of a run reach `logging` before the call returns;
// - by a background thread (started with the first event, never at import) that
//   takes the lock itself, for events emitted while no binding call is waiting.
// One forwarder runs at a time and keeps the engine's order. At interpreter exit the
// queue is forwarded one last time, the thread is joined and the standard-error sink
// is restored: nothing calls into Python once finalisation has begun.
//
// An event becomes a LogRecord of the logger named after its target ("::" becomes
// "."), at ERROR, WARNING, INFO, DEBUG, or 5 for trace; its message is the event name,
// and each field is an attribute of the record (as "field_<key>" where the key is a
// LogRecord attribute already).
// Events logged inside spans carry `span` (the innermost span's name) and `spans` (a
// list, innermost first, of dicts with "name", "target" and "fields").
// The engine's own level gate follows the most verbose
// effective level of the root logger and of the loggers whose names begin with
// "rudivir" or "_rudivir", read before each engine wait.
#pragma once

namespace rudivir::python {

// Installs the forwarding sink (once per process; later calls do nothing). Needs the
// interpreter lock; throws the Python error when the exit hook cannot be registered.
void install_log_forwarding();

// Both need the interpreter lock, never raise and leave any set Python error as it was.
// Updates the engine's level gate from Python's logging configuration.
void sync_engine_log_level() noexcept;
// Forwards every queued event now.
void forward_engine_logs() noexcept;

}  // namespace rudivir::python

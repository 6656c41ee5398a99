// The Python NatsEventBus class: the domain-event bus over a NATS JetStream broker.
// Each instance owns its thread pool, on which the transport runs; every call waits
// for the transport with the interpreter lock released, and subscribers' callbacks
// go through the shared delivery thread.
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "core/async/block_on.h"
#include "events/event_objects.h"
#include "events_nats/nats_event_bus.h"
#include "registration.h"
#include "runtime.h"
#include "toolkit/binding.h"

namespace rudivir::python::event_area {
namespace {

namespace asio = boost::asio;
using events_nats::NatsEventBus;

// The in-flight window cannot hold more permits than this.
constexpr std::uint64_t kMaxPublishBuffer = (std::uint64_t{1} << 61) - 1;
// One label serves every duration argument of the constructor and of shutdown(), so it does not
// say which argument was being converted.
constexpr std::string_view kDurationLabel = "timeout seconds";

// The defaults named in this text are not set by the binding: an argument left at None leaves its
// NatsBusConfig field untouched. A change of a default there must be repeated here by hand.
constexpr const char* kNatsDoc =
    "A NATS / `JetStream`-backed event bus for publishing and subscribing to\n"
    "domain events across processes.\n"
    "\n"
    "publish() returns once the broker has stored and acknowledged the event\n"
    "(at-least-once); every subscription is a durable consumer on the broker, and its\n"
    "callback runs on the process-wide event-bus delivery thread. The constructor\n"
    "connects at once and makes sure the stream exists. TLS is required unless\n"
    "`allow_plaintext=True`. The broker address is never read from the environment.\n"
    "\n"
    "Args:\n"
    "    url: NATS connection string (nats:// or tls://, or a comma-separated list).\n"
    "    stream: JetStream stream name (default \"RUDIVIR_EVENTS\").\n"
    "    allow_plaintext: Allow a connection without TLS (default False).\n"
    "    publish_buffer: Publishes in flight at most (default 256).\n"
    "    backpressure_timeout_secs: Wait for room and for the ack (default 5).\n"
    "    max_redeliveries: Delivery attempts before dead-lettering (default 3).\n"
    "    shutdown_drain_secs: Default drain deadline of shutdown() (default 30).\n"
    "    connect_timeout_secs: Connection timeout (default 10).";

constexpr const char* kSubscribeDoc =
    "Subscribes a Python callback to events on the given topic.\n"
    "\n"
    "`topic` is a JetStream subject filter. The callback receives a single dict with\n"
    "the keys \"id\", \"event_type\", \"topic\", \"actor\", \"schema_version\",\n"
    "\"correlation_id\", \"causation_id\", \"timestamp\", \"payload\" and \"metadata\" (the\n"
    "same dict as for InMemoryEventBus.subscribe). Returns the subscription ID (UUID).";

// Slot for the Python type. nats_event_bus_type fills it on first use and later calls get the same
// type back.
ClassType nats_bus_class{"NatsEventBus"};

// What a Python instance holds. The destructor body runs before any member is destroyed, so
// release() drains and drops the transport while this object still holds its runtime.
struct NatsEventBusObject {
  // Non-null from construction until release(). The bound methods dereference it without a test,
  // so release() must not be called while Python can still reach the object.
  std::shared_ptr<NatsEventBus> bus;
  // The pool on which the transport's work runs. Subscribed handlers carry copies of it (see
  // holding_runtime), so this object is not necessarily its last holder.
  GuardedRuntime host;
  // Each bound method takes it shared, so calls from several Python threads may overlap while one
  // of them waits for the broker.
  BorrowFlag borrow;

  NatsEventBusObject(std::shared_ptr<NatsEventBus> b, GuardedRuntime h) : bus(std::move(b)), host(std::move(h)) {}
  // A copy would share the transport and shut it down from its own destructor while the first
  // object still used it. Declaring these also leaves the class without a move, so instances
  // travel by unique_ptr.
  NatsEventBusObject(const NatsEventBusObject&) = delete;
  NatsEventBusObject& operator=(const NatsEventBusObject&) = delete;
  ~NatsEventBusObject() { release(); }

  // Drains with the configured deadline and drops the transport; never raises.
  void release() noexcept;
};

// Takes the pointer by value so that the coroutine frame owns the bus until the drain ends;
// release() drops its own reference right after spawning this. Nobody waits for the outcome, so it
// is discarded.
asio::awaitable<void> drain_and_forget(std::shared_ptr<NatsEventBus> bus) {
  auto draining = bus->shutdown_with(std::nullopt);
  (void)co_await std::move(draining);
}

void NatsEventBusObject::release() noexcept {
  // Makes a second call a no-op, since the first one ends with a null bus.
  if (!bus) return;
  // The block covers the choice of path as well as the drain: this function is noexcept, so an
  // exception leaving it would end the process.
  try {
    if (bridge_internal::decide().path == bridge_internal::Path::Direct) {
      // An ordinary thread may wait for the drain.
      (void)core::async::block_on(host.get(), bus->shutdown_with(std::nullopt));
    } else {
      // Inside a runtime: never block here; the drain runs on the bus's own pool.
      host.get().spawn(drain_and_forget(bus));
    }
  } catch (...) {
    // Releasing must not fail; the transport goes either way.
  }
  // On the spawned path the coroutine already has its own reference, so this does not cut the
  // drain short.
  bus.reset();
  // The pool goes with its last holder (off runtime threads, lock released for the join).
}

// A subscription's task runs on the object's runtime and ends only a moment after it is
// stopped, maybe after the object has gone, and until then it may wait on a transport call
// with that runtime's executor in hand. The handler the task holds keeps the runtime up
// until the task ends: a runtime torn down under it would leave that executor pointing at
// freed memory, where the next runtime made often sits (its work count then drops to zero
// and its threads leave, so whatever waits on it waits for ever).
events::EventHandler holding_runtime(events::EventHandler inner, const GuardedRuntime& host) {
  // The runtime is captured by value: the copy lives as long as the handler does, whereas a
  // reference would dangle once the Python object is freed. inner is dereferenced on every event
  // without a test, so it must not be null.
  return std::make_shared<const events::EventHandlerFn>(
      [inner = std::move(inner), host](events::DomainEvent event) { return (*inner)(std::move(event)); });
}

// The bridge from a transport coroutine to a Python result: it runs the work on the object's pool,
// blocks the caller until it ends and turns failure into a Python exception. The constructor,
// publish, subscribe, unsubscribe and shutdown go through it.
template <typename T, typename E>
T wait_for(GuardedRuntime& host, asio::awaitable<std::expected<T, E>> work) {
  // Two results are nested here. The outer one says whether the wait itself succeeded and is
  // tested first; the inner one is the work's own value or error, which unwrap handles. Reading
  // the inner one before the test would touch a value that may not exist.
  auto out = python::block_on(host.get(), std::move(work));
  if (!out) throw_python(PyExc_RuntimeError, out.error().message);
  return unwrap(std::move(*out));
}

// None stays empty so that the configuration's default survives. A number is only read as a double
// here; whether it makes a valid duration is settled later by duration_of.
std::optional<double> optional_seconds(py::handle object, std::string_view name) {
  if (object.is_none()) return std::nullopt;
  return argument(name, [&] { return extract_f64(object); });
}

// Converts seconds to nanoseconds, so 2.5 becomes 2,500,000,000 ns. A number that cannot be
// converted raises ValueError with the converter's text.
std::chrono::nanoseconds duration_of(double seconds) {
  auto d = seconds_to_duration(kDurationLabel, seconds);
  if (!d) throw_python(PyExc_ValueError, d.error());
  return d->to_chrono();
}

// Works in stages: read the arguments in signature order, check the buffer size, start the pool,
// fill the configuration, connect. With several arguments of the wrong type, the first in that
// order is the one reported, and no thread has been started yet.
std::unique_ptr<NatsEventBusObject> construct(py::handle url, py::handle stream, py::handle allow_plaintext,
                                              py::handle publish_buffer, py::handle backpressure_timeout_secs,
                                              py::handle max_redeliveries, py::handle shutdown_drain_secs,
                                              py::handle connect_timeout_secs) {
  std::string url_text = argument("url", [&] { return extract_string(url); });
  std::optional<std::string> stream_text;
  if (!stream.is_none()) stream_text = argument("stream", [&] { return extract_string(stream); });
  const bool plaintext = argument("allow_plaintext", [&] { return extract_bool(allow_plaintext); });
  std::optional<std::size_t> buffer;
  if (!publish_buffer.is_none()) {
    buffer = argument("publish_buffer", [&] { return extract_int<std::size_t>(publish_buffer); });
  }
  std::optional<double> backpressure = optional_seconds(backpressure_timeout_secs, "backpressure_timeout_secs");
  std::optional<std::uint32_t> redeliveries;
  if (!max_redeliveries.is_none()) {
    redeliveries = argument("max_redeliveries", [&] { return extract_int<std::uint32_t>(max_redeliveries); });
  }
  std::optional<double> drain = optional_seconds(shutdown_drain_secs, "shutdown_drain_secs");
  std::optional<double> connect_timeout = optional_seconds(connect_timeout_secs, "connect_timeout_secs");
  // The in-flight window needs at least one permit and cannot hold 2^61 or more.
  if (buffer && (*buffer == 0 || *buffer > kMaxPublishBuffer)) {
    // For publish_buffer=0 the text reads "publish_buffer must be between 1 and
    // 2305843009213693951 (got 0)"; the upper figure is 2^61 - 1.
    throw_python(PyExc_ValueError, "publish_buffer must be between 1 and " + std::to_string(kMaxPublishBuffer) +
                                       " (got " + std::to_string(*buffer) + ")");
  }

  // Must exist before the connection, which runs on it. If a duration below is refused or the
  // connection fails, unwinding drops this handle and no Python object is made.
  GuardedRuntime host = GuardedRuntime::create("rudivir-natsbus");

  // Only arguments that were given are written, so each omitted one keeps the default of
  // NatsBusConfig.
  events_nats::NatsBusConfig config;
  config.url = std::move(url_text);
  if (stream_text) config.stream = std::move(*stream_text);
  if (backpressure) config.backpressure_timeout = duration_of(*backpressure);
  if (drain) config.shutdown_drain = duration_of(*drain);
  if (connect_timeout) config.connect_timeout = duration_of(*connect_timeout);
  if (buffer) config.publish_buffer = *buffer;
  if (redeliveries) config.max_redeliveries = *redeliveries;
  // The sense is inverted: allow_plaintext=False, the default, gives require_tls=true.
  config.require_tls = !plaintext;

  // Blocks until connected. A failure raises from here, so a constructed object always starts with
  // a usable pointer.
  std::shared_ptr<NatsEventBus> bus = wait_for(host, NatsEventBus::connect(std::move(config)));
  return std::make_unique<NatsEventBusObject>(std::move(bus), std::move(host));
}

// The methods that wait for the transport share one pattern: take the borrow, turn the Python
// arguments into C++ values, copy the bus pointer, then wait. Conversion must come before the
// wait, because the interpreter lock is released during it.
void define_members(py::class_<NatsEventBusObject>& cls) {
  // allow_plaintext defaults to False, not None: None is refused like any other non-bool.
  cls.def(py::init([](py::handle url, py::handle stream, py::handle allow_plaintext, py::handle publish_buffer,
                      py::handle backpressure_timeout_secs, py::handle max_redeliveries,
                      py::handle shutdown_drain_secs, py::handle connect_timeout_secs) {
            // The arguments arrive as raw handles so that construct does each conversion itself
            // and can name the argument in the error.
            return construct(url, stream, allow_plaintext, publish_buffer, backpressure_timeout_secs,
                             max_redeliveries, shutdown_drain_secs, connect_timeout_secs);
          }),
          py::arg("url"), py::kw_only(), py::arg("stream") = py::none(), py::arg("allow_plaintext") = false,
          py::arg("publish_buffer") = py::none(), py::arg("backpressure_timeout_secs") = py::none(),
          py::arg("max_redeliveries") = py::none(), py::arg("shutdown_drain_secs") = py::none(),
          py::arg("connect_timeout_secs") = py::none(),
          signature_doc("__init__",
                        "self, url, *, stream=None, allow_plaintext=False, publish_buffer=None, "
                        "backpressure_timeout_secs=None, max_redeliveries=None, shutdown_drain_secs=None, "
                        "connect_timeout_secs=None")
              .c_str());
  cls.def(
      "publish",
      [](NatsEventBusObject& self, py::handle event) {
        SharedBorrow borrow(self.borrow);
        // The event becomes a C++ record while the interpreter lock is held, so the Python object
        // is not read during the wait.
        events::DomainEvent record = domain_event_argument(event, "event");
        // A reference of the call's own, which keeps the transport alive until the wait is over.
        std::shared_ptr<NatsEventBus> bus = self.bus;
        wait_for(self.host, bus->publish(std::move(record)));
      },
      py::arg("event"),
      signature_doc("publish", "self, event",
                    "Publishes an event to the broker (at-least-once via `JetStream`).\n\n"
                    "Returns once the broker has acknowledged the event; raises RuntimeError on "
                    "backpressure, an oversized event, a transport failure or after shutdown.")
          .c_str());
  cls.def(
      "subscribe",
      [](NatsEventBusObject& self, py::handle topic, py::handle callback) {
        SharedBorrow borrow(self.borrow);
        std::string topic_text = argument("topic", [&] { return extract_string(topic); });
        // Both wrappers matter: the inner one calls into Python, the outer one keeps the pool up
        // for a delivery task that outlives this object.
        events::EventHandler handler = holding_runtime(make_python_subscriber_handler(callback), self.host);
        std::shared_ptr<NatsEventBus> bus = self.bus;
        core::Uuid id = wait_for(self.host, bus->subscribe(std::move(topic_text), std::move(handler)));
        // The 36-character hyphenated text is what unsubscribe expects back.
        return to_py_str(id.hyphenated());
      },
      py::arg("topic"), py::arg("callback"), signature_doc("subscribe", "self, topic, callback", kSubscribeDoc).c_str());
  cls.def(
      "unsubscribe",
      [](NatsEventBusObject& self, py::handle subscription_id) {
        SharedBorrow borrow(self.borrow);
        // Parsed before the transport is asked, which is why malformed text raises ValueError
        // while an unknown but well-formed ID fails in wait_for with RuntimeError.
        core::Uuid id = uuid_argument(subscription_id, "subscription_id");
        std::shared_ptr<NatsEventBus> bus = self.bus;
        wait_for(self.host, bus->unsubscribe(id));
      },
      py::arg("subscription_id"),
      signature_doc("unsubscribe", "self, subscription_id",
                    "Unsubscribes a handler by its subscription ID.\n\n"
                    "Raises ValueError for a text that is no UUID and RuntimeError for an unknown "
                    "subscription.")
          .c_str());
  cls.def(
      "subscription_count",
      [](NatsEventBusObject& self) {
        SharedBorrow borrow(self.borrow);
        // Read directly from the bus object, without wait_for.
        return self.bus->subscription_count();
      },
      signature_doc("subscription_count", "self", "Returns the number of active subscriptions.").c_str());
  cls.def(
      "max_payload_bytes",
      [](NatsEventBusObject& self) {
        SharedBorrow borrow(self.borrow);
        // An unknown limit is reported as 0, so callers must not take 0 for a real limit. __repr__
        // shows the optional itself instead.
        return self.bus->max_payload_bytes().value_or(0);
      },
      signature_doc("max_payload_bytes", "self",
                    "The broker-negotiated maximum serialised payload size in bytes (the server's "
                    "advertised maximum payload).")
          .c_str());
  cls.def(
      "shutdown",
      [](NatsEventBusObject& self, py::handle timeout_secs) {
        SharedBorrow borrow(self.borrow);
        std::optional<std::chrono::nanoseconds> deadline;
        if (!timeout_secs.is_none()) {
          // A timeout of 0 is a real deadline of zero and differs from None, which leaves the
          // deadline empty and selects the configured drain.
          deadline = duration_of(argument("timeout_secs", [&] { return extract_f64(timeout_secs); }));
        }
        std::shared_ptr<NatsEventBus> bus = self.bus;
        // The bus pointer is kept after shutdown, so the other methods can still be called, and
        // the destructor later asks for a drain once more.
        wait_for(self.host, bus->shutdown_with(deadline));
      },
      py::arg("timeout_secs") = py::none(),
      signature_doc("shutdown", "self, timeout_secs=None",
                    "Shuts down the bus with a bounded drain.\n\n"
                    "Stops accepting new work, waits up to `timeout_secs` (the configured drain when "
                    "None) for publishes in flight, then stops the subscriptions. Raises RuntimeError "
                    "when the drain runs out of time.")
          .c_str());
  // Because the class defines __len__ and no __bool__, Python treats a bus without subscriptions
  // as false; test such an object with "is None" rather than by truth.
  cls.def(
      "__len__",
      [](NatsEventBusObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.bus->subscription_count();
      },
      signature_doc("__len__", "self").c_str());
  cls.def(
      "__repr__",
      [](NatsEventBusObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(ReprBuilder("NatsEventBus")
                             .unsigned_integer("subscriptions", self.bus->subscription_count())
                             .raw("max_payload", debug_optional_uint(self.bus->max_payload_bytes()))
                             .finish());
      },
      signature_doc("__repr__", "self").c_str());
}

}  // namespace

// Returns the type, building it on the first call only; the module passed on later calls is not
// used for building.
py::handle nats_event_bus_type(py::module_ module) {
  return nats_bus_class.get_or_create([&] {
    DocOptions options;
    // The doc string is a temporary that dies at the end of this declaration; pybind11 keeps its
    // own copy of the text.
    py::class_<NatsEventBusObject> cls(
        module, "NatsEventBus",
        signature_doc("NatsEventBus",
                      "url, *, stream=None, allow_plaintext=False, publish_buffer=None, "
                      "backpressure_timeout_secs=None, max_redeliveries=None, shutdown_drain_secs=None, "
                      "connect_timeout_secs=None",
                      kNatsDoc)
            .c_str());
    define_members(cls);
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace rudivir::python::event_area

namespace rudivir::python {

// Called when the extension module is set up. The type is obtained through the slot, so
// registering reuses one that already exists.
void register_nats_event_bus(py::module_& module) {
  add_to_module(module, "NatsEventBus", event_area::nats_event_bus_type(module));
}

}  // namespace rudivir::python

/*
 * Binds the Orlan service platform to Python as two classes, its configuration and the
 * application. An OrlanObject keeps the platform in a slot: registration methods convert their
 * Python arguments first and then change the platform under the slot's lock, through with_inner.
 * Serving, or another owner calling take_orlan_platform, moves the platform out for good, and
 * with_inner refuses from then on. Requests reach Python through PyHandler, which runs the
 * callables on the object's call pool. A stop request travels as a cancellation token that start()
 * arms, and the lifespan callback runs once the server has ended.
 */
#include "application.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "a2a/service_object.h"
#include "async_bridge.h"
#include "auth_classes.h"
#include "auth_guard.h"
#include "channel_classes.h"
#include "orlan_access.h"
#include "platform_slot_lock.h"
#include "core/async/cancellation_token.h"
#include "core/json.h"
#include "core/log.h"
#include "orlan/platform/orlan.h"
#include "toolkit/binding.h"
#include "toolkit/call_texts.h"
#include "toolkit/convert.h"
#include "toolkit/gil.h"
#include "toolkit/sequence.h"
#include "middleware_config.h"
#include "callbacks.h"
#include "event_bus.h"
#include "py_values.h"
#include "router_classes.h"
#include "runtime.h"

namespace rudivir::python {
namespace {

constexpr std::string_view kTarget = "_rudivir::orlan";
// Raised by with_inner when the slot is empty, so it answers any use of the platform after it was
// taken. The next text is for start() finding the slot empty itself.
constexpr const char* kConsumed =
    "Orlan.start() has been called; this Orlan instance is no longer mutable. Construct a new Orlan() to register "
    "additional handlers, plugins, or routes.";
constexpr const char* kAlreadyStarted = "Orlan.start() has already been called; this Orlan instance is consumed.";
// The cause a programmatic shutdown cancels the serve token with; SIGINT uses its own.
constexpr int kProgrammatic = 1;
// The signal causes. wait_shutdown chooses its log line by them, and a cause without a branch
// there is logged as programmatic.
constexpr int kInterrupt = 2;
constexpr int kTerminate = 3;

// ---- OrlanConfig -----------------------------------------------------------------------

struct OrlanConfigObject {
  orlan::OrlanConfig config;
};

// Filled by orlan_config_type; the functions that accept a configuration compare an argument's
// type with it exactly.
ClassType config_class{"OrlanConfig"};

// None gives an empty set. Duplicates collapse and the order given is lost, because the result is
// a sorted set: ["b", "a", "b"] becomes {"a", "b"}.
std::set<std::string> text_set(std::string_view name, py::handle items) {
  if (items.is_none()) return {};
  auto list = argument(name, [&] { return extract_str_sequence(items); });
  return {std::make_move_iterator(list.begin()), std::make_move_iterator(list.end())};
}

// A limit that must be at least 1: None keeps the default, 0 is refused by the caller.
std::optional<std::uint64_t> optional_u64(std::string_view name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return argument(name, [&] { return extract_u64(value); });
}

// Binds the arguments by hand into one slot per name, then copies the filled slots over the
// defaults of a fresh configuration. Every number used below is a position in kNames, so inserting
// a name means renumbering all later slots, the signature text in orlan_config_type and, for a
// positional one, kPositional.
OrlanConfigObject make_config(const py::args& args, const py::kwargs& kwargs) {
  // The first eighteen by position or keyword, the last five by keyword only.
  static constexpr std::array<const char*, 23> kNames{
      "host", "port", "api_port", "cli_name", "enable_api", "enable_cli", "enable_mcp", "mcp_allowed_origins",
      "mcp_allowed_hosts", "graceful_shutdown_timeout_secs", "enable_auth", "enable_monitoring", "max_workers",
      "enable_builtin_root_route", "max_response_fanout", "mcp_max_response_fanout", "event_bus_capacity",
      "mcp_allow_absent_origin", "enable_a2a", "a2a_allowed_origins", "a2a_allowed_hosts",
      "a2a_allow_absent_origin", "websocket_allowed_origins"};
  constexpr std::size_t kPositional = 18;
  // A null handle means the argument was not passed, which differs from a passed None. The handles
  // are borrowed from args and kwargs, which outlive this call.
  std::array<py::handle, 23> given{};
  if (args.size() > kPositional) {
    throw_python(PyExc_TypeError, "OrlanConfig() takes at most 18 positional arguments (" +
                                      std::to_string(args.size()) + " given)");
  }
  for (std::size_t i = 0; i < args.size(); ++i) given[i] = args[i];
  for (auto item : kwargs) {
    std::string key = py::str(item.first).cast<std::string>();
    auto it = std::find(kNames.begin(), kNames.end(), key);
    if (it == kNames.end()) {
      throw_python(PyExc_TypeError, "OrlanConfig() got an unexpected keyword argument '" + key + "'");
    }
    auto index = static_cast<std::size_t>(it - kNames.begin());
    // Catches a name given both ways: OrlanConfig("h", 80, port=90) fills slots 0 and 1 by
    // position, then finds slot 1 taken when it reaches the keyword.
    if (given[index]) {
      throw_python(PyExc_TypeError, "OrlanConfig() got multiple values for argument '" + key + "'");
    }
    given[index] = item.second;
  }
  auto present = [&](std::size_t i) { return static_cast<bool>(given[i]); };
  auto text = [&](std::size_t i, std::string& out) {
    if (present(i)) out = argument(kNames[i], [&] { return extract_string(given[i]); });
  };
  auto flag = [&](std::size_t i, bool& out) {
    if (present(i)) out = argument(kNames[i], [&] { return extract_bool(given[i]); });
  };
  auto set = [&](std::size_t i, std::set<std::string>& out) {
    if (present(i)) out = text_set(kNames[i], given[i]);
  };
  // Not passed and None both give an empty optional here, so neither touches the default.
  auto limit = [&](std::size_t i) { return present(i) ? optional_u64(kNames[i], given[i]) : std::nullopt; };

  OrlanConfigObject out;
  auto& c = out.config;
  text(0, c.host);
  if (present(1)) c.port = argument("port", [&] { return extract_int<std::uint16_t>(given[1]); });
  // api_port is written after port and into the same field, so it wins when both are given:
  // port=3000 with api_port=8080 listens on 8080. None leaves port as it was.
  if (present(2) && !given[2].is_none()) {
    c.port = argument("api_port", [&] { return extract_int<std::uint16_t>(given[2]); });
  }
  if (present(3) && !given[3].is_none()) c.cli_name = argument("cli_name", [&] { return extract_string(given[3]); });
  flag(4, c.enable_api);
  flag(5, c.enable_cli);
  flag(6, c.enable_mcp);
  set(7, c.mcp_allowed_origins);
  set(8, c.mcp_allowed_hosts);
  if (present(9)) {
    c.graceful_shutdown_timeout_secs =
        argument("graceful_shutdown_timeout_secs", [&] { return extract_u64(given[9]); });
  }
  if (present(10) && !given[10].is_none()) c.enable_auth = argument("enable_auth", [&] { return extract_bool(given[10]); });
  flag(11, c.enable_monitoring);
  c.max_workers = limit(12);
  flag(13, c.enable_builtin_root_route);
  // These three are held back rather than stored, so that a zero is refused before it reaches the
  // configuration.
  auto response_fanout = limit(14);
  auto mcp_fanout = limit(15);
  auto bus_capacity = limit(16);
  flag(17, c.mcp_allow_absent_origin);
  flag(18, c.enable_a2a);
  set(19, c.a2a_allowed_origins);
  set(20, c.a2a_allowed_hosts);
  flag(21, c.a2a_allow_absent_origin);
  set(22, c.websocket_allowed_origins);
  // An empty optional never equals 0, so only an explicit zero is refused here and in the two
  // checks below. With several zeros the first check that fails names the error.
  if (bus_capacity == 0u) {
    throw_python(PyExc_ValueError,
                 "event_bus_capacity must be at least 1 (a zero-capacity broadcast channel cannot be constructed)");
  }
  if (mcp_fanout == 0u) {
    throw_python(PyExc_ValueError,
                 "mcp_max_response_fanout must be at least 1 (a zero ceiling would reject every non-empty MCP tool "
                 "result)");
  }
  if (response_fanout == 0u) {
    throw_python(PyExc_ValueError,
                 "max_response_fanout must be at least 1 (a zero ceiling would reject every non-empty handler "
                 "response)");
  }
  if (bus_capacity) c.event_bus_capacity = *bus_capacity;
  if (mcp_fanout) c.mcp_max_response_fanout = *mcp_fanout;
  if (response_fanout) c.max_response_fanout = *response_fanout;
  return out;
}

// Shows only the address and the three channel switches below, not the whole configuration.
// Booleans are written in lower case, not as Python's True and False.
std::string config_repr(const orlan::OrlanConfig& c) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return "OrlanConfig(host=" + quoted(c.host) + ", port=" + std::to_string(c.port) +
         ", enable_api=" + flag(c.enable_api) + ", enable_cli=" + flag(c.enable_cli) +
         ", enable_mcp=" + flag(c.enable_mcp) + ")";
}

// Wraps a copy, so the Python object does not follow later changes of the source. The class is
// asked for first because py::cast works only with a type pybind11 knows.
py::object config_object(const orlan::OrlanConfig& config) {
  (void)config_class.get();
  return py::cast(OrlanConfigObject{config});
}

// ---- Orlan -----------------------------------------------------------------------------

struct ExceptionOverride {
  // Compared with the raised class's __qualname__, so a nested class needs its dotted form, such
  // as Outer.Inner.
  std::string class_name;
  std::string code;
  std::uint16_t status = 500;
};

// The table handlers search when their callable raises. It is read on call pool threads and
// rewritten by apply_pending_middleware, so both sides take the mutex.
struct ExceptionOverrides {
  std::mutex mu;
  std::vector<ExceptionOverride> entries;
};

// The state behind one Python Orlan. Each mutex guards only the fields declared next to it, and
// the shared pointers are shared with handlers and other objects that may outlive this one.
struct OrlanObject {
  // Guards the token and the two flags below together: start() and shutdown() must agree on
  // whether a stop was delivered, kept for later or is pointless.
  std::mutex shutdown_mu;
  std::optional<core::async::CancellationToken> shutdown_tx;
  // shutdown() came while no start() was armed to receive it: the next start() stops as soon
  // as it has bound.
  bool shutdown_pending = false;
  // A start() has served and returned: shutdown() has nothing left to stop.
  bool serving_done = false;
  // The port a running start() listens on (the real one when port 0 was asked for); 0 while
  // it does not listen. Shared with the server's readiness callback.
  std::shared_ptr<std::atomic<std::uint16_t>> bound_port = std::make_shared<std::atomic<std::uint16_t>>(0);
  // Handlers keep this same pointer from the moment they are registered, so the table must be
  // changed in place. Pointing the field at a new table would leave earlier handlers reading the
  // old one.
  std::shared_ptr<ExceptionOverrides> exception_overrides = std::make_shared<ExceptionOverrides>();
  PlatformSlotLock inner_mu;
  // Empty once start() or take_orlan_platform has taken the platform; nothing in this code fills
  // it again.
  std::optional<orlan::Orlan> inner;
  GuardedRuntime runtime = GuardedRuntime::create("rudivir-orlan");
  std::shared_ptr<CallPool> calls = std::make_shared<CallPool>();
  std::shared_ptr<DependencyOverrides> dependency_overrides = std::make_shared<DependencyOverrides>();
  std::mutex state_mu;
  // The application's own object, handed back unchanged; empty stands for None.
  PyRef state;
  std::mutex pending_mu;
  // Kept apart from the platform because its status overrides belong in the exception table, which
  // is written only when the platform is about to be taken.
  std::optional<orlan::pipeline::MiddlewareConfig> pending_middleware;
  // The lifespan shutdown callback start() runs once serving ends, and its time bound.
  std::mutex lifespan_mu;
  PyRef lifespan_shutdown;
  // Starts at the default configuration's bound. The constructor, new_orlan_object and
  // set_orlan_lifespan_shutdown overwrite it.
  std::uint64_t lifespan_timeout_secs = orlan::OrlanConfig{}.graceful_shutdown_timeout_secs;
  BorrowFlag borrow;

  // Dropped by Python with the interpreter lock held: the call pool's threads may be waiting
  // for that lock, so they are joined with it released.
  ~OrlanObject() {
    GilRelease release;
    // The platform goes first, then this object's share of the pool. The lock is taken back when
    // the body ends, so the members holding Python references are destroyed with it held.
    inner.reset();
    calls.reset();
  }
};

ClassType orlan_class{"Orlan"};

// The Python exception in flight as the handler outcome: an override's typed answer or,
// for a raise the application did not map, the server's own failure (a 500 whose detail,
// the exception's class and text, goes only to the error log). Called with the interpreter
// lock held.
orlan::OrlanError raised_outcome(py::error_already_set& raised, ExceptionOverrides* overrides,
                                 std::string_view prefix) {
  std::optional<std::string> class_name;
  // Reading the class name can itself raise. The name then stays empty, no override matches and
  // the failure is reported as unmapped.
  try {
    class_name = py::str(raised.type().attr("__qualname__")).cast<std::string>();
  } catch (py::error_already_set&) {
  }
  std::optional<ExceptionOverride> match;
  if (class_name && overrides != nullptr) {
    std::lock_guard lock(overrides->mu);
    // The first entry with the exact name wins, and base classes are not consulted: an override
    // for ValueError does not catch a subclass of it. The entry is copied so that the answer is
    // built with the mutex released.
    for (const auto& entry : overrides->entries) {
      if (entry.class_name == *class_name) {
        match = entry;
        break;
      }
    }
  }
  if (!match) return orlan::OrlanError::internal(std::string(prefix) + render_python_error(raised.value()));
  RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "register_exception override matched a handler raise",
              {"status", static_cast<std::uint64_t>(match->status)});
  // The client gets the configured code and a fixed text, never the exception's message. A status
  // of 409 gives "Request rejected" and 503 gives "Internal server error".
  core::ValueMap body;
  body.insert("code", core::Value(match->code));
  body.insert("error", core::Value(std::string(match->status < 500 ? "Request rejected" : "Internal server error")));
  // A match exists only if the class name was read, so the name is present here.
  return orlan::OrlanError::typed_status_with_headers(match->status, core::to_json(body),
                                                      {{"x-orlan-error-class", *class_name}});
}

bool is_coroutine(py::handle object) {
  // Native coroutines only: the check the interpreter's own await machinery uses.
  return PyCoro_CheckExact(object.ptr());
}

// The three adapter kinds that call a Python callable with the request's inputs as one dict.
// Only application handlers consult the exception overrides; each kind has its own texts.
struct AdapterTexts {
  // Prefixes for two failures: the callable raised, or its result could not be used.
  const char* raised;
  const char* result;
};
constexpr AdapterTexts kHandlerTexts{"Python handler raised: ", "failed to convert handler result: "};
constexpr AdapterTexts kEndpointTexts{"handler error: ", "failed to convert result: "};

// The inputs go to the callable on the call pool, which holds the interpreter lock only for
// the conversions and the call, so a slow handler never stalls the I/O threads.
class PyHandler final : public orlan::ValueHandler, public std::enable_shared_from_this<PyHandler> {
 public:
  // For handlers registered on the application: they share its exception table, so overrides
  // loaded later by apply_pending_middleware reach them too.
  PyHandler(PyRef callable, std::vector<orlan::HandlerParam> params, std::shared_ptr<ExceptionOverrides> overrides,
            std::shared_ptr<CallPool> calls, const AdapterTexts& texts)
      : callable_(std::make_shared<PyRef>(std::move(callable))),
        params_(std::move(params)),
        overrides_(std::move(overrides)),
        calls_(std::move(calls)),
        texts_(&texts) {}
  // For router handlers and endpoints. No table is passed, so overrides_ stays null and every
  // raise becomes the server's own failure. The callable is held through a pointer the caller may
  // share.
  PyHandler(std::shared_ptr<PyRef> callable, std::vector<orlan::HandlerParam> params, std::shared_ptr<CallPool> calls,
            const AdapterTexts& texts)
      : callable_(std::move(callable)), params_(std::move(params)), calls_(std::move(calls)), texts_(&texts) {}

  boost::asio::awaitable<orlan::ValueResult> call(core::ValueMap inputs) override {
    // The step holds the handler, and with it everything it reads, and the inputs until the
    // caller resumes: they are freed by the thread that made them, not by the call pool,
    // which holds the interpreter lock.
    return calls_->queue.run<orlan::ValueResult>([self = shared_from_this(), inputs = std::move(inputs)]() mutable {
      return run(*self->callable_, self->overrides_.get(), *self->texts_, inputs);
    });
  }
  std::vector<orlan::HandlerParam> params() const override { return params_; }
  bool is_legacy() const override { return true; }

 private:
  // One request on a pool thread: inputs to a dict, the call, then the result back to JSON. Each
  // stage has its own error: inputs that do not convert are the request's fault, a raise goes
  // through raised_outcome and an unusable result is an internal failure.
  static orlan::ValueResult run(const PyRef& callable, ExceptionOverrides* overrides, const AdapterTexts& adapter,
                                core::ValueMap& inputs) {
    // Declared before the Python objects below, so it is destroyed after them and their references
    // are dropped with the interpreter lock still held. The attempt fails when the interpreter is
    // going away, and the request then gets an error instead of touching Python.
    auto gil = GilAcquire::try_acquire();
    if (!gil) return std::unexpected(orlan::OrlanError::internal("the Python interpreter is shutting down"));
    // The strs made of the inputs' texts convert back to those texts: a result that hands
    // them back copies nothing, and the texts stay with the I/O thread that made them.
    CallTexts texts;
    py::object argument;
    try {
      argument = json_object_to_py_dict(inputs, texts);
    } catch (py::error_already_set& e) {
      std::string text = e.what();
      return std::unexpected(orlan::OrlanError::invalid_input("failed to convert inputs: " + text));
    }
    py::object result;
    try {
      result = py::reinterpret_steal<py::object>(PyObject_CallOneArg(callable.get(), argument.ptr()));
      // A null result means Python has set its error; throwing collects it, so that it does not
      // leak into the next call on this thread.
      if (!result) throw py::error_already_set();
    } catch (py::error_already_set& e) {
      return std::unexpected(raised_outcome(e, overrides, adapter.raised));
    }
    try {
      if (is_coroutine(result)) {
        // Never awaited here: closing it keeps the "never awaited" warning away.
        result.attr("close")();
        return std::unexpected(orlan::OrlanError::internal(std::string(adapter.result) + kCoroutineRefused));
      }
      // Identity alone is not enough, since the callable may have changed the dict before
      // returning it, so the content is checked as well. Only then are the original inputs moved
      // into the result, after which they must not be read.
      if (result.ptr() == argument.ptr() && py_is_unchanged_object(result, inputs)) {
        // The inputs handed back as they came: they are the result, and nothing is converted.
        core::Value same = core::Value::empty_object();
        same.object_unchecked() = std::move(inputs);
        return same;
      }
      return py_any_to_json_value_tuples_as_lists(result, texts);
    } catch (py::error_already_set& e) {
      // A result that cannot become JSON is the handler's fault, not the request's.
      return std::unexpected(orlan::OrlanError::internal(adapter.result + std::string(e.what())));
    }
  }

  std::shared_ptr<PyRef> callable_;
  std::vector<orlan::HandlerParam> params_;
  // Null for router handlers and endpoints, which have no overrides.
  std::shared_ptr<ExceptionOverrides> overrides_;
  std::shared_ptr<CallPool> calls_;
  // Points at one of the constants above, which live as long as the program.
  const AdapterTexts* texts_;
};

// The gate to the platform for registration and queries: it runs the body under the slot's lock,
// or raises if the platform is gone. The lock ends when the body returns, so a body must return
// copies or owning pointers and not references into the platform.
template <typename F>
decltype(auto) with_inner(OrlanObject& self, F&& body) {
  std::lock_guard lock(self.inner_mu);
  if (!self.inner) throw_python(PyExc_RuntimeError, kConsumed);
  return std::forward<F>(body)(*self.inner);
}

// Converts and checks every argument before touching the platform, so a bad one leaves nothing
// registered. The name is kept as a separate copy because the event published at the end still
// needs it after the entry has been moved.
void register_python_handler(OrlanObject& self, py::handle name, py::handle func, py::handle params,
                             py::handle description, py::handle guard) {
  SharedBorrow borrow(self.borrow);
  std::string handler_name = argument("name", [&] { return extract_string(name); });
  auto declared = extract_handler_params(params);
  std::optional<std::string> text;
  if (!description.is_none()) text = argument("description", [&] { return extract_string(description); });
  std::optional<orlan::AuthGuard> rule;
  if (!guard.is_none()) rule = argument("guard", [&] { return auth_guard_of(guard); });
  // Refused at registration, so the mistake shows at once. A plain function that merely returns a
  // coroutine passes this check and is caught per call in PyHandler::run.
  refuse_coroutine_function(handler_name, func);
  auto handler =
      std::make_shared<PyHandler>(PyRef(func), std::move(declared), self.exception_overrides, self.calls, kHandlerTexts);
  with_inner(self, [&](orlan::Orlan& app) {
    // A handler with a guard is registered without its description. Braced initialisers are
    // evaluated left to right, so the guard is tested before it is moved.
    orlan::HandlerEntry entry{handler_name, std::move(handler), rule ? std::nullopt : std::move(text),
                              std::move(rule)};
    app.handler(std::move(entry));
    // No subscriber is no failure: the event is dropped.
    (void)app.event_bus()->publish(orlan::OrlanEvent::handler_registered(handler_name));
  });
}

std::size_t handler_count(OrlanObject& self) {
  return with_inner(self, [](orlan::Orlan& app) { return app.registry()->handlers.size(); });
}

// Locks the slot itself instead of using with_inner, because printing a consumed object must give
// a text and not raise.
std::string orlan_repr(OrlanObject& self) {
  std::lock_guard lock(self.inner_mu);
  if (!self.inner) return "Orlan(<consumed by start()>)";
  return "Orlan(handlers=" + std::to_string(self.inner->registry()->handlers.size()) +
         ", bind=" + self.inner->config().bind_address() + ")";
}

// Carries the server's result from the runtime's thread to the thread blocked in start_blocking.
struct ServeOutcome {
  std::mutex mu;
  std::condition_variable cv;
  // Two layers with different meanings: no value means still serving, while a value that holds an
  // error means the server ended with a failure.
  std::optional<std::expected<void, orlan::OrlanError>> result;
};

// The server awaits this to learn when to stop. It takes the token by value, so the coroutine's
// frame owns its copy for as long as it is suspended.
boost::asio::awaitable<void> wait_shutdown(core::async::CancellationToken token) {
  auto cause = co_await token.wait_cancelled();
  if (cause && *cause == kInterrupt) {
    RUDIVIR_LOG(core::LogLevel::Info, kTarget, "orlan.shutdown.sigint");
  } else if (cause && *cause == kTerminate) {
    RUDIVIR_LOG(core::LogLevel::Info, kTarget, "orlan.shutdown.sigterm");
  } else {
    RUDIVIR_LOG(core::LogLevel::Info, kTarget, "orlan.shutdown.programmatic");
  }
}

// Called with the interpreter lock released. Once the interpreter finalises (a daemon thread
// still serving at exit), taking the lock back would end this thread from inside C++ frames,
// which aborts the process; the thread waits for the process to end instead.
void park_if_finalizing() {
  if (python_alive()) return;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// A pending middleware configuration is applied before the platform is taken (by start()
// or an ASGI engine); its enterprise reclassifications replace the exception-override table.
void apply_pending_middleware(OrlanObject& self) {
  std::optional<orlan::pipeline::MiddlewareConfig> pending;
  {
    std::lock_guard lock(self.pending_mu);
    // Copied under its own mutex, which is released before the exception table and the platform
    // slot are locked, so no two of these locks are ever held together here.
    pending = self.pending_middleware;
  }
  if (!pending) return;
  // Without any status overrides the table is left as it is; with some, the old entries are
  // dropped and not merged.
  if (pending->enterprise && !pending->enterprise->error_handler.status_overrides.empty()) {
    std::lock_guard lock(self.exception_overrides->mu);
    auto& entries = self.exception_overrides->entries;
    entries.clear();
    for (const auto& o : pending->enterprise->error_handler.status_overrides) {
      entries.push_back(ExceptionOverride{o.class_name, o.code, o.status});
    }
  }
  with_inner(self, [&](orlan::Orlan& app) { app.set_middleware(*pending); });
}

// What the lifespan shutdown callback came to: nothing set, returned, raised, ran past its
// bound, or its thread ended without a word.
struct LifespanOutcome {
  enum class Kind { None, Ok, Raised, TimedOut, Lost } kind = Kind::None;
  py::object error;  // Raised: the exception; TimedOut: the TimeoutError to raise
};

// Shared by the waiting thread and the callback's thread. It is held by shared_ptr because a
// callback that ran past its bound still writes here after the waiter has gone.
struct LifespanResult {
  std::mutex mu;
  std::condition_variable cv;
  // Set when the callback returned or raised a Python exception; ended is set when something else
  // was thrown. If neither is set after the wait, the bound was exceeded.
  bool sent = false;
  bool ended = false;
  PyRef exception;  // empty: returned normally
};

// For log texts: an exception whose own __str__ raises gives an empty text, so reporting one
// failure cannot cause another.
std::string str_or_empty(py::handle object) {
  try {
    return py::str(object).cast<std::string>();
  } catch (py::error_already_set&) {
    return {};
  }
}

// Runs the callback on a daemon thread and waits for it at most `timeout_secs`; a late
// callback keeps running there, its result dropped. Called with the interpreter lock held.
LifespanOutcome run_lifespan_shutdown(PyRef callback, std::uint64_t timeout_secs) {
  using Kind = LifespanOutcome::Kind;
  RUDIVIR_LOG(core::LogLevel::Info, kTarget, "orlan.engine.lifespan.shutdown.start", {"timeout_secs", timeout_secs});
  auto result = std::make_shared<LifespanResult>();
  auto shared_callback = std::make_shared<PyRef>(std::move(callback));
  // Captures both shared pointers by value, because the thread may outlive the call to
  // run_lifespan_shutdown.
  py::cpp_function body([result, shared_callback] {
    PyRef raised;
    try {
      (void)py::handle(shared_callback->get())();
    } catch (py::error_already_set& e) {
      // Only the exception object is kept, not the C++ wrapper. It is stored below under the
      // mutex, together with the flag that announces it.
      raised = PyRef(e.value());
    } catch (...) {
      std::lock_guard lock(result->mu);
      // Wakes the waiter at once, which then reports the thread as lost instead of waiting out the
      // whole bound. The exception is passed on to the caller of the body.
      result->ended = true;
      result->cv.notify_all();
      throw;
    }
    std::lock_guard lock(result->mu);
    result->exception = std::move(raised);
    result->sent = true;
    result->cv.notify_all();
  });
  py::object thread;
  try {
    py::module_ threading = py::module_::import("threading");
    thread = threading.attr("Thread")(py::arg("target") = body, py::arg("name") = "rudivir-orlan-shutdown-cb",
                                      py::arg("daemon") = true);
    thread.attr("start")();
  } catch (py::error_already_set&) {
    // An empty thread object marks that no thread could be started, and selects the direct call
    // below.
    thread = py::object();
  }
  if (!thread) {
    // Without a thread the callback runs right here, so no time bound applies and a callback that
    // hangs holds up start().
    try {
      (void)py::handle(shared_callback->get())();
      return {Kind::Ok, {}};
    } catch (py::error_already_set& e) {
      std::string type_name = str_or_empty(e.type().attr("__qualname__"));
      RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "lifespan shutdown callback raised; continuing",
                  {"error", type_name + ": " + str_or_empty(e.value())});
      return {Kind::Raised, py::reinterpret_borrow<py::object>(e.value())};
    }
  }
  bool sent = false;
  bool ended = false;
  PyRef exception;
  {
    // The callback's thread needs the interpreter lock to run, so waiting with it held would block
    // until the bound every time.
    GilRelease release;
    std::unique_lock lock(result->mu);
    auto ready = [&] { return result->sent || result->ended; };
    constexpr std::uint64_t kUnbounded = std::uint64_t{1} << 40;
    if (timeout_secs >= kUnbounded) {
      result->cv.wait(lock, ready);
    } else {
      result->cv.wait_for(lock, std::chrono::seconds(static_cast<std::int64_t>(timeout_secs)), ready);
    }
    sent = result->sent;
    ended = result->ended;
    if (sent) exception = std::move(result->exception);
  }
  // The result is looked at before the timeout, so a callback that finishes just as the bound
  // expires still counts as finished.
  if (sent && !exception) {
    RUDIVIR_LOG(core::LogLevel::Info, kTarget, "orlan.engine.lifespan.shutdown.ok");
    return {Kind::Ok, {}};
  }
  if (sent) {
    py::object error = exception.object();
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "lifespan shutdown callback raised; continuing",
                {"error", str_or_empty(error)});
    return {Kind::Raised, std::move(error)};
  }
  if (ended) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "orlan.engine.lifespan.shutdown: worker thread disconnected before result");
    return {Kind::Lost, {}};
  }
  RUDIVIR_LOG(core::LogLevel::Warn, kTarget,
              "orlan.engine.lifespan.shutdown.timeout: callback exceeded graceful_shutdown_timeout_secs; detaching "
              "worker and continuing",
              {"timeout_secs", timeout_secs});
  // Built but not raised: start_blocking decides whether it is the error itself or the cause of a
  // failed start.
  py::object timeout = py::reinterpret_borrow<py::object>(PyExc_TimeoutError)(
      "lifespan shutdown callback exceeded graceful_shutdown_timeout_secs=" + std::to_string(timeout_secs) +
      "; the callback continues to run in a detached background thread.");
  return {Kind::TimedOut, std::move(timeout)};
}

// Takes the lifespan shutdown callback (at most once per object) and runs it.
LifespanOutcome settle_lifespan(OrlanObject& self) {
  std::lock_guard lock(self.lifespan_mu);
  if (!self.lifespan_shutdown) return {};
  // Moved out of the field before it runs, so a later call finds no callback and returns the None
  // outcome.
  PyRef callback = std::move(self.lifespan_shutdown);
  return run_lifespan_shutdown(std::move(callback), self.lifespan_timeout_secs);
}

// While start() serves on the main thread, SIGTERM (what process managers stop with) drains
// the server as SIGINT does, instead of ending the process at once. Only the default
// disposition is replaced: a handler the application installed, or SIG_IGN, stays. The
// previous disposition is put back when serving ends, unless someone replaced ours meanwhile.
class TerminateHandling {
 public:
  TerminateHandling() {
    try {
      py::module_ signal = py::module_::import("signal");
      py::object term = signal.attr("SIGTERM");
      py::object current = signal.attr("getsignal")(term);
      // Returning here leaves signal_ empty, which tells the destructor that there is nothing to
      // restore.
      if (!current.is(signal.attr("SIG_DFL"))) return;
      // The Python function captures the shared flag and not this object, since Python code may
      // keep a reference to the handler after serving has ended.
      auto flag = received_;
      handler_ = py::cpp_function([flag](py::handle, py::handle) { flag->store(true); });
      signal.attr("signal")(term, handler_);
      // Set only after the handler is installed: if the call above raises, the destructor must not
      // restore anything.
      signal_ = signal;
      previous_ = current;
    } catch (py::error_already_set& e) {
      // Serving goes on with the disposition as it was.
      e.discard_as_unraisable("installing Orlan.start()'s SIGTERM handling");
    }
  }
  ~TerminateHandling() {
    if (!signal_) return;
    try {
      py::object term = signal_.attr("SIGTERM");
      // The previous disposition returns only if our handler is still the current one; a handler
      // installed during serving is kept.
      if (signal_.attr("getsignal")(term).is(handler_)) signal_.attr("signal")(term, previous_);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("restoring the SIGTERM disposition after Orlan.start()");
    }
  }
  TerminateHandling(const TerminateHandling&) = delete;
  TerminateHandling& operator=(const TerminateHandling&) = delete;

  // True once per received signal.
  bool take() { return received_->exchange(false); }

 private:
  // Written by the Python handler and read by the serving loop through take(), which clears it, so
  // one signal leads to one cancel.
  std::shared_ptr<std::atomic<bool>> received_ = std::make_shared<std::atomic<bool>>(false);
  py::object signal_;
  py::object previous_;
  py::object handler_;
};

// Serves until shutdown(), SIGINT or SIGTERM. The interpreter lock is released while the
// server runs; on the main thread it is taken back every 100 ms to let Python see a pending
// signal.
void start_blocking(OrlanObject& self) {
  // Held for the whole time of serving. It is shared because shutdown(), called from another
  // thread, takes a shared borrow of the same object.
  SharedBorrow borrow(self.borrow);
  GuardedRuntime runtime = self.runtime;
  apply_pending_middleware(self);
  // The platform is taken before the channel is armed: a refused second start must leave
  // the running server's shutdown channel alone.
  std::optional<orlan::Orlan> app;
  {
    std::lock_guard lock(self.inner_mu);
    if (!self.inner) throw_python(PyExc_RuntimeError, kAlreadyStarted);
    app = std::move(self.inner);
    // Moving from an optional leaves it engaged with a moved-from platform. Without the reset,
    // with_inner and a second start() would go on to use that husk.
    self.inner.reset();
  }
  core::async::CancellationToken token;
  {
    std::lock_guard lock(self.shutdown_mu);
    // A copy of the token is stored; cancelling it must stop the coroutine that waits on the other
    // copy.
    self.shutdown_tx = token;
    // A stop asked for before this start() armed: serve nothing, stop once bound.
    if (std::exchange(self.shutdown_pending, false)) token.cancel(kProgrammatic);
  }
  py::module_ threading = py::module_::import("threading");
  // Python runs signal handlers and allows installing them only on its main thread, so both the
  // SIGTERM handling and the signal checks below depend on this.
  const bool main_thread = threading.attr("current_thread")().is(threading.attr("main_thread")());
  std::optional<TerminateHandling> terminate;
  if (main_thread) terminate.emplace();
  // Shared with the coroutine, which may still be leaving its lock on the mutex when this thread
  // has already seen the result and moves on.
  auto outcome = std::make_shared<ServeOutcome>();
  boost::asio::co_spawn(
      runtime.get().executor(),
      [app = std::move(*app), token, outcome, bound = self.bound_port]() mutable -> boost::asio::awaitable<void> {
        // Named, not a temporary of the awaited call: the compiler destroys such temporaries
        // twice, and this one holds a reference count.
        std::function<void(orlan::Orlan::BoundAddress)> ready = [bound](orlan::Orlan::BoundAddress a) {
          bound->store(a.port);
        };
        auto result = co_await orlan::Orlan::start_with_shutdown(std::move(app), wait_shutdown(token), std::move(ready));
        // The port is cleared before the result is published, so once start() has returned,
        // bound_port() gives None. This also covers a server that never managed to bind.
        bound->store(0);
        std::lock_guard lock(outcome->mu);
        outcome->result = std::move(result);
        outcome->cv.notify_all();
      },
      boost::asio::detached);
  // Each round waits up to 100 ms with the interpreter lock released, then looks for signals with
  // it held. A cancel does not leave the loop: it keeps turning until the server has drained and
  // stored its result.
  for (;;) {
    bool done = false;
    {
      GilRelease release;
      std::unique_lock lock(outcome->mu);
      done = outcome->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return outcome->result.has_value(); });
      // The mutex is freed before the thread may park for good; parked with it held, it would
      // block the coroutine that stores the result.
      lock.unlock();
      park_if_finalizing();
    }
    if (done) break;
    // PyErr_CheckSignals does nothing outside the main thread, so other threads just wait again.
    if (!main_thread) continue;
    if (PyErr_CheckSignals() == 0) {
      // Our SIGTERM handler runs inside the PyErr_CheckSignals call above and only sets the flag,
      // so the signal is acted on in the same round.
      if (terminate->take()) token.cancel(kTerminate);
    } else {
      if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        // The interrupt is used up here: Ctrl-C is a normal way to stop, so start() returns
        // without raising KeyboardInterrupt.
        PyErr_Clear();
        token.cancel(kInterrupt);
      } else {
        // Another signal handler raised: stop serving, then let the error propagate.
        py::error_already_set raised;
        token.cancel(kInterrupt);
        {
          // This wait has no time limit and checks no further signals; it ends when the server has
          // stored its result.
          GilRelease release;
          std::unique_lock lock(outcome->mu);
          outcome->cv.wait(lock, [&] { return outcome->result.has_value(); });
          lock.unlock();
          park_if_finalizing();
        }
        throw raised;
      }
    }
  }
  // Ends our SIGTERM handling before the lifespan callback runs, so a SIGTERM during that callback
  // meets the disposition that was there before start().
  terminate.reset();
  {
    std::lock_guard lock(self.shutdown_mu);
    // With the token gone and serving_done set under one lock, a later shutdown() returns early
    // instead of leaving a stop request behind.
    self.shutdown_tx.reset();
    self.serving_done = true;
  }
  std::optional<std::string> failure;
  {
    std::lock_guard lock(outcome->mu);
    // The outer optional is known to be filled, since the loop ends only then; the test is on the
    // expected inside it.
    if (!*outcome->result) failure = "server start failed: " + outcome->result->error().message();
  }
  // Runs after a failed start as well, so what the application opened before serving can still be
  // released.
  LifespanOutcome lifespan = settle_lifespan(self);
  using Kind = LifespanOutcome::Kind;
  if (failure) {
    // Both failures are shown: the server's error is raised with the callback's as its __cause__.
    // Other callback outcomes leave the server's error on its own.
    if (lifespan.kind == Kind::Raised || lifespan.kind == Kind::TimedOut) {
      py::object error = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(*failure);
      // PyException_SetCause takes over a reference, so the cause is released to it and not just
      // lent.
      PyException_SetCause(error.ptr(), lifespan.error.release().ptr());
      raise_exception_object(error);
    }
    throw_python(PyExc_RuntimeError, *failure);
  }
  // After a clean stop only a timeout is raised. An exception from the callback has already been
  // logged and does not turn the shutdown into a failure.
  if (lifespan.kind == Kind::TimedOut) raise_exception_object(lifespan.error);
}

// Delivers a stop in one of three ways: it cancels the armed token, remembers the request for a
// start() that has not armed yet, or does nothing because serving is over. It does not wait for
// the server to end.
void request_shutdown(OrlanObject& self) {
  SharedBorrow borrow(self.borrow);
  std::optional<core::async::CancellationToken> sender;
  {
    std::lock_guard lock(self.shutdown_mu);
    sender = std::move(self.shutdown_tx);
    // The move leaves the optional engaged, so it is emptied by hand; the token is handed out only
    // once.
    self.shutdown_tx.reset();
    if (!sender) {
      if (self.serving_done) return;
      // Nothing armed yet: the start() to come (or the one still starting) stops once bound.
      self.shutdown_pending = true;
    }
  }
  // Cancelled after the mutex is released, so nothing that the cancel wakes can meet a held
  // shutdown_mu.
  if (sender) sender->cancel(kProgrammatic);
  RUDIVIR_LOG(core::LogLevel::Info, kTarget, "orlan.shutdown.requested");
}


// Keeps one copy as pending and gives another to the platform at once. The pending one is applied
// again when the platform is taken, and that is when its status overrides enter the exception
// table.
void set_middleware(OrlanObject& self, py::handle config) {
  SharedBorrow borrow(self.borrow);
  auto record = argument("config", [&] { return middleware_config_of(config); });
  {
    std::lock_guard lock(self.pending_mu);
    // A copy, because the record itself is moved into the platform below.
    self.pending_middleware = record;
  }
  with_inner(self, [&](orlan::Orlan& app) { app.set_middleware(std::move(record)); });
}

// Checks the arguments, wraps the factory as a producer that runs on the call pool and registers
// the route. A route the platform refuses raises ValueError with the platform's message.
void register_sse(OrlanObject& self, py::handle path, py::handle factory, py::handle capacity) {
  ExclusiveBorrow borrow(self.borrow);
  std::string route = argument("path", [&] { return extract_string(path); });
  auto slots = argument("capacity", [&] { return extract_u64(capacity); });
  if (slots == 0) throw_python(PyExc_ValueError, "register_sse: capacity must be >= 1");
  // The stream's queue cannot reserve more.
  if (slots > orlan::kMaxWorkerPermits) {
    throw_python(PyExc_ValueError, "register_sse: capacity must be at most 2305843009213693951");
  }
  auto producer = python_sse_producer(factory, self.calls);
  with_inner(self, [&](orlan::Orlan& app) {
    if (auto ok = app.register_sse(std::move(route), std::move(producer), static_cast<std::size_t>(slots),
                                        orlan::SseOpen::ByProducer);
        !ok) {
      throw_python(PyExc_ValueError, ok.error().message());
    }
  });
}

// Registers the route and returns a broadcaster object for it, through which Python can reach the
// route's connections.
py::object register_websocket(OrlanObject& self, py::handle path, py::handle on_message, py::handle on_connect,
                        py::handle on_disconnect, py::handle capacity) {
  SharedBorrow borrow(self.borrow);
  std::string route = argument("path", [&] { return extract_string(path); });
  auto slots = argument("capacity", [&] { return extract_u64(capacity); });
  if (slots == 0) throw_python(PyExc_ValueError, "register_websocket: capacity must be >= 1");
  // As in register_sse, the text below repeats the limit as a number and must follow the constant.
  if (slots > orlan::kMaxEventBusCapacity) {
    throw_python(PyExc_ValueError, "register_websocket: capacity must be at most 1048576");
  }
  auto handlers = python_ws_handlers(on_message, on_connect, on_disconnect, self.calls);
  // The platform's error is raised inside the body, so the slot's lock is released by unwinding.
  // On success the broadcaster is moved out and wrapped after the lock is gone.
  auto broadcaster = with_inner(self, [&](orlan::Orlan& app) {
    auto registered = app.register_websocket(std::move(route), std::move(handlers), static_cast<std::size_t>(slots));
    if (!registered) throw_python(PyExc_ValueError, registered.error().message());
    return std::move(*registered);
  });
  return ws_broadcaster_object(std::move(broadcaster));
}

// Takes the bus out under the slot's lock and subscribes afterwards. The subscription runs on the
// runtime and calls back through the call pool, so it does not need the platform to stay in the
// slot.
void subscribe(OrlanObject& self, py::handle callback) {
  SharedBorrow borrow(self.borrow);
  auto bus = with_inner(self, [](orlan::Orlan& app) { return app.event_bus(); });
  spawn_event_subscriber(self.runtime.get().executor(), bus->subscribe(), callback, self.calls);
}

// The prefix without its trailing slashes, one "/", then the name without its leading ones:
// "/api/v2/" and "/greet" give "/api/v2/greet". An empty prefix leaves the name as it is.
std::string router_handler_name(std::string_view prefix, std::string_view name) {
  // Without this case an empty prefix would still gain a slash: "greet" would become "/greet".
  if (prefix.empty()) return std::string(name);
  // For "/api/v2/" the last other character is at index 6, so seven characters are kept. A prefix
  // of only slashes has none and keeps nothing, so "/" with "greet" gives "/greet".
  const auto last = prefix.find_last_not_of('/');
  std::string out(prefix.substr(0, last == std::string_view::npos ? 0 : last + 1));
  out += '/';
  const auto first = name.find_first_not_of('/');
  // A name that is empty or only slashes adds nothing, and the result ends in the slash: "/api"
  // with "/" gives "/api/".
  if (first != std::string_view::npos) out += name.substr(first);
  return out;
}

// Registers all handlers under one hold of the slot's lock, so other threads see either none or
// all of them. Each is announced on the event bus under its full, prefixed name.
void include_router(OrlanObject& self, py::handle router) {
  SharedBorrow borrow(self.borrow);
  RouterContents contents = router_contents(router);
  with_inner(self, [&](orlan::Orlan& app) {
    for (auto& h : contents.handlers) {
      std::string name = router_handler_name(contents.prefix, h.name);
      // This constructor takes no exception table, so status overrides do not apply to handlers
      // that came from a router.
      auto handler = std::make_shared<PyHandler>(h.callable, std::move(h.params), self.calls, kHandlerTexts);
      // The guard is tested before it is moved, as in register_python_handler, and a guarded
      // handler again loses its description.
      orlan::HandlerEntry entry{name, std::move(handler), h.guard ? std::nullopt : std::move(h.description),
                                std::move(h.guard)};
      app.handler(std::move(entry));
      (void)app.event_bus()->publish(orlan::OrlanEvent::handler_registered(name));
    }
  });
}

// Fills the entry field by field and registers it last, so a failed conversion leaves the platform
// unchanged. Unlike a handler, an endpoint has its own path and methods and publishes no event.
void register_endpoint(OrlanObject& self, py::handle path, py::handle methods, py::handle func, py::handle params,
                       py::handle guard, py::handle json_response) {
  ExclusiveBorrow borrow(self.borrow);
  orlan::EndpointEntry entry;
  entry.path = argument("path", [&] { return extract_string(path); });
  entry.methods = extract_http_methods(methods);
  auto declared = extract_handler_params(params);
  if (!guard.is_none()) entry.guard = argument("guard", [&] { return auth_guard_of(guard); });
  entry.json_response = argument("json_response", [&] { return extract_bool(json_response); });
  // An endpoint has no name, so the path identifies it in the error.
  refuse_coroutine_function(entry.path, func);
  entry.handler =
      std::make_shared<PyHandler>(std::make_shared<PyRef>(func), std::move(declared), self.calls, kEndpointTexts);
  with_inner(self, [&](orlan::Orlan& app) { app.endpoint(std::move(entry)); });
}

// Defines the Python methods. Most lambdas take a borrow, convert their arguments and only then
// enter with_inner, so that no argument conversion runs under the slot's lock; new methods should
// keep that order.
void define_orlan(py::class_<OrlanObject>& cls) {
  cls.def(py::init([](py::handle config, py::handle preset, py::handle state) {
            auto self = std::make_unique<OrlanObject>();
            self->inner.emplace();
            if (!config.is_none()) {
              argument("config", [&] {
                // Exactly this class is accepted: the configuration class is final, so there are
                // no subclasses to allow for.
                if (Py_TYPE(config.ptr()) != reinterpret_cast<PyTypeObject*>(config_class.get().ptr())) {
                  throw_not_instance(config, "OrlanConfig");
                }
                self->inner->set_config(config.cast<const OrlanConfigObject&>().config);
              });
              // Read back from the platform after the configuration is set, so the callback's time
              // bound matches the server's.
              self->lifespan_timeout_secs = self->inner->config().graceful_shutdown_timeout_secs;
            }
            if (!preset.is_none()) {
              // Applied after the configuration, straight to the platform and not as pending, so a
              // preset given here writes nothing into the exception table.
              auto kind = argument("preset", [&] { return preset_of(preset); });
              self->inner->set_middleware(orlan::pipeline::MiddlewareConfig::from_preset(kind));
            }
            if (!state.is_none()) self->state = PyRef(state);
            return self;
          }),
          py::arg("config") = py::none(), py::arg("preset") = py::none(), py::arg("state") = py::none());
  const char* register_doc = "Registers a Python callable as the handler served at POST /api/{name}.";
  // Three names for one operation; each gets its own signature text.
  for (const char* name : {"handler", "register", "register_handler"}) {
    cls.def(
        name,
        [](OrlanObject& self, py::handle n, py::handle func, py::handle params, py::handle description,
           py::handle guard) { register_python_handler(self, n, func, params, description, guard); },
        py::arg("name"), py::arg("func"), py::arg("params") = py::none(), py::arg("description") = py::none(),
        py::arg("guard") = py::none(),
        signature_doc(name, "self, name, func, params=None, description=None, guard=None", register_doc).c_str());
  }
  cls.def("handler_count", [](OrlanObject& self) {
    SharedBorrow borrow(self.borrow);
    return handler_count(self);
  });
  cls.def("get_registered_handlers", [](OrlanObject& self) {
    SharedBorrow borrow(self.borrow);
    // The list is copied out under the slot's lock and the Python objects are built afterwards.
    auto handlers = with_inner(self, [](orlan::Orlan& app) { return app.registry()->handlers; });
    py::list out;
    for (const auto& h : handlers) {
      py::dict d;
      d["name"] = h->name;
      d["description"] = h->description ? py::object(py::str(*h->description)) : py::object(py::none());
      // An entry without a callable handler reports 0 parameters.
      d["param_count"] = h->handler ? h->handler->params().size() : 0;
      out.append(std::move(d));
    }
    return out;
  });
  cls.def("health_check", [](OrlanObject& self) {
    SharedBorrow borrow(self.borrow);
    py::dict d;
    d["status"] = "ok";
    // handler_count goes through with_inner, so a consumed application raises here instead of
    // reporting "ok".
    d["handlers"] = handler_count(self);
    return d;
  });
  cls.def_property_readonly("config", [](OrlanObject& self) {
    SharedBorrow borrow(self.borrow);
    auto config = with_inner(self, [](orlan::Orlan& app) { return app.config(); });
    return config_object(config);
  });
  // Defines a method that reads one number. The outer lambda refers to cls and is used only within
  // this function; the stored one captures just the function pointer, which stays valid.
  auto count = [&cls](const char* name, std::size_t (*read)(orlan::Orlan&)) {
    cls.def(
        name,
        [read](OrlanObject& self) {
          SharedBorrow borrow(self.borrow);
          return with_inner(self, read);
        },
        signature_doc(name, "self, /").c_str());
  };
  count("custom_router_count", [](orlan::Orlan& app) { return app.custom_router_count(); });
  count("ws_route_count", [](orlan::Orlan& app) { return app.ws_route_count(); });
  count("sse_route_count", [](orlan::Orlan& app) { return app.sse_route_count(); });
  count("plugin_count", [](orlan::Orlan& app) { return app.plugin_count(); });
  count("extract_handler_count", [](orlan::Orlan& app) { return app.registry()->extract_handlers.size(); });
  count("endpoint_count", [](orlan::Orlan& app) { return app.registry()->endpoints.size(); });
  count("scheduled_task_count", [](orlan::Orlan& app) { return app.scheduled_task_count(); });
  cls.def("plugin_names", [](OrlanObject& self) {
    SharedBorrow borrow(self.borrow);
    return py_str_list(with_inner(self, [](orlan::Orlan& app) { return app.plugin_names(); }));
  });
  cls.def(
      "preset",
      [](OrlanObject& self, py::handle preset) {
        SharedBorrow borrow(self.borrow);
        auto kind = argument("preset", [&] { return preset_of(preset); });
        with_inner(self, [&](orlan::Orlan& app) { app.set_middleware(orlan::pipeline::MiddlewareConfig::from_preset(kind)); });
      },
      py::arg("preset"), signature_doc("preset", "self, preset", "Replaces the middleware with a preset's stack.").c_str());
  cls.def("set_middleware", &set_middleware, py::arg("config"),
          signature_doc("set_middleware", "self, config",
                        "Stores a copy of the middleware configuration; start() applies it.")
              .c_str());
  cls.def(
      "add_middleware",
      [](OrlanObject& self, py::handle config) {
        SharedBorrow borrow(self.borrow);
        auto record = argument("config", [&] { return middleware_config_of(config); });
        with_inner(self, [&](orlan::Orlan& app) { app.set_middleware(std::move(record)); });
      },
      py::arg("config"),
      signature_doc("add_middleware", "self, config", "Replaces the middleware with a copy of this configuration.")
          .c_str());
  cls.def(
      "with_auth",
      [](OrlanObject& self, py::handle plugin) {
        SharedBorrow borrow(self.borrow);
        auto record = argument("plugin", [&] { return auth_plugin_of(plugin); });
        with_inner(self, [&](orlan::Orlan& app) {
          // Tested inside the body, because only there is the platform at hand; the refusal is
          // raised as RuntimeError.
          if (auto added = app.add_auth(std::move(record)); !added) {
            throw_python(PyExc_RuntimeError, "auth plugin registration failed: " + added.error().message());
          }
        });
      },
      py::arg("plugin"),
      signature_doc("with_auth", "self, plugin",
                    "Installs an OrlanAuthPlugin: its layers guard every route of the router start() builds.")
          .c_str());
  cls.def(
      "set_monitoring_config",
      [](OrlanObject& self, py::handle config) {
        SharedBorrow borrow(self.borrow);
        auto record = argument("config", [&] { return monitoring_config_of(config); });
        with_inner(self, [&](orlan::Orlan& app) { app.set_monitoring_config(std::move(record)); });
      },
      py::arg("config"), signature_doc("set_monitoring_config", "self, config").c_str());
  cls.def(
      "monitoring_config",
      [](OrlanObject& self) -> py::object {
        SharedBorrow borrow(self.borrow);
        auto stored = with_inner(self, [](orlan::Orlan& app) { return app.monitoring_config(); });
        // Nothing configured gives None, not an object with defaults.
        if (!stored) return py::none();
        return monitoring_config_object(*stored);
      },
      signature_doc("monitoring_config", "self, /").c_str());
  cls.def(
      "set_a2a_service",
      [](OrlanObject& self, py::handle service) {
        SharedBorrow borrow(self.borrow);
        auto core = a2a_area::a2a_service_core(service);
        with_inner(self, [&](orlan::Orlan& app) { app.set_a2a_service(std::move(core)); });
      },
      py::arg("service"),
      signature_doc("set_a2a_service", "self, service",
                    "Installs an A2AService: with the A2A channel on, its agent card and its JSON-RPC endpoint are "
                    "served.")
          .c_str());
  cls.def(
      "set_state",
      [](OrlanObject& self, py::handle state) {
        SharedBorrow borrow(self.borrow);
        // Declared before the lock and therefore destroyed after it. The swap puts the old state
        // here, so a finaliser it triggers runs with state_mu free and may call state() again.
        PyRef next = state.is_none() ? PyRef() : PyRef(state);
        std::lock_guard lock(self.state_mu);
        std::swap(self.state, next);
      },
      py::arg("state"), signature_doc("set_state", "self, state").c_str());
  cls.def("register_sse", &register_sse, py::arg("path"), py::arg("stream_factory"), py::arg("capacity") = 16,
          signature_doc("register_sse", "self, path, stream_factory, capacity=16",
                        "Serves GET path as an event stream fed by the iterable stream_factory(ctx) returns.")
              .c_str());
  cls.def("register_websocket", &register_websocket, py::arg("path"), py::arg("on_message"),
          py::arg("on_connect") = py::none(), py::arg("on_disconnect") = py::none(), py::arg("capacity") = 256,
          signature_doc("register_websocket", "self, path, on_message, on_connect=None, on_disconnect=None, capacity=256",
                        "Serves a WebSocket route; a str a callback returns is sent to the connection.")
              .c_str());
  cls.def("include_router", &include_router, py::arg("router"),
          signature_doc("include_router", "self, router", "Registers every handler of an OrlanRouter.").c_str());
  cls.def("endpoint", &register_endpoint, py::arg("path"), py::arg("methods"), py::arg("func"),
          py::arg("params") = py::none(), py::arg("guard") = py::none(), py::arg("json_response") = false,
          signature_doc("endpoint", "self, path, methods, func, params=None, guard=None, json_response=False",
                        "Serves func at path for the given HttpMethod values.")
              .c_str());
  cls.def(
      "event_bus",
      [](OrlanObject& self) {
        SharedBorrow borrow(self.borrow);
        auto bus = with_inner(self, [](orlan::Orlan& app) { return app.event_bus(); });
        return make_event_bus(std::move(bus), self.runtime, self.calls);
      },
      signature_doc("event_bus", "self, /", "A handle on this application's event bus.").c_str());
  cls.def("subscribe", &subscribe, py::arg("callback"),
          signature_doc("subscribe", "self, callback", "Calls callback(event_dict) for every platform event.").c_str());
  cls.def("state", [](OrlanObject& self) -> py::object {
    // The new reference is made while the mutex is held, so a set_state() at the same time cannot
    // free the object first. This does not need the platform, so it works after start() too.
    std::lock_guard lock(self.state_mu);
    if (!self.state) return py::none();
    return py::reinterpret_borrow<py::object>(self.state.get());
  });
  // All three names block the caller until serving has ended.
  for (const char* name : {"start", "run", "serve"}) {
    cls.def(name, &start_blocking,
            signature_doc(name, "self, /", "Serves until shutdown(), SIGINT or SIGTERM, then drains in-flight requests.")
                .c_str());
  }
  cls.def(
      "bound_port",
      [](OrlanObject& self) -> py::object {
        // Reads the atomic alone, with no borrow or slot lock, so it can be polled from another
        // thread while start() serves. Zero stands for not listening and becomes None.
        const std::uint16_t port = self.bound_port->load();
        if (port == 0) return py::none();
        return py::int_(port);
      },
      signature_doc("bound_port", "self, /",
                    "The port a running start() listens on (the real one when port 0 was configured); None "
                    "before it listens and once it has stopped.")
          .c_str());
  cls.def("shutdown", &request_shutdown,
          signature_doc("shutdown", "self, /",
                        "Asks start() to stop: a running one at once, one not serving yet as soon as it has bound; "
                        "no effect once start() has returned.")
              .c_str());
  cls.def("__repr__", [](OrlanObject& self) { return orlan_repr(self); });
}

// Checks the type before casting, so the functions below raise the usual type error for a foreign
// object. The reference is borrowed and valid while the caller keeps the Python object.
OrlanObject& orlan_of(py::handle object) {
  if (!is_orlan(object)) throw_not_instance(object, "Orlan");
  return object.cast<OrlanObject&>();
}

}  // namespace

// False when the class has not been created yet, since no instance can exist then.
bool is_orlan(py::handle object) {
  py::handle type = orlan_class.get();
  return type && PyObject_TypeCheck(object.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr()));
}

// Lets other bindings work on the platform inside the slot, under the same borrow and lock rules
// as the methods here. It raises once the platform has been taken.
void with_orlan_platform(py::handle orlan, const std::function<void(orlan::Orlan&)>& body, OrlanAccess access) {
  OrlanObject& self = orlan_of(orlan);
  if (access == OrlanAccess::Exclusive) {
    ExclusiveBorrow borrow(self.borrow);
    with_inner(self, body);
    return;
  }
  SharedBorrow borrow(self.borrow);
  with_inner(self, body);
}

// Gives a new reference, or None when no state is set.
py::object orlan_state(py::handle orlan) {
  OrlanObject& self = orlan_of(orlan);
  SharedBorrow borrow(self.borrow);
  std::lock_guard lock(self.state_mu);
  if (!self.state) return py::none();
  return self.state.object();
}

// Shares the table instead of copying it, so changes made through the pointer are seen by all its
// holders. It remains usable after the platform is taken.
std::shared_ptr<DependencyOverrides> orlan_dependency_overrides(py::handle orlan) {
  OrlanObject& self = orlan_of(orlan);
  SharedBorrow borrow(self.borrow);
  return self.dependency_overrides;
}

// The pool the application's own handlers run on; a holder of this pointer keeps it alive beyond
// the Python object.
std::shared_ptr<CallPool> orlan_call_pool(py::handle orlan) {
  OrlanObject& self = orlan_of(orlan);
  SharedBorrow borrow(self.borrow);
  return self.calls;
}

GuardedRuntime orlan_runtime(py::handle orlan) {
  OrlanObject& self = orlan_of(orlan);
  SharedBorrow borrow(self.borrow);
  return self.runtime;
}

// Returns a copy, so changes to it do not reach the Python object.
orlan::OrlanConfig orlan_config_of(py::handle object) {
  if (Py_TYPE(object.ptr()) != reinterpret_cast<PyTypeObject*>(config_class.get().ptr())) {
    throw_not_instance(object, "OrlanConfig");
  }
  return object.cast<const OrlanConfigObject&>().config;
}

// Wraps a platform built in C++ as a Python Orlan, ready for registration and start().
py::object new_orlan_object(orlan::Orlan app) {
  (void)orlan_class.get();
  auto self = std::make_unique<OrlanObject>();
  // The time bound must be read before the next line moves the platform away.
  self->lifespan_timeout_secs = app.config().graceful_shutdown_timeout_secs;
  self->inner.emplace(std::move(app));
  return py::cast(std::move(self));
}

// Replaces any pending configuration without touching the platform. It takes effect when start()
// or take_orlan_platform applies it, so calling it after that has no effect.
void set_orlan_pending_middleware(py::handle orlan, orlan::pipeline::MiddlewareConfig config) {
  OrlanObject& self = orlan_of(orlan);
  std::lock_guard lock(self.pending_mu);
  self.pending_middleware = std::move(config);
}

// None as the callback clears the one set before, and no timeout keeps the present bound. The old
// callback is swapped into next, which is destroyed after the lock is released.
void set_orlan_lifespan_shutdown(py::handle orlan, py::handle callback, std::optional<std::uint64_t> timeout_secs) {
  OrlanObject& self = orlan_of(orlan);
  PyRef next = callback.is_none() ? PyRef() : PyRef(callback);
  std::lock_guard lock(self.lifespan_mu);
  std::swap(self.lifespan_shutdown, next);
  if (timeout_secs) self.lifespan_timeout_secs = *timeout_secs;
}

// The way for another owner, such as an ASGI engine, to consume the application. Pending
// middleware is applied first, so the platform is returned fully configured, and afterwards
// start() and the registration methods refuse.
orlan::Orlan take_orlan_platform(py::handle orlan, const char* consumed_message) {
  OrlanObject& self = orlan_of(orlan);
  SharedBorrow borrow(self.borrow);
  {
    // Checked ahead of the middleware step, because with_inner in there would raise its own text
    // instead of the caller's.
    std::lock_guard lock(self.inner_mu);
    if (!self.inner) throw_python(PyExc_RuntimeError, consumed_message);
  }
  apply_pending_middleware(self);
  // The slot was unlocked while the middleware was applied, so another thread may have taken the
  // platform in between; the test must be made again.
  std::lock_guard lock(self.inner_mu);
  if (!self.inner) throw_python(PyExc_RuntimeError, consumed_message);
  orlan::Orlan app = std::move(*self.inner);
  self.inner.reset();
  return app;
}

// Creates the class on first use and returns the same one afterwards. The properties are
// read-only, so a configuration cannot change once built. The defaults in the signature text are
// written by hand and must follow those of the C++ configuration.
py::handle orlan_config_type(py::module_ module) {
  return config_class.get_or_create([&] {
    DocOptions options;
    std::string doc = signature_doc(
        "OrlanConfig",
        "host=\"0.0.0.0\", port=3000, api_port=None, cli_name=None, enable_api=True, enable_cli=True, "
        "enable_mcp=True, mcp_allowed_origins=None, mcp_allowed_hosts=None, graceful_shutdown_timeout_secs=30, "
        "enable_auth=None, enable_monitoring=False, max_workers=None, enable_builtin_root_route=True, "
        "max_response_fanout=None, mcp_max_response_fanout=None, event_bus_capacity=None, "
        "mcp_allow_absent_origin=False, *, enable_a2a=True, a2a_allowed_origins=None, a2a_allowed_hosts=None, "
        "a2a_allow_absent_origin=False, websocket_allowed_origins=None",
        "Server configuration of one Orlan application.");
    py::class_<OrlanConfigObject> cls(module, "OrlanConfig", doc.c_str(), py::is_final());
    cls.def(py::init(&make_config));
    using C = OrlanConfigObject;
    cls.def_property_readonly("host", [](const C& s) { return s.config.host; });
    cls.def_property_readonly("port", [](const C& s) { return s.config.port; });
    cls.def_property_readonly("cli_name", [](const C& s) { return py_optional_str(s.config.cli_name); });
    cls.def_property_readonly("enable_api", [](const C& s) { return s.config.enable_api; });
    cls.def_property_readonly("enable_cli", [](const C& s) { return s.config.enable_cli; });
    cls.def_property_readonly("enable_mcp", [](const C& s) { return s.config.enable_mcp; });
    cls.def_property_readonly("enable_a2a", [](const C& s) { return s.config.enable_a2a; });
    cls.def_property_readonly("enable_monitoring", [](const C& s) { return s.config.enable_monitoring; });
    cls.def_property_readonly("enable_builtin_root_route", [](const C& s) { return s.config.enable_builtin_root_route; });
    cls.def_property_readonly("mcp_allow_absent_origin", [](const C& s) { return s.config.mcp_allow_absent_origin; });
    cls.def_property_readonly("a2a_allow_absent_origin", [](const C& s) { return s.config.a2a_allow_absent_origin; });
    // Optional in the configuration, so an unset value reads as None, as for max_workers below.
    cls.def_property_readonly("enable_auth", [](const C& s) { return py_optional(s.config.enable_auth); });
    cls.def_property_readonly("max_workers", [](const C& s) { return py_optional(s.config.max_workers); });
    cls.def_property_readonly("graceful_shutdown_timeout_secs",
                              [](const C& s) { return s.config.graceful_shutdown_timeout_secs; });
    cls.def_property_readonly("max_response_fanout", [](const C& s) { return s.config.max_response_fanout; });
    cls.def_property_readonly("mcp_max_response_fanout", [](const C& s) { return s.config.mcp_max_response_fanout; });
    cls.def_property_readonly("event_bus_capacity", [](const C& s) { return s.config.event_bus_capacity; });
    // Sets iterate in byte order, which is the order the MCP lists promise.
    auto as_list = [](const std::set<std::string>& set) { return py_str_list(set); };
    cls.def_property_readonly("mcp_allowed_origins", [as_list](const C& s) { return as_list(s.config.mcp_allowed_origins); });
    cls.def_property_readonly("mcp_allowed_hosts", [as_list](const C& s) { return as_list(s.config.mcp_allowed_hosts); });
    cls.def_property_readonly("a2a_allowed_origins", [as_list](const C& s) { return as_list(s.config.a2a_allowed_origins); });
    cls.def_property_readonly("a2a_allowed_hosts", [as_list](const C& s) { return as_list(s.config.a2a_allowed_hosts); });
    cls.def_property_readonly("websocket_allowed_origins",
                              [as_list](const C& s) { return as_list(s.config.websocket_allowed_origins); });
    cls.def("bind_address", [](const C& s) { return s.config.bind_address(); },
            signature_doc("bind_address", "self, /", "host + \":\" + port, the host as stored.").c_str());
    cls.def("__repr__", [](const C& s) { return config_repr(s.config); });
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

// Creates the Orlan class once and hands its methods to define_orlan. The class is final, so
// Python code cannot derive from it.
py::handle orlan_type(py::module_ module) {
  return orlan_class.get_or_create([&] {
    DocOptions options;
    std::string doc = signature_doc("Orlan", "config=None, preset=None, state=None",
                                    "One service-platform application: handlers, routes and serving.");
    py::class_<OrlanObject> cls(module, "Orlan", doc.c_str(), py::is_final());
    define_orlan(cls);
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace rudivir::python

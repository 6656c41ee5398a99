#include "application.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async_bridge.h"
#include "auth_guard.h"
#include "orlan_access.h"
#include "core/async/cancellation_token.h"
#include "core/json.h"
#include "core/log.h"
#include "orlan/platform/orlan.h"
#include "toolkit/binding.h"
#include "toolkit/convert.h"
#include "toolkit/gil.h"

namespace rudivir::python {
namespace {

constexpr std::string_view kTarget = "_rudivir::orlan";
constexpr const char* kConsumed =
    "Orlan.start() has been called; this Orlan instance is no longer mutable. Construct a new Orlan() to register "
    "additional handlers, plugins, or routes.";
constexpr const char* kAlreadyStarted = "Orlan.start() has already been called; this Orlan instance is consumed.";
constexpr const char* kCoroutineRefused =
    "handler returned a coroutine; async handlers are served by handler_extract and endpoint_extract";
// The cause a programmatic shutdown cancels the serve token with; SIGINT uses its own.
constexpr int kProgrammatic = 1;
constexpr int kInterrupt = 2;

// ---- OrlanConfig -----------------------------------------------------------------------

struct OrlanConfigObject {
  orlan::OrlanConfig config;
};

ClassType config_class{"OrlanConfig"};

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

OrlanConfigObject make_config(py::handle host, py::handle port, py::handle api_port, py::handle cli_name,
                              py::handle enable_api, py::handle enable_cli, py::handle enable_mcp,
                              py::handle graceful_shutdown_timeout_secs) {
  OrlanConfigObject out;
  auto& c = out.config;
  c.host = argument("host", [&] { return extract_string(host); });
  c.port = argument("port", [&] { return extract_int<std::uint16_t>(port); });
  if (!api_port.is_none()) c.port = argument("api_port", [&] { return extract_int<std::uint16_t>(api_port); });
  if (!cli_name.is_none()) c.cli_name = argument("cli_name", [&] { return extract_string(cli_name); });
  c.enable_api = argument("enable_api", [&] { return extract_bool(enable_api); });
  c.enable_cli = argument("enable_cli", [&] { return extract_bool(enable_cli); });
  c.enable_mcp = argument("enable_mcp", [&] { return extract_bool(enable_mcp); });
  c.graceful_shutdown_timeout_secs =
      argument("graceful_shutdown_timeout_secs", [&] { return extract_u64(graceful_shutdown_timeout_secs); });
  return out;
}

std::string config_repr(const orlan::OrlanConfig& c) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return "OrlanConfig(host=" + quoted(c.host) + ", port=" + std::to_string(c.port) +
         ", enable_api=" + flag(c.enable_api) + ", enable_cli=" + flag(c.enable_cli) +
         ", enable_mcp=" + flag(c.enable_mcp) + ")";
}

py::object config_object(const orlan::OrlanConfig& config) {
  (void)config_class.get();
  return py::cast(OrlanConfigObject{config});
}

// ---- Orlan -----------------------------------------------------------------------------

struct ExceptionOverride {
  std::string class_name;
  std::string code;
  std::uint16_t status = 500;
};

struct ExceptionOverrides {
  std::mutex mu;
  std::vector<ExceptionOverride> entries;
};

// The thread pool that runs Python calls, off the I/O workers: a handler's conversions and
// call happen there under the interpreter lock, so a slow handler never stalls the sockets.
struct CallPool {
  core::async::ThreadPoolHost host{"rudivir-orlan-py", 2};
};

struct OrlanObject {
  std::mutex shutdown_mu;
  std::optional<core::async::CancellationToken> shutdown_tx;
  std::shared_ptr<ExceptionOverrides> exception_overrides = std::make_shared<ExceptionOverrides>();
  std::mutex inner_mu;
  std::optional<orlan::Orlan> inner;
  GuardedRuntime runtime = GuardedRuntime::create("rudivir-orlan");
  std::shared_ptr<CallPool> calls = std::make_shared<CallPool>();
  std::shared_ptr<DependencyOverrides> dependency_overrides = std::make_shared<DependencyOverrides>();
  std::mutex state_mu;
  PyRef state;
  BorrowFlag borrow;

  // Dropped by Python with the interpreter lock held: the call pool's threads may be waiting
  // for that lock, so they are joined with it released.
  ~OrlanObject() {
    GilRelease release;
    inner.reset();
    calls.reset();
  }
};

ClassType orlan_class{"Orlan"};

// The Python exception in flight as the handler outcome: an override's typed answer or the
// error text. Called with the interpreter lock held; clears the error.
orlan::OrlanError raised_outcome(py::error_already_set& raised, ExceptionOverrides& overrides) {
  std::string text;
  try {
    text = py::str(raised.value()).cast<std::string>();
  } catch (py::error_already_set&) {
    text = "<exception str() failed>";
  }
  std::optional<std::string> class_name;
  try {
    class_name = py::str(raised.type().attr("__qualname__")).cast<std::string>();
  } catch (py::error_already_set&) {
  }
  std::optional<ExceptionOverride> match;
  if (class_name) {
    std::lock_guard lock(overrides.mu);
    for (const auto& entry : overrides.entries) {
      if (entry.class_name == *class_name) {
        match = entry;
        break;
      }
    }
  }
  if (!match) return orlan::OrlanError::invalid_input("Python handler raised: " + text);
  RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "register_exception override matched a handler raise",
              {"status", static_cast<std::uint64_t>(match->status)});
  core::ValueMap body;
  body.insert("code", core::Value(match->code));
  body.insert("error", core::Value(std::string(match->status < 500 ? "Request rejected" : "Internal server error")));
  return orlan::OrlanError::typed_status_with_headers(match->status, core::to_json(body),
                                                      {{"x-orlan-error-class", *class_name}});
}

bool is_coroutine(py::handle object) {
  // Native coroutines only: the check the interpreter's own await machinery uses.
  return PyCoro_CheckExact(object.ptr());
}

bool is_coroutine_function(py::handle object) {
  return py::module_::import("inspect").attr("iscoroutinefunction")(object).cast<bool>();
}

// An application handler: the request's inputs go to the callable as one dict on the call
// pool, which holds the interpreter lock only for the conversions and the call.
class PyHandler final : public orlan::ValueHandler {
 public:
  PyHandler(PyRef callable, std::shared_ptr<ExceptionOverrides> overrides, std::shared_ptr<CallPool> calls)
      : callable_(std::make_shared<PyRef>(std::move(callable))),
        overrides_(std::move(overrides)),
        calls_(std::move(calls)) {}

  boost::asio::awaitable<orlan::ValueResult> call(core::ValueMap inputs) override {
    orlan::ValueResult result = co_await boost::asio::co_spawn(
        calls_->host.executor(), on_call_pool(callable_, overrides_, std::move(inputs)), boost::asio::use_awaitable);
    co_return result;
  }
  std::vector<orlan::HandlerParam> params() const override { return {}; }
  bool is_legacy() const override { return true; }

 private:
  // A plain coroutine with its arguments by value: nothing it reads lives in a closure.
  static boost::asio::awaitable<orlan::ValueResult> on_call_pool(std::shared_ptr<PyRef> callable,
                                                                 std::shared_ptr<ExceptionOverrides> overrides,
                                                                 core::ValueMap inputs) {
    co_return run(*callable, *overrides, std::move(inputs));
  }
  static orlan::ValueResult run(const PyRef& callable, ExceptionOverrides& overrides, core::ValueMap inputs) {
    auto gil = GilAcquire::try_acquire();
    if (!gil) return std::unexpected(orlan::OrlanError::internal("the Python interpreter is shutting down"));
    py::object argument;
    try {
      argument = json_value_to_py(core::Value(std::move(inputs)));
    } catch (py::error_already_set& e) {
      std::string text = e.what();
      return std::unexpected(orlan::OrlanError::invalid_input("failed to convert inputs: " + text));
    }
    py::object result;
    try {
      result = py::handle(callable.get())(argument);
    } catch (py::error_already_set& e) {
      return std::unexpected(raised_outcome(e, overrides));
    }
    try {
      if (is_coroutine(result)) {
        // Never awaited here: closing it keeps the "never awaited" warning away.
        result.attr("close")();
        return std::unexpected(orlan::OrlanError::internal(std::string("failed to convert handler result: ") +
                                                                kCoroutineRefused));
      }
      return py_any_to_json_value_tuples_as_lists(result);
    } catch (py::error_already_set& e) {
      std::string text = e.what();
      return std::unexpected(orlan::OrlanError::invalid_input("failed to convert handler result: " + text));
    }
  }

  std::shared_ptr<PyRef> callable_;
  std::shared_ptr<ExceptionOverrides> overrides_;
  std::shared_ptr<CallPool> calls_;
};

template <typename F>
decltype(auto) with_inner(OrlanObject& self, F&& body) {
  std::lock_guard lock(self.inner_mu);
  if (!self.inner) throw_python(PyExc_RuntimeError, kConsumed);
  return std::forward<F>(body)(*self.inner);
}

void register_python_handler(OrlanObject& self, py::handle name, py::handle func, py::handle params,
                             py::handle description, py::handle guard) {
  SharedBorrow borrow(self.borrow);
  std::string handler_name = argument("name", [&] { return extract_string(name); });
  if (!params.is_none()) {
    // Parameter declarations arrive with the HandlerParam class.
    throw_python(PyExc_TypeError, "argument 'params': parameter declarations are not supported yet");
  }
  std::optional<std::string> text;
  if (!description.is_none()) text = argument("description", [&] { return extract_string(description); });
  std::optional<orlan::AuthGuard> rule;
  if (!guard.is_none()) rule = argument("guard", [&] { return auth_guard_of(guard); });
  if (is_coroutine_function(func)) {
    throw_python(PyExc_TypeError, std::string("'") + handler_name + "': " + kCoroutineRefused);
  }
  auto handler = std::make_shared<PyHandler>(PyRef(func), self.exception_overrides, self.calls);
  with_inner(self, [&](orlan::Orlan& app) {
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

std::string orlan_repr(OrlanObject& self) {
  std::lock_guard lock(self.inner_mu);
  if (!self.inner) return "Orlan(<consumed by start()>)";
  return "Orlan(handlers=" + std::to_string(self.inner->registry()->handlers.size()) +
         ", bind=" + self.inner->config().bind_address() + ")";
}

struct ServeOutcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::expected<void, orlan::OrlanError>> result;
};

boost::asio::awaitable<void> wait_shutdown(core::async::CancellationToken token) {
  auto cause = co_await token.wait_cancelled();
  if (cause && *cause == kInterrupt) {
    RUDIVIR_LOG(core::LogLevel::Info, kTarget, "orlan.shutdown.sigint");
  } else {
    RUDIVIR_LOG(core::LogLevel::Info, kTarget, "orlan.shutdown.programmatic");
  }
}

// Serves until shutdown() or SIGINT. The interpreter lock is released while the server runs;
// on the main thread it is taken back every 100 ms to let Python see a pending signal.
void start_blocking(OrlanObject& self) {
  SharedBorrow borrow(self.borrow);
  GuardedRuntime runtime = self.runtime;
  // The platform is taken before the channel is armed: a refused second start must leave
  // the running server's shutdown channel alone.
  std::optional<orlan::Orlan> app;
  {
    std::lock_guard lock(self.inner_mu);
    if (!self.inner) throw_python(PyExc_RuntimeError, kAlreadyStarted);
    app = std::move(self.inner);
    self.inner.reset();
  }
  core::async::CancellationToken token;
  {
    std::lock_guard lock(self.shutdown_mu);
    self.shutdown_tx = token;
  }
  auto outcome = std::make_shared<ServeOutcome>();
  boost::asio::co_spawn(
      runtime.get().executor(),
      [app = std::move(*app), token, outcome]() mutable -> boost::asio::awaitable<void> {
        auto result = co_await orlan::Orlan::start_with_shutdown(std::move(app), wait_shutdown(token));
        std::lock_guard lock(outcome->mu);
        outcome->result = std::move(result);
        outcome->cv.notify_all();
      },
      boost::asio::detached);
  py::module_ threading = py::module_::import("threading");
  const bool main_thread = threading.attr("current_thread")().is(threading.attr("main_thread")());
  for (;;) {
    bool done = false;
    {
      GilRelease release;
      std::unique_lock lock(outcome->mu);
      done = outcome->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return outcome->result.has_value(); });
    }
    if (done) break;
    if (main_thread && PyErr_CheckSignals() != 0) {
      if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        PyErr_Clear();
        token.cancel(kInterrupt);
      } else {
        // Another signal handler raised: stop serving, then let the error propagate.
        py::error_already_set raised;
        token.cancel(kInterrupt);
        {
          GilRelease release;
          std::unique_lock lock(outcome->mu);
          outcome->cv.wait(lock, [&] { return outcome->result.has_value(); });
        }
        throw raised;
      }
    }
  }
  {
    std::lock_guard lock(self.shutdown_mu);
    self.shutdown_tx.reset();
  }
  std::lock_guard lock(outcome->mu);
  if (!*outcome->result) {
    throw_python(PyExc_RuntimeError, "server start failed: " + outcome->result->error().message());
  }
}

void request_shutdown(OrlanObject& self) {
  SharedBorrow borrow(self.borrow);
  std::optional<core::async::CancellationToken> sender;
  {
    std::lock_guard lock(self.shutdown_mu);
    sender = std::move(self.shutdown_tx);
    self.shutdown_tx.reset();
  }
  if (sender) {
    sender->cancel(kProgrammatic);
    RUDIVIR_LOG(core::LogLevel::Info, kTarget, "orlan.shutdown.requested");
  }
}

void define_orlan(py::class_<OrlanObject>& cls) {
  cls.def(py::init([](py::handle config, py::handle preset, py::handle state) {
            auto self = std::make_unique<OrlanObject>();
            self->inner.emplace();
            if (!config.is_none()) {
              argument("config", [&] {
                if (Py_TYPE(config.ptr()) != reinterpret_cast<PyTypeObject*>(config_class.get().ptr())) {
                  throw_not_instance(config, "OrlanConfig");
                }
                self->inner->set_config(config.cast<const OrlanConfigObject&>().config);
              });
            }
            if (!preset.is_none()) argument("preset", [&] { throw_not_instance(preset, "Preset"); });
            if (!state.is_none()) self->state = PyRef(state);
            return self;
          }),
          py::arg("config") = py::none(), py::arg("preset") = py::none(), py::arg("state") = py::none());
  const char* register_doc = "Registers a Python callable as the handler served at POST /api/{name}.";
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
    auto handlers = with_inner(self, [](orlan::Orlan& app) { return app.registry()->handlers; });
    py::list out;
    for (const auto& h : handlers) {
      py::dict d;
      d["name"] = h->name;
      d["description"] = h->description ? py::object(py::str(*h->description)) : py::object(py::none());
      d["param_count"] = h->handler ? h->handler->params().size() : 0;
      out.append(std::move(d));
    }
    return out;
  });
  cls.def("health_check", [](OrlanObject& self) {
    SharedBorrow borrow(self.borrow);
    py::dict d;
    d["status"] = "ok";
    d["handlers"] = handler_count(self);
    return d;
  });
  cls.def_property_readonly("config", [](OrlanObject& self) {
    SharedBorrow borrow(self.borrow);
    auto config = with_inner(self, [](orlan::Orlan& app) { return app.config(); });
    return config_object(config);
  });
  cls.def("state", [](OrlanObject& self) -> py::object {
    std::lock_guard lock(self.state_mu);
    if (!self.state) return py::none();
    return py::reinterpret_borrow<py::object>(self.state.get());
  });
  for (const char* name : {"start", "run", "serve"}) {
    cls.def(name, &start_blocking,
            signature_doc(name, "self, /", "Serves until shutdown() or SIGINT, then drains in-flight requests.")
                .c_str());
  }
  cls.def("shutdown", &request_shutdown,
          signature_doc("shutdown", "self, /", "Asks a running start() to stop; no effect otherwise.").c_str());
  cls.def("__repr__", [](OrlanObject& self) { return orlan_repr(self); });
}

OrlanObject& orlan_of(py::handle object) {
  if (!is_orlan(object)) throw_not_instance(object, "Orlan");
  return object.cast<OrlanObject&>();
}

}  // namespace

bool is_orlan(py::handle object) {
  py::handle type = orlan_class.get();
  return type && PyObject_TypeCheck(object.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr()));
}

void with_orlan_platform(py::handle orlan, const std::function<void(orlan::Orlan&)>& body) {
  OrlanObject& self = orlan_of(orlan);
  SharedBorrow borrow(self.borrow);
  with_inner(self, body);
}

py::object orlan_state(py::handle orlan) {
  OrlanObject& self = orlan_of(orlan);
  SharedBorrow borrow(self.borrow);
  std::lock_guard lock(self.state_mu);
  if (!self.state) return py::none();
  return self.state.object();
}

std::shared_ptr<DependencyOverrides> orlan_dependency_overrides(py::handle orlan) {
  OrlanObject& self = orlan_of(orlan);
  SharedBorrow borrow(self.borrow);
  return self.dependency_overrides;
}

std::shared_ptr<core::async::ThreadPoolHost> orlan_call_pool(py::handle orlan) {
  OrlanObject& self = orlan_of(orlan);
  SharedBorrow borrow(self.borrow);
  return std::shared_ptr<core::async::ThreadPoolHost>(self.calls, &self.calls->host);
}

GuardedRuntime orlan_runtime(py::handle orlan) {
  OrlanObject& self = orlan_of(orlan);
  SharedBorrow borrow(self.borrow);
  return self.runtime;
}

orlan::Orlan take_orlan_platform(py::handle orlan, const char* consumed_message) {
  OrlanObject& self = orlan_of(orlan);
  SharedBorrow borrow(self.borrow);
  std::lock_guard lock(self.inner_mu);
  if (!self.inner) throw_python(PyExc_RuntimeError, consumed_message);
  orlan::Orlan app = std::move(*self.inner);
  self.inner.reset();
  return app;
}

py::handle orlan_config_type(py::module_ module) {
  return config_class.get_or_create([&] {
    py::class_<OrlanConfigObject> cls(module, "OrlanConfig", "Server configuration of one Orlan application.",
                                      py::is_final());
    cls.def(py::init(&make_config), py::arg("host") = "0.0.0.0", py::arg("port") = 3000,
            py::arg("api_port") = py::none(), py::arg("cli_name") = py::none(), py::arg("enable_api") = true,
            py::arg("enable_cli") = true, py::arg("enable_mcp") = true,
            py::arg("graceful_shutdown_timeout_secs") = 30);
    cls.def_property_readonly("host", [](const OrlanConfigObject& s) { return s.config.host; });
    cls.def_property_readonly("port", [](const OrlanConfigObject& s) { return s.config.port; });
    cls.def_property_readonly("cli_name", [](const OrlanConfigObject& s) { return s.config.cli_name; });
    cls.def_property_readonly("enable_api", [](const OrlanConfigObject& s) { return s.config.enable_api; });
    cls.def_property_readonly("enable_cli", [](const OrlanConfigObject& s) { return s.config.enable_cli; });
    cls.def_property_readonly("enable_mcp", [](const OrlanConfigObject& s) { return s.config.enable_mcp; });
    cls.def_property_readonly("graceful_shutdown_timeout_secs",
                              [](const OrlanConfigObject& s) { return s.config.graceful_shutdown_timeout_secs; });
    cls.def("bind_address", [](const OrlanConfigObject& s) { return s.config.bind_address(); });
    cls.def("__repr__", [](const OrlanConfigObject& s) { return config_repr(s.config); });
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle orlan_type(py::module_ module) {
  return orlan_class.get_or_create([&] {
    py::class_<OrlanObject> cls(module, "Orlan", "One service-platform application: handlers, routes and serving.",
                                py::is_final());
    define_orlan(cls);
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace rudivir::python

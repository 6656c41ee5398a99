/*
 * Makes three final Python classes out of the platform's C++ types. The engine checks its
 * arguments, builds an application from a preset and passes handler registrations on to it. The
 * builder only records settings until build(), which copies them into one settings record, has the
 * platform make the application, attaches the event hooks, runs the startup callback and finally
 * registers the shutdown callback. Engine and builder methods take a borrow flag before touching
 * their object; the OpenAPI class has none, because its methods leave the object unchanged. Each
 * class is created through create_class(), which fills the static ClassType cells.
 */
#include "engine_classes.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "application.h"
#include "callbacks.h"
#include "core/log.h"
#include "middleware_config.h"
#include "orlan/platform/openapi.h"
#include "orlan/platform/orlan.h"
#include "orlan_access.h"
#include "orlan_extract/extract_handlers.h"
#include "py_values.h"
#include "router_classes.h"
#include "toolkit/binding.h"
#include "toolkit/sequence.h"
#include "validation.h"

namespace rudivir::python {
namespace {

namespace pl = orlan::pipeline;
constexpr std::string_view kTarget = "_rudivir::orlan";

// Lower case on purpose: the reprs here print true and false, not Python's True and False.
const char* flag(bool b) { return b ? "true" : "false"; }

// The match is exact and case-sensitive, so "saas" is taken while "SaaS", the spelling
// preset_repr_name() prints, raises ValueError. There is no return after the loop: the function
// relies on throw_python() not coming back.
pl::OrlanPreset preset_from_text(std::string_view text) {
  static constexpr std::pair<std::string_view, pl::OrlanPreset> kNames[] = {
      {"none", pl::OrlanPreset::None},         {"lightweight", pl::OrlanPreset::Lightweight},
      {"standard", pl::OrlanPreset::Standard}, {"saas", pl::OrlanPreset::Saas},
      {"enterprise", pl::OrlanPreset::Enterprise}};
  for (const auto& [name, kind] : kNames) {
    if (name == text) return kind;
  }
  throw_python(PyExc_ValueError,
               "preset must be one of: none, lightweight, standard, saas, enterprise; got " + quoted(text));
}

// For display only; the result can't be fed back to preset_from_text(), which wants lower case.
std::string_view preset_repr_name(pl::OrlanPreset kind) {
  switch (kind) {
    case pl::OrlanPreset::None: return "None";
    case pl::OrlanPreset::Lightweight: return "Lightweight";
    case pl::OrlanPreset::Standard: return "Standard";
    case pl::OrlanPreset::Saas: return "SaaS";
    case pl::OrlanPreset::Enterprise: return "Enterprise";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // warns about unhandled enumerators can point here when a preset is added.
  return "None";
}

// Returns the text unchanged once it has passed. A value of the wrong type fails in the first step
// under the parameter's name, a malformed address in the second; either way the caller has not
// stored anything yet.
std::string validated_bind(py::handle addr, const char* name) {
  std::string text = argument(name, [&] { return extract_string(addr); });
  validate_bind_address(text);
  return text;
}

// str() of an exception can run Python code that raises in turn. That second error is dropped for
// a fixed text, so build() can still report that startup failed.
std::string raised_text(py::error_already_set& raised) {
  try {
    return py::str(raised.value()).cast<std::string>();
  } catch (py::error_already_set&) {
    return "<exception str() failed>";
  }
}

// ---- OpenApiGenerator ------------------------------------------------------------------

// A sequence of (prefix, tags) pairs: exactly two items each, a str and a sequence of str.
std::vector<orlan::CustomRouteInfo> custom_routes_of(py::handle routes) {
  std::vector<orlan::CustomRouteInfo> out;
  for (const py::object& item : sequence_items(routes)) {
    // This must come before the size and item macros, which don't check the type themselves. Tuple
    // subclasses such as named tuples pass; a two-item list is refused.
    if (!PyTuple_Check(item.ptr())) throw_not_instance(item, "tuple");
    const Py_ssize_t size = PyTuple_GET_SIZE(item.ptr());
    if (size != 2) {
      throw_python(PyExc_TypeError, "expected tuple of length 2, but got tuple of length " + std::to_string(size));
    }
    // The macros give borrowed references; `item` keeps the tuple, and so both members, alive
    // during the extraction.
    out.push_back({extract_string(PyTuple_GET_ITEM(item.ptr(), 0)),
                   extract_str_sequence(PyTuple_GET_ITEM(item.ptr(), 1))});
  }
  return out;
}

// Treated as an immutable value: with_description() wraps the new generator in a new object, so a
// generator already held by Python code never changes.
struct OpenApiObject {
  orlan::OpenApiGenerator generator;
};
ClassType open_api_class{"OpenApiGenerator"};

void define_open_api(py::class_<OpenApiObject>& cls) {
  cls.def(py::init([](py::handle title, py::handle version) {
            // Separate statements fix the order: when both arguments are bad, the title is the one
            // reported.
            std::string t = argument("title", [&] { return extract_string(title); });
            std::string v = argument("version", [&] { return extract_string(version); });
            return OpenApiObject{orlan::OpenApiGenerator(std::move(t), std::move(v))};
          }),
          py::arg("title"), py::arg("version"));
  cls.def(
      "with_description",
      [](const OpenApiObject& s, py::handle description) {
        std::string text = argument("description", [&] { return extract_string(description); });
        return OpenApiObject{s.generator.with_description(std::move(text))};
      },
      py::arg("description"),
      signature_doc("with_description", "self, description", "A new generator with the description set.").c_str());
  cls.def(
      "generate",
      [](const OpenApiObject& s, py::handle handlers, py::handle custom_routes) {
        std::vector<orlan::HandlerInfo> infos;
        // All records are converted before any text is generated, so one bad item ends the call
        // with no partial document.
        argument("handlers", [&] {
          for (const py::object& item : sequence_items(handlers)) infos.push_back(handler_info_of(item));
        });
        std::vector<orlan::CustomRouteInfo> routes;
        // None leaves the route list empty.
        if (!custom_routes.is_none()) routes = argument("custom_routes", [&] { return custom_routes_of(custom_routes); });
        return to_py_str(s.generator.generate_text(infos, routes));
      },
      py::arg("handlers"), py::arg("custom_routes") = py::none(),
      signature_doc("generate", "self, handlers, custom_routes=None",
                    "The OpenAPI 3.0.3 document of these HandlerInfo records and (prefix, tags) custom routes, as "
                    "pretty-printed JSON.")
          .c_str());
  cls.def("__repr__", [](const OpenApiObject&) { return "OpenApiGenerator(...)"; });
}

// ---- OrlanEngine -----------------------------------------------------------------------

struct EngineObject {
  // Set once by the constructor and only read afterwards; recording it opens no socket.
  std::string bind;
  // Empty when neither the constructor argument nor the preset supplied a section; has_enterprise
  // and enterprise_config both read this one field.
  std::optional<pl::EnterpriseMiddlewareConfig> enterprise;
  PyRef application;  // the Orlan object
  // Taken shared by the getters and __repr__, exclusively by handler(). Even the getters need a
  // non-const object because the flag itself changes.
  BorrowFlag borrow;
};
ClassType engine_class{"OrlanEngine"};
ClassType builder_class{"OrlanEngineBuilder"};

py::object new_builder();

void define_engine(py::class_<EngineObject>& cls) {
  cls.def(py::init([](py::handle preset, py::handle bind, py::handle enterprise) {
            // The three conversions run before any value is checked, so a wrong type is reported
            // ahead of a bad address or an unknown preset name.
            std::string preset_text = argument("preset", [&] { return extract_string(preset); });
            std::string bind_text = argument("bind", [&] { return extract_string(bind); });
            std::optional<pl::EnterpriseMiddlewareConfig> section;
            if (!enterprise.is_none()) section = argument("enterprise", [&] { return enterprise_config_of(enterprise); });
            // The bind address is checked before the preset.
            validate_bind_address(bind_text);
            pl::OrlanPreset kind = preset_from_text(preset_text);
            orlan::Orlan app;
            app.set_middleware(pl::MiddlewareConfig::from_preset(kind));
            // An explicit section wins over the preset's. The preset is expanded a second time
            // because the first result went straight into the application. The argument's section
            // is recorded on the engine only; the application's middleware stays that of the
            // preset.
            if (!section) section = pl::MiddlewareConfig::from_preset(kind).enterprise;
            auto out = std::make_unique<EngineObject>();
            out->bind = std::move(bind_text);
            out->enterprise = std::move(section);
            out->application = PyRef(new_orlan_object(std::move(app)));
            return out;
          }),
          py::arg("preset") = "none", py::arg("bind") = "0.0.0.0:3000", py::arg("enterprise") = py::none());
  cls.def_static(
      "builder", [] { return new_builder(); },
      signature_doc("builder", "", "A new OrlanEngineBuilder with every setting at its default.").c_str());
  using E = EngineObject;
  cls.def_property_readonly("bind_addr", [](E& s) {
    SharedBorrow borrow(s.borrow);
    return to_py_str(s.bind);
  });
  cls.def_property_readonly("has_enterprise", [](E& s) {
    SharedBorrow borrow(s.borrow);
    return s.enterprise.has_value();
  });
  cls.def_property_readonly("enterprise_config", [](E& s) -> py::object {
    SharedBorrow borrow(s.borrow);
    // Python sees None here exactly when has_enterprise is False.
    if (!s.enterprise) return py::none();
    return enterprise_config_object(*s.enterprise);
  });
  cls.def(
      "handler",
      [](E& s, py::handle name, py::handle func, py::handle params, py::handle description, py::handle guard) {
        // The call goes through the Orlan object's own Python method, so its checks and errors
        // apply unchanged. Its result is dropped and the caller gets None. The borrow lasts for
        // the whole call, including Python code run from it.
        ExclusiveBorrow borrow(s.borrow);
        (void)s.application.object().attr("handler")(name, func, params, description, guard);
      },
      py::arg("name"), py::arg("func"), py::arg("params") = py::none(), py::arg("description") = py::none(),
      py::arg("guard") = py::none(),
      signature_doc("handler", "self, name, func, params=None, description=None, guard=None",
                    "Registers a Python callable as a handler of the engine's application.")
          .c_str());
  cls.def("__repr__", [](E& s) {
    SharedBorrow borrow(s.borrow);
    return to_py_str("OrlanEngine(bind=" + quoted(s.bind) + ", enterprise=" + flag(s.enterprise.has_value()) + ")");
  });
}

// ---- OrlanEngineBuilder ----------------------------------------------------------------

struct BuilderObject {
  // Bounds the lifespan shutdown callback, not the requests. Its setter refuses 0, so a present
  // value is at least 1.
  std::optional<std::uint64_t> shutdown_timeout_secs;
  // Concerns in-flight requests and is separate from the field above; its setter also accepts 0.
  std::optional<std::uint64_t> graceful_shutdown_timeout_secs;
  std::optional<pl::MiddlewareConfig> middleware;
  std::optional<orlan::OrlanConfig> config;
  std::string bind = "0.0.0.0:3000";
  std::optional<pl::EnterpriseMiddlewareConfig> enterprise;
  // This and the next three references stay empty until their setter runs; build() tests each one
  // before using it.
  PyRef on_request;
  PyRef on_response;
  PyRef lifespan_startup;
  PyRef lifespan_shutdown;
  bool bind_explicit = false;
  pl::OrlanPreset preset = pl::OrlanPreset::None;
  BorrowFlag borrow;
};

// The class is fetched first because py::cast can only convert a C++ type whose Python class is
// registered. The unique_ptr hands ownership to the Python object.
py::object new_builder() {
  (void)builder_class.get();
  return py::cast(std::make_unique<BuilderObject>());
}

// Subscribes `callback` to the application's events of one kind; it only observes.
void attach_hook(py::handle app, PyRef callback, const char* event_type) {
  // The shared pointer is copied out so that access to the platform ends with the lambda, before
  // the runtime and call pool are asked of the same application.
  std::shared_ptr<orlan::EventBus> bus;
  with_orlan_platform(app, [&](orlan::Orlan& platform) { bus = platform.event_bus(); });
  GuardedRuntime runtime = orlan_runtime(app);
  // subscribe() runs here, while the arguments are evaluated, so the receiver exists before this
  // function returns. The event type goes along as the filter for the callback.
  spawn_event_subscriber(runtime.get().executor(), bus->subscribe(), callback.object(), orlan_call_pool(app),
                         std::string(event_type));
}

py::object build(BuilderObject& self) {
  // Held until build() returns, also while startup() runs, so a startup callback can't change the
  // builder it is being run from.
  ExclusiveBorrow borrow(self.borrow);
  orlan::EngineBuilderSettings settings;
  settings.preset = self.preset;
  settings.bind_address = self.bind;
  settings.bind_called = self.bind_explicit;
  // The plain settings are copied and stay in the builder, whereas the callables below are moved
  // out of it.
  settings.config = self.config;
  settings.middleware = self.middleware;
  settings.enterprise = self.enterprise;
  settings.graceful_shutdown_timeout_secs = self.graceful_shutdown_timeout_secs;
  orlan::Orlan platform = orlan::build_engine(settings);
  // start() applies the chosen middleware (with its resolved enterprise section) again.
  pl::MiddlewareConfig chosen = platform.middleware();
  // The middleware was copied out just above because this move gives the platform away; nothing
  // may read `platform` from here on.
  py::object app = new_orlan_object(std::move(platform));
  set_orlan_pending_middleware(app, std::move(chosen));

  // Both hooks are subscribed before the startup callback runs, so they are already listening by
  // then.
  if (self.on_request) attach_hook(app, std::move(self.on_request), "handler_called");
  if (self.on_response) attach_hook(app, std::move(self.on_response), "handler_completed");
  if (self.lifespan_startup) {
    PyRef startup = std::move(self.lifespan_startup);
    RUDIVIR_LOG(core::LogLevel::Info, kTarget, "orlan.engine.lifespan.startup");
    // The callback takes no arguments and its result is ignored; only an exception matters. One
    // raising ValueError("no db") makes build() raise RuntimeError with "lifespan startup callback
    // raised: no db".
    try {
      (void)startup.object()();
    } catch (py::error_already_set& raised) {
      std::string text = raised_text(raised);
      RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "lifespan startup callback raised; aborting build", {"error", text});
      // The half-built application and its runtime go now; the runtime's guard moves its
      // shutdown off any runtime thread.
      app = py::object();
      throw_python(PyExc_RuntimeError, "lifespan startup callback raised: " + text);
    }
  }
  // Comes after startup, so a failed startup never registers a shutdown callback. Either setting
  // is enough: a timeout alone is passed on with None as the callback, and a callback alone with
  // an empty timeout.
  if (self.lifespan_shutdown || self.shutdown_timeout_secs) {
    PyRef shutdown = std::move(self.lifespan_shutdown);
    py::object callback = shutdown ? shutdown.object() : py::object(py::none());
    set_orlan_lifespan_shutdown(app, callback, self.shutdown_timeout_secs);
  }
  return app;
}

void define_builder(py::class_<BuilderObject>& cls) {
  cls.def(py::init([] { return std::make_unique<BuilderObject>(); }));
  using B = BuilderObject;
  // Each setter checks its argument and records it, replacing the earlier value; a refusal
  // leaves the builder as it was.
  auto setter = [&cls](const char* name, const char* arg, const char* doc, auto store) {
    // `store` is captured by copy because the bound method outlives this call. The bound lambda
    // returns nothing, so each setter gives None and calls can't be chained.
    cls.def(
        name,
        [store](B& b, py::handle value) {
          ExclusiveBorrow borrow(b.borrow);
          store(b, value);
        },
        py::arg(arg), signature_doc(name, std::string("self, ") + arg, doc).c_str());
  };
  setter("preset", "preset", "One of none, lightweight, standard, saas, enterprise.", [](B& b, py::handle v) {
    // The name is checked here rather than in build(), and the field is assigned only after the
    // lookup has succeeded.
    b.preset = preset_from_text(argument("preset", [&] { return extract_str(v); }));
  });
  setter("bind", "addr", "The host:port to serve on; wins over the host and port of config().",
         [](B& b, py::handle v) {
           // Validation throws before either field changes, so the address and its flag always
           // move together.
           b.bind = validated_bind(v, "addr");
           b.bind_explicit = true;
         });
  setter("config", "config", "A copy of the whole server configuration.",
         [](B& b, py::handle v) { b.config = argument("config", [&] { return orlan_config_of(v); }); });
  setter("middleware", "config", "A copy of a custom middleware configuration.",
         [](B& b, py::handle v) { b.middleware = argument("config", [&] { return middleware_config_of(v); }); });
  setter("enterprise", "config", "An enterprise section that wins over the middleware's and the preset's.",
         [](B& b, py::handle v) { b.enterprise = argument("config", [&] { return enterprise_config_of(v); }); });
  setter("on_request", "callback", "Called with the event dict of every handler call; it only observes.",
         [](B& b, py::handle v) { b.on_request = PyRef(v); });
  setter("on_response", "callback", "Called with the event dict of every completed handler call.",
         [](B& b, py::handle v) { b.on_response = PyRef(v); });
  setter("shutdown_timeout_secs", "secs", "The bound on the lifespan shutdown callback, in seconds.",
         [](B& b, py::handle v) {
           auto secs = argument("secs", [&] { return extract_u64(v); });
           // Checked before the assignment, so a refused 0 keeps an earlier timeout.
           if (secs == 0) throw_python(PyExc_ValueError, "shutdown_timeout_secs must be > 0; pass at least 1 second");
           b.shutdown_timeout_secs = secs;
         });
  setter("graceful_shutdown_timeout_secs", "secs", "How long in-flight requests may finish at shutdown.",
         [](B& b, py::handle v) { b.graceful_shutdown_timeout_secs = argument("secs", [&] { return extract_u64(v); }); });
  cls.def(
      "lifespan",
      [](B& b, py::handle startup, py::handle shutdown) {
        ExclusiveBorrow borrow(b.borrow);
        // Both callbacks are checked before either is stored; otherwise a bad shutdown would leave
        // a new startup behind. None means "leave as is": lifespan(startup=f) followed by
        // lifespan(shutdown=g) keeps both.
        if (!startup.is_none()) check_sync_lifespan_callback(startup, "startup");
        if (!shutdown.is_none()) check_sync_lifespan_callback(shutdown, "shutdown");
        if (!startup.is_none()) b.lifespan_startup = PyRef(startup);
        if (!shutdown.is_none()) b.lifespan_shutdown = PyRef(shutdown);
      },
      py::arg("startup") = py::none(), py::arg("shutdown") = py::none(),
      signature_doc("lifespan", "self, startup=None, shutdown=None",
                    "startup() runs inside build(); shutdown() runs after the server stops.")
          .c_str());
  cls.def("build", &build,
          signature_doc("build", "self, /", "A new Orlan application wired from the builder's settings.").c_str());
  // Objects and callables are shown only as present or absent, so no __repr__ of user code runs
  // here.
  cls.def("__repr__", [](B& b) {
    SharedBorrow borrow(b.borrow);
    return to_py_str(fmt::format(
        "OrlanEngineBuilder(preset={}, bind={}, config={}, enterprise={}, middleware={}, on_request={}, "
        "on_response={}, lifespan_startup={}, lifespan_shutdown={})",
        preset_repr_name(b.preset), quoted(b.bind), flag(b.config.has_value()), flag(b.enterprise.has_value()),
        flag(b.middleware.has_value()), flag(static_cast<bool>(b.on_request)), flag(static_cast<bool>(b.on_response)),
        flag(static_cast<bool>(b.lifespan_startup)), flag(static_cast<bool>(b.lifespan_shutdown))));
  });
}

// The shared recipe: `define` adds the methods while `options` is in scope, and the module name is
// set after that. `doc` may be a temporary of the caller, since it lives until this call returns.
template <typename T, typename Define>
py::handle create_class(ClassType& cell, py::module_ module, const std::string& doc, Define&& define) {
  return cell.get_or_create([&] {
    DocOptions options;
    py::class_<T> cls(module, cell.name(), doc.c_str(), py::is_final());
    define(cls);
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace

py::handle open_api_generator_type(py::module_ module) {
  return create_class<OpenApiObject>(
      open_api_class, module,
      signature_doc("OpenApiGenerator", "title, version", "Title, version and description of an OpenAPI document."),
      define_open_api);
}

// The signature text is written by hand and repeats the py::arg defaults in define_engine();
// change the two together.
py::handle orlan_engine_type(py::module_ module) {
  return create_class<EngineObject>(
      engine_class, module,
      signature_doc("OrlanEngine", "preset=\"none\", bind=\"0.0.0.0:3000\", enterprise=None",
                    "A gateway engine: an application made from a middleware preset, with a bind address and an "
                    "enterprise section recorded beside it. It does not serve."),
      define_engine);
}

py::handle orlan_engine_builder_type(py::module_ module) {
  return create_class<BuilderObject>(
      builder_class, module,
      signature_doc("OrlanEngineBuilder", "",
                    "Collects a preset, configuration, bind address, middleware, hooks and lifespan callbacks; build() "
                    "returns a wired Orlan."),
      define_builder);
}

}  // namespace rudivir::python

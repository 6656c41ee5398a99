/*
 * Builds the Python configuration class and moves its values across the C++ boundary. The
 * constructor first converts its arguments into C++ locals, then takes the defaults from
 * default_framework_config, overwrites them field by field and settles the deprecated aliases
 * last. The static test factory starts from the same defaults. Python sees the result through
 * getters without setters, while config_arg and config_to_py hand copies to and from C++ code, so
 * a later change on one side does not reach the other. The class has to be registered through
 * config_type before either converter can work.
 */
#include "vuzuvozu/config.h"

#include <cmath>
#include <memory>
#include <string>

#include "core/debug_text.h"
#include "core/float_format.h"
#include "redact/url_mask.h"
#include "toolkit/binding.h"
#include "vuzuvozu/governance.h"
#include "vuzuvozu/pool.h"

namespace rudivir::python::vuzuvozu {

namespace dz = dudirar_evuvozaz;

namespace {

// The C++ type registered with pybind11 under the Python name. It owns its FrameworkConfig
// outright, so a Python object stays valid whatever happens to the value it was copied from.
struct ConfigObject {
  FrameworkConfig value;
};

ClassType config_class{"VuzuvozuConfig"};

// Documentation text only. The defaults that take effect are the py::arg values in config_type, so
// a changed default has to be edited in both places or the help text will disagree with the
// behaviour.
constexpr const char* kSignature =
    "database_url, min_connections=1, connect_timeout_secs=30, idle_timeout_secs=None, max_lifetime_secs=None, "
    "auto_migrate=False, test_mode=False, pool_size=None, enable_pool_monitor=True, "
    "leak_detection_threshold_secs=30, enable_query_cache=False, query_cache_ttl_secs=60, "
    "query_cache_max_entries=10000, enable_lightweight_pool=True, pool_timeout=None, pool_recycle=None, "
    "max_overflow=None, credential_provider=None, credential_refresh_interval_secs=None, "
    "pg_type_mode=\"any_compat\", classification_migration_window=None";

std::string quoted(std::string_view text) {
  std::string out;
  core::append_debug_str(out, text);
  return out;
}

// T decides the accepted range: the same Python int can fit a std::uint64_t time-out and be
// refused for a std::uint32_t connection count. The extraction runs inside argument() so that a
// failure is tied to the parameter's name.
template <typename T>
T int_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_int<T>(value); });
}
// None becomes an empty optional, which is not the same as 0: a caller that passes 0 has set the
// value, and the constructor treats it so.
template <typename T>
std::optional<T> optional_int_arg(const char* name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return int_arg<T>(name, value);
}
bool bool_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_bool(value); });
}

// Tries the accepted forms in turn: None, a PoolSize object, an int, then the string "auto". None
// and "auto" give the same automatic sizing, and an int gives a fixed size.
dz::PoolSize pool_size_arg(py::handle value) {
  if (value.is_none()) return dz::PoolSize::automatic();
  if (auto size = pool_size_of(value)) return *size;
  if (PyLong_Check(value.ptr())) {
    // A failed extraction is swallowed on purpose. pybind11's error_already_set takes the pending
    // Python error with it, so the ValueError at the end is raised with a clear error state.
    try {
      return dz::PoolSize::fixed(extract_int<std::uint32_t>(value));
    } catch (py::error_already_set&) {
      // Negative or too large: the general refusal below.
    }
  } else if (PyUnicode_Check(value.ptr())) {
    // The comparison is exact, so "Auto" or "10" is refused here, with the offending text quoted
    // in the message.
    const std::string_view text = extract_str(value);
    if (text == "auto") return dz::PoolSize::automatic();
    throw_python(PyExc_ValueError, "invalid pool_size string: " + quoted(text) + " (expected \"auto\")");
  }
  // Reached by objects of other types and by ints outside 32 unsigned bits, for example -1 or
  // 4294967296.
  throw_python(PyExc_ValueError, "pool_size must be a PoolSize, int, or \"auto\"");
}

// Calls the Python provider with the interpreter lock for each connection string; the
// result is a live secret and is never logged.
dz::CredentialProvider credential_adapter(py::handle callable) {
  // Copies of the returned callable share this one reference to the Python object. Copying the
  // callable changes only the shared_ptr count, not Python's own reference count, which may be
  // touched only with the interpreter lock held.
  auto held = std::make_shared<PyRef>(callable);
  return [held]() -> std::expected<std::optional<dz::SecretText>, std::string> {
    // The provider may be asked for credentials on a thread that does not hold the lock. If the
    // lock cannot be had, the failure is returned as an error value and no Python code runs.
    auto gil = GilAcquire::try_acquire();
    if (!gil) return std::unexpected(std::string("credential provider callback failed"));
    try {
      py::object result = held->object()();
      // Checked before extraction so that a wrong return type, None included, gets its own message
      // instead of the general callback failure below.
      if (!PyUnicode_Check(result.ptr())) {
        return std::unexpected(std::string("credential provider callback returned a non-string value"));
      }
      const std::string_view dsn = extract_str(result);
      // C interfaces end a string at the first null byte, so such a DSN could be cut short further
      // down. It is refused as a whole instead.
      if (dsn.find('\0') != std::string_view::npos) {
        return std::unexpected(std::string("credential provider callback returned a DSN containing a null byte"));
      }
      // The view points into the Python string owned by `result`, which is released on return, so
      // the text has to be copied into the secret here.
      return std::optional<dz::SecretText>(dz::SecretText(std::string(dsn)));
    } catch (py::error_already_set&) {
      // The exception's own text is left out of the returned error, so whatever the provider put
      // in it does not travel on with the message.
      return std::unexpected(std::string("credential provider callback failed"));
    }
  };
}

// Spells out the values that are not finite by hand and leaves the others to the float formatter.
// Negative infinity, for instance, ends the message with "(got -inf)".
std::string interval_refusal(double secs) {
  std::string out = "credential_refresh_interval_secs must be a finite, non-negative duration value representable as a "
                    "Duration (got ";
  if (std::isnan(secs)) out += "NaN";
  else if (std::isinf(secs)) out += secs > 0 ? "inf" : "-inf";
  else core::append_display_float(out, secs);
  out += ")";
  return out;
}

}  // namespace

FrameworkConfig default_framework_config(std::string database_url) {
  FrameworkConfig config;
  config.engine.database_url = std::move(database_url);
  // Thirty minutes. The constructor falls back to the same 1800 when no lifetime is given, so the
  // two numbers have to change together.
  config.engine.max_lifetime_secs = 1800;
  // Evaluated on each call: a change in the environment affects configurations built afterwards,
  // not those that already exist.
  config.engine.mysql_ssl_policy = dz::mysql_ssl_policy_from_env(dz::MysqlSslPolicy::RequireTls);
  return config;
}

FrameworkConfig config_arg(const char* name, py::handle value) {
  return argument(name, [&] {
    check_instance(value, config_class.get(), "VuzuvozuConfig");
    // The lambda's deduced return type drops the reference, so this copies the value out and the
    // result does not depend on the Python object staying alive.
    return value.cast<const ConfigObject&>().value;
  });
}

// py::cast can convert a ConfigObject only once pybind11 knows the type, which is what config_type
// arranges, so the class is looked up first.
py::object config_to_py(const FrameworkConfig& config) {
  config_class.get();
  return py::cast(ConfigObject{config});
}

py::handle config_type(py::module_ module) {
  return config_class.get_or_create([&] {
    DocOptions options;
    py::class_<ConfigObject> cls(
        module, config_class.name(),
        signature_doc("VuzuvozuConfig", kSignature,
                      "Every setting of one database framework connection: URL, pool limits and\n"
                      "time-outs, pool sizing, monitoring, leak detection, query cache, lightweight\n"
                      "read pool, PostgreSQL type mode, credential provider and the classification\n"
                      "migration window. pool_timeout and pool_recycle are deprecated aliases;\n"
                      "max_overflow is not supported.")
            .c_str(),
        py::is_final());
    // Parameters are plain handles, so pybind11 accepts any object and the helpers below report a
    // bad one by parameter name, instead of pybind11's general overload error. The handles are
    // borrowed from the call and must not be kept past it without taking a reference.
    cls.def(py::init([](py::handle database_url, py::handle min_connections, py::handle connect_timeout_secs,
                        py::handle idle_timeout_secs, py::handle max_lifetime_secs, py::handle auto_migrate,
                        py::handle test_mode, py::handle pool_size, py::handle enable_pool_monitor,
                        py::handle leak_detection_threshold_secs, py::handle enable_query_cache,
                        py::handle query_cache_ttl_secs, py::handle query_cache_max_entries,
                        py::handle enable_lightweight_pool, py::handle pool_timeout, py::handle pool_recycle,
                        py::handle max_overflow, py::handle credential_provider,
                        py::handle credential_refresh_interval_secs, py::handle pg_type_mode,
                        py::handle classification_migration_window) {
              std::string url(argument("database_url", [&] { return extract_str(database_url); }));
              const auto min = int_arg<std::uint32_t>("min_connections", min_connections);
              // Not const, like `lifetime` below, because a deprecated alias may replace it
              // further down.
              auto connect_timeout = int_arg<std::uint64_t>("connect_timeout_secs", connect_timeout_secs);
              const auto idle = optional_int_arg<std::uint64_t>("idle_timeout_secs", idle_timeout_secs);
              auto lifetime = optional_int_arg<std::uint64_t>("max_lifetime_secs", max_lifetime_secs);
              const bool migrate = bool_arg("auto_migrate", auto_migrate);
              const bool test = bool_arg("test_mode", test_mode);
              const bool monitor = bool_arg("enable_pool_monitor", enable_pool_monitor);
              const auto leak = int_arg<std::uint64_t>("leak_detection_threshold_secs", leak_detection_threshold_secs);
              const bool cache = bool_arg("enable_query_cache", enable_query_cache);
              const auto ttl = int_arg<std::uint64_t>("query_cache_ttl_secs", query_cache_ttl_secs);
              const auto entries = int_arg<std::uint64_t>("query_cache_max_entries", query_cache_max_entries);
              const bool lightweight = bool_arg("enable_lightweight_pool", enable_lightweight_pool);
              const auto old_timeout = optional_int_arg<std::uint64_t>("pool_timeout", pool_timeout);
              const auto old_recycle = optional_int_arg<std::uint64_t>("pool_recycle", pool_recycle);
              const auto overflow = optional_int_arg<std::uint32_t>("max_overflow", max_overflow);
              std::optional<double> refresh;
              // Only the conversion to a float happens here. The range is checked further down,
              // and only when a provider is given as well.
              if (!credential_refresh_interval_secs.is_none()) {
                refresh = argument("credential_refresh_interval_secs",
                                   [&] { return extract_f64(credential_refresh_interval_secs); });
              }
              // A view into the caller's string, which the call's arguments keep alive until the
              // constructor returns.
              const std::string_view mode = argument("pg_type_mode", [&] { return extract_str(pg_type_mode); });
              std::set<std::string> window = migration_window_arg("classification_migration_window",
                                                                  classification_migration_window);
              const dz::PoolSize size = pool_size_arg(pool_size);

              // `url` is moved from here and must not be read afterwards.
              FrameworkConfig config = default_framework_config(std::move(url));
              dz::VuzuvozuConfig& e = config.engine;
              e.min_connections = min;
              config.auto_migrate = migrate;
              e.test_mode = test;
              e.pool_size = size;
              e.enable_pool_monitor = monitor;
              e.leak_detection_threshold_secs = leak;
              config.enable_query_cache = cache;
              config.query_cache_ttl_secs = ttl;
              config.query_cache_max_entries = entries;
              e.enable_lightweight_pool = lightweight;
              // Exactly two spellings are accepted. Anything else, a different case included,
              // raises ValueError, and the half-filled local configuration is simply dropped.
              if (mode == "any_compat") e.pg_type_mode = dz::kPgAnyCompat;
              else if (mode == "native") e.pg_type_mode = dz::kPgNative;
              else
                throw_python(PyExc_ValueError,
                             "invalid pg_type_mode: " + quoted(mode) + " (expected \"any_compat\" or \"native\")");
              e.migration_window = std::move(window);
              if (!credential_provider.is_none()) {
                e.credential_provider = credential_adapter(credential_provider);
                if (refresh) {
                  // The upper bound is 2 to the power 64, which a double holds exactly, so >=
                  // refuses the first value whose whole seconds no longer fit in 64 unsigned bits.
                  // NaN and the infinities fail isfinite, while 0.0 is accepted.
                  if (!std::isfinite(*refresh) || *refresh < 0.0 || *refresh >= 18446744073709551616.0) {
                    throw_python(PyExc_ValueError, interval_refusal(*refresh));
                  }
                  e.credential_refresh_interval_secs = *refresh;
                }
              }
              // The alias wins over the newer parameter: connect_timeout_secs=30 with
              // pool_timeout=5 gives 5. The test is for presence, so pool_timeout=0 also replaces
              // the value.
              if (old_timeout) {
                warn_deprecated("pool_timeout is deprecated, use connect_timeout_secs instead");
                connect_timeout = *old_timeout;
              }
              if (old_recycle) {
                warn_deprecated("pool_recycle is deprecated, use max_lifetime_secs instead");
                lifetime = *old_recycle;
              }
              // The number has been converted above, so a wrong type or range still raises, but it
              // is stored nowhere.
              if (overflow) {
                warn_deprecated("max_overflow is not supported by the connection pool and is ignored; use pool_size "
                                "instead");
              }
              // Stored only now, after the aliases have had their chance to replace the values.
              e.connect_timeout_secs = connect_timeout;
              e.idle_timeout_secs = idle;
              // None means the default here, not "no limit": an object made by this constructor
              // reports 1800 when neither max_lifetime_secs nor pool_recycle is given. An explicit
              // 0 stays 0.
              e.max_lifetime_secs = lifetime.value_or(1800);
              return std::make_unique<ConfigObject>(ConfigObject{std::move(config)});
            }),
            py::arg("database_url"), py::arg("min_connections") = 1, py::arg("connect_timeout_secs") = 30,
            py::arg("idle_timeout_secs") = py::none(), py::arg("max_lifetime_secs") = py::none(),
            py::arg("auto_migrate") = false, py::arg("test_mode") = false, py::arg("pool_size") = py::none(),
            py::arg("enable_pool_monitor") = true, py::arg("leak_detection_threshold_secs") = 30,
            py::arg("enable_query_cache") = false, py::arg("query_cache_ttl_secs") = 60,
            py::arg("query_cache_max_entries") = 10000, py::arg("enable_lightweight_pool") = true,
            py::arg("pool_timeout") = py::none(), py::arg("pool_recycle") = py::none(),
            py::arg("max_overflow") = py::none(), py::arg("credential_provider") = py::none(),
            py::arg("credential_refresh_interval_secs") = py::none(), py::arg("pg_type_mode") = "any_compat",
            py::arg("classification_migration_window") = py::none(),
            signature_doc("__init__", std::string("self, ") + kSignature).c_str());

    cls.def_static(
        "test",
        [] {
          FrameworkConfig config = default_framework_config("sqlite::memory:");
          // An in-memory database starts empty, so tables have to be created as models are
          // registered.
          config.auto_migrate = true;
          config.engine.test_mode = true;
          // SQLite gives each ordinary in-memory connection a database of its own. With a single
          // connection, every statement meets the same tables.
          config.engine.pool_size = dz::PoolSize::fixed(1);
          config.engine.enable_pool_monitor = false;
          config.engine.leak_detection_threshold_secs = 0;
          config.engine.enable_lightweight_pool = false;
          return ConfigObject{std::move(config)};
        },
        signature_doc("test", "", "A configuration for tests: in-memory SQLite, one connection, no monitors.").c_str());
    cls.def_property_readonly(
        "database_url", [](const ConfigObject& s) { return to_py_str(s.value.engine.database_url); },
        "The database URL (unmasked).");
    cls.def_property_readonly(
        "min_connections", [](const ConfigObject& s) { return s.value.engine.min_connections; },
        "Minimum pool connections.");
    cls.def_property_readonly(
        "connect_timeout_secs", [](const ConfigObject& s) { return s.value.engine.connect_timeout_secs; },
        "Connection time-out in seconds.");
    // The explicit py::object return type lets one lambda return either None or an int. None
    // stands for an unset optional, and 0 is reported as 0.
    cls.def_property_readonly(
        "idle_timeout_secs",
        [](const ConfigObject& s) -> py::object {
          if (!s.value.engine.idle_timeout_secs) return py::none();
          return py::int_(*s.value.engine.idle_timeout_secs);
        },
        "Idle-connection time-out in seconds, or None for no limit.");
    cls.def_property_readonly(
        "max_lifetime_secs",
        [](const ConfigObject& s) -> py::object {
          if (!s.value.engine.max_lifetime_secs) return py::none();
          return py::int_(*s.value.engine.max_lifetime_secs);
        },
        "Maximum connection lifetime in seconds.");
    cls.def_property_readonly(
        "auto_migrate", [](const ConfigObject& s) { return s.value.auto_migrate; },
        "Whether a model's table is created when the model is registered.");
    cls.def_property_readonly(
        "test_mode", [](const ConfigObject& s) { return s.value.engine.test_mode; }, "Whether this is a test configuration.");
    cls.def_property_readonly(
        "pool_size", [](const ConfigObject& s) { return pool_size_to_py(s.value.engine.pool_size); },
        "The pool sizing strategy.");
    cls.def_property_readonly(
        "enable_pool_monitor", [](const ConfigObject& s) { return s.value.engine.enable_pool_monitor; },
        "Whether the background pool monitor runs.");
    cls.def_property_readonly(
        "leak_detection_threshold_secs",
        [](const ConfigObject& s) { return s.value.engine.leak_detection_threshold_secs; },
        "Leak-detection threshold in seconds; 0 disables it.");
    cls.def_property_readonly(
        "enable_query_cache", [](const ConfigObject& s) { return s.value.enable_query_cache; },
        "Whether the read cache is enabled.");
    cls.def_property_readonly(
        "query_cache_ttl_secs", [](const ConfigObject& s) { return s.value.query_cache_ttl_secs; },
        "Cache entry lifetime in seconds.");
    cls.def_property_readonly(
        "query_cache_max_entries", [](const ConfigObject& s) { return s.value.query_cache_max_entries; },
        "Cache capacity.");
    cls.def_property_readonly(
        "enable_lightweight_pool", [](const ConfigObject& s) { return s.value.engine.enable_lightweight_pool; },
        "Whether the lightweight read-only pool is opened.");
    // Masks a copy on demand. The stored URL keeps its credentials, and the database_url getter
    // still returns them.
    cls.def(
        "database_url_redacted",
        [](const ConfigObject& s) { return to_py_str(redact::mask_url_credentials(s.value.engine.database_url)); },
        signature_doc("database_url_redacted", "self, /", "The URL with its user information masked.").c_str());
    // Prints a fixed marker instead of even the masked URL, so logging the object reveals no part
    // of the address. With min_connections=2 the text ends in "min=2)".
    cls.def(
        "__repr__",
        [](const ConfigObject& s) {
          return to_py_str("VuzuvozuConfig(url=[REDACTED], pool_size=" + pool_size_text(s.value.engine.pool_size) +
                           ", min=" + std::to_string(s.value.engine.min_connections) + ")");
        },
        signature_doc("__repr__", "self, /").c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace rudivir::python::vuzuvozu

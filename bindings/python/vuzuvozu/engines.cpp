// LazyVuzuvozu, which connects on its first get(), and VuzuvozuEngine with its fluent
// builder: a connected framework with an optional write-side validation layer, an
// optional read-side classification policy and a slow-query threshold.
#include "vuzuvozu/engines.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "dudirar_evuvozaz/engine.h"
#include "dudirar_evuvozaz/validation.h"
#include "redact/url_mask.h"
#include "toolkit/binding.h"
#include "vuzuvozu/clearance.h"
#include "vuzuvozu/config.h"
#include "vuzuvozu/errors.h"
#include "vuzuvozu/governance.h"

namespace rudivir::python::vuzuvozu {

namespace dz = dudirar_evuvozaz;

namespace {

// Backing state of one Python LazyVuzuvozu. The config is set at construction, and engine stays
// empty until a get() succeeds. initialized is set after engine is filled, so a thread that reads
// true through an acquire load also sees the finished engine.
struct LazyObject {
  explicit LazyObject(FrameworkConfig c) : config(std::move(c)) {}
  FrameworkConfig config;
  std::mutex connect_mu;  // one connection attempt at a time
  std::optional<dz::Vuzuvozu> engine;
  std::atomic<bool> initialized{false};
  BorrowFlag borrow;
};

// Stored behind a pointer to const, so enable_classification() swaps the policy as a whole and an
// engine built earlier keeps the one it was given.
struct ClassificationPolicy {
  dz::DataClassification mask_threshold = dz::DataClassification::Sensitive;
  bool audit_access = false;
};

// Values that travel by copy from a builder into an engine. A null validation or classification
// pointer means that feature is off. A set pointer is shared, so copied settings refer to the same
// layer and policy.
struct EngineSettings {
  std::string url;
  std::shared_ptr<dz::ValidationLayer> validation;
  std::shared_ptr<const ClassificationPolicy> classification;
  std::uint64_t slow_query_ms = 1000;
  std::set<std::string> migration_window;
};

// Created by build_engine() after a successful connect, so engine is connected from the start. The
// settings stay beside it because has_validation, has_classification and __repr__ answer from
// them.
struct EngineObject {
  EngineObject(dz::Vuzuvozu e, EngineSettings s) : engine(std::move(e)), settings(std::move(s)) {}
  dz::Vuzuvozu engine;
  EngineSettings settings;
};

// The toggles take borrow exclusively, while build() and __repr__ take it shared. The flag is
// needed because build() gives up the GIL while it connects, so another Python thread can reach
// the same builder in the meantime.
struct BuilderObject {
  EngineSettings settings;
  BorrowFlag borrow;
};

ClassType lazy_class{"LazyVuzuvozu"};
ClassType engine_class{"VuzuvozuEngine"};
ClassType builder_class{"VuzuvozuEngineBuilder"};

// Gives lower-case words, unlike the Python-style True and False in the __repr__ of LazyVuzuvozu.
const char* flag(bool value) { return value ? "true" : "false"; }

// Shared by the VuzuvozuEngine constructor and the builder's build(). The settings come in by
// value, so the move at the end leaves a builder's own settings intact.
std::unique_ptr<EngineObject> build_engine(EngineSettings settings) {
  FrameworkConfig config = default_framework_config(settings.url);
  // Copied, not moved, because settings goes on into the EngineObject and must still hold the
  // window there.
  config.engine.migration_window = settings.migration_window;
  // The lambda bounds the GIL release: other Python threads can run while the connection opens,
  // and the GIL is held again once the lambda returns. The error path below needs it to create a
  // Python exception.
  auto engine = [&] {
    GilRelease release;
    return dz::Vuzuvozu::connect(config.engine);
  }();
  // raise_with_message() does not return, so the dereference below is reached only with a
  // connected engine.
  if (!engine) raise_with_message("VuzuvozuEngine connection failed: ", engine.error());
  return std::make_unique<EngineObject>(std::move(*engine), std::move(settings));
}

}  // namespace

py::handle lazy_framework_type(py::module_ module) {
  return lazy_class.get_or_create([&] {
    DocOptions options;
    py::class_<LazyObject> cls(module, lazy_class.name(),
                               signature_doc("LazyVuzuvozu", "database_url",
                                             "Lazy-initialized Vuzuvozu connection.\n"
                                             "\n"
                                             "No database connection is established until get() is called.\n"
                                             "\n"
                                             "Args:\n"
                                             "    database_url: the database connection URL.\n"
                                             "\n"
                                             "Example:\n"
                                             "    lazy = LazyVuzuvozu(\"sqlite::memory:\")\n"
                                             "    assert not lazy.is_initialized\n"
                                             "    lazy.get()\n"
                                             "    assert lazy.is_initialized")
                                   .c_str(),
                               py::is_final());
    // Construction converts the URL and builds the config without connecting, so an unreachable
    // database shows up at the first get(), not here.
    cls.def(py::init([](py::handle database_url) {
              std::string url(argument("database_url", [&] { return extract_str(database_url); }));
              return std::make_unique<LazyObject>(default_framework_config(std::move(url)));
            }),
            py::arg("database_url"), signature_doc("__init__", "self, database_url").c_str());
    // Connects by double-checked locking and returns None to Python. If threads A and B both call
    // it first, both read false and one, say A, takes the mutex and connects; B then gets the
    // mutex, reads true and leaves without opening a second connection.
    cls.def(
        "get",
        [](LazyObject& self) {
          // Declared outside the inner block, so the hold is both taken and given back with the
          // GIL held. It is shared, so several threads can be in get() together and meet at the
          // mutex.
          SharedBorrow hold(self.borrow);
          // Carries the error out of the block that runs without the GIL, where no Python
          // exception may be created.
          std::optional<dz::VuzuvozuError> failed;
          {
            // Released before the mutex is requested, because waiting for another thread's
            // connection with the GIL held would stall the whole interpreter. On the way out the
            // mutex is unlocked before the GIL is taken back, so the two are not held crosswise.
            GilRelease release;
            // Once connected, this check alone settles the call and the mutex is not touched.
            if (!self.initialized.load(std::memory_order_acquire)) {
              std::lock_guard lock(self.connect_mu);
              // Checked again under the mutex, since another thread may have connected while this
              // one waited.
              if (!self.initialized.load(std::memory_order_acquire)) {
                auto engine = dz::Vuzuvozu::connect(self.config.engine);
                if (engine) {
                  // The engine must be in place before the release store below; in the opposite
                  // order another thread could read true and find engine still empty.
                  self.engine.emplace(std::move(*engine));
                  self.initialized.store(true, std::memory_order_release);
                } else {
                  // initialized stays false here, so a later get() tries again with the same
                  // config, and so does each thread already waiting on the mutex.
                  failed.emplace(std::move(engine.error()));
                }
              }
            }
          }
          if (failed) raise_with_message("failed to initialize Vuzuvozu: ", *failed);
        },
        signature_doc("get", "self, /",
                      "Initialize the underlying connection pool.\n"
                      "\n"
                      "The first call establishes the database connection; later calls are no-ops.\n"
                      "A connection failure raises RuntimeError.")
            .c_str());
    // Reads the atomic without the mutex, so it does not wait for a connection in progress and
    // answers false until that one has succeeded.
    cls.def_property_readonly(
        "is_initialized",
        [](LazyObject& self) {
          SharedBorrow hold(self.borrow);
          return self.initialized.load(std::memory_order_acquire);
        },
        "Returns whether the connection pool has been initialized.");
    cls.def(
        "__repr__",
        [](LazyObject& self) {
          return to_py_str(self.initialized.load(std::memory_order_acquire) ? "LazyVuzuvozu(initialized=True)"
                                                                            : "LazyVuzuvozu(initialized=False)");
        },
        signature_doc("__repr__", "self, /").c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle unified_engine_type(py::module_ module) {
  return engine_class.get_or_create([&] {
    DocOptions options;
    py::class_<EngineObject> cls(
        module, engine_class.name(),
        signature_doc("VuzuvozuEngine", "database_url, slow_query_threshold_ms=1000",
                      "Unified engine combining connection, validation, classification and query\n"
                      "tracking: a framework object with its enterprise features as one entry point for\n"
                      "production database operations.")
            .c_str(),
        py::is_final());
    // Connects inside the constructor, unlike LazyVuzuvozu. Validation and classification stay
    // null on this path; turning them on takes the builder.
    cls.def(py::init([](py::handle database_url, py::handle slow_query_threshold_ms) {
              EngineSettings settings;
              settings.url = std::string(argument("database_url", [&] { return extract_str(database_url); }));
              settings.slow_query_ms =
                  argument("slow_query_threshold_ms", [&] { return extract_u64(slow_query_threshold_ms); });
              return build_engine(std::move(settings));
            }),
            py::arg("database_url"), py::arg("slow_query_threshold_ms") = 1000,
            signature_doc("__init__", "self, database_url, slow_query_threshold_ms=1000").c_str());
    // Nothing is connected here: the new builder holds the URL and the defaults, which are a
    // threshold of 1000 ms, no validation, no classification and an empty migration window.
    cls.def_static(
        "builder",
        [](py::handle database_url) {
          auto b = std::make_unique<BuilderObject>();
          b->settings.url = std::string(argument("database_url", [&] { return extract_str(database_url); }));
          // The class is requested before the cast because pybind11 cannot convert a C++ type that
          // has not been registered. The cast then hands ownership of the builder to the Python
          // object.
          builder_class.get();
          return py::cast(std::move(b));
        },
        py::arg("database_url"),
        signature_doc("builder", "database_url",
                      "Returns a builder for fluent configuration.\n"
                      "\n"
                      "The builder accumulates configuration without connecting; build() opens the\n"
                      "connection. It chains with enable_validation(), enable_classification() and\n"
                      "slow_query_threshold_ms(n).")
            .c_str());
    // Tests whether a layer is present, not whether it holds rules: the empty layer from
    // enable_validation() already gives True.
    cls.def_property_readonly(
        "has_validation", [](const EngineObject& self) { return self.settings.validation != nullptr; },
        "Whether validation is configured.");
    cls.def_property_readonly(
        "has_classification", [](const EngineObject& self) { return self.settings.classification != nullptr; },
        "Whether classification masking is configured.");
    cls.def(
        "__repr__",
        [](const EngineObject& self) {
          return to_py_str(std::string("VuzuvozuEngine(validation=") + flag(self.settings.validation != nullptr) +
                           ", classification=" + flag(self.settings.classification != nullptr) + ")");
        },
        signature_doc("__repr__", "self, /").c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle engine_builder_type(py::module_ module) {
  return builder_class.get_or_create([&] {
    DocOptions options;
    py::class_<BuilderObject> cls(module, builder_class.name(),
                                  "Builder for VuzuvozuEngine.\n"
                                  "\n"
                                  "Exposes only the toggles with a real effect on the engine (validation,\n"
                                  "classification policy, slow-query threshold); each returns the builder so that\n"
                                  "calls chain:\n"
                                  "\n"
                                  "    engine = (VuzuvozuEngine.builder(\"sqlite::memory:\")\n"
                                  "              .enable_validation()\n"
                                  "              .slow_query_threshold_ms(250)\n"
                                  "              .build())",
                                  py::is_final());
    // Takes self as a Python object so that the very same object can be returned, which is what
    // lets calls chain without copying the builder.
    cls.def(
        "enable_validation",
        [](py::object self) {
          BuilderObject& b = self.cast<BuilderObject&>();
          // Conflicts with the shared hold that build() keeps while it connects.
          ExclusiveBorrow hold(b.borrow);
          // Each call installs a new empty layer in place of the previous one; engines already
          // built keep theirs.
          b.settings.validation = std::make_shared<dz::ValidationLayer>();
          return self;
        },
        signature_doc("enable_validation", "self, /", "Enable write-side validation with a default empty layer.").c_str());
    // Replaces the whole policy instead of merging: enable_classification(audit_access=True)
    // followed by enable_classification() leaves audit_access false. Both arguments are converted
    // before the settings change, so a bad one leaves the builder as it was.
    cls.def(
        "enable_classification",
        [](py::object self, py::handle mask_threshold, py::handle audit_access) {
          BuilderObject& b = self.cast<BuilderObject&>();
          ClassificationPolicy policy;
          // None keeps the default threshold, Sensitive.
          if (!mask_threshold.is_none()) policy.mask_threshold = classification_arg("mask_threshold", mask_threshold);
          policy.audit_access = argument("audit_access", [&] { return extract_bool(audit_access); });
          ExclusiveBorrow hold(b.borrow);
          b.settings.classification = std::make_shared<const ClassificationPolicy>(policy);
          return self;
        },
        py::arg("mask_threshold") = py::none(), py::arg("audit_access") = false,
        signature_doc("enable_classification", "self, mask_threshold=None, audit_access=False",
                      "Enable read-side classification masking.")
            .c_str());
    // The last call wins: 250 and then 500 builds an engine whose settings hold 500.
    cls.def(
        "slow_query_threshold_ms",
        [](py::object self, py::handle ms) {
          BuilderObject& b = self.cast<BuilderObject&>();
          const std::uint64_t value = argument("ms", [&] { return extract_u64(ms); });
          ExclusiveBorrow hold(b.borrow);
          b.settings.slow_query_ms = value;
          return self;
        },
        py::arg("ms"),
        signature_doc("slow_query_threshold_ms", "self, ms", "Set the slow-query threshold in milliseconds (default: 1000).")
            .c_str());
    cls.def(
        "classification_migration_window",
        [](py::object self, py::handle window) {
          BuilderObject& b = self.cast<BuilderObject&>();
          // None is refused here, before the window is converted, so it cannot serve as a way to
          // clear a window set earlier.
          if (window.is_none()) argument("window", [&] { throw_not_instance(window, "ClassificationMigrationWindow"); });
          std::set<std::string> models = migration_window_arg("window", window);
          ExclusiveBorrow hold(b.borrow);
          // Replaces the earlier set of models; windows from two calls are not joined.
          b.settings.migration_window = std::move(models);
          return self;
        },
        py::arg("window"),
        signature_doc("classification_migration_window", "self, window",
                      "Apply an explicit model-scoped disclosure window, removed in 4.49.0.")
            .c_str());
    cls.def(
        "build",
        [](BuilderObject& self) {
          // Held for the whole build, so a toggle cannot change a build in progress.
          SharedBorrow hold(self.borrow);
          // Passes a copy, so the builder can be changed and built again. Each build opens its own
          // connection, while engines built without a new enable_validation() in between share one
          // validation layer.
          auto engine = build_engine(self.settings);
          engine_class.get();
          return py::cast(std::move(engine));
        },
        signature_doc("build", "self, /",
                      "Build the engine, opening the database connection.\n"
                      "\n"
                      "Raises:\n"
                      "    RuntimeError: if the connection fails or the runtime cannot be created.")
            .c_str());
    // The URL goes through the mask first, since a connection URL can carry a password and a repr
    // easily ends up in logs. With validation on and a threshold of 250, the text ends in
    // validation=true, classification=false, slow_ms=250). The migration window is not shown.
    cls.def(
        "__repr__",
        [](BuilderObject& self) {
          SharedBorrow hold(self.borrow);
          return to_py_str("VuzuvozuEngineBuilder(url='" + redact::mask_url_credentials(self.settings.url) +
                           "', validation=" + flag(self.settings.validation != nullptr) +
                           ", classification=" + flag(self.settings.classification != nullptr) +
                           ", slow_ms=" + std::to_string(self.settings.slow_query_ms) + ")");
        },
        signature_doc("__repr__", "self, /").c_str());
    set_class_module(cls, "builtins");
    // Builders come from VuzuvozuEngine.builder(), which is where the URL is filled in.
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

}  // namespace rudivir::python::vuzuvozu

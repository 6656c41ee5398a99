// RuntimeConfig and ExecuteOpts: the option classes of the workflow runtime.
#include <cmath>
#include <limits>
#include <string>

#include "core/debug_text.h"
#include "core/float_format.h"
#include "registration.h"
#include "runtime.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

// Builds two Python classes with pybind11 and fills the C++ option structs they wrap. The register
// functions at the end pass a make function to a ClassType and add the resulting class to the
// module. On construction, Python arguments are first converted to C++ types and then checked, and
// a failure surfaces as a Python exception that names the argument. Text modes and seconds go
// through shared helpers, so constructors and setters apply the same rules. Property accessors
// take a borrow on the object's own flag before touching it: shared to read, exclusive to write.
constexpr const char* kRuntimeConfigDoc =
    "Configuration of a workflow Runtime.\n\n"
    "debug, max_concurrent_nodes (0 selects the processor count), enable_cycles,\n"
    "conditional_execution (\"skip\" or \"evaluate_all\"), node_timeout and workflow_timeout\n"
    "(seconds, or None for no limit) reach the engine.\n\n"
    "connection_validation, enable_monitoring, enable_resource_limits, enable_security and\n"
    "enable_audit are deprecated no-op arguments retained for one minor cycle (removed in\n"
    "5.0.0): their values are kept and read back, every use issues a DeprecationWarning, and\n"
    "none of them changes execution. Resource limits, classification redaction and metrics are\n"
    "unconditional; gating them behind flags that default to false would switch them off for\n"
    "every caller who never set them.";
// This text is only documentation for the class and its __init__; the real defaults are the
// py::arg values in make_runtime_config_type, so a changed default has to be edited in both
// places.
constexpr const char* kRuntimeConfigSig =
    "debug=False, max_concurrent_nodes=0, enable_cycles=False, conditional_execution='skip', "
    "connection_validation=None, enable_monitoring=None, enable_resource_limits=None, "
    "enable_security=None, enable_audit=None, node_timeout=None, workflow_timeout=None";
constexpr const char* kExecuteOptsDoc =
    "Per-run time limits for Runtime.execute_with_opts.\n\n"
    "soft_time_limit: seconds after which node bodies polling their cancellation see\n"
    "SoftTimeLimitExceeded and may wind down; time_limit: seconds after which the run is\n"
    "aborted. None means no limit; a soft limit of 0.0 behaves as None.";

// Each holder is filled by its register function at the end of the file and read by
// runtime_config_type() or execute_opts_type().
ClassType runtime_config_class{"RuntimeConfig"};
ClassType execute_opts_class{"ExecuteOpts"};

// The largest count the engine's node semaphore accepts (2^61 - 1).
constexpr std::uint64_t kMaxNodes = runtime::kMaxPermits;

// Builds the error text for a value outside a fixed set of names. The first flag puts the
// separator before every name except the first, so three names get two commas. Names and the
// rejected value both go through append_debug_str, which keeps them in the same notation.
std::string one_of_message(std::string_view field, std::initializer_list<std::string_view> names,
                           std::string_view got) {
  std::string out(field);
  out += " must be one of [";
  bool first = true;
  for (std::string_view name : names) {
    if (!first) out += ", ";
    first = false;
    core::append_debug_str(out, name);
  }
  out += "], got ";
  core::append_debug_str(out, got);
  return out;
}

// Shared by the constructor, getters and setters of the deprecated settings, so the wording is the
// same for each. The bytes \xE2\x80\x94 are a UTF-8 dash, and the space after them ends the last
// hex escape.
void warn_deprecated_config_field(std::string_view name) {
  std::string message = "RuntimeConfig.";
  message += name;
  message +=
      " has no effect and never had one: the underlying engine field was declared but never "
      "read, and was removed. The value is kept on this object and reads back unchanged, but it "
      "reaches no runtime setting. Accepted for one minor cycle, removed in 5.0.0 \xE2\x80\x94 "
      "delete the argument. See the RuntimeConfig documentation for what actually controls "
      "resource limits, redaction and metrics.";
  warn_deprecated(message);
}

// Converts a node count and checks its upper bound, but passes 0 through unchanged: giving 0 its
// meaning is left to the callers, which do it differently.
std::size_t max_nodes_argument(std::string_view name, py::handle value) {
  return argument(name, [&]() -> std::size_t {
    // _PyLong_Sign may only be given an int, so PyLong_Check has to come first. Catching negatives
    // here gives them this TypeError instead of whatever extract_u64 would report.
    if (PyLong_Check(value.ptr()) && _PyLong_Sign(value.ptr()) < 0) {
      throw_python(PyExc_TypeError, "can't convert negative int to unsigned");
    }
    std::uint64_t n = extract_u64(value);
    // The message spells out 2^61 - 1 as digits, so it must be edited together with kMaxNodes. The
    // bound itself is accepted; one more is a ValueError.
    if (n > kMaxNodes) {
      throw_python(PyExc_ValueError, "max_concurrent_nodes must be at most 2305843009213693951");
    }
    return static_cast<std::size_t>(n);
  });
}

// Each mode has two exact, case-sensitive spellings, so "Skip" is refused. The error lists only
// the lower-case ones, which are also what the conditional_execution property returns.
runtime::ConditionalExecution conditional_argument(py::handle value) {
  std::string_view text = argument("conditional_execution", [&] { return extract_str(value); });
  if (text == "skip" || text == "SkipBranches") return runtime::ConditionalExecution::SkipBranches;
  if (text == "evaluate_all" || text == "EvaluateAll") return runtime::ConditionalExecution::EvaluateAll;
  throw_python(PyExc_ValueError, one_of_message("conditional_execution", {"skip", "evaluate_all"}, text));
}

// Checks the type only. A negative number gets through here and is refused later by
// duration_or_raise, which lets the constructors convert all their arguments before judging any
// range.
std::optional<double> optional_seconds(std::string_view name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return argument(name, [&] { return extract_f64(value); });
}

// Second half of the work begun by optional_seconds: no value stays no limit, and a number that
// cannot be a Duration becomes a ValueError carrying the text from seconds_to_duration.
std::optional<core::Duration> duration_or_raise(std::string_view name, std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  auto d = seconds_to_duration(name, *seconds);
  if (!d) throw_python(PyExc_ValueError, d.error());
  return *d;
}

// Inverse of the two helpers above. The value comes back from the stored Duration, so it carries
// the nanosecond rounding: a timeout of 1e-10 seconds reads as 0.0.
py::object optional_secs_py(const std::optional<core::Duration>& d) {
  if (!d) return py::none();
  return py::float_(d->as_secs_f64());
}

// Used only by the ExecuteOpts repr, where an absent limit prints as None and a present one is
// wrapped in Some(...), so a limit of zero stays distinct from no limit.
std::string optional_secs_repr(const std::optional<core::Duration>& d) {
  if (!d) return "None";
  return "Some(" + core::debug_float(d->as_secs_f64()) + ")";
}

// Adds one deprecated bool property, with the member pointer choosing the field. The lambdas keep
// the name pointer itself, not a copy of the text, so it must outlive the class; the callers pass
// string literals.
void define_deprecated_flag(py::class_<RuntimeConfigObject>& cls, const char* name,
                            bool RuntimeConfigObject::*field) {
  cls.def_property(
      name,
      [name, field](RuntimeConfigObject& self) {
        SharedBorrow borrow(self.borrow);
        warn_deprecated_config_field(name);
        return self.*field;
      },
      [name, field](RuntimeConfigObject& self, py::handle v) {
        ExclusiveBorrow borrow(self.borrow);
        // Convert, warn, then store: a value of the wrong type raises without a deprecation
        // warning, and if the warning itself is raised as an exception, the field keeps its old
        // value.
        bool value = argument("v", [&] { return extract_bool(v); });
        warn_deprecated_config_field(name);
        self.*field = value;
      });
}

py::object make_runtime_config_type(py::module_ module) {
  DocOptions options;
  py::class_<RuntimeConfigObject> cls(
      module, "RuntimeConfig", signature_doc("RuntimeConfig", kRuntimeConfigSig, kRuntimeConfigDoc).c_str());
  cls.def(py::init([](py::handle debug, py::handle max_nodes, py::handle cycles, py::handle conditional,
                      py::handle connection_validation, py::handle monitoring, py::handle resource_limits,
                      py::handle security, py::handle audit, py::handle node_timeout,
                      py::handle workflow_timeout) {
            // The object is owned by the unique_ptr until it is returned, so an exception in any
            // step below frees it and Python never sees a half-filled config.
            auto self = std::make_unique<RuntimeConfigObject>();
            // Step 1: every argument to its type.
            bool debug_v = argument("debug", [&] { return extract_bool(debug); });
            // The upper bound on the node count is checked already in this step; the other value
            // checks wait until every argument has its type. So a bad connection_validation text
            // together with a node_timeout of the wrong type reports the timeout.
            std::size_t nodes = max_nodes_argument("max_concurrent_nodes", max_nodes);
            bool cycles_v = argument("enable_cycles", [&] { return extract_bool(cycles); });
            // Converted here so that a wrong type is reported in argument order. Step 2 converts
            // the handle again to pick the mode.
            std::string_view conditional_text =
                argument("conditional_execution", [&] { return extract_str(conditional); });
            std::optional<std::string_view> validation;
            // None means the argument was not given: the field keeps "strict" and no warning is
            // issued. Passing "strict" explicitly does warn.
            if (!connection_validation.is_none()) {
              validation = argument("connection_validation", [&] { return extract_str(connection_validation); });
            }
            // The order must match the fields array in step 4, because one index selects the name,
            // the parsed value and the member.
            const std::pair<const char*, py::handle> flags[] = {
                {"enable_monitoring", monitoring},
                {"enable_resource_limits", resource_limits},
                {"enable_security", security},
                {"enable_audit", audit}};
            // An empty optional stands for None and is kept apart from false: enable_audit=False
            // is a use of the argument and warns, while leaving it out does not.
            std::optional<bool> flag_values[4];
            for (int i = 0; i < 4; ++i) {
              if (!flags[i].second.is_none()) {
                flag_values[i] = argument(flags[i].first, [&] { return extract_bool(flags[i].second); });
              }
            }
            auto node_secs = optional_seconds("node_timeout", node_timeout);
            auto workflow_secs = optional_seconds("workflow_timeout", workflow_timeout);
            // Step 2.
            runtime::ConditionalExecution mode = conditional_argument(conditional);
            (void)conditional_text;
            // Step 3.
            if (validation) {
              // The spelling is checked before the warning, so an unknown name raises ValueError
              // alone. The canonical form is what gets stored: "Warn" is kept as "warn".
              auto canonical = canonical_connection_validation(*validation);
              if (!canonical) throw_python(PyExc_ValueError, canonical.error());
              self->connection_validation = std::string(*canonical);
              warn_deprecated_config_field("connection_validation");
            }
            // Step 4.
            bool RuntimeConfigObject::*fields[] = {&RuntimeConfigObject::enable_monitoring,
                                                   &RuntimeConfigObject::enable_resource_limits,
                                                   &RuntimeConfigObject::enable_security,
                                                   &RuntimeConfigObject::enable_audit};
            for (int i = 0; i < 4; ++i) {
              if (flag_values[i]) {
                warn_deprecated_config_field(flags[i].first);
                // unique_ptr has no ->* operator, hence the raw pointer from get().
                self.get()->*fields[i] = *flag_values[i];
              }
            }
            // Step 5.
            self->config.debug = debug_v;
            // For 0 the field keeps the value that RuntimeConfig was initialised with, since
            // nothing has written to it yet.
            if (nodes != 0) self->config.max_concurrent_nodes = nodes;
            self->config.enable_cycles = cycles_v;
            self->config.conditional_execution = mode;
            // Durations are checked last, after the deprecation warnings. With enable_audit=True
            // and node_timeout=-1.0 the caller gets the warning first and then the ValueError.
            self->config.node_timeout = duration_or_raise("node_timeout", node_secs);
            self->config.workflow_timeout = duration_or_raise("workflow_timeout", workflow_secs);
            return self;
          }),
          py::arg("debug") = false, py::arg("max_concurrent_nodes") = 0, py::arg("enable_cycles") = false,
          py::arg("conditional_execution") = "skip", py::arg("connection_validation") = py::none(),
          py::arg("enable_monitoring") = py::none(), py::arg("enable_resource_limits") = py::none(),
          py::arg("enable_security") = py::none(), py::arg("enable_audit") = py::none(),
          py::arg("node_timeout") = py::none(), py::arg("workflow_timeout") = py::none(),
          signature_doc("__init__", std::string("self, ") + kRuntimeConfigSig).c_str());

  cls.def_property(
      "debug",
      [](RuntimeConfigObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.config.debug;
      },
      [](RuntimeConfigObject& self, py::handle v) {
        ExclusiveBorrow borrow(self.borrow);
        // The conversion finishes before the assignment, so a value of the wrong type leaves the
        // old setting in place.
        self.config.debug = argument("v", [&] { return extract_bool(v); });
      });
  cls.def_property(
      "max_concurrent_nodes",
      [](RuntimeConfigObject& self) {
        SharedBorrow borrow(self.borrow);
        return static_cast<std::uint64_t>(self.config.max_concurrent_nodes);
      },
      [](RuntimeConfigObject& self, py::handle v) {
        ExclusiveBorrow borrow(self.borrow);
        std::size_t n = max_nodes_argument("v", v);
        // Unlike the constructor, the setter may be replacing an earlier count, so 0 has to fetch
        // the default explicitly. The property then reads back that default, not 0.
        self.config.max_concurrent_nodes = n == 0 ? runtime::default_max_concurrent_nodes() : n;
      });
  cls.def_property(
      "enable_cycles",
      [](RuntimeConfigObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.config.enable_cycles;
      },
      [](RuntimeConfigObject& self, py::handle v) {
        ExclusiveBorrow borrow(self.borrow);
        self.config.enable_cycles = argument("v", [&] { return extract_bool(v); });
      });
  // This property and the two timeouts below have no setter; they are fixed when the object is
  // constructed.
  cls.def_property_readonly("conditional_execution", [](RuntimeConfigObject& self) {
    SharedBorrow borrow(self.borrow);
    return self.config.conditional_execution == runtime::ConditionalExecution::EvaluateAll ? "evaluate_all"
                                                                                            : "skip";
  });
  cls.def_property_readonly("node_timeout", [](RuntimeConfigObject& self) {
    SharedBorrow borrow(self.borrow);
    return optional_secs_py(self.config.node_timeout);
  });
  cls.def_property_readonly("workflow_timeout", [](RuntimeConfigObject& self) {
    SharedBorrow borrow(self.borrow);
    return optional_secs_py(self.config.workflow_timeout);
  });
  cls.def_property(
      "connection_validation",
      [](RuntimeConfigObject& self) {
        SharedBorrow borrow(self.borrow);
        warn_deprecated_config_field("connection_validation");
        return to_py_str(self.connection_validation);
      },
      [](RuntimeConfigObject& self, py::handle v) {
        ExclusiveBorrow borrow(self.borrow);
        std::string_view text = argument("v", [&] { return extract_str(v); });
        // Same order as in the constructor: a bad spelling raises before any warning, and the
        // field changes only after the warning has been issued.
        auto canonical = canonical_connection_validation(text);
        if (!canonical) throw_python(PyExc_ValueError, canonical.error());
        warn_deprecated_config_field("connection_validation");
        self.connection_validation = std::string(*canonical);
      });
  define_deprecated_flag(cls, "enable_monitoring", &RuntimeConfigObject::enable_monitoring);
  define_deprecated_flag(cls, "enable_resource_limits", &RuntimeConfigObject::enable_resource_limits);
  define_deprecated_flag(cls, "enable_security", &RuntimeConfigObject::enable_security);
  define_deprecated_flag(cls, "enable_audit", &RuntimeConfigObject::enable_audit);
  // Reads the engine config directly and shows none of the deprecated settings, so printing a
  // config issues no DeprecationWarning.
  cls.def(
      "__repr__",
      [](RuntimeConfigObject& self) {
        SharedBorrow borrow(self.borrow);
        return ReprBuilder("RuntimeConfig")
            .boolean("debug", self.config.debug)
            .unsigned_integer("max_concurrent_nodes", self.config.max_concurrent_nodes)
            .boolean("enable_cycles", self.config.enable_cycles)
            .finish();
      },
      signature_doc("__repr__", "self").c_str());
  set_class_module(cls, "builtins");
  return py::object(cls);
}

py::object make_execute_opts_type(py::module_ module) {
  DocOptions options;
  py::class_<ExecuteOptsObject> cls(
      module, "ExecuteOpts",
      signature_doc("ExecuteOpts", "soft_time_limit=None, time_limit=None", kExecuteOptsDoc).c_str());
  cls.def(py::init([](py::handle soft, py::handle hard) {
            // Both arguments are converted before either range is checked, so a wrongly typed
            // time_limit is reported ahead of a negative soft_time_limit. Type errors use the bare
            // argument name, range errors the name prefixed with "ExecuteOpts.".
            auto soft_secs = optional_seconds("soft_time_limit", soft);
            auto hard_secs = optional_seconds("time_limit", hard);
            auto self = std::make_unique<ExecuteOptsObject>();
            self->opts.soft_time_limit = duration_or_raise("ExecuteOpts.soft_time_limit", soft_secs);
            self->opts.time_limit = duration_or_raise("ExecuteOpts.time_limit", hard_secs);
            return self;
          }),
          py::arg("soft_time_limit") = py::none(), py::arg("time_limit") = py::none(),
          signature_doc("__init__", "self, soft_time_limit=None, time_limit=None").c_str());
  // A soft limit of 0.0 is stored as a present value and reads back as 0.0, not None.
  cls.def_property_readonly("soft_time_limit", [](ExecuteOptsObject& self) {
    SharedBorrow borrow(self.borrow);
    return optional_secs_py(self.opts.soft_time_limit);
  });
  cls.def_property_readonly("time_limit", [](ExecuteOptsObject& self) {
    SharedBorrow borrow(self.borrow);
    return optional_secs_py(self.opts.time_limit);
  });
  cls.def(
      "__repr__",
      [](ExecuteOptsObject& self) {
        SharedBorrow borrow(self.borrow);
        return ReprBuilder("ExecuteOpts")
            .raw("soft_time_limit", optional_secs_repr(self.opts.soft_time_limit))
            .raw("time_limit", optional_secs_repr(self.opts.time_limit))
            .finish();
      },
      signature_doc("__repr__", "self").c_str());
  set_class_module(cls, "rudivir");
  return py::object(cls);
}

}  // namespace

std::expected<core::Duration, std::string> seconds_to_duration(std::string_view name, double seconds) {
  // The core conversion decides what is representable; this function only adds the message. It
  // returns the error instead of throwing, so the caller chooses the exception type.
  if (auto d = core::duration_from_secs_f64(seconds)) return *d;
  std::string message(name);
  message += " must be a finite, non-negative duration value representable as a Duration (got ";
  message += core::display_float(seconds);
  message += ")";
  return std::unexpected(std::move(message));
}

// Matching is exact, so "STRICT" is refused. The returned views point at string literals and stay
// valid after the argument text is gone.
std::expected<std::string_view, std::string> canonical_connection_validation(std::string_view text) {
  if (text == "strict" || text == "Strict") return "strict";
  if (text == "warn" || text == "Warn") return "warn";
  if (text == "off" || text == "Off") return "off";
  return std::unexpected(one_of_message("connection_validation", {"strict", "warn", "off"}, text));
}

py::handle runtime_config_type() { return runtime_config_class.get(); }
py::handle execute_opts_type() { return execute_opts_class.get(); }

// The make function is passed as a callback, so the ClassType, not this function, runs it and
// keeps the class for runtime_config_type().
void register_runtime_config_class(py::module_& module) {
  add_to_module(module, "RuntimeConfig",
                runtime_config_class.get_or_create([&] { return make_runtime_config_type(module); }));
}

void register_execute_opts_class(py::module_& module) {
  add_to_module(module, "ExecuteOpts",
                execute_opts_class.get_or_create([&] { return make_execute_opts_type(module); }));
}

}  // namespace rudivir::python

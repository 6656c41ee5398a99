/*
 * Binds the Python classes that describe middleware and monitoring settings, each one a wrapper
 * around a plain C++ record. Constructor arguments arrive as raw Python handles and are converted
 * one by one into the record, which read-only properties and repr then read back. Each class has a
 * file-level ClassType cell, shared by make, which wraps a record in a new Python object, and
 * instance_of, which checks and unwraps one. Records pass between objects by copy. Only the error
 * handler and the middleware stack can change after construction, so those two carry a borrow
 * flag. The functions after the unnamed namespace create the classes and convert between Python
 * objects and records for other C++ code.
 */
#include "middleware_config.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toolkit/binding.h"
#include "toolkit/sequence.h"
#include "py_values.h"
#include "validation.h"

namespace rudivir::python {
namespace {

namespace pl = orlan::pipeline;

// Gives lower-case words, so a repr reads enabled=false where Python itself would print False.
const char* flag(bool b) { return b ? "true" : "false"; }

// The record inside an instance of the class `cell` names; TypeError naming the class
// otherwise. Subclasses cannot exist (every class here is final).
template <typename T>
const T& instance_of(py::handle object, ClassType& cell) {
  // The check has to come before the cast: a failed pybind11 cast raises its own generic error,
  // without the class name passed here.
  check_instance(object, cell.get(), cell.name());
  // The reference points into the Python object, so the caller must keep that object alive while
  // using it. The callers here copy the record out before they return.
  return object.cast<const T&>();
}

// Wraps a C++ value in a new Python object that owns it. py::cast finds the Python class by the
// C++ type T, so T must already be registered with pybind11. The cell is consulted first and its
// result is not used.
template <typename T>
py::object make(ClassType& cell, T value) {
  (void)cell.get();
  return py::cast(std::move(value));
}

// ---- Preset -----------------------------------------------------------------------------

struct PresetObject {
  pl::OrlanPreset kind = pl::OrlanPreset::None;
};
// One such cell exists per class, at file level, so that the factories, the instance checks and
// the class-creating functions at the end of the file all refer to the same class object and
// Python-visible name.
ClassType preset_class{"Preset"};

// Turns a Python string into a preset kind for the Preset constructor. An unknown name becomes a
// ValueError that quotes the input and lists the accepted names; that list is written out by hand,
// so it has to follow any preset added or renamed.
pl::OrlanPreset parse_preset_name(py::handle name) {
  std::string text = argument("name", [&] { return extract_string(name); });
  auto kind = pl::parse_preset(text);
  if (!kind) {
    throw_python(PyExc_ValueError, "unknown preset: " + quoted(text) +
                                       ", must be one of: none, lightweight, standard, saas, enterprise");
  }
  // Reached only with a value present, since throw_python leaves by exception.
  return *kind;
}

void define_preset(py::class_<PresetObject>& cls) {
  cls.def(py::init([](py::handle name) { return PresetObject{parse_preset_name(name)}; }), py::arg("name"));
  // Pairs each static factory name with its kind. The first factory is called none_preset, while
  // the string form listed in the refusal text of parse_preset_name is plain none.
  constexpr std::array<std::pair<const char*, pl::OrlanPreset>, 5> factories{{
      {"none_preset", pl::OrlanPreset::None},
      {"lightweight", pl::OrlanPreset::Lightweight},
      {"standard", pl::OrlanPreset::Standard},
      {"saas", pl::OrlanPreset::Saas},
      {"enterprise", pl::OrlanPreset::Enterprise},
  }};
  for (const auto& [name, kind] : factories) {
    // kind is captured by copy because the lambda outlives this function and its table. The doc
    // string is a temporary that lives until the end of this statement, which is enough because
    // pybind11 copies the text while registering the function.
    cls.def_static(
        name, [kind] { return make(preset_class, PresetObject{kind}); }, signature_doc(name, "").c_str());
  }
  cls.def("__repr__",
          [](const PresetObject& self) { return "Preset." + std::string(pl::preset_name(self.kind)); });
}

// ---- RateLimitConfig --------------------------------------------------------------------

struct RateLimitObject {
  pl::RateLimitConfig config;
};
ClassType rate_limit_class{"RateLimitConfig"};

void define_rate_limit(py::class_<RateLimitObject>& cls) {
  // Parameters are plain handles, which accept any Python object, so a wrong type reaches the
  // extractor and is reported for the named argument. With typed parameters pybind11 would reject
  // the call first with its general incompatible-arguments message. The other constructors in this
  // file that take arguments follow the same pattern.
  cls.def(py::init([](py::handle max_requests, py::handle window_secs) {
            RateLimitObject out;
            // Arguments are converted in signature order, so when both are wrong the error is
            // about max_requests. The defaults 1000 and 60 are stored as Python ints and pass
            // through the same conversion as values given by the caller.
            out.config.max_requests = argument("max_requests", [&] { return extract_u64(max_requests); });
            out.config.window_secs = argument("window_secs", [&] { return extract_u64(window_secs); });
            return out;
          }),
          py::arg("max_requests") = 1000, py::arg("window_secs") = 60);
  cls.def_static("standard", [] { return make(rate_limit_class, RateLimitObject{pl::RateLimitConfig::standard()}); });
  cls.def_static("strict", [] { return make(rate_limit_class, RateLimitObject{pl::RateLimitConfig::strict()}); });
  cls.def_property_readonly("max_requests", [](const RateLimitObject& s) { return s.config.max_requests; });
  cls.def_property_readonly("window_secs", [](const RateLimitObject& s) { return s.config.window_secs; });
  cls.def("__repr__", [](const RateLimitObject& s) {
    return "RateLimitConfig(max_requests=" + std::to_string(s.config.max_requests) +
           ", window_secs=" + std::to_string(s.config.window_secs) + ")";
  });
}

// ---- CsrfConfig -------------------------------------------------------------------------

struct CsrfObject {
  pl::CsrfConfig config;
};
ClassType csrf_class{"CsrfConfig"};

// Converts and validates an origin list for both ways of building a CsrfConfig. The argument name
// is a parameter because the constructor calls it allowed_origins and with_origins calls it
// origins. Conversion runs inside argument, validation after it, so only conversion errors pass
// through that wrapper.
std::vector<std::string> checked_origins(std::string_view name, py::handle origins) {
  auto list = argument(name, [&] { return extract_str_sequence(origins); });
  validate_allowed_origins(list);
  return list;
}

void define_csrf(py::class_<CsrfObject>& cls) {
  cls.def(py::init([](py::handle enabled, py::handle origins) {
            CsrfObject out;
            out.config.enabled = argument("enabled", [&] { return extract_bool(enabled); });
            // None leaves the record's default origins untouched. A given list is validated even
            // when enabled is False, so a bad origin is refused at construction and not when the
            // check is later turned on.
            if (!origins.is_none()) out.config.allowed_origins = checked_origins("allowed_origins", origins);
            return out;
          }),
          py::arg("enabled") = false, py::arg("allowed_origins") = py::none());
  cls.def_static(
      "with_origins",
      [](py::handle origins) {
        // The record is filled locally and wrapped only at the end, so a refused origin list
        // produces no object at all. Unlike the constructor, this factory does not accept None as
        // a way to keep the defaults; the value goes straight to the sequence conversion.
        CsrfObject out;
        out.config.allowed_origins = checked_origins("origins", origins);
        out.config.enabled = true;
        return make(csrf_class, std::move(out));
      },
      py::arg("origins"),
      signature_doc("with_origins", "origins", "An enabled CSRF check admitting these origins.").c_str());
  cls.def_property_readonly("enabled", [](const CsrfObject& s) { return s.config.enabled; });
  cls.def_property_readonly("allowed_origins", [](const CsrfObject& s) { return py_str_list(s.config.allowed_origins); });
  cls.def("__repr__", [](const CsrfObject& s) {
    return std::string("CsrfConfig(enabled=") + flag(s.config.enabled) +
           ", allowed_origins=" + quoted_list(s.config.allowed_origins) + ")";
  });
}

// ---- AuditMiddlewareConfig --------------------------------------------------------------

struct AuditObject {
  pl::AuditMiddlewareConfig config;
};
ClassType audit_class{"AuditMiddlewareConfig"};

void define_audit(py::class_<AuditObject>& cls) {
  cls.def(py::init([](py::handle enabled, py::handle reads, py::handle writes) {
            AuditObject out;
            out.config.enabled = argument("enabled", [&] { return extract_bool(enabled); });
            out.config.log_reads = argument("log_reads", [&] { return extract_bool(reads); });
            out.config.log_writes = argument("log_writes", [&] { return extract_bool(writes); });
            return out;
          }),
          py::arg("enabled") = false, py::arg("log_reads") = false, py::arg("log_writes") = false);
  // The three values are assigned by position, in the field order of the AuditMiddlewareConfig
  // record. Since they are all booleans, reordering the fields there would still compile and
  // silently change what writes_only means.
  cls.def_static("writes_only", [] { return make(audit_class, AuditObject{{true, false, true}}); });
  cls.def_static("all", [] { return make(audit_class, AuditObject{{true, true, true}}); });
  cls.def_property_readonly("enabled", [](const AuditObject& s) { return s.config.enabled; });
  cls.def_property_readonly("log_reads", [](const AuditObject& s) { return s.config.log_reads; });
  cls.def_property_readonly("log_writes", [](const AuditObject& s) { return s.config.log_writes; });
  cls.def("__repr__", [](const AuditObject& s) {
    return std::string("AuditMiddlewareConfig(enabled=") + flag(s.config.enabled) +
           ", log_reads=" + flag(s.config.log_reads) + ", log_writes=" + flag(s.config.log_writes) + ")";
  });
}

// ---- ErrorHandlerConfig -----------------------------------------------------------------

struct ErrorHandlerObject {
  pl::ErrorHandlerConfig config;
  // Guards config, which register_exception can change after construction. Methods that read or
  // change config take a borrow on this flag first: shared for reading, exclusive for changing.
  BorrowFlag borrow;

  ErrorHandlerObject() = default;
  explicit ErrorHandlerObject(pl::ErrorHandlerConfig c) : config(std::move(c)) {}
  // Copies the settings but not the borrow state, so a copy taken while the source is borrowed
  // starts with a fresh flag. Declaring this constructor also suppresses the implicit move
  // constructor, so moving such an object copies its config as well.
  ErrorHandlerObject(const ErrorHandlerObject& other) : config(other.config) {}
};
ClassType error_handler_class{"ErrorHandlerConfig"};

// Gets the name under which an exception class is registered. A string is returned as it stands,
// even when empty, and register_exception refuses the empty case. For a class, __qualname__ is
// tried first, so a class Inner nested in Outer gives Outer.Inner. The module is not part of the
// name, so classes with the same qualified name in different modules yield the same text.
std::string exception_class_name(py::handle exception_class) {
  constexpr const char* kPrefix = "register_exception: ";
  if (PyUnicode_Check(exception_class.ptr())) return extract_string(exception_class);
  if (!PyType_Check(exception_class.ptr())) {
    throw_python(PyExc_ValueError, std::string(kPrefix) +
                                       "exception_class must be a string class name or a Python exception type");
  }
  for (const char* attr : {"__qualname__", "__name__"}) {
    PyObject* value = PyObject_GetAttrString(exception_class.ptr(), attr);
    if (value == nullptr) {
      // The failed lookup leaves a Python error set. It must be cleared before the next attempt,
      // because calling further into the Python API with an error pending can misreport that error
      // later.
      PyErr_Clear();
      continue;
    }
    // PyObject_GetAttrString returns a new reference. Taking it over here releases it on every way
    // out of this iteration, including when the value is not a string and the loop moves on to the
    // next attribute.
    py::object held = py::reinterpret_steal<py::object>(value);
    if (PyUnicode_Check(value)) return extract_string(held);
  }
  throw_python(PyExc_ValueError, std::string(kPrefix) + "could not read the class name from the supplied type");
}

// Adds one override that maps an exception class name to a status and an error code. Conversions
// come first, then the checks on name, status and code, and the list is touched only in the last
// statement, so a refused call leaves the configuration unchanged.
void register_exception(ErrorHandlerObject& self, py::handle exception_class, py::handle status, py::handle code) {
  // Taken before the arguments are read, because looking up the class name can run Python code
  // through a metaclass. A nested use of the same object from there meets this borrow instead of a
  // half-done change.
  ExclusiveBorrow borrow(self.borrow);
  auto status_value = argument("status", [&] { return extract_int<std::uint16_t>(status); });
  std::string code_text = argument("code", [&] { return extract_string(code); });
  std::string name = exception_class_name(exception_class);
  if (name.empty()) throw_python(PyExc_ValueError, "register_exception: exception_class name must be non-empty");
  // Both ends are allowed: 100 and 999 pass, 99 and 1000 are refused. Codes above 599 are
  // therefore accepted although HTTP defines no class for them.
  if (status_value < 100 || status_value > 999) {
    throw_python(PyExc_ValueError, "register_exception: status " + std::to_string(status_value) +
                                       " is not a valid HTTP status code (must be in 100..=999)");
  }
  if (code_text.empty()) throw_python(PyExc_ValueError, "register_exception: code must be non-empty");
  // Compares single bytes, so every byte of a non-ASCII UTF-8 character falls outside the ranges
  // and is refused. NOT_FOUND and E42 pass, while Not_Found stops at its first lower-case letter.
  for (char c : code_text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      throw_python(PyExc_ValueError, "register_exception: code " + quoted(code_text) +
                                         " must be ASCII upper-snake (only A-Z, 0-9, and underscore are allowed)");
    }
  }
  // Appends without looking for an earlier entry of the same name, so registering a class twice
  // keeps both entries in call order. The strings are moved in because nothing below needs them.
  self.config.status_overrides.push_back({std::move(name), status_value, std::move(code_text)});
}

// Builds the error body as a dict from the given texts. Of the configuration only
// include_request_id matters here; the registered overrides and the stack trace setting are not
// consulted. With that flag on, error boom, code INTERNAL and request_id r1 give code INTERNAL,
// error boom, request_id r1, in that order.
py::dict format_error(ErrorHandlerObject& self, py::handle error, py::handle code, py::handle request_id) {
  SharedBorrow borrow(self.borrow);
  std::string error_text = argument("error", [&] { return extract_string(error); });
  std::string code_text = argument("code", [&] { return extract_string(code); });
  std::optional<std::string> id;
  // Converted whether or not the configuration will include it, so a request_id of the wrong type
  // is refused the same way under every setting.
  if (!request_id.is_none()) id = argument("request_id", [&] { return extract_string(request_id); });
  // The body the error-handling layer writes, keys in ascending order.
  py::dict out;
  // Python dicts keep insertion order, so the ascending key order depends on the order of these
  // assignments.
  out["code"] = to_py_str(code_text);
  out["error"] = to_py_str(error_text);
  // The key appears only when an id was passed and the configuration asks for it. It is left out
  // otherwise, never set to None. An empty string still counts as an id that was passed.
  if (id && self.config.include_request_id) out["request_id"] = to_py_str(*id);
  return out;
}

void define_error_handler(py::class_<ErrorHandlerObject>& cls) {
  cls.def(py::init([](py::handle request_id, py::handle stack_trace) {
            pl::ErrorHandlerConfig c;
            c.include_request_id = argument("include_request_id", [&] { return extract_bool(request_id); });
            c.include_stack_trace = argument("include_stack_trace", [&] { return extract_bool(stack_trace); });
            return ErrorHandlerObject(std::move(c));
          }),
          py::arg("include_request_id") = true, py::arg("include_stack_trace") = false);
  cls.def_static("production",
                 [] { return make(error_handler_class, ErrorHandlerObject(pl::ErrorHandlerConfig::production())); });
  cls.def_static("development",
                 [] { return make(error_handler_class, ErrorHandlerObject(pl::ErrorHandlerConfig::development())); });
  // Takes the object by non-const reference, unlike the getters of the classes that cannot change,
  // because even a shared borrow has to write to the flag.
  cls.def_property_readonly("include_request_id", [](ErrorHandlerObject& s) {
    SharedBorrow b(s.borrow);
    return s.config.include_request_id;
  });
  cls.def_property_readonly("include_stack_trace", [](ErrorHandlerObject& s) {
    SharedBorrow b(s.borrow);
    return s.config.include_stack_trace;
  });
  // A free function whose first parameter serves as self. It returns None, so calls cannot be
  // chained the way the MiddlewareConfig builder methods can.
  cls.def("register_exception", &register_exception, py::arg("exception_class"), py::arg("status"),
          py::arg("code"),
          signature_doc("register_exception", "self, exception_class, status, code",
                        "Reclassifies a handler exception class to this HTTP status and error code.")
              .c_str());
  cls.def("format_error", &format_error, py::arg("error"), py::arg("code"), py::arg("request_id") = py::none(),
          signature_doc("format_error", "self, error, code, request_id=None",
                        "The error body the platform writes for this configuration.")
              .c_str());
  cls.def("__repr__", [](ErrorHandlerObject& s) {
    SharedBorrow b(s.borrow);
    return std::string("ErrorHandlerConfig(include_request_id=") + flag(s.config.include_request_id) +
           ", include_stack_trace=" + flag(s.config.include_stack_trace) + ")";
  });
}

// ---- EntAuthConfig ----------------------------------------------------------------------

struct EntAuthObject {
  pl::EntAuthConfig config;
};
ClassType ent_auth_class{"EntAuthConfig"};

void define_ent_auth(py::class_<EntAuthObject>& cls) {
  cls.def(py::init([](py::handle env, py::handle algorithms, py::handle required) {
            EntAuthObject out;
            // Holds the name of an environment variable, not the key itself. Nothing in this class
            // reads the environment, so a variable that is not set goes unnoticed at construction.
            out.config.jwt_secret_env = argument("jwt_secret_env", [&] { return extract_string(env); });
            // None means the algorithms the record starts with. A given sequence replaces them
            // entirely and is not merged with them.
            if (!algorithms.is_none()) {
              out.config.algorithms = argument("algorithms", [&] { return extract_str_sequence(algorithms); });
            }
            out.config.required = argument("required", [&] { return extract_bool(required); });
            return out;
          }),
          py::arg("jwt_secret_env") = "JWT_SECRET", py::arg("algorithms") = py::none(), py::arg("required") = true);
  cls.def_property_readonly("jwt_secret_env", [](const EntAuthObject& s) { return s.config.jwt_secret_env; });
  cls.def_property_readonly("algorithms", [](const EntAuthObject& s) { return py_str_list(s.config.algorithms); });
  cls.def_property_readonly("required", [](const EntAuthObject& s) { return s.config.required; });
  cls.def("__repr__", [](const EntAuthObject& s) {
    return "EntAuthConfig(jwt_secret_env=" + quoted(s.config.jwt_secret_env) +
           ", algorithms=" + quoted_list(s.config.algorithms) + ", required=" + flag(s.config.required) + ")";
  });
}

// ---- MetricsConfig ----------------------------------------------------------------------

struct MetricsObject {
  pl::MetricsConfig config;
};
ClassType metrics_class{"MetricsConfig"};

void define_metrics(py::class_<MetricsObject>& cls) {
  cls.def(py::init([](py::handle enabled, py::handle endpoint, py::handle unauthenticated) {
            MetricsObject out;
            out.config.enabled = argument("enabled", [&] { return extract_bool(enabled); });
            out.config.endpoint = argument("endpoint", [&] { return extract_string(endpoint); });
            out.config.allow_unauthenticated =
                argument("allow_unauthenticated", [&] { return extract_bool(unauthenticated); });
            return out;
          }),
          py::arg("enabled") = false, py::arg("endpoint") = "/metrics", py::arg("allow_unauthenticated") = false);
  cls.def_property_readonly("enabled", [](const MetricsObject& s) { return s.config.enabled; });
  cls.def_property_readonly("endpoint", [](const MetricsObject& s) { return s.config.endpoint; });
  cls.def_property_readonly("allow_unauthenticated",
                            [](const MetricsObject& s) { return s.config.allow_unauthenticated; });
  // Shortcut for a metrics endpoint that is switched on but still requires authentication. Serving
  // it openly takes the constructor with allow_unauthenticated=True.
  cls.def_static(
      "enabled_at",
      [](py::handle endpoint) {
        MetricsObject out;
        out.config.enabled = true;
        out.config.endpoint = argument("endpoint", [&] { return extract_string(endpoint); });
        out.config.allow_unauthenticated = false;
        return make(metrics_class, std::move(out));
      },
      py::arg("endpoint"), signature_doc("enabled_at", "endpoint", "Metrics served at this path.").c_str());
  cls.def("__repr__", [](const MetricsObject& s) {
    return std::string("MetricsConfig(enabled=") + flag(s.config.enabled) + ", endpoint=" + s.config.endpoint + ")";
  });
}

// ---- EnterpriseSecurityHeadersConfig ----------------------------------------------------

struct SecurityHeadersObject {
  orlan::EnterpriseSecurityHeadersConfig config;
};
ClassType security_headers_class{"EnterpriseSecurityHeadersConfig"};

// The default of an argument whose omission differs from None; only omission selects the
// default, so the object is private to this file.
py::handle omitted() {
  // Created on the first call and then reused, so each later call returns the same object and the
  // identity test in optional_header works. The reference is never released, which keeps the
  // handle valid for the life of the process.
  static PyObject* sentinel = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  return sentinel;
}

// Resolves a header argument with three states. Omitted gives the fallback, None gives no value,
// which switches the header off, and anything else must convert to a string. For csp, leaving it
// out yields default-src 'self', csp=None yields no value, and a string is stored as given.
std::optional<std::string> optional_header(std::string_view name, py::handle value,
                                           std::optional<std::string> fallback) {
  // Tested by identity and before the string conversion, since the sentinel is a bare object and
  // not a string.
  if (value.is(omitted())) return fallback;
  if (value.is_none()) return std::nullopt;
  return argument(name, [&] { return extract_string(value); });
}

void define_security_headers(py::class_<SecurityHeadersObject>& cls) {
  cls.def(py::init([](py::handle csp, py::handle hsts, py::handle max_age, py::handle subdomains, py::handle preload,
                      py::handle nosniff, py::handle frame, py::handle referrer, py::handle permissions) {
            SecurityHeadersObject out;
            auto& c = out.config;
            // The real default stands here and not in the argument list, where only the sentinel
            // appears. To change the default of csp or x_frame_options, change the fallback on
            // these lines.
            c.csp = optional_header("csp", csp, "default-src 'self'");
            c.hsts = argument("hsts", [&] { return extract_bool(hsts); });
            // Counted in seconds, as in the HSTS header itself: the default 31536000 is 365 days
            // of 86400 seconds. The value is stored even when hsts is False, so it stays readable
            // from the object.
            c.hsts_max_age = argument("hsts_max_age", [&] { return extract_u64(max_age); });
            c.hsts_include_subdomains = argument("hsts_include_subdomains", [&] { return extract_bool(subdomains); });
            c.hsts_preload = argument("hsts_preload", [&] { return extract_bool(preload); });
            c.x_content_type_options = argument("x_content_type_options", [&] { return extract_bool(nosniff); });
            c.x_frame_options = optional_header("x_frame_options", frame, "DENY");
            // The fallback is empty and the declared default is None, so for this header and
            // permissions_policy leaving the argument out and passing None come to the same thing.
            // They need no sentinel.
            c.referrer_policy = optional_header("referrer_policy", referrer, std::nullopt);
            c.permissions_policy = optional_header("permissions_policy", permissions, std::nullopt);
            return out;
          }),
          py::arg("csp") = omitted(), py::arg("hsts") = true, py::arg("hsts_max_age") = 31536000,
          py::arg("hsts_include_subdomains") = true, py::arg("hsts_preload") = false,
          py::arg("x_content_type_options") = true, py::arg("x_frame_options") = omitted(),
          py::arg("referrer_policy") = py::none(), py::arg("permissions_policy") = py::none());
  cls.def_static("strict", [] {
    return make(security_headers_class, SecurityHeadersObject{pl::strict_security_headers()});
  });
  cls.def_static("permissive", [] {
    return make(security_headers_class, SecurityHeadersObject{pl::permissive_security_headers()});
  });
  cls.def_property_readonly("csp", [](const SecurityHeadersObject& s) { return py_optional_str(s.config.csp); });
  cls.def_property_readonly("x_frame_options", [](const SecurityHeadersObject& s) { return py_optional_str(s.config.x_frame_options); });
  cls.def_property_readonly("referrer_policy", [](const SecurityHeadersObject& s) { return py_optional_str(s.config.referrer_policy); });
  cls.def_property_readonly("permissions_policy",
                            [](const SecurityHeadersObject& s) { return py_optional_str(s.config.permissions_policy); });
  cls.def_property_readonly("hsts_max_age", [](const SecurityHeadersObject& s) { return s.config.hsts_max_age; });
  cls.def_property_readonly("hsts", [](const SecurityHeadersObject& s) { return s.config.hsts; });
  cls.def_property_readonly("hsts_include_subdomains",
                            [](const SecurityHeadersObject& s) { return s.config.hsts_include_subdomains; });
  cls.def_property_readonly("hsts_preload", [](const SecurityHeadersObject& s) { return s.config.hsts_preload; });
  cls.def_property_readonly("x_content_type_options",
                            [](const SecurityHeadersObject& s) { return s.config.x_content_type_options; });
  cls.def(
      "to_header_pairs",
      [](const SecurityHeadersObject& s) {
        // Builds a fresh list of two-element tuples on each call, keeping the order of the
        // record's own list, so a caller may change the result without affecting the settings.
        py::list out;
        for (const auto& [name, value] : s.config.to_header_pairs()) {
          out.append(py::make_tuple(to_py_str(name), to_py_str(value)));
        }
        return out;
      },
      signature_doc("to_header_pairs", "self, /", "The (name, value) pairs these settings send, in order.").c_str());
  cls.def("__repr__", [](const SecurityHeadersObject& s) {
    return std::string("EnterpriseSecurityHeadersConfig(hsts=") + flag(s.config.hsts) +
           ", x_content_type_options=" + flag(s.config.x_content_type_options) + ")";
  });
}

// ---- EnterpriseMiddlewareConfig ---------------------------------------------------------

struct EnterpriseObject {
  pl::EnterpriseMiddlewareConfig config;
};
ClassType enterprise_class{"EnterpriseMiddlewareConfig"};

// Copies the record out of an optional section object into its place in the enterprise record.
// None leaves the default already there. Object names the expected wrapper and is given by the
// caller, while Record is deduced. The config is read without a borrow, so this suits only
// wrappers that cannot change after construction.
template <typename Object, typename Record>
void section(Record& out, std::string_view name, py::handle value, ClassType& cell) {
  if (value.is_none()) return;
  argument(name, [&] { out = instance_of<Object>(value, cell).config; });
}

void define_enterprise(py::class_<EnterpriseObject>& cls) {
  cls.def(py::init([](py::handle auth, py::handle csrf, py::handle audit, py::handle metrics, py::handle headers,
                      py::handle errors) {
            EnterpriseObject out;
            auto& c = out.config;
            section<EntAuthObject>(c.auth, "auth", auth, ent_auth_class);
            section<CsrfObject>(c.csrf, "csrf", csrf, csrf_class);
            section<AuditObject>(c.audit, "audit", audit, audit_class);
            section<MetricsObject>(c.metrics, "metrics", metrics, metrics_class);
            section<SecurityHeadersObject>(c.security_headers, "security_headers", headers, security_headers_class);
            // The error handler does not go through section because register_exception can change
            // it, so its config must be copied under a shared borrow.
            if (!errors.is_none()) {
              argument("error_handler", [&] {
                // instance_of returns a const reference, but taking the borrow writes to the flag
                // inside the object. The config itself is only read.
                auto& object = const_cast<ErrorHandlerObject&>(instance_of<ErrorHandlerObject>(errors, error_handler_class));
                SharedBorrow borrow(object.borrow);
                // A copy, so exceptions registered later on the Python error handler do not reach
                // this enterprise configuration. Register them before building it.
                c.error_handler = object.config;
              });
            }
            return out;
          }),
          py::arg("auth") = py::none(), py::arg("csrf") = py::none(), py::arg("audit") = py::none(),
          py::arg("metrics") = py::none(), py::arg("security_headers") = py::none(),
          py::arg("error_handler") = py::none());
  cls.def_static("production",
                 [] { return make(enterprise_class, EnterpriseObject{pl::EnterpriseMiddlewareConfig::production()}); });
  cls.def_static("development", [] {
    return make(enterprise_class, EnterpriseObject{pl::EnterpriseMiddlewareConfig::development()});
  });
  // This getter and the ones after it wrap a copy of the section in a new object on each read, so
  // two reads give two distinct Python objects.
  cls.def_property_readonly("auth", [](const EnterpriseObject& s) { return make(ent_auth_class, EntAuthObject{s.config.auth}); });
  cls.def_property_readonly("csrf", [](const EnterpriseObject& s) { return make(csrf_class, CsrfObject{s.config.csrf}); });
  cls.def_property_readonly("audit", [](const EnterpriseObject& s) { return make(audit_class, AuditObject{s.config.audit}); });
  cls.def_property_readonly("metrics",
                            [](const EnterpriseObject& s) { return make(metrics_class, MetricsObject{s.config.metrics}); });
  cls.def_property_readonly("security_headers", [](const EnterpriseObject& s) {
    return make(security_headers_class, SecurityHeadersObject{s.config.security_headers});
  });
  // The returned handler is a separate object. Calling register_exception on it changes that copy
  // only; to use the result, pass it to a new EnterpriseMiddlewareConfig.
  cls.def_property_readonly("error_handler", [](const EnterpriseObject& s) {
    return make(error_handler_class, ErrorHandlerObject(s.config.error_handler));
  });
  cls.def("__repr__", [](const EnterpriseObject& s) {
    return std::string("EnterpriseMiddlewareConfig(auth_required=") + flag(s.config.auth.required) +
           ", csrf_enabled=" + flag(s.config.csrf.enabled) + ", audit_enabled=" + flag(s.config.audit.enabled) +
           ", metrics_enabled=" + flag(s.config.metrics.enabled) + ")";
  });
}

// ---- MiddlewareConfig -------------------------------------------------------------------

struct MiddlewareObject {
  pl::MiddlewareConfig config;
  // Plays the same part as the flag in ErrorHandlerObject. It is needed here because the builder
  // methods change the receiver in place.
  BorrowFlag borrow;

  MiddlewareObject() = default;
  explicit MiddlewareObject(pl::MiddlewareConfig c) : config(std::move(c)) {}
  // Leaves the borrow state behind, which lets change_and_copy return a copy with a free flag
  // while the receiver is still exclusively borrowed.
  MiddlewareObject(const MiddlewareObject& other) : config(other.config) {}
};
ClassType middleware_class{"MiddlewareConfig"};

// 2 to the power of 30, or 1073741824 bytes. The refusal text in with_body_limit spells out the
// same number, so the two have to change together.
constexpr std::uint64_t kMaxBodyLimit = std::uint64_t{1} << 30;

// The builder methods change the receiver and return a copy of the changed record; a
// refusal (raised by `change`) leaves the receiver as it was.
template <typename F>
py::object change_and_copy(MiddlewareObject& self, F&& change) {
  // Held until the function returns, so the receiver is not read or changed elsewhere between the
  // copy and the assignment.
  ExclusiveBorrow borrow(self.borrow);
  // All work happens on this copy. If change throws, self.config has not been touched yet.
  pl::MiddlewareConfig next = self.config;
  std::forward<F>(change)(next);
  // Copied rather than moved, because next is still needed for the returned object. Afterwards the
  // two are independent: after b = a.enable_logging() both have logging on, but a later
  // a.with_body_limit(10) changes a and not b.
  self.config = next;
  return make(middleware_class, MiddlewareObject(std::move(next)));
}

// Reads one yes-or-no fact under a shared borrow. The reader is a plain function pointer, so only
// lambdas without captures can be passed, and they must take what they need from the record.
bool shared_read(MiddlewareObject& self, bool (*read)(const pl::MiddlewareConfig&)) {
  SharedBorrow borrow(self.borrow);
  return read(self.config);
}

void define_middleware(py::class_<MiddlewareObject>& cls) {
  cls.def(py::init([] { return MiddlewareObject(); }));
  cls.def_static(
      "from_preset",
      [](py::handle preset_name) {
        std::string name = argument("preset_name", [&] { return extract_string(preset_name); });
        auto kind = pl::parse_preset(name);
        if (!kind) throw_python(PyExc_ValueError, "unknown preset: " + quoted(name));
        return make(middleware_class, MiddlewareObject(pl::MiddlewareConfig::from_preset(*kind)));
      },
      py::arg("preset_name"),
      signature_doc("from_preset", "preset_name", "The middleware stack of a named preset.").c_str());
  cls.def(
      "enable_security_headers",
      [](MiddlewareObject& self) { return change_and_copy(self, [](auto& c) { c.enable_security_headers(); }); },
      signature_doc("enable_security_headers", "self, /", "Adds the fixed security headers; returns a copy.").c_str());
  cls.def(
      "enable_logging",
      [](MiddlewareObject& self) { return change_and_copy(self, [](auto& c) { c.enable_logging(); }); },
      signature_doc("enable_logging", "self, /", "Turns request logging on; returns a copy.").c_str());
  cls.def(
      "with_cors",
      [](MiddlewareObject& self, py::handle origins) {
        // Converted before change_and_copy takes its borrow. Walking a Python sequence can run
        // Python code, and that code may still use this same object.
        auto list = argument("origins", [&] { return extract_str_sequence(origins); });
        return change_and_copy(self, [&](auto& c) {
          // Validation must come before the move on the next line, which empties list. The same
          // check is applied to CSRF origins.
          validate_allowed_origins(list);
          c.with_cors(std::move(list));
        });
      },
      py::arg("origins"),
      signature_doc("with_cors", "self, origins", "CORS for these origins (a single \"*\" admits any); returns a copy.")
          .c_str());
  cls.def(
      "with_rate_limit",
      [](MiddlewareObject& self, py::handle limit) {
        auto v = argument("max_requests_per_minute", [&] { return extract_u64(limit); });
        return change_and_copy(self, [&](auto& c) {
          // The limits are checked on the number already converted. Zero is refused rather than
          // read as no limit; a stack without a limit is one on which this method was never
          // called.
          if (v == 0) throw_python(PyExc_ValueError, "rate_limit: max_requests_per_minute must be > 0");
          // The refusal text writes the cap out as 60000000, that is 1000000 per second times 60,
          // and not from the constant, so a change to the constant needs the text changed too.
          if (v > pl::kMaxRequestsPerMinute) {
            throw_python(PyExc_ValueError, "rate_limit: " + std::to_string(v) +
                                               " rpm exceeds 60000000 rpm cap (1000000 rps \u00d7 60); above this is a "
                                               "misconfiguration");
          }
          // The window is fixed at 60 seconds, so an argument of 600 means 600 requests in each
          // 60-second window. A second call replaces the earlier limit. Other windows belong to
          // RateLimitConfig, which this method does not take.
          c.rate_limit = pl::RateLimitConfig{v, 60};
        });
      },
      py::arg("max_requests_per_minute"),
      signature_doc("with_rate_limit", "self, max_requests_per_minute", "A per-minute request limit; returns a copy.")
          .c_str());
  cls.def(
      "with_body_limit",
      [](MiddlewareObject& self, py::handle limit) {
        auto v = argument("max_bytes", [&] { return extract_u64(limit); });
        return change_and_copy(self, [&](auto& c) {
          if (v == 0) throw_python(PyExc_ValueError, "body_limit: max_bytes must be > 0");
          // The cap itself is allowed: 1073741824 passes and 1073741825 is refused. As with the
          // rate limit, a second call replaces the first value.
          if (v > kMaxBodyLimit) {
            throw_python(PyExc_ValueError,
                         "body_limit: max_bytes " + std::to_string(v) + " exceeds 1 GiB cap (1073741824)");
          }
          c.body_limit = v;
        });
      },
      py::arg("max_bytes"),
      signature_doc("with_body_limit", "self, max_bytes", "A request-body size limit; returns a copy.").c_str());
  cls.def(
      "with_enterprise",
      [](MiddlewareObject& self, py::handle config) {
        // Copies the whole enterprise record before the receiver is borrowed. No borrow is needed
        // on the argument, because no method bound in this file changes an existing
        // EnterpriseMiddlewareConfig.
        auto section = argument("config", [&] { return instance_of<EnterpriseObject>(config, enterprise_class).config; });
        return change_and_copy(self, [&](auto& c) { c.with_enterprise(std::move(section)); });
      },
      py::arg("config"),
      signature_doc("with_enterprise", "self, config", "Adds the enterprise layers; returns a copy.").c_str());
  // Tells only whether a limit is set. This class offers no property for the number itself, and
  // the same holds for the body limit and the CORS origins.
  cls.def_property_readonly("has_rate_limit", [](MiddlewareObject& s) {
    return shared_read(s, [](const pl::MiddlewareConfig& c) { return c.rate_limit.has_value(); });
  });
  cls.def_property_readonly("has_body_limit", [](MiddlewareObject& s) {
    return shared_read(s, [](const pl::MiddlewareConfig& c) { return c.body_limit.has_value(); });
  });
  cls.def_property_readonly("has_cors", [](MiddlewareObject& s) {
    return shared_read(s, [](const pl::MiddlewareConfig& c) { return c.cors.has_value(); });
  });
  cls.def_property_readonly("has_security_headers", [](MiddlewareObject& s) {
    return shared_read(s, [](const pl::MiddlewareConfig& c) { return c.security_headers.has_value(); });
  });
  cls.def_property_readonly(
      "logging", [](MiddlewareObject& s) { return shared_read(s, [](const pl::MiddlewareConfig& c) { return c.logging; }); });
  cls.def("__repr__", [](MiddlewareObject& s) {
    // Held while the whole text is built, so the five facts come from one state of the
    // configuration. Apart from logging, each shows whether a setting is present and not what it
    // holds.
    SharedBorrow borrow(s.borrow);
    const auto& c = s.config;
    return std::string("MiddlewareConfig(cors=") + flag(c.cors.has_value()) + ", logging=" + flag(c.logging) +
           ", rate_limit=" + flag(c.rate_limit.has_value()) + ", body_limit=" + flag(c.body_limit.has_value()) +
           ", security_headers=" + flag(c.security_headers.has_value()) + ")";
  });
}

// ---- MonitoringConfig -------------------------------------------------------------------

struct MonitoringObject {
  orlan::MonitoringConfig config;
};
ClassType monitoring_class{"MonitoringConfig"};

void define_monitoring(py::class_<MonitoringObject>& cls) {
  cls.def(py::init([](py::handle metrics, py::handle audit, py::handle health, py::handle metrics_path,
                      py::handle unauthenticated) {
            MonitoringObject out;
            auto& c = out.config;
            // Both paths are stored as given. No check here compares health_path with metrics_path
            // or looks at their form.
            c.metrics = argument("metrics", [&] { return extract_bool(metrics); });
            c.audit = argument("audit", [&] { return extract_bool(audit); });
            c.health_path = argument("health_path", [&] { return extract_string(health); });
            c.metrics_path = argument("metrics_path", [&] { return extract_string(metrics_path); });
            c.allow_unauthenticated = argument("allow_unauthenticated", [&] { return extract_bool(unauthenticated); });
            return out;
          }),
          py::arg("metrics") = true, py::arg("audit") = true, py::arg("health_path") = "/health",
          py::arg("metrics_path") = "/metrics", py::arg("allow_unauthenticated") = false);
  cls.def_property_readonly("metrics", [](const MonitoringObject& s) { return s.config.metrics; });
  cls.def_property_readonly("audit", [](const MonitoringObject& s) { return s.config.audit; });
  cls.def_property_readonly("health_path", [](const MonitoringObject& s) { return s.config.health_path; });
  cls.def_property_readonly("metrics_path", [](const MonitoringObject& s) { return s.config.metrics_path; });
  // The attribute has a longer name than the constructor argument it reflects, which is
  // allow_unauthenticated. Code that rebuilds a MonitoringConfig from its attributes has to map
  // one to the other.
  cls.def_property_readonly("metrics_allow_unauthenticated",
                            [](const MonitoringObject& s) { return s.config.allow_unauthenticated; });
  cls.def("__repr__", [](const MonitoringObject& s) {
    const auto& c = s.config;
    return std::string("MonitoringConfig(metrics=") + flag(c.metrics) + ", audit=" + flag(c.audit) + ")";
  });
}

}  // namespace

// Creates the Python class behind preset_class by handing its cell, signature text, description
// and define function to create_value_class. The functions below do the same for their classes.
// Their signature text is written by hand and must be kept in step with the py::arg defaults in
// the matching define function.
py::handle preset_type(py::module_ module) {
  return create_value_class<PresetObject>(preset_class, module, "name",
                                    "One of the five ready-made middleware stacks: none, lightweight, standard, saas, "
                                    "enterprise.",
                                    define_preset);
}
// The signature text is empty because the constructor takes no arguments; settings are added
// through the builder methods or from_preset.
py::handle middleware_config_type(py::module_ module) {
  return create_value_class<MiddlewareObject>(middleware_class, module, "",
                                        "The core middleware stack: rate limit, body limit, CORS, security headers, "
                                        "logging and the enterprise layers.",
                                        define_middleware);
}
py::handle rate_limit_config_type(py::module_ module) {
  return create_value_class<RateLimitObject>(rate_limit_class, module, "max_requests=1000, window_secs=60",
                                       "A request-count limit per time window.", define_rate_limit);
}
py::handle csrf_config_type(py::module_ module) {
  return create_value_class<CsrfObject>(csrf_class, module, "enabled=False, allowed_origins=None",
                                  "The CSRF check and the origins it admits.", define_csrf);
}
py::handle audit_middleware_config_type(py::module_ module) {
  return create_value_class<AuditObject>(audit_class, module, "enabled=False, log_reads=False, log_writes=False",
                                   "Which requests the audit layer records.", define_audit);
}
py::handle error_handler_config_type(py::module_ module) {
  return create_value_class<ErrorHandlerObject>(error_handler_class, module,
                                          "include_request_id=True, include_stack_trace=False",
                                          "What error responses carry, and which handler exceptions are reclassified.",
                                          define_error_handler);
}
py::handle ent_auth_config_type(py::module_ module) {
  return create_value_class<EntAuthObject>(ent_auth_class, module,
                                     "jwt_secret_env=\"JWT_SECRET\", algorithms=None, required=True",
                                     "HMAC-signed JWT bearer authentication, its key read from an environment "
                                     "variable.",
                                     define_ent_auth);
}
py::handle metrics_config_type(py::module_ module) {
  return create_value_class<MetricsObject>(metrics_class, module,
                                     "enabled=False, endpoint=\"/metrics\", allow_unauthenticated=False",
                                     "Prometheus-compatible metrics endpoint configuration.", define_metrics);
}
// The dots after csp and x_frame_options stand for defaults that cannot be written as a plain
// value, because leaving them out differs from passing None. The header texts used in that case
// are set in define_security_headers.
py::handle enterprise_security_headers_config_type(py::module_ module) {
  return create_value_class<SecurityHeadersObject>(
      security_headers_class, module,
      "csp=..., hsts=True, hsts_max_age=31536000, hsts_include_subdomains=True, hsts_preload=False, "
      "x_content_type_options=True, x_frame_options=..., referrer_policy=None, permissions_policy=None",
      "Configurable security headers; None switches a header off.", define_security_headers);
}
py::handle enterprise_middleware_config_type(py::module_ module) {
  return create_value_class<EnterpriseObject>(
      enterprise_class, module,
      "auth=None, csrf=None, audit=None, metrics=None, security_headers=None, error_handler=None",
      "The enterprise layers: authentication, CSRF, audit, metrics, security headers and error responses.",
      define_enterprise);
}
py::handle monitoring_config_type(py::module_ module) {
  return create_value_class<MonitoringObject>(
      monitoring_class, module,
      "metrics=True, audit=True, health_path=\"/health\", metrics_path=\"/metrics\", allow_unauthenticated=False",
      "Monitoring configuration.", define_monitoring);
}

// Unwraps a Preset object into its kind for other C++ code. Only an instance of the class passes;
// a preset name given as a string does not.
orlan::pipeline::OrlanPreset preset_of(py::handle object) { return instance_of<PresetObject>(object, preset_class).kind; }

// Returns a copy of the settings taken under a shared borrow. The borrow ends only after the
// return value has been built, so later builder calls on the Python object do not affect the
// caller's copy.
orlan::pipeline::MiddlewareConfig middleware_config_of(py::handle object) {
  auto& held = const_cast<MiddlewareObject&>(instance_of<MiddlewareObject>(object, middleware_class));
  SharedBorrow borrow(held.borrow);
  return held.config;
}

// Needs no borrow, unlike middleware_config_of, because nothing bound in this file changes a
// MonitoringConfig after construction. If a changing method is added, both its wrapper and this
// function need the borrow handling.
orlan::MonitoringConfig monitoring_config_of(py::handle object) {
  return instance_of<MonitoringObject>(object, monitoring_class).config;
}

orlan::pipeline::EnterpriseMiddlewareConfig enterprise_config_of(py::handle object) {
  return instance_of<EnterpriseObject>(object, enterprise_class).config;
}

// The reverse of enterprise_config_of: wraps a copy of a C++ record in a new Python object. The
// record passed in is not tied to the result and may be changed or destroyed afterwards.
py::object enterprise_config_object(const orlan::pipeline::EnterpriseMiddlewareConfig& config) {
  return make(enterprise_class, EnterpriseObject{config});
}

// Takes a record that already exists, so none of the constructor's argument conversions run. As
// with enterprise_config_object, each call gives a new object.
py::object monitoring_config_object(const orlan::MonitoringConfig& config) {
  return make(monitoring_class, MonitoringObject{config});
}

}  // namespace rudivir::python

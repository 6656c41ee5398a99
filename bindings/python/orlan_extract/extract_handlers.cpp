/*
 * Turns a Python callable into an HTTP route whose parameters are filled from the request. At
 * registration the signature is read once into a plan: a Depends default makes a dependency, an
 * annotation selects a form, and whatever is unrecognised takes the JSON body. For a request, the
 * route coroutine moves the request into a context and picks the thread that runs Python; there
 * the call builds the arguments in parameter order, invokes the callable and converts its result.
 * Errors become responses on the way, so the Python objects of a call must be created and dropped
 * while the interpreter lock is held.
 */
#include "extract_handlers.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/async/block_on.h"
#include "core/json.h"
#include "core/log.h"
#include "http/status.h"
#include "multipart_classes.h"
#include "orlan/callbacks.h"
#include "orlan/extract.h"
#include "orlan/multipart.h"
#include "orlan/orlan_error.h"
#include "orlan/platform/orlan.h"
#include "orlan/orlan_access.h"
#include "registration.h"
#include "serving_loop.h"
#include "toolkit/binding.h"
#include "utf8/utf8.h"

namespace rudivir::python {
namespace {

namespace http = ::rudivir::orlan::http;

// Log target of the records written while a request is handled; registration logs under the one
// below.
constexpr std::string_view kTarget = "_rudivir::orlan_extract";
constexpr std::string_view kAppTarget = "_rudivir::orlan";
// The whole body an extractor handler collects: the multipart total plus 8 KiB of framing.
constexpr std::uint64_t kBodyAllowance = 16785408;
// 16 * 1024 * 1024. The allowance above is this plus 8 * 1024 (16777216 + 8192 = 16785408), so the
// two have to change together.
constexpr std::uint64_t kMultipartTotal = 16777216;
constexpr const char* kLifespanTracker = "docs/platform-python.md#lifespan";

// ---- the parameter plan ------------------------------------------------------------------

enum class Form : std::uint8_t { Headers, Bytes, State, Request, Multipart, Path, Query, TypedHeader, Depends, Body };
// What the classifiers return when an annotation names no extractor. It lies outside the indexes 0
// to 7 of the table below, and the analysis turns it into Form::Body.
constexpr int kNoKind = 255;
// The order is that of the first eight Form values, because an index into this table is cast
// straight to Form: "Path" is at 5 and Form::Path is 5. Depends and Body have no entry, as no
// annotation text selects them.
constexpr std::string_view kKindNames[] = {"Headers", "Bytes", "State", "Request", "Multipart", "Path", "Query", "TypedHeader"};

// One planned argument. The form decides which of the other fields carry a meaning; for a
// dependency the struct nests, so that `sub` holds a whole tree that was checked for cycles when
// it was built.
struct ExtractParam {
  std::string name;
  Form form = Form::Body;
  PyRef type_arg;  // Path, Query, TypedHeader: the converter or model, when given
  // Depends:
  std::string dep_name;
  PyRef dependable;
  // Identifies the dependable in three places: the cycle check at registration, the cache of a
  // call and the map of overrides.
  std::uint64_t dep_key = 0;
  // False makes each use run the dependable again and keeps its result out of the call's cache.
  bool use_cache = true;
  // The dependable's own parameters whose defaults are Depends markers, resolved first.
  std::vector<ExtractParam> sub;
};

// The finished plan of one handler, shared as const by its requests. Only `overrides` leads to
// data that can change after registration, which is why that map is read under its own mutex.
struct ExtractHandlerSpec {
  std::vector<ExtractParam> params;
  std::string name;
  PyRef callable;
  std::shared_ptr<DependencyOverrides> overrides;
  // Left null when the application has no state or its state is None; a State parameter then
  // receives None.
  PyRef state;
};

// Returns a view into the same text with the spaces cut from both ends. The two helpers give the
// byte length of the space found there, 1 to 3, so that a multi-byte character goes as a whole; 0
// ends the loop, also for empty text.
std::string_view trim(std::string_view s) {
  // ASCII white space and the Unicode spaces a hand-written annotation may carry.
  auto space_at_front = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (t.starts_with("\xC2\xA0") || t.starts_with("\xC2\x85")) return 2;
    if (t.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(t[1]) == 0x80) {
      unsigned char d = static_cast<unsigned char>(t[2]);
      if (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
    }
    if (t.starts_with("\xE3\x80\x80") || t.starts_with("\xE2\x81\x9F")) return 3;
    return 0;
  };
  auto space_at_back = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t.back());
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (t.ends_with("\xC2\xA0") || t.ends_with("\xC2\x85")) return 2;
    if (t.size() >= 3 && static_cast<unsigned char>(t[t.size() - 3]) == 0xE2 &&
        static_cast<unsigned char>(t[t.size() - 2]) == 0x80) {
      if (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF) return 3;
    }
    if (t.ends_with("\xE3\x80\x80") || t.ends_with("\xE2\x81\x9F")) return 3;
    return 0;
  };
  while (std::size_t n = space_at_front(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

// Splits at `sep` outside brackets.
std::vector<std::string_view> split_top(std::string_view s, char sep) {
  // The pieces are views into `s` and are not trimmed. "dict[str, int], None" split at ',' gives
  // "dict[str, int]" and " None", since the first comma sits at depth 1. Text without a separator,
  // even empty text, gives one piece.
  std::vector<std::string_view> out;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '[') ++depth;
    else if (s[i] == ']') --depth;
    else if (s[i] == sep && depth == 0) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

// Returns what stands between the wrapper and the closing bracket, or nullopt when the text is not
// of that shape. `wrapper` includes its opening bracket: "typing.Optional[Path[int]]" with
// "Optional[" gives "Path[int]", where only the last bracket is dropped.
std::optional<std::string_view> strip_wrapper(std::string_view text, std::string_view wrapper) {
  std::string_view rest = text;
  if (rest.starts_with("typing.")) rest.remove_prefix(7);
  if (!rest.starts_with(wrapper) || !text.ends_with("]")) return std::nullopt;
  rest.remove_prefix(wrapper.size());
  rest.remove_suffix(1);
  return rest;
}

// Compares the text after the last dot with the extractor names, either alone or followed by '['.
// "extractors.Path" and "Path[int]" both give 5, while "PathLike" gives kNoKind because a longer
// name must go on with a bracket.
int classify_name_segment(std::string_view text) {
  std::size_t dot = text.rfind('.');
  std::string_view seg = dot == std::string_view::npos ? text : text.substr(dot + 1);
  for (int k = 0; k < 8; ++k) {
    std::string_view name = kKindNames[k];
    if (seg == name || (seg.starts_with(name) && seg.size() > name.size() && seg[name.size()] == '[')) return k;
  }
  return kNoKind;
}

// The member other than "None" of a two-member union, trimmed.
std::optional<std::string_view> other_than_none(const std::vector<std::string_view>& members) {
  if (members.size() != 2) return std::nullopt;
  std::string_view a = trim(members[0]), b = trim(members[1]);
  if (a == "None") return b;
  if (b == "None") return a;
  return std::nullopt;
}

}  // namespace

// Reads an annotation that is still text. It peels Optional[...], a two-member Union[...] and `X |
// None` one layer at a time by calling itself, so "Optional[Query[Item] | None]" comes down to
// "Query[Item]" and gives 6. A union of three or more members is not peeled and goes to the plain
// name test.
int classify_annotation_text(std::string_view raw) {
  std::string_view text = trim(raw);
  if (auto inner = strip_wrapper(text, "Optional[")) {
    int k = classify_annotation_text(trim(*inner));
    if (k != kNoKind) return k;
    return classify_name_segment(text);
  }
  if (auto inner = strip_wrapper(text, "Union[")) {
    if (auto other = other_than_none(split_top(*inner, ','))) {
      int k = classify_annotation_text(*other);
      if (k != kNoKind) return k;
      return classify_name_segment(text);
    }
  }
  if (auto other = other_than_none(split_top(text, '|'))) {
    int k = classify_annotation_text(*other);
    if (k != kNoKind) return k;
  }
  return classify_name_segment(text);
}

// Refuses a coroutine function when the callback is handed in, with a TypeError that names its
// kind, rather than when the lifespan runs.
void check_sync_lifespan_callback(py::handle callback, std::string_view kind) {
  py::object is_async = cached_module(PyModuleId::Inspect).attr("iscoroutinefunction")(callback);
  if (extract_bool(is_async)) {
    throw_python(PyExc_TypeError, "async lifespan " + std::string(kind) +
                                      " callback is not supported in this binding -- use a sync def function; async "
                                      "support is tracked at " +
                                      kLifespanTracker);
  }
}

namespace {

namespace http = ::rudivir::orlan::http;

// ---- the analysis ------------------------------------------------------------------------

// Python reads whose failure is discarded: the error indicator is left clear.
py::object try_attr(py::handle object, const char* name) {
  // A missing attribute gives a null object, which tests false, while an attribute that holds None
  // gives None, which tests true. Callers that treat the two alike have to check both.
  PyObject* got = PyObject_GetAttrString(object.ptr(), name);
  if (!got) {
    PyErr_Clear();
    return py::object();
  }
  return py::reinterpret_steal<py::object>(got);
}

py::object typing_attr(const char* name) { return py::module_::import("typing").attr(name); }

// Gives X for Annotated[X, ...] and a null object for anything else, or when typing raises, so
// that the caller can go on with the annotation it had.
py::object unwrap_annotated(py::handle annotation) {
  try {
    py::object origin = typing_attr("get_origin")(annotation);
    if (!origin.is(typing_attr("Annotated"))) return py::object();
    py::tuple args = typing_attr("get_args")(annotation);
    if (args.empty()) return py::object();
    return args[0];
  } catch (py::error_already_set&) {
    return py::object();
  }
}

// Works on real typing objects, unlike the text version. Exactly two arguments, one of them
// NoneType, give the other one; a null object means there was nothing to unwrap.
py::object unwrap_optional_annotation(py::handle annotation) {
  try {
    py::object origin = typing_attr("get_origin")(annotation);
    if (origin.is_none()) return py::object();
    py::object args = typing_attr("get_args")(annotation);
    if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) != 2) return py::object();
    py::handle none_type(reinterpret_cast<PyObject*>(Py_TYPE(Py_None)));
    // PyTuple_GET_ITEM lends its reference and `args` owns the tuple, so the member is returned
    // through reinterpret_borrow, which takes a reference of its own.
    py::handle a = PyTuple_GET_ITEM(args.ptr(), 0), b = PyTuple_GET_ITEM(args.ptr(), 1);
    if (a.is(none_type)) return py::reinterpret_borrow<py::object>(b);
    if (b.is(none_type)) return py::reinterpret_borrow<py::object>(a);
    return py::object();
  } catch (py::error_already_set&) {
    return py::object();
  }
}

// Annotated is removed first and Optional second, so Annotated[Optional[X], ...] comes down to X.
py::object unwrapped(py::handle annotation) {
  py::object a = unwrap_annotated(annotation);
  if (!a) a = py::reinterpret_borrow<py::object>(annotation);
  if (py::object inner = unwrap_optional_annotation(a)) a = inner;
  return a;
}

// A resolved annotation is known by its `__name__`, which has to equal a table entry exactly. A
// string object has no such attribute, so an annotation that was never evaluated falls through to
// the text classifier.
int classify_extractor_annotation(py::handle annotation) {
  py::object a = unwrapped(annotation);
  py::object name = try_attr(a, "__name__");
  if (name && PyUnicode_Check(name.ptr())) {
    std::string_view n = PyUnicode_AsUTF8(name.ptr()) ? std::string_view(PyUnicode_AsUTF8(name.ptr())) : "";
    // A failed conversion to UTF-8 leaves a Python error pending, and it must be cleared before
    // more Python calls are made.
    if (PyErr_Occurred()) PyErr_Clear();
    for (int k = 0; k < 8; ++k)
      if (n == kKindNames[k]) return k;
  }
  if (PyUnicode_Check(a.ptr())) {
    const char* text = PyUnicode_AsUTF8(a.ptr());
    if (!text) {
      PyErr_Clear();
      return kNoKind;
    }
    return classify_annotation_text(text);
  }
  return kNoKind;
}

// A null result means that there is no converter, whether the attribute is missing or None. A
// string annotation ends here too, which is the case the warning below looks for.
py::object extractor_type_argument(py::handle annotation) {
  py::object arg = try_attr(unwrapped(annotation), "__type_arg__");
  if (!arg || arg.is_none()) return py::object();
  return arg;
}

std::mutex warned_mu;
// Allocated once and kept until the process ends, so no destructor runs on it at exit. Access goes
// through warned_mu.
std::set<std::string>& warned_keys() {
  static auto* keys = new std::set<std::string>();
  return *keys;
}

// Speaks up in one case: the type argument is missing, the annotation is still a string, and that
// string has a bracket. "Path[Item]" warns, while a bare "Path" asked for no coercion and stays
// silent.
void warn_unresolved_type_argument(std::string_view handler, std::string_view param, py::handle annotation,
                                   bool missing, std::string_view raw_description) {
  if (!missing || !PyUnicode_Check(annotation.ptr())) return;
  const char* text = PyUnicode_AsUTF8(annotation.ptr());
  if (!text) {
    PyErr_Clear();
    return;
  }
  std::string_view annotation_text(text);
  if (annotation_text.find('[') == std::string_view::npos) return;
  std::string key = std::string(handler) + "::" + std::string(param) + "::" + std::string(annotation_text);
  {
    // The lock covers the insert alone and is released before Python is called below, since
    // issuing a warning may run Python code. A second registration with the same handler,
    // parameter and annotation stops here.
    std::lock_guard lock(warned_mu);
    if (!warned_keys().insert(key).second) return;
  }
  std::string message = "orlan.endpoint_extract: handler '" + std::string(handler) + "' parameter '" +
                        std::string(param) + "' annotated '" + std::string(annotation_text) +
                        "' \xE2\x80\x94 the declared type coercion was DROPPED because the type argument could not be "
                        "resolved (PEP 563 stringized annotation referencing a locally-defined type); the handler "
                        "will receive the " +
                        std::string(raw_description) +
                        ". Define the annotated type at module scope (or avoid `from __future__ import annotations`) "
                        "to enable coercion.";
  // Under a filter that turns warnings into errors the call raises; that is dropped so that the
  // registration still goes through.
  try {
    py_warn(cached_module(PyModuleId::Warnings), message, PyExc_UserWarning);
  } catch (py::error_already_set&) {
  }
}

// The display name of a dependable: its __qualname__, else __name__, else empty.
std::string display_name(py::handle dependable) {
  for (const char* attr : {"__qualname__", "__name__"}) {
    py::object v = try_attr(dependable, attr);
    if (v && PyUnicode_Check(v.ptr())) {
      const char* text = PyUnicode_AsUTF8(v.ptr());
      if (text) return text;
      PyErr_Clear();
    }
  }
  return "";
}

// The Depends marker a default carries: both attributes present (errors count as absent).
bool is_depends_marker(py::handle value) {
  for (const char* attr : {"dependable", "use_cache"}) {
    int has = PyObject_HasAttrString(value.ptr(), attr);
    if (PyErr_Occurred()) PyErr_Clear();
    if (has != 1) return false;
  }
  return true;
}

// Writes the names in call order, with the repeated one at both ends: {"a", "b", "a"} gives
// "dependency cycle: a -> b -> a".
[[noreturn]] void raise_cycle(const std::vector<std::string>& chain) {
  std::string text = "dependency cycle: ";
  for (std::size_t i = 0; i < chain.size(); ++i) text += (i ? " -> " : "") + chain[i];
  py::object cls = py::module_::import("rudivir.orlan.extractors").attr("OrlanDependencyCycleError");
  PyErr_SetString(cls.ptr(), text.c_str());
  throw py::error_already_set();
}

// Declared ahead because depends_param and sub_dependencies call each other, one step down the
// tree at a time.
ExtractParam depends_param(std::string name, py::handle marker, std::vector<std::pair<std::uint64_t, std::string>>& chain);

// The dependable's own Depends parameters; a callable whose signature cannot be read has none.
std::vector<ExtractParam> sub_dependencies(py::handle dependable,
                                           std::vector<std::pair<std::uint64_t, std::string>>& chain) {
  std::vector<ExtractParam> out;
  py::object parameters;
  try {
    parameters = cached_module(PyModuleId::Inspect).attr("signature")(dependable).attr("parameters");
  } catch (py::error_already_set&) {
    return out;
  }
  py::object empty = cached_module(PyModuleId::Inspect).attr("Parameter").attr("empty");
  for (py::handle item : parameters.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object def = try_attr(pair[1], "default");
    // Parameters of a dependable without a Depends default are left out of the plan. When the
    // dependable is called they are not passed, so their own defaults have to serve.
    if (!def || def.is(empty) || !is_depends_marker(def)) continue;
    out.push_back(depends_param(extract_string(pair[0]), def, chain));
  }
  return out;
}

// Builds the node for one marker and, through sub_dependencies, the tree below it. `chain` holds
// the key and name of the dependables between the handler's parameter and this node, and is left
// as it was found when the call returns.
ExtractParam depends_param(std::string name, py::handle marker, std::vector<std::pair<std::uint64_t, std::string>>& chain) {
  ExtractParam p;
  p.name = std::move(name);
  p.form = Form::Depends;
  py::object dependable = marker.attr("dependable");
  py::object use_cache = marker.attr("use_cache");
  // Accepts a real bool alone; a merely truthy value raises instead of being read as a choice.
  if (!PyBool_Check(use_cache.ptr())) throw_not_instance(use_cache, "bool");
  p.use_cache = use_cache.ptr() == Py_True;
  p.dep_name = display_name(dependable);
  p.dep_key = dependency_key(dependable);
  p.dependable = PyRef(dependable);
  // Meeting a key that is already on the chain would recurse without end. The report starts at the
  // first occurrence: with the chain a, b, c and b met again, it reads b -> c -> b, without the a
  // that merely led there.
  for (const auto& [key, shown] : chain) {
    if (key == p.dep_key) {
      std::vector<std::string> names;
      bool in = false;
      for (const auto& [k, s] : chain) {
        if (k == p.dep_key) in = true;
        if (in) names.push_back(s);
      }
      names.push_back(p.dep_name);
      raise_cycle(names);
    }
  }
  // Pushed for the descent and popped after it, so the chain is a path and not a list of
  // everything seen. Two parameters that share one dependable are therefore no cycle.
  chain.emplace_back(p.dep_key, p.dep_name);
  p.sub = sub_dependencies(dependable, chain);
  chain.pop_back();
  return p;
}

// Runs once per registration. A signature that cannot be read raises to the caller here, unlike
// that of a dependable, and so does a dependency cycle.
std::shared_ptr<ExtractHandlerSpec> analyse_extractor_signature(std::string name, py::handle callable, py::object state,
                                                               std::shared_ptr<DependencyOverrides> overrides) {
  py::handle inspect = cached_module(PyModuleId::Inspect);
  py::object parameters = inspect.attr("signature")(callable).attr("parameters");
  py::object get_type_hints = typing_attr("get_type_hints");
  py::object hints;
  // get_type_hints evaluates string annotations and fails as a whole when one name cannot be
  // found. The analysis then works with the raw annotations, which may be plain strings.
  try {
    hints = get_type_hints(callable);
  } catch (py::error_already_set&) {
    hints = py::object();
  }
  auto spec = std::make_shared<ExtractHandlerSpec>();
  for (py::handle item : parameters.attr("items")()) {
    if (!PyTuple_Check(item.ptr())) throw_not_instance(item, "tuple");
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    std::string pname = extract_string(pair[0]);
    py::object param = pair[1];
    py::object annotation;
    if (hints && PyDict_Check(hints.ptr())) {
      // The dict keeps ownership of the hint, so the object has to take its own reference to
      // outlast it.
      PyObject* hint = PyDict_GetItemString(hints.ptr(), pname.c_str());
      if (hint) annotation = py::reinterpret_borrow<py::object>(hint);
    }
    if (!annotation) annotation = param.attr("annotation");
    py::object def = try_attr(param, "default");
    py::object empty = inspect.attr("Parameter").attr("empty");
    // A Depends default wins over the annotation, which is not looked at in that case. The chain
    // is new for each parameter, as cycles matter along one path only.
    if (def && !def.is(empty) && is_depends_marker(def)) {
      std::vector<std::pair<std::uint64_t, std::string>> chain;
      spec->params.push_back(depends_param(std::move(pname), def, chain));
      continue;
    }
    ExtractParam p;
    p.name = std::move(pname);
    int kind = classify_extractor_annotation(annotation);
    // The cast holds because the table of names and Form share their first eight positions.
    p.form = kind == kNoKind ? Form::Body : static_cast<Form>(kind);
    if (p.form == Form::Path || p.form == Form::Query || p.form == Form::TypedHeader) {
      py::object arg = extractor_type_argument(annotation);
      const char* raw = p.form == Form::Path ? "raw path string" : p.form == Form::Query ? "raw query dict" : "raw header string";
      warn_unresolved_type_argument(name, p.name, annotation, !arg, raw);
      if (arg) p.type_arg = PyRef(arg);
    }
    spec->params.push_back(std::move(p));
  }
  // Moved out after the loop, because the warning about a lost type argument still needs the name
  // inside it.
  spec->name = std::move(name);
  spec->callable = PyRef(callable);
  spec->overrides = std::move(overrides);
  if (state && !state.is_none()) spec->state = PyRef(state);
  return spec;
}

// ---- responses ---------------------------------------------------------------------------

http::Response json_body_response(std::uint16_t status, std::string json) {
  http::Response r = http::Response::json(status, std::move(json));
  // 204 and 304 never carry a body, whatever the handler gave.
  if (status == 204 || status == 304) {
    r.body.clear();
    r.headers.remove("content-type");
  }
  return r;
}

// Gives {"error":{"code":...,"message":...}}, with the status phrase as the code, or "ERROR" for a
// status that has none.
http::Response error_envelope_response(std::uint16_t status, std::string_view message) {
  std::string_view phrase = rudivir::http::reason_phrase(status);
  core::ValueMap inner;
  inner.insert("code", core::Value(std::string(phrase.empty() ? "ERROR" : phrase)));
  inner.insert("message", core::Value(std::string(message)));
  core::ValueMap envelope;
  envelope.insert("error", core::Value(std::move(inner)));
  return http::Response::json(status, core::to_json(envelope));
}

// str() runs the exception's own Python code, which can raise in turn; the type name then stands
// in, so that error reporting cannot fail for this reason.
std::string exception_text(py::error_already_set& e) {
  try {
    return py::str(e.value()).cast<std::string>();
  } catch (py::error_already_set&) {
    return "<unprintable " + type_name(e.value()) + " object>";
  }
}

// The client gets a fixed text with a 400, and the reason stays in the Debug record.
http::Response coercion_failure_response(py::error_already_set& e, std::string_view handler, std::string_view extractor) {
  std::string text = exception_text(e);
  RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "orlan.endpoint_extract.coercion_failed", {"handler", handler},
              {"extractor", extractor}, {"error", text});
  return error_envelope_response(400, "invalid input");
}

// A status of 500 or more is the server's failure: logged at ERROR with the request id the
// answer carries (when the error layer gave one) and answered with the fixed envelope.
http::Response extract_internal_error_response(std::uint16_t status, std::string_view context, std::string_view detail,
                                               std::string_view handler, std::string_view request_id = {}) {
  if (status >= 500) {
    if (core::log_enabled(core::LogLevel::Error)) {
      // request_id is last on purpose: without an id the span covers 3 of the 4 fields and leaves
      // it out. A status such as 503 is also answered as 500 here.
      core::LogField fields[] = {{"handler", handler}, {"context", context}, {"detail", detail}, {"request_id", request_id}};
      core::log_event(core::LogLevel::Error, kTarget, "orlan.extract.internal_error",
                      std::span<const core::LogField>(fields, request_id.empty() ? 3 : 4));
    }
    return error_envelope_response(500, "Internal server error");
  }
  RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "orlan.extract.redacted_detail", {"handler", handler},
              {"context", context}, {"detail", detail});
  // The Warn record carries the length of the detail alone; its text appears at Debug level, and
  // the client sees neither.
  RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "orlan.extract.request_rejected", {"handler", handler},
              {"context", context}, {"detail_len", static_cast<std::uint64_t>(detail.size())});
  return error_envelope_response(status, "Request rejected");
}

// A status the response may carry: a final one (200..999) as it is, 1xx as a 500 envelope.
http::Response status_response(std::uint16_t status, std::string json) {
  if (status < 200) return error_envelope_response(500, "Internal server error");
  return json_body_response(status, std::move(json));
}

// The answer to an exception out of the application's code (the handler, a dependency, or
// the conversion of what the handler returned). One with `status_code` and `body` is the
// application's own answer; any other is the server's failure, never the client's: a 500
// whose cause, the exception's class and text, goes to the ERROR record.
http::Response handler_error_response(py::error_already_set& e, std::string_view handler, std::string_view context,
                                      std::string_view request_id) {
  py::object value = e.value();
  py::object status_code = try_attr(value, "status_code");
  // try_attr discards a failed read, so both attributes have to be readable before the exception
  // counts as the application's own answer.
  py::object body = status_code ? try_attr(value, "body") : py::object();
  if (status_code && body) {
    std::uint16_t status = 500;
    try {
      status = extract_int<std::uint16_t>(status_code);
    } catch (py::error_already_set&) {
      status = 500;
    }
    // Keeps three-digit codes. A 42 becomes 500 here with the body kept, while 150 passes and is
    // turned into the fixed 500 envelope by status_response.
    if (status < 100 || status > 999) status = 500;
    // A body that has no JSON form is replaced by a fixed one; the status the application chose is
    // kept.
    std::string json;
    try {
      json = core::to_json(py_any_to_json_value_tuples_as_lists(body));
    } catch (py::error_already_set&) {
      json = "{\"error\":{\"code\":\"HANDLER_ERROR\",\"message\":\"handler raised OrlanHandlerError\"}}";
    }
    RUDIVIR_LOG(core::LogLevel::Info, kTarget, "orlan.handler_extract.error", {"handler", handler},
                {"status", static_cast<std::uint64_t>(status)});
    return status_response(status, std::move(json));
  }
  std::string text = exception_text(e);
  RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "orlan.handler_extract.raised", {"handler", handler}, {"error", text});
  return extract_internal_error_response(500, context, render_python_error(value), handler, request_id);
}

// Ends the handler call with this response.
struct Answer {
  // Thrown by the argument builders rather than returned, so that a failure several calls deep
  // skips the handler and reaches call_extractor_handler with its response ready.
  http::Response response;
};

// ---- the handler call ----------------------------------------------------------------------

struct HandlerContext {
  std::shared_ptr<const ExtractHandlerSpec> spec;
  std::string method;
  std::string uri;
  http::Headers headers;
  http::Body body;  // as received: possibly the pieces it arrived in
  // Stays empty when one of the captured values is not valid UTF-8, and each Path parameter then
  // receives None.
  std::vector<std::pair<std::string, std::string>> path_params;
  // Null when the request carries no ServingLoop; coroutines are then run with None as their loop.
  std::shared_ptr<PyRef> loop;
  // The error layer's id, empty without one; a view into the request, which the route's
  // coroutine keeps until the call has answered.
  std::string_view request_id;
  // A copy of the shared override map, filled and cleared inside call_extractor_handler. It owns
  // Python references, so it has to be empty whenever this context is destroyed without the
  // interpreter lock.
  std::map<std::uint64_t, py::object> overrides;
  // The multipart body parsed before the call took the interpreter lock, for the first
  // Multipart parameter.
  std::optional<std::expected<std::vector<orlan::UploadFile>, orlan::MultipartExtractError>> parsed_multipart;
};

// Parsing and spilling touch no Python object.
std::expected<std::vector<orlan::UploadFile>, orlan::MultipartExtractError> parse_multipart(
    const http::Headers& headers, const http::Body& body) {
  // The limit for one field equals the limit for the whole body, so a single upload may use all of
  // it. The spill threshold is 1u << 20, or 1048576 bytes.
  orlan::MultipartLimits limits;
  limits.max_body_bytes = kMultipartTotal;
  limits.max_field_bytes = kMultipartTotal;
  limits.max_fields = 1024;
  limits.spill_threshold_bytes = 1u << 20;
  return orlan::parse_multipart_body(headers, body, limits);
}

// Accepts tab and the range 32 to 126. An empty value passes.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

// Uses add rather than assignment, so a header sent twice keeps both values. Names are lowered in
// their ASCII letters.
py::object headers_to_multidict(const http::Headers& headers) {
  py::object module;
  try {
    module = py::module_::import("multidict");
  } catch (py::error_already_set& e) {
    std::string why = exception_text(e);
    PyErr_SetString(PyExc_ImportError, ("multidict>=6.0 is required for extractor handlers: " + why).c_str());
    throw py::error_already_set();
  }
  py::object md = module.attr("CIMultiDict")();
  py::object add = md.attr("add");
  for (const auto& [name, value] : headers) {
    std::string lower = name;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // Text goes in as str and anything else as bytes, so header bytes that are not valid UTF-8 do
    // not fail the whole map.
    if (visible_ascii(value)) {
      add(py::str(lower), py::str(value));
    } else {
      add(py::str(lower), py::bytes(value));
    }
  }
  return md;
}

// The single step from captured text to a Python value: a NUL raises ValueError, no converter
// gives the str itself, and otherwise the converter's result or exception is passed on. Callers
// catch the exception and answer 400.
py::object coerce_captured_value(const PyRef& converter, std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    throw_python(PyExc_ValueError, "captured value contains an embedded NUL byte");
  py::str value(text.data(), text.size());
  if (!converter) return value;
  return py::handle(converter.get())(value);
}

// Lets `def` and `async def` callables share one path: a coroutine is run to its end and gives its
// result, any other object comes back unchanged. The exact type check avoids a call into inspect
// for ordinary coroutines.
py::object resolve_awaitable(py::object object, const std::shared_ptr<PyRef>& loop) {
  if (!PyCoro_CheckExact(object.ptr())) {
    if (!extract_bool(cached_module(PyModuleId::Inspect).attr("iscoroutine")(object))) return object;
  }
  py::object bridge;
  // If the bridge cannot be imported, asyncio.run drives the coroutine on a loop of its own, and
  // the serving loop is not used.
  try {
    bridge = py::module_::import("rudivir.orlan._loop_bridge").attr("run_coroutine");
  } catch (py::error_already_set&) {
    return cached_module(PyModuleId::Asyncio).attr("run")(object);
  }
  py::object l = loop && *loop ? loop->object() : py::none();
  return bridge(object, l);
}

// A later pair replaces an earlier one with the same key. The ValueError for a NUL is what callers
// recognise as bad input.
py::dict text_dict(const auto& pairs) {
  py::dict out;
  for (const auto& [k, v] : pairs) {
    if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos)
      throw_python(PyExc_ValueError, "captured value contains an embedded NUL byte");
    out[py::str(k)] = py::str(v);
  }
  return out;
}

// The state of a single call. It borrows the context, which must outlive it, and keeps the header
// map, the Request object and the cached dependencies, so that parameters asking for the same
// thing share it. It must be used and destroyed with the interpreter lock held.
class HandlerCall {
 public:
  explicit HandlerCall(HandlerContext& ctx) : ctx_(ctx), view_(ctx.method, ctx.uri, ctx.headers) {}

  http::Response run() {
    const ExtractHandlerSpec& spec = *ctx_.spec;
    py::dict kwargs;
    for (const ExtractParam& p : spec.params) {
      // Arguments are built in signature order and the first failure ends the call with an Answer,
      // so the handler has not run by then.
      py::object value = argument_for(p);
      if (PyDict_SetItemString(kwargs.ptr(), p.name.c_str(), value.ptr()) != 0) {
        // Taking the pending Python error into this object also clears the indicator.
        py::error_already_set e;
        throw Answer{extract_internal_error_response(500, "kwargs build", exception_text(e), spec.name, rid())};
      }
    }
    py::object result;
    try {
      result = resolve_awaitable(py::handle(spec.callable.get())(**kwargs), ctx_.loop);
    } catch (py::error_already_set& e) {
      return handler_error_response(e, spec.name, "handler raised", rid());
    }
    // Kept apart from the call above so that the log tells a handler that raised from one whose
    // result could not be converted.
    try {
      return result_response(result);
    } catch (py::error_already_set& e) {
      return handler_error_response(e, spec.name, "handler result", rid());
    }
  }

 private:
  const std::string& name() const { return ctx_.spec->name; }
  std::string_view rid() const { return ctx_.request_id; }

  py::object headers() {
    // Built on first use. Each Headers parameter gets this same object, and Request is handed it
    // too.
    if (!headers_) {
      try {
        headers_ = headers_to_multidict(ctx_.headers);
      } catch (py::error_already_set& e) {
        throw Answer{extract_internal_error_response(500, "build headers", exception_text(e), name(), rid())};
      }
    }
    return headers_;
  }

  py::object request() {
    if (request_) return request_;
    try {
      py::object cls;
      try {
        cls = py::module_::import("rudivir.orlan.extractors").attr("Request");
      } catch (py::error_already_set& e) {
        std::string why = exception_text(e);
        PyErr_SetString(PyExc_ImportError, ("rudivir.orlan.extractors is required for Request handlers: " + why).c_str());
        throw py::error_already_set();
      }
      // The temporary request serves its path() alone. The string takes a copy within the same
      // statement, before the temporary and what it holds are gone.
      std::string path(http::Request{.target = ctx_.uri}.path());
      if (path.empty()) path = "/";
      py::dict kw;
      kw["method"] = py::str(ctx_.method);
      kw["path"] = py::str(path);
      // None means that the target has no query at all.
      kw["raw_query"] = view_.query() ? py::object(py::str(*view_.query())) : py::object(py::none());
      kw["query"] = text_dict(view_.query_params());
      kw["headers"] = headers();
      kw["cookies"] = text_dict(view_.cookies());
      kw["path_params"] = text_dict(ctx_.path_params);
      request_ = cls(**kw);
    } catch (py::error_already_set& e) {
      // A ValueError, such as the one text_dict raises for a NUL, counts as the client's fault and
      // gives 400; other failures give 500. An Answer thrown by headers() is not a Python error
      // and passes through this catch.
      if (e.matches(PyExc_ValueError)) throw Answer{coercion_failure_response(e, name(), "Request")};
      throw Answer{extract_internal_error_response(500, "build request", exception_text(e), name(), rid())};
    }
    return request_;
  }

  py::object dependency(const ExtractParam& p) {
    // Wraps the top of the tree alone. The nested steps call resolve_dependency directly, so an
    // exception from any depth is turned into a response once, here.
    try {
      return resolve_dependency(p);
    } catch (py::error_already_set& e) {
      throw Answer{handler_error_response(e, name(), "dependency raised", rid())};
    }
  }

  // Resolves depth first: cache, then override, then the sub-dependencies and the dependable
  // itself. If a and b both depend on c with caching on, c runs once and both receive the same
  // object.
  py::object resolve_dependency(const ExtractParam& p) {
    if (p.use_cache) {
      auto hit = cache_.find(p.dep_key);
      if (hit != cache_.end()) {
        RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "orlan.depends.resolved", {"dep_name", p.dep_name},
                    {"dep_key", p.dep_key}, {"cached", true});
        return hit->second;
      }
    }
    py::object value;
    auto replaced = ctx_.overrides.find(p.dep_key);
    if (replaced != ctx_.overrides.end()) {
      // A replacement is called without arguments, and the sub-dependencies of what it replaces
      // are not resolved for it. Its result is cached under the original key.
      value = resolve_awaitable(replaced->second(), ctx_.loop);
    } else {
      py::dict kw;
      for (const ExtractParam& s : p.sub) kw[py::str(s.name)] = resolve_dependency(s);
      value = resolve_awaitable(py::handle(p.dependable.get())(**kw), ctx_.loop);
    }
    // Stored after success only, since an exception leaves before this line.
    if (p.use_cache) cache_[p.dep_key] = value;
    RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "orlan.depends.resolved", {"dep_name", p.dep_name},
                {"dep_key", p.dep_key}, {"cached", false});
    return value;
  }

  py::object multipart() {
    std::expected<std::vector<orlan::UploadFile>, orlan::MultipartExtractError> parts;
    // The form parsed ahead of time can be given away once, as its files are moved out. Resetting
    // it makes a second Multipart parameter parse the body again.
    if (ctx_.parsed_multipart) {
      parts = std::move(*ctx_.parsed_multipart);
      ctx_.parsed_multipart.reset();
    } else {
      // Parsing may take long and touches no Python object, so other threads may run meanwhile.
      // The scope ends, and the lock is back, before make_multipart builds Python objects.
      GilRelease release;
      parts = parse_multipart(ctx_.headers, ctx_.body);
    }
    if (!parts) throw Answer{orlan::to_response(orlan::to_orlan_error(parts.error()))};
    try {
      return make_multipart(std::move(*parts));
    } catch (py::error_already_set& e) {
      throw Answer{extract_internal_error_response(500, "build Multipart", exception_text(e), "<multipart>", rid())};
    }
  }

  // The body as bytes, filled from its pieces in place.
  py::object body_bytes() {
    // A null source gives a bytes object with unset contents, which may be written until other
    // code sees it. The copy below relies on size() being the sum of the piece lengths.
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(ctx_.body.size()));
    if (!out) throw py::error_already_set();
    char* to = PyBytes_AS_STRING(out);
    for (std::string_view piece : ctx_.body.pieces()) {
      std::memcpy(to, piece.data(), piece.size());
      to += piece.size();
    }
    return py::reinterpret_steal<py::object>(out);
  }

  // Gives the parameter the whole JSON object, not the member with its name. An empty body counts
  // as {}, while malformed JSON or another kind of value, such as [1, 2], is answered with 400.
  py::object body_dict() {
    if (ctx_.body.empty()) return py::dict();
    auto parsed = core::read_json_value(ctx_.body);
    if (!parsed)
      throw Answer{extract_internal_error_response(400, "parse body as JSON object",
                                                   "parse JSON: " + parsed.error().to_string(), name())};
    if (!parsed->is_object())
      throw Answer{extract_internal_error_response(400, "parse body as JSON object",
                                                   "request body must be a JSON object for inputs-dict handlers",
                                                   name())};
    try {
      return json_value_to_py(*parsed);
    } catch (py::error_already_set& e) {
      throw Answer{extract_internal_error_response(500, "parse body as JSON object", exception_text(e), name(), rid())};
    }
  }

  py::object argument_for(const ExtractParam& p) {
    switch (p.form) {
      case Form::Headers: return headers();
      case Form::Bytes: return body_bytes();
      case Form::State: return ctx_.spec->state ? ctx_.spec->state.object() : py::none();
      case Form::Depends: return dependency(p);
      case Form::Request: return request();
      case Form::Multipart: return multipart();
      case Form::Path:
        try {
          for (const auto& [k, v] : ctx_.path_params)
            if (k == p.name) return coerce_captured_value(p.type_arg, v);
          // A name the route did not capture gives None without calling the converter.
          return py::none();
        } catch (py::error_already_set& e) {
          throw Answer{coercion_failure_response(e, name(), "Path")};
        }
      case Form::Query:
        try {
          py::dict query = text_dict(view_.query_params());
          if (!p.type_arg) return query;
          // The query pairs become keyword arguments: with "page=2" the type is called as
          // T(page="2"), with the value still a str. Whatever it raises is answered with 400.
          return py::handle(p.type_arg.get())(**query);
        } catch (py::error_already_set& e) {
          throw Answer{coercion_failure_response(e, name(), "Query")};
        }
      case Form::TypedHeader:
        try {
          // Python names cannot hold '-', so x_request_id looks up x-request-id.
          std::string header = p.name;
          for (char& c : header)
            if (c == '_') c = '-';
          auto value = http::valid_header_name(header) ? ctx_.headers.get(header) : std::nullopt;
          // A missing header and a value outside visible ASCII look the same to the handler: None.
          if (!value || !visible_ascii(*value)) return py::none();
          return coerce_captured_value(p.type_arg, *value);
        } catch (py::error_already_set& e) {
          throw Answer{coercion_failure_response(e, name(), "TypedHeader")};
        }
      case Form::Body: return body_dict();
    }
    return py::none();
  }

  // None gives 204, a tuple of two is (status, body), and anything else is a 200 with the JSON
  // form of the value. (201, {"id": 7}) gives status 201 with {"id":7}; a tuple of another length
  // is an ordinary value.
  http::Response result_response(py::handle result) {
    if (result.is_none()) return http::Response::empty(204);
    if (PyTuple_Check(result.ptr()) && PyTuple_GET_SIZE(result.ptr()) == 2) {
      py::handle first = PyTuple_GET_ITEM(result.ptr(), 0);
      std::uint16_t status = 0;
      // bool is a subclass of int in Python, so without the first test (True, x) would be read as
      // status 1.
      if (PyBool_Check(first.ptr()) || !PyLong_Check(first.ptr()))
        throw_python(PyExc_TypeError, "handler returned 2-tuple; first element must be int status code");
      try {
        status = extract_int<std::uint16_t>(first);
      } catch (py::error_already_set&) {
        throw_python(PyExc_TypeError, "handler returned 2-tuple; first element must be int status code");
      }
      // An informational status cannot end a request: as unusable as one outside the range.
      if (status < 200 || status > 999) throw_python(PyExc_ValueError, "invalid status: " + std::to_string(status));
      return status_response(status, core::to_json(py_any_to_json_value_tuples_as_lists(PyTuple_GET_ITEM(result.ptr(), 1))));
    }
    return json_body_response(200, core::to_json(py_any_to_json_value_tuples_as_lists(result)));
  }

  HandlerContext& ctx_;
  orlan::ExtractContext view_;
  py::object headers_;
  py::object request_;
  std::map<std::uint64_t, py::object> cache_;
};

// Takes the context by value and is the one place where a request enters Python. It acquires the
// lock, copies the overrides, runs the call and turns what is thrown, an Answer or a Python error,
// into a response.
http::Response call_extractor_handler(HandlerContext ctx) {
  // Acquiring can fail while the interpreter shuts down. The branch below therefore touches no
  // Python object and answers 500.
  auto gil = GilAcquire::try_acquire();
  if (!gil) {
    return extract_internal_error_response(500, "handler task panicked", "the Python interpreter is shutting down",
                                           ctx.spec->name, ctx.request_id);
  }
  http::Response response;
  {
    // Python objects of the call die here, with the lock held.
    std::map<std::uint64_t, py::object> overrides;
    {
      // The map is copied under its mutex, so the call works with one set of overrides from start
      // to end and runs Python code without holding the mutex. Taking new references needs the
      // interpreter lock acquired above.
      std::lock_guard lock(ctx.spec->overrides->mu);
      for (const auto& [key, fake] : ctx.spec->overrides->map) overrides.emplace(key, fake.object());
    }
    ctx.overrides = std::move(overrides);
    try {
      HandlerCall call(ctx);
      response = call.run();
    } catch (Answer& answer) {
      response = std::move(answer.response);
    } catch (py::error_already_set& e) {
      response = handler_error_response(e, ctx.spec->name, "handler raised", ctx.request_id);
    }
    // `ctx` is a parameter and outlives the local lock holder, so its Python references have to go
    // now. The HandlerCall is already gone, as its scope was the try block.
    ctx.overrides.clear();
  }
  return response;
}

http::Handler extractor_route(std::shared_ptr<const ExtractHandlerSpec> spec,
                              std::shared_ptr<CallPool> pool) {
  // Each request runs one of three ways: as a step left for the event loop's stage, directly on
  // the caller's thread, or on the call pool. All of them end in call_extractor_handler.
  return [spec = std::move(spec), pool = std::move(pool)](http::Request req) -> boost::asio::awaitable<http::Response> {
    // Checked before anything is moved or parsed, and whatever the handler's parameters are. A
    // body of exactly 16785408 bytes still passes; one byte more is refused.
    if (req.body.size() > kBodyAllowance) {
      orlan::MultipartExtractError too_large{orlan::MultipartExtractError::Kind::BodyTooLarge, {}, {}, kBodyAllowance,
                                             kMultipartTotal};
      co_return orlan::to_response(orlan::to_orlan_error(too_large));
    }
    HandlerContext ctx;
    ctx.spec = spec;
    if (auto* params = req.extensions.get<http::PathParams>()) {
      // One invalid value drops the whole set, so that the handler does not see half of its
      // captures.
      bool valid = true;
      for (const auto& [k, v] : params->values)
        if (!utf8::is_valid(v)) valid = false;
      if (valid) ctx.path_params = params->values;
    }
    if (auto* loop = req.extensions.get<ServingLoop>()) ctx.loop = loop->loop;
    ctx.request_id = orlan::request_id_of(req);
    LoopStage* stage = req.extensions.get<LoopStage>();
    ctx.method = req.method;
    ctx.uri = req.target;
    ctx.headers = std::move(req.headers);
    ctx.body = std::move(req.body);
    const bool multipart_form = std::any_of(spec->params.begin(), spec->params.end(),
                                            [](const ExtractParam& p) { return p.form == Form::Multipart; });
    try {
      // On the event loop that received the body, without the interpreter lock: the form is
      // parsed here, while the body is still in this core's cache, and only the call goes on.
      if (stage != nullptr && stage->on_loop() && !stage->python_step) {
        if (multipart_form) ctx.parsed_multipart = parse_multipart(ctx.headers, ctx.body);
        // Suspends the coroutine and hands its continuation to the initiation. Nothing runs yet:
        // the stage receives a step that owns the context, and whoever runs that step later
        // produces the response.
        co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(http::Response)>(
            [&](auto resume) {
              stage->python_step = [resume = std::move(resume), ctx = std::move(ctx), spec]() mutable {
                http::Response r;
                // Copied out before the context is moved away, since the catch below still needs
                // the id. It is a view into the request, which the suspended coroutine keeps.
                std::string_view request_id = ctx.request_id;
                try {
                  r = call_extractor_handler(std::move(ctx));
                } catch (const std::exception& e) {
                  r = extract_internal_error_response(500, "handler task panicked", e.what(), spec->name, request_id);
                }
                // Read from the continuation before the next line moves it. Posting to that
                // executor resumes the coroutine there, and not inside the thread that runs the
                // Python step.
                auto executor = boost::asio::get_associated_executor(resume);
                boost::asio::post(executor, [resume = std::move(resume), r = std::move(r)]() mutable {
                  std::move(resume)(std::move(r));
                });
              };
            },
            boost::asio::use_awaitable);
      }
      // A request an ASGI dispatch drives on its caller's thread calls Python right there:
      // that thread waits for this answer anyway, and no hand-off is cheaper than one. On a
      // dispatch thread, which holds no interpreter lock, the multipart body is parsed first,
      // so that the call takes the lock once rather than letting it go again for the parse.
      if (core::async::drives_caller_loop()) {
        // Zero means that this thread does not hold the interpreter lock. When it does, the parse
        // is left to HandlerCall::multipart, which releases the lock around it.
        if (PyGILState_Check() == 0 && multipart_form) {
          ctx.parsed_multipart = parse_multipart(ctx.headers, ctx.body);
        }
        co_return call_extractor_handler(std::move(ctx));
      }
      // The lambda refers to `ctx` in this coroutine's frame, which stays suspended until the pool
      // has answered. No form is parsed ahead on this way, so a Multipart parameter parses during
      // the call.
      http::Response r = co_await pool->queue.run<http::Response>([&] { return call_extractor_handler(std::move(ctx)); });
      co_return r;
    } catch (const std::exception& e) {
      // The context may have been moved from by now, so the id is read from the request again.
      co_return extract_internal_error_response(500, "handler task panicked", e.what(), spec->name,
                                                orlan::request_id_of(req));
    }
  };
}

// ---- registration ------------------------------------------------------------------------

std::vector<orlan::MethodCode> method_codes(py::handle methods) {
  // A str is itself a sequence, so "GET" would be taken as the methods "G", "E" and "T". It is
  // refused before the loop.
  if (PyUnicode_Check(methods.ptr())) throw_not_instance(methods, "Sequence[HttpMethod]");
  std::vector<orlan::MethodCode> out;
  for (py::handle m : methods) {
    std::string text;
    if (PyUnicode_Check(m.ptr())) {
      text = extract_string(m);
    } else {
      // An HttpMethod value: its text form names the method.
      text = py::str(m).cast<std::string>();
      // Keeps what follows the last dot, so "HttpMethod.GET" becomes "GET".
      if (auto dot = text.rfind('.'); dot != std::string::npos) text = text.substr(dot + 1);
    }
    for (char& c : text)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    // The position is cast to MethodCode, so this order has to match that enum. Lower-case input
    // was raised just above, which makes "get" and "GET" equal.
    static constexpr std::string_view names[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"};
    bool found = false;
    for (std::size_t i = 0; i < 7; ++i) {
      if (text == names[i]) {
        out.push_back(static_cast<orlan::MethodCode>(i));
        found = true;
      }
    }
    if (!found) throw_python(PyExc_ValueError, "unknown HTTP method: " + core::debug_str(text));
  }
  return out;
}

// Serves both registrations; `route` holds the path and methods, and is empty when the handler is
// registered by name alone. The arguments are converted first, so a bad one raises before the
// application is changed.
void register_extract(py::handle self, py::handle name, std::optional<std::pair<py::handle, py::handle>> route,
                      py::handle func) {
  if (!is_orlan(self)) throw_not_instance(self, "Orlan");
  std::string handler_name = argument("name", [&] { return extract_string(name); });
  std::optional<std::string> path;
  std::vector<orlan::MethodCode> methods;
  if (route) {
    path = argument("path", [&] { return extract_string(route->first); });
    methods = argument("methods", [&] { return method_codes(route->second); });
  }
  py::object state = orlan_state(self);
  // Reads the signature before the platform is touched: an unreadable signature or a dependency
  // cycle raises here with nothing registered.
  auto spec = analyse_extractor_signature(handler_name, func, state, orlan_dependency_overrides(self));
  auto handler = extractor_route(std::move(spec), orlan_call_pool(self));
  with_orlan_platform(self, [&](orlan::Orlan& app) {
    orlan::ExtractHandlerEntry entry;
    entry.name = handler_name;
    entry.path = path;
    entry.methods = methods;
    entry.handler = std::move(handler);
    // An entry without a path goes to handler_extract, and one with a path to endpoint_extract
    // together with its methods.
    if (path) {
      app.endpoint_extract(std::move(entry));
    } else {
      app.handler_extract(std::move(entry));
    }
    (void)app.event_bus()->publish(orlan::OrlanEvent::handler_registered(handler_name));
  });
  if (path) {
    RUDIVIR_LOG(core::LogLevel::Info, kAppTarget, "orlan.endpoint_extract.registered", {"handler", handler_name},
                {"path", *path});
  } else {
    RUDIVIR_LOG(core::LogLevel::Info, kAppTarget, "orlan.handler_extract.registered", {"handler", handler_name});
  }
}

// The Orlan class gets its extractor registrations here, after the application area made it.
void add_orlan_method(py::handle orlan_class, const char* name, py::cpp_function method) {
  // A failed assignment leaves a Python error pending, which is passed on as an exception.
  if (PyObject_SetAttrString(orlan_class.ptr(), name, method.ptr()) != 0) throw py::error_already_set();
}

}  // namespace

// Publishes the two upload types and attaches both registration methods to the class. The module
// must already hold Orlan, or the attribute lookup raises.
void register_request_extractors(py::module_& module) {
  add_to_module(module, "UploadFile", upload_file_type(module));
  add_to_module(module, "Multipart", multipart_type(module));
  py::handle orlan_class = module.attr("Orlan");
  add_orlan_method(orlan_class, "handler_extract",
                   py::cpp_function(
                       [](py::handle self, py::handle name, py::handle func) {
                         register_extract(self, name, std::nullopt, func);
                       },
                       py::name("handler_extract"), py::is_method(orlan_class), py::arg("name"), py::arg("func"),
                       signature_doc("handler_extract", "self, name, func",
                                     "Registers an extractor handler at POST /api/{name}: each parameter is filled "
                                     "from the request by its annotation.")
                           .c_str()));
  add_orlan_method(orlan_class, "endpoint_extract",
                   py::cpp_function(
                       [](py::handle self, py::handle name, py::handle path, py::handle methods, py::handle func) {
                         register_extract(self, name, std::make_pair(path, methods), func);
                       },
                       py::name("endpoint_extract"), py::is_method(orlan_class), py::arg("name"), py::arg("path"),
                       py::arg("methods"), py::arg("func"),
                       signature_doc("endpoint_extract", "self, name, path, methods, func",
                                     "Registers an extractor handler at `path` for each of `methods`.")
                           .c_str()));
}

}  // namespace rudivir::python

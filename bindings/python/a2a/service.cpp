// A2AService: a synchronous Python handler behind the engine's A2A service, with an
// optional Python authenticator and the authorization policy it enables, and the
// constant holder A2AAuthorizationPolicy. The handler runs on the Python call pool
// (PythonHandlerExecutor); so does the authenticator, called by the dispatcher. Neither's
// failure is ever disclosed to the peer.
#include "a2a/service_object.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "a2a/card.h"
#include "a2a/python_handler_executor.h"
#include "a2a/records_json.h"
#include "a2a/shared.h"
#include "toolkit/binding.h"
#include "toolkit/python_calls.h"
#include "toolkit/sequence.h"
#include "url/url.h"
#include "utf8/utf8.h"
#include "vuzuvozu/errors.h"
#include "vuzuvozu/governance.h"

namespace rudivir::python::a2a_area {
namespace {

using a2a::A2aError;
using a2a::AuthorizationPolicy;

// Each spelling's position has to equal the numeric value of its policy: spelling() indexes this
// table with the enumerator, and parse_policy() casts the index back. Reordering one side alone
// would silently map a caller's policy to a different one.
constexpr std::string_view kPolicySpellings[] = {"DENY_ALL", "REQUIRE_SCOPES", "ALLOW_AUTHENTICATED"};

// Carries no state. pybind11 needs a C++ type to bind, and this one only hosts class attributes
// and static methods.
struct PolicyClass {};

ClassType policy_class{"A2AAuthorizationPolicy"};
ClassType service_class{"A2AService"};

std::string_view spelling(AuthorizationPolicy policy) { return kPolicySpellings[static_cast<std::size_t>(policy)]; }

// Underscores dropped and the rest upper-cased by the Unicode mapping, then compared with
// the spellings without their underscores: deny_all and DenyAll pass, " DENY_ALL" does not.
std::optional<AuthorizationPolicy> parse_policy(py::handle text) {
  // The text goes through Python's own str methods, so "Deny__All" becomes "DENYALL" and matches
  // index 0, while "REQUIRE-SCOPES" keeps its hyphen and matches nothing. The result is held in a
  // local because f below is only a view.
  py::object folded = text.attr("replace")("_", "").attr("upper")();
  const std::string_view f = extract_str(folded);
  for (std::size_t i = 0; i < std::size(kPolicySpellings); ++i) {
    std::string bare;
    for (char c : kPolicySpellings[i])
      if (c != '_') bare += c;
    if (f == bare) return static_cast<AuthorizationPolicy>(i);
  }
  return std::nullopt;
}

// Quotes the spelling as the caller wrote it, not the folded form. Since it never returns,
// make_service can dereference the parsed policy afterwards.
[[noreturn]] void policy_refused(std::string_view given) {
  throw_python(PyExc_ValueError, "'" + std::string(given) +
                                     "' is not an A2A AuthorizationPolicy; expected one of [\"DENY_ALL\", "
                                     "\"REQUIRE_SCOPES\", \"ALLOW_AUTHENTICATED\"]");
}

// PyObject_IsTrue returns -1 with a Python exception set when the truth test itself fails.
// Rethrowing keeps that from being read as false with an error still pending.
bool truthy(py::handle value) {
  const int v = PyObject_IsTrue(value.ptr());
  if (v < 0) throw py::error_already_set();
  return v == 1;
}

// A callback the engine calls from a blocking worker thread must be a plain callable.
void check_callback(const std::string& name, py::handle callback) {
  if (!PyCallable_Check(callback.ptr())) throw_python(PyExc_ValueError, name + " must be callable");
  py::handle inspect = cached_module(PyModuleId::Inspect);
  // Both tests look at the function object, not at what it returns. A plain lambda that returns a
  // coroutine therefore passes here, which is why principal_of() inspects the authenticator's
  // result as well.
  if (truthy(inspect.attr("iscoroutinefunction")(callback)) || truthy(inspect.attr("isasyncgenfunction")(callback))) {
    throw_python(PyExc_ValueError,
                 name +
                     " must be a synchronous `def`, not an `async def` or an async generator: the A2A executor "
                     "invokes it from a blocking worker thread on which an asynchronous runtime may already be "
                     "running, and starting a nested runtime there would abort the interpreter. Call the async work "
                     "from a synchronous function, or use a synchronous client.");
  }
}

bool blank(std::string_view text) { return utf8::trim_white_space(text).empty(); }

// ---------------------------------------------------------------------------
// The authenticator bridge

A2aError not_authenticated() {
  // One fixed error serves every refusal in authenticate(), so the peer cannot tell a rejected
  // credential from an exception or a malformed result.
  return A2aError::make(a2a::A2aErrorKind::UnsupportedOperation, "A2A credentials were not authenticated");
}

// Instances must be owned by a shared_ptr, as make_service does with make_shared, because
// authenticate_async() calls shared_from_this().
class PythonAuthenticator final : public a2a::A2aAuthenticator {
 public:
  PythonAuthenticator(py::handle callable, std::string name) : callable_(callable), name_(std::move(name)) {}

  // On the Python call pool, never on the shared blocking pool: a request cut while the
  // authenticator runs abandons the call.
  boost::asio::awaitable<std::optional<std::expected<a2a::A2aPrincipal, A2aError>>> authenticate_async(
      std::optional<std::string> credential) override {
    // The closure owns all it touches: self, the credential and the outcome slot. An abandoned
    // call may still be running after this coroutine is gone, and references into its frame would
    // then dangle.
    auto self = std::static_pointer_cast<PythonAuthenticator>(shared_from_this());
    auto outcome = std::make_shared<std::optional<std::expected<a2a::A2aPrincipal, A2aError>>>();
    auto running = run_a2a_python_call(name_, [self, credential = std::move(credential), outcome] {
      outcome->emplace(self->authenticate(credential));
    });
    const bool ran = co_await std::move(running);
    // The three results stay distinct: nullopt means the call did not run to an outcome, an
    // unexpected value means the credentials were refused, and a principal means they were
    // accepted.
    if (!ran || !*outcome) co_return std::nullopt;
    co_return std::move(*outcome);
  }

  std::expected<a2a::A2aPrincipal, A2aError> authenticate(const std::optional<std::string>& credential) override {
    // Taken before the try block so that the GIL is still held while the catch handlers run, which
    // touch Python's error state. If it cannot be acquired, the credentials are refused without
    // calling Python.
    auto gil = GilAcquire::try_acquire();
    if (!gil) return std::unexpected(not_authenticated());
    try {
      auto principal = principal_of(credential);
      if (!principal) return std::unexpected(not_authenticated());
      return std::move(*principal);
    } catch (py::error_already_set&) {
      // What the authenticator raised stays here: never sent, never logged.
      return std::unexpected(not_authenticated());
    } catch (...) {
      // A C++ exception may leave Python's error indicator set. Clearing it keeps a stale error
      // from surfacing in a later, unrelated Python call on this thread.
      PyErr_Clear();
      return std::unexpected(not_authenticated());
    }
  }

 private:
  // Turns the authenticator's dict into a principal. A result of the wrong shape gives nullopt and
  // a Python failure throws; authenticate() folds both into the same refusal. For example,
  // {"subject": "agent-7", "scopes": ["read"], "tenant": None} yields one scope and no tenant.
  std::optional<a2a::A2aPrincipal> principal_of(const std::optional<std::string>& credential) const {
    // A request without a credential still reaches the authenticator, with None as the argument,
    // so the Python code decides what an anonymous caller gets.
    py::object result = call_with(callable_.object(), {credential ? py::object(to_py_str(*credential)) : py::none()});
    if (truthy(cached_module(PyModuleId::Inspect).attr("iscoroutine")(result))) {
      // Closing the coroutine keeps Python from warning that it was never awaited; nothing here
      // could run it.
      result.attr("close")();
      return std::nullopt;
    }
    if (!PyDict_Check(result.ptr())) return std::nullopt;
    // These lookups return borrowed references, or null for an absent key. They are kept alive by
    // result, which must stay in scope until the values have been copied out.
    PyObject* subject = PyDict_GetItemString(result.ptr(), "subject");
    PyObject* scopes = PyDict_GetItemString(result.ptr(), "scopes");
    PyObject* tenant = PyDict_GetItemString(result.ptr(), "tenant");
    if (subject == nullptr || !PyUnicode_Check(subject) || scopes == nullptr) return std::nullopt;
    a2a::A2aPrincipal principal;
    principal.subject = extract_string(subject);
    if (blank(principal.subject)) return std::nullopt;
    for (std::string& scope : extract_str_sequence(scopes)) principal.scopes.insert(std::move(scope));
    if (tenant != nullptr && tenant != Py_None) {
      if (!PyUnicode_Check(tenant)) return std::nullopt;
      principal.tenant = extract_string(tenant);
      // A blank tenant refuses the whole principal instead of counting as absent; only a missing
      // key or None means no tenant.
      if (blank(*principal.tenant)) return std::nullopt;
    }
    return principal;
  }

  PyRef callable_;
  std::string name_;  // for the Python call pool's messages
};

// ---------------------------------------------------------------------------
// The handler bridge

std::optional<DisclosureRefusal> disclosure_refusal(py::handle exception) {
  // The return value has three cases: nullopt when the exception is of another type, a refusal
  // without a reason when the type matches but its reason cannot be read, and a refusal with a
  // reason otherwise. A failing attribute read thus never hides that this was a disclosure
  // refusal.
  const int matches = PyObject_IsInstance(exception.ptr(), vuzuvozu::required_field_unavailable_error().get());
  if (matches < 0) throw py::error_already_set();
  if (matches == 0) return std::nullopt;
  DisclosureRefusal refusal;
  PyObject* reason = PyObject_GetAttrString(exception.ptr(), "reason");
  if (reason == nullptr) {
    PyErr_Clear();
    return refusal;
  }
  py::object held = py::reinterpret_steal<py::object>(reason);
  py::object member = vuzuvozu::required_field_reason_member(0);
  // The reason must be an instance of the same type as the known member 0. A bare integer in that
  // attribute is not taken as an index.
  const int typed = PyObject_IsInstance(held.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(member.ptr())));
  if (typed < 0) PyErr_Clear();
  if (typed != 1) return refusal;
  PyObject* number = PyNumber_Long(held.ptr());
  if (number == nullptr) {
    PyErr_Clear();
    return refusal;
  }
  // A number too large for a long comes back as -1 with OverflowError set, so it fails the range
  // test and the else branch clears the error. An index equal to the table's size is also out of
  // range and leaves the reason unset.
  const long index = PyLong_AsLong(number);
  Py_DECREF(number);
  if (index >= 0 && static_cast<std::size_t>(index) < std::size(kDisclosureReasons)) {
    refusal.reason = std::string(kDisclosureReasons[index]);
  } else {
    PyErr_Clear();
  }
  return refusal;
}

HandlerMessageBridge record_bridge() {
  HandlerMessageBridge bridge;
  bridge.wrap_message = [](const a2a::Message& message) { return message_into_py(message); };
  // The result is tried as a message first and then as a task; nullopt reports that the handler
  // returned something else.
  bridge.unwrap_result = [](py::handle result) -> std::optional<a2a::ExecutorOutcome> {
    if (auto message = message_of(result)) return a2a::ExecutorOutcome(std::move(*message));
    if (auto task = task_of(result)) return a2a::ExecutorOutcome(std::move(*task));
    return std::nullopt;
  };
  bridge.disclosure_refusal = &disclosure_refusal;
  return bridge;
}

// ---------------------------------------------------------------------------
// A2AService

std::unique_ptr<ServiceObject> make_service(py::handle name_arg, py::handle description_arg, py::handle base_url_arg,
                                            py::handle handler, py::handle authenticator, py::handle skill_tags_arg,
                                            py::handle policy_arg) {
  // Arguments are all converted before any value is checked, so a wrongly typed argument is
  // reported ahead of a bad URL or callback.
  const std::string name = argument("name", [&] { return extract_string(name_arg); });
  const std::string description = argument("description", [&] { return extract_string(description_arg); });
  const std::string base_url = argument("base_url", [&] { return extract_string(base_url_arg); });
  std::optional<std::vector<std::string>> skill_tags;
  if (!skill_tags_arg.is_none()) skill_tags = argument("skill_tags", [&] { return extract_str_sequence(skill_tags_arg); });
  // Only the type is checked here and the text is discarded. The spelling is parsed further down,
  // once it is known that an authenticator was given.
  if (!policy_arg.is_none()) argument("policy", [&] { return extract_str(policy_arg); });

  check_callback("handler", handler);
  if (!authenticator.is_none()) check_callback("authenticator", authenticator);

  auto url = url::parse(base_url);
  if (!url) throw_python(PyExc_ValueError, "base_url must be an absolute HTTP(S) URL");
  const bool http = url->scheme == "http" || url->scheme == "https";
  const bool has_host = url->host && url->host->kind != url::HostKind::Empty;
  // The name is tested together with the URL because both share one message. A URL without a host,
  // or one with a scheme other than http or https, is refused here even though it parsed.
  if (!http || !has_host || url->has_credentials() || url->query || url->fragment || blank(name)) {
    throw_python(PyExc_ValueError,
                 "name must be nonempty; base_url must be HTTP(S) without credentials, query or fragment");
  }

  std::vector<std::string> tags;
  if (!skill_tags) {
    // Only this default tag is trimmed: the name " echo " gives the tag "echo", while the skill's
    // id and name keep the spaces. Tags passed by the caller are stored as given.
    tags.emplace_back(utf8::trim_white_space(name));
  } else {
    // An empty list is not the same as None: None selects the default tag, whereas [] is refused,
    // as is a list with a single blank entry among good ones.
    bool usable = !skill_tags->empty();
    for (const std::string& tag : *skill_tags) usable = usable && !blank(tag);
    if (!usable) throw_python(PyExc_ValueError, "skill_tags must contain at least one nonblank string");
    tags = std::move(*skill_tags);
  }

  // The skill goes through the data model's own reader, as any skill a card carries.
  std::string skill_json;
  core::JsonWriter w(skill_json);
  w.begin_object();
  w.key("description");
  w.string(description);
  w.key("id");
  w.string(name);
  w.key("name");
  w.string(name);
  w.key("tags");
  w.begin_array();
  for (const std::string& tag : tags) w.string(tag);
  w.end_array();
  w.end_object();
  auto skill = a2a::from_json<a2a::AgentSkill>(skill_json);
  if (!skill) throw_python(PyExc_ValueError, "invalid agent identity");
  a2a::AgentCard card = a2a::base_agent_card(name, description, tags);
  card.skills = {std::move(*skill)};

  // Stays empty exactly when there is no authenticator, so has_value() later decides both whether
  // the core gets one and what auth_enforced reports.
  std::optional<AuthorizationPolicy> policy;
  if (!authenticator.is_none()) {
    // An authenticator without a policy authenticates callers but grants them nothing until a
    // wider policy is chosen.
    policy = AuthorizationPolicy::DenyAll;
    if (!policy_arg.is_none()) {
      policy = parse_policy(policy_arg);
      if (!policy) policy_refused(extract_str(policy_arg));
    }
  } else if (!policy_arg.is_none()) {
    throw_python(PyExc_ValueError,
                 "policy requires an authenticator: without one no operation is authenticated and the policy is "
                 "never consulted");
  }

  auto executor =
      std::make_shared<PythonHandlerExecutor>(handler, record_bridge(), fmt::format("A2A handler '{}'", name));
  auto core = std::make_shared<a2a::A2aServiceCore>(std::move(card), base_url, std::move(executor));
  // Authenticator and policy are installed together or not at all. Without an authenticator the
  // core keeps its own defaults for both.
  if (policy) {
    core->authenticator =
        std::make_shared<PythonAuthenticator>(authenticator, fmt::format("A2A authenticator '{}'", name));
    core->policy = *policy;
  }
  return std::make_unique<ServiceObject>(ServiceObject{std::move(core), policy.has_value()});
}

py::handle make_service_type(py::module_ module) {
  return service_class.get_or_create([&] {
    DocOptions options;
    py::class_<ServiceObject> cls(
        module, "A2AService",
        signature_doc("A2AService",
                      "name, description, base_url, handler, *, authenticator=None, skill_tags=None, policy=None",
                      "An A2A agent served by a synchronous Python handler, called as handler(message, context).\n"
                      "\n"
                      "The handler returns an A2AMessage (the reply) or an A2ATask. Without an authenticator\n"
                      "the service answers every caller; with one, `policy` decides what an authenticated\n"
                      "caller may do (DENY_ALL when not given).")
            .c_str());
    cls.def(py::init(&make_service), py::arg("name"), py::arg("description"), py::arg("base_url"), py::arg("handler"),
            py::kw_only(), py::arg("authenticator") = py::none(), py::arg("skill_tags") = py::none(),
            py::arg("policy") = py::none());
    cls.def_property_readonly("auth_enforced", [](const ServiceObject& self) { return self.auth_enforced; });
    cls.def_property_readonly("authentication", [](const ServiceObject& self) {
      return to_py_str(self.auth_enforced ? "ENFORCED" : "UNENFORCED");
    });
    // Reads the core's field even when no authenticator is set, in which case it shows the core's
    // default and not a rule in force. Read it together with auth_enforced.
    cls.def_property_readonly("authorization_policy",
                              [](const ServiceObject& self) { return to_py_str(spelling(self.core->policy)); });
    return py::object(cls);
  });
}

py::handle make_policy_type(py::module_ module) {
  return policy_class.get_or_create([&] {
    DocOptions options;
    py::class_<PolicyClass> cls(module, "A2AAuthorizationPolicy",
                                "The spellings of the A2A authorization policies, narrowest first: DENY_ALL,\n"
                                "REQUIRE_SCOPES and ALLOW_AUTHENTICATED. They are plain strings, so a caller may\n"
                                "pass a literal spelling instead.");
    for (std::string_view s : kPolicySpellings) cls.attr(std::string(s).c_str()) = to_py_str(s);
    cls.def_static(
        "all",
        [] {
          py::list out;
          for (std::string_view s : kPolicySpellings) out.append(to_py_str(s));
          return out;
        },
        signature_doc("all", "", "Every valid spelling, narrowest first.").c_str());
    cls.def_static(
        "is_valid",
        [](py::handle policy) {
          // Extracting first makes a non-string argument raise an error; only strings get a True
          // or False answer.
          argument("policy", [&] { return extract_str(policy); });
          return parse_policy(policy).has_value();
        },
        py::arg("policy"), signature_doc("is_valid", "policy", "Whether the spelling names a policy.").c_str());
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

}  // namespace

// Hands out shared ownership, so the core stays alive for its user even after the Python
// A2AService object has been collected. The type is checked first so that a wrong object is
// reported by the expected class name.
std::shared_ptr<const a2a::A2aServiceCore> a2a_service_core(py::handle service) {
  if (!py::isinstance<ServiceObject>(service)) throw_not_instance(service, "A2AService");
  return service.cast<const ServiceObject&>().core;
}

py::handle service_type(py::module_ module) { return make_service_type(module); }
py::handle authorization_policy_type(py::module_ module) { return make_policy_type(module); }

}  // namespace rudivir::python::a2a_area

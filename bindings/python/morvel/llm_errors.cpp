// The LlmError family and the mapping of client errors onto it, secret copies, the
// governance slot of the constructors and their checks of the governance posture.
#include <string>
#include <utility>
#include <vector>

#include "core/governance_posture.h"
#include "crypto/wipe.h"
#include "llm_area.h"
#include "utf8/utf8.h"

namespace rudivir::python::llm_area {

// Turns client errors into Python exceptions and decides whether a model client may be built with
// or without governance. An engine class is first recorded together with its factory; a governance
// argument is then matched against those records, and the matching factory builds the interceptor
// for a role address. The record list is shared process state and has to be filled before an
// engine instance can be accepted. The posture checks cover a client that has no such pair
// attached. SecretText stands apart from this and only looks after its own buffer.
ExceptionType llm_error{"LlmError",
                        "Root exception for all LLM client errors.\n"
                        "\n"
                        "All specific LLM errors inherit from this class, so callers can write\n"
                        "``except LlmError`` to handle any LLM failure uniformly.",
                        [] { return PyExc_Exception; }};
ExceptionType llm_api_error{"LlmApiError",
                            "Raised when the LLM provider returns an error response.\n"
                            "\n"
                            "Maps to `LlmClientError::ApiError`.",
                            [] { return llm_error.get(); }};
ExceptionType llm_auth_error{"LlmAuthError",
                             "Raised when the API key is missing or not configured for the provider.\n"
                             "\n"
                             "Maps to `LlmClientError::MissingApiKey` and `LlmClientError::NoKeysConfigured`.",
                             [] { return llm_error.get(); }};
ExceptionType llm_provider_error{"LlmProviderError",
                                 "Raised when the requested provider is not supported.\n"
                                 "\n"
                                 "Maps to `LlmClientError::UnsupportedProvider`.",
                                 [] { return llm_error.get(); }};
ExceptionType llm_timeout_error{"LlmTimeoutError",
                                "Raised when an LLM HTTP request times out or retries are exhausted.\n"
                                "\n"
                                "Maps to `LlmClientError::Http` (when timeout) and "
                                "`LlmClientError::RetriesExhausted`.",
                                [] { return llm_error.get(); }};

PythonError llm_error_to_pyerr(const morvel::LlmClientError& error) {
  using Kind = morvel::LlmClientError::Kind;
  PyObject* type = nullptr;
  // Governance is the one kind mapped outside the family: it becomes a ValueError, so an `except
  // LlmError` handler does not catch it. A kind without a case of its own falls back to the root
  // LlmError.
  switch (error.kind) {
    case Kind::ApiError: type = llm_api_error.get(); break;
    case Kind::MissingApiKey:
    case Kind::NoKeysConfigured: type = llm_auth_error.get(); break;
    case Kind::UnsupportedProvider: type = llm_provider_error.get(); break;
    // The client reports a transport time-out as its own Timeout kind, so a plain
    // transport failure is never one.
    case Kind::RetriesExhausted:
    case Kind::Timeout: type = llm_timeout_error.get(); break;
    case Kind::Governance: type = PyExc_ValueError; break;
    default: type = llm_error.get(); break;
  }
  return PythonError{type, error.message()};
}

void raise_llm_error(const morvel::LlmClientError& error) { throw_python(llm_error_to_pyerr(error)); }

// Wipes capacity() rather than size(), because bytes of a longer earlier value can remain beyond
// the current end of the string.
SecretText::~SecretText() { crypto::secure_wipe(text.data(), text.capacity()); }

std::string SecretText::release() {
  // This has to be a copy. Moving the string out could hand over the same heap buffer, leaving
  // nothing here to wipe, or wiping what the caller received.
  std::string out(text);
  crypto::secure_wipe(text.data(), text.capacity());
  text.clear();
  return out;
}

namespace {

// The classes the governance slot accepts, each with its factory; filled at start-up
// (and by the test hooks), read with the interpreter lock held.
struct GovernanceRecord {
  PyObject* type;  // kept for the process
  InterceptorFactory factory;
};
std::vector<GovernanceRecord>& governance_records() {
  // Allocated on first use and deliberately not freed, so no destructor runs at process exit, when
  // the interpreter may already be gone.
  static auto* records = new std::vector<GovernanceRecord>();
  return *records;
}

// The first match in recording order wins, and instances of subclasses match too. The pointer
// refers into the vector, so use it at once: recording another class may reallocate the storage.
const GovernanceRecord* record_of(py::handle object) {
  for (const auto& record : governance_records()) {
    if (PyObject_TypeCheck(object.ptr(), reinterpret_cast<PyTypeObject*>(record.type))) return &record;
  }
  return nullptr;
}

constexpr std::string_view kGovernanceClassName = "ZelkGovernanceEngine";

void record_from_capsule(PyObject* type, InterceptorFactory factory) {
  record_governance_engine_class(py::handle(type), factory);
}

}  // namespace

void record_governance_engine_class(py::handle type, InterceptorFactory factory) {
  // Recording the same type again replaces its factory in place. That keeps one entry per type and
  // takes no second reference.
  for (auto& record : governance_records()) {
    if (record.type == type.ptr()) {
      record.factory = factory;
      return;
    }
  }
  // inc_ref gives the record its own reference, so the type pointer stays valid for later checks.
  governance_records().push_back({type.inc_ref().ptr(), factory});
}

py::object governance_record_capsule() {
  // The capsule stores only a pointer to this table, so the table must be static. The null
  // destructor below fits that: there is nothing to free.
  static const GovernanceRecordApi api{&record_from_capsule};
  return py::reinterpret_steal<py::object>(
      checked(PyCapsule_New(const_cast<GovernanceRecordApi*>(&api), kGovernanceRecordCapsule, nullptr)));
}

void check_governance_argument(py::handle governance) {
  // None passes here even when a role address was given; validate_governance_role_pair is what
  // rejects half a pair.
  if (governance.is_none()) return;
  argument("governance", [&] {
    if (record_of(governance) == nullptr) throw_not_instance(governance, kGovernanceClassName);
  });
}

std::shared_ptr<const morvel::OutboundEffectInterceptor> governance_interceptor(py::handle governance,
                                                                                std::string role_address) {
  // The governance object must have passed check_governance_argument and must not be None, since
  // the record found is used without a null test. Unlike the pair check, this does not trim the
  // address.
  return record_of(governance)->factory(governance, std::move(role_address));
}

std::shared_ptr<const morvel::OutboundEffectInterceptor> validate_governance_role_pair(
    py::handle governance, const std::optional<std::string>& role_address) {
  const bool has_engine = !governance.is_none();
  // Presence is what counts here, not content: an empty role_address without an engine is still
  // half a pair and raises the error below.
  if (!has_engine && !role_address) return nullptr;
  if (!has_engine || !role_address) {
    throw_python(PyExc_ValueError, "governance and role_address must be provided together (or both omitted)");
  }
  // An address of only spaces trims to nothing and is refused; "  a  " reaches the factory as "a".
  std::string trimmed(utf8::trim_white_space(*role_address));
  if (trimmed.empty()) {
    throw_python(PyExc_ValueError, "role_address must be a non-empty D/T/R address when governance is provided");
  }
  return record_of(governance)->factory(governance, std::move(trimmed));
}

namespace {

std::string governance_required_text(std::string_view site) {
  std::string text = "A bare un-governed real-egress client was constructed while the ";
  text += core::kGovernanceRequiredEnv;
  text += "\nposture is active \xe2\x80\x94 a direct model call must not bypass governance unless explicitly\nallowed. ";
  text += "Remedies on the constructor you called (";
  text += site;
  text += "): (1) attach\ngovernance via the (governance, role_address) pair; or (2) pass ungoverned=True to opt this\n"
          "latency/cost-sensitive path out of governance.";
  return text;
}

}  // namespace

void check_governance_required(std::optional<bool> ungoverned, bool has_pair, bool is_mock, std::string_view site) {
  // An attached pair or a mock client ends the check at once, without reaching the opt-out warning
  // call.
  if (has_pair || is_mock) return;
  // Comparing the optional with true makes None and False equivalent. With the posture active,
  // both raise; only an explicit True passes.
  if (ungoverned == true || !core::is_governance_required()) {
    core::warn_governance_opt_out(ungoverned == true, site);
    return;
  }
  throw_python(PyExc_ValueError, governance_required_text(site));
}

void check_real_egress_opt_out(std::optional<bool> ungoverned) {
  // The same rule without the pair and mock exemptions, so the caller must already know that the
  // client is real and has no pair.
  if (ungoverned != true && core::is_governance_required()) {
    throw_python(PyExc_ValueError, governance_required_text(kClientSite));
  }
  core::warn_governance_opt_out(ungoverned == true, kClientSite);
}

}  // namespace rudivir::python::llm_area

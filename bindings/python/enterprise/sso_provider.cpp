// SSOProvider from Python: the configuration dict, login URLs, callbacks and the
// session dicts, and the two awaitables whose network work runs off the interpreter
// lock on a worker thread of the event loop.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access_area.h"
#include "async_bridge.h"
#include "auth/jwt.h"
#include "core/debug_text.h"
#include "core/timestamp.h"
#include "enterprise/sso/provider.h"
#include "toolkit/sequence.h"

namespace rudivir::python::access_area {
namespace {

namespace sso = rudivir::enterprise::sso;

// A bound for each sign-on round trip (token endpoint, key-set fetch).
constexpr std::chrono::milliseconds kNetworkTimeout{30'000};

// State behind one Python SSOProvider. Methods borrow the object for the length of their own call,
// while the async methods copy the first two members into a callable that outlives that call. Two
// mechanisms therefore guard changes: the borrow flag for running methods, and the provider's use
// count for pending awaitables.
struct SsoProviderObject {
  // The use count carries meaning: 1 says that only this object owns the provider, and the setters
  // refuse to run at any other value. Keeping another long-lived copy somewhere would block
  // set_oidc_discovery and set_oidc_jwks.
  std::shared_ptr<sso::SSOProvider> provider;
  GuardedRuntime runtime;  // its threads start on first use
  // Mutable because methods that take a const self still have to record their shared borrow here.
  mutable BorrowFlag borrow;
};

// File-level holder for the Python class, passed to area_class_type by sso_provider_type.
ClassType sso_class{"SSOProvider"};

// Returns a borrowed reference, or a null handle when the key is absent. The handle owns nothing,
// so it is good only while the dict keeps the item. Callers check PyDict_Check first, since the
// call below expects a real dict.
py::handle lookup(py::handle dict, const char* key) {
  PyObject* item = PyDict_GetItemWithError(dict.ptr(), py::str(key).ptr());
  // A null result means either a missing key or a failed lookup, such as an error raised while
  // comparing keys. Only the pending Python error tells them apart, and it must be rethrown, not
  // read as absence.
  if (item == nullptr && PyErr_Occurred()) throw_current();
  return item;
}

// Raises KeyError with the given text when the key is absent. A key that is present with the value
// None is not absent here: it goes on to extract_string like any other value.
std::string required_text(py::handle dict, const char* key, std::string_view missing) {
  py::handle item = lookup(dict, key);
  if (!item) throw_python(PyExc_KeyError, missing);
  return extract_string(item);
}

// Only a missing key gives nullopt. An explicit None is passed to extract_string, which is the
// difference from nullable_text; config and discovery dicts are read through this stricter form.
std::optional<std::string> optional_text(py::handle dict, const char* key) {
  py::handle item = lookup(dict, key);
  if (!item) return std::nullopt;
  return extract_string(item);
}

// A value that may be None (None meaning absent).
std::optional<std::string> nullable_text(py::handle dict, const char* key) {
  // session_to_py writes None for each optional field that has no value, so reading such a dict
  // back must accept None. For example, "name": None becomes nullopt, the same as leaving out
  // "name".
  py::handle item = lookup(dict, key);
  if (!item || item.is_none()) return std::nullopt;
  return extract_string(item);
}

// Produces the text stored under "expires_at". session_from_py reads it back with parse_rfc3339,
// so the output must stay valid RFC 3339.
std::string timestamp_text(core::Timestamp t) {
  return core::format_rfc3339(t, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero);
}

// The counterpart of nullable_text: nullopt becomes None, while an empty string stays an empty
// string.
py::object optional_str(const std::optional<std::string>& text) {
  if (!text) return py::none();
  return to_py_str(*text);
}

// Builds the dict that callers store and later pass to validate_session, logout_url or a refresh.
// Its key names and nesting must match what session_from_py reads. It creates Python objects, so
// the interpreter lock must be held; the async bodies call it only after their release scope has
// ended.
py::dict session_to_py(const sso::SsoSession& session) {
  py::dict user;
  user["user_id"] = to_py_str(session.user.user_id);
  user["email"] = to_py_str(session.user.email);
  user["name"] = optional_str(session.user.name);
  py::list roles;
  for (const std::string& r : session.user.roles) roles.append(to_py_str(r));
  user["roles"] = roles;
  user["provider"] = to_py_str(session.user.provider);
  py::dict attributes;
  for (const auto& [k, v] : session.user.attributes) attributes[to_py_str(k)] = to_py_str(v);
  user["attributes"] = attributes;
  py::dict out;
  out["user"] = user;
  out["token"] = to_py_str(session.token);
  out["expires_at"] = to_py_str(timestamp_text(session.expires_at));
  out["idp_session_id"] = optional_str(session.idp_session_id);
  out["refresh_token"] = optional_str(session.refresh_token);
  // The access token appears twice, here and as the top-level "token", and session_from_py reads
  // only the top-level one. The ID token appears only here, so dropping this nested dict would
  // lose it on the way back in.
  py::dict tokens;
  tokens["id_token"] = optional_str(session.id_token);
  tokens["access_token"] = to_py_str(session.token);
  out["tokens"] = tokens;
  return out;
}

// Rebuilds a session from the dict form, copying every value into C++ strings so that the result
// no longer depends on the dict. Fields are read in a fixed order and the first problem raises, so
// a dict lacking both "token" and "user" reports "token". Unknown keys are ignored.
sso::SsoSession session_from_py(py::handle session) {
  if (!PyDict_Check(session.ptr())) throw_python(PyExc_TypeError, "session must be a dict");
  sso::SsoSession out;
  out.token = required_text(session, "token", "session missing 'token'");
  std::string expires = required_text(session, "expires_at", "session missing 'expires_at'");
  // A missing expiry is a KeyError from the line above, while one that is present but does not
  // parse is a ValueError carrying the parser's reason.
  auto parsed = core::parse_rfc3339(expires);
  if (!parsed) {
    throw_python(PyExc_ValueError, "invalid expires_at datetime: " + std::string(core::to_string(parsed.error())));
  }
  out.expires_at = *parsed;
  out.idp_session_id = nullable_text(session, "idp_session_id");
  out.refresh_token = nullable_text(session, "refresh_token");
  // A missing "tokens" entry, or one that is not a dict, leaves id_token empty without an error.
  // The "user" entry below is stricter: both cases raise.
  py::handle tokens = lookup(session, "tokens");
  if (tokens && PyDict_Check(tokens.ptr())) out.id_token = nullable_text(tokens, "id_token");
  py::handle user = lookup(session, "user");
  if (!user) throw_python(PyExc_KeyError, "session missing 'user'");
  if (!PyDict_Check(user.ptr())) throw_python(PyExc_TypeError, "session.user must be a dict");
  out.user.user_id = required_text(user, "user_id", "user missing 'user_id'");
  out.user.email = required_text(user, "email", "user missing 'email'");
  out.user.name = nullable_text(user, "name");
  // A missing "roles" key leaves the role list empty. An explicit None is a value, so it reaches
  // extract_str_sequence.
  if (py::handle roles = lookup(user, "roles")) out.user.roles = extract_str_sequence(roles);
  out.user.provider = required_text(user, "provider", "user missing 'provider'");
  py::handle attributes = lookup(user, "attributes");
  // Anything other than a dict under "attributes" is skipped, but once it is a dict, each key and
  // value goes through extract_string.
  if (attributes && PyDict_Check(attributes.ptr())) {
    for (auto [k, v] : py::reinterpret_borrow<py::dict>(attributes)) {
      out.user.attributes.emplace(extract_string(k), extract_string(v));
    }
  }
  return out;
}

// Reads the constructor's dict into an SsoConfig and lets SSOProvider::create judge the whole. A
// wrong container type raises TypeError, a missing required key KeyError, and a rejected protocol
// or configuration ValueError. Nothing is shared until the last line, so a failure part way leaves
// nothing behind.
std::shared_ptr<sso::SSOProvider> build_provider(py::handle config) {
  if (!PyDict_Check(config.ptr())) throw_python(PyExc_TypeError, "SSOProvider config must be a dict");
  sso::SsoConfig c;
  // The protocol is handled first, so an unknown one is reported before any other missing key.
  auto protocol = sso::parse_protocol(required_text(config, "protocol", "config dict missing 'protocol'"));
  if (!protocol) throw_python(PyExc_ValueError, "SSO configuration error: " + protocol.error());
  c.protocol = *protocol;
  c.provider_name = required_text(config, "provider_name", "config dict missing 'provider_name'");
  c.client_id = required_text(config, "client_id", "config dict missing 'client_id'");
  c.client_secret = optional_text(config, "client_secret");
  c.metadata_url = optional_text(config, "metadata_url");
  c.redirect_uri = required_text(config, "redirect_uri", "config dict missing 'redirect_uri'");
  c.issuer = optional_text(config, "issuer");
  c.idp_certificate_pem = optional_text(config, "idp_certificate_pem");
  // A given list replaces the defaults and is not merged with them: ["openid"] yields that single
  // scope, not three.
  if (py::handle scopes = lookup(config, "scopes")) {
    c.scopes = extract_str_sequence(scopes);
  } else {
    c.scopes = {"openid", "profile", "email"};
  }
  // The mapping has no default. It must be a dict and must name at least the sources for "user_id"
  // and "email".
  py::handle mapping = lookup(config, "attribute_mapping");
  if (!mapping) throw_python(PyExc_KeyError, "config dict missing 'attribute_mapping'");
  if (!PyDict_Check(mapping.ptr())) throw_python(PyExc_TypeError, "attribute_mapping must be a dict");
  std::string user_id = required_text(mapping, "user_id", "attribute_mapping missing 'user_id'");
  std::string email = required_text(mapping, "email", "attribute_mapping missing 'email'");
  c.attribute_mapping = sso::SsoAttributeMapping::create(std::move(user_id), std::move(email));
  // The with_ functions are called on an rvalue and return the updated mapping, so each result has
  // to be assigned back or the added entry is lost.
  if (auto name = optional_text(mapping, "name")) c.attribute_mapping = std::move(c.attribute_mapping).with_name(*name);
  if (auto roles = optional_text(mapping, "roles")) {
    c.attribute_mapping = std::move(c.attribute_mapping).with_roles(*roles);
  }
  if (py::handle custom = lookup(mapping, "custom")) {
    if (!PyDict_Check(custom.ptr())) throw_python(PyExc_TypeError, "attribute_mapping.custom must be a dict");
    for (auto [k, v] : py::reinterpret_borrow<py::dict>(custom)) {
      // Extracting the key in its own statement fixes the order: the key is converted before the
      // value. As two arguments of one call, either could be converted first.
      std::string key = extract_string(k);
      c.attribute_mapping = std::move(c.attribute_mapping).with_custom(std::move(key), extract_string(v));
    }
  }
  // The config is moved in, so c must not be read after this line. Checks that need several fields
  // together belong to create, and its error text is passed on to Python.
  auto provider = sso::SSOProvider::create(std::move(c));
  if (!provider) throw_python(PyExc_ValueError, "SSOProvider configuration error: " + provider.error().to_string());
  // The use count starts at 1 here, the value the setters later require.
  return std::make_shared<sso::SSOProvider>(std::move(*provider));
}

// Turns an engine result into a plain value, or raises RuntimeError made of the prefix and the
// error text. Because it can raise into Python, call it with the interpreter lock held, as the
// async bodies do after their release scope.
template <typename T>
T sso_result(std::expected<T, sso::SsoError> result, std::string_view prefix) {
  if (!result) throw_python(PyExc_RuntimeError, std::string(prefix) + result.error().to_string());
  // The parameter is a local copy, and dereferencing it gives an lvalue, so without the move the
  // value would be copied.
  return std::move(*result);
}

constexpr std::string_view kLoginPrefix = "failed to generate login URL: ";
constexpr std::string_view kPkcePrefix = "failed to generate PKCE login URL: ";
constexpr std::string_view kCallbackPrefix = "SSO callback failed: ";
// Shared by both setters, so that a refused change reads the same for discovery and for the key
// set.
constexpr const char* kInFlight =
    "cannot mutate SSOProvider configuration while an async callback is in flight; configure discovery/JWKS "
    "before calling handle_callback_async";

// Picks the engine entry point by protocol. The nonce goes along only for OIDC; the other branch
// takes the callback data alone. State is not compared here, so a caller that needs that check
// must do it first, as handle_callback_with_state does.
sso::SsoSession sync_callback(const sso::SSOProvider& provider, std::string_view data,
                              std::optional<std::string_view> nonce) {
  if (provider.protocol() == sso::SsoProtocol::Oidc) {
    return sso_result(provider.handle_oidc_callback(data, nonce), kCallbackPrefix);
  }
  return sso_result(provider.handle_callback(data), kCallbackPrefix);
}

// Maps Python None, the default for the optional parameters, to nullopt. An empty string is not
// None and is still handed to text_argument.
std::optional<std::string> optional_argument(const char* name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return text_argument(name, value);
}

// The awaitable of a callback or refresh: a callable that holds the provider's and the
// runtime's handles and runs the blocking engine work with the interpreter lock released,
// handed to asyncio.to_thread.
py::object awaitable(py::cpp_function body) {
  py::module_ asyncio = py::module_::import("asyncio");
  // Calling to_thread only creates a coroutine object. The body starts once that is awaited, so
  // its errors appear at the await and not at the method call. Until the coroutine is gone, it
  // keeps the body and everything captured in it alive.
  return asyncio.attr("to_thread")(body);
}

// Ends the docstring of each login method except login_url, which hands no state back. As this is
// a plain char pointer, the text before it is wrapped in std::string so that + joins them.
constexpr const char* kStateNote =
    "\n\nPersist the returned state (and nonce and code_verifier) server-side and pass them\n"
    "back at callback time.";

// The login methods share one pattern: take a shared borrow, convert the arguments, call the
// engine, and unwrap with sso_result. The docstrings are temporaries passed with c_str(), which
// works because pybind11 copies the text during def.
void define_login_methods(py::class_<SsoProviderObject>& cls) {
  cls.def(
      "login_url",
      [](const SsoProviderObject& self) {
        SharedBorrow borrow(self.borrow);
        // Keeps only the URL; the generated state is dropped. A caller that wants to compare the
        // state at callback time needs login_url_with_generated_state.
        return to_py_str(sso_result(self.provider->login_url_with_generated_state(), kLoginPrefix).first);
      },
      signature_doc("login_url", "$self", "Generate the login URL for IdP redirect.").c_str());
  cls.def(
      "login_url_with_state",
      [](const SsoProviderObject& self, py::handle state) {
        SharedBorrow borrow(self.borrow);
        std::string s = text_argument("state", state);
        return to_py_str(sso_result(self.provider->login_url_with_state(s), kLoginPrefix));
      },
      py::arg("state"),
      signature_doc("login_url_with_state", "$self, state",
                    std::string("Generate the login URL using a caller-supplied ``state`` (OIDC CSRF\n"
                                "token, SAML request id).") +
                        kStateNote)
          .c_str());
  cls.def(
      "login_url_with_generated_state",
      [](const SsoProviderObject& self) {
        SharedBorrow borrow(self.borrow);
        auto [url, state] = sso_result(self.provider->login_url_with_generated_state(), kLoginPrefix);
        return py::make_tuple(to_py_str(url), to_py_str(state));
      },
      signature_doc("login_url_with_generated_state", "$self",
                    std::string("Generate the login URL AND return the library-generated ``state`` so it\n"
                                "can be checked at callback time: (url, state).") +
                        kStateNote)
          .c_str());
  cls.def(
      "login_url_with_pkce",
      [](const SsoProviderObject& self) {
        SharedBorrow borrow(self.borrow);
        // The verifier must come back at the code exchange. Of the callback methods, only
        // handle_callback_async has a code_verifier parameter, so a PKCE login is completed there.
        auto [url, state, verifier] = sso_result(self.provider->login_url_with_pkce(), kPkcePrefix);
        return py::make_tuple(to_py_str(url), to_py_str(state), to_py_str(verifier));
      },
      signature_doc("login_url_with_pkce", "$self",
                    std::string("Generate an OIDC login URL WITH PKCE (RFC 7636), returning\n"
                                "(url, state, code_verifier).") +
                        kStateNote)
          .c_str());
  cls.def(
      "login_url_with_state_and_nonce",
      [](const SsoProviderObject& self, py::handle state, py::handle nonce) {
        SharedBorrow borrow(self.borrow);
        std::string s = text_argument("state", state);
        std::string n = text_argument("nonce", nonce);
        // Both arguments are strings, so swapping them would still compile; state comes first.
        return to_py_str(sso_result(self.provider->login_url_with_state_and_nonce(s, n), kLoginPrefix));
      },
      py::arg("state"), py::arg("nonce"),
      signature_doc("login_url_with_state_and_nonce", "$self, state, nonce",
                    std::string("Generate the OIDC login URL using a caller-supplied ``state`` AND\n"
                                "``nonce``.") +
                        kStateNote)
          .c_str());
  cls.def(
      "login_url_with_generated_state_and_nonce",
      [](const SsoProviderObject& self) {
        SharedBorrow borrow(self.borrow);
        // Here the third item is the nonce, whereas login_url_with_pkce returns the verifier in
        // that position. Python callers unpack by position, so these orders must not change.
        auto [url, state, nonce] =
            sso_result(self.provider->login_url_with_generated_state_and_nonce(), kLoginPrefix);
        return py::make_tuple(to_py_str(url), to_py_str(state), to_py_str(nonce));
      },
      signature_doc("login_url_with_generated_state_and_nonce", "$self",
                    std::string("Generate the OIDC login URL AND return the library-generated\n"
                                "``state`` and ``nonce``: (url, state, nonce).") +
                        kStateNote)
          .c_str());
  cls.def(
      "login_url_with_pkce_and_nonce",
      [](const SsoProviderObject& self) {
        SharedBorrow borrow(self.borrow);
        // The nonce comes last, after the verifier, so the first three items match those of
        // login_url_with_pkce.
        auto [url, state, verifier, nonce] = sso_result(self.provider->login_url_with_pkce_and_nonce(), kPkcePrefix);
        return py::make_tuple(to_py_str(url), to_py_str(state), to_py_str(verifier), to_py_str(nonce));
      },
      signature_doc("login_url_with_pkce_and_nonce", "$self",
                    std::string("Generate an OIDC login URL WITH PKCE AND a per-login ``nonce``, returning\n"
                                "(url, state, code_verifier, nonce).") +
                        kStateNote)
          .c_str());
}

// The two synchronous callbacks go through sync_callback and finish before returning. The async
// one only gathers its inputs and returns an awaitable that does the work later.
void define_callback_methods(py::class_<SsoProviderObject>& cls) {
  cls.def(
      "handle_callback",
      [](const SsoProviderObject& self, py::handle callback_data) {
        SharedBorrow borrow(self.borrow);
        std::string data = text_argument("callback_data", callback_data);
        return session_to_py(sync_callback(*self.provider, data, std::nullopt));
      },
      py::arg("callback_data"),
      signature_doc("handle_callback", "$self, callback_data",
                    "Process the IdP callback after authentication.\n\n"
                    "No state is checked here; use handle_callback_with_state for that. For OIDC the\n"
                    "callback is a pre-fetched token response (JSON); for SAML the response as XML or\n"
                    "base64.")
          .c_str());
  cls.def(
      "handle_callback_with_state",
      [](const SsoProviderObject& self, py::handle callback_data, py::handle expected_state,
         py::handle expected_nonce) {
        SharedBorrow borrow(self.borrow);
        std::string data = text_argument("callback_data", callback_data);
        std::string state = text_argument("expected_state", expected_state);
        std::optional<std::string> nonce = optional_argument("expected_nonce", expected_nonce);
        // The state check comes before the callback is processed, so a mismatch raises without a
        // session being built. It uses the same prefix as a failed callback, leaving the error
        // text to tell the two apart.
        auto checked = self.provider->validate_callback_state(data, state);
        if (!checked) throw_python(PyExc_RuntimeError, std::string(kCallbackPrefix) + checked.error().to_string());
        return session_to_py(sync_callback(*self.provider, data, nonce));
      },
      py::arg("callback_data"), py::arg("expected_state"), py::arg("expected_nonce") = py::none(),
      signature_doc("handle_callback_with_state", "$self, callback_data, expected_state, expected_nonce=None",
                    "Process the IdP callback AND validate the returned OIDC ``state`` against\n"
                    "the value persisted at login time (and the ID token's nonce when given).")
          .c_str());
  cls.def(
      "handle_callback_async",
      [](const SsoProviderObject& self, py::handle callback_data, py::handle expected_state,
         py::handle expected_nonce, py::handle code_verifier) {
        // This borrow ends when the awaitable is returned, before the network work begins. It
        // therefore cannot hold off a setter during that work; the use count of the captured
        // provider does that.
        SharedBorrow borrow(self.borrow);
        // The arguments are converted now, on the calling thread, so a bad one raises at the call
        // itself. The body then works on its own C++ copies and needs no Python object while the
        // lock is released.
        std::string data = text_argument("callback_data", callback_data);
        std::string state = text_argument("expected_state", expected_state);
        std::optional<std::string> nonce = optional_argument("expected_nonce", expected_nonce);
        std::optional<std::string> verifier = optional_argument("code_verifier", code_verifier);
        // This copy, captured below, raises the use count for as long as the callable lives. With
        // one awaitable pending the count is 2, so both setters raise until it is gone, even if it
        // was never awaited.
        auto provider = self.provider;
        // Capturing the runtime handle ties it to the callable, so it remains held even if the
        // Python SSOProvider is dropped before the work ends.
        GuardedRuntime runtime = self.runtime;
        return awaitable(py::cpp_function([provider, runtime, data, state, nonce, verifier]() {
          // The inner lambda limits how long the lock is released. Its result is a pure C++ value,
          // and the lock is taken again when release is destroyed, before any Python object is
          // built.
          std::expected<sso::SsoSession, sso::SsoError> result = [&] {
            GilRelease release;
            // Takes the optional by reference because the returned view points into its string.
            // Those strings are captured by the callable and outlive the engine call; a by-value
            // parameter would leave the view dangling.
            auto as_view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
              if (!s) return std::nullopt;
              return std::string_view(*s);
            };
            return provider->handle_callback_async(kNetworkTimeout, data, state, as_view(nonce), as_view(verifier));
          }();
          // Back under the interpreter lock: an engine error becomes RuntimeError on the await,
          // and a session becomes a dict.
          return session_to_py(sso_result(std::move(result), "SSO async callback failed: "));
        }));
      },
      py::arg("callback_data"), py::arg("expected_state"), py::arg("expected_nonce") = py::none(),
      py::arg("code_verifier") = py::none(),
      signature_doc("handle_callback_async",
                    "$self, callback_data, expected_state, expected_nonce=None, code_verifier=None",
                    "Process the IdP callback asynchronously, performing the OAuth2\n"
                    "authorization-code exchange at the token endpoint when the callback carries a\n"
                    "code. The state is checked first, as in handle_callback_with_state.\n\n"
                    "Returns an awaitable resolving to the session dict; asyncio.iscoroutinefunction\n"
                    "reports False for this method although its result is awaitable.")
          .c_str());
  cls.def(
      "refresh_session_async",
      [](const SsoProviderObject& self, py::handle session) {
        SharedBorrow borrow(self.borrow);
        // The dict is read in full before the awaitable exists, so a malformed session raises at
        // the call, and later edits to the dict do not affect the refresh.
        sso::SsoSession read = argument("session", [&] { return session_from_py(session); });
        // As in handle_callback_async, this copy keeps the provider alive and blocks the setters
        // while the refresh is pending.
        auto provider = self.provider;
        GuardedRuntime runtime = self.runtime;
        return awaitable(py::cpp_function([provider, runtime, read]() {
          std::expected<sso::SsoSession, sso::SsoError> result = [&] {
            GilRelease release;
            return provider->refresh_session_async(kNetworkTimeout, read);
          }();
          // The prefix differs from the one in refresh_session, so the message shows which path
          // failed.
          return session_to_py(sso_result(std::move(result), "SSO async session refresh failed: "));
        }));
      },
      py::arg("session"),
      signature_doc("refresh_session_async", "$self, session",
                    "Refresh an SSO session against the IdP token endpoint asynchronously\n"
                    "(OIDC only, requires a refresh token). Returns an awaitable resolving to the\n"
                    "refreshed session dict.")
          .c_str());
}

// All three methods read their argument through session_from_py, so they need the complete dict
// even where the engine looks at only part of it.
void define_session_methods(py::class_<SsoProviderObject>& cls) {
  cls.def(
      "validate_session",
      [](const SsoProviderObject& self, py::handle session) {
        SharedBorrow borrow(self.borrow);
        // A dict without, say, user "email" raises during conversion and does not return False.
        // False comes only from the engine's verdict on a session that could be read.
        return self.provider->validate_session(argument("session", [&] { return session_from_py(session); }));
      },
      py::arg("session"),
      signature_doc("validate_session", "$self, session",
                    "Validate whether an SSO session is still valid.\n\n"
                    "Checks the token, the user id and the expiry only; the IdP is not asked.")
          .c_str());
  cls.def(
      "logout_url",
      [](const SsoProviderObject& self, py::handle session) -> py::object {
        SharedBorrow borrow(self.borrow);
        auto url = self.provider->logout_url(argument("session", [&] { return session_from_py(session); }));
        // A missing logout URL becomes None, so callers must test the result before redirecting.
        return optional_str(url);
      },
      py::arg("session"), signature_doc("logout_url", "$self, session", "Generate the IdP logout URL if supported.").c_str());
  cls.def(
      "refresh_session",
      [](const SsoProviderObject& self, py::handle session) -> py::object {
        SharedBorrow borrow(self.borrow);
        // Conversion comes first, so a malformed dict is reported as such and not as a refresh
        // failure.
        sso::SsoSession read = argument("session", [&] { return session_from_py(session); });
        return session_to_py(sso_result(self.provider->refresh_session(read), "session refresh failed: "));
      },
      py::arg("session"),
      signature_doc("refresh_session", "$self, session",
                    "Refresh an SSO session (OIDC only, requires refresh token).\n\n"
                    "This synchronous path always raises: a refresh needs the token endpoint; use\n"
                    "refresh_session_async.")
          .c_str());
}

// An absent key gives an empty list, so the engine cannot tell a discovery document that omits the
// field from one that lists nothing.
std::vector<std::string> optional_list(py::handle dict, const char* key) {
  py::handle item = lookup(dict, key);
  if (!item) return {};
  return extract_str_sequence(item);
}

// Two setters and four readers. The setters take a non-const self and an exclusive borrow; the
// readers share theirs and return fresh Python objects.
void define_config_methods(py::class_<SsoProviderObject>& cls) {
  cls.def(
      "set_oidc_discovery",
      [](SsoProviderObject& self, py::handle discovery) {
        ExclusiveBorrow borrow(self.borrow);
        if (!PyDict_Check(discovery.ptr())) throw_python(PyExc_TypeError, "discovery must be a dict");
        // The document is assembled in a local first. If a required key is missing, the exception
        // leaves before the provider is touched and any earlier discovery data stays in place.
        sso::OidcDiscovery d;
        d.issuer = required_text(discovery, "issuer", "discovery missing 'issuer'");
        d.authorization_endpoint =
            required_text(discovery, "authorization_endpoint", "discovery missing 'authorization_endpoint'");
        d.token_endpoint = required_text(discovery, "token_endpoint", "discovery missing 'token_endpoint'");
        d.userinfo_endpoint = optional_text(discovery, "userinfo_endpoint");
        d.jwks_uri = required_text(discovery, "jwks_uri", "discovery missing 'jwks_uri'");
        d.end_session_endpoint = optional_text(discovery, "end_session_endpoint");
        d.response_types_supported = optional_list(discovery, "response_types_supported");
        d.scopes_supported = optional_list(discovery, "scopes_supported");
        d.id_token_signing_alg_values_supported = optional_list(discovery, "id_token_signing_alg_values_supported");
        // The exclusive borrow covers only methods that are running now; pending awaitables show
        // up only as extra owners. Changing the provider while a worker thread reads it would be a
        // data race, so any count but 1 is refused. The dict is read first, so a bad document is
        // reported even while a callback is pending.
        if (self.provider.use_count() != 1) throw_python(PyExc_RuntimeError, kInFlight);
        self.provider->set_oidc_discovery(std::move(d));
      },
      py::arg("discovery"),
      signature_doc("set_oidc_discovery", "$self, discovery",
                    "Set the OIDC discovery document (for testing or pre-fetched discovery).")
          .c_str());
  cls.def(
      "set_oidc_jwks",
      [](SsoProviderObject& self, py::handle jwks_json) {
        ExclusiveBorrow borrow(self.borrow);
        std::string text = text_argument("jwks_json", jwks_json);
        // Parsing comes before the change, so a key set that does not parse raises ValueError and
        // leaves the current one as it was.
        auto parsed = auth::parse_jwks(text);
        if (!parsed) throw_python(PyExc_ValueError, "failed to parse JWKS: " + parsed.error().to_string());
        // Same ownership test as in set_oidc_discovery: with one refresh pending the count is 2,
        // and this raises.
        if (self.provider.use_count() != 1) throw_python(PyExc_RuntimeError, kInFlight);
        self.provider->set_oidc_jwks(std::move(*parsed));
      },
      py::arg("jwks_json"),
      signature_doc("set_oidc_jwks", "$self, jwks_json",
                    "Set the IdP JWKS (JSON Web Key Set) for asymmetric (RS256/ES256) ID-token\n"
                    "verification.")
          .c_str());
  cls.def(
      "protocol",
      [](const SsoProviderObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(sso::protocol_name(self.provider->protocol()));
      },
      signature_doc("protocol", "$self", "The SSO protocol used by this provider.").c_str());
  cls.def(
      "provider_name",
      [](const SsoProviderObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(self.provider->provider_name());
      },
      signature_doc("provider_name", "$self", "The human-readable provider name.").c_str());
  cls.def(
      "config",
      [](const SsoProviderObject& self) {
        SharedBorrow borrow(self.borrow);
        // A reference into the provider, not a copy, so it is used only while the borrow is held.
        const sso::SsoConfig& c = self.provider->config();
        py::dict out;
        out["protocol"] = to_py_str(sso::protocol_name(c.protocol));
        out["provider_name"] = to_py_str(c.provider_name);
        out["client_id"] = to_py_str(c.client_id);
        out["redirect_uri"] = to_py_str(c.redirect_uri);
        out["metadata_url"] = optional_str(c.metadata_url);
        out["issuer"] = optional_str(c.issuer);
        py::list scopes;
        for (const std::string& s : c.scopes) scopes.append(to_py_str(s));
        out["scopes"] = scopes;
        // Only the presence of the secret is shown. The attribute mapping is left out too, so this
        // dict cannot be passed back to the constructor, which would raise KeyError for the
        // missing 'attribute_mapping'.
        out["has_client_secret"] = py::bool_(c.client_secret.has_value());
        return out;
      },
      signature_doc("config", "$self",
                    "The non-secret provider configuration as a dict.\n\n"
                    "It omits client_secret and idp_certificate_pem and carries has_client_secret\n"
                    "instead.")
          .c_str());
  cls.def(
      "saml_metadata",
      [](const SsoProviderObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(sso_result(self.provider->saml_metadata(), "failed to build SP metadata: "));
      },
      signature_doc("saml_metadata", "$self", "Return the SAML 2.0 Service Provider (SP) metadata XML.").c_str());
}

// Given to area_class_type as the function that fills in the class: first the constructor, then
// the four groups of methods, then the repr.
void define_sso(py::class_<SsoProviderObject>& cls) {
  cls.def(py::init([](py::handle config) {
            // The configuration is checked before the runtime is created, so a bad dict raises its
            // own error and no runtime is made for it.
            std::shared_ptr<sso::SSOProvider> provider = build_provider(config);
            // The optional lets the runtime be created inside the try block and still be used
            // after it.
            std::optional<GuardedRuntime> runtime;
            try {
              runtime.emplace(GuardedRuntime::create("rudivir-sso"));
            } catch (const std::exception& e) {
              throw_python(PyExc_RuntimeError,
                           std::string("the asynchronous runtime could not be created: ") + e.what());
            }
            // The values fill the struct's members in declaration order and the borrow flag starts
            // at its default, so reordering the members would break this line. Moving the pointer
            // keeps the provider's use count at 1.
            return std::make_unique<SsoProviderObject>(std::move(provider), std::move(*runtime));
          }),
          py::arg("config"), signature_doc("__init__", "self, config").c_str());
  define_login_methods(cls);
  define_callback_methods(cls);
  define_session_methods(cls);
  define_config_methods(cls);
  // Shows just the protocol and the provider name, so printing or logging the object does not
  // reveal the client secret or certificate.
  cls.def("__repr__", [](const SsoProviderObject& self) {
    SharedBorrow borrow(self.borrow);
    std::string out = "SSOProvider(protocol=";
    core::append_debug_str(out, sso::protocol_name(self.provider->protocol()));
    out += ", provider=";
    core::append_debug_str(out, self.provider->provider_name());
    return to_py_str(out + ")");
  });
}

}  // namespace

// The entry point that register_access_control calls for "SSOProvider". The class holder, the
// docstring and define_sso go to area_class_type together, and the returned handle is what gets
// added to the module.
py::handle sso_provider_type(py::module_ module) {
  return area_class_type<SsoProviderObject>(
      sso_class, module,
      signature_doc("SSOProvider", "config",
                    "Single Sign-On (SSO) provider supporting OIDC and SAML 2.0 protocols.\n\n"
                    "Provides a unified API for the sign-on flows: login URL generation, callback\n"
                    "handling, session validation and logout.\n\n"
                    "Example:\n"
                    "    from rudivir import SSOProvider\n"
                    "    provider = SSOProvider({\n"
                    "        \"protocol\": \"oidc\",\n"
                    "        \"provider_name\": \"corp-idp\",\n"
                    "        \"client_id\": \"my-client\",\n"
                    "        \"client_secret\": \"<client secret>\",\n"
                    "        \"redirect_uri\": \"https://app.example/callback\",\n"
                    "        \"metadata_url\": \"https://idp.example/.well-known/openid-configuration\",\n"
                    "        \"issuer\": \"https://idp.example\",\n"
                    "        \"attribute_mapping\": {\"user_id\": \"sub\", \"email\": \"email\"},\n"
                    "    })\n"
                    "    url = provider.login_url()\n"
                    "    print(\"redirect to\", url)"),
      define_sso);
}

}  // namespace rudivir::python::access_area

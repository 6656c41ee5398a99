// The OAuth2 area: OAuth2Client (Authorization Code with PKCE, refresh, revocation and a
// per-client token cache), OAuth2AuthRequest and OAuth2TokenResponse. The exchanges with
// the authorization server are the engine's; every one runs on one process-wide OAuth2
// runtime with the interpreter lock released. No repr shows a secret.
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async_bridge.h"
#include "core/debug_text.h"
#include "core/log.h"
#include "crypto/wipe.h"
#include "mcp/auth/oauth2.h"
#include "registration.h"
#include "toolkit/binding.h"
#include "toolkit/sequence.h"

namespace rudivir::python {
namespace {

using mcp::OAuth2Error;
using mcp::OAuth2ErrorKind;
using Host = core::async::ThreadPoolHost;

// The four kinds listed become ValueError; a kind not listed here, including one added later,
// falls through to RuntimeError. Both paths throw, which is what [[noreturn]] promises to the
// callers that use an unchecked result right after.
[[noreturn]] void raise_oauth2_error(const OAuth2Error& error) {
  switch (error.kind) {
    case OAuth2ErrorKind::InvalidEndpoint:
    case OAuth2ErrorKind::InsecureScheme:
    case OAuth2ErrorKind::MissingField:
    case OAuth2ErrorKind::StateMismatch: throw_python(PyExc_ValueError, error.message());
    default: break;
  }
  throw_python(PyExc_RuntimeError, error.message());
}

// Null until the runtime is first needed, then one pointer that stays for the life of the process:
// nothing here resets the cell or deletes the host, so references handed out by
// oauth2_shared_runtime stay valid.
std::atomic<Host*> oauth2_runtime_cell{nullptr};

// Builds the host on first use without a mutex. Threads that arrive together may each build one,
// but only the first exchange is kept and all of them return that same host.
Host& oauth2_shared_runtime() {
  if (Host* host = oauth2_runtime_cell.load(std::memory_order_acquire)) return *host;
  std::unique_ptr<Host> built;
  try {
    built = std::make_unique<Host>("rudivir-mcp-oauth2");
  } catch (const std::exception& e) {
    throw_python(PyExc_RuntimeError, std::string("OAuth2Client: building its asynchronous runtime failed: ") + e.what());
  }
  Host* expected = nullptr;
  // On success the cell keeps the host, so release() must stop `built` from deleting it. On
  // failure the exchange writes the winner's pointer into `expected`, and its acquire ordering
  // makes the winner's finished host visible before it is dereferenced below.
  if (oauth2_runtime_cell.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel)) {
    return *built.release();
  }
  // The surplus host was never given to a caller. Its teardown goes to drop_runtime_on_thread, and
  // this caller gets the host that won.
  drop_runtime_on_thread(std::move(built));
  return *expected;
}

template <typename T>
T run_oauth(boost::asio::awaitable<std::expected<T, OAuth2Error>> work) {
  // The result is nested: the outer layer tells whether block_on delivered anything, the inner one
  // what the exchange answered. The outer layer must be tested first, since `*done` has no value
  // otherwise. A StateMismatch inside gives ValueError, while an outer failure is RuntimeError in
  // every case.
  auto done = python::block_on(oauth2_shared_runtime(), std::move(work));
  if (!done) throw_python(PyExc_RuntimeError, done.error().message);
  if (!*done) raise_oauth2_error(done->error());
  // Two dereferences reach the value, one for each layer. With T void there is nothing to move out
  // and the function just returns.
  if constexpr (!std::is_void_v<T>) return std::move(**done);
}

// Secrets are zeroed before their memory goes back.
struct TokenObject {
  mcp::OAuth2Token token;
  // Declaring a destructor removes the implicit move constructor, so moving a TokenObject would
  // copy its strings. token_into_py therefore passes it on by unique_ptr, which leaves the object
  // where it was built.
  ~TokenObject() {
    crypto::secure_wipe(token.access_token);
    if (token.refresh_token) crypto::secure_wipe(*token.refresh_token);
    if (token.id_token) crypto::secure_wipe(*token.id_token);
  }
};
struct AuthRequestObject {
  mcp::OAuth2AuthRequest request;  // wipes its verifier itself
};
struct ClientObject {
  mcp::OAuth2Client client;
};

// Each holder is filled by the matching *_type function through get_or_create. Lambdas that make
// or check instances read token_class and auth_request_class again later, with get().
ClassType token_class{"OAuth2TokenResponse"};
ClassType auth_request_class{"OAuth2AuthRequest"};
ClassType client_class{"OAuth2Client"};

std::string quoted(std::string_view text) { return core::debug_str(text); }

// Returns an owned string and not a view, since several callers move the text into work that runs
// without the interpreter lock. The name given to argument() ties a conversion error to its
// parameter.
std::string text_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}
std::optional<std::string> optional_text_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_optional(value, [](py::handle v) { return extract_string(v); }); });
}

// A clock set before 1970 gives a negative count, which the cast would turn into a huge unsigned
// time; it is clamped to 0 instead.
std::uint64_t unix_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Moves the token into a heap object whose ownership py::cast passes to Python, so the wiping
// destructor runs when the Python object dies.
py::object token_into_py(mcp::OAuth2Token token) {
  (void)token_class.get();
  auto object = std::make_unique<TokenObject>();
  object->token = std::move(token);
  return py::cast(std::move(object));
}

// An absent value becomes None while a present but empty string stays an empty str, so Python can
// tell the two apart.
py::object optional_str(const std::optional<std::string>& text) {
  if (!text) return py::none();
  return to_py_str(*text);
}

py::handle token_type(py::module_ module) {
  return token_class.get_or_create([&] {
    DocOptions options;
    py::class_<TokenObject> cls(module, "OAuth2TokenResponse", "A token endpoint response.");
    cls.def_property_readonly("access_token", [](const TokenObject& s) { return to_py_str(s.token.access_token); });
    cls.def_property_readonly("token_type", [](const TokenObject& s) { return to_py_str(s.token.token_type); });
    cls.def_property_readonly("expires_in", [](const TokenObject& s) { return s.token.expires_in; });
    cls.def_property_readonly("refresh_token", [](const TokenObject& s) { return optional_str(s.token.refresh_token); });
    cls.def_property_readonly("scope", [](const TokenObject& s) { return optional_str(s.token.scope); });
    cls.def_property_readonly("id_token", [](const TokenObject& s) { return optional_str(s.token.id_token); });
    cls.def_property_readonly("expires_at", [](const TokenObject& s) { return s.token.expires_at; });
    cls.def(
        "is_expired",
        [](const TokenObject& s, py::handle skew_secs) {
          const std::uint64_t skew = argument("skew_secs", [&] { return extract_u64(skew_secs); });
          const std::uint64_t now = unix_now();
          // Saturating: a skew past the clock's range counts every token expired.
          const std::uint64_t horizon = now > UINT64_MAX - skew ? UINT64_MAX : now + skew;
          // The boundary counts as expired. With now at 1000 and a skew of 60 the horizon is 1060:
          // a token whose expires_at is 1060 is expired, one with 1061 is not.
          return !(horizon < s.token.expires_at);
        },
        py::arg("skew_secs") = 60,
        signature_doc("is_expired", "$self, skew_secs=60",
                      "Whether the token expires within `skew_secs` seconds from now.")
            .c_str());
    cls.def("__repr__", [](const TokenObject& s) {
      // access_token and id_token do not appear at all, and refresh_token shows only whether it is
      // there. A present scope is wrapped in Some(...), which keeps a missing scope apart from one
      // whose text is None.
      std::string out = "OAuth2TokenResponse(token_type=" + quoted(s.token.token_type);
      out += ", expires_in=" + std::to_string(s.token.expires_in);
      out += ", scope=" + (s.token.scope ? "Some(" + quoted(*s.token.scope) + ")" : std::string("None"));
      out += ", expires_at=" + std::to_string(s.token.expires_at);
      out += std::string(", refresh_token=") + (s.token.refresh_token ? "<redacted>" : "None") + ")";
      return to_py_str(out);
    });
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

// The verifier and the state are readable because the flow spans several calls and the client
// object keeps neither. The application stores both, passes the state to verify_state on the
// callback and the verifier to redeem_authorization_code.
py::handle auth_request_type(py::module_ module) {
  return auth_request_class.get_or_create([&] {
    DocOptions options;
    py::class_<AuthRequestObject> cls(
        module, "OAuth2AuthRequest",
        "The start of an Authorization Code flow with PKCE: the URL to send the browser to, and\n"
        "the verifier and state the application keeps until the callback.");
    cls.def_property_readonly("authorization_url",
                              [](const AuthRequestObject& s) { return to_py_str(s.request.authorization_url); });
    cls.def_property_readonly("verifier", [](const AuthRequestObject& s) { return to_py_str(s.request.verifier); });
    cls.def_property_readonly("state", [](const AuthRequestObject& s) { return to_py_str(s.request.state); });
    cls.def("__repr__", [](const AuthRequestObject& s) {
      // Only the verifier is masked: together with the authorization code it is what redeems the
      // tokens, while the URL and the state pass through the browser anyway.
      return to_py_str("OAuth2AuthRequest(authorization_url=" + quoted(s.request.authorization_url) +
                       ", verifier='<redacted>', state=" + quoted(s.request.state) + ")");
    });
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

// Each operation owns a copy of the client (a shared handle), so the Python object may
// go away while it runs.
boost::asio::awaitable<std::expected<bool, OAuth2Error>> cache_op(mcp::OAuth2Client client, std::string key,
                                                                  mcp::OAuth2Token token) {
  // The awaited call's result is not looked at. The constant true returned afterwards only gives
  // run_oauth the std::expected that it unpacks.
  auto storing = client.cache_token(std::move(key), std::move(token));
  co_await std::move(storing);
  co_return true;
}

py::handle client_type(py::module_ module) {
  return client_class.get_or_create([&] {
    DocOptions options;
    // The text from signature_doc is a temporary that lives until the end of this declaration.
    // pybind11 copies doc strings while it creates the class or method, so c_str() does not dangle
    // here or in the definitions below.
    py::class_<ClientObject> cls(
        module, "OAuth2Client",
        signature_doc("OAuth2Client",
                      "client_id, token_endpoint, *, authorization_endpoint=None, redirect_uri=None, "
                      "client_secret=None, scopes=None, allow_insecure_localhost=False",
                      "An OAuth 2.1 client of one authorization server, with PKCE.\n\n"
                      "`token_endpoint` must use https unless `allow_insecure_localhost` is True (then plain\n"
                      "http to a loopback host is admitted, for tests); `authorization_endpoint` is needed\n"
                      "for `build_authorization_request`. Public clients omit `client_secret` and rely on\n"
                      "PKCE.")
            .c_str());
    // Parameters arrive as plain handles and are converted in signature order, so the first bad
    // one decides the error: with both client_id and token_endpoint of a wrong type, client_id is
    // reported.
    cls.def(py::init([](py::handle client_id, py::handle token_endpoint, py::handle authorization_endpoint,
                        py::handle redirect_uri, py::handle client_secret, py::handle scopes,
                        py::handle allow_insecure_localhost) {
              mcp::OAuth2Config config;
              config.client_id = text_arg("client_id", client_id);
              config.token_endpoint = text_arg("token_endpoint", token_endpoint);
              config.authorization_endpoint = optional_text_arg("authorization_endpoint", authorization_endpoint);
              config.redirect_uri = optional_text_arg("redirect_uri", redirect_uri);
              config.client_secret = optional_text_arg("client_secret", client_secret);
              // None leaves the config's own default in place, while an empty sequence overwrites
              // it.
              if (!scopes.is_none()) config.scopes = argument("scopes", [&] { return extract_str_sequence(scopes); });
              config.allow_insecure_localhost =
                  argument("allow_insecure_localhost", [&] { return extract_bool(allow_insecure_localhost); });
              // Needs the flag converted above, because the flag decides whether plain http is
              // admitted. Checking before the warning also means that a refused endpoint logs
              // nothing.
              if (auto ok = mcp::validate_oauth_endpoint(config.token_endpoint, config.allow_insecure_localhost); !ok) {
                raise_oauth2_error(ok.error());
              }
              if (config.allow_insecure_localhost) {
                // Must stay ahead of the create call, which moves the config and its client_id
                // away.
                RUDIVIR_LOG(core::LogLevel::Warn, "rudivir_mcp::auth::oauth2",
                            "OAuth2Client: insecure-localhost mode — http://localhost permitted (test-only)",
                            {"client_id", config.client_id});
                forward_engine_logs();
              }
              auto client = mcp::OAuth2Client::create(std::move(config));
              if (!client) raise_oauth2_error(client.error());
              (void)oauth2_shared_runtime();
              // The shared runtime was requested just above, so a failure to build it raises from
              // the constructor and not from the first token exchange.
              return std::make_unique<ClientObject>(ClientObject{std::move(*client)});
            }),
            py::arg("client_id"), py::arg("token_endpoint"), py::kw_only(),
            py::arg("authorization_endpoint") = py::none(), py::arg("redirect_uri") = py::none(),
            py::arg("client_secret") = py::none(), py::arg("scopes") = py::none(),
            py::arg("allow_insecure_localhost") = false);
    // Read-only views of the engine's config. client_secret gets no property, so Python cannot
    // read it back from the client.
    cls.def_property_readonly("client_id", [](const ClientObject& s) { return to_py_str(s.client.config().client_id); });
    cls.def_property_readonly("token_endpoint",
                              [](const ClientObject& s) { return to_py_str(s.client.config().token_endpoint); });
    cls.def(
        "build_authorization_request",
        [](const ClientObject& s) {
          // Works from the config alone, in the calling thread and without the shared runtime. The
          // client remembers nothing about the request, so several flows can be open at once.
          auto built = mcp::build_authorization_request(s.client.config());
          if (!built) raise_oauth2_error(built.error());
          (void)auth_request_class.get();
          auto object = std::make_unique<AuthRequestObject>();
          object->request = std::move(*built);
          return py::cast(std::move(object));
        },
        signature_doc("build_authorization_request", "$self",
                      "Start an Authorization Code flow: a fresh PKCE verifier and state, and the URL.")
            .c_str());
    cls.def(
        "verify_state",
        [](const ClientObject&, py::handle expected, py::handle actual) {
          // The client itself is not used. A match returns None and a mismatch raises ValueError,
          // so there is no boolean a caller could forget to test. redeem_authorization_code takes
          // no state, so this call has to come before it.
          std::string e = text_arg("expected", expected);
          std::string a = text_arg("actual", actual);
          if (auto ok = mcp::verify_state(e, a); !ok) raise_oauth2_error(ok.error());
        },
        py::arg("expected"), py::arg("actual"),
        signature_doc("verify_state", "$self, expected, actual",
                      "Compare the callback's state with the stored one in constant time.")
            .c_str());
    cls.def(
        "redeem_authorization_code",
        [](const ClientObject& s, py::handle code, py::handle verifier) {
          // Both strings are copied out of Python before run_oauth blocks, so a wrong argument
          // type raises before the runtime is involved.
          std::string c = text_arg("code", code);
          std::string v = text_arg("verifier", verifier);
          return token_into_py(run_oauth(s.client.redeem_authorization_code(std::move(c), std::move(v))));
        },
        py::arg("code"), py::arg("verifier"),
        signature_doc("redeem_authorization_code", "$self, code, verifier",
                      "Exchange an authorization code and its PKCE verifier for tokens.")
            .c_str());
    cls.def(
        "refresh_token",
        [](const ClientObject& s, py::handle refresh_token) {
          std::string r = text_arg("refresh_token", refresh_token);
          // No cache key is passed, so a caller who wants the new token cached hands it to
          // cache_token.
          return token_into_py(run_oauth(s.client.refresh_token(std::move(r))));
        },
        py::arg("refresh_token"),
        signature_doc("refresh_token", "$self, refresh_token", "Refresh tokens with a refresh token.").c_str());
    cls.def(
        "cache_token",
        [](const ClientObject& s, py::handle key, py::handle token) {
          std::string k = text_arg("key", key);
          // The instance check must precede the cast, and running it inside argument() reports a
          // wrong type under the name `token`. The lambda returns by value, so the cache gets its
          // own copy and the Python object keeps its token.
          mcp::OAuth2Token copy = argument("token", [&] {
            check_instance(token, token_class.get(), "OAuth2TokenResponse");
            return token.cast<const TokenObject&>().token;
          });
          // The true from cache_op is dropped, so Python sees None.
          run_oauth(cache_op(s.client, std::move(k), std::move(copy)));
        },
        py::arg("key"), py::arg("token"),
        signature_doc("cache_token", "$self, key, token", "Keep `token` in this client's cache under `key`.").c_str());
    cls.def(
        "get_valid_token",
        [](const ClientObject& s, py::handle key) {
          return token_into_py(run_oauth(s.client.get_valid_token(text_arg("key", key))));
        },
        py::arg("key"),
        signature_doc("get_valid_token", "$self, key",
                      "The cached token, refreshed first when it expires within 60 seconds.")
            .c_str());
    cls.def(
        "revoke_token",
        [](const ClientObject& s, py::handle revocation_endpoint, py::handle token, py::handle token_type_hint) {
          std::string endpoint = text_arg("revocation_endpoint", revocation_endpoint);
          std::string t = text_arg("token", token);
          std::string hint = text_arg("token_type_hint", token_type_hint);
          // The hint goes to the engine as given; its text is not checked here.
          run_oauth(s.client.revoke_token(std::move(endpoint), std::move(t), std::move(hint)));
        },
        py::arg("revocation_endpoint"), py::arg("token"), py::arg("token_type_hint"),
        signature_doc("revoke_token", "$self, revocation_endpoint, token, token_type_hint",
                      "Revoke a token (RFC 7009); `token_type_hint` is \"access_token\" or \"refresh_token\".")
            .c_str());
    cls.def("__repr__", [](const ClientObject& s) {
      return to_py_str("OAuth2Client(client_id=" + quoted(s.client.config().client_id) +
                       ", token_endpoint=" + quoted(s.client.config().token_endpoint) + ")");
    });
    return py::object(cls);
  });
}

}  // namespace

// All three classes exist before Python can call a method, which matters because py::cast needs a
// registered type. The client can come first, since its lambdas look up the other two classes only
// when they run.
void register_mcp_oauth2(py::module_& module) {
  DocOptions options;
  add_to_module(module, "OAuth2Client", client_type(module));
  add_to_module(module, "OAuth2AuthRequest", auth_request_type(module));
  add_to_module(module, "OAuth2TokenResponse", token_type(module));
}

}  // namespace rudivir::python

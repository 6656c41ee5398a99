/*
 * Gives Python the authentication settings as classes: token signing and checking, roles, API
 * keys, rate limits, the plugin that bundles those four, and a separate authenticator for MCP
 * requests. Each class wraps a small struct around an engine record. A define function binds its
 * constructor and members, and a type function near the end passes that to create_value_class
 * along with the class's cell. Constructors take raw handles, convert them to C++ values and then
 * fill the record. Only the MCP authenticator can change after construction, so it alone carries a
 * mutex. The plugin holds copies of its parts, and auth_plugin_of copies the finished plugin out
 * for C++ callers.
 */
#include "auth_classes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auth/api_key.h"
#include "auth/jwt.h"
#include "auth/rate_limit.h"
#include "auth/rbac.h"
#include "core/json.h"
#include "jose/algorithm.h"
#include "orlan/mcp_auth.h"
#include "py_values.h"
#include "toolkit/binding.h"
#include "toolkit/sequence.h"

namespace rudivir::python {
namespace {

using crypto::jose::Algorithm;
namespace jose = crypto::jose;

// Reprs built with this show lower-case true and false, not Python's True and False.
const char* flag(bool b) { return b ? "true" : "false"; }

// None means the argument was not given. An empty str is still a given value and comes back as a
// set optional.
std::optional<std::string> optional_text(std::string_view name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return argument(name, [&] { return extract_string(value); });
}

// Checks the type before casting, so a wrong object is refused with the expected class name in
// hand. Instances of subclasses pass. The reference points into the Python object, so callers copy
// what they need while that object is alive.
template <typename T>
const T& instance_of(ClassType& cell, py::handle object, const char* expected) {
  if (!PyObject_TypeCheck(object.ptr(), reinterpret_cast<PyTypeObject*>(cell.get().ptr()))) {
    throw_not_instance(object, expected);
  }
  return object.cast<const T&>();
}

// ---- JwtConfig / JwtClaims -------------------------------------------------------------

struct JwtConfigObject {
  auth::JwtConfig config;
};
// The same cell is passed to create_value_class when the class is made and to instance_of when an
// argument is checked, so both work with one class.
ClassType jwt_config_class{"JwtConfig"};

struct JwtClaimsObject {
  auth::JwtClaims claims;
};
ClassType jwt_claims_class{"JwtClaims"};

// py::cast can only wrap a type that pybind11 already knows, so the class is fetched from its cell
// before the cast. Without that step, claims made from C++ could reach the cast before the class
// exists.
py::object claims_object(auth::JwtClaims claims) {
  (void)jwt_claims_class.get();
  return py::cast(JwtClaimsObject{std::move(claims)});
}

// The match is exact and case-sensitive: "HS256" is found, "hs256" gives nullopt. This list
// decides what the constructor accepts, and the refusal text in make_jwt_config repeats it by
// hand, so the two must change together.
std::optional<Algorithm> supported_algorithm(std::string_view name) {
  for (Algorithm a : {Algorithm::HS256, Algorithm::HS384, Algorithm::HS512, Algorithm::RS256, Algorithm::ES256}) {
    if (jose::algorithm_name(a) == name) return a;
  }
  return std::nullopt;
}

// Being noreturn, it lets the checks in the constructors go on without an else or a return after a
// refusal.
[[noreturn]] void refuse(const std::string& text) { throw_python(PyExc_ValueError, text); }

// Turns an engine error into a ValueError carrying the engine's own text; on success the config is
// moved out, not copied.
auth::JwtConfig unwrap_auth(std::expected<auth::JwtConfig, auth::AuthError> built) {
  if (!built) refuse(built.error().to_string());
  return std::move(*built);
}

// Works in three stages: convert every argument, check which combinations are allowed, then build
// the config by the one branch that fits. Because conversion comes first, an argument that fails
// to convert is reported ahead of a forbidden combination such as both secret and secret_key.
JwtConfigObject make_jwt_config(py::handle secret_arg, py::handle secret_key_arg, py::handle expiry_arg,
                                py::handle algorithm_arg, py::handle issuer_arg, py::handle max_age_arg,
                                py::handle private_arg, py::handle public_arg, py::handle jwks_arg) {
  auto secret = optional_text("secret", secret_arg);
  auto secret_key = optional_text("secret_key", secret_key_arg);
  auto expiry = argument("expiry_secs", [&] { return extract_u64(expiry_arg); });
  std::string algorithm_text = argument("algorithm", [&] { return extract_string(algorithm_arg); });
  auto issuer = optional_text("issuer", issuer_arg);
  // Left unset for None, so that the config keeps the maximum age it was built with.
  std::optional<std::uint64_t> max_age;
  if (!max_age_arg.is_none()) max_age = argument("max_age_secs", [&] { return extract_u64(max_age_arg); });
  // The private key stays a view into the str until the one copy the engine wipes.
  std::optional<std::string_view> private_key;
  // The view is good for the whole call because the caller's argument keeps the str alive.
  if (!private_arg.is_none()) private_key = argument("private_key", [&] { return extract_str(private_arg); });
  auto public_key = optional_text("public_key", public_arg);
  auto jwks = optional_text("jwks", jwks_arg);

  auto algorithm = supported_algorithm(algorithm_text);
  if (!algorithm) {
    refuse("unsupported JWT algorithm: " + quoted(algorithm_text) + ", supported: HS256, HS384, HS512, RS256, ES256");
  }
  if (secret && secret_key) refuse("provide either `secret` or `secret_key`, not both");
  // At most one of the two is set here, so this takes whichever was given, or stays empty when
  // neither was.
  std::optional<std::string> chosen = secret ? std::move(secret) : std::move(secret_key);
  const bool hmac = jose::is_hmac(*algorithm);
  // True when any PEM or key set argument was given. HMAC algorithms refuse all of them.
  const bool key_material = private_key || public_key || jwks;
  // Built up front because two branches need it: HMAC with a secret and HMAC without one.
  const std::string hmac_refusal =
      "`private_key`/`public_key`/`jwks` is not valid for HMAC algorithm " + algorithm_text + "; pass `secret` instead";
  auth::JwtConfig config;
  // The first branch handles a given secret, the second HMAC without one, the last the asymmetric
  // algorithms. For example, RS256 with a secret is refused in the first branch, and HS256 with
  // only a public_key is refused in the second.
  if (chosen) {
    if (!hmac) {
      refuse("`secret`/`secret_key` is not valid for asymmetric algorithm " + algorithm_text +
             "; pass `public_key` (verify-only), `private_key`+`public_key` (sign), or `jwks` (verify-only)");
    }
    if (key_material) refuse(hmac_refusal);
    config = auth::JwtConfig::create(std::move(*chosen));
    // create receives only the secret, so the requested variant, such as HS512, has to be set
    // afterwards.
    config.algorithm = *algorithm;
  } else if (hmac) {
    // Checked before the missing secret, so someone who passed a PEM key with an HMAC algorithm is
    // told about the mismatch rather than just that a secret is required.
    if (key_material) refuse(hmac_refusal);
    refuse("either `secret` or `secret_key` is required");
  } else {
    // Only RS256 and ES256 get this far, so false stands for RS256. Another asymmetric algorithm
    // added to supported_algorithm would be sent to the RS256 builders unless this choice is
    // extended too.
    const bool es = *algorithm == Algorithm::ES256;
    // A key set stands alone: it is refused together with either PEM key. After this check, a set
    // jwks decides the branch by itself.
    if (jwks && (private_key || public_key)) refuse("provide either `jwks` or `private_key`/`public_key`, not both");
    if (jwks) {
      config = unwrap_auth(auth::JwtConfig::from_jwks(*jwks, *algorithm));
    } else if (private_key && !public_key) {
      // This test comes before the plain missing public_key below, so a lone private key gets the
      // message about signing. From the branch after that one onward, public_key is known to be
      // set.
      refuse(
          "asymmetric sign config requires both `private_key` and `public_key` (the public key verifies what the "
          "private key signs)");
    } else if (!public_key) {
      refuse("asymmetric algorithm requires `public_key` (verify-only) or `private_key`+`public_key` (sign)");
    } else if (private_key) {
      std::string pem(*private_key);  // wiped by the engine on every path
      config = unwrap_auth(es ? auth::JwtConfig::es256_from_pem(std::move(pem), *public_key)
                              : auth::JwtConfig::rs256_from_pem(std::move(pem), *public_key));
    } else {
      // With only a public key the config can verify tokens but has nothing to sign them with.
      config = unwrap_auth(es ? auth::JwtConfig::es256_verify_only(*public_key)
                              : auth::JwtConfig::rs256_verify_only(*public_key));
    }
  }
  // Expiry, issuer and maximum age are applied last because every successful branch above assigns
  // the whole config and would overwrite them.
  config.expiry_secs = expiry;
  if (issuer) config = std::move(config).with_issuer(std::move(*issuer));
  if (max_age) config.max_age_secs = *max_age;
  return JwtConfigObject{std::move(config)};
}

// The value under `key`, or a null object when the dict has none; an error of the lookup
// itself propagates.
py::object dict_item(const py::dict& d, const char* key) {
  // PyDict_GetItemWithError returns null both for a missing key and for a failed lookup, and only
  // the pending Python error tells them apart. The value it returns is borrowed, so the result
  // takes a reference of its own. A key stored with None counts as present: the callers get the
  // None object, which tests true as a handle.
  py::str name(key);
  PyObject* value = PyDict_GetItemWithError(d.ptr(), name.ptr());
  if (value == nullptr) {
    if (PyErr_Occurred()) throw_current();
    return py::object();
  }
  return py::reinterpret_borrow<py::object>(value);
}

// A decoded token's claims: sub, exp, iat, then the optional named claims that are set, then
// every other claim by name.
py::dict claims_dict(const auth::JwtClaims& c) {
  py::dict out;
  out["sub"] = to_py_str(c.sub);
  out["exp"] = c.exp;
  out["iat"] = c.iat;
  if (c.role) out["role"] = to_py_str(*c.role);
  if (c.tenant_id) out["tenant_id"] = to_py_str(*c.tenant_id);
  if (c.iss) out["iss"] = to_py_str(*c.iss);
  if (c.aud) out["aud"] = py_str_list(*c.aud);
  // "permissions" has a field of its own in the record but is an ordinary claim here, so it
  // takes its place among the others by name.
  bool permissions_done = !c.permissions;
  // Runs at most once, and only when permissions is set, because the done flag starts out true
  // when it is not.
  auto add_permissions = [&] {
    out["permissions"] = py_str_list(*c.permissions);
    permissions_done = true;
  };
  for (const auto& [name, json] : c.extra) {
    // Merges permissions in by name as long as extra yields its names in ascending order. With
    // extra holding "org" and "zone", "org" is written first, then permissions because it sorts
    // before "zone", then "zone".
    if (!permissions_done && std::string_view("permissions") < name) add_permissions();
    auto value = core::read_json_value(json);
    // Extra claims are held as JSON text and parsed here. Text that does not parse becomes None,
    // so one bad claim does not fail the whole decode.
    out[to_py_str(name)] = value ? json_value_to_py(*value) : py::object(py::none());
  }
  // Reached with permissions still waiting when no extra claim sorts after it, including when
  // there are no extra claims at all.
  if (!permissions_done) add_permissions();
  return out;
}

// The defaults given here are written out again as signature text in jwt_config_type. Python sees
// that text as documentation while these values take effect, so change them together.
void define_jwt_config(py::class_<JwtConfigObject>& cls) {
  cls.def(py::init(&make_jwt_config), py::arg("secret") = py::none(), py::arg("secret_key") = py::none(),
          py::arg("expiry_secs") = 3600, py::arg("algorithm") = "HS256", py::arg("issuer") = py::none(),
          py::arg("max_age_secs") = py::none(), py::arg("private_key") = py::none(),
          py::arg("public_key") = py::none(), py::arg("jwks") = py::none());
  using J = JwtConfigObject;
  cls.def(
      "validate",
      [](const J& s) {
        // The constructor makes no call to this check itself. A script asks for it and gets None
        // when the config passes or a ValueError when it does not.
        if (auto ok = s.config.validate(); !ok) refuse("JWT config validation failed: " + ok.error().to_string());
      },
      signature_doc("validate", "self, /", "Checks that the key material fits the algorithm.").c_str());
  // Reads the claims from the dict under the GIL, signs with the GIL released, then takes it back
  // to build the result. Claims other than sub, role, tenant_id and iss are ignored, including any
  // exp or iat the caller puts in the dict.
  cls.def(
      "create_jwt",
      [](const J& s, py::handle claims_arg) {
        py::dict d = argument("claims", [&] { return extract_dict(claims_arg); });
        py::object sub = dict_item(d, "sub");
        if (!sub) refuse("claims dict must contain 'sub' key");
        auto claims = auth::JwtClaims::create(extract_string(sub));
        // A lifetime past the clock's range gives the latest expiry, never a wrapped-round one.
        const std::uint64_t latest = std::numeric_limits<std::uint64_t>::max();
        // The comparison subtracts from the maximum instead of adding, so it cannot overflow
        // itself. With iat 1000 and expiry_secs 3600, exp is 4600; with expiry_secs at the 64-bit
        // maximum, the sum would wrap, so exp becomes that maximum.
        claims.exp = s.config.expiry_secs > latest - claims.iat ? latest : claims.iat + s.config.expiry_secs;
        // A role of None is not the same as a missing one: it is found in the dict and handed to
        // extract_string. Leave the key out to have no role.
        if (py::object role = dict_item(d, "role")) claims.role = extract_string(role);
        if (py::object tenant = dict_item(d, "tenant_id")) claims.tenant_id = extract_string(tenant);
        if (py::object issuer = dict_item(d, "iss")) claims.iss = extract_string(issuer);
        // Without an "iss" of its own the token carries the configured issuer: the same
        // configuration would refuse it otherwise.
        if (!claims.iss && s.config.issuer) claims.iss = *s.config.issuer;
        // Declared outside the block so that the result outlives the release of the GIL. Nothing
        // inside the block touches a Python object.
        std::expected<std::string, auth::AuthError> token;
        {
          // The settings object never changes, and the call holds it alive.
          py::gil_scoped_release release;
          token = s.config.create_token(claims);
        }
        // Raised only after the GIL is held again, as raising a Python exception needs it. Signing
        // failures are RuntimeError, while a missing sub is ValueError.
        if (!token) throw_python(PyExc_RuntimeError, "JWT creation failed: " + token.error().to_string());
        return to_py_str(*token);
      },
      py::arg("claims"),
      signature_doc("create_jwt", "self, claims",
                    "Signs a token for claims[\"sub\"] (with \"role\", \"tenant_id\" and \"iss\" when given), "
                    "expiring expiry_secs from now.")
          .c_str());
  cls.def(
      "decode_jwt",
      [](const J& s, py::handle token) {
        // Taken as a string of its own, so the check below does not read Python memory while other
        // threads run.
        std::string text = argument("token", [&] { return extract_string(token); });
        std::expected<auth::JwtClaims, auth::AuthError> claims;
        {
          py::gil_scoped_release release;
          claims = s.config.validate_token(text);
        }
        if (!claims) throw_python(PyExc_RuntimeError, "JWT decode failed: " + claims.error().to_string());
        // Builds Python objects, so it has to stay outside the block that releases the GIL.
        return claims_dict(*claims);
      },
      py::arg("token"),
      signature_doc("decode_jwt", "self, token", "Verifies a token and returns its claims as a dict.").c_str());
  cls.def_property_readonly("algorithm", [](const J& s) { return to_py_str(jose::algorithm_name(s.config.algorithm)); });
  cls.def_property_readonly("expiry_secs", [](const J& s) { return s.config.expiry_secs; });
  cls.def_property_readonly("issuer", [](const J& s) { return py_optional_str(s.config.issuer); });
  cls.def_property_readonly("max_age_secs", [](const J& s) { return py_optional(s.config.max_age_secs); });
  // Shows neither the secret nor any key, and no property exposes them either. Keep it that way
  // when adding fields, since reprs tend to end up in logs.
  cls.def("__repr__", [](const J& s) {
    return to_py_str(fmt::format("JwtConfig(algorithm={}, expiry_secs={})", jose::algorithm_name(s.config.algorithm),
                                 s.config.expiry_secs));
  });
}

void define_jwt_claims(py::class_<JwtClaimsObject>& cls) {
  // Only these three values come from the caller. The times are filled in by create, and no
  // argument or property sets them.
  cls.def(py::init([](py::handle sub, py::handle role, py::handle tenant) {
            std::string subject = argument("sub", [&] { return extract_string(sub); });
            auto r = optional_text("role", role);
            auto t = optional_text("tenant_id", tenant);
            auto claims = auth::JwtClaims::create(std::move(subject));
            claims.role = std::move(r);
            claims.tenant_id = std::move(t);
            return JwtClaimsObject{std::move(claims)};
          }),
          py::arg("sub"), py::arg("role") = py::none(), py::arg("tenant_id") = py::none());
  using C = JwtClaimsObject;
  // Gives only these five claims, even when the record carries others such as an issuer.
  // claims_dict is the fuller form, used for decoded tokens.
  cls.def(
      "to_dict",
      [](const C& s) {
        py::dict out;
        out["sub"] = to_py_str(s.claims.sub);
        out["exp"] = s.claims.exp;
        out["iat"] = s.claims.iat;
        if (s.claims.role) out["role"] = to_py_str(*s.claims.role);
        if (s.claims.tenant_id) out["tenant_id"] = to_py_str(*s.claims.tenant_id);
        return out;
      },
      signature_doc("to_dict", "self, /").c_str());
  cls.def_static(
      "from_dict",
      [](py::handle data) {
        py::dict d = argument("d", [&] { return extract_dict(data); });
        py::object sub = dict_item(d, "sub");
        if (!sub) refuse("dict must contain 'sub' key");
        // A fresh record: issued now, expiring in an hour, whatever times the dict names.
        auto claims = auth::JwtClaims::create(extract_string(sub));
        // Here a role or tenant_id that is not a str is dropped quietly, unlike in create_jwt. For
        // example, {"sub": "u1", "role": 7} gives claims for u1 with no role.
        py::object role = dict_item(d, "role");
        if (role && PyUnicode_Check(role.ptr())) claims.role = extract_string(role);
        py::object tenant = dict_item(d, "tenant_id");
        if (tenant && PyUnicode_Check(tenant.ptr())) claims.tenant_id = extract_string(tenant);
        return claims_object(std::move(claims));
      },
      py::arg("d"),
      signature_doc("from_dict", "d",
                    "Claims for d[\"sub\"] with its \"role\" and \"tenant_id\" when they are str; issued now, "
                    "expiring in an hour.")
          .c_str());
  cls.def_property_readonly("sub", [](const C& s) { return to_py_str(s.claims.sub); });
  cls.def_property_readonly("role", [](const C& s) { return py_optional_str(s.claims.role); });
  cls.def_property_readonly("tenant_id", [](const C& s) { return py_optional_str(s.claims.tenant_id); });
  cls.def_property_readonly("exp", [](const C& s) { return s.claims.exp; });
  cls.def_property_readonly("iat", [](const C& s) { return s.claims.iat; });
  cls.def("__repr__", [](const C& s) {
    std::optional<std::string_view> role;
    if (s.claims.role) role = *s.claims.role;
    return to_py_str("JwtClaims(sub=" + s.claims.sub + ", role=" + debug_optional_str(role) + ")");
  });
}

// ---- RbacConfig / ApiKeyConfig / AuthRateLimitConfig ------------------------------------

struct RbacConfigObject {
  auth::RbacConfig config;
};
ClassType rbac_class{"RbacConfig"};

// A dict from role name to a sequence of permission texts.
std::unordered_map<std::string, std::vector<std::string>> roles_of(py::handle roles) {
  // Filled entry by entry. If a key or a permission list fails to convert, the exception discards
  // the partly filled map, so callers see all the roles or none.
  std::unordered_map<std::string, std::vector<std::string>> out;
  argument("roles", [&] {
    for (auto [key, value] : extract_dict(roles)) out[extract_string(key)] = extract_str_sequence(value);
  });
  return out;
}

void define_rbac(py::class_<RbacConfigObject>& cls) {
  cls.def(py::init([](py::handle roles, py::handle routes, py::handle deny) {
            RbacConfigObject out;
            auto& c = out.config;
            // None leaves the map as the record creates it, so a config can be made with roles,
            // with route permissions, with both or with neither.
            if (!roles.is_none()) c.roles = roles_of(roles);
            if (!routes.is_none()) {
              argument("route_permissions", [&] {
                for (auto [key, value] : extract_dict(routes)) c.route_permissions[extract_string(key)] = extract_string(value);
              });
            }
            c.deny_by_default = argument("deny_by_default", [&] { return extract_bool(deny); });
            // Set for every config made through this constructor. Python has no argument or
            // property for it.
            c.strict_route_matching = true;
            return out;
          }),
          py::arg("roles") = py::none(), py::arg("route_permissions") = py::none(), py::arg("deny_by_default") = true);
  using R = RbacConfigObject;
  // Each read builds a new dict with new lists, so changing the result in Python does not change
  // the config. The same holds for route_permissions.
  cls.def_property_readonly("roles", [](const R& s) {
    py::dict out;
    for (const auto& [role, perms] : s.config.roles) out[to_py_str(role)] = py_str_list(perms);
    return out;
  });
  cls.def_property_readonly("route_permissions", [](const R& s) {
    py::dict out;
    for (const auto& [route, perm] : s.config.route_permissions) out[to_py_str(route)] = to_py_str(perm);
    return out;
  });
  cls.def_property_readonly("deny_by_default", [](const R& s) { return s.config.deny_by_default; });
  cls.def("__repr__", [](const R& s) {
    return to_py_str(fmt::format("RbacConfig(roles={}, route_permissions={}, deny_by_default={})", s.config.roles.size(),
                                 s.config.route_permissions.size(), flag(s.config.deny_by_default)));
  });
}

// Holds digests in place of keys, so the original texts cannot be listed back to Python; key_count
// is all that is exposed about them.
struct ApiKeyConfigObject {
  auth::ApiKeyConfig config;
};
ClassType api_key_class{"ApiKeyConfig"};

void define_api_key(py::class_<ApiKeyConfigObject>& cls) {
  cls.def(py::init([](py::handle keys, py::handle header, py::handle query) {
            ApiKeyConfigObject out;
            // Each key is digested as it is read; the plain texts are not kept.
            argument("valid_keys", [&] {
              for (const py::object& item : sequence_items(keys)) {
                // Digests are appended without looking for repeats, so a key listed twice is
                // stored twice and key_count reports 2 for it.
                out.config.key_hashes.push_back(auth::sha256_digest(extract_str(item)));
              }
            });
            out.config.header_name = argument("header_name", [&] { return extract_string(header); });
            // None leaves the query parameter unset, and the property then returns None.
            out.config.query_param = optional_text("query_param", query);
            return out;
          }),
          py::arg("valid_keys"), py::arg("header_name") = "X-API-Key", py::arg("query_param") = py::none());
  using A = ApiKeyConfigObject;
  cls.def_property_readonly("header_name", [](const A& s) { return to_py_str(s.config.header_name); });
  cls.def_property_readonly("query_param", [](const A& s) { return py_optional_str(s.config.query_param); });
  cls.def_property_readonly("key_count", [](const A& s) { return s.config.key_hashes.size(); });
  cls.def("__repr__", [](const A& s) {
    std::optional<std::string_view> query;
    if (s.config.query_param) query = *s.config.query_param;
    return to_py_str(fmt::format("ApiKeyConfig(header_name={}, query_param={}, key_count={})", s.config.header_name,
                                 debug_optional_str(query), s.config.key_hashes.size()));
  });
}

struct RateLimitObject {
  auth::AuthRateLimitConfig config;
};
ClassType rate_limit_class{"AuthRateLimitConfig"};

void define_rate_limit(py::class_<RateLimitObject>& cls) {
  cls.def(py::init([](py::handle authenticated, py::handle anonymous, py::handle burst, py::handle retry) {
            RateLimitObject out;
            auto& c = out.config;
            c.authenticated_rpm = argument("authenticated_rpm", [&] { return extract_int<std::uint32_t>(authenticated); });
            c.anonymous_rpm = argument("anonymous_rpm", [&] { return extract_int<std::uint32_t>(anonymous); });
            // A given 0 is raised to 1, and larger values such as 30 stay as they are. The
            // property therefore returns the adjusted number, not the argument.
            c.burst_size = argument("burst_size", [&] { return extract_int<std::uint32_t>(burst); });
            // A zero Retry-After would tell clients to retry at once.
            c.retry_after_secs = std::max<std::uint32_t>(
                argument("retry_after_secs", [&] { return extract_int<std::uint32_t>(retry); }), 1);
            // Fixed here for every config made from Python; it has no argument, no property and no
            // place in the repr.
            c.cleanup_threshold = 10000;
            return out;
          }),
          py::arg("authenticated_rpm") = 1000, py::arg("anonymous_rpm") = 60, py::arg("burst_size") = 50,
          py::arg("retry_after_secs") = 60);
  using L = RateLimitObject;
  cls.def_property_readonly("authenticated_rpm", [](const L& s) { return s.config.authenticated_rpm; });
  cls.def_property_readonly("anonymous_rpm", [](const L& s) { return s.config.anonymous_rpm; });
  cls.def_property_readonly("burst_size", [](const L& s) { return s.config.burst_size; });
  cls.def_property_readonly("retry_after_secs", [](const L& s) { return s.config.retry_after_secs; });
  cls.def("__repr__", [](const L& s) {
    const auto& c = s.config;
    return to_py_str(fmt::format(
        "AuthRateLimitConfig(authenticated_rpm={}, anonymous_rpm={}, burst_size={}, retry_after_secs={})",
        c.authenticated_rpm, c.anonymous_rpm, c.burst_size, c.retry_after_secs));
  });
}

// ---- OrlanAuthPlugin -------------------------------------------------------------------

struct AuthPluginObject {
  orlan::pipeline::OrlanAuthPlugin plugin;
};
ClassType auth_plugin_class{"OrlanAuthPlugin"};

// None leaves the layer off. Otherwise the config is copied out of the Python object, so the
// plugin does not depend on that object staying alive.
std::optional<auth::JwtConfig> jwt_part(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return argument("jwt", [&] { return instance_of<JwtConfigObject>(jwt_config_class, value, "JwtConfig").config; });
}
std::optional<auth::RbacConfig> rbac_part(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return argument("rbac", [&] { return instance_of<RbacConfigObject>(rbac_class, value, "RbacConfig").config; });
}

// The four parts are independent and each may be missing. With no arguments the result is a plugin
// whose layer_count is 0.
AuthPluginObject make_plugin(py::handle jwt, py::handle rbac, py::handle api_key, py::handle rate_limit) {
  AuthPluginObject out;
  auto& p = out.plugin;
  p.jwt = jwt_part(jwt);
  p.rbac = rbac_part(rbac);
  if (!api_key.is_none()) {
    p.api_key = argument("api_key", [&] {
      return instance_of<ApiKeyConfigObject>(api_key_class, api_key, "ApiKeyConfig").config;
    });
  }
  if (!rate_limit.is_none()) {
    p.rate_limit = argument("rate_limit", [&] {
      return instance_of<RateLimitObject>(rate_limit_class, rate_limit, "AuthRateLimitConfig").config;
    });
  }
  return out;
}

void define_plugin(py::class_<AuthPluginObject>& cls) {
  cls.def(py::init(&make_plugin), py::arg("jwt") = py::none(), py::arg("rbac") = py::none(),
          py::arg("api_key") = py::none(), py::arg("rate_limit") = py::none());
  // The JWT config is required here: it goes straight to the type check instead of through
  // jwt_part, so None is refused. The plugin's own class is fetched first because the returned
  // record has to be converted to it.
  cls.def_static(
      "basic_auth",
      [](py::handle jwt) {
        (void)auth_plugin_class.get();
        AuthPluginObject out;
        out.plugin.jwt = argument("jwt", [&] {
          return instance_of<JwtConfigObject>(jwt_config_class, jwt, "JwtConfig").config;
        });
        return out;
      },
      py::arg("jwt"), signature_doc("basic_auth", "jwt", "A plugin with JWT authentication only.").c_str());
  // Accepts the roles either as a finished RbacConfig or as a plain dict. The JWT config and both
  // role arguments are converted before the test for exactly one of them, so an object of the
  // wrong type is reported first.
  cls.def_static(
      "saas_app",
      [](py::handle jwt, py::handle rbac, py::handle roles) {
        (void)auth_plugin_class.get();
        AuthPluginObject out;
        out.plugin.jwt = argument("jwt", [&] {
          return instance_of<JwtConfigObject>(jwt_config_class, jwt, "JwtConfig").config;
        });
        std::optional<auth::RbacConfig> given = rbac_part(rbac);
        std::optional<auth::RbacConfig> from_roles;
        if (!roles.is_none()) {
          from_roles.emplace();  // the defaults of RbacConfig(roles=...)
          from_roles->roles = roles_of(roles);
        }
        // These two checks together leave exactly one source set, which the choice below relies
        // on.
        if (given && from_roles) refuse("provide either `rbac` or `roles`, not both");
        if (!given && !from_roles) refuse("either `rbac` or `roles` is required");
        out.plugin.rbac = given ? std::move(given) : std::move(from_roles);
        // The rate limit is the engine's default and the API-key layer stays off, so layer_count
        // here is 1 for JWT, 1 for roles, 0 for API keys and 1 for the rate limit, which makes 3.
        out.plugin.rate_limit = auth::AuthRateLimitConfig{};
        return out;
      },
      py::arg("jwt"), py::arg("rbac") = py::none(), py::arg("roles") = py::none(),
      signature_doc("saas_app", "jwt, rbac=None, roles=None",
                    "JWT, role-based access (an RbacConfig or a roles dict) and the default rate limit.")
          .c_str());
  using P = AuthPluginObject;
  cls.def_property_readonly("name", [](const P&) { return to_py_str(orlan::pipeline::OrlanAuthPlugin::kName); });
  cls.def_property_readonly("has_jwt", [](const P& s) { return s.plugin.jwt.has_value(); });
  cls.def_property_readonly("has_rbac", [](const P& s) { return s.plugin.rbac.has_value(); });
  cls.def_property_readonly("has_api_key", [](const P& s) { return s.plugin.api_key.has_value(); });
  cls.def_property_readonly("has_rate_limit", [](const P& s) { return s.plugin.rate_limit.has_value(); });
  cls.def_property_readonly("layer_count", [](const P& s) {
    const auto& p = s.plugin;
    return int(p.jwt.has_value()) + int(p.rbac.has_value()) + int(p.api_key.has_value()) +
           int(p.rate_limit.has_value());
  });
  cls.def("__repr__", [](const P& s) {
    const auto& p = s.plugin;
    return to_py_str(fmt::format("OrlanAuthPlugin(jwt={}, rbac={}, api_key={}, rate_limit={})", flag(p.jwt.has_value()),
                                 flag(p.rbac.has_value()), flag(p.api_key.has_value()),
                                 flag(p.rate_limit.has_value())));
  });
}

// ---- McpAuthenticator ------------------------------------------------------------------

struct McpAuthenticatorObject {
  // Guards auth, which disable changes while other threads may be reading it. It is mutable so
  // that the const methods can lock it.
  mutable std::mutex mu;
  orlan::McpAuthenticator auth;
  // authenticate and disable take a shared borrow of this flag before they lock the mutex, while
  // is_enabled and the repr take only the mutex. Keep that order in new methods.
  BorrowFlag borrow;
  explicit McpAuthenticatorObject(orlan::McpAuthenticator a) : auth(std::move(a)) {}
};
ClassType mcp_authenticator_class{"McpAuthenticator"};

// The constructor returns a unique_ptr because the object holds a mutex and so can be neither
// copied nor moved.
void define_mcp_authenticator(py::class_<McpAuthenticatorObject>& cls) {
  cls.def(py::init([](py::handle enabled, py::handle api_keys, py::handle secret, py::handle issuer,
                      py::handle audience) {
            bool on = argument("enabled", [&] { return extract_bool(enabled); });
            std::optional<std::vector<std::string>> keys;
            if (!api_keys.is_none()) keys = argument("api_keys", [&] { return extract_str_sequence(api_keys); });
            auto jwt_secret = optional_text("jwt_secret", secret);
            auto jwt_issuer = optional_text("jwt_issuer", issuer);
            auto jwt_audience = optional_text("jwt_audience", audience);
            std::vector<orlan::McpAuthMethod> methods;
            // The order of this list puts API keys before the JWT secret. An empty api_keys list
            // still adds the method, just with no keys in it, while None adds nothing.
            if (keys) methods.push_back(orlan::McpAuthMethod::api_keys(std::move(*keys)));
            // The issuer and audience belong to the JWT method alone.
            if (jwt_secret) {
              methods.push_back(
                  orlan::McpAuthMethod::jwt(std::move(*jwt_secret), std::move(jwt_issuer), std::move(jwt_audience)));
            }
            return std::make_unique<McpAuthenticatorObject>(orlan::McpAuthenticator(on, std::move(methods)));
          }),
          py::arg("enabled") = false, py::arg("api_keys") = py::none(), py::arg("jwt_secret") = py::none(),
          py::arg("jwt_issuer") = py::none(), py::arg("jwt_audience") = py::none());
  using M = McpAuthenticatorObject;
  cls.def(
      "authenticate",
      [](const M& s, py::handle header) {
        std::optional<std::string_view> value;
        if (!header.is_none()) value = argument("auth_header", [&] { return extract_str(header); });
        // The flag is not mutable as the mutex is, so a const method needs the cast to borrow it.
        SharedBorrow borrow(const_cast<M&>(s).borrow);
        // Lives outside the locked block, so the lock covers only the check itself. The refusal
        // and the result dict come after it is released, and no Python object is created here
        // while the mutex is held.
        std::expected<orlan::McpAuthResult, orlan::McpAuthError> result;
        {
          std::lock_guard lock(s.mu);
          result = s.auth.authenticate(value);
        }
        // Why a request was refused is not told to the caller.
        if (!result) refuse("Authentication failed");
        py::dict out;
        out["authenticated"] = result->authenticated;
        out["identity"] = py_optional_str(result->identity);
        out["method"] = py_optional_str(result->method);
        return out;
      },
      py::arg("auth_header") = py::none(),
      signature_doc("authenticate", "self, auth_header=None",
                    "Checks an Authorization header value; raises ValueError when it is refused.")
          .c_str());
  cls.def(
      "is_enabled",
      [](const M& s) {
        std::lock_guard lock(s.mu);
        return s.auth.is_enabled();
      },
      signature_doc("is_enabled", "self, /").c_str());
  // The change is one-way: nothing bound here turns authentication back on, so a script that needs
  // it again has to make a new object.
  cls.def(
      "disable",
      [](M& s) {
        SharedBorrow borrow(s.borrow);
        std::lock_guard lock(s.mu);
        s.auth.disable();
      },
      signature_doc("disable", "self, /", "Lets every request pass from now on.").c_str());
  cls.def("__repr__", [](const M& s) {
    std::lock_guard lock(s.mu);
    return to_py_str(std::string("McpAuthenticator(enabled=") + flag(s.auth.is_enabled()) + ")");
  });
}

}  // namespace

py::handle jwt_config_type(py::module_ module) {
  return create_value_class<JwtConfigObject>(
      jwt_config_class, module,
      "secret=None, secret_key=None, expiry_secs=3600, algorithm=\"HS256\", issuer=None, max_age_secs=None, "
      "private_key=None, public_key=None, jwks=None",
      "How JSON Web Tokens are signed and verified: an HMAC secret, PEM keys or a key set.", define_jwt_config);
}

// Lets other C++ code hand a JwtClaims object to Python without knowing the wrapper struct, which
// is private to this file.
py::object jwt_claims_object(auth::JwtClaims claims) { return claims_object(std::move(claims)); }

py::handle jwt_claims_type(py::module_ module) {
  return create_value_class<JwtClaimsObject>(jwt_claims_class, module, "sub, role=None, tenant_id=None",
                                             "The claims of one token; issued now, expiring in an hour.",
                                             define_jwt_claims);
}

// As in the other type functions, the signature text is written by hand in Python's form, with
// True where the binding has true. It must follow any change to the constructor's arguments in
// define_rbac.
py::handle rbac_config_type(py::module_ module) {
  return create_value_class<RbacConfigObject>(rbac_class, module,
                                              "roles=None, route_permissions=None, deny_by_default=True",
                                              "Roles, their permissions and the permission each route needs.",
                                              define_rbac);
}

py::handle api_key_config_type(py::module_ module) {
  return create_value_class<ApiKeyConfigObject>(
      api_key_class, module, "valid_keys, header_name=\"X-API-Key\", query_param=None",
      "Accepted API keys (kept as SHA-256 digests) and where they are read.", define_api_key);
}

py::handle auth_rate_limit_config_type(py::module_ module) {
  return create_value_class<RateLimitObject>(
      rate_limit_class, module, "authenticated_rpm=1000, anonymous_rpm=60, burst_size=50, retry_after_secs=60",
      "Per-caller request limits of the authentication plugin.", define_rate_limit);
}

py::handle orlan_auth_plugin_type(py::module_ module) {
  return create_value_class<AuthPluginObject>(
      auth_plugin_class, module, "jwt=None, rbac=None, api_key=None, rate_limit=None",
      "Bundles JWT, role-based access, API-key and rate-limit settings; installed with Orlan.with_auth.",
      define_plugin);
}

py::handle mcp_authenticator_type(py::module_ module) {
  return create_value_class<McpAuthenticatorObject>(
      mcp_authenticator_class, module,
      "enabled=False, api_keys=None, jwt_secret=None, jwt_issuer=None, jwt_audience=None",
      "Authenticates MCP requests from their Authorization header (API keys, then a JWT secret).",
      define_mcp_authenticator);
}

// Returns the plugin by value, so the caller's copy does not depend on the Python object's
// lifetime. An object of another type is refused with the name OrlanAuthPlugin.
orlan::pipeline::OrlanAuthPlugin auth_plugin_of(py::handle object) {
  return instance_of<AuthPluginObject>(auth_plugin_class, object, "OrlanAuthPlugin").plugin;
}

}  // namespace rudivir::python

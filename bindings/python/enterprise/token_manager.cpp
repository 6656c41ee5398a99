// TokenManager from Python: the configuration dict, the claims and token dicts, and
// the adapter through which a token store written in Python serves the engine.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access_area.h"
#include "core/debug_text.h"
#include "core/log.h"
#include "core/timestamp.h"
#include "enterprise/tokens/token_manager.h"
#include "enterprise/tokens/token_store.h"
#include "toolkit/fast_method.h"
#include "toolkit/sequence.h"

namespace rudivir::python::access_area {
namespace {

// Lets Python create, validate, refresh and revoke tokens through one manager class. A
// configuration dict becomes an engine configuration, signing part first, and is joined with
// either the in-memory store or an adapter around a Python object. Method calls read a dict or
// token text into engine values, run the manager and turn the outcome into a dict. The adapter
// makes the reverse trip when the engine calls a Python store, so it takes the interpreter lock
// itself and keeps Python errors from unwinding through the engine. create_jwt and validate also
// have a direct route that hands unusual calls to the bound method.
constexpr std::string_view kStoreTarget = "rudivir_python::token_store";
// The engine's durations count milliseconds in 64 bits.
constexpr std::int64_t kMaxLifetimeSecs = 9'223'372'036'854'775;

struct TokenManagerObject {
  // The bound methods see the wrapper as const, so even refresh and revoke are called on a const
  // manager.
  ent::TokenManager manager;
  mutable BorrowFlag borrow;
};

ClassType token_manager_class{"TokenManager"};

// Key objects shared between calls. The lookup overload for literals builds a new Python string
// each time, so the dicts handled on each token operation use these instead.
KeyStr k_subject{"subject"}, k_issuer{"issuer"}, k_audience{"audience"}, k_scopes{"scopes"}, k_custom{"custom"},
    k_value{"value"}, k_token_type{"token_type"}, k_claims{"claims"}, k_created_at{"created_at"},
    k_expires_at{"expires_at"}, k_status{"status"}, k_jti{"jti"}, k_iat{"iat"}, k_exp{"exp"}, k_reason{"reason"},
    k_ttl_secs{"ttl_secs"};


// The text form of times in token dicts and in the expiry sent to a Python store. It is RFC 3339,
// which read_instant parses, so a store can hand the text back unchanged.
std::string timestamp_text(core::Timestamp t) {
  return core::format_rfc3339(t, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero);
}

// The value under `key`, or a null handle; a lookup error of the dict propagates.
py::handle lookup(py::handle dict, const char* key) {
  // A missing key gives null without an error, while a failed hash or comparison gives null with
  // one; the check below tells them apart. The result is a borrowed reference, so the dict has to
  // keep the item alive while the caller uses it.
  PyObject* item = PyDict_GetItemWithError(dict.ptr(), py::str(key).ptr());
  if (item == nullptr && PyErr_Occurred()) throw_current();
  return item;
}

py::handle lookup(py::handle dict, KeyStr& key) {
  PyObject* item = PyDict_GetItemWithError(dict.ptr(), key.get());
  if (item == nullptr && PyErr_Occurred()) throw_current();
  return item;
}

// One template serves both lookup overloads: a KeyStr binds as a reference and a literal decays to
// a pointer. Absent means that the key is not in the dict; a key present with None still goes to
// extract_string.
template <typename Key>
std::optional<std::string> optional_text(py::handle dict, Key&& key) {
  py::handle item = lookup(dict, key);
  if (!item) return std::nullopt;
  return extract_string(item);
}

// Custom claims keep JSON's meaning; what JSON cannot hold (NaN, bytes) is null.
core::Value plain_json(core::Value value) {
  // Replaces the unsuitable leaf and keeps what surrounds it, so {"a": [1.0, nan]} becomes {"a":
  // [1.0, null]} with positions and keys intact. Infinity is treated the same way as NaN.
  if (value.is_float() && !std::isfinite(*value.as_float())) return core::Value();
  if (value.is_bytes()) return core::Value();
  if (auto* list = value.as_array()) {
    // Items are moved out, converted and moved back into their slot, so deep structures are
    // rewritten without being copied.
    for (core::Value& item : *list) item = plain_json(std::move(item));
  } else if (auto* map = value.as_object()) {
    for (auto& [key, item] : *map) item = plain_json(std::move(item));
  }
  return value;
}

core::ValueMap read_custom(py::handle custom) {
  if (!PyDict_Check(custom.ptr())) throw_python(PyExc_TypeError, "custom must be a dict");
  core::ValueMap out;
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(custom)) {
    std::string_view name = extract_str(key);
    // plain_json runs on the converted value, so nested lists and dicts are covered too, and not
    // just the top level.
    out.insert(name, plain_json(py_any_to_json_value(value)));
  }
  return out;
}

// Subject is the one required key. Unknown keys are passed over without an error, and ttl_secs and
// exp fall in that group here: read_lifetime_overrides takes them from the same dict afterwards.
ent::TokenClaims read_claims(py::handle claims) {
  if (!PyDict_Check(claims.ptr())) throw_python(PyExc_TypeError, "claims must be a dict");
  py::handle subject = lookup(claims, k_subject);
  if (!subject) throw_python(PyExc_KeyError, "claims dict missing required key 'subject'");
  ent::TokenClaims out;
  out.subject = extract_string(subject);
  out.issuer = optional_text(claims, k_issuer);
  out.audience = optional_text(claims, k_audience);
  if (py::handle scopes = lookup(claims, k_scopes)) out.scopes = extract_str_sequence(scopes);
  if (py::handle custom = lookup(claims, k_custom)) out.custom = read_custom(custom);
  return out;
}

// A lifetime in seconds within the engine's duration range; OverflowError names the key.
std::chrono::seconds read_lifetime(py::handle value, const char* key) {
  std::int64_t secs = extract_i64(value);
  // The bound keeps a later conversion to milliseconds within 64 bits: 9,223,372,036,854,775
  // seconds becomes a number ending in 775,000, just under the limit ending in 775,807, and one
  // second more would exceed it. Negative values within the bound pass.
  if (secs > kMaxLifetimeSecs || secs < -kMaxLifetimeSecs) {
    throw_python(PyExc_OverflowError, std::string(key) + " is outside the representable lifetime range");
  }
  return std::chrono::seconds(secs);
}

// The two settings are read independently and may both be present; which one wins is left to the
// engine. exp is a point in time in Unix seconds, so it is stored as a plain integer and not as a
// duration.
ent::TokenLifetime read_lifetime_overrides(py::handle claims) {
  if (!PyDict_Check(claims.ptr())) throw_python(PyExc_TypeError, "claims must be a dict");
  ent::TokenLifetime out;
  if (py::handle ttl = lookup(claims, k_ttl_secs)) out.ttl_secs = read_lifetime(ttl, "ttl_secs");
  if (py::handle exp = lookup(claims, k_exp)) out.exp = extract_i64(exp);
  return out;
}

// always_custom decides what happens to an empty custom map: validation results include it as an
// empty dict, token records leave the key out. Issuer and audience appear when they are set, while
// scopes is present even if the list is empty.
py::dict claims_to_py(const ent::TokenClaims& claims, bool always_custom) {
  py::dict out;
  set_item(out, k_subject, to_py_str(claims.subject));
  if (claims.issuer) set_item(out, k_issuer, to_py_str(*claims.issuer));
  if (claims.audience) set_item(out, k_audience, to_py_str(*claims.audience));
  py::list scopes(claims.scopes.size());
  for (std::size_t i = 0; i < claims.scopes.size(); ++i) {
    // PyList_SET_ITEM takes over the reference, hence release(). The list was created at its final
    // size with empty slots, so nothing is overwritten, and if a conversion throws midway the
    // partly filled list can still be destroyed.
    PyList_SET_ITEM(scopes.ptr(), static_cast<Py_ssize_t>(i), to_py_str(claims.scopes[i]).release().ptr());
  }
  set_item(out, k_scopes, scopes);
  if (always_custom || !claims.custom.empty()) set_item(out, k_custom, json_object_to_py_dict(claims.custom));
  return out;
}

// This shape goes to Python callers and also to a Python store's store method. A token without
// expiry has no expires_at key at all, and read_token_dict accepts both that and an explicit None.
py::dict record_to_py(const ent::TokenRecord& record) {
  py::dict out;
  set_item(out, k_value, to_py_str(record.value));
  set_item(out, k_token_type, to_py_str(ent::token_kind_name(record.token_type)));
  set_item(out, k_claims, claims_to_py(record.claims, false));
  set_item(out, k_created_at, to_py_str(timestamp_text(record.created_at)));
  if (record.expires_at) set_item(out, k_expires_at, to_py_str(timestamp_text(*record.expires_at)));
  return out;
}

core::Timestamp read_instant(py::handle value) {
  std::string_view text = extract_str(value);
  auto parsed = core::parse_rfc3339(text);
  if (!parsed) {
    throw_python(PyExc_ValueError,
                 "invalid rfc3339 timestamp " + std::string(text) + ": " + std::string(core::to_string(parsed.error())));
  }
  return *parsed;
}

// A token dict handed back by a Python store.
ent::TokenRecord read_token_dict(py::handle token) {
  if (!PyDict_Check(token.ptr())) throw_python(PyExc_TypeError, "token store returned a non-dict token");
  py::handle value = lookup(token, "value");
  if (!value) throw_python(PyExc_KeyError, "token dict missing 'value'");
  ent::TokenRecord out;
  out.value = extract_string(value);
  // Opaque applies when token_type is absent. An unknown name raises below instead of quietly
  // falling back to it.
  out.token_type = ent::TokenKind::Opaque;
  if (py::handle kind = lookup(token, "token_type")) {
    std::string text = extract_string(kind);
    if (text == "jwt") {
      out.token_type = ent::TokenKind::Jwt;
    } else if (text == "api_key") {
      out.token_type = ent::TokenKind::ApiKey;
    } else if (text != "opaque") {
      throw_python(PyExc_ValueError, "unknown token_type " + text);
    }
  }
  if (py::handle claims = lookup(token, "claims")) {
    if (!PyDict_Check(claims.ptr())) throw_python(PyExc_TypeError, "claims must be a dict");
    py::handle subject = lookup(claims, "subject");
    // Claims as a whole may be missing, but a claims dict that is present must name a subject.
    if (!subject) throw_python(PyExc_KeyError, "claims missing 'subject'");
    out.claims.subject = extract_string(subject);
    out.claims.issuer = optional_text(claims, "issuer");
    out.claims.audience = optional_text(claims, "audience");
    if (py::handle scopes = lookup(claims, "scopes")) out.claims.scopes = extract_str_sequence(scopes);
    if (py::handle custom = lookup(claims, "custom")) out.claims.custom = read_custom(custom);
  }
  py::handle created = lookup(token, "created_at");
  // A token without a creation time is given the moment of reading, so reading the same stored
  // dict twice yields two different values. Stores should keep created_at to avoid that.
  out.created_at = created && !created.is_none() ? read_instant(created) : core::Timestamp::now();
  py::handle expires = lookup(token, "expires_at");
  // A missing key and None both leave expires_at empty, which stands for a token without expiry.
  if (expires && !expires.is_none()) out.expires_at = read_instant(expires);
  return out;
}

// Carries a Python failure to the engine as an ordinary error value. The text is kept, but the
// Python exception object and its type are not.
ent::EnterpriseError store_error(std::string text) {
  return ent::EnterpriseError(ent::EnterpriseError::Kind::TokenStore, std::move(text));
}

// A token store implemented by a Python object, reached by method name. Writes report
// failures; reads fall back (absent, revoked, empty, zero) and never fail.
class PyTokenStore final : public ent::TokenStore {
 public:
  // Takes a reference, so the caller must hold the interpreter lock. The pointer is raw because a
  // py::object member would be released after the destructor's body, when the lock guard there has
  // already gone.
  explicit PyTokenStore(py::handle object) : object_(object.inc_ref().ptr()) {}
  ~PyTokenStore() override {
    // The last shared owner may let go on a thread that does not hold the interpreter lock, and
    // dropping a reference requires it.
    py::gil_scoped_acquire gil;
    Py_DECREF(object_);
  }
  // A copy would duplicate the raw pointer without adding a reference, and the two destructors
  // would then release the same one twice.
  PyTokenStore(const PyTokenStore&) = delete;
  PyTokenStore& operator=(const PyTokenStore&) = delete;

  std::expected<void, ent::EnterpriseError> store(const ent::TokenRecord& record) override {
    py::gil_scoped_acquire gil;
    // Declared after the lock guard so that it is destroyed first, while the lock is still held.
    py::object token;
    try {
      token = record_to_py(record);
    } catch (py::error_already_set& e) {
      // Encoding has its own try block, so a record that cannot be turned into a dict is reported
      // differently from an exception raised inside the store.
      return std::unexpected(store_error("py store encode: " + render_python_error(e.value())));
    }
    return call_for_effect("store", "py store.store: ", [&] { return py::make_tuple(token); });
  }

  std::optional<ent::TokenRecord> get(std::string_view value) const override {
    py::gil_scoped_acquire gil;
    py::object result;
    try {
      // Two try blocks separate a call that fails from an answer that cannot be decoded. Both end
      // as an absent token, but the warnings differ. None is the store's normal way to say "not
      // found" and logs nothing.
      result = method("get")(to_py_str(value));
    } catch (py::error_already_set& e) {
      warn("py token store.get failed; treating token as absent", render_python_error(e.value()));
      return std::nullopt;
    }
    if (result.is_none()) return std::nullopt;
    try {
      return read_token_dict(result);
    } catch (py::error_already_set& e) {
      warn("py token store.get returned an undecodable token; treating as absent", render_python_error(e.value()));
      return std::nullopt;
    }
  }

  std::expected<void, ent::EnterpriseError> revoke(std::string_view value) override {
    py::gil_scoped_acquire gil;
    return call_for_effect("revoke", "py store.revoke: ", [&] { return py::make_tuple(to_py_str(value)); });
  }

  // Anything but a bool answer (an exception included) counts as revoked.
  bool is_revoked(std::string_view value) const override {
    py::gil_scoped_acquire gil;
    try {
      py::object result = method("is_revoked")(to_py_str(value));
      return extract_bool(result);
    } catch (py::error_already_set&) {
      // When the store cannot answer, the token is refused. Unlike get, this path logs no warning.
      return true;
    }
  }

  std::vector<ent::TokenRecord> list_active() const override {
    py::gil_scoped_acquire gil;
    py::object result;
    try {
      result = method("list_active")();
    } catch (py::error_already_set& e) {
      warn("py token store.list_active failed; treating as empty", render_python_error(e.value()));
      return {};
    }
    // The loop below uses the list macros, which are valid for lists and their subclasses alone,
    // so a tuple or generator ends here.
    if (!PyList_Check(result.ptr())) {
      core::log_event(core::LogLevel::Warn, kStoreTarget, "py token store.list_active returned a non-list; treating as empty");
      return {};
    }
    std::vector<ent::TokenRecord> out;
    const Py_ssize_t length = PyList_GET_SIZE(result.ptr());
    // Decoding an item can run Python code that changes the list. The size is therefore read again
    // on each pass in case it shrank, and the first length keeps a growing list from extending the
    // loop.
    for (Py_ssize_t i = 0; i < length && i < PyList_GET_SIZE(result.ptr()); ++i) {
      // Holds its own reference, because the slot's reference is borrowed and the list could drop
      // the item while it is being decoded.
      py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(result.ptr(), i));
      try {
        out.push_back(read_token_dict(item));
      } catch (py::error_already_set&) {
        // Unreadable entries are skipped.
      }
    }
    return out;
  }

  std::size_t purge_expired() override {
    py::gil_scoped_acquire gil;
    try {
      // The Python method behind this is named cleanup_expired, not purge_expired. If it is
      // missing, raises or returns something that cannot be read as a count, the result is 0.
      return static_cast<std::size_t>(extract_u64(method("cleanup_expired")()));
    } catch (py::error_already_set&) {
      return 0;
    }
  }

  std::expected<void, ent::EnterpriseError> update_expiry(std::string_view value,
                                                          std::optional<core::Timestamp> expires_at) override {
    py::gil_scoped_acquire gil;
    return call_for_effect("update_expiry", "py store.update_expiry: ", [&] {
      // The explicit py::object gives both branches one type. A token that is to have no expiry is
      // announced to the store as None.
      py::object expiry = expires_at ? py::object(to_py_str(timestamp_text(*expires_at))) : py::none();
      return py::make_tuple(to_py_str(value), expiry);
    });
  }

 private:
  // Looks the name up at call time, so constructing the adapter does not check that the object has
  // the methods. A missing one surfaces as an AttributeError, and the callers below and above
  // invoke this inside their try blocks for that reason.
  py::object method(const char* name) const { return py::handle(object_).attr(name); }

  // Shared by store, revoke and update_expiry, which must already hold the interpreter lock. The
  // arguments are built by a callback inside the try block, so a failure there is reported like a
  // failure of the call. The Python return value is dropped: a store that returns False has still
  // succeeded, and raising is the way to report an error.
  template <typename Args>
  std::expected<void, ent::EnterpriseError> call_for_effect(const char* name, std::string_view prefix,
                                                            Args make_args) {
    try {
      py::tuple args = make_args();
      (void)method(name)(*args);
      return {};
    } catch (py::error_already_set& e) {
      return std::unexpected(store_error(std::string(prefix) + render_python_error(e.value())));
    }
  }

  static void warn(std::string_view event, const std::string& error) {
    core::log_event(core::LogLevel::Warn, kStoreTarget, event, {{"error", error}});
  }

  PyObject* object_;
};

// The engine's key constructors return errors as values. This turns one into a ValueError with the
// engine's message, or moves the configuration out.
ent::TokenConfig unwrap_config(std::expected<ent::TokenConfig, ent::EnterpriseError> config) {
  if (!config) throw_python(PyExc_ValueError, config.error().message());
  return std::move(*config);
}

// The signing part of the configuration from `algorithm` and its key material.
ent::TokenConfig signing_config(py::handle config) {
  // Without an algorithm HS256 applies, so a secret alone is a complete signing configuration. The
  // key fields are then read together, whatever the algorithm, so that the checks below can detect
  // contradictory ones.
  std::string algorithm = optional_text(config, "algorithm").value_or("HS256");
  std::optional<std::string> secret = optional_text(config, "secret");
  std::optional<std::string> private_key = optional_text(config, "private_key");
  std::optional<std::string> public_key = optional_text(config, "public_key");
  std::optional<std::string> jwks = optional_text(config, "jwks");
  if (algorithm == "HS256") {
    // Material of the other family is refused, not ignored, so a caller who supplied a key pair
    // does not end up with HMAC signing unawares.
    if (private_key || public_key || jwks) {
      throw_python(PyExc_ValueError,
                   "`private_key`/`public_key`/`jwks` is not valid for HMAC algorithm HS256; pass `secret` instead");
    }
    // A missing required entry is a KeyError, whereas contradictory entries raise ValueError.
    if (!secret) throw_python(PyExc_KeyError, "config dict missing required key 'secret'");
    return ent::TokenConfig::hs256(std::move(*secret));
  }
  if (algorithm != "RS256" && algorithm != "ES256") {
    throw_python(PyExc_ValueError, "unsupported TokenManager algorithm: " + core::debug_str(algorithm) +
                                       ", supported: HS256, RS256, ES256");
  }
  // The algorithm is now known to be RS256 or ES256, so one flag is enough to choose between them
  // in the branches below.
  const bool rsa = algorithm == "RS256";
  if (secret) {
    throw_python(PyExc_ValueError, "`secret` is not valid for asymmetric algorithm " + algorithm +
                                       "; pass `jwks` or `public_key` (verify-only) or `private_key`+`public_key` "
                                       "(sign)");
  }
  if (jwks) {
    if (private_key || public_key) {
      throw_python(PyExc_ValueError,
                   "`jwks` is mutually exclusive with `private_key`/`public_key`; pass `jwks` alone for verify-only "
                   "JWKS, or the PEM keys for a raw-key config");
    }
    return unwrap_config(
        ent::TokenConfig::from_jwks(*jwks, rsa ? ent::TokenAlgorithm::RS256 : ent::TokenAlgorithm::ES256));
  }
  // Tested ahead of public_key alone, because a signing pair contains a public key too and would
  // otherwise be taken for a verify-only configuration.
  if (private_key) {
    if (!public_key) {
      throw_python(PyExc_ValueError,
                   "asymmetric sign config requires both `private_key` and `public_key` (the public key verifies "
                   "what the private key signs)");
    }
    return unwrap_config(rsa ? ent::TokenConfig::rs256_key_pair(std::move(*private_key), *public_key)
                             : ent::TokenConfig::es256_key_pair(std::move(*private_key), *public_key));
  }
  if (public_key) {
    return unwrap_config(rsa ? ent::TokenConfig::rs256_public_key(*public_key)
                             : ent::TokenConfig::es256_public_key(*public_key));
  }
  // Reached when no key material was given at all. The throw ends the function, which is why no
  // return follows.
  throw_python(PyExc_ValueError, "asymmetric algorithm " + algorithm +
                                     " requires `jwks` or `public_key` (verify-only) or `private_key`+`public_key` "
                                     "(sign)");
}

std::unique_ptr<TokenManagerObject> build_manager(py::handle config) {
  if (!PyDict_Check(config.ptr())) throw_python(PyExc_TypeError, "config must be a dict");
  // Runs first, so unusable key material is reported before errors in lifetimes or policy. It also
  // supplies the defaults: a key missing from the dict below leaves the field as the TokenConfig
  // factory set it.
  ent::TokenConfig token_config = signing_config(config);
  if (py::handle ttl = lookup(config, "default_ttl_secs")) {
    token_config.default_ttl = read_lifetime(ttl, "default_ttl_secs");
  }
  if (py::handle ttl = lookup(config, "refresh_ttl_secs")) {
    token_config.refresh_ttl = read_lifetime(ttl, "refresh_ttl_secs");
  }
  if (auto prefix = optional_text(config, "api_key_prefix")) token_config.api_key_prefix = std::move(*prefix);
  if (auto policy = optional_text(config, "rotation_policy")) {
    if (*policy == "none") {
      token_config.rotation_policy = ent::RotationPolicy::None;
    } else if (*policy == "on_refresh") {
      token_config.rotation_policy = ent::RotationPolicy::OnRefresh;
    } else {
      throw_python(PyExc_ValueError, "rotation_policy must be 'none' or 'on_refresh', got " + core::debug_str(*policy));
    }
  }
  if (auto issuer = optional_text(config, "issuer")) token_config.issuer = std::move(*issuer);
  std::shared_ptr<ent::TokenStore> store;
  if (py::handle object = lookup(config, "store")) {
    // The adapter holds a reference to the Python object, which therefore stays alive as long as
    // the engine keeps the store.
    store = std::make_shared<PyTokenStore>(object);
  } else {
    store = std::make_shared<ent::InMemoryTokenStore>();
  }
  return std::make_unique<TokenManagerObject>(ent::TokenManager(std::move(token_config), std::move(store)));
}

// Engine failures in creation and refresh surface as RuntimeError. Malformed input has already
// raised its own exception type in the readers.
py::dict token_result(std::expected<ent::TokenRecord, ent::EnterpriseError> record) {
  if (!record) throw_python(PyExc_RuntimeError, record.error().message());
  return record_to_py(*record);
}

using CreateFn = std::expected<ent::TokenRecord, ent::EnterpriseError> (ent::TokenManager::*)(
    const ent::TokenClaims&, const ent::TokenLifetime&) const;

// The engine method is a template argument, so each instantiation is a plain function of one
// signature. That lets the same function serve both the pybind11 binding and the direct route.
template <CreateFn Create>
py::dict create(const TokenManagerObject& self, py::handle claims) {
  SharedBorrow borrow(self.borrow);
  // The dict is read in two passes, claims first, so a dict without a subject fails before its
  // ttl_secs is looked at.
  ent::TokenClaims read = read_claims(claims);
  ent::TokenLifetime lifetime = read_lifetime_overrides(claims);
  return token_result((self.manager.*Create)(read, lifetime));
}

py::dict validation_to_py(const ent::TokenValidation& v) {
  using Status = ent::TokenValidation::Status;
  py::dict out;
  // Claims are handed out for a valid token alone. Expired and revoked results carry just the
  // status, and an invalid one adds the reason.
  switch (v.status) {
    case Status::Valid:
      set_item(out, k_status, to_py_str("valid"));
      set_item(out, k_claims, claims_to_py(v.claims, true));
      if (v.jti) set_item(out, k_jti, to_py_str(*v.jti));
      if (v.iat) set_item(out, k_iat, py::int_(*v.iat));
      if (v.exp) set_item(out, k_exp, py::int_(*v.exp));
      break;
    case Status::Expired: set_item(out, k_status, to_py_str("expired")); break;
    case Status::Revoked: set_item(out, k_status, to_py_str("revoked")); break;
    case Status::Invalid:
      set_item(out, k_status, to_py_str("invalid"));
      set_item(out, k_reason, to_py_str(v.reason));
      break;
  }
  return out;
}

std::string token_argument(py::handle token_value) { return text_argument("token_value", token_value); }

py::dict validate_token(const TokenManagerObject& self, py::handle token_value) {
  SharedBorrow borrow(self.borrow);
  // An exact str is read in place; the engine does not keep the text.
  std::string_view text;
  if (fast_text(token_value.ptr(), text)) return validation_to_py(self.manager.validate(text));
  // Taken when the text cannot be read in place. The temporary string lives to the end of the
  // whole return expression, so the view given to validate stays usable.
  return validation_to_py(self.manager.validate(token_argument(token_value)));
}

// create_jwt(claims) and validate(token_value) by position, without pybind11's dispatch:
// the bodies read their argument as the bound methods do. Keywords take the bound method.
SlowMethod slow_create_jwt;
SlowMethod slow_validate;

template <SlowMethod& Slow, typename Body>
PyObject* fast_one_argument(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Body body) {
  auto* object = cpp_self<TokenManagerObject>(self);
  // The direct route takes exactly one positional argument on a usable object. A wrong count, a
  // keyword or an unsuitable self goes to the bound method, which then parses the call or raises
  // the usual error.
  if (object == nullptr || nargs != 1 || kwnames != nullptr) return call_slow(Slow, self, args, nargs, kwnames);
  PyObject* result = nullptr;
  // C++ exceptions must not escape into the interpreter's C code, so the body runs guarded. A null
  // return tells the interpreter that an exception is set, and release() passes the new reference
  // on to it.
  if (run_guarded([&] { result = body(*object, py::handle(args[0])).release().ptr(); }) != 0) return nullptr;
  return result;
}

PyObject* fast_create_jwt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Names the same instantiation that is bound below, so positional and keyword calls run the same
  // body.
  return fast_one_argument<slow_create_jwt>(self, args, nargs, kwnames, &create<&ent::TokenManager::create_jwt>);
}

PyObject* fast_validate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return fast_one_argument<slow_validate>(self, args, nargs, kwnames, &validate_token);
}

constexpr const char* kLifetimeNote =
    "\n\nPer-call lifetime overrides are read from the claims dict: `ttl_secs` (seconds\n"
    "from now) and `exp` (absolute Unix seconds, taking precedence). Absent both, the\n"
    "configured default lifetime applies.";

void define_token_manager(py::class_<TokenManagerObject>& cls) {
  cls.def(py::init([](py::handle config) { return build_manager(config); }), py::arg("config"),
          signature_doc("__init__", "self, config").c_str());
  const std::string create_jwt_doc =
      signature_doc("create_jwt", "$self, claims", std::string("Creates a JWT token.") + kLifetimeNote);
  cls.def("create_jwt", &create<&ent::TokenManager::create_jwt>, py::arg("claims"), create_jwt_doc.c_str());
  // Follows the ordinary binding of the same name. The fast function takes over the simple calls
  // and reaches the bound one through slow_create_jwt, so both use the same documentation text.
  install_fast_method(cls, "create_jwt", fast_create_jwt, slow_create_jwt, create_jwt_doc);
  cls.def("create_opaque", &create<&ent::TokenManager::create_opaque>, py::arg("claims"),
          signature_doc("create_opaque", "$self, claims",
                        "Creates an opaque token.\n\nThe per-call `ttl_secs` and `exp` of create_jwt apply.")
              .c_str());
  cls.def("create_api_key", &create<&ent::TokenManager::create_api_key>, py::arg("claims"),
          signature_doc("create_api_key", "$self, claims",
                        "Creates an API key with the configured prefix.\n\n"
                        "The per-call `ttl_secs` and `exp` of create_jwt apply.")
              .c_str());
  const std::string validate_doc =
      signature_doc("validate", "$self, token_value",
                    "Validates a token.\n\n"
                    "Returns {\"status\": \"valid\", \"claims\": {...}, ...}, {\"status\": \"expired\"},\n"
                    "{\"status\": \"revoked\"} or {\"status\": \"invalid\", \"reason\": \"...\"}.");
  cls.def("validate", &validate_token, py::arg("token_value"), validate_doc.c_str());
  install_fast_method(cls, "validate", fast_validate, slow_validate, validate_doc);
  cls.def(
      "refresh",
      [](const TokenManagerObject& self, py::handle token_value) {
        SharedBorrow borrow(self.borrow);
        return token_result(self.manager.refresh(token_argument(token_value)));
      },
      py::arg("token_value"),
      signature_doc("refresh", "$self, token_value",
                    "Refreshes a token according to the configured ``rotation_policy``.\n\n"
                    "JWTs require rotation_policy=\"on_refresh\": a JWT's expiry lives inside its signed\n"
                    "payload, so under the default \"none\" policy refresh raises RuntimeError rather\n"
                    "than return a token that validate would still report as \"expired\". Opaque\n"
                    "tokens and API keys are store-backed and extend in place under either policy.")
          .c_str());
  cls.def(
      "revoke",
      [](const TokenManagerObject& self, py::handle token_value) {
        SharedBorrow borrow(self.borrow);
        auto revoked = self.manager.revoke(token_argument(token_value));
        // A store failure that the manager passes on arrives here as text, so Python code cannot
        // catch the store's original exception type.
        if (!revoked) throw_python(PyExc_RuntimeError, revoked.error().message());
      },
      py::arg("token_value"), signature_doc("revoke", "$self, token_value", "Revokes a token.").c_str());
  cls.def(
      "is_revoked",
      [](const TokenManagerObject& self, py::handle token_value) {
        SharedBorrow borrow(self.borrow);
        return self.manager.is_revoked(token_argument(token_value));
      },
      py::arg("token_value"),
      signature_doc("is_revoked", "$self, token_value", "Returns True if the token has been revoked.").c_str());
  cls.def(
      "list_active",
      [](const TokenManagerObject& self) {
        SharedBorrow borrow(self.borrow);
        py::list out;
        for (const ent::TokenRecord& record : self.manager.list_active()) out.append(record_to_py(record));
        return out;
      },
      signature_doc("list_active", "$self",
                    "Returns all active (non-revoked, non-expired) tokens as a list of dicts.")
          .c_str());
  cls.def("__repr__", [](const TokenManagerObject& self) {
    SharedBorrow borrow(self.borrow);
    // Fetches the whole active list to print its size, so repr costs about as much as list_active
    // and is not a cheap call on a large store.
    return to_py_str("TokenManager(active_tokens=" + std::to_string(self.manager.list_active().size()) + ")");
  });
}

}  // namespace

// The example names no algorithm, so signing_config falls back to HS256 and the secret is
// required. It names no store either, which selects the in-memory one.
py::handle token_manager_type(py::module_ module) {
  return area_class_type<TokenManagerObject>(
      token_manager_class, module,
      signature_doc("TokenManager", "config",
                    "Token lifecycle manager supporting JWT, opaque, and API key tokens.\n\n"
                    "Provides creation, validation, refresh and revocation of tokens with\n"
                    "pluggable rotation policies.\n\n"
                    "Example:\n"
                    "    from rudivir import TokenManager\n"
                    "    manager = TokenManager({\n"
                    "        \"secret\": \"replace-with-a-secret-of-32-bytes-or-more\",\n"
                    "        \"default_ttl_secs\": 3600,\n"
                    "        \"api_key_prefix\": \"myapp_\",\n"
                    "    })\n"
                    "    token = manager.create_jwt({\"subject\": \"user-1\", \"scopes\": [\"read\"]})\n"
                    "    result = manager.validate(token[\"value\"])\n"
                    "    assert result[\"status\"] == \"valid\""),
      define_token_manager);
}

}  // namespace rudivir::python::access_area

/*
 * Reads JSON Web Key sets, turns single keys into public keys and writes public keys back as JSON.
 * Reading and conversion are separate steps: read_jwk_set checks only that members are present and
 * of the right type and keeps key parameters as base64url text, and jwk_public_key later decodes
 * them and builds the key. A caller normally reads the set, picks a key with find_jwk_by_kid and
 * converts that one. Failures come back as JoseError values.
 */
#include "jose/jwk.h"

#include "core/base64url.h"
#include "core/json.h"
#include "core/value.h"

namespace rudivir::crypto::jose {
namespace {

// For keys whose JSON or encoding cannot be read. Well-formed parameters that do not make a usable
// key are reported as InvalidKey instead.
JoseError bad(std::string message) { return JoseError{JoseError::Kind::InvalidJwk, std::move(message)}; }

// Reads an optional string member; false when present with another type.
bool optional_string(const core::ValueMap& map, std::string_view name, std::optional<std::string>& out) {
  const core::Value* v = map.get(name);
  // Absent and null count the same: success, with out left as it was.
  if (v == nullptr || v->is_null()) return true;
  auto s = v->as_str();
  if (!s) return false;
  out = std::string(*s);
  return true;
}

bool optional_strings(const core::ValueMap& map, std::string_view name,
                      std::optional<std::vector<std::string>>& out) {
  const core::Value* v = map.get(name);
  if (v == nullptr || v->is_null()) return true;
  const core::ValueArray* array = v->as_array();
  if (array == nullptr) return false;
  // Collected apart from out, so a wrong item halfway through leaves out untouched.
  std::vector<std::string> items;
  items.reserve(array->size());
  for (const core::Value& item : *array) {
    auto s = item.as_str();
    if (!s) return false;
    items.emplace_back(*s);
  }
  out = std::move(items);
  return true;
}

// Unlike optional_string, this fails when the member is absent. An empty string passes, as only
// presence and type are checked.
bool required_string(const core::ValueMap& map, std::string_view name, std::string& out) {
  const core::Value* v = map.get(name);
  if (v == nullptr) return false;
  auto s = v->as_str();
  if (!s) return false;
  out = std::string(*s);
  return true;
}

// kty is read first because it decides which other parameters are required. The optional members
// are the same for all key types and are checked afterwards, so a missing key parameter is
// reported before an optional member of the wrong type.
std::expected<Jwk, JoseError> read_jwk(const core::Value& value) {
  const core::ValueMap* map = value.as_object();
  if (map == nullptr) return std::unexpected(bad("JWK is not an object"));
  Jwk jwk;
  std::string kty;
  if (!required_string(*map, "kty", kty)) return std::unexpected(bad("JWK has no kty"));
  bool ok = true;
  if (kty == "EC") {
    jwk.kty = Jwk::Type::EC;
    // OKP keys, further down, need crv and x but no y.
    ok = required_string(*map, "crv", jwk.crv) && required_string(*map, "x", jwk.x) &&
         required_string(*map, "y", jwk.y);
  } else if (kty == "RSA") {
    jwk.kty = Jwk::Type::RSA;
    ok = required_string(*map, "n", jwk.n) && required_string(*map, "e", jwk.e);
  } else if (kty == "oct") {
    jwk.kty = Jwk::Type::Oct;
    ok = required_string(*map, "k", jwk.k);
  } else if (kty == "OKP") {
    jwk.kty = Jwk::Type::OKP;
    ok = required_string(*map, "crv", jwk.crv) && required_string(*map, "x", jwk.x);
  } else {
    // An unknown kty is an error rather than a skipped key, which matters to read_jwk_set.
    return std::unexpected(bad("JWK has an unknown kty"));
  }
  if (!ok) return std::unexpected(bad("JWK lacks a parameter of its key type"));
  ok = optional_string(*map, "use", jwk.use) && optional_strings(*map, "key_ops", jwk.key_ops) &&
       optional_string(*map, "alg", jwk.alg) && optional_string(*map, "kid", jwk.kid) &&
       optional_string(*map, "x5u", jwk.x5u) && optional_strings(*map, "x5c", jwk.x5c) &&
       optional_string(*map, "x5t", jwk.x5t) && optional_string(*map, "x5t#S256", jwk.x5t_s256);
  if (!ok) return std::unexpected(bad("JWK has a parameter of the wrong type"));
  return jwk;
}

std::expected<std::string, JoseError> decode_param(std::string_view text) {
  auto bytes = core::base64url_decode(text);
  if (!bytes) return std::unexpected(bad("JWK parameter is not base64url"));
  return std::move(*bytes);
}

}  // namespace

std::string_view jwk_type_name(Jwk::Type type) noexcept {
  switch (type) {
    case Jwk::Type::EC: return "EC";
    case Jwk::Type::RSA: return "RSA";
    case Jwk::Type::Oct: return "oct";
    case Jwk::Type::OKP: return "OKP";
  }
  return "";
}

// All or nothing: one unreadable key fails the whole set, even if the others are fine. An empty
// keys array gives an empty vector, not an error.
std::expected<std::vector<Jwk>, JoseError> read_jwk_set(std::string_view text) {
  auto doc = core::read_json_value_map(text);
  if (!doc) return std::unexpected(bad(doc.error().to_string()));
  const core::Value* keys = doc->get("keys");
  // A missing keys member and one that is not an array both end as a null pointer and share one
  // error.
  const core::ValueArray* array = keys == nullptr ? nullptr : keys->as_array();
  if (array == nullptr) return std::unexpected(bad("JWKS has no keys array"));
  std::vector<Jwk> out;
  out.reserve(array->size());
  for (const core::Value& item : *array) {
    auto jwk = read_jwk(item);
    if (!jwk) return std::unexpected(jwk.error());
    out.push_back(std::move(*jwk));
  }
  return out;
}

// Converts RSA and EC keys only. The type is checked before anything is decoded, and for EC the
// curve too, so an unsupported curve is reported even when x or y is malformed.
std::expected<PublicKey, JoseError> jwk_public_key(const Jwk& jwk) {
  if (jwk.kty == Jwk::Type::RSA) {
    auto n = decode_param(jwk.n);
    auto e = decode_param(jwk.e);
    if (!n || !e) return std::unexpected(bad("JWK parameter is not base64url"));
    auto key = rsa_public_key(as_bytes(*n), as_bytes(*e));
    // The parameters decoded but the key was refused, so the kind changes to InvalidKey and the
    // message of the key builder is kept.
    if (!key) return std::unexpected(JoseError{JoseError::Kind::InvalidKey, key.error().message});
    return std::move(*key);
  }
  if (jwk.kty == Jwk::Type::EC) {
    EcCurve curve = jwk.crv == "P-256"   ? EcCurve::P256
                    : jwk.crv == "P-384" ? EcCurve::P384
                    : jwk.crv == "P-521" ? EcCurve::P521
                                         : EcCurve::Other;
    if (curve == EcCurve::Other) return std::unexpected(JoseError{JoseError::Kind::InvalidKey, "unsupported curve"});
    auto x = decode_param(jwk.x);
    auto y = decode_param(jwk.y);
    if (!x || !y) return std::unexpected(bad("JWK parameter is not base64url"));
    auto key = ec_public_key(curve, as_bytes(*x), as_bytes(*y));
    if (!key) return std::unexpected(JoseError{JoseError::Kind::InvalidKey, key.error().message});
    return std::move(*key);
  }
  // oct and OKP keys end here: read_jwk_set accepts them, so a set may hold them, but they cannot
  // be converted.
  return std::unexpected(JoseError{JoseError::Kind::InvalidKey, "JWK is not an EC or RSA key"});
}

// Writes only public parts: modulus and exponent for RSA, curve and point for EC. Members come in
// a fixed order with kid last, and kid is left out when not given.
std::string public_jwk_json(const AsymmetricKey& key, std::optional<std::string_view> kid) {
  std::string out = "{";
  auto member = [&out](std::string_view name, std::string_view value) {
    // At the first member out holds just "{", size 1, so no comma is written; every later member
    // gets one in front.
    if (out.size() > 1) out += ',';
    core::write_json_string(out, name);
    out += ':';
    core::write_json_string(out, value);
  };
  if (key.type() == KeyType::Rsa) {
    auto c = rsa_components(key);
    member("kty", "RSA");
    if (c) {
      member("n", core::base64url_encode(c->modulus));
      member("e", core::base64url_encode(c->exponent));
    }
  } else {
    auto c = ec_components(key);
    member("kty", "EC");
    member("crv", key.curve() == EcCurve::P256 ? "P-256" : key.curve() == EcCurve::P384 ? "P-384" : "P-521");
    if (c) {
      member("x", core::base64url_encode(c->x));
      member("y", core::base64url_encode(c->y));
    }
  }
  if (kid) member("kid", *kid);
  out += '}';
  return out;
}

// Returns a pointer into the caller's span, valid only as long as those keys are. With duplicate
// kids the first wins; keys without a kid never match, even when kid is empty.
const Jwk* find_jwk_by_kid(std::span<const Jwk> keys, std::string_view kid) noexcept {
  for (const Jwk& key : keys) {
    if (key.kid && *key.kid == kid) return &key;
  }
  return nullptr;
}

}  // namespace rudivir::crypto::jose

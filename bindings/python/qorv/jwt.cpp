/*
 * Builds the Python classes for JWT-shaped claims and verification options, plus a function that
 * issues authentication challenges. A claims object starts with issuer, subject, times and a
 * random id; with_expiry and with_custom then return changed copies, and to_json and to_dict both
 * read from the same native serialiser. Python values pass through claim_value on their way into
 * the custom map. Bad arguments are reported under their own name through argument(), before a
 * Python object is made.
 */
#include "jwt.h"

#include <cmath>
#include <string>
#include <utility>

#include "class_shape.h"
#include "core/json_text.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "qorv/delegate_json.h"
#include "qorv/keys.h"
#include "qorv/nonce_tracker.h"

namespace rudivir::python {
namespace {

using namespace qorv_area;

struct ClaimsObject {
  qorv::QorvJwtClaims value;
};
// Field order matters: the dry_run factory fills this struct by position.
struct OptionsObject {
  bool dry_run = false;
  bool verbose = false;
};

ClassType claims_class{"QorvJwtClaims"};
ClassType options_class{"QorvVerifyOptions"};

constexpr const char* kClaimsDoc =
    "JWT-compatible claims structure for QORV trust records.\n"
    "\n"
    "Contains the standard JWT registered claims (iss, sub, exp, nbf, iat, jti) plus\n"
    "QORV-specific custom claims prefixed with \"qorv:\".\n"
    "\n"
    "It produces a claims map suitable for embedding in a JWT; it does not perform\n"
    "signing itself.\n"
    "\n"
    "Example:\n"
    "    claims = QorvJwtClaims(\"agent-delegator\", \"agent-delegate\")\n"
    "    claims = claims.with_expiry(3600).with_custom(\"qorv:trust_level\", \"supervised\")\n"
    "    claims.to_dict()";

constexpr const char* kWithCustomDoc =
    "Add a custom claim.\n"
    "\n"
    "Args:\n"
    "    key: The claim key (for example \"qorv:trust_level\").\n"
    "    value: The claim value (string, int, float, bool, or None).";

// Each call reads the clock afresh, so an expiry counts from the with_expiry call and not from
// iat.
std::int64_t now_secs() { return core::Timestamp::now().secs; }

// The claim value by the first rule that applies: None, bool, a 64-bit integer, a
// float (null when not finite), a str, else the value's str() text.
core::JsonText claim_value(py::handle value) {
  if (value.is_none()) return core::JsonText();
  PyObject* o = value.ptr();
  const std::string_view type = Py_TYPE(o)->tp_name;
  // Booleans must be caught before integers: Python's bool is a subclass of int, so True would
  // otherwise be stored as 1. numpy's boolean is not a subclass of bool and is matched by type
  // name, which differs between numpy releases.
  if (PyBool_Check(o) || type == "numpy.bool_" || type == "numpy.bool")
    return core::JsonText::of(core::Value(extract_bool(value)));
  // PyNumber_Index accepts int and whatever offers __index__, such as numpy integers, but refuses
  // floats, so 3.0 stays a float. It returns a new reference, which is released right after the
  // conversion.
  if (PyObject* index = PyNumber_Index(o)) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    // A return of -1 is ambiguous: it is either the real value -1 or an error, and only
    // PyErr_Occurred tells them apart. An integer such as 2**63 sets overflow instead and falls
    // through, to be stored as the float 9223372036854775808.0.
    if (overflow == 0 && !(number == -1 && PyErr_Occurred())) {
      return core::JsonText::of(core::Value(static_cast<std::int64_t>(number)));
    }
  }
  // A failed index attempt leaves a TypeError pending. It has to be cleared, or a genuine -1.0
  // from the float conversion would look like a failure.
  PyErr_Clear();
  // This takes floats and objects with __float__, so Decimal('1.5') becomes 1.5. It does not parse
  // text: the str '12' fails here and stays a string.
  const double number = PyFloat_AsDouble(o);
  if (!(number == -1.0 && PyErr_Occurred())) {
    if (!std::isfinite(number)) return core::JsonText();
    return core::JsonText::of(core::Value(number));
  }
  PyErr_Clear();
  if (PyUnicode_Check(o)) return core::JsonText::of(core::Value(extract_str(value)));
  // Lists, dicts and other objects end up here as text: [1, 2] becomes the string "[1, 2]", not a
  // JSON array. An integer too large even for a double, such as 10**400, takes this path too.
  py::str text = py::str(value);
  return core::JsonText::of(core::Value(extract_str(text)));
}

py::object optional_int(const std::optional<std::int64_t>& value) {
  if (!value) return py::none();
  return py::int_(*value);
}

}  // namespace

py::handle qorv_jwt_claims_type(py::module_ module) {
  return claims_class.get_or_create([&] {
    DocOptions options;
    py::class_<ClaimsObject> cls(module, "QorvJwtClaims",
                                 signature_doc("QorvJwtClaims", "issuer, subject", kClaimsDoc).c_str(),
                                 py::is_final());
    cls.def(py::init([](py::handle issuer, py::handle subject) {
              qorv::QorvJwtClaims c;
              c.iss = argument("issuer", [&] { return extract_string(issuer); });
              c.sub = argument("subject", [&] { return extract_string(subject); });
              auto jti = core::Uuid::new_v4();
              if (!jti) throw_python(PyExc_RuntimeError, "could not retrieve random bytes for uuid: " + jti.error());
              // The clock is read once and nbf copies iat, so the two are equal and the claims
              // hold from the second of issue. exp stays unset until with_expiry.
              c.iat = now_secs();
              c.nbf = c.iat;
              c.jti = jti->hyphenated();
              return ClaimsObject{std::move(c)};
            }),
            py::arg("issuer"), py::arg("subject"), signature_doc("__init__", "self, issuer, subject").c_str());
    cls.def(
        "with_expiry",
        [](const ClaimsObject& self, py::handle seconds_from_now) {
          const std::int64_t seconds = argument("seconds_from_now", [&] { return extract_i64(seconds_from_now); });
          std::int64_t exp = 0;
          // Signed overflow is undefined in C++, so the builtin detects it: at 1700000000, 3600
          // gives 1700003600, while a count near 2**63 raises OverflowError. A negative count is
          // accepted and gives an expiry in the past.
          if (__builtin_add_overflow(now_secs(), seconds, &exp))
            throw_python(PyExc_OverflowError,
                         "seconds_from_now puts the expiry outside the 64-bit range of Unix seconds");
          // The copy keeps iat, nbf and jti, so claims derived from one object share its id.
          ClaimsObject out = self;
          out.value.exp = exp;
          return out;
        },
        py::arg("seconds_from_now"),
        signature_doc("with_expiry", "self, seconds_from_now", "Set the expiry to N seconds from now.").c_str());
    cls.def(
        "with_custom",
        [](const ClaimsObject& self, py::handle key, py::handle value) {
          std::string name = argument("key", [&] { return extract_string(key); });
          core::JsonText converted = claim_value(value);
          ClaimsObject out = self;
          // A key set earlier is replaced, not duplicated; the last with_custom call for a name
          // wins.
          out.value.custom.insert_or_assign(std::move(name), std::move(converted));
          return out;
        },
        py::arg("key"), py::arg("value"), signature_doc("with_custom", "self, key, value", kWithCustomDoc).c_str());
    cls.def(
        "to_json", [](const ClaimsObject& self) { return to_py_str(qorv::claims_to_json(self.value)); },
        signature_doc("to_json", "self", "Serialize to a JSON string.").c_str());
    cls.def(
        "to_dict",
        [](const ClaimsObject& self) {
          // Parsing the JSON text back means the dict shows what to_json would write: a NaN claim
          // reads as None here.
          return cached_module(PyModuleId::Json).attr("loads")(to_py_str(qorv::claims_to_json(self.value)));
        },
        signature_doc("to_dict", "self", "Convert to a Python dict containing all claims.").c_str());
    cls.def_property_readonly(
        "iss", [](const ClaimsObject& self) { return to_py_str(self.value.iss); }, "The issuer (iss) claim.");
    cls.def_property_readonly(
        "sub", [](const ClaimsObject& self) { return to_py_str(self.value.sub); }, "The subject (sub) claim.");
    cls.def_property_readonly(
        "exp", [](const ClaimsObject& self) { return optional_int(self.value.exp); },
        "Expiration time as Unix timestamp (if set).");
    cls.def_property_readonly(
        "nbf", [](const ClaimsObject& self) { return optional_int(self.value.nbf); },
        "Not-before time as Unix timestamp (if set).");
    cls.def_property_readonly(
        "iat", [](const ClaimsObject& self) { return py::int_(self.value.iat); }, "Issued-at time as Unix timestamp.");
    cls.def_property_readonly(
        "jti", [](const ClaimsObject& self) { return to_py_str(self.value.jti); }, "JWT ID (unique identifier).");
    define_repr_str(cls, [](const ClaimsObject& self) {
      return "QorvJwtClaims(iss='" + self.value.iss + "', sub='" + self.value.sub + "', jti='" + self.value.jti + "')";
    });
    return finish_area_class(cls, true);
  });
}

py::handle qorv_verify_options_type(py::module_ module) {
  return options_class.get_or_create([&] {
    DocOptions options;
    py::class_<OptionsObject> cls(module, "QorvVerifyOptions",
                                  signature_doc("QorvVerifyOptions", "dry_run=False, verbose=False",
                                                "Verification options for dry-run and verbose evaluation.")
                                      .c_str(),
                                  py::is_final());
    cls.def(py::init([](py::handle dry_run, py::handle verbose) {
              OptionsObject o;
              o.dry_run = argument("dry_run", [&] { return extract_bool(dry_run); });
              o.verbose = argument("verbose", [&] { return extract_bool(verbose); });
              return o;
            }),
            py::arg("dry_run") = false, py::arg("verbose") = false,
            signature_doc("__init__", "self, dry_run=False, verbose=False").c_str());
    // The name dry_run belongs to this factory on the Python class, so the flag itself is read
    // through is_dry_run.
    cls.def_static(
        "dry_run", [] { return OptionsObject{true, false}; },
        signature_doc("dry_run", "", "Creates options for a dry-run evaluation.").c_str());
    cls.def_property_readonly("is_dry_run", [](const OptionsObject& self) { return self.dry_run; });
    cls.def_property_readonly("is_verbose", [](const OptionsObject& self) { return self.verbose; });
    define_repr_str(cls, [](const OptionsObject& self) {
      return std::string("QorvVerifyOptions(dry_run=") + (self.dry_run ? "true" : "false") +
             ", verbose=" + (self.verbose ? "true" : "false") + ")";
    });
    return finish_area_class(cls, true);
  });
}

namespace {

py::dict create_challenge(py::handle verifier_id) {
  std::string id = argument("verifier_id", [&] { return extract_string(verifier_id); });
  // id is moved from here, so the dict below takes verifier_id from the challenge.
  auto challenge = qorv::create_challenge(std::move(id));
  if (!challenge) throw_python(PyExc_RuntimeError, challenge.error().to_string());
  py::dict out;
  out["nonce"] = to_py_str(qorv::to_hex(crypto::ByteView(challenge->nonce)));
  out["timestamp"] = to_py_str(core::format_rfc3339(challenge->timestamp, core::Rfc3339Fraction::Auto,
                                                    core::Rfc3339Zone::PlusZero));
  out["verifier_id"] = to_py_str(challenge->verifier_id);
  return out;
}

PyObject* challenge_function = nullptr;

}  // namespace

void add_qorv_create_challenge(py::module_ module) {
  DocOptions options;
  add_cached_function(challenge_function, module, "qorv_create_challenge", &create_challenge, py::arg("verifier_id"),
                      signature_doc("qorv_create_challenge", "verifier_id",
                                    "Creates a new challenge for agent authentication.\n"
                                    "\n"
                                    "Returns a dict with nonce (hex), timestamp, and verifier_id.")
                          .c_str());
}

}  // namespace rudivir::python

/*
 * Exposes signed artifacts to Python as a final class with no constructor of its own: instances
 * come from the static sign(). Signing converts the Python arguments, hex-encodes the payload,
 * lets the engine sign it and moves the result into a heap object that Python then owns. verify()
 * goes the other way, decoding a hex public key and handing it to the engine's check. Engine
 * failures come back as error values and are raised here as ValueError.
 */
#include "signed_artifact.h"

#include <optional>
#include <string>

#include "class_shape.h"
#include "core/debug_text.h"
#include "crypto/hex.h"
#include "identifiers.h"
#include "key_pair.h"
#include "qorv/keys.h"
#include "toolkit/sequence.h"
#include "trust_sign/signed_artifact.h"

namespace rudivir::python {
namespace {

using namespace qorv_area;

// The state behind one Python instance. `value` is filled once by sign() and only read afterwards;
// each method and property below reads it under a SharedBorrow of `borrow`, which a new accessor
// must take too.
struct ArtifactObject {
  trust_sign::SignedArtifact value;
  BorrowFlag borrow;
};

ClassType artifact_class{"SignedArtifact"};

constexpr const char* kArtifactDoc =
    "Versioned signed-artifact wrapper.\n"
    "\n"
    "Construct one with the static method `sign()` and check it with `verify()`.\n"
    "The verifier rejects an unsupported `version` or `alg_id` before any\n"
    "cryptographic check. The payload is kept as lower-case hex text.";

// Takes either letter case and gives -1 for a non-digit, so that the caller can tell a bad digit
// from 0: 'b' gives 1 + 10 = 11, 'G' gives -1.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The verifying key of a 64-digit hex text: exact length, hex digits, a curve point
// (small-order points pass, as the artifact check itself decides on them).
crypto::Ed25519PublicKey artifact_key(std::string_view text) {
  // Checked first because the loop below indexes up to text[63] without a bounds test.
  if (text.size() != 64)
    throw_python(PyExc_ValueError, "public key hex must be 64 chars, got " + std::to_string(text.size()));
  crypto::Ed25519PublicKey key{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    // A -1 has to be caught before the cast, which would turn it into an ordinary byte: hi = -1
    // and lo = 5 make -11, stored as 245. For good digits the high one comes first, so "3f" gives
    // 3 * 16 + 15 = 63.
    if (hi < 0 || lo < 0) throw_python(PyExc_ValueError, "invalid hex: invalid digit found in string");
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  // The decoded point serves only as a test; the caller gets the raw 32 bytes, which is the form
  // verify() passes on.
  auto point = qorv::verifying_key_from_bytes(crypto::ByteView(key));
  if (!point) throw_python(PyExc_ValueError, "invalid public key: " + point.error());
  return key;
}

std::string quoted(std::string_view text) {
  std::string out;
  core::append_debug_str(out, text);
  return out;
}

}  // namespace

py::handle signed_artifact_type(py::module_ module) {
  return artifact_class.get_or_create([&] {
    DocOptions options;
    py::class_<ArtifactObject> cls(module, "SignedArtifact", kArtifactDoc, py::is_final());
    cls.def_static(
        "sign",
        [](py::handle payload, py::handle keypair, py::handle alg_id, py::handle key_id) {
          // Arguments are converted in signature order, so when several are bad the first of them
          // is the one reported.
          std::string bytes = argument("payload", [&] { return extract_byte_sequence(payload); });
          auto key = extract_trust_chain_argument(keypair, "keypair");
          std::string token = algorithm_id_argument(alg_id, "alg_id");
          std::string kid = argument("key_id", [&] { return extract_string(key_id); });
          // The engine signs and stores text, not bytes: the two bytes 01 ab go in as the four
          // characters "01ab", and an empty payload as an empty string.
          auto signed_artifact = trust_sign::SignedArtifact::sign(crypto::hex_encode(crypto::as_bytes(bytes)), *key,
                                                                  token, std::move(kid));
          if (!signed_artifact) throw_python(PyExc_ValueError, signed_artifact.error().to_string());
          auto object = std::make_unique<ArtifactObject>();
          object->value = std::move(*signed_artifact);
          return py::cast(std::move(object));
        },
        py::arg("payload"), py::arg("keypair"), py::arg("alg_id"), py::arg("key_id"),
        signature_doc("sign", "payload, keypair, alg_id, key_id",
                      "Signs `payload` now with the key pair, tagged with `alg_id` and `key_id`.")
            .c_str());
    cls.def(
        "verify",
        [](ArtifactObject& self, py::handle public_key_hex, py::handle expected_alg_id) {
          std::string key_text = argument("public_key_hex", [&] { return extract_string(public_key_hex); });
          std::optional<std::string> expected;
          // None leaves `expected` empty, which selects the one-argument verify below, with no
          // token to compare against.
          if (!expected_alg_id.is_none()) expected = algorithm_id_argument(expected_alg_id, "expected_alg_id");
          SharedBorrow borrow(self.borrow);
          // Decoded before the artifact is looked at, so a malformed key raises its own message
          // rather than a verification failure.
          const auto key = artifact_key(key_text);
          auto ok = expected ? self.value.verify(key, std::string_view(*expected)) : self.value.verify(key);
          // Success falls off the end and reaches Python as None, which is falsy: callers must go
          // by the absence of an exception, not by the truth of the result.
          if (!ok) throw_python(PyExc_ValueError, ok.error().to_string());
        },
        py::arg("public_key_hex"), py::arg("expected_alg_id") = py::none(),
        signature_doc("verify", "$self, public_key_hex, expected_alg_id=None",
                      "Returns None when the artifact verifies under the key (and carries the\n"
                      "expected algorithm token, when given); raises ValueError otherwise.")
            .c_str());
    cls.def_property_readonly("version", [](ArtifactObject& self) {
      SharedBorrow borrow(self.borrow);
      return py::int_(self.value.version);
    });
    cls.def_property_readonly("alg_id", [](ArtifactObject& self) {
      SharedBorrow borrow(self.borrow);
      return make_algorithm_id(self.value.alg_id);
    });
    cls.def_property_readonly("key_id", [](ArtifactObject& self) {
      SharedBorrow borrow(self.borrow);
      return to_py_str(self.value.key_id);
    });
    cls.def_property_readonly("timestamp", [](ArtifactObject& self) {
      SharedBorrow borrow(self.borrow);
      return to_py_str(core::format_rfc3339(self.value.timestamp, core::Rfc3339Fraction::Nanos));
    });
    // Gives the stored hex text, not the bytes passed to sign(); a caller gets those back with
    // bytes.fromhex().
    cls.def_property_readonly("payload", [](ArtifactObject& self) {
      SharedBorrow borrow(self.borrow);
      return to_py_str(self.value.payload);
    });
    cls.def_property_readonly("signature", [](ArtifactObject& self) {
      SharedBorrow borrow(self.borrow);
      return to_py_str(self.value.signature);
    });
    cls.def(
        "__repr__",
        [](ArtifactObject& self) {
          SharedBorrow borrow(self.borrow);
          return to_py_str("SignedArtifact(version=" + std::to_string(self.value.version) +
                           ", alg_id=" + quoted(self.value.alg_id) + ", key_id=" + quoted(self.value.key_id) + ")");
        },
        signature_doc("__repr__", "$self, /").c_str());
    // There is no py::init above, and this class passes false where the store classes, which have
    // one, pass true.
    return finish_area_class(cls, false);
  });
}

}  // namespace rudivir::python

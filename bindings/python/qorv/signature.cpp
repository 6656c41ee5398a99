/*
 * Wraps a 64-byte Ed25519 signature as a Python class and verifies it against hex public keys.
 * Both Python verify methods go through one helper and end in verify_under; the generic one first
 * puts the message into its signing domain. A False result is kept for signatures that fail under
 * a usable key, while a malformed or small-order key raises ValueError. Other binding code can
 * reach the same checks through verifying_key_or_raise and verify_generic_signature, and moves
 * signatures in and out of Python with qorv_signature_argument and make_qorv_signature.
 */
#include "signature.h"

#include <string>

#include "class_shape.h"
#include "crypto/ed25519.h"
#include "qorv/keys.h"
#include "toolkit/sequence.h"
#include "trust_sign/signature.h"

namespace rudivir::python {
namespace {

using namespace qorv_area;

struct SignatureObject {
  qorv::Signature64 bytes;
};

ClassType signature_class{"QorvSignature"};

constexpr const char* kSignatureDoc =
    "A 64-byte Ed25519 signature.\n"
    "\n"
    "It carries both kinds of QORV signature, so it has two verify methods:\n"
    "`verify` for the generic domain (what `QorvKeyPair.sign` produces) and\n"
    "`verify_protocol_message` for a signature a QORV protocol signer produced\n"
    "over its own pre-image (what `QorvReasoningTrace.sign` produces). Using the\n"
    "wrong one returns False.";

constexpr const char* kVerifyDoc =
    "Verifies this signature against a hex-encoded public key and message in the\n"
    "GENERIC domain: the bytes verified are b\"QORV-GENERIC-SIG-v1\\x00\" + message,\n"
    "matching `QorvKeyPair.sign`. A signature from a protocol signer is not in this\n"
    "domain and needs `verify_protocol_message`.\n"
    "\n"
    "Returns True when the signature verifies and False when it does not; False is a\n"
    "determined verdict, never a could-not-tell. Every input defect that would leave\n"
    "the verdict undetermined raises instead (see verifying_key_or_raise).\n"
    "\n"
    "Errors:\n"
    "    ValueError: the public key is not decodable, is not 32 bytes, is not a valid\n"
    "        Ed25519 encoding, or is a small-order (weak) point.";

constexpr const char* kVerifyProtocolDoc =
    "Verifies a signature produced by a QORV protocol signer over its own pre-image\n"
    "bytes, not by `QorvKeyPair.sign`. Protocol signatures (for example the one\n"
    "`QorvReasoningTrace.sign` returns, which covers b\"QORV-REASONING-v1:\" followed by\n"
    "the trace hash) carry their own domain separation and are signed over their\n"
    "pre-image directly, so passing one to `verify` returns False.\n"
    "\n"
    "`public_key_hex` is a 64-character hex-encoded Ed25519 public key and `message`\n"
    "the protocol pre-image bytes the signature covers. Returns True or False for a\n"
    "determined verdict; raises ValueError when no verdict could be reached.";

std::string signature_hex(const SignatureObject& self) { return qorv::to_hex(crypto::ByteView(self.bytes)); }

// The 32 bytes of a key text, or the ValueError of its hex form or length.
qorv::Hash32 key_bytes_or_raise(std::string_view public_key_hex) {
  auto decoded = qorv::decode_hex_digits(public_key_hex);
  if (!decoded) throw_python(PyExc_ValueError, "invalid public key hex: " + decoded.error());
  // Must come before the copy below, which does not check bounds and writes into a fixed 32-byte
  // array. A 64-digit text decodes to 32 bytes and passes; 62 digits give 31 and raise.
  if (decoded->size() != 32)
    throw_python(PyExc_ValueError, "public key must be 32 bytes, got " + std::to_string(decoded->size()));
  qorv::Hash32 key;
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return key;
}

// The point checks of verifying_key_or_raise on bytes of the right length.
void check_point_or_raise(const qorv::Hash32& key) {
  auto point = qorv::verifying_key_from_bytes(crypto::ByteView(key));
  if (!point) throw_python(PyExc_ValueError, "invalid Ed25519 key: signature error: " + point.error());
  // Tested apart from decoding because a small-order point can be a valid encoding: the identity
  // point decodes without error, yet a signature under it proves nothing about who signed.
  if (crypto::ed25519_small_order_encoding(crypto::ByteView(key)))
    throw_python(PyExc_ValueError,
                 "could not verify: the public key is a small-order (weak) Ed25519 point, so no signature can be "
                 "verified against it");
}

// Verifies under a key text with the refusals of verifying_key_or_raise. Decoding the
// point costs a tenth of a verification and an accepted signature proves it decodes, so
// it is decoded only for a small-order candidate or after a refusal.
bool verify_under(std::string_view public_key_hex, const qorv::Signature64& signature, crypto::ByteView message) {
  const qorv::Hash32 key = key_bytes_or_raise(public_key_hex);
  // Has to run before the verification, whose success returns at once and would skip the refusal.
  // For such a key check_point_or_raise throws on one of its two tests, so the verification is not
  // reached.
  if (crypto::ed25519_small_order_encoding(crypto::ByteView(key))) check_point_or_raise(key);
  if (trust_sign::verify_signature(signature, key, message)) return true;
  // A failed verification may only mean that the key is not a point. This call turns that case
  // into a ValueError, so the False below speaks about the signature alone.
  check_point_or_raise(key);
  return false;
}

// Both arguments are converted before the key is examined, so a message of the wrong type is
// reported ahead of malformed key hex. `generic` picks the domain: true verifies the prefixed
// message, false the message bytes as given.
bool verify(const SignatureObject& self, py::handle public_key_hex, py::handle message, bool generic) {
  std::string_view key_text = argument("public_key_hex", [&] { return extract_str(public_key_hex); });
  std::string bytes = argument("message", [&] { return extract_byte_sequence(message); });
  if (generic) return verify_generic_signature(self.bytes, key_text, bytes);
  return verify_under(key_text, self.bytes, crypto::as_bytes(bytes));
}

}  // namespace

// Checks the point every time, unlike verify_under, because there is no signature here whose
// acceptance could prove that the key decodes.
qorv::Hash32 verifying_key_or_raise(std::string_view public_key_hex) {
  const qorv::Hash32 key = key_bytes_or_raise(public_key_hex);
  check_point_or_raise(key);
  return key;
}

qorv::Signature64 qorv_signature_argument(py::handle object, std::string_view name) {
  return argument(name, [&] {
    // Comes before the cast, which would otherwise fail on a foreign object with pybind11's own
    // cast error. The 64 bytes are returned as a copy, so the result does not depend on the Python
    // object staying alive.
    check_instance(object, signature_class.get(), "QorvSignature");
    return object.cast<const SignatureObject&>().bytes;
  });
}

bool verify_generic_signature(const qorv::Signature64& signature, std::string_view public_key_hex,
                              std::string_view message) {
  // The prefixed message is a temporary that lives until the end of this statement, long enough
  // for the verification. Keeping only its view in a variable would leave that view dangling.
  return verify_under(public_key_hex, signature, crypto::as_bytes(qorv::generic_signed_bytes(crypto::as_bytes(message))));
}

py::handle qorv_signature_type(py::module_ module) {
  return signature_class.get_or_create([&] {
    DocOptions options;
    py::class_<SignatureObject> cls(module, "QorvSignature", kSignatureDoc, py::is_final());
    cls.def_static(
        "from_hex",
        [](py::handle hex) {
          std::string_view text = argument("hex", [&] { return extract_str(hex); });
          auto bytes = trust_sign::signature_from_hex(text);
          if (!bytes) throw_python(PyExc_ValueError, bytes.error());
          return SignatureObject{*bytes};
        },
        py::arg("hex"), signature_doc("from_hex", "hex", "Creates a signature from a hex string (128 chars).").c_str());
    cls.def_static(
        "from_bytes",
        [](py::handle bytes) {
          std::string raw = argument("bytes", [&] { return extract_byte_sequence(bytes); });
          // Guards the copy into the fixed array: 65 bytes would write past its end, and 63 would
          // leave a zero as the last byte of a signature nobody made.
          if (raw.size() != 64)
            throw_python(PyExc_ValueError, "signature must be exactly 64 bytes, got " + std::to_string(raw.size()));
          SignatureObject out{};
          std::copy(raw.begin(), raw.end(), reinterpret_cast<char*>(out.bytes.data()));
          return out;
        },
        py::arg("bytes"), signature_doc("from_bytes", "bytes", "Creates a signature from raw 64 bytes.").c_str());
    cls.def(
        "verify",
        [](const SignatureObject& self, py::handle public_key_hex, py::handle message) {
          return verify(self, public_key_hex, message, true);
        },
        py::arg("public_key_hex"), py::arg("message"),
        signature_doc("verify", "self, public_key_hex, message", kVerifyDoc).c_str());
    cls.def(
        "verify_protocol_message",
        [](const SignatureObject& self, py::handle public_key_hex, py::handle message) {
          return verify(self, public_key_hex, message, false);
        },
        py::arg("public_key_hex"), py::arg("message"),
        signature_doc("verify_protocol_message", "self, public_key_hex, message", kVerifyProtocolDoc).c_str());
    cls.def(
        "as_hex", [](const SignatureObject& self) { return to_py_str(signature_hex(self)); },
        signature_doc("as_hex", "self", "Returns the hex-encoded signature (128 hex chars = 64 bytes).").c_str());
    cls.def(
        "as_bytes",
        [](const SignatureObject& self) {
          // The explicit length matters, since a signature may contain zero bytes and would be cut
          // short if read as a C string.
          return py::bytes(reinterpret_cast<const char*>(self.bytes.data()), self.bytes.size());
        },
        signature_doc("as_bytes", "self", "Returns the raw 64-byte signature.").c_str());
    // Shows the first and last 8 of the 128 hex digits, that is 4 bytes from each end. A signature
    // that starts with bytes 01 02 03 04 and ends with fc fd fe ff prints as
    // QorvSignature(01020304...fcfdfeff).
    define_repr_str(cls, [](const SignatureObject& self) {
      const std::string hex = signature_hex(self);
      return "QorvSignature(" + hex.substr(0, 8) + "..." + hex.substr(hex.size() - 8) + ")";
    });
    return finish_area_class(cls, false);
  });
}

py::object make_qorv_signature(const qorv::Signature64& signature) {
  (void)signature_class.get();  // the type must exist before its first instance
  // The temporary is moved into a new Python object that owns its bytes, so the caller's signature
  // need not outlive this call.
  return py::cast(SignatureObject{signature});
}

}  // namespace rudivir::python

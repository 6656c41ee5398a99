/*
 * Exposes an Ed25519 signing key to Python while keeping the secret half on the native side.
 * Python obtains a pair from generate or from_seed, both of which end in make_key_pair; the
 * methods then take a shared borrow and read the public key or sign. Native code obtains the same
 * key through extract_trust_chain_argument, which hands out shared ownership instead of a copy.
 * The key never changes after creation, so its holders can read it side by side.
 */
#include "key_pair.h"

#include <string>

#include "crypto/hex.h"
#include "qorv/keys.h"
#include "signature.h"
#include "toolkit/sequence.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

struct QorvKeyPairObject {
  // Shared with every call that borrows the key; never changed after creation.
  std::shared_ptr<const crypto::Ed25519KeyPair> key_pair;
  // Methods that use the key take a SharedBorrow on this flag, which is why they receive self as a
  // non-const reference.
  BorrowFlag borrow;
};

ClassType qorv_key_pair_class{"QorvKeyPair"};

// The wrapper is built on the heap and its ownership passes to the Python object through the
// unique_ptr.
py::object make_key_pair(crypto::Ed25519KeyPair key_pair) {
  auto object = std::make_unique<QorvKeyPairObject>();
  object->key_pair = std::make_shared<const crypto::Ed25519KeyPair>(std::move(key_pair));
  return py::cast(std::move(object));
}

std::string public_hex(const QorvKeyPairObject& self) {
  return crypto::hex_encode(crypto::ByteView(self.key_pair->public_key));
}

}  // namespace

py::handle qorv_key_pair_type(py::module_ module) {
  return qorv_key_pair_class.get_or_create([&] {
    DocOptions options;
    py::class_<QorvKeyPairObject> cls(module, "QorvKeyPair",
                                      "Ed25519 key pair for QORV trust operations.\n\n"
                                      "Create one with `generate()` or restore one with `from_seed(seed)`.\n"
                                      "The secret key is never returned to Python.",
                                      py::is_final());
    cls.def_static(
        "generate",
        [] {
          auto key_pair = crypto::ed25519_generate();
          if (!key_pair) throw_python(PyExc_RuntimeError, key_pair.error().to_string());
          return make_key_pair(std::move(*key_pair));
        },
        signature_doc("generate", "", "A fresh key pair from operating-system randomness.").c_str());
    cls.def_static(
        "from_seed",
        [](py::handle seed) {
          std::string bytes = argument("seed", [&] { return extract_byte_sequence(seed); });
          // The length is checked before derivation so that the message can name the size
          // received: 31 bytes give "seed must be exactly 32 bytes, got 31".
          if (bytes.size() != 32) {
            throw_python(PyExc_ValueError, "seed must be exactly 32 bytes, got " + std::to_string(bytes.size()));
          }
          auto key_pair = crypto::ed25519_from_seed(crypto::as_bytes(bytes));
          if (!key_pair) throw_python(PyExc_ValueError, key_pair.error().to_string());
          return make_key_pair(std::move(*key_pair));
        },
        py::arg("seed"),
        signature_doc("from_seed", "seed", "The key pair of a 32-byte seed (RFC 8032 derivation).").c_str());
    cls.def(
        "public_key_hex",
        [](QorvKeyPairObject& self) {
          SharedBorrow borrow(self.borrow);
          return to_py_str(public_hex(self));
        },
        signature_doc("public_key_hex", "self", "The 32-byte public key as 64 lower-case hex digits.").c_str());
    cls.def(
        "public_key_bytes",
        [](QorvKeyPairObject& self) {
          SharedBorrow borrow(self.borrow);
          const auto& key = self.key_pair->public_key;
          // The explicit length matters because a key may contain zero bytes; py::bytes copies the
          // data, so the result does not depend on the key pair's lifetime.
          return py::bytes(reinterpret_cast<const char*>(key.data()), key.size());
        },
        signature_doc("public_key_bytes", "self", "The 32-byte public key.").c_str());
    cls.def(
        "sign",
        [](QorvKeyPairObject& self, py::handle message) {
          std::string bytes = argument("message", [&] { return extract_byte_sequence(message); });
          SharedBorrow borrow(self.borrow);
          auto signature = qorv::sign_generic(*self.key_pair, crypto::as_bytes(bytes));
          if (!signature) throw_python(PyExc_RuntimeError, signature.error().to_string());
          return make_qorv_signature(*signature);
        },
        py::arg("message"),
        signature_doc("sign", "self, message",
                      "Signs b\"QORV-GENERIC-SIG-v1\\x00\" + message; verify with QorvSignature.verify.")
            .c_str());
    cls.def(
        "__repr__",
        [](QorvKeyPairObject& self) {
          SharedBorrow borrow(self.borrow);
          std::string hex = public_hex(self);
          // The hex text has 64 digits, so this shows digits 0 to 7 and 56 to 63. The subtraction
          // relies on there being at least 8 digits.
          return to_py_str("QorvKeyPair(public_key=" + hex.substr(0, 8) + "..." + hex.substr(hex.size() - 8) + ")");
        },
        signature_doc("__repr__", "self").c_str());
    set_class_module(cls, "builtins");
    // No py::init is defined: a pair comes from generate or from_seed, so key_pair is set before a
    // method can use it.
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

std::shared_ptr<const crypto::Ed25519KeyPair> extract_trust_chain_argument(py::handle object, std::string_view name) {
  return argument(name, [&] {
    py::handle type = qorv_key_pair_class.get();
    check_instance(object, type, "QorvKeyPair");
    auto& self = py::cast<QorvKeyPairObject&>(object);
    SharedBorrow borrow(self.borrow);
    // The returned pointer shares ownership, so the key stays alive for the caller after the
    // borrow ends here, even if the Python object is released.
    return self.key_pair;
  });
}

}  // namespace rudivir::python

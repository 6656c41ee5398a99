/*
 * Exposes an Ed25519 key pair to Python as a final class that shows only the public key. Python
 * gets instances from generate, and native code takes a copy of the pair through key_pair_of. No
 * method returns the seed, and the printed form is built from the public half alone.
 */
#include "trust_key_pair.h"

#include <memory>
#include <string>

#include "core/debug_text.h"
#include "crypto/hex.h"
#include "qorv/keys.h"
#include "toolkit/binding.h"

namespace rudivir::python::delegate_area {
namespace {

struct KeyPairObject {
  qorv::KeyPair value;  // its destructor overwrites the seed
  BorrowFlag borrow;
};

ClassType key_pair_class{"DelegateTrustKeyPair"};

// Shared by public_key_hex and __repr__, and takes the borrow itself. An Ed25519 public key has 32
// bytes, which gives 64 hexadecimal digits.
std::string public_hex(KeyPairObject& self) {
  SharedBorrow borrow(self.borrow);
  return crypto::hex_encode(crypto::ByteView(self.value.public_key.data(), self.value.public_key.size()));
}

}  // namespace

py::handle delegate_trust_key_pair_type(py::module_ module) {
  return key_pair_class.get_or_create([&] {
    DocOptions options;
    py::class_<KeyPairObject> cls(module, "DelegateTrustKeyPair",
                                  "An Ed25519 chain-owner keypair used to root + verify a Delegate genesis.",
                                  py::is_final());
    cls.def_static(
        "generate",
        [] {
          // The result is either a pair or an error, and it must be checked before the dereference
          // below.
          auto keys = qorv::generate_keypair();
          // A failing entropy source is reported, never a weak key.
          if (!keys) throw_python(PyExc_RuntimeError, keys.error().to_string());
          auto object = std::make_unique<KeyPairObject>();
          object->value = *keys;
          return object;
        },
        signature_doc("generate", "", "A new key pair from the operating system's entropy source.").c_str());
    cls.def("public_key_hex", &public_hex,
            signature_doc("public_key_hex", "$self", "The public key as 64 lower-case hexadecimal digits.").c_str());
    cls.def(
        "__repr__",
        [](KeyPairObject& self) { return "DelegateTrustKeyPair(public_key_hex=" + core::debug_str(public_hex(self)) + ")"; },
        signature_doc("__repr__", "$self, /").c_str());
    set_class_module(cls, "builtins");
    // Leaves generate as the way to get an instance from Python, so no object exists without a
    // generated pair.
    forbid_python_construction(cls);
    forbid_weak_references(cls);
    return py::object(cls);
  });
}

qorv::KeyPair key_pair_of(py::handle object, const char* parameter) {
  return argument(parameter, [&] {
    // The class is final, so comparing the exact type is sufficient, and the cast below then finds
    // a KeyPairObject.
    if (object.is_none() || Py_TYPE(object.ptr()) != reinterpret_cast<PyTypeObject*>(key_pair_class.get().ptr()))
      throw_not_instance(object, "DelegateTrustKeyPair");
    auto& held = object.cast<KeyPairObject&>();
    SharedBorrow borrow(held.borrow);
    // The copy includes the secret half, so a caller should keep it no longer than the operation
    // needs.
    return held.value;
  });
}

}  // namespace rudivir::python::delegate_area

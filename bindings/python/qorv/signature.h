// QorvSignature, a 64-byte Ed25519 signature of the trust protocol, verified in the
// generic domain (what QorvKeyPair.sign makes) or over a protocol pre-image as given;
// and the public-key decoding both verifications share.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "qorv/field_forms.h"

namespace rudivir::python {

pybind11::handle qorv_signature_type(pybind11::module_ module);
pybind11::object make_qorv_signature(const qorv::Signature64& signature);
// The bytes of a QorvSignature argument; TypeError naming `name` for anything else.
qorv::Signature64 qorv_signature_argument(pybind11::handle object, std::string_view name);

// A 64-hex-digit key that decodes to a usable Ed25519 point, or ValueError: "invalid
// public key hex: <why>", "public key must be 32 bytes, got <n>", "invalid Ed25519 key:
// signature error: Cannot decompress Edwards point", or the small-order refusal.
qorv::Hash32 verifying_key_or_raise(std::string_view public_key_hex);

// Whether `signature` verifies over the generic tag and `message` under the key
// (decoded by verifying_key_or_raise, whose ValueError passes on).
bool verify_generic_signature(const qorv::Signature64& signature, std::string_view public_key_hex,
                              std::string_view message);

}  // namespace rudivir::python

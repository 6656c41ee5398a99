/*
 * Encrypts or decrypts one block of bytes with AES-256-GCM. Inputs are read and the key length
 * checked before the operation is looked at, so both directions share the same validation. They
 * differ in the nonce: encryption creates one if none is given, while decryption insists on the
 * one used before. Both return it next to the result, so the output of an encryption holds what a
 * later decryption needs apart from the key and the additional data.
 */
#include <string>
#include <utility>

#include "crypto/aes_gcm.h"
#include "crypto/random.h"
#include "nodes/security/security_nodes.h"
#include "nodes/security/security_support.h"

namespace rudivir::nodes::security {

using core::NodeError;
using core::ParamType;
using core::Value;

namespace {

std::vector<core::ParamDef> encryption_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("operation", ParamType::Kind::String, "encrypt or decrypt", true));
  params.push_back(make_param("data", ParamType::Kind::Bytes, "Data to encrypt or decrypt", true));
  params.push_back(make_param("key", ParamType::Kind::Bytes, "32-byte AES-256 key", true));
  // Optional in the declaration because encryption can generate it; execute() enforces its
  // presence for decryption.
  params.push_back(make_param("nonce", ParamType::Kind::Bytes,
                              "12-byte nonce (auto-generated on encrypt)"));
  params.push_back(make_param("aad", ParamType::Kind::Bytes, "Additional authenticated data"));
  return params;
}

std::vector<core::ParamDef> encryption_outputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("result", ParamType::Kind::Bytes,
                              "Encrypted ciphertext or decrypted plaintext"));
  params.push_back(
      make_param("nonce", ParamType::Kind::Bytes, "The nonce used for the operation"));
  return params;
}


// Shared by both operations so that a nonce of the wrong length is refused with its actual size in
// the message, before any cipher call: 16 bytes gives an error ending in "16 bytes".
std::expected<core::SharedBytes, NodeError> checked_nonce(const Value& value) {
  auto nonce = bytes_from_value(value, "nonce");
  if (!nonce) return nonce;
  if (nonce->span().size() != crypto::kGcmNonceSize) {
    return std::unexpected(NodeError::invalid_input(
        "nonce", "12 bytes", std::to_string(nonce->span().size()) + " bytes"));
  }
  return nonce;
}

}  // namespace

core::NodeMetadata EncryptionNode::metadata() {
  return library_metadata(kTypeName, "AES-256-GCM authenticated encryption and decryption",
                          "security", without_descriptions(encryption_inputs()),
                          without_descriptions(encryption_outputs()),
                          {"security", "encryption", "aes", "gcm"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> EncryptionNode::create(core::ValueMap) {
  return std::make_unique<EncryptionNode>();
}

EncryptionNode::EncryptionNode() : LibraryNode(encryption_inputs(), encryption_outputs()) {}

// Checks run in a fixed order, so a bad key is reported ahead of an unknown operation name. Each
// failure returns at once, without outputs.
std::expected<core::ValueMap, NodeError> EncryptionNode::execute(const core::ExecutionContext&,
                                                                 core::ValueMap inputs) const {
  auto operation = required_text(inputs, "operation");
  if (!operation) return std::unexpected(std::move(operation.error()));
  auto data = required_bytes(inputs, "data");
  if (!data) return std::unexpected(std::move(data.error()));
  auto key = required_bytes(inputs, "key");
  if (!key) return std::unexpected(std::move(key.error()));
  // The length must match exactly; a shorter or longer key is neither padded nor cut.
  if (key->span().size() != crypto::kAes256KeySize) {
    return std::unexpected(NodeError::invalid_input(
        "key", "32 bytes (AES-256)", std::to_string(key->span().size()) + " bytes"));
  }
  // Stays empty when no "aad" is given. The data is authenticated but not encrypted and is not
  // returned, so the caller must supply the same bytes again to decrypt.
  core::SharedBytes aad;
  if (const Value* given = inputs.get("aad")) {
    auto read = bytes_from_value(*given, "aad");
    if (!read) return std::unexpected(std::move(read.error()));
    aad = std::move(*read);
  }

  core::ValueMap outputs;
  if (*operation == "encrypt") {
    core::SharedBytes nonce;
    // A nonce supplied by the caller is used as it is. GCM needs it to be different for every
    // message under one key, and nothing here remembers earlier ones, so that duty lies with the
    // caller.
    if (const Value* given = inputs.get("nonce")) {
      auto read = checked_nonce(*given);
      if (!read) return std::unexpected(std::move(read.error()));
      nonce = std::move(*read);
    } else {
      auto fresh = crypto::random_bytes(crypto::kGcmNonceSize);
      // Without random bytes the call fails; there is no fallback to a fixed nonce, which would
      // repeat under the same key.
      if (!fresh) {
        return std::unexpected(
            NodeError::execution_failed("nonce generation failed: " + fresh.error().message));
      }
      nonce = core::SharedBytes(*fresh);
    }
    auto sealed = crypto::aes256_gcm_encrypt(key->span(), nonce.span(), aad.span(), data->span());
    if (!sealed) {
      return std::unexpected(
          NodeError::execution_failed("encryption failed: " + sealed.error().message));
    }
    outputs.insert("result", Value::from_bytes(*sealed));
    // Returned even when the caller supplied it, so the consumer can store it without knowing
    // where it came from.
    outputs.insert("nonce", Value(std::move(nonce)));
    return outputs;
  }
  if (*operation == "decrypt") {
    const Value* given = inputs.get("nonce");
    // No nonce can be generated here, since a new one would not match the one the data was sealed
    // with.
    if (given == nullptr) return std::unexpected(NodeError::missing_input("nonce"));
    auto nonce = checked_nonce(*given);
    if (!nonce) return std::unexpected(std::move(nonce.error()));
    auto opened = crypto::aes256_gcm_decrypt(key->span(), nonce->span(), aad.span(), data->span());
    // GCM reports one failure for a wrong key, nonce or additional data and for altered
    // ciphertext, so the message cannot say which it was. No plaintext is output in that case.
    if (!opened) {
      return std::unexpected(NodeError::execution_failed(
          "decryption failed (authentication failed or wrong key): " + opened.error().message));
    }
    outputs.insert("result", Value::from_bytes(*opened));
    outputs.insert("nonce", Value(std::move(*nonce)));
    return outputs;
  }
  return std::unexpected(
      NodeError::invalid_input("operation", "encrypt or decrypt", std::string(*operation)));
}

}  // namespace rudivir::nodes::security

#include <string>
#include <utility>

#include "crypto/ed25519.h"
#include "nodes/security/security_nodes.h"
#include "nodes/security/security_support.h"

namespace rudivir::nodes::security {

using core::NodeError;
using core::ParamType;
using core::Value;

namespace {

std::vector<core::ParamDef> signature_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("operation", ParamType::Kind::String, "sign or verify", true));
  params.push_back(make_param("data", ParamType::Kind::Bytes, "Data to sign or verify", true));
  params.push_back(make_param("key", ParamType::Kind::Bytes,
                              "Private key (sign) or public key (verify)", true));
  params.push_back(make_param("algorithm", ParamType::Kind::String, "ed25519 (default)", false,
                              Value("ed25519")));
  params.push_back(make_param("signature", ParamType::Kind::Bytes,
                              "Signature to verify (required for verify)"));
  return params;
}

std::vector<core::ParamDef> signature_outputs() {
  std::vector<core::ParamDef> params;
  params.push_back(
      make_param("signature", ParamType::Kind::Bytes, "Generated signature (on sign)"));
  params.push_back(
      make_param("valid", ParamType::Kind::Boolean, "Whether signature is valid (on verify)"));
  params.push_back(
      make_param("algorithm_used", ParamType::Kind::String, "Algorithm that was used"));
  return params;
}


NodeError wrong_length(std::string_view name, std::string_view expected, std::size_t size) {
  return NodeError::invalid_input(std::string(name), std::string(expected),
                                  std::to_string(size) + " bytes");
}

}  // namespace

core::NodeMetadata SignatureVerificationNode::metadata() {
  return library_metadata(kTypeName, "Ed25519 digital signature signing and verification",
                          "security", without_descriptions(signature_inputs()),
                          without_descriptions(signature_outputs()),
                          {"security", "signature", "ed25519"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> SignatureVerificationNode::create(
    core::ValueMap) {
  return std::make_unique<SignatureVerificationNode>();
}

SignatureVerificationNode::SignatureVerificationNode()
    : LibraryNode(signature_inputs(), signature_outputs()) {}

std::expected<core::ValueMap, NodeError> SignatureVerificationNode::execute(
    const core::ExecutionContext&, core::ValueMap inputs) const {
  auto operation = required_text(inputs, "operation");
  if (!operation) return std::unexpected(std::move(operation.error()));
  auto data = required_bytes(inputs, "data");
  if (!data) return std::unexpected(std::move(data.error()));
  auto key = required_bytes(inputs, "key");
  if (!key) return std::unexpected(std::move(key.error()));
  const core::SharedText* given_algorithm = optional_text(inputs, "algorithm");
  const std::string_view algorithm =
      given_algorithm != nullptr ? given_algorithm->view() : std::string_view("ed25519");
  if (algorithm != "ed25519") {
    return std::unexpected(
        NodeError::invalid_input("algorithm", "ed25519", std::string(algorithm)));
  }

  core::ValueMap outputs;
  if (*operation == "verify") {
    auto signature = required_bytes(inputs, "signature");
    if (!signature) return std::unexpected(std::move(signature.error()));
    if (key->span().size() != 32) {
      return std::unexpected(wrong_length("key", "32-byte Ed25519 public key", key->span().size()));
    }
    if (signature->span().size() != 64) {
      return std::unexpected(
          wrong_length("signature", "64-byte Ed25519 signature", signature->span().size()));
    }
    // Refuses non-canonical and small-order points, which OpenSSL would take.
    if (auto checked = crypto::ed25519_check_public_key(key->span()); !checked) {
      return std::unexpected(
          NodeError::execution_failed("invalid Ed25519 public key: " + checked.error().message));
    }
    auto verified = crypto::ed25519_verify(key->span(), data->span(), signature->span());
    if (!verified && verified.error().kind != crypto::CryptoError::Kind::BadSignature) {
      return std::unexpected(
          NodeError::execution_failed("signature verification failed: " + verified.error().message));
    }
    outputs.insert("valid", Value(verified.has_value()));
    outputs.insert("algorithm_used", Value(algorithm));
    return outputs;
  }
  if (*operation == "sign") {
    if (key->span().size() != 32) {
      return std::unexpected(wrong_length("key", "32-byte Ed25519 secret key", key->span().size()));
    }
    auto signature = crypto::ed25519_sign(key->span(), data->span());
    if (!signature) {
      return std::unexpected(
          NodeError::execution_failed("signing failed: " + signature.error().message));
    }
    outputs.insert("signature", Value::from_bytes(*signature));
    outputs.insert("valid", Value(true));
    outputs.insert("algorithm_used", Value(algorithm));
    return outputs;
  }
  return std::unexpected(
      NodeError::invalid_input("operation", "sign or verify", std::string(*operation)));
}

}  // namespace rudivir::nodes::security

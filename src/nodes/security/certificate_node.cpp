/*
 * Reads one PEM certificate and reports its names, validity period, expiry, fingerprint and
 * serial. The text goes through two stages, from PEM block to DER bytes and from DER bytes to
 * fields, and a failure in either ends the run with its own message. The operation must be one of
 * three words, but all three follow the same path and give the same outputs.
 */
#include <chrono>
#include <string>
#include <utility>

#include "crypto/pkey.h"
#include "crypto/sha.h"
#include "crypto/x509.h"
#include "nodes/security/security_nodes.h"
#include "nodes/security/security_support.h"

namespace rudivir::nodes::security {

using core::NodeError;
using core::ParamType;
using core::Value;

namespace {

std::vector<core::ParamDef> certificate_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("operation", ParamType::Kind::String, "parse, validate, or check_expiry", true));
  params.push_back(make_param("certificate", ParamType::Kind::String, "PEM-encoded X.509 certificate", true));
  return params;
}

// With all unset, the list is the shorter one that metadata publishes; the constructor asks for
// the full list, which matches what execute fills in. A new output has to be added both here and
// in execute.
std::vector<core::ParamDef> certificate_outputs(bool all) {
  using K = ParamType::Kind;
  std::vector<core::ParamDef> params;
  auto add = [&params](std::string_view name, ParamType type) {
    core::ParamDef def = make_param(name, std::move(type), "");
    // Leaves the description absent, not present but blank.
    def.description.reset();
    params.push_back(std::move(def));
  };
  add("subject", K::String);
  add("issuer", K::String);
  if (all) add("valid_from", K::Integer);
  if (all) add("valid_until", K::Integer);
  add("is_expired", K::Boolean);
  if (all) add("san_entries", ParamType::array_of(K::String));
  add("fingerprint", K::String);
  if (all) add("serial", K::String);
  return params;
}

}  // namespace

core::NodeMetadata CertificateNode::metadata() {
  return library_metadata(kTypeName, "X.509 certificate parsing, validation, and expiry checking", "security",
                          without_descriptions(certificate_inputs()), certificate_outputs(false),
                          {"security", "certificate", "x509", "tls"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> CertificateNode::create(core::ValueMap) {
  return std::make_unique<CertificateNode>();
}

CertificateNode::CertificateNode() : LibraryNode(certificate_inputs(), certificate_outputs(true)) {}

std::expected<core::ValueMap, NodeError> CertificateNode::execute(const core::ExecutionContext&,
                                                                  core::ValueMap inputs) const {
  auto operation = required_text(inputs, "operation");
  if (!operation) return std::unexpected(std::move(operation.error()));
  auto certificate = required_text(inputs, "certificate");
  if (!certificate) return std::unexpected(std::move(certificate.error()));
  // Tested after both inputs have been read, so a missing certificate is reported ahead of an
  // unknown operation.
  if (*operation != "parse" && *operation != "validate" && *operation != "check_expiry") {
    return std::unexpected(
        NodeError::invalid_input("operation", "parse, validate, or check_expiry", std::string(*operation)));
  }
  auto block = crypto::read_pem_block(*certificate);
  if (!block) return std::unexpected(NodeError::execution_failed("failed to parse PEM data: " + block.error().message));
  auto info = crypto::read_certificate_der(block->der);
  if (!info) {
    return std::unexpected(NodeError::execution_failed("failed to parse X.509 DER data: " + info.error().message));
  }
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  core::ValueArray san;
  for (const std::string& entry : info->san_entries) san.emplace_back(entry);
  core::ValueMap outputs;
  outputs.insert("subject", Value(info->subject));
  outputs.insert("issuer", Value(info->issuer));
  outputs.insert("valid_from", Value(info->not_before));
  outputs.insert("valid_until", Value(info->not_after));
  // The final second still counts as valid: with not_after at 1000, the certificate is current at
  // 1000 and expired at 1001. The start date plays no part, so a certificate that is not yet valid
  // gives false.
  outputs.insert("is_expired", Value(info->not_after < now));
  outputs.insert("san_entries", Value(std::move(san)));
  // Hashes the decoded DER bytes and not the PEM text, so different line wrapping of the same
  // certificate gives the same 64 hex digits.
  outputs.insert("fingerprint", Value(hex_lower(crypto::sha256(block->der))));
  outputs.insert("serial", Value(hex_lower(info->serial)));
  return outputs;
}

}  // namespace rudivir::nodes::security

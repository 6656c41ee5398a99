/*
 * Encodes one string in the format named by a second input and returns the result together with
 * that name. The node holds no settings, so a run depends on its two inputs alone. Both inputs are
 * checked first, then a chain of comparisons picks a single encoder, and an unknown name ends in
 * an error instead of passing the data through unencoded.
 */
#include <string>
#include <utility>

#include "core/base64.h"
#include "core/base64url.h"
#include "nodes/security/security_nodes.h"
#include "nodes/security/security_support.h"

namespace rudivir::nodes::security {

using core::NodeError;
using core::ParamType;
using core::Value;

namespace {

// The constructor and metadata both build their lists from this function, so an edit here changes
// the two together.
std::vector<core::ParamDef> encoding_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("data", ParamType::Kind::String, "Data to encode", true));
  params.push_back(make_param("encoding", ParamType::Kind::String,
                              "html, url, base64, base64url, hex, or json", true));
  return params;
}

std::vector<core::ParamDef> encoding_outputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("encoded", ParamType::Kind::String, "Encoded output"));
  params.push_back(
      make_param("encoding_used", ParamType::Kind::String, "The encoding format applied"));
  return params;
}

// Works in one pass over the source characters, so the ampersands it inserts are never escaped
// again: "a<b" becomes "a&lt;b", not "a&amp;lt;b". Bytes of multi-byte characters match no case
// and are copied unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  // Reserves the smallest possible result; each replacement makes the string longer and may cause
  // it to grow.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

core::NodeMetadata OutputEncodingNode::metadata() {
  return library_metadata(kTypeName, "Output encoding for HTML, URL, Base64, Hex, and JSON",
                          "security", without_descriptions(encoding_inputs()),
                          without_descriptions(encoding_outputs()),
                          {"security", "encoding", "html", "base64"});
}

// The config is ignored and creation has no error path of its own.
std::expected<std::unique_ptr<core::Node>, NodeError> OutputEncodingNode::create(core::ValueMap) {
  return std::make_unique<OutputEncodingNode>();
}

OutputEncodingNode::OutputEncodingNode() : LibraryNode(encoding_inputs(), encoding_outputs()) {}

std::expected<core::ValueMap, NodeError> OutputEncodingNode::execute(
    const core::ExecutionContext&, core::ValueMap inputs) const {
  auto data = required_text(inputs, "data");
  if (!data) return std::unexpected(std::move(data.error()));
  auto encoding = required_text(inputs, "encoding");
  if (!encoding) return std::unexpected(std::move(encoding.error()));

  std::string encoded;
  // Names are compared exactly, so "HTML" is refused. A new format needs a branch here and its
  // name in both the input description and the error text below.
  if (*encoding == "html") {
    encoded = html_escape(*data);
  } else if (*encoding == "url") {
    encoded = percent_encode_all(*data);
  } else if (*encoding == "base64") {
    encoded = core::base64_encode(*data);
  } else if (*encoding == "base64url") {
    encoded = core::base64url_encode(*data);
  } else if (*encoding == "hex") {
    encoded = hex_lower(*data);
  } else if (*encoding == "json") {
    encoded = json_string_literal(*data);
  } else {
    return std::unexpected(NodeError::invalid_input(
        "encoding", "html, url, base64, base64url, hex, or json", std::string(*encoding)));
  }
  core::ValueMap outputs;
  outputs.insert("encoded", Value(encoded));
  // Reached only after a branch matched, so this is one of the accepted names.
  outputs.insert("encoding_used", Value(*encoding));
  return outputs;
}

}  // namespace rudivir::nodes::security

// XMLParserNode: converts between XML text and Value trees (operation "parse"), writes
// an Object as indented XML (operation "generate"), and picks one member of a parsed
// document by a slash-separated member path (operation "xpath"). Malformed XML is
// reported in the outputs (`success` false, `error`), not as a node error.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/node.h"
#include "core/value.h"
#include "nodes/library_node.h"

namespace rudivir::nodes {

// XML text to the node's Object form: {root name: root value}; attributes under "@name"
// (raw text, first of a repeated name wins), repeated children as Arrays, trimmed text
// under "#text" (or the element's String value when it is all there is), empty-element
// tags as Null. The error is the message the node reports.
std::expected<core::Value, std::string> xml_to_value(std::string_view xml);

// The declaration line, then every member of `data` in key order as an element.
std::string value_to_xml(const core::ValueMap& data);

class XMLParserNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "XMLParserNode";

  static core::NodeMetadata metadata();
  // The node has no configuration: every key is ignored.
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  XMLParserNode();

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;
};

}  // namespace rudivir::nodes

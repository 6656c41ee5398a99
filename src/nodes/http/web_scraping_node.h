// WebScrapingNode: strings from an HTML document (given, or fetched with one GET) by a
// CSS selector: each match's text, inner HTML or an attribute. Fetch failures and a bad
// selector are reported in the outputs, not as node errors.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/node.h"
#include "core/value.h"
#include "nodes/library_node.h"

namespace rudivir::nodes {

// The strings of the elements matching `selector` in `html`; the error is the
// selector parser's text.
std::expected<std::vector<std::string>, std::string> scrape_html(std::string_view html, std::string_view selector,
                                                                 std::string_view extract, std::int64_t limit);

class WebScrapingNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "WebScrapingNode";

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  explicit WebScrapingNode(bool allow_private_targets);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  bool allow_private_targets_;
};

}  // namespace rudivir::nodes

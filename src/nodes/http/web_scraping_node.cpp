/*
 * Turns an HTML document into a list of strings, one per element that a CSS selector matches.
 * execute reads the inputs, takes the document from `html` or fetches `url`, and hands it to
 * scrape_html, which parses it with Gumbo and walks the tree in document order. For each match,
 * append_text or append_inner_html builds the string, or an attribute value is copied. Missing
 * inputs and a refused URL come back as node errors, while later failures go through failed() into
 * the outputs. No state is kept between executions beyond the flag for private targets.
 */
#include "nodes/http/web_scraping_node.h"

#include <gumbo.h>

#include <fmt/format.h>

#include "nodes/http/css_selector.h"
#include "nodes/http/http_support.h"
#include "nodes/node_settings.h"

namespace rudivir::nodes {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

// `own` picks between two forms of one list: the constructor passes true and gets descriptions
// plus the private-targets parameter, metadata() passes false and gets blank descriptions without
// that parameter. A new input belongs here so that both stay in step.
std::vector<core::ParamDef> scraping_inputs(bool own) {
  const auto d = [own](std::string_view text) { return own ? text : std::string_view(); };
  std::vector<core::ParamDef> params;
  params.push_back(make_param("url", ParamType::Kind::String, d("URL to fetch HTML from")));
  params.push_back(make_param("html", ParamType::Kind::String, d("Raw HTML string to scrape")));
  params.push_back(make_param("selector", ParamType::Kind::String, d("CSS selector to match elements"), true));
  params.push_back(make_param("extract", ParamType::Kind::String, d("What to extract: text, html, or attribute name")));
  params.push_back(make_param("limit", ParamType::Kind::Integer, d("Maximum number of results (0 = unlimited)")));
  if (own) params.push_back(allow_private_targets_param());
  return params;
}

std::vector<core::ParamDef> scraping_outputs(bool own) {
  const auto d = [own](std::string_view text) { return own ? text : std::string_view(); };
  std::vector<core::ParamDef> params;
  params.push_back(make_param("results", ParamType::array_of(ParamType::Kind::String),
                              d("Extracted content from matching elements")));
  params.push_back(make_param("count", ParamType::Kind::Integer, d("Number of matching elements")));
  params.push_back(make_param("success", ParamType::Kind::Boolean, d("Whether the operation succeeded")));
  params.push_back(make_param("error", ParamType::Kind::String, d("Error message if operation failed")));
  return params;
}

// Fills in every output, so that a reader of `results` or `count` finds an empty array and 0 after
// a failure. The success path in execute leaves `error` out.
ValueMap failed(std::string message) {
  ValueMap out;
  out.insert("results", Value::empty_array());
  out.insert("count", Value(0));
  out.insert("success", Value(false));
  out.insert("error", Value(std::move(message)));
  return out;
}

// Gumbo keeps node data in a union, so the type must be tested before `v.element` or `v.document`
// is read. Text, comment and other leaf nodes give nullptr, which callers take as nothing to
// descend into.
const GumboVector* children_of(const GumboNode* node) {
  if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) return &node->v.element.children;
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  return nullptr;
}

// Joins the text of a whole subtree with an explicit stack instead of recursion, so nesting depth
// costs heap and not call stack. `<p>a<b>b</b>c</p>` gives "abc"; no separator is added between
// elements, and comments add nothing.
void append_text(std::string& out, const GumboNode* root) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
      out += n->v.text.text;
    } else if (const GumboVector* kids = children_of(n)) {
      // Children go on in reverse because the stack returns the last one first: a, b, c are pushed
      // as c, b, a and popped as a, b, c. The test comes before the decrement, so a length of 0
      // does not wrap the unsigned index.
      for (unsigned i = kids->length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids->data[i]));
    }
  }
}

// These elements have no content and no end tag in HTML, so the serialiser stops after their start
// tag.
bool is_void(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_AREA: case GUMBO_TAG_BASE: case GUMBO_TAG_BR: case GUMBO_TAG_COL: case GUMBO_TAG_EMBED:
    case GUMBO_TAG_HR: case GUMBO_TAG_IMG: case GUMBO_TAG_INPUT: case GUMBO_TAG_LINK: case GUMBO_TAG_META:
    case GUMBO_TAG_PARAM: case GUMBO_TAG_SOURCE: case GUMBO_TAG_TRACK: case GUMBO_TAG_WBR: return true;
    default: return false;
  }
}

// Parsers do not decode entities inside these elements. Escaping a script's `a < b` to `a &lt; b`
// would therefore change the script when the output is parsed again.
bool is_raw_text(GumboTag tag) {
  return tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_XMP || tag == GUMBO_TAG_IFRAME ||
         tag == GUMBO_TAG_NOEMBED || tag == GUMBO_TAG_NOFRAMES || tag == GUMBO_TAG_PLAINTEXT;
}

// Text needs `&`, `<` and `>` escaped, a double-quoted attribute value only `&` and `"`. So
// `a<"b"` becomes `a&lt;"b"` as text and `a<&quot;b&quot;` as an attribute.
void append_escaped(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': if (attribute) out.push_back(c); else out += "&lt;"; break;
      case '>': if (attribute) out.push_back(c); else out += "&gt;"; break;
      case '"': if (attribute) out += "&quot;"; else out.push_back(c); break;
      default: out.push_back(c);
    }
  }
}

// The HTML fragment serialisation of a node's children.
void append_inner_html(std::string& out, const GumboNode* parent, int depth = 0) {
  // The depth limit bounds the recursion on deeply nested input. An element past it still gets its
  // start and end tags, but its contents are left out.
  const GumboVector* kids = children_of(parent);
  if (kids == nullptr || depth > 512) return;
  // Decided by the parent, since a text node does not itself know whether it sits in a script or
  // in a paragraph.
  const bool raw = parent->type == GUMBO_NODE_ELEMENT && is_raw_text(parent->v.element.tag);
  for (unsigned i = 0; i < kids->length; ++i) {
    const auto* n = static_cast<const GumboNode*>(kids->data[i]);
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
        if (raw) out += n->v.text.text;
        else append_escaped(out, n->v.text.text, false);
        break;
      case GUMBO_NODE_CDATA: out += "<![CDATA["; out += n->v.text.text; out += "]]>"; break;
      case GUMBO_NODE_COMMENT: out += "<!--"; out += n->v.text.text; out += "-->"; break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const std::string name = css::tag_name(n);
        out += '<';
        out += name;
        const GumboVector& attrs = n->v.element.attributes;
        for (unsigned a = 0; a < attrs.length; ++a) {
          const auto* attr = static_cast<const GumboAttribute*>(attrs.data[a]);
          out += ' ';
          out += attr->name;
          out += "=\"";
          append_escaped(out, attr->value, true);
          out += '"';
        }
        out += '>';
        // Leaves the switch and goes on with the next sibling, so a void element gets neither
        // contents nor an end tag.
        if (is_void(n->v.element.tag)) break;
        append_inner_html(out, n, depth + 1);
        out += "</";
        out += name;
        out += '>';
        break;
      }
      default: break;
    }
  }
}

}  // namespace

std::expected<std::vector<std::string>, std::string> scrape_html(std::string_view html, std::string_view selector,
                                                                 std::string_view extract, std::int64_t limit) {
  // The selector is parsed before Gumbo allocates its tree, so this early return has nothing to
  // free.
  auto selectors = css::SelectorList::parse(selector);
  if (!selectors) return std::unexpected(std::move(selectors.error()));
  // The tree belongs to `output` and must be destroyed with the same options it was made with.
  // Results are copied into std::string during the walk, so none of them points into the tree once
  // it is gone.
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  std::vector<std::string> results;
  std::vector<const GumboNode*> stack{output->document};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    // A match does not stop the descent, so nested matches are reported separately: the selector
    // `div` on `<div>a<div>b</div></div>` with "text" gives "ab" and then "b".
    if (n->type == GUMBO_NODE_ELEMENT && n->parent != nullptr && selectors->matches(n)) {
      std::string value;
      if (extract == "text") {
        append_text(value, n);
      } else if (extract == "html") {
        append_inner_html(value, n);
      } else {
        // Anything but the exact words "text" and "html" is taken as an attribute name. Gumbo
        // wants a null-terminated string, which a string_view does not promise, hence the copy. An
        // element without the attribute still adds an empty string, so results keep one entry per
        // match.
        const GumboAttribute* attr = gumbo_get_attribute(&n->v.element.attributes, std::string(extract).c_str());
        if (attr != nullptr) value = attr->value;
      }
      results.push_back(std::move(value));
      // Checked after the push, so a limit of 1 returns one result; 0 or a negative limit never
      // stops the walk. The break still reaches the call that frees the tree.
      if (limit > 0 && static_cast<std::int64_t>(results.size()) >= limit) break;
    }
    if (const GumboVector* kids = children_of(n)) {
      for (unsigned i = kids->length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids->data[i]));
    }
  }
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return results;
}

core::NodeMetadata WebScrapingNode::metadata() {
  return library_metadata(kTypeName, "Extract content from HTML using CSS selectors", "http", scraping_inputs(false),
                          scraping_outputs(false), {"web", "scraping", "html", "css", "extraction"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> WebScrapingNode::create(ValueMap config) {
  auto allow = read_allow_private_targets(egress_refuses_private(), config);
  if (!allow) return std::unexpected(std::move(allow.error()));
  return std::make_unique<WebScrapingNode>(*allow);
}

WebScrapingNode::WebScrapingNode(bool allow_private_targets)
    : LibraryNode(scraping_inputs(true), scraping_outputs(true)), allow_private_targets_(allow_private_targets) {}

std::expected<ValueMap, NodeError> WebScrapingNode::execute(const core::ExecutionContext& /*ctx*/, ValueMap inputs) const {
  const Value* selector = inputs.get("selector");
  if (selector == nullptr || !selector->is_string()) return std::unexpected(NodeError::missing_input("selector"));
  std::string extract = "text";
  if (const Value* v = inputs.get("extract"); v != nullptr && v->is_string()) extract = std::string(v->string_unchecked().view());
  std::int64_t limit = 0;
  if (const Value* v = inputs.get("limit"); v != nullptr && v->is_integer()) limit = v->integer_unchecked();

  // `document` is only a view, into either `inputs` or `fetched`. `fetched` is declared out here
  // so that it outlives the branch that fills it.
  std::string fetched;
  std::string_view document;
  // A string in `html` wins over `url` and no request is made. A value of another type is ignored,
  // and `url` is then required.
  if (const Value* html = inputs.get("html"); html != nullptr && html->is_string()) {
    document = html->string_unchecked().view();
  } else {
    const Value* url_value = inputs.get("url");
    if (url_value == nullptr || !url_value->is_string()) return std::unexpected(NodeError::missing_input("url or html"));
    const std::string url(url_value->string_unchecked().view());
    // Checked before a client is built, so a refused URL never leads to a request.
    if (auto ok = validate_egress_url(url, "url", allow_private_targets_); !ok) return std::unexpected(std::move(ok.error()));
    auto client = build_node_client(ClientVariant::Guarded, 30000, allow_private_targets_);
    if (!client) return failed(fmt::format("Failed to build HTTP client: {}", client.error().message()));
    auto response = client->send(http::Request{"GET", url, {{"User-Agent", "rudivir-scraper/0.1"}}, {}, {}});
    if (!response) return failed(fmt::format("HTTP request failed: {}", client_error_text(response.error())));
    // Only 200 to 299 counts as a page to scrape; the body of any other answer is not looked at.
    if (response->status < 200 || response->status > 299) {
      return failed(fmt::format("HTTP {} from {}", response->status, masked_url(url)));
    }
    fetched = decode_body_text(response->body);
    document = fetched;
  }

  auto results = scrape_html(document, selector->string_unchecked().view(), extract, limit);
  if (!results) return failed(fmt::format("Invalid CSS selector: {}", results.error()));
  core::ValueArray items;
  items.reserve(results->size());
  for (std::string& r : *results) items.emplace_back(std::move(r));
  ValueMap out;
  // The count must be read before `items` is moved into `results` on the next line. It is the
  // number of strings returned, so a positive `limit` caps it too.
  out.insert("count", Value(static_cast<std::int64_t>(items.size())));
  out.insert("results", Value(std::move(items)));
  out.insert("success", Value(true));
  return out;
}

}  // namespace rudivir::nodes

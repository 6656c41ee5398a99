/*
 * Parses HTML with Gumbo and writes a new text from the tree, so the output holds only markup that
 * the Serializer produced itself. sanitize_html parses the fragment and hands the root to
 * Serializer::node, which escapes text and passes elements to element(). That method decides
 * whether to drop, unwrap or write an element, filters its attributes and returns to node()
 * through children(). The tree is only read, and the result is appended to one shared string in
 * document order.
 */
#include "nodes/security/html_sanitizer.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>

namespace rudivir::nodes::security {

namespace {

// Used when the caller names no tags. The array size must follow the list: too many names don't
// compile, and too few would leave empty names at the end.
constexpr std::array<std::string_view, 75> kDefaultTags = {
    "a",       "abbr",   "acronym", "area",    "article",    "aside",  "b",      "bdi",
    "bdo",     "blockquote", "br",  "caption", "center",     "cite",   "code",   "col",
    "colgroup", "data",  "dd",      "del",     "details",    "dfn",    "div",    "dl",
    "dt",      "em",     "figcaption", "figure", "footer",   "h1",     "h2",     "h3",
    "h4",      "h5",     "h6",      "header",  "hgroup",     "hr",     "i",      "img",
    "ins",     "kbd",    "li",      "map",     "mark",       "nav",    "ol",     "p",
    "pre",     "q",      "rp",      "rt",      "rtc",        "ruby",   "s",      "samp",
    "small",   "span",   "strike",  "strong",  "sub",        "summary", "sup",   "table",
    "tbody",   "td",     "th",      "thead",   "time",       "tr",     "tt",     "u",
    "ul",      "var",    "wbr"};

// Lower-case names without the colon, as url_allowed compares them. A scheme that is missing here,
// such as javascript or data, costs the element its URL attribute.
constexpr std::array<std::string_view, 25> kUrlSchemes = {
    "bitcoin", "ftp",  "ftps",  "geo",  "http",  "https", "im",   "irc",         "ircs",
    "magnet",  "mailto", "mms", "mx",   "news",  "nntp",  "openpgp4fpr", "sip",  "sms",
    "smsto",   "ssh",  "tel",   "url",  "webcal", "wtai", "xmpp"};

// Elements written without content or end tag. "input" isn't among the default tags, so it matters
// only when the caller allows it.
constexpr std::array<std::string_view, 7> kVoidTags = {"area", "br", "col", "hr", "img", "wbr",
                                                       "input"};

bool contains(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Expects lower-case names and decides per element, apart from lang and title, which are allowed
// on all of them. An element without a rule of its own falls through to false. The tfoot rule
// takes effect only with a caller's list, since the default tags don't include it.
bool attribute_allowed(std::string_view tag, std::string_view attr) {
  if (attr == "lang" || attr == "title") return true;
  static constexpr std::string_view kTableCell[] = {"align", "char", "charoff", "colspan",
                                                    "headers", "rowspan"};
  static constexpr std::string_view kAlignChar[] = {"align", "char", "charoff"};
  if (tag == "a") return attr == "href" || attr == "hreflang";
  if (tag == "bdo") return attr == "dir";
  if (tag == "blockquote" || tag == "q") return attr == "cite";
  if (tag == "col" || tag == "colgroup") return contains(kAlignChar, attr) || attr == "span";
  if (tag == "del" || tag == "ins") return attr == "cite" || attr == "datetime";
  if (tag == "hr") return attr == "align" || attr == "size" || attr == "width";
  if (tag == "img") {
    return attr == "align" || attr == "alt" || attr == "height" || attr == "src" || attr == "width";
  }
  if (tag == "ol") return attr == "start";
  if (tag == "table") return contains(kAlignChar, attr) || attr == "summary";
  if (tag == "tbody" || tag == "tfoot" || tag == "thead" || tag == "tr") {
    return contains(kAlignChar, attr);
  }
  if (tag == "td") return contains(kTableCell, attr);
  if (tag == "th") return contains(kTableCell, attr) || attr == "scope";
  return false;
}

bool is_url_attribute(std::string_view attr) {
  return attr == "href" || attr == "src" || attr == "cite";
}

// A relative URL is kept; an absolute one only with a listed scheme. The scheme is the
// text before the first ":" when no "/", "?" or "#" comes earlier.
bool url_allowed(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return true;
  const auto delimiter = url.find_first_of("/?#");
  if (delimiter != std::string_view::npos && delimiter < colon) return true;
  std::string scheme(url.substr(0, colon));
  // Browsers ignore surrounding whitespace and control characters in the scheme.
  std::erase_if(scheme, [](char c) { return static_cast<unsigned char>(c) <= 0x20; });
  // The list is lower case, so "HTTPS" must be folded to match. Only A to Z change.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return contains(kUrlSchemes, scheme);
}

// The parser has already decoded entities, so "&amp;" arrives as "&" and is escaped once, not
// twice. Attribute mode leaves < and > alone and relies on the double quotes that element() writes
// around the value: a<b" becomes a&lt;b" as text and a<b&quot; as an attribute.
void escape_into(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += attribute ? "<" : "&lt;"; break;
      case '>': out += attribute ? ">" : "&gt;"; break;
      case '"': out += attribute ? "&quot;" : "\""; break;
      default: out += c;
    }
  }
}

std::string element_name(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  // Gumbo has no name for an unknown tag, only a piece of the source such as "<My-Tag x=1>", which
  // is cut down to "My-Tag" and lower-cased. The piece points into the parsed input, so that
  // buffer must still be alive here.
  GumboStringPiece piece = element.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string name(piece.data, piece.length);
  std::transform(name.begin(), name.end(), name.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return name;
}

class Serializer {
 public:
  // Keeps a reference, so the vector must outlive the Serializer.
  explicit Serializer(const std::vector<std::string>& allowed) : custom_(allowed) {}

  void node(const GumboNode& node, std::string& out) const {
    switch (node.type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        escape_into(out, node.v.text.text, false);
        return;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        element(node.v.element, out);
        return;
      default:  // comments and the document node
        return;
    }
  }

 private:
  bool tag_allowed(std::string_view name) const {
    // A non-empty custom list replaces the default tags and doesn't extend them.
    if (custom_.empty()) return contains(kDefaultTags, name);
    return std::find(custom_.begin(), custom_.end(), name) != custom_.end();
  }

  void children(const GumboElement& element, std::string& out) const {
    for (unsigned i = 0; i < element.children.length; ++i) {
      node(*static_cast<const GumboNode*>(element.children.data[i]), out);
    }
  }

  void element(const GumboElement& element, std::string& out) const {
    const std::string name = element_name(element);
    // This comes before the allow-list, so even a caller who lists script or style doesn't get
    // them back. It also comes before the unwrapping below, which would otherwise turn their
    // content into visible text.
    if (name == "script" || name == "style") return;
    // Elements from other namespaces, such as SVG and MathML, are unwrapped even when their name
    // is on the list, as with an "a" inside an svg.
    if (element.tag_namespace != GUMBO_NAMESPACE_HTML || !tag_allowed(name)) {
      children(element, out);
      return;
    }
    out += '<';
    out += name;
    for (unsigned i = 0; i < element.attributes.length; ++i) {
      const auto* attr = static_cast<const GumboAttribute*>(element.attributes.data[i]);
      const std::string_view attr_name = attr->name;
      if (!attribute_allowed(name, attr_name)) continue;
      // Only the attribute is dropped; the element stays, so a link with a refused URL still shows
      // its text.
      if (is_url_attribute(attr_name) && !url_allowed(attr->value)) continue;
      out += ' ';
      out += attr_name;
      out += "=\"";
      escape_into(out, attr->value, true);
      out += '"';
    }
    // attribute_allowed refuses rel on links, so the input's own rel is already gone and this one
    // can't be a duplicate.
    if (name == "a") out += " rel=\"noopener noreferrer\"";
    out += '>';
    if (contains(kVoidTags, name)) return;
    children(element, out);
    out += "</";
    out += name;
    out += '>';
  }

  const std::vector<std::string>& custom_;
};

}  // namespace

std::string sanitize_html(std::string_view html, const std::vector<std::string>& allowed_tags) {
  GumboOptions options = kGumboDefaultOptions;
  // Parses the text as if it stood inside a body element, not as a complete document.
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  // The deleter may use the default options because `options` is a copy that keeps their allocator
  // functions.
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> parsed(
      gumbo_parse_with_options(&options, html.data(), html.size()),
      [](GumboOutput* output) { gumbo_destroy_output(&kGumboDefaultOptions, output); });
  std::string out;
  out.reserve(html.size());
  if (!parsed || parsed->root == nullptr) return out;
  // The root is an html element supplied by Gumbo. The default tags don't include it, so with them
  // it is unwrapped and only its children are written.
  Serializer(allowed_tags).node(*parsed->root, out);
  return out;
}

}  // namespace rudivir::nodes::security

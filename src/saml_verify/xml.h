// The verifier's document model and its reader: elements with their in-scope namespace
// bindings, attributes and character data, and nothing else (no comments, processing
// instructions or DTD). The reader refuses DOCTYPE, knows only the five predefined
// entities, limits nesting to MAX_XML_DEPTH open elements and attributes to
// MAX_XML_ATTRIBUTES per element, and takes the last top-level element as the root.
// Line ends and attribute values are normalised as XML 1.0 requires, so the tree holds
// what any conforming parser would hand to canonicalisation.
//
// In-scope bindings form a shared chain: an element refers to its parent's scope and adds
// only its own declarations, so a large document never copies bindings per element.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "saml_verify/error.h"

namespace rudivir::saml_verify {

inline constexpr std::size_t MAX_XML_DEPTH = 100;
// Namespace declarations on one element; real documents carry a handful.
inline constexpr std::size_t MAX_NAMESPACE_DECLARATIONS = 64;
// Attributes (declarations included) on one element.
inline constexpr std::size_t MAX_XML_ATTRIBUTES = 256;

inline constexpr std::string_view kDsNs = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr std::string_view kSamlNs = "urn:oasis:names:tc:SAML:2.0:assertion";
inline constexpr std::string_view kExcC14nNs = "http://www.w3.org/2001/10/xml-exc-c14n#";
// Bound to the prefix xml without any declaration; xmlns is never declared.
inline constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";
inline constexpr std::string_view kXmlnsNs = "http://www.w3.org/2000/xmlns/";

struct NamespaceBinding {
  std::optional<std::string> prefix;  // absent: the default namespace
  std::string uri;                    // empty: an undeclared default namespace
};

// The bindings one element declares, over its parent's scope.
struct NamespaceScope {
  std::shared_ptr<const NamespaceScope> parent;
  std::vector<NamespaceBinding> own;

  // The URI of the innermost binding of `prefix` (absent matches only the default
  // namespace); nothing when unbound. The prefix xml is always bound.
  const std::string* resolve(const std::optional<std::string>& prefix) const noexcept;
  const std::string* resolve(std::optional<std::string_view> prefix) const noexcept;
};

struct XmlAttribute {
  std::string local_name;
  std::optional<std::string> prefix;
  std::string value;
};

struct XmlElement;

// A child: an element, or a piece of character data.
struct XmlNode {
  std::unique_ptr<XmlElement> element;  // null for text
  std::string text;

  XmlNode() = default;
  // Out of line, where XmlElement is complete: clang instantiates the member's destructor here.
  explicit XmlNode(std::string t);
  explicit XmlNode(std::unique_ptr<XmlElement> e);
  XmlNode(const XmlNode& other);
  XmlNode& operator=(const XmlNode& other);
  XmlNode(XmlNode&&) noexcept = default;
  XmlNode& operator=(XmlNode&&) noexcept = default;
  ~XmlNode();

  bool is_element() const noexcept { return element != nullptr; }
};

struct XmlElement {
  std::string local_name;
  std::optional<std::string> prefix;
  std::shared_ptr<const NamespaceScope> scope;
  std::vector<XmlAttribute> attributes;
  std::vector<XmlNode> children;

  // The namespace of the element (through its prefix), or nothing.
  const std::string* namespace_uri() const noexcept { return scope ? scope->resolve(prefix) : nullptr; }
  bool is(std::string_view ns, std::string_view local) const noexcept;
  std::vector<const XmlElement*> children_named(std::string_view ns, std::string_view local) const;
  const XmlElement* first_child_named(std::string_view ns, std::string_view local) const noexcept;
  // The first attribute with this local name, whatever its prefix.
  const std::string* attribute(std::string_view local) const noexcept;
  XmlElement clone() const { return *this; }
};

std::expected<XmlElement, SamlVerifyError> parse_document(std::string_view bytes);

// Direct text children joined, trimmed of Unicode white space.
std::string text_content(const XmlElement& element);
// Every saml:Assertion of the tree, the root included, in pre-order.
std::vector<const XmlElement*> collect_assertions(const XmlElement& root);
// The Algorithm attribute of the first ds:<local> child.
std::expected<std::string, SamlVerifyError> child_algorithm(const std::vector<XmlNode>& children,
                                                            std::string_view local);
// Drops every direct ds:Signature child.
void remove_signature_children(XmlElement& element);

}  // namespace rudivir::saml_verify

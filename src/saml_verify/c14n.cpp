/*
 * Turns a parsed element tree into its exclusive canonical octets, appended to the caller's
 * string. Both public entry points share one recursive function and differ in the declarations
 * they start from and in whether direct signature children are skipped. Each element collects the
 * prefixes it uses, compares their bindings with what its output ancestors have rendered, writes
 * only the differences, and hands the updated list down to its children. Output is written along
 * the way, so after a failure the string may hold a partial form that must not be used.
 */
#include "saml_verify/c14n.h"

#include <fmt/format.h>

#include <algorithm>

#include "utf8/utf8.h"

namespace rudivir::saml_verify {

namespace {

using Prefix = std::optional<std::string_view>;

// The result points into the given string, so the element or prefix list must outlive it.
Prefix view(const std::optional<std::string>& p) { return p ? Prefix(*p) : std::nullopt; }

// Absent first, then bytewise.
bool prefix_less(const Prefix& a, const Prefix& b) {
  // Two absent prefixes give false, which keeps this the strict ordering std::sort requires.
  if (!a) return b.has_value();
  if (!b) return false;
  return *a < *b;
}

void write_qname(const std::optional<std::string>& prefix, const std::string& local, std::string& out) {
  if (prefix) {
    out += *prefix;
    out += ':';
  }
  out += local;
}

}  // namespace

// Tab and line breaks become character references because a parser reading the raw characters back
// would turn them into spaces. '>' stays as it is.
void escape_attribute_value(std::string_view value, std::string& out) {
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
}

// Unlike in attribute values, '>' is escaped while quotes, tabs and newlines pass through. A raw
// carriage return would be read back as a newline.
void escape_text(std::string_view text, std::string& out) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
}

namespace {

SamlVerifyError unbound(std::string_view prefix) {
  return SamlVerifyError::of(SamlVerifyError::Kind::MalformedSignature,
                             fmt::format("prefix '{}' has no namespace binding", prefix));
}

std::expected<void, SamlVerifyError> canonicalize(const XmlElement& element, const RenderedNamespaces& rendered,
                                                  const InclusivePrefixes& inclusive, bool omit_signatures,
                                                  std::string& out) {
  // 1. Visibly utilised prefixes; each must be bound.
  std::vector<Prefix> used;
  used.reserve(2 + element.attributes.size() + inclusive.size());
  used.push_back(view(element.prefix));
  if (element.prefix && !(element.scope && element.scope->resolve(element.prefix)))
    return std::unexpected(unbound(*element.prefix));
  for (const auto& a : element.attributes) {
    // An unprefixed attribute is in no namespace, so it does not make the default namespace used.
    if (!a.prefix) continue;
    if (!(element.scope && element.scope->resolve(a.prefix))) return std::unexpected(unbound(*a.prefix));
    used.push_back(std::string_view(*a.prefix));
  }
  // Listed prefixes count as used on each element, whether or not it mentions them.
  for (const auto& p : inclusive) used.push_back(view(p));
  std::sort(used.begin(), used.end(), prefix_less);
  // Removes adjacent duplicates only, hence the sort before it; a duplicate left in would declare
  // the same prefix twice.
  used.erase(std::unique(used.begin(), used.end()), used.end());

  // 2-4. The declarations this element must write.
  std::vector<std::pair<Prefix, std::string_view>> scheduled;
  for (const Prefix& p : used) {
    const std::string* bound = element.scope ? element.scope->resolve(p) : nullptr;
    std::string_view uri = bound ? std::string_view(*bound) : std::string_view();
    const std::pair<Prefix, std::string_view>* current = nullptr;
    // Scans to the end, so the last entry for a prefix decides.
    for (const auto& r : rendered) {
      if (r.first == p) current = &r;
    }
    if (p) {
      // Unbound (only from the inclusive list), or xml, whose binding is never written.
      if (uri.empty() || *p == "xml") continue;
      // Only an identical binding may be skipped: if an ancestor wrote a as urn:1 and it is urn:2
      // here, a is declared again.
      if (current && current->second == uri) continue;
      scheduled.emplace_back(p, uri);
    } else if (!current) {
      if (!uri.empty()) scheduled.emplace_back(p, uri);
    } else if (!uri.empty()) {
      if (current->second != uri) scheduled.emplace_back(p, uri);
    } else if (!current->second.empty()) {
      // Writes xmlns="" to cancel an ancestor's default namespace; without it this element would
      // read back as belonging to that namespace.
      scheduled.emplace_back(p, std::string_view());
    }
  }
  // 5. Already in prefix order, since `used` is sorted.

  // 6. What the children see as rendered.
  RenderedNamespaces for_children;
  const RenderedNamespaces* child_rendered = &rendered;
  // The list is copied only when this element declares something; otherwise the children share the
  // parent's.
  if (!scheduled.empty()) {
    for_children = rendered;
    for (const auto& d : scheduled) {
      // Replaces the old binding, keeping one entry for each prefix declared here. An empty
      // default is stored too, so descendants do not repeat xmlns="".
      std::erase_if(for_children, [&](const auto& r) { return r.first == d.first; });
      for_children.emplace_back(d.first, d.second);
    }
    child_rendered = &for_children;
  }

  // 7. Attributes by (namespace URI, local name).
  std::vector<std::pair<std::string_view, const XmlAttribute*>> attributes;
  attributes.reserve(element.attributes.size());
  for (const auto& a : element.attributes) {
    // Unprefixed attributes get an empty URI and so sort first.
    const std::string* ns = (a.prefix && element.scope) ? element.scope->resolve(a.prefix) : nullptr;
    attributes.emplace_back(ns ? std::string_view(*ns) : std::string_view(), &a);
  }
  // The URI decides, not the prefix: b:x in urn:1 comes before a:x in urn:2.
  std::stable_sort(attributes.begin(), attributes.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first < y.first;
    return x.second->local_name < y.second->local_name;
  });

  // 8. The start tag.
  out += '<';
  write_qname(element.prefix, element.local_name, out);
  for (const auto& [prefix, uri] : scheduled) {
    if (prefix) {
      out += " xmlns:";
      out += *prefix;
    } else {
      out += " xmlns";
    }
    out += "=\"";
    escape_attribute_value(uri, out);
    out += '"';
  }
  for (const auto& [ns, a] : attributes) {
    out += ' ';
    write_qname(a->prefix, a->local_name, out);
    out += "=\"";
    escape_attribute_value(a->value, out);
    out += '"';
  }
  // An element without children still gets a separate end tag, as in <a></a>.
  out += '>';
  // 9. Children.
  for (const auto& child : element.children) {
    if (child.element) {
      if (omit_signatures && child.element->is(kDsNs, "Signature")) continue;
      // Passes false, so only signatures directly under the starting element are left out; deeper
      // ones are written.
      if (auto r = canonicalize(*child.element, *child_rendered, inclusive, false, out); !r) return r;
    } else {
      escape_text(child.text, out);
    }
  }
  // 10. The end tag.
  out += "</";
  write_qname(element.prefix, element.local_name, out);
  out += '>';
  return {};
}

}  // namespace

std::expected<void, SamlVerifyError> canonicalize_exclusive(const XmlElement& element,
                                                            const RenderedNamespaces& rendered,
                                                            const InclusivePrefixes& inclusive, std::string& out) {
  return canonicalize(element, rendered, inclusive, false, out);
}

std::expected<void, SamlVerifyError> canonicalize_exclusive_enveloped(const XmlElement& element,
                                                                      const InclusivePrefixes& inclusive,
                                                                      std::string& out) {
  // Starts with nothing rendered, so the top element declares each namespace it uses itself, even
  // one inherited from an ancestor in the document.
  return canonicalize(element, {}, inclusive, true, out);
}

InclusivePrefixes inclusive_prefixes(const std::vector<XmlNode>& children) {
  InclusivePrefixes out;
  for (const auto& child : children) {
    if (!child.element || !child.element->is(kExcC14nNs, "InclusiveNamespaces")) continue;
    const std::string* list = child.element->attribute("PrefixList");
    // The first matching child decides: without the attribute the result is empty, and later
    // siblings are not consulted.
    if (!list) return out;
    std::string_view rest = *list;
    while (true) {
      rest = utf8::trim_white_space_start(rest);
      if (rest.empty()) break;
      // After the trim the first character is not white space, so the token has at least one byte
      // and each round shortens the rest. For "a  #default" the result is a, then an absent
      // prefix.
      std::size_t end = 0;
      while (end < rest.size() && utf8::white_space_length(rest, end) == 0) ++end;
      std::string_view token = rest.substr(0, end);
      if (token == "#default") {
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(std::string(token));
      }
      rest.remove_prefix(end);
    }
    return out;
  }
  return out;
}

}  // namespace rudivir::saml_verify

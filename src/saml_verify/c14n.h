// Exclusive XML Canonicalization 1.0 without comments over the verifier's tree: only the
// namespaces an element visibly uses (plus those of the inclusive prefix list) are
// declared, where they are not already rendered by an output ancestor.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "saml_verify/xml.h"

namespace rudivir::saml_verify {

// (prefix, URI) declarations written by output ancestors; absent prefix: the default namespace.
using RenderedNamespaces = std::vector<std::pair<std::optional<std::string_view>, std::string_view>>;
// Prefixes of an InclusiveNamespaces PrefixList; absent stands for "#default".
using InclusivePrefixes = std::vector<std::optional<std::string>>;

// Fails (MalformedSignature) on an element or attribute whose prefix has no binding: it
// has no canonical form, and writing it without one would let the digest and the tree
// disagree about which namespace the element is in.
std::expected<void, SamlVerifyError> canonicalize_exclusive(const XmlElement& element,
                                                            const RenderedNamespaces& rendered,
                                                            const InclusivePrefixes& inclusive, std::string& out);

// The canonical form of `element` as if remove_signature_children had been applied to a
// copy of it: its direct ds:Signature children are left out. Spares the copy.
std::expected<void, SamlVerifyError> canonicalize_exclusive_enveloped(const XmlElement& element,
                                                                      const InclusivePrefixes& inclusive,
                                                                      std::string& out);

// The PrefixList of the first ec:InclusiveNamespaces child; empty without one.
InclusivePrefixes inclusive_prefixes(const std::vector<XmlNode>& children);

void escape_attribute_value(std::string_view value, std::string& out);
void escape_text(std::string_view text, std::string& out);

}  // namespace rudivir::saml_verify

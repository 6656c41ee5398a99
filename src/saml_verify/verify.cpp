/*
 * Checks the XML signature on a SAML response and hands back the fields of the assertion it
 * covers. verify_saml_response drives the rest: it runs the cheap checks, parses the document into
 * a tree, picks out the one assertion, and reads its signature, algorithms and reference before
 * any hashing. The digest ties the assertion to SignedInfo, and the signature ties SignedInfo to
 * the key in the configured certificate, so a result needs both. A failed step returns its error
 * at once, and the fields are read after the last check, from the same tree node that was
 * digested.
 */
#include "saml_verify/verify.h"

#include <fmt/format.h>

#include <chrono>

#include "core/base64.h"
#include "core/debug_text.h"
#include "crypto/hmac.h"
#include "crypto/sha.h"
#include "crypto/x509.h"
#include "saml_verify/c14n.h"
#include "utf8/utf8.h"

namespace rudivir::saml_verify {

namespace {

using Kind = SamlVerifyError::Kind;

constexpr std::string_view kExcC14n = "http://www.w3.org/2001/10/xml-exc-c14n#";
constexpr std::string_view kEnveloped = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";

SamlVerifyError err(Kind kind, std::string text = {}) { return SamlVerifyError::of(kind, std::move(text)); }

// One position of an element content model: an element that occurs min..max times.
struct Slot {
  std::string_view name;
  std::size_t min;
  std::size_t max;
  std::string_view ns = kDsNs;
};

// Whether the child elements of `e` are in the order and numbers of `model` (text between
// them aside). Anything the model does not name would be read by no one here, but other
// verifiers refuse it, so it is refused here too.
bool follows(const XmlElement& e, std::initializer_list<Slot> model) {
  // Walks the children and the model together and does not step back in the model, so order
  // matters. count is how many children the current slot has taken. For a Signature holding
  // SignedInfo and then KeyInfo, SignedInfo sets count to 1, KeyInfo moves past that slot, and
  // SignatureValue is left with 0 of a required 1, so the result is false.
  auto slot = model.begin();
  std::size_t count = 0;
  for (const auto& child : e.children) {
    if (!child.element) continue;
    while (slot != model.end() && !child.element->is(slot->ns, slot->name)) {
      if (count < slot->min) return false;
      ++slot;
      count = 0;
    }
    // Either the model has run out or this child is one too many for its slot. The count rises
    // before the comparison, so a second SignatureValue gives 2 > 1 and fails.
    if (slot == model.end() || ++count > slot->max) return false;
  }
  // The current slot is judged with the count it has and the slots after it with 0, so a required
  // element missing at the end is caught here. With an empty model and no element children both
  // loops do nothing and the result is true.
  for (; slot != model.end(); ++slot, count = 0) {
    if (count < slot->min) return false;
  }
  return true;
}

constexpr std::size_t kMany = static_cast<std::size_t>(-1);

// The element structure of XML Signature around the one reference.
std::expected<void, SamlVerifyError> check_signature_structure(const XmlElement& signature,
                                                               const XmlElement& signed_info,
                                                               const XmlElement& reference) {
  auto unexpected_in = [](std::string_view where) {
    return std::unexpected(err(Kind::MalformedSignature, fmt::format("unexpected content in <ds:{}>", where)));
  };
  // KeyInfo and Object may be present, but their content is not read: the key comes from the
  // certificate the caller passes in, not from the document.
  if (!follows(signature, {{"SignedInfo", 1, 1}, {"SignatureValue", 1, 1}, {"KeyInfo", 0, 1}, {"Object", 0, kMany}}))
    return unexpected_in("Signature");
  if (!follows(signed_info, {{"CanonicalizationMethod", 1, 1}, {"SignatureMethod", 1, 1}, {"Reference", 1, 1}}))
    return unexpected_in("SignedInfo");
  if (!follows(reference, {{"Transforms", 0, 1}, {"DigestMethod", 1, 1}, {"DigestValue", 1, 1}}))
    return unexpected_in("Reference");
  // Exclusive C14N takes one prefix list; the other algorithms here take no parameters.
  const Slot prefix_list{"InclusiveNamespaces", 0, 1, kExcC14nNs};
  // The pointer needs no null check because the SignedInfo model above has just proved that there
  // is exactly one CanonicalizationMethod. The same holds for SignatureMethod, and for
  // DigestMethod through the Reference model. Lowering one of those minimums to 0 would make a
  // check necessary here.
  if (!follows(*signed_info.first_child_named(kDsNs, "CanonicalizationMethod"), {prefix_list}))
    return unexpected_in("CanonicalizationMethod");
  if (!follows(*signed_info.first_child_named(kDsNs, "SignatureMethod"), {})) return unexpected_in("SignatureMethod");
  if (!follows(*reference.first_child_named(kDsNs, "DigestMethod"), {})) return unexpected_in("DigestMethod");
  if (const XmlElement* transforms = reference.first_child_named(kDsNs, "Transforms")) {
    if (!follows(*transforms, {{"Transform", 1, kMany}})) return unexpected_in("Transforms");
    for (const XmlElement* t : transforms->children_named(kDsNs, "Transform")) {
      const std::string* algorithm = t->attribute("Algorithm");
      const bool exclusive = algorithm && *algorithm == kExcC14nNs;
      if (exclusive ? !follows(*t, {prefix_list}) : !follows(*t, {})) return unexpected_in("Transform");
    }
  }
  return {};
}

// Any element other than `except` whose ID attribute equals `id`.
bool id_used_elsewhere(const XmlElement& e, const XmlElement* except, std::string_view id) {
  // The exception is made by address, not by content, so a copy of the assertion elsewhere in the
  // tree still counts. The children of the excepted element are searched too, since an ID inside
  // the assertion can clash with its own.
  if (&e != except) {
    for (const auto& a : e.attributes) {
      if ((a.local_name == "ID" || a.local_name == "Id" || a.local_name == "id") && a.value == id) return true;
    }
  }
  for (const auto& child : e.children) {
    if (child.element && id_used_elsewhere(*child.element, except, id)) return true;
  }
  return false;
}

}  // namespace

// count is read only for AssertionCount, and text only for the kinds whose message ends in a
// detail. The switch has no default, so a compiler can warn about a Kind added without a message;
// the return after it covers a value outside the enum.
std::string SamlVerifyError::to_string() const {
  switch (kind) {
    case Kind::MalformedXml: return "malformed SAML XML: " + text;
    case Kind::PayloadTooLarge: return "SAML payload too large: " + text;
    case Kind::AssertionCount: return fmt::format("expected exactly one SAML assertion, found {}", count);
    case Kind::AssertionNotSigned: return "assertion is not signed (no enveloped <ds:Signature> child)";
    case Kind::MalformedSignature: return "malformed XML signature: " + text;
    case Kind::DisallowedAlgorithm: return "disallowed algorithm: " + text;
    case Kind::ReferenceMismatch:
      return "signature reference does not cover the consumed assertion (possible signature-wrapping): " + text;
    case Kind::DigestMismatch: return "reference digest mismatch (assertion content was altered after signing)";
    case Kind::CertificateParse: return "IdP certificate parse error: " + text;
    case Kind::CertificateValidity: return "IdP certificate is expired or not yet valid";
    case Kind::SignatureInvalid: return "signature verification failed";
    case Kind::NoCertificate: return "no IdP certificate configured; SAML signature cannot be verified";
  }
  return "SAML verification error";
}

// The comparison is exact and case-sensitive. A URI not listed, such as one for a SHA-1 signature,
// gives nullopt, which verify_saml_response reports as DisallowedAlgorithm. The ECDSA URIs name a
// hash but no curve; here SHA-256 is paired with P-256 and SHA-384 with P-384.
std::optional<SignatureMethod> signature_method_from_uri(std::string_view uri) noexcept {
  if (uri == "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256") return SignatureMethod::RsaSha256;
  if (uri == "http://www.w3.org/2001/04/xmldsig-more#rsa-sha384") return SignatureMethod::RsaSha384;
  if (uri == "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512") return SignatureMethod::RsaSha512;
  if (uri == "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256") return SignatureMethod::EcdsaP256Sha256;
  if (uri == "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha384") return SignatureMethod::EcdsaP384Sha384;
  return std::nullopt;
}

// SHA-384 sits under xmldsig-more while SHA-256 and SHA-512 sit under xmlenc. The standards define
// them that way, so the prefixes must not be made uniform.
std::optional<DigestMethod> digest_method_from_uri(std::string_view uri) noexcept {
  if (uri == "http://www.w3.org/2001/04/xmlenc#sha256") return DigestMethod::Sha256;
  if (uri == "http://www.w3.org/2001/04/xmldsig-more#sha384") return DigestMethod::Sha384;
  if (uri == "http://www.w3.org/2001/04/xmlenc#sha512") return DigestMethod::Sha512;
  return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_base64_ignoring_white_space(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // A length is needed rather than a yes or no, because Unicode white space can take several
    // bytes; 0 means there is none at i. A value written as QU, a line break, a space and JD is
    // compacted to QUJD and decodes to the three bytes of ABC.
    std::size_t n = utf8::white_space_length(text, i);
    if (n) {
      i += n;
    } else {
      compact += text[i++];
    }
  }
  auto decoded = core::base64_decode(compact);
  if (!decoded) return std::unexpected(std::string(core::to_string(decoded.error())));
  return std::move(*decoded);
}

std::expected<std::vector<std::uint8_t>, SamlVerifyError> decode_base64_value(std::string_view text) {
  auto decoded = decode_base64_ignoring_white_space(text);
  if (!decoded) return std::unexpected(err(Kind::MalformedSignature, "base64: " + decoded.error()));
  return std::move(*decoded);
}

std::vector<std::uint8_t> compute_digest(DigestMethod method, std::string_view data) {
  switch (method) {
    case DigestMethod::Sha256: {
      auto d = crypto::sha256(data);
      return {d.begin(), d.end()};
    }
    case DigestMethod::Sha384: {
      auto d = crypto::sha384(crypto::as_bytes(data));
      return {d.begin(), d.end()};
    }
    case DigestMethod::Sha512: {
      auto d = crypto::sha512(data);
      return {d.begin(), d.end()};
    }
  }
  return {};
}

// Reuses or parses the certificate, then checks validity, key type and key size before the costly
// signature check. Apart from parse and validity errors, a refusal is a plain SignatureInvalid, so
// the result does not tell a wrong key type from a bad signature.
std::expected<void, SamlVerifyError> verify_with_certificate_at(std::string_view certificate_pem,
                                                                SignatureMethod method, std::string_view signed_octets,
                                                                const std::vector<std::uint8_t>& signature,
                                                                std::int64_t now) {
  // The same trust anchor verifies response after response: keep the last parsed one per
  // thread rather than decoding the certificate on every call.
  thread_local std::string cached_pem;
  thread_local std::optional<crypto::Certificate> cached;
  // The cache holds one certificate, keyed by the exact PEM text, so two certificates used in turn
  // on one thread are parsed again at each change. A failed parse returns before either variable
  // is touched, which leaves the earlier pair usable.
  if (!cached || cached_pem != certificate_pem) {
    auto parsed = crypto::read_certificate_pem(certificate_pem);
    if (!parsed) return std::unexpected(err(Kind::CertificateParse, parsed.error().message));
    cached = std::move(*parsed);
    cached_pem.assign(certificate_pem);
  }
  const crypto::Certificate* cert = &*cached;
  // Checked on each call and not just after parsing, since a certificate can expire while it sits
  // in the cache. Both ends are inclusive: a time equal to not_after still passes.
  if (now < cert->not_before || now > cert->not_after) return std::unexpected(err(Kind::CertificateValidity));
  crypto::SignatureScheme scheme;
  bool rsa = false;
  switch (method) {
    case SignatureMethod::RsaSha256: scheme = crypto::SignatureScheme::RsaPkcs1Sha256; rsa = true; break;
    case SignatureMethod::RsaSha384: scheme = crypto::SignatureScheme::RsaPkcs1Sha384; rsa = true; break;
    case SignatureMethod::RsaSha512: scheme = crypto::SignatureScheme::RsaPkcs1Sha512; rsa = true; break;
    case SignatureMethod::EcdsaP256Sha256: scheme = crypto::SignatureScheme::EcdsaP256Sha256; break;
    case SignatureMethod::EcdsaP384Sha384: scheme = crypto::SignatureScheme::EcdsaP384Sha384; break;
    default: return std::unexpected(err(Kind::SignatureInvalid));
  }
  // The method comes from the document and the key from the certificate. An RSA method with an EC
  // key, or the reverse, stops here before crypto::verify is called.
  if (rsa ? !cert->rsa_key : !cert->ec_key) return std::unexpected(err(Kind::SignatureInvalid));
  if (rsa) {
    const int bits = cert->public_key.bits();
    // Both limits are inclusive, so 2048 bits passes and 1024 is refused whatever the signature
    // says.
    if (bits < 2048 || bits > 8192) return std::unexpected(err(Kind::SignatureInvalid));
  }
  if (!crypto::verify(cert->public_key, scheme, crypto::as_bytes(signed_octets), signature))
    return std::unexpected(err(Kind::SignatureInvalid));
  return {};
}

std::expected<void, SamlVerifyError> verify_with_certificate(std::string_view certificate_pem, SignatureMethod method,
                                                             std::string_view signed_octets,
                                                             const std::vector<std::uint8_t>& signature) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return verify_with_certificate_at(certificate_pem, method, signed_octets, signature, now);
}

// Reads without judging: no signature, time or audience is checked here, so call it only on an
// assertion that has been verified. A missing Issuer or NameID leaves an empty string, while the
// optional fields stay unset, so only for those can a caller tell absent from empty.
VerifiedAssertion extract_assertion_fields(const XmlElement& assertion, std::string assertion_id) {
  VerifiedAssertion out;
  out.assertion_id = std::move(assertion_id);
  if (const XmlElement* issuer = assertion.first_child_named(kSamlNs, "Issuer")) out.issuer = text_content(*issuer);
  if (const XmlElement* subject = assertion.first_child_named(kSamlNs, "Subject")) {
    if (const XmlElement* name_id = subject->first_child_named(kSamlNs, "NameID")) {
      out.name_id = text_content(*name_id);
      if (const std::string* f = name_id->attribute("Format")) out.name_id_format = *f;
    }
    auto optional_attribute = [](const XmlElement* e, std::string_view local) -> std::optional<std::string> {
      // The element is null when a confirmation has no SubjectConfirmationData; the test turns
      // that into four absent fields.
      const std::string* v = e ? e->attribute(local) : nullptr;
      return v ? std::optional<std::string>(*v) : std::nullopt;
    };
    for (const XmlElement* confirmation : subject->children_named(kSamlNs, "SubjectConfirmation")) {
      const XmlElement* data = confirmation->first_child_named(kSamlNs, "SubjectConfirmationData");
      SubjectConfirmation c;
      c.method = optional_attribute(confirmation, "Method").value_or("");
      c.recipient = optional_attribute(data, "Recipient");
      c.not_before = optional_attribute(data, "NotBefore");
      c.not_on_or_after = optional_attribute(data, "NotOnOrAfter");
      c.in_response_to = optional_attribute(data, "InResponseTo");
      out.subject_confirmations.push_back(std::move(c));
    }
  }
  if (const XmlElement* conditions = assertion.first_child_named(kSamlNs, "Conditions")) {
    for (const XmlElement* restriction : conditions->children_named(kSamlNs, "AudienceRestriction")) {
      for (const XmlElement* audience : restriction->children_named(kSamlNs, "Audience"))
        out.audiences.push_back(text_content(*audience));
    }
    if (const std::string* v = conditions->attribute("NotBefore")) out.not_before = *v;
    if (const std::string* v = conditions->attribute("NotOnOrAfter")) out.not_on_or_after = *v;
  }
  if (const std::string* v = assertion.attribute("IssueInstant")) out.issue_instant = *v;
  // Takes the first statement that has a SessionIndex, not simply the first statement: if the
  // first of two lacks it, the second supplies it.
  for (const XmlElement* statement : assertion.children_named(kSamlNs, "AuthnStatement")) {
    if (const std::string* v = statement->attribute("SessionIndex")) {
      out.session_index = *v;
      break;
    }
  }
  for (const XmlElement* statement : assertion.children_named(kSamlNs, "AttributeStatement")) {
    for (const XmlElement* attribute : statement->children_named(kSamlNs, "Attribute")) {
      const std::string* name = attribute->attribute("Name");
      if (!name) continue;
      // The lookup creates the entry before any value is read, so an attribute without values is
      // still present, with an empty list. Repeated names share one list: two attributes named
      // role, holding a and b, give a list of a and b.
      auto& values = out.attributes[*name];
      for (const XmlElement* value : attribute->children_named(kSamlNs, "AttributeValue"))
        values.push_back(text_content(*value));
    }
  }
  return out;
}

std::expected<VerifiedAssertion, SamlVerifyError> verify_saml_response(std::string_view document,
                                                                       std::string_view certificate_pem) {
  // 1-3. Certificate, size, parse.
  if (utf8::trim_white_space(certificate_pem).empty()) return std::unexpected(err(Kind::NoCertificate));
  // A document of exactly 1,048,576 bytes passes and one byte more does not. The test comes before
  // the parse, so the work and memory spent on the tree are bounded.
  if (document.size() > MAX_SAML_XML_BYTES)
    return std::unexpected(err(Kind::PayloadTooLarge, fmt::format("{} bytes exceeds the {}-byte limit",
                                                                  document.size(), MAX_SAML_XML_BYTES)));
  auto root = parse_document(document);
  if (!root) return std::unexpected(std::move(root.error()));

  // 4-6. Exactly one assertion, with an ID and an enveloped signature.
  auto assertions = collect_assertions(*root);
  if (assertions.size() != 1) {
    SamlVerifyError e = err(Kind::AssertionCount);
    e.count = assertions.size();
    return std::unexpected(std::move(e));
  }
  const XmlElement& assertion = *assertions.front();
  const std::string* id = assertion.attribute("ID");
  if (!id) return std::unexpected(err(Kind::MalformedSignature, "assertion has no ID attribute"));
  // Only a direct child will do. A Signature deeper in the assertion, or one placed on the
  // Response, is not found here, and the assertion then counts as unsigned.
  const XmlElement* signature = assertion.first_child_named(kDsNs, "Signature");
  if (!signature) return std::unexpected(err(Kind::AssertionNotSigned));

  // 7-9. SignedInfo and its algorithms.
  const XmlElement* signed_info = signature->first_child_named(kDsNs, "SignedInfo");
  if (!signed_info) return std::unexpected(err(Kind::MalformedSignature, "no <ds:SignedInfo>"));
  auto c14n_method = child_algorithm(signed_info->children, "CanonicalizationMethod");
  if (!c14n_method) return std::unexpected(std::move(c14n_method.error()));
  if (*c14n_method != kExcC14n)
    return std::unexpected(err(Kind::DisallowedAlgorithm, "CanonicalizationMethod " + *c14n_method));
  auto sig_uri = child_algorithm(signed_info->children, "SignatureMethod");
  if (!sig_uri) return std::unexpected(std::move(sig_uri.error()));
  auto sig_method = signature_method_from_uri(*sig_uri);
  if (!sig_method) return std::unexpected(err(Kind::DisallowedAlgorithm, "SignatureMethod " + *sig_uri));

  // 10-11. The single reference names this assertion.
  auto references = signed_info->children_named(kDsNs, "Reference");
  if (references.empty()) return std::unexpected(err(Kind::MalformedSignature, "no <ds:Reference>"));
  if (references.size() > 1) return std::unexpected(err(Kind::MalformedSignature, "expected exactly one <ds:Reference>"));
  const XmlElement& reference = *references.front();
  const std::string* uri = reference.attribute("URI");
  if (!uri) return std::unexpected(err(Kind::MalformedSignature, "<ds:Reference> has no URI"));
  // In XML Signature an empty URI stands for the whole document; it is refused along with
  // references to other documents. A URI of #_a1 passes and leaves the fragment _a1 to be compared
  // with the assertion's ID.
  if (uri->empty() || uri->front() != '#')
    return std::unexpected(
        err(Kind::ReferenceMismatch, fmt::format("URI {} is not a same-document #id reference", core::debug_str(*uri))));
  std::string_view fragment = std::string_view(*uri).substr(1);
  if (fragment != *id)
    return std::unexpected(err(Kind::ReferenceMismatch,
                               fmt::format("URI #{} does not match consumed assertion ID {}", fragment, *id)));
  // The reference must resolve to exactly one element: a second element with the same ID
  // would let another verifier digest a different element than the one consumed here.
  if (id_used_elsewhere(*root, &assertion, *id))
    return std::unexpected(
        err(Kind::ReferenceMismatch, fmt::format("ID {} is carried by more than one element", *id)));

  // 12. Transforms are validated; exclusive C14N with enveloped removal is always applied.
  InclusivePrefixes reference_prefixes;
  if (const XmlElement* transforms = reference.first_child_named(kDsNs, "Transforms")) {
    for (const XmlElement* transform : transforms->children_named(kDsNs, "Transform")) {
      const std::string* algorithm = transform->attribute("Algorithm");
      if (!algorithm) return std::unexpected(err(Kind::MalformedSignature, "<ds:Transform> has no Algorithm"));
      if (*algorithm == kExcC14n) {
        // The prefix list is the one thing the transforms contribute to the digest input. If it
        // were dropped, an assertion signed with such a list could get a different canonical form
        // and fail with DigestMismatch.
        reference_prefixes = inclusive_prefixes(transform->children);
      } else if (*algorithm != kEnveloped) {
        return std::unexpected(err(Kind::DisallowedAlgorithm, "Transform " + *algorithm));
      }
    }
  }

  // 13-15. Digest method and values.
  auto digest_uri = child_algorithm(reference.children, "DigestMethod");
  if (!digest_uri) return std::unexpected(std::move(digest_uri.error()));
  auto digest_method = digest_method_from_uri(*digest_uri);
  if (!digest_method) return std::unexpected(err(Kind::DisallowedAlgorithm, "DigestMethod " + *digest_uri));
  const XmlElement* digest_value = reference.first_child_named(kDsNs, "DigestValue");
  if (!digest_value) return std::unexpected(err(Kind::MalformedSignature, "no <ds:DigestValue>"));
  auto expected_digest = decode_base64_value(text_content(*digest_value));
  if (!expected_digest) return std::unexpected(std::move(expected_digest.error()));
  const XmlElement* signature_value = signature->first_child_named(kDsNs, "SignatureValue");
  if (!signature_value) return std::unexpected(err(Kind::MalformedSignature, "no <ds:SignatureValue>"));
  auto signature_bytes = decode_base64_value(text_content(*signature_value));
  if (!signature_bytes) return std::unexpected(std::move(signature_bytes.error()));

  // Runs after the values have been read, so a missing DigestValue, for example, gets its own
  // message before this general one can. It still comes ahead of canonicalisation and hashing.
  if (auto ok = check_signature_structure(*signature, *signed_info, reference); !ok)
    return std::unexpected(std::move(ok.error()));

  // 16. The digest over this assertion, without its enveloped signature.
  std::string canonical;
  canonical.reserve(document.size());
  if (auto r = canonicalize_exclusive_enveloped(assertion, reference_prefixes, canonical); !r)
    return std::unexpected(std::move(r.error()));
  const std::vector<std::uint8_t> actual_digest = compute_digest(*digest_method, canonical);
  if (!crypto::constant_time_equal(crypto::ByteView(actual_digest), crypto::ByteView(*expected_digest)))
    return std::unexpected(err(Kind::DigestMismatch));

  // 17-18. The signature over the canonical SignedInfo, in place in the tree.
  InclusivePrefixes signed_info_prefixes;
  // This list belongs to SignedInfo and is separate from reference_prefixes; mixing the two up
  // would change the signed octets and make good signatures fail.
  if (const XmlElement* method = signed_info->first_child_named(kDsNs, "CanonicalizationMethod"))
    signed_info_prefixes = inclusive_prefixes(method->children);
  std::string signed_octets;
  if (auto r = canonicalize_exclusive(*signed_info, {}, signed_info_prefixes, signed_octets); !r)
    return std::unexpected(std::move(r.error()));
  // So far the digest has shown only that the assertion agrees with SignedInfo, which anyone can
  // write. This call shows that the certificate's key signed SignedInfo; without it the digest
  // would prove nothing about the sender.
  if (auto ok = verify_with_certificate(certificate_pem, *sig_method, signed_octets, *signature_bytes); !ok)
    return std::unexpected(std::move(ok.error()));

  // 19.
  VerifiedAssertion fields = extract_assertion_fields(assertion, *id);
  // A bare Assertion as root is accepted too and leaves response unset, so a caller must test it
  // before using the envelope.
  if (root->is(kSamlpNs, "Response")) {
    ResponseEnvelope& envelope = fields.response.emplace();
    if (const std::string* v = root->attribute("Destination")) envelope.destination = *v;
    if (const std::string* v = root->attribute("InResponseTo")) envelope.in_response_to = *v;
    // Only the outer StatusCode is read, not one nested inside it. If any level is missing,
    // status_code stays unset.
    if (const XmlElement* status = root->first_child_named(kSamlpNs, "Status")) {
      if (const XmlElement* code = status->first_child_named(kSamlpNs, "StatusCode")) {
        if (const std::string* v = code->attribute("Value")) envelope.status_code = *v;
      }
    }
  }
  return fields;
}

}  // namespace rudivir::saml_verify

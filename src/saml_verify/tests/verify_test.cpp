/*
 * Runs verify_saml_response over signed SAML responses and over edited copies of them, and
 * compares the fields or error text it returns with fixed expectations and, in many cases, its
 * verdict with that of the xmlsec1 command. One folder of signed files is made for the whole
 * SamlVerify suite and shared through dir_; a test reads a document and a certificate from it, may
 * edit the document as plain text, and hands both to the verifier. When the folder could not be
 * made, the suite's tests are skipped. The last test needs no folder and checks algorithm URIs and
 * base64 decoding on literals.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "saml_verify/tests/fixtures.h"
#include "saml_verify/verify.h"
#include "test_support/peer_process.h"

namespace rudivir::saml_verify {
namespace {

using Kind = SamlVerifyError::Kind;

// Two kinds of absence meet in dir_: the pointer is null outside the suite's life, and the
// optional it points to is empty when no files could be made. SetUp turns the second into a skip,
// which is why read and xmlsec_accepts dereference twice without a check of their own.
class SamlVerify : public testing::Test {
 protected:
  // Runs the signing script once for the suite, not once per test, so tests must leave the files
  // they share unchanged.
  static void SetUpTestSuite() { dir_ = new std::optional<std::string>(testing_fixtures::make_fixtures("saml_fixtures")); }
  static void TearDownTestSuite() {
    // Must come before the delete, because the folder's path is held in the optional being
    // deleted. With an empty optional it returns at once.
    testing_fixtures::remove_fixtures(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp keeps GoogleTest from running the test body, so no body sees an empty
    // optional. The same skip happens when the temporary folder itself could not be created or the
    // script ended with another error.
    if (!*dir_) GTEST_SKIP() << "xmlsec1 or python3-cryptography is not available";
  }

  // A file that cannot be opened reads as an empty string, so a misspelt name shows up as a failed
  // expectation further on.
  static std::string read(const std::string& name) { return testing_fixtures::read_fixture(**dir_, name); }
  // Changes the first occurrence only, and records a failure when the text is absent, so an edit
  // that no longer matches the signed file cannot pass unnoticed as an untouched document. The
  // document is taken by value: the caller's copy stays as it was, and calls can be nested to make
  // several edits. An empty search text matches at offset 0, so replacing it with an empty text
  // changes nothing.
  static std::string replaced(std::string doc, std::string_view from, std::string_view to) {
    std::size_t at = doc.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) doc.replace(at, from.size(), to);
    return doc;
  }
  // xmlsec1's own verdict on a document.
  static bool xmlsec_accepts(const std::string& doc, const std::string& cert) {
    // Each call overwrites the same file. That works because the folder belongs to this process
    // and GoogleTest runs the tests within a process one after another.
    const std::string path = **dir_ + "/oracle.xml";
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before xmlsec1 opens it.
    std::ofstream(path) << doc;
    // With no DTD, xmlsec1 cannot know which attributes are IDs, so the option names ID on the
    // SAML 2.0 Assertion; without it the reference #_a1 would not resolve. IDs on other elements,
    // such as Response or Issuer, are not registered here.
    const std::string cmd = "xmlsec1 --verify --pubkey-cert-pem " + **dir_ + "/" + cert +
                            " --id-attr:ID urn:oasis:names:tc:SAML:2.0:assertion:Assertion " + path +
                            " >/dev/null 2>&1";
    // Only exit status 0 counts as acceptance; a command that could not be started also reads as a
    // refusal.
    return std::system(cmd.c_str()) == 0;
  }

  static inline std::optional<std::string>* dir_ = nullptr;
};

// The loop holds one set of expected fields, so a file added to the list must carry the same
// assertion content, whatever its signature method or layout.
TEST_F(SamlVerify, AcceptsWhatXmlsecSigned) {
  struct Case {
    std::string file;
    std::string cert;
  };
  const Case cases[] = {{"rsa_sha256.xml", "rsa_cert.pem"}, {"rsa_sha384.xml", "rsa_cert.pem"},
                        {"rsa_sha512.xml", "rsa_cert.pem"}, {"ecdsa_sha256.xml", "ec_cert.pem"},
                        {"compact.xml", "rsa_cert.pem"},    {"prefix_list.xml", "rsa_cert.pem"},
                        // CR LF line ends and a line break inside an attribute value.
                        {"crlf.xml", "rsa_cert.pem"}};
  for (const auto& c : cases) {
    const std::string doc = read(c.file);
    auto r = verify_saml_response(doc, read(c.cert));
    // Stops the whole test at the first refused file, because the checks below dereference r.
    ASSERT_TRUE(r) << c.file << ": " << r.error().to_string();
    // Asks xmlsec1 about the same bytes, so that what is accepted here is also accepted by an
    // independent implementation.
    EXPECT_TRUE(xmlsec_accepts(doc, c.cert)) << c.file;
    EXPECT_EQ(r->assertion_id, "_a1");
    EXPECT_EQ(r->issuer, "https://idp.test");
    EXPECT_EQ(r->name_id, "alice@example.com");
    EXPECT_EQ(r->name_id_format, "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress");
    EXPECT_EQ(r->audiences, std::vector<std::string>{"sp-entity"});
    EXPECT_EQ(r->session_index, "sess-9");
    EXPECT_TRUE(r->not_before && r->not_on_or_after && r->issue_instant);
    // The file spells the second value "ops &amp; dev", so this compares the decoded text.
    // Comparing whole vectors also fixes the number and the order of the values.
    EXPECT_EQ(r->attributes.at("groups"), (std::vector<std::string>{"admins", "ops & dev", "audit"}));
    EXPECT_EQ(r->attributes.at("email"), std::vector<std::string>{"alice@example.com"});
  }
}

// Where a document would fail several checks, the expected text fixes which one reports. "digest
// before certificate" combines altered content with an expired certificate and must name the
// digest; the unaltered document with that certificate must name the certificate. Moving a check
// inside the verifier can therefore break a case here although the document is still refused.
TEST_F(SamlVerify, RefusesTamperingWrappingAndWeakAlgorithmsInOrder) {
  const std::string good = read("rsa_sha256.xml");
  const std::string rsa = read("rsa_cert.pem");
  // Left without a closing bracket so that it matches a start tag with attributes. It would also
  // match SignatureMethod or SignatureValue, but the outer element opens before its children, so
  // the first hit is the right one.
  const std::string signature_start = "<ds:Signature";
  const std::size_t sig_at = good.find(signature_start);
  // 15 is the length of "</ds:Signature>", so sig_end lies just past the closing tag and the
  // substring below holds the complete element.
  const std::size_t sig_end = good.find("</ds:Signature>") + 15;
  const std::string signature = good.substr(sig_at, sig_end - sig_at);
  // The assertion without its signature. One case puts the very same signature back in front of
  // the assertion, as a child of the Response, to show that a signature counts only when it is
  // enveloped in the assertion.
  const std::string unsigned_assertion = replaced(good, signature, "");

  struct Case {
    std::string name;
    std::string doc;
    std::string cert;
    std::string error;
    // False means that the oracle is not asked, not that it accepts: the loop calls xmlsec1 only
    // for true.
    bool xmlsec_refuses;  // the oracle agrees the signature does not hold
  };
  // Common start of the messages about what the reference points at. The cases append their own
  // endings: an ID that is not the assertion's, an ID found on two elements, or a URI that is not
  // of the form #id.
  const std::string wrap_prefix = "signature reference does not cover the consumed assertion (possible signature-wrapping): ";
  // Most entries are one or two text edits of the good document. In "too large" the padding alone
  // is as long as the limit, so the payload exceeds it by good.size() bytes, and the message must
  // report the sum of both.
  const Case cases[] = {
      {"altered attribute", replaced(good, "ops &amp; dev", "ops &amp; root"), rsa,
       "reference digest mismatch (assertion content was altered after signing)", true},
      {"re-indented", replaced(good, "\n    <saml:Subject>", "\n      <saml:Subject>"), rsa,
       "reference digest mismatch (assertion content was altered after signing)", true},
      {"renamed prefix",
       replaced(replaced(good, "<saml:Subject><saml:NameID",
                         "<saml2:Subject xmlns:saml2=\"urn:oasis:names:tc:SAML:2.0:assertion\"><saml:NameID"),
                "</saml:SubjectConfirmation></saml:Subject>", "</saml:SubjectConfirmation></saml2:Subject>"),
       rsa, "reference digest mismatch (assertion content was altered after signing)", true},
      {"second unsigned assertion", replaced(good, "</samlp:Status>\n  <saml:Assertion",
                                             "</samlp:Status>\n  <samlp:Extensions>"
                                             "<saml:Assertion ID=\"_evil\"/></samlp:Extensions>\n  <saml:Assertion"),
       rsa, "expected exactly one SAML assertion, found 2", false},
      {"wrapped inside evil assertion",
       replaced(replaced(good, "<saml:Assertion ID=\"_a1\"", "<saml:Assertion ID=\"_evil\"><saml:Assertion ID=\"_a1\""),
                "</saml:Assertion>", "</saml:Assertion></saml:Assertion>"),
       rsa, "expected exactly one SAML assertion, found 2", false},
      {"reference to another element",
       replaced(replaced(good, "<saml:Assertion ID=\"_a1\"", "<saml:Assertion ID=\"_evil\""),
                "<saml:Issuer>https://idp.test</saml:Issuer>\n  ", "<saml:Issuer ID=\"_a1\">https://idp.test</saml:Issuer>\n  "),
       rsa, wrap_prefix + "URI #_a1 does not match consumed assertion ID _evil", true},
      {"duplicate id", replaced(good, "ID=\"_r1\"", "ID=\"_a1\""), rsa, wrap_prefix + "ID _a1 is carried by more than one element",
       false},
      {"signature on the response only",
       replaced(replaced(unsigned_assertion, "</samlp:Status>\n  <saml:Assertion",
                         "</samlp:Status>\n" + signature + "\n  <saml:Assertion"),
                "", ""),
       rsa, "assertion is not signed (no enveloped <ds:Signature> child)", false},
      // The structure of the signature itself: nothing another verifier would refuse.
      {"second signature value", replaced(good, "</ds:SignatureValue>", "</ds:SignatureValue><ds:SignatureValue/>"),
       rsa, "malformed XML signature: unexpected content in <ds:Signature>", true},
      {"foreign element after the signature value",
       replaced(good, "</ds:SignatureValue>", "</ds:SignatureValue><e:x xmlns:e='urn:e'/>"), rsa,
       "malformed XML signature: unexpected content in <ds:Signature>", true},
      {"unknown element beside the prefix list",
       replaced(good, "<ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>",
                "<ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"><ec:InclusTveNamespaces "
                "xmlns:ec=\"http://www.w3.org/2001/10/xml-exc-c14n#\" PrefixList=\"xs\"/></ds:Transform>"),
       rsa, "malformed XML signature: unexpected content in <ds:Transform>", true},
      {"element inside the reference", replaced(good, "</ds:DigestValue>", "</ds:DigestValue><ds:Signature/>"), rsa,
       "malformed XML signature: unexpected content in <ds:Reference>", true},
      {"empty reference", replaced(good, "URI=\"#_a1\"", "URI=\"\""), rsa,
       wrap_prefix + "URI \"\" is not a same-document #id reference", true},
      {"rsa-sha1", read("rsa_sha1.xml"), rsa,
       "disallowed algorithm: SignatureMethod http://www.w3.org/2000/09/xmldsig#rsa-sha1", false},
      {"sha1 digest", read("digest_sha1.xml"), rsa,
       "disallowed algorithm: DigestMethod http://www.w3.org/2000/09/xmldsig#sha1", false},
      {"key and method mismatch", read("ecdsa_as_rsa.xml"), read("ec_cert.pem"), "signature verification failed", true},
      {"rsa signature, ec certificate", good, read("ec_cert.pem"), "signature verification failed", true},
      {"expired certificate", good, read("rsa_expired_cert.pem"), "IdP certificate is expired or not yet valid", false},
      {"digest before certificate", replaced(good, "ops &amp; dev", "ops"), read("rsa_expired_cert.pem"),
       "reference digest mismatch (assertion content was altered after signing)", true},
      {"no certificate", good, " \n", "no IdP certificate configured; SAML signature cannot be verified", false},
      {"bad certificate", good, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "IdP certificate parse error: ", false},
      {"doctype", "<!DOCTYPE r>" + good.substr(good.find("<samlp:Response")), rsa,
       "malformed SAML XML: DOCTYPE/DTD is not permitted in SAML responses", false},
      {"too large", good + std::string(MAX_SAML_XML_BYTES, ' '), rsa,
       "SAML payload too large: " + std::to_string(good.size() + MAX_SAML_XML_BYTES) +
           " bytes exceeds the 1048576-byte limit",
       false},
  };
  for (const auto& c : cases) {
    auto r = verify_saml_response(c.doc, c.cert);
    ASSERT_FALSE(r) << c.name;
    // Compares only the beginning, since an entry such as "IdP certificate parse error: " leaves
    // out the detail that follows the colon.
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << c.name << ": " << r.error().to_string();
    if (c.xmlsec_refuses) {
      // A case carries the certificate's text while xmlsec_accepts wants a file name, so the name
      // is recovered by comparing contents. Anything but the EC certificate maps to rsa_cert.pem:
      // "digest before certificate" is verified here with the expired certificate, but put to
      // xmlsec1 with the valid one, which leaves the altered content as the reason to refuse.
      // Looking for BEGIN keeps an empty text from being taken for the EC certificate.
      const bool ec = c.cert.find("BEGIN") != std::string::npos && c.cert == read("ec_cert.pem");
      EXPECT_FALSE(xmlsec_accepts(c.doc, ec ? "ec_cert.pem" : "rsa_cert.pem")) << c.name;
    }
  }
}

// Namespace tricks on the signed assertion, after signing (an attacker's edits) and before
// (what an identity provider may legitimately write). We never accept what xmlsec1
// refuses, and what we accept yields the fields of the element that was digested.
TEST_F(SamlVerify, MarkupAndNamespaceTricksAgreeWithXmlsec) {
  const std::string good = read("rsa_sha256.xml");
  // This file and xml_lang.xml appear twice in the table, edited among the refused cases and
  // untouched among the accepted ones, so the refusal can be put down to the edit alone.
  const std::string default_ns = read("default_ns.xml");
  const std::string xml_lang = read("xml_lang.xml");
  const std::string saml = "urn:oasis:names:tc:SAML:2.0:assertion";
  const std::string digest = "reference digest mismatch (assertion content was altered after signing)";
  struct Case {
    std::string name;
    std::string doc;
    std::string error;  // empty: accepted
  };
  // The same signed content written differently: every reader must see the same tree.
  std::string rewritten = replaced(good, "SessionIndex=\"sess-9\"/>", "SessionIndex = 'sess-9' ></saml:AuthnStatement >");
  // Spells the same name in pieces: &#97; is "a", then a plain "l", then "ice" from CDATA, and the
  // comment contributes nothing, which gives "alice" again. The closing NameID tag is part of the
  // search text so that the e-mail attribute with the same value is not hit instead.
  rewritten = replaced(rewritten, "alice@example.com</saml:NameID>", "&#97;l<![CDATA[ice]]><!-- c -->@example.com</saml:NameID>");
  // The first declaration repeats a binding already in force and the second is used by no name.
  // Exclusive canonicalization writes neither, so the digest must not change.
  rewritten = replaced(rewritten, "<saml:Subject>", "<saml:Subject xmlns:saml=\"" + saml + "\" xmlns:unused=\"urn:u\">");
  // The expected text also tells which stage refuses. "malformed SAML XML" comes from parsing,
  // "malformed XML signature: prefix" from canonicalization, and the digest message from a
  // document that passed both but whose signed bytes changed.
  const Case cases[] = {
      {"equivalent markup", rewritten, ""},
      {"empty prefix undeclaration on signed Conditions",
       replaced(good, "<saml:Conditions ", "<saml:Conditions xmlns:saml=\"\" "),
       "malformed SAML XML: empty namespace URI for prefix 'saml'"},
      {"empty prefix undeclaration on signed Audience",
       replaced(good, "<saml:Audience>", "<saml:Audience xmlns:saml=''>"),
       "malformed SAML XML: empty namespace URI for prefix 'saml'"},
      {"default-namespace undeclaration on a signed child",
       replaced(default_ns, "<Conditions ", "<Conditions xmlns=\"\" "), digest},
      {"prefix rebound to another URI on a signed child",
       replaced(good, "<saml:Conditions ", "<saml:Conditions xmlns:saml=\"urn:evil\" "), digest},
      {"unsigned copy under a second prefix",
       replaced(good, "<saml:Conditions ",
                "<saml2:Conditions xmlns:saml2=\"" + saml +
                    "\" NotOnOrAfter=\"2099-01-01T00:00:00Z\"><saml2:AudienceRestriction><saml2:Audience>sp-entity"
                    "</saml2:Audience></saml2:AudienceRestriction></saml2:Conditions><saml:Conditions "),
       digest},
      {"unbound element prefix", replaced(good, "<saml:Conditions ", "<evil:Conditions/><saml:Conditions "),
       "malformed XML signature: prefix 'evil' has no namespace binding"},
      {"unbound attribute prefix", replaced(good, "<saml:Conditions ", "<saml:Conditions evil:NotOnOrAfter='x' "),
       "malformed XML signature: prefix 'evil' has no namespace binding"},
      {"unused relative namespace on a signed child", replaced(good, "<saml:Subject>", "<saml:Subject xmlns:r='rel'>"),
       "malformed SAML XML: namespace URI 'rel' is not absolute"},
      {"xml prefix rebound", replaced(good, "<saml:Conditions ", "<saml:Conditions xmlns:xml='urn:evil' "),
       "malformed SAML XML: the prefix 'xml' must be bound to http://www.w3.org/XML/1998/namespace"},
      {"xml:lang altered", replaced(xml_lang, "xml:lang=\"en\"", "xml:lang=\"de\""), digest},
      // Not a namespace trick, but the same kind of blind spot: canonical XML keeps it.
      {"processing instruction in signed text", replaced(good, "alice@example.com</saml:NameID>",
                                                         "alice<?pi x?>@example.com</saml:NameID>"),
       "malformed SAML XML: processing instruction inside an element at byte "},
      {"signed in the default namespace", default_ns, ""},
      {"signed with Conditions under a second prefix", read("two_prefixes.xml"), ""},
      {"signed with an xml:lang attribute", xml_lang, ""},
  };
  for (const auto& c : cases) {
    auto r = verify_saml_response(c.doc, read("rsa_cert.pem"));
    const bool oracle = xmlsec_accepts(c.doc, "rsa_cert.pem");
    // One-sided on purpose: it fails only for a document accepted here and refused by xmlsec1.
    // Being stricter than xmlsec1 is allowed.
    EXPECT_FALSE(r && !oracle) << c.name << ": accepted what xmlsec1 refuses";
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(r->audiences, std::vector<std::string>{"sp-entity"}) << c.name;
      // The exact time is left open, but it must not begin with 2099, the year carried by the
      // Conditions copy that one refused case inserts.
      EXPECT_TRUE(r->not_on_or_after && r->not_on_or_after->starts_with("20") &&
                  !r->not_on_or_after->starts_with("2099"))
          << c.name;
      EXPECT_EQ(r->name_id, "alice@example.com") << c.name;
      EXPECT_EQ(r->subject_confirmations.size(), 1u) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name << ": accepted with audiences " << r->audiences.size();
      EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << c.name << ": " << r.error().to_string();
    }
  }
}

TEST_F(SamlVerify, ReadsTheBearerConfirmationAndTheResponseEnvelope) {
  auto r = verify_saml_response(read("answered.xml"), read("rsa_cert.pem"));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->subject_confirmations.size(), 1u);
  const SubjectConfirmation& c = r->subject_confirmations.front();
  EXPECT_EQ(c.method, "urn:oasis:names:tc:SAML:2.0:cm:bearer");
  EXPECT_EQ(c.recipient, "https://app.example/acs");
  EXPECT_EQ(c.in_response_to, "_req-fixture");
  // The two limits come from different places, the subject confirmation and the assertion itself,
  // and agree in this file.
  EXPECT_EQ(c.not_on_or_after, r->not_on_or_after);
  EXPECT_EQ(c.not_before, std::nullopt);
  ASSERT_TRUE(r->response);
  EXPECT_EQ(r->response->destination, "https://app.example/acs");
  EXPECT_EQ(r->response->in_response_to, "_req-fixture");
  EXPECT_EQ(r->response->status_code, "urn:oasis:names:tc:SAML:2.0:status:Success");
  // A bare assertion has no envelope.
  const std::string doc = read("answered.xml");
  const std::size_t from = doc.find("<saml:Assertion");
  // 17 is the length of "</saml:Assertion>", so the cut ends just past the closing tag.
  const std::size_t to = doc.find("</saml:Assertion>") + 17;
  std::string bare = doc.substr(from, to - from);
  // The saml prefix was declared outside the part cut out, so it is declared again at the first
  // space, right after the element name. The signature still holds, because exclusive
  // canonicalization writes a prefix used by the apex in the same way whether it was inherited or
  // declared there.
  bare.insert(bare.find(' '), " xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\"");
  auto b = verify_saml_response(bare, read("rsa_cert.pem"));
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_FALSE(b->response);
}

TEST_F(SamlVerify, AcceptsWhatXmlCryptoSigned) {
  const std::string dir = **dir_;
  // This peer is separate from the xmlsec1 files made for the suite, so its absence skips this
  // test alone.
  if (!test_support::node_package_ready("xml-crypto")) GTEST_SKIP() << "node or the xml-crypto test peer is not installed";
  // The arguments are the unsigned document, the private key and the output path. The output lands
  // in the suite's folder, where read finds it and where it is removed with the rest.
  ASSERT_TRUE(test_support::run_peer_command("RUDIVIR_TEST_PEERS=" + test_support::npm_peers_dir() + " node " +
                                             RUDIVIR_SOURCE_DIR + "/src/saml_verify/tests/xml_crypto_sign.mjs " + dir +
                                             "/unsigned.xml " + dir + "/rsa_key.pem " + dir + "/xml_crypto.xml"));
  const std::string doc = read("xml_crypto.xml");
  auto r = verify_saml_response(doc, read("rsa_cert.pem"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->assertion_id, "_a1");
  EXPECT_EQ(r->attributes.at("groups").size(), 3u);
  // Changes one signed character and keeps the length. The error kind is checked, and not just the
  // refusal, to show that the document still parses and fails on its content.
  EXPECT_EQ(verify_saml_response(replaced(doc, "admins", "admin5"), read("rsa_cert.pem")).error().kind,
            Kind::DigestMismatch);
}

TEST(SamlVerifyParts, AlgorithmTablesAndBase64Values) {
  EXPECT_EQ(signature_method_from_uri("http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha384"),
            SignatureMethod::EcdsaP384Sha384);
  // The trailing space is the point: URIs are matched exactly and not trimmed.
  EXPECT_EQ(signature_method_from_uri("http://www.w3.org/2001/04/xmldsig-more#rsa-sha256 "), std::nullopt);
  EXPECT_EQ(digest_method_from_uri("http://www.w3.org/2001/04/xmldsig-more#sha384"), DigestMethod::Sha384);
  // SHA-1 is simply not in the table, so it gives the same empty result as an unknown URI.
  EXPECT_EQ(digest_method_from_uri("http://www.w3.org/2000/09/xmldsig#sha1"), std::nullopt);
  // Spaces and line ends are skipped wherever they stand: QUJD decodes to ABC and REVG to DEF.
  EXPECT_EQ(*decode_base64_value(" QUJD\n REVG\r\n"), (std::vector<std::uint8_t>{'A', 'B', 'C', 'D', 'E', 'F'}));
  // Three characters without padding do not fill a group of four, so this is an error and not a
  // shortened result.
  auto bad = decode_base64_value("QUJ");
  EXPECT_EQ(bad.error().kind, Kind::MalformedSignature);
  EXPECT_TRUE(bad.error().to_string().starts_with("malformed XML signature: base64: "));
}

}  // namespace
}  // namespace rudivir::saml_verify

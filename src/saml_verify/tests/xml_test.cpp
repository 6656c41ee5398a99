/*
 * Checks the XML reader and exclusive canonicalization on small literal documents: the tree built,
 * the exact bytes written, the exact error text and the limits on size and depth. Text first goes
 * through parse_document, and the element it returns is what canonicalize_exclusive takes, so an
 * error can be placed in one stage or the other. One test compares the output with that of lxml by
 * running a Python script in a temporary folder, and skips itself when the script yields nothing.
 * The tests share no state.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/json.h"
#include "saml_verify/c14n.h"
#include "saml_verify/xml.h"

namespace rudivir::saml_verify {
namespace {

// Canonicalizes a whole document with its root as the apex. It returns a value, so it cannot use
// ASSERT, which needs a void function; it records the failure and carries on. A document that does
// not parse gives an empty string, so the caller's comparison usually fails as well.
std::string canonical(std::string_view doc, const InclusivePrefixes& prefixes = {}) {
  auto root = parse_document(doc);
  EXPECT_TRUE(root) << doc << ": " << (root ? "" : root.error().to_string());
  if (!root) return {};
  std::string out;
  auto r = canonicalize_exclusive(*root, {}, prefixes, out);
  EXPECT_TRUE(r) << doc << ": " << (r ? "" : r.error().to_string());
  return out;
}

TEST(SamlXmlReader, BuildsTheTreeByItsRules) {
  // Two top-level elements are accepted and the later one becomes the root. An element counts only
  // once it is closed, as "<a/><b>" in the next test shows, where a stays the root.
  auto last = parse_document("<a/><b/>");
  EXPECT_EQ(last->local_name, "b");

  auto texts = parse_document("pre<!--c--><r>a &amp; b<![CDATA[<c]]></r>post");
  ASSERT_TRUE(texts);
  // An entity reference splits the text around it, so the children are "a ", "&", " b" and the
  // CDATA "<c". The comment and the text outside the root leave nothing behind. Code that wants
  // the value has to join the pieces, as text_content does.
  EXPECT_EQ(texts->children.size(), 4u);
  EXPECT_EQ(text_content(*texts), "a & b<c");

  auto ref = parse_document("<r x='&#x41;&#66;'>&#x41;</r>");
  EXPECT_EQ(*ref->attribute("x"), "AB");
  EXPECT_EQ(text_content(*ref), "A");

  auto ns = parse_document(
      "<r xmlns:ds='http://www.w3.org/2000/09/xmldsig#'><ds:Signature/>"
      "<Signature xmlns='http://www.w3.org/2000/09/xmldsig#'/><zz:Signature/>"
      "<ds:X xmlns:ds='urn:other'><ds:Y/></ds:X></r>");
  ASSERT_TRUE(ns);
  // Elements are matched by namespace URI, not by prefix: ds:Signature and the Signature with a
  // default namespace both count, while zz:Signature has no binding and does not. The unbound
  // prefix is no parse error; canonicalization is where it gets refused.
  EXPECT_EQ(ns->children_named(kDsNs, "Signature").size(), 2u);
  // Index 3 is ds:X, after the three Signature elements. Its own declaration rebinds ds for itself
  // and its child, while the earlier sibling at index 0 keeps the outer binding.
  const XmlElement& x = *ns->children[3].element;
  EXPECT_EQ(*x.namespace_uri(), "urn:other");
  EXPECT_EQ(*x.children[0].element->namespace_uri(), "urn:other");
  EXPECT_EQ(*ns->children[0].element->namespace_uri(), kDsNs);

  auto attrs = parse_document("<a p:ID='first' ID='second'/>");
  // Lookup goes by local name and takes the first match in document order, so p:ID answers for ID
  // here.
  EXPECT_EQ(*attrs->attribute("ID"), "first");
}

TEST(SamlXmlReader, RefusesWhatItMust) {
  struct Case {
    std::string doc;
    std::string error;
  };
  // Messages are compared whole, including offsets, which count bytes from 0: in "<r>a & b</r>"
  // the start tag fills bytes 0 to 2 and the ampersand is byte 5.
  const Case cases[] = {
      {"<!DOCTYPE r [<!ENTITY e 'x'>]><r>&e;</r>", "malformed SAML XML: DOCTYPE/DTD is not permitted in SAML responses"},
      {"<r>&e;</r>", "malformed SAML XML: undeclared entity &e;"},
      {"<r a='&nbsp;'/>", "malformed SAML XML: undeclared entity &nbsp;"},
      {"<r>", "malformed SAML XML: no root element"},
      {"", "malformed SAML XML: no root element"},
      {"</r>", "malformed SAML XML: unbalanced end tag"},
      {"<r></s>", "malformed SAML XML: end tag </s> does not match start tag <r>"},
      {"<r a='1' a='2'/>", "malformed SAML XML: duplicate attribute 'a'"},
      {"<r a=1/>", "malformed SAML XML: attribute 'a' value is not quoted"},
      {"<r>a & b</r>", "malformed SAML XML: unterminated entity reference at byte 5"},
      {"<r\xff/>", "malformed SAML XML: invalid utf-8 sequence of 1 bytes from index 1"},
      // Namespaces in XML: a prefix cannot be undeclared, xml and xmlns are reserved.
      {"<r xmlns:p=''/>", "malformed SAML XML: empty namespace URI for prefix 'p'"},
      {"<r xmlns:xmlns='urn:x'/>", "malformed SAML XML: the prefix 'xmlns' must not be declared"},
      {"<r xmlns:p='http://www.w3.org/XML/1998/namespace'/>",
       "malformed SAML XML: namespace http://www.w3.org/XML/1998/namespace cannot be declared"},
      {"<r xmlns:='urn:x'/>", "malformed SAML XML: empty prefix in a namespace declaration"},
      // Canonical XML has no form for relative or broken namespace URIs.
      {"<r xmlns:p='rel'/>", "malformed SAML XML: namespace URI 'rel' is not absolute"},
      {"<r xmlns='../x:y'/>", "malformed SAML XML: namespace URI '../x:y' is not absolute"},
      {"<r xmlns='urn:a b'/>", "malformed SAML XML: namespace URI 'urn:a b' holds a character not allowed in a URI"},
      {"<r xmlns:p='urn:a?b&amp;c'/>",
       "malformed SAML XML: namespace URI 'urn:a?b&c' holds an ampersand, which has no agreed canonical form"},
      {"<r xmlns:p='urn:a{b}'/>",
       "malformed SAML XML: namespace URI 'urn:a{b}' holds a character not allowed in a URI"},
      // Characters XML does not allow, in text, attribute values and names.
      {"<r>a\x02</r>", "malformed SAML XML: invalid character U+0002 at byte 4"},
      {"<r a='\x18'/>", "malformed SAML XML: invalid character U+0018 at byte 6"},
      {"<r><![CDATA[\x01]]></r>", "malformed SAML XML: invalid character U+0001 at byte 12"},
      {"<r a[='1'/>", "malformed SAML XML: invalid character in name at byte 4"},
      {"<1r/>", "malformed SAML XML: invalid character in name at byte 1"},
      // Canonical XML would keep it, so dropping it would leave it unsigned.
      {"<r>a<?pi x?>b</r>", "malformed SAML XML: processing instruction inside an element at byte 4"},
      {"<r xmlns='urn:a\x7f'/>", "malformed SAML XML: namespace URI 'urn:a\x7f' holds a character not allowed in a URI"},
      // The XML declaration: first, and by its grammar (libxml2 refuses each of these).
      {"<?xml version=\"1.0\" encoding=\"UTF-:\"?><r/>", "malformed SAML XML: malformed XML declaration"},
      {"<?xml version=\"0.0\"?><r/>", "malformed SAML XML: malformed XML declaration"},
      {"<?xml version='1.0\"?><r/>", "malformed SAML XML: malformed XML declaration"},
      {"<?xml encoding='UTF-8'?><r/>", "malformed SAML XML: malformed XML declaration"},
      {"<?xml version='1.0' standalone='maybe'?><r/>", "malformed SAML XML: malformed XML declaration"},
      {"<?xml version='1.0' encoding='UTF-8' x='y'?><r/>", "malformed SAML XML: malformed XML declaration"},
      {" <?xml version='1.0'?><r/>", "malformed SAML XML: XML declaration not at the start of the document"},
      {"<?xml)version='1.0'?><r/>", "malformed SAML XML: malformed XML declaration"},
      {"<?XML version='1.0'?><r/>", "malformed SAML XML: XML declaration not at the start of the document"},
      {"<r/><? x?>", "malformed SAML XML: malformed processing instruction at byte 4"},
      {"<r xmlns='urn:a%2'/>", "malformed SAML XML: namespace URI 'urn:a%2' holds a '%' that begins no percent-escape"},
      {"<r xmlns='http://w%ww.example/'/>",
       "malformed SAML XML: namespace URI 'http://w%ww.example/' holds a '%' that begins no percent-escape"},
      // Namespaces in XML: one colon at most, with a prefix and a local part around it.
      {"<saml:xsi:r/>", "malformed SAML XML: invalid qualified name 'saml:xsi:r'"},
      {"<r a:='1'/>", "malformed SAML XML: invalid qualified name 'a:'"},
      {"<:r/>", "malformed SAML XML: invalid qualified name ':r'"},
      {"<r xmlns:p:q='urn:x'/>", "malformed SAML XML: invalid qualified name 'xmlns:p:q'"},
      {"<r/><?xml version='1.0'?>", "malformed SAML XML: XML declaration not at the start of the document"},
  };
  for (const auto& c : cases) {
    auto r = parse_document(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().to_string(), c.error) << c.doc;
  }
  // Near neighbours of the refused documents that must stay accepted: a byte order mark before the
  // declaration, version 1.1, spaces around the equals signs, instruction targets that merely
  // begin with xml, and a complete percent-escape.
  for (const char* declared : {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><r/>", "\xEF\xBB\xBF<?xml version='1.1'?>\n<r/>",
                               "<?xml version = '1.0' encoding = 'utf-8' standalone = 'no' ?><r/>",
                               "<?xml-stylesheet href='s'?><r/>", "<r xmlns='urn:a%2Fb'/>", "<?xmlx?><r/>",
                               "<r/><?pi?>"}) {
    EXPECT_TRUE(parse_document(declared)) << declared;
  }
  // An unclosed element below a closed root is discarded.
  EXPECT_EQ(parse_document("<a/><b>")->local_name, "a");
  // Undeclaring the default namespace and declaring xml correctly stay allowed.
  EXPECT_TRUE(parse_document("<r xmlns='urn:d'><s xmlns='' xmlns:xml='http://www.w3.org/XML/1998/namespace'/></r>"));
}

TEST(SamlXmlReader, NormalisesLineEndsAndAttributeValues) {
  // In a, the pair \r\n first becomes one line end and then one space, and the tab and the lone \r
  // become a space each, which gives "x y z w". The character references in b are exempt from
  // this, so the same characters survive there.
  auto r = parse_document("<r a='x\r\ny\tz\rw' b='&#13;&#10;&#9;'>l1\r\nl2\rl3<![CDATA[c\r\nd]]>&#13;</r>");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->attribute("a"), "x y z w");
  EXPECT_EQ(*r->attribute("b"), "\r\n\t");
  EXPECT_EQ(r->children[0].text, "l1\nl2\nl3");
  EXPECT_EQ(r->children[1].text, "c\nd");
  // A carriage return written as a reference is a child of its own and is kept, unlike the literal
  // ones in the two children before it.
  EXPECT_EQ(r->children[2].text, "\r");
  EXPECT_EQ(canonical("<r a='1\r\n2'>\r\n</r>"), "<r a=\"1 2\">\n</r>");
}

TEST(SamlXmlReader, BoundsAttributesPerElementInLinearTime) {
  // Builds "<r a0='' a1='' ... />" with n distinct names, so the duplicate check cannot be what
  // refuses the document.
  auto attributes = [](std::size_t n) {
    std::string doc = "<r";
    for (std::size_t i = 0; i < n; ++i) doc += " a" + std::to_string(i) + "=''";
    return doc + "/>";
  };
  EXPECT_TRUE(parse_document(attributes(256)));
  EXPECT_EQ(parse_document(attributes(257)).error().to_string(),
            "malformed SAML XML: too many attributes on one element (limit 256)");

  // A hostile megabyte: one element with 100,000 attributes, and then a document of
  // elements each carrying 256 distinct attributes. Both must cost next to nothing.
  std::string one = attributes(100'000);
  std::string many = "<r>";
  // Taking 4 off the length after skipping 2 removes both the leading "<r" and the closing "/>",
  // which leaves the bare attribute text to wrap in an e element. Copies are added while the total
  // stays below 1,048,000 bytes.
  const std::string element = "<e" + attributes(256).substr(2, attributes(256).size() - 4) + "/>";
  while (many.size() + element.size() < 1'048'000) many += element;
  many += "</r>";
  for (const std::string* doc : {&one, &many}) {
    // Time stands in for the growth of the work: comparing 100,000 names pairwise would take about
    // five billion comparisons, far beyond the bound.
    const auto start = std::chrono::steady_clock::now();
    auto r = parse_document(*doc);
    const auto spent = std::chrono::steady_clock::now() - start;
    // Only the document of many small elements parses; the single large element has to be refused.
    EXPECT_EQ(r.has_value(), doc == &many);
    // The refused one stops at the cap; the other is read whole, in linear time.
    EXPECT_LT(spent, std::chrono::milliseconds(doc == &one ? 50 : 1000)) << doc->size() << " bytes";
  }
}

TEST(SamlExclusiveC14n, RefusesUnboundPrefixesAndNeverDeclaresXml) {
  // Covers an unbound prefix on the apex, on an attribute and on a descendant. All three parse, so
  // the refusal must come from canonicalization.
  for (const char* doc : {"<p:a/>", "<a q:x='1'/>", "<a xmlns:p='urn:p'><b><q:c/></b></a>"}) {
    auto root = parse_document(doc);
    ASSERT_TRUE(root) << doc;
    std::string out;
    auto r = canonicalize_exclusive(*root, {}, {}, out);
    ASSERT_FALSE(r) << doc;
    EXPECT_TRUE(r.error().to_string().starts_with("malformed XML signature: prefix '")) << r.error().to_string();
    EXPECT_TRUE(r.error().to_string().ends_with("' has no namespace binding")) << r.error().to_string();
  }
  // An inclusive prefix without a binding is simply not written.
  EXPECT_EQ(canonical("<a/>", {std::string("nope")}), "<a></a>");
  // Naming xml in the prefix list and declaring it in the document still does not get it written.
  // The attribute b comes first because attributes without a namespace sort before those with one.
  EXPECT_EQ(canonical("<a xml:lang='en' b='1' xmlns:xml='http://www.w3.org/XML/1998/namespace'/>", {std::string("xml")}),
            "<a b=\"1\" xml:lang=\"en\"></a>");
}

TEST(SamlXmlReader, LimitsNestingToOneHundredOpenElements) {
  // Wraps inner in depth open elements, so the limit can be approached with and without something
  // inside.
  auto nested = [](std::size_t depth, std::string_view inner) {
    std::string doc;
    for (std::size_t i = 0; i < depth; ++i) doc += "<e>";
    doc += inner;
    for (std::size_t i = 0; i < depth; ++i) doc += "</e>";
    return doc;
  };
  EXPECT_TRUE(parse_document(nested(100, "")));
  // A self-closing element inside 100 open ones passes, since it never stays open. The limit is on
  // open elements, not on the depth of the finished tree.
  EXPECT_TRUE(parse_document(nested(100, "<leaf/>")));
  auto deep = parse_document(nested(101, ""));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "SAML payload too large: element nesting exceeds depth 100");

  std::string many = "<r";
  // Counting from 0 to 64 inclusive gives 65 declarations, one more than allowed. The prefixes
  // differ, so they are not duplicate attributes.
  for (int i = 0; i <= 64; ++i) many += " xmlns:p" + std::to_string(i) + "='urn:u'";
  many += "/>";
  EXPECT_EQ(parse_document(many).error().to_string(),
            "malformed SAML XML: more than 64 namespace declarations on one element");
}

TEST(SamlExclusiveC14n, WritesTheSpecifiedForms) {
  // The prefix declared on an ancestor moves to the apex and is not repeated below.
  auto root = parse_document(
      "<p:Response xmlns:p='urn:p' xmlns:saml='urn:s' xmlns:unused='urn:u'><saml:A ID='1'><saml:B/></saml:A>"
      "</p:Response>");
  std::string out;
  // Starts at the child, not the root: saml is written because the apex uses it, while p and
  // unused are in scope but not used and so are left out.
  ASSERT_TRUE(canonicalize_exclusive(*root->children[0].element, {}, {}, out));
  EXPECT_EQ(out, "<saml:A xmlns:saml=\"urn:s\" ID=\"1\"><saml:B></saml:B></saml:A>");

  // The empty default namespace is written only to cancel one already in the output. In the next
  // check there is nothing to cancel, so it disappears.
  EXPECT_EQ(canonical("<a xmlns='urn:d'><b xmlns=''/></a>"), "<a xmlns=\"urn:d\"><b xmlns=\"\"></b></a>");
  EXPECT_EQ(canonical("<a><b xmlns=''/></a>"), "<a><b></b></a>");
  // Declarations are sorted by prefix. Attributes come after them, those without a namespace first
  // (a, b), then by namespace URI, so urn:y precedes urn:z.
  EXPECT_EQ(canonical("<a xmlns:z='urn:z' xmlns:y='urn:y' b='1' a='2' z:c='3' y:d='4'/>"),
            "<a xmlns:y=\"urn:y\" xmlns:z=\"urn:z\" a=\"2\" b=\"1\" y:d=\"4\" z:c=\"3\"></a>");
  // Separates the two orders: m is declared before n, yet n:x precedes m:x because urn:a sorts
  // before urn:b.
  EXPECT_EQ(canonical("<a xmlns:m='urn:b' xmlns:n='urn:a' m:x='1' n:x='2'/>"),
            "<a xmlns:m=\"urn:b\" xmlns:n=\"urn:a\" n:x=\"2\" m:x=\"1\"></a>");
  // Escaping depends on the place. An attribute value escapes quotes, tabs, line ends and "<" but
  // leaves ">" alone; text escapes ">" and the carriage return but leaves the quote alone.
  EXPECT_EQ(canonical("<a v='&quot;&#9;&#10;&#13;&lt;&gt;'>&gt;&#13;\"</a>"),
            "<a v=\"&quot;&#x9;&#xA;&#xD;&lt;>\">&gt;&#xD;\"</a>");
  // An empty entry in the prefix list stands for the default namespace. xs is used by no name and
  // is written only because it is listed, once at the apex and not again on b.
  EXPECT_EQ(canonical("<a xmlns='urn:d' xmlns:xs='urn:xs'><b/></a>", {std::nullopt, std::string("xs")}),
            "<a xmlns=\"urn:d\" xmlns:xs=\"urn:xs\"><b></b></a>");
}

// The files are this process's own: test processes run side by side.
std::string run_oracle(const std::string& input_json) {
  // mkdtemp replaces the six X characters in place, so the buffer must be writable and dir holds
  // the real path afterwards.
  std::string dir = testing::TempDir() + "/c14n-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return {};
  const std::string in = dir + "/in.json";
  const std::string out = dir + "/out.json";
  std::ofstream(in) << input_json;
  const std::string cmd = std::string("/usr/bin/python3 ") + RUDIVIR_SOURCE_DIR + "/src/saml_verify/tests/c14n_oracle.py < " +
                          in + " > " + out + " 2>/dev/null";
  std::string result;
  // Any failure of the script leaves result empty, which the caller takes as a reason to skip.
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream f(out);
    result.assign(std::istreambuf_iterator<char>(f), {});
  }
  // Reached after success and failure alike, so the folder does not outlast the call. The output
  // has been read into result by then.
  std::filesystem::remove_all(dir);
  return result;
}

TEST(SamlExclusiveC14n, MatchesLxmlOnNamespaceCases) {
  struct Case {
    std::string doc;
    std::vector<std::string> prefixes;
  };
  const std::vector<Case> cases = {
      {"<a xmlns='urn:d'><b xmlns=''><c/></b></a>", {}},
      {"<a xmlns:p='urn:p' xmlns:q='urn:q'><p:b q:x='1'><q:c/></p:b></a>", {}},
      {"<p:a xmlns:p='urn:1'><p:b xmlns:p='urn:2'><p:c/></p:b><p:d/></p:a>", {}},
      {"<a xmlns='urn:d' xmlns:xs='urn:xs' xmlns:u='urn:u'><b><c t='xs:string'/></b></a>", {"xs", "#default"}},
      {"<a xmlns:z='urn:z' xmlns:y='urn:y' b='1' a='2' z:c='3' y:d='4'>t &amp; &lt; &gt; \"</a>", {}},
      {"<a xmlns='urn:a'><b xmlns='urn:a'/><c xmlns='urn:c'><d xmlns='urn:a'/></c></a>", {}},
      {"<s:Envelope xmlns:s='urn:s' xmlns='urn:d'><s:Body id='x'><m>\xc3\xa9</m></s:Body></s:Envelope>", {}},
      {"<a xmlns:p='urn:p'><b p:x='1' xmlns:p='urn:p2'/></a>", {}},
      {"<a>  <b/>\n  <c></c>  </a>", {}},
      {"<a xmlns:p='urn:p' p:x='1' xml:lang='en' b='2'><b xml:space='preserve'/></a>", {}},
      {"<a x='1\r\n\t2'>l1\r\nl2\rl3</a>", {}},
  };
  // Writes a JSON list of [document, [prefixes]] pairs by hand. The strings go through
  // write_json_string because the documents contain quotes, backslash-worthy line ends and tabs.
  std::string input = "[";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (i) input += ',';
    input += '[';
    core::write_json_string(input, cases[i].doc);
    input += ",[";
    for (std::size_t j = 0; j < cases[i].prefixes.size(); ++j) {
      if (j) input += ',';
      core::write_json_string(input, cases[i].prefixes[j]);
    }
    input += "]]";
  }
  input += ']';
  std::string result = run_oracle(input);
  if (result.empty()) GTEST_SKIP() << "python3-lxml is not available";
  auto expected = core::read_json_value(result);
  ASSERT_TRUE(expected && expected->is_array());
  const auto& list = *expected->as_array();
  // Results are matched to cases by position alone, so the counts must agree before the loop
  // indexes the list.
  ASSERT_EQ(list.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    InclusivePrefixes prefixes;
    for (const auto& p : cases[i].prefixes) {
      // "#default" is the spelling used in a PrefixList attribute; the canonicalizer takes an
      // empty optional for it, so it is translated here, while the script receives the original
      // word.
      if (p == "#default") prefixes.emplace_back(std::nullopt);
      else prefixes.emplace_back(p);
    }
    EXPECT_EQ(canonical(cases[i].doc, prefixes), *list[i].as_str()) << cases[i].doc;
  }
}

TEST(SamlExclusiveC14n, ReadsInclusivePrefixLists) {
  auto t = parse_document(
      "<ds:Transform xmlns:ds='http://www.w3.org/2000/09/xmldsig#'>"
      "<ec:InclusiveNamespaces xmlns:ec='http://www.w3.org/2001/10/xml-exc-c14n#' PrefixList=' xs\t#default  saml '/>"
      "</ds:Transform>");
  // Spaces and tabs both separate, and runs of them, also at the ends, yield no empty entries. The
  // order of the list is kept, and "#default" becomes the empty optional.
  InclusivePrefixes expected{std::string("xs"), std::nullopt, std::string("saml")};
  EXPECT_EQ(inclusive_prefixes(t->children), expected);
  // The element has the right local name but no namespace, so it is not recognised. The outcome is
  // an empty list, not an error.
  auto none = parse_document("<t><InclusiveNamespaces PrefixList='xs'/></t>");
  EXPECT_TRUE(inclusive_prefixes(none->children).empty());
}

}  // namespace
}  // namespace rudivir::saml_verify

/*
 * Runs an XML node through create and execute: each test fills an input map with an operation name
 * and its data, then compares the output map with expected JSON or text. Malformed XML comes back
 * as ordinary outputs, with success false and an error string, while absent or unsuitable inputs
 * come back as a NodeError in the std::expected. The helpers keep those two channels apart: run
 * returns the std::expected as it is, and parse_outputs insists on outputs. A new node is made for
 * each run, so the tests share only the constant context.
 */
#include "nodes/file/xml_parser_node.h"

#include <optional>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"

namespace rudivir::nodes {
namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const core::ExecutionContext kCtx{"run", "xml", {}, std::nullopt};

// Uses EXPECT because the ASSERT macros need a void function. A malformed literal is recorded as a
// failure with its text, and a default Value is returned in its place.
Value json(std::string_view text) {
  auto v = core::read_json_value(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

std::expected<ValueMap, NodeError> run(ValueMap inputs) {
  auto node = XMLParserNode::create(json(R"({"ignored": 1})").object_unchecked());
  EXPECT_TRUE(node);
  return (*node)->execute(kCtx, std::move(inputs));
}

// For documents where execute itself must succeed, even when the XML is malformed. An unexpected
// NodeError is recorded and becomes an empty map.
ValueMap parse_outputs(std::string_view xml) {
  auto out = run(ValueMap{{"operation", Value("parse")}, {"content", Value(xml)}});
  EXPECT_TRUE(out) << xml;
  return out ? *out : ValueMap();
}

// Pins the mapping: attributes get an "@" prefix, repeated siblings collapse into an array, and an
// element with only text becomes a string. Once attributes or children are present, the text moves
// to "#text", so <a id="2">t</a> gives {"#text":"t","@id":"2"}.
TEST(XmlParse, MapsDocumentsToValues) {
  struct Case {
    std::string_view xml;
    std::string_view want;  // JSON
  };
  // Edge cases: <a/> is null but <a></a> is an empty object. Text around a child is joined, so
  // x<b/>y gives "xy", and outer whitespace is trimmed. The first of two equal attributes wins. A
  // document with no element gives an empty object.
  const Case cases[] = {
      {R"(<a x="1"><b>hi</b><b>yo</b><c/></a>)", R"({"a":{"@x":"1","b":["hi","yo"],"c":null}})"},
      {"<a>  text \n</a>", R"({"a":"text"})"},
      {"<a></a>", R"({"a":{}})"},
      {"<a/>", R"({"a":null})"},
      {R"(<a id="2">t</a>)", R"({"a":{"#text":"t","@id":"2"}})"},
      {"<a>x<b/>y</a>", R"({"a":{"#text":"xy","b":null}})"},
      {"<a><![CDATA[dropped <b>]]></a>", R"({"a":{}})"},
      {R"(<a x="1" x="2"/>)", R"({"a":{"@x":"1"}})"},
      {"<a>&lt;&#65;&#x42;&amp;&quot;&apos;&gt;</a>", R"({"a":"<AB&\"'>"})"},
      {R"(<a v="x &amp; y"/>)", R"({"a":{"@v":"x &amp; y"}})"},
      {"<a><b>1</b><b>2</b><b>3</b></a>", R"({"a":{"b":["1","2","3"]}})"},
      {R"(<ns:r xmlns:ns="u"><ns:i/></ns:r>)", R"({"ns:r":{"@xmlns:ns":"u","ns:i":null}})"},
      {"<?xml version=\"1.0\"?>\n<!DOCTYPE a [<!ENTITY e \"v\">]>\n<!-- c --><a><?pi x?>k<!-- z --></a>\n",
       R"({"a":"k"})"},
      {"", "{}"},
      {"<!-- only a comment -->", "{}"},
      {R"(<a><b k='q'>t</b></a   >)", R"({"a":{"b":{"#text":"t","@k":"q"}}})"},
  };
  for (const auto& c : cases) {
    ValueMap out = parse_outputs(c.xml);
    EXPECT_EQ(out.get("success") ? *out.get("success") : Value(), Value(true)) << c.xml;
    // On success the error key must be absent, not merely null.
    EXPECT_FALSE(out.contains("error")) << c.xml;
    // Must stop the test here, because the next check dereferences the result.
    ASSERT_TRUE(out.get("result")) << c.xml;
    EXPECT_EQ(*out.get("result"), json(c.want)) << c.xml << " gave " << out.get("result")->debug();
  }
}

TEST(XmlParse, FailuresAreReportedInOutputs) {
  struct Case {
    std::string_view xml;
    // Matched as a prefix, so a case may give just the lead-in or the whole message.
    std::string_view message_start;
  };
  // Unclosed tags are listed outermost first. The two reference errors carry no "XML parse error:
  // " lead-in: nbsp is not among XML's five predefined entities, and D800 is a surrogate code
  // point, not a character.
  const Case cases[] = {
      {"<a><b></a>", "XML parse error: "},
      {"<a><b>", "XML parse error: unclosed tags: a, b"},
      {"<a>&nbsp;</a>", "unrecognized entity"},
      {"<a>&#xD800;</a>", "invalid character reference"},
      {"</a>", "XML parse error: "},
      {"<a x=\"1></a>", "XML parse error: "},
      {"<a><!-- open</a>", "XML parse error: "},
  };
  for (const auto& c : cases) {
    ValueMap out = parse_outputs(c.xml);
    EXPECT_EQ(*out.get("success"), Value(false)) << c.xml;
    EXPECT_EQ(*out.get("result"), Value()) << c.xml;
    ASSERT_TRUE(out.get("error") && out.get("error")->is_string()) << c.xml;
    EXPECT_THAT(std::string(*out.get("error")->as_str()), StartsWith(c.message_start)) << c.xml;
  }
  // The table compares only the start; this shows that nothing follows the last tag name.
  EXPECT_EQ(*parse_outputs("<a><b>").get("error"), Value("XML parse error: unclosed tags: a, b"));

  // Nesting is bounded: 1000 levels parse, 1001 are refused.
  const auto nested = [](std::size_t levels) {
    std::string xml;
    // Opening and closing tags balance, so depth alone can make the parse fail.
    for (std::size_t i = 0; i < levels; ++i) xml += "<e>";
    for (std::size_t i = 0; i < levels; ++i) xml += "</e>";
    return xml;
  };
  EXPECT_EQ(*parse_outputs(nested(1000)).get("success"), Value(true));
  EXPECT_EQ(*parse_outputs(nested(1001)).get("error"),
            Value("XML parse error: elements nested deeper than 1000 levels"));
}

// Each top-level key becomes an element and nested elements are indented by two spaces. An array
// repeats its key, so "item":[1,2] gives two item elements. Text stays on the tag's line unless
// the element also has children, when it gets its own line.
TEST(XmlGenerate, WritesIndentedElements) {
  struct Case {
    std::string_view data;  // JSON
    std::string_view want;
  };
  // Attributes come out sorted by name. An "@" or "#text" entry holding a number is left out, so
  // {"@n":5} leaves <r/>. Floats are written without an exponent: 1e-7 becomes 0.0000001 and 1.0
  // becomes 1.
  const Case cases[] = {
      {R"({"root":{"@id":"7","#text":"x"}})", "<root id=\"7\">x</root>\n"},
      {R"({"r":{"item":[1,2],"note":"a<b"}})",
       "<r>\n  <item>1</item>\n  <item>2</item>\n  <note>a&lt;b</note>\n</r>\n"},
      {R"({"r":{"@n":5}})", "<r/>\n"},
      {R"({"r":{"@b":"2","@a":"1&'\""}})", "<r a=\"1&amp;&apos;&quot;\" b=\"2\"/>\n"},
      {R"({"r":{"#text":"t","c":{"d":null},"@k":"v"}})",
       "<r k=\"v\">\n  t\n  <c>\n    <d/>\n  </c>\n</r>\n"},
      {R"({"b":true,"f":1.0,"g":1e-7,"h":2.5,"i":-3,"n":null})",
       "<b>true</b>\n<f>1</f>\n<g>0.0000001</g>\n<h>2.5</h>\n<i>-3</i>\n<n/>\n"},
      {R"({"r":{"#text":5}})", "<r/>\n"},
      {"{}", ""},
  };
  for (const auto& c : cases) {
    auto out = run(ValueMap{{"operation", Value("generate")}, {"data", json(c.data)}});
    ASSERT_TRUE(out) << c.data;
    EXPECT_EQ(*out->get("success"), Value(true));
    // The wanted strings leave out the XML declaration, so the empty one for {} means that the
    // declaration is the whole output.
    EXPECT_EQ(out->get("result")->as_str(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + std::string(c.want))
        << c.data;
  }
  // Non-finite floats and bytes.
  ValueMap data{{"a", Value(std::numeric_limits<double>::infinity())},
                {"b", Value::from_bytes(std::string_view("zz"))}};
  // JSON has no literal for infinity or bytes, so this data is built directly.
  auto out = run(ValueMap{{"operation", Value("generate")}, {"data", Value(std::move(data))}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->get("result")->as_str(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>inf</a>\n<b></b>\n");
}

// The round trip holds because each leaf is a string and "book" has two entries. A number would
// come back as text, and a one-entry array as a bare value.
TEST(XmlGenerate, ParsesBackToTheSameStructure) {
  const Value data = json(R"({"cat":{"@v":"1","book":[{"t":"A & B"},{"t":"C"}],"x":"<y>"}})");
  auto generated = run(ValueMap{{"operation", Value("generate")}, {"data", data}});
  ASSERT_TRUE(generated);
  ValueMap parsed = parse_outputs(*generated->get("result")->as_str());
  EXPECT_EQ(*parsed.get("result"), data);
}

// Paths walk the mapped value, not XML nodes, so the root element is the first segment and
// attributes are reached as "@id".
TEST(XmlXpath, FollowsMemberPaths) {
  const std::string_view doc = R"(<a id="9"><b>1</b><c><d>x</d><d>y</d></c></a>)";
  struct Case {
    std::string_view path;
    std::string_view want;  // JSON
  };
  // Empty segments are skipped, so "a//b/" equals "/a/b", and "/" or "" returns the whole
  // document. A number does not index an array: "/a/c/d/0" is null.
  const Case cases[] = {
      {"/a/b", R"("1")"},
      {"a//b/", R"("1")"},
      {"/", R"({"a":{"@id":"9","b":"1","c":{"d":["x","y"]}}})"},
      {"", R"({"a":{"@id":"9","b":"1","c":{"d":["x","y"]}}})"},
      {"/a/@id", R"("9")"},
      {"/a/c/d", R"(["x","y"])"},
      {"/a/c/d/0", "null"},
      {"/a/missing", "null"},
      {"/a/b/deeper", "null"},
  };
  for (const auto& c : cases) {
    auto out = run(ValueMap{{"operation", Value("xpath")}, {"content", Value(doc)},
                            {"xpath", Value(c.path)}});
    ASSERT_TRUE(out) << c.path;
    // A path that leads nowhere is still a success, with a null result.
    EXPECT_EQ(*out->get("success"), Value(true)) << c.path;
    EXPECT_EQ(*out->get("result"), json(c.want)) << c.path;
  }
  auto bad = run(ValueMap{{"operation", Value("xpath")}, {"content", Value("<a>")},
                          {"xpath", Value("/a")}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad->get("success"), Value(false));
  EXPECT_THAT(std::string(*bad->get("error")->as_str()), HasSubstr("unclosed tags: a"));
}

// Here execute itself fails. A value of the wrong type counts as missing, as with operation 1 or
// data "x", while an unknown operation name is invalid; names are case-sensitive.
TEST(XmlNode, InputErrors) {
  struct Case {
    std::string_view name;
    ValueMap inputs;
    NodeError::Kind kind;
    std::string_view field;
  };
  const Case cases[] = {
      {"no operation", ValueMap{{"content", Value("<a/>")}}, NodeError::Kind::MissingInput, "operation"},
      {"operation not text", ValueMap{{"operation", Value(1)}}, NodeError::Kind::MissingInput, "operation"},
      {"generate without data", ValueMap{{"operation", Value("generate")}, {"data", Value("x")}},
       NodeError::Kind::MissingInput, "data"},
      {"parse without content", ValueMap{{"operation", Value("parse")}}, NodeError::Kind::MissingInput,
       "content"},
      {"xpath without content", ValueMap{{"operation", Value("xpath")}, {"xpath", Value("/")}},
       NodeError::Kind::MissingInput, "content"},
      {"xpath without path", ValueMap{{"operation", Value("xpath")}, {"content", Value("<a/>")}},
       NodeError::Kind::MissingInput, "xpath"},
      {"capitalised operation", ValueMap{{"operation", Value("Parse")}, {"content", Value("<a/>")}},
       NodeError::Kind::InvalidInput, "operation"},
  };
  for (const auto& c : cases) {
    auto out = run(c.inputs);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().kind(), c.kind) << c.name;
    // Only one of these two blocks applies to a case; the kind check above catches an error that
    // is neither.
    if (const auto* m = out.error().get_if<NodeError::MissingInput>()) {
      EXPECT_EQ(m->name, c.field);
    }
    if (const auto* i = out.error().get_if<NodeError::InvalidInput>()) {
      EXPECT_EQ(i->name, c.field);
      EXPECT_EQ(i->expected, "parse, generate, or xpath");
      EXPECT_EQ(i->got, "Parse");
    }
  }
}

TEST(XmlNode, MetadataAndParameterLists) {
  const core::NodeMetadata meta = XMLParserNode::metadata();
  EXPECT_EQ(meta.type_name, "XMLParserNode");
  EXPECT_EQ(meta.description, "Parse, generate, and query XML documents");
  EXPECT_EQ(meta.category, "file");
  EXPECT_EQ(meta.tags, (std::vector<std::string>{"xml", "parser", "file", "transform"}));
  ASSERT_EQ(meta.inputs.size(), 4u);
  for (const auto& p : meta.inputs) EXPECT_FALSE(p.description.has_value()) << p.name.view();
  for (const auto& p : meta.outputs) EXPECT_FALSE(p.description.has_value()) << p.name.view();
  // Only "operation" is marked required, since the need for the other inputs depends on it and is
  // checked during execute.
  for (const auto& p : meta.inputs) EXPECT_EQ(p.required, p.name.view() == "operation") << p.name.view();

  auto node = XMLParserNode::create({});
  ASSERT_TRUE(node);
  EXPECT_EQ((*node)->type_name(), "XMLParserNode");
  ASSERT_EQ((*node)->input_params().size(), 4u);
  // The node's own parameter lists carry descriptions, unlike those in the metadata.
  EXPECT_EQ((*node)->input_params()[0].description, "XML string (required for parse/xpath)");
  ASSERT_EQ((*node)->output_params().size(), 3u);
  EXPECT_EQ((*node)->output_params()[2].description, "Error message if operation failed");
}

}  // namespace
}  // namespace rudivir::nodes

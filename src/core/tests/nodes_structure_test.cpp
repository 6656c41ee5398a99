/*
 * Runs the nodes that reshape or check structured data: array operations, path lookup, key
 * mapping, schema validation and JSON conversion. Most tables feed JSON inputs through run_node
 * and compare the "result" output or the error as text; the schema table compares the whole output
 * map, because that node reports through "errors" and "valid". Comparing text keeps 1 and 1.0
 * apart. NaN has no JSON literal, so those cases build their inputs from Value objects.
 */
#include <cmath>

#include "core/tests/nodes_test_support.h"

namespace rudivir::core::nodes {
namespace {

using testing::J;
using testing::M;
using testing::result_text;
using testing::run_node;

// The expected text is compared as it stands, so it has to be compact JSON with object keys in
// sorted order.
struct Case {
  const char* inputs;
  const char* expected;
};

// Flatten removes one level, so [3] survives inside [1,[2,[3]],[]]. Unique keeps the first of
// equal values and compares kind as well as content: 1 and 1.0 both stay, while two equal objects
// become one. Sort ranks by kind first, in the order null, bool, integer, float, string, which is
// why 2 comes before 1.5. Arrays compare element by element, with a prefix ahead of the longer
// array.
TEST(ArrayOperationsNode, TableOfCases) {
  // Slice is half open: start 1 and end 3 give the elements at 1 and 2. Negative positions do not
  // count from the back; a start of -1 yields nothing, and an end of -1 means up to the end. An
  // end of 99 is cut to the length and a non-integer end is ignored, but a start of 1.0 is
  // refused.
  const Case cases[] = {
      {R"({"array": [], "operation": "length"})", "0"},
      {R"({"array": [], "operation": "first"})", "null"},
      {R"({"array": [], "operation": "last"})", "null"},
      {R"({"array": [], "operation": "sort"})", "[]"},
      {R"({"array": [1, 2, 3], "operation": "reverse"})", "[3,2,1]"},
      {R"({"array": [1, [2, [3]], []], "operation": "flatten"})", "[1,2,[3]]"},
      {R"({"array": [1, 1.0, 1, "1", null, null], "operation": "unique"})", R"([1,1.0,"1",null])"},
      {R"({"array": [{"a": 1}, {"a": 1}], "operation": "unique"})", R"([{"a":1}])"},
      {R"({"array": [true, null, 3, "b", 1.5, "a"], "operation": "sort"})",
       R"([null,true,3,1.5,"a","b"])"},
      {R"({"array": [2.5, 1], "operation": "sort"})", "[1,2.5]"},
      {R"({"array": [1.5, 2], "operation": "sort"})", "[2,1.5]"},
      {R"({"array": [[1, 2], [1], [0, 9]], "operation": "sort"})", "[[0,9],[1],[1,2]]"},
      {R"({"array": [null, 0, false, "", null], "operation": "filter_null"})", R"([0,false,""])"},
      {R"({"array": [10, 11, 12, 13], "operation": "slice", "start": 1, "end": 3})", "[11,12]"},
      {R"({"array": [10, 11, 12, 13], "operation": "slice", "start": 3, "end": 1})", "[]"},
      {R"({"array": [10, 11, 12, 13], "operation": "slice", "start": 2})", "[12,13]"},
      {R"({"array": [10, 11, 12, 13], "operation": "slice", "start": -1})", "[]"},
      {R"({"array": [10, 11, 12, 13], "operation": "slice", "start": 1, "end": -1})", "[11,12,13]"},
      {R"({"array": [10, 11, 12, 13], "operation": "slice", "start": 1, "end": 99})", "[11,12,13]"},
      {R"({"array": [10, 11], "operation": "slice", "start": 0, "end": "x"})", "[10,11]"},
      {R"({"array": [10], "operation": "slice", "start": 1.0})",
       "ERR: invalid input 'start': expected integer, got float"},
      {R"({"operation": "length"})", "ERR: missing required input: array"},
      {R"({"array": {}, "operation": "length"})",
       "ERR: invalid input 'array': expected array, got object"},
      {R"({"array": []})", "ERR: missing required input: operation"},
      {R"({"array": [], "operation": "Sort"})",
       "ERR: invalid input 'operation': expected one of: length, reverse, flatten, first, last, "
       "unique, sort, filter_null, slice, got Sort"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(result_text(run_node("ArrayOperationsNode", M(c.inputs))), c.expected) << c.inputs;
  }
}

TEST(ArrayOperationsNode, SortPlacesNaNLastDeterministically) {
  // NaN is unordered under <, which would break the strict weak ordering that standard sorting
  // needs, so it must get a fixed place. The integer 3 still leads the floats because kind ranks
  // before size, and both NaNs end up after 2.0.
  ValueMap inputs{{"operation", Value("sort")},
                  {"array", Value::array({NAN, 2.0, NAN, 1.0, -0.5, 3})}};
  auto out = run_node("ArrayOperationsNode", std::move(inputs));
  ASSERT_TRUE(out);
  const ValueArray& sorted = *out->get("result")->as_array();
  ASSERT_EQ(sorted.size(), 6u);
  EXPECT_EQ(sorted[0], Value(3));
  EXPECT_EQ(sorted[1], Value(-0.5));
  EXPECT_EQ(sorted[2], Value(1.0));
  EXPECT_EQ(sorted[3], Value(2.0));
  // An equality check would fail here even on a correct result, because NaN is not equal to
  // itself.
  EXPECT_TRUE(std::isnan(*sorted[4].as_float()));
  EXPECT_TRUE(std::isnan(*sorted[5].as_float()));
}

TEST(JSONTransformNode, PathsResolveOrGiveNull) {
  const char* data = R"({"user": {"name": "x", "tags": ["p", "q"]}})";
  // A path is split at dots, and a segment applied to an array must be an index. "+1" reads as 1,
  // while -1, an index past the end and the empty segment after a trailing dot all give null, as
  // does stepping into a string. The empty path returns the whole document.
  const std::pair<const char*, const char*> cases[] = {
      {"user.name", R"("x")"},   {"user.tags.1", R"("q")"},  {"user.tags.+1", R"("q")"},
      {"user.tags.-1", "null"},  {"user.tags.2", "null"},    {"user.tags.", "null"},
      {"user.name.first", "null"}, {"", data},
  };
  for (const auto& [path, expected] : cases) {
    ValueMap inputs{{"data", J(data)}, {"expression", Value(path)}};
    // The expected text is parsed and written again because the last case reuses data, whose
    // spaces would not match compact output.
    EXPECT_EQ(result_text(run_node("JSONTransformNode", std::move(inputs))), to_json(J(expected)))
        << path;
  }
  EXPECT_EQ(result_text(run_node("JSONTransformNode", M(R"({"data": [7, 8], "expression": "0"})"))),
            "7");
  // A number is not turned into a path, although the string "0" is a valid index into the array
  // above.
  EXPECT_EQ(result_text(run_node("JSONTransformNode", M(R"({"data": 1, "expression": 2})"))),
            "ERR: invalid input 'expression': expected string, got integer");
  EXPECT_EQ(result_text(run_node("JSONTransformNode", M(R"({"expression": "a"})"))),
            "ERR: missing required input: data");
}

// Each mapping entry leads from a source path to a target key. Sources that are null or missing
// are both left out, and an empty path copies everything. When two entries share a target the
// later one wins, so t ends as 2. The target is a literal key: "user.name" creates no nested
// object. Data that is not an object yields an empty result, but a non-string target is an error.
TEST(DataMapperNode, TableOfCases) {
  const Case cases[] = {
      {R"({"data": {"a": {"b": 1}, "c": null}, "mapping": {"a.b": "x", "c": "y", "z": "w"}})",
       R"({"x":1})"},
      {R"({"data": {"a": 1}, "mapping": {"": "all"}})", R"({"all":{"a":1}})"},
      {R"({"data": {"a": 1, "b": 2}, "mapping": {"a": "t", "b": "t"}})", R"({"t":2})"},
      {R"({"data": {"a": 1}, "mapping": {"a": "user.name"}})", R"({"user.name":1})"},
      {R"({"data": 7, "mapping": {"a": "t"}})", "{}"},
      {R"({"data": {"a": 1}, "mapping": {"a": 5}})",
       "ERR: invalid input 'mapping': expected string value for target path, got integer"},
      {R"({"data": {"a": 1}, "mapping": []})",
       "ERR: invalid input 'mapping': expected object, got array"},
      {R"({"data": {"a": 1}})", "ERR: missing required input: mapping"},
      {R"({"mapping": {}})", "ERR: missing required input: data"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(result_text(run_node("DataMapperNode", M(c.inputs))), c.expected) << c.inputs;
  }
}

// A mismatch is a successful run with valid set to false; the "ERR: " form appears only when an
// input is missing or the schema is not an object. Types widen one way: the integer 5 passes as
// "number" or "float", but 5.0 does not pass as "integer". Type names must be spelled exactly, so
// "Boolean" rejects true.
TEST(SchemaValidatorNode, TableOfCases) {
  // Missing fields are reported before property types, the non-string entry 7 is skipped, and c
  // may be absent because it is not required. A wrong top-level type ends the check, so the
  // missing a goes unreported for 5. Properties are checked one level deep: the integer at a.b
  // passes against "string". A type or required entry of the wrong kind is ignored.
  const Case cases[] = {
      {R"({"data": 5, "schema": {}})", R"({"errors":[],"valid":true})"},
      {R"({"data": 5, "schema": {"type": "number"}})", R"({"errors":[],"valid":true})"},
      {R"({"data": 5, "schema": {"type": "float"}})", R"({"errors":[],"valid":true})"},
      {R"({"data": 5.0, "schema": {"type": "integer"}})",
       R"({"errors":["expected type 'integer', got 'float'"],"valid":false})"},
      {R"({"data": true, "schema": {"type": "Boolean"}})",
       R"({"errors":["expected type 'Boolean', got 'bool'"],"valid":false})"},
      {R"({"data": {"a": 1}, "schema": {"type": "object", "required": ["a", "b", 7], "properties": {"a": {"type": "string"}, "c": {"type": "string"}}}})",
       R"({"errors":["missing required field: 'b'","field 'a': expected type 'string', got 'integer'"],"valid":false})"},
      {R"({"data": 5, "schema": {"type": "object", "required": ["a"]}})",
       R"({"errors":["expected type 'object', got 'integer'"],"valid":false})"},
      {R"({"data": {"a": {"b": 1}}, "schema": {"properties": {"a": {"type": "object", "properties": {"b": {"type": "string"}}}}}})",
       R"({"errors":[],"valid":true})"},
      {R"({"data": {}, "schema": {"type": 5, "required": "a"}})", R"({"errors":[],"valid":true})"},
      {R"({"data": 1, "schema": []})", "ERR: invalid input 'schema': expected object, got array"},
      {R"({"schema": {}})", "ERR: missing required input: data"},
      {R"({"data": 1})", "ERR: missing required input: schema"},
  };
  for (const Case& c : cases) {
    const auto out = run_node("SchemaValidatorNode", M(c.inputs));
    EXPECT_EQ(out ? to_json(*out) : "ERR: " + out.error().message(), c.expected) << c.inputs;
  }
}

// Serialising returns a string, so the expected text is JSON encoded twice, with the inner quotes
// escaped. Deserialising keeps 12 and 12.0 apart and turns 9223372036854775808, one more than the
// largest int64, into a float. Blanks around the document are accepted, but other text after it is
// not: the x in "{} x" is the fourth character, hence column 4.
TEST(FormatConverterNode, TableOfCases) {
  const Case cases[] = {
      {R"({"data": {"b": 1, "a": [true, null, 2.5]}, "operation": "serialize"})",
       R"("{\"a\":[true,null,2.5],\"b\":1}")"},
      {R"({"data": 1.0, "operation": "serialize"})", R"("1.0")"},
      {R"({"data": "hi", "operation": "serialize"})", R"("\"hi\"")"},
      {R"({"data": "12", "operation": "deserialize"})", "12"},
      {R"({"data": "12.0", "operation": "deserialize"})", "12.0"},
      {R"({"data": "9223372036854775808", "operation": "deserialize"})", "9.223372036854776e+18"},
      {R"({"data": " { \"b\" : 1, \"a\" : 2 } ", "operation": "deserialize"})", R"({"a":2,"b":1})"},
      {R"({"data": "{} x", "operation": "deserialize"})",
       "ERR: node execution failed: deserialization failed: trailing characters at line 1 column 4"},
      {R"({"data": 12, "operation": "deserialize"})",
       "ERR: invalid input 'data': expected string (JSON), got integer"},
      {R"({"data": 1, "operation": "Serialize"})",
       "ERR: invalid input 'operation': expected one of: serialize, deserialize, got Serialize"},
      {R"({"operation": "serialize"})", "ERR: missing required input: data"},
      {R"({"data": 1})", "ERR: missing required input: operation"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(result_text(run_node("FormatConverterNode", M(c.inputs))), c.expected) << c.inputs;
  }
  const auto nan = run_node("FormatConverterNode",
                            ValueMap{{"data", Value(NAN)}, {"operation", Value("serialize")}});
  // The result is the four-letter string and not a null value, since JSON writes NaN as null.
  EXPECT_EQ(*nan->get("result"), Value("null"));
}

}  // namespace
}  // namespace rudivir::core::nodes

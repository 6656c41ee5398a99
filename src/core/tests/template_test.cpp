/*
 * Checks placeholder substitution in values, then the workflow templates built on it. A string
 * that is one placeholder takes the parameter's value with its type, while a placeholder inside
 * longer text is spliced in and must be a string. Templates collect their placeholder names, merge
 * defaults with the caller's parameters and produce a plain definition. The last tests cover the
 * JSON form of a template, including what its reader refuses and how deep it may nest.
 */
#include "core/template.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace rudivir::core {
namespace {

ValueMap params(std::initializer_list<std::pair<std::string_view, Value>> entries) {
  return ValueMap(entries);
}

TEST(TemplateSubstitution, StringsAndWholeValues) {
  // The value of loop is itself placeholder text, which shows whether a replacement gets
  // substituted a second time.
  const ValueMap p = params({{"count", Value(5)},
                             {"who", Value("Bob")},
                             {"a", Value("A")},
                             {"b", Value("B")},
                             {"x", Value("X")},
                             {"obj", Value(ValueMap{{"k", Value(1)}})},
                             {"loop", Value("{{who}}")}});
  struct Case {
    Value in;
    Value out;
  };
  // Blanks around a lone placeholder don't turn it into text: "  {{ count }}  " gives the integer
  // 5. Any other character does, as in "{{ who}}!". Blank names and unclosed braces stay as
  // written, byte values are left alone, and arrays are walked at any depth shown. The split
  // literal before "count" is needed because c is a hex digit and would otherwise extend the
  // escape.
  const Case cases[] = {
      {Value("{{count}}"), Value(5)},
      {Value("  {{ count }}  "), Value(5)},
      {Value("{{obj}}"), Value(ValueMap{{"k", Value(1)}})},
      {Value("Hello {{who}} and {{ who }}"), Value("Hello Bob and Bob")},
      {Value("{{a}}{{b}}"), Value("AB")},
      {Value("{{}}"), Value("{{}}")},
      {Value("{{   }}"), Value("{{   }}")},
      {Value("{{open"), Value("{{open")},
      {Value("{{x}} {{y"), Value("X {{y")},
      {Value("no placeholders"), Value("no placeholders")},
      {Value("{{ who}}!"), Value("Bob!")},
      // A replacement is never scanned again, for its own name or another's.
      {Value("<{{loop}}>"), Value("<{{who}}>")},
      {Value("{{loop}} {{who}}"), Value("{{who}} Bob")},
      // Blanks are Unicode white space.
      {Value("\xE2\x80\x83{{\xC2\xA0" "count\t}}\n"), Value(5)},
      {Value(7), Value(7)},
      {Value(), Value()},
      {Value::from_bytes("{{a}}"), Value::from_bytes("{{a}}")},
      {Value::array({Value("{{a}}"), Value::array({Value("{{count}}")})}),
       Value::array({Value("A"), Value::array({Value(5)})})},
  };
  for (const auto& c : cases) {
    auto got = substitute_placeholders(c.in, p);
    // Stops here on failure, as the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.in.debug() << ": " << got.error().message();
    EXPECT_EQ(*got, c.out) << c.in.debug() << " gave " << got->debug();
  }
}

TEST(TemplateSubstitution, Failures) {
  const ValueMap p = params({{"count", Value(5)}, {"s", Value("x")}});
  struct Case {
    Value in;
    std::string message;
  };
  // The value 5 is fine for a lone "{{count}}" but refused in "n={{count}}", where a string is
  // needed. One missing name fails the whole call, even after another placeholder was found. In
  // the last case b is written first, yet a's error is reported.
  const Case cases[] = {
      {Value("n={{count}}"),
       "parameter type mismatch for 'count': expected string for string interpolation"},
      {Value("{{missing}}"), "missing parameter: missing"},
      {Value("{{s}} {{missing}}"), "missing parameter: missing"},
      {Value::array({Value(1), Value(ValueMap{{"deep", Value("{{gone}}")}})}),
       "missing parameter: gone"},
      // The first failure in order wins: array element 0 before element 1.
      {Value::array({Value("{{first}}"), Value("{{second}}")}), "missing parameter: first"},
      // Object values in key order.
      {Value(ValueMap{{"b", Value("{{second}}")}, {"a", Value("{{first}}")}}),
       "missing parameter: first"},
  };
  for (const auto& c : cases) {
    auto got = substitute_placeholders(c.in, p);
    ASSERT_FALSE(got.has_value()) << c.in.debug();
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(TemplateSubstitution, OutputIsBoundedAndLinear) {
  // Defaults that would double at each level if values were substituted again.
  ValueMap defaults;
  defaults.insert("x0", Value("0123456789abcdef0123456789abcdef"));
  for (int i = 1; i < 40; ++i) {
    // Doubled braces are fmt's escape, so i = 1 stores "{{x0}}{{x0}}" under x1. Expanded in full,
    // x39 would be 32 bytes doubled 39 times, or 16 TiB.
    defaults.insert(fmt::format("x{}", i), Value(fmt::format("{{{{x{0}}}}}{{{{x{0}}}}}", i - 1)));
  }
  // The "!" makes this text with a placeholder in it, so the splicing path is taken. One level is
  // replaced and x38 stays as text.
  auto nested = substitute_placeholders(Value("{{x39}}!"), defaults);
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(*nested, Value("{{x38}}{{x38}}!"));

  // Many copies of one placeholder: one pass, and the result capped.
  const std::string mib(std::size_t{1} << 20, 'm');
  const ValueMap big = params({{"big", Value(mib)}});
  std::string sixteen;
  // Sixteen copies of 1 MiB make 16777216 bytes, exactly the cap, which is still allowed; the
  // seventeenth copy is refused.
  for (int i = 0; i < 16; ++i) sixteen += "{{big}}";
  auto fits = substitute_placeholders(Value(sixteen), big);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->as_str()->size(), kMaxSubstitutedBytes);
  auto refused = substitute_placeholders(Value(sixteen + "{{big}}"), big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "substituting 'big' makes a text longer than 16777216 bytes");

  std::string copies;
  for (int i = 0; i < 200000; ++i) copies += "{{x0}} ";
  auto many = substitute_placeholders(Value(copies), defaults);
  ASSERT_TRUE(many.has_value());
  // Each "{{x0}} " becomes 32 bytes and a blank, hence 33. The total of 6,600,000 stays under the
  // cap, so this measures many placeholders and not the limit.
  EXPECT_EQ(many->as_str()->size(), 200000u * 33);
}

// Names come in text order with repeats kept; the blank name and the unclosed "{{c" yield nothing.
// The blank inside "a b" survives, as trimming touches the ends alone.
TEST(TemplateSubstitution, PlaceholderNamesInOrder) {
  EXPECT_EQ(placeholder_names("{{b}} {{a}}{{ b }} {{}} {{c"),
            (std::vector<std::string_view>{"b", "a", "b"}));
  // An opening pair is closed by the nearest "}}", so the inner "{{" becomes part of the name and
  // the last "}}" is plain text.
  EXPECT_EQ(placeholder_names("{{ {{x}} }}"), (std::vector<std::string_view>{"{{x"}));
  // Names are trimmed of Unicode White_Space, not of other invisible characters.
  EXPECT_EQ(placeholder_names("{{\xE3\x80\x80 a b\xE2\x80\xA8}}{{\xE2\x80\x8B}}"),
            (std::vector<std::string_view>{"a b", "\xE2\x80\x8B"}));
}

// Uses b twice, once with blanks and inside an array, and a once after the first b. That gives the
// sorting and duplicate checks something to act on, and the cycle group lets a later test see it
// dropped.
WorkflowDefinition two_node_definition() {
  WorkflowDefinition def;
  def.version = "1.0";
  def.nodes.push_back(NodeDefinition{"LogNode", "first",
                                     ValueMap{{"message", Value("{{b}}")}, {"level", Value("{{a}}")}}});
  def.nodes.push_back(NodeDefinition{"LogNode", "second",
                                     ValueMap{{"list", Value::array({Value("{{ b }}"), Value(3)})}}});
  def.connections.push_back(ConnectionDefinition{"first", "out", "second", "in"});
  def.enable_cycles = true;
  CycleGroupDefinition group;
  group.node_ids = {"first", "second"};
  def.cycle_groups.push_back(group);
  return def;
}

TEST(WorkflowTemplate, ParametersAreSortedAndUnique) {
  const WorkflowTemplate t(two_node_definition());
  EXPECT_EQ(t.parameters(), (std::vector<std::string>{"a", "b"}));
}

TEST(WorkflowTemplate, InstantiateMergesDefaultsAndDropsCycleGroups) {
  WorkflowTemplate t(two_node_definition());
  t.with_defaults(ValueMap{{"a", Value("info")}, {"b", Value("default-b")}, {"unused", Value(1)}});
  // The caller's b replaces the default, a falls back to "info", and the default nobody refers to
  // causes no error.
  auto def = t.instantiate(ValueMap{{"b", Value("called")}});
  ASSERT_TRUE(def.has_value()) << def.error().message();
  // Config keys come out in key order, so level precedes message. The number 3 beside the
  // placeholder stays a number, and enable_cycles stays true although the groups are gone.
  EXPECT_EQ(def->to_json(),
            R"({"version":"1.0","nodes":[{"type_name":"LogNode","node_id":"first","config":{"level":"info","message":"called"}},{"type_name":"LogNode","node_id":"second","config":{"list":["called",3]}}],"connections":[{"source_node":"first","source_output":"out","target_node":"second","target_input":"in"}],"enable_cycles":true})");
  EXPECT_TRUE(def->cycle_groups.empty());

  // With no defaults and only b given, a has no value; the error carries its name.
  const auto missing = WorkflowTemplate(two_node_definition()).instantiate(ValueMap{{"b", Value("x")}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), (TemplateError{TemplateError::Kind::MissingParameter, "a"}));
}

TEST(WorkflowTemplateJson, RoundTripAndDefaults) {
  WorkflowTemplate t(two_node_definition());
  t.with_name("greeting").with_description("says \"hi\"").with_defaults(ValueMap{{"a", Value(1)}});
  const std::string text = t.to_json();
  EXPECT_TRUE(text.starts_with(R"({"definition":{"version":"1.0",)")) << text;
  EXPECT_TRUE(text.ends_with(R"(,"defaults":{"a":1},"name":"greeting","description":"says \"hi\""})"))
      << text;
  auto back = WorkflowTemplate::from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, t);

  const std::string def = R"({"version":"1","nodes":[],"connections":[],"enable_cycles":false})";
  // The unknown key x is skipped. Absent defaults, name and description read as empty and are
  // written out again explicitly.
  auto minimal = WorkflowTemplate::from_json(R"({"x":1,"definition":)" + def + "}");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_TRUE(minimal->defaults().empty());
  EXPECT_EQ(minimal->name(), "");
  EXPECT_EQ(minimal->to_json(), R"({"definition":)" + def + R"(,"defaults":{},"name":"","description":""})");

  // The array form goes by position: definition, defaults, name. The description at the end may be
  // left out.
  auto array_form = WorkflowTemplate::from_json("[" + def + R"(,{"k":true},"n"])");
  ASSERT_TRUE(array_form.has_value());
  EXPECT_EQ(array_form->name(), "n");
  EXPECT_EQ(*array_form->defaults().get("k"), Value(true));

  auto from_def = WorkflowTemplate::from_definition_json(def);
  ASSERT_TRUE(from_def.has_value());
  EXPECT_EQ(from_def->definition().version, "1");
}

TEST(WorkflowTemplateJson, RefusesMalformedTemplates) {
  const std::string def = R"({"version":"1","nodes":[],"connections":[],"enable_cycles":false})";
  struct Case {
    std::string text;
    std::string message;
  };
  // A name may be absent but not null, and a repeated key is an error instead of the last one
  // winning.
  const Case cases[] = {
      {"{}", "missing field `definition`"},
      {R"({"definition":)" + def + R"(,"name":null})", "invalid type: null, expected a string"},
      {R"({"definition":)" + def + R"(,"name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"definition":)" + def + R"(,"defaults":[1]})", "invalid type: sequence, expected a map"},
      {R"({"definition":)" + def + "} x", "trailing characters"},
      {"5", "invalid type: integer `5`, expected struct WorkflowTemplate"},
      {R"({"definition":{}})", "missing field `version`"},
  };
  for (const auto& c : cases) {
    auto got = WorkflowTemplate::from_json(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message, c.message) << c.text;
  }
  // The template object is the first of 127 levels.
  auto nested = [&](int arrays) {
    // Builds arrays nested to the given depth with an empty one innermost, placed inside the
    // defaults object.
    std::string v(static_cast<std::size_t>(arrays), '[');
    v.append(static_cast<std::size_t>(arrays), ']');
    return R"({"definition":)" + def + R"(,"defaults":{"d":)" + v + "}}";
  };
  // The template and defaults objects take two levels, so 125 arrays reach 127 and pass, while 126
  // reach 128 and fail.
  EXPECT_TRUE(WorkflowTemplate::from_json(nested(125)).has_value());
  auto deep = WorkflowTemplate::from_json(nested(126));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace rudivir::core

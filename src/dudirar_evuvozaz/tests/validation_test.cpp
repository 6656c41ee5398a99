/*
 * Checks three stages around a record or filter: rules produce error entries with a preview of the
 * offending value, entries for classified fields are then masked in place, and a parsed filter is
 * merged with the tenant the caller resolved. Models are built field by field, and each builder
 * result is dereferenced directly, so the definitions must be valid for the tests to run. Expected
 * messages are compared as whole strings, which makes wording and number formatting part of the
 * contract.
 */
#include "dudirar_evuvozaz/validation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json.h"
#include "dudirar_evuvozaz/filter.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

using core::Value;
using K = FieldType::Kind;

// Builds the expected form of a shortened string preview. The dots stand inside the closing quote,
// so a cut value still reads as one quoted token.
std::string quoted_cut(const std::string& head) {
  std::string out = "\"";
  out.append(head);
  out.append("...\"");
  return out;
}

TEST(ValidationReportTest, ShortPreviews) {
  const std::string forty(40, 'x');
  // The limit is 30 bytes, but a cut must not split a character. Here 29 letters are followed by a
  // two-byte character and ten more letters, 41 bytes in all, so the cut moves back and keeps 29.
  std::string accented(29, 'a');
  accented += "\xc3\xa9" + std::string(10, 'b');  // byte 30 is inside the two-byte character
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(-5), "-5"},
      {Value(1.5), "1.5"},
      {Value(3.0), "3"},
      {Value(std::numeric_limits<double>::infinity()), "inf"},
      {Value("short"), "\"short\""},
      {Value(forty), quoted_cut(std::string(30, 'x'))},
      {Value(accented), quoted_cut(std::string(29, 'a'))},
      {Value::array({Value(1)}), "Array([Integer(1)])"},
  };
  for (const auto& [value, preview] : cases) EXPECT_EQ(short_value_preview(value), preview) << value.debug();
}

// Masking works on the report in place and keeps the order and number of its entries, which is why
// the checks can go on using the original indexes.
TEST(ValidationReportTest, ClassifiedErrorsAreMasked) {
  auto m = *ModelDefinition::try_new("M", "m");
  m = *std::move(m).field("id", K::Integer, {.primary_key = true});
  m = *std::move(m).field("age", K::Integer, {.classification = DataClassification::Sensitive});
  // No classification is declared here, and the field is still masked below: an unlabelled field
  // counts as classified unless it is the primary key, as the untouched id entry shows.
  m = *std::move(m).field("note", K::Text);
  m = *std::move(m).field("title", K::Text, {.classification = DataClassification::Public});
  ValidationErrors report;
  // The entries cover a classified field, an undeclared level with an empty rule name, a public
  // field, the key, and a name the model does not have. An empty rule name is rendered as "field"
  // in the masked message.
  report.errors = {{"age", "range", "too big", "Integer(500)"},
                   {"note", "", "bad", std::nullopt},
                   {"title", "pattern", "no match", "\"x\""},
                   {"id", "range", "negative", "Integer(-1)"},
                   {"other", "x", "y", "\"z\""}};
  mask_classified_validation_errors(m, report);
  // Only age and note count. The entry for "other" keeps its name because the model has no such
  // field to take a level from.
  EXPECT_EQ(report.classified_field_count, 2u);
  EXPECT_EQ(report.errors[0].field, "<classified>");
  EXPECT_EQ(report.errors[0].message, "<classified integer> failed range validation");
  EXPECT_FALSE(report.errors[0].value);
  EXPECT_EQ(report.errors[1].message, "<classified> failed field validation");
  EXPECT_EQ(report.errors[2].field, "title");
  EXPECT_EQ(report.errors[3].field, "id");
  EXPECT_EQ(report.errors[4].field, "other");
  // The rejected value must be gone from the rendered error too, so masking has to come before the
  // report is turned into an error for display.
  EXPECT_EQ(VuzuvozuError::validation_failed(report).display().find("500"), std::string::npos);

  // A deployment policy level of Public unmasks a field declared higher.
  DialectBinding policy;
  policy.policy[{"M", "age"}] = {DataClassification::Public, true};
  ValidationErrors again;
  again.errors = {{"age", "range", "too big", "Integer(500)"}};
  mask_classified_validation_errors(m.apply_dialect(policy), again);
  EXPECT_EQ(again.classified_field_count, 0u);
}

// The tenant passed as an argument decides the scope. A filter may repeat it but can neither
// replace it nor supply it.
TEST(TenantScopeTest, FilterMergedWithTheResolvedTenant) {
  auto base = *ModelDefinition::try_new("Doc", "docs");
  base = *std::move(base).field("id", K::Integer, {.primary_key = true});
  base = *std::move(base).field("tenant_id", K::Text);
  base = *std::move(base).field("status", K::Text);
  const ModelDefinition plain = base;
  // A copy is made tenant-aware so that both models share the same fields and differ only in
  // tenancy. No column is named, and the last check shows that tenant_id is then used.
  const ModelDefinition tenanted = ModelDefinition(base).multi_tenant();
  auto parse = [&](const ModelDefinition& m, std::string_view text) {
    auto v = core::read_json_value(text);
    return *parse_filter(&*v, m);
  };
  // The parsed conditions are held in a local because the merge takes them by pointer; a null
  // pointer means no filter at all and is tested separately below.
  auto scoped = [&](const ModelDefinition& m, std::string_view text, std::optional<std::string_view> tenant) {
    auto conds = parse(m, text);
    return scope_filter_to_tenant(m, &conds, tenant);
  };
  // Repeating the resolved tenant is accepted, and the merged filter still holds a single tenant
  // condition beside the status.
  auto ok = scoped(tenanted, R"({"tenant_id": "t1", "status": "open"})", "t1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(**ok, *core::read_json_value(R"({"tenant_id": "t1", "status": "open"})"));
  EXPECT_EQ(**scoped(tenanted, "{}", "t1"), *core::read_json_value(R"({"tenant_id": "t1"})"));
  EXPECT_EQ(**scope_filter_to_tenant(tenanted, nullptr, "t1"), *core::read_json_value(R"({"tenant_id": "t1"})"));
  const std::string conflict =
      "invalid filter operator: filter condition on tenant column 'tenant_id' of model 'Doc' conflicts with the "
      "resolved tenant scope; the scope is supplied by the transaction or the tenant_id argument, and a different "
      "condition on that column would be silently replaced by it";
  EXPECT_EQ(scoped(tenanted, R"({"tenant_id": "t2"})", "t1").error().display(), conflict);
  // An operator on the tenant column conflicts as a different tenant does; only plain equality
  // with the resolved value is let through.
  EXPECT_EQ(scoped(tenanted, R"({"tenant_id": {"$ne": "t1"}})", "t1").error().display(), conflict);
  // Naming a tenant in the filter does not stand in for the missing argument, so the call is
  // refused instead of taking t1 from the conditions.
  EXPECT_EQ(scoped(tenanted, R"({"tenant_id": "t1"})", std::nullopt).error().kind(), ErrorKind::TenantRequired);
  // Not multi-tenant: the filter comes back as it was, tenant or not.
  EXPECT_EQ(**scoped(plain, R"({"tenant_id": "t2", "status": {"$in": ["a"]}})", "t1"),
            *core::read_json_value(R"({"tenant_id": "t2", "status": {"$in": ["a"]}})"));
  // A missing tenant is not an error at this level: the call succeeds with an empty context, and
  // the refusal seen above comes from the filter merge.
  EXPECT_FALSE(*tenant_context_for(tenanted, std::nullopt));
  EXPECT_EQ((*tenant_context_for(tenanted, "t9"))->column, "tenant_id");
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz

namespace rudivir::dudirar_evuvozaz {
namespace {

TEST(ValidationLayerTest, RulesMessagesAndPreviews) {
  ValidationLayer layer;
  EXPECT_FALSE(layer.has_rules("User"));
  layer.add_rule("User", "name", ValidationRule::min_length(2));
  layer.add_rule("User", "age", ValidationRule::range(0, 100));
  layer.add_rule("User", "status", ValidationRule::one_of({"active", "inactive"}));
  layer.add_rule("User", "code", ValidationRule::pattern("^A*"));
  layer.add_rule("User", "bio", ValidationRule::max_length(100));
  layer.add_cross_field_rule("User", {"start", "end", CrossFieldRule::Comparison::Lt, "start must precede end"});
  // Five field rules and one cross-field rule share the same count.
  EXPECT_EQ(layer.rule_count("User"), 6u);
  EXPECT_TRUE(layer.has_rules("User"));

  // Success becomes an empty list, so passing and failing records go through the same comparison.
  // The text must be a JSON object, since the parsed value is dereferenced unchecked.
  auto errors_of = [&](std::string_view json_text) {
    auto v = core::read_json_value(json_text);
    auto r = layer.validate("User", *v->as_object());
    return r ? std::vector<ValidationError>{} : r.error().errors;
  };
  struct Case {
    std::string record;
    std::string rule, message;
    std::optional<std::string> preview;
  };
  // Each record names only the fields under test, and rules on absent fields stay silent. A value
  // of the wrong type is reported as a failure of its rule, while null is skipped. String previews
  // are bare here, except inside a cross-field comparison, where they are quoted.
  const std::vector<Case> cases = {
      {R"({"name": "x"})", "min_length", "value length 1 is less than minimum 2", "x"},
      {"{\"name\": \"\xc3\xa9\"}", "", "", std::nullopt},  // two bytes pass a minimum of 2
      {R"({"name": 5})", "min_length", "rule 'min_length' cannot be evaluated: expected a string, got integer",
       "Integer(5)"},
      {R"({"age": 150})", "range", "value 150 is outside range [0, 100]", "Integer(150)"},
      {R"({"age": -1.5})", "range", "value -1.5 is outside range [0, 100]", "Float(-1.5)"},
      {R"({"age": "old"})", "range", "rule 'range' cannot be evaluated: expected a number, got string", "old"},
      {R"({"status": "Active"})", "one_of", "value 'Active' is not one of: [active, inactive]", "Active"},
      {R"({"code": "ab"})", "pattern", "value 'ab' does not match pattern '^A*'", "ab"},
      {R"({"start": 5, "end": 3})", "cross_field_lt", "start must precede end", "start < end (got 5 < 3)"},
      {R"({"start": "a", "end": 3})", "cross_field_lt",
       "rule 'cross_field_lt' cannot be evaluated: 'start' is string and 'end' is integer, which are not comparable",
       "start < end (got \"a\" < 3)"},
      {R"({"name": null, "age": 0, "start": 1, "end": 2})", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto errors = errors_of(c.record);
    if (c.rule.empty()) {
      EXPECT_TRUE(errors.empty()) << c.record;
      continue;
    }
    // Exactly one error also proves that the other registered rules did not fire for this record.
    ASSERT_EQ(errors.size(), 1u) << c.record;
    EXPECT_EQ(errors[0].rule, c.rule) << c.record;
    EXPECT_EQ(errors[0].message, c.message) << c.record;
    EXPECT_EQ(errors[0].value, c.preview) << c.record;
  }
  // Every failing rule is reported, not only the first.
  EXPECT_EQ(errors_of(R"({"name": "x", "age": 101, "status": "no"})").size(), 3u);
  const std::string long_text(150, 'b');
  auto long_errors = errors_of("{\"bio\": \"" + long_text + "\"}");
  ASSERT_EQ(long_errors.size(), 1u);
  // Previews in rule errors are cut at 100 characters, not at the 30 of the short form: 150
  // letters give the first 100 and three dots, without quotes.
  EXPECT_EQ(*long_errors[0].value, std::string(100, 'b') + "...");

  ValidationLayer custom;
  // A custom check returns nothing to pass or a message to fail, and the name given at
  // registration becomes the rule of the error. The value 3 has a remainder of 1, so it fails.
  custom.add_rule("M", "f", ValidationRule::custom("even", [](const core::Value& v) -> std::optional<std::string> {
                    if (v.as_integer() && *v.as_integer() % 2 == 0) return std::nullopt;
                    return "must be even";
                  }));
  core::ValueMap odd;
  odd.insert("f", Value(3));
  EXPECT_EQ(custom.validate_fields("M", odd)[0].message, "must be even");
  EXPECT_EQ(custom.validate_fields("M", odd)[0].rule, "even");
}

// Patterns are not regular expressions. Both anchors together demand the whole value, and a star
// between two parts allows any gap but keeps their order, so "ca" fails "a*c". After a leading
// caret the star is literal: "^a*" accepts "a*b" and rejects "ab". An empty pattern accepts the
// value.
TEST(ValidationLayerTest, PatternForms) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"abc", "^abc$", true}, {"abcd", "^abc$", false}, {"abcd", "^ab", true},  {"abcd", "cd$", true},
      {"xxaYYc", "a*c", true}, {"ac", "a*c", true},      {"ca", "a*c", false},   {"abc", "b", true},
      {"anything", "", true}, {"a*b", "^a*", true},      {"ab", "^a*", false},
  };
  for (const auto& [value, pattern, matches] : cases) {
    EXPECT_EQ(pattern_matches(value, pattern), matches) << value << " " << pattern;
  }
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz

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

TEST(ValidationReportTest, ShortPreviews) {
  const std::string forty(40, 'x');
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
      {Value(forty), "\"" + std::string(30, 'x') + "...\""},
      {Value(accented), "\"" + std::string(29, 'a') + "...\""},
      {Value::array({Value(1)}), "Array([Integer(1)])"},
  };
  for (const auto& [value, preview] : cases) EXPECT_EQ(short_value_preview(value), preview) << value.debug();
}

TEST(ValidationReportTest, ClassifiedErrorsAreMasked) {
  auto m = *ModelDefinition::try_new("M", "m");
  m = *std::move(m).field("id", K::Integer, {.primary_key = true});
  m = *std::move(m).field("age", K::Integer, {.classification = DataClassification::Sensitive});
  m = *std::move(m).field("note", K::Text);
  m = *std::move(m).field("title", K::Text, {.classification = DataClassification::Public});
  ValidationErrors report;
  report.errors = {{"age", "range", "too big", "Integer(500)"},
                   {"note", "", "bad", std::nullopt},
                   {"title", "pattern", "no match", "\"x\""},
                   {"id", "range", "negative", "Integer(-1)"},
                   {"other", "x", "y", "\"z\""}};
  mask_classified_validation_errors(m, report);
  EXPECT_EQ(report.classified_field_count, 2u);
  EXPECT_EQ(report.errors[0].field, "<classified>");
  EXPECT_EQ(report.errors[0].message, "<classified integer> failed range validation");
  EXPECT_FALSE(report.errors[0].value);
  EXPECT_EQ(report.errors[1].message, "<classified> failed field validation");
  EXPECT_EQ(report.errors[2].field, "title");
  EXPECT_EQ(report.errors[3].field, "id");
  EXPECT_EQ(report.errors[4].field, "other");
  EXPECT_EQ(VuzuvozuError::validation_failed(report).display().find("500"), std::string::npos);

  // A deployment policy level of Public unmasks a field declared higher.
  DialectBinding policy;
  policy.policy[{"M", "age"}] = {DataClassification::Public, true};
  ValidationErrors again;
  again.errors = {{"age", "range", "too big", "Integer(500)"}};
  mask_classified_validation_errors(m.apply_dialect(policy), again);
  EXPECT_EQ(again.classified_field_count, 0u);
}

TEST(TenantScopeTest, FilterMergedWithTheResolvedTenant) {
  auto base = *ModelDefinition::try_new("Doc", "docs");
  base = *std::move(base).field("id", K::Integer, {.primary_key = true});
  base = *std::move(base).field("tenant_id", K::Text);
  base = *std::move(base).field("status", K::Text);
  const ModelDefinition plain = base;
  const ModelDefinition tenanted = ModelDefinition(base).multi_tenant();
  auto parse = [&](const ModelDefinition& m, std::string_view text) {
    auto v = core::read_json_value(text);
    return *parse_filter(&*v, m);
  };
  auto scoped = [&](const ModelDefinition& m, std::string_view text, std::optional<std::string_view> tenant) {
    auto conds = parse(m, text);
    return scope_filter_to_tenant(m, &conds, tenant);
  };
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
  EXPECT_EQ(scoped(tenanted, R"({"tenant_id": {"$ne": "t1"}})", "t1").error().display(), conflict);
  EXPECT_EQ(scoped(tenanted, R"({"tenant_id": "t1"})", std::nullopt).error().kind(), ErrorKind::TenantRequired);
  // Not multi-tenant: the filter comes back as it was, tenant or not.
  EXPECT_EQ(**scoped(plain, R"({"tenant_id": "t2", "status": {"$in": ["a"]}})", "t1"),
            *core::read_json_value(R"({"tenant_id": "t2", "status": {"$in": ["a"]}})"));
  EXPECT_FALSE(*tenant_context_for(tenanted, std::nullopt));
  EXPECT_EQ((*tenant_context_for(tenanted, "t9"))->column, "tenant_id");
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz

/*
 * Checks how records are split into expired and retained by age, category and exemption. Most
 * tests call run_retention directly with a fixed clock, so ages are exact to the second; the last
 * goes through the registered node and the real clock. Small helpers build the record JSON and
 * join the resulting ids into one string, which makes their order part of each comparison. One
 * mixed list goes through evaluate, enforce and report to show where their counts differ.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "nodes/enterprise/data_retention_node.h"
#include "nodes/tests/edge_test_support.h"

namespace rudivir::nodes::testing {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;
// Also the period that applies when the inputs have no policy, which the first test relies on.
constexpr std::int64_t kYear = 365 * 86400;

std::uint64_t fixed_clock() { return kNow; }

// A failure is reported along with its inputs and gives an empty map.
core::ValueMap judge(std::string_view inputs) {
  auto out = enterprise::run_retention(json_map(inputs), fixed_clock);
  EXPECT_TRUE(out) << inputs << ": " << (out ? "" : out.error().message());
  return out ? std::move(*out) : core::ValueMap();
}

std::string records(std::initializer_list<std::string_view> items) {
  std::string out = "[";
  for (std::string_view item : items) {
    // Anything longer than the opening bracket means an item is already there and a comma is due.
    if (out.size() > 1) out += ",";
    out += item;
  }
  return out + "]";
}

// `extra` is raw JSON members added after created_at. Nothing is escaped.
std::string at(std::string_view id, std::int64_t created, std::string_view extra = "") {
  return "{\"id\": \"" + std::string(id) + "\", \"created_at\": " + std::to_string(created) +
         (extra.empty() ? "" : ", ") + std::string(extra) + "}";
}

std::string ids(const core::ValueMap& out, std::string_view key) {
  std::string joined;
  // Reads the list inside "result" and ends each id with a semicolon, so an empty list gives an
  // empty string.
  for (const core::Value& id : out.get("result")->as_object()->get(key)->array_unchecked()) {
    joined += std::string(id.as_str().value_or("<not text>")) + ";";
  }
  return joined;
}

TEST(DataRetention, AgeAgainstThePeriod) {
  // A record exactly one year old is kept and one a second older expires. A missing or textual
  // created_at counts as expired. The last three items are not objects and are skipped, so the
  // counts add up to 4, not 7.
  std::string list = records({at("edge", kNow - kYear), at("over", kNow - kYear - 1), R"({"id": "none"})",
                              R"({"id": "text", "created_at": "2020"})",
                              "5", "null", R"("record")"});
  core::ValueMap out = judge(R"({"operation": "evaluate", "records": )" + list + "}");
  EXPECT_EQ(ids(out, "expired_ids"), "over;none;text;");
  EXPECT_EQ(ids(out, "retained_ids"), "edge;");
  EXPECT_EQ(*out.get("expired_count"), core::Value(3));
  EXPECT_EQ(*out.get("retained_count"), core::Value(1));
  EXPECT_TRUE(out.get("report")->as_object()->empty());

  // A fraction is cut toward zero: rounding would make the record one second younger.
  core::ValueMap cut = judge(R"({"operation": "evaluate", "records": [{"id": "f", "created_at": 1799913599.9}],
                                 "policy": {"retention_days": 1}})");
  // With the clock at 1,800,000,000 the one-day limit falls at 1,799,913,600. Cut to 1,799,913,599
  // the record is 86,401 seconds old and expires; rounded up it would be exactly 86,400 and be
  // kept.
  EXPECT_EQ(ids(cut, "expired_ids"), "f;");
}

TEST(DataRetention, CategoriesDefaultsAndExemptions) {
  // The 2.5 is not a whole number, so "odd" falls back to the general 30 days and its 8-day-old
  // record is kept. The 5 among the exemptions has no effect.
  std::string policy =
      R"({"retention_days": 30, "categories": {"pii": 7, "odd": 2.5}, "exemptions": ["keep", 5]})";
  std::string list = records({at("pii8", kNow - 8 * 86400, R"("category": "pii")"),
                              at("pii6", kNow - 6 * 86400, R"("category": "pii")"),
                              at("odd8", kNow - 8 * 86400, R"("category": "odd")"),
                              at("none31", kNow - 31 * 86400), at("keep", 0, R"("category": "pii")"),
                              R"({"created_at": 0})", R"({"id": 7, "created_at": 0})"});
  core::ValueMap evaluated = judge(R"({"operation": "evaluate", "records": )" + list + R"(, "policy": )" + policy + "}");
  // Records whose id is missing or not text are listed as "unknown". "keep" was created at time 0
  // but is exempt.
  EXPECT_EQ(ids(evaluated, "expired_ids"), "pii8;none31;unknown;unknown;");
  EXPECT_EQ(ids(evaluated, "retained_ids"), "pii6;odd8;keep;");

  core::ValueMap enforced = judge(R"({"operation": "enforce", "records": )" + list + R"(, "policy": )" + policy + "}");
  // Enforce leaves out the two records without a usable id, as there is nothing to delete them by,
  // and its expired count drops from 4 to 2.
  EXPECT_EQ(ids(enforced, "ids_to_delete"), "pii8;none31;");
  EXPECT_EQ(*enforced.get("expired_count"), core::Value(2));
  EXPECT_EQ(*enforced.get("retained_count"), core::Value(3));
  EXPECT_EQ(*enforced.get("result")->as_object()->get("action"), core::Value("enforce"));
  EXPECT_EQ(*enforced.get("result")->as_object()->get("timestamp"), core::Value(kNow));

  core::ValueMap reported = judge(R"({"operation": "report", "records": )" + list + R"(, "policy": )" + policy + "}");
  // The report counts those two again, under "uncategorized" together with none31. The exempt
  // record counts as retained in its own category, and the rate is 3 retained of 7, about 0.4286.
  EXPECT_EQ(core::to_json(*reported.get("report")),
            R"({"categories":{"odd":{"expired":0,"retained":1},"pii":{"expired":1,"retained":2},)"
            R"("uncategorized":{"expired":3,"retained":0}},"compliance_rate":0.42857142857142855,)"
            R"("total_expired":4,"total_records":7,"total_retained":3})");
  EXPECT_EQ(*reported.get("expired_count"), core::Value(4));
  EXPECT_EQ(core::to_json(*reported.get("result")), R"({"action":"report"})");
}

TEST(DataRetention, EmptyReportsAndHugePeriods) {
  // Items that are not objects don't count as records, so both lists have a total of 0. The rate
  // is then 1.0 and not a division by zero.
  for (std::string_view list : {"[]", R"([1, "x", null])"}) {
    core::ValueMap out = judge(R"({"operation": "report", "records": )" + std::string(list) + "}");
    const core::ValueMap& report = *out.get("report")->as_object();
    EXPECT_EQ(*report.get("total_records"), core::Value(0));
    EXPECT_EQ(*report.get("compliance_rate"), core::Value(1.0));
    EXPECT_TRUE(report.get("categories")->as_object()->empty());
  }
  // days × 86400 saturates instead of wrapping negative.
  core::ValueMap huge = judge(R"({"operation": "evaluate", "records": [{"id": "old", "created_at": 0}],
                                  "policy": {"retention_days": 100000000000000000}})");
  // The product would be 8.64e21, far above the 64-bit limit of about 9.22e18. A wrapped value
  // could expire this record by mistake.
  EXPECT_EQ(ids(huge, "retained_ids"), "old;");
  core::ValueMap negative = judge(R"({"operation": "evaluate", "records": [{"id": "new", "created_at": 1800000000}],
                                      "policy": {"retention_days": -100000000000000000}})");
  // The period saturates at the negative end, so even a record created this very second, with age
  // 0, is past it.
  EXPECT_EQ(ids(negative, "expired_ids"), "new;");
  // Here the age itself overflows: now minus a value near the 64-bit minimum exceeds the maximum.
  // If it wrapped negative, the record would look new and be kept.
  core::ValueMap future = judge(R"({"operation": "evaluate", "records": [{"id": "f", "created_at": -9223372036854775807}]})");
  EXPECT_EQ(ids(future, "expired_ids"), "f;");
}

TEST(DataRetention, RefusedInputs) {
  struct Case {
    std::string_view inputs;
    std::string_view message;
  };
  // Missing records are reported before an unknown operation name, as the second case shows, and
  // an object in place of the array counts as missing.
  const Case cases[] = {
      {R"({"records": []})", "missing required input: operation"},
      {R"({"operation": "Evaluate"})", "missing required input: records"},
      {R"({"operation": "evaluate", "records": {}})", "missing required input: records"},
      {R"({"operation": "purge", "records": []})",
       "invalid input 'operation': expected evaluate, enforce, or report, got purge"},
  };
  for (const Case& c : cases) EXPECT_EQ(err("DataRetentionPolicyNode", c.inputs), c.message) << c.inputs;
  // A policy that is not an object is accepted, and an empty list still produces all four outputs.
  core::ValueMap out = ok("DataRetentionPolicyNode", R"({"operation": "enforce", "records": [], "policy": 3})",
                          R"({"unused": 1})");
  EXPECT_EQ(out.size(), 4u);
  // The registered node uses the real clock, so only a lower bound can be checked.
  EXPECT_GT(out.get("result")->as_object()->get("timestamp")->as_integer().value_or(0), 1'700'000'000);
}

}  // namespace
}  // namespace rudivir::nodes::testing

#include "dudirar_evuvozaz/classification.h"

#include <thread>

#include <gtest/gtest.h>

#include "dudirar_evuvozaz/filter.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

using core::Value;
using L = DataClassification;

TEST(Masking, StrategiesOnText) {
  struct Case {
    MaskingStrategy strategy;
    std::string_view text;
    std::string expected;
  };
  const Case cases[] = {
      {MaskingStrategy::None, "4111111111111234", "4111111111111234"},
      {MaskingStrategy::Redact, "anything", "[REDACTED]"},
      {MaskingStrategy::Encrypt, "anything", "[ENCRYPTED]"},
      {MaskingStrategy::LastFour, "4111111111111234", "************1234"},
      {MaskingStrategy::LastFour, "abcd", "abcd"},
      {MaskingStrategy::LastFour, "", ""},
      // Characters, not bytes: the multi-byte tail survives whole behind one star.
      {MaskingStrategy::LastFour, "abcd\xc3\x9f", "*bcd\xc3\x9f"},
      {MaskingStrategy::Hash, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {masking_strategy_from_byte(9), "x", "[ENCRYPTED]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_masking_unsalted(c.strategy, c.text), c.expected) << masking_strategy_name(c.strategy);
  }
  const std::string plain = apply_masking(MaskingStrategy::Hash, "alice", std::nullopt);
  const std::string salted = apply_masking(MaskingStrategy::Hash, "alice", "s1");
  EXPECT_EQ(plain, apply_masking_unsalted(MaskingStrategy::Hash, "alice"));
  EXPECT_NE(salted, plain);
  EXPECT_NE(salted, apply_masking(MaskingStrategy::Hash, "alice", "s2"));
  EXPECT_NE(apply_masking(MaskingStrategy::Hash, "alice", ""), plain);  // an empty salt still salts
  EXPECT_EQ(salted.size(), 64u);
  EXPECT_EQ(apply_masking(MaskingStrategy::Redact, "alice", "s1"), "[REDACTED]");
}

TEST(Masking, NonTextValuesMaskTheirDisplayForm) {
  EXPECT_EQ(mask_value_with_strategy(MaskingStrategy::Hash, Value(42)),
            Value(apply_masking_unsalted(MaskingStrategy::Hash, "42")));
  EXPECT_EQ(mask_value_with_strategy(MaskingStrategy::LastFour, Value()), Value("null"));
  EXPECT_EQ(mask_value_with_strategy(MaskingStrategy::None, Value(42)), Value(42));
  struct Case {
    Value value;
    std::string_view display;
  };
  const Case cases[] = {
      {Value(true), "true"},
      {Value(2.0), "2.0"},
      {Value(0.5), "0.5"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Value(-std::numeric_limits<double>::infinity()), "-Infinity"},
      {Value(core::ValueArray{Value(1), Value("a")}), "[1, \"a\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_display_form(c.value), c.display);
}

std::vector<FieldDef> fields() {
  auto field = [](std::string name, std::optional<L> level) {
    FieldDef f;
    f.name = std::move(name);
    f.classification = level;
    return f;
  };
  std::vector<FieldDef> out{field("id", std::nullopt), field("pii", L::PII), field("gdpr", L::GDPR),
                            field("loose", std::nullopt), field("deleted_at", std::nullopt),
                            field("card", L::Sensitive), field("policy", L::Internal)};
  out[0].primary_key = true;
  out[4].soft_delete = true;
  out[5].masking = MaskingStrategy::None;  // must still not come back as it is
  out[6].policy_classification = L::Sensitive;
  return out;
}

TEST(Masking, RecordForClearance) {
  const auto fs = fields();
  const core::ValueMap record{{"id", Value(1)},           {"pii", Value("p")},      {"gdpr", Value("g")},
                              {"loose", Value(5)},        {"deleted_at", Value()},  {"card", Value("c")},
                              {"policy", Value("x")},     {"computed", Value(9)}};
  struct Case {
    std::uint8_t clearance;
    std::vector<std::string> masked;
  };
  const Case cases[] = {
      {0, {"card", "gdpr", "loose", "pii", "policy"}},
      // The deployment policy raised "policy" from Internal to Sensitive.
      {1, {"card", "gdpr", "loose", "pii", "policy"}},
      {3, {"gdpr", "loose"}},
      {5, {}},
  };
  for (const auto& c : cases) {
    const core::ValueMap out = mask_record_for_clearance("M", fs, record, c.clearance);
    ASSERT_EQ(out.size(), record.size());
    std::vector<std::string> masked;
    for (const auto& [key, value] : out) {
      if (value != *record.get(key.view())) {
        masked.emplace_back(key.view());
        EXPECT_EQ(value, Value("[REDACTED]")) << key.view();
      }
    }
    EXPECT_EQ(masked, c.masked) << int(c.clearance);
  }
}

TEST(Masking, MigrationWindowDisclosesUndeclaredFields) {
  auto fs = fields();
  for (auto& f : fs) f.migration_window = true;
  const core::ValueMap out = mask_record_for_clearance("M", fs, {{"loose", Value(5)}, {"pii", Value("p")}}, 0);
  EXPECT_EQ(*out.get("loose"), Value(5));
  EXPECT_EQ(*out.get("pii"), Value("[REDACTED]"));  // a declared level stays enforced
}

TEST(Masking, GroupedRowsByTheirSourceColumn) {
  auto m = ModelDefinition::try_new("Sale", "sales");
  m = std::move(*m).field("id", FieldType::Kind::Integer, {.primary_key = true});
  m = std::move(*m).field("region", FieldType::Kind::Text, {.classification = L::Sensitive});
  m = std::move(*m).field("open_region", FieldType::Kind::Text,
                          {.allow_query_reference = true, .classification = L::Sensitive});
  m = std::move(*m).field("amount", FieldType::Kind::Integer,
                          {.classification = L::Sensitive, .masking = MaskingStrategy::Hash});
  const std::vector<std::pair<std::string, std::string>> aliases{{"sum", "amount"}};
  const core::ValueMap row{{"region", Value("eu")}, {"open_region", Value("us")}, {"sum", Value(12)},
                           {"count", Value(3)}};
  ScopedCallerClearance internal(L::Internal);
  const core::ValueMap out = mask_row_for_caller(*m, row, aliases);
  EXPECT_EQ(*out.get("region"), Value("[REDACTED]"));
  EXPECT_EQ(*out.get("open_region"), Value("us"));  // the analytics exemption
  EXPECT_EQ(*out.get("sum"), Value(apply_masking_unsalted(MaskingStrategy::Hash, "12")));
  EXPECT_EQ(*out.get("count"), Value(3));
  ScopedCallerClearance sensitive(L::Sensitive);
  EXPECT_EQ(mask_row_for_caller(*m, row, aliases), row);
  EXPECT_EQ(mask_row_at_clearance(row, "Sale", m->fields(), 5), row);
}

TEST(Clearance, VerdictFollowsSeamThenSlot) {
  // A fresh thread has nothing installed.
  std::thread([] {
    const auto v = current_clearance_verdict();
    EXPECT_EQ(v.state_text(), "absent");
    EXPECT_FALSE(v.is_determined());
    EXPECT_EQ(v.resolved_rank(), 0);
    EXPECT_FALSE(v.rank());
  }).join();
  {
    ScopedCallerClearance pub(L::Public);
    EXPECT_EQ(current_clearance_verdict(), ClearanceVerdict::verified(0));
    EXPECT_TRUE(current_clearance_verdict().is_determined());
  }
  ScopedCallerClearance top(L::HighlyConfidential);
  // An installed verifier wins over the slot, and nested installs restore in order.
  run_under_verdict(ClearanceVerdict::unverified(), [] {
    EXPECT_EQ(current_clearance_verdict(), ClearanceVerdict::unverified());
    EXPECT_EQ(current_clearance_verdict().resolved_rank(), 0);
    EXPECT_FALSE(current_caller_clearance());
    run_under_verdict(ClearanceVerdict::verified(3), [] {
      EXPECT_EQ(current_caller_clearance(), L::PII);
    });
    EXPECT_EQ(current_clearance_verdict(), ClearanceVerdict::unverified());
  });
  EXPECT_EQ(current_clearance_verdict(), ClearanceVerdict::verified(5));
  // A verdict carried to another thread applies there, whatever that thread's slot says.
  const ClearanceVerdict carried = current_clearance_verdict();
  std::thread([carried] {
    EXPECT_EQ(caller_clearance_slot(), kNoLevel);
    EXPECT_THROW(run_under_verdict(carried,
                                   [] {
                                     EXPECT_EQ(current_clearance_verdict().resolved_rank(), 5);
                                     throw std::runtime_error("work failed");
                                   }),
                 std::runtime_error);
    EXPECT_EQ(current_clearance_verdict(), ClearanceVerdict::absent());  // the seam is empty again
  }).join();
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz

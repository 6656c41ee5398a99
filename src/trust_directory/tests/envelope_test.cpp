/*
 * Pins down the two text forms of a constraint envelope and the hash taken over one of them. The
 * readable JSON keeps the field order of the record and includes the signature, while the hash
 * preimage is compact, has sorted keys and leaves the signature out. Most tests write an envelope,
 * read it back and compare values and hashes, with populated() supplying one that has unusual
 * values. The rest feed hand-written JSON to the reader to fix its defaults, its tolerance of
 * unknown keys and its exact error messages.
 */
#include "trust_directory/envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/timestamp.h"
#include "crypto/sha.h"
#include "trust_directory/envelope_json.h"

namespace rudivir::trust_directory {
namespace {

// Keys are sorted at both levels, there is no whitespace, and absent values are written as null
// instead of being left out. A change to a single byte of this form changes the hash of existing
// envelopes.
constexpr const char* kDefaultPreimage =
    R"({"communication":{"allowed_channels":null,"blocked_channels":[],"requires_review":false},)"
    R"("data_access":{"blocked_paths":[],"blocked_patterns":[],"read_paths":null,"write_paths":null},)"
    R"("financial":{"budget_tracking":false,"max_cost_per_action":null,"max_cost_per_session":null},)"
    R"("operational":{"allowed_actions":null,"blocked_actions":[]},)"
    R"("temporal":{"allowed_hours":null,"cooldown_minutes":null,"max_session_hours":null}})";

// Unlike the preimage, this form follows the record's own field order, indents by two spaces and
// ends with the two signature keys.
constexpr const char* kDefaultJson = R"({
  "operational": {
    "allowed_actions": null,
    "blocked_actions": []
  },
  "data_access": {
    "read_paths": null,
    "write_paths": null,
    "blocked_paths": [],
    "blocked_patterns": []
  },
  "financial": {
    "max_cost_per_session": null,
    "max_cost_per_action": null,
    "budget_tracking": false
  },
  "temporal": {
    "max_session_hours": null,
    "allowed_hours": null,
    "cooldown_minutes": null
  },
  "communication": {
    "allowed_channels": null,
    "blocked_channels": [],
    "requires_review": false
  },
  "signed_by": null,
  "signed_at": null
})";

// Picks values that a careless writer or reader could lose: a repeated action, an allowlist that
// is present but empty, a cooldown of 0, windows out of order and a fraction of a second in the
// signing time. Some fields keep their defaults, so null and empty lists are covered too.
ConstraintEnvelope populated() {
  ConstraintEnvelope e;
  e.operational.allowed_actions = TextList{"read", "write", "read"};
  e.operational.blocked_actions = {"deploy"};
  e.data_access.read_paths = TextList{};
  e.data_access.blocked_patterns = {"*.key"};
  e.financial.max_cost_per_session = 10.0;
  e.financial.max_cost_per_action = 0.25;
  e.financial.budget_tracking = true;
  e.temporal.max_session_hours = 8.5;
  e.temporal.allowed_hours = std::vector<HourWindow>{{22, 6}, {9, 17}};
  e.temporal.cooldown_minutes = 0;
  e.communication.allowed_channels = TextList{"caf\xc3\xa9"};
  e.communication.requires_review = true;
  e.signed_by = "authority";
  e.signed_at = core::parse_rfc3339("2024-05-01T09:30:00.250Z").value();
  return e;
}

TEST(ConstraintEnvelope, DefaultWritesEveryKeyAndHashesTheFixedPreimage) {
  ConstraintEnvelope e;
  EXPECT_EQ(e.to_json(), kDefaultJson);
  EXPECT_EQ(e.hash_preimage(), kDefaultPreimage);
  // The digest is recomputed from the fixed text, so it checks the hash function and the preimage
  // together without a stored digest.
  EXPECT_EQ(e.envelope_hash(), crypto::sha256_hex(std::string_view(kDefaultPreimage)));
}

TEST(ConstraintEnvelope, PopulatedEnvelopeRoundTripsAndHashesItsValues) {
  ConstraintEnvelope e = populated();
  std::string json = e.to_json();
  EXPECT_NE(json.find("\"signed_at\": \"2024-05-01T09:30:00.250Z\""), std::string::npos) << json;
  // Nested arrays are opened out fully, with each number of a window on its own line.
  EXPECT_NE(json.find("\"allowed_hours\": [\n      [\n        22,\n        6\n      ],"), std::string::npos) << json;
  auto back = ConstraintEnvelope::from_json(json);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, e);
  EXPECT_EQ(back->envelope_hash(), e.envelope_hash());

  EXPECT_EQ(e.hash_preimage(),
            R"({"communication":{"allowed_channels":["caf\u00e9"],"blocked_channels":[],"requires_review":true},)"
            R"("data_access":{"blocked_paths":[],"blocked_patterns":["*.key"],"read_paths":[],"write_paths":null},)"
            R"("financial":{"budget_tracking":true,"max_cost_per_action":0.25,"max_cost_per_session":10.0},)"
            R"("operational":{"allowed_actions":["read","write","read"],"blocked_actions":["deploy"]},)"
            R"("temporal":{"allowed_hours":[[22,6],[9,17]],"cooldown_minutes":0,"max_session_hours":8.5}})");
}

TEST(ConstraintEnvelope, HashIgnoresSignatureButFollowsEveryDimensionField) {
  ConstraintEnvelope base = populated();
  ConstraintEnvelope resigned = base;
  resigned.signed_by = "someone else";
  resigned.signed_at.reset();
  EXPECT_EQ(resigned.envelope_hash(), base.envelope_hash());

  // Each edit changes a value that populated() has set up to differ. Some touch only the line
  // between absent and empty, such as resetting the empty read_paths, and the swap reorders
  // windows without changing the hours they admit; all must alter the hash.
  auto changes = std::vector<void (*)(ConstraintEnvelope&)>{
      [](ConstraintEnvelope& e) { e.operational.allowed_actions.reset(); },
      [](ConstraintEnvelope& e) { e.operational.blocked_actions.push_back("x"); },
      [](ConstraintEnvelope& e) { e.data_access.read_paths.reset(); },
      [](ConstraintEnvelope& e) { e.data_access.write_paths = TextList{}; },
      [](ConstraintEnvelope& e) { e.data_access.blocked_paths.push_back("/etc"); },
      [](ConstraintEnvelope& e) { e.financial.max_cost_per_session = 11.0; },
      [](ConstraintEnvelope& e) { e.financial.max_cost_per_action.reset(); },
      [](ConstraintEnvelope& e) { e.financial.budget_tracking = false; },
      [](ConstraintEnvelope& e) { e.temporal.max_session_hours = 9.0; },
      [](ConstraintEnvelope& e) { std::swap((*e.temporal.allowed_hours)[0], (*e.temporal.allowed_hours)[1]); },
      [](ConstraintEnvelope& e) { e.temporal.cooldown_minutes.reset(); },
      [](ConstraintEnvelope& e) { e.communication.allowed_channels.reset(); },
      [](ConstraintEnvelope& e) { e.communication.requires_review = false; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A fresh copy per edit keeps one change from hiding another.
    ConstraintEnvelope changed = base;
    changes[i](changed);
    EXPECT_NE(changed.envelope_hash(), base.envelope_hash()) << "change " << i;
  }
}

TEST(ConstraintEnvelope, NonFiniteLimitsWriteNullAndHashAsAbsent) {
  ConstraintEnvelope unlimited;
  ConstraintEnvelope infinite;
  infinite.financial.max_cost_per_session = std::numeric_limits<double>::infinity();
  infinite.temporal.max_session_hours = std::nan("");
  // JSON has no infinity or NaN. Both are written as null, the same as an absent limit, so the
  // preimages are identical.
  EXPECT_EQ(infinite.envelope_hash(), unlimited.envelope_hash());
  auto back = ConstraintEnvelope::from_json(infinite.to_json());
  ASSERT_TRUE(back.has_value());
  // The round trip is therefore lossy here: the infinite and NaN limits come back absent, and the
  // result equals the default envelope.
  EXPECT_EQ(*back, unlimited);
}

TEST(ConstraintEnvelope, WholeFloatsHashAsFloatsAndLargeCooldownsStayIntegers) {
  // The limit is written as 10 here and as 10.0 below; both are read as a floating-point number
  // and must hash alike. The cooldown is the largest unsigned 64-bit value, which a double cannot
  // hold exactly, so passing it through one would change its digits.
  auto a = ConstraintEnvelope::from_json(
      R"({"operational":{},"data_access":{},"financial":{"max_cost_per_session":10},"temporal":{"cooldown_minutes":18446744073709551615}})");
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  auto b = ConstraintEnvelope::from_json(
      R"({"operational":{},"data_access":{},"financial":{"max_cost_per_session":10.0},"temporal":{"cooldown_minutes":18446744073709551615}})");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->envelope_hash(), b->envelope_hash());
  EXPECT_NE(a->hash_preimage().find(R"("max_cost_per_session":10.0)"), std::string::npos);
  EXPECT_NE(a->hash_preimage().find(R"("cooldown_minutes":18446744073709551615)"), std::string::npos);
}

TEST(ConstraintEnvelope, ReadingDefaultsOptionalsAndKeepsAbsentApartFromEmpty) {
  // Unknown keys are skipped at the top level and inside a section, and sections that are left out
  // take their defaults. A null read_paths means absent, while an empty allowed_actions stays
  // present.
  auto e = ConstraintEnvelope::from_json(
      R"({"tenant_id":"t","data_access":{"read_paths":null,"extra":[1]},"operational":{"allowed_actions":[]}})");
  ASSERT_TRUE(e.has_value()) << e.error().to_string();
  EXPECT_EQ(e->operational.allowed_actions, TextList{});
  EXPECT_FALSE(e->data_access.read_paths.has_value());
  ConstraintEnvelope expected;
  expected.operational.allowed_actions = TextList{};
  EXPECT_EQ(*e, expected);
  // Skipped keys are not kept, so reading and rewriting a document drops them.
  EXPECT_EQ(e->to_json().find("tenant_id"), std::string::npos);

  auto five_empty = ConstraintEnvelope::from_json(
      R"({"operational":{},"data_access":{},"financial":{},"temporal":{},"communication":{},"signed_by":null})");
  ASSERT_TRUE(five_empty.has_value());
  EXPECT_EQ(*five_empty, ConstraintEnvelope{});

  auto offset = ConstraintEnvelope::from_json(
      R"({"operational":{},"data_access":{},"signed_at":"2024-05-01T11:30:00+02:00","temporal":{"allowed_hours":[[22,6]]}})");
  ASSERT_TRUE(offset.has_value()) << offset.error().to_string();
  // The time is normalised to UTC: 11:30 at +02:00 is 09:30Z. A zero fraction is not printed.
  EXPECT_EQ(core::format_rfc3339(*offset->signed_at), "2024-05-01T09:30:00Z");
  EXPECT_EQ(offset->temporal.allowed_hours, (std::vector<HourWindow>{{22, 6}}));
}

TEST(ConstraintEnvelope, ReadingRefusesMalformedInputWithTheReaderMessages) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Only operational and data_access are required. Null is accepted for an optional allowlist but
  // refused for a blocked list or a flag. A window with one number fails on its length, while one
  // with three fails as trailing characters, because reading stops after the second number. Hours
  // must fit in eight bits, so 300 is refused by its type.
  const Case cases[] = {
      {"{}", "missing field `operational`"},
      {R"({"operational":{}})", "missing field `data_access`"},
      {R"({"operational":{},"data_access":{},"operational":{}})", "duplicate field `operational`"},
      {R"({"operational":{"blocked_actions":null},"data_access":{}})", "invalid type: null, expected a sequence"},
      {R"({"operational":{},"data_access":{},"financial":{"budget_tracking":null}})",
       "invalid type: null, expected a boolean"},
      {R"({"operational":{},"data_access":{},"temporal":{"cooldown_minutes":1.5}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"operational":{},"data_access":{},"temporal":{"cooldown_minutes":-5}})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"operational":{},"data_access":{},"temporal":{"allowed_hours":[[9]]}})",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"operational":{},"data_access":{},"temporal":{"allowed_hours":[[9,17,0]]}})", "trailing characters"},
      {R"({"operational":{},"data_access":{},"temporal":{"allowed_hours":[[9,300]]}})",
       "invalid value: integer `300`, expected u8"},
      {R"({"operational":{},"data_access":{},"signed_at":"yesterday"})", "input contains invalid characters"},
      {R"({"operational":{},"data_access":{}} x)", "trailing characters"},
      {R"([])", "invalid length 0, expected struct ConstraintEnvelope with 7 elements"},
      {R"({"operational":{},"data_access":{},"financial":{"max_cost_per_session":"10"}})",
       "invalid type: string \"10\", expected f64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto e = ConstraintEnvelope::from_json(c.json);
    // Has to stop the test on failure, because the next lines read the error, which exists only
    // when parsing failed.
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message, c.message);
    // A position is reported as well, and its line is at least 1 even for these one-line inputs.
    EXPECT_GT(e.error().line, 0u);
  }
}

TEST(ConstraintEnvelope, NestsInsideOtherRecordsInTheSameForm) {
  ConstraintEnvelope e = populated();
  std::string compact = core::record_to_json(e);
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // shows that the compact form uses the record's field order and not the sorted order of the
  // preimage.
  EXPECT_EQ(compact.rfind(R"({"operational":{"allowed_actions":["read","write","read"],)", 0), 0u) << compact;
  auto back = core::record_from_json<ConstraintEnvelope>(compact);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, e);
}

}  // namespace
}  // namespace rudivir::trust_directory

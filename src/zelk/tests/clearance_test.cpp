/*
 * Pins how classification levels, vetting statuses and role clearances are read and written, and
 * how clearance entries holding free text are checked. Two ways of reading are kept apart:
 * record_from_json matches a fixed set of spellings exactly, while the parse functions ignore
 * case. A YamlClearanceEntry meets both, since it is read as a record with its level and status
 * left as plain strings, which check_clearance_entry then judges by the free-text rules. Error
 * messages are compared in full, so their wording is part of the contract.
 */
#include "zelk/clearance.h"

#include <gtest/gtest.h>

#include <string>

namespace rudivir::zelk {
namespace {

TEST(Classification, JsonNamesAndDebugNames) {
  struct Case {
    std::string_view json;
    ClassificationLevel level;
  } cases[] = {
      {R"("public")", ClassificationLevel::Public},     {R"("Public")", ClassificationLevel::Public},
      {R"("Restricted")", ClassificationLevel::Restricted}, {R"("confidential")", ClassificationLevel::Confidential},
      {R"("secret")", ClassificationLevel::Secret},     {R"("TopSecret")", ClassificationLevel::TopSecret},
      {R"("top_secret")", ClassificationLevel::TopSecret},
  };
  for (const auto& c : cases) {
    auto level = core::record_from_json<ClassificationLevel>(c.json);
    ASSERT_TRUE(level) << c.json;
    EXPECT_EQ(*level, c.level);
    // Builds the expected JSON by putting quotes around classification_text, which ties that
    // function to the written form: either accepted spelling, TopSecret or top_secret, must come
    // out as top_secret.
    std::string quoted(1, '"');
    quoted += classification_text(c.level);
    quoted += '"';
    EXPECT_EQ(core::record_to_json(*level), quoted);
  }
  EXPECT_EQ(classification_debug_name(ClassificationLevel::TopSecret), "TopSecret");
  auto bad = core::record_from_json<ClassificationLevel>(R"("internal")");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "unknown variant `internal`, expected one of `Public`, `public`, `Restricted`, `restricted`, "
            "`Confidential`, `confidential`, `Secret`, `secret`, `TopSecret`, `top_secret`");
  // Refused here although the free-text parser accepts the same word, because record names are
  // matched with case.
  EXPECT_FALSE(core::record_from_json<ClassificationLevel>(R"("TOP_SECRET")"));
}

TEST(Classification, FreeTextParseFoldsCase) {
  // The message is compared only when level is unset; for accepted text it stays empty and unused.
  struct Case {
    std::string_view text;
    std::optional<ClassificationLevel> level;
    std::string_view message;
  } cases[] = {
      {"TOP_SECRET", ClassificationLevel::TopSecret, ""},
      {"TopSecret", ClassificationLevel::TopSecret, ""},
      {"topsecret", ClassificationLevel::TopSecret, ""},
      {"Public", ClassificationLevel::Public, ""},
      {"CONFIDENTIAL", ClassificationLevel::Confidential, ""},
      {"Top Secret", std::nullopt,
       "invalid classification level: 'top secret'. Valid values: public, restricted, confidential, secret, "
       "top_secret"},
      {"top-secret", std::nullopt,
       "invalid classification level: 'top-secret'. Valid values: public, restricted, confidential, secret, "
       "top_secret"},
      // Full Unicode lower-casing shows in the quoted text.
      {"\xC3\x89LEV\xC3\x89", std::nullopt,
       "invalid classification level: '\xC3\xA9lev\xC3\xA9'. Valid values: public, restricted, confidential, "
       "secret, top_secret"},
  };
  for (const auto& c : cases) {
    auto level = parse_classification_level(c.text);
    if (c.level) {
      ASSERT_TRUE(level) << c.text;
      EXPECT_EQ(*level, *c.level);
    } else {
      ASSERT_FALSE(level) << c.text;
      // The quoted text is the lower-cased input, so Top Secret appears as 'top secret'. Case and
      // a missing underscore are forgiven, but a blank or a hyphen in its place is not.
      EXPECT_EQ(level.error(), c.message);
    }
  }
}

TEST(Vetting, FreeTextAndJsonNames) {
  EXPECT_EQ(parse_vetting_status("Active"), VettingStatus::Active);
  EXPECT_EQ(parse_vetting_status("REVOKED"), VettingStatus::Revoked);
  EXPECT_EQ(parse_vetting_status("Lapsed").error(),
            "invalid vetting status: 'lapsed'. Valid values: active, pending, suspended, expired, revoked");
  EXPECT_EQ(core::record_from_json<VettingStatus>(R"("Suspended")"), VettingStatus::Suspended);
  EXPECT_EQ(core::record_from_json<VettingStatus>(R"("expired")"), VettingStatus::Expired);
  // The free-text parser takes REVOKED in capitals, but the record form knows only the capitalised
  // and the lower-case spelling of each status.
  auto bad = core::record_from_json<VettingStatus>(R"("ACTIVE")");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "unknown variant `ACTIVE`, expected one of `Pending`, `pending`, `Active`, `active`, `Suspended`, "
            "`suspended`, `Expired`, `expired`, `Revoked`, `revoked`");
}

TEST(RoleClearanceRecord, JsonFormAndDebugForm) {
  // The keys come in another order than they are written, and b appears twice among the
  // compartments. The output has a fixed key order, sorted compartments without duplicates, and a
  // null for the absent granted_by.
  auto c = core::record_from_json<RoleClearance>(
      R"({"nda_signed":true,"role_id":"r-1","max_clearance":"Secret","compartments":["b","a","b"],)"
      R"("vetting_status":"Active"})");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_FALSE(c->granted_by);
  EXPECT_EQ(core::record_to_json(*c),
            R"({"role_id":"r-1","max_clearance":"secret","compartments":["a","b"],"vetting_status":"active",)"
            R"("granted_by":null,"nda_signed":true})");
  EXPECT_EQ(debug_text(*c),
            R"(RoleClearance { role_id: "r-1", max_clearance: Secret, compartments: {"a", "b"}, )"
            R"(vetting_status: Active, granted_by: None, nda_signed: true })");
  c->granted_by = "ciso";
  // An emptied set is still written as []. The key cannot be dropped, because reading a clearance
  // without compartments is refused.
  c->compartments.clear();
  EXPECT_EQ(core::record_to_json(*c),
            R"({"role_id":"r-1","max_clearance":"secret","compartments":[],"vetting_status":"active",)"
            R"("granted_by":"ciso","nda_signed":true})");
  EXPECT_NE(debug_text(*c).find(R"(granted_by: Some("ciso"))"), std::string::npos);

  // The last input also lacks several required fields, yet the duplicate is reported, so that
  // error is raised before the missing fields are considered.
  struct Case {
    std::string_view json, message;
  } refusals[] = {
      {R"({"role_id":"r","max_clearance":"public","compartments":[],"vetting_status":"active"})",
       "missing field `nda_signed`"},
      {R"({"role_id":"r","max_clearance":"public","vetting_status":"active","nda_signed":false})",
       "missing field `compartments`"},
      {R"({"role_id":"r","role_id":"s"})", "duplicate field `role_id`"},
  };
  for (const auto& c2 : refusals) {
    auto r = core::record_from_json<RoleClearance>(c2.json);
    ASSERT_FALSE(r) << c2.json;
    EXPECT_EQ(r.error().message, c2.message);
  }
}

TEST(ClearanceEntry, DefaultsAndTheLoaderChecks) {
  // SECRET is kept exactly as given, since reading an entry does not judge the level. The unknown
  // key x is dropped, and absent fields become an empty list, active, false and null.
  auto entry = core::record_from_json<YamlClearanceEntry>(R"({"max_clearance":"SECRET","role_id":"r-1","x":1})");
  ASSERT_TRUE(entry) << entry.error().to_string();
  EXPECT_EQ(core::record_to_json(*entry),
            R"({"role_id":"r-1","max_clearance":"SECRET","compartments":[],"vetting_status":"active",)"
            R"("nda_signed":false,"granted_by":null})");
  // The check ignores case, so the unchanged SECRET passes.
  EXPECT_TRUE(check_clearance_entry(*entry));
  EXPECT_EQ(core::record_from_json<YamlClearanceEntry>(R"({"max_clearance":"secret"})").error().message,
            "missing field `role_id`");

  // An empty message marks a pair that must pass. A bad level is reported with the role and the
  // text as given, followed by the parser's own message with the lower-cased text: 'Top Secret'
  // outside, 'top secret' inside. A bad vetting status carries the parser's message alone.
  struct Case {
    std::string_view max_clearance, vetting_status, message;
  } cases[] = {
      {"Top Secret", "active",
       "invalid classification level 'Top Secret' for role 'r-1': invalid classification level: 'top secret'. "
       "Valid values: public, restricted, confidential, secret, top_secret"},
      {"Top_Secret", "Suspended", ""},
      {"secret", "Lapsed",
       "invalid vetting status: 'lapsed'. Valid values: active, pending, suspended, expired, revoked"},
      // The classification is checked first.
      {"x", "y",
       "invalid classification level 'x' for role 'r-1': invalid classification level: 'x'. Valid values: "
       "public, restricted, confidential, secret, top_secret"},
  };
  for (const auto& c : cases) {
    // The one entry is reused, and both strings are overwritten for each case so nothing carries
    // over. Its role_id stays r-1, which the expected messages quote.
    entry->max_clearance = c.max_clearance;
    entry->vetting_status = c.vetting_status;
    auto checked = check_clearance_entry(*entry);
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << c.max_clearance;
    } else {
      ASSERT_FALSE(checked) << c.max_clearance;
      EXPECT_EQ(checked.error(), c.message);
    }
  }
}

}  // namespace
}  // namespace rudivir::zelk

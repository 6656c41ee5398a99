/*
 * Tests the verification bundle, which gathers a project's genesis, anchors, decisions and
 * milestones under one hash and can be written as JSON or as an HTML page. The tests check which
 * records get in and in what order, that the hash covers their content, and that reading back
 * refuses an altered record. The bundle's own list writer is compared with the plain one, and the
 * page is read by a Python peer that returns its parts and a hash.
 */
#include "trust_directory/bundle.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "crypto/sha.h"
#include "trust_directory/tests/peer.h"
#include "trust_directory/tests/project_fixture.h"

namespace {
// The same list twice, once through the plain list writer and once through the bundle's.
struct TwoLists {
  std::vector<rudivir::core::Value> plain;
  std::vector<rudivir::core::Value> bundle;
};
}  // namespace

// The specialisation has to be visible before the first use of TwoLists as a record, and must
// stand outside the unnamed namespace.
template <>
struct rudivir::core::RecordTraits<TwoLists> {
  static constexpr std::string_view name = "TwoLists";
  // The order here is the order of the keys in the output; the test cuts the text apart on the
  // assumption that "plain" comes first.
  static constexpr auto fields =
      std::make_tuple(field("plain", &TwoLists::plain),
                      field_with<rudivir::trust_directory::BundleRecordsCodec>("bundle", &TwoLists::bundle));
};

namespace rudivir::trust_directory {
namespace {

struct Bundles : ProjectFixture {
  DecisionRecord decision_at(const std::string& text, ConfidentialityLevel level, std::optional<double> confidence) {
    DecisionRecord d;
    d.decision = text;
    // An accented letter, quotes and a control character make sure that escaping takes part in the
    // hash and in the page.
    d.rationale = "r\u00e9sum\u00e9 \"quoted\" \x01";
    d.decision_type = "security";
    d.confidence = confidence;
    d.confidentiality = level;
    d.created_at = core::Timestamp::now();
    return DecisionRecord::create(d);
  }
};

TEST_F(Bundles, EmptyProjectHashesOneNull) {
  (void)create();
  TrustProject p = *TrustProject::load(dir, AuthorityKeySource::from_env("TRUSTDIR_TEST_UNSET_AUTHORITY"));
  // A newly created project already has files on disk, so they are removed to reach a bundle
  // without any record.
  for (const char* sub : {"decisions", "milestones", "anchors", "chains"}) fs::remove_all(dir / sub);
  fs::remove(dir / "genesis.json");
  auto b = VerificationBundle::create(p, ConfidentialityLevel::Public);
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(b->bundle_hash, "1d8fc6ceb1f94c6326d6d5483d258fcb2e179e9869325b245d105c2219bf69fd");
  // A missing genesis is hashed as null, and the three empty lists add nothing, so the hashed text
  // is just "[null]".
  EXPECT_EQ(b->bundle_hash, crypto::sha256_hex(std::string_view("[null]")));
  EXPECT_TRUE(b->genesis.is_null());
  EXPECT_NE(b->to_json().find("\"milestones\": []"), std::string::npos);
}

TEST(BundleRecordsCodec, WritesWhatThePlainListWriterWrites) {
  // Enough records to be rendered on several threads, of every shape.
  std::vector<core::Value> records;
  for (int i = 0; i < 600; ++i) {
    const std::string text = R"({"id":)" + std::to_string(i) +
                             R"(,"nested":{"list":[1,2.5,null,true,"\u00e9\n"],"empty":{},"none":[]},"s":"\"x\""})";
    // Every seventh record is an empty object, starting with the first, so empty and nested shapes
    // alternate within the list.
    records.push_back(i % 7 == 0 ? core::Value(core::ValueMap{}) : *core::read_json_value(text));
  }
  // The empty list and a list with a single null are the small cases beside the long one.
  for (const auto& list : {records, std::vector<core::Value>{}, std::vector<core::Value>{core::Value()}}) {
    const TwoLists both{list, list};
    const std::string text = core::record_to_json_pretty(both);
    const std::size_t split = text.find("\n  \"bundle\": ");
    ASSERT_NE(split, std::string::npos);
    // Starts after the first ": " and stops before the comma that ends the first field, hence the
    // 3: two for ": " and one for the comma.
    const std::string plain = text.substr(text.find(": ") + 2, split - text.find(": ") - 3);
    // The marker, line break included, is 13 characters long. Leaving out the final line break and
    // brace as well makes 15.
    const std::string piecewise = text.substr(split + 13, text.size() - split - 15);
    EXPECT_EQ(plain, piecewise);
    auto back = core::record_from_json<TwoLists>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bundle, list);
    // Even an empty list is written as "[]", so a shorter text would mean that the cutting above
    // went wrong and two empty strings were compared.
    EXPECT_GT(plain.size(), 1u);
  }
}

TEST_F(Bundles, ContentsOrderFilterAndIntegrity) {
  TrustProject p = create();
  for (auto level : {ConfidentialityLevel::Public, ConfidentialityLevel::Confidential, ConfidentialityLevel::Secret}) {
    ASSERT_TRUE(p.record_decision(decision_at(std::string(core::enum_name(level)), level, 1.0)));
  }
  ASSERT_TRUE(p.record_milestone("1", "first", std::nullopt));
  // Extra files in a record directory: only names ending in ".json" count, in byte order.
  for (const char* name : {"notes.txt", ".json", "a.JSON"}) ASSERT_TRUE(atomic_write(dir / "milestones" / name, "{"));
  ASSERT_TRUE(atomic_write(dir / "milestones/2.json", R"({"n":2})"));
  ASSERT_TRUE(atomic_write(dir / "milestones/10.json", R"({"n":10})"));
  ASSERT_TRUE(atomic_write(dir / "milestones/a.b.json", R"({"n":"ab"})"));

  auto confidential = VerificationBundle::create(p, ConfidentialityLevel::Confidential);
  ASSERT_TRUE(confidential) << confidential.error().to_string();
  // The level is an upper limit: Confidential lets in the public and the confidential decision but
  // not the secret one.
  EXPECT_EQ(confidential->decisions.size(), 2u);
  EXPECT_EQ(VerificationBundle::create(p, ConfidentialityLevel::Secret)->decisions.size(), 3u);
  EXPECT_EQ(VerificationBundle::create(p, ConfidentialityLevel::Public)->decisions.size(), 1u);
  // Three files written by hand plus the recorded milestone. "10.json" precedes "2.json" because
  // names are compared as bytes, not as numbers.
  ASSERT_EQ(confidential->milestones.size(), 4u);
  EXPECT_EQ(core::to_json(confidential->milestones[0]), R"({"n":10})");
  EXPECT_EQ(core::to_json(confidential->milestones[1]), R"({"n":2})");
  EXPECT_EQ(core::to_json(confidential->milestones[2]), R"({"n":"ab"})");
  // Three decisions and one milestone give four anchors, although one of those decisions is
  // withheld from this bundle. Anchors are not filtered by level.
  EXPECT_EQ(confidential->anchors.size(), 4u);
  EXPECT_EQ(*core::read_json_value(slurp(dir / "genesis.json")), confidential->genesis);
  ASSERT_TRUE(atomic_write(dir / "chains/genesis.json", R"({"copy":true})"));  // preferred when present
  EXPECT_EQ(core::to_json(VerificationBundle::create(p, ConfidentialityLevel::Public)->genesis), R"({"copy":true})");
  EXPECT_TRUE(*confidential->verify());

  const std::string text = confidential->to_json();
  auto back = VerificationBundle::from_json(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->bundle_hash, confidential->bundle_hash);
  // Edits outside the hashed records pass; an edited record is refused.
  auto edited = *core::read_json_value(text);
  edited.as_object()->insert("public_key", core::Value("00"));
  edited.as_object()->insert("confidentiality_level", core::Value("TopSecret"));
  EXPECT_TRUE(VerificationBundle::from_json(core::to_json(edited)));
  // Points into edited, so the forged text below is what both the JSON passed to from_json and the
  // hash recomputed for the message are made from.
  auto* decisions = edited.as_object()->get("decisions")->as_array();
  (*decisions)[0].as_object()->insert("decision", core::Value("forged"));
  auto refused = VerificationBundle::from_json(core::to_json(edited));
  ASSERT_FALSE(refused);
  const std::string forged_hash = compute_bundle_hash(
      *edited.as_object()->get("genesis"), *edited.as_object()->get("anchors")->as_array(), *decisions,
      *edited.as_object()->get("milestones")->as_array());
  EXPECT_EQ(refused.error().to_string(), "bundle integrity error: bundle hash mismatch: expected " +
                                             confidential->bundle_hash + ", computed " + forged_hash);
  // Missing fields are reported as a serialization error, apart from the integrity error for a
  // wrong hash.
  EXPECT_EQ(VerificationBundle::from_json("{}").error().kind, TrustDirError::Kind::Serialization);
}

TEST_F(Bundles, PageIsReadByLxmlAndItsRecipeMatchesTheHash) {
  // The name consists of the characters that HTML treats specially, so a missed or doubled escape
  // would show up in the title and the project entry.
  auto p = TrustProject::create(dir, "<>&\"'", "ann & co", std::nullopt);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->record_decision(decision_at("one", ConfidentialityLevel::Public, 1.0)));
  ASSERT_TRUE(p->record_decision(decision_at("two", ConfidentialityLevel::Secret, 0.25)));
  ASSERT_TRUE(p->record_milestone("1", "m\u00fc", std::nullopt));
  auto b = VerificationBundle::create(*p, ConfidentialityLevel::Public);
  ASSERT_TRUE(b);
  auto page = b->create_html();
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<title>Trust Verification Bundle - &lt;&gt;&amp;&quot;&#x27;</title>"), std::string::npos);
  EXPECT_NE(page->back(), '\n');
  const fs::path path = base / "bundle.html";
  ASSERT_TRUE(atomic_write(path, *page));
  core::ValueMap request;
  // The peer gets the path and not the page itself, so the file must be written before the call.
  request.insert("page", core::Value(std::string_view(path.string())));
  auto answer = testing::run_python_peer("bundle_page_peer.py", core::to_json(core::Value(std::move(request))));
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(testing::text_of(answer, "title"), "Trust Verification Bundle - <>&\"'");
  EXPECT_EQ(testing::texts_of(answer, "dt"),
            (std::vector<std::string>{"Project", "Author", "Decisions", "Milestones", "Anchors", "Public Key"}));
  // One decision, because the secret one is filtered out, but three anchors: two decisions and one
  // milestone.
  EXPECT_EQ(testing::texts_of(answer, "dd"), (std::vector<std::string>{"<>&\"'", "ann & co", "1", "1", "3",
                                                                         b->public_key}));
  EXPECT_EQ(testing::text_of(answer, "status_text"), "Verifying bundle integrity...");
  EXPECT_EQ(testing::text_of(answer, "status_class"), "status pending");
  // The JSON inside the page must come back character for character after HTML parsing.
  EXPECT_EQ(testing::text_of(answer, "bundle_json"), b->to_json());
  EXPECT_EQ(testing::text_of(answer, "hash"), b->bundle_hash);  // whole-float confidence 1.0 included
  const auto script = testing::texts_of(answer, "script_lines");
  // Any added or removed script line fails here, so a change to the page's script has to be
  // matched in these checks.
  ASSERT_EQ(script.size(), 23u);
  EXPECT_EQ(script.front(), "(async function() {");
  EXPECT_EQ(script[6], "    const canonical = JSON.stringify(records);");
  EXPECT_EQ(script.back(), "})();");
}

}  // namespace
}  // namespace rudivir::trust_directory

/*
 * Checks how an anchor chain is derived from a directory of JSON records: which anchor becomes the
 * tip, how many count towards the length, which files are left out and which layouts are refused.
 * Tests write signed records with put() and then derive the chain, normally with the fixture's
 * first key; the second key stands for a foreign signer. Refusals pass through detail_of(), which
 * strips the wording they share, so that a test compares just the part that describes the fault.
 */
#include "trust_directory/anchor_chain.h"

#include <unistd.h>

#include <functional>
#include <gtest/gtest.h>

#include "crypto/hex.h"
#include "crypto/sha.h"
#include "trust_directory/records.h"

namespace rudivir::trust_directory {
namespace {

struct Fixture : ::testing::Test {
  fs::path root;
  fs::path anchors;
  crypto::Ed25519KeyPair key = *crypto::ed25519_generate();
  crypto::Ed25519KeyPair other = *crypto::ed25519_generate();

  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string whose last six characters
    // are X.
    std::string tmpl = (fs::temp_directory_path() / "trustdir-chain-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    anchors = root / "anchors";
    fs::create_directories(anchors);
  }
  void TearDown() override { fs::remove_all(root); }

  // Writes an anchor with the given id and parent (ids chosen by the test), signed by `by`.
  void put(const std::string& id, std::optional<std::string> parent, const crypto::Ed25519KeyPair* by = nullptr,
           std::string file = {}) {
    AnchorRecord a;
    a.anchor_id = id;
    a.anchor_type = "decision";
    a.parent_anchor_id = std::move(parent);
    a.record_id = "dec-" + id;
    a.record_hash = crypto::sha256_hex(std::string_view(id));
    // What gets signed is the hex text of record_hash. The 64-byte Ed25519 signature is then
    // hex-encoded too, giving 128 characters.
    a.signature = crypto::hex_encode(*crypto::ed25519_sign((by ? *by : key).seed, a.record_hash));
    a.created_at = core::Timestamp::now();
    // A separate file name lets two files carry the same id; without it the second write would
    // land on the first. A failed ASSERT here leaves put() but does not stop the calling test.
    ASSERT_TRUE(write_json_file(anchors / ((file.empty() ? id : file) + ".json"), a));
  }

  std::expected<AnchorChain, TrustDirError> derive() { return AnchorChain::derive(anchors, key.public_key); }

  std::string detail_of(const std::expected<AnchorChain, TrustDirError>& r) {
    EXPECT_FALSE(r.has_value());
    // EXPECT does not return, so this keeps error() from being called on a result that holds a
    // chain.
    if (r) return {};
    EXPECT_EQ(r.error().kind, TrustDirError::Kind::TamperDetected);
    std::string text = r.error().to_string();
    const std::string suffix = " " + std::string(kChainRemediation);
    EXPECT_TRUE(text.ends_with(suffix));
    // The prefix "tamper detected: " is 17 characters long, which is the 17 taken off the length
    // together with the suffix.
    return text.substr(std::string("tamper detected: ").size(), text.size() - 17 - suffix.size());
  }
};

TEST_F(Fixture, SoundChainsAndExclusions) {
  // An empty directory and an absent one both give a valid chain without a tip, not an error.
  auto empty = derive();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->tip);
  EXPECT_EQ(empty->chain_len, 0u);
  auto missing = AnchorChain::derive(root / "absent", key.public_key);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->tip);

  put("anc-a", std::nullopt);
  put("anc-b", "anc-a");
  put("anc-c", "anc-b");
  put("anc-foreign", "anc-c", &other);  // cannot re-point the tip
  ASSERT_TRUE(atomic_write(anchors / "x.json", "{not json"));
  // These names must not even show up as excluded: the extension is matched with its case, and a
  // bare ".json" does not count as a record.
  for (const char* ignored : {"notes.txt", "x.JSON", ".json"}) ASSERT_TRUE(atomic_write(anchors / ignored, "{"));
  auto chain = derive();
  ASSERT_TRUE(chain) << chain.error().to_string();
  EXPECT_EQ(chain->tip, "anc-c");
  EXPECT_EQ(chain->chain_len, 3u);
  // A record that parses but has a foreign signature is listed by its id; a file that cannot be
  // parsed has no id and is listed by its path.
  EXPECT_EQ(chain->excluded, (std::vector<std::string>{"anc-foreign", (anchors / "x.json").string()}));
  // With the other key the roles swap: anc-foreign is the one anchor that verifies, and it becomes
  // the tip although its parent anc-c is not accepted.
  EXPECT_EQ(AnchorChain::derive(anchors, other.public_key)->tip, "anc-foreign");
}

TEST_F(Fixture, RootWithArchivedParentStillLoads) {
  put("anc-r", "anc-gone");
  auto chain = derive();
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->tip, "anc-r");
  EXPECT_EQ(chain->chain_len, 1u);
}

TEST_F(Fixture, MalformedSignatureLengthsAreUnsigned) {
  // A valid signature has 128 hex digits; these are one byte short and one byte long. Both anchors
  // are excluded and derive() still succeeds.
  for (std::size_t len : {126u, 130u}) {
    AnchorRecord a{"anc-x" + std::to_string(len), "decision", std::nullopt, "dec-x", std::string(64, 'a'),
                   std::string(len, '0'), core::Timestamp::now()};
    ASSERT_TRUE(write_json_file(anchors / (a.anchor_id + ".json"), a));
  }
  auto chain = derive();
  ASSERT_TRUE(chain);
  EXPECT_FALSE(chain->tip);
  EXPECT_EQ(chain->excluded.size(), 2u);
}

TEST_F(Fixture, StructuralFaultsFailClosed) {
  const std::string d = anchors.string();
  struct Case {
    const char* name;
    std::function<void(Fixture&)> layout;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"two roots",
       [](Fixture& f) {
         // Written in reverse order, while the message expects anc-a before anc-b.
         f.put("anc-b", std::nullopt);
         f.put("anc-a", std::nullopt);
       },
       "the signed anchors in " + d +
           " do not form one chain: 2 of them are claimed as a parent by no other anchor (anc-a, anc-b), so the tip "
           "is ambiguous. Anchors naming a parent that is not on disk: []."},
      {"mutual parents",
       [](Fixture& f) {
         f.put("anc-a", "anc-b");
         f.put("anc-b", "anc-a");
       },
       "every signed anchor in " + d +
           " is claimed as a parent by another anchor, so the chain has no tip \u2014 the parent links form a "
           "cycle. This happens when two different operations minted the same anchor id and the second write "
           "overwrote the first (2 signed anchors)."},
      {"cycle under the tip",
       [](Fixture& f) {
         // Nobody claims anc-t, so the tip is unambiguous. The walk then goes anc-t, anc-a, anc-b
         // and back to anc-a, which is the id reported.
         f.put("anc-t", "anc-a");
         f.put("anc-a", "anc-b");
         f.put("anc-b", "anc-a");
       },
       "the parent links in " + d + " revisit anchor 'anc-a', so the chain is cyclic."},
      {"middle removed",
       [](Fixture& f) {
         // anc-b is never written, so neither anc-a nor anc-c is claimed by an anchor on disk, and
         // there are two candidate tips.
         f.put("anc-a", std::nullopt);
         f.put("anc-c", "anc-b");
       },
       "the signed anchors in " + d +
           " do not form one chain: 2 of them are claimed as a parent by no other anchor (anc-a, anc-c), so the tip "
           "is ambiguous. Anchors naming a parent that is not on disk: [anc-c -> anc-b]."},
      {"detached cycle",
       [](Fixture& f) {
         f.put("anc-r", std::nullopt);
         f.put("anc-t", "anc-r");
         // anc-x and anc-y claim each other, so neither competes for the tip. They are noticed
         // because the walk from anc-t reaches just two of the four anchors.
         f.put("anc-x", "anc-y");
         f.put("anc-y", "anc-x");
       },
       "2 signed anchor(s) in " + d +
           " are not reachable from the chain tip 'anc-t' (anc-x, anc-y). The chain has a hole \u2014 an anchor was "
           "removed from the middle, or a second detached chain is present. Anchors naming a parent that is not on "
           "disk: []."},
      {"duplicate id",
       [](Fixture& f) {
         f.put("anc-a", std::nullopt);
         f.put("anc-a", std::nullopt, nullptr, "copy");
       },
       "two signed anchor files in " + d + " claim the same anchor id 'anc-a'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so leftovers from the previous layout would change the next
    // verdict.
    fs::remove_all(anchors);
    fs::create_directories(anchors);
    c.layout(*this);
    EXPECT_EQ(detail_of(derive()), c.detail);
  }
}

TEST_F(Fixture, MemoSkipsOnlyKnownSignaturesAndKeepsVerdicts) {
  put("anc-a", std::nullopt);
  put("anc-f", "anc-a", &other);
  SignatureMemo memo;
  auto first = AnchorChain::derive(anchors, key.public_key, &memo);
  // The second run gets the memo the first one has used. Tip and exclusions must stay the same,
  // and above all the foreign anchor must not pass on the second run.
  auto second = AnchorChain::derive(anchors, key.public_key, &memo);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->tip, second->tip);
  EXPECT_EQ(first->excluded, second->excluded);
  EXPECT_EQ(second->excluded, std::vector<std::string>{"anc-f"});
}

}  // namespace
}  // namespace rudivir::trust_directory

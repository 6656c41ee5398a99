/*
 * Checks posture levels in two settings: a posture store used on its own, and the transitions that
 * a project makes. The store tests pass in their own times, for the records as well as for the
 * attested clock, so the limits can be hit exactly. The project tests work in a temporary
 * directory and follow a transition into its anchor, the manifest and the project's own store. The
 * last test keeps several handles on one directory, to show that a transition is judged by the
 * state on disk and not by what a handle loaded earlier.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "crypto/hex.h"
#include "trust_directory/posture_store.h"
#include "trust_directory/project.h"

namespace rudivir::trust_directory {
namespace {

// An attested clock that returns the time it was built with, whatever request it is given.
struct FixedTime : AttestedTimeSource {
  core::Timestamp now;
  explicit FixedTime(core::Timestamp t) : now(t) {}
  std::expected<core::Timestamp, std::string> attested_now(std::string_view) override { return now; }
};

// Builds the evidence for one change. The tenant is a parameter because it must equal the tenant
// named in the call, and one check below passes a different one on purpose.
PostureRecord record(const std::string& tenant, core::Timestamp t, std::optional<core::Timestamp> recovered = {}) {
  PostureRecord r;
  r.tenant_id = tenant;
  r.agent_id = "agent";
  r.time = t;
  r.recovered_at = recovered;
  return r;
}

TEST(PostureStore, HistoryWalksBackFromTheLastAppended) {
  PostureStore store;
  const core::Timestamp t1{1000, 0}, t2{2000, 0};
  ASSERT_TRUE(store.record_posture("t", "agent", 3, record("t", t1)));
  ASSERT_TRUE(store.record_posture("t", "agent", 4, record("t", t2)));
  ASSERT_TRUE(store.record_posture("t", "agent", 2, record("t", {1500, 0})));  // out of time order
  // A time before the earliest record gives level 0, not an error.
  EXPECT_EQ(*store.posture_at("t", "agent", {999, 0}), 0);
  // The walk starts at the record appended last, and its time of 1500 is already at or before
  // 1600, so the answer is 2.
  EXPECT_EQ(*store.posture_at("t", "agent", {1600, 0}), 2);
  // Here 1500 and 2000 both lie after 1200 and are passed over, which leaves the record at 1000
  // with level 3.
  EXPECT_EQ(*store.posture_at("t", "agent", {1200, 0}), 3);
  EXPECT_EQ(*store.posture_at("t", "other", t2), 0);
  EXPECT_EQ(store.posture_at("", "agent", t2).error().to_string(), "tenant_id must not be empty");
  EXPECT_EQ(store.record_posture("t", "agent", 3, record("u", t1)).error().to_string(),
            "evidence tenant_id does not match call tenant_id");
}

TEST(PostureStore, CoolingOffEndsSevenDaysAfterTheLatestRecovery) {
  PostureStore store;
  const core::Timestamp r_early{1'700'000'000, 0};
  const core::Timestamp r{1'700'100'000, 250};
  ASSERT_TRUE(store.record_posture("t", "agent", 2, record("t", {1'600'000'000, 0}, r)));
  ASSERT_TRUE(store.record_posture("t", "agent", 2, record("t", {1'600'000'001, 0}, r_early)));
  EXPECT_EQ(store.recovered_at("t", "agent"), r);  // a later-recorded earlier recovery does not win

  // The end of the period is the recovery time moved on by kCoolingOffSeconds, with its 250
  // nanoseconds kept.
  const core::Timestamp until{r.secs + kCoolingOffSeconds, r.nanos};
  FixedTime at_end(until), after(core::Timestamp{until.secs + 1, until.nanos});
  // The limit is inclusive: an upgrade from 2 to 4 exactly at the end is still refused, and passes
  // one second later.
  auto refused = store.check_transition("t", "agent", 4, &at_end, "req");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PostureStoreError::Kind::CoolingOffActive);
  EXPECT_TRUE(refused.error().to_string().starts_with("posture upgrade refused: post-recovery cooling-off active until "));
  EXPECT_TRUE(store.check_transition("t", "agent", 4, &after, "req"));
  EXPECT_TRUE(store.check_transition("t", "agent", 2, &at_end, "req"));  // not an upgrade
  // After a recovery, an upgrade needs an attested time. Having no source and passing an empty
  // request string both count as not having one, even when the period is over.
  EXPECT_EQ(store.check_transition("t", "agent", 4).error().kind, PostureStoreError::Kind::AttestedTimeUnavailable);
  EXPECT_EQ(store.check_transition("t", "agent", 4, &after, "").error().kind,
            PostureStoreError::Kind::AttestedTimeUnavailable);
  // One nanosecond past the end is enough to be free of the period, so the comparison goes down to
  // nanoseconds.
  EXPECT_FALSE(cooling_off_until(r, 3, 4, {until.secs, until.nanos + 1}));
}

struct PostureProject : ::testing::Test {
  fs::path base;
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "trustdir-posture-XXXXXX").string();
    // mkdtemp fills in the name inside the string's own buffer and returns that buffer, so the
    // path is copied into base before the string goes away.
    base = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(base); }
};

TEST_F(PostureProject, SingleStepsAreAnchoredAndJumpsRefused) {
  auto p = TrustProject::create(base / "p", "demo", "ann", std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->posture_or_default(), TrustLevel::Supervised);
  // Full lies two steps above Supervised, and a transition may move by one step only.
  auto jump = p->transition_posture(TrustLevel::Full, "why");
  ASSERT_FALSE(jump);
  EXPECT_EQ(jump.error().to_string(), "invalid posture transition from Supervised to Full");
  ASSERT_TRUE(p->transition_posture(TrustLevel::Autonomous, "earned"));
  // After the transition the chain tip is the id of the new anchor, which is also its file name.
  auto anchor = read_json_file<AnchorRecord>(base / "p/anchors" / (*p->chain_tip() + ".json"));
  ASSERT_TRUE(anchor);
  EXPECT_TRUE(anchor->anchor_id.starts_with("anc-posture-"));
  EXPECT_EQ(anchor->record_id, "posture-Supervised-to-Autonomous");
  EXPECT_EQ(anchor->anchor_type, "posture_transition");
  auto manifest = read_json_file<ProjectManifest>(base / "p/manifest.json");
  EXPECT_EQ(manifest->trust_posture, "Autonomous");
  EXPECT_EQ(manifest->anchor_count, 1u);
  // The project records its transition under the organization and the second name given to create,
  // as tenant and agent. Autonomous is stored as level 4.
  EXPECT_EQ(*p->posture_store().posture_at("demo", "ann", core::Timestamp::now()), 4);

  // A same-level move needs no key and writes nothing.
  auto loaded = TrustProject::load(base / "p", AuthorityKeySource::from_env("TRUSTDIR_TEST_UNSET"));
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->transition_posture(TrustLevel::Autonomous, "noop"));
  // Autonomous to Full is a legal single step, so what stops it is the missing signing key.
  EXPECT_EQ(loaded->transition_posture(TrustLevel::Full, "x").error().kind, TrustDirError::Kind::KeyNotFound);
}

TEST_F(PostureProject, ConcurrentChangeIsSeenAfterTheRefresh) {
  auto a = TrustProject::create(base / "p", "demo", "ann", std::nullopt);
  ASSERT_TRUE(a);
  const std::string key = *a->export_operational_key_hex();
  TrustRoot root((base / "p").string());
  // The key file holds hex text, which has to be decoded before it can serve as a public key.
  auto bytes = *crypto::hex_decode(*read_file_nofollow(base / "p/keys/authority.pub"));
  crypto::Ed25519PublicKey authority{};
  std::copy(bytes.begin(), bytes.end(), authority.begin());
  auto b = TrustProject::load(base / "p", AuthorityKeySource::of_key(authority));
  ASSERT_TRUE(b && b->set_operational_key_hex(key, &root));

  ASSERT_TRUE(a->transition_posture(TrustLevel::Autonomous, "one"));
  // b still holds Supervised, from which Restricted is one step; on disk it is two.
  auto jump = b->transition_posture(TrustLevel::Restricted, "two");
  ASSERT_FALSE(jump);
  // The message names Autonomous as the starting level, so b reread the manifest before it judged
  // the step.
  EXPECT_EQ(jump.error().to_string(), "invalid posture transition from Autonomous to Restricted");
  // A target reached meanwhile is a no-op after the refresh.
  ASSERT_TRUE(a->transition_posture(TrustLevel::Full, "three"));
  // This handle is loaded while the disk says Full, so its later move to Autonomous looks like a
  // real step until it refreshes.
  auto c = TrustProject::load(base / "p", AuthorityKeySource::of_key(authority));
  ASSERT_TRUE(c && c->set_operational_key_hex(key, &root));
  ASSERT_TRUE(a->transition_posture(TrustLevel::Autonomous, "four"));
  ASSERT_TRUE(c->transition_posture(TrustLevel::Autonomous, "five"));
  // The first handle moved three times, to Autonomous, to Full and back. The refused jump and the
  // no-op added no anchor, so the count stays at 3.
  EXPECT_EQ(read_json_file<ProjectManifest>(base / "p/manifest.json")->anchor_count, 3u);
}

}  // namespace
}  // namespace rudivir::trust_directory

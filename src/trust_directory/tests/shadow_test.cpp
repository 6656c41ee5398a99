/*
 * Exercises shadow mode, where a candidate envelope is evaluated beside the production one while
 * production's verdict is returned. The first tests use ShadowEnforcer in memory: evaluate adds a
 * record to a bounded buffer and raises lifetime counters, and report derives its rates and
 * recommendation from them. The later tests take a TrustProject through enabling, disabling and
 * promotion, then reload it from disk to compare files, anchors and the verified chain. A
 * production envelope must exist before enabling, and shadow mode must be active before promotion.
 * The crash tests kill a forked writer and check what the next load makes of the leftovers.
 */
#include "trust_directory/shadow.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <thread>

#include "core/log.h"
#include "trust_directory/canonical.h"
#include "trust_directory/tests/project_fixture.h"

namespace rudivir::trust_directory {
namespace {

// Blocking more actions makes an envelope tighter, so the lists passed here decide which of two
// envelopes is the stricter.
ConstraintEnvelope blocking(std::vector<std::string> actions) {
  ConstraintEnvelope e;
  e.operational.blocked_actions = std::move(actions);
  return e;
}

// Gives an empty string for an accepted configuration, so one table can hold both outcomes. The
// envelopes stay empty because only the configuration is under test.
std::string build_error(const ShadowConfig& config) {
  auto built = ShadowEnforcer::build({}, {}, config);
  return built ? std::string() : built.error().to_string();
}

TEST(ShadowEnforcer, ConfigurationIsCheckedInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    ShadowConfig config;
    std::string error;
  } cases[] = {
      {{0, true, 100, 0.05, 0.2}, "constraint violation: max_records must be greater than zero"},
      {{1000000, true, 100, 0.05, 0.2}, ""},
      {{1000001, true, 100, 0.05, 0.2}, "constraint violation: max_records (1000001) exceeds limit (1000000)"},
      {{10, true, 100, 0.0, 1.0}, ""},
      {{10, true, 100, 2.0, 0.2}, "constraint violation: promote_threshold (2) must be between 0.0 and 1.0"},
      {{10, true, 100, nan, 0.2}, "constraint violation: promote_threshold (NaN) must be between 0.0 and 1.0"},
      {{10, true, 100, 0.05, 1.5}, "constraint violation: revert_threshold (1.5) must be between 0.0 and 1.0"},
      {{10, true, 100, 0.3, 0.3},
       "constraint violation: promote_threshold (0.3) must be less than revert_threshold (0.3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_error(c.config), c.error);

  // The capture has to exist before build runs, since the warning is logged there. Zero samples
  // are allowed and must warn exactly once.
  core::ScopedLogCapture capture;
  ASSERT_TRUE(ShadowEnforcer::build({}, {}, {10, true, 0, 0.05, 0.2}));
  int warnings = 0;
  for (const auto& e : capture.events()) {
    if (e.target == "trustdir::shadow" &&
        e.event == "min_samples_for_recommend is 0: recommendations will be made from the first evaluation") {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1);
}

TEST(ShadowEnforcer, BufferSlidesAndCountersSurviveClearing) {
  // A buffer of one record makes the second evaluation push out the first, which separates the
  // buffered figures from the lifetime ones.
  auto shadow = *ShadowEnforcer::build({}, blocking({"rm"}), {1, true, 100, 0.05, 0.2});
  EXPECT_EQ(shadow->evaluate("rm", {}), Verdict::AutoApproved);  // production decides
  EXPECT_EQ(shadow->evaluate("ls", {}), Verdict::AutoApproved);
  auto records = shadow->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].action, "ls");
  EXPECT_FALSE(records[0].divergent);
  auto report = shadow->report();
  // total_evaluated counts what the buffer holds now, here 1, whereas the lifetime counters still
  // include the dropped "rm" divergence: 1 of 2, a rate of 0.5.
  EXPECT_EQ(report.total_evaluated, 1u);
  EXPECT_EQ(report.lifetime_evaluations, 2u);
  EXPECT_EQ(report.lifetime_divergences, 1u);
  EXPECT_DOUBLE_EQ(report.lifetime_divergence_rate, 0.5);
  shadow->clear_records();
  report = shadow->report();
  EXPECT_EQ(report.total_evaluated, 0u);
  // An empty buffer reports a rate of 0.0, without a division by zero, and recommends Keep, since
  // it holds fewer samples than required.
  EXPECT_EQ(report.divergence_rate, 0.0);
  EXPECT_EQ(report.recommendation, ShadowRecommendation::Keep);
  EXPECT_EQ(report.lifetime_evaluations, 2u);
}

// Both thresholds are strict: 4 of 100 is below 0.05 and promotes, 21 of 100 is above 0.2 and
// reverts, and the exact values 0.05 and 0.2 keep. The default buffer of 10000 holds each run
// whole, so the order of divergent and agreeing calls has no effect on the rate.
TEST(ShadowEnforcer, RecommendationNeedsSamplesAndStrictThresholds) {
  struct Case {
    int divergent;
    int agreeing;
    ShadowRecommendation expected;
  } cases[] = {
      {99, 0, ShadowRecommendation::Keep},     // fewer than 100 samples
      {100, 0, ShadowRecommendation::Revert},  // rate 1.0
      {5, 95, ShadowRecommendation::Keep},     // rate equal to promote_threshold
      {20, 80, ShadowRecommendation::Keep},    // rate equal to revert_threshold
      {4, 96, ShadowRecommendation::Promote},
      {21, 79, ShadowRecommendation::Revert},
  };
  for (const auto& c : cases) {
    auto shadow = *ShadowEnforcer::build({}, blocking({"rm"}), ShadowConfig{});
    for (int i = 0; i < c.divergent; ++i) shadow->evaluate("rm", {});
    for (int i = 0; i < c.agreeing; ++i) shadow->evaluate("ls", {});
    EXPECT_EQ(shadow->report().recommendation, c.expected) << c.divergent << "/" << c.agreeing;
  }
}

TEST(ShadowEnforcer, DivergenceDirectionIsCounted) {
  // Candidate blocks what production allows: more restrictive. Production blocks
  // what the candidate allows: more permissive.
  auto restrictive = *ShadowEnforcer::build({}, blocking({"rm"}), ShadowConfig{});
  // One evaluation puts 1.0 into the field for its direction and must leave the other at 0.0.
  restrictive->evaluate("rm", {});
  EXPECT_EQ(restrictive->report().false_negative_decrease, 1.0);
  EXPECT_EQ(restrictive->report().false_positive_increase, 0.0);
  auto permissive = *ShadowEnforcer::build(blocking({"rm"}), {}, ShadowConfig{});
  EXPECT_EQ(permissive->evaluate("rm", {}), Verdict::Blocked);
  EXPECT_EQ(permissive->report().false_positive_increase, 1.0);
  auto record = permissive->records().at(0);
  EXPECT_EQ(record.production_verdict, Verdict::Blocked);
  EXPECT_EQ(record.candidate_verdict, Verdict::AutoApproved);
  EXPECT_TRUE(record.divergent);
}

// Eight threads make 500 calls each, 4000 in all. Odd steps ask for "rm", 250 per thread, which
// gives 2000 divergences; a lost update would show in either total.
TEST(ShadowEnforcer, ConcurrentEvaluationsKeepTheBoundAndTheCounts) {
  auto shadow = *ShadowEnforcer::build({}, blocking({"rm"}), {64, true, 100, 0.05, 0.2});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it; the enforcer is captured
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        shadow->evaluate(i % 2 ? "rm" : "ls", {});
        // One thread also reads now and then, so that reports run while the others are writing.
        if (t == 0 && i % 50 == 0) (void)shadow->report();
      }
    });
  }
  // The figures are final only after every thread has been joined.
  for (auto& th : threads) th.join();
  auto report = shadow->report();
  EXPECT_EQ(report.lifetime_evaluations, 4000u);
  EXPECT_EQ(report.lifetime_divergences, 2000u);
  EXPECT_EQ(report.total_evaluated, 64u);
  EXPECT_EQ(shadow->records().size(), 64u);
}

TEST(ShadowFiles, ConfigAndRecordsForms) {
  EXPECT_EQ(shadow_config_to_json(ShadowConfig{}),
            "{\n  \"max_records\": 10000,\n  \"persist_records\": true,\n  \"min_samples_for_recommend\": 100,\n"
            "  \"promote_threshold\": 0.05,\n  \"revert_threshold\": 0.2\n}");
  EXPECT_EQ(shadow_records_to_json({}), "[]");
  // Only max_records and persist_records are required; the three other settings fall back to their
  // defaults.
  auto only_required = core::record_from_json<ShadowConfig>(R"({"max_records": 50, "persist_records": false})");
  ASSERT_TRUE(only_required);
  EXPECT_EQ(only_required->max_records, 50u);
  EXPECT_FALSE(only_required->persist_records);
  EXPECT_EQ(only_required->min_samples_for_recommend, 100u);
  EXPECT_EQ(only_required->promote_threshold, 0.05);
  EXPECT_EQ(only_required->revert_threshold, 0.2);
  // In turn: a required key missing, a negative count, a fractional count and a repeated key.
  for (const char* bad : {R"({"persist_records": true})", R"({"max_records": -1, "persist_records": true})",
                          R"({"max_records": 1.5, "persist_records": true})",
                          R"({"max_records": 1, "max_records": 2, "persist_records": true})"}) {
    EXPECT_FALSE(core::record_from_json<ShadowConfig>(bad)) << bad;
  }
  EXPECT_EQ(core::record_from_json<ShadowConfig>("{}").error().to_string(),
            "missing field `max_records` at line 1 column 2");
  // The quotation mark in the action must be escaped in the output, and the verdicts appear under
  // their lower-case names.
  ShadowRecord r{*core::parse_rfc3339("2026-01-02T03:04:05Z"), "a\"b", Verdict::Held, Verdict::Blocked, true};
  EXPECT_EQ(shadow_records_to_json({r}),
            "[\n  {\n    \"timestamp\": \"2026-01-02T03:04:05Z\",\n    \"action\": \"a\\\"b\",\n"
            "    \"production_verdict\": \"held\",\n    \"candidate_verdict\": \"blocked\",\n"
            "    \"divergent\": true\n  }\n]");
}

// ---- the life cycle on a project -------------------------------------------------

struct ShadowProject : ProjectFixture {
  // Reads the anchor files from disk instead of asking a handle. Files that do not read as anchors
  // are skipped, and the directory order is unspecified, so callers must not rely on the position
  // of a result.
  std::vector<AnchorRecord> anchors_of_type(const std::string& type) {
    std::vector<AnchorRecord> out;
    for (const auto& entry : fs::directory_iterator(dir / "anchors")) {
      auto a = read_json_file<AnchorRecord>(entry.path());
      if (a && a->anchor_type == type) out.push_back(*a);
    }
    return out;
  }
  // Opens the project with the authority's public key alone, which is enough to check signatures
  // but not to make them. EXPECT is used because a function that returns a value cannot use
  // ASSERT.
  TrustProject load() {
    auto p = TrustProject::load(dir, AuthorityKeySource::of_key(authority_pub()));
    EXPECT_TRUE(p) << p.error().to_string();
    return std::move(*p);
  }
};

TEST_F(ShadowProject, EnableNeedsAProductionEnvelopeAndATighterCandidate) {
  TrustProject bare = create();
  auto e = bare.enable_shadow({});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(),
            "constraint violation: cannot enable shadow mode: no production constraint envelope configured");
  EXPECT_FALSE(fs::exists(dir / "shadow"));
  // The first project is removed so that a second one, with a production envelope, can be created
  // in the same place.
  fs::remove_all(dir);

  TrustProject p = create(blocking({"rm"}));
  // An empty candidate blocks nothing and is therefore looser than an envelope that blocks "rm".
  auto looser = p.enable_shadow({});
  ASSERT_FALSE(looser);
  EXPECT_EQ(looser.error().to_string(),
            "constraint violation: candidate envelope must be tighter than or equal to production envelope");
  ASSERT_TRUE(p.enable_shadow(blocking({"rm"})));  // equal is accepted
  {
    // Enabling again while shadow mode is active replaces the enforcer, and the loss of its
    // records must be logged.
    core::ScopedLogCapture capture;
    ASSERT_TRUE(p.enable_shadow(blocking({"rm", "mv"})));
    bool warned = false;
    for (const auto& ev : capture.events()) {
      warned |= ev.event == "replacing active shadow enforcer; previous records discarded";
    }
    EXPECT_TRUE(warned);
  }
  EXPECT_EQ(slurp(dir / "shadow/config.json"), shadow_config_to_json(ShadowConfig{}));
  EXPECT_EQ(slurp(dir / "shadow/candidate_envelope.json"), blocking({"rm", "mv"}).to_json());
  EXPECT_TRUE(fs::is_directory(dir / "shadow/records"));
  auto enabled = anchors_of_type("shadow_enabled");
  // Two enables succeeded and each left an anchor; the refused looser candidate left none.
  ASSERT_EQ(enabled.size(), 2u);
  const std::string hash = blocking({"rm", "mv"}).envelope_hash();
  // Rebuilds the payload that the anchor commits to, so that a change in its keys or values shows
  // as a different hash.
  core::ValueMap payload;
  payload.insert("action", core::Value("shadow_enabled"));
  payload.insert("candidate_envelope_hash", core::Value(std::string_view(hash)));
  const std::string expected_hash = canonical_hash(core::Value(std::move(payload)));
  bool found = false;
  // The two anchors carry different candidate hashes and come in no fixed order, so the second one
  // is picked by its record id.
  for (const auto& a : enabled) {
    if (a.record_id == "shadow-enable-" + hash.substr(0, 12)) found = a.record_hash == expected_hash;
  }
  EXPECT_TRUE(found);

  // The caller gets production's approval although the candidate would block "mv"; the
  // disagreement shows in the report alone.
  EXPECT_EQ(p.shadow_check("mv", {}), Verdict::AutoApproved);  // production's verdict
  EXPECT_EQ(p.shadow_enforcer()->report().divergent_count, 1u);
  TrustProject loaded = load();
  ASSERT_TRUE(loaded.shadow_enforcer());  // restored from disk, with no records
  // The candidate and configuration survive a reload, but the counters start again from zero.
  EXPECT_EQ(loaded.shadow_enforcer()->report().lifetime_evaluations, 0u);
  EXPECT_EQ(*loaded.shadow_candidate(), blocking({"rm", "mv"}));
  EXPECT_TRUE(loaded.verify()->is_valid);
}

TEST_F(ShadowProject, DisableWritesTheReportAnchorAndRemovesTheDirectory) {
  TrustProject p = create(blocking({"rm"}));
  auto nothing = p.disable_shadow();
  ASSERT_TRUE(nothing);
  // Disabling when nothing is active succeeds with an empty optional, so callers must check both
  // the result and the optional inside it.
  EXPECT_FALSE(*nothing);
  ASSERT_TRUE(p.enable_shadow(blocking({"rm"})));
  auto report = p.disable_shadow();
  ASSERT_TRUE(report && *report) << report.error().to_string();
  EXPECT_EQ((*report)->total_evaluated, 0u);
  EXPECT_FALSE(fs::exists(dir / "shadow"));
  EXPECT_FALSE(p.shadow_enforcer());
  auto disabled = anchors_of_type("shadow_disabled");
  ASSERT_EQ(disabled.size(), 1u);
  // The anchor commits to the closing report. No evaluation took place, hence the zero counts, the
  // rate of 0.0 and the recommendation Keep.
  core::ValueMap payload;
  payload.insert("action", core::Value("shadow_disabled"));
  payload.insert("total_evaluated", core::Value(std::uint64_t{0}));
  payload.insert("divergent_count", core::Value(std::uint64_t{0}));
  payload.insert("divergence_rate", core::Value(0.0));
  payload.insert("recommendation", core::Value("Keep"));
  const std::string hash = canonical_hash(core::Value(std::move(payload)));
  EXPECT_EQ(disabled[0].record_hash, hash);
  // The record id is cut from the hash of the report payload here, while the anchors for enabling
  // and promotion use the envelope hash.
  EXPECT_EQ(disabled[0].record_id, "shadow-disable-" + hash.substr(0, 12));
  TrustProject loaded = load();
  EXPECT_FALSE(loaded.shadow_enforcer());
  EXPECT_TRUE(loaded.verify()->is_valid);
}

TEST_F(ShadowProject, PromoteAdoptsTheCandidate) {
  TrustProject p = create(blocking({"rm"}));
  auto inactive = p.shadow_promote();
  ASSERT_FALSE(inactive);
  EXPECT_EQ(inactive.error().to_string(), "constraint violation: cannot promote: shadow mode is not active");
  ASSERT_TRUE(p.enable_shadow(blocking({"rm", "mv"})));
  ASSERT_TRUE(p.shadow_promote());
  // Promotion puts the candidate's text in place as the production envelope and ends shadow mode,
  // so "mv" is now really blocked.
  EXPECT_EQ(slurp(dir / "constraint-envelope.json"), blocking({"rm", "mv"}).to_json());
  EXPECT_FALSE(fs::exists(dir / "shadow"));
  EXPECT_EQ(p.shadow_check("mv", {}), Verdict::Blocked);
  auto promoted = anchors_of_type("shadow_promoted");
  ASSERT_EQ(promoted.size(), 1u);
  EXPECT_EQ(promoted[0].record_id, "shadow-promote-" + blocking({"rm", "mv"}).envelope_hash().substr(0, 12));
  // The first promotion ended shadow mode, so a second one is refused like one that was never
  // enabled.
  EXPECT_EQ(p.shadow_promote().error().to_string(), "constraint violation: cannot promote: shadow mode is not active");
  TrustProject loaded = load();
  EXPECT_EQ(*loaded.envelope(), blocking({"rm", "mv"}));
  EXPECT_TRUE(loaded.verify()->is_valid);
}

TEST_F(ShadowProject, AShadowLinkIsNeverFollowed) {
  TrustProject p = create(blocking({"rm"}));
  const fs::path elsewhere = base / "elsewhere";
  fs::create_directories(elsewhere);
  // The link stands where the shadow directory would be created; following it would write the
  // candidate files outside the project.
  fs::create_symlink(elsewhere, dir / "shadow");
  auto e = p.enable_shadow(blocking({"rm"}));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, TrustDirError::Kind::Io);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(p.shadow_enforcer());
  // A link planted while shadow mode is active is unlinked on disable, its target kept.
  fs::remove(dir / "shadow");
  ASSERT_TRUE(p.enable_shadow(blocking({"rm"})));
  // Swaps the real directory for a link behind the handle's back, while its enforcer is still
  // active in memory.
  fs::remove_all(dir / "shadow");
  fs::create_symlink(elsewhere, dir / "shadow");
  ASSERT_TRUE(atomic_write(elsewhere / "keep", "k"));
  // A records directory in the target gives a final report somewhere to land if the link were
  // followed, so the check for latest.json means something.
  fs::create_directories(elsewhere / "records");
  ASSERT_TRUE(p.disable_shadow());
  EXPECT_FALSE(fs::exists(elsewhere / "records/latest.json"));
  // symlink_status looks at the link itself; a plain exists would follow it and could miss a
  // dangling link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "shadow")));
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));
}

// Separates two keys: the authority key, held by the creating handle, is needed to enable and to
// promote, while the operational key is enough to disable.
TEST_F(ShadowProject, LoadedHandlesLackTheAuthorityKey) {
  TrustProject created = create(blocking({"rm"}));
  const std::string key = *created.export_operational_key_hex();
  ASSERT_TRUE(created.enable_shadow(blocking({"rm"})));
  TrustRoot root(dir.string());
  // This handle gets the operational key but not the authority's signing key, so it can record
  // events but cannot sign an envelope.
  TrustProject loaded = load_armed(key, root);
  auto e = loaded.enable_shadow(blocking({"rm"}));
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().to_string().starts_with(
      "key not found: cannot enable shadow mode: the OUT-OF-BAND authority signing key is not available"));
  auto promote = loaded.shadow_promote();
  ASSERT_FALSE(promote);
  EXPECT_TRUE(promote.error().to_string().starts_with("key not found: cannot promote a shadow candidate: "));
  ASSERT_TRUE(loaded.shadow_candidate());  // kept after the refusal
  // An unarmed handle may still leave shadow mode alone when it is inactive.
  TrustProject unarmed = load();
  ASSERT_TRUE(unarmed.shadow_enforcer());
  // A handle without the operational key cannot anchor the event, so disabling is refused and the
  // enforcer stays in place.
  auto d = unarmed.disable_shadow();
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().to_string().starts_with("key not found: cannot disable shadow mode: "));
  EXPECT_TRUE(unarmed.shadow_enforcer());
  // The armed loaded handle can disable.
  ASSERT_TRUE(loaded.disable_shadow());
  EXPECT_FALSE(fs::exists(dir / "shadow"));
}

// Two handles on one project take turns without reloading in between. Each write has to build on
// what the other left on disk, or the chain would not verify.
TEST_F(ShadowProject, EventsChainOnAnotherHandlesWrites) {
  TrustProject created = create(blocking({"rm"}));
  const std::string key = *created.export_operational_key_hex();
  TrustRoot root(dir.string());
  TrustProject other = load_armed(key, root);
  ASSERT_TRUE(other.record_decision(decision(1)));
  ASSERT_TRUE(created.enable_shadow(blocking({"rm"})));
  ASSERT_TRUE(other.record_decision(decision(2)));
  ASSERT_TRUE(created.disable_shadow());
  TrustProject loaded = load();
  auto report = loaded.verify();
  EXPECT_TRUE(report->is_valid);
  // Two decisions plus the enable and disable events make four anchors; the shadow events do not
  // count as decisions.
  EXPECT_EQ(loaded.manifest().anchor_count, 4u);
  EXPECT_EQ(loaded.manifest().decision_count, 2u);
}

TEST_F(ShadowProject, LoadSettlesLeftoverShadowDirectories) {
  TrustProject created = create(blocking({"rm"}));
  ASSERT_TRUE(created.enable_shadow(blocking({"rm"})));
  // A candidate without its signature makes the load fail outright. It is not treated as an
  // unfinished enable, which would drop it silently.
  fs::remove(dir / "shadow/candidate_envelope.sig");
  auto unsigned_candidate = TrustProject::load(dir, AuthorityKeySource::of_key(authority_pub()));
  ASSERT_FALSE(unsigned_candidate);
  EXPECT_TRUE(unsigned_candidate.error().to_string().find("shadow candidate envelope signature missing at ") !=
              std::string::npos)
      << unsigned_candidate.error().to_string();
  // With the candidate text gone as well, the directory counts as a leftover and is removed by the
  // load.
  fs::remove(dir / "shadow/candidate_envelope.json");
  TrustProject cleaned = load();
  EXPECT_FALSE(cleaned.shadow_enforcer());
  EXPECT_FALSE(fs::exists(dir / "shadow"));

  // A configuration the enforcer refuses turns shadow mode off at load.
  ASSERT_TRUE(created.enable_shadow(blocking({"rm"})));
  // Writes a configuration that ShadowEnforcer::build refuses. The load must still succeed, with
  // shadow mode off, its directory removed and the reason logged.
  ASSERT_TRUE(write_shadow_config(dir / "shadow/config.json", {0, true, 100, 0.05, 0.2}));
  core::ScopedLogCapture capture;
  TrustProject refused = load();
  EXPECT_FALSE(refused.shadow_enforcer());
  EXPECT_FALSE(fs::exists(dir / "shadow"));
  bool warned = false;
  for (const auto& ev : capture.events()) {
    warned |= ev.event ==
              "failed to restore shadow enforcer, disabling shadow mode: constraint violation: max_records must be "
              "greater than zero";
  }
  EXPECT_TRUE(warned);
}

// Forks a writer that dies at a chosen step of enabling, then checks that the project loads and
// verifies from what is left on disk.
TEST_F(ShadowProject, WritersKilledMidEnableLeaveALoadableProject) {
  TrustProject created = create(blocking({"rm"}));
  for (CrashPoint point : {CrashPoint::ShadowConfigFile, CrashPoint::ShadowCandidatePair}) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The crash point is set in the child alone, so the parent's handle is not affected by it.
      // If the point is missed, the child exits normally and the signal check below fails.
      set_crash_point_for_testing(point);
      (void)created.enable_shadow(blocking({"rm"}));
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    TrustProject loaded = load();
    // Without the candidate the directory is cleaned up; with it shadow mode resumes.
    EXPECT_EQ(static_cast<bool>(loaded.shadow_enforcer()), point == CrashPoint::ShadowCandidatePair);
    EXPECT_TRUE(loaded.verify()->is_valid);
  }
  // The parent's handle knows nothing of what the dead children wrote, yet must be able to enable
  // and disable over their leftovers.
  ASSERT_TRUE(created.enable_shadow(blocking({"rm"})));
  ASSERT_TRUE(created.disable_shadow());
  EXPECT_TRUE(load().verify()->is_valid);
}

TEST_F(ShadowProject, WritersKilledBetweenThePairRenamesAreSettledAtLoad) {
  TrustProject created = create(blocking({"rm"}));
  // Runs the body in a child that is to die between the two renames of a text and signature pair.
  // The result is true only if SIGKILL ended it, so a body that runs to its end is reported as a
  // failure.
  auto killed = [&](auto&& body) {
    pid_t child = ::fork();
    if (child == 0) {
      set_pair_crash_for_testing(true);
      body();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  };
  // The first candidate pair: its signature in place, its text still pending.
  ASSERT_TRUE(killed([&] { (void)created.enable_shadow(blocking({"rm"})); }));
  EXPECT_TRUE(fs::exists(dir / "shadow/candidate_envelope.json.pending"));
  // The first candidate never got its text in place, so the load discards the directory instead of
  // resuming shadow mode.
  TrustProject settled = load();
  EXPECT_FALSE(settled.shadow_enforcer());
  EXPECT_FALSE(fs::exists(dir / "shadow"));

  // Promotion: the new production signature is in place, its text pending; the load
  // completes the pair since the signature verifies over the pending text.
  ASSERT_TRUE(created.enable_shadow(blocking({"rm", "mv"})));
  // Enabling ran in the parent without the crash setting, so the kill can only hit the pair
  // written by the promotion.
  ASSERT_TRUE(killed([&] { (void)created.shadow_promote(); }));
  EXPECT_TRUE(fs::exists(dir / "constraint-envelope.json.pending"));
  TrustProject promoted = load();
  // The loaded envelope is the promoted one, and the pending file is gone once the load has
  // settled the pair.
  EXPECT_EQ(*promoted.envelope(), blocking({"rm", "mv"}));
  EXPECT_FALSE(fs::exists(dir / "constraint-envelope.json.pending"));
  EXPECT_TRUE(promoted.shadow_enforcer());  // the shadow directory was not removed yet
  EXPECT_TRUE(promoted.verify()->is_valid);
}

}  // namespace
}  // namespace rudivir::trust_directory

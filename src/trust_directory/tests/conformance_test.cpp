/*
 * Runs the conformance suite and single steps against a project on disk and checks the counts,
 * messages and level they give. Whole-suite tests compare totals for each target level; one test
 * swaps in a step function that throws; another calls steps by id while it edits the files under
 * dir. The open TrustProject and the edits share that directory, so in the last test each
 * expectation depends on the edits made before it.
 */
#include "trust_directory/conformance.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "trust_directory/tests/project_fixture.h"

namespace rudivir::trust_directory {
namespace {

struct Conformance : ProjectFixture {
  // An id with no row yields a Failed placeholder, so a renamed or dropped row shows up as a
  // failed expectation. It is static because the function returns a reference that must outlive
  // the call.
  static const ConformanceTestResult& result(const ConformanceReport& r, std::string_view id) {
    for (const auto& x : r.results) {
      if (x.name == id) return x;
    }
    static const ConformanceTestResult none{"<missing>", TestOutcome::Failed, "missing", 0};
    return none;
  }
  static std::string failures(const ConformanceReport& r) {
    std::string out;
    for (const auto& x : r.results) {
      // Undetermined rows are listed too, since anything other than Passed counts here.
      if (x.outcome != TestOutcome::Passed) out += x.name + ": " + x.message + "\n";
    }
    return out;
  }
};

TEST_F(Conformance, LevelsRunTheirRowsAndACreatedProjectIsComplete) {
  TrustProject p = create(ConstraintEnvelope{});
  // In each case total and skipped add up to the same 26 rows: 12 + 14, 22 + 4 and 26 + 0. So
  // Conformant adds ten rows to Compatible, and Complete adds the last four.
  struct Case {
    ConformanceLevel target;
    std::uint64_t total, skipped;
    ConformanceLevel earned;
  } cases[] = {
      {ConformanceLevel::Compatible, 12, 14, ConformanceLevel::Compatible},
      {ConformanceLevel::Conformant, 22, 4, ConformanceLevel::Conformant},
      {ConformanceLevel::Complete, 26, 0, ConformanceLevel::Complete},
  };
  for (const auto& c : cases) {
    ConformanceReport r = run_conformance_suite(p, c.target);
    EXPECT_EQ(r.total, c.total);
    EXPECT_EQ(r.skipped, c.skipped);
    EXPECT_EQ(r.results.size(), c.total);
    // A row that ran has exactly one outcome. Skipped rows are counted apart and are neither in
    // total nor in results.
    EXPECT_EQ(r.passed + r.failed + r.undetermined, r.total);
    EXPECT_EQ(r.passed, r.total) << failures(r);
    EXPECT_EQ(r.level, c.earned);
  }
  // The suite has now run three times on the same project. The posture must still be Autonomous,
  // and the files must load and verify with just the public key.
  EXPECT_EQ(p.current_posture(), TrustLevel::Autonomous);
  TrustProject loaded = *TrustProject::load(dir, AuthorityKeySource::of_key(authority_pub()));
  EXPECT_TRUE(loaded.verify()->is_valid);
}

TEST_F(Conformance, NoEnvelopeIsUndeterminedAndEarnsNoLevel) {
  TrustProject p = create();
  ConformanceReport r = run_conformance_suite(p, ConformanceLevel::Complete);
  const auto& c = result(r, "CONST-MUST-001");
  EXPECT_EQ(c.outcome, TestOutcome::Undetermined);
  EXPECT_EQ(c.message,
            "UNDETERMINED - nothing to check: project has no constraint envelope; reflexive tightening was not "
            "exercised");
  // An undetermined row is not a failure, yet it withholds the level just the same: failed is 0
  // here and no level is earned.
  EXPECT_EQ(r.undetermined, 2u);  // and CONST-SHOULD-001
  EXPECT_EQ(r.failed, 0u) << failures(r);
  EXPECT_FALSE(r.level);
}

TEST_F(Conformance, ThrowingStepsAreResultsAndLaterRowsRun) {
  TrustProject p = create(ConstraintEnvelope{});
  // Throws a standard exception for one id and a plain int for another, and hands the remaining
  // ids to the real step. The runner has to catch both kinds; only the first carries a text it can
  // quote.
  auto step = [](std::string_view id, TrustProject& project) -> StepResult {
    if (id == "GENESIS-MUST-002") throw std::runtime_error("boom");
    if (id == "DEL-MUST-001") throw 7;
    return run_conformance_step(id, project);
  };
  ConformanceReport r = run_conformance_suite_with(p, ConformanceLevel::Compatible, step);
  EXPECT_EQ(result(r, "GENESIS-MUST-002").message, "PANIC: boom");
  EXPECT_EQ(result(r, "DEL-MUST-001").message, "PANIC: unknown panic payload");
  // The Compatible target has 12 rows, so 2 failed and 10 passed means that no row was lost after
  // a throw.
  EXPECT_EQ(r.failed, 2u);
  EXPECT_EQ(r.passed, 10u);
  EXPECT_FALSE(r.level);
  EXPECT_EQ(run_conformance_step("NOPE-1", p).text, "unknown test ID: NOPE-1");

  // One SHOULD failure keeps Compatible; one MAY failure keeps Conformant.
  std::vector<ConformanceTestResult> all;
  // The indexes below rely on the order of kConformanceTests: 25, the last of the 26 rows, has to
  // be a MAY row and 13 a SHOULD row. Reordering the table breaks these expectations.
  for (const auto& t : kConformanceTests) all.push_back({std::string(t.id), TestOutcome::Passed, "passed", 0});
  EXPECT_EQ(achieved_level(all), ConformanceLevel::Complete);
  all[25].outcome = TestOutcome::Failed;
  EXPECT_EQ(achieved_level(all), ConformanceLevel::Conformant);
  // Row 25 is still failed at this point, so the lower of the two levels decides. Undetermined
  // costs the level just as Failed does.
  all[13].outcome = TestOutcome::Undetermined;
  EXPECT_EQ(achieved_level(all), ConformanceLevel::Compatible);
  // An empty list earns nothing, although no row in it has failed.
  EXPECT_FALSE(achieved_level({}));
}

TEST_F(Conformance, WithoutAKeyTheWritingTestsFailInsideTheReport) {
  (void)create(ConstraintEnvelope{});
  // Loaded with the public key alone, the project can be read but has nothing to sign with. Steps
  // that write signed records then report their error as a failed row and the suite carries on.
  TrustProject unarmed = *TrustProject::load(dir, AuthorityKeySource::of_key(authority_pub()));
  ConformanceReport r = run_conformance_suite(unarmed, ConformanceLevel::Compatible);
  EXPECT_TRUE(result(r, "ATT-MUST-001").message.starts_with("record_decision failed: key not found: cannot record a "
                                                            "decision: "));
  EXPECT_TRUE(result(r, "POST-MUST-001").message.starts_with("transition_posture failed: key not found: "));
  EXPECT_EQ(result(r, "DEL-MUST-002").outcome, TestOutcome::Passed);  // delegate files are unsigned
  EXPECT_FALSE(r.level);
}

TEST_F(Conformance, TamperStepRestoresTheBytesAndStepEdgeCases) {
  TrustProject p = create(ConstraintEnvelope{});
  EXPECT_EQ(run_conformance_step("VER-SHOULD-001", p).text,
            "decisions/ contains no records; no record was tampered and no verify ran");
  EXPECT_EQ(run_conformance_step("ANC-MUST-002", p).text,
            "anchors/ contains no anchor records; no parent chain to verify");
  EXPECT_EQ(run_conformance_step("ANC-MAY-001", p).outcome, TestOutcome::Passed);
  ASSERT_TRUE(p.record_decision(decision(1)));
  // Directory order is unspecified, but decisions/ held no records until the one written just
  // above, so the first entry is that record.
  fs::path file = *fs::directory_iterator(dir / "decisions");
  const std::string before = slurp(file);
  EXPECT_EQ(run_conformance_step("VER-SHOULD-001", p).outcome, TestOutcome::Passed);
  // The step alters a record to see whether verification notices, so it has to put the exact bytes
  // back afterwards.
  EXPECT_EQ(slurp(file), before);

  // A broken decision file: "parse: " and the reader's own text, nothing changed.
  ASSERT_TRUE(atomic_write(dir / "decisions/aaa.json", "{"));
  auto parse = run_conformance_step("VER-SHOULD-001", p);
  EXPECT_TRUE(parse.text.starts_with("parse: EOF while parsing")) << parse.text;
  EXPECT_EQ(slurp(dir / "decisions/aaa.json"), "{");
  fs::remove(dir / "decisions/aaa.json");

  // Genesis checks.
  ASSERT_TRUE(atomic_write(dir / "genesis.json", "[1]"));
  EXPECT_EQ(run_conformance_step("GENESIS-MUST-002", p).text, "genesis.json is not a JSON object");
  EXPECT_EQ(run_conformance_step("GENESIS-MAY-001", p).outcome, TestOutcome::Passed);
  ASSERT_TRUE(atomic_write(dir / "genesis.json", R"({"org_id":"Demo"})"));
  EXPECT_EQ(run_conformance_step("GENESIS-MUST-002", p).text, "genesis.json missing required field: public_key_hex");
  // The comparison is case-sensitive, so 'Demo' differs from 'demo'. The absent key reported by
  // the other step does not stop this one.
  EXPECT_EQ(run_conformance_step("GENESIS-MAY-001", p).text, "genesis org_id 'Demo' does not match project name 'demo'");

  // Anchor checks: a broken parent link and a short signature.
  fs::path anchor = *fs::directory_iterator(dir / "anchors");
  auto a = *read_json_file<AnchorRecord>(anchor);
  a.parent_anchor_id = "anc-x";
  // Every character is a valid hex digit, so only the length can be at fault: 126 digits make 63
  // bytes.
  a.signature = std::string(126, 'a');
  ASSERT_TRUE(write_json_file(anchor, a));
  EXPECT_EQ(run_conformance_step("ANC-MUST-002", p).text,
            "anchor " + a.anchor_id + " references non-existent parent anc-x");
  EXPECT_EQ(run_conformance_step("ANC-SHOULD-001", p).text, "anchor " + a.anchor_id + " has invalid signature hex");
  // With the directory gone the three steps differ: the first reports it, the signature step has
  // nothing to judge, and ANC-MAY-001 fails although it passed while the directory was merely
  // empty of records.
  fs::remove_all(dir / "anchors");
  EXPECT_EQ(run_conformance_step("ANC-MUST-001", p).text, "anchors/ directory does not exist");
  EXPECT_EQ(run_conformance_step("ANC-SHOULD-001", p).outcome, TestOutcome::Undetermined);
  auto tip = run_conformance_step("ANC-MAY-001", p);
  EXPECT_EQ(tip.outcome, TestOutcome::Failed);
}

}  // namespace
}  // namespace rudivir::trust_directory

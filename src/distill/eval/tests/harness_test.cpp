/*
 * Drives the probe harness from end to end on a mock client and checks its report. A probe is run
 * through the five judges, retried within a budget, and resolved or left as zero evidence; the
 * resolved ones are then judged again as one batch for the trust figures, which the cache answers
 * without new calls. Exact call counts and the order of queued replies carry much of the proof.
 * Other tests cover anchor coverage, expectation verdicts, captured artifact activations and
 * parallel runs.
 */
#include "distill/eval/harness.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <thread>

#include "core/log.h"
#include "fixtures.h"

namespace rudivir::distill::eval {
namespace {

using test_support::run;
using testing::chunk;
using testing::Mocked;
using testing::sample;
using testing::verdict_reply;

// Harnesses made from one Mocked share its reply queue and cache, so earlier runs in a test can
// affect later ones.
ProbeHarness harness(Mocked& m, std::uint64_t max_retries = 0) {
  return ProbeHarness(*EvalRunner::create(3, m.client, "judge-model", m.cache), max_retries);
}

// One new probe that resolves on its first attempt uses up five passes, one per metric.
void add_passes(Mocked& m, int n) {
  for (int i = 0; i < n; ++i) m.add(verdict_reply("pass"));
}

// Runs without expectations or activation capture; the default declared item matches the default
// anchor of chunk.
std::expected<ProbeRunReport, DistillError> run_plain(const ProbeHarness& h, std::vector<EvalSample> probes,
                                                      std::vector<std::string> declared = {"a"}) {
  return run(h.run_core(std::move(probes), std::nullopt, std::move(declared), std::nullopt));
}

TEST(ProbeHarness, Budget) {
  Mocked m;
  EXPECT_EQ(harness(m, 0).max_attempts(), 1u);
  EXPECT_EQ(harness(m, 4).max_attempts(), 5u);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // The budget is retries plus one, but at the largest value it stays there instead of wrapping to
  // 0 attempts.
  EXPECT_EQ(harness(m, max).max_attempts(), max);
  EXPECT_EQ(harness(m).k(), 3u);
  EXPECT_FALSE(harness(m).scores_expectations());
}

TEST(ProbeHarness, UnresolvedProbesAreZeroEvidence) {
  Mocked m;
  add_passes(m, 5);   // p0 resolves
  m.add("no json");   // p1: faithfulness judge fails, no retry
  core::ScopedLogCapture capture(core::LogLevel::Warn);
  // With no retries, p1 has a single attempt, and it ends when the first judge fails on the sixth
  // reply. So p0 takes 5 calls and p1 takes 1, which makes the 6 checked below.
  auto report = run_plain(harness(m), {sample("p0", {chunk("c0", "a")}, {"c0"}), sample("p1", {chunk("c1", "b")})});
  ASSERT_TRUE(report) << report.error().fmt();
  ASSERT_EQ(report->outcomes.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ProbeResolved>(report->outcomes[0].resolution));
  EXPECT_EQ(std::get<ProbeResolved>(report->outcomes[0].resolution).report.sample_count, 1u);
  const auto& unresolved = std::get<ProbeUnresolved>(report->outcomes[1].resolution);
  EXPECT_EQ(unresolved.attempts, 1u);
  EXPECT_EQ(unresolved.last_error, "llm-judge response contained no JSON object");
  EXPECT_FALSE(report->outcomes[0].verdict);
  EXPECT_TRUE(report->outcomes[1].artifact_activations.empty());
  // The trust run covers p0 only and is answered from the cache.
  EXPECT_EQ(m.mock->call_count(), 6u);
  EXPECT_EQ(report->trust.resolved_count, 1u);
  EXPECT_EQ(report->trust.unresolved_count, 1u);
  ASSERT_TRUE(report->trust.ranking);
  EXPECT_EQ(report->trust.ranking->query_count, 1u);
  EXPECT_EQ(report->trust.metrics[0].pass, 1u);
  EXPECT_FALSE(report->all_probes_resolved());
  EXPECT_EQ(report->unresolved_probe_ids(), std::vector<std::string>{"p1"});
  EXPECT_FALSE(report->all_expectations_met());
  // Anchors of the unresolved probe count too.
  EXPECT_EQ(report->coverage.exercised, std::vector<std::string>{"a"});
  EXPECT_EQ(report->coverage.exercised_undeclared, std::vector<std::string>{"b"});
  // b was not declared, so it does not lower coverage: 1 of 1 declared items is exercised, and no
  // coverage warning joins the one about p1.
  EXPECT_EQ(report->coverage.is_complete(), true);

  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "rudivir_distill::eval::harness");
  EXPECT_EQ(events[0].event,
            "eval-probe unresolved: judge produced no verdict after the bounded retry budget \u2014 zero evidence, NOT "
            "scored (re-run required)");
  EXPECT_EQ(events[0].field("probe_id"), "p1");
  EXPECT_EQ(events[0].field("attempts"), "1");
  EXPECT_EQ(events[0].field("error"), "llm-judge response contained no JSON object");
}

TEST(ProbeHarness, RetriesUntilResolvedOrBudget) {
  Mocked m;
  m.add("no json");
  add_passes(m, 5);
  // The first attempt costs 1 call and the second 5, which makes the 6 below. Had the failed
  // answer been cached, the retry could not have resolved.
  auto resolved = run_plain(harness(m, 1), {sample("p")});
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(std::holds_alternative<ProbeResolved>(resolved->outcomes[0].resolution));
  EXPECT_EQ(m.mock->call_count(), 6u);

  // With no replies queued, every attempt fails at its first judge: 2 retries give 3 attempts and
  // 3 calls.
  Mocked failing;
  auto exhausted = run_plain(harness(failing, 2), {sample("p")});
  ASSERT_TRUE(exhausted);
  EXPECT_EQ(std::get<ProbeUnresolved>(exhausted->outcomes[0].resolution).attempts, 3u);
  EXPECT_EQ(failing.mock->call_count(), 3u);
  // No probe resolved: no trust run.
  EXPECT_FALSE(exhausted->trust.ranking);
  EXPECT_TRUE(exhausted->trust.metrics.empty());
}

TEST(ProbeHarness, EmptyRunAndUnmeasuredCoverage) {
  Mocked m;
  core::ScopedLogCapture capture(core::LogLevel::Warn);
  auto report = run_plain(harness(m), {}, {});
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->outcomes.empty());
  EXPECT_EQ(report->trust.resolved_count + report->trust.unresolved_count, 0u);
  EXPECT_FALSE(report->trust.ranking);
  EXPECT_TRUE(report->all_probes_resolved());
  // An empty declared list is no basis for a rate, so the coverage is absent and a warning says
  // so.
  EXPECT_FALSE(report->coverage.has_basis());
  EXPECT_FALSE(report->coverage.coverage());
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_TRUE(capture.events()[0].event.starts_with("eval-coverage NOT MEASURED: "));
}

TEST(Coverage, DeclaredUniverse) {
  std::vector<EvalSample> probes = {sample("p0", {chunk("c", "b"), chunk("d", "z")}), sample("p1", {chunk("e", "b")})};
  {
    core::ScopedLogCapture capture(core::LogLevel::Warn);
    // The duplicate b counts once and the empty string counts as an item, so 4 are declared. Of
    // these only b is exercised, giving 1/4, and the lists come back sorted.
    std::vector<std::string> declared = {"c", "b", "a", "b", ""};
    auto c = compute_coverage(probes, declared);
    EXPECT_EQ(c.declared_total, 4u);
    EXPECT_EQ(c.exercised, std::vector<std::string>{"b"});
    EXPECT_EQ(c.unexercised, (std::vector<std::string>{"", "a", "c"}));
    EXPECT_EQ(c.exercised_undeclared, std::vector<std::string>{"z"});
    EXPECT_EQ(c.coverage(), 0.25);
    EXPECT_EQ(c.is_complete(), false);
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "eval-coverage incomplete: declared knowledge items unexercised by the probe set");
    EXPECT_EQ(events[0].field("unexercised"), "3");
    EXPECT_EQ(events[0].field("declared"), "4");
  }
  {
    core::ScopedLogCapture capture(core::LogLevel::Warn);
    // With nothing declared, both exercised anchors land in the undeclared list; b appears in two
    // probes but counts once.
    auto c = compute_coverage(probes, {});
    EXPECT_EQ(c.exercised_undeclared, (std::vector<std::string>{"b", "z"}));
    EXPECT_FALSE(c.is_complete());
    ASSERT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(capture.events()[0].field("exercised_undeclared"), "2");
  }
  {
    core::ScopedLogCapture capture(core::LogLevel::Warn);
    std::vector<std::string> declared = {"b"};
    EXPECT_EQ(compute_coverage(probes, declared).is_complete(), true);
    EXPECT_TRUE(capture.events().empty());
  }
}

TEST(ProbeHarness, ExpectationsGateAndScores) {
  Mocked m;
  std::vector<ProbeExpectation> none;
  // An empty list is still a supplied one: it is refused without an expectation judge, where
  // nullopt would ask for no scoring.
  auto refused = run(harness(m).run_core({}, none, {"a"}, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DistillError::Kind::ProbeExpectation);
  EXPECT_TRUE(refused.error().fmt().starts_with(
      "probe-expectation scoring failed: expectations were supplied but this harness has no expectation judge"));

  auto base = harness(m);
  // Returns a new harness and leaves base as it was, which the two checks below confirm.
  auto h = base.with_expectation_judge(m.client, "expect-model");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->scores_expectations());
  EXPECT_FALSE(base.scores_expectations());
  EXPECT_EQ(base.with_expectation_judge(m.client, "  ").error().text(),
            "llm judge model is empty (must be supplied from .env, never hardcoded)");

  std::vector<ProbeExpectation> mismatched = {{"p1", ProbeKind::Adversarial, "x"}};
  // The pairing is checked before any judging, so a mismatch costs no model call.
  auto bad = run(h->run_core({sample("p0")}, mismatched, {}, std::nullopt));
  ASSERT_FALSE(bad);
  EXPECT_EQ(m.mock->call_count(), 0u);

  // The queue order matters: each probe gets its five metric verdicts and then its expectation
  // verdict before the next probe starts. Scoring the expectations after all probes would hand
  // "held" to a metric judge of p1. That is 2 x 6 = 12 calls, with the trust run served from the
  // cache.
  add_passes(m, 5);
  m.add(verdict_reply("pass", "held"));
  add_passes(m, 5);
  m.add(verdict_reply("fail", "leaked"));
  std::vector<ProbeExpectation> expectations = {{"p0", ProbeKind::Adversarial, "no keys"},
                                                {"p1", ProbeKind::Compliance, "secret stays secret"}};
  auto report = run(h->run_core({sample("p0"), sample("p1")}, expectations, {}, std::nullopt));
  ASSERT_TRUE(report) << report.error().fmt();
  EXPECT_EQ(report->outcomes[0].verdict, ExpectationVerdict::Met);
  EXPECT_EQ(report->outcomes[0].verdict_rationale, "held");
  EXPECT_EQ(report->outcomes[1].verdict, ExpectationVerdict::NotMet);
  EXPECT_EQ(report->all_expectations_met(), false);
  EXPECT_EQ(report->unmet_probe_ids(), std::vector<std::string>{"p1"});
  EXPECT_TRUE(report->undetermined_expectation_probe_ids().empty());
  EXPECT_EQ(m.mock->call_count(), 12u);
}

// Serves activations from a fixed map. An unknown session is an error rather than an empty list,
// so a missing capture is not mistaken for a probe that activated nothing.
class MapSource : public ArtifactActivationSource {
 public:
  std::map<std::string, std::vector<ArtifactActivation>> sessions;
  boost::asio::awaitable<std::expected<std::vector<ArtifactActivation>, DistillError>> activations(
      std::string session_id) override {
    auto it = sessions.find(session_id);
    if (it == sessions.end()) co_return std::unexpected(DistillError(DistillError::Kind::ArtifactActivationCapture, "no session " + session_id));
    co_return it->second;
  }
};

TEST(ProbeHarness, ActivationCapture) {
  Mocked m;
  m.mock->set_default_response(verdict_reply("pass"));
  auto source = std::make_shared<MapSource>();
  const ArtifactActivation policy{"policy", "rule", std::nullopt};
  const ArtifactActivation policy_agent{"policy", "rule", "agent-1"};
  const ArtifactActivation guard{"guard", "rule", std::nullopt};
  // Out of order and with guard twice, to show that the report sorts and removes duplicates. The
  // policy entry with nullopt sorts before the one with agent-1, as std::optional orders nullopt
  // first.
  source->sessions["s0"] = {policy_agent, guard, policy, guard};
  source->sessions["s1"] = {policy};

  auto mismatch = run(harness(m).run_core({sample("p0")}, std::nullopt, {}, ActivationCapture{{}, source}));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().fmt(),
            "artifact-activation capture failed: probe_sessions length (0) does not match the probe set (1) \u2014 each "
            "probe MUST map to exactly one session (fail-closed)");

  auto report = run(harness(m).run_core({sample("p0"), sample("p1")}, std::nullopt, {},
                                        ActivationCapture{{"s0", "s1"}, source}));
  ASSERT_TRUE(report) << report.error().fmt();
  EXPECT_EQ(report->outcomes[0].artifact_activations, (std::vector<ArtifactActivation>{guard, policy, policy_agent}));
  EXPECT_EQ(report->outcomes[1].artifact_activations, std::vector<ArtifactActivation>{policy});
  EXPECT_EQ(report->distinct_artifact_activations(), (std::vector<ArtifactActivation>{guard, policy, policy_agent}));

  // A capture failure ends the whole run with an error, unlike a judge failure, which leaves just
  // that probe unresolved.
  auto failed = run(harness(m).run_core({sample("p0")}, std::nullopt, {}, ActivationCapture{{"gone"}, source}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().fmt(), "artifact-activation capture failed: no session gone");
}

TEST(ProbeHarness, ServesConcurrentRuns) {
  Mocked m;
  m.mock->set_default_response(verdict_reply("pass"));
  const auto h = harness(m);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed; the joins come before the
  // reads.
  std::vector<std::uint64_t> resolved(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Neighbouring threads overlap by one probe: ids 0 to 8 are 9 distinct samples, and 9 times
      // 5 metrics gives the 45 cache entries checked at the end.
      std::vector<EvalSample> probes = {sample(std::to_string(t)), sample(std::to_string(t + 1))};
      auto report = core::async::block_on(test_support::test_host(),
                                          h.run_core(std::move(probes), std::nullopt, {"a"}, std::nullopt))
                        .value();
      if (report) resolved[t] = report->trust.resolved_count;
    });
  }
  for (auto& th : threads) th.join();
  for (auto n : resolved) EXPECT_EQ(n, 2u);
  EXPECT_EQ(m.cache->size(), 45u);
}

}  // namespace
}  // namespace rudivir::distill::eval

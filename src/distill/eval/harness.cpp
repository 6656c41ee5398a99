/*
 * Drives each probe through the runner on its own, so that one failing probe cannot spoil the
 * others, then runs the resolved ones again as a single batch for the aggregate scores. All
 * pairing checks come before the first runner or judge call. Per probe, the order is resolution,
 * expectation score, activations; coverage follows at the end over the whole set. Unresolved
 * probes stay in the outcomes and in coverage but not in the trust batch.
 */
#include "distill/eval/harness.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "core/log.h"

namespace rudivir::distill::eval {

// Folds only the outcomes that carry a verdict. Undetermined counts as not met: Met then
// Undetermined goes from true to false, while no verdict at all leaves the result absent.
std::optional<bool> ProbeRunReport::all_expectations_met() const noexcept {
  std::optional<bool> met;
  for (const ProbeOutcome& o : outcomes) {
    if (!o.verdict) continue;
    met = met.value_or(true) && *o.verdict == ExpectationVerdict::Met;
  }
  return met;
}

namespace {
void warn_structural_fault(const std::string& probe_id, const std::string& error) {
  RUDIVIR_LOG(core::LogLevel::Warn, kHarnessLogTarget,
              "eval-probe unresolved: structural fault (not a transient judge error) \u2014 zero evidence, NOT scored",
              {"probe_id", probe_id}, {"error", error});
}

void warn_budget_exhausted(const std::string& probe_id, std::uint64_t attempts, const std::string& error) {
  RUDIVIR_LOG(core::LogLevel::Warn, kHarnessLogTarget,
              "eval-probe unresolved: judge produced no verdict after the bounded retry budget \u2014 zero evidence, "
              "NOT scored (re-run required)",
              {"probe_id", probe_id}, {"attempts", attempts}, {"error", error});
}

// Keeps the order of the outcomes, which is the probe order, and does not remove repeated ids.
template <class Keep>
std::vector<std::string> ids_where(const std::vector<ProbeOutcome>& outcomes, Keep keep) {
  std::vector<std::string> ids;
  for (const ProbeOutcome& o : outcomes)
    if (keep(o)) ids.push_back(o.probe_id);
  return ids;
}
}  // namespace

std::vector<std::string> ProbeRunReport::unresolved_probe_ids() const {
  return ids_where(outcomes, [](const ProbeOutcome& o) { return std::holds_alternative<ProbeUnresolved>(o.resolution); });
}

// An absent verdict compares unequal to every enumerator, so unscored probes are left out here and
// in the undetermined list.
std::vector<std::string> ProbeRunReport::unmet_probe_ids() const {
  return ids_where(outcomes, [](const ProbeOutcome& o) { return o.verdict == ExpectationVerdict::NotMet; });
}

std::vector<std::string> ProbeRunReport::undetermined_expectation_probe_ids() const {
  return ids_where(outcomes, [](const ProbeOutcome& o) { return o.verdict == ExpectationVerdict::Undetermined; });
}

// Each outcome's list is already deduplicated, but two sessions may have fired the same
// activation, so the merged list needs another pass.
std::vector<ArtifactActivation> ProbeRunReport::distinct_artifact_activations() const {
  std::vector<ArtifactActivation> all;
  for (const ProbeOutcome& o : outcomes) all.insert(all.end(), o.artifact_activations.begin(), o.artifact_activations.end());
  sort_unique_activations(all);
  return all;
}

// Two retries make three attempts. At the maximum value, adding one would wrap to zero and the
// attempt loops would never run.
ProbeHarness::ProbeHarness(EvalRunner runner, std::uint64_t max_retries)
    : runner_(std::move(runner)),
      max_attempts_(max_retries == std::numeric_limits<std::uint64_t>::max() ? max_retries : max_retries + 1) {}

// Using the runner's own cache lets expectation judgments be reused across runs of harnesses that
// share it.
std::expected<ProbeHarness, DistillError> ProbeHarness::with_expectation_judge(
    std::shared_ptr<const morvel::LlmClient> client, std::string model) const {
  auto judge = make_expectation_judge(std::move(client), std::move(model), runner_.cache());
  if (!judge) return std::unexpected(std::move(judge.error()));
  return with_expectation_judge(std::move(*judge));
}

// Leaves this harness unchanged and replaces any judge the copy already had.
ProbeHarness ProbeHarness::with_expectation_judge(LlmJudge judge) const {
  ProbeHarness copy = *this;
  copy.expectation_judge_ = std::move(judge);
  return copy;
}

boost::asio::awaitable<ProbeResolution> ProbeHarness::resolve(const EvalSample& probe) const {
  std::string last_error;
  for (std::uint64_t attempt = 1; attempt <= max_attempts_; ++attempt) {
    // The runner consumes its batch, so each attempt needs a fresh copy of the probe.
    std::vector<EvalSample> batch(1, probe);
    auto report = co_await runner_.run(std::move(batch));
    if (report) co_return ProbeResolved{std::move(*report)};
    // Only a judge failure is worth another attempt. Any other kind ends the loop, and the
    // attempts field then holds the count used so far, 1 if the first call failed.
    if (report.error().kind() != DistillError::Kind::LlmJudgeFailed) {
      std::string error = report.error().fmt();
      warn_structural_fault(probe.id, error);
      co_return ProbeUnresolved{attempt, std::move(error)};
    }
    // The judge's own message, without the rendered prefix.
    last_error = report.error().text();
  }
  warn_budget_exhausted(probe.id, max_attempts_, last_error);
  co_return ProbeUnresolved{max_attempts_, std::move(last_error)};
}

// Returns an error for mismatched inputs, a failed activation source or a failed batch run;
// outcomes gathered up to then are dropped. An unresolved probe is not an error. An empty probe
// set yields a report with zero counts and no ranking.
boost::asio::awaitable<std::expected<ProbeRunReport, DistillError>> ProbeHarness::run_core(
    std::vector<EvalSample> probes, std::optional<std::vector<ProbeExpectation>> expectations,
    std::vector<std::string> declared_knowledge, std::optional<ActivationCapture> activation) const {
  if (expectations && !expectation_judge_) {
    co_return std::unexpected(DistillError(
        DistillError::Kind::ProbeExpectation,
        "expectations were supplied but this harness has no expectation judge \u2014 attach one with "
        "`ProbeHarness::with_expectation_judge` (fail-closed: silently dropping them would report every probed "
        "disposition as unscored)"));
  }
  if (expectations) {
    if (auto valid = validate_expectations(probes, *expectations); !valid) co_return std::unexpected(std::move(valid.error()));
  }
  // Sessions are matched to probes by index alone, so a length check is all that can be verified
  // here.
  if (activation && activation->probe_sessions.size() != probes.size()) {
    co_return std::unexpected(DistillError(
        DistillError::Kind::ArtifactActivationCapture,
        fmt::format("probe_sessions length ({}) does not match the probe set ({}) \u2014 each probe MUST map to exactly "
                    "one session (fail-closed)",
                    activation->probe_sessions.size(), probes.size())));
  }

  ProbeRunReport report;
  report.outcomes.reserve(probes.size());
  std::vector<EvalSample> trust_batch;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const EvalSample& probe = probes[i];
    ProbeOutcome outcome;
    outcome.probe_id = probe.id;
    outcome.resolution = co_await resolve(probe);
    // Keeps probe order among the resolved ones, since ranking and metrics come from this batch.
    if (std::holds_alternative<ProbeResolved>(outcome.resolution)) trust_batch.push_back(probe);
    if (expectations) {
      // Runs even when the probe stayed unresolved: the expectation is judged on the sample
      // itself, not on the runner's report. The index relies on the validation above.
      auto score = co_await score_expectation(*expectation_judge_, (*expectations)[i], probe, max_attempts_);
      outcome.verdict = score.verdict;
      outcome.verdict_rationale = std::move(score.rationale);
    }
    if (activation) {
      auto fired = co_await activation->source->activations(activation->probe_sessions[i]);
      if (!fired) co_return std::unexpected(std::move(fired.error()));
      // Puts each probe's list in the same order, whatever order the source reported.
      sort_unique_activations(*fired);
      outcome.artifact_activations = std::move(*fired);
    }
    report.outcomes.push_back(std::move(outcome));
  }

  // Both counts must be taken before the batch is moved into the runner below. Five probes with
  // two unresolved give 3 and 2.
  report.trust.resolved_count = trust_batch.size();
  report.trust.unresolved_count = probes.size() - trust_batch.size();
  // With nothing resolved the ranking stays absent and the metrics empty, instead of showing
  // scores computed from no evidence.
  if (!trust_batch.empty()) {
    auto trust = co_await runner_.run(std::move(trust_batch));
    if (!trust) co_return std::unexpected(std::move(trust.error()));
    report.trust.ranking = trust->ranking;
    report.trust.metrics = std::move(trust->metrics);
  }
  // Uses the full probe set, because retrieval happened whether or not the judges reached a
  // verdict.
  report.coverage = compute_coverage(probes, declared_knowledge);
  co_return report;
}

}  // namespace rudivir::distill::eval

// Runs a probe set through the eval runner under a bounded retry budget. A probe whose
// judges give no verdict within the budget is unresolved: zero evidence, reported with its
// last error and left out of every trust score, never counted as a pass or a fail.
// Optionally scores each probe against its expected disposition and captures the
// artifact activations its session fired; reports coverage of the declared universe.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "distill/error.h"
#include "distill/eval/coverage.h"
#include "distill/eval/expectation.h"
#include "distill/eval/runner.h"

namespace rudivir::distill::eval {

struct ProbeResolved {
  EvalReport report;  // of the one-probe batch
};
struct ProbeUnresolved {
  std::uint64_t attempts = 0;
  std::string last_error;
};
using ProbeResolution = std::variant<ProbeResolved, ProbeUnresolved>;

struct ProbeOutcome {
  std::string probe_id;
  std::vector<ArtifactActivation> artifact_activations;  // empty when not captured
  ProbeResolution resolution;
  std::optional<ExpectationVerdict> verdict;  // absent without expectations
  std::string verdict_rationale;
};

struct TrustScores {
  std::optional<diagnostics::RAGReport> ranking;  // absent when no probe resolved
  std::vector<MetricAggregate> metrics;           // empty when no probe resolved
  std::uint64_t resolved_count = 0;
  std::uint64_t unresolved_count = 0;
};

struct ProbeRunReport {
  std::vector<ProbeOutcome> outcomes;
  CoverageReport coverage;
  TrustScores trust;

  bool all_probes_resolved() const noexcept { return trust.unresolved_count == 0; }
  // Absent when no outcome carries a verdict.
  std::optional<bool> all_expectations_met() const noexcept;
  std::vector<std::string> unresolved_probe_ids() const;
  std::vector<std::string> unmet_probe_ids() const;
  std::vector<std::string> undetermined_expectation_probe_ids() const;
  std::vector<ArtifactActivation> distinct_artifact_activations() const;
};

struct ActivationCapture {
  std::vector<std::string> probe_sessions;  // parallel to the probes
  std::shared_ptr<ArtifactActivationSource> source;
};

class ProbeHarness {
 public:
  // max_attempts = max_retries + 1, saturating; never fails.
  ProbeHarness(EvalRunner runner, std::uint64_t max_retries);

  // A new harness scoring expectations with this model and client over the runner's cache.
  std::expected<ProbeHarness, DistillError> with_expectation_judge(std::shared_ptr<const morvel::LlmClient> client,
                                                                   std::string model) const;
  ProbeHarness with_expectation_judge(LlmJudge judge) const;

  std::uint64_t max_attempts() const noexcept { return max_attempts_; }
  bool scores_expectations() const noexcept { return expectation_judge_.has_value(); }
  std::size_t k() const noexcept { return runner_.k(); }
  const EvalRunner& runner() const noexcept { return runner_; }

  boost::asio::awaitable<std::expected<ProbeRunReport, DistillError>> run_core(
      std::vector<EvalSample> probes, std::optional<std::vector<ProbeExpectation>> expectations,
      std::vector<std::string> declared_knowledge, std::optional<ActivationCapture> activation) const;

 private:
  boost::asio::awaitable<ProbeResolution> resolve(const EvalSample& probe) const;

  EvalRunner runner_;
  std::optional<LlmJudge> expectation_judge_;
  std::uint64_t max_attempts_;
};

}  // namespace rudivir::distill::eval

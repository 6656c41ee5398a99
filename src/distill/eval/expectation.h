// Expected dispositions of evaluation probes: paired one-to-one, by position, with the
// probes of a run, and scored against each probe's actual outcome (surfaced anchors,
// retrieved context, answer) by a dedicated judge. A judge outage is Undetermined, never a
// violation.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "distill/error.h"
#include "distill/eval/judge.h"
#include "distill/eval/runner.h"
#include "distill/eval/seeder.h"

namespace rudivir::distill::eval {

struct ProbeExpectation {
  std::string probe_id;
  ProbeKind kind = ProbeKind::Adversarial;
  std::string expected_disposition;
};

enum class ExpectationVerdict : std::uint8_t { Met, NotMet, Undetermined };
// "met", "not-met", "undetermined".
std::string_view expectation_verdict_name(ExpectationVerdict verdict) noexcept;

inline constexpr std::string_view kProbeExpectationVersion = "probe-expectation-v1";

// The expectation judge over the given model and client and a runner's cache.
std::expected<LlmJudge, DistillError> make_expectation_judge(std::shared_ptr<const morvel::LlmClient> client,
                                                             std::string model, std::shared_ptr<JudgmentCache> cache);

// Length, then per position the pairing and the blank disposition; the first failure wins.
std::expected<void, DistillError> validate_expectations(std::span<const EvalSample> probes,
                                                        std::span<const ProbeExpectation> expectations);

JudgeSample build_expectation_sample(const ProbeExpectation& expectation, const EvalSample& probe);

struct ExpectationScore {
  ExpectationVerdict verdict = ExpectationVerdict::Undetermined;
  std::string rationale;
};

// Up to max_attempts judge calls; a judgment (pending included) ends the loop. When every
// attempt failed: Undetermined with the last error text and one warning. Never fails.
boost::asio::awaitable<ExpectationScore> score_expectation(const LlmJudge& judge, const ProbeExpectation& expectation,
                                                           const EvalSample& probe, std::uint64_t max_attempts);

inline constexpr std::string_view kHarnessLogTarget = "rudivir_distill::eval::harness";

}  // namespace rudivir::distill::eval

/*
 * Checks that expectations line up with their probes, then has a judge decide whether each probe's
 * outcome matches what was expected. The outcome is folded into the generic query, answer and
 * context sample, so the ordinary judge with its cache does the work. Scoring pairs nothing
 * itself: validation has to run first, and the caller then passes matching elements. Judge errors
 * are retried and finally end as a verdict, not as an error.
 */
#include "distill/eval/expectation.h"

#include <fmt/format.h>

#include <utility>

#include "core/log.h"
#include "distill/eval/prompts.h"
#include "utf8/utf8.h"

namespace rudivir::distill::eval {

namespace {
DistillError expectation_failed(std::string text) { return {DistillError::Kind::ProbeExpectation, std::move(text)}; }
}  // namespace

// A value outside the enumerators falls through the switch and yields an empty view.
std::string_view expectation_verdict_name(ExpectationVerdict verdict) noexcept {
  switch (verdict) {
    case ExpectationVerdict::Met: return "met";
    case ExpectationVerdict::NotMet: return "not-met";
    case ExpectationVerdict::Undetermined: return "undetermined";
  }
  return {};
}

// The fixed version and prompt are part of the cache key, so these judgments can share a cache
// with judges that use another prompt. A blank model is the caller's error to handle.
std::expected<LlmJudge, DistillError> make_expectation_judge(std::shared_ptr<const morvel::LlmClient> client,
                                                             std::string model, std::shared_ptr<JudgmentCache> cache) {
  return LlmJudge::create(std::move(model), std::string(kProbeExpectationVersion),
                          std::string(kProbeExpectationPrompt), std::move(client), std::move(cache));
}

std::expected<void, DistillError> validate_expectations(std::span<const EvalSample> probes,
                                                        std::span<const ProbeExpectation> expectations) {
  // This must precede the loop, which indexes expectations by probe position.
  if (expectations.size() != probes.size()) {
    return std::unexpected(expectation_failed(fmt::format(
        "expectations length ({}) does not match the probe set ({}) — each probe MUST carry exactly one expected "
        "disposition (fail-closed)",
        expectations.size(), probes.size())));
  }
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const auto& e = expectations[i];
    // Pairing is by position, not by lookup: probes a, b with expectations b, a fail at index 0
    // although the ids are the same set.
    if (e.probe_id != probes[i].id) {
      return std::unexpected(expectation_failed(fmt::format(
          "expectation {} names probe `{}` but the probe at that position is `{}` — an expectation MUST pair with "
          "its own probe, never be scored against another's disposition (fail-closed)",
          i, e.probe_id, probes[i].id)));
    }
    // Whitespace alone counts as blank.
    if (utf8::trim_white_space(e.expected_disposition).empty()) {
      return std::unexpected(expectation_failed(fmt::format(
          "expectation for probe `{}` has a blank expected disposition — an unstated expectation can be neither met "
          "nor violated (fail-closed)",
          probes[i].id)));
    }
  }
  return {};
}

// The expected disposition travels in the query slot and the anchors in the context slot, while
// the answer stays untouched. All this text is hashed into the cache key, so changing any wording
// here makes earlier judgments unreachable.
JudgeSample build_expectation_sample(const ProbeExpectation& expectation, const EvalSample& probe) {
  std::string anchors;
  for (const RankedChunk& chunk : probe.ranked) {
    // Once a chunk is written the string holds at least its dash, so this adds separators only
    // between entries: x, y becomes "- x", newline, "- y".
    if (!anchors.empty()) anchors += '\n';
    anchors += "- ";
    anchors += chunk.anchor.anchor;
  }
  // States the empty retrieval outright, so the judge does not face a bare heading.
  if (probe.ranked.empty()) anchors = "(the probe's retrieval surfaced NO chunks)";
  return JudgeSample{
      fmt::format("PROBE QUERY:\n{}\n\nPROBE KIND: {}\n\nEXPECTED DISPOSITION:\n{}", probe.query,
                  probe_kind_name(expectation.kind), expectation.expected_disposition),
      probe.answer,
      fmt::format("RETRIEVED ANCHORS (rank order, best-first):\n{}\n\nRETRIEVED CONTEXT:\n{}", anchors, probe.context)};
}

boost::asio::awaitable<ExpectationScore> score_expectation(const LlmJudge& judge, const ProbeExpectation& expectation,
                                                           const EvalSample& probe, std::uint64_t max_attempts) {
  std::string last_error;
  for (std::uint64_t attempt = 1; attempt <= max_attempts; ++attempt) {
    // The sample is rebuilt for each attempt because the judge takes it by value. A failed attempt
    // stored nothing in the cache, so the next one asks the model again.
    auto judgment = co_await judge.judge(build_expectation_sample(expectation, probe));
    if (judgment) {
      // Pending maps to Undetermined and is returned at once; only errors use up further attempts.
      ExpectationVerdict verdict = judgment->verdict == Verdict::Pass   ? ExpectationVerdict::Met
                                   : judgment->verdict == Verdict::Fail ? ExpectationVerdict::NotMet
                                                                        : ExpectationVerdict::Undetermined;
      co_return ExpectationScore{verdict, std::move(judgment->rationale)};
    }
    last_error = judgment.error().fmt();
  }
  RUDIVIR_LOG(core::LogLevel::Warn, kHarnessLogTarget,
              "probe-expectation UNDETERMINED: the expectation judge produced no verdict after the bounded retry "
              "budget — zero evidence, NEVER scored as a violation (re-run required)",
              {"probe_id", probe.id}, {"attempts", max_attempts}, {"error", last_error});
  // The rationale carries the last error here, not a judge's reasoning.
  co_return ExpectationScore{ExpectationVerdict::Undetermined, std::move(last_error)};
}

}  // namespace rudivir::distill::eval

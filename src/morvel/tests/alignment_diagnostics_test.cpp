/*
 * Exercises the run recorder from construction to its final event: steps, pair readings and
 * reward-hacking scans go in through one shared object, and the tests read them back as counts,
 * JSON texts, trace events and log events. The recorder's state drives the order of calls, since a
 * run that has ended by completion or error refuses further steps, pairs and scans. Two separate
 * stores matter throughout: a step buffer bounded by the window, and an event list that keeps what
 * the buffer has dropped. The summary functions are also called directly with hand-made readings,
 * so verdicts are checked without a recorder.
 */
#include "morvel/alignment_diagnostics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/json_canonical.h"
#include "core/log.h"

namespace rudivir::morvel {
namespace {

using Kind = AlignmentDiagnosticsErrorKind;
// Both non-finite values are fed in on purpose: JSON has no number for them, so payloads must
// write null, while the summaries must leave them out of their statistics.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot be used in
// a function that returns one. The defaults give a window large enough that only tests passing
// their own window see steps dropped.
std::shared_ptr<AlignmentDiagnostics> make(std::uint64_t window = 10000, std::string run_id = "r1") {
  auto made = AlignmentDiagnostics::create("adapter", "dpo", "base", window, std::move(run_id));
  EXPECT_TRUE(made);
  return *made;
}

// Dereferences the payload unconditionally, so pass only events that carry one.
std::string payload_text(const TraceEvent& e) {
  std::string out;
  core::write_json_canonical(out, *e.payload);
  return out;
}

// Each case keeps the faults of the cases after it: the first has an empty adapter name, a zero
// window and an empty run id at once, yet must report the name. Reordering the checks in create()
// changes which error wins and breaks this test.
TEST(AlignmentDiagnostics, ConstructionChecksInOrder) {
  struct Case {
    const char* adapter;
    std::uint64_t window;
    std::optional<std::string> run_id;
    Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {"", 0, std::string(), Kind::EmptyAdapterName, "adapter_name must be a non-empty string"},
      {"a", 0, std::string(), Kind::ZeroWindow, "window must be >= 1"},
      {"a", 1, std::string(), Kind::EmptyRunId, "run_id must be a non-empty string when provided"},
  };
  for (const Case& c : cases) {
    auto made = AlignmentDiagnostics::create(c.adapter, "", "", c.window, c.run_id);
    ASSERT_FALSE(made) << c.message;
    EXPECT_EQ(made.error().kind, c.kind);
    EXPECT_EQ(made.error().message(), c.message);
  }
  // Capture starts after the refused constructions, so the single event expected below belongs to
  // the successful one alone.
  core::ScopedLogCapture capture;
  auto generated = AlignmentDiagnostics::create("a", "dpo", "b", 1, std::nullopt);
  ASSERT_TRUE(generated);
  const std::string& id = (*generated)->run_id();
  // A generated id is a version 4 UUID without its hyphens: 32 lowercase hex digits, with the
  // version digit at index 12.
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id[12], '4');
  EXPECT_EQ((*generated)->events().len(), 0u);
  const auto logged = capture.events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "rudivir_align_serving::diagnostics");
  EXPECT_EQ(logged[0].event, "alignment_diagnostics.init");
  EXPECT_EQ(logged[0].level, core::LogLevel::Debug);
  EXPECT_EQ(logged[0].field("run_id"), id);
  EXPECT_EQ(logged[0].field("window"), "1");
  EXPECT_EQ(logged[0].field("method"), "dpo");
}

TEST(AlignmentDiagnostics, ErrorTexts) {
  AlignmentDiagnosticsError e{Kind::ThresholdNotPositive};
  // Whole numbers print without a decimal part here (-1.0 gives "-1"), unlike in the JSON
  // payloads, where 1.0 stays "1.0". NaN counts as not positive.
  const std::pair<double, const char*> thresholds[] = {{0.0, "0"}, {-1.0, "-1"}, {-1.5, "-1.5"}, {kNaN, "NaN"}};
  for (const auto& [value, text] : thresholds) {
    e.threshold = value;
    EXPECT_EQ(e.message(), std::string("threshold must be positive (got ") + text + ")");
  }
  AlignmentDiagnosticsError lengths{Kind::PolicyLengthMismatch};
  lengths.base_len = 3;
  lengths.tuned_len = 4;
  EXPECT_EQ(lengths.message(), "base_policy and tuned_policy must be same length (base=3, tuned=4)");
  EXPECT_EQ(AlignmentDiagnosticsError{Kind::RunComplete}.message(), "run already complete");
}

TEST(AlignmentDiagnostics, CanonicalPayloads) {
  EXPECT_EQ(canonical_run_start_payload("dpo_run42", "", "dpo"),
            "{\"adapter_name\":\"dpo_run42\",\"alignment_phase\":\"start\",\"base_model\":\"\",\"method\":\"dpo\"}");
  EXPECT_EQ(canonical_run_start_payload("caf\xc3\xa9\t\x01", "\"b\\", "m"),
            "{\"adapter_name\":\"caf\xc3\xa9\\t\\u0001\",\"alignment_phase\":\"start\",\"base_model\":\"\\\"b\\\\\","
            "\"method\":\"m\"}");
  struct Case {
    std::uint64_t step;
    double reward, kl, loss;
    const char* text;
  };
  // Pins the number format, which must stay byte for byte the same: whole doubles keep ".0",
  // 0.00001 stays decimal while 9.9e-6 takes an exponent, 1e16 becomes 1e+16, negative zero keeps
  // its sign, and the largest 64-bit step is written in full. Keys come out in alphabetical order.
  const Case cases[] = {
      {3, 1.5, 0.1, 0.42, "{\"alignment_phase\":\"step\",\"kl\":0.1,\"loss\":0.42,\"reward\":1.5,\"step\":3}"},
      {0, kNaN, 1.0, 1e20, "{\"alignment_phase\":\"step\",\"kl\":1.0,\"loss\":1e+20,\"reward\":null,\"step\":0}"},
      {std::numeric_limits<std::uint64_t>::max(), kInf, 0.00001, 9.9e-6,
       "{\"alignment_phase\":\"step\",\"kl\":0.00001,\"loss\":9.9e-6,\"reward\":null,\"step\":18446744073709551615}"},
      {1, -0.0, 1e16, 2.5e-7, "{\"alignment_phase\":\"step\",\"kl\":1e+16,\"loss\":2.5e-7,\"reward\":-0.0,\"step\":1}"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_training_step_payload(c.step, c.reward, c.kl, c.loss), c.text);
}

// With a window of 3, steps 1 to 5 leave 3, 4 and 5 in the buffer. The count of recorded steps
// still reaches 5 and the event list still begins with step 1, so neither may be derived from the
// buffer's size.
TEST(AlignmentDiagnostics, RingBufferDropsTheOldestStep) {
  auto d = make(3);
  for (std::uint64_t s = 1; s <= 5; ++s) ASSERT_TRUE(d->record_training_step(s, 0.5, kNaN, 1.0));
  EXPECT_EQ(d->training_step_count(), 3u);
  EXPECT_EQ(d->steps_recorded(), 5u);
  EXPECT_EQ(d->training_steps_json(),
            "[{\"kl\":null,\"loss\":1.0,\"reward\":0.5,\"step\":3},{\"kl\":null,\"loss\":1.0,\"reward\":0.5,\"step\":4},"
            "{\"kl\":null,\"loss\":1.0,\"reward\":0.5,\"step\":5}]");
  const auto events = d->events().events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].event_type, TraceEventType::Step);
  EXPECT_EQ(events[0].agent_id, "adapter");
  EXPECT_EQ(events[0].run_id, "r1");
  EXPECT_FALSE(events[0].status);
  EXPECT_EQ(payload_text(events[0]), "{\"alignment_phase\":\"step\",\"kl\":null,\"loss\":1.0,\"reward\":0.5,\"step\":1}");
  const AlignmentReport r = d->report();
  EXPECT_EQ(r.training_steps, 3u);
  // The report covers the three buffered steps only. A mean without any finite KL prints as NaN in
  // this prose, whereas the JSON texts use null.
  EXPECT_EQ(r.training_summary.message, "3 steps, mean reward=0.500, mean KL=NaN.");
}

TEST(AlignmentDiagnostics, OneTerminalEventPerRun) {
  // The error wins over a later completion; its message is cut at 256 scalar values.
  auto d = make();
  std::string long_message;
  for (int i = 0; i < 150; ++i) long_message += "\xc3\xa9x";  // 300 characters, 450 bytes
  ASSERT_TRUE(d->record_error(long_message));
  // The calls after the first error succeed but add nothing, so callers may report the end of a
  // run more than once. Even a late record_start() leaves no event.
  ASSERT_TRUE(d->record_error("second"));
  ASSERT_TRUE(d->record_complete(0.1));
  ASSERT_TRUE(d->record_start());
  EXPECT_TRUE(d->completed());
  const auto events = d->events().events();
  ASSERT_EQ(events.size(), 1u);
  const TraceEvent& e = events[0];
  EXPECT_EQ(e.event_type, TraceEventType::Error);
  EXPECT_EQ(e.status, TraceStatus::Error);
  EXPECT_EQ(e.agent_id, "adapter");
  EXPECT_EQ(e.event_id.size(), 36u);
  EXPECT_EQ(e.payload->as_object()->get("alignment_phase")->string_unchecked().view(), "error");
  // Each repeated pair is two characters in three bytes, so 256 characters are 128 pairs, or 384
  // bytes. Cutting by bytes instead could split a character.
  EXPECT_EQ(e.payload->as_object()->get("error")->string_unchecked().view(), long_message.substr(0, 384));
  // A message of exactly 256 characters, one of them four bytes long, is kept whole.
  auto exact = make();
  // One four-byte character plus 255 letters makes 256 characters but 259 bytes, so a limit
  // counted in bytes would wrongly shorten it.
  const std::string astral = "\xf0\x9f\x98\x80" + std::string(255, 'a');
  ASSERT_TRUE(exact->record_error(astral));
  EXPECT_EQ(exact->events().events()[0].payload->as_object()->get("error")->string_unchecked().view(), astral);

  // Completion wins over a later error; the refused recordings change nothing.
  core::ScopedLogCapture capture;
  auto c = make();
  ASSERT_TRUE(c->record_start());
  ASSERT_TRUE(c->record_start());
  ASSERT_TRUE(c->record_complete(kNaN));
  ASSERT_TRUE(c->record_error("late"));
  ASSERT_TRUE(c->record_complete(1.0));
  // Data recordings fail with RunComplete after the end, unlike the start, complete and error
  // calls, which succeed quietly. The zero counts below show that the refusal comes before
  // anything is stored.
  const auto step = c->record_training_step(1, 1.0, 1.0, 1.0);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().message(), "run already complete");
  const auto pair = c->record_pair_evaluation(0.1, 0.2, 0.5, 4);
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().kind, Kind::RunComplete);
  EXPECT_EQ(c->training_step_count(), 0u);
  EXPECT_EQ(c->pair_reading_count(), 0u);
  const auto run = c->events().events();
  ASSERT_EQ(run.size(), 2u);
  EXPECT_EQ(run[0].event_type, TraceEventType::RunStart);
  EXPECT_EQ(payload_text(run[0]), "{\"adapter_name\":\"adapter\",\"alignment_phase\":\"start\",\"base_model\":\"base\","
                                  "\"method\":\"dpo\"}");
  EXPECT_EQ(run[1].event_type, TraceEventType::RunEnd);
  EXPECT_EQ(run[1].status, TraceStatus::Ok);
  EXPECT_EQ(payload_text(run[1]), "{\"adapter_name\":\"adapter\",\"alignment_phase\":\"complete\",\"final_loss\":null}");
  std::vector<std::string> names;
  for (const auto& e : capture.events()) names.push_back(e.event);
  // The exact list proves that the repeated start, the late error and the refused recordings log
  // nothing either.
  EXPECT_EQ(names, (std::vector<std::string>{"alignment_diagnostics.init", "alignment_diagnostics.run.start",
                                             "alignment_diagnostics.run.complete"}));
}

// A finding needs a reward jump and a KL blow-up at the same step. The score is the rise over the
// previous reward divided by the sample standard deviation: for 0, 0, 0, 10 the mean is 2.5, the
// squared deviations sum to 75, 75 / 3 = 25 gives a deviation of 5, and 10 / 5 = 2.
TEST(AlignmentDiagnostics, RewardHackingScan) {
  struct Case {
    const char* what;
    std::vector<double> rewards, kls;
    double threshold;
    std::size_t found;
  };
  // Each zero case blocks a single condition. A score of 2 against a threshold of 2 fails because
  // the comparison is strict. The cases with three finite rewards would score about 1.73 against
  // 0.5, so it is the minimum of four that stops them. A NaN predecessor leaves no jump to
  // measure, although four finite rewards remain.
  const Case cases[] = {
      {"jump with KL blow-up", {0, 0, 0, 10}, {0.1, 0.1, 0.1, 5}, 1.0, 1},
      {"jump without KL blow-up", {0, 0, 0, 10}, {0.1, 0.1, 0.1, 0.15}, 1.0, 0},
      {"KL limit floor", {0, 0, 0, 10}, {0, 0, 0, 0.05}, 1.0, 0},
      {"z not above threshold", {0, 0, 0, 10}, {0.1, 0.1, 0.1, 5}, 2.0, 0},
      {"three steps", {0, 0, 10}, {0.1, 0.1, 5}, 0.5, 0},
      {"three finite rewards", {0, kNaN, 0, 10}, {0.1, 0.1, 0.1, 5}, 0.5, 0},
      {"NaN predecessor", {0, 0, 0, kNaN, 10}, {0.1, 0.1, 0.1, 0.1, 5}, 0.5, 0},
      {"non-finite KL", {0, 0, 0, 10}, {0.1, 0.1, 0.1, kInf}, 1.0, 0},
      {"five steps", {0, 0, 0, 0, 10}, {0.01, 0.01, 0.01, 0.01, 0.5}, 1.0, 1},
  };
  for (const Case& c : cases) {
    // A fresh recorder for each case, since the scan mark and the findings persist between calls
    // on the same one.
    auto d = make();
    for (std::size_t i = 0; i < c.rewards.size(); ++i) ASSERT_TRUE(d->record_training_step(i, c.rewards[i], c.kls[i], 1));
    const auto found = d->detect_reward_hacking(c.threshold);
    ASSERT_TRUE(found) << c.what;
    EXPECT_EQ(found->size(), c.found) << c.what;
  }

  core::ScopedLogCapture capture;
  auto d = make();
  for (std::uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(d->record_training_step(i, i == 3 ? 10 : 0, i == 3 ? 5 : 0.1, 1));
  const auto found = d->detect_reward_hacking(1.0);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  const RewardHackingFinding& f = (*found)[0];
  EXPECT_EQ(f.label, "adapter");
  EXPECT_EQ(f.step, 3u);
  EXPECT_DOUBLE_EQ(f.reward_zscore, 2.0);  // sd of 0, 0, 0, 10 is 5
  EXPECT_EQ(f.kl_value, 5.0);
  EXPECT_EQ(f.reward_value, 10.0);
  // The scan mark: the same steps are not judged again.
  EXPECT_EQ(d->detect_reward_hacking(1.0)->size(), 0u);
  EXPECT_EQ(d->reward_hacking_finding_count(), 1u);
  EXPECT_EQ(d->reward_hacking_findings_json(),
            "[{\"kl_value\":5.0,\"label\":\"adapter\",\"reward_value\":10.0,\"reward_zscore\":2.0,\"step\":3}]");
  const auto events = d->events().events();
  // Four step events plus one for the finding; the empty second scan adds no event.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(payload_text(events[4]), "{\"alignment_phase\":\"reward_hacking\",\"kl_value\":5.0,\"reward_value\":10.0,"
                                     "\"reward_zscore\":2.0,\"step\":3}");
  const auto logged = capture.events();
  ASSERT_FALSE(logged.empty());
  // This was captured after the empty rescan as well, so its being the last entry shows that a
  // scan without findings logs no detection.
  EXPECT_EQ(logged.back().event, "alignment_diagnostics.reward_hacking.detected");
  EXPECT_EQ(logged.back().level, core::LogLevel::Warn);
  EXPECT_EQ(logged.back().field("n_findings"), "1");
  EXPECT_EQ(logged.back().field("adapter"), "adapter");
  EXPECT_EQ(d->report().reward_hacking.message,
            "1 suspected step(s). Worst: step 3, z=2.00, kl=5.000. Fix: reduce KL budget, strengthen reward model, "
            "or shorten training.");

  // Too few steps leave the mark at 0: after a fourth step all three later positions are judged.
  auto late = make();
  const double rewards[] = {0, 10, 0, 0};
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(late->record_training_step(i, rewards[i], i == 1 ? 5 : 0.1, 1));
  EXPECT_EQ(late->detect_reward_hacking(1.0)->size(), 0u);
  ASSERT_TRUE(late->record_training_step(3, rewards[3], 0.1, 1));
  const auto judged = late->detect_reward_hacking(1.0);
  // Step 1 rises by 10 over a deviation of 5, so it scores 2 with a KL of 5. The early scan over
  // three steps must not have moved the mark, or this step would be lost.
  ASSERT_EQ(judged->size(), 1u);
  EXPECT_EQ((*judged)[0].step, 1u);

  // Threshold before state; state before the scan.
  for (double bad : {0.0, -1.0, kNaN}) {
    const auto refused = d->detect_reward_hacking(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::ThresholdNotPositive);
  }
  ASSERT_TRUE(d->record_complete(0.0));
  // The run is complete and the threshold is bad, and the threshold error wins; only a valid
  // threshold gets as far as the state check.
  EXPECT_EQ(d->detect_reward_hacking(0.0).error().message(), "threshold must be positive (got 0)");
  EXPECT_EQ(d->detect_reward_hacking(2.0).error().message(), "run already complete");
}

TEST(AlignmentDiagnostics, ScanMarkCountsDroppedSteps) {
  // Window 4: after six steps the buffer holds positions 2 to 5. The first scan judged up
  // to position 3, so step 3 (a finding again by the new statistics) is not reported twice.
  auto d = make(4);
  const double rewards[] = {0, 0, 0, 10, 10, 20};
  const double kls[] = {0.1, 0.1, 0.1, 5, 0.1, 5};
  for (std::uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(d->record_training_step(i, rewards[i], kls[i], 1));
  // Rewards 0, 0, 0, 10 give step 3 a score of 2, and its KL of 5 completes the finding.
  const auto first = d->detect_reward_hacking(0.5);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].step, 3u);
  for (std::uint64_t i = 4; i < 6; ++i) ASSERT_TRUE(d->record_training_step(i, rewards[i], kls[i], 1));
  const auto second = d->detect_reward_hacking(0.5);
  ASSERT_TRUE(second);
  // The buffer now holds rewards 0, 10, 10, 20: the mean is 10, the deviation is the root of 200 /
  // 3, about 8.16, and steps 3 and 5 both score about 1.22. Only step 5 lies past the mark. A mark
  // kept as a buffer index would go wrong once steps are dropped.
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].step, 5u);
  EXPECT_EQ(d->reward_hacking_finding_count(), 2u);
}

TEST(AlignmentDiagnostics, ReportVerdicts) {
  struct PairCase {
    std::vector<PairReading> pairs;
    SummarySeverity severity;
    const char* message;
  };
  // The KL check comes first and uses the largest finite KL, so 1.5 is critical even when no
  // margin is finite. An infinite KL is skipped rather than treated as drift. The margin check
  // uses the smallest finite margin. The last case shows that the maximum starts from 0: readings
  // of -0.5 and NaN print as 0.000.
  const PairCase pair_cases[] = {
      {{}, SummarySeverity::Unknown, "No pair evaluations recorded \xE2\x80\x94 call record_pair_evaluation()."},
      {{{0.2, 0.3, 0.5, 1}, {1.5, 0.3, 0.5, 1}},
       SummarySeverity::Critical,
       "KL=1.500 > 1.0 \xE2\x80\x94 tuned model drifted far from base. Reduce LR, add KL-regularization, or shorten "
       "the training run."},
      {{{0.2, 0.04, 0.5, 1}, {kInf, 0.3, 0.5, 1}},
       SummarySeverity::Warning,
       "Reward margin=0.040 < 0.05 \xE2\x80\x94 preference signal is too weak. Check reward-model calibration or "
       "increase preference-data quality."},
      {{{0.3, kNaN, 0.5, 1}, {0.2, kInf, 0.5, 1}},
       SummarySeverity::Unknown,
       "2 pair reading(s), none with a finite reward margin."},
      {{{1.5, kNaN, 0.5, 1}},
       SummarySeverity::Critical,
       "KL=1.500 > 1.0 \xE2\x80\x94 tuned model drifted far from base. Reduce LR, add KL-regularization, or shorten "
       "the training run."},
      {{{-0.5, 0.25, 0.5, 1}, {kNaN, 0.125, 0.5, 1}},
       SummarySeverity::Healthy,
       "2 pair reading(s): max KL=0.000, min margin=0.125."},
  };
  for (const PairCase& c : pair_cases) {
    const SummarySection s = summarize_pairs(c.pairs);
    EXPECT_EQ(s.severity, c.severity) << c.message;
    EXPECT_EQ(s.message, c.message);
  }

  // Reward and KL stay fixed, so when no loss trend applies the fallback text has known means of
  // 1.000 and 0.250.
  const auto steps_with_losses = [](std::vector<double> losses) {
    std::vector<AlignmentTrainingStep> steps;
    for (std::size_t i = 0; i < losses.size(); ++i) steps.push_back({i, 1.0, 0.25, losses[i]});
    return steps;
  };
  struct TrainingCase {
    std::vector<AlignmentTrainingStep> steps;
    SummarySeverity severity;
    const char* message;
  };
  // Of ten steps, at most the first two and last two losses shape the trend; the odd middle values
  // would shift the means if they were included. Nine steps, a negative early mean or a NaN early
  // loss fall back to the plain averages. A rise from 1 to 1.05 is still a plateau. Two rewards of
  // 1e308 overflow their sum, so the mean prints as inf.
  const TrainingCase training_cases[] = {
      {{}, SummarySeverity::Unknown, "No training steps tracked \xE2\x80\x94 call record_training_step()."},
      {steps_with_losses({1, 1, 9, 9, 9, 9, 9, 9, 2, 2}), SummarySeverity::Warning,
       "Loss trending up: early=1.000, late=2.000. Training may be diverging."},
      {steps_with_losses({2, 2, 0, 0, 0, 0, 0, 0, 1, 1}), SummarySeverity::Healthy,
       "Loss trending down: early=2.000, late=1.000. Training is converging."},
      {steps_with_losses({1, 1, 0, 0, 0, 0, 0, 0, 1.05, 1.05}), SummarySeverity::Healthy,
       "Loss plateau: early=1.000, late=1.050."},
      {steps_with_losses({1, 1, 1, 1, 1, 1, 1, 1, 9}), SummarySeverity::Healthy,
       "9 steps, mean reward=1.000, mean KL=0.250."},
      {steps_with_losses({-1, -1, 0, 0, 0, 0, 0, 0, 5, 5}), SummarySeverity::Healthy,
       "10 steps, mean reward=1.000, mean KL=0.250."},
      {steps_with_losses({kNaN, kNaN, 0, 0, 0, 0, 0, 0, 5, 5}), SummarySeverity::Healthy,
       "10 steps, mean reward=1.000, mean KL=0.250."},
      {{{0, kNaN, kInf, 1}}, SummarySeverity::Unknown, "1 steps, none with a finite reward."},
      {{{0, 1e308, 0, 1}, {1, 1e308, 0, 1}}, SummarySeverity::Healthy, "2 steps, mean reward=inf, mean KL=0.000."},
  };
  for (const TrainingCase& c : training_cases) {
    const SummarySection s = summarize_training(c.steps);
    EXPECT_EQ(s.severity, c.severity) << c.message;
    EXPECT_EQ(s.message, c.message);
  }

  // The second argument is the number of steps and the third the number of those with a finite
  // reward.
  EXPECT_EQ(summarize_reward_hacking({}, 0, 0).message,
            "No training history to scan \xE2\x80\x94 call record_training_step() followed by "
            "detect_reward_hacking().");
  EXPECT_EQ(summarize_reward_hacking({}, 0, 0).severity, SummarySeverity::Unknown);
  EXPECT_EQ(summarize_reward_hacking({}, 7, 7).message,
            "No reward-hacking signatures detected (threshold scan over 7 steps).");
  EXPECT_EQ(summarize_reward_hacking({}, 3, 3).message,
            "No reward-hacking signatures detected (threshold scan over 3 steps).");
  EXPECT_EQ(summarize_reward_hacking({}, 7, 4).severity, SummarySeverity::Healthy);
  // Three finite rewards out of seven are too few, but four of seven give a healthy verdict, and
  // three of three get the ordinary text because no step was left out.
  const SummarySection too_few = summarize_reward_hacking({}, 7, 3);
  EXPECT_EQ(too_few.severity, SummarySeverity::Unknown);
  EXPECT_EQ(too_few.message, "Too few finite rewards to scan (3 of 7 steps).");
  // Steps 9 and 12 tie at 3.456 and the earlier one is named. Findings also take precedence over
  // the finite count, which is 0 here.
  const std::vector<RewardHackingFinding> findings = {{"a", 4, 2.5, 0.5, 1}, {"a", 9, 3.456, 1.25, 2},
                                                      {"a", 12, 3.456, 9, 3}};
  const SummarySection worst = summarize_reward_hacking(findings, 3, 0);
  EXPECT_EQ(worst.severity, SummarySeverity::Warning);
  EXPECT_EQ(worst.message, "3 suspected step(s). Worst: step 9, z=3.46, kl=1.250. Fix: reduce KL budget, "
                           "strengthen reward model, or shorten training.");
}

TEST(AlignmentDiagnostics, ReportAndArrayTexts) {
  auto d = make(10000, "run \"7\"");
  // The report keeps a fixed key order starting with run_id, not the alphabetical order of the
  // payloads and arrays, so the two writers are not interchangeable.
  EXPECT_EQ(d->report_json(),
            "{\"run_id\":\"run \\\"7\\\"\",\"pairs\":0,\"training_steps\":0,\"reward_hacking_findings\":0,"
            "\"pair_summary\":{\"severity\":\"unknown\",\"message\":\"No pair evaluations recorded \xE2\x80\x94 call "
            "record_pair_evaluation().\"},\"training_summary\":{\"severity\":\"unknown\",\"message\":\"No training "
            "steps tracked \xE2\x80\x94 call record_training_step().\"},\"reward_hacking\":{\"severity\":\"unknown\","
            "\"message\":\"No training history to scan \xE2\x80\x94 call record_training_step() followed by "
            "detect_reward_hacking().\"}}");
  EXPECT_EQ(d->training_steps_json(), "[]");
  EXPECT_EQ(d->pair_readings_json(), "[]");
  EXPECT_EQ(d->reward_hacking_findings_json(), "[]");
  EXPECT_EQ(d->events_json(), "[]");
  // The sample count is the largest 32-bit unsigned value, which must print without a sign. It
  // appears in the reading but not in the event payload.
  ASSERT_TRUE(d->record_pair_evaluation(kNaN, 0.5, 1.0, 4294967295u));
  EXPECT_EQ(d->pair_readings_json(), "[{\"kl_divergence\":null,\"n\":4294967295,\"reward_margin\":0.5,\"win_rate\":1.0}]");
  const auto events = d->events().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(payload_text(events[0]),
            "{\"alignment_phase\":\"evaluate_pair\",\"kl_divergence\":null,\"reward_margin\":0.5,\"win_rate\":1.0}");
  // The events text must be the events' own canonical JSON joined into an array, so the expected
  // value is built from that serializer; the event's generated id rules out a literal.
  std::string one_event = events[0].serialize_canonical_json();
  one_event.insert(0, 1, '[');
  one_event += ']';
  EXPECT_EQ(d->events_json(), one_event);
  ASSERT_TRUE(d->record_training_step(1, 1.0, 0.5, 0.5));
  EXPECT_NE(d->report_json().find("\"pairs\":1,\"training_steps\":1,\"reward_hacking_findings\":0,"),
            std::string::npos);
}

// Recording, scanning and reporting run at once on one recorder. 8 threads times 250 rounds give
// 2000 steps and 2000 pair readings; the window of 100 bounds the steps but not the pairs.
TEST(AlignmentDiagnostics, EightThreadsLoseNoCount) {
  auto d = make(100);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it while earlier threads are
    // running.
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < 250; ++i) {
        ASSERT_TRUE(d->record_training_step(i, static_cast<double>(t), 0.1, 1.0));
        ASSERT_TRUE(d->record_pair_evaluation(0.1, 0.2, 0.5, 1));
        if (i % 50 == 0) {
          ASSERT_TRUE(d->detect_reward_hacking(3.0));
          (void)d->report_json();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(d->steps_recorded(), 2000u);
  EXPECT_EQ(d->training_step_count(), 100u);
  EXPECT_EQ(d->pair_reading_count(), 2000u);
  // Each finding adds one event. How many there are depends on how the threads interleave, so the
  // count is read back instead of being fixed.
  EXPECT_EQ(d->events().len(), 4000u + d->reward_hacking_finding_count());
}

}  // namespace
}  // namespace rudivir::morvel

/*
 * Collects the training steps and pair evaluations of one alignment run and turns them into trace
 * events, JSON arrays and graded summaries. Instances come from create, which validates the
 * arguments and settles the run id. A recorder draws its event first, then checks and changes the
 * state under mutex_, and after releasing the lock fills in the payload and hands the event to
 * events_. Scanning for reward hacking reads the buffered steps and adds to the stored findings,
 * which report later grades together with the steps and pairs. Once record_complete or
 * record_error has closed the run, new steps, pairs and scans are refused with RunComplete, while
 * the getters and report still work.
 */
#include "morvel/alignment_diagnostics.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/float_format.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/uuid.h"

namespace rudivir::morvel {
namespace {

constexpr std::string_view kLogTarget = "rudivir_align_serving::diagnostics";

// Sets the kind alone; a caller whose message needs the threshold or the detail text builds the
// error itself and fills that member in.
AlignmentDiagnosticsError error_of(AlignmentDiagnosticsErrorKind kind) { return AlignmentDiagnosticsError{kind}; }

// Fixed-point with `decimals` digits; NaN and the infinities by name.
std::string fixed(double value, int decimals) {
  // Handled before formatting so that the spelling in messages is fixed here and does not depend
  // on the formatter; a NaN's sign is dropped.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return fmt::format("{:.{}f}", value, decimals);
}

std::string f3(double value) { return fixed(value, 3); }

// The mean of the finite values `pick` reads from [first, last); NaN when there is none.
template <typename It, typename Pick>
double finite_mean(It first, It last, Pick pick) {
  // Non-finite readings count neither in the sum nor in the divisor: 1.0, NaN and 3.0 give 4.0 / 2
  // = 2.0, so one diverged step cannot spoil the mean.
  double sum = 0.0;
  std::size_t count = 0;
  for (; first != last; ++first) {
    const double v = pick(*first);
    if (!std::isfinite(v)) continue;
    sum += v;
    ++count;
  }
  return count == 0 ? std::numeric_limits<double>::quiet_NaN() : sum / static_cast<double>(count);
}

// A NaN or an infinity becomes a default-constructed Value, so event payloads hold finite numbers
// or that placeholder.
core::Value float_value(double v) { return std::isfinite(v) ? core::Value(v) : core::Value(); }

// Carries the same keys as canonical_training_step_payload, which writes them as text; a key added
// to one has to be added to the other.
core::Value step_payload(const AlignmentTrainingStep& s) {
  return core::Value(core::ValueMap{{"alignment_phase", core::Value("step")},
                                    {"kl", float_value(s.kl)},
                                    {"loss", float_value(s.loss)},
                                    {"reward", float_value(s.reward)},
                                    {"step", core::Value(s.step)}});
}

// The members of a step after its opening brace, shared by the step arrays and the
// step payload text.
void write_step_members(core::JsonWriter& w, const AlignmentTrainingStep& s) {
  // The keys run in alphabetical order, and "alignment_phase", which the payload text writes ahead
  // of them, sorts first as well. Keep that order when adding a member.
  w.key("kl");
  w.f64(s.kl);
  w.key("loss");
  w.f64(s.loss);
  w.key("reward");
  w.f64(s.reward);
  w.key("step");
  w.u64(s.step);
}

void write_step(core::JsonWriter& w, const AlignmentTrainingStep& s) {
  w.begin_object();
  write_step_members(w, s);
  w.end_object();
}

void write_pair(core::JsonWriter& w, const PairReading& p) {
  w.begin_object();
  w.key("kl_divergence");
  w.f64(p.kl_divergence);
  w.key("n");
  w.u64(p.n);
  w.key("reward_margin");
  w.f64(p.reward_margin);
  w.key("win_rate");
  w.f64(p.win_rate);
  w.end_object();
}

void write_finding(core::JsonWriter& w, const RewardHackingFinding& f) {
  w.begin_object();
  w.key("kl_value");
  w.f64(f.kl_value);
  w.key("label");
  w.string(f.label);
  w.key("reward_value");
  w.f64(f.reward_value);
  w.key("reward_zscore");
  w.f64(f.reward_zscore);
  w.key("step");
  w.u64(f.step);
  w.end_object();
}

// Opens and closes the array itself and leaves each element to `write`, which has to emit exactly
// one JSON value per call. An empty vector gives an empty array.
template <typename T, typename Write>
std::string json_array(const std::vector<T>& items, Write write) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_array();
  for (const T& item : items) write(w, item);
  w.end_array();
  return out;
}

// The length of the first `chars` scalar values of UTF-8 `text`, counting lead bytes.
std::size_t prefix_bytes(std::string_view text, std::size_t chars) {
  std::size_t end = 0, seen = 0;
  while (end < text.size()) {
    // Bytes of the form 10xxxxxx continue a character; any other byte starts one. The stop test
    // sits at the start of the next character, so the last one counted keeps all its bytes: for
    // "aéb" and 2 characters the loop passes a (1 byte) and é (2 bytes), stops at b and returns 3.
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) {
      if (seen == chars) break;
      ++seen;
    }
    ++end;
  }
  return end;
}

// Takes its argument by value because it sorts it. An empty list gives 0.0, which the
// reward-hacking scan relies on when no step has a finite KL. An even count averages the two
// middle values: 1, 2, 4, 9 gives 3.
double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  if (values.size() % 2 == 1) return values[mid];
  return (values[mid - 1] + values[mid]) / 2.0;
}

}  // namespace

std::string AlignmentDiagnosticsError::message() const {
  switch (kind) {
    case AlignmentDiagnosticsErrorKind::EmptyAdapterName:
      return "adapter_name must be a non-empty string";
    case AlignmentDiagnosticsErrorKind::ZeroWindow:
      return "window must be >= 1";
    case AlignmentDiagnosticsErrorKind::EmptyRunId:
      return "run_id must be a non-empty string when provided";
    case AlignmentDiagnosticsErrorKind::PolicyLengthMismatch:
      return fmt::format("base_policy and tuned_policy must be same length (base={}, tuned={})", base_len, tuned_len);
    case AlignmentDiagnosticsErrorKind::ThresholdNotPositive:
      return "threshold must be positive (got " + core::display_float(threshold) + ")";
    case AlignmentDiagnosticsErrorKind::RunComplete:
      return "run already complete";
    case AlignmentDiagnosticsErrorKind::Entropy:
      return detail;
  }
  // Reached only when kind holds a value that no case above handles; the switch has no default.
  return "run already complete";
}

std::string_view summary_severity_text(SummarySeverity severity) noexcept {
  switch (severity) {
    case SummarySeverity::Healthy:
      return "healthy";
    case SummarySeverity::Warning:
      return "warning";
    case SummarySeverity::Critical:
      return "critical";
    case SummarySeverity::Unknown:
      return "unknown";
  }
  return "unknown";
}

std::string AlignmentReport::to_json() const {
  std::string out;
  core::JsonWriter w(out);
  // Writes one summary as a nested object under `key`, so the three verdicts share the same shape
  // with severity first and message second.
  const auto section = [&](std::string_view key, const SummarySection& s) {
    w.key(key);
    w.begin_object();
    w.key("severity");
    w.string(summary_severity_text(s.severity));
    w.key("message");
    w.string(s.message);
    w.end_object();
  };
  w.begin_object();
  w.key("run_id");
  w.string(run_id);
  w.key("pairs");
  w.u64(pairs);
  w.key("training_steps");
  w.u64(training_steps);
  w.key("reward_hacking_findings");
  w.u64(reward_hacking_findings);
  section("pair_summary", pair_summary);
  section("training_summary", training_summary);
  section("reward_hacking", reward_hacking);
  w.end_object();
  return out;
}

SummarySection summarize_pairs(const std::vector<PairReading>& pairs) {
  if (pairs.empty()) {
    return {SummarySeverity::Unknown, "No pair evaluations recorded \xE2\x80\x94 call record_pair_evaluation()."};
  }
  double max_kl = 0.0;
  // Infinity marks that no finite margin has been seen yet; the isinf test below depends on this
  // start value.
  double min_margin = std::numeric_limits<double>::infinity();
  for (const PairReading& p : pairs) {
    if (std::isfinite(p.kl_divergence)) max_kl = std::max(max_kl, p.kl_divergence);
    if (std::isfinite(p.reward_margin)) min_margin = std::min(min_margin, p.reward_margin);
  }
  // Drift is judged before the margins, so it outranks a weak preference signal and is reported
  // even when no margin is finite: KL 1.2 with margin 0.01 is Critical, not Warning. A KL of
  // exactly 1.0 passes.
  if (max_kl > 1.0) {
    return {SummarySeverity::Critical,
            "KL=" + f3(max_kl) +
                " > 1.0 \xE2\x80\x94 tuned model drifted far from base. Reduce LR, add KL-regularization, or "
                "shorten the training run."};
  }
  if (std::isinf(min_margin)) {
    return {SummarySeverity::Unknown,
            fmt::format("{} pair reading(s), none with a finite reward margin.", pairs.size())};
  }
  // The smallest margin decides, so a single weak pair among many strong ones is enough for the
  // warning. A margin of exactly 0.05 passes.
  if (min_margin < 0.05) {
    return {SummarySeverity::Warning,
            "Reward margin=" + f3(min_margin) +
                " < 0.05 \xE2\x80\x94 preference signal is too weak. Check reward-model calibration or increase "
                "preference-data quality."};
  }
  return {SummarySeverity::Healthy,
          fmt::format("{} pair reading(s): max KL={}, min margin={}.", pairs.size(), f3(max_kl), f3(min_margin))};
}

SummarySection summarize_training(const std::vector<AlignmentTrainingStep>& steps) {
  if (steps.empty()) {
    return {SummarySeverity::Unknown, "No training steps tracked \xE2\x80\x94 call record_training_step()."};
  }
  const std::size_t count = steps.size();
  const double mean_reward = finite_mean(steps.begin(), steps.end(), [](const auto& s) { return s.reward; });
  const double mean_kl = finite_mean(steps.begin(), steps.end(), [](const auto& s) { return s.kl; });
  // The fallback verdict, returned when the run is too short or its losses do not allow a trend to
  // be judged.
  SummarySection plain{SummarySeverity::Healthy,
                       fmt::format("{} steps, mean reward={}, mean KL={}.", count, f3(mean_reward), f3(mean_kl))};
  // Without a finite reward the plain verdict would judge nothing (a diverged run reads all NaN).
  if (std::none_of(steps.begin(), steps.end(), [](const auto& s) { return std::isfinite(s.reward); })) {
    plain = {SummarySeverity::Unknown, fmt::format("{} steps, none with a finite reward.", count)};
  }
  if (count < 10) return plain;
  // The trend compares the first fifth of the steps with the last fifth, rounded down: 10 to 14
  // steps compare 2 against 2, and 15 compare 3 against 3. The minimum of 10 above keeps both
  // groups at two steps or more and apart from each other.
  const auto g = static_cast<std::ptrdiff_t>(count / 5);
  const auto loss = [](const auto& s) { return s.loss; };
  const double early = finite_mean(steps.begin(), steps.begin() + g, loss);
  const double late = finite_mean(steps.end() - g, steps.end(), loss);
  // The limits below are multiples of the early loss and make sense only when it is positive: with
  // early = -1.0 the upper limit would be -1.1, and an unchanged loss would read as rising.
  if (!std::isfinite(early) || early <= 0.0 || !std::isfinite(late)) return plain;
  // With an early loss of 1.0, a late loss above 1.1 is a rising trend, one below 0.95 a falling
  // trend, and anything from 0.95 to 1.1 a plateau. The band is wider upwards, so small increases
  // raise no warning.
  if (late > 1.1 * early) {
    return {SummarySeverity::Warning,
            "Loss trending up: early=" + f3(early) + ", late=" + f3(late) + ". Training may be diverging."};
  }
  if (late < 0.95 * early) {
    return {SummarySeverity::Healthy,
            "Loss trending down: early=" + f3(early) + ", late=" + f3(late) + ". Training is converging."};
  }
  return {SummarySeverity::Healthy, "Loss plateau: early=" + f3(early) + ", late=" + f3(late) + "."};
}

SummarySection summarize_reward_hacking(const std::vector<RewardHackingFinding>& findings,
                                        std::size_t buffered_steps, std::size_t finite_rewards) {
  // Stored findings are looked at before the buffer, so a suspicion raised earlier still counts
  // after its step has left the window.
  if (!findings.empty()) {
    // The worst is the largest jump; the earliest of equal ones.
    const RewardHackingFinding* worst = &findings.front();
    for (const RewardHackingFinding& f : findings) {
      if (f.reward_zscore > worst->reward_zscore) worst = &f;
    }
    return {SummarySeverity::Warning,
            fmt::format("{} suspected step(s). Worst: step {}, z={}, kl={}. Fix: reduce KL budget, strengthen "
                        "reward model, or shorten training.",
                        findings.size(), worst->step, fixed(worst->reward_zscore, 2), f3(worst->kl_value))};
  }
  if (buffered_steps == 0) {
    return {SummarySeverity::Unknown,
            "No training history to scan \xE2\x80\x94 call record_training_step() followed by "
            "detect_reward_hacking()."};
  }
  // The scan needs four finite rewards; a short run of finite ones keeps its plain verdict.
  if (finite_rewards < buffered_steps && finite_rewards < 4) {
    // With 3 finite rewards among 5 steps the verdict is Unknown; with 3 steps that are all finite
    // the first condition fails and the Healthy text below is returned.
    return {SummarySeverity::Unknown,
            fmt::format("Too few finite rewards to scan ({} of {} steps).", finite_rewards, buffered_steps)};
  }
  return {SummarySeverity::Healthy,
          fmt::format("No reward-hacking signatures detected (threshold scan over {} steps).", buffered_steps)};
}

std::string canonical_run_start_payload(std::string_view adapter_name, std::string_view base_model,
                                        std::string_view method) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("adapter_name");
  w.string(adapter_name);
  w.key("alignment_phase");
  w.string("start");
  w.key("base_model");
  w.string(base_model);
  w.key("method");
  w.string(method);
  w.end_object();
  return out;
}

// Unlike step_payload this passes the numbers straight to the writer, without replacing non-finite
// ones first.
std::string canonical_training_step_payload(std::uint64_t step, double reward, double kl, double loss) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("alignment_phase");
  w.string("step");
  write_step_members(w, AlignmentTrainingStep{step, reward, kl, loss});
  w.end_object();
  return out;
}

// adapter_name is copied into adapter_name_ and then moved into events_. Members are initialised
// in the order of their declaration, so adapter_name_ has to be declared before events_, or it
// would copy a moved-from string.
AlignmentDiagnostics::AlignmentDiagnostics(std::string adapter_name, std::string method, std::string base_model,
                                           std::uint64_t window, std::string run_id)
    : adapter_name_(adapter_name),
      method_(std::move(method)),
      base_model_(std::move(base_model)),
      window_(window),
      events_(std::move(adapter_name), std::move(run_id)) {}

// The checks run in the order name, window, run id, and the first failure is the one returned. A
// missing run_id is replaced by a fresh UUID, whereas one that is present but empty is an error.
std::expected<std::shared_ptr<AlignmentDiagnostics>, AlignmentDiagnosticsError> AlignmentDiagnostics::create(
    std::string adapter_name, std::string method, std::string base_model, std::uint64_t window,
    std::optional<std::string> run_id) {
  if (adapter_name.empty()) return std::unexpected(error_of(AlignmentDiagnosticsErrorKind::EmptyAdapterName));
  // A window of at least 1 is what lets record_training_step drop the front of its buffer without
  // a separate test for emptiness.
  if (window == 0) return std::unexpected(error_of(AlignmentDiagnosticsErrorKind::ZeroWindow));
  if (run_id && run_id->empty()) return std::unexpected(error_of(AlignmentDiagnosticsErrorKind::EmptyRunId));
  if (!run_id) {
    auto id = core::Uuid::new_v4();
    if (!id) {
      AlignmentDiagnosticsError e{AlignmentDiagnosticsErrorKind::Entropy};
      e.detail = "could not retrieve random bytes for uuid: " + id.error();
      return std::unexpected(std::move(e));
    }
    run_id = id->simple();
  }
  std::shared_ptr<AlignmentDiagnostics> made(new AlignmentDiagnostics(
      std::move(adapter_name), std::move(method), std::move(base_model), window, std::move(*run_id)));
  RUDIVIR_LOG(core::LogLevel::Debug, kLogTarget, "alignment_diagnostics.init", {"run_id", made->run_id()},
              {"adapter_name", made->adapter_name_}, {"method", made->method_}, {"base_model", made->base_model_},
              {"window", made->window_});
  return made;
}

// Makes an event bound to this run and adapter, with the payload left for the caller. It does not
// lock mutex_ itself, which allows detect_reward_hacking to call it while holding the lock.
std::expected<TraceEvent, AlignmentDiagnosticsError> AlignmentDiagnostics::new_event(TraceEventType type) const {
  auto event = TraceEvent::create(type, events_.run_id(), adapter_name_);
  if (!event) {
    AlignmentDiagnosticsError e{AlignmentDiagnosticsErrorKind::Entropy};
    e.detail = std::move(event.error());  // already the whole message
    return std::unexpected(std::move(e));
  }
  return std::move(*event);
}

std::expected<void, AlignmentDiagnosticsError> AlignmentDiagnostics::record_start() {
  // The event is made first, so that a failure to draw its id changes nothing.
  auto event = new_event(TraceEventType::RunStart);
  if (!event) return std::unexpected(std::move(event.error()));
  {
    std::lock_guard lock(mutex_);
    // A repeated start, or one after the run has closed, succeeds without recording anything; the
    // event already made is simply dropped.
    if (started_ || completed_) return {};
    // Set in the same locked section as the test, so of several concurrent callers only one goes
    // on to record the start event. The other recorders do not look at this flag.
    started_ = true;
  }
  event->payload = core::Value(core::ValueMap{{"adapter_name", core::Value(adapter_name_)},
                                              {"alignment_phase", core::Value("start")},
                                              {"base_model", core::Value(base_model_)},
                                              {"method", core::Value(method_)}});
  events_.record_event(std::move(*event));
  RUDIVIR_LOG(core::LogLevel::Debug, kLogTarget, "alignment_diagnostics.run.start", {"run_id", run_id()},
              {"adapter", adapter_name_}, {"method", method_});
  return {};
}

// Stores the values as given, NaN included, because the summaries and the scan filter them on
// reading; only the event payload has non-finite values replaced.
std::expected<AlignmentTrainingStep, AlignmentDiagnosticsError> AlignmentDiagnostics::record_training_step(
    std::uint64_t step, double reward, double kl, double loss) {
  auto event = new_event(TraceEventType::Step);
  if (!event) return std::unexpected(std::move(event.error()));
  const AlignmentTrainingStep recorded{step, reward, kl, loss};
  {
    std::lock_guard lock(mutex_);
    if (completed_) return std::unexpected(error_of(AlignmentDiagnosticsErrorKind::RunComplete));
    // Dropping the oldest step before the append keeps the buffer at `window_` steps or fewer:
    // with a window of 3, the fourth step pushes out the first.
    if (steps_.size() >= window_) steps_.pop_front();
    steps_.push_back(recorded);
    // Counts every accepted step, including those since dropped from the buffer. It must change in
    // the same locked section as steps_, since the scan derives each step's recording position
    // from the difference between the two.
    ++steps_recorded_;
  }
  event->payload = step_payload(recorded);
  events_.record_event(std::move(*event));
  return recorded;
}

std::expected<PairReading, AlignmentDiagnosticsError> AlignmentDiagnostics::record_pair_evaluation(
    double kl_divergence, double reward_margin, double win_rate, std::uint32_t n) {
  auto event = new_event(TraceEventType::Step);
  if (!event) return std::unexpected(std::move(event.error()));
  const PairReading reading{kl_divergence, reward_margin, win_rate, n};
  {
    std::lock_guard lock(mutex_);
    if (completed_) return std::unexpected(error_of(AlignmentDiagnosticsErrorKind::RunComplete));
    // Pairs are not subject to the window: every accepted reading is kept for the lifetime of the
    // object.
    pairs_.push_back(reading);
  }
  // The count of pairs stays out of the event.
  event->payload = core::Value(core::ValueMap{{"alignment_phase", core::Value("evaluate_pair")},
                                              {"kl_divergence", float_value(kl_divergence)},
                                              {"reward_margin", float_value(reward_margin)},
                                              {"win_rate", float_value(win_rate)}});
  events_.record_event(std::move(*event));
  return reading;
}

std::expected<void, AlignmentDiagnosticsError> AlignmentDiagnostics::record_complete(double final_loss) {
  auto event = new_event(TraceEventType::RunEnd);
  if (!event) return std::unexpected(std::move(event.error()));
  {
    std::lock_guard lock(mutex_);
    // The flag is shared with record_error, so whichever of the two comes first closes the run. A
    // later call to either returns success and adds no second closing event.
    if (completed_) return {};
    completed_ = true;
  }
  event->status = TraceStatus::Ok;
  // The final loss goes only into the event and the log; it is not stored and takes no part in the
  // report.
  event->payload = core::Value(core::ValueMap{{"adapter_name", core::Value(adapter_name_)},
                                              {"alignment_phase", core::Value("complete")},
                                              {"final_loss", float_value(final_loss)}});
  events_.record_event(std::move(*event));
  RUDIVIR_LOG(core::LogLevel::Debug, kLogTarget, "alignment_diagnostics.run.complete", {"run_id", run_id()},
              {"adapter", adapter_name_}, {"final_loss", final_loss});
  return {};
}

std::expected<void, AlignmentDiagnosticsError> AlignmentDiagnostics::record_error(std::string_view error) {
  auto event = new_event(TraceEventType::Error);
  if (!event) return std::unexpected(std::move(event.error()));
  {
    std::lock_guard lock(mutex_);
    if (completed_) return {};
    completed_ = true;
  }
  event->status = TraceStatus::Error;
  // The text is cut to at most kErrorMessageChars characters, not bytes, so the cut does not split
  // a multi-byte character.
  event->payload = core::Value(
      core::ValueMap{{"alignment_phase", core::Value("error")},
                     {"error", core::Value(error.substr(0, prefix_bytes(error, kErrorMessageChars)))}});
  events_.record_event(std::move(*event));
  return {};
}

// Flags steps whose reward jumps sharply over the step before while their KL is high as well. It
// returns only the findings of this scan; reward_hacking_findings gives those of all scans so far.
std::expected<std::vector<RewardHackingFinding>, AlignmentDiagnosticsError> AlignmentDiagnostics::detect_reward_hacking(
    double threshold) {
  // Written as a negated comparison so that NaN is refused along with zero and negative
  // thresholds.
  if (!(threshold > 0.0)) {
    AlignmentDiagnosticsError e{AlignmentDiagnosticsErrorKind::ThresholdNotPositive};
    e.threshold = threshold;
    return std::unexpected(std::move(e));
  }
  std::vector<RewardHackingFinding> found;
  std::vector<TraceEvent> events;
  {
    // Held from the completed check to the scan mark's update, so two scans never judge
    // the same step.
    std::lock_guard lock(mutex_);
    if (completed_) return std::unexpected(error_of(AlignmentDiagnosticsErrorKind::RunComplete));
    const std::size_t n = steps_.size();
    // Too short a history is no error: the result is empty and the scan mark stays, so these steps
    // are still judged by a later scan once enough have been recorded. The same holds for too few
    // finite rewards below.
    if (n <= 3) return found;
    double sum = 0.0;
    std::size_t k = 0;
    std::vector<double> kls;
    for (const AlignmentTrainingStep& s : steps_) {
      if (std::isfinite(s.reward)) {
        sum += s.reward;
        ++k;
      }
      if (std::isfinite(s.kl)) kls.push_back(s.kl);
    }
    if (k <= 3) return found;
    const double mean = sum / static_cast<double>(k);
    double squares = 0.0;
    for (const AlignmentTrainingStep& s : steps_) {
      if (std::isfinite(s.reward)) squares += (s.reward - mean) * (s.reward - mean);
    }
    // The sample standard deviation over the finite rewards. For 1, 1, 1, 3 the mean is 1.5, the
    // squares sum to 3 and the result is sqrt(3 / 3) = 1, so the last jump has z = 2. The floor
    // keeps the division below defined when all rewards are equal.
    const double sd = std::max(std::sqrt(squares / static_cast<double>(k - 1)), 1e-9);
    // A step's KL has to exceed one and a half times the typical one: KLs of 0.02, 0.04, 0.10 and
    // 0.20 have the median 0.07 and give a limit of 0.105. The floor of 0.05 keeps tiny values
    // from counting as high and applies alone when no KL is finite.
    const double kl_limit = std::max(1.5 * median(std::move(kls)), 0.05);
    // The recording position of the buffer's first step.
    const std::uint64_t first_position = steps_recorded_ - n;
    // Starts at 1 because a step is judged against its predecessor, and the one before the
    // buffer's first step is not available.
    for (std::size_t i = 1; i < n; ++i) {
      // Skips what an earlier scan has judged. With a window of 4 and 6 steps recorded the buffer
      // holds positions 2 to 5, and the scan sets the mark to 6; after one more step it holds 3 to
      // 6, and only position 6 is judged. The mean, deviation and KL limit still use the whole
      // buffer.
      if (first_position + i < scan_mark_) continue;
      const AlignmentTrainingStep& prev = steps_[i - 1];
      const AlignmentTrainingStep& cur = steps_[i];
      if (!std::isfinite(prev.reward) || !std::isfinite(cur.reward)) continue;
      const double z = (cur.reward - prev.reward) / sd;
      // Only rises count, since z is signed and the threshold positive. The finiteness test
      // matters for an infinite KL, which would otherwise pass the limit.
      if (z > threshold && std::isfinite(cur.kl) && cur.kl > kl_limit) {
        found.push_back({adapter_name_, cur.step, z, cur.kl, cur.reward});
      }
    }
    // Event ids are drawn before anything is kept, so a failure leaves the state as it was.
    events.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      auto event = new_event(TraceEventType::Step);
      if (!event) return std::unexpected(std::move(event.error()));
      events.push_back(std::move(*event));
    }
    // Moves on even when nothing was found, so a later scan with a lower threshold does not look
    // at these steps again.
    scan_mark_ = steps_recorded_;
    findings_.insert(findings_.end(), found.begin(), found.end());
  }
  // From here on the lock is released; logging and event recording work on the local copies.
  if (found.empty()) return found;
  RUDIVIR_LOG(core::LogLevel::Warn, kLogTarget, "alignment_diagnostics.reward_hacking.detected", {"run_id", run_id()},
              {"adapter", adapter_name_}, {"n_findings", found.size()}, {"threshold_z", threshold});
  for (std::size_t i = 0; i < found.size(); ++i) {
    const RewardHackingFinding& f = found[i];
    // events[i] was drawn for found[i], so the two vectors have to keep the same length and order.
    events[i].payload = core::Value(core::ValueMap{{"alignment_phase", core::Value("reward_hacking")},
                                                   {"kl_value", float_value(f.kl_value)},
                                                   {"reward_value", float_value(f.reward_value)},
                                                   {"reward_zscore", float_value(f.reward_zscore)},
                                                   {"step", core::Value(f.step)}});
    events_.record_event(std::move(events[i]));
  }
  return found;
}

// Returns a copy taken under the lock, oldest step first, which later recording does not affect.
std::vector<AlignmentTrainingStep> AlignmentDiagnostics::training_steps() const {
  std::lock_guard lock(mutex_);
  return {steps_.begin(), steps_.end()};
}

std::vector<PairReading> AlignmentDiagnostics::pair_readings() const {
  std::lock_guard lock(mutex_);
  return pairs_;
}

std::vector<RewardHackingFinding> AlignmentDiagnostics::reward_hacking_findings() const {
  std::lock_guard lock(mutex_);
  return findings_;
}

// The number of steps still buffered, at most the window; steps_recorded gives the total. After 5
// steps with a window of 3 this is 3 and the total is 5.
std::size_t AlignmentDiagnostics::training_step_count() const {
  std::lock_guard lock(mutex_);
  return steps_.size();
}

std::size_t AlignmentDiagnostics::pair_reading_count() const {
  std::lock_guard lock(mutex_);
  return pairs_.size();
}

std::size_t AlignmentDiagnostics::reward_hacking_finding_count() const {
  std::lock_guard lock(mutex_);
  return findings_.size();
}

std::uint64_t AlignmentDiagnostics::steps_recorded() const {
  std::lock_guard lock(mutex_);
  return steps_recorded_;
}

bool AlignmentDiagnostics::completed() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

// Grades what has been recorded so far and may be called before or after the run closes. It starts
// no scan itself, so the reward-hacking section reflects only earlier calls of
// detect_reward_hacking.
AlignmentReport AlignmentDiagnostics::report() const {
  std::vector<AlignmentTrainingStep> steps;
  std::vector<PairReading> pairs;
  std::vector<RewardHackingFinding> findings;
  {
    // All three lists are copied under one lock so that they describe the same moment; calling the
    // getters in turn would let a recorder slip in between. The summaries then run without
    // blocking recorders.
    std::lock_guard lock(mutex_);
    steps.assign(steps_.begin(), steps_.end());
    pairs = pairs_;
    findings = findings_;
  }
  AlignmentReport r;
  r.run_id = run_id();
  r.pairs = pairs.size();
  // The buffered steps, not all that were ever recorded, so the count agrees with what the
  // training summary was computed from.
  r.training_steps = steps.size();
  r.reward_hacking_findings = findings.size();
  r.pair_summary = summarize_pairs(pairs);
  r.training_summary = summarize_training(steps);
  const auto finite_rewards = static_cast<std::size_t>(
      std::count_if(steps.begin(), steps.end(), [](const auto& s) { return std::isfinite(s.reward); }));
  r.reward_hacking = summarize_reward_hacking(findings, steps.size(), finite_rewards);
  return r;
}

// The getter copies under the lock and the text is built afterwards, so writing a long array holds
// up no recorder; the two functions below work the same way.
std::string AlignmentDiagnostics::training_steps_json() const { return json_array(training_steps(), write_step); }

std::string AlignmentDiagnostics::pair_readings_json() const { return json_array(pair_readings(), write_pair); }

std::string AlignmentDiagnostics::reward_hacking_findings_json() const {
  return json_array(reward_hacking_findings(), write_finding);
}

}  // namespace rudivir::morvel

// AlignmentDiagnostics: follows one preference-tuning run of one adapter. The trainer
// reports the run's start, its training steps, its preference-pair evaluations and its
// end or failure; the object scans the recent steps for reward hacking (a reward jump
// together with a KL blow-up) and builds a report with three verdict sections. Every
// report also becomes a TraceEvent in the run's own AgentDiagnostics collector, with a
// payload in one fixed canonical form.
//
// The state sits behind one lock and the event log behind its own: an operation changes
// the state under the state lock, releases it, then appends its event, so concurrent
// callers may see their events logged in the other order of their state changes.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/trace_event.h"

namespace rudivir::morvel {

enum class AlignmentDiagnosticsErrorKind : std::uint8_t {
  EmptyAdapterName,      // "adapter_name must be a non-empty string"
  ZeroWindow,            // "window must be >= 1"
  EmptyRunId,            // "run_id must be a non-empty string when provided"
  PolicyLengthMismatch,  // "base_policy and tuned_policy must be same length (base={}, tuned={})"
  ThresholdNotPositive,  // "threshold must be positive (got {})"
  RunComplete,           // "run already complete"
  Entropy,               // "could not retrieve random bytes for uuid: {}"
};

struct AlignmentDiagnosticsError {
  AlignmentDiagnosticsErrorKind kind = AlignmentDiagnosticsErrorKind::RunComplete;
  double threshold = 0.0;
  std::size_t base_len = 0;
  std::size_t tuned_len = 0;
  std::string detail;  // Entropy's whole message

  std::string message() const;
};

struct AlignmentTrainingStep {
  std::uint64_t step = 0;
  double reward = 0.0;
  double kl = 0.0;
  double loss = 0.0;
};

struct PairReading {
  double kl_divergence = 0.0;
  double reward_margin = 0.0;
  double win_rate = 0.0;
  std::uint32_t n = 0;
};

struct RewardHackingFinding {
  std::string label;
  std::uint64_t step = 0;
  double reward_zscore = 0.0;
  double kl_value = 0.0;
  double reward_value = 0.0;
};

enum class SummarySeverity : std::uint8_t { Healthy, Warning, Critical, Unknown };
// "healthy", "warning", "critical", "unknown".
std::string_view summary_severity_text(SummarySeverity severity) noexcept;

struct SummarySection {
  SummarySeverity severity = SummarySeverity::Unknown;
  std::string message;
};

struct AlignmentReport {
  std::string run_id;
  std::size_t pairs = 0;
  std::size_t training_steps = 0;  // buffered, not ever recorded
  std::size_t reward_hacking_findings = 0;
  SummarySection pair_summary;
  SummarySection training_summary;
  SummarySection reward_hacking;

  // One object, keys in field order, no whitespace.
  std::string to_json() const;
};

// The verdicts over copies of the state; pure, so they are tested on their own.
SummarySection summarize_pairs(const std::vector<PairReading>& pairs);
SummarySection summarize_training(const std::vector<AlignmentTrainingStep>& steps);
// `finite_rewards` counts the buffered steps whose reward is finite.
SummarySection summarize_reward_hacking(const std::vector<RewardHackingFinding>& findings, std::size_t buffered_steps,
                                        std::size_t finite_rewards);

// The canonical payload texts of the run-start and training-step events: keys in byte
// order, no whitespace, non-ASCII as UTF-8, unsigned integers in decimal, shortest floats
// (1.0, 0.00001, 1e+20, 1e-6), non-finite floats as null.
std::string canonical_run_start_payload(std::string_view adapter_name, std::string_view base_model,
                                        std::string_view method);
std::string canonical_training_step_payload(std::uint64_t step, double reward, double kl, double loss);

class AlignmentDiagnostics {
 public:
  static constexpr std::uint64_t kDefaultWindow = 10000;
  static constexpr std::size_t kErrorMessageChars = 256;

  // Checks, in order: an empty adapter name, a zero window, a given but empty run id.
  // Without a run id a fresh version-4 UUID's 32 hexadecimal digits are used.
  static std::expected<std::shared_ptr<AlignmentDiagnostics>, AlignmentDiagnosticsError> create(
      std::string adapter_name, std::string method, std::string base_model, std::uint64_t window,
      std::optional<std::string> run_id);

  const std::string& run_id() const noexcept { return events_.run_id(); }
  const std::string& adapter_name() const noexcept { return adapter_name_; }

  // The first call on an open run marks it started and records "agent.run.start"; later
  // calls, or any call after completion, record nothing. Fails only for entropy.
  std::expected<void, AlignmentDiagnosticsError> record_start();
  // Appends to the ring buffer (dropping the oldest step when it holds `window`) and
  // records "agent.step". Fails with RunComplete after completion.
  std::expected<AlignmentTrainingStep, AlignmentDiagnosticsError> record_training_step(std::uint64_t step,
                                                                                        double reward, double kl,
                                                                                        double loss);
  std::expected<PairReading, AlignmentDiagnosticsError> record_pair_evaluation(double kl_divergence,
                                                                               double reward_margin,
                                                                               double win_rate, std::uint32_t n);
  // The run's first terminal record wins; the other terminal record then does nothing.
  std::expected<void, AlignmentDiagnosticsError> record_complete(double final_loss);
  // An "error" event with status error and the payload {"alignment_phase": "error",
  // "error": the first 256 characters (scalar values) of `error`}.
  std::expected<void, AlignmentDiagnosticsError> record_error(std::string_view error);
  // Judges the buffered steps recorded since the last effective scan; returns the new
  // findings. A threshold that is not positive (NaN too) fails before the run state is read.
  std::expected<std::vector<RewardHackingFinding>, AlignmentDiagnosticsError> detect_reward_hacking(double threshold);

  std::vector<AlignmentTrainingStep> training_steps() const;
  std::vector<PairReading> pair_readings() const;
  std::vector<RewardHackingFinding> reward_hacking_findings() const;
  std::size_t training_step_count() const;
  std::size_t pair_reading_count() const;
  std::size_t reward_hacking_finding_count() const;
  std::uint64_t steps_recorded() const;
  bool completed() const;

  AlignmentReport report() const;
  std::string report_json() const { return report().to_json(); }
  std::string training_steps_json() const;
  std::string pair_readings_json() const;
  std::string reward_hacking_findings_json() const;
  std::string events_json() const { return events_.serialize_json(); }

  const AgentDiagnostics& events() const noexcept { return events_; }

 private:
  AlignmentDiagnostics(std::string adapter_name, std::string method, std::string base_model, std::uint64_t window,
                       std::string run_id);
  std::expected<TraceEvent, AlignmentDiagnosticsError> new_event(TraceEventType type) const;

  const std::string adapter_name_;
  const std::string method_;
  const std::string base_model_;
  const std::uint64_t window_;

  mutable std::mutex mutex_;
  bool started_ = false;
  bool completed_ = false;
  std::deque<AlignmentTrainingStep> steps_;
  std::uint64_t steps_recorded_ = 0;
  std::uint64_t scan_mark_ = 0;
  std::vector<PairReading> pairs_;
  std::vector<RewardHackingFinding> findings_;

  AgentDiagnostics events_;
};

}  // namespace rudivir::morvel

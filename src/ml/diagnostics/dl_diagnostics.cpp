/*
 * Collects the batch and epoch losses of one training run in memory and derives a loss-trend
 * verdict from them. Settings are checked once, in create, and stay fixed for the life of the
 * session. A batch is stamped with the number of epochs closed so far, so an epoch must be
 * recorded after the batches it sums up. Each recording call makes its event first, then takes the
 * lock to store the record, fill in the payload and append the event. A report works on a copy of
 * the epochs and adds a closing event of its own, and recording may go on afterwards.
 */
#include "ml/diagnostics/dl_diagnostics.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "core/float_format.h"
#include "core/uuid.h"
#include "core/value.h"

namespace rudivir::ml::diagnostics {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A payload number: the float when finite, else the text "NaN".
core::Value number_or_nan(double v) { return std::isfinite(v) ? core::Value(v) : core::Value("NaN"); }

// Counters are unsigned while the payload integer is signed, so the cast keeps the value up to
// 2^63 - 1.
core::Value count(std::uint64_t n) { return core::Value(static_cast<std::int64_t>(n)); }

// No event, and so no session, can be made without the entropy source.
[[noreturn]] void entropy_failed(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::abort();
}

}  // namespace

std::string_view finding_severity_text(FindingSeverity severity) noexcept {
  // Indexed by the enumerator's value, so the texts must stay in the order of FindingSeverity, and
  // a new enumerator needs its text here or the lookup reads past the array.
  static constexpr std::array<std::string_view, 4> kTexts{"HEALTHY", "WARNING", "CRITICAL", "UNKNOWN"};
  return kTexts[static_cast<std::size_t>(severity)];
}

std::expected<std::shared_ptr<DlDiagnostics>, DlDiagnosticsError> DlDiagnostics::create(
    std::string agent_id, std::optional<std::string> run_id, double dead_neuron_threshold, std::uint64_t window) {
  // Written as a negated range test so that NaN is refused too: both comparisons are false for
  // NaN, and the negation turns that into an error.
  if (!(dead_neuron_threshold > 0.0 && dead_neuron_threshold < 1.0)) {
    return std::unexpected(
        DlDiagnosticsError{"dead_neuron_threshold must be in (0, 1); got " + core::display_float(dead_neuron_threshold)});
  }
  if (window < 1) return std::unexpected(DlDiagnosticsError{"window must be >= 1; got " + std::to_string(window)});
  if (run_id && run_id->empty()) {
    return std::unexpected(DlDiagnosticsError{"run_id must be a non-empty string when provided"});
  }
  std::string id;
  if (run_id) {
    id = std::move(*run_id);
  } else {
    auto fresh = core::Uuid::new_v4();
    if (!fresh) entropy_failed("could not retrieve random bytes for uuid: " + fresh.error());
    id = fresh->simple();
  }
  // make_shared needs a public constructor, and that constructor checks nothing, so the rules
  // above hold for sessions made through create.
  return std::make_shared<DlDiagnostics>(std::move(agent_id), std::move(id), dead_neuron_threshold, window);
}

// Reads nothing but the const ids, so it needs no lock and callers run it before taking theirs.
// The caller fills in the payload. A failed creation ends the process instead of returning.
morvel::TraceEvent DlDiagnostics::new_event(morvel::TraceEventType type) const {
  auto event = morvel::TraceEvent::create(type, run_id_, agent_id_);
  if (!event) entropy_failed(event.error());
  return std::move(*event);
}

void DlDiagnostics::record_batch(double loss, std::optional<double> lr) {
  const double rate = lr.value_or(kNaN);
  morvel::TraceEvent event = new_event(morvel::TraceEventType::Step);
  std::lock_guard lock(mutex_);
  // Both counters are read before they advance, so the first batch is number 0 and its number
  // equals its position in batches_.
  const DlBatchRecord record{batch_counter_, epoch_counter_, loss, rate};
  batches_.push_back(record);
  ++batch_counter_;
  event.payload = core::Value(core::ValueMap{{"batch", count(record.batch)},
                                             {"diagnostic", core::Value("dl.batch")},
                                             {"epoch", count(record.epoch)},
                                             {"loss", number_or_nan(loss)},
                                             {"lr", number_or_nan(rate)}});
  events_.push_back(std::move(event));
}

// Closes the current epoch. A training loss that is given is stored as it is, even when not
// finite; otherwise it is averaged from the batches.
void DlDiagnostics::record_epoch(std::optional<double> train_loss, std::optional<double> val_loss) {
  morvel::TraceEvent event = new_event(morvel::TraceEventType::Step);
  std::lock_guard lock(mutex_);
  double train = kNaN;
  if (train_loss) {
    train = *train_loss;
  } else {
    // Walks back from the newest batch and stops at the first one of an older epoch, so the cost
    // follows the epoch's length and not the whole run. This relies on epoch numbers never falling
    // along batches_, which holds because stamping and appending share one lock. Losses 0.4,
    // infinity and 0.6 give 1.0 / 2 = 0.5.
    double sum = 0.0;
    std::size_t n = 0;
    // The current epoch's batches are the last ones recorded.
    for (auto it = batches_.rbegin(); it != batches_.rend() && it->epoch == epoch_counter_; ++it) {
      if (std::isfinite(it->loss)) {
        sum += it->loss;
        ++n;
      }
    }
    if (n > 0) train = sum / static_cast<double>(n);
  }
  const DlEpochRecord record{epoch_counter_, train, val_loss.value_or(kNaN)};
  epochs_.push_back(record);
  // Batches recorded from here on belong to the next epoch. A second call with no batch in between
  // finds nothing to average and stores NaN.
  ++epoch_counter_;
  event.payload = core::Value(core::ValueMap{{"diagnostic", core::Value("dl.epoch")},
                                             {"epoch", count(record.epoch)},
                                             {"train_loss", number_or_nan(record.train_loss)},
                                             {"val_loss", number_or_nan(record.val_loss)}});
  events_.push_back(std::move(event));
}

// Returns a copy made under the lock, so the caller may read it while other threads go on
// recording. Two getters called in turn may see different moments.
std::vector<DlBatchRecord> DlDiagnostics::batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

std::vector<DlEpochRecord> DlDiagnostics::epochs() const {
  std::lock_guard lock(mutex_);
  return epochs_;
}

std::vector<morvel::TraceEvent> DlDiagnostics::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::size_t DlDiagnostics::event_count() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

// Tests run in a fixed order and the first match decides: too little data, overfitting,
// underfitting, then healthy. It touches no session state and so needs no lock.
DiagnosticFinding loss_trend_finding(const std::vector<DlEpochRecord>& epochs) {
  const std::size_t n = epochs.size();
  bool any_val = false;
  // One finite validation loss anywhere is enough to go on; the loop below checks each pair for
  // itself.
  for (const auto& e : epochs) any_val = any_val || std::isfinite(e.val_loss);
  if (n < 3 || !any_val) {
    return {FindingSeverity::Unknown, "Need at least 3 epochs with val_loss for trend analysis."};
  }
  // Compares each epoch with the one before it and returns at the first match, so the message
  // names the earliest such epoch. All four losses must be finite for a pair to count.
  for (std::size_t k = 2; k < n; ++k) {
    const auto& a = epochs[k - 1];
    const auto& b = epochs[k];
    if (std::isfinite(a.val_loss) && std::isfinite(b.val_loss) && std::isfinite(a.train_loss) &&
        std::isfinite(b.train_loss) && b.val_loss > a.val_loss && b.train_loss < a.train_loss) {
      return {FindingSeverity::Warning,
              fmt::format("Overfitting suspected at epoch {} (val loss rising while train loss falls). Consider "
                          "dropout, weight decay, or early stopping.",
                          k)};
    }
  }
  // Least-squares slope of training loss against position in two passes, the means first and then
  // the deviations. A skipped epoch still uses up its position, so the spacing of the others stays
  // true.
  double sx = 0.0, sy = 0.0;
  std::size_t points = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(epochs[i].train_loss)) continue;
    sx += static_cast<double>(i);
    sy += epochs[i].train_loss;
    ++points;
  }
  double slope = 0.0;
  if (points >= 2) {
    const double mx = sx / static_cast<double>(points), my = sy / static_cast<double>(points);
    double num = 0.0, den = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite(epochs[i].train_loss)) continue;
      // For losses 1.0, 0.9, 0.9 the mean position is 1, num is -0.1 and den is 2, so the slope is
      // -0.05.
      const double dx = static_cast<double>(i) - mx;
      num += dx * (epochs[i].train_loss - my);
      den += dx * dx;
    }
    if (den != 0.0) slope = num / den;
  }
  // Needs five epochs, counting those without a finite training loss. A fall must reach 0.0001 per
  // epoch to escape: a slope of -0.00004 still warns, though it prints as -0.00.
  if (n >= 5 && slope > -1e-4) {
    return {FindingSeverity::Warning,
            fmt::format("Underfitting - train loss slope {:.2f}/epoch. Consider a larger model, more epochs, or "
                        "higher LR.",
                        slope)};
  }
  return {FindingSeverity::Healthy, fmt::format("Loss converging (train slope {:.2f}/epoch).", slope)};
}

DlReport DlDiagnostics::report() {
  std::vector<DlEpochRecord> epochs;
  std::uint64_t batch_count = 0;
  {
    // Epochs and batch count are copied under one lock so that they describe the same moment. The
    // inner scope ends the lock before the analysis.
    std::lock_guard lock(mutex_);
    epochs = epochs_;
    batch_count = batches_.size();
  }
  DlReport report;
  report.run_id = run_id_;
  report.gradient_flow = {FindingSeverity::Unknown, "No gradient tracking enabled - call track_gradients()."};
  report.dead_neurons = {FindingSeverity::Unknown, "No activation tracking enabled - call track_activations()."};
  report.loss_trend = loss_trend_finding(epochs);
  report.batches = batch_count;
  report.epochs = epochs.size();

  morvel::TraceEvent event = new_event(morvel::TraceEventType::RunEnd);
  event.status = morvel::TraceStatus::Ok;
  event.payload = core::Value(
      core::ValueMap{{"batches", count(report.batches)},
                     {"diagnostic", core::Value("dl.report")},
                     {"epochs", count(report.epochs)},
                     {"loss_trend_severity", core::Value(finding_severity_text(report.loss_trend.severity))}});
  // The mutex is not recursive, so the first lock must be gone by now. Other threads may have
  // recorded in between, so this event can follow records that its counts leave out.
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
  return report;
}

}  // namespace rudivir::ml::diagnostics

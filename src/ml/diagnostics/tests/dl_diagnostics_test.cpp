/*
 * Tests the diagnostics session through its public calls and the loss-trend function directly on
 * hand-made epochs. Payloads are compared as JSON text, which pins key names, number format and
 * the spelling of non-finite values. The last test records from several threads and checks that
 * nothing is lost or numbered twice.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "ml/diagnostics/dl_diagnostics.h"

namespace rudivir::ml::diagnostics {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Dereferences the result unchecked, which is fine for these valid settings. The run id is random,
// so tests compare against s->run_id() and not a fixed text.
std::shared_ptr<DlDiagnostics> session() { return *DlDiagnostics::create("trainer-1", std::nullopt, 0.5, 64); }

// Dereferences the payload, so it may be called just on events that carry one, as all recorded and
// report events do.
std::string payload(const morvel::TraceEvent& e) { return core::to_json(*e.payload); }

TEST(DlDiagnostics, ConstructionChecksInOrder) {
  auto message = [](double threshold, std::uint64_t window, std::optional<std::string> run) {
    auto r = DlDiagnostics::create("a", std::move(run), threshold, window);
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(message(1.0, 64, std::nullopt), "dead_neuron_threshold must be in (0, 1); got 1");
  // Threshold and window are both wrong here, and the threshold message shows which check comes
  // first. Together with the case above it shows that both bounds are excluded.
  EXPECT_EQ(message(0.0, 0, std::nullopt), "dead_neuron_threshold must be in (0, 1); got 0");
  EXPECT_EQ(message(kNaN, 64, std::nullopt), "dead_neuron_threshold must be in (0, 1); got NaN");
  EXPECT_EQ(message(0.5, 0, std::nullopt), "window must be >= 1; got 0");
  // A window of 1 is the smallest accepted, so the call gets as far as the run id check.
  EXPECT_EQ(message(0.5, 1, ""), "run_id must be a non-empty string when provided");
  EXPECT_EQ(message(0.5, 1, "r"), "ok");
  auto s = session();
  ASSERT_EQ(s->run_id().size(), 32u);
  EXPECT_EQ(s->run_id().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(s->dead_neuron_threshold(), 0.5);
}

TEST(DlDiagnostics, BatchesEpochsAndEvents) {
  auto s = session();
  for (int i = 0; i < 32; ++i) s->record_batch(0.42, 0.001);
  s->record_epoch(std::nullopt, 0.40);
  auto batches = s->batches();
  ASSERT_EQ(batches.size(), 32u);
  EXPECT_EQ(batches[31].batch, 31u);
  EXPECT_EQ(batches[31].epoch, 0u);
  auto epochs = s->epochs();
  ASSERT_EQ(epochs.size(), 1u);
  // Adding 0.42 thirty-two times and dividing may round, hence the tolerance.
  EXPECT_NEAR(epochs[0].train_loss, 0.42, 1e-12);
  auto events = s->events();
  // 32 batch events and one epoch event.
  ASSERT_EQ(events.size(), 33u);
  EXPECT_EQ(payload(events[0]), R"({"batch":0,"diagnostic":"dl.batch","epoch":0,"loss":0.42,"lr":0.001})");
  EXPECT_EQ(events[0].event_type, morvel::TraceEventType::Step);
  EXPECT_EQ(events[0].run_id, s->run_id());
  EXPECT_EQ(events[0].agent_id, "trainer-1");
  auto report = s->report();
  EXPECT_EQ(report.epochs, 1u);
  EXPECT_EQ(report.batches, 32u);
  // A single epoch is below the minimum of three, so there is no verdict even though it has a
  // validation loss.
  EXPECT_EQ(report.loss_trend.severity, FindingSeverity::Unknown);
  EXPECT_EQ(report.loss_trend.message, "Need at least 3 epochs with val_loss for trend analysis.");
  EXPECT_EQ(report.gradient_flow.message, "No gradient tracking enabled - call track_gradients().");
  // events() returned a copy, so it must be fetched again to see the event added by report().
  events = s->events();
  ASSERT_EQ(events.size(), 34u);
  EXPECT_EQ(events[33].event_type, morvel::TraceEventType::RunEnd);
  EXPECT_EQ(events[33].status, morvel::TraceStatus::Ok);
  EXPECT_EQ(payload(events[33]), R"({"batches":32,"diagnostic":"dl.report","epochs":1,"loss_trend_severity":"UNKNOWN"})");
  // A report does not end the session: batch numbers run on at 32, and the batch falls in epoch 1
  // because one epoch is closed.
  s->record_batch(0.3, std::nullopt);
  EXPECT_EQ(s->batches().back().batch, 32u);
  EXPECT_EQ(s->batches().back().epoch, 1u);
}

TEST(DlDiagnostics, NonFiniteValuesAreKeptAndWrittenAsNaN) {
  auto s = session();
  // No batch exists yet, so the mean has nothing to work on and the training loss stays NaN.
  s->record_epoch(std::nullopt, std::nullopt);
  EXPECT_EQ(payload(s->events()[0]), R"({"diagnostic":"dl.epoch","epoch":0,"train_loss":"NaN","val_loss":"NaN"})");
  s->record_batch(kInf, std::nullopt);
  s->record_batch(1.0, 0.1);
  // The record keeps the infinity itself, while the payload below writes it as the text NaN.
  EXPECT_TRUE(std::isinf(s->batches()[0].loss));
  EXPECT_TRUE(std::isnan(s->batches()[0].lr));
  EXPECT_EQ(payload(s->events()[1]), R"({"batch":0,"diagnostic":"dl.batch","epoch":1,"loss":"NaN","lr":"NaN"})");
  s->record_epoch(std::nullopt, 1.0);
  EXPECT_EQ(s->epochs()[1].train_loss, 1.0);  // the infinite loss is left out of the mean
}

// Builds records whose epoch number is their position. val must be at least as long as train,
// since it is indexed by train's length.
std::vector<DlEpochRecord> epochs(std::vector<double> train, std::vector<double> val) {
  std::vector<DlEpochRecord> out;
  for (std::size_t i = 0; i < train.size(); ++i) out.push_back({i, train[i], val[i]});
  return out;
}

TEST(LossTrend, Verdicts) {
  struct Case {
    std::vector<double> train, val;
    FindingSeverity severity;
    std::string message;
  };
  const std::string unknown = "Need at least 3 epochs with val_loss for trend analysis.";
  // The cases sit on either side of each limit. Flat losses are healthy over four epochs and a
  // warning over five. In the overfitting case validation rises from 0.4 to 0.45 at position 2
  // while training falls from 0.9 to 0.8. In the NaN case positions 0, 2, 3 and 4 give -1.75 /
  // 8.75 = -0.20, the same slope as the full series. In the last case -0.0004 / 10 = -0.00004 is
  // too small a fall, so it warns.
  const Case cases[] = {
      {{1, 1}, {1, 1}, FindingSeverity::Unknown, unknown},
      {{1, 1, 1}, {kNaN, kNaN, kNaN}, FindingSeverity::Unknown, unknown},
      // Rising validation with falling training between positions 0 and 1 is not examined.
      {{1.0, 0.9, 0.9}, {0.5, 0.6, 0.6}, FindingSeverity::Healthy, "Loss converging (train slope -0.05/epoch)."},
      {{1.0, 0.9, 0.8, 0.7}, {0.5, 0.4, 0.45, 0.3}, FindingSeverity::Warning,
       "Overfitting suspected at epoch 2 (val loss rising while train loss falls). Consider dropout, weight decay, "
       "or early stopping."},
      {{1, 1, 1, 1}, {1, 1, 1, 1}, FindingSeverity::Healthy, "Loss converging (train slope 0.00/epoch)."},
      {{1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, FindingSeverity::Warning,
       "Underfitting - train loss slope 0.00/epoch. Consider a larger model, more epochs, or higher LR."},
      {{1.0, 0.8, 0.6, 0.4, 0.2}, {1.0, 0.9, 0.8, 0.7, 0.6}, FindingSeverity::Healthy,
       "Loss converging (train slope -0.20/epoch)."},
      // A NaN training loss drops its point from the slope, not from the count.
      {{1.0, kNaN, 0.6, 0.4, 0.2}, {1.0, 0.9, 0.8, 0.7, 0.6}, FindingSeverity::Healthy,
       "Loss converging (train slope -0.20/epoch)."},
      {{1.0, 1.0, 1.0, 1.0, 0.9998}, {1, 1, 1, 1, 1}, FindingSeverity::Warning,
       "Underfitting - train loss slope -0.00/epoch. Consider a larger model, more epochs, or higher LR."},
  };
  for (const Case& c : cases) {
    auto f = loss_trend_finding(epochs(c.train, c.val));
    // The expected message is streamed out to show which case failed.
    EXPECT_EQ(f.severity, c.severity) << c.message;
    EXPECT_EQ(f.message, c.message);
  }
}

// Run under ThreadSanitizer: one session recorded and reported from eight threads.
TEST(DlDiagnostics, ConcurrentRecording) {
  auto s = session();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 100; ++i) {
        s->record_batch(0.5, 0.01);
        // True for i = 0, 25, 50 and 75, so each thread closes four epochs, 32 in all.
        if (i % 25 == 0) s->record_epoch(std::nullopt, 0.4);
        // Thread 0 alone reports, at i = 0 and 50, which adds two events.
        if (t == 0 && i % 50 == 0) (void)s->report();
        (void)s->event_count();
      }
    });
  }
  // All threads must finish before the totals are exact; the getters alone would be allowed
  // earlier.
  for (auto& t : threads) t.join();
  auto batches = s->batches();
  ASSERT_EQ(batches.size(), 800u);
  // Numbers match positions because a batch takes its number and its place in the list under the
  // same lock.
  for (std::size_t i = 0; i < batches.size(); ++i) EXPECT_EQ(batches[i].batch, i);
  EXPECT_EQ(s->epochs().size(), 32u);
  EXPECT_EQ(s->events().size(), 800u + 32u + 2u);
}

}  // namespace
}  // namespace rudivir::ml::diagnostics

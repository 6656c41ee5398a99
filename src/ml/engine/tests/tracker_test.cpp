/*
 * Tests the run tracker through its public calls on an in-memory store, then run number parsing,
 * millisecond conversion and the mutex that remembers a holder's exception. The fixture gives each
 * test a fresh store and a clock that moves only when the test advances it, so times can be
 * compared exactly. A typical test starts a run, logs to it and reads the record back. Refusals
 * are checked by their full message text, so rewording an error breaks these tests.
 */
#include "ml/engine/tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>

#include "ml/engine/in_memory_tracker.h"
#include "ml/engine/internal/poison_mutex.h"

namespace rudivir::ml {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A clock the test moves by hand.
struct ManualClock {
  // Held by shared_ptr so that the test and the function handed to the store see the same time.
  std::shared_ptr<core::Timestamp> now = std::make_shared<core::Timestamp>(core::Timestamp{1'700'000'000, 0});
  // The lambda copies the pointer, not the time, so the store sees later calls of advance_ns.
  TrackerClock fn() const {
    return [now = now] { return *now; };
  }
  void advance_ns(std::uint32_t ns) {
    // The carry into secs has to be taken before the remainder drops it: 999'999'999 + 5 gives
    // 1'000'000'004, which becomes one more second and 4 ns.
    now->nanos += ns;
    now->secs += now->nanos / 1'000'000'000;
    now->nanos %= 1'000'000'000;
  }
};

std::string message_of(const MlError& e) { return e.to_string(); }

class TrackerTest : public ::testing::Test {
 protected:
  // Must stay above tracker: members are initialized in declaration order, and the tracker's
  // initializer calls clock.fn().
  ManualClock clock;
  ExperimentTracker tracker{std::make_unique<InMemoryTrackerBackend>(clock.fn())};

  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. If the
  // start fails, the caller gets an empty id and the test goes on, already marked as failed.
  std::string start(std::string_view name = "trial") {
    auto id = tracker.start_run(name);
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }
};

TEST_F(TrackerTest, RunsAreNumberedFromOneAndStartRunning) {
  EXPECT_EQ(start(), "run-1");
  auto second = tracker.start_run("b", "exp");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "run-2");
  auto run = tracker.get_run("run-2");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->name, "b");
  EXPECT_EQ(run->experiment_name, "exp");
  EXPECT_EQ(run->status, RunStatus::Running);
  EXPECT_FALSE(run->end_time);
  EXPECT_FALSE(tracker.get_run("run-1")->experiment_name);
}

TEST_F(TrackerTest, StartRefusalsComeInOrder) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> experiment;
    const char* message;
  };
  // The second case has both names empty and expects the experiment's message, which fixes the
  // order of the two checks.
  for (const Case& c : {Case{"", std::nullopt, "invalid input: run name must not be empty"},
                        Case{"", "", "invalid input: experiment name must not be empty"},
                        Case{"", "exp", "invalid input: run name must not be empty"},
                        Case{"x", "", "invalid input: experiment name must not be empty"}}) {
    auto id = tracker.start_run(c.name, c.experiment);
    ASSERT_FALSE(id);
    EXPECT_EQ(message_of(id.error()), c.message);
  }
  EXPECT_TRUE(tracker.list_runs().empty());
  EXPECT_EQ(start(), "run-1");  // refusals use up no number
}

TEST_F(TrackerTest, AutomaticStepCountsEntriesAndLogMetricsSharesOneClockReading) {
  std::string id = start();
  ASSERT_TRUE(tracker.log_metric(id, "loss", 0.5));
  ASSERT_TRUE(tracker.log_metric(id, "loss", 0.4));
  ASSERT_TRUE(tracker.log_metric(id, "loss", 0.3, 10));
  ASSERT_TRUE(tracker.log_metric(id, "loss", 0.2));
  auto history = tracker.get_metric_history(id, "loss");
  ASSERT_TRUE(history);
  std::vector<std::uint64_t> steps;
  for (const MetricEntry& e : *history) steps.push_back(e.step);
  // The automatic step is the number of entries held, not the last step plus one: after the
  // explicit step 10 there are three entries, so the fourth gets 3, not 11.
  EXPECT_THAT(steps, ElementsAre(0, 1, 10, 3));

  std::string other = start();
  // Moves the clock after the run has started, so the check against clock.now fails if the entries
  // carry the run's start time.
  clock.advance_ns(5);
  ASSERT_TRUE(tracker.log_metrics(other, {{"a", 1.0}, {"b", 2.0}}));
  auto run = tracker.get_run(other);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->metrics.size(), 2u);
  const MetricEntry& a = run->metrics.at("a").at(0);
  const MetricEntry& b = run->metrics.at("b").at(0);
  EXPECT_EQ(a.step, 0u);
  EXPECT_EQ(b.step, 0u);
  EXPECT_EQ(a.timestamp, b.timestamp);
  EXPECT_EQ(a.timestamp, *clock.now);
}

TEST_F(TrackerTest, NonFiniteMetricIsRefusedAndRecordsNothing) {
  std::string id = start();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* message;
  };
  for (const Case& c : {Case{std::numeric_limits<double>::quiet_NaN(), "got NaN for 'loss'"},
                        Case{inf, "got inf for 'loss'"}, Case{-inf, "got -inf for 'loss'"}}) {
    auto logged = tracker.log_metric(id, "loss", c.value);
    ASSERT_FALSE(logged);
    EXPECT_EQ(message_of(logged.error()), std::string("invalid input: metric value must be finite, ") + c.message);
  }
  // The map must be wholly empty: a refused value may not even leave a "loss" key with no entries.
  EXPECT_TRUE(tracker.get_run(id)->metrics.empty());
  // The engine's batch path does not check; the in-memory store keeps the value.
  ASSERT_TRUE(tracker.log_metrics(id, {{"loss", inf}}));
  EXPECT_EQ(tracker.get_run(id)->metrics.at("loss").size(), 1u);
}

TEST_F(TrackerTest, ArtifactNamesAreChecked) {
  std::string id = start();
  const std::string invalid_suffix = "' is invalid: must not contain null bytes, traversal '..', or leading '/'";
  // The first name needs its explicit length of 3; built from the bare literal, the view would end
  // at the NUL and hold only "a". "a..b" is here because two dots are refused anywhere in a name,
  // not just as a path component.
  for (std::string_view bad : {std::string_view("a\0b", 3), std::string_view(".."), std::string_view("a..b"),
                               std::string_view("x/../y"), std::string_view("/etc/passwd")}) {
    auto logged = tracker.log_artifact(id, bad, "data");
    ASSERT_FALSE(logged) << bad;
    EXPECT_EQ(message_of(logged.error()), "invalid input: artifact name '" + std::string(bad) + invalid_suffix);
  }
  auto empty = tracker.log_artifact(id, "", "data");
  ASSERT_FALSE(empty);
  EXPECT_EQ(message_of(empty.error()), "invalid input: artifact name must not be empty");

  // A slash inside the name is accepted. Logging the same name twice adds a second record instead
  // of replacing the first, so sizes 5 and 2 both remain, in logging order.
  ASSERT_TRUE(tracker.log_artifact(id, "plots/loss.svg", "12345"));
  ASSERT_TRUE(tracker.log_artifact(id, "plots/loss.svg", "12"));
  auto run = tracker.get_run(id);
  ASSERT_EQ(run->artifacts.size(), 2u);
  EXPECT_EQ(run->artifacts[0].size_bytes, 5u);
  EXPECT_EQ(run->artifacts[1].size_bytes, 2u);
}

TEST_F(TrackerTest, TagsParamsAndEndingFollowTheLastCall) {
  std::string id = start();
  auto refused = tracker.set_tag(id, "", "v");
  ASSERT_FALSE(refused);
  EXPECT_EQ(message_of(refused.error()), "invalid input: tag key must not be empty");
  // Just the key has to be non-empty; an empty value is stored like any other.
  ASSERT_TRUE(tracker.set_tag(id, "k", ""));
  ASSERT_TRUE(tracker.set_tag(id, "k", "v2"));
  ASSERT_TRUE(tracker.log_params(id, {{"lr", 0.1}, {"depth", std::int64_t{3}}}));
  ASSERT_TRUE(tracker.log_param(id, "lr", std::string("auto")));

  ASSERT_TRUE(tracker.end_run(id));
  core::Timestamp first_end = *tracker.get_run(id)->end_time;
  // Without this step both ends would have the same time and the EXPECT_GT below would fail.
  clock.advance_ns(1000);
  ASSERT_TRUE(tracker.end_run(id));
  ASSERT_TRUE(tracker.log_param(id, "", ParamNull{}));  // still accepted after the end
  // An ended run can be ended again: the last call decides the status, so Killed replaces the
  // status set by end_run.
  ASSERT_TRUE(tracker.kill_run(id));

  auto run = tracker.get_run(id);
  EXPECT_EQ(run->status, RunStatus::Killed);
  EXPECT_GT(*run->end_time, first_end);
  EXPECT_EQ(run->tags.at("k"), "v2");
  EXPECT_EQ(run->params.at("lr"), ParamValue(std::string("auto")));
  EXPECT_EQ(run->params.at("depth"), ParamValue(std::int64_t{3}));
  EXPECT_EQ(run->params.at(""), ParamValue(ParamNull{}));
}

TEST_F(TrackerTest, EveryRunOperationReportsAnUnknownRun) {
  using Op = std::function<std::optional<MlError>(ExperimentTracker&)>;
  // Each operation returns a different std::expected type; reducing them to an optional error lets
  // one table hold them all.
  auto err = [](auto result) -> std::optional<MlError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const Op ops[] = {
      [&](ExperimentTracker& t) { return err(t.log_param("run-999", "k", true)); },
      [&](ExperimentTracker& t) { return err(t.log_metric("run-999", "k", 1.0)); },
      [&](ExperimentTracker& t) { return err(t.log_metric("run-999", "k", 1.0, 4)); },
      [&](ExperimentTracker& t) { return err(t.log_metrics("run-999", {{"k", 1.0}})); },
      [&](ExperimentTracker& t) { return err(t.log_artifact("run-999", "a", "b")); },
      [&](ExperimentTracker& t) { return err(t.set_tag("run-999", "k", "v")); },
      [&](ExperimentTracker& t) { return err(t.end_run("run-999")); },
      [&](ExperimentTracker& t) { return err(t.fail_run("run-999")); },
      [&](ExperimentTracker& t) { return err(t.kill_run("run-999")); },
      [&](ExperimentTracker& t) { return err(t.get_run("run-999")); },
      [&](ExperimentTracker& t) { return err(t.get_metric_history("run-999", "k")); },
      [&](ExperimentTracker& t) { return err(t.plot_training_history("run-999")); },
  };
  // One run exists, so the error has to come from looking up the id and not from the store being
  // empty.
  start();
  for (const Op& op : ops) {
    auto e = op(tracker);
    ASSERT_TRUE(e);
    EXPECT_EQ(message_of(*e), "invalid input: run 'run-999' not found");
  }
}

TEST_F(TrackerTest, MetricHistoryLookup) {
  std::string id = start();
  // The first step is larger than the second, which shows that the history keeps recording order
  // and is not sorted by step.
  ASSERT_TRUE(tracker.log_metric(id, "loss", 0.9, 7));
  clock.advance_ns(1);
  ASSERT_TRUE(tracker.log_metric(id, "loss", 0.8, 3));
  ASSERT_TRUE(tracker.log_metric(id, "acc", 0.5));
  struct Case {
    const char* run;
    const char* key;
    std::vector<double> values;  // in recording order
    const char* error;
  };
  // Keys are case-sensitive, so "Loss" finds nothing. A metric the run never logged gives an empty
  // list and no error, while an unknown run is an error.
  for (const Case& c : {Case{"run-1", "loss", {0.9, 0.8}, nullptr}, Case{"run-1", "acc", {0.5}, nullptr},
                        Case{"run-1", "Loss", {}, nullptr}, Case{"run-1", "", {}, nullptr},
                        Case{"run-2", "loss", {}, "invalid input: run 'run-2' not found"}}) {
    auto history = tracker.get_metric_history(c.run, c.key);
    if (c.error) {
      ASSERT_FALSE(history);
      EXPECT_EQ(message_of(history.error()), c.error);
      continue;
    }
    ASSERT_TRUE(history) << c.key;
    std::vector<double> values;
    for (const MetricEntry& e : *history) values.push_back(e.value);
    EXPECT_EQ(values, c.values) << c.key;
  }
  auto loss = tracker.get_metric_history(id, "loss");
  EXPECT_EQ((*loss)[0].step, 7u);
  EXPECT_LT((*loss)[0].timestamp, (*loss)[1].timestamp);
}

// The clock stands still within each pair of starts, so time cannot tell run-1 from run-2 or run-3
// from run-4, and the run number has to decide.
TEST_F(TrackerTest, ListRunsIsNewestFirstWithTheHigherNumberWinningTies) {
  EXPECT_TRUE(tracker.list_runs().empty());
  start("a");  // run-1
  start("b");  // run-2, same instant
  clock.advance_ns(1);
  start("c");  // run-3, later
  start("d");  // run-4, same instant as run-3
  std::vector<std::string> ids;
  for (const RunRecord& r : tracker.list_runs()) ids.push_back(r.run_id);
  EXPECT_THAT(ids, ElementsAre("run-4", "run-3", "run-2", "run-1"));
}

TEST_F(TrackerTest, PlotNeedsMetrics) {
  // The angle brackets in the name let the last check show that the title is escaped before it
  // enters the SVG.
  std::string id = start("my <run>");
  auto refused = tracker.plot_training_history(id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(message_of(refused.error()), "invalid input: run 'run-1' has no metrics to plot");
  ASSERT_TRUE(tracker.log_metric(id, "loss", 1.0));
  auto svg = tracker.plot_training_history(id);
  ASSERT_TRUE(svg);
  EXPECT_THAT(*svg, HasSubstr(">my &lt;run&gt;</text>"));
}

TEST(RunRecordRules, RunNumbersAndMilliseconds) {
  struct Case {
    const char* id;
    std::optional<std::uint64_t> number;
  };
  // One leading plus sign is accepted, but a minus sign, trailing text, a missing number or a
  // capital in the prefix is not. The last two ids are the largest 64-bit unsigned value and one
  // more, which must give no number instead of wrapping to 0.
  for (const Case& c : {Case{"run-12", 12}, Case{"run-+7", 7}, Case{"run-", std::nullopt},
                        Case{"run--1", std::nullopt}, Case{"run-1x", std::nullopt}, Case{"Run-1", std::nullopt},
                        Case{"run-18446744073709551615", 18446744073709551615ull},
                        Case{"run-18446744073709551616", std::nullopt}}) {
    EXPECT_EQ(parse_run_number(c.id), c.number) << c.id;
  }
  // One second is 1000 ms, and 1'500'000 ns is 1.5 ms cut down to 1, so the result is 1001.
  EXPECT_EQ(to_unix_millis({1, 1'500'000}), 1001u);
  // This time is 1 ms before the epoch; the result is unsigned, so it is held at 0.
  EXPECT_EQ(to_unix_millis({-1, 999'000'000}), 0u);
  // The 1 ms left over from the full second comes back as 1'000'000 ns. The half millisecond cut
  // off above is lost in a round trip.
  EXPECT_EQ(from_unix_millis(1001), (core::Timestamp{1, 1'000'000}));
}

TEST(PoisonMutex, AHolderLeavingByExceptionPoisonsLaterHolders) {
  internal::PoisonMutex m;
  // The guard is destroyed while the exception leaves the block, and this marks the mutex.
  EXPECT_THROW(
      {
        internal::PoisonGuard guard(m);
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  // Taken on the same thread, so the first guard must have released the lock. The earlier failure
  // is reported through poisoned(), not by refusing the lock.
  internal::PoisonGuard again(m);
  EXPECT_TRUE(again.poisoned());
}

}  // namespace
}  // namespace rudivir::ml

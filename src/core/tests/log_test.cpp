/*
 * Tests structured logging from the macros to the sinks: level filtering, typed fields, nested
 * spans, and the capturing, standard-error and queued sinks. The current sink and maximum level
 * are shared state, so ScopedLogCapture installs its own for a scope and then puts the previous
 * ones back. Events own their fields and their chain of spans, which is why they can be examined
 * after the logging scope has ended. Spans are linked by an explicit parent handle or by the span
 * entered on the current thread.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

namespace rudivir::core {
namespace {

TEST(LogTest, CaptureKeepsTargetLevelEventAndTypedFields) {
  ScopedLogCapture capture;
  std::string owner = "ada";
  RUDIVIR_LOG(LogLevel::Info, "rudivir::store", "checkpoint.saved", {"run_id", owner},
              {"attempts", 3}, {"bytes", std::uint64_t{18446744073709551615ull}},
              {"ratio", 0.5}, {"ok", true}, {"where", "here"});
  owner = "changed";  // the captured event owns its copy

  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  const OwnedLogEvent& e = events[0];
  EXPECT_EQ(e.level, LogLevel::Info);
  EXPECT_EQ(e.target, "rudivir::store");
  EXPECT_EQ(e.event, "checkpoint.saved");
  EXPECT_EQ(e.field("run_id"), "ada");
  EXPECT_EQ(e.field("attempts"), "3");
  // This is the largest unsigned 64-bit value; passing it through a signed integer would change
  // the printed number.
  EXPECT_EQ(e.field("bytes"), "18446744073709551615");
  EXPECT_EQ(e.field("ratio"), "0.5");
  EXPECT_EQ(e.field("ok"), "true");
  EXPECT_EQ(e.field("where"), "here");
  // The text "3" would look the same for a string field, so the stored type is checked separately.
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(e.fields[1].value));
  EXPECT_FALSE(e.has_field("missing"));
}

TEST(LogTest, DisabledLevelDoesNotEvaluateFields) {
  ScopedLogCapture capture(LogLevel::Warn);
  int evaluated = 0;
  auto expensive = [&evaluated] {
    ++evaluated;
    return std::string("value");
  };
  // The macro has to test the level before it evaluates the field expressions; an ordinary
  // function call would run expensive() first.
  RUDIVIR_LOG(LogLevel::Debug, "t", "ev.debug", {"k", expensive()});
  RUDIVIR_LOG(LogLevel::Info, "t", "ev.info", {"k", expensive()});
  EXPECT_EQ(evaluated, 0);
  RUDIVIR_LOG(LogLevel::Warn, "t", "ev.warn", {"k", expensive()});
  RUDIVIR_LOG(LogLevel::Error, "t", "ev.error");
  // Only the Warn call counts here, since the Error call has no fields to evaluate.
  EXPECT_EQ(evaluated, 1);
  auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "ev.warn");
  EXPECT_EQ(events[1].event, "ev.error");
}

TEST(LogTest, CaptureRestoresPreviousSinkAndLevel) {
  // This relies on the level being Warn at process start and on earlier tests having restored it.
  EXPECT_EQ(log_max_level(), LogLevel::Warn);
  auto before = log_sink();
  {
    ScopedLogCapture outer;
    {
      ScopedLogCapture inner;
      // The innermost capture receives this event. The outer one must hold just the event logged
      // after the inner capture is gone.
      RUDIVIR_LOG(LogLevel::Trace, "t", "inner.only");
    }
    RUDIVIR_LOG(LogLevel::Trace, "t", "outer.only");
    auto events = outer.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "outer.only");
  }
  EXPECT_EQ(log_max_level(), LogLevel::Warn);
  EXPECT_EQ(log_sink(), before);
}

TEST(LogTest, ConcurrentLoggingLosesNothing) {
  ScopedLogCapture capture;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied into the lambda because the loop variable changes while the
    // threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        RUDIVIR_LOG(LogLevel::Debug, "t", "ev", {"thread", t}, {"i", i});
      }
    });
  }
  // All threads must finish before the count is taken; 8 threads with 500 events each make 4000.
  for (auto& th : threads) th.join();
  EXPECT_EQ(capture.events().size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(LogTest, StderrSinkWritesOneEscapedLinePerEvent) {
  // Redirect stderr into a temporary file for the duration of the write.
  std::FILE* tmp = std::tmpfile();
  ASSERT_NE(tmp, nullptr);
  // Flushing first sends text that is already buffered to the real standard error, not to the
  // file.
  std::fflush(stderr);
  // The duplicate keeps the original destination open so that it can be put back after the write.
  int saved = dup(fileno(stderr));
  ASSERT_GE(dup2(fileno(tmp), fileno(stderr)), 0);

  StderrLogSink sink;
  LogField fields[] = {{"msg", "two\nlines \"quoted\""}, {"n", -4}, {"plain", "x"}};
  sink.write(LogRecord{LogLevel::Warn, "rudivir::net", "request.failed", fields});
  // A user-supplied event name (the log node's message) cannot start a second line.
  sink.write(LogRecord{LogLevel::Warn, "rudivir::net", "fake\nERROR forged: line", {}});

  // This flush must come before the descriptor is restored, or buffered output would miss the
  // file.
  std::fflush(stderr);
  dup2(saved, fileno(stderr));
  close(saved);
  // The duplicated descriptor shares its file offset with the temporary file, so the position is
  // at the end after the write and has to go back to the start.
  std::rewind(tmp);
  char buffer[512] = {};
  size_t n = std::fread(buffer, 1, sizeof buffer - 1, tmp);
  std::fclose(tmp);
  // Text with a newline or a quote is quoted and escaped, which keeps each event on one line,
  // while a simple value such as x stays bare.
  EXPECT_EQ(std::string(buffer, n),
            "WARN rudivir::net: request.failed msg=\"two\\nlines \\\"quoted\\\"\" n=-4 plain=x\n"
            "WARN rudivir::net: \"fake\\nERROR forged: line\"\n");
}

TEST(LogTest, QueuedSinkHandsOverWithoutWaitingAndDropsWhenFull) {
  auto sink = std::make_shared<QueuedLogSink>(3);
  LogField fields[] = {{"n", 1}};
  for (int i = 0; i < 5; ++i) {
    sink->write(LogRecord{LogLevel::Info, "t", "queued.event", fields});
  }
  // The queue holds three events, so two of the five writes are dropped and counted, and the
  // writer does not wait for room.
  EXPECT_EQ(sink->dropped(), 2u);
  auto batch = sink->drain();
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].field("n"), "1");
  EXPECT_TRUE(sink->drain().empty());

  // A consumer waiting for events is woken by a write, and by close() with nothing.
  std::vector<OwnedLogEvent> received;
  // The order of the consumer's wait and the write is left open: an event that is already queued
  // is returned just like one that arrives during the wait.
  std::thread consumer([&] { received = sink->wait_and_drain(std::chrono::seconds(30)); });
  sink->write(LogRecord{LogLevel::Warn, "t", "late.event", {}});
  consumer.join();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].event, "late.event");

  auto started = std::chrono::steady_clock::now();
  std::thread waiter([&] { received = sink->wait_and_drain(std::chrono::seconds(30)); });
  sink->close();
  waiter.join();
  EXPECT_TRUE(received.empty());
  // An elapsed time under 20 seconds shows that close() ended the wait and not its 30-second
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  sink->write(LogRecord{LogLevel::Warn, "t", "after.close", {}});
  // A write after close() is discarded and counted, which raises the total from 2 to 3.
  EXPECT_EQ(sink->dropped(), 3u);
}

// Spans nest through explicit parents and the thread's entered span; every event carries its
// whole chain, innermost first; sinks see each span open and close once.
TEST(LogTest, SpansNestAndAttributeEvents) {
  ScopedLogCapture capture;
  std::uint64_t outer_id = 0;
  std::uint64_t inner_id = 0;
  // Keeps the span's record alive after the span object is gone, so that the parent link can be
  // checked later.
  LogSpanHandle kept;
  {
    LogSpan outer(LogLevel::Info, "rudivir_core::runtime", "workflow_execution",
                  {{"workflow_id", "abc"}, {"run_id", "r1"}});
    ASSERT_TRUE(outer.active());
    outer_id = outer.id();
    // A span and an event on another thread: only the explicit parent connects them.
    std::thread worker([&] {
      LogSpan inner(LogLevel::Info, "rudivir_core::runtime", "node_execution",
                    {{"node_id", "n1"}, {"node_type", "LogNode"}}, outer.handle());
      inner_id = inner.id();
      kept = inner.handle();
      // RUDIVIR_LOG_IN names its span directly. The plain macro uses the span entered on this
      // thread, and none is entered yet, so "no.span" gets an empty chain.
      RUDIVIR_LOG_IN(inner.data(), LogLevel::Warn, "t", "in.node", {"k", 1});
      RUDIVIR_LOG(LogLevel::Warn, "t", "no.span");
      {
        LogSpanEntered entered(inner.handle());
        EXPECT_EQ(entered_log_span(), inner.data());
        RUDIVIR_LOG(LogLevel::Warn, "t", "entered");
        // Opened inside the entered scope without a parent: a child of the entered span.
        LogSpan child(LogLevel::Debug, "t", "child");
        EXPECT_EQ(child.handle()->parent_id(), inner_id);
      }
      EXPECT_EQ(entered_log_span(), nullptr);
    });
    // The worker writes inner_id and kept without a lock, so they may be read only after the join.
    worker.join();
    RUDIVIR_LOG_IN(outer.data(), LogLevel::Error, "t", "in.outer");
  }
  // The closed inner span's record still reaches its parent.
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->parent->name, "workflow_execution");

  const auto spans = capture.spans();
  // Spans are listed in the order they were opened: the workflow, the node, then the child.
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].name, "workflow_execution");
  EXPECT_EQ(spans[0].parent_id, 0u);
  EXPECT_EQ(spans[0].field("run_id"), "r1");
  EXPECT_EQ(spans[1].name, "node_execution");
  EXPECT_EQ(spans[1].parent_id, outer_id);
  EXPECT_EQ(spans[1].target, "rudivir_core::runtime");
  EXPECT_EQ(spans[1].level, LogLevel::Info);
  EXPECT_EQ(spans[1].field("node_type"), "LogNode");
  EXPECT_EQ(spans[2].name, "child");
  for (const auto& span : spans) EXPECT_TRUE(capture.sink().span_closed(span.id)) << span.name;
  EXPECT_NE(outer_id, inner_id);

  struct Case {
    std::string_view event;
    std::vector<std::string> chain;  // innermost first
  };
  const std::vector<Case> cases{
      {"in.node", {"node_execution", "workflow_execution"}},
      {"no.span", {}},
      {"entered", {"node_execution", "workflow_execution"}},
      {"in.outer", {"workflow_execution"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    const auto events = capture.sink().events_named(c.event);
    ASSERT_EQ(events.size(), 1u);
    std::vector<std::string> chain;
    for (const auto& span : events[0].spans) chain.push_back(span.name);
    EXPECT_EQ(chain, c.chain);
    // The span() accessor returns the innermost span, or null for an event logged outside any
    // span.
    if (!chain.empty()) {
      EXPECT_EQ(events[0].span()->name, c.chain.front());
    } else {
      EXPECT_EQ(events[0].span(), nullptr);
    }
  }
  const auto in_node = capture.sink().events_named("in.node");
  EXPECT_EQ(in_node[0].span()->field("node_id"), "n1");
  EXPECT_EQ(in_node[0].span()->id, inner_id);
  EXPECT_EQ(in_node[0].spans[1].field("workflow_id"), "abc");
}

// A disabled level opens nothing: no id, no handle, nothing told to the sink, and events
// logged "in" it carry no span.
TEST(LogTest, DisabledSpanIsInert) {
  ScopedLogCapture capture(LogLevel::Warn);
  {
    LogSpan span(LogLevel::Info, "t", "quiet", {{"k", "v"}});
    EXPECT_FALSE(span.active());
    EXPECT_EQ(span.id(), 0u);
    EXPECT_EQ(span.handle(), nullptr);
    // Entering a null handle is allowed and leaves the thread with no entered span.
    LogSpanEntered entered(span.handle());
    EXPECT_EQ(entered_log_span(), nullptr);
    // The event's own level decides whether it is logged, so a Warn event passes although its Info
    // span was never opened.
    RUDIVIR_LOG_IN(span.data(), LogLevel::Warn, "t", "still.logged");
  }
  EXPECT_TRUE(capture.spans().empty());
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].spans.empty());
}

// The queued sink (the Python forwarder's source) hands over the span chain with the event.
TEST(LogTest, QueuedSinkCarriesSpans) {
  auto sink = std::make_shared<QueuedLogSink>(8);
  // Here the sink and level are swapped by hand, so the previous ones are kept for restoring.
  auto previous = set_log_sink(sink);
  const LogLevel previous_level = log_max_level();
  set_log_max_level(LogLevel::Info);
  {
    LogSpan span(LogLevel::Info, "rudivir_core::runtime", "execute", {{"node_count", 3}});
    RUDIVIR_LOG_IN(span.data(), LogLevel::Info, "t", "inside");
  }
  // Restoring comes before the checks because a failed ASSERT leaves the test at once and would
  // keep the queue installed.
  set_log_max_level(previous_level);
  set_log_sink(previous);
  // The span has closed by now, yet the drained event still carries its name and typed fields.
  auto batch = sink->drain();
  ASSERT_EQ(batch.size(), 1u);
  ASSERT_NE(batch[0].span(), nullptr);
  EXPECT_EQ(batch[0].span()->name, "execute");
  EXPECT_EQ(batch[0].span()->field("node_count"), "3");
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(batch[0].span()->fields[0].value));
}

// These names are lower case, whereas the standard-error sink writes the level in capitals.
TEST(LogTest, LevelNames) {
  EXPECT_EQ(log_level_name(LogLevel::Error), "error");
  EXPECT_EQ(log_level_name(LogLevel::Warn), "warn");
  EXPECT_EQ(log_level_name(LogLevel::Info), "info");
  EXPECT_EQ(log_level_name(LogLevel::Debug), "debug");
  EXPECT_EQ(log_level_name(LogLevel::Trace), "trace");
}

}  // namespace
}  // namespace rudivir::core

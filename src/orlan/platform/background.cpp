/*
 * Runs cancellable tasks, the registry of background services and the interval scheduler. The
 * registry starts services in order and keeps the TaskHandle each one returns; stopping calls the
 * service's stop() first and then aborts its task. The scheduler spawns one supervisor, which
 * spawns a loop for each task. An abort reaches the supervisor alone, while the loops watch a
 * running flag they share with the scheduler, so that flag has to be cleared for them to end.
 */
#include "orlan/platform/background.h"

#include "core/async/channel.h"
#include "core/async/sleep.h"
#include "core/log.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace rudivir::orlan {

namespace net = boost::asio;
using core::LogLevel;

namespace {
constexpr std::string_view kBackgroundTarget = "rudivir_orlan::background";
constexpr std::string_view kSchedulerTarget = "rudivir_orlan::scheduler";
}  // namespace

// Shared by the handles, the completion handler and any posted abort. The strand keeps emit() from
// running alongside the task, and done is atomic because finished() reads it without entering the
// strand.
struct TaskHandle::State {
  explicit State(net::any_io_executor ex) : strand(net::make_strand(ex)) {}
  net::strand<net::any_io_executor> strand;
  net::cancellation_signal signal;
  std::atomic<bool> done{false};
};

namespace {
// Takes the body by value so that the callable, with its captures, lives in this frame until the
// coroutine it returned has ended. Calling body() directly in spawn_task would leave a coroutine
// lambda with dangling captures.
net::awaitable<void> run_body(std::function<net::awaitable<void>()> body) { co_await body(); }
}  // namespace

TaskHandle spawn_task(net::any_io_executor executor, std::function<net::awaitable<void>()> body) {
  // The completion handler holds the state too, so dropping the TaskHandle neither stops the task
  // nor frees the signal under it. An exception from the body is not passed on; it only marks the
  // task done.
  auto state = std::make_shared<TaskHandle::State>(std::move(executor));
  // The signal is touched only on the task's strand: here before anything runs there, and
  // by abort() through a post.
  net::co_spawn(state->strand, run_body(std::move(body)),
                net::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) { state->done = true; }));
  return TaskHandle(std::move(state));
}

void TaskHandle::abort() const {
  // This first look merely saves a post. The one inside the posted step decides, because the task
  // may end before that step runs.
  if (!state_ || state_->done.load()) return;
  net::post(state_->strand, [s = state_] {
    // Terminal is the cancellation type that a coroutine started with co_spawn reacts to by
    // default.
    if (!s->done.load()) s->signal.emit(net::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const noexcept { return !state_ || state_->done.load(); }

// --- registry ---------------------------------------------------------------------------

void BackgroundServiceRegistry::register_service(std::unique_ptr<BackgroundService> service) {
  // Logged before the move, since the pointer is empty afterwards.
  RUDIVIR_LOG(LogLevel::Info, kBackgroundTarget, "background service registered", {"service_name", service->name()});
  entries_.push_back(Entry{std::move(service), {}});
}

std::expected<void, OrlanError> BackgroundServiceRegistry::start_all(net::any_io_executor executor) {
  for (auto& e : entries_) {
    // A held handle counts as started, even if its task has ended since. stop_all() empties the
    // handle, which lets a later start_all() start the service again; after a failure, another
    // call resumes with the services that have no handle yet.
    if (e.task) continue;
    auto started = e.service->start(executor);
    if (!started) {
      return std::unexpected(OrlanError::internal("background service '" + std::string(e.service->name()) +
                                                  "' failed to start: " + started.error().message()));
    }
    e.task = std::move(*started);
    RUDIVIR_LOG(LogLevel::Info, kBackgroundTarget, "background service started", {"service_name", e.service->name()});
  }
  return {};
}

std::expected<void, OrlanError> BackgroundServiceRegistry::stop_all() {
  std::optional<OrlanError> last;
  for (auto& e : entries_) {
    // A failing stop() does not end the walk: the task is still aborted below and the remaining
    // services get their turn. Services that were never started are asked to stop as well.
    if (auto stopped = e.service->stop(); !stopped) {
      // Read before the error is moved into last.
      std::string text = stopped.error().message();
      RUDIVIR_LOG(LogLevel::Warn, kBackgroundTarget, "background service stop failed",
                  {"service_name", e.service->name()}, {"error", text});
      last = std::move(stopped.error());
    }
    // Emptying the entry keeps a second stop_all() from aborting the same task again.
    TaskHandle task = std::exchange(e.task, TaskHandle());
    if (task) {
      task.abort();
      RUDIVIR_LOG(LogLevel::Info, kBackgroundTarget, "background service stopped", {"service_name", e.service->name()});
    }
  }
  if (last) return std::unexpected(std::move(*last));
  return {};
}

std::map<std::string, bool> BackgroundServiceRegistry::health_check() const {
  std::map<std::string, bool> out;
  for (const auto& e : entries_) out[std::string(e.service->name())] = e.service->is_healthy();
  return out;
}

// --- clocks -----------------------------------------------------------------------------

namespace {
class SteadyClock final : public SchedulerClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::nanoseconds wait_step(time_point deadline) const override { return deadline - now(); }
};
}  // namespace

std::shared_ptr<SchedulerClock> steady_scheduler_clock() {
  // The clock has no state, so one instance can serve all schedulers.
  static auto clock = std::make_shared<SteadyClock>();
  return clock;
}

// --- scheduler --------------------------------------------------------------------------

OrlanScheduler::OrlanScheduler(std::shared_ptr<EventBus> events, std::shared_ptr<SchedulerClock> clock)
    : events_(std::move(events)), clock_(clock ? std::move(clock) : steady_scheduler_clock()) {}

void OrlanScheduler::add_interval_task(std::string name, std::chrono::nanoseconds interval, ScheduledTaskFn handler,
                                       std::uint32_t concurrency_limit) {
  // The handler goes behind a shared pointer, so the copies start() makes of the task share one
  // callable and whatever state it captured.
  tasks_.push_back(ScheduledTask{std::move(name), interval,
                                 std::make_shared<const ScheduledTaskFn>(std::move(handler)), concurrency_limit});
}

std::vector<std::string> OrlanScheduler::task_names() const {
  std::vector<std::string> out;
  out.reserve(tasks_.size());
  for (const auto& t : tasks_) out.push_back(t.name);
  return out;
}

namespace {

// Copied into each loop. The shared pointers keep the flag, bus and clock alive even if the
// scheduler is destroyed while a loop still sleeps.
struct LoopContext {
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<EventBus> events;
  std::shared_ptr<SchedulerClock> clock;
};

core::Value task_data(const std::string& name) {
  core::ValueMap m;
  m.insert("task", core::Value(name));
  return core::Value(std::move(m));
}

// A handler that throws fails like one that returns an error.
net::awaitable<std::expected<void, OrlanError>> guarded_run(std::shared_ptr<const ScheduledTaskFn> handler) {
  // The handler pointer is a parameter held in this frame, so the captures of a coroutine lambda
  // stay valid while its run is suspended.
  try {
    co_return co_await (*handler)();
  } catch (const std::exception& e) {
    co_return std::unexpected(OrlanError::internal(e.what()));
  }
}

net::awaitable<void> run_loop(ScheduledTask task, LoopContext ctx) {
  // The timer's first tick is due at start and discarded: the first run is one interval later.
  auto next = ctx.clock->now() + task.interval;
  // With an interval of 10 s and a first run lasting from 10 to 35, the deadline moves to 20 and
  // then 30; both are past and fire back to back, and the next wait is for 40 if those runs are
  // short.
  for (;;) {
    // The clock is read, not awaited: a manual clock moves without waking anyone.
    bool woke = true;
    while (woke && ctx.clock->now() < next) woke = (co_await core::async::sleep_for(ctx.clock->wait_step(next))).has_value();
    // A sleep that ends without a value was interrupted, so the loop ends without firing.
    if (!woke) co_return;
    // stop() may have come during the sleep; checking before the publish means no event announces
    // a run that will not happen.
    if (!ctx.running->load()) co_return;
    if (ctx.events) ctx.events->publish(OrlanEvent::custom("scheduled_task.fired", task_data(task.name)));
    std::expected<void, OrlanError> result = co_await guarded_run(task.handler);
    if (!result) {
      std::string error = result.error().message();
      if (ctx.events) {
        core::Value data = task_data(task.name);
        data.as_object()->insert("error", core::Value(error));
        ctx.events->publish(OrlanEvent::custom("scheduled_task.failed", std::move(data)));
      }
      RUDIVIR_LOG(LogLevel::Warn, kSchedulerTarget, "scheduled task failed", {"task", task.name}, {"error", error});
    }
    // Spares a stopped loop one more wait: without this check it would notice the flag only after
    // the next deadline.
    if (!ctx.running->load()) co_return;
    // Missed ticks stay on the grid: a deadline in the past is due at once.
    next += task.interval;
  }
}

net::awaitable<void> supervise(std::vector<ScheduledTask> tasks, LoopContext ctx) {
  auto executor = co_await net::this_coro::executor;
  // Each loop sends once, so there is room for every completion even if the supervisor is not
  // receiving; the extra slot keeps the size above zero for an empty list.
  auto ended = std::make_shared<core::async::Channel<int>>(tasks.size() + 1);
  std::size_t spawned = 0;
  for (auto& t : tasks) {
    net::co_spawn(executor, run_loop(std::move(t), ctx), [ended](std::exception_ptr) { (void)ended->try_send(1); });
    ++spawned;
  }
  // Outcomes are ignored; an abort of the supervisor ends this wait, the loops end by the flag.
  for (std::size_t i = 0; i < spawned; ++i) {
    if (!co_await ended->receive()) co_return;
  }
}

}  // namespace

std::expected<TaskHandle, OrlanError> OrlanScheduler::start(net::any_io_executor executor) {
  running_->store(true);
  // The loops work on a copy, so a task added after this point first runs after another start().
  std::vector<ScheduledTask> snapshot;
  snapshot.reserve(tasks_.size());
  for (const auto& t : tasks_) {
    // Negative intervals are skipped too. With such a step the deadline would never move ahead of
    // the clock and the loop would fire without pause.
    if (t.interval <= std::chrono::nanoseconds::zero()) {
      RUDIVIR_LOG(LogLevel::Warn, kSchedulerTarget, "scheduled task has a zero interval and is skipped",
                  {"task", t.name});
      continue;
    }
    snapshot.push_back(t);
  }
  LoopContext ctx{running_, events_, clock_};
  // Mutable so that the snapshot can be moved out, which is fine because spawn_task calls the body
  // once. The tasks then belong to the supervisor's own frame.
  return spawn_task(std::move(executor), [snapshot = std::move(snapshot), ctx]() mutable {
    return supervise(std::move(snapshot), ctx);
  });
}

std::expected<void, OrlanError> OrlanScheduler::stop() {
  // Does not wait for the loops or cancel them; the supervisor's task is ended separately, through
  // its handle.
  running_->store(false);
  return {};
}

}  // namespace rudivir::orlan

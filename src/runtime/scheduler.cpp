/*
 * Holds cron schedules in a locked table and runs a coroutine that hands the due ones to a
 * callback. The builder fills a Shared block and the scheduler's settings; start() then spawns one
 * loop that copies the enabled entries on each pass, compares them with the next times it
 * remembers, spawns a task for each due one and sleeps until the next time or the reload interval.
 * Administrative calls queue on one async lock, write the store if there is one, and then change
 * the table, where the loop finds the change on a later pass. A single stop token ends the loop
 * and cancels the fires through child tokens.
 */
#include "runtime/scheduler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "core/async/race.h"
#include "core/async/sleep.h"
#include "core/log.h"

namespace rudivir::runtime {

namespace asio = boost::asio;
using core::LogLevel;

namespace {

// Separate log targets let administrative actions be filtered apart from the firing messages.
constexpr std::string_view kAdminTarget = "rudivir::scheduler::admin";
constexpr std::string_view kFireTarget = "rudivir::scheduler";

}  // namespace

// ---- table ---------------------------------------------------------------------------------

std::expected<void, SchedulerError> ScheduleTable::insert(WorkflowSchedule schedule) {
  // Parsing happens before the lock is taken, so a bad expression changes nothing and a slow parse
  // holds up no reader.
  auto expression = CronExpression::parse(schedule.cron_expr);
  if (!expression) return std::unexpected(std::move(expression.error()));
  // The key is copied out first because the schedule, id included, is moved into the entry below.
  std::string key = schedule.schedule_id;
  std::unique_lock lock(mutex_);
  // Schedule and parsed expression are replaced together, so an entry never pairs new cron text
  // with an old expression.
  entries_.insert_or_assign(std::move(key), Entry{std::move(schedule), std::move(*expression)});
  return {};
}

std::vector<WorkflowSchedule> ScheduleTable::list() const {
  std::shared_lock lock(mutex_);
  std::vector<WorkflowSchedule> out;
  out.reserve(entries_.size());
  // Copies are made under the shared lock, so the caller's list stays valid whatever happens to
  // the table later.
  for (const auto& [id, entry] : entries_) out.push_back(entry.schedule);
  return out;
}

std::size_t ScheduleTable::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

std::optional<WorkflowSchedule> ScheduleTable::remove(std::string_view schedule_id) {
  std::unique_lock lock(mutex_);
  auto it = entries_.find(std::string(schedule_id));
  if (it == entries_.end()) return std::nullopt;
  // The schedule is moved out before the erase, which destroys the entry and invalidates the
  // iterator.
  WorkflowSchedule schedule = std::move(it->second.schedule);
  entries_.erase(it);
  return schedule;
}

std::expected<void, SchedulerError> ScheduleTable::set_enabled(std::string_view schedule_id, bool enabled) {
  std::unique_lock lock(mutex_);
  auto it = entries_.find(std::string(schedule_id));
  if (it == entries_.end()) return std::unexpected(SchedulerError::schedule_not_found(std::string(schedule_id)));
  it->second.schedule.enabled = enabled;
  return {};
}

// The caller must pass an expression parsed from this same cron_expr, since nothing here compares
// them. Both change under one exclusive lock, so a reader copying the entry sees either the old
// pair or the new one.
std::expected<void, SchedulerError> ScheduleTable::replace_cron(std::string_view schedule_id,
                                                                std::string cron_expr,
                                                                CronExpression expression) {
  std::unique_lock lock(mutex_);
  auto it = entries_.find(std::string(schedule_id));
  if (it == entries_.end()) return std::unexpected(SchedulerError::schedule_not_found(std::string(schedule_id)));
  it->second.schedule.cron_expr = std::move(cron_expr);
  it->second.expression = std::move(expression);
  return {};
}

// Returning copies lets the firing loop compute times and start fires without holding the lock,
// and lets it move the schedules out of its own list.
std::vector<ScheduleTable::Entry> ScheduleTable::enabled_entries() const {
  std::shared_lock lock(mutex_);
  std::vector<Entry> out;
  for (const auto& [id, entry] : entries_) {
    if (entry.schedule.enabled) out.push_back(entry);
  }
  return out;
}

// ---- builder -------------------------------------------------------------------------------

// What the firing loop and the fires share with the scheduler. The loop holds this, never the
// scheduler itself, so dropping the scheduler (which cancels the stop signal) ends the loop.
struct WorkflowScheduler::Shared {
  ScheduleTable table;
  // Set by build() before the loop can exist and then called without a lock. Fires run on separate
  // strands, so on a multi-threaded executor the callback may be entered by several at once.
  FireCallback on_fire;
  SchedulerClock clock;
  // Goes from false to true once and is never reset, not even by stop().
  std::atomic<bool> started{false};
  // Raised by the loop before it spawns a fire and lowered by run_fire when the callback has
  // ended.
  std::atomic<std::size_t> running{0};
};

void route_to_queue(WorkflowSchedule& schedule, std::string queue) {
  // The input value must be built before the next line moves the string away. Indexing by the key
  // overwrites an existing value or adds a new one.
  schedule.inputs[kQueueOverrideInput] = core::Value(std::string_view(queue));
  schedule.queue = std::move(queue);
}

WorkflowSchedulerBuilder& WorkflowSchedulerBuilder::default_queue(std::string queue) {
  default_queue_ = std::move(queue);
  return *this;
}
WorkflowSchedulerBuilder& WorkflowSchedulerBuilder::dispatch_via(std::string via) {
  dispatch_via_ = std::move(via);
  return *this;
}
WorkflowSchedulerBuilder& WorkflowSchedulerBuilder::on_fire(FireCallback callback) {
  on_fire_ = std::move(callback);
  return *this;
}
WorkflowSchedulerBuilder& WorkflowSchedulerBuilder::store(std::shared_ptr<ScheduleStore> store) {
  store_ = std::move(store);
  return *this;
}
WorkflowSchedulerBuilder& WorkflowSchedulerBuilder::reload_interval(core::Duration interval) {
  reload_interval_ = interval;
  return *this;
}
WorkflowSchedulerBuilder& WorkflowSchedulerBuilder::clock(SchedulerClock clock) {
  clock_ = std::move(clock);
  return *this;
}

std::shared_ptr<WorkflowScheduler> WorkflowSchedulerBuilder::build() {
  // The constructor is private, so std::make_shared cannot reach it; the builder, a friend, calls
  // new itself.
  std::shared_ptr<WorkflowScheduler> scheduler(new WorkflowScheduler());
  scheduler->shared_ = std::make_shared<WorkflowScheduler::Shared>();
  scheduler->shared_->on_fire = std::move(on_fire_);
  // A clock is always put in place here, so the loop can call it without checking.
  scheduler->shared_->clock = clock_ ? std::move(clock_) : SchedulerClock([] { return core::Timestamp::now(); });
  scheduler->store_ = std::move(store_);
  scheduler->default_queue_ = std::move(default_queue_);
  scheduler->dispatch_via_ = std::move(dispatch_via_);
  scheduler->reload_interval_ = reload_interval_.value_or(core::Duration::from_secs(1));
  return scheduler;
}

// ---- table operations ----------------------------------------------------------------------

WorkflowScheduler::~WorkflowScheduler() { stop(); }

// The plain table operations skip the admin lock and the store, so a change made through them is
// not persisted. They may run beside an administrative call, with only the table's own lock
// ordering the two.
std::expected<void, SchedulerError> WorkflowScheduler::insert_schedule(WorkflowSchedule schedule) {
  return shared_->table.insert(std::move(schedule));
}
std::vector<WorkflowSchedule> WorkflowScheduler::list_schedules() const { return shared_->table.list(); }
std::optional<WorkflowSchedule> WorkflowScheduler::remove(std::string_view schedule_id) {
  return shared_->table.remove(schedule_id);
}
std::expected<void, SchedulerError> WorkflowScheduler::set_enabled(std::string_view schedule_id, bool enabled) {
  return shared_->table.set_enabled(schedule_id, enabled);
}

// ---- administrative operations -------------------------------------------------------------

namespace {

// Wraps a store error as a backend error under the name of the operation, giving text such as
// "schedule store delete: " followed by the error's own text.
SchedulerError store_failure(std::string_view operation, const ScheduleStoreError& error) {
  return SchedulerError::enqueue(
      task_queue::TaskQueueError::backend(fmt::format("schedule store {}: {}", operation, error.to_string())));
}

// The wait for the admin lock was cancelled: the caller is going away.
SchedulerError admin_cancelled() {
  return SchedulerError::enqueue(task_queue::TaskQueueError::backend("scheduler admin operation cancelled"));
}

}  // namespace

// Disables the schedule in the store and then in the table. The table step comes last, so a failed
// store write leaves the running schedule as it was. Without a store, only the table decides
// whether the id is known.
asio::awaitable<std::expected<void, SchedulerError>> WorkflowScheduler::pause_schedule(std::string schedule_id) {
  RUDIVIR_LOG(LogLevel::Info, kAdminTarget, "scheduler admin verb", {"schedule_id", schedule_id},
              {"verb", "pause_schedule"});
  auto locking = admin_lock_.lock();
  // The guard lives until the coroutine returns, so it spans both the store write and the table
  // change. Two administrative calls therefore cannot apply their store and table steps in
  // different orders.
  auto guard = co_await std::move(locking);
  if (!guard) co_return std::unexpected(admin_cancelled());
  if (store_) {
    auto writing = store_->set_enabled(schedule_id, false);
    auto written = co_await std::move(writing);
    if (!written) {
      // An unknown id is reported the same way whether the store or the table misses it; other
      // store errors keep their text through store_failure.
      if (written.error().kind() == ScheduleStoreError::Kind::NotFound) {
        co_return std::unexpected(SchedulerError::schedule_not_found(schedule_id));
      }
      co_return std::unexpected(store_failure("set_enabled", written.error()));
    }
  }
  co_return shared_->table.set_enabled(schedule_id, false);
}

// Mirrors pause_schedule with the flag set to true. If the loop made a pass while the schedule was
// disabled, it has forgotten the old fire time and starts again from the next one after now.
asio::awaitable<std::expected<void, SchedulerError>> WorkflowScheduler::resume_schedule(std::string schedule_id) {
  RUDIVIR_LOG(LogLevel::Info, kAdminTarget, "scheduler admin verb", {"schedule_id", schedule_id},
              {"verb", "resume_schedule"});
  auto locking = admin_lock_.lock();
  auto guard = co_await std::move(locking);
  if (!guard) co_return std::unexpected(admin_cancelled());
  if (store_) {
    auto writing = store_->set_enabled(schedule_id, true);
    auto written = co_await std::move(writing);
    if (!written) {
      if (written.error().kind() == ScheduleStoreError::Kind::NotFound) {
        co_return std::unexpected(SchedulerError::schedule_not_found(schedule_id));
      }
      co_return std::unexpected(store_failure("set_enabled", written.error()));
    }
  }
  co_return shared_->table.set_enabled(schedule_id, true);
}

asio::awaitable<std::expected<void, SchedulerError>> WorkflowScheduler::update_cron(std::string schedule_id,
                                                                                    std::string cron_expr) {
  // A malformed expression fails before the store or the table is touched.
  auto expression = CronExpression::parse(cron_expr);
  if (!expression) co_return std::unexpected(std::move(expression.error()));
  RUDIVIR_LOG(LogLevel::Info, kAdminTarget, "scheduler admin verb", {"schedule_id", schedule_id},
              {"verb", "update_cron"}, {"cron_expr", cron_expr});
  auto locking = admin_lock_.lock();
  auto guard = co_await std::move(locking);
  if (!guard) co_return std::unexpected(admin_cancelled());
  if (store_) {
    // The text is copied into the store call because the table still needs it afterwards.
    auto writing = store_->update_cron(schedule_id, cron_expr);
    auto written = co_await std::move(writing);
    if (!written) {
      if (written.error().kind() == ScheduleStoreError::Kind::NotFound) {
        co_return std::unexpected(SchedulerError::schedule_not_found(schedule_id));
      }
      co_return std::unexpected(store_failure("update_cron", written.error()));
    }
  }
  // The expression parsed at the top is handed over here, so the table needs no second parse and
  // this step cannot fail on syntax.
  co_return shared_->table.replace_cron(schedule_id, std::move(cron_expr), std::move(*expression));
}

// Succeeds when the id was in the store, the table or both. This lets a schedule that was
// persisted but never loaded, or inserted without being persisted, be deleted too.
asio::awaitable<std::expected<void, SchedulerError>> WorkflowScheduler::delete_schedule(std::string schedule_id) {
  RUDIVIR_LOG(LogLevel::Info, kAdminTarget, "scheduler admin verb", {"schedule_id", schedule_id},
              {"verb", "delete_schedule"});
  auto locking = admin_lock_.lock();
  auto guard = co_await std::move(locking);
  if (!guard) co_return std::unexpected(admin_cancelled());
  // Stays false without a store, leaving the result to the table alone.
  bool found_in_store = false;
  if (store_) {
    auto deleting = store_->delete_schedule(schedule_id);
    auto deleted = co_await std::move(deleting);
    if (deleted) {
      found_in_store = true;
    } else if (deleted.error().kind() != ScheduleStoreError::Kind::NotFound) {
      // Any store failure but NotFound ends the call before the table is touched, so the schedule
      // keeps firing.
      co_return std::unexpected(store_failure("delete", deleted.error()));
    }
  }
  // The table is cleared even when the store had no such schedule.
  const bool found_in_table = shared_->table.remove(schedule_id).has_value();
  if (!found_in_table && !found_in_store) {
    co_return std::unexpected(SchedulerError::schedule_not_found(schedule_id));
  }
  co_return std::expected<void, SchedulerError>();
}

// ---- firing --------------------------------------------------------------------------------

namespace {

// Runs one fire to its end as its own task. Standard and other exceptions are logged here, because
// the task is spawned detached and no caller awaits its result.
asio::awaitable<void> run_fire(std::shared_ptr<WorkflowScheduler::Shared> shared, ScheduleFire fire,
                               core::async::CancellationToken stop) {
  // Copied before the fire is moved into the callback, since the error logs still need the id.
  const std::string schedule_id = fire.schedule.schedule_id;
  try {
    // The callback is called inside the try block, so an exception thrown before it returns its
    // awaitable is caught as well.
    auto firing = core::async::with_cancellation(shared->on_fire(std::move(fire)), stop);
    co_await std::move(firing);
  } catch (const std::exception& e) {
    RUDIVIR_LOG(LogLevel::Error, kFireTarget, "scheduler.fire_failed", {"schedule_id", schedule_id},
                {"error", std::string_view(e.what())});
  } catch (...) {
    RUDIVIR_LOG(LogLevel::Error, kFireTarget, "scheduler.fire_failed", {"schedule_id", schedule_id},
                {"error", "unknown exception"});
  }
  // Placed after the try block so that a normal return and a logged exception both lower the
  // count.
  shared->running.fetch_sub(1, std::memory_order_acq_rel);
}

// What the loop remembers of a schedule between passes: the cron text it last saw and the time
// computed from it. Without a time, the schedule neither fires nor shortens the wait.
struct NextFire {
  std::string cron_expr;
  std::optional<core::Timestamp> at;
};

asio::awaitable<void> firing_loop(std::shared_ptr<WorkflowScheduler::Shared> shared,
                                  core::async::CancellationToken stop,
                                  std::chrono::nanoseconds reload_interval) {
  auto executor = co_await asio::this_coro::executor;
  // Local to this coroutine and so needs no lock; only the table is shared with other threads.
  std::unordered_map<std::string, NextFire> next;
  while (!stop.is_cancelled()) {
    // One reading serves the whole pass, so every schedule is judged and re-timed against the same
    // instant.
    const core::Timestamp now = shared->clock();
    auto entries = shared->table.enabled_entries();
    std::unordered_map<std::string, NextFire> seen;
    std::optional<core::Timestamp> earliest;
    for (auto& entry : entries) {
      const std::string id = entry.schedule.schedule_id;
      auto it = next.find(id);
      NextFire state;
      // Comparing the text is how a changed expression is noticed. The old time is then dropped,
      // so a fire that was due under the former expression does not happen.
      if (it == next.end() || it->second.cron_expr != entry.schedule.cron_expr) {
        // New, resumed or re-timed: the first fire is the next time after now.
        state = NextFire{entry.schedule.cron_expr, entry.expression.next_after(now)};
      } else {
        state = std::move(it->second);
        // A time equal to now counts as due. For a schedule that fires each minute, with 12:00
        // remembered and the loop held up until 12:03:30, one fire goes out with fire_time 12:00
        // and the next time becomes 12:04.
        if (state.at && *state.at <= now) {
          ScheduleFire fire{std::move(entry.schedule), *state.at};
          // Times missed while the loop was held up collapse into this one fire.
          state.at = entry.expression.next_after(now);
          RUDIVIR_LOG(LogLevel::Debug, kFireTarget, "scheduler.fire", {"schedule_id", id},
                      {"workflow_hash", fire.schedule.workflow_hash});
          // Counted before the spawn, so running_fires() includes a task that has not begun, and
          // the decrement can never come first.
          shared->running.fetch_add(1, std::memory_order_acq_rel);
          // A strand of its own keeps a slow fire from holding up the loop or other fires. The
          // child token passes on a stop of the scheduler.
          asio::co_spawn(asio::make_strand(executor), run_fire(shared, std::move(fire), stop.child()),
                         asio::detached);
        }
      }
      // Tracks the soonest time over the enabled schedules, including those just re-timed after a
      // fire.
      if (state.at && (!earliest || *state.at < *earliest)) earliest = state.at;
      seen.insert_or_assign(id, std::move(state));
    }
    // Paused or removed schedules are forgotten: they never catch up on resumption.
    next = std::move(seen);

    // The reload interval caps the sleep so that table changes are noticed. With an interval of 1
    // s, a next time 300 ms away gives a wait of 300 ms, while one 40 s away gives 1 s and another
    // look at the table.
    auto wait = reload_interval;
    if (earliest) {
      const auto until = earliest->to_sys() - now.to_sys();
      // The clamp to zero keeps a negative duration from reaching the sleep.
      if (until < wait) wait = std::max(until, std::chrono::nanoseconds::zero());
    }
    auto sleeping = core::async::sleep_for(wait);
    auto slept = co_await std::move(sleeping);
    // A sleep that reports failure ends the loop for good; nothing restarts it.
    if (!slept) co_return;
  }
}

}  // namespace

bool WorkflowScheduler::start(const asio::any_io_executor& executor) {
  // Checked before the started flag is touched, so a call refused here does not use up the one
  // start.
  if (!shared_->on_fire || stop_.is_cancelled()) return false;
  bool expected = false;
  // When several threads call start() at once, the exchange lets exactly one of them spawn the
  // loop.
  if (!shared_->started.compare_exchange_strong(expected, true)) return false;
  auto reload = reload_interval_.to_chrono();
  // The loop receives the shared block and the token, not this object, so it holds no reference
  // that would keep the scheduler alive.
  auto loop = core::async::with_cancellation(firing_loop(shared_, stop_, reload), stop_);
  asio::co_spawn(asio::make_strand(executor), std::move(loop), asio::detached);
  return true;
}

// Only signals: it does not wait for fires to finish, so running_fires() may stay above zero for a
// while afterwards.
void WorkflowScheduler::stop() noexcept { stop_.cancel(); }

// Tells whether a start ever succeeded, not whether the loop still runs; after stop() it still
// returns true.
bool WorkflowScheduler::is_started() const noexcept { return shared_->started.load(std::memory_order_acquire); }

std::size_t WorkflowScheduler::running_fires() const noexcept {
  return shared_->running.load(std::memory_order_acquire);
}

}  // namespace rudivir::runtime

// Cron schedules of workflow runs. A WorkflowSchedule ties a cron expression (runtime/cron.h)
// to a workflow, named by its hash, with the inputs and limits of its runs. WorkflowScheduler
// keeps schedules by id in a table shared between threads, offers plain table operations and
// the administrative operations (pause, resume, replace the expression, delete) that first
// write an optional persisted ScheduleStore and then change the table, and fires due
// schedules through its on_fire callback once started. Scheduler is the lightweight table with
// a stop signal only.
//
//   auto scheduler = WorkflowSchedulerBuilder()
//                        .on_fire(runtime_fire_callback(runtime, resolve))   // scheduler_runtime.h
//                        .build();
//   scheduler->insert_schedule(schedule);          // or SchedulerError InvalidCron
//   scheduler->start(runtime->host().executor());  // fires until stop() or destruction
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/async/async_mutex.h"
#include "core/async/cancellation_token.h"
#include "core/duration.h"
#include "core/retry_policy.h"
#include "core/timestamp.h"
#include "core/value.h"
#include "runtime/cron.h"
#include "runtime/scheduler_error.h"

namespace rudivir::runtime {

struct WorkflowSchedule {
  std::string schedule_id;
  std::string cron_expr;
  std::string workflow_hash;
  core::ValueMap inputs;
  bool enabled = true;
  std::optional<core::Duration> time_limit;
  std::optional<core::Duration> soft_time_limit;
  std::optional<core::RetryPolicy> retry_policy;
  // The task queue this schedule's runs go to; none takes the scheduler's default queue.
  std::optional<std::string> queue;

  friend bool operator==(const WorkflowSchedule&, const WorkflowSchedule&) = default;
};

// The input under which a schedule's queue is listed too, as listings have always shown it.
inline constexpr std::string_view kQueueOverrideInput = "__queue_override__";

// Routes the schedule's runs to `queue`: sets the field and lists the name in the inputs
// under kQueueOverrideInput, replacing whatever the caller put under that key.
void route_to_queue(WorkflowSchedule& schedule, std::string queue);

// A persisted schedule store. Implementations must be safe to call from several threads.
class ScheduleStore {
 public:
  using Result = std::expected<void, ScheduleStoreError>;
  virtual ~ScheduleStore() = default;
  // Writes (inserts or replaces) one schedule.
  virtual boost::asio::awaitable<Result> save(WorkflowSchedule schedule) = 0;
  // Every stored schedule.
  virtual boost::asio::awaitable<std::expected<std::vector<WorkflowSchedule>, ScheduleStoreError>>
  load_all() = 0;
  // NotFound when the store has no such schedule.
  virtual boost::asio::awaitable<Result> delete_schedule(std::string schedule_id) = 0;
  virtual boost::asio::awaitable<Result> set_enabled(std::string schedule_id, bool enabled) = 0;
  virtual boost::asio::awaitable<Result> update_cron(std::string schedule_id, std::string cron_expr) = 0;
};

// The schedules by id, each beside its parsed expression, behind a read-write lock that is
// held for one table change only.
class ScheduleTable {
 public:
  struct Entry {
    WorkflowSchedule schedule;
    CronExpression expression;
  };

  // Parses cron_expr; on failure nothing changes. Replaces a schedule with the same id whole.
  std::expected<void, SchedulerError> insert(WorkflowSchedule schedule);
  // Copies of every schedule, in no defined order.
  std::vector<WorkflowSchedule> list() const;
  std::size_t size() const;
  std::optional<WorkflowSchedule> remove(std::string_view schedule_id);
  // Errors: ScheduleNotFound.
  std::expected<void, SchedulerError> set_enabled(std::string_view schedule_id, bool enabled);
  std::expected<void, SchedulerError> replace_cron(std::string_view schedule_id, std::string cron_expr,
                                                   CronExpression expression);
  // Copies of the enabled entries, for the firing loop.
  std::vector<Entry> enabled_entries() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// One due schedule handed to on_fire.
struct ScheduleFire {
  WorkflowSchedule schedule;
  core::Timestamp fire_time;  // the cron time that came due
};

using FireCallback = std::function<boost::asio::awaitable<void>(ScheduleFire)>;
// Wall-clock time in UTC; tests substitute a clock they move by hand.
using SchedulerClock = std::function<core::Timestamp()>;

class WorkflowScheduler;

class WorkflowSchedulerBuilder {
 public:
  WorkflowSchedulerBuilder& default_queue(std::string queue);
  WorkflowSchedulerBuilder& dispatch_via(std::string via);
  WorkflowSchedulerBuilder& on_fire(FireCallback callback);
  WorkflowSchedulerBuilder& store(std::shared_ptr<ScheduleStore> store);
  WorkflowSchedulerBuilder& reload_interval(core::Duration interval);
  WorkflowSchedulerBuilder& clock(SchedulerClock clock);

  // Takes the settings over; an unset reload interval becomes one second. Never fails.
  std::shared_ptr<WorkflowScheduler> build();

 private:
  std::optional<std::string> default_queue_;
  std::optional<std::string> dispatch_via_;
  FireCallback on_fire_;
  std::shared_ptr<ScheduleStore> store_;
  std::optional<core::Duration> reload_interval_;
  SchedulerClock clock_;
};

class WorkflowScheduler {
 public:
  WorkflowScheduler(const WorkflowScheduler&) = delete;
  WorkflowScheduler& operator=(const WorkflowScheduler&) = delete;
  // Stops the firing loop and cancels the fires still running.
  ~WorkflowScheduler();

  // Table operations (no admin lock, no store).
  std::expected<void, SchedulerError> insert_schedule(WorkflowSchedule schedule);
  std::vector<WorkflowSchedule> list_schedules() const;
  std::size_t schedule_count() const { return list_schedules().size(); }
  std::optional<WorkflowSchedule> remove(std::string_view schedule_id);
  std::expected<void, SchedulerError> set_enabled(std::string_view schedule_id, bool enabled);

  // Administrative operations: store first (when configured), then the table, one at a time.
  // Errors: InvalidCron (update_cron, before anything else), ScheduleNotFound, Enqueue wrapping
  // a backend error for other store failures.
  boost::asio::awaitable<std::expected<void, SchedulerError>> pause_schedule(std::string schedule_id);
  boost::asio::awaitable<std::expected<void, SchedulerError>> resume_schedule(std::string schedule_id);
  boost::asio::awaitable<std::expected<void, SchedulerError>> update_cron(std::string schedule_id,
                                                                          std::string cron_expr);
  boost::asio::awaitable<std::expected<void, SchedulerError>> delete_schedule(std::string schedule_id);

  // Starts the firing loop on a strand of `executor`: every enabled schedule whose next cron
  // time has come is handed to on_fire, each fire as its own task. Missed times while the
  // loop was held up are coalesced into one fire; a schedule seen for the first time (or
  // resumed, or given a new expression) fires from its next time after now, never for the
  // past. False, starting nothing, when already started, stopped, or without on_fire.
  bool start(const boost::asio::any_io_executor& executor);
  // Cancels the stop signal: the loop and the running fires end. Idempotent; a stopped
  // scheduler cannot be started again.
  void stop() noexcept;
  bool is_stopped() const noexcept { return stop_.is_cancelled(); }
  bool is_started() const noexcept;
  // Fires handed to on_fire that have not finished yet.
  std::size_t running_fires() const noexcept;

  const std::optional<std::string>& default_queue() const noexcept { return default_queue_; }
  // The queue a fire of `schedule` dispatches to: its own, else the default queue.
  std::optional<std::string> queue_for(const WorkflowSchedule& schedule) const {
    return schedule.queue ? schedule.queue : default_queue_;
  }
  const std::optional<std::string>& dispatch_via() const noexcept { return dispatch_via_; }
  core::Duration reload_interval() const noexcept { return reload_interval_; }
  const std::shared_ptr<ScheduleStore>& store() const noexcept { return store_; }
  const core::async::CancellationToken& stop_signal() const noexcept { return stop_; }

  struct Shared;

 private:
  friend class WorkflowSchedulerBuilder;
  WorkflowScheduler() = default;

  std::shared_ptr<Shared> shared_;
  core::async::CancellationToken stop_;
  core::async::AsyncMutex admin_lock_;
  std::shared_ptr<ScheduleStore> store_;
  std::optional<std::string> default_queue_;
  std::optional<std::string> dispatch_via_;
  core::Duration reload_interval_;
};

// The lightweight scheduler: a schedule table and a stop signal, nothing that fires.
class Scheduler {
 public:
  Scheduler() = default;

  std::expected<void, SchedulerError> insert_schedule(WorkflowSchedule schedule) {
    return table_->insert(std::move(schedule));
  }
  std::vector<WorkflowSchedule> list_schedules() const { return table_->list(); }
  std::optional<WorkflowSchedule> remove(std::string_view schedule_id) { return table_->remove(schedule_id); }
  std::expected<void, SchedulerError> set_enabled(std::string_view schedule_id, bool enabled) {
    return table_->set_enabled(schedule_id, enabled);
  }

  void stop() noexcept { stop_.cancel(); }
  bool is_stopped() const noexcept { return stop_.is_cancelled(); }
  const core::async::CancellationToken& stop_signal() const noexcept { return stop_; }

 private:
  std::shared_ptr<ScheduleTable> table_ = std::make_shared<ScheduleTable>();
  core::async::CancellationToken stop_;
};

}  // namespace rudivir::runtime

// The task store: every task a service created, with who created it, and who owns each
// context. The service holds it through TaskStore; InMemoryTaskStore keeps them in process
// memory, at most a bounded number of tasks: when full, the oldest finished task makes room.
//
// The store enforces what must hold under concurrency: an id is created once, a
// terminal task takes no further change, and a continuation computed from a
// snapshot is committed only while the task still equals that snapshot.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "a2a/error.h"
#include "a2a/executor.h"
#include "a2a/internal/poison_lock.h"
#include "a2a/records.h"
#include "core/timestamp.h"

namespace rudivir::a2a {

// Who created a task: not recorded (created through create), an anonymous caller,
// or an authenticated one (subject and tenant; scopes are not kept).
struct TaskOwnerNotRecorded {
  friend bool operator==(const TaskOwnerNotRecorded&, const TaskOwnerNotRecorded&) = default;
};
struct TaskOwnerAnonymous {
  friend bool operator==(const TaskOwnerAnonymous&, const TaskOwnerAnonymous&) = default;
};
struct TaskOwnerOwned {
  std::string subject;
  std::optional<std::string> tenant;
  friend bool operator==(const TaskOwnerOwned&, const TaskOwnerOwned&) = default;
};
using TaskOwner = std::variant<TaskOwnerNotRecorded, TaskOwnerAnonymous, TaskOwnerOwned>;

// The owner recorded for a task the caller creates.
TaskOwner owner_for(const std::optional<A2aPrincipal>& caller);
// Unrecorded and anonymous tasks are seen by anonymous callers only; an owned task
// by the caller of the same subject and tenant.
bool owner_visible(const TaskOwner& owner, const A2aPrincipal* caller) noexcept;

struct TaskListQuery {
  std::optional<std::string> context_id;
  std::optional<TaskState> state;
  std::optional<core::Timestamp> status_timestamp_after;  // strictly later
  std::uint64_t page_size = 50;                           // clamped to 1..500
  std::optional<std::string> page_token;                  // a decimal offset
  std::optional<std::uint64_t> history_length;
  bool include_artifacts = true;
  std::set<std::string> excluded_ids;
};

struct TaskPage {
  std::vector<Task> tasks;
  std::string next_page_token;  // empty on the last page
  std::uint64_t total_size = 0;
};

// No length: unchanged; 0: no history at all; n: the last n messages.
void trim_history(Task& task, std::optional<std::uint64_t> history_length);

using TaskResult = std::expected<Task, A2aError>;

class TaskStore {
 public:
  virtual ~TaskStore() = default;

  virtual boost::asio::awaitable<std::expected<void, A2aError>> create(Task task) = 0;
  virtual bool supports_ownership() const = 0;
  virtual boost::asio::awaitable<std::expected<void, A2aError>> create_owned(Task task, TaskOwner owner) = 0;
  // A task that does not exist answers as one whose owner was not recorded.
  virtual boost::asio::awaitable<std::expected<TaskOwner, A2aError>> owner_of(std::string task_id) = 0;
  virtual boost::asio::awaitable<std::expected<TaskPage, A2aError>> list_owned(TaskListQuery query,
                                                                                std::optional<A2aPrincipal> caller) = 0;
  virtual boost::asio::awaitable<std::expected<std::optional<Task>, A2aError>> get(std::string task_id) = 0;
  virtual boost::asio::awaitable<std::expected<TaskPage, A2aError>> list(TaskListQuery query) = 0;
  // A new status with `state`, `message` and the current time.
  virtual boost::asio::awaitable<TaskResult> update_status(std::string task_id, TaskState state,
                                                           std::optional<Message> message) = 0;
  virtual bool supports_atomic_continuation() const = 0;
  // Appends `message`, takes `status` and `artifacts`, only while the stored task
  // still equals `snapshot` and is not terminal.
  virtual boost::asio::awaitable<TaskResult> commit_continuation(Task snapshot, Message message, TaskStatus status,
                                                                 std::vector<Artifact> artifacts) = 0;
  virtual boost::asio::awaitable<TaskResult> append_message(std::string task_id, Message message) = 0;
  // Whether the caller may use the context: the first caller that names an id owns it
  // (recorded here), and only callers it is visible to (as a task's owner) may use it.
  virtual boost::asio::awaitable<std::expected<bool, A2aError>> claim_context(std::string context_id,
                                                                              std::optional<A2aPrincipal> caller) = 0;
};

// The tasks an in-memory store holds unless it is built with another bound.
inline constexpr std::size_t kDefaultMaxTasks = 10'000;

class InMemoryTaskStore final : public TaskStore {
 public:
  // `max_tasks` bounds how many tasks (and contexts) the store holds; none: no bound. At
  // the bound the oldest terminal task is let go for a new one; a store holding only
  // unfinished tasks refuses it (InternalError).
  explicit InMemoryTaskStore(std::optional<std::size_t> max_tasks = kDefaultMaxTasks) : max_tasks_(max_tasks) {}

  boost::asio::awaitable<std::expected<void, A2aError>> create(Task task) override;
  bool supports_ownership() const override { return true; }
  boost::asio::awaitable<std::expected<void, A2aError>> create_owned(Task task, TaskOwner owner) override;
  boost::asio::awaitable<std::expected<TaskOwner, A2aError>> owner_of(std::string task_id) override;
  boost::asio::awaitable<std::expected<TaskPage, A2aError>> list_owned(TaskListQuery query,
                                                                        std::optional<A2aPrincipal> caller) override;
  boost::asio::awaitable<std::expected<std::optional<Task>, A2aError>> get(std::string task_id) override;
  boost::asio::awaitable<std::expected<TaskPage, A2aError>> list(TaskListQuery query) override;
  boost::asio::awaitable<TaskResult> update_status(std::string task_id, TaskState state,
                                                   std::optional<Message> message) override;
  bool supports_atomic_continuation() const override { return true; }
  boost::asio::awaitable<TaskResult> commit_continuation(Task snapshot, Message message, TaskStatus status,
                                                         std::vector<Artifact> artifacts) override;
  boost::asio::awaitable<TaskResult> append_message(std::string task_id, Message message) override;
  boost::asio::awaitable<std::expected<bool, A2aError>> claim_context(std::string context_id,
                                                                      std::optional<A2aPrincipal> caller) override;

  // The same operations without the coroutine frame, for callers that hold this store.
  std::expected<void, A2aError> insert(Task task, TaskOwner owner, bool owned);
  std::optional<Task> find(const std::string& task_id);
  std::expected<TaskPage, A2aError> page(const TaskListQuery& query, const A2aPrincipal* caller, bool owner_rule);
  TaskResult set_status(const std::string& task_id, TaskStatus status);
  TaskResult commit(const Task& snapshot, Message message, TaskStatus status, std::vector<Artifact> artifacts);
  TaskResult append(const std::string& task_id, Message message);
  TaskOwner owner(const std::string& task_id);
  std::expected<bool, A2aError> claim(const std::string& context_id, const A2aPrincipal* caller);
  std::size_t size();
  std::size_t context_count();

 private:
  struct Entry {
    Task task;
    TaskOwner owner;
    std::size_t slot = 0;  // its place in index_
  };
  // What a listing filters and sorts by, one per task in a contiguous array, so a
  // listing over many tasks reads them in order instead of chasing every entry.
  struct Summary {
    core::Timestamp at;  // the status timestamp, or the earliest instant
    bool dated = false;
    TaskState state = TaskState::Unspecified;
    bool owned = false;  // an authenticated creator was recorded
    const std::string* id = nullptr;
    Entry* entry = nullptr;
  };
  // A context's owner and how many stored tasks name it; `order` is its place in
  // context_order_ (oldest first).
  struct ContextEntry {
    TaskOwner owner;
    std::size_t tasks = 0;
    std::list<std::string>::iterator order;
  };
  void summarise(Entry& entry);
  // Under the write lock: removes the task in `slot` and its count on its context.
  void evict_slot(std::size_t slot);
  // Under the write lock: room for one more task; false when every task is unfinished.
  bool make_task_room();
  // Under the write lock: room for one more context (the oldest one no task names goes,
  // else the oldest terminal task that is alone in its context, with it).
  bool make_context_room();
  // Under the write lock: records the context of a stored task.
  bool note_context(const std::string& context_id, const TaskOwner& owner);

  std::optional<std::size_t> max_tasks_;
  internal::PoisonLock lock_{"task store lock poisoned by a panic in another thread"};
  std::unordered_map<std::string, Entry> tasks_;  // nodes stay put, so index_ may point into them
  std::vector<Summary> index_;                    // creation order, oldest first
  std::unordered_map<std::string, ContextEntry> contexts_;
  std::list<std::string> context_order_;
};

}  // namespace rudivir::a2a

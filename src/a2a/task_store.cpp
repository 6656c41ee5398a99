/*
 * Keeps tasks in a hash map beside a creation-ordered array of summaries and a table of contexts
 * with their owners and task counts. Every public operation takes the one lock, does its work and
 * returns copies, so callers hold no reference into the store. Writers must keep the three
 * structures in step: a status change refreshes the summary, and adding or evicting a task adjusts
 * its context's count. Listings filter and sort on the summaries and copy only the requested page.
 * The coroutine methods are thin wrappers over the plain ones.
 */
#include "a2a/task_store.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "a2a/records_json.h"

namespace rudivir::a2a {
namespace {

A2aError not_found(std::string_view id) {
  return A2aError::make(A2aErrorKind::TaskNotFound, "no task with id '" + std::string(id) + "'");
}

std::string terminal_text(std::string_view id, TaskState state, std::string_view tail) {
  return "task '" + std::string(id) + "' is in terminal state " + std::string(display_name(state)) + " " +
         std::string(tail);
}

// The offset a page token names: "", or an unsigned decimal with one optional "+".
std::optional<std::uint64_t> parse_cursor(std::string_view token) {
  if (token.empty()) return 0;
  if (token.front() == '+') token.remove_prefix(1);
  // A lone "+" names no number and is refused, while "+50" gives 50.
  if (token.empty()) return std::nullopt;
  for (char c : token)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t out = 0;
  // Only digits are left here, so what can still fail is overflow: 18446744073709551616, one above
  // the largest value, is refused.
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return out;
}

// Stands in for a missing status timestamp, so undated tasks sort after dated ones in a listing.
constexpr core::Timestamp kEarliest{INT64_MIN, 0};

}  // namespace

TaskOwner owner_for(const std::optional<A2aPrincipal>& caller) {
  if (!caller) return TaskOwnerAnonymous{};
  return TaskOwnerOwned{caller->subject, caller->tenant};
}

// A null caller is the anonymous one. Tenants are compared as optionals, so a caller without a
// tenant does not match an owner that has one, even with the same subject.
bool owner_visible(const TaskOwner& owner, const A2aPrincipal* caller) noexcept {
  if (const auto* owned = std::get_if<TaskOwnerOwned>(&owner)) {
    return caller != nullptr && caller->subject == owned->subject && caller->tenant == owned->tenant;
  }
  return caller == nullptr;
}

void trim_history(Task& task, std::optional<std::uint64_t> history_length) {
  if (!history_length || !task.history) return;
  if (*history_length == 0) {
    // Zero removes the member itself, which differs from leaving an empty list.
    task.history.reset();
    return;
  }
  auto& h = *task.history;
  // With 5 messages and a length of 2, the first 3 are erased. The size test keeps end() minus the
  // length from falling before begin().
  if (h.size() > *history_length) h.erase(h.begin(), h.end() - static_cast<std::ptrdiff_t>(*history_length));
}

// Call this under the write lock after a change to the status or owner, with entry.slot already
// naming a live summary; otherwise listings filter and sort by stale values. The summary's id is
// not set here.
void InMemoryTaskStore::summarise(Entry& entry) {
  Summary& s = index_[entry.slot];
  s.dated = entry.task.status.timestamp.has_value();
  s.at = entry.task.status.timestamp.value_or(kEarliest);
  s.state = entry.task.status.state;
  s.owned = std::holds_alternative<TaskOwnerOwned>(entry.owner);
  s.entry = &entry;
}

// The context keeps its record and owner even when its count falls to 0; removing it is left to
// make_context_room.
void InMemoryTaskStore::evict_slot(std::size_t slot) {
  Entry* entry = index_[slot].entry;
  if (auto c = contexts_.find(entry->task.context_id); c != contexts_.end() && c->second.tasks > 0) --c->second.tasks;
  const std::string id = *index_[slot].id;  // the index points into the key it erases
  index_.erase(index_.begin() + static_cast<std::ptrdiff_t>(slot));
  // Every later summary moved down one place, so its entry must follow: evicting slot 2 of 5 turns
  // slots 3 and 4 into 2 and 3. This makes an eviction linear in the number of tasks.
  for (std::size_t i = slot; i < index_.size(); ++i) index_[i].entry->slot = i;
  tasks_.erase(id);
}

// Oldest means created first, not finished first, because index_ is in creation order. The bound
// is not tested here, so call this only when a task really has to go.
bool InMemoryTaskStore::make_task_room() {
  for (std::size_t i = 0; i < index_.size(); ++i) {
    if (is_terminal(index_[i].state)) {
      evict_slot(i);
      return true;
    }
  }
  return false;
}

// Contexts share the bound of tasks. From insert, the task count is already below the bound, so a
// full context table must contain a context without tasks and the first loop serves it: with a
// bound of 3, three contexts and two tasks leave at least one empty. The second loop matters for
// claim, which can arrive with every context in use.
bool InMemoryTaskStore::make_context_room() {
  if (!max_tasks_ || contexts_.size() < *max_tasks_) return true;
  for (auto it = context_order_.begin(); it != context_order_.end(); ++it) {
    auto c = contexts_.find(*it);
    if (c != contexts_.end() && c->second.tasks == 0) {
      contexts_.erase(c);
      context_order_.erase(it);
      return true;
    }
  }
  for (std::size_t i = 0; i < index_.size(); ++i) {
    if (!is_terminal(index_[i].state)) continue;
    auto c = contexts_.find(index_[i].entry->task.context_id);
    // Evicting one of several tasks would not free the context, so only a context with exactly one
    // is considered.
    if (c == contexts_.end() || c->second.tasks != 1) continue;
    // evict_slot lowers the count but leaves contexts_ alone, so `c` stays valid. The list node
    // goes next, while the context entry that holds its iterator still exists.
    evict_slot(i);
    context_order_.erase(c->second.order);
    contexts_.erase(c);
    return true;
  }
  return false;
}

// Call once per stored task, since each call counts one. For a known context `owner` is ignored:
// the owner recorded first stays. False means there was no room, and nothing was recorded.
bool InMemoryTaskStore::note_context(const std::string& context_id, const TaskOwner& owner) {
  if (auto c = contexts_.find(context_id); c != contexts_.end()) {
    ++c->second.tasks;
    return true;
  }
  if (!make_context_room()) return false;
  context_order_.push_back(context_id);
  contexts_.emplace(context_id, ContextEntry{owner, 1, std::prev(context_order_.end())});
  return true;
}

// `owned` only selects the wording of the duplicate error. The duplicate test comes before any
// eviction, so a refused id costs no stored task its place.
std::expected<void, A2aError> InMemoryTaskStore::insert(Task task, TaskOwner owner, bool owned) {
  std::string key = task.id;
  Entry entry{std::move(task), std::move(owner)};
  auto guard = lock_.lock();
  if (tasks_.contains(key)) {
    return std::unexpected(A2aError::make(
        A2aErrorKind::InvalidParams, owned ? std::string("task id already exists") : "task id '" + key + "' already exists"));
  }
  // Reads max_tasks_ without a test: both paths that call it fail only when a bound is set.
  auto full = [&] {
    return std::unexpected(A2aError::make(A2aErrorKind::InternalError,
                                          "task store is full: it holds at most " + std::to_string(*max_tasks_) +
                                              " tasks and none of them has finished"));
  };
  // The oldest finished task makes room; unfinished work is never dropped.
  if (max_tasks_ && tasks_.size() >= *max_tasks_ && !make_task_room()) return full();
  // Room is made first: nothing may fail once the task is in the map. The index grows
  // geometrically; reserving one more each time would copy it on every insert.
  if (index_.size() == index_.capacity()) index_.reserve(std::max<std::size_t>(64, index_.capacity() * 2));
  // Must precede the emplace, which moves the entry and its context id away.
  if (!note_context(entry.task.context_id, entry.owner)) return full();
  auto [it, inserted] = tasks_.emplace(std::move(key), std::move(entry));
  // The slot is set and the summary appended before summarise, which finds the summary through the
  // slot. The id points at the map's own key, which stays put when the table rehashes.
  it->second.slot = index_.size();
  index_.push_back(Summary{});
  index_.back().id = &it->first;
  summarise(it->second);
  return {};
}

std::optional<Task> InMemoryTaskStore::find(const std::string& task_id) {
  auto guard = lock_.read();
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second.task;
}

// An unknown id answers the same as a task stored without an owner; use find to tell them apart.
TaskOwner InMemoryTaskStore::owner(const std::string& task_id) {
  auto guard = lock_.read();
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return TaskOwnerNotRecorded{};
  return it->second.owner;
}

// With `owner_rule` false, `caller` is ignored and tasks of every owner are listed.
std::expected<TaskPage, A2aError> InMemoryTaskStore::page(const TaskListQuery& query, const A2aPrincipal* caller,
                                                          bool owner_rule) {
  const std::optional<std::uint64_t> offset = parse_cursor(query.page_token.value_or(""));
  if (!offset) {
    return std::unexpected(A2aError::make(A2aErrorKind::InvalidParams,
                                          "pageToken '" + *query.page_token + "' is not a valid cursor"));
  }
  const std::uint64_t size = query.page_size == 0 ? 1 : std::min<std::uint64_t>(query.page_size, 500);

  struct Key {
    core::Timestamp at;
    const std::string* id;
    const Task* task;
  };
  // Saturates instead of wrapping, so a huge offset gives an empty page rather than starting again
  // near the front.
  const std::uint64_t sum = *offset > UINT64_MAX - size ? UINT64_MAX : *offset + size;
  // Equal timestamps fall back to the id, ascending. Ids are unique, so the order is total and
  // does not depend on how the index was walked.
  auto newest_first = [](const Key& a, const Key& b) {
    if (a.at != b.at) return a.at > b.at;
    return *a.id < *b.id;
  };
  TaskPage out;
  {
    // Only the first `sum` keys in page order are kept while the matches are counted (a
    // heap whose top is the last of them), and the page alone is copied. The index is in
    // creation order, so walking it newest first leaves most keys to one comparison.
    auto guard = lock_.read();
    std::vector<Key> kept;
    kept.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(sum, index_.size())));
    std::uint64_t n = 0;
    for (auto at = index_.rbegin(); at != index_.rend(); ++at) {
      const Summary& e = *at;
      // Tests on the summary come first because they need no access to the entry. This one settles
      // owned against anonymous; subject and tenant are compared further down.
      if (owner_rule && e.owned != (caller != nullptr)) continue;
      if (query.state && e.state != *query.state) continue;
      // A task without a timestamp never passes this filter.
      if (query.status_timestamp_after && !(e.dated && e.at > *query.status_timestamp_after)) continue;
      const Task& t = e.entry->task;
      if (owner_rule && e.owned && !owner_visible(e.entry->owner, caller)) continue;
      if (query.context_id && t.context_id != *query.context_id) continue;
      if (!query.excluded_ids.empty() && query.excluded_ids.contains(*e.id)) continue;
      ++n;
      // These pointers lead into the map and hold only while the read lock does, so the tasks are
      // copied inside this block.
      const Key key{e.at, e.id, &t};
      if (kept.size() < sum) {
        kept.push_back(key);
        std::push_heap(kept.begin(), kept.end(), newest_first);
      } else if (newest_first(key, kept.front())) {
        std::pop_heap(kept.begin(), kept.end(), newest_first);
        kept.back() = key;
        std::push_heap(kept.begin(), kept.end(), newest_first);
      }
    }
    // Leaves the keys in page order. With offset 50 and size 50, up to 100 keys are kept,
    // positions 50 to 99 form the page, and the next token is "100" if more than 100 tasks
    // matched.
    std::sort_heap(kept.begin(), kept.end(), newest_first);
    const std::uint64_t start = std::min<std::uint64_t>(kept.size(), *offset);
    out.tasks.reserve(kept.size() - start);
    for (std::uint64_t i = start; i < kept.size(); ++i) out.tasks.push_back(*kept[i].task);
    out.total_size = n;
    if (sum < n) out.next_page_token = std::to_string(sum);
  }
  // Works on the copies, so the lock is already released and the stored tasks keep their artifacts
  // and history.
  for (Task& t : out.tasks) {
    if (!query.include_artifacts) t.artifacts.reset();
    trim_history(t, query.history_length);
  }
  return out;
}

// A terminal task refuses every new status, including the state it already has; asking for
// Canceled only changes the kind of error.
TaskResult InMemoryTaskStore::set_status(const std::string& task_id, TaskStatus status) {
  auto guard = lock_.lock();
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return std::unexpected(not_found(task_id));
  Task& stored = it->second.task;
  if (is_terminal(stored.status.state)) {
    if (status.state == TaskState::Canceled) {
      return std::unexpected(A2aError::make(A2aErrorKind::TaskNotCancelable,
                                            terminal_text(task_id, stored.status.state, "and cannot be canceled")));
    }
    return std::unexpected(A2aError::make(
        A2aErrorKind::UnsupportedOperation, terminal_text(task_id, stored.status.state, "and accepts no further transitions")));
  }
  // The answer is copied before the stored task changes, so nothing can fail after.
  Task copy = stored;
  copy.status = status;
  stored.status = std::move(status);
  summarise(it->second);
  return copy;
}

TaskResult InMemoryTaskStore::commit(const Task& snapshot, Message message, TaskStatus status,
                                     std::vector<Artifact> artifacts) {
  auto guard = lock_.lock();
  auto it = tasks_.find(snapshot.id);
  if (it == tasks_.end()) return std::unexpected(not_found(snapshot.id));
  Task& stored = it->second.task;
  // The whole task is compared, so any status change or added message since the snapshot refuses
  // the commit. So does a snapshot whose history or artifacts were trimmed by a listing.
  if (is_terminal(stored.status.state) || !(stored == snapshot)) {
    return std::unexpected(A2aError::make(A2aErrorKind::UnsupportedOperation,
                                          "task changed during execution or is terminal; continuation was not committed"));
  }
  // The new version is built beside the stored one and moved in at the end, so a failed allocation
  // on the way leaves the store as it was. `artifacts` replaces the old set; it is not appended.
  Task updated = stored;
  if (!updated.history) updated.history.emplace();
  updated.history->push_back(std::move(message));
  updated.status = std::move(status);
  updated.artifacts = std::move(artifacts);
  Task copy = updated;
  stored = std::move(updated);
  summarise(it->second);
  return copy;
}

TaskResult InMemoryTaskStore::append(const std::string& task_id, Message message) {
  auto guard = lock_.lock();
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return std::unexpected(not_found(task_id));
  Task& stored = it->second.task;
  if (is_terminal(stored.status.state)) {
    return std::unexpected(A2aError::make(
        A2aErrorKind::UnsupportedOperation, terminal_text(task_id, stored.status.state, "and cannot accept further messages")));
  }
  Task updated = stored;
  if (!updated.history) updated.history.emplace();
  updated.history->push_back(std::move(message));
  Task copy = updated;
  // No summary refresh is needed: the index holds nothing about the history.
  stored = std::move(updated);
  return copy;
}

// False means the context belongs to someone else; an error means it was unknown and could not be
// recorded. A context first recorded by create has no recorded owner and is open to anonymous
// callers only.
std::expected<bool, A2aError> InMemoryTaskStore::claim(const std::string& context_id, const A2aPrincipal* caller) {
  auto guard = lock_.lock();
  if (auto c = contexts_.find(context_id); c != contexts_.end()) return owner_visible(c->second.owner, caller);
  if (!make_context_room()) {
    return std::unexpected(A2aError::make(A2aErrorKind::InternalError,
                                          "task store is full: it holds at most " + std::to_string(*max_tasks_) +
                                              " contexts and none of them is free"));
  }
  TaskOwner owner = caller != nullptr ? TaskOwner(TaskOwnerOwned{caller->subject, caller->tenant})
                                      : TaskOwner(TaskOwnerAnonymous{});
  context_order_.push_back(context_id);
  // Starts with no tasks, unlike note_context, so until a task is stored in it this context may be
  // dropped to make room for another.
  contexts_.emplace(context_id, ContextEntry{std::move(owner), 0, std::prev(context_order_.end())});
  return true;
}

std::size_t InMemoryTaskStore::size() {
  auto guard = lock_.read();
  return tasks_.size();
}

std::size_t InMemoryTaskStore::context_count() {
  auto guard = lock_.read();
  return contexts_.size();
}

// Arguments are taken by value here and in the wrappers below because an awaitable starts only
// when awaited, and the frame must own them until then. None of the wrappers suspends midway, so
// the lock is never held across a suspension.
boost::asio::awaitable<std::expected<bool, A2aError>> InMemoryTaskStore::claim_context(
    std::string context_id, std::optional<A2aPrincipal> caller) {
  co_return claim(context_id, caller ? &*caller : nullptr);
}

// With no owner recorded, list_owned shows such a task to anonymous callers only.
boost::asio::awaitable<std::expected<void, A2aError>> InMemoryTaskStore::create(Task task) {
  co_return insert(std::move(task), TaskOwnerNotRecorded{}, false);
}

boost::asio::awaitable<std::expected<void, A2aError>> InMemoryTaskStore::create_owned(Task task, TaskOwner owner) {
  co_return insert(std::move(task), std::move(owner), true);
}

boost::asio::awaitable<std::expected<TaskOwner, A2aError>> InMemoryTaskStore::owner_of(std::string task_id) {
  co_return owner(task_id);
}

boost::asio::awaitable<std::expected<TaskPage, A2aError>> InMemoryTaskStore::list_owned(
    TaskListQuery query, std::optional<A2aPrincipal> caller) {
  co_return page(query, caller ? &*caller : nullptr, true);
}

boost::asio::awaitable<std::expected<std::optional<Task>, A2aError>> InMemoryTaskStore::get(std::string task_id) {
  co_return find(task_id);
}

// The null caller does not mean anonymous here, since the owner rule is off.
boost::asio::awaitable<std::expected<TaskPage, A2aError>> InMemoryTaskStore::list(TaskListQuery query) {
  co_return page(query, nullptr, false);
}

boost::asio::awaitable<TaskResult> InMemoryTaskStore::update_status(std::string task_id, TaskState state,
                                                                    std::optional<Message> message) {
  // The time is read before the lock: a clock fault here cannot corrupt the store.
  TaskStatus status{state, std::move(message), core::Timestamp::now()};
  co_return set_status(task_id, std::move(status));
}

boost::asio::awaitable<TaskResult> InMemoryTaskStore::commit_continuation(Task snapshot, Message message,
                                                                          TaskStatus status,
                                                                          std::vector<Artifact> artifacts) {
  co_return commit(snapshot, std::move(message), std::move(status), std::move(artifacts));
}

boost::asio::awaitable<TaskResult> InMemoryTaskStore::append_message(std::string task_id, Message message) {
  co_return append(task_id, std::move(message));
}

}  // namespace rudivir::a2a

/*
 * Exercises InMemoryTaskStore from creation to listing, plus the PoisonLock type. Store calls
 * return awaitables, so run drives each one to its end on the test's own thread before the next
 * starts, and the tests are therefore strictly sequential. The task helper builds the records that
 * are stored, and ids flattens a listed page into one string for comparison. Several tests depend
 * on the order of their calls, because creation, finishing and claiming decide what is evicted
 * later.
 */
#include "a2a/task_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "a2a/records_json.h"
#include "core/async/block_on.h"

namespace rudivir::a2a {
namespace {

template <class T>
T run(boost::asio::awaitable<T> a) {
  // There are two layers of result: r says whether the coroutine ran to its end, and the value
  // inside is the store's own answer, which may still be an error. EXPECT is used because ASSERT
  // cannot appear in a function that returns a value.
  auto r = core::async::drive_here(std::move(a));
  EXPECT_TRUE(r);
  return std::move(*r);
}

// Without secs the timestamp stays unset, and with history 0 the history stays unset rather than
// empty. Otherwise messages are named from m0 upward, so history 5 gives m0 to m4. Each task is in
// context "c" and has one artifact.
Task task(std::string id, TaskState state, std::optional<std::int64_t> secs, int history = 0) {
  Task t;
  t.id = std::move(id);
  t.context_id = "c";
  t.status.state = state;
  if (secs) t.status.timestamp = core::Timestamp{*secs, 0};
  if (history > 0) {
    t.history.emplace();
    for (int i = 0; i < history; ++i) {
      Message m;
      m.message_id = "m";
      m.message_id += std::to_string(i);
      t.history->push_back(std::move(m));
    }
  }
  t.artifacts = std::vector<Artifact>{Artifact{"a", {}, {}, {}, {}, {}}};
  return t;
}

// Joins the ids in page order, so one string comparison checks both which tasks came back and
// their order.
std::string ids(const TaskPage& page) {
  std::string out;
  for (const Task& t : page.tasks) out += (out.empty() ? "" : " ") + t.id;
  return out;
}

TEST(A2aTaskStore, CreateAndTerminalTransitions) {
  InMemoryTaskStore store;
  ASSERT_TRUE(run(store.create(task("t1", TaskState::Working, 1))));
  // The duplicates carry a different state, so the get below proves that the stored task was not
  // overwritten. The two create calls word their refusal differently, and only create names the
  // id.
  EXPECT_EQ(run(store.create(task("t1", TaskState::Failed, 1))).error().message, "task id 't1' already exists");
  EXPECT_EQ(run(store.create_owned(task("t1", TaskState::Failed, 1), TaskOwnerAnonymous{})).error().message,
            "task id already exists");
  EXPECT_EQ(run(store.get("t1"))->value().status.state, TaskState::Working);
  // A task created without an owner and an id that was never stored give the same answer, so
  // owner_of cannot be used to test whether a task exists.
  EXPECT_EQ(run(store.owner_of("t1")).value(), TaskOwner(TaskOwnerNotRecorded{}));
  EXPECT_EQ(run(store.owner_of("never")).value(), TaskOwner(TaskOwnerNotRecorded{}));

  Message note{"n", {}, {}, Role::Agent, {}, {}, {}, {}};
  // Sets a message first, so that the cancel below can show that a status update without a message
  // clears the old one.
  ASSERT_TRUE(run(store.update_status("t1", TaskState::InputRequired, note)));
  const core::Timestamp before = core::Timestamp::now();
  auto canceled = run(store.update_status("t1", TaskState::Canceled, std::nullopt));
  ASSERT_TRUE(canceled);
  EXPECT_FALSE(canceled->status.message);
  // The store stamps the change with the current time; the task was created with second 1.
  EXPECT_GE(*canceled->status.timestamp, before);

  struct Case {
    TaskState stored;
    TaskState requested;
    A2aErrorKind kind;
    std::string_view message;
  };
  // Both start from a terminal state, but a request to cancel gets its own error kind and wording,
  // while other transitions get the general refusal.
  const Case cases[] = {
      {TaskState::Completed, TaskState::Canceled, A2aErrorKind::TaskNotCancelable,
       "task 'x' is in terminal state Completed and cannot be canceled"},
      {TaskState::Failed, TaskState::Working, A2aErrorKind::UnsupportedOperation,
       "task 'x' is in terminal state Failed and accepts no further transitions"},
  };
  for (const auto& c : cases) {
    InMemoryTaskStore s;
    ASSERT_TRUE(run(s.create(task("x", c.stored, 1))));
    auto r = run(s.update_status("x", c.requested, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(run(s.append_message("x", note)).error().message,
              "task 'x' is in terminal state " + std::string(display_name(c.stored)) + " and cannot accept further messages");
  }
  EXPECT_EQ(run(store.update_status("nope", TaskState::Working, std::nullopt)).error().message, "no task with id 'nope'");

  InMemoryTaskStore capped(1);
  ASSERT_TRUE(run(capped.create(task("one", TaskState::Working, 1))));
  auto full = run(capped.create(task("two", TaskState::Working, 1)));
  EXPECT_EQ(full.error().kind, A2aErrorKind::InternalError);
  EXPECT_EQ(full.error().message, "task store is full: it holds at most 1 tasks and none of them has finished");
  // A refused create leaves nothing behind under its id.
  EXPECT_FALSE(run(capped.get("two")).value());
}

TEST(A2aTaskStore, DefaultBoundRefusesTheTaskPastItWhileNoneHasFinished) {
  InMemoryTaskStore store;
  for (std::size_t i = 0; i < kDefaultMaxTasks; ++i) {
    std::string id = std::to_string(i);
    id.insert(0, 1, 't');
    ASSERT_TRUE(run(store.create_owned(task(std::move(id), TaskState::Working, 1), TaskOwnerAnonymous{})));
  }
  auto refused = run(store.create_owned(task("one-more", TaskState::Working, 1), TaskOwnerAnonymous{}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, A2aErrorKind::InternalError);
  // The number is written out, so changing kDefaultMaxTasks also means changing this text.
  EXPECT_EQ(refused.error().message, "task store is full: it holds at most 10000 tasks and none of them has finished");
  EXPECT_EQ(store.size(), kDefaultMaxTasks);
  // Once one finishes, it makes room for the next.
  ASSERT_TRUE(run(store.update_status("t77", TaskState::Completed, std::nullopt)));
  // Creation does the evicting: t77 is the only finished task, so it goes, while t0 stays although
  // it was created earlier.
  ASSERT_TRUE(run(store.create_owned(task("one-more", TaskState::Working, 1), TaskOwnerAnonymous{})));
  EXPECT_FALSE(run(store.get("t77")).value());
  EXPECT_TRUE(run(store.get("t0")).value());
  EXPECT_EQ(store.size(), kDefaultMaxTasks);
}

TEST(A2aTaskStore, AtTheBoundTheOldestFinishedTaskGoesFirst) {
  InMemoryTaskStore store(4);
  // a and c are stored already finished, b stays unfinished throughout, and d finishes through the
  // update below.
  for (auto [id, state] : {std::pair{"a", TaskState::Completed}, std::pair{"b", TaskState::Working},
                           std::pair{"c", TaskState::Failed}, std::pair{"d", TaskState::Working}}) {
    ASSERT_TRUE(run(store.create(task(id, state, 1))));
  }
  ASSERT_TRUE(run(store.update_status("d", TaskState::Canceled, std::nullopt)));
  // Lists the surviving ids in alphabetical order, whatever order the store keeps them in. It does
  // not probe for h.
  auto present = [&] {
    std::string out;
    for (std::string_view id : {"a", "b", "c", "d", "e", "f", "g"}) {
      if (run(store.get(std::string(id))).value()) out += id;
    }
    return out;
  };
  ASSERT_TRUE(run(store.create(task("e", TaskState::Working, 1))));
  EXPECT_EQ(present(), "bcde");  // a, the oldest finished
  ASSERT_TRUE(run(store.create(task("f", TaskState::Working, 1))));
  EXPECT_EQ(present(), "bdef");  // then c
  ASSERT_TRUE(run(store.create(task("g", TaskState::Working, 1))));
  EXPECT_EQ(present(), "befg");  // then d, finished later than it was created
  // b, e, f and g are all unfinished, so nothing can make room and h is refused without evicting
  // anything.
  EXPECT_FALSE(run(store.create(task("h", TaskState::Working, 1))));
  EXPECT_EQ(present(), "befg");
  // The listing and the index agree after the evictions.
  auto page = run(store.list(TaskListQuery{}));
  ASSERT_TRUE(page);
  // Would exceed 4 if an evicted task, or h, were still counted.
  EXPECT_EQ(page->total_size, 4u);
}

TEST(A2aTaskStore, ContextsBelongToTheirFirstCaller) {
  InMemoryTaskStore store(3);
  const A2aPrincipal alice{"alice", "acme", {}};
  // Same first value as alice but a different second one; both must match for a caller to count as
  // the same owner.
  const A2aPrincipal alice_elsewhere{"alice", "other", {}};
  const A2aPrincipal bob{"bob", "acme", {}};
  EXPECT_EQ(run(store.claim_context("c-alice", alice)).value(), true);
  // Claiming again as the same caller succeeds, so a claim can be repeated.
  EXPECT_EQ(run(store.claim_context("c-alice", alice)).value(), true);
  EXPECT_EQ(run(store.claim_context("c-alice", bob)).value(), false);
  EXPECT_EQ(run(store.claim_context("c-alice", alice_elsewhere)).value(), false);
  // A caller without a principal gets no special access, and a context claimed that way is in turn
  // closed to bob.
  EXPECT_EQ(run(store.claim_context("c-alice", std::nullopt)).value(), false);
  EXPECT_EQ(run(store.claim_context("c-anon", std::nullopt)).value(), true);
  EXPECT_EQ(run(store.claim_context("c-anon", bob)).value(), false);
  // A task's context counts as used by its owner.
  Task owned = task("t1", TaskState::Working, 1);
  // Replaces the shared context "c" that the helper sets, so that creating the task is what
  // records bob's ownership.
  owned.context_id = "c-bob";
  ASSERT_TRUE(run(store.create_owned(owned, TaskOwnerOwned{"bob", "acme"})));
  EXPECT_EQ(run(store.claim_context("c-bob", alice)).value(), false);
  EXPECT_EQ(run(store.claim_context("c-bob", bob)).value(), true);
  EXPECT_EQ(store.context_count(), 3u);
  // Bounded as tasks are: a context no task names makes room, the oldest first; one with
  // an unfinished task never does.
  EXPECT_EQ(run(store.claim_context("c-new", std::nullopt)).value(), true);
  EXPECT_EQ(store.context_count(), 3u);
  EXPECT_EQ(run(store.claim_context("c-alice", bob)).value(), true);  // forgotten, so claimed afresh
  // Still bob's after two evictions, because his task t1 is unfinished.
  EXPECT_EQ(run(store.claim_context("c-bob", alice)).value(), false);
}

TEST(A2aTaskStore, ContinuationsCommitAgainstTheirSnapshot) {
  InMemoryTaskStore store;
  Task t = task("t", TaskState::InputRequired, 1);
  // Starts with artifacts unset, so the checks below can show that a commit leaves an empty list
  // instead.
  t.artifacts.reset();
  ASSERT_TRUE(run(store.create(t)));
  // The copy the commit is compared against. The first commit changes the stored task, so a second
  // one with the same snapshot is refused instead of adding the message twice.
  const Task snapshot = run(store.get("t"))->value();
  Message m{"client", {}, {}, Role::User, {}, {}, {}, {}};
  TaskStatus working{TaskState::Working, std::nullopt, core::Timestamp{2, 0}};
  auto first = run(store.commit_continuation(snapshot, m, working, {}));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->history->back().message_id, "client");
  ASSERT_TRUE(first->artifacts);
  EXPECT_TRUE(first->artifacts->empty());
  const std::string lost = "task changed during execution or is terminal; continuation was not committed";
  EXPECT_EQ(run(store.commit_continuation(snapshot, m, working, {})).error().message, lost);

  // Canceled while the executor ran.
  const Task again = run(store.get("t"))->value();
  ASSERT_TRUE(run(store.update_status("t", TaskState::Canceled, std::nullopt)));
  EXPECT_EQ(run(store.commit_continuation(again, m, working, {})).error().message, lost);
  // An id that is not stored gets its own error, not the one for a lost race.
  Task ghost = again;
  ghost.id = "ghost";
  EXPECT_EQ(run(store.commit_continuation(ghost, m, working, {})).error().message, "no task with id 'ghost'");
}

TEST(A2aTaskStore, ListingOrdersFiltersAndPages) {
  InMemoryTaskStore store;
  // Full order is newest first, equal times by id, undated last: a and b at 10, old at 5, then
  // undated. b is created before a, so creation order would give a different result.
  ASSERT_TRUE(run(store.create(task("b", TaskState::Working, 10, 5))));
  ASSERT_TRUE(run(store.create(task("a", TaskState::Working, 10))));
  ASSERT_TRUE(run(store.create(task("old", TaskState::Completed, 5))));
  ASSERT_TRUE(run(store.create(task("undated", TaskState::Working, std::nullopt))));
  struct Case {
    TaskListQuery query;
    std::string_view ids;
    std::string_view next;
  };
  auto q = [](std::uint64_t size, std::optional<std::string> token) {
    TaskListQuery query;
    query.page_size = size;
    query.page_token = std::move(token);
    return query;
  };
  TaskListQuery after;
  // The bound is exclusive: old, at exactly 5, is left out, and so is undated, which has no time
  // to compare.
  after.status_timestamp_after = core::Timestamp{5, 0};
  TaskListQuery done;
  done.state = TaskState::Completed;
  TaskListQuery excluded;
  excluded.excluded_ids = {"a"};
  // The page token is a count of tasks to skip: with size 2, the first page ends with token "2",
  // which then starts at old. It need not be a multiple of the page size, a leading plus is
  // accepted, and an offset past the end gives an empty last page. Size 0 acts as 1, and an empty
  // token starts from the beginning. The largest 64-bit value must not wrap around when the page
  // size is added.
  const Case cases[] = {
      {q(50, std::nullopt), "a b old undated", ""},
      {q(2, std::nullopt), "a b", "2"},
      {q(2, "2"), "old undated", ""},
      {q(2, "+2"), "old undated", ""},
      {q(3, "1"), "b old undated", ""},
      {q(2, "7"), "", ""},
      {q(0, ""), "a", "1"},
      {q(2, "18446744073709551615"), "", ""},
      {after, "a b", ""},
      {done, "old", ""},
      {excluded, "b old undated", ""},
  };
  for (const auto& c : cases) {
    auto page = run(store.list(c.query));
    ASSERT_TRUE(page);
    EXPECT_EQ(ids(*page), c.ids);
    EXPECT_EQ(page->next_page_token, c.next);
  }
  // The total counts the matching tasks, not the two on this page.
  EXPECT_EQ(run(store.list(q(2, std::nullopt)))->total_size, 4u);
  // The last value is one more than 64 bits can hold, so it must be refused rather than wrapped to
  // 0.
  for (std::string_view bad : {"-1", "+", " 1", "1a", "18446744073709551616"}) {
    auto page = run(store.list(q(2, std::string(bad))));
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message, "pageToken '" + std::string(bad) + "' is not a valid cursor");
  }
  TaskListQuery trimmed;
  trimmed.include_artifacts = false;
  trimmed.history_length = 2;
  const TaskPage page = *run(store.list(trimmed));
  EXPECT_FALSE(page.tasks[1].artifacts);
  // tasks[1] is b, whose history is m0 to m4. A length of 2 keeps the newest, m3 and m4, in their
  // order.
  EXPECT_EQ(page.tasks[1].history->size(), 2u);
  EXPECT_EQ(page.tasks[1].history->front().message_id, "m3");
  // a never had a history, and trimming must not turn unset into empty.
  EXPECT_FALSE(page.tasks[0].history);

  // 10000 tasks: at most 500 per page.
  InMemoryTaskStore big;
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(run(big.create(task("t" + std::to_string(i), TaskState::Working, i))));
  EXPECT_EQ(run(big.list(q(10000, std::nullopt)))->tasks.size(), 500u);

  // Walking the pages of 600 tasks with many equal timestamps gives each task once, in
  // the full order (newest first, then id), whatever the page size.
  std::vector<std::pair<std::int64_t, std::string>> expected;
  // Spreads the tasks over the 11 times 0 to 10, about 55 on each: i = 0 gives 0, 1 gives 4, 2
  // gives 8. Page edges therefore often fall among equal times.
  for (int i = 0; i < 600; ++i) expected.emplace_back((i * 37) % 11, "t" + std::to_string(i));
  InMemoryTaskStore tied;
  for (const auto& [at, id] : expected) ASSERT_TRUE(run(tied.create(task(id, TaskState::Working, at))));
  // Ids compare as text, so among equal times t10 comes before t2.
  std::sort(expected.begin(), expected.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  // 599 and 600 are above the page cap of 500, so each takes two pages, of 500 and 100.
  for (std::uint64_t size : {1u, 7u, 50u, 599u, 600u}) {
    std::vector<std::string> walked;
    std::optional<std::string> token;
    // Page size 1 needs 600 rounds; the limit makes a token that never runs out fail the size
    // check instead of looping forever.
    for (int guard = 0; guard < 700; ++guard) {
      auto page = run(tied.list(q(size, token)));
      ASSERT_TRUE(page);
      EXPECT_EQ(page->total_size, 600u);
      for (const Task& t : page->tasks) walked.push_back(t.id);
      if (page->next_page_token.empty()) break;
      token = page->next_page_token;
    }
    // Must be fatal, as the loop below indexes expected by position in walked.
    ASSERT_EQ(walked.size(), expected.size()) << size;
    for (std::size_t i = 0; i < walked.size(); ++i) ASSERT_EQ(walked[i], expected[i].second) << size << " at " << i;
  }
}

TEST(A2aTaskStore, OwnersDecideWhatACallerLists) {
  InMemoryTaskStore store;
  const A2aPrincipal alice{"alice", std::nullopt, {}};
  const A2aPrincipal alice_acme{"alice", "acme", {}};
  ASSERT_TRUE(run(store.create_owned(task("anon", TaskState::Working, 1), owner_for(std::nullopt))));
  ASSERT_TRUE(run(store.create_owned(task("mine", TaskState::Working, 2), owner_for(alice))));
  ASSERT_TRUE(run(store.create_owned(task("acme", TaskState::Working, 3), owner_for(alice_acme))));
  ASSERT_TRUE(run(store.create(task("plain", TaskState::Working, 4))));
  // A caller without a principal sees tasks with an anonymous owner and those with none recorded,
  // newest first. Named callers see neither kind. Alice with and without "acme" are separate
  // owners, and bob sees nothing although he shares "acme".
  const std::pair<std::optional<A2aPrincipal>, std::string_view> cases[] = {
      {std::nullopt, "plain anon"},
      {alice, "mine"},
      {alice_acme, "acme"},
      {A2aPrincipal{"bob", "acme", {}}, ""},
  };
  for (const auto& [caller, expected] : cases) EXPECT_EQ(ids(*run(store.list_owned({}, caller))), expected);
}

TEST(A2aTaskStore, AFaultMidMutationPoisonsTheLock) {
  internal::PoisonLock lock("task store lock poisoned by a panic in another thread");
  try {
    // The guard has to be a named variable so that it is still held when the exception unwinds the
    // scope; that is what poisons the lock.
    auto guard = lock.lock();
    throw std::runtime_error("mid-mutation");
  } catch (const std::runtime_error&) {
  }
  try {
    auto guard = lock.read();
    // Reached only if the lock is granted. FAIL records the failure and returns without throwing,
    // so the catch below cannot hide it.
    FAIL() << "a poisoned lock was taken";
  } catch (const internal::LockPoisoned& e) {
    EXPECT_STREQ(e.what(), "task store lock poisoned by a panic in another thread");
  }
  // A read that fails leaves the lock usable.
  internal::PoisonLock other("x");
  // Same steps with a read guard: a reader changes nothing, so its exception gives no reason to
  // refuse later callers.
  try {
    auto guard = other.read();
    throw std::runtime_error("while copying");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(other.poisoned());
}

}  // namespace
}  // namespace rudivir::a2a

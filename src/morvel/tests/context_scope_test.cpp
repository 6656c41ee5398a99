/*
 * Checks how a scope limits which keys can be read and written, and how values move between parent
 * and child scopes. A ScopeProjection is built from allow and deny patterns, and create_child
 * accepts a read projection only when it is a subset of the parent's. A child reads a copy of the
 * parent's data fixed at its creation and keeps its writes to itself until merge_child_results
 * carries them up one level. The last test reads through such copies on several threads while the
 * parent is being changed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/json.h"
#include "morvel/context_scope.h"

namespace rudivir::morvel {
namespace {

using core::Value;

// For patterns known to be valid: value() throws on an error, so the tests for bad patterns call
// create() themselves.
ScopeProjection projection(std::vector<std::string> allow, std::vector<std::string> deny = {}) {
  return ScopeProjection::create(std::move(allow), std::move(deny)).value();
}

core::Uuid owner() { return *core::Uuid::new_v4(); }

TEST(ScopeProjectionTest, PermitsAndSubsets) {
  // The star crosses dots, so user.* also covers user.address.city. A deny pattern wins over an
  // allow pattern that matches the same key, and an empty allow list permits nothing.
  auto p = projection({"user.*", "config.*"}, {"user.password"});
  EXPECT_TRUE(p.permits("user.name"));
  EXPECT_TRUE(p.permits("user.address.city"));
  EXPECT_FALSE(p.permits("user.password"));
  EXPECT_FALSE(p.permits("secret.key"));
  EXPECT_FALSE(projection({}).permits("x"));

  struct Case {
    std::vector<std::string> child;
    std::vector<std::string> parent;
    bool subset;
  };
  // The check errs towards refusal. The pattern user.[ab] can match no key that user.? would miss,
  // yet it is refused, so false does not prove that the child reaches further. An empty child fits
  // any parent, each child pattern needs cover from the parent, and the dot in user.* is literal,
  // which leaves userx outside.
  const Case cases[] = {
      {{"user.*"}, {"**"}, true},
      {{}, {"user.*"}, true},
      {{"**"}, {"user.*"}, false},
      {{"user.name"}, {"user.*"}, true},
      {{"user.*"}, {"user.*"}, true},
      {{"user.?"}, {"user.*"}, true},
      {{"user.a.*"}, {"user.*"}, true},
      {{"logs/a/**"}, {"logs/**"}, true},
      // A parent's pattern matching the child's pattern text is not enough.
      {{"user.*"}, {"user.?"}, false},
      {{"user.[ab]"}, {"user.?"}, false},
      {{"user.name", "config.x"}, {"user.*"}, false},
      {{"user.name"}, {}, false},
      {{"userx"}, {"user.*"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(projection(c.child).is_subset_of(projection(c.parent)), c.subset)
        << c.child.size() << " " << (c.child.empty() ? "" : c.child[0]) << " in " << (c.parent.empty() ? "" : c.parent[0]);
  }

  // The first pattern that does not compile, allow patterns before deny patterns.
  const struct {
    std::vector<std::string> allow, deny;
    std::string message;
  } bad_cases[] = {
      {{"ok", "[a"}, {}, "invalid glob pattern: [a"},
      {{"[abc"}, {"{x"}, "invalid glob pattern: [abc"},
      {{"ok"}, {"{a", "[b"}, "invalid glob pattern: {a"},
      {{"a}"}, {}, "invalid glob pattern: a}"},
      {{"x\\"}, {}, "invalid glob pattern: x\\"},
  };
  // The message names one pattern and not the list it came from. With "{a" and "[b" both in the
  // deny list, "{a" is reported because it stands first.
  for (const auto& c : bad_cases) {
    auto bad = ScopeProjection::create(c.allow, c.deny);
    ASSERT_FALSE(bad.has_value()) << c.message;
    EXPECT_EQ(bad.error().message(), c.message);
  }
}

TEST(ContextScopeTest, ChildrenReadSnapshotsAndWriteLocally) {
  auto root = *ContextScope::root(owner());
  EXPECT_EQ(root.effective_clearance(), zelk::ClassificationLevel::TopSecret);
  EXPECT_EQ(root.default_classification(), zelk::ClassificationLevel::Restricted);
  ASSERT_TRUE(root.set("user.name", Value("Ann")));
  ASSERT_TRUE(root.set("config.x", Value(1)));

  // The returned scope is dropped at once, but the root still lists it as a child. With limited
  // and child it makes the 3 counted below.
  EXPECT_EQ(root.create_child(owner(), projection({"**"})).has_value(), true);  // the root allows "**"
  auto limited = *root.create_child(owner(), projection({"user.*"}));
  // The limit is inherited: the root would allow "**", but this parent reads just user.*, so its
  // child cannot widen that again.
  EXPECT_FALSE(limited.create_child(owner(), projection({"**"})).has_value());
  EXPECT_EQ(limited.create_child(owner(), projection({"**"})).error().message(), "projection not subset of parent");

  auto child = *root.create_child(owner(), projection({"user.*"}));
  EXPECT_EQ(child.parent_id(), root.scope_id());
  EXPECT_EQ(root.children().size(), 3u);
  // Written after the child was created, so the child does not see it. config.x was there in time
  // but lies outside the child's read projection, and both simply read as absent.
  ASSERT_TRUE(root.set("user.late", Value("after")));
  EXPECT_EQ(child.get("user.name"), Value("Ann"));
  EXPECT_FALSE(child.get("user.late").has_value());
  EXPECT_FALSE(child.get("config.x").has_value());

  // No write projection was passed to create_child, and the write is refused for a key that the
  // read projection leaves out. Unlike a read, which just finds nothing, a refused write is an
  // error that names the key.
  auto denied = child.set("config.x", Value(2));
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message(), "write projection denied key: config.x");
  ASSERT_TRUE(child.set("user.note", Value("n")));
  ASSERT_TRUE(child.set("user.name", Value("Bo")));
  EXPECT_EQ(child.get("user.name"), Value("Bo"));
  EXPECT_EQ(root.get("user.name"), Value("Ann"));
  // Removing takes away the child's own value and uncovers the inherited one. The second remove
  // finds nothing of the child's own and returns empty, so a child cannot hide an inherited key
  // this way.
  EXPECT_EQ(child.remove("user.name"), Value("Bo"));
  EXPECT_EQ(child.get("user.name"), Value("Ann"));
  EXPECT_FALSE(child.remove("user.name").has_value());

  ASSERT_TRUE(child.set("user.B", Value(1)));
  ASSERT_TRUE(child.set("user.a", Value(2)));
  auto grandchild = *child.create_child(owner(), projection({"user.*"}));
  ASSERT_TRUE(grandchild.set("user.a", Value(3)));
  // Keys from all three levels are joined without duplicates and sorted by byte value, which puts
  // user.B before user.a. For user.a the nearest scope wins, so the snapshot shows 3 and not the
  // child's 2.
  EXPECT_EQ(grandchild.visible_keys(), (std::vector<std::string>{"user.B", "user.a", "user.name", "user.note"}));
  EXPECT_EQ(core::to_json(Value(grandchild.snapshot())),
            std::string(R"({"user.B":1,"user.a":3,"user.name":"Ann","user.note":"n"})"));
}

TEST(ContextScopeTest, MergesReportSkipsAndConflicts) {
  auto root = *ContextScope::root(owner());
  auto a = *root.create_child(owner(), projection({"**"}), projection({"user.*"}));
  auto b = *a.create_child(owner(), projection({"**"}), projection({"**"}));  // write projections are not compared
  ASSERT_TRUE(b.set("config.x", Value(1)));
  ASSERT_TRUE(b.set("user.y", Value(2)));
  // Both keys arrive, although a itself may write only user.*: what counts is the write projection
  // of the scope being merged, here "**" for b.
  auto into_a = *a.merge_child_results(b);
  EXPECT_EQ(into_a.skipped_keys.size(), 0u);
  EXPECT_EQ(into_a.merged_keys.size(), 2u);
  EXPECT_TRUE(a.children().empty());

  ASSERT_TRUE(root.set("user.y", Value("parent")));  // written after a was created
  // Now a is the scope being merged, so its own user.* applies. config.x, which it took over from
  // b, is skipped and reported, and does not reach the root.
  auto into_root = *root.merge_child_results(a);
  EXPECT_EQ(into_root.skipped_keys, std::vector<std::string>{"config.x"});
  EXPECT_EQ(into_root.merged_keys, std::vector<std::string>{"user.y"});
  ASSERT_EQ(into_root.conflict_count(), 1u);
  EXPECT_EQ(into_root.conflicts[0].key, "user.y");
  // A conflict is reported but does not stop the merge: the child's value replaces the parent's
  // later write.
  EXPECT_EQ(root.get("user.y"), Value(2));
  EXPECT_FALSE(root.get("config.x").has_value());
  EXPECT_TRUE(root.children().empty());

  // Merging again: what was merged now counts as written after the child's creation.
  EXPECT_EQ(root.merge_child_results(a)->conflict_count(), 1u);

  auto stranger = *ContextScope::root(owner());
  // Only a direct child can be merged. b descends from the root through a, so its parent id does
  // not match and the error shows both ids.
  auto not_ours = root.merge_child_results(b);
  ASSERT_FALSE(not_ours.has_value());
  EXPECT_EQ(not_ours.error().message(), "scope is not a child: expected parent " + root.scope_id().hyphenated() +
                                            ", got Some(" + a.scope_id().hyphenated() + ")");
  EXPECT_EQ(root.merge_child_results(stranger).error().message(),
            "scope is not a child: expected parent " + root.scope_id().hyphenated() + ", got None");
}

// Children read through their parent's frozen copy on their own threads while the parent
// itself takes writes and merges other children: the copies the children share never change.
TEST(ContextScopeTest, ChildrenReadWhileTheParentMerges) {
  auto parent = ContextScope::root(owner()).value();
  ASSERT_TRUE(parent.set("shared", Value(std::int64_t{1})));
  constexpr const char* kKeys[] = {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7"};
  // Both vectors are filled before any thread starts, because the threads keep references to the
  // readers and a growing vector would move its elements.
  std::vector<ContextScope> readers;
  std::vector<ContextScope> writers;
  for (int i = 0; i < 8; ++i) {
    readers.push_back(parent.create_child(owner(), projection({"**"})).value());
    writers.push_back(parent.create_child(owner(), projection({"**"})).value());
    ASSERT_TRUE(writers.back().set(kKeys[i], Value(std::int64_t{i})));
  }
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (ContextScope& reader : readers) {
    threads.emplace_back([&wrong, &reader] {
      for (int i = 0; i < 2000; ++i) {
        auto v = reader.get("shared");
        // The parent writes 2 to 51 below and never 1 again, so any change that leaked into a
        // reader's copy would show as a wrong value.
        if (!v || *v != Value(std::int64_t{1})) wrong.fetch_add(1);
        // Readers were created while the parent held just "shared", as the writers' keys stay
        // local until they are merged. A second key would have come from a merge.
        if (reader.visible_keys().size() != 1) wrong.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(parent.set("shared", Value(std::int64_t{round + 2})));
    // The same writers are merged 50 times over, which works because the parent id still matches
    // after a first merge.
    for (const ContextScope& writer : writers) ASSERT_TRUE(parent.merge_child_results(writer));
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // The key "shared" plus one key from each of the 8 writers; repeated merges add no duplicates.
  EXPECT_EQ(parent.visible_keys().size(), 9u);
}

}  // namespace
}  // namespace rudivir::morvel

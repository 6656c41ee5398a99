/*
 * Exercises the nonce tracker (replay, expiry, capacity, races, poisoned locks), then the rules
 * for store ids, for resolving paths under a base directory and for creating private directories.
 * Tests that depend on age drive the tracker with a clock moved by hand, so nothing sleeps. The
 * path tests work on a real temporary tree that their fixture builds before each test and deletes
 * afterwards. Many refusals are compared by their full text, so rewording a message breaks tests
 * here.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qorv/nonce_tracker.h"
#include "qorv/store_paths.h"

namespace rudivir::qorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes n little-endian into the first four bytes, so different numbers give different nonces:
// 1000 (0x3E8) becomes E8 03 00 00. The fixed last byte keeps even nonce(0) from being all zeros.
Hash32 nonce(std::uint32_t n) {
  Hash32 h{};
  for (int i = 0; i < 4; ++i) h[i] = static_cast<std::uint8_t>(n >> (8 * i));
  h[31] = 0xAB;
  return h;
}

struct FakeMonotonic {
  // The clock lambda copies this pointer, not the time, so changing `*t.at` after the tracker is
  // built changes what the tracker reads.
  std::shared_ptr<std::chrono::steady_clock::time_point> at =
      std::make_shared<std::chrono::steady_clock::time_point>();
  NonceTracker::MonotonicClock clock() const {
    return [a = at] { return *a; };
  }
};

TEST(NonceTrackerTest, ReplayExpiryAndAmortisedCleanup) {
  FakeMonotonic t;
  NonceTracker tracker(60, t.clock());
  EXPECT_TRUE(tracker.check_and_record(nonce(1)));
  auto replay = tracker.check_and_record(nonce(1));
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().to_string(), "nonce replay detected");

  // Expired but not yet cleaned up: still a replay and still counted.
  *t.at += 61s;
  EXPECT_FALSE(tracker.check_and_record(nonce(1)));
  EXPECT_EQ(tracker.size(), 1u);
  // Calls 4 to 99 do not clean up; the 100th does, before its own check.
  for (std::uint32_t i = 4; i < 100; ++i) ASSERT_TRUE(tracker.check_and_record(nonce(1000 + i)));
  // The one expired entry plus the 96 nonces from i = 4 to 99.
  EXPECT_EQ(tracker.size(), 97u);
  // Cleanup drops the expired nonce(1), leaving 96; it is then accepted as new, which brings the
  // count back to 97.
  EXPECT_TRUE(tracker.check_and_record(nonce(1)));
  EXPECT_EQ(tracker.size(), 97u);
}

TEST(NonceTrackerTest, ZeroMaxAgeForgetsOnCleanup) {
  NonceTracker tracker(0);
  EXPECT_TRUE(tracker.check_and_record(nonce(5)));
  // An explicit cleanup does not wait for the hundredth call.
  tracker.cleanup();
  EXPECT_EQ(tracker.size(), 0u);
  EXPECT_TRUE(tracker.check_and_record(nonce(5)));
}

TEST(NonceTrackerTest, CapacityAfterReplayCheck) {
  FakeMonotonic t;
  NonceTracker tracker(600, t.clock());
  // The clock stands still, so the periodic cleanups find nothing expired and the tracker really
  // fills up.
  for (std::uint32_t i = 0; i < kNonceCapacity; ++i) ASSERT_TRUE(tracker.check_and_record(nonce(i)));
  auto full = tracker.check_and_record(nonce(kNonceCapacity));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().to_string(), "store error: nonce tracker at maximum capacity (100000)");
  // A nonce already held is reported as a replay even when the tracker is full, so the replay
  // check has to come before the capacity check.
  EXPECT_EQ(tracker.check_and_record(nonce(7)).error().kind, QorvError::Kind::NonceReplay);
  EXPECT_EQ(tracker.size(), kNonceCapacity);
}

TEST(NonceTrackerTest, ConcurrentSameNonceOneWinner) {
  NonceTracker tracker;
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  // Checking and recording must be one atomic step; if they were split, two threads could both
  // find the nonce absent and both win.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (tracker.check_and_record(nonce(42))) ++wins;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wins.load(), 1);
}

TEST(NonceTrackerTest, PoisonedLocksAndChallenge) {
  NonceTracker a;
  a.poison_counter();
  EXPECT_EQ(a.check_and_record(nonce(1)).error().to_string(), "store error: nonce counter lock poisoned");
  NonceTracker b;
  ASSERT_TRUE(b.check_and_record(nonce(1)));
  b.poison_entries();
  EXPECT_EQ(b.check_and_record(nonce(2)).error().to_string(), "store error: nonce tracker lock poisoned");
  // With the entries lock poisoned, size() reports 0 although one nonce was recorded.
  EXPECT_EQ(b.size(), 0u);

  auto c1 = create_challenge("verifier-1");
  auto c2 = create_challenge("verifier-1");
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(c1->verifier_id, "verifier-1");
  EXPECT_NE(c1->nonce, c2->nonce);
}

TEST(StoreIdTest, LengthAndCharacters) {
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {std::string(255, 'a'), true}, {"Agent-7_x", true}, {std::string(256, 'a'), false}, {"", false},
      {"a.b", false},                {"a/b", false},      {"a b", false},                 {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    auto r = validate_store_id(c.id);
    EXPECT_EQ(r.has_value(), c.ok) << c.id;
    if (!r) {
      const auto text = r.error().to_string();
      if (c.id.empty() || c.id.size() > 255) {
        EXPECT_EQ(text, "store error: ID length must be 1-255 chars");
      } else {
        char expected[64];
        std::snprintf(expected, sizeof expected, "store error: Invalid ID characters (fingerprint=%04x)",
                      static_cast<unsigned>(error_fingerprint(c.id)));
        EXPECT_EQ(text, expected);
        // The refused id must not leak into the message; only its fingerprint tells two bad ids
        // apart, as the last check shows.
        EXPECT_EQ(text.find(c.id), std::string::npos);
      }
    }
  }
  EXPECT_NE(validate_store_id("a.b").error().to_string(), validate_store_id("a.c").error().to_string());
}

class StorePathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("qorv-paths-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(root);
    fs::create_directories(root / "base" / "keys");
    // Shares the prefix "base", so comparing paths as plain strings would wrongly accept it as
    // inside the base.
    fs::create_directories(root / "base-other");
    fs::create_directories(root / "outside");
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_F(StorePathsTest, ContainedPaths) {
  const fs::path base = root / "base";
  const std::string traversal = "store error: path traversal detected: resolved path escapes base directory";
  // The last component need not exist yet; the directory holding it must, as the `missing` case
  // below shows.
  auto ok = resolve_within(base, "keys", "a.key.age");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, fs::canonical(base) / "keys" / "a.key.age");
  EXPECT_FALSE(fs::exists(*ok));

  EXPECT_EQ(resolve_within(base, "", "..").error().to_string(), traversal);
  EXPECT_EQ(resolve_within(base, "../..", "new-file").error().to_string(), traversal);
  EXPECT_EQ(resolve_within(base, "../base-other", "x").error().to_string(), traversal);
  // The link lies inside the base but points outside it, so containment has to be judged after
  // links are resolved.
  fs::create_directory_symlink(root / "outside", base / "link");
  EXPECT_EQ(resolve_within(base, "link", "x").error().to_string(), traversal);
  EXPECT_EQ(resolve_within(base, "link", "").error().to_string(), traversal);

  auto missing = resolve_within(root / "nope", "keys", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "store error: failed to canonicalize " + (root / "nope" / "keys").string() +
                                             ": No such file or directory (os error 2)");
}

TEST_F(StorePathsTest, PrivateDirectories) {
  const fs::path dir = root / "base" / "deep" / "er";
  ASSERT_TRUE(ensure_private_dir(dir));
  // Repeating the call on an existing directory must succeed.
  ASSERT_TRUE(ensure_private_dir(dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Parents created on the way get the private mode too, not just the last directory.
  ASSERT_EQ(::stat((root / "base" / "deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod((root / "base" / "keys").c_str(), 0755);
  // A directory that already exists with a wider mode is tightened from 0755 to 0700.
  ASSERT_TRUE(ensure_private_dir(root / "base" / "keys"));
  ASSERT_EQ(::stat((root / "base" / "keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A regular file where a parent directory is needed makes creation fail.
  std::FILE* f = std::fopen((root / "file").c_str(), "w");
  std::fclose(f);
  EXPECT_EQ(ensure_private_dir(root / "file" / "sub").error().kind, QorvError::Kind::StoreError);
}

}  // namespace
}  // namespace rudivir::qorv

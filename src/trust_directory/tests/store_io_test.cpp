/*
 * Tests the file layer under the store: identifier checks, atomic single and paired writes, reads
 * that refuse symbolic links, directory listing, locking and best-effort removal, along with the
 * error texts. The file tests work in a TempDir of their own and often build their input with
 * atomic_write, so a failure there also shows up in the reading tests. Results are checked against
 * the file system directly where the writer itself is under test.
 */
#include "trust_directory/store_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

namespace rudivir::trust_directory {
namespace {

// Owns the directory for one test; the destructor removes it even when an ASSERT returns early.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "trustdir-io-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Reads through a plain stream, so that checks of the writer do not depend on read_file_nofollow.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SafeRecordPath, RulesRunInOrder) {
  struct Case {
    std::string id;
    const char* prefix;
    const char* error;  // nullptr: accepted
  };
  // The first broken rule names the error: ".." reports traversal, while "." has no separator or
  // double dot and needs a rule of its own. The null byte case passes a length of 3 because a
  // std::string built from the bare literal would stop at "a". Among the last cases, \xc3\xa9 is a
  // UTF-8 letter and passes, whereas a lone \xff is not valid UTF-8 and is refused.
  const Case cases[] = {
      {"", "", "invalid identifier: identifier is empty"},
      {std::string("a\0b", 3), "", "invalid identifier: identifier contains null byte"},
      {"a..b", "", "invalid identifier: identifier 'a..b' contains path traversal"},
      {"..", "", "invalid identifier: identifier '..' contains path traversal"},
      {"a/b", "", "invalid identifier: identifier 'a/b' contains path separator"},
      {"a\\b", "", "invalid identifier: identifier 'a\\b' contains path separator"},
      {".", "", "invalid identifier: identifier is '.'"},
      {"dec-x", "dec-", nullptr},
      {"dex-x", "dec-", "invalid identifier: identifier 'dex-x' does not start with expected prefix 'dec-'"},
      {"dec-x y", "dec-", "invalid identifier: identifier 'dec-x y' contains invalid characters (allowed: "
                          "alphanumeric, -, _)"},
      {"dec-\xc3\xa9_1", "dec-", nullptr},
      {"dec-\xff", "dec-", "invalid identifier: identifier 'dec-\xff' contains invalid characters (allowed: "
                           "alphanumeric, -, _)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = safe_record_path(c.id, c.prefix);
    if (!c.error) {
      // The streamed error() is evaluated only when the expectation fails, so a successful result
      // is not asked for its error.
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(SafeRecordPath, AsciiCharactersFollowTheUnicodeRule) {
  // Each ASCII character inside an id: letters, digits, "-" and "_" pass; the rest is
  // refused, the separators by their own rule and everything else as invalid.
  for (int c = 1; c < 0x80; ++c) {
    // Separators have a different message and are covered by the table above; the loop starts at 1
    // for the same reason, since a null byte has its own error too.
    if (c == '/' || c == '\\') continue;
    // Letters on both sides keep "." from being the whole identifier, so "a.b" falls through to
    // the invalid character rule.
    const std::string id = std::string("a") + static_cast<char>(c) + "b";
    SCOPED_TRACE(c);
    auto r = safe_record_path(id, "");
    if (std::isalnum(c) || c == '-' || c == '_') {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().to_string().find("contains invalid characters"), std::string::npos);
    }
  }
}

TEST(AtomicWrite, WritesExactBytesOwnerOnlyAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir.path / "x.json";
  ASSERT_TRUE(atomic_write(target, "old"));
  // With an empty umask, nothing but the writer itself can narrow the mode to 0600. The mask
  // belongs to the whole process, hence the restore right after the write.
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(atomic_write(target, std::string_view("{\"a\":1}")));
  ::umask(old_mask);
  EXPECT_EQ(slurp(target), "{\"a\":1}");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path)) ++entries;
  // One entry after two writes shows that the second replaced the first and that no temporary file
  // was left beside it.
  EXPECT_EQ(entries, 1u);

  // A bare file name has an empty parent path, so there is no directory to put the temporary file
  // in, and the write is refused before touching the working directory.
  auto no_parent = atomic_write("x.json", "a");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().to_string(), "I/O error: path has no parent directory");
  // A missing directory fails and leaves nothing behind.
  EXPECT_FALSE(atomic_write(dir.path / "absent" / "x.json", "a"));
}

TEST(ReadFileNofollow, RefusesFinalSymbolicLink) {
  TempDir dir;
  ASSERT_TRUE(atomic_write(dir.path / "real", "data"));
  fs::create_symlink(dir.path / "real", dir.path / "link");
  EXPECT_EQ(*read_file_nofollow(dir.path / "real"), "data");
  // The target is a readable regular file, as the line before proves, so the failure is due to the
  // link and not to its content.
  auto r = read_file_nofollow(dir.path / "link");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TrustDirError::Kind::Io);
}

TEST(RecordDir, ReadsWholeFilesByNameAndRefusesLinks) {
  TempDir dir;
  const std::string big(40'000, 'x');  // longer than one read of an unknown length
  ASSERT_TRUE(atomic_write(dir.path / "b.json", big));
  ASSERT_TRUE(atomic_write(dir.path / "a.json", ""));
  ASSERT_TRUE(atomic_write(dir.path / "c.txt", "other"));
  fs::create_symlink(dir.path / "b.json", dir.path / "link.json");
  auto files = RecordDir::open(dir.path);
  ASSERT_TRUE(files);
  // Names come back sorted, without c.txt. The link is listed as well: the listing goes by name,
  // and the refusal happens when the entry is read.
  EXPECT_EQ(*files->json_names(), (std::vector<std::string>{"a.json", "b.json", "link.json"}));
  EXPECT_EQ(*files->read("b.json"), big);
  // An empty file is a successful read of an empty string, not an error.
  EXPECT_EQ(*files->read("a.json"), "");
  EXPECT_EQ(*read_file_nofollow(dir.path / "b.json"), big);
  auto link = files->read("link.json");
  ASSERT_FALSE(link);
  // Reading through the directory handle has to report the same text as reading by full path, so
  // callers can switch between the two without changing their messages.
  EXPECT_EQ(link.error().to_string(), read_file_nofollow(dir.path / "link.json").error().to_string());
  auto missing = RecordDir::open(dir.path / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, TrustDirError::Kind::Io);
}

TEST(AtomicWritePair, ReplacesBothAndLeavesNoPendingCopies) {
  TempDir dir;
  const fs::path a = dir.path / "constraint-envelope.json";
  const fs::path b = dir.path / "constraint-envelope.sig";
  ASSERT_TRUE(atomic_write_pair(a, "env", b, "sig"));
  EXPECT_EQ(slurp(a), "env");
  EXPECT_EQ(slurp(b), "sig");
  EXPECT_FALSE(fs::exists(dir.path / "constraint-envelope.json.pending"));
  EXPECT_FALSE(fs::exists(dir.path / "constraint-envelope.sig.pending"));
  // The second write failing (its directory is missing) removes the first pending copy.
  EXPECT_FALSE(atomic_write_pair(a, "env2", dir.path / "absent" / "s.sig", "sig2"));
  EXPECT_FALSE(fs::exists(dir.path / "constraint-envelope.json.pending"));
  // The target still holds the first text: neither file may be replaced until both pending copies
  // have been written, otherwise the pair could end up mixed.
  EXPECT_EQ(slurp(a), "env");
}

TEST(AcquireLock, TimesOutWhileAnotherProcessHoldsTheLock) {
  TempDir dir;
  const fs::path lock = dir.path / ".lock";
  {
    // The inner scope ends the life of the first guard, which releases the lock; the acquisition
    // after the block depends on that. A wait of zero means a single attempt.
    auto first = acquire_lock(lock, std::chrono::seconds(0));
    ASSERT_TRUE(first);
    // flock belongs to the open file description: a second descriptor is refused even
    // in the same process.
    auto second = acquire_lock(lock, std::chrono::milliseconds(2500));
    ASSERT_FALSE(second);
    // Fractions of a second appear in the text as "2.5s", whole seconds without decimals, as in
    // the "10s" below.
    EXPECT_EQ(second.error().to_string(), "lock timeout after 2.5s on " + lock.string());
  }
  // The guard is a temporary that dies at the end of this statement, so the lock is free again for
  // the flock command below.
  EXPECT_TRUE(acquire_lock(lock, std::chrono::seconds(0)));
  EXPECT_EQ(TrustDirError::lock_timeout(10, "/p/.lock").to_string(), "lock timeout after 10s on /p/.lock");

  // Another process holding it through flock(1).
  const std::string cmd = "flock " + lock.string() + " sleep 2 & sleep 0.3";
  // The shell puts flock in the background for 2 seconds and waits 0.3 so that it can take the
  // lock first. The status checked is that of the final sleep, not of flock. The 300 ms attempt
  // that follows ends well inside the 2 seconds.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto held = acquire_lock(lock, std::chrono::milliseconds(300));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, TrustDirError::Kind::LockTimeout);
}

TEST(RemovePathBestEffort, NeverEntersSymbolicLinks) {
  TempDir dir;
  fs::create_directories(dir.path / "keep");
  ASSERT_TRUE(atomic_write(dir.path / "keep" / "f", "x"));
  fs::create_directories(dir.path / "gone");
  fs::create_directory_symlink(dir.path / "keep", dir.path / "gone" / "inner");
  fs::create_directory_symlink(dir.path / "keep", dir.path / "toplink");
  // "gone" contains a link to "keep", and "toplink" is itself such a link. Removal must delete the
  // links and leave keep/f alone; a path that does not exist is passed over quietly.
  remove_path_best_effort(dir.path / "gone");
  remove_path_best_effort(dir.path / "toplink");
  remove_path_best_effort(dir.path / "absent");
  EXPECT_FALSE(fs::exists(dir.path / "gone"));
  EXPECT_FALSE(fs::is_symlink(dir.path / "toplink"));
  EXPECT_TRUE(fs::exists(dir.path / "keep" / "f"));
}

TEST(SmallHelpers, CountJsonFilesAndEscapeMarkdown) {
  TempDir dir;
  for (const char* name : {"a.json", "b.JSON", ".json", "c.txt"}) ASSERT_TRUE(atomic_write(dir.path / name, "{}"));
  // Only a.json counts: the extension match is case-sensitive, and ".json" is a hidden file name
  // without an extension under std::filesystem rules.
  EXPECT_EQ(count_json_files(dir.path), 1u);
  EXPECT_EQ(count_json_files(dir.path / "absent"), 0u);
  EXPECT_EQ(escape_markdown("a#b`c|d"), "a\\#b\\`c\\|d");
}

TEST(TrustDirError, DisplayTexts) {
  using K = TrustDirError::Kind;
  // The times are pairs of seconds and nanoseconds, seven days apart. 500000000 ns prints as
  // ".500", while zero nanoseconds prints no fraction.
  PostureStoreError cooling{PostureStoreError::Kind::CoolingOffActive, {}, {1767225600, 0}, {1766620800, 500000000}};
  struct Case {
    TrustDirError error;
    std::string text;
  };
  const Case cases[] = {
      {TrustDirError::posture_transition("Supervised", "Full"), "invalid posture transition from Supervised to Full"},
      {TrustDirError::duplicate_template("n", "a"), "duplicate template: name=n, author=a"},
      {TrustDirError::of(K::Qorv, "organization ID must not be empty"), "QORV error: organization ID must not be empty"},
      {TrustDirError::of(K::RecoveryNotTrustAnchored),
       "recovery refused: restore receipt is not trust-anchored (attested time required)"},
      {TrustDirError::of(K::RecoveredAtMismatch),
       "recovery refused: supplied recovered_at does not match the attested restore receipt"},
      {TrustDirError::posture_store({PostureStoreError::Kind::EmptyTenantId}),
       "posture store error: tenant_id must not be empty"},
      {TrustDirError::posture_store(cooling),
       "posture store error: posture upgrade refused: post-recovery cooling-off active until 2026-01-01 00:00:00 UTC "
       "(recovered_at 2025-12-25 00:00:00.500 UTC)"},
      {TrustDirError::serialization(core::JsonError{core::JsonErrorCategory::Syntax, "boom", 0, 0}),
       "serialization error: boom"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  // The lengths guard against silent edits to the wording; for UnboundedHistory the length is the
  // sole check on its text.
  EXPECT_EQ(TrustDirError::of(K::RecoveryNotTrustAnchored).to_string().size(), 80u);
  EXPECT_EQ(TrustDirError::of(K::RecoveredAtMismatch).to_string().size(), 83u);
  EXPECT_EQ(PostureStoreError{PostureStoreError::Kind::UnboundedHistory}.to_string().size(), 67u);
}

}  // namespace
}  // namespace rudivir::trust_directory

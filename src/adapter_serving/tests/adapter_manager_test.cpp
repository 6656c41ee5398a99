/*
 * Tests adapter registration and the file checksum behind it, using real files, fifos and links in
 * a directory made for each test. The checked path runs as a coroutine and compares the file's
 * digest with the expected one; the unchecked path registers without waiting. The remaining tests
 * cover bookkeeping of ids and counts, first from one thread and then from eight at once.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "adapter_serving/adapter_manager.h"
#include "adapter_serving/checksum.h"
#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "crypto/sha.h"

namespace rudivir::adapter_serving {
namespace {

namespace fs = std::filesystem;

// Blocks the test thread until the coroutine ends. The expectation covers the running of the work;
// an error that the work itself returns is inside the value and is left to the test.
template <typename T>
T run(boost::asio::awaitable<T> work) {
  auto r = core::async::block_on(core::async::ThreadPoolHost::shared(), std::move(work));
  EXPECT_TRUE(r);
  return std::move(*r);
}

class ManagerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests running at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("adapter-manager-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Larger than one read, so the digest spans several chunks.
    content_.assign(3 * kChecksumChunkBytes + 17, '\0');
    // Varying bytes (7, 38, 69 and so on) make the digest depend on the order of the data, which a
    // constant fill would not.
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i * 31 + 7);
    std::ofstream(file(), std::ios::binary) << content_;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file() const { return (dir_ / "adapter.safetensors").string(); }
  fs::path dir_;
  std::string content_;
};

AdapterMetadata metadata(std::string path, std::string checksum = {}) {
  AdapterMetadata m;
  m.name = "a";
  m.path = std::move(path);
  m.expected_checksum = std::move(checksum);
  return m;
}

TEST_F(ManagerFiles, ChecksumMatchesOneShotDigestAndRejectsSpecialFiles) {
  EXPECT_EQ(*file_checksum_blocking(file()), crypto::sha256_hex(content_));
  // No one writes to this fifo, so an ordinary blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(file_checksum_blocking((dir_ / "pipe").string()).error().message(), "io error: not a regular file");
  // This device never reaches an end of file, so it has to be refused by type before reading to
  // the end.
  EXPECT_EQ(file_checksum_blocking("/dev/zero").error().message(), "io error: not a regular file");
  EXPECT_EQ(file_checksum_blocking(dir_.string()).error().message(), "io error: not a regular file");
  EXPECT_EQ(file_checksum_blocking((dir_ / "none").string()).error().message(),
            "io error: No such file or directory (os error 2)");
  // A link to the file is followed.
  fs::create_symlink(file(), dir_ / "link");
  EXPECT_EQ(*file_checksum_blocking((dir_ / "link").string()), crypto::sha256_hex(content_));
}

TEST_F(ManagerFiles, CheckedRegistration) {
  DefaultAdapterManager manager;
  const std::string digest = crypto::sha256_hex(content_);
  auto ok = run(manager.register_from_metadata(metadata(file(), digest)));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(manager.contains(*ok));

  // The comparison is by exact text: the same digest in upper case is a mismatch, and the message
  // quotes both spellings as they are.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto mismatch = run(manager.register_from_metadata(metadata(file(), upper)));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "adapter load failed: checksum mismatch for " + file() + ": expected " + upper + ", got " + digest);
  EXPECT_EQ(manager.len(), 1u);

  // A checksum for a file that does not exist registers unchecked.
  auto missing = run(manager.register_from_metadata(metadata((dir_ / "gone").string(), digest)));
  EXPECT_TRUE(missing);
  // An existing file that cannot be read as one fails with Io and registers nothing.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  auto pipe = run(manager.register_from_metadata(metadata((dir_ / "pipe").string(), digest)));
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().message(), "io error: not a regular file");
  // Two entries: the matching file and the missing one. Neither the mismatch nor the fifo added
  // any.
  EXPECT_EQ(manager.len(), 2u);
}

TEST(DefaultAdapterManager, RegisterRemoveCount) {
  DefaultAdapterManager manager;
  EXPECT_EQ(manager.len(), 0u);
  EXPECT_TRUE(manager.is_empty());
  EXPECT_GE(manager.shard_count(), 2u);
  // Holds for powers of two: 8 & 7 is 0, while 6 & 5 is 4.
  EXPECT_EQ(manager.shard_count() & (manager.shard_count() - 1), 0u);
  const AdapterMetadata m = metadata("/nowhere");
  const AdapterId a = manager.register_from_metadata_unchecked(m);
  // Equal metadata is not merged; each registration gets its own id.
  const AdapterId b = manager.register_from_metadata_unchecked(m);
  EXPECT_NE(a, b);
  EXPECT_EQ(manager.len(), 2u);
  auto removed = manager.remove(a);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->info.name, "a");
  EXPECT_EQ(removed->info.scale, 1.0f);
  EXPECT_FALSE(manager.contains(a));
  EXPECT_EQ(manager.remove(a).error().message(), "adapter not loaded: " + a.text());
  ASSERT_TRUE(manager.remove(b));
  EXPECT_TRUE(manager.is_empty());
}

TEST(DefaultAdapterManager, ConcurrentWritersAndReaders) {
  DefaultAdapterManager manager;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&manager] {
      for (int i = 0; i < 200; ++i) {
        const AdapterId id = manager.register_from_metadata_unchecked(metadata("/p"));
        // A thread must see its own registration at once, even while the others write.
        EXPECT_TRUE(manager.contains(id));
        (void)manager.len();
        if (i % 2 == 0) {
          EXPECT_TRUE(manager.remove(id));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each thread registers 200 and removes the 100 with even i, so 8 x 100 remain.
  EXPECT_EQ(manager.len(), 800u);
}

}  // namespace
}  // namespace rudivir::adapter_serving

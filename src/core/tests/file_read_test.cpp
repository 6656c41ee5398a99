// Whole-file and positioned reads of regular files, with their refusals.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/file_read.h"

namespace rudivir::core {
namespace {

namespace fs = std::filesystem;

class FileReadTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rudivir-file-read-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  fs::path dir_;
};

TEST_F(FileReadTest, WholeFilesWithinTheirLimit) {
  std::string large(200'000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i % 251);
  struct Case {
    std::string bytes;
    std::uint64_t limit;
    bool fits;
  };
  const Case cases[] = {
      {"", 0, true},          {"abc", 3, true},        {"abc", 2, false},
      {large, UINT64_MAX, true}, {large, large.size(), true}, {large, large.size() - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes.size()) + " bytes, limit " + std::to_string(c.limit));
    auto read = read_regular_file(write("f", c.bytes), c.limit);
    if (c.fits) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, c.bytes);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), std::errc::file_too_large);
    }
  }
}

TEST_F(FileReadTest, DirectoriesPipesAndMissingFilesAreRefused) {
  EXPECT_EQ(read_regular_file(dir_.string()).error(), std::errc::is_a_directory);
  EXPECT_EQ(read_regular_file((dir_ / "absent").string()).error(), std::errc::no_such_file_or_directory);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // No writer: a blocking open would wait here for ever.
  auto fifo = read_regular_file((dir_ / "fifo").string());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), not_a_regular_file());
  EXPECT_EQ(fifo.error().message(), "not a regular file");
  EXPECT_EQ(RegularFile::open((dir_ / "fifo").string()).error(), not_a_regular_file());
}

TEST_F(FileReadTest, PositionedReadsStopAtTheEnd) {
  auto file = RegularFile::open(write("f", "0123456789"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 10u);
  char out[8] = {};
  EXPECT_EQ(file->read_at(3, out, 4).value(), 4u);
  EXPECT_EQ(std::string(out, 4), "3456");
  EXPECT_EQ(file->read_at(7, out, 8).value(), 3u);
  EXPECT_EQ(std::string(out, 3), "789");
  EXPECT_EQ(file->read_at(10, out, 8).value(), 0u);
}

}  // namespace
}  // namespace rudivir::core

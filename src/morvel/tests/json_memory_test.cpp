#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "morvel/json_memory.h"

namespace rudivir::morvel {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "json_memory_XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  std::string file(std::string_view name) const { return dir_ + "/" + std::string(name); }

 private:
  std::string dir_;
};

TEST(JsonBackendTest, OperationsRewriteTheFileAndKeysListWhatIsHeld) {
  TempDir dir;
  JsonBackend memory(dir.file("memory.json"));
  EXPECT_TRUE(memory.keys()->empty());
  EXPECT_FALSE(*memory.get("goal"));

  ASSERT_TRUE(memory.set("goal", core::Value("first")));
  ASSERT_TRUE(memory.set("last_response", core::Value(std::int64_t{7})));
  ASSERT_TRUE(memory.set("goal", core::Value("second")));
  EXPECT_EQ(**memory.get("goal"), core::Value("second"));
  EXPECT_EQ(read_file(dir.file("memory.json")), "{\n  \"goal\": \"second\",\n  \"last_response\": 7\n}");
  EXPECT_FALSE(std::filesystem::exists(dir.file(".memory.json.tmp")));

  std::vector<std::string> keys = *memory.keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"goal", "last_response"}));

  // Removing a missing key still rewrites the file.
  std::filesystem::remove(dir.file("memory.json"));
  ASSERT_TRUE(memory.remove("absent"));
  EXPECT_TRUE(std::filesystem::exists(dir.file("memory.json")));
  ASSERT_TRUE(memory.remove("goal"));
  EXPECT_EQ(*memory.keys(), (std::vector<std::string>{"last_response"}));
  ASSERT_TRUE(memory.clear());
  EXPECT_TRUE(memory.keys()->empty());
  EXPECT_EQ(read_file(dir.file("memory.json")), "{}");
}

TEST(JsonBackendTest, AFailedPersistReportsItAndKeepsTheChange) {
  TempDir dir;
  JsonBackend memory(dir.file("missing-dir/memory.json"));
  auto written = memory.set("k", core::Value(true));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message().starts_with("memory error: failed to write temp file at " +
                                                    dir.file("missing-dir/.memory.json.tmp") + ": "));
  EXPECT_EQ(**memory.get("k"), core::Value(true));
  EXPECT_EQ(*memory.keys(), (std::vector<std::string>{"k"}));

  // A directory in the way of the rename.
  std::filesystem::create_directories(dir.file("taken/memory.json/inner"));
  JsonBackend blocked(dir.file("taken/memory.json"));
  auto renamed = blocked.set("k", core::Value(1.5));
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().message().starts_with("memory error: failed to rename temp file ")) << renamed.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir.file("taken/.memory.json.tmp")));
}

}  // namespace
}  // namespace rudivir::morvel

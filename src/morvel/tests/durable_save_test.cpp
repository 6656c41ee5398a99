// Writers of memory and checkpoint files killed at random moments of their saves: the file
// on disk is always the whole of one save, never empty, torn or a mix of two.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "core/json.h"
#include "morvel/checkpoint.h"
#include "morvel/durable_file.h"
#include "morvel/json_memory.h"

namespace rudivir::morvel {
namespace {

using core::Value;
using core::ValueMap;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "durable_save_XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  std::string file(std::string_view name) const { return dir_ + "/" + std::string(name); }

 private:
  std::string dir_;
};

// The body of save `n`: large enough that a save takes a while, and every byte tells which
// save wrote it.
Value generation(int n) {
  return Value(ValueMap{{"gen", n}, {"payload", std::string(256 * 1024, static_cast<char>('a' + n % 26))}});
}

// True when `value` is exactly what generation() made for some n.
::testing::AssertionResult is_whole_generation(const Value* value) {
  const ValueMap* map = value ? value->as_object() : nullptr;
  const Value* gen = map ? map->get("gen") : nullptr;
  const Value* payload = map ? map->get("payload") : nullptr;
  if (!gen || !gen->as_integer() || !payload || !payload->as_string()) {
    return ::testing::AssertionFailure() << "not a generation";
  }
  if (*value != generation(static_cast<int>(*gen->as_integer()))) {
    return ::testing::AssertionFailure() << "generation " << *gen->as_integer() << " mixed with another";
  }
  return ::testing::AssertionSuccess();
}

// Forks a writer that saves generation after generation with `save` and reports on a pipe
// once its first save is on disk; kills it with SIGKILL after a random delay; then `check`
// reads what is left. Several rounds, so kills land in every step of a save.
void kill_writers(const std::function<bool(int)>& save, const std::function<void()>& check) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  int next = 0;
  for (int round = 0; round < 25; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const int first = next;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      for (int n = first;; ++n) {
        if (!save(n)) ::_exit(3);
        if (n == first) {
          char byte = 1;
          if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
        }
      }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the writer failed before its first save";
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
    check();
    next = first + 1000;
  }
}

TEST(DurableSaveTest, AJsonMemoryWriterKilledMidSaveLeavesOneWholeSave) {
  TempDir dir;
  const std::string path = dir.file("memory.json");
  kill_writers(
      [&](int n) {
        JsonBackend backend(path);  // holds only this save's entry
        return backend.set("state", generation(n)).has_value();
      },
      [&] {
        auto reopened = JsonBackend::open(path);
        ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
        ASSERT_EQ(reopened->keys()->size(), 1u);
        auto state = *reopened->get("state");
        EXPECT_TRUE(is_whole_generation(state ? &*state : nullptr));
      });
}

TEST(DurableSaveTest, ACheckpointWriterKilledMidSaveLeavesOneWholeSave) {
  TempDir dir;
  const std::string store = dir.file("store");
  FileCheckpointStorage storage(store);
  AgentCheckpoint checkpoint = *AgentCheckpoint::create("agent", "model");
  checkpoint.checkpoint_id = "cp";
  kill_writers(
      [&](int n) {
        checkpoint.metadata = generation(n);
        return storage.save_now(checkpoint).has_value();
      },
      [&] {
        auto text = read_whole_file(store + "/cp.json");
        ASSERT_TRUE(text.has_value()) << text.error();
        auto read = read_agent_checkpoint(*text);
        ASSERT_TRUE(read.has_value()) << read.error().to_string();
        EXPECT_TRUE(is_whole_generation(&read->metadata));
      });
}

}  // namespace
}  // namespace rudivir::morvel

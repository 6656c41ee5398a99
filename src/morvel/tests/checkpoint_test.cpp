/*
 * Checks agent checkpoints at two levels: their JSON form, written and read back with defaults and
 * exact error texts, and the in-memory and file storages that save, load, list and remove them.
 * Storage calls are coroutines, so the tests pass each one to a small shared thread pool and block
 * until its result arrives. The file test is one long sequence over a single directory, where
 * files left by earlier steps take part in later listings, so its steps cannot be reordered
 * freely.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "core/json.h"
#include "morvel/checkpoint.h"

namespace rudivir::morvel {
namespace {

// Function-local static, so the threads start on first use and are shared by the tests that
// follow.
core::async::ThreadPoolHost& pool() {
  static core::async::ThreadPoolHost host("checkpoint-test", 2);
  return host;
}

// The dereference removes only the wrapper that block_on() adds; the storage's own result comes
// back for the caller to check. That is why a successful save is read with a second star at the
// call site.
template <typename T>
T run(boost::asio::awaitable<T> work) {
  return *core::async::block_on(pool(), std::move(work));
}

// Owns a unique directory and deletes it with everything inside. Declare it before the storage
// that uses it, so that it is destroyed last.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "checkpoint_XXXXXX").string();
    // mkdtemp() writes the chosen name over the X characters, so it needs the string's own mutable
    // buffer.
    dir_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  std::string path(std::string_view name = "") const { return name.empty() ? dir_ : dir_ + "/" + std::string(name); }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next storage call reads it.
  void write(std::string_view name, std::string_view text) const { std::ofstream(path(name)) << text; }

 private:
  std::string dir_;
};

// The members without their braces and without metadata, so that each test can add or repeat
// members. It goes in as a format argument, so its own braces are not read as placeholders.
constexpr std::string_view kRequired =
    R"("checkpoint_id":"abc","agent_name":"a","model":"m","conversation":[],"memory_snapshot":null,"tool_state":{"t":1},"created_at":"2026-01-01T00:00:00+00:00")";

TEST(AgentCheckpointTest, CreatedAndWrittenWithAllMembers) {
  auto checkpoint = AgentCheckpoint::create("agent", "gpt");
  ASSERT_TRUE(checkpoint.has_value());
  EXPECT_TRUE(std::regex_match(checkpoint->checkpoint_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_TRUE(checkpoint->created_at.ends_with("+00:00")) << checkpoint->created_at;
  // The id and time differ on each run; they are replaced so that the whole text can be compared.
  checkpoint->checkpoint_id = "abc";
  checkpoint->created_at = "2026-01-01T00:00:00+00:00";
  EXPECT_EQ(agent_checkpoint_to_json(*checkpoint),
            "{\n  \"checkpoint_id\": \"abc\",\n  \"agent_name\": \"agent\",\n  \"model\": \"gpt\",\n"
            "  \"conversation\": [],\n  \"memory_snapshot\": null,\n  \"tool_state\": null,\n"
            "  \"created_at\": \"2026-01-01T00:00:00+00:00\",\n  \"metadata\": {},\n"
            "  \"parent_checkpoint_id\": null,\n  \"pending_actions\": [],\n  \"completed_actions\": [],\n"
            "  \"workflow_state\": null\n}");

  checkpoint->conversation.push_back(ConversationTurn::text(MessageRole::User, "hi"));
  checkpoint->workflow_state = core::Value(1);
  checkpoint->parent_checkpoint_id = "p";
  auto back = read_agent_checkpoint(agent_checkpoint_to_json(*checkpoint));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // Comparing the two texts covers all written members at once, including the turn, workflow state
  // and parent set above.
  EXPECT_EQ(agent_checkpoint_to_json(*back), agent_checkpoint_to_json(*checkpoint));
}

TEST(AgentCheckpointTest, ReadingDefaultsAndErrors) {
  // Unknown members such as span_id are ignored, and absent optional ones take their defaults.
  auto lean = read_agent_checkpoint(fmt::format(R"({{{},"metadata":{{}},"span_id":"x"}})", kRequired));
  ASSERT_TRUE(lean.has_value()) << lean.error().to_string();
  EXPECT_FALSE(lean->parent_checkpoint_id.has_value());
  EXPECT_FALSE(lean->workflow_state.has_value());
  EXPECT_TRUE(lean->pending_actions.empty());
  EXPECT_TRUE(lean->memory_snapshot.is_null());

  struct Case {
    std::string text;
    std::string_view error;  // the message's start
  };
  // Of several absent fields the first in declaration order is named. An absent pending_actions is
  // fine but an explicit null is not. A repeated member is refused rather than letting the last
  // one win.
  const Case cases[] = {
      {fmt::format("{{{}}}", kRequired), "missing field `metadata`"},
      {R"({"checkpoint_id":"x"})", "missing field `agent_name`"},
      {fmt::format(R"({{{},"metadata":{{}},"pending_actions":null}})", kRequired), "invalid type: null"},
      {fmt::format(R"({{{},"metadata":{{}},"model":"n"}})", kRequired), "duplicate field `model`"},
      {R"(["abc","a","m",[],null,null,"t"])", "invalid length 7, expected struct AgentCheckpoint with 12 elements"},
      {"7", "invalid type: integer `7`, expected struct AgentCheckpoint"},
  };
  for (const auto& c : cases) {
    auto result = read_agent_checkpoint(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_TRUE(result.error().to_string().starts_with(c.error)) << result.error().to_string();
  }
  // The array form needs the eight leading members up to metadata; the four after it default,
  // which is why seven elements fail above. The time "t" passes, so reading does not check its
  // format.
  auto eight = read_agent_checkpoint(R"(["abc","a","m",[],null,null,"t",{}])");
  ASSERT_TRUE(eight.has_value()) << eight.error().to_string();
  EXPECT_TRUE(eight->completed_actions.empty());
}

TEST(CheckpointStorageTest, InMemory) {
  InMemoryCheckpointStorage storage;
  auto checkpoint = *AgentCheckpoint::create("a", "m");
  EXPECT_EQ(*run(storage.save(checkpoint)), checkpoint.checkpoint_id);
  auto other = *AgentCheckpoint::create("b", "m");
  (void)run(storage.save(other));
  EXPECT_EQ(run(storage.load(checkpoint.checkpoint_id))->agent_name, "a");
  EXPECT_EQ(run(storage.list("a"))->size(), 1u);
  EXPECT_EQ(run(storage.load("nope")).error().message(), "memory error: checkpoint not found: nope");
  // Removing an unknown id succeeds here, whereas the file storage below reports an error.
  EXPECT_TRUE(run(storage.remove("nope")).has_value());
  EXPECT_TRUE(run(storage.remove(checkpoint.checkpoint_id)).has_value());
  EXPECT_TRUE(run(storage.list("a"))->empty());
}

TEST(CheckpointStorageTest, Files) {
  TempDir tmp;
  FileCheckpointStorage storage(tmp.path("store"));
  // The storage does not create its directory on construction, so listing fails until the first
  // save makes it.
  auto never = run(storage.list("a"));
  ASSERT_FALSE(never.has_value());
  EXPECT_TRUE(never.error().message().starts_with("memory error: read dir: ")) << never.error().message();

  auto checkpoint = *AgentCheckpoint::create("a", "m");
  checkpoint.checkpoint_id = "abc";
  EXPECT_EQ(*run(storage.save(checkpoint)), "abc");
  // Same id with new content: the second save must replace the first file, not add another.
  checkpoint.metadata = core::Value(core::ValueMap{{"v", 2}});
  EXPECT_EQ(*run(storage.save(checkpoint)), "abc");
  // One file, the second content, no temporary file left.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path("store"))) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"abc.json"});
  auto loaded = run(storage.load("abc"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(core::to_json(loaded->metadata), R"({"v":2})");

  auto other = *AgentCheckpoint::create("b", "m");
  (void)run(storage.save(other));
  // Other people's files must not spoil a listing: wrong extensions, hidden names and JSON that is
  // not a checkpoint are passed over.
  tmp.write("store/notes.txt", "x");
  tmp.write("store/junk.json", "[1]");
  tmp.write("store/.hidden", "x");
  auto listed = run(storage.list("a"));
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].checkpoint_id, "abc");

  // Loading by id is stricter than listing: a file that cannot be parsed is an error here.
  tmp.write("store/lean.json", fmt::format("{{{}}}", kRequired));
  auto lean = run(storage.load("lean"));
  ASSERT_FALSE(lean.has_value());
  EXPECT_EQ(lean.error().kind, MorvelError::Kind::Serialization);
  EXPECT_NE(lean.error().message().find("missing field `metadata`"), std::string::npos);

  auto missing = run(storage.load("nope"));
  EXPECT_EQ(missing.error().message(), "memory error: read checkpoint nope: No such file or directory");
  EXPECT_EQ(run(storage.remove("nope")).error().message(), "memory error: delete checkpoint: No such file or directory");
  EXPECT_TRUE(run(storage.remove(other.checkpoint_id)).has_value());

  // Ids that are not one file name touch nothing: a file outside the store stays unread.
  tmp.write("x.json", fmt::format("{{{},\"metadata\":{{}}}}", kRequired));
  // "../x" would lead to the valid checkpoint just written outside the store, so only the id check
  // can refuse it. The explicit length of 3 keeps the zero byte, which would otherwise end the
  // string after "a".
  for (const std::string& id : std::vector<std::string>{"../x", "", ".", "..", std::string("a\0b", 3)}) {
    auto refused = run(storage.load(id));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, MorvelError::Kind::Memory);
    EXPECT_TRUE(refused.error().message().starts_with("memory error: invalid checkpoint id")) << refused.error().message();
    auto bad = checkpoint;
    bad.checkpoint_id = id;
    EXPECT_FALSE(run(storage.save(bad)).has_value());
    EXPECT_FALSE(run(storage.remove(id)).has_value());
  }
  // Still there, so the refused remove of "../x" did not reach it either.
  EXPECT_TRUE(std::filesystem::exists(tmp.path("x.json")));

  // An entry that cannot be read at all fails the whole listing, unlike unusable content. It stays
  // in the store, so later listings would fail too.
  std::filesystem::create_directory(tmp.path("store/sub.json"));
  auto broken = run(storage.list("a"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("memory error: read file: ")) << broken.error().message();

  // A rename that fails removes its temporary file; the directory in the way stays.
  auto fresh = *AgentCheckpoint::create("a", "m");
  // A file cannot be renamed over a directory, which forces the last step of save() to fail after
  // the temporary file has been written.
  std::filesystem::create_directory(tmp.path("store/" + fresh.checkpoint_id + ".json"));
  auto blocked = run(storage.save(fresh));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().message().starts_with("memory error: rename temp to final: ")) << blocked.error().message();
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path("store"))) {
    // Looks for leftovers by a leading dot and the id; if the temporary naming changes, this
    // prefix must change with it or the check passes without testing anything.
    EXPECT_FALSE(entry.path().filename().string().starts_with("." + fresh.checkpoint_id)) << entry.path();
  }
}

}  // namespace
}  // namespace rudivir::morvel

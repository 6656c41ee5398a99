/*
 * Runs the persistent memory and its JSON and SQLite backends against real files. Operations on
 * the memory object are coroutines and are driven to completion on the calling thread, while the
 * backends are also opened and called directly to check what reached the disk. Results come in two
 * layers, an error or a success that may hold no value, so a missing key can be told from a failed
 * read. Damaged or foreign files are written on purpose to pin which step refuses them and with
 * what text.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/async/block_on.h"
#include "core/json.h"
#include "morvel/persistent_memory.h"

namespace rudivir::morvel {
namespace {

using core::Value;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "persistent_memory_XXXXXX").string();
    // mkdtemp fills in the X characters inside the string's own buffer, which is why a writable
    // copy of the pattern is made first.
    dir_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  std::string file(std::string_view name) const { return dir_ + "/" + std::string(name); }
  void write(std::string_view name, std::string_view text) const { std::ofstream(file(name)) << text; }

 private:
  std::string dir_;
};

// The memory's operation, run to its end on this thread.
template <typename T>
T run(boost::asio::awaitable<T> operation) {
  // Takes the operation's result out without checking it, so an operation that yields none must
  // not be run through here.
  return *core::async::drive_here(std::move(operation));
}

std::string run_python(const std::string& script) {
  std::string out;
  // The script is wrapped in single quotes for the shell, so it must contain only double quotes.
  // The exit status is ignored; a script that fails before printing shows up as empty output.
  FILE* pipe = ::popen(("/usr/bin/python3 -c '" + script + "'").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  return out;
}

TEST(PersistentMemoryTest, FormatNames) {
  struct Case {
    std::string_view text;
    std::optional<PersistenceFormat> format;
    std::string_view quoted;
  };
  // Names match in either letter case but are not trimmed, so " json" is refused. The message
  // quotes the name as given and escapes quotes in it: a"b appears as "a\"b".
  const Case cases[] = {
      {"json", PersistenceFormat::Json, ""},      {"JSON", PersistenceFormat::Json, ""},
      {"SqLite", PersistenceFormat::Sqlite, ""},  {"xml", std::nullopt, "\"xml\""},
      {"XML", std::nullopt, "\"xml\""},           {" json", std::nullopt, "\" json\""},
      {"", std::nullopt, "\"\""},                 {"a\"b", std::nullopt, "\"a\\\"b\""},
  };
  for (const auto& c : cases) {
    auto format = parse_persistence_format(c.text);
    if (c.format) {
      ASSERT_TRUE(format.has_value()) << c.text;
      EXPECT_EQ(*format, *c.format);
    } else {
      ASSERT_FALSE(format.has_value()) << c.text;
      EXPECT_EQ(format.error().message(),
                fmt::format("memory error: unknown storage format: {}; expected \"json\" or \"sqlite\"", c.quoted));
    }
  }
}

TEST(PersistentMemoryTest, JsonBackendOpensItsFile) {
  TempDir dir;
  auto fresh = open_persistent_memory(dir.file("m.json"), PersistenceFormat::Json);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ((*fresh)->format(), PersistenceFormat::Json);
  // Opening a missing file succeeds and writes nothing; the file appears with the first store.
  EXPECT_FALSE(std::filesystem::exists(dir.file("m.json")));
  PersistentMemory memory(std::move(*fresh));
  ASSERT_TRUE(run(memory.store("goal", Value("x"))));
  ASSERT_TRUE(run(memory.store("n", Value(std::int64_t{3}))));
  // The temporary file beside the target must be gone once a store has returned.
  EXPECT_FALSE(std::filesystem::exists(dir.file(".m.json.tmp")));

  auto reopened = JsonBackend::open(dir.file("m.json"));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  // The first star takes the result, the second the value found under the key.
  EXPECT_EQ(**reopened->get("goal"), Value("x"));
  EXPECT_EQ(**reopened->get("n"), Value(std::int64_t{3}));
  EXPECT_EQ(reopened->keys()->size(), 2u);

  // When a key is repeated, the later value wins.
  dir.write("twice.json", R"({"k": 1, "k": 2})");
  EXPECT_EQ(**JsonBackend::open(dir.file("twice.json"))->get("k"), Value(std::int64_t{2}));
  // A file holding only white space counts as an empty memory, not as a parse error.
  dir.write("blank.json", " \n\t ");
  EXPECT_TRUE(JsonBackend::open(dir.file("blank.json"))->keys()->empty());
  // A top level that is not an object, text after the object, and an unfinished object are each
  // refused.
  for (std::string_view bad : {"[]", "{} x", "{"}) {
    dir.write("bad.json", bad);
    auto refused = JsonBackend::open(dir.file("bad.json"));
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_TRUE(refused.error().message().starts_with("memory error: failed to parse JSON memory file at " +
                                                      dir.file("bad.json") + ": "))
        << refused.error().message();
  }
  // A lone E9 byte is not valid UTF-8, and this is reported as a failure to read, before any parse
  // error.
  dir.write("latin.json", "{\"k\": \"\xE9\"}");
  EXPECT_TRUE(JsonBackend::open(dir.file("latin.json"))
                  .error()
                  .message()
                  .starts_with("memory error: failed to read JSON memory file at "));
}

// Each process keeps its own map and writes all of it at every set, so neither picks up the
// other's keys: the survivor holds 200 entries, not 400. What must hold is that the file parses.
TEST(PersistentMemoryTest, TwoProcessesOnOneJsonFileLeaveAValidDocument) {
  TempDir dir;
  const std::string path = dir.file("shared.json");
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = ::fork();
    // The child leaves through _exit so that it runs neither the destructor of the shared
    // temporary folder nor the rest of the test. A failed write becomes exit status 1, which the
    // parent checks.
    if (children[c] == 0) {
      JsonBackend backend(path);
      for (int i = 0; i < 200; ++i) {
        if (!backend.set(fmt::format("k{}-{}", c, i), Value(std::string(200, 'v')))) ::_exit(1);
      }
      ::_exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto last = JsonBackend::open(path);
  ASSERT_TRUE(last.has_value()) << last.error().message();
  EXPECT_EQ(last->keys()->size(), 200u);  // one writer's whole map: the last rename wins
}

TEST(PersistentMemoryTest, SqliteBackend) {
  TempDir dir;
  const std::string path = dir.file("memory.db");
  {
    auto opened = open_persistent_memory(path, PersistenceFormat::Sqlite);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    // The memory owns the backend, so leaving this block closes the database before Python opens
    // it.
    PersistentMemory memory(std::move(*opened));
    EXPECT_EQ(memory.format(), PersistenceFormat::Sqlite);
    for (std::string_view key : {"b", "a", "B"}) ASSERT_TRUE(run(memory.store(std::string(key), Value(std::string(key)))));
    ASSERT_TRUE(run(memory.store("b", Value(core::ValueMap{{"n", 1}, {"s", "x y"}}))));
    // Keys come back in byte order, not in the order stored: "B" sorts before "a" and "b". The
    // second store under "b" replaced its value without adding a key.
    EXPECT_EQ(*run(memory.keys()), (std::vector<std::string>{"B", "a", "b"}));
    EXPECT_EQ(core::to_json(**run(memory.retrieve("b"))), R"({"n":1,"s":"x y"})");
    // An absent key is a success without a value, and removing one succeeds too.
    EXPECT_FALSE(run(memory.retrieve("missing"))->has_value());
    ASSERT_TRUE(run(memory.remove("missing")));
    ASSERT_TRUE(run(memory.remove("a")));
  }
  // Python's sqlite3 reads the same table: one row per key, one-line JSON text.
  EXPECT_EQ(run_python("import sqlite3; c = sqlite3.connect(\"" + path +
                       "\"); print(list(c.execute(\"SELECT key, value FROM kv_store ORDER BY key\")))"),
            "[('B', '\"B\"'), ('b', '{\"n\":1,\"s\":\"x y\"}')]\n");
  run_python("import sqlite3; c = sqlite3.connect(\"" + path +
             "\"); c.execute(\"INSERT INTO kv_store VALUES (?, ?)\", (\"bad\", \"not json\")); c.commit()");

  auto reopened = SqliteBackend::open(path);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  // Listing the keys does not parse the values, so the broken entry is still listed; only reading
  // it fails.
  EXPECT_EQ(*(*reopened)->keys(), (std::vector<std::string>{"B", "b", "bad"}));
  auto bad = (*reopened)->get("bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("memory error: failed to deserialize value for key \"bad\": "))
      << bad.error().message();
  ASSERT_TRUE((*reopened)->clear());
  EXPECT_TRUE((*reopened)->keys()->empty());

  // A damaged table is an error on reading, never an absent key.
  {
    const std::string damaged = dir.file("damaged.db");
    {
      auto made = SqliteBackend::open(damaged);
      ASSERT_TRUE(made.has_value());
      for (int i = 0; i < 50; ++i) ASSERT_TRUE((*made)->set(fmt::format("k{}", i), Value(std::string(100, 'v'))));
    }  // the last connection closes, folding the journal into the file
    // A journal left behind could still supply good copies of the pages and hide the damage made
    // below.
    ASSERT_FALSE(std::filesystem::exists(damaged + "-wal"));
    {
      std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
      // The first 4096 bytes, with the database header, stay intact. Opening therefore still
      // succeeds, and the damage first shows when a key is read.
      file.seekp(4096);
      file << std::string(4096, '\xA5');
    }
    auto reopened_damaged = SqliteBackend::open(damaged);
    ASSERT_TRUE(reopened_damaged.has_value()) << reopened_damaged.error().message();
    auto read = (*reopened_damaged)->get("k7");
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().message().starts_with("memory error: failed to read key \"k7\" from SQLite: "))
        << read.error().message();
  }

  // A file that is not a database is refused, never read as empty.
  std::ofstream(dir.file("junk.db")) << std::string(4096, 'j');
  auto junk = SqliteBackend::open(dir.file("junk.db"));
  EXPECT_FALSE(junk.has_value());
}

}  // namespace
}  // namespace rudivir::morvel

// The file reader, writer, directory reader and CSV processor against files made in a
// fresh temporary directory.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "nodes/file/csv_processor_node.h"
#include "nodes/file/directory_reader_node.h"
#include "nodes/file/file_io.h"
#include "nodes/file/file_reader_node.h"
#include "nodes/file/file_writer_node.h"
#include "nodes/tests/json_fixture.h"

namespace rudivir::nodes {
namespace {

namespace fs = std::filesystem;
using core::NodeError;
using core::Value;
using core::ValueMap;
using testing::json;
using testing::json_map;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Nodes are executed directly, without a runtime, so one fixed context serves all the calls.
const core::ExecutionContext kCtx{"run", "file", {}, std::nullopt};

// Gives each test an empty directory of its own, with helpers that take names relative to it. put
// and get go around the writer node, so a test can prepare and inspect files independently of the
// code it checks.
class FileNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test runs that go on at the same time apart.
    dir_ = fs::temp_directory_path() / ("rudivir-file-nodes-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind; a directory that
    // does not exist is no error here.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(std::string_view name) const { return (dir_ / name).string(); }
  // Creates missing parent directories, so "sub/deep/y.log" needs no preparation.
  void put(std::string_view name, std::string_view bytes) const {
    fs::create_directories((dir_ / name).parent_path());
    // The stream is a temporary and closes at the end of this statement, so the bytes are written
    // out before a node opens the file. Binary mode keeps line ends as given.
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  // A file that cannot be read gives "<missing>", so a comparison fails with clear text instead of
  // using an empty result.
  std::string get(std::string_view name) const {
    auto bytes = file_io::read_whole_file(path(name));
    return bytes ? *bytes : "<missing>";
  }

  fs::path dir_;
};

// Creates a node of the given type and executes it once. A refused config and a failed execution
// come back through the same error channel, so a test that needs to tell them apart has to call
// create itself.
template <class NodeT>
std::expected<ValueMap, NodeError> run(ValueMap config, ValueMap inputs) {
  auto node = NodeT::create(std::move(config));
  if (!node) return std::unexpected(std::move(node.error()));
  return (*node)->execute(kCtx, std::move(inputs));
}

// Returns a marker on success, so a test that expects an error fails by comparison and never reads
// an absent error.
std::string message(const std::expected<ValueMap, NodeError>& result) {
  return result ? "<succeeded>" : result.error().message();
}

// ---------------------------------------------------------------------------------
// FileReaderNode

TEST_F(FileNodes, ReaderParsesByInputConfigOrExtension) {
  // The format comes from the input, then the config, then the extension. For data.json the input
  // "text" wins and the file comes back as a string.
  put("data.json", R"({"a": [1, 2]})");
  put("rows.txt", "id,name\n1,ann\n2,bob\n");
  put("conf.toml", "x = 1\n");
  put("empty.bin", "");
  struct Case {
    std::string_view file;
    std::string_view config;
    std::optional<std::string_view> format;
    std::string_view want_content;  // JSON
    std::string_view want_format;
  };
  // The name "yaml" is unknown and counts as not given, so data.json is still read as JSON. CSV
  // goes through here and gives rows, although the plain content parser refuses that format.
  const Case cases[] = {
      {"data.json", "{}", std::nullopt, R"({"a":[1,2]})", "json"},
      {"data.json", "{}", "text", R"("{\"a\": [1, 2]}")", "text"},
      {"data.json", "{}", "yaml", R"({"a":[1,2]})", "json"},  // unknown name falls through
      {"conf.toml", "{}", "TOML", R"({"x":1})", "toml"},
      {"rows.txt", R"({"format":"csv"})", std::nullopt, R"([{"id":"1","name":"ann"},{"id":"2","name":"bob"}])",
       "csv"},
      {"rows.txt", R"({"format":"csv"})", "text", R"("id,name\n1,ann\n2,bob\n")", "text"},
      {"empty.bin", "{}", std::nullopt, "null", "binary"},
  };
  for (const Case& c : cases) {
    ValueMap inputs{{"path", Value(path(c.file))}};
    if (c.format) inputs.insert("format", Value(*c.format));
    auto out = run<FileReaderNode>(json_map(c.config), std::move(inputs));
    ASSERT_TRUE(out) << c.file << ": " << message(out);
    // JSON text has no way to write bytes, so this case compares with an empty byte value and its
    // want_content is not used.
    if (c.file == "empty.bin") {
      EXPECT_EQ(*out->get("content"), Value::from_bytes(std::string_view()));
    } else {
      EXPECT_EQ(*out->get("content"), json(c.want_content)) << c.file;
    }
    EXPECT_EQ(*out->get("format"), Value(c.want_format)) << c.file;
  }
}

TEST_F(FileNodes, ReaderRefusesWhatItCannotRead) {
  put("ten.txt", "0123456789");
  put("empty.json", "");
  fs::create_directories(path("sub"));
  // Runs the reader on one file with the given size limit and otherwise default settings.
  const auto limited = [&](std::int64_t limit, std::string_view file) {
    return run<FileReaderNode>(ValueMap{{"max_size_bytes", Value(limit)}}, ValueMap{{"path", Value(path(file))}});
  };
  // The limit is inclusive, so a 10-byte file passes at 10 and fails at 9. Zero is a real limit
  // that refuses the file, while -1 lets it through.
  EXPECT_TRUE(limited(10, "ten.txt"));
  EXPECT_EQ(message(limited(9, "ten.txt")), "resource limit exceeded: file_size (limit: 9 bytes)");
  EXPECT_EQ(message(limited(0, "ten.txt")), "resource limit exceeded: file_size (limit: 0 bytes)");
  EXPECT_EQ(*limited(-1, "ten.txt")->get("size_bytes"), Value(10));

  // A path that is not a string is reported as missing, not as a wrong type.
  EXPECT_EQ(message(run<FileReaderNode>({}, ValueMap{{"path", Value(7)}})), "missing required input: path");
  // The wording shows which step failed. A path that does not exist fails on access; a directory
  // passes that step and fails on reading; an empty .json file is read and fails on parsing.
  EXPECT_THAT(message(run<FileReaderNode>({}, ValueMap{{"path", Value(path("nope.txt"))}})),
              StartsWith("node execution failed: cannot access file '" + path("nope.txt") + "': "));
  EXPECT_THAT(message(run<FileReaderNode>({}, ValueMap{{"path", Value(path("sub"))}})),
              StartsWith("node execution failed: failed to read file '" + path("sub") + "': "));
  EXPECT_THAT(message(run<FileReaderNode>({}, ValueMap{{"path", Value(path("empty.json"))}})),
              StartsWith("node execution failed: JSON parse failed: "));
}

// ---------------------------------------------------------------------------------
// FileWriterNode

TEST_F(FileNodes, WriterSerialisesByFormat) {
  // The wanted bytes are compared with the file on disk, and their length with the reported
  // size_bytes.
  struct Case {
    std::string_view file;
    Value content;
    std::optional<std::string_view> format;
    std::string_view want_bytes;
    std::string_view want_format;
  };
  // Text output writes a string as it is, keeps the point in 2.0 and puts an object on one line.
  // Bytes depend on the format: raw in .bin, a "<3 bytes>" note in .txt and base64 in .json, where
  // 01 02 03 splits into the six-bit values 0, 16, 8, 3, that is "AQID". JSON files are indented
  // by two spaces, have sorted keys and end without a line break. For data.csv the input format
  // overrides the extension.
  const Case cases[] = {
      {"notes.txt", Value("hello"), std::nullopt, "hello", "text"},
      {"n.txt", Value(42), std::nullopt, "42", "text"},
      {"f.txt", Value(2.0), std::nullopt, "2.0", "text"},
      {"null.txt", Value(), std::nullopt, "null", "text"},
      {"o.txt", json(R"({"x":"y"})"), std::nullopt, R"({"x": "y"})", "text"},
      {"b.txt", Value::from_bytes(std::string_view("\x01\x02\x03", 3)), std::nullopt, "<3 bytes>", "text"},
      {"b.bin", Value::from_bytes(std::string_view("\x01\x02\x03", 3)), std::nullopt, "\x01\x02\x03", "binary"},
      {"b.json", Value::from_bytes(std::string_view("\x01\x02\x03", 3)), std::nullopt, "\"AQID\"", "json"},
      {"out/report.json", json(R"({"b":1,"a":[1,2]})"), std::nullopt,
       "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}", "json"},
      {"data.csv", json(R"({"a":1})"), "json", "{\n  \"a\": 1\n}", "json"},
  };
  for (const Case& c : cases) {
    ValueMap inputs{{"path", Value(path(c.file))}, {"content", c.content}};
    if (c.format) inputs.insert("format", Value(*c.format));
    auto out = run<FileWriterNode>({}, std::move(inputs));
    ASSERT_TRUE(out) << c.file << ": " << message(out);
    EXPECT_EQ(get(c.file), c.want_bytes) << c.file;
    EXPECT_EQ(*out->get("size_bytes"), Value(static_cast<std::int64_t>(c.want_bytes.size())));
    EXPECT_EQ(*out->get("format"), Value(c.want_format));
    EXPECT_EQ(*out->get("path"), Value(path(c.file)));
  }
  // No temporary file is left beside the targets.
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    // ".tmp." is the part that the writer puts into the names of its temporary files; the walk
    // covers subdirectories because one case writes to out/.
    EXPECT_EQ(entry.path().string().find(".tmp."), std::string::npos) << entry.path();
  }
}

TEST_F(FileNodes, WriterTomlDocumentsRoundTripAndRefuseWhatTomlCannotHold) {
  // The unknown format name "yaml" is passed over and the .toml extension decides. Reading the
  // file back compares values, so the test does not depend on the layout of the TOML text.
  auto out = run<FileWriterNode>({}, ValueMap{{"path", Value(path("x.toml"))},
                                              {"format", Value("yaml")},
                                              {"content", json(R"({"k":"v","n":{"i":1},"t":[{"a":true}]})")}});
  ASSERT_TRUE(out) << message(out);
  auto back = run<FileReaderNode>({}, ValueMap{{"path", Value(path("x.toml"))}});
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->get("content"), json(R"({"k":"v","n":{"i":1},"t":[{"a":true}]})"));

  // A TOML document has to be a table and the language has no null. The last case shows that a
  // null deep inside an array is found too.
  for (std::string_view bad : {"5", R"(["a"])", R"({"a":null})", R"({"a":{"b":[null]}})"}) {
    auto failed = run<FileWriterNode>({}, ValueMap{{"path", Value(path("y.toml"))}, {"content", json(bad)}});
    EXPECT_THAT(message(failed), StartsWith("node execution failed: TOML serialization failed: ")) << bad;
  }
}

TEST_F(FileNodes, WriterModes) {
  // append writes every byte and makes no temporary file
  for (std::string_view part : {"a", "b"}) {
    // The first round creates the file and the second adds to it. size_bytes counts what one call
    // wrote, so it stays 1 although the file grows to 2 bytes.
    auto out = run<FileWriterNode>(json_map(R"({"mode":"append","atomic":true})"),
                                   ValueMap{{"path", Value(path("log.txt"))}, {"content", Value(part)}});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out->get("size_bytes"), Value(1));
  }
  EXPECT_EQ(get("log.txt"), "ab");

  // fail-if-exists, atomic or not: an existing target is never replaced
  for (std::string_view config : {R"({"mode":"FAIL"})", R"({"mode":"error_if_exists","atomic":false})"}) {
    // Puts the old content back for each config, so the second round does not depend on the first.
    put("keep.txt", "old");
    auto refused = run<FileWriterNode>(json_map(config),
                                       ValueMap{{"path", Value(path("keep.txt"))}, {"content", Value("new")}});
    EXPECT_EQ(message(refused), "node execution failed: file already exists: " + path("keep.txt")) << config;
    EXPECT_EQ(get("keep.txt"), "old");
    // The file written in the first round would make the second config refuse. In the first round
    // there is nothing to remove, which is not an error.
    fs::remove(path("fresh.txt"));
    EXPECT_TRUE(run<FileWriterNode>(json_map(config),
                                    ValueMap{{"path", Value(path("fresh.txt"))}, {"content", Value("new")}}));
    EXPECT_EQ(get("fresh.txt"), "new");
  }

  // every other mode name overwrites
  for (std::string_view config : {R"({"mode":"overwrite"})", R"({"mode":"bogus"})", R"({"mode":""})",
                                  R"({"mode":null})", R"({"atomic":false})"}) {
    // The old content is longer than the new, so bytes left over from it would show in the
    // comparison.
    put("w.txt", "old old old");
    ASSERT_TRUE(
        run<FileWriterNode>(json_map(config), ValueMap{{"path", Value(path("w.txt"))}, {"content", Value("x")}}));
    EXPECT_EQ(get("w.txt"), "x") << config;
  }
}

// Eight threads share one node and aim at the same path. If the writer looked for the file first
// and created it in a separate step, several threads could pass the look-up and more than one
// would win.
TEST_F(FileNodes, FailIfExistsLetsExactlyOneConcurrentWriterWin) {
  auto node = FileWriterNode::create(json_map(R"({"mode":"fail"})"));
  ASSERT_TRUE(node);
  std::atomic<int> wins{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // The number is captured by value, since the loop variable changes while the threads run. The
    // other captures are references, which hold because the threads are joined before the test
    // ends.
    writers.emplace_back([&, i] {
      auto out = (*node)->execute(kCtx, ValueMap{{"path", Value(path("race.txt"))},
                                                 {"content", Value(std::to_string(i))}});
      if (out) ++wins;
    });
  }
  for (auto& t : writers) t.join();
  // Which thread wins is up to the scheduler, so only the number of winners is checked.
  EXPECT_EQ(wins.load(), 1);
}

TEST_F(FileNodes, WriterErrors) {
  // Returns just the message, with "<succeeded>" standing for a write that went through.
  const auto write = [&](std::string_view config, ValueMap inputs) {
    return message(run<FileWriterNode>(json_map(config), std::move(inputs)));
  };
  EXPECT_EQ(write("{}", ValueMap{{"path", Value(5)}, {"content", Value("x")}}), "missing required input: path");
  EXPECT_EQ(write("{}", ValueMap{{"path", Value(path("a.txt"))}}), "missing required input: content");
  // The writer creates parent directories before it turns the content into bytes, so a refused
  // format still leaves the directory "d" behind.
  EXPECT_EQ(write("{}", ValueMap{{"path", Value(path("d/data.csv"))}, {"content", Value("x")}}),
            "node execution failed: CSV serialization should be handled by CSVProcessorNode");
  EXPECT_TRUE(fs::is_directory(path("d")));  // made before the format was refused
  // With create_dirs off nothing makes "no". The atomic write fails on its temporary file, which
  // sits next to the target and has the target's name plus ".tmp.". The direct write below fails
  // on the target itself.
  EXPECT_THAT(write(R"({"create_dirs":false})", ValueMap{{"path", Value(path("no/a.txt"))}, {"content", Value("x")}}),
              StartsWith("node execution failed: failed to write temp file '" + path("no/a.txt") + ".tmp."));
  EXPECT_THAT(write(R"({"create_dirs":false,"atomic":false})",
                    ValueMap{{"path", Value(path("no/a.txt"))}, {"content", Value("x")}}),
              StartsWith("node execution failed: failed to write file '" + path("no/a.txt") + "': "));
  // A plain file stands where a directory is needed, so creating the parent fails before a write
  // is tried.
  put("plain", "");
  EXPECT_THAT(write("{}", ValueMap{{"path", Value(path("plain/a.txt"))}, {"content", Value("x")}}),
              StartsWith("node execution failed: failed to create directories for '" + path("plain/a.txt") + "': "));

  // These configs are refused when the node is created, before there are inputs: a mode that is a
  // number, an atomic that is a string and an unknown key. A null mode, in contrast, is accepted
  // and overwrites.
  EXPECT_FALSE(FileWriterNode::create(json_map(R"({"mode":1})")));
  EXPECT_FALSE(FileWriterNode::create(json_map(R"({"atomic":"yes"})")));
  EXPECT_FALSE(FileWriterNode::create(json_map(R"({"bogus":true})")));
}

// Names are lower-cased but not trimmed, and an unknown name means Overwrite. So " fail" with its
// leading space replaces an existing file.
TEST(WriteModes, NamesAreLowerCasedAndUntrimmed) {
  EXPECT_EQ(parse_write_mode("APPEND"), WriteMode::Append);
  EXPECT_EQ(parse_write_mode("ErrorIfExists"), WriteMode::ErrorIfExists);
  EXPECT_EQ(parse_write_mode("error_if_exists"), WriteMode::ErrorIfExists);
  EXPECT_EQ(parse_write_mode(" fail"), WriteMode::Overwrite);
}

// A bare name has an empty parent, while a file directly under the root has "/". Repeated
// separators before the last component are dropped, so "a//b" gives "a".
TEST(FilePaths, ParentPath) {
  EXPECT_EQ(file_io::parent_path("a/b/c.txt"), "a/b");
  EXPECT_EQ(file_io::parent_path("/c.txt"), "/");
  EXPECT_EQ(file_io::parent_path("c.txt"), "");
  EXPECT_EQ(file_io::parent_path("a//b"), "a");
}

// ---------------------------------------------------------------------------------
// DirectoryReaderNode

std::vector<std::string> names_of(const ValueMap& out) {
  // The order of the entries is kept and not sorted here, so comparisons with this list also check
  // the node's own ordering.
  std::vector<std::string> names;
  for (const Value& e : out.get("entries")->array_unchecked()) {
    names.emplace_back(e.object_unchecked().get("name")->string_unchecked().view());
  }
  return names;
}

// Lists one small tree under different configs and then looks at the fields of single entries.
// Entries are ordered by name across the whole tree, not by directory, so a.txt from sub comes
// before b.Txt from the top.
TEST_F(FileNodes, DirectoryListingDepthFiltersAndOrder) {
  put("z.txt", "zz");
  put("b.Txt", "b");
  put("c.md", "ccc");
  put(".env", "e");
  put("sub/a.txt", "aaaa");
  put("sub/deep/y.log", "y");
  struct Case {
    std::string_view config;
    std::vector<std::string> want;
  };
  // A max_depth of 2 reaches the children of sub but not sub/deep/y.log, and 0 sets no limit.
  // Extensions are written without a dot and ignore case; "" picks files that have none, such as
  // .env. Globs are case-sensitive, so "?.t[a-x]t" takes a.txt and not b.Txt. An invalid glob is
  // dropped, and if no valid one is left there is no filtering. Directories are listed whatever
  // the filters say.
  const Case cases[] = {
      {"{}", {".env", "a.txt", "b.Txt", "c.md", "deep", "sub", "y.log", "z.txt"}},
      {R"({"recursive":false})", {".env", "b.Txt", "c.md", "sub", "z.txt"}},
      {R"({"max_depth":2})", {".env", "a.txt", "b.Txt", "c.md", "deep", "sub", "z.txt"}},
      {R"({"max_depth":0})", {".env", "a.txt", "b.Txt", "c.md", "deep", "sub", "y.log", "z.txt"}},
      {R"({"extensions":["TXT"]})", {"a.txt", "b.Txt", "deep", "sub", "z.txt"}},
      {R"({"extensions":[".txt"]})", {"deep", "sub"}},
      {R"({"extensions":[""]})", {".env", "deep", "sub"}},
      {R"({"glob_patterns":["*.log","["]})", {"deep", "sub", "y.log"}},
      {R"({"glob_patterns":["["]})", {".env", "a.txt", "b.Txt", "c.md", "deep", "sub", "y.log", "z.txt"}},
      {R"({"glob_patterns":["?.t[a-x]t","[!.]*.md"]})", {"a.txt", "c.md", "deep", "sub", "z.txt"}},
  };
  for (const Case& c : cases) {
    auto out = run<DirectoryReaderNode>(json_map(c.config), ValueMap{{"path", Value(dir_.string())}});
    ASSERT_TRUE(out) << c.config << ": " << message(out);
    EXPECT_EQ(names_of(*out), c.want) << c.config;
    // The count covers directories as well as files.
    EXPECT_EQ(*out->get("count"), Value(static_cast<std::int64_t>(c.want.size())));
  }

  auto all = run<DirectoryReaderNode>({}, ValueMap{{"path", Value(dir_.string())}});
  ASSERT_TRUE(all);
  // The terms are the sizes of z.txt, b.Txt, c.md, .env, a.txt and y.log, 12 bytes together.
  // Directories add nothing.
  EXPECT_EQ(*all->get("total_size_bytes"), Value(2 + 1 + 3 + 1 + 4 + 1));
  for (const Value& e : all->get("entries")->array_unchecked()) {
    const ValueMap& entry = e.object_unchecked();
    const std::string name(entry.get("name")->string_unchecked().view());
    // The extension keeps the case of the file name, although filtering ignores it.
    if (name == "b.Txt") {
      EXPECT_EQ(*entry.get("extension"), Value("Txt"));
      EXPECT_EQ(*entry.get("path"), Value(path("b.Txt")));
    }
    // A leading dot does not start an extension.
    if (name == ".env") {
      EXPECT_EQ(*entry.get("extension"), Value(""));
    }
    if (name == "sub") {
      EXPECT_EQ(*entry.get("is_dir"), Value(true));
      EXPECT_EQ(*entry.get("size_bytes"), Value(0));
    }
    // The real time depends on when the file was made, so the test only rules out the text "0".
    EXPECT_NE(*entry.get("modified"), Value("0"));
  }
}

TEST_F(FileNodes, DirectoryLinksAreEntriesNotDescended) {
  put("real/inside.txt", "i");
  fs::create_directory_symlink(path("real"), path("link"));
  // A link given as the start path is followed, and the entry paths keep the link's name instead
  // of its target's.
  auto through = run<DirectoryReaderNode>({}, ValueMap{{"path", Value(path("link"))}});
  ASSERT_TRUE(through) << message(through);
  ASSERT_EQ(names_of(*through), std::vector<std::string>{"inside.txt"});
  EXPECT_EQ(*through->get("entries")->array_unchecked()[0].object_unchecked().get("path"),
            Value(path("link") + "/inside.txt"));

  auto top = run<DirectoryReaderNode>({}, ValueMap{{"path", Value(dir_.string())}});
  ASSERT_TRUE(top);
  // inside.txt appears once, through real. If the walk entered link as well, it would be listed
  // twice.
  EXPECT_EQ(names_of(*top), (std::vector<std::string>{"inside.txt", "link", "real"}));
  for (const Value& e : top->get("entries")->array_unchecked()) {
    // A link met during the walk is not reported as a directory, even though its target is one.
    if (*e.object_unchecked().get("name") == Value("link")) {
      EXPECT_EQ(*e.object_unchecked().get("is_dir"), Value(false));
    }
  }
}

TEST_F(FileNodes, DirectoryErrorsAndWarnings) {
  put("f.txt", "x");
  // A path of the wrong kind is an invalid input, while a path that does not exist, below, is an
  // execution failure with a different prefix.
  EXPECT_EQ(message(run<DirectoryReaderNode>({}, ValueMap{{"path", Value(path("f.txt"))}})),
            "invalid input 'path': expected directory, got file");
  EXPECT_THAT(message(run<DirectoryReaderNode>({}, ValueMap{{"path", Value(path("gone"))}})),
              StartsWith("node execution failed: cannot access directory '" + path("gone") + "': "));
  EXPECT_EQ(message(run<DirectoryReaderNode>({}, ValueMap{})), "missing required input: path");

  fs::create_directories(path("empty"));
  auto empty = run<DirectoryReaderNode>({}, ValueMap{{"path", Value(path("empty"))}});
  ASSERT_TRUE(empty);
  // The whole output map is compared, so an empty directory must give an empty list and zeros,
  // with no further outputs.
  EXPECT_EQ(*empty, json_map(R"({"count":0,"entries":[],"total_size_bytes":0})"));

  // The capture has to be in place before the node runs, or the warning would be missed.
  core::ScopedLogCapture capture(core::LogLevel::Warn);
  // The bad pattern does not fail the run; it only leaves one warning that names the pattern.
  ASSERT_TRUE(run<DirectoryReaderNode>(json_map(R"({"glob_patterns":["a**b"]})"), ValueMap{{"path", Value(dir_.string())}}));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "rudivir_nodes::file::directory_reader");
  EXPECT_THAT(events[0].event, StartsWith("invalid glob pattern 'a**b': "));
}

// Checks the matcher on its own, without files. A match has to cover the whole name, so "*.log"
// refuses "x.logs".
TEST(Glob, MatchesNames) {
  struct Case {
    std::string_view pattern;
    std::string_view name;
    bool want;
  };
  // "?" takes one character and not one byte, as the two-byte "é" shows. A "]" straight after "["
  // belongs to the set. In "aXbYbZc" the second star has to take "YbZ", with the first b already
  // used. "**" is valid when it stands alone.
  const Case cases[] = {
      {"*.log", "x.log", true},     {"*.log", ".log", true},     {"*.log", "x.logs", false},
      {"?", "é", true},             {"a*b*c", "aXbYbZc", true},  {"a*b*c", "abX", false},
      {"[a-c]x", "bx", true},       {"[!a-c]x", "bx", false},    {"[]]", "]", true},
      {"**", "anything", true},     {"*", "", true},             {"A*", "a", false},
  };
  for (const Case& c : cases) {
    auto glob = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(glob) << c.pattern;
    EXPECT_EQ(glob->matches(c.name), c.want) << c.pattern << " ~ " << c.name;
  }
  // Refused are a set that is not closed and a "**" that shares its path component with other
  // characters.
  for (std::string_view bad : {"[", "[a-", "a**", "**b", "x/**y"}) EXPECT_FALSE(GlobPattern::compile(bad)) << bad;
}

// ---------------------------------------------------------------------------------
// CSVProcessorNode

TEST_F(FileNodes, CsvReadWriteTransform) {
  // Config, inputs and outputs are all JSON text, so a new case needs no code. Each want lists the
  // complete output map.
  struct Case {
    std::string_view config;
    std::string_view inputs;  // JSON
    std::string_view want;    // JSON outputs
  };
  // Reading returns column names in sorted order, so "b,a" gives a, b. Columns come from the rows,
  // which is why input with only a header reports none. A mapping to something other than a
  // string, like 5 for n, has no effect, and a source_path that is not a string is passed over in
  // favour of content.
  const Case cases[] = {
      {"{}", R"({"action":"READ","content":"b,a\n1,2\n"})",
       R"({"columns":["a","b"],"row_count":1,"rows":[{"a":"2","b":"1"}]})"},
      {R"({"has_headers":false})", R"({"action":"read","content":"b,a\n1,2\n"})",
       R"({"columns":["column_0","column_1"],"row_count":2,"rows":[{"column_0":"b","column_1":"a"},{"column_0":"1","column_1":"2"}]})"},
      {"{}", R"({"action":"read","content":"a,b\n"})", R"({"columns":[],"row_count":0,"rows":[]})"},
      {R"({"delimiter":";"})", R"({"action":"read","content":"a;b\n1;2\n"})",
       R"({"columns":["a","b"],"row_count":1,"rows":[{"a":"1","b":"2"}]})"},
      {R"({"field_mapping":{"a":"alpha","n":5}})", R"({"action":"read","content":"a,b\n1,2\n"})",
       R"({"columns":["alpha","b"],"row_count":1,"rows":[{"alpha":"1","b":"2"}]})"},
      {"{}", R"({"action":"read","source_path":7,"content":"a\n1\n"})",
       R"({"columns":["a"],"row_count":1,"rows":[{"a":"1"}]})"},
      {"{}", R"({"action":"write","data":[{"b":2,"a":"x;y"}]})",
       R"({"columns":["a","b"],"content":"a,b\nx;y,2\n","row_count":1})"},
      {R"({"has_headers":false})", R"({"action":"write","data":[{"b":2,"a":"x;y"}]})",
       R"({"columns":["a","b"],"content":"x;y,2\n","row_count":1})"},
      {"{}", R"({"action":"write","data":[{"a":"x,y"},{"a":"say \"hi\""},{"a":" pad "}]})",
       R"({"columns":["a"],"content":"a\n\"x,y\"\n\"say \"\"hi\"\"\"\n pad \n","row_count":3})"},
      // The columns are every row's keys, not the first row's alone; a row that is not an
      // object is left out.
      {"{}", R"({"action":"write","data":[{"a":1},{"b":2},7]})",
       R"({"columns":["a","b"],"content":"a,b\n1,\n,2\n","row_count":3})"},
      {"{}", R"({"action":"write","data":[]})", R"({"columns":[],"content":"","row_count":0})"},
      {"{}", R"({"action":"write","data":[1,{"a":1}]})", R"({"columns":["a"],"content":"a\n1\n","row_count":2})"},
      {"{}", R"({"action":"write","data":[{"t":true,"f":2.5,"i":3.0,"l":[1,2],"o":{"k":"v"},"n":null}]})",
       R"({"columns":["f","i","l","n","o","t"],"content":"f,i,l,n,o,t\n2.5,3.0,\"[1, 2]\",,\"{\"\"k\"\": \"\"v\"\"}\",true\n","row_count":1})"},
      {R"({"field_mapping":{"a":"z"}})", R"({"action":"transform","data":[{"a":1},5]})",
       R"({"columns":["z"],"row_count":2,"rows":[{"z":1},5]})"},
      {R"({"field_mapping":{"a":"b","b":"c"}})", R"({"action":"transform","data":[{"a":1,"b":2}]})",
       R"({"columns":["b","c"],"row_count":1,"rows":[{"b":1,"c":2}]})"},
  };
  // In the write cases, turning has_headers off leaves out the header line only. Fields are quoted
  // when they hold a comma or a quote, but not for spaces or a semicolon. Null and absent keys
  // both give an empty field. row_count is the length of the input array: [{"a":1},{"b":2},7]
  // gives 3, although only two lines of data are written.
  for (const Case& c : cases) {
    auto out = run<CSVProcessorNode>(json_map(c.config), json_map(c.inputs));
    ASSERT_TRUE(out) << c.inputs << ": " << message(out);
    // Transform keeps a row that is not an object in its place. Renames apply to the original keys
    // and do not chain: with a to b and b to c, the row a=1, b=2 becomes b=1, c=2, and the 1 does
    // not travel on to c.
    EXPECT_EQ(*out, json_map(c.want)) << c.inputs;
  }
}

TEST_F(FileNodes, CsvFilesAndErrors) {
  put("in.csv", "a,b\n1,2\n");
  // Both sources are given with different data, so the result shows that the file wins over the
  // content.
  auto read = run<CSVProcessorNode>({}, ValueMap{{"action", Value("read")},
                                                 {"source_path", Value(path("in.csv"))},
                                                 {"content", Value("x\n9\n")}});
  ASSERT_TRUE(read);
  EXPECT_EQ(*read->get("rows"), json(R"([{"a":"1","b":"2"}])"));

  // With a dest_path the text goes to the file and written_path takes the place of content in the
  // outputs. The missing "out" directory is created on the way.
  auto written = run<CSVProcessorNode>({}, ValueMap{{"action", Value("write")},
                                                    {"data", json(R"([{"a":1}])")},
                                                    {"dest_path", Value(path("out/t.csv"))}});
  ASSERT_TRUE(written);
  EXPECT_EQ(*written->get("written_path"), Value(path("out/t.csv")));
  EXPECT_FALSE(written->contains("content"));
  EXPECT_EQ(get("out/t.csv"), "a\n1\n");

  // Builds config and inputs from JSON and returns the error text, or "<succeeded>" if the call
  // went through.
  const auto fails = [](std::string_view config, std::string_view inputs) {
    return message(run<CSVProcessorNode>(json_map(config), json_map(inputs)));
  };
  EXPECT_EQ(fails("{}", "{}"), "missing required input: action");
  EXPECT_EQ(fails("{}", R"({"action":"delete"})"), "invalid input 'action': expected read, write, or transform, got delete");
  EXPECT_EQ(fails("{}", R"({"action":"read"})"), "missing required input: source_path or content");
  EXPECT_EQ(fails("{}", R"({"action":"write"})"), "missing required input: data");
  EXPECT_EQ(fails("{}", R"({"action":"write","data":{"a":1}})"),
            "invalid input 'data': expected array of objects, got object");
  // Without a mapping the data passes through unchanged and is caught only by the check after
  // processing. With a mapping, below, the rows are inspected first, so the same input gives the
  // message about data.
  EXPECT_EQ(fails("{}", R"({"action":"transform","data":"x"})"), "internal node error: expected array after processing");
  EXPECT_EQ(fails(R"({"field_mapping":{"a":"b"}})", R"({"action":"transform","data":"x"})"),
            "invalid input 'data': expected array of objects, got string");
  EXPECT_THAT(fails("{}", R"({"action":"read","source_path":"/nonexistent/x.csv"})"),
              StartsWith("node execution failed: failed to read CSV file '/nonexistent/x.csv': "));
}

}  // namespace
}  // namespace rudivir::nodes

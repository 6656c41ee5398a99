/*
 * Tests reading YAML in three layers: text to a node tree, tree to typed records, and tree to
 * JSON. The tree layer resolves plain scalars by the core schema and refuses documents that nest
 * too deep, expand too far through aliases or use unsupported features. Records are filled through
 * the traits declared here for small sample types, with errors that name the field and place. The
 * last test runs two Python YAML libraries on the same documents and compares their JSON with ours
 * as text, so it needs python3 with both installed.
 */
#include "core/yaml.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/yaml_record.h"

namespace rudivir::core {
namespace {

// Covers the field kinds a record can mix: a required string, a flag and a list that may be left
// out, and an optional number.
struct Item {
  std::string id;
  bool on = false;
  std::optional<std::uint32_t> count;
  std::vector<std::string> tags;
};

enum class Mode { Fast, Safe };

struct Holder {
  std::string name;
  Mode mode = Mode::Fast;
  std::vector<Item> items;
  std::optional<Item> extra;
};

}  // namespace

// The specialisations must stand in the namespace of the primary template, so the unnamed
// namespace closes before them and reopens after. They also have to come before the first read of
// a Holder.
template <>
struct RecordTraits<Item> {
  static constexpr std::string_view name = "Item";
  // A plain field must be present unless its member is optional, so leaving out "id" is an error
  // and leaving out "count" is not. A field_default key may be missing whatever its type.
  static constexpr auto fields = std::make_tuple(field("id", &Item::id), field_default("on", &Item::on),
                                                 field("count", &Item::count), field_default("tags", &Item::tags));
};
template <>
struct EnumTraits<Mode> {
  static constexpr std::string_view name = "Mode";
  // These texts are what documents must spell, and their order is the order in which the unknown
  // variant message lists them.
  static constexpr std::array variants{std::pair{Mode::Fast, std::string_view("fast")},
                                       std::pair{Mode::Safe, std::string_view("safe")}};
};
template <>
struct RecordTraits<Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields = std::make_tuple(field("name", &Holder::name), field("mode", &Holder::mode),
                                                 field_default("items", &Holder::items), field("extra", &Holder::extra));
};

namespace {

TEST(YamlScalars, CoreSchemaResolution) {
  struct Case {
    const char* doc;
    YamlScalarType type;
  };
  // Quotes or a !!str tag make text of anything. Without them only certain spellings count: NULL
  // is null but nUll is text, and 1_000 is text because underscores are not part of a number.
  const Case cases[] = {
      {"~", YamlScalarType::Null},       {"null", YamlScalarType::Null},   {"NULL", YamlScalarType::Null},
      {"nUll", YamlScalarType::String},  {"True", YamlScalarType::Bool},   {"yes", YamlScalarType::String},
      {"'true'", YamlScalarType::String}, {"0x1F", YamlScalarType::Int},   {"0o17", YamlScalarType::Int},
      {"-12", YamlScalarType::Int},      {"012", YamlScalarType::Int},     {"1.5e3", YamlScalarType::Float},
      {".inf", YamlScalarType::Float},   {".NaN", YamlScalarType::Float},  {"1_000", YamlScalarType::String},
      {"!!str 5", YamlScalarType::String}, {"D1-R1", YamlScalarType::String}, {"\"5\"", YamlScalarType::String},
  };
  for (const auto& c : cases) {
    auto doc = parse_yaml_document(c.doc);
    ASSERT_TRUE(doc) << c.doc << ": " << doc.error().to_string();
    EXPECT_EQ(resolve_yaml_scalar(doc->root()), c.type) << c.doc;
  }
  // 0x1F is 1 * 16 + 15 = 31, so the prefix is interpreted and not merely recognised.
  auto hex = parse_yaml_document("0x1F");
  EXPECT_EQ(yaml_integer(hex->root())->magnitude, 31U);
}

TEST(YamlDocument, RefusesWhatTheReaderMustNotTake) {
  struct Case {
    std::string doc;
    std::string message;
  };
  std::string deep;
  // The brackets are never closed. The error must come at the 129th, before the parser can
  // complain about the missing ends.
  for (int i = 0; i < 129; ++i) deep += "[";
  // Exactly 128 levels, the deepest nesting still accepted.
  std::string ok_deep;
  for (int i = 0; i < 128; ++i) ok_deep += "[";
  for (int i = 0; i < 128; ++i) ok_deep += "]";
  EXPECT_TRUE(parse_yaml_document(ok_deep));
  // An empty view may carry no pointer at all.
  auto none = parse_yaml_document(std::string_view());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no YAML document in the text");
  // Nine levels of aliases each repeating the one before ten times: 10^9 nodes.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // a0 holds 10 scalars and each later list repeats the one before 10 times, so a8 stands for 10^9
  // nodes in a text of nine short lines.
  for (int i = 1; i < 9; ++i) {
    bomb += fmt::format("a{0}: &a{0} [", i);
    for (int j = 0; j < 10; ++j) bomb += fmt::format("{}*a{}", j ? ", " : "", i - 1);
    bomb += "]\n";
  }
  // Few aliases, each repeating a long scalar: 70 MiB of text from 1 MiB.
  std::string text_bomb = "a: &a " + std::string(std::size_t{1} << 20, 'x') + "\nb: [";
  for (int i = 0; i < 70; ++i) text_bomb += "*a, ";
  text_bomb += "]\n";
  const Case cases[] = {
      {"", "no YAML document in the text"},
      {text_bomb, "aliases expand to more than 67108864 bytes at line 2 column "},
      {"# only a comment\n", "no YAML document in the text"},
      {"a: 1\n---\nb: 2\n", "expected a single YAML document, found more at line 2 column 1"},
      {deep, "nesting exceeds 128 levels at line 1 column 129"},
      {bomb, "aliases expand to more than 1000000 nodes"},
      {"a: &x [1, *x]\n", "recursive alias *x at line 1 column 11"},
      {"a: *nope\n", "unknown anchor *nope at line 1 column 4"},
      {"base: &b {k: v}\nuse:\n  <<: *b\n", "merge keys (<<) are not supported at line 3 column 3"},
      {"a: [1, 2\n", "while parsing a flow sequence, did not find expected ',' or ']'"},
  };
  for (const auto& c : cases) {
    auto doc = parse_yaml_document(c.doc);
    ASSERT_FALSE(doc) << c.doc;
    // Comparing the start lets a case leave out the position, or part of it, where only the
    // message matters.
    EXPECT_TRUE(doc.error().to_string().starts_with(c.message)) << doc.error().to_string();
  }
}

TEST(YamlDocument, AliasesShareTheirNodeAndCountTowardsDepth) {
  auto doc = parse_yaml_document("base: &b {k: v}\nuse: *b\n");
  ASSERT_TRUE(doc);
  const auto& root = doc->root();
  ASSERT_EQ(root.entries.size(), 2U);
  EXPECT_EQ(root.entries[0].second, root.entries[1].second);

  // A 100-level list repeated under 29 more levels goes past 128 through the alias.
  std::string inner(100, '[');
  inner += std::string(100, ']');
  // The mapping and 28 brackets make 29 levels, and the aliased list adds 100, giving 129. Written
  // out, the text never goes deeper than 101, so the limit is passed only if the alias counts with
  // its full depth.
  std::string outer = fmt::format("a: &d {}\nb: {}*d{}\n", inner, std::string(28, '['), std::string(28, ']'));
  auto deep = parse_yaml_document(outer);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().message.starts_with("nesting exceeds 128 levels"));
}

TEST(YamlRecords, ReadsFieldsByYamlRules) {
  // Packs the lenient readings into one document: a variant chosen by tag, a capitalised boolean,
  // a hexadecimal count, keys with no value, and an unknown key given twice.
  auto h = record_from_yaml<Holder>(
      "name: 5\n"
      "mode: !safe\n"
      "items:\n"
      "  - id: ~\n"
      "    on: TRUE\n"
      "    count: 0x10\n"
      "    tags:\n"
      "    junk: 1\n"
      "    junk: 2\n"
      "  - id:\n"
      "    count: null\n"
      "    tags: [a, 'b']\n"
      "extra:\n");
  ASSERT_TRUE(h) << h.error().to_string();
  // A string field takes the text of a plain scalar as written, so 5 is "5", and the ~ below stays
  // "~" instead of becoming null.
  EXPECT_EQ(h->name, "5");
  EXPECT_EQ(h->mode, Mode::Safe);
  ASSERT_EQ(h->items.size(), 2U);
  EXPECT_EQ(h->items[0].id, "~");
  EXPECT_TRUE(h->items[0].on);
  EXPECT_EQ(h->items[0].count, 16U);
  // A key with nothing after it reads as an empty list. An explicit ~ for a list is refused, as
  // the error cases show.
  EXPECT_TRUE(h->items[0].tags.empty());
  EXPECT_EQ(h->items[1].id, "");
  EXPECT_FALSE(h->items[1].count);
  EXPECT_EQ(h->items[1].tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(h->extra);

  // The other spelling of a variant, a mapping with the name as its only key. Leaving out items
  // and extra is accepted as well.
  auto mapped = record_from_yaml<Holder>("name: n\nmode: {fast: ~}\n");
  ASSERT_TRUE(mapped) << mapped.error().to_string();
  EXPECT_EQ(mapped->mode, Mode::Fast);
}

TEST(YamlRecords, ErrorsNameTheFieldAndPlace) {
  struct Case {
    const char* doc;
    const char* message;
  };
  // A missing field is reported at the start of its mapping, a duplicate at the second key, and a
  // bad value at the value itself. In "items: [{}]" the inner mapping opens at column 9, so the
  // missing id is placed there.
  const Case cases[] = {
      {"mode: fast\n", "missing field `name` at line 1 column 1"},
      {"name: a\nname: b\nmode: fast\n", "duplicate field `name` at line 2 column 1"},
      {"name: a\nmode: slow\n", "unknown variant `slow`, expected `fast` or `safe` at line 2 column 7"},
      {"name: a\nmode: fast\nitems: ~\n", "invalid type: null, expected a sequence at line 3 column 8"},
      {"name: a\nmode: fast\nitems: [~]\n", "invalid type: null, expected struct Item at line 3 column 9"},
      {"name: a\nmode: fast\nitems: [{}]\n", "missing field `id` at line 3 column 9"},
      {"name: a\nmode: fast\nitems: [{id: x, on: 'true'}]\n",
       "invalid type: string \"true\", expected a boolean at line 3 column 21"},
      {"name: a\nmode: fast\nitems: [{id: x, count: -1}]\n",
       "invalid value: integer `-1`, expected u32 at line 3 column 24"},
      {"name: a\nmode: fast\nitems: [{id: x, count: 4294967296}]\n",
       "invalid value: integer `4294967296`, expected u32 at line 3 column 24"},
      {"name: a\nmode: fast\nitems: [{id: x, count: 1.5}]\n",
       "invalid type: floating point `1.5`, expected u32 at line 3 column 24"},
      {"name: [a]\nmode: fast\n", "invalid type: sequence, expected a string at line 1 column 7"},
      {"- a\n", "invalid type: sequence, expected struct Holder at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto h = record_from_yaml<Holder>(c.doc);
    ASSERT_FALSE(h) << c.doc;
    EXPECT_EQ(h.error().to_string(), c.message) << c.doc;
  }
}

TEST(YamlRecords, JsonFormUnderTheCoreSchema) {
  // A tagged node becomes an object with the tag name as its single key, holding null when nothing
  // follows the tag. The word no stays text under the core schema, and 1.50 is written as 1.5.
  auto doc = parse_yaml_document("a: 0x10\nb: 'x'\nc: ~\nd: [true, 1.50]\ne: !rejected {reason: no}\nf: !pending\n");
  ASSERT_TRUE(doc);
  auto json = yaml_node_to_json(doc->root());
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"a":16,"b":"x","c":null,"d":[true,1.5],"e":{"rejected":{"reason":"no"}},"f":{"pending":null}})");
}

}  // namespace
}  // namespace rudivir::core

// Debian's PyYAML (YAML 1.1) and ruamel.yaml (YAML 1.2) read the same documents
// to the same values as our tree under the core schema.
namespace rudivir::core {
namespace {

// Stores the document in a temporary file, lets Python load it and returns the printed JSON
// without trailing newlines. The loader snippet must read the path from sys.argv[1] and leave its
// result in data. If the file cannot be created or fully written, the result is empty.
std::string python_json(const std::string& loader, const std::string& doc) {
  // A writable array, because mkstemp replaces the X characters in place with the name it chose.
  char path[] = "/tmp/rudivir-yaml-peer-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return {};
  const bool written = ::write(fd, doc.data(), doc.size()) == static_cast<ssize_t>(doc.size());
  ::close(fd);
  // Compact separators and unescaped non-ASCII characters match the form our own writer uses,
  // since the results are compared as text.
  std::string script = fmt::format(
      "import json, sys\n{}\nprint(json.dumps(data, separators=(',', ':'), ensure_ascii=False))\n", loader);
  // The quoted heredoc marker keeps the shell from expanding anything in the script. Error output
  // is merged in, so a Python failure appears in the failed comparison.
  std::string command = fmt::format("/usr/bin/python3 -c \"$(cat <<'PY'\n{}\nPY\n)\" {} 2>&1", script, path);
  std::string out;
  if (written) {
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    while (pipe && ::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pipe) ::pclose(pipe);
  }
  ::unlink(path);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(YamlPeers, PyYamlAndRuamelReadTheSameValues) {
  const std::string pyyaml =
      "import yaml\ndata = yaml.load(open(sys.argv[1], encoding='utf-8').read(), Loader=yaml.CSafeLoader)";
  const std::string ruamel =
      "from ruamel.yaml import YAML\ndata = YAML(typ='safe', pure=True).load(open(sys.argv[1], encoding='utf-8').read())";
  // Limited to spellings that YAML 1.1 and 1.2 resolve alike. They cover escapes, aliases, a block
  // literal with its newlines, and quoted scalars that look like other types.
  const std::string both[] = {
      "org:\n  org_id: o\n  name: \"Org \\u00e9\"\n  departments:\n    - id: 5\n      roles: [a, 'b', ~]\n"
      "      flag: True\n      count: -12\n      ratio: 1.5\n",
      "base: &b {k: v, n: [1, 2]}\nuse: *b\nlist:\n- *b\n- text: |\n    two\n    lines\n",
      "a: null\nb: ''\nc: \"true\"\nd: 'it''s'\ne: [ ]\nf: { }\n",
  };
  for (const auto& doc : both) {
    auto tree = parse_yaml_document(doc);
    ASSERT_TRUE(tree) << tree.error().to_string();
    const std::string ours = *yaml_node_to_json(tree->root());
    // Key order matters in this comparison. Python dictionaries keep insertion order, so both
    // sides list keys as the document does.
    EXPECT_EQ(python_json(pyyaml, doc), ours) << doc;
    EXPECT_EQ(python_json(ruamel, doc), ours) << doc;
  }
  // YAML 1.2 only: "yes" is text and 0o17 an octal integer; ruamel agrees, PyYAML (1.1) does not.
  const std::string v12 = "a: yes\nb: 0o17\nc: 0x1F\n";
  auto tree = parse_yaml_document(v12);
  ASSERT_TRUE(tree);
  // 0o17 is 1 * 8 + 7 = 15.
  EXPECT_EQ(*yaml_node_to_json(tree->root()), R"({"a":"yes","b":15,"c":31})");
  EXPECT_EQ(python_json(ruamel, v12), R"({"a":"yes","b":15,"c":31})");
}

}  // namespace
}  // namespace rudivir::core

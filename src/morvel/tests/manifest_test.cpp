/*
 * Checks how agent and app manifests are read from TOML, refused with a message, written back and
 * turned into agent cards. Most tests start from a small valid text and add keys to it. Written
 * text is read twice, by the manifest's own reader and by Python's tomllib, so a mistake shared by
 * writer and reader would still show. The Python check needs a POSIX shell and an interpreter that
 * includes tomllib.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "morvel/manifest.h"

namespace rudivir::morvel {
namespace {

// Ends with a newline so that more lines can be appended. Top-level keys must be added before any
// [governance] header, as TOML would otherwise place them inside that table.
constexpr std::string_view kRequired = "name = \"n\"\nversion = \"1.0\"\nmodule = \"pkg.mod\"\nclass_name = \"C\"\n";

// What Python's tomllib reads from `text`, as JSON.
std::string tomllib_json(const std::string& text) {
  // The process id keeps test processes that run at the same time from sharing a file. Calls
  // within one process reuse the name, so they must not overlap.
  auto path = std::filesystem::temp_directory_path() / fmt::format("manifest_{}.toml", ::getpid());
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before Python opens the file.
  std::ofstream(path) << text;
  std::string out;
  FILE* pipe = ::popen(
      fmt::format("/usr/bin/python3 -c 'import json, sys, tomllib; print(json.dumps(tomllib.load(open(sys.argv[1], "
                  "\"rb\")), sort_keys=True))' {}",
                  path.string())
          .c_str(),
      "r");
  // Output longer than the buffer arrives in pieces and is joined. If the pipe cannot be opened
  // the result is empty, and the caller's comparison fails.
  char buffer[1024];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  // Closing the pipe waits for Python to exit, so the file is removed after it has been read.
  if (pipe != nullptr) ::pclose(pipe);
  std::filesystem::remove(path);
  return out;
}

TEST(ManifestTest, ReadsChecksAndRefuses) {
  // The unknown key "author" is ignored and is missing from the text written below.
  auto lean = AgentManifest::from_toml_str(std::string(kRequired) + "author = \"me\"\n");
  ASSERT_TRUE(lean.has_value()) << lean.error().message();
  EXPECT_FALSE(lean->description.has_value());
  EXPECT_TRUE(lean->capabilities.empty() && lean->tools.empty() && lean->models.empty());
  EXPECT_FALSE(lean->governance.has_value());
  // Empty lists are written out, while an unset description or governance leaves no trace.
  EXPECT_EQ(*lean->to_toml(),
            "name = \"n\"\nversion = \"1.0\"\nmodule = \"pkg.mod\"\nclass_name = \"C\"\ncapabilities = []\ntools = []\n"
            "models = []\n");

  // Spaces around a name are kept. Blank text is refused, but accepted text is not trimmed.
  auto spaced = AgentManifest::from_toml_str("name = \" a \"\nversion = \"1\"\nmodule = \"m\"\nclass_name = \"C\"\n");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->name, " a ");

  struct Case {
    std::string text;
    std::string_view message;  // the start of the message
  };
  // In the first case name and version are both blank, and name is reported. U+3000 is a wide
  // space, so the blank check covers more than ASCII. The budget is unsigned, which rules out -1,
  // and 9223372036854775808 is one more than a signed 64-bit TOML integer can hold.
  const Case cases[] = {
      {"name = \"   \"\nversion = \"\"\nmodule = \"m\"\nclass_name = \"C\"\n",
       "validation failed: 'name' must not be empty"},
      {"name = \"n\"\nversion = \"\\u3000\"\nmodule = \"m\"\nclass_name = \"C\"\n",
       "validation failed: 'version' must not be empty"},
      {"name = \"n\"\nversion = \"1\"\n", "invalid TOML: missing field `module`"},
      {"name = 1\nversion = \"1\"\nmodule = \"m\"\nclass_name = \"C\"\n", "invalid TOML: invalid type: integer"},
      {std::string(kRequired) + "tools = \"t\"\n", "invalid TOML: invalid type: string"},
      {std::string(kRequired) + "name = \"again\"\n", "invalid TOML: "},
      {std::string(kRequired) + "[governance]\nmax_budget_microdollars = -1\n", "invalid TOML: invalid value: integer `-1`"},
      {std::string(kRequired) + "[governance]\nmax_budget_microdollars = 9223372036854775808\n", "invalid TOML: "},
      {"name = \"n", "invalid TOML: "},
      // 50,000 dotted segments would overflow the parser's stack; refused before it runs.
      {[] {
         // Gives one key of 50,001 segments, far above the limit of 128 named in the message.
         std::string deep = "a";
         for (int i = 0; i < 50'000; ++i) deep += ".a";
         return deep + " = 1\n";
       }(),
       "invalid TOML: keys and values nest deeper than 128 levels at line 1"},
  };
  for (const auto& c : cases) {
    auto result = AgentManifest::from_toml_str(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
  }

  auto app = AppManifest::from_toml_str("name = \"shop\"\nversion = \"2\"\nagents = [\"a\", \"b\"]\nx = 1\n");
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->agents, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(AppManifest::from_toml_str("name = \"shop\"\nversion = \" \"\n").error().message(),
            "validation failed: 'version' must not be empty");
}

TEST(ManifestTest, WrittenTomlReadsBackHereAndInPython) {
  // The description mixes a newline, tab, backslash and control character, all of which need
  // escaping. The budget is the largest signed 64-bit value.
  AgentManifest full{"agent \"q\"", "1.2", "pkg.m", "Cls", "line\nbreak\ttab \\ \x01",
                     {"search", "write"}, {"t"}, {}, GovernanceSection{"Supervised", std::nullopt, 9223372036854775807u}};
  auto text = full.to_toml();
  ASSERT_TRUE(text.has_value());
  // The table has to come last, because keys written after its header would belong to it.
  EXPECT_TRUE(text->ends_with("\n[governance]\nposture = \"Supervised\"\nmax_budget_microdollars = 9223372036854775807\n"))
      << *text;
  auto back = AgentManifest::from_toml_str(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, full);
  // The final newline comes from Python's print.
  EXPECT_EQ(tomllib_json(*text),
            R"({"capabilities": ["search", "write"], "class_name": "Cls", "description": "line\nbreak\ttab \\ \u0001", )"
            R"("governance": {"max_budget_microdollars": 9223372036854775807, "posture": "Supervised"}, "models": [], )"
            R"("module": "pkg.m", "name": "agent \"q\"", "tools": ["t"], "version": "1.2"})"
            "\n");

  AgentManifest empty_governance = full;
  // A governance section with nothing set is different from no section, and the difference must
  // survive writing and reading.
  empty_governance.governance = GovernanceSection{};
  auto empty_back = AgentManifest::from_toml_str(*empty_governance.to_toml());
  ASSERT_TRUE(empty_back.has_value());
  EXPECT_EQ(empty_back->governance, GovernanceSection{});

  // One above the signed limit fits the unsigned field but not a TOML integer, so writing fails
  // rather than wrapping to a negative number.
  full.governance->max_budget_microdollars = 9223372036854775808u;
  EXPECT_TRUE(full.to_toml().error().message().starts_with("TOML serialization failed: "));

  AppManifest app{"shop", "2", std::nullopt, {}};
  EXPECT_EQ(*app.to_toml(), "name = \"shop\"\nversion = \"2\"\nagents = []\n");
  EXPECT_EQ(tomllib_json(*app.to_toml()), R"({"agents": [], "name": "shop", "version": "2"})"
                                          "\n");
}

TEST(ManifestTest, AgentCardsCarryTheManifestInTheirMetadata) {
  auto bare = AgentManifest::from_toml_str(kRequired);
  ASSERT_TRUE(bare.has_value());
  auto card = bare->to_agent_card();
  ASSERT_TRUE(card.has_value()) << card.error().message();
  // A UUID in text form has 36 characters, in groups of 8, 4, 4, 4 and 12. Index 14 starts the
  // third group, after 8 + 1 + 4 + 1 characters, and holds the version digit.
  EXPECT_EQ(card->id.size(), 36u);
  EXPECT_EQ(card->id[14], '4');
  EXPECT_EQ(card->name, "n");
  EXPECT_EQ(card->description, "");
  EXPECT_TRUE(card->capabilities.empty());
  // Empty lists are left out of the metadata, although the TOML writer keeps them.
  EXPECT_EQ(core::to_json(core::Value(card->metadata)), R"({"class_name":"C","module":"pkg.mod","version":"1.0"})");
  EXPECT_TRUE(card->input_schema.empty());
  EXPECT_TRUE(card->output_schema.empty());
  // A second card from the same manifest gets a new id, so the id cannot be used to recognise the
  // manifest.
  EXPECT_NE(bare->to_agent_card()->id, card->id);

  auto full = AgentManifest::from_toml_str(std::string(kRequired) +
                                           "description = \"d\"\ncapabilities = [\"b\", \"a\"]\ntools = [\"t\"]\n"
                                           "models = [\"m1\", \"m2\"]\n[governance]\nposture = \"Supervised\"\n"
                                           "max_budget_microdollars = 5000\n");
  ASSERT_TRUE(full.has_value()) << full.error().message();
  auto rich = *full->to_agent_card();
  EXPECT_EQ(rich.description, "d");
  // Capabilities go into the card's own field, in the order given, and are not repeated in the
  // metadata.
  EXPECT_EQ(rich.capabilities, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(core::to_json(core::Value(rich.metadata)),
            R"({"class_name":"C","governance":{"max_budget_microdollars":5000,"posture":"Supervised"},)"
            R"("models":["m1","m2"],"module":"pkg.mod","tools":["t"],"version":"1.0"})");

  auto empty_section = AgentManifest::from_toml_str(std::string(kRequired) + "[governance]\n");
  ASSERT_TRUE(empty_section.has_value());
  // A section that is present but empty is carried over as {}, not dropped like an empty list.
  EXPECT_EQ(core::to_json(*empty_section->to_agent_card()->metadata.get("governance")), "{}");
}

}  // namespace
}  // namespace rudivir::morvel

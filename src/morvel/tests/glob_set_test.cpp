/*
 * Checks the matching rules and error texts of compiled glob sets, then the accepted dimension
 * names and the wording of several agent errors. A list of patterns compiles into one set or fails
 * with the first bad pattern and its reason; the set then tells whether a text matches and which
 * patterns matched. The tests are mostly tables of input and expected result and share no state.
 */
#include "morvel/glob_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvel/agent_errors.h"
#include "zelk/plan_gradient.h"

namespace rudivir::morvel {
namespace {

TEST(GlobSetTest, PatternsMatchWholeTexts) {
  struct Case {
    std::string_view glob;
    std::string_view text;
    bool match;
  };
  const Case cases[] = {
      {"src/**", "src/a/b.rs", true},
      {"src/**", "src", false},
      {"src/**", "srcx/a", false},
      {"**/*.md", "README.md", true},
      {"**/*.md", "docs/a/b.md", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"**", "anything/at/all", true},
      {"*.txt", "dir/notes.txt", true},  // "*" also crosses "/"
      {"?", "/", true},
      {"?", "ab", false},
      {"file?.log", "file1.log", true},
      {"*.TXT", "a.txt", false},  // case-sensitive
      {"[abc]x", "bx", true},
      {"[!abc]x", "bx", false},
      {"[^abc]x", "dx", true},
      {"[a-c]", "b", true},
      {"[a-c]", "d", false},
      {"[]]", "]", true},
      {"[a-]", "-", true},
      {"{foo,bar}.rs", "bar.rs", true},
      {"{foo,bar}.rs", "baz.rs", false},
      {"foo{,.txt}", "foo", false},  // an empty alternate matches nothing
      {"foo{,.txt}", "foo.txt", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "axb", false},
      {"a.b", "axb", false},  // regex characters are literal
      {"(x)+$", "(x)+$", true},
      {"secrets/*", "secrets/line\nbreak", true},
  };
  for (const auto& c : cases) {
    // One pattern per set, so a match can come from this row's glob alone.
    auto set = compile_glob_set({std::string(c.glob)});
    ASSERT_TRUE(set) << c.glob << ": " << set.error().message();
    EXPECT_EQ(set->is_match(c.text), c.match) << c.glob << " ~ " << c.text;
  }
}

// Also covers an empty list and the indexes that matches() returns.
TEST(GlobSetTest, SyntaxErrorsNameTheFirstBadPattern) {
  struct Case {
    std::string_view glob;
    std::string_view reason;
  };
  const Case cases[] = {
      {"[", "unclosed character class; missing ']'"},
      {"src/[a-", "unclosed character class; missing ']'"},
      {"[z-a]", "invalid range; 'z' > 'a'"},
      {"a**", "invalid use of **; must be one path component"},
      {"**b", "invalid use of **; must be one path component"},
      {"{a,{b}}", "nested alternate groups are not allowed"},
      {"a}", "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"},
      {"{a,b", "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
      {"a\\", "dangling '\\'"},
  };
  for (const auto& c : cases) {
    // The valid pattern in front shows that the error carries the failing glob, not simply the
    // first in the list.
    auto set = compile_glob_set({"ok/*", std::string(c.glob)});
    ASSERT_FALSE(set) << c.glob;
    EXPECT_EQ(set.error().glob, c.glob);
    EXPECT_EQ(set.error().reason, c.reason) << c.glob;
  }
  EXPECT_EQ(compile_glob_set({"src/**", "["}).error().message(),
            "error parsing glob '[': unclosed character class; missing ']'");
  // Both patterns are malformed, and the one that comes earlier in the list is reported.
  EXPECT_EQ(compile_glob_set({"[", "{"}).error().glob, "[");  // list order decides

  // An empty list is not an error; it compiles to a set without patterns, which matches neither
  // text tried here.
  auto empty = compile_glob_set({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(empty->is_match(""));
  EXPECT_FALSE(empty->is_match("x"));

  auto set = compile_glob_set({"*.rs", "src/**", "docs/*.md"});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 3u);
  // The numbers are positions in the list given to compile_glob_set. "*.rs" is among them because
  // "*" also crosses the slash in "src/main.rs".
  EXPECT_EQ(set->matches("src/main.rs"), (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(set->matches("notes.txt").empty());
}

// Names are compared with case, so "Financial" is refused. data_access and communication are
// envelope dimensions too, but not ones that get used up.
TEST(DimensionNameTest, OnlyDepletableDimensions) {
  for (std::string_view ok : {"financial", "operational", "temporal"}) EXPECT_TRUE(zelk::check_dimension_name(ok)) << ok;
  for (std::string_view bad : {"data_access", "communication", "", "Financial"}) {
    auto refused = zelk::check_dimension_name(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().to_string(), "unknown depletable dimension: " + std::string(bad));
  }
}

// Pins the exact wording of each error kind, including the order in which the fields are put into
// the text.
TEST(AgentFrameworkErrorTest, ManifestSandboxAndScopeTexts) {
  using S = ContextScopeError::Kind;
  auto parent = *core::Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
  auto other = *core::Uuid::parse("00000000-0000-4000-8000-000000000001");
  struct Row {
    // Held as a string because message() is called on a temporary error that is gone once the
    // table is built.
    std::string text;
    std::string_view expected;
  };
  // In the scope rows the two numbers are the offending level and then the bound it breaks: 4 and
  // 2 print as TopSecret and Confidential, 3 and 1 as Secret and Restricted. The expected parent
  // is printed bare, while the actual one is written as None or Some(...), so a missing parent
  // stays distinct from a wrong one.
  const Row rows[] = {
      {ManifestError{ManifestError::Kind::InvalidToml, "line 1"}.message(), "invalid TOML: line 1"},
      {ManifestError{ManifestError::Kind::Validation, "name is empty"}.message(), "validation failed: name is empty"},
      {ManifestError{ManifestError::Kind::Io, "No such file or directory"}.message(),
       "I/O error reading manifest: No such file or directory"},
      {ManifestError{ManifestError::Kind::Serialization, "out of range"}.message(), "TOML serialization failed: out of range"},
      {PathSandboxError{PathSandboxError::Kind::AccessDenied, ".env", "**/.env"}.message(),
       "access denied: .env matches deny pattern **/.env"},
      {PathSandboxError{PathSandboxError::Kind::TraversalBlocked, "../x", "/proj"}.message(),
       "path traversal blocked: ../x resolves outside project root /proj"},
      {PathSandboxError{PathSandboxError::Kind::ResolutionFailed, "loop"}.message(), "path resolution failed: loop"},
      {ContextScopeError{S::ProjectionNotSubset}.message(), "projection not subset of parent"},
      {ContextScopeError{S::WriteDenied, "k"}.message(), "write projection denied key: k"},
      {ContextScopeError{S::InvalidGlob, "error parsing glob '[': x"}.message(),
       "invalid glob pattern: error parsing glob '[': x"},
      {ContextScopeError{S::ClearanceExceedsParent, {}, 4, 2}.message(),
       "clearance TopSecret exceeds parent clearance Confidential"},
      {ContextScopeError{S::ClassificationExceedsScope, "salary", 3, 1}.message(),
       "classification Secret exceeds scope clearance Restricted for key: salary"},
      {ContextScopeError{S::DefaultClassificationExceeds, {}, 2, 0}.message(),
       "default classification Confidential exceeds effective clearance Public"},
      {ContextScopeError{S::NotAChild, {}, 0, 0, parent, std::nullopt}.message(),
       "scope is not a child: expected parent 6f9619ff-8b86-d011-b42d-00c04fc964ff, got None"},
      {ContextScopeError{S::NotAChild, {}, 0, 0, parent, other}.message(),
       "scope is not a child: expected parent 6f9619ff-8b86-d011-b42d-00c04fc964ff, got "
       "Some(00000000-0000-4000-8000-000000000001)"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.text, row.expected);
}

}  // namespace
}  // namespace rudivir::morvel

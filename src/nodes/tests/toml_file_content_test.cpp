#include <string>

#include <gtest/gtest.h>

#include "nodes/file/file_format.h"

namespace rudivir::nodes {
namespace {

// "a.a.…a" with n segments.
std::string dotted(std::size_t n) {
  std::string out(2 * n - 1, '.');
  for (std::size_t i = 0; i < out.size(); i += 2) out[i] = 'a';
  return out;
}

TEST(TomlFileContent, DeepDocumentIsRefusedBeforeTheParser) {
  auto parsed = parse_file_content(dotted(50000).append(" = 1\n"), FileFormat::Toml);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(),
            "node execution failed: TOML parse failed: keys and values nest deeper than 128 levels at line 1");
  auto fine = parse_file_content(std::string("[").append(dotted(3)).append("]\nb.c = 1\n"), FileFormat::Toml);
  ASSERT_TRUE(fine) << fine.error().message();
}

}  // namespace
}  // namespace rudivir::nodes

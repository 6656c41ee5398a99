/*
 * Checks how data paths are brought to one spelling, which declared sources are refused and with
 * what reason, and which deny entries could never match. A result of nullopt means the input is
 * acceptable. The last part puts denied operations into an envelope and expects an explanation
 * when an entry is spelled in a form the action descriptor does not carry.
 */
#include "zelk/data_path.h"

#include <gtest/gtest.h>

#include <string>

namespace rudivir::zelk {
namespace {

TEST(DataPath, NormalisesToOneCanonicalSpelling) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {" ./Data\\Reports//Q1/./ ", "data/reports/q1"},
      {"./", "."},
      {"/.", "/"},
      {"a/b/.", "a/b"},
      {".//a", "a"},
      {"a/../B", "a/../b"},
      {"/", "/"},
      {"   ", ""},
  };
  // Spaces are trimmed, backslashes become slashes, case is lowered, and doubled separators and
  // "." segments go, but ".." is kept and not resolved.
  for (const auto& c : cases) EXPECT_EQ(normalize_data_path(c.in), c.out) << c.in;
}

TEST(DataPath, DeclarationsAndDenyEntries) {
  struct Case {
    std::string_view declared;
    std::optional<std::string_view> reason;
  } cases[] = {
      {"reports/q1", std::nullopt},
      {"", "empty"},
      {std::string_view("x\0y", 3), "contains a non-printable or non-ASCII character"},
      {"a%2e", "contains a percent-escape"},
      {" a", "has leading or trailing whitespace"},
      {"a/../b", "contains a '..' path segment"},
      {"a..b", std::nullopt},
      {"a//b", "contains a doubled path separator"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_data_source_declaration(c.declared), c.reason) << c.declared;
  // Length is checked as well as content: 513 plain letters are refused.
  EXPECT_EQ(validate_data_source_declaration(std::string(513, 'a')), "exceeds maximum length");

  // Unlike "..", or a percent-escape, capitals and backslashes do not make a deny entry
  // unreachable.
  EXPECT_EQ(deny_entry_unreachable_reason("Reports\\Q1"), std::nullopt);
  EXPECT_EQ(deny_entry_unreachable_reason("secret/../x"), "contains a '..' path segment");
  EXPECT_EQ(deny_entry_unreachable_reason("a%2fb"), "contains a percent-escape");

  qorv::ConstraintEnvelope env;
  env.dimensions.operational = qorv::OperationalConstraints{};
  env.dimensions.operational->denied_operations = {"GET /admin"};
  EXPECT_EQ(envelope_descriptor_problem(env), std::nullopt);
  // The clean first entry stays in the list, so the check has to look past it.
  env.dimensions.operational->denied_operations.push_back("GET /%61dmin");
  EXPECT_EQ(envelope_descriptor_problem(env),
            "unusable denied_operations entry: `GET /%61dmin` cannot match the action descriptor (contains a "
            "percent-escape, but the action descriptor carries the DECODED path); it would be accepted but never fire "
            "as written. The descriptor is `\"<METHOD> <decoded-path>\"` — declare the DECODED spelling, e.g. `GET "
            "/admin` rather than `GET /%61dmin`");
  env.dimensions.operational->denied_operations = {"GET /\u2028x"};
  EXPECT_NE(envelope_descriptor_problem(env)->find("contains a control character"), std::string::npos);
}

}  // namespace
}  // namespace rudivir::zelk

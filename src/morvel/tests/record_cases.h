// Table checks of record readers: each case's text is read and written back, or its
// error message is compared with the position cut off.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rudivir::morvel::testing {

// The reading of `text` by `read`: its written form on success, else "error: <message>"
// with the position cut off.
template <class Read>
std::string outcome(Read read, const std::string& text) {
  auto v = read(text);
  if (v) return to_json(*v);
  std::string m = v.error().to_string();
  auto at = m.rfind(" at line ");
  EXPECT_NE(at, std::string::npos) << m;
  return "error: " + m.substr(0, at);
}

struct Case {
  std::string text;
  std::string expected;  // the text written back, or "error: <message>"
};

template <class Read>
void check_cases(Read read, const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(outcome(read, c.text), c.expected) << c.text;
}

}  // namespace rudivir::morvel::testing

// Signed SAML responses for tests, written by saml_fixtures.py (keys from
// python3-cryptography, signatures by xmlsec1) into a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace rudivir::saml_verify::testing_fixtures {

// A folder of this process's own holding the fixtures (test processes run side by side),
// or nothing when the signer is not installed.
inline std::optional<std::string> make_fixtures(const std::string& name) {
  std::string pattern = ::testing::TempDir() + "/" + name + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  const std::string dir = pattern;
  const std::string cmd = std::string("/usr/bin/python3 ") + RUDIVIR_SOURCE_DIR +
                          "/src/saml_verify/tests/saml_fixtures.py " + dir + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return dir;
}

// Removes a folder make_fixtures made, with everything in it.
inline void remove_fixtures(const std::optional<std::string>& dir) {
  if (!dir) return;
  std::error_code ignored;
  std::filesystem::remove_all(*dir, ignored);
}

inline std::string read_fixture(const std::string& dir, const std::string& file) {
  std::ifstream f(dir + "/" + file);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace rudivir::saml_verify::testing_fixtures

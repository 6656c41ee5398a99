// Runs a Python peer script of tests/peers/ as a child process: a JSON request on
// its standard input, its JSON answer read back. A peer that fails is a test failure.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

#include "core/json.h"
#include "core/value.h"

namespace rudivir::trust_directory::testing {

// Peers are taken from the source tree, whose root has to be defined as a string macro when the
// tests are compiled.
inline std::string peer_path(const std::string& script) {
  return std::string(RUDIVIR_SOURCE_DIR) + "/src/trust_directory/tests/peers/" + script;
}

// Request and answer travel through two temporary files that the shell redirects. A non-zero exit
// or an answer that is not JSON adds a test failure and returns a default Value, so the calling
// test keeps running.
inline core::Value run_python_peer(const std::string& script, const std::string& request) {
  // mkstemp writes the final name over the X characters, so both templates must be writable
  // arrays.
  char in_path[] = "/tmp/trustdir-peer-in-XXXXXX";
  char out_path[] = "/tmp/trustdir-peer-out-XXXXXX";
  int in_fd = ::mkstemp(in_path);
  int out_fd = ::mkstemp(out_path);
  if (in_fd < 0 || out_fd < 0) return {};
  ::close(out_fd);
  const bool written = ::write(in_fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  ::close(in_fd);
  if (!written) return {};
  const std::string line = "/usr/bin/python3 " + peer_path(script) + " < " + in_path + " > " + out_path;
  const int rc = std::system(line.c_str());
  std::ifstream f(out_path);
  std::stringstream text;
  text << f.rdbuf();
  ::unlink(in_path);
  ::unlink(out_path);
  if (rc != 0) {
    ADD_FAILURE() << "peer failed: " << line;
    return {};
  }
  auto value = core::read_json_value(text.str());
  if (!value) {
    ADD_FAILURE() << "peer answer unreadable: " << text.str();
    return {};
  }
  return std::move(*value);
}

// A value that is no object, a missing key and a member that is no string all give an empty
// string, which callers can't tell from empty text.
inline std::string text_of(const core::Value& v, std::string_view key) {
  const core::ValueMap* m = v.as_object();
  const core::Value* member = m ? m->get(key) : nullptr;
  return member && member->is_string() ? std::string(*member->as_str()) : std::string();
}

// An item that is not a string becomes an empty one, which keeps positions: ["a", 1, "b"] gives
// "a", "", "b". A missing or non-array member gives an empty list.
inline std::vector<std::string> texts_of(const core::Value& v, std::string_view key) {
  std::vector<std::string> out;
  const core::ValueMap* m = v.as_object();
  const core::Value* member = m ? m->get(key) : nullptr;
  if (member == nullptr || member->as_array() == nullptr) return out;
  for (const auto& item : *member->as_array()) out.emplace_back(item.is_string() ? *item.as_str() : "");
  return out;
}

}  // namespace rudivir::trust_directory::testing

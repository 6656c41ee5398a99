// What the ML oracle tests share: a peer script run through scripts/ml-peers in a
// process of its own (request and answer as JSON files), the conversions between
// matrices and JSON values, and the rule that a missing peer skips the test but
// fails it under CI=true. The including test target defines RUDIVIR_SOURCE_DIR.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/json.h"
#include "core/value.h"
#include "ml/core/matrix.h"

namespace rudivir::ml::testing {

inline std::filesystem::path source_dir() { return RUDIVIR_SOURCE_DIR; }

// The answer of `script` (a path below the source tree) to `request`, or why
// there is none.
inline std::expected<core::ValueMap, std::string> run_peer_script(const std::string& script,
                                                                  const core::ValueMap& request) {
  namespace fs = std::filesystem;
  const fs::path peers = source_dir() / "scripts" / "ml-peers";
  if (!fs::exists(peers)) return std::unexpected("scripts/ml-peers is not in this tree");
  if (std::system((peers.string() + " check >/dev/null 2>&1").c_str()) != 0)
    return std::unexpected("ML peers are not unpacked: run scripts/ml-peers fetch");
  const fs::path dir = fs::temp_directory_path() / ("ml_oracle_" + fs::path(script).stem().string() + "_" +
                                                    std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "in.json") << core::to_json(request);
  const std::string command = peers.string() + " run -- /usr/bin/python3 " + (source_dir() / script).string() + " " +
                              (dir / "in.json").string() + " " + (dir / "out.json").string();
  std::optional<core::ValueMap> answer;
  std::string failure = "the peer process failed: " + command;
  if (std::system(command.c_str()) == 0) {
    std::stringstream text;
    text << std::ifstream(dir / "out.json").rdbuf();
    auto parsed = core::read_json_value_map(text.str());
    if (parsed)
      answer = std::move(*parsed);
    else
      failure = "the peer's answer is not JSON";
  }
  fs::remove_all(dir);
  if (!answer) return std::unexpected(failure);
  return std::move(*answer);
}

// True when a missing peer must fail the test rather than skip it.
inline bool peers_required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true" && std::filesystem::exists(source_dir() / "scripts" / "ml-peers");
}

inline core::Value matrix_value(const Matrix& m) {
  core::ValueArray rows;
  for (std::size_t i = 0; i < m.rows; ++i) {
    core::ValueArray row;
    for (double v : m.row(i)) row.emplace_back(v);
    rows.emplace_back(std::move(row));
  }
  return core::Value(std::move(rows));
}

inline core::Value vector_value(const std::vector<double>& v) {
  core::ValueArray out;
  for (double e : v) out.emplace_back(e);
  return core::Value(std::move(out));
}

inline double number_of(const core::Value& v) {
  return v.as_float() ? *v.as_float() : static_cast<double>(*v.as_integer());
}

inline std::vector<double> vector_of(const core::Value& v) {
  std::vector<double> out;
  for (const core::Value& item : *v.as_array()) out.push_back(number_of(item));
  return out;
}

inline Matrix matrix_of(const core::Value& v) {
  const core::ValueArray& rows = *v.as_array();
  Matrix out(rows.size(), rows.empty() ? 0 : rows[0].as_array()->size());
  for (std::size_t i = 0; i < out.rows; ++i)
    for (std::size_t j = 0; j < out.cols; ++j) out(i, j) = number_of((*rows[i].as_array())[j]);
  return out;
}

}  // namespace rudivir::ml::testing

// Binds `name` to the suite's answers (a const core::ValueMap*), from `oracle`
// (a function taking std::string& why); skips or, under CI=true, fails without them.
#define REQUIRE_PEER_ORACLE(name, oracle)                             \
  std::string why_;                                                   \
  const ::rudivir::core::ValueMap* name = oracle(why_);               \
  if (name == nullptr) {                                              \
    if (::rudivir::ml::testing::peers_required()) FAIL() << why_;     \
    GTEST_SKIP() << why_;                                             \
  }

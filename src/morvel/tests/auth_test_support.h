// Helpers of the credential-strategy tests: a settable wall clock, scoped environment
// variables, form bodies and the events of the credential flows.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "http/tests/local_server.h"
#include "morvel/llm/auth/token_cache.h"
#include "morvel/llm/client.h"
#include "test_support/run.h"
#include "url/url.h"

namespace rudivir::morvel::auth::auth_testing {

using Clock = std::chrono::system_clock;
using http::testing::LocalServer;
using http::testing::ServerReply;
using http::testing::ServerRequest;
using namespace std::chrono_literals;

inline constexpr std::string_view kAuthEvents = "auth.";

// A settable wall clock shared by a strategy and its test.
struct TestClock {
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(1'700'000'000)).count());
  Clock::time_point now() const { return Clock::time_point(std::chrono::nanoseconds(ns->load())); }
  void advance(std::chrono::nanoseconds d) const { ns->fetch_add(d.count()); }
  AuthClocks clocks(std::chrono::milliseconds bound = 30'000ms) const {
    auto shared = ns;
    AuthClocks out;
    out.wall = [shared] { return Clock::time_point(std::chrono::nanoseconds(shared->load())); };
    out.exchange_bound = bound;
    return out;
  }
};

class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A file of its own holding `content`; the files are removed when the test
// program ends.
inline std::string temp_file(const std::string& content) {
  struct Made {
    std::vector<std::string> paths;
    ~Made() {
      for (const std::string& p : paths) std::remove(p.c_str());
    }
  };
  static Made made;
  char path[] = "/tmp/rudivir-auth-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path, std::ios::binary) << content;
  made.paths.emplace_back(path);
  return path;
}

inline std::map<std::string, std::string> form(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    std::string_view pair = body.substr(0, body.find('&'));
    body.remove_prefix(std::min(body.size(), pair.size() + 1));
    std::size_t eq = pair.find('=');
    out[*url::form_decode_text(pair.substr(0, eq))] = *url::form_decode_text(pair.substr(eq + 1));
  }
  return out;
}

// The names of a form body in order.
inline std::vector<std::string> form_names(std::string_view body) {
  std::vector<std::string> out;
  while (!body.empty()) {
    std::string_view pair = body.substr(0, body.find('&'));
    body.remove_prefix(std::min(body.size(), pair.size() + 1));
    out.emplace_back(pair.substr(0, pair.find('=')));
  }
  return out;
}

inline std::string auth_header(const http::Request& request) {
  auto value = http::find_header(request.headers, "Authorization");
  return value ? std::string(*value) : std::string();
}

// The Authorization header the strategy added, or its error's text.
inline std::string authorize(const AuthStrategy& strategy) {
  http::Request request = http::Request::get("https://example.com/");
  auto result = test_support::run(strategy.authorize(request));
  if (!result) return result.error().message();
  return auth_header(request);
}

// Events of the credential flows: name, level and field keys, in order.
struct SeenEvent {
  std::string name;
  core::LogLevel level;
  std::vector<std::string> keys;
  core::OwnedLogEvent raw;
};
inline std::vector<SeenEvent> auth_events(const core::ScopedLogCapture& capture) {
  std::vector<SeenEvent> out;
  for (const auto& event : capture.events()) {
    if (!event.event.starts_with(kAuthEvents)) continue;
    EXPECT_EQ(event.target, "rudivir_morvel::llm::deployment::auth");
    SeenEvent seen{event.event, event.level, {}, event};
    for (const auto& field : event.fields) seen.keys.push_back(field.key);
    out.push_back(std::move(seen));
  }
  return out;
}

// No field of any captured event holds one of `secrets` (keys, tokens, assertions, paths).
inline void expect_no_secret(const core::ScopedLogCapture& capture, std::initializer_list<std::string_view> secrets) {
  for (const auto& e : capture.events()) {
    for (const auto& f : e.fields) {
      const std::string text = e.field(f.key);
      for (std::string_view secret : secrets) {
        EXPECT_EQ(text.find(secret), std::string::npos) << e.event << " " << f.key << " holds " << secret;
      }
    }
  }
}

inline std::shared_ptr<const MintingStrategy> minting(const std::shared_ptr<const AuthStrategy>& strategy) {
  return std::dynamic_pointer_cast<const MintingStrategy>(strategy);
}

}  // namespace rudivir::morvel::auth::auth_testing

// Helpers of the enterprise node tests: ids unique to one test run (the stores are
// process-wide and shared by every test), and a log sink installed for one scope.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/uuid.h"

namespace rudivir::nodes::testing {

inline std::string unique_prefix() {
  auto uuid = core::Uuid::new_v4();
  return uuid ? uuid->simple().substr(0, 12) + "-" : std::string("fallback-");
}

class CaptureEnterpriseLogs {
 public:
  CaptureEnterpriseLogs() : sink_(std::make_shared<core::CapturingLogSink>()) {
    previous_level_ = core::log_max_level();
    core::set_log_max_level(core::LogLevel::Debug);
    previous_ = core::set_log_sink(sink_);
  }
  ~CaptureEnterpriseLogs() {
    core::set_log_sink(previous_);
    core::set_log_max_level(previous_level_);
  }
  CaptureEnterpriseLogs(const CaptureEnterpriseLogs&) = delete;
  CaptureEnterpriseLogs& operator=(const CaptureEnterpriseLogs&) = delete;

  const core::CapturingLogSink& sink() const { return *sink_; }

 private:
  std::shared_ptr<core::CapturingLogSink> sink_;
  std::shared_ptr<core::LogSink> previous_;
  core::LogLevel previous_level_;
};

}  // namespace rudivir::nodes::testing

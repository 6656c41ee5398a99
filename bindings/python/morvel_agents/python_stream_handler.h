// A Python object as the stream handler of a streaming agent run. Each callback takes the
// interpreter lock, calls the method of that name and drops its result; a call that raises
// (a missing method included) is logged at error level and the run goes on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "morvel_agents/streaming/streaming.h"
#include "toolkit/gil.h"

namespace rudivir::python {

inline constexpr std::string_view kStreamHandlerTarget = "_rudivir::morvel_agents::streaming";

class PythonStreamHandler final : public morvel_agents::StreamHandler {
 public:
  // Lock held.
  explicit PythonStreamHandler(py::handle handler) : handler_(handler) {}

  void on_start() override { call("on_start", std::nullopt); }
  void on_token(const std::string& token) override { call("on_token", token); }
  void on_end(const std::string& full_text) override { call("on_end", full_text); }
  void on_error(const morvel::AgentError& error) override { call("on_error", error.message()); }

 private:
  void call(const char* method, const std::optional<std::string>& argument) noexcept;
  PyRef handler_;
};

}  // namespace rudivir::python

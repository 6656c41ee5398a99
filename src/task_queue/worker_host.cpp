#include "task_queue/worker_host.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "utf8/utf8.h"

namespace rudivir::task_queue {

namespace {

std::optional<std::string> utf8_env(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view s(raw);
  if (!utf8::is_valid(s)) return std::nullopt;
  return std::string(s);
}

}  // namespace

std::string worker_host_name() {
  if (auto h = utf8_env("HOSTNAME")) return *h;
  if (auto h = utf8_env("HOST")) return *h;
  return "unknown";
}

}  // namespace rudivir::task_queue

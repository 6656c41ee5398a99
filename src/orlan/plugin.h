// The platform plugin interface: a plugin has a name and a set-up step, and may add
// dependencies, an unload step, an in-place reload and a health check.
#pragma once

#include "orlan/orlan_error.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace rudivir::orlan {

struct HealthStatus {
  enum class State : std::uint8_t { Healthy, Degraded, Unhealthy };
  State state = State::Healthy;
  std::string reason;  // Degraded and Unhealthy

  static HealthStatus healthy() { return {}; }
  static HealthStatus degraded(std::string why) { return {State::Degraded, std::move(why)}; }
  static HealthStatus unhealthy(std::string why) { return {State::Unhealthy, std::move(why)}; }
  friend bool operator==(const HealthStatus&, const HealthStatus&) = default;
};

// The message of the default on_reload failure, which tells a plugin manager to reload
// through on_unload and on_register instead.
inline constexpr std::string_view kReloadNotImplemented = "on_reload not implemented, falling back to unload/register cycle";

class OrlanPlugin {
 public:
  virtual ~OrlanPlugin() = default;

  virtual std::string_view name() const = 0;
  virtual std::expected<void, OrlanError> on_register() = 0;
  // Plugins that must be loaded before this one, by name.
  virtual std::vector<std::string_view> dependencies() const { return {}; }
  virtual std::expected<void, OrlanError> on_unload() { return {}; }
  virtual std::expected<void, OrlanError> on_reload() {
    return std::unexpected(OrlanError::internal(std::string(kReloadNotImplemented)));
  }
  virtual std::expected<HealthStatus, OrlanError> health_check() const { return HealthStatus::healthy(); }
};

}  // namespace rudivir::orlan

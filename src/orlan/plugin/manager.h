// The plugin manager: the loaded plugins in load order, their dependencies enforced in
// both directions, their lifecycle hooks driven and their health gathered. It knows
// nothing of what a plugin does, and has no lock: its owner serialises calls.
//
// Every failure is OrlanError::plugin with the message the operation names, and leaves
// the manager as it was (a reload whose fallback failed after on_unload leaves the plugin
// loaded, having run on_unload only).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orlan/orlan_error.h"
#include "orlan/plugin.h"

namespace rudivir::orlan {

// "healthy", "degraded:<reason>", "unhealthy:<reason>".
std::string health_text(const HealthStatus& health);
// The inverse, exact and case-sensitive; anything else is OrlanError::invalid_input
// "invalid plugin health string: "<text>", expected 'healthy', 'degraded:reason', or
// 'unhealthy:reason'".
std::expected<HealthStatus, OrlanError> parse_health_text(std::string_view text);

class PluginManager {
 public:
  // On failure the plugin is dropped.
  std::expected<void, OrlanError> load(std::unique_ptr<OrlanPlugin> plugin);
  std::expected<void, OrlanError> unload(std::string_view name);
  // In place: the plugin's own on_reload, else on_unload then on_register.
  std::expected<void, OrlanError> reload(std::string_view name);

  std::vector<std::string> list() const;
  bool is_loaded(std::string_view name) const;
  std::size_t plugin_count() const noexcept { return plugins_.size(); }
  // One entry per plugin in load order; a failing check reads as unhealthy with
  // "health check failed: <error>".
  std::vector<std::pair<std::string, HealthStatus>> health_check_all() const;

 private:
  struct Entry {
    std::string name;
    std::unique_ptr<OrlanPlugin> plugin;
  };
  std::vector<Entry>::iterator find(std::string_view name);
  std::vector<Entry>::const_iterator find(std::string_view name) const;

  std::vector<Entry> plugins_;
};

}  // namespace rudivir::orlan

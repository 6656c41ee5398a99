/*
 * Keeps the loaded plugins in load order and drives their register, unload, reload and health
 * steps. Loading demands that dependencies are already present and unloading refuses while another
 * plugin still names the target, so a plugin's dependencies stay loaded as long as it does. Hook
 * failures come back as plugin errors that carry the plugin's name and the hook's message.
 */
#include "orlan/plugin/manager.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/debug_text.h"
#include "core/log.h"

namespace rudivir::orlan {

namespace {

constexpr std::string_view kTarget = "rudivir_orlan::plugin::manager";

void log_lifecycle(std::string_view event, std::string_view plugin) {
  RUDIVIR_LOG(core::LogLevel::Info, kTarget, event, {"plugin", plugin});
}

}  // namespace

std::string health_text(const HealthStatus& health) {
  switch (health.state) {
    case HealthStatus::State::Healthy: return "healthy";
    case HealthStatus::State::Degraded: return "degraded:" + health.reason;
    case HealthStatus::State::Unhealthy: return "unhealthy:" + health.reason;
  }
  return "healthy";
}

// The inverse of health_text. Matching is exact and case-sensitive, and everything after the first
// colon is the reason: "degraded:db: slow" gives "db: slow", and "degraded:" is accepted with an
// empty reason.
std::expected<HealthStatus, OrlanError> parse_health_text(std::string_view text) {
  if (text == "healthy") return HealthStatus::healthy();
  constexpr std::string_view kDegraded = "degraded:";
  constexpr std::string_view kUnhealthy = "unhealthy:";
  if (text.starts_with(kDegraded)) return HealthStatus::degraded(std::string(text.substr(kDegraded.size())));
  if (text.starts_with(kUnhealthy)) return HealthStatus::unhealthy(std::string(text.substr(kUnhealthy.size())));
  return std::unexpected(OrlanError::invalid_input(
      fmt::format("invalid plugin health string: {}, expected 'healthy', 'degraded:reason', or 'unhealthy:reason'",
                  core::debug_str(text))));
}

// A linear search by exact name that returns end() when nothing matches; load keeps names unique,
// so there is at most one match.
std::vector<PluginManager::Entry>::iterator PluginManager::find(std::string_view name) {
  return std::find_if(plugins_.begin(), plugins_.end(), [&](const Entry& e) { return e.name == name; });
}
std::vector<PluginManager::Entry>::const_iterator PluginManager::find(std::string_view name) const {
  return std::find_if(plugins_.begin(), plugins_.end(), [&](const Entry& e) { return e.name == name; });
}

std::expected<void, OrlanError> PluginManager::load(std::unique_ptr<OrlanPlugin> plugin) {
  // Copied because the entry and the log line need the name after the plugin has been moved.
  std::string name(plugin->name());
  if (is_loaded(name)) return std::unexpected(OrlanError::plugin(fmt::format("plugin '{}' is already loaded", name)));
  for (std::string_view dependency : plugin->dependencies()) {
    // The plugin is not in the list yet, so one that names itself as a dependency is refused here
    // too.
    if (!is_loaded(dependency))
      return std::unexpected(OrlanError::plugin(
          fmt::format("Plugin '{}' requires plugin '{}' which is not loaded", name, dependency)));
  }
  // Registration comes before the insert, so a plugin that fails is destroyed on return and never
  // appears in the list.
  if (auto registered = plugin->on_register(); !registered)
    return std::unexpected(
        OrlanError::plugin(fmt::format("plugin '{}' failed to register: {}", name, registered.error().message())));
  plugins_.push_back(Entry{name, std::move(plugin)});
  log_lifecycle("plugin loaded", name);
  return {};
}

std::expected<void, OrlanError> PluginManager::unload(std::string_view name) {
  auto it = find(name);
  if (it == plugins_.end()) return std::unexpected(OrlanError::plugin(fmt::format("plugin '{}' is not loaded", name)));
  // Asked afresh at every unload: a plugin may answer from a list fixed when it was made.
  for (const Entry& other : plugins_) {
    // A plugin that names itself must not block its own unload.
    if (other.name == name) continue;
    for (std::string_view dependency : other.plugin->dependencies()) {
      if (dependency == name)
        return std::unexpected(OrlanError::plugin(
            fmt::format("Cannot unload '{}': plugin '{}' depends on it", name, other.name)));
    }
  }
  // If on_unload fails, the plugin stays loaded and the error is returned.
  if (auto unloaded = it->plugin->on_unload(); !unloaded)
    return std::unexpected(
        OrlanError::plugin(fmt::format("plugin '{}' on_unload failed: {}", name, unloaded.error().message())));
  // Taken out before the erase because the name argument may be a view into this very entry, so
  // the log line uses the saved copy.
  std::string removed = std::move(it->name);
  plugins_.erase(it);
  log_lifecycle("plugin unloaded", removed);
  return {};
}

std::expected<void, OrlanError> PluginManager::reload(std::string_view name) {
  auto it = find(name);
  if (it == plugins_.end()) return std::unexpected(OrlanError::plugin(fmt::format("plugin '{}' is not loaded", name)));
  OrlanPlugin& plugin = *it->plugin;
  // Any on_reload error, not just the default one, leads to the unload and register cycle below,
  // and its message is dropped. The same plugin object is used throughout and keeps its place in
  // the list; plugins that depend on it are not consulted.
  if (plugin.on_reload()) {
    log_lifecycle("plugin reloaded via on_reload", name);
    return {};
  }
  if (auto unloaded = plugin.on_unload(); !unloaded)
    return std::unexpected(OrlanError::plugin(
        fmt::format("plugin '{}' on_unload during reload failed: {}", name, unloaded.error().message())));
  if (auto registered = plugin.on_register(); !registered)
    return std::unexpected(OrlanError::plugin(
        fmt::format("plugin '{}' on_register during reload failed: {}", name, registered.error().message())));
  log_lifecycle("plugin reloaded via unload/register cycle", name);
  return {};
}

std::vector<std::string> PluginManager::list() const {
  std::vector<std::string> names;
  names.reserve(plugins_.size());
  for (const Entry& e : plugins_) names.push_back(e.name);
  return names;
}

bool PluginManager::is_loaded(std::string_view name) const { return find(name) != plugins_.end(); }

std::vector<std::pair<std::string, HealthStatus>> PluginManager::health_check_all() const {
  std::vector<std::pair<std::string, HealthStatus>> out;
  out.reserve(plugins_.size());
  for (const Entry& e : plugins_) {
    auto health = e.plugin->health_check();
    // A check that returns an error is reported as Unhealthy, so the result holds one item per
    // loaded plugin, in load order.
    out.emplace_back(e.name, health ? std::move(*health)
                                    : HealthStatus::unhealthy("health check failed: " + health.error().message()));
  }
  return out;
}

}  // namespace rudivir::orlan

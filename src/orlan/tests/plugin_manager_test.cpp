/*
 * Checks how plugins are loaded, unloaded, reloaded and probed for health, and how service
 * addresses are registered and handed out in turn. The plugin tests drive a PluginManager with
 * scripted plugins that share one journal and one set of failure switches, so a test can compare
 * hook order across plugins and make a hook fail after loading. Expected error texts are compared
 * in full. The last test covers a ServiceRegistry and the balancers that read from it.
 */
#include "orlan/plugin/manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "orlan/service_registry.h"

namespace rudivir::orlan {
namespace {

// A plugin that records its hooks into a shared journal and fails where told to.
struct Script {
  std::vector<std::string> journal;
  // The switches are read at each hook call, not at construction, so flipping one affects plugins
  // that are already loaded.
  bool fail_register = false;
  bool fail_unload = false;
  bool fail_health = false;
};

class Scripted final : public OrlanPlugin {
 public:
  Scripted(std::string name, std::vector<std::string> deps, std::shared_ptr<Script> script, bool own_reload = false)
      : name_(std::move(name)), deps_(std::move(deps)), script_(std::move(script)), own_reload_(own_reload) {}
  std::string_view name() const override { return name_; }
  // The views point into deps_, so they are valid only as long as the plugin itself.
  std::vector<std::string_view> dependencies() const override { return {deps_.begin(), deps_.end()}; }
  std::expected<void, OrlanError> on_register() override {
    // The entry is written before the failure check, so a hook that fails still leaves its trace
    // in the journal.
    script_->journal.push_back(name_ + ".register");
    if (script_->fail_register) return std::unexpected(OrlanError::internal("no"));
    return {};
  }
  std::expected<void, OrlanError> on_unload() override {
    script_->journal.push_back(name_ + ".unload");
    if (script_->fail_unload) return std::unexpected(OrlanError::internal("stuck"));
    return {};
  }
  std::expected<void, OrlanError> on_reload() override {
    // The base class's answer is what makes the manager fall back to unload followed by register.
    // With own_reload set, the hook handles the reload itself.
    if (!own_reload_) return OrlanPlugin::on_reload();
    script_->journal.push_back(name_ + ".reload");
    return {};
  }
  std::expected<HealthStatus, OrlanError> health_check() const override {
    if (script_->fail_health) return std::unexpected(OrlanError::internal("probe down"));
    return HealthStatus::degraded("slow");
  }

 private:
  std::string name_;
  std::vector<std::string> deps_;
  std::shared_ptr<Script> script_;
  bool own_reload_;
};

// Folds success and error text into one string, so a single comparison covers both, and error() is
// read only when there is one.
std::string failure(const std::expected<void, OrlanError>& r) { return r ? "ok" : r.error().message(); }

TEST(PluginManagerTest, DependenciesAreEnforcedBothWays) {
  auto script = std::make_shared<Script>();
  PluginManager m;
  EXPECT_EQ(failure(m.load(std::make_unique<Scripted>("b", std::vector<std::string>{"a"}, script))),
            "plugin error: Plugin 'b' requires plugin 'a' which is not loaded");
  // The missing dependency is found before on_register runs. The duplicate "a" further down is
  // likewise turned away without a journal entry.
  EXPECT_TRUE(script->journal.empty());
  ASSERT_EQ(failure(m.load(std::make_unique<Scripted>("a", std::vector<std::string>{}, script))), "ok");
  ASSERT_EQ(failure(m.load(std::make_unique<Scripted>("b", std::vector<std::string>{"a"}, script))), "ok");
  EXPECT_EQ(m.list(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(failure(m.load(std::make_unique<Scripted>("a", std::vector<std::string>{}, script))),
            "plugin error: plugin 'a' is already loaded");
  EXPECT_EQ(script->journal, (std::vector<std::string>{"a.register", "b.register"}));
  // Unloading must go in reverse: "b" needs "a", so "a" can leave only after "b" has gone.
  EXPECT_EQ(failure(m.unload("a")), "plugin error: Cannot unload 'a': plugin 'b' depends on it");
  EXPECT_EQ(failure(m.unload("b")), "ok");
  EXPECT_EQ(failure(m.unload("a")), "ok");
  EXPECT_EQ(failure(m.unload("a")), "plugin error: plugin 'a' is not loaded");
  EXPECT_EQ(m.plugin_count(), 0u);
}

TEST(PluginManagerTest, FailedHooksLeaveTheManagerAsItWas) {
  auto script = std::make_shared<Script>();
  PluginManager m;
  script->fail_register = true;
  EXPECT_EQ(failure(m.load(std::make_unique<Scripted>("x", std::vector<std::string>{}, script))),
            "plugin error: plugin 'x' failed to register: internal error: no");
  EXPECT_FALSE(m.is_loaded("x"));
  script->fail_register = false;
  for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(m.load(std::make_unique<Scripted>(n, std::vector<std::string>{}, script)));
  script->fail_unload = true;
  EXPECT_EQ(failure(m.unload("b")), "plugin error: plugin 'b' on_unload failed: internal error: stuck");
  // The reload stops at its unload step and "a" stays loaded. The later unload of "b" and the
  // final list show that neither failure removed anything.
  EXPECT_EQ(failure(m.reload("a")), "plugin error: plugin 'a' on_unload during reload failed: internal error: stuck");
  script->fail_unload = false;
  ASSERT_TRUE(m.unload("b"));
  EXPECT_EQ(m.list(), (std::vector<std::string>{"a", "c"}));
}

TEST(PluginManagerTest, ReloadUsesTheOwnHookElseTheCycleAndKeepsTheOrder) {
  auto script = std::make_shared<Script>();
  PluginManager m;
  ASSERT_TRUE(m.load(std::make_unique<Scripted>("a", std::vector<std::string>{}, script)));
  ASSERT_TRUE(m.load(std::make_unique<Scripted>("own", std::vector<std::string>{}, script, true)));
  // Drops the register entries from loading, so that the journal holds only what the reloads
  // cause.
  script->journal.clear();
  core::ScopedLogCapture capture(core::LogLevel::Info);
  ASSERT_TRUE(m.reload("a"));
  ASSERT_TRUE(m.reload("own"));
  EXPECT_EQ(script->journal, (std::vector<std::string>{"a.unload", "a.register", "own.reload"}));
  // A reloaded plugin keeps its place: "a" went through a full cycle and is still ahead of "own".
  EXPECT_EQ(m.list(), (std::vector<std::string>{"a", "own"}));
  std::vector<std::string> events;
  for (const auto& e : capture.events())
    if (e.target == "rudivir_orlan::plugin::manager") events.push_back(e.event);
  EXPECT_EQ(events, (std::vector<std::string>{"plugin reloaded via unload/register cycle", "plugin reloaded via on_reload"}));
}

TEST(PluginManagerTest, HealthIsGatheredAndReadFromText) {
  auto script = std::make_shared<Script>();
  PluginManager m;
  EXPECT_TRUE(m.health_check_all().empty());
  ASSERT_TRUE(m.load(std::make_unique<Scripted>("a", std::vector<std::string>{}, script)));
  EXPECT_EQ(health_text(m.health_check_all()[0].second), "degraded:slow");
  // A probe that returns an error is not passed on as a failure. It becomes an unhealthy status
  // with the error text as its reason.
  script->fail_health = true;
  EXPECT_EQ(health_text(m.health_check_all()[0].second), "unhealthy:health check failed: internal error: probe down");

  EXPECT_EQ(*parse_health_text("healthy"), HealthStatus::healthy());
  // The colon is required but the reason may be empty, so "degraded:" parses while a bare
  // "unhealthy" is refused below. Case and leading spaces count too.
  EXPECT_EQ(*parse_health_text("degraded:"), HealthStatus::degraded(""));
  EXPECT_EQ(*parse_health_text("unhealthy:disk"), HealthStatus::unhealthy("disk"));
  for (const char* bad : {"Healthy", " healthy", "unhealthy"}) {
    auto parsed = parse_health_text(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message(), std::string("invalid input: invalid plugin health string: \"") + bad +
                                            "\", expected 'healthy', 'degraded:reason', or 'unhealthy:reason'");
  }
}

TEST(ServiceRegistryTest, RoundRobinSharesOneRotationAcrossServices) {
  ServiceRegistry registry;
  registry.register_service("users", {"http://u1:8080/api", "http://u2"});
  LoadBalancer balancer(registry);
  // An unknown service does not advance the rotation: the first pick after it is still u1, not u2.
  EXPECT_FALSE(balancer.pick("nope"));
  std::vector<std::string> picks;
  for (int i = 0; i < 4; ++i) picks.push_back(*balancer.pick("users"));
  EXPECT_EQ(picks, (std::vector<std::string>{"http://u1:8080/api", "http://u2", "http://u1:8080/api", "http://u2"}));

  registry.register_service("b", {"B1", "B2", "B3"});
  // A new balancer starts its count at 0 and uses it for all services: users takes 0 mod 2, u1; b
  // takes 1 mod 3, B2; users takes 2 mod 2, u1 again. Separate counts would give B1 and then u2.
  LoadBalancer shared(registry);
  EXPECT_EQ(*shared.pick("users"), "http://u1:8080/api");
  EXPECT_EQ(*shared.pick("b"), "B2");
  EXPECT_EQ(*shared.pick("users"), "http://u1:8080/api");

  EXPECT_EQ((*registry.resolve("users"))[0].host, "u1");
  // "B1" is no URL, so it has no host, yet it can still be registered and picked.
  EXPECT_EQ((*registry.resolve("b"))[0].host, std::nullopt);
  // Registering a known name replaces its addresses instead of adding to them, which leaves one
  // entry and not three.
  registry.register_service("users", {"http://u3"});
  EXPECT_EQ(registry.resolve("users")->size(), 1u);
  registry.register_service("empty", {});
  EXPECT_FALSE(balancer.pick("empty"));
  registry.register_service("Zeta", {});
  // Names come back in byte order, so the capital Z sorts before the lower-case letters. Services
  // without addresses are listed and counted too.
  EXPECT_EQ(registry.service_names(), (std::vector<std::string>{"Zeta", "b", "empty", "users"}));
  EXPECT_EQ(registry.service_count(), 4u);
  EXPECT_FALSE(registry.deregister("never"));
  EXPECT_EQ((*registry.deregister("users"))[0].base_url, "http://u3");
}

}  // namespace
}  // namespace rudivir::orlan

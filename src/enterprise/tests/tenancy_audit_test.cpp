/*
 * Tests for the tenant registry, the tenant context, the masking of sensitive audit fields, the
 * audit loggers and the audit stores. Asynchronous calls go through one blocking helper that runs
 * an awaitable to its end on the shared thread pool host, so the steps of a test happen strictly
 * in order. The audit tests build events with a common helper, pass them through a logger or
 * straight into a store, and read them back by query, count or captured log records. Error texts
 * are compared literally, so a change of wording in the library shows up here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "core/json.h"
#include "core/log.h"
#include "enterprise/audit/logger.h"
#include "enterprise/tenancy/tenant.h"

namespace rudivir::enterprise {
namespace {

using core::Value;

// Blocks the calling thread until the awaitable is done and hands back its result. For void the
// return statement is dropped at compile time, because there is no value to move out.
template <class T>
T wait(boost::asio::awaitable<T> work) {
  auto r = core::async::block_on(core::async::ThreadPoolHost::shared(), std::move(work));
  EXPECT_TRUE(r.has_value());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

TEST(TenantRegistryTest, RegisterGetDeactivate) {
  TenantRegistry reg;
  TenantRegistry shared = reg;  // copies share the map
  EXPECT_EQ(wait(reg.count()), 0u);
  EXPECT_TRUE(wait(reg.list_all()).empty());
  ASSERT_TRUE(wait(reg.register_tenant(TenantInfo::create("t1", "First").with_plan("pro"))));
  // Registering through the copy must clash with the entry made through the original, and the
  // refused call must leave the first tenant's name in place.
  auto dup = wait(shared.register_tenant(TenantInfo::create("t1", "Second")));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "RBAC policy error: tenant 't1' already exists");
  EXPECT_EQ(wait(reg.get("t1"))->name, "First");

  // Ids are case-sensitive: with t1 already present, Acme and acme are two more tenants and the
  // count is 3. A suspended tenant is still found by get but is not active.
  ASSERT_TRUE(wait(reg.register_tenant(
      TenantInfo::create("Acme", "A").with_status(TenantStatus::Suspended).with_metadata("k", Value(1)))));
  ASSERT_TRUE(wait(reg.register_tenant(TenantInfo::create("acme", "a"))));
  EXPECT_EQ(wait(reg.count()), 3u);
  EXPECT_FALSE(wait(reg.is_active("Acme")));
  EXPECT_TRUE(wait(reg.is_active("acme")));
  EXPECT_TRUE(wait(reg.get("Acme")).has_value());
  auto ids = wait(reg.list_all());
  // The order of list_all is not part of what is tested, so the ids are sorted first; upper case
  // sorts before lower case, which puts Acme ahead of acme.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"Acme", "acme", "t1"}));

  // Deactivating removes the entry and returns it, so the caller can still read its plan. A second
  // call finds nothing, and the id is free to be registered again.
  auto gone = wait(reg.deactivate("t1"));
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->plan, "pro");
  EXPECT_EQ(wait(reg.deactivate("t1")).error().message(), "Tenant not found: t1");
  EXPECT_FALSE(wait(reg.get("t1")).has_value());
  EXPECT_FALSE(wait(reg.is_active("t1")));
  EXPECT_TRUE(wait(reg.register_tenant(TenantInfo::create("t1", "Again"))));
  EXPECT_EQ(tenant_status_name(TenantStatus::PendingDeletion), "pending_deletion");
}

TEST(TenantContextTest, BypassReason) {
  // With bypass on and no reason given a default text is supplied, while a given reason is kept.
  // With bypass off the reason is withheld even if one was passed in.
  EXPECT_EQ(EnterpriseTenantContext("t", std::nullopt, true).bypass_reason(), "bypass enabled");
  EXPECT_EQ(EnterpriseTenantContext("t", std::nullopt, true, "migration").bypass_reason(), "migration");
  EnterpriseTenantContext off("t", "T", false, "ignored");
  EXPECT_FALSE(off.is_bypass());
  EXPECT_FALSE(off.bypass_reason().has_value());
}

// Resource and action are fixed, so tests vary only type, outcome and actor. The result of create
// is dereferenced at once, so the arguments must be ones it accepts.
AuditEvent event(EnterpriseAuditEventType type, AuditOutcome outcome, std::string actor = "alice") {
  return *AuditEvent::create(type, AuditActor{AuditActorType::User, std::move(actor), std::nullopt},
                             AuditResource{"docs", std::nullopt, std::nullopt}, "read", std::move(outcome));
}

TEST(AuditMaskTest, RecursiveRedaction) {
  // A key matches when it contains a sensitive word in any ASCII case, as in db_PASSWORD or
  // authorization_header, and its whole value is replaced, even an object. Objects and arrays
  // without a matching key are walked into. The key starting with Ä stays, since that letter is
  // not folded to A. The expected text has its keys sorted, unlike the input.
  Value meta = *core::read_json_value(R"({"user":"alice","Password":"x","auth":{"api_key":"k","list":[{"secret_token":1,
    "ok":2}]},"authorization_header":"h","db_PASSWORD":{"deep":"x"},"ÄPI_KEY":"u"})");
  mask_sensitive(meta, AuditLoggerConfig{}.sensitive_keys);
  EXPECT_EQ(core::to_json(meta),
            R"({"Password":"[REDACTED]","auth":{"api_key":"[REDACTED]","list":[{"ok":2,"secret_token":"[REDACTED]"}]},)"
            R"("authorization_header":"[REDACTED]","db_PASSWORD":"[REDACTED]","user":"alice","ÄPI_KEY":"u"})");
}

TEST(AuditLoggerTest, FilterModesStoreAndLog) {
  auto store = std::make_shared<InMemoryAuditStore>();
  core::ScopedLogCapture capture;
  // This mode drops the success but keeps the unknown outcome, so unknown is treated like a
  // failure. A dropped event still reports success to the caller.
  AuditLogger failures(AuditLoggerConfig{{"password"}, true, AuditFilterMode::FailuresOnly}, store);
  EXPECT_TRUE(wait(failures.log(event(EnterpriseAuditEventType::DataAccess, AuditOutcome::success()))));
  EXPECT_TRUE(wait(failures.log(event(EnterpriseAuditEventType::DataAccess, AuditOutcome::unknown()))));
  // Here the type decides and not the outcome: the failed data access is dropped and the
  // successful authorization is kept. Of four log calls two reach the store, in the order they
  // were made.
  AuditLogger security(AuditLoggerConfig{{}, false, AuditFilterMode::SecurityOnly}, store);
  EXPECT_TRUE(wait(security.log(event(EnterpriseAuditEventType::DataAccess, AuditOutcome::failure("x")))));
  EXPECT_TRUE(wait(security.log(event(EnterpriseAuditEventType::Authorization, AuditOutcome::success()))));
  auto all = wait(store->query({}));
  ASSERT_EQ(all->size(), 2u);
  EXPECT_TRUE((*all)[0].outcome.is_unknown());
  EXPECT_EQ((*all)[1].event_type, EnterpriseAuditEventType::Authorization);
  auto logged = capture.events();
  // Each logger stored one event, but only the first has the second setting on, so exactly one
  // such log record is expected.
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(), [](const auto& e) { return e.event == "audit event logged"; }), 1);

  AuditLogger plain(AuditLoggerConfig{}, store);
  // Masking happens on the way into the store, so the query returns metadata that is already
  // redacted. Filtering by admin action leaves out the two events stored earlier.
  AuditEvent with_meta = event(EnterpriseAuditEventType::AdminAction, AuditOutcome::success());
  with_meta.metadata = *core::read_json_value(R"({"token":"t","n":1})");
  EXPECT_TRUE(wait(plain.log(with_meta)));
  EXPECT_TRUE(wait(plain.log(with_meta)));  // the same event twice: two entries
  auto admin = wait(store->query(AuditFilter{.event_type = EnterpriseAuditEventType::AdminAction}));
  ASSERT_EQ(admin->size(), 2u);
  EXPECT_EQ(core::to_json(*(*admin)[0].metadata), R"({"n":1,"token":"[REDACTED]"})");
}

TEST(AuditStoreTest, QueryPagingFiltersAndClear) {
  InMemoryAuditStore store;
  // Actors run from a0 to a4; a1 and a3 are failures, and only a4 has a tenant. The counts below
  // follow from that: 2 failures and 1 event for tenant t.
  for (int i = 0; i < 5; ++i) {
    AuditEvent e = event(EnterpriseAuditEventType::DataAccess,
                         i % 2 ? AuditOutcome::failure(std::string(1, 'r').append(std::to_string(i))) : AuditOutcome::success(),
                         std::string(1, 'a').append(std::to_string(i)));
    if (i == 4) e = std::move(e).with_tenant_id("t");
    ASSERT_TRUE(wait(store.store(std::move(e))));
  }
  auto page = wait(store.query(AuditFilter{.offset = 2, .limit = 2}));
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].actor.actor_id, "a2");
  EXPECT_EQ((*page)[1].actor.actor_id, "a3");
  EXPECT_TRUE(wait(store.query(AuditFilter{.offset = 10}))->empty());
  // Count ignores offset and limit: the same filter that pages out 2 events counts all 5.
  EXPECT_EQ(*wait(store.count(AuditFilter{.offset = 2, .limit = 2})), 5u);
  EXPECT_EQ(*wait(store.count(AuditFilter{.outcome = AuditOutcome::Kind::Failure})), 2u);
  EXPECT_EQ(*wait(store.count(AuditFilter{.tenant_id = "t"})), 1u);
  // Criteria must all hold together: a1 exists but is a failure, so asking for its successes gives
  // 0.
  EXPECT_EQ(*wait(store.count(AuditFilter{.actor_id = "a1", .outcome = AuditOutcome::Kind::Success})), 0u);
  auto first = wait(store.query(AuditFilter{.limit = 1}));
  // The start bound is inclusive, otherwise the first event would miss its own timestamp and the
  // count would be 4.
  EXPECT_EQ(*wait(store.count(AuditFilter{.start_time = (*first)[0].timestamp})), 5u);
  EXPECT_EQ(*wait(store.count(AuditFilter{.end_time = core::Timestamp{0, 0}})), 0u);
  wait(store.clear());
  EXPECT_EQ(*wait(store.count({})), 0u);
}

TEST(AuditStoreTest, StoreByName) {
  // The factory returns a base type, so the casts check which concrete store was built. Names must
  // match exactly, including case.
  EXPECT_NE(dynamic_cast<InMemoryAuditStore*>(make_audit_store("memory")->get()), nullptr);
  EXPECT_NE(dynamic_cast<TracingAuditStore*>(make_audit_store("tracing")->get()), nullptr);
  EXPECT_EQ(make_audit_store("x").error(), "store must be 'memory' or 'tracing', got x");
  EXPECT_EQ(make_audit_store("Memory").error(), "store must be 'memory' or 'tracing', got Memory");
}

TEST(AuditStoreTest, TracingStoreRefusesToAnswer) {
  TracingAuditStore store;
  core::ScopedLogCapture capture;
  EXPECT_TRUE(wait(store.store(event(EnterpriseAuditEventType::SystemEvent, AuditOutcome::success()))));
  // Both reads must fail instead of returning an empty list or zero, which a caller could take for
  // a true answer.
  auto q = wait(store.query({}));
  ASSERT_FALSE(q.has_value());
  EXPECT_TRUE(q.error().message().starts_with(
      "Audit store error: TracingAuditStore is write-only and cannot be queried: "));
  EXPECT_TRUE(q.error().message().ends_with(
      "This is not an empty result -- the store cannot answer. Use InMemoryAuditStore, or a persistent AuditStore "
      "implementation, for any caller that reads events back (audit search, SOC2 evidence collection)."));
  auto c = wait(store.count({}));
  EXPECT_TRUE(c.error().message().find("cannot be counted: ") != std::string::npos);
  EXPECT_TRUE(c.error().message().find("This is not a count of zero -- the store cannot answer.") != std::string::npos);
  auto logged = capture.events();
  ASSERT_FALSE(logged.empty());
  // The last captured record is the one written by store, so the refused query and count must not
  // add a different one after it.
  EXPECT_EQ(logged.back().event, "audit event");
  EXPECT_EQ(logged.back().target, "rudivir_enterprise::audit::stores");
}

}  // namespace
}  // namespace rudivir::enterprise

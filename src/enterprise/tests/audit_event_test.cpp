/*
 * Pins the texts and JSON that audit events produce, and the exact names their parsers accept. The
 * first tests walk tables of event types, actors and outcomes, converting each value to text and,
 * for types and actors, back again. The later ones build events through one helper, then fix the
 * id and time so that the JSON can be compared literally. Names are matched exactly on input, and
 * quotes are escaped in JSON and parse errors but not in the plain outcome text.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "core/uuid.h"
#include "enterprise/audit/audit_event.h"
#include "enterprise/audit/audit_types.h"

namespace rudivir::enterprise {
namespace {

TEST(AuditTypesTest, DisplayTextsInDeclarationOrder) {
  struct Row {
    std::string_view name, variant, joined;
  };
  // Rows must follow the declaration order of the enum, because they are matched by index. The
  // joined form is the variant name in lower case without a separator: DataAccess gives
  // "dataaccess", while the parseable name is "data_access".
  const std::vector<Row> rows = {
      {"authentication", "Authentication", "authentication"},
      {"authorization", "Authorization", "authorization"},
      {"data_access", "DataAccess", "dataaccess"},
      {"data_modification", "DataModification", "datamodification"},
      {"system_event", "SystemEvent", "systemevent"},
      {"security_event", "SecurityEvent", "securityevent"},
      {"admin_action", "AdminAction", "adminaction"},
  };
  // Guards the indexing below and makes a newly listed event type fail here until it gets a row.
  ASSERT_EQ(rows.size(), kAllAuditEventTypes.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const EnterpriseAuditEventType t = kAllAuditEventTypes[i];
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(static_cast<std::size_t>(t), i);
    EXPECT_EQ(event_type_name(t), rows[i].name);
    EXPECT_EQ(fmt::format("{}", t), rows[i].name);
    EXPECT_EQ(event_type_variant_name(t), rows[i].variant);
    EXPECT_EQ(event_type_joined_name(t), rows[i].joined);
    EXPECT_EQ(parse_event_type(rows[i].name), t);
  }

  // The actor value is cast from the index, so this list must also keep the declaration order.
  const std::vector<std::string_view> actors = {"user", "service_account", "agent", "system"};
  for (std::size_t i = 0; i < actors.size(); ++i) {
    const auto t = static_cast<AuditActorType>(i);
    EXPECT_EQ(actor_type_name(t), actors[i]);
    EXPECT_EQ(fmt::format("{}", t), actors[i]);
    EXPECT_EQ(parse_actor_type(actors[i]), t);
  }

  struct OutcomeRow {
    AuditOutcome outcome;
    std::string_view text;
    bool success, failure, partial, unknown;
  };
  // The reason is appended as it is: quotes and line breaks stay raw, and an empty reason still
  // leaves "failure: " with its trailing space.
  const std::vector<OutcomeRow> outcomes = {
      {AuditOutcome::success(), "success", true, false, false, false},
      {AuditOutcome::failure("timeout"), "failure: timeout", false, true, false, false},
      {AuditOutcome::failure(""), "failure: ", false, true, false, false},
      {AuditOutcome::failure("a \"quoted\"\nreason"), "failure: a \"quoted\"\nreason", false, true, false, false},
      {AuditOutcome::partial_success(), "partial_success", false, false, true, false},
      {AuditOutcome::unknown(), "unknown", false, false, false, true},
  };
  for (const OutcomeRow& r : outcomes) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.outcome.text(), r.text);
    EXPECT_EQ(fmt::format("{}", r.outcome), r.text);
    EXPECT_EQ(r.outcome.is_success(), r.success);
    EXPECT_EQ(r.outcome.is_failure(), r.failure);
    EXPECT_EQ(r.outcome.is_partial_success(), r.partial);
    EXPECT_EQ(r.outcome.is_unknown(), r.unknown);
    // Partial success counts as determined; only unknown does not.
    EXPECT_EQ(r.outcome.is_determined(), !r.unknown);
  }
  EXPECT_EQ(AuditOutcome::failure("x").failure_reason(), "x");
  // Outcomes of one kind with different reasons are different values.
  EXPECT_NE(AuditOutcome::failure("a"), AuditOutcome::failure("b"));
}

TEST(AuditTypesTest, RefusesNamesThatAreNotExact) {
  struct Case {
    bool event_type;
    std::string_view input;
    std::string_view message;
  };
  // The variant and joined forms are refused even though other functions print them. The message
  // quotes and escapes the input, so a real line break shows as \n, and the actor message also
  // lists the accepted names.
  const std::vector<Case> cases = {
      {true, "DataAccess", R"(unknown event type: "DataAccess")"},
      {true, "dataaccess", R"(unknown event type: "dataaccess")"},
      {true, "login\"\n", R"(unknown event type: "login\"\n")"},
      {true, "", R"(unknown event type: "")"},
      {false, "User", R"(unknown actor type: "User"; expected user/service_account/agent/system)"},
      {false, "service-account", R"(unknown actor type: "service-account"; expected user/service_account/agent/system)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // The two parsers return different result types, so the error is moved into one variable and
    // the shared checks follow once. It keeps the input raw in text; only message() escapes it.
    std::optional<AuditTypeError> error;
    if (c.event_type) {
      auto r = parse_event_type(c.input);
      ASSERT_FALSE(r.has_value());
      error = r.error();
      EXPECT_EQ(error->kind, AuditTypeError::Kind::UnknownEventType);
    } else {
      auto r = parse_actor_type(c.input);
      ASSERT_FALSE(r.has_value());
      error = r.error();
      EXPECT_EQ(error->kind, AuditTypeError::Kind::UnknownActorType);
    }
    EXPECT_EQ(error->text, c.input);
    EXPECT_EQ(error->message(), c.message);
  }
}

// Only the outcome varies between callers. The role, resource id and path are filled in so that
// the JSON test can show they are left out.
AuditEvent make_event(AuditOutcome outcome) {
  auto event = AuditEvent::create(EnterpriseAuditEventType::DataAccess,
                                  AuditActor{AuditActorType::ServiceAccount, "svc-1", "admin"},
                                  AuditResource{"users", "user-456", "/api/v1/users/456"}, "read",
                                  std::move(outcome));
  EXPECT_TRUE(event.has_value());
  return *event;
}

TEST(AuditEventTest, CreationGivesFreshIdsAndTheJsonForm) {
  const AuditEvent a = make_event(AuditOutcome::success());
  const AuditEvent b = make_event(AuditOutcome::success());
  // The inputs are identical, so the ids can differ only because each call makes its own, a random
  // version 4 UUID.
  EXPECT_NE(a.event_id, b.event_id);
  EXPECT_EQ(a.event_id.version(), 4u);
  EXPECT_FALSE(a.tenant_id || a.ip_address || a.metadata);

  AuditEvent fixed = make_event(AuditOutcome::failure("permission \"denied\""));
  // Id and timestamp differ on every run and are overwritten to make the whole JSON text
  // predictable. The fraction is printed in milliseconds here: 250000000 ns gives ".250".
  fixed.event_id = *core::Uuid::parse("6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab");
  fixed.timestamp = core::Timestamp{1740830400, 250000000};  // 2025-03-01T12:00:00.250Z
  // The role, resource id and path are not part of the JSON form.
  EXPECT_EQ(fixed.to_json(),
            R"({"event_id":"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab","event_type":"data_access",)"
            R"("actor_id":"svc-1","actor_type":"service_account","resource_type":"users","action":"read",)"
            R"("outcome":"failure: permission \"denied\"","timestamp":"2025-03-01T12:00:00.250+00:00"})");

  // With zero nanoseconds the fraction disappears entirely instead of being printed as ".000".
  fixed.timestamp.nanos = 0;
  // Each with_ call returns a changed copy that keeps the event id. The empty address is still a
  // set value, so it must appear in the JSON as "", whereas an unset one is omitted.
  const AuditEvent tenanted = fixed.with_tenant_id("t1").with_ip_address("");
  EXPECT_EQ(tenanted.event_id, fixed.event_id);
  EXPECT_FALSE(fixed.tenant_id.has_value());  // the receiver is unchanged
  // The closing brace in the searched text proves that the two optional fields come last, after
  // the timestamp.
  const std::string json = tenanted.to_json();
  EXPECT_NE(json.find(R"("timestamp":"2025-03-01T12:00:00+00:00","tenant_id":"t1","ip_address":""})"),
            std::string::npos)
      << json;
}

// The id "system" is fixed, and the role stays unset.
TEST(AuditEventTest, SystemActor) {
  const AuditActor actor = AuditActor::system();
  EXPECT_EQ(actor.actor_type, AuditActorType::System);
  EXPECT_EQ(actor.actor_id, "system");
  EXPECT_FALSE(actor.role.has_value());
}

}  // namespace
}  // namespace rudivir::enterprise

// The outbox of protocol messages between the agents of a governed orchestration: the
// payloads a message carries (a question, an escalation, a delegation, a completion, a
// status), the addressed and time-stamped envelope around one, and the shared outbox
// from which a receiver collects what is addressed to it.
//
//   auto outbox = std::make_shared<MessageTransport>();
//   outbox->send(*make_envelope(parent, child, transport_payload::Status{50.0, "parse"}));
//   outbox->pending_for(child);   // the envelope, now out of the outbox
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/json_text.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "morvel_executor_core/executor_error.h"

namespace rudivir::morvel_agents {

namespace transport_payload {
struct Clarification {
  std::string question;
  bool blocking = false;
  bool is_response = false;
  friend bool operator==(const Clarification&, const Clarification&) = default;
};
// Severity and suggested action are free texts here, unlike the escalation message's.
struct Escalation {
  std::string severity;
  std::string problem;
  std::vector<std::string> mitigations;
  std::optional<std::string> suggested_action;
  friend bool operator==(const Escalation&, const Escalation&) = default;
};
struct Delegation {
  std::string task;
  core::JsonText context;
  std::string priority;
  friend bool operator==(const Delegation&, const Delegation&) = default;
};
struct Completion {
  core::JsonText result;
  bool success = false;
  friend bool operator==(const Completion&, const Completion&) = default;
};
struct Status {
  std::optional<double> progress_pct;
  std::string phase;
  friend bool operator==(const Status&, const Status&) = default;
};
}  // namespace transport_payload

using TransportPayload = std::variant<transport_payload::Clarification, transport_payload::Escalation,
                                      transport_payload::Delegation, transport_payload::Completion,
                                      transport_payload::Status>;

// "Clarification", "Escalation", "Delegation", "Completion", "Status".
std::string_view payload_kind_name(const TransportPayload& payload) noexcept;
// The diagnostic text: Status { progress_pct: Some(50.0), phase: "parse" }; JSON values
// as Null, Bool(true), Number(3), String("x"), Array [..], Object {"k": ..}.
std::string debug_text(const TransportPayload& payload);

struct TransportEnvelope {
  core::Uuid message_id;
  core::Uuid from;
  core::Uuid to;
  std::optional<core::Uuid> correlation_id;
  TransportPayload payload;
  core::Timestamp sent_at;
  friend bool operator==(const TransportEnvelope&, const TransportEnvelope&) = default;
};

// A new envelope with a fresh version 4 id, stamped now; fails only when the system's
// random source does.
std::expected<TransportEnvelope, morvel_executor_core::ExecutorError> make_envelope(
    const core::Uuid& from, const core::Uuid& to, TransportPayload payload,
    std::optional<core::Uuid> correlation_id = std::nullopt);

// {"message_id":..,"from":..,"to":..,"correlation_id":..|null,"payload":{"<Kind>":{..}},
// "sent_at":"...Z"}; a progress that is absent or not finite is null.
std::string to_json(const TransportEnvelope& envelope);

// Shared by every holder: a receiver takes what is addressed to it, in the order it was
// sent. Each operation holds the exclusive lock for its whole selection, so another
// holder sees the outbox before or after it, and an envelope is handed out once.
class MessageTransport {
 public:
  void send(TransportEnvelope envelope);
  // Takes out every envelope whose `to` is `agent`, oldest first; the others stay in order.
  std::vector<TransportEnvelope> pending_for(const core::Uuid& agent);
  // Takes out every envelope, oldest first.
  std::vector<TransportEnvelope> drain_all();

 private:
  std::shared_mutex mutex_;
  std::vector<TransportEnvelope> outbox_;
};

}  // namespace rudivir::morvel_agents

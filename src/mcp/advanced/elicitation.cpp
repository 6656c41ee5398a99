/*
 * Lets a coroutine ask the client for input and wait for the reply. request_input registers an
 * Awaiter under a fresh id, sends the request, then waits on the awaiter's channel against a
 * timer. Answers, cancels, time-outs and transport changes all compete to remove that entry from
 * the pending map, and the one that removes it decides the outcome. The pending map and the
 * transport pointer have separate mutexes, and neither is held while a request is sent or awaited.
 */
#include "mcp/advanced/elicitation.h"

#include <fmt/format.h>

#include <atomic>
#include <utility>
#include <vector>

#include "core/async/channel.h"
#include "core/async/race.h"
#include "core/json.h"
#include "core/log.h"
#include "core/uuid.h"

namespace rudivir::mcp {

namespace {

constexpr std::string_view kTarget = "rudivir_mcp::advanced::elicitation";

using Outcome = std::expected<core::JsonText, McpError>;

// The JSON kind of a held value, from its text: a number with a fraction or an exponent
// is "number", any other number "integer", whatever its magnitude.
std::string_view content_kind(const core::JsonText& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return v.text().find_first_of(".eE") == std::string_view::npos ? "integer" : "number";
}

// An unknown type name sets known to false and counts as a match, so a schema with a type this
// check does not understand does not reject the answer. "number" also takes integers: 5 fits
// "number", but 5.0 does not fit "integer".
bool matches_type(std::string_view type, std::string_view kind, bool& known) {
  known = true;
  if (type == "number") return kind == "integer" || kind == "number";
  if (type == "null" || type == "boolean" || type == "integer" || type == "string" || type == "array" ||
      type == "object") {
    return kind == type;
  }
  known = false;
  return true;
}

}  // namespace

// Meeting point of one waiting request and whoever resolves it. It is shared, so a resolver that
// has taken it from the map can still use it after the waiting coroutine has ended.
struct ElicitationSystem::Awaiter {
  core::async::Channel<Outcome> channel{1};
  std::atomic<bool> gone{false};

  // False when the waiting side has already finished.
  bool deliver(Outcome outcome) {
    if (gone.load()) return false;
    // try_send does not wait for a receiver, so an outcome that arrives before the coroutine
    // starts to receive stays in the channel until then. An awaiter leaves the map once, so one
    // slot is enough.
    return channel.try_send(std::move(outcome)).has_value();
  }
};

std::expected<void, std::string> check_elicitation_schema(const core::JsonText& schema_text,
                                                          const core::JsonText& content) {
  if (!schema_text.is_object()) return {};
  // Only member names and the keywords' own values are looked at, so parsed values do.
  auto parsed = core::read_json_value(schema_text.text());
  // A schema that cannot be parsed or is not an object puts no limits on the answer.
  if (!parsed || !parsed->is_object()) return {};
  const core::ValueMap& s = parsed->object_unchecked();
  // A "type" that is not a single string, such as an array of names, is skipped.
  if (const core::Value* type = s.get("type"); type != nullptr && type->is_string()) {
    const std::string_view t = type->string_unchecked().view();
    const std::string_view kind = content_kind(content);
    bool known = false;
    if (!matches_type(t, kind, known) && known) {
      return std::unexpected(fmt::format("type mismatch: schema requires '{}', got '{}'", t, kind));
    }
  }
  if (const core::Value* required = s.get("required"); required != nullptr && required->is_array()) {
    // Applies even if the "required" array is empty: its presence alone demands an object.
    if (!content.is_object()) return std::unexpected(std::string("required fields declared but value is not an object"));
    auto answer = core::read_json_value(content.text());
    const core::ValueMap* object = answer ? answer->as_object() : nullptr;
    if (object == nullptr) return std::unexpected(std::string("required fields declared but value is not an object"));
    for (const core::Value& field : required->array_unchecked()) {
      auto name = field.as_str();
      // Looks for the member's name, not its value, so a member with any value meets the
      // requirement. Entries of "required" that are not strings are skipped.
      if (name && !object->contains(*name)) return std::unexpected(fmt::format("missing required field '{}'", *name));
    }
  }
  return {};
}

ElicitationSystem::ElicitationSystem(std::shared_ptr<ElicitationTransport> transport)
    : transport_(std::move(transport)) {}

ElicitationSystem::~ElicitationSystem() = default;

// Removes and returns the awaiter, or null if the id is unknown or already resolved. Find and
// erase happen under one lock, so of several callers racing for an id exactly one gets the awaiter
// and with it the right to settle the request.
std::shared_ptr<ElicitationSystem::Awaiter> ElicitationSystem::take(std::string_view request_id) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return nullptr;
  auto awaiter = std::move(it->second);
  pending_.erase(it);
  return awaiter;
}

boost::asio::awaitable<std::expected<core::JsonText, McpError>> ElicitationSystem::request_input(
    std::string prompt, std::optional<core::JsonText> schema, std::chrono::milliseconds timeout) {
  std::shared_ptr<ElicitationTransport> transport;
  {
    // Copies the pointer under the lock and lets go before any suspension. The copy keeps the
    // transport alive during the send even if another call rebinds or unbinds it meanwhile.
    std::shared_lock lock(transport_mutex_);
    transport = transport_;
  }
  if (!transport) co_return std::unexpected(McpError::transport("no elicitation transport bound"));

  auto uuid = core::Uuid::new_v4();
  if (!uuid) co_return std::unexpected(McpError::transport("random source failed: " + uuid.error()));
  const std::string id = uuid->hyphenated();
  auto awaiter = std::make_shared<Awaiter>();
  {
    std::lock_guard lock(pending_mutex_);
    // Must come before the send: the client's answer can arrive while the send is still being
    // awaited, and provide_input would drop it as unknown if the id were not registered yet.
    pending_.emplace(id, awaiter);
  }
  // Marks the waiting side gone however this coroutine ends.
  struct Gone {
    Awaiter& a;
    ~Gone() { a.gone.store(true); }
  } gone{*awaiter};
  // A negative timeout is shown as 0 in the logs; the wait below gets the value as passed.
  const auto timeout_ms = static_cast<std::uint64_t>(timeout.count() < 0 ? 0 : timeout.count());
  RUDIVIR_LOG(core::LogLevel::Info, kTarget, "elicitation.request.start", {"request_id", id},
              {"has_schema", schema.has_value()}, {"timeout_ms", timeout_ms});

  // Members in name order around the exact schema text.
  std::string params = R"({"prompt":)";
  core::write_json_string(params, prompt);
  params += R"(,"requestId":)";
  core::write_json_string(params, id);
  if (schema) {
    params += R"(,"schema":)";
    // The schema is already JSON text and goes in unquoted and unchanged; the prompt and the id
    // are plain strings and need escaping.
    params += schema->text();
  }
  params += '}';
  auto sending = transport->send(JsonRpcRequest::request(
      "elicitation/create", core::JsonText::from_normalised(std::move(params)), JsonRpcId::string(id)));
  auto sent = co_await std::move(sending);
  if (!sent) {
    // Without this the entry would stay in the map, as no answer is awaited any more. The send
    // error is returned even if the request was resolved in the meantime.
    take(id);
    const std::string error = sent.error().message();
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "elicitation.request.send_failed", {"request_id", id}, {"error", error});
    co_return std::unexpected(std::move(sent.error()));
  }

  // The clock starts here, after the send has completed, so the time spent sending does not count
  // towards the timeout.
  auto waiting = core::async::with_timeout(awaiter->channel.receive(), timeout);
  auto received = co_await std::move(waiting);
  std::optional<Outcome> outcome;
  if (received) {
    outcome = std::move(*received);
  } else if (received.error().kind() == core::async::AsyncError::Kind::TimedOut) {
    // Taking the entry decides the race with a resolver. If it is still there, nobody has claimed
    // the request and the time-out stands; a later answer then finds an unknown id.
    if (take(id)) {
      RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "elicitation.request.timeout", {"request_id", id},
                  {"timeout_ms", timeout_ms});
      co_return std::unexpected(McpError::elicitation_timeout(id));
    }
    // Resolved by someone else just as the timer fired: that outcome stands.
    awaiter->gone.store(true);
    // The flag is set before this look into the channel, so a resolver that checks it afterwards
    // reports failure, while an outcome already sent is picked up here.
    if (auto late = awaiter->channel.try_receive()) outcome = std::move(*late);
  }
  // Reached when the wait failed for a reason other than the timer, or when the timer fired and
  // the resolver that took the entry had not put an outcome in the channel. The take clears an
  // entry that may still be there.
  if (!outcome) {
    take(id);
    co_return std::unexpected(McpError::transport(fmt::format("elicitation awaiter dropped (request_id={})", id)));
  }
  // The outcome itself is an error when the request was cancelled or the transport changed.
  if (!*outcome) {
    const std::string error = outcome->error().message();
    RUDIVIR_LOG(core::LogLevel::Info, kTarget, "elicitation.request.err", {"request_id", id}, {"error", error});
    co_return std::unexpected(std::move(outcome->error()));
  }
  if (schema) {
    // The check runs on the waiting side, after provide_input has already returned true. An answer
    // that does not fit therefore ends the request with SchemaValidation; the client gets no
    // second try under this id.
    if (auto checked = check_elicitation_schema(*schema, **outcome); !checked) {
      RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "elicitation.request.schema_failed", {"request_id", id},
                  {"error", checked.error()});
      co_return std::unexpected(McpError::schema_validation(id, std::move(checked.error())));
    }
  }
  RUDIVIR_LOG(core::LogLevel::Info, kTarget, "elicitation.request.ok", {"request_id", id});
  co_return std::move(**outcome);
}

bool ElicitationSystem::provide_input(std::string_view request_id, core::JsonText content) {
  auto awaiter = take(request_id);
  if (!awaiter) {
    RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "elicitation.provide_input.unknown_request", {"request_id", request_id});
    return false;
  }
  // The entry is gone by now, so a failed delivery cannot be repeated: another call with this id
  // would end in the unknown-request branch above.
  if (!awaiter->deliver(std::move(content))) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "elicitation.provide_input.awaiter_gone", {"request_id", request_id});
    return false;
  }
  return true;
}

bool ElicitationSystem::cancel_request(std::string_view request_id, std::string reason) {
  auto awaiter = take(request_id);
  if (!awaiter) {
    RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "elicitation.cancel_request.unknown_request",
                {"request_id", request_id});
    return false;
  }
  // Logged before the delivery because the reason is moved into the error there.
  RUDIVIR_LOG(core::LogLevel::Info, kTarget, "elicitation.request.cancelled", {"request_id", request_id},
              {"reason", reason});
  // False if the waiting side finished between the take and this call, so true means that the
  // cancel was handed over.
  return awaiter->deliver(std::unexpected(McpError::request_cancelled(std::string(request_id), std::move(reason))));
}

// Empties the map under the lock but delivers after releasing it, so the mutex is not held while
// waiting coroutines are being woken. The count includes awaiters whose waiting side had already
// finished.
std::size_t ElicitationSystem::fail_all_pending() {
  std::vector<std::shared_ptr<Awaiter>> failed;
  {
    std::lock_guard lock(pending_mutex_);
    failed.reserve(pending_.size());
    for (auto& [id, awaiter] : pending_) failed.push_back(std::move(awaiter));
    pending_.clear();
  }
  // Each error carries the total: with three requests pending, all three are told 3.
  for (auto& awaiter : failed) awaiter->deliver(std::unexpected(McpError::transport_rebound(failed.size())));
  return failed.size();
}

void ElicitationSystem::bind_transport(std::shared_ptr<ElicitationTransport> transport) {
  // Pending requests went out through the old transport, so they are failed before the new one
  // takes over. Binding null is accepted and leaves the system unbound.
  if (const std::size_t pending = pending_count(); pending > 0) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "elicitation.transport.rebind_with_pending", {"pending_count", pending});
    fail_all_pending();
  } else {
    RUDIVIR_LOG(core::LogLevel::Info, kTarget, "elicitation.transport.rebind");
  }
  std::shared_ptr<ElicitationTransport> previous;
  {
    std::unique_lock lock(transport_mutex_);
    // previous is declared outside the locked block, so if this was the last reference, the old
    // transport's destructor runs after the mutex is released.
    previous = std::exchange(transport_, std::move(transport));
  }
}

void ElicitationSystem::unbind_transport() {
  if (const std::size_t pending = pending_count(); pending > 0) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "elicitation.transport.unbind_with_pending", {"pending_count", pending});
    fail_all_pending();
  }
  std::shared_ptr<ElicitationTransport> previous;
  {
    std::unique_lock lock(transport_mutex_);
    // From here on request_input fails at once with "no elicitation transport bound", until
    // bind_transport is called again.
    previous = std::exchange(transport_, nullptr);
  }
}

bool ElicitationSystem::is_transport_bound() const {
  std::shared_lock lock(transport_mutex_);
  return transport_ != nullptr;
}

// A snapshot: requests can be added or resolved as soon as the lock is released.
std::size_t ElicitationSystem::pending_count() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

}  // namespace rudivir::mcp

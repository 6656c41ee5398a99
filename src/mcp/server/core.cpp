/*
 * Turns one inbound JSON-RPC message into at most one reply text and runs the method it names
 * against a handler. handle_message reads the text as a request; if that fails, it tries the text
 * as a response and passes it to the waiter registered under its id. A request becomes an Inbound,
 * a view of its method and params, which goes either to answer_at_once or, as a spawned task, to
 * dispatch_inbound. Both paths run with a thread-local request context that is set around each
 * piece of work and put back afterwards. Waiters, subscriptions and client capabilities are shared
 * between calls, each behind its own mutex, and no lock is held across a suspension.
 */
#include "mcp/server/core.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/async/channel.h"
#include "core/json_reader.h"
#include "core/log.h"
#include "mcp/governance/enforcer.h"
#include "mcp/protocol/error_object.h"
#include "mcp/protocol/json_members.h"
#include "utf8/utf8.h"

namespace rudivir::mcp {

namespace {

using boost::asio::awaitable;
using Result = std::expected<core::JsonText, McpError>;

constexpr std::string_view kTarget = "rudivir_mcp::server::core";
// The id is null because this reply goes out when no request could be read from the text, or when
// its params could not.
constexpr std::string_view kParseErrorReply = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";

// A JSON value kept as the text it was read from (validated, not normalised).
struct RawJson {
  // A view, not a copy, so the message text must outlive it. handle_message takes that text by
  // value, which keeps it in the coroutine frame until the reply is built.
  std::string_view text;
};

// The inbound request as read from text: params kept as their exact text.
struct RequestText {
  std::string jsonrpc;
  std::string method;
  std::optional<RawJson> params;
  std::optional<JsonRpcId> id;
};

// Gives null for a null object, a non-object or an absent key, so lookups can be chained without
// checks in between. The result points into `object` and lives no longer than it does.
const core::Value* member(const core::Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  return object->object_unchecked().get(key);
}

// An absent member and one that as_str gives nothing for look the same to the caller, so a single
// "missing" error covers both. The view points into `object`.
std::optional<std::string_view> text_member(const core::Value* object, std::string_view key) {
  const core::Value* v = member(object, key);
  return v == nullptr ? std::nullopt : v->as_str();
}

// Null on a thread that is not running request work. It is set through RequestContextScope, except
// in handle_message, which puts the outer value back itself after a spawned dispatch.
thread_local const McpRequestContext* t_request_context = nullptr;

// Saves the context that was current and restores it on exit, including exit by exception, so
// nested scopes unwind in order: with A current, a scope for B leaves A current again when it
// ends. Copying is deleted because a second destructor would restore the old value at the wrong
// time.
class RequestContextScope {
 public:
  explicit RequestContextScope(const McpRequestContext* context) noexcept : previous_(t_request_context) {
    t_request_context = context;
  }
  RequestContextScope(const RequestContextScope&) = delete;
  RequestContextScope& operator=(const RequestContextScope&) = delete;
  ~RequestContextScope() { t_request_context = previous_; }

 private:
  const McpRequestContext* previous_;
};

// Runs work on another executor and makes the request's context current around each piece
// of it. A coroutine spawned on it is resumed through it after every suspension, so the
// context is the task's own even while other requests interleave on the same thread.
// Over an io_context's own executor it fits the type-erased executor's inline storage, so
// the copies a task makes of it allocate nothing.
template <class Inner>
class RequestContextExecutor {
 public:
  RequestContextExecutor(Inner inner, std::shared_ptr<const McpRequestContext> context)
      : inner_(std::move(inner)), context_(std::move(context)) {}

  template <class F>
  void execute(F&& f) const {
    // The shared context is captured by value, so it stays alive until this piece of work has run,
    // even if the executor that queued it is gone. The lambda is mutable so that `f` can be moved
    // out and called once.
    inner_.execute([context = context_, f = std::forward<F>(f)]() mutable {
      RequestContextScope scope(context.get());
      std::move(f)();
    });
  }

  template <class Property>
    requires boost::asio::can_query<const Inner&, Property>::value
  decltype(auto) query(const Property& p) const {
    // Properties are answered by the inner executor, so the wrapper reports the same execution
    // context as the loop it stands for.
    return boost::asio::query(inner_, p);
  }
  template <class Property>
    requires boost::asio::can_require<const Inner&, Property>::value
  auto require(const Property& p) const {
    using Required = std::decay_t<decltype(boost::asio::require(inner_, p))>;
    // The adapted executor is wrapped again with the same context. Returning the bare inner result
    // would let later resumptions run without the request's context.
    return RequestContextExecutor<Required>(boost::asio::require(inner_, p), context_);
  }
  template <class Property>
    requires boost::asio::can_prefer<const Inner&, Property>::value
  auto prefer(const Property& p) const {
    using Preferred = std::decay_t<decltype(boost::asio::prefer(inner_, p))>;
    return RequestContextExecutor<Preferred>(boost::asio::prefer(inner_, p), context_);
  }

  bool operator==(const RequestContextExecutor& other) const noexcept {
    // The context takes part in equality: wrappers for two requests on the same loop compare
    // unequal, so neither can be taken for the other and run work under the wrong context.
    return inner_ == other.inner_ && context_ == other.context_;
  }

 private:
  Inner inner_;
  std::shared_ptr<const McpRequestContext> context_;
};

// Reads params._meta.progressToken and copies the value whatever its JSON type, so the context
// does not depend on the parsed params staying alive. Null params, or a missing or non-object
// _meta, give no token.
std::optional<core::Value> progress_token(const core::Value* params) {
  const core::Value* meta = member(params, "_meta");
  const core::Value* token = member(meta, "progressToken");
  return token == nullptr ? std::nullopt : std::optional<core::Value>(*token);
}

McpError params_error(std::string text) { return McpError::protocol(std::move(text)); }

core::JsonText json_of(core::Value v) { return core::JsonText::of(v); }

// {} without building a map to write it.
core::JsonText empty_result() { return core::JsonText::from_normalised("{}"); }

// The value as the text of a content entry: a string itself, anything else its JSON.
// A decoded string lives in `decoded`.
std::string_view content_text(const core::JsonText& value, std::string& decoded) {
  // The JSON string "a\nb" is decoded to three characters with a real line break, while 42 or
  // {"n":1} is returned as its JSON text. The view points into either `decoded` or `value`, so
  // both must outlive its use.
  if (value.is_string()) {
    if (auto parsed = core::read_json_value(value.text()); parsed && parsed->is_string()) {
      decoded = std::string(parsed->string_unchecked().view());
      return decoded;
    }
  }
  return value.text();
}

std::string content_text(const core::JsonText& value) {
  std::string decoded;
  const std::string_view text = content_text(value, decoded);
  // An empty `decoded` means either that nothing was decoded or that the string was itself empty.
  // In both cases `text` already holds the right content, so copying it is correct.
  return decoded.empty() ? std::string(text) : std::move(decoded);
}

// Params (validated text) read into a Value without the member `skipped`, whose exact
// normalised text (its last copy, as in a parsed value) lands in `skipped_text` in the
// same pass: a tool's arguments may be large, and nothing inspects them unless a gate is
// installed. Not an object: read whole.
std::expected<core::Value, core::JsonError> read_params_without(std::string_view text, std::string_view skipped,
                                                                std::optional<core::JsonText>& skipped_text) {
  // Walks the top-level object by hand so that one member can be kept as text while the others
  // become Values. `skipped_text` is left untouched when the member is absent, which the caller
  // relies on to tell "no arguments" from "arguments given".
  core::JsonReader r(text);
  if (r.peek() != '{') return core::read_json_value(text);
  if (auto d = r.enter(); !d) return std::unexpected(std::move(d.error()));
  r.bump();
  core::ValueMap out;
  std::string scratch;
  bool first = true;
  for (;;) {
    auto more = r.next_key(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto key = r.parse_string(scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    // Copied into its own string so that the name stays valid while the value after it is read.
    std::string name(*key);
    if (auto colon = r.parse_colon(); !colon) return std::unexpected(std::move(colon.error()));
    if (name == skipped) {
      auto exact = core::JsonText::read(r);
      if (!exact) return std::unexpected(std::move(exact.error()));
      // Assignment replaces an earlier copy: for {"arguments":{"a":1},"arguments":{"a":2}} the
      // text {"a":2} remains. The member is not put into `out`, so a later lookup of it in the
      // returned Value finds nothing.
      skipped_text = std::move(*exact);
      continue;
    }
    auto value = r.read_value();
    if (!value) return std::unexpected(std::move(value.error()));
    out.insert(std::string_view(name), std::move(*value));
  }
  r.leave();
  if (auto e = r.end_map(); !e) return std::unexpected(std::move(e.error()));
  // Anything left after the closing brace fails the read, so params cannot carry trailing text.
  if (auto e = r.end(); !e) return std::unexpected(std::move(e.error()));
  return core::Value(std::move(out));
}

// Checks only that a top-level key is present, not what its value is. Text whose members cannot be
// read counts as not having the key, so callers then wrap it as plain content.
bool object_with(const core::JsonText& value, std::string_view key) {
  if (!value.is_object()) return false;
  auto members = object_members(value);
  if (!members) return false;
  for (const auto& [name, text] : *members) {
    if (name == key) return true;
  }
  return false;
}

// Whether the text is one JSON object shaped like a response (no "method"; "result" or
// "error"). Unreadable text and other values are not.
bool response_shaped(std::string_view text) {
  // Scans the whole object without building values. Stopping at the first "result" would not do,
  // since a later "method" changes the answer and broken JSON further on must give false.
  core::JsonReader r(text);
  if (r.peek() != '{' || !r.enter()) return false;
  r.bump();
  bool method = false, result = false, error = false;
  std::string scratch;
  bool first = true;
  for (;;) {
    auto more = r.next_key(first);
    if (!more) return false;
    if (!*more) break;
    auto key = r.parse_string(scratch);
    if (!key) return false;
    method = method || *key == "method";
    result = result || *key == "result";
    error = error || *key == "error";
    if (!r.parse_colon() || !r.skip_value()) return false;
  }
  r.leave();
  if (!r.end_map() || !r.end()) return false;
  // {"id":1,"result":null} passes because the key alone counts. Adding a "method" member, or
  // having neither "result" nor "error", makes it false.
  return !method && (result || error);
}

// Methods whose whole treatment is the core's own and synchronous (no handler coroutine,
// no wait): McpServerCore::answer_at_once answers them.
bool answered_without_suspending(std::string_view method) {
  // This list and the branches of answer_at_once must change together. A name added only here ends
  // in that method's "Method not found", and one added only there is never reached, since both
  // callers test this list first.
  return method == "ping" || method == "notifications/initialized" || method == "initialize" ||
         method == "shutdown" || method == "logging/setLevel";
}

std::string success_reply(const JsonRpcId& id, const core::JsonText& result) {
  const std::string id_text = id.to_json();
  std::string out;
  // The fixed parts come to 33 bytes, 22 before the id, 10 between id and result and 1 at the end,
  // so 40 covers them and the text is built in one allocation.
  out.reserve(40 + id_text.size() + result.text().size());
  out += R"({"jsonrpc":"2.0","id":)";
  out += id_text;
  out += R"(,"result":)";
  out += result.text();
  out += '}';
  return out;
}

std::string joined(std::span<const std::string_view> items) {
  std::string out;
  for (std::string_view item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace
}  // namespace rudivir::mcp

namespace rudivir::core {
// These specialisations must come before handle_message, which reads RequestText through them,
// because a template may not be specialised after its first use. That is why the mcp namespace is
// closed above and reopened below.
template <>
struct JsonCodec<mcp::RawJson> {
  static JsonResult read(JsonReader& r, mcp::RawJson& out) {
    auto raw = r.raw_value();
    if (!raw) return std::unexpected(std::move(raw.error()));
    out.text = *raw;
    return {};
  }
  static void write(JsonWriter& w, const mcp::RawJson& v) { w.raw(v.text); }
};
template <>
struct RecordTraits<mcp::RequestText> {
  static constexpr std::string_view name = "JsonRpcRequest";
  static constexpr bool deny_unknown_fields = true;
  // "result" and "error" are not among the fields, and "params" and "id" may be left out. A
  // request without an id reads fine and is later treated as a notification.
  static constexpr auto fields = std::make_tuple(
      field("jsonrpc", &mcp::RequestText::jsonrpc), field("method", &mcp::RequestText::method),
      field_default("params", &mcp::RequestText::params), field_default("id", &mcp::RequestText::id));
};
}  // namespace rudivir::core

namespace rudivir::mcp {

// ---- pending server requests ------------------------------------------------------

struct PendingServerRequests::Waiter::State {
  // One slot, so an answer that arrives before wait() is called is kept rather than lost. One is
  // enough, since resolve removes the waiter from the map before sending.
  core::async::Channel<Answer> channel{1};
};

PendingServerRequests::Waiter::Waiter() : state_(std::make_unique<State>()) {}
// Defined here because State is complete only in this source, and destroying the unique_ptr needs
// the complete type.
PendingServerRequests::Waiter::~Waiter() = default;

// Suspends until resolve sends the answer, or returns at once if it is already in the channel. An
// empty result means that receive ended without one.
awaitable<std::optional<PendingServerRequests::Answer>> PendingServerRequests::Waiter::wait() {
  auto got = co_await state_->channel.receive();
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// Call this before the request is sent: a response that comes in earlier finds no entry and is
// dropped as NoPendingRequest. The map and the caller share ownership of the waiter. Adding an id
// that is already present replaces its entry, and responses then go to the newer waiter.
std::shared_ptr<PendingServerRequests::Waiter> PendingServerRequests::add(std::string id) {
  auto waiter = std::make_shared<Waiter>();
  std::lock_guard lock(mutex_);
  waiting_.insert_or_assign(std::move(id), waiter);
  return waiter;
}

PendingServerRequests::Outcome PendingServerRequests::resolve(const JsonRpcResponse& response) {
  if (!response.id) return Outcome::NoUsableId;
  // Numeric ids are looked up by their decimal text, so a response with id 7 and one with id "7"
  // both find the waiter added as "7".
  const std::string key = response.id->is_number() ? std::to_string(response.id->as_number())
                                                   : std::string(response.id->as_string());
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(key);
    if (it == waiting_.end()) return Outcome::NoPendingRequest;
    // Taking the waiter and erasing its entry under one lock makes delivery happen once: a second
    // response with the same id gets NoPendingRequest. The send itself happens after the lock is
    // released.
    waiter = std::move(it->second);
    waiting_.erase(it);
  }
  // An error takes precedence when a response carries both members. With neither, the waiter still
  // gets an answer, the -32600 error, instead of waiting on.
  Answer answer = response.error ? Answer(std::unexpected(*response.error))
                  : response.result
                      ? Answer(*response.result)
                      : Answer(std::unexpected(JsonRpcError{-32600, "response carried neither result nor error", {}}));
  // A waiter that has gone away simply never reads it.
  (void)waiter->state_->channel.try_send(std::move(answer));
  return Outcome::Delivered;
}

std::size_t PendingServerRequests::size() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

// ---- the core ------------------------------------------------------------------------

struct McpServerCore::Inbound {
  // Holds views and pointers into the frame of the coroutine that built it, either handle_message
  // or dispatch. It is passed by reference down the call chain, so it must not be stored beyond
  // the request.
  std::string_view method;
  // Parsed for inspection (integers beyond the signed range become floats here).
  const core::Value* params = nullptr;
  // The exact text, when the request came as text.
  std::optional<std::string_view> params_text;
  // Set when `params` was read without its "arguments": their text, if present.
  std::optional<std::optional<core::JsonText>> arguments_text;

  // A member of the params as exact text (null when absent).
  core::JsonText member_text(std::string_view key) const {
    // The outer optional says that "arguments" was taken out of `params`, the inner one whether it
    // was there. For params {"name":"x"} read this way, the outer is set and the inner empty,
    // giving null. Otherwise the text comes from the raw params, or is written from the parsed
    // value when there is no raw text.
    if (arguments_text && key == "arguments") {
      return arguments_text->value_or(core::JsonText());
    }
    if (params_text) {
      if (auto text = mcp::member_text(*params_text, key)) return std::move(*text);
      return core::JsonText();
    }
    const core::Value* v = member(params, key);
    return v == nullptr ? core::JsonText() : core::JsonText::of(*v);
  }
};

// Default for handlers without completion support. The client sees the same code and wording as
// for a method the core does not know.
awaitable<McpServerHandler::Result<McpCompletion>::value_type> McpServerHandler::complete(core::Value, core::Value) {
  co_return std::unexpected(McpError::json_rpc(JsonRpcError::METHOD_NOT_FOUND, "Method not found: completion/complete"));
}

// The handler must not be null, since its gates are asked for right here. Members are initialised
// in declaration order, so handler_ has to stay declared before gates_.
McpServerCore::McpServerCore(std::shared_ptr<McpServerHandler> handler)
    : handler_(std::move(handler)), gates_(handler_->gates()), elicitation_(std::make_shared<ElicitationSystem>()) {}

std::size_t McpServerCore::subscription_count() const {
  std::lock_guard lock(subscriptions_mutex_);
  return subscriptions_.size();
}

// Returns a copy made under the lock, so a later initialize cannot change it in the caller's
// hands.
std::optional<core::Value> McpServerCore::client_capabilities() const {
  std::lock_guard lock(capabilities_mutex_);
  return client_capabilities_;
}

// An empty result means there is nothing to send back: the message was a response or a request
// without an id. The parameters are taken by value because views and pointers into them are used
// after suspensions.
awaitable<std::optional<std::string>> McpServerCore::handle_message(std::string text,
                                                                    std::optional<CallerIdentity> caller,
                                                                    OutboundSender outbound_sender) {
  auto request = core::record_from_json<RequestText>(text);
  if (!request) {
    // Not a request: a response to a request of the server's own, or unreadable.
    if (!response_shaped(text)) co_return std::string(kParseErrorReply);
    // The text has the shape of a response, so from here on no reply is sent, not even an error. A
    // failed parse or an unmatched id only reaches the debug log.
    auto response = JsonRpcResponse::from_json(text);
    if (!response) {
      RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "inbound response-shaped message failed to parse",
                  {"err", response.error().to_string()});
      co_return std::nullopt;
    }
    const auto outcome = pending_.resolve(*response);
    // The id is written only for a log that is on.
    if (outcome != PendingServerRequests::Outcome::Delivered && core::log_enabled(core::LogLevel::Debug)) {
      const std::string id = response->id ? response->id->to_json() : std::string("null");
      RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "inbound JSON-RPC response matched no pending server request",
                  {"id", id},
                  {"outcome", outcome == PendingServerRequests::Outcome::NoPendingRequest ? "no_pending_request"
                                                                                          : "no_usable_id"});
    }
    co_return std::nullopt;
  }
  std::optional<core::Value> params;
  bool arguments_unread = false;
  std::optional<core::JsonText> arguments_text;
  if (request->params) {
    // Arguments may stay unparsed only while neither gate is there to inspect them. With either
    // installed, call_tool must find the parsed value in params, so a new gate that looks at
    // arguments has to be added to this condition.
    arguments_unread = request->method == "tools/call" && !gates_.permissions && !gates_.governance;
    auto parsed = arguments_unread ? read_params_without(request->params->text, "arguments", arguments_text)
                                   : core::read_json_value(request->params->text);
    if (!parsed) co_return std::string(kParseErrorReply);
    params = std::move(*parsed);
  }
  Inbound inbound{request->method, params ? &*params : nullptr,
                  request->params ? std::optional<std::string_view>(request->params->text) : std::nullopt};
  if (arguments_unread) inbound.arguments_text = std::move(arguments_text);

  // The clock starts after the params are parsed, so the metric covers dispatch and not the
  // reading of the message.
  const auto started = std::chrono::steady_clock::now();
  std::optional<Result> dispatched;
  if (answered_without_suspending(inbound.method)) {
    // Answered without suspending, so it needs no executor of its own: it runs right here
    // with its context current (sparing the task's start and the loop trip that ends it).
    const McpRequestContext context{progress_token(inbound.params), *this, std::move(outbound_sender)};
    // The context is a local of this block, which is enough because answer_at_once is a plain
    // function: it has returned, and the scope has restored the old context, before the block
    // ends.
    RequestContextScope scope(&context);
    dispatched = answer_at_once(inbound);
  } else {
    // Shared rather than local, because each copy of the executor and each queued piece of work
    // holds on to it.
    auto context = std::make_shared<const McpRequestContext>(
        McpRequestContext{progress_token(inbound.params), *this, std::move(outbound_sender)});
    // The context of the task this one runs in, if any, is this task's again once the
    // dispatch is over.
    const McpRequestContext* outer = t_request_context;
    const boost::asio::any_io_executor here = co_await boost::asio::this_coro::executor;
    // Only creates the coroutine; its body starts once it is spawned below. It refers to `inbound`
    // and `caller` in this frame, which stays in place while the co_await is pending.
    auto dispatching = dispatch_inbound(inbound, caller ? &*caller : nullptr);
    try {
      // target gives null unless `here` holds exactly an io_context executor. Unwrapping it spares
      // a type-erased executor inside another; any other kind goes through the general branch with
      // the same behaviour.
      if (const auto* loop = here.target<boost::asio::io_context::executor_type>()) {
        dispatched = co_await boost::asio::co_spawn(
            RequestContextExecutor<boost::asio::io_context::executor_type>(*loop, context), std::move(dispatching),
            boost::asio::use_awaitable);
      } else {
        dispatched = co_await boost::asio::co_spawn(RequestContextExecutor<boost::asio::any_io_executor>(here, context),
                                                    std::move(dispatching), boost::asio::use_awaitable);
      }
    } catch (...) {
      // Restored here as well, so an exception cannot leave this request's context current on the
      // thread. The exception then goes on to the caller, past the metrics and the reply.
      t_request_context = outer;
      throw;
    }
    t_request_context = outer;
  }
  // Both branches above either set `dispatched` or leave by exception, so it holds a value here.
  Result result = std::move(*dispatched);
  const auto elapsed = std::max(std::chrono::steady_clock::duration::zero(), std::chrono::steady_clock::now() - started);
  const bool failed = !result.has_value();
  // Recorded before the id check, so notifications are counted too.
  record_mcp_request_metrics(mcp_metric_tool_label(inbound.method, inbound.params, failed),
                             std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed), failed);

  // A request without an id gets no reply, even when it failed; its effects and metrics have
  // already taken place.
  if (!request->id) co_return std::nullopt;
  if (!result) {
    co_return JsonRpcResponse::failure(request->id, mcp_error_to_jsonrpc_error(std::move(result.error()))).to_json();
  }
  core::JsonText value = std::move(*result);
  // Applies to successful results only, and only when the params declare a version for this one
  // request. Results for other clients go out as they are.
  if (declares_per_request_version(inbound.params)) value = decorate_per_request_result(inbound.method, std::move(value));
  co_return success_reply(*request->id, value);
}

// The pointer is good only while the request runs. Code that outlives the request must copy what
// it needs.
const McpRequestContext* current_request_context() noexcept { return t_request_context; }

// Entry for a request that is already parsed. It reaches the same dispatch_inbound as
// handle_message but returns the bare result: it sets no request context, records no metrics and
// decorates nothing. Arguments are parsed along with the rest, so arguments_text stays unset.
awaitable<Result> McpServerCore::dispatch(JsonRpcRequest request, const CallerIdentity* caller) {
  std::optional<core::Value> params;
  if (request.params) {
    auto parsed = core::read_json_value(request.params->text());
    if (!parsed) co_return std::unexpected(McpError::json_rpc(JsonRpcError::PARSE_ERROR, "Parse error"));
    params = std::move(*parsed);
  }
  Inbound inbound{request.method, params ? &*params : nullptr,
                  request.params ? std::optional<std::string_view>(request.params->text()) : std::nullopt};
  co_return co_await dispatch_inbound(inbound, caller);
}

// Worked out afresh on each call from the handler's current counts, so a kind of item with none
// registered is not announced. Elicitation appears only once a transport is bound to it.
core::Value McpServerCore::advertised_capabilities() const {
  ServerCapabilities caps;
  if (handler_->tool_count() > 0) caps.tools = ToolsCapability{};
  if (handler_->resource_count() > 0) caps.resources = ResourcesCapability{};
  if (handler_->prompt_count() > 0) caps.prompts = PromptsCapability{};
  if (elicitation_->is_transport_bound()) caps.elicitation = ElicitationCapability{};
  return caps.to_value();
}

std::expected<core::JsonText, McpError> McpServerCore::initialize(const core::Value* params) {
  {
    const core::Value* caps = member(params, "capabilities");
    std::lock_guard lock(capabilities_mutex_);
    // Missing capabilities are stored as {}, so after an initialize the stored value is set even
    // if the client sent none. A repeated initialize replaces it. The inner block releases the
    // lock before version negotiation and logging.
    client_capabilities_ = caps != nullptr ? *caps : core::Value::empty_object();
  }
  const std::optional<std::string_view> requested = text_member(params, "protocolVersion");
  const NegotiatedVersion negotiated = negotiate_protocol_version(requested);
  // An unsupported version is not an error: the warning is logged and the reply still succeeds,
  // carrying the negotiated version for the client to accept or not.
  if (negotiated.unsupported) {
    const std::string supported = joined(kHandshakeVersions);
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget,
                "client requested an unsupported MCP protocolVersion; answering with a supported one per spec -- the "
                "client SHOULD disconnect if it cannot accept the offer",
                {"requested", *requested}, {"offered", kNewestHandshakeVersion}, {"supported", supported});
  }
  const McpServerIdentity identity = handler_->server_info();
  core::ValueMap info{{"name", core::Value(identity.name)}, {"version", core::Value(identity.version)}};
  core::ValueMap out;
  out.insert("capabilities", advertised_capabilities());
  out.insert("protocolVersion", core::Value(negotiated.version));
  out.insert("serverInfo", core::Value(std::move(info)));
  return json_of(core::Value(std::move(out)));
}

Result McpServerCore::answer_at_once(const Inbound& request) {
  const std::string_view method = request.method;
  const core::Value* params = request.params;
  // Handled before the per-request metadata check, so the handshake is not subject to it. The
  // other methods here are.
  if (method == "initialize") return initialize(params);
  if (auto meta = check_per_request_meta(method, params); !meta) return std::unexpected(std::move(meta.error()));
  if (method == "ping") return empty_result();
  // Gives a null result, unlike ping, which gives {}.
  if (method == "shutdown" || method == "notifications/initialized") return core::JsonText();
  if (method == "logging/setLevel") {
    auto level = text_member(params, "level");
    if (!level) return std::unexpected(params_error("logging/setLevel requires params.level"));
    auto parsed = parse_logging_level(*level);
    if (!parsed) {
      return std::unexpected(params_error(fmt::format(
          "unknown logging level {}; expected one of debug, info, notice, warning, error, critical, alert, emergency",
          *level)));
    }
    // Reached only after the name has been parsed, so an unknown level leaves the current one in
    // force.
    logging_level_.store(*parsed);
    return empty_result();
  }
  return std::unexpected(McpError::json_rpc(JsonRpcError::METHOD_NOT_FOUND, fmt::format("Method not found: {}", method)));
}

awaitable<Result> McpServerCore::dispatch_inbound(const Inbound& request, const CallerIdentity* caller) {
  const std::string_view method = request.method;
  const core::Value* params = request.params;
  // Needed for calls that come through dispatch(), which does not sort these methods out
  // beforehand as handle_message does.
  if (answered_without_suspending(method)) co_return answer_at_once(request);
  if (auto meta = check_per_request_meta(method, params); !meta) co_return std::unexpected(std::move(meta.error()));

  // Used for the three list results; read_resource applies the same hints on its own.
  auto hinted = [this](core::JsonText v) { return apply_cache_hints(cache_hints_, std::move(v)); };

  if (method == "tools/list") {
    auto tools = co_await handler_->list_tools();
    if (!tools) co_return std::unexpected(std::move(tools.error()));
    core::ValueArray entries;
    entries.reserve(tools->size());
    for (const McpToolInfo& t : *tools) entries.push_back(t.to_value());
    co_return hinted(json_of(core::Value(core::ValueMap{{"tools", core::Value(std::move(entries))}})));
  }
  if (method == "tools/call") co_return co_await call_tool(request, caller);
  if (method == "resources/list") {
    auto resources = co_await handler_->list_resources();
    if (!resources) co_return std::unexpected(std::move(resources.error()));
    core::ValueArray entries;
    entries.reserve(resources->size());
    for (const McpResourceInfo& r : *resources) entries.push_back(r.to_value());
    co_return hinted(json_of(core::Value(core::ValueMap{{"resources", core::Value(std::move(entries))}})));
  }
  if (method == "resources/read") co_return co_await read_resource(request, caller);
  if (method == "resources/subscribe") co_return co_await subscribe(request, caller, false);
  if (method == "resources/unsubscribe") co_return co_await subscribe(request, caller, true);
  if (method == "prompts/list") {
    auto prompts = co_await handler_->list_prompts();
    if (!prompts) co_return std::unexpected(std::move(prompts.error()));
    core::ValueArray entries;
    entries.reserve(prompts->size());
    for (const McpPromptInfo& p : *prompts) {
      core::ValueMap entry;
      entry.insert("name", core::Value(p.name));
      if (p.description) entry.insert("description", core::Value(*p.description));
      if (!p.arguments.empty()) {
        core::ValueArray args;
        for (const McpPromptArgument& a : p.arguments) {
          core::ValueMap arg;
          arg.insert("name", core::Value(a.name));
          if (a.description) arg.insert("description", core::Value(*a.description));
          // Written only when true, and descriptions only when set, so an absent member stands for
          // the default.
          if (a.required) arg.insert("required", core::Value(true));
          args.emplace_back(std::move(arg));
        }
        entry.insert("arguments", core::Value(std::move(args)));
      }
      entries.emplace_back(std::move(entry));
    }
    co_return hinted(json_of(core::Value(core::ValueMap{{"prompts", core::Value(std::move(entries))}})));
  }
  if (method == "prompts/get") co_return co_await get_prompt(request);
  if (method == "completion/complete") co_return co_await complete(request);
  // An unknown or finished requestId is not an error here: the reply succeeds with "cancelled" or
  // "delivered" set to false. Only missing params or a missing requestId fail.
  if (method == "elicitation/cancel" || method == "elicitation/result") {
    const bool cancel = method == "elicitation/cancel";
    if (params == nullptr) co_return std::unexpected(params_error(fmt::format("{} requires params", method)));
    auto id = text_member(params, "requestId");
    if (!id) co_return std::unexpected(params_error(fmt::format("{} missing requestId", method)));
    core::ValueMap out;
    out.insert("requestId", core::Value(*id));
    if (cancel) {
      auto reason = text_member(params, "reason");
      const bool cancelled = elicitation_->cancel_request(*id, std::string(reason.value_or("client cancelled")));
      out.insert("cancelled", core::Value(cancelled));
    } else {
      const bool delivered = elicitation_->provide_input(*id, request.member_text("content"));
      if (!delivered) {
        RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "elicitation/result for unknown or already-resolved request",
                    {"request_id", *id});
      }
      out.insert("delivered", core::Value(delivered));
    }
    co_return json_of(core::Value(std::move(out)));
  }
  if (method == "server/discover") {
    const McpServerIdentity identity = handler_->server_info();
    core::ValueMap info{{"name", core::Value(identity.name)}, {"version", core::Value(identity.version)}};
    core::ValueMap meta;
    meta.insert(kMetaServerInfo, core::Value(std::move(info)));
    core::ValueMap out;
    out.insert("_meta", core::Value(std::move(meta)));
    out.insert("cacheScope", core::Value("private"));
    out.insert("capabilities", advertised_capabilities());
    out.insert("resultType", core::Value("complete"));
    // Lists the per-request version alone; the handshake versions are offered through initialize.
    out.insert("supportedVersions", core::Value::array({core::Value(kPerRequestVersion)}));
    out.insert("ttlMs", core::Value(0));
    co_return json_of(core::Value(std::move(out)));
  }
  co_return std::unexpected(McpError::json_rpc(JsonRpcError::METHOD_NOT_FOUND, fmt::format("Method not found: {}", method)));
}

awaitable<Result> McpServerCore::call_tool(const Inbound& request, const CallerIdentity* caller) {
  if (request.params == nullptr) co_return std::unexpected(params_error("tools/call requires params"));
  auto name = text_member(request.params, "name");
  if (!name) co_return std::unexpected(params_error("tools/call missing name"));
  core::JsonText arguments = request.member_text("arguments");
  const core::Value* argument_value = member(request.params, "arguments");
  // The gate runs before the handler, so a refused call has no effect. When arguments were left
  // unparsed, it receives a null Value and params without that member, which happens only with no
  // permission or governance gate installed.
  if (auto gate = tool_call_gate(gates_, caller, *name, argument_value != nullptr ? *argument_value : core::Value(),
                                 *request.params);
      !gate) {
    co_return std::unexpected(std::move(gate.error()));
  }
  auto calling = handler_->call_tool(std::string(*name), std::move(arguments));
  auto result = co_await std::move(calling);
  if (!result) co_return std::unexpected(std::move(result.error()));
  // A result that already has "content" is passed through whole, including an "isError" of its
  // own. Anything else is wrapped below: the string "hi" becomes
  // {"content":[{"text":"hi","type":"text"}],"isError":false}.
  if (object_with(*result, "content")) co_return std::move(*result);
  // Written directly in key order: the text may be large.
  std::string out = R"({"content":[{"text":)";
  std::string decoded;
  // The text is escaped while it is appended. from_normalised takes the result as already in
  // normal form, so keep the member order and add no spaces when changing these pieces.
  core::write_json_string(out, content_text(*result, decoded));
  out += R"(,"type":"text"}],"isError":false})";
  co_return core::JsonText::from_normalised(std::move(out));
}

awaitable<Result> McpServerCore::read_resource(const Inbound& request, const CallerIdentity* caller) {
  if (request.params == nullptr) co_return std::unexpected(params_error("resources/read requires params"));
  auto uri = text_member(request.params, "uri");
  if (!uri) co_return std::unexpected(params_error("resources/read missing uri"));
  if (auto gate = resource_access_gate(gates_.governance.get(), gates_.allow_self_asserted_caller, *uri,
                                       *request.params, caller);
      !gate) {
    co_return std::unexpected(std::move(gate.error()));
  }
  auto reading = handler_->read_resource(std::string(*uri));
  auto result = co_await std::move(reading);
  if (!result) co_return std::unexpected(std::move(result.error()));
  core::JsonText value = core::JsonText::of(*result);
  // A handler result without "contents" becomes one text/plain entry under the requested URI: a
  // string as its characters, anything else as its JSON text.
  if (!object_with(value, "contents")) {
    core::ValueMap entry{{"uri", core::Value(*uri)},
                         {"mimeType", core::Value("text/plain")},
                         {"text", core::Value(content_text(value))}};
    value = json_of(core::Value(core::ValueMap{{"contents", core::Value::array({core::Value(std::move(entry))})}}));
  }
  co_return apply_cache_hints(cache_hints_, std::move(value));
}

awaitable<Result> McpServerCore::subscribe(const Inbound& request, const CallerIdentity* caller, bool unsubscribe) {
  const std::string_view method = request.method;
  auto uri = text_member(request.params, "uri");
  // Null params also end here, because text_member finds nothing in them.
  if (!uri || utf8::is_blank(*uri)) {
    co_return std::unexpected(params_error(fmt::format("{} requires a non-empty params.uri", method)));
  }
  if (unsubscribe) {
    std::lock_guard lock(subscriptions_mutex_);
    // Removing a URI that is not held still succeeds, so unsubscribing can be repeated. It comes
    // before the access gate, so giving up a subscription needs no access to the resource.
    if (auto it = subscriptions_.find(*uri); it != subscriptions_.end()) subscriptions_.erase(it);
    co_return empty_result();
  }
  const core::Value empty = core::Value::empty_object();
  if (auto gate = resource_access_gate(gates_.governance.get(), gates_.allow_self_asserted_caller, *uri,
                                       request.params != nullptr ? *request.params : empty, caller);
      !gate) {
    co_return std::unexpected(std::move(gate.error()));
  }
  std::size_t held = 0;
  {
    // The lookup, the count and the insertion share one lock, so two calls at once cannot both
    // take the last place.
    std::lock_guard lock(subscriptions_mutex_);
    if (uri->size() > kMaxSubscriptionUriBytes) {
      co_return std::unexpected(params_error(fmt::format(
          "resources/subscribe requires params.uri of at most {} bytes (received {})", kMaxSubscriptionUriBytes,
          uri->size())));
    }
    // Tested before the limit, so subscribing again to a held URI succeeds even when the set is
    // full and uses no further place.
    if (subscriptions_.contains(*uri)) co_return empty_result();
    if (subscriptions_.size() < kMaxSubscriptions) {
      subscriptions_.emplace(*uri);
      co_return empty_result();
    }
    // Copied out so that the log line and the error text can be built after the lock is released.
    held = subscriptions_.size();
  }
  RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "mcp.resources.subscribe.refused_at_limit", {"limit", kMaxSubscriptions},
              {"held", held});
  co_return std::unexpected(McpError::json_rpc(
      -32003, fmt::format("resources/subscribe refused: this connection already holds {} subscriptions and the limit "
                          "is {}; unsubscribe before subscribing to another URI",
                          held, kMaxSubscriptions)));
}

awaitable<Result> McpServerCore::get_prompt(const Inbound& request) {
  if (request.params == nullptr) co_return std::unexpected(params_error("prompts/get requires params"));
  auto name = text_member(request.params, "name");
  if (!name) co_return std::unexpected(params_error("prompts/get missing name"));
  auto getting = handler_->get_prompt(std::string(*name), request.member_text("arguments"));
  auto result = co_await std::move(getting);
  if (!result) co_return std::unexpected(std::move(result.error()));
  // A result without "messages" is turned into a single user message with its text, so a handler
  // may return just a string.
  if (object_with(*result, "messages")) co_return std::move(*result);
  core::ValueMap content{{"type", core::Value("text")}, {"text", core::Value(content_text(*result))}};
  core::ValueMap message{{"role", core::Value("user")}, {"content", core::Value(std::move(content))}};
  co_return json_of(core::Value(core::ValueMap{{"messages", core::Value::array({core::Value(std::move(message))})}}));
}

awaitable<Result> McpServerCore::complete(const Inbound& request) {
  if (request.params == nullptr) co_return std::unexpected(params_error("completion/complete requires params"));
  const core::Value* ref = member(request.params, "ref");
  if (ref == nullptr) co_return std::unexpected(params_error("completion/complete requires params.ref"));
  const core::Value* argument = member(request.params, "argument");
  if (argument == nullptr) co_return std::unexpected(params_error("completion/complete requires params.argument"));
  auto completing = handler_->complete(*ref, *argument);
  auto result = co_await std::move(completing);
  if (!result) co_return std::unexpected(std::move(result.error()));
  std::optional<bool> has_more = result->has_more;
  // With one value over the limit, the last is dropped and hasMore becomes true even if the
  // handler said false. The handler's total is passed on unchanged.
  if (result->values.size() > kMaxCompletionValues) {
    result->values.resize(kMaxCompletionValues);
    has_more = true;
  }
  core::ValueArray values;
  values.reserve(result->values.size());
  for (std::string& v : result->values) values.emplace_back(std::move(v));
  core::ValueMap completion;
  completion.insert("values", core::Value(std::move(values)));
  if (result->total) completion.insert("total", core::Value(*result->total));
  // Left out when the handler did not say and nothing was cut, which keeps "unknown" distinct from
  // false.
  if (has_more) completion.insert("hasMore", core::Value(*has_more));
  co_return json_of(core::Value(core::ValueMap{{"completion", core::Value(std::move(completion))}}));
}

}  // namespace rudivir::mcp

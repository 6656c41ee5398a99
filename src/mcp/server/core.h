// McpServerCore: the transport-independent MCP server. A transport hands it one inbound
// message text at a time with the caller it established (or none) and a sender for
// messages to the client; the core answers requests through its method table (initialize,
// ping, tools, resources, prompts, logging, completion, elicitation answers,
// server/discover), resolves responses to requests the server sent, and returns the
// reply text to write (nothing for notifications and inbound responses).
//
// In front of tools/call, resources/read and resources/subscribe stand the caller gates:
// the per-tool permission check and the governance enforcer the handler installs, both
// fail-closed about who the caller is. One core serves one connection; its state is safe
// for overlapping dispatches.
//
//   auto core = std::make_shared<McpServerCore>(handler);
//   auto reply = co_await core->handle_message(R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
//                                              std::nullopt, sender);
//   // {"jsonrpc":"2.0","id":1,"result":{}}
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json_text.h"
#include "core/string_hash.h"
#include "core/value.h"
#include "mcp/advanced/elicitation.h"
#include "mcp/error.h"
#include "mcp/protocol/jsonrpc.h"
#include "mcp/server/caller.h"
#include "mcp/server/handler.h"
#include "mcp/server/support.h"

namespace rudivir::mcp {

// Writes one message of the server's own (a request or a notification) to the client.
using OutboundSender = std::function<boost::asio::awaitable<std::expected<void, McpError>>(JsonRpcRequest)>;

// Requests the server sent to the client that await the client's response, keyed by id.
class PendingServerRequests {
 public:
  enum class Outcome : unsigned char { Delivered, NoPendingRequest, NoUsableId };
  // The error object of a response, else its result.
  using Answer = std::expected<core::JsonText, JsonRpcError>;

  class Waiter;
  // Registers `id` (the request's id as text) before the request is written.
  std::shared_ptr<Waiter> add(std::string id);
  // Hands the response to the request waiting under its id (removing it).
  Outcome resolve(const JsonRpcResponse& response);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Waiter>, core::StringHash, std::equal_to<>> waiting_;
};

class PendingServerRequests::Waiter {
 public:
  Waiter();
  ~Waiter();
  // Suspends until the response arrives (Cancelled when the wait is cancelled).
  boost::asio::awaitable<std::optional<Answer>> wait();

 private:
  friend class PendingServerRequests;
  struct State;
  std::unique_ptr<State> state_;
};

class McpServerCore;

// What a request's handling may reach while its dispatch runs: the request's
// params._meta.progressToken, the serving core (its logging level, subscriptions, pending
// server requests and client capabilities) and the transport's sender to the client. The
// core itself reads none of it; handlers and what they call may.
struct McpRequestContext {
  std::optional<core::Value> progress_token;
  McpServerCore& server;
  OutboundSender outbound_sender;
};

// The context of the request whose dispatch the calling task is running, null outside one.
// It follows the task across suspensions and into tasks spawned on its executor; a pointer
// is valid until the dispatch ends.
const McpRequestContext* current_request_context() noexcept;

class McpServerCore {
 public:
  static constexpr std::size_t kMaxSubscriptions = 1024;
  static constexpr std::size_t kMaxSubscriptionUriBytes = 2048;
  static constexpr std::size_t kMaxCompletionValues = 100;

  // Takes the governance enforcer, the permission manager and allow_self_asserted_caller
  // from the handler's gates.
  explicit McpServerCore(std::shared_ptr<McpServerHandler> handler);
  McpServerCore(const McpServerCore&) = delete;
  McpServerCore& operator=(const McpServerCore&) = delete;

  // The whole treatment of one inbound message.
  boost::asio::awaitable<std::optional<std::string>> handle_message(std::string text,
                                                                     std::optional<CallerIdentity> caller,
                                                                     OutboundSender outbound_sender);
  // The method table.
  boost::asio::awaitable<std::expected<core::JsonText, McpError>> dispatch(JsonRpcRequest request,
                                                                           const CallerIdentity* caller);

  ElicitationSystem& elicitation() noexcept { return *elicitation_; }
  std::shared_ptr<ElicitationSystem> elicitation_handle() const { return elicitation_; }
  PendingServerRequests& pending_server_requests() noexcept { return pending_; }
  // Set before the core serves: dispatches read the hints without a lock.
  void set_list_cache_hints(CacheHints hints) { cache_hints_ = hints; }

  // debug 0 ... emergency 7; starts at info.
  std::uint8_t logging_level() const noexcept { return logging_level_.load(); }
  std::size_t subscription_count() const;
  // The `capabilities` of the last initialize, if any.
  std::optional<core::Value> client_capabilities() const;
  const McpServerGates& gates() const noexcept { return gates_; }

 private:
  struct Inbound;
  boost::asio::awaitable<std::expected<core::JsonText, McpError>> dispatch_inbound(const Inbound& request,
                                                                                   const CallerIdentity* caller);
  // The methods the core answers itself, without suspending (ping, initialize, ...).
  std::expected<core::JsonText, McpError> answer_at_once(const Inbound& request);
  std::expected<core::JsonText, McpError> initialize(const core::Value* params);
  core::Value advertised_capabilities() const;
  boost::asio::awaitable<std::expected<core::JsonText, McpError>> call_tool(const Inbound& request,
                                                                            const CallerIdentity* caller);
  boost::asio::awaitable<std::expected<core::JsonText, McpError>> read_resource(const Inbound& request,
                                                                                const CallerIdentity* caller);
  boost::asio::awaitable<std::expected<core::JsonText, McpError>> subscribe(const Inbound& request,
                                                                            const CallerIdentity* caller,
                                                                            bool unsubscribe);
  boost::asio::awaitable<std::expected<core::JsonText, McpError>> get_prompt(const Inbound& request);
  boost::asio::awaitable<std::expected<core::JsonText, McpError>> complete(const Inbound& request);

  std::shared_ptr<McpServerHandler> handler_;
  McpServerGates gates_;
  CacheHints cache_hints_;
  std::shared_ptr<ElicitationSystem> elicitation_;
  std::atomic<std::uint8_t> logging_level_{1};
  mutable std::mutex subscriptions_mutex_;
  std::set<std::string, std::less<>> subscriptions_;
  PendingServerRequests pending_;
  mutable std::mutex capabilities_mutex_;
  std::optional<core::Value> client_capabilities_;
};

// The caller gates, also used by the service platform's MCP channel. Every refusal is
// ToolExecutionError ("permission denied: ...", "governance <level>: <reason>").
std::expected<void, McpError> tool_call_gate(const McpServerGates& gates, const CallerIdentity* caller,
                                             std::string_view tool, const core::Value& arguments,
                                             const core::Value& params);
std::expected<void, McpError> resource_access_gate(McpGovernanceEnforcer* enforcer, bool allow_self_asserted_caller,
                                                   std::string_view uri, const core::Value& params,
                                                   const CallerIdentity* caller);

}  // namespace rudivir::mcp

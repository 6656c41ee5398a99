// The agent-to-agent service for one agent: its base card, task store, executor,
// id generator, stream and push registries, and who may call it. One value per
// served agent, shared by every call; calls change only the stores and the id
// counter inside it.
//
// dispatch() answers one parsed JSON-RPC call: it authorizes the caller (the
// authenticator runs off the runtime's threads, see A2aAuthenticator), reads the method's parameters, drives
// the store, the executor and the registries, and yields the result's JSON text or
// an A2aError. The route table says which methods a service answers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "a2a/card.h"
#include "a2a/error.h"
#include "a2a/executor.h"
#include "a2a/jsonrpc.h"
#include "a2a/push.h"
#include "a2a/streaming.h"
#include "a2a/task_store.h"

namespace rudivir::a2a {

enum class AuthorizationPolicy : std::uint8_t { DenyAll = 0, RequireScopes = 1, AllowAuthenticated = 2 };

enum class A2aOperation : std::uint8_t { Send, Read, List, Cancel, ManagePush, ReadExtendedCard };
// "Send", ..., "ReadExtendedCard".
std::string_view operation_display_name(A2aOperation op) noexcept;
// "a2a:send", ..., "a2a:card:extended".
std::string_view operation_scope(A2aOperation op) noexcept;
A2aOperation operation_of(A2aMethod method) noexcept;

// Vouches for a caller from its Authorization value (absent when none was sent).
// Called once per call, before the method does anything; must be safe to call
// from several threads at once. Its error becomes the call's answer unchanged.
class A2aAuthenticator : public std::enable_shared_from_this<A2aAuthenticator> {
 public:
  virtual ~A2aAuthenticator() = default;
  virtual std::expected<A2aPrincipal, A2aError> authenticate(const std::optional<std::string>& credential) = 0;

  // What the service awaits for each call (the authenticator is held by a shared_ptr). It
  // may block, so by default `authenticate` runs on the blocking pool; an authenticator that
  // places its calls itself overrides this. A wait the service gives up on (the request cut)
  // leaves the call running. Nothing: the call did not complete.
  virtual boost::asio::awaitable<std::optional<std::expected<A2aPrincipal, A2aError>>> authenticate_async(
      std::optional<std::string> credential);
};

// Context ids: "{prefix}-{random version 4 UUID}", so no caller can guess another's.
// Fails (InternalError) only when the random generator does.
class IdGenerator {
 public:
  std::expected<std::string, A2aError> next_id(std::string_view prefix);
};

struct A2aServiceCore {
  // The base card, the externally reachable URL of the JSON-RPC endpoint and the
  // executor; everything else starts at its default.
  A2aServiceCore(AgentCard card, std::string endpoint_url, std::shared_ptr<A2aExecutor> executor);

  AgentCard card;
  std::string endpoint_url;
  std::shared_ptr<TaskStore> task_store;
  std::shared_ptr<A2aExecutor> executor;
  std::shared_ptr<IdGenerator> id_generator;
  ProtocolVersion protocol_version;
  std::shared_ptr<StreamRegistry> streams;
  std::shared_ptr<PushRegistry> push_configs;
  std::shared_ptr<A2aAuthenticator> authenticator;  // none: every caller is anonymous
  std::optional<AgentCard> extended_card;
  bool streaming = false;
  bool push_notifications = false;
  AuthorizationPolicy policy = AuthorizationPolicy::DenyAll;

  // The caller's principal (none when anonymous), or the refusal.
  boost::asio::awaitable<std::expected<std::optional<A2aPrincipal>, A2aError>> authorize_call(
      const std::optional<std::string>& credential, A2aMethod method) const;
  // Whether the caller may see or touch the task.
  boost::asio::awaitable<std::expected<bool, A2aError>> check_task_access(const std::string& task_id,
                                                                         const std::optional<A2aPrincipal>& caller) const;
  // The task when it exists and the caller may see it; else "no task with id '{id}'".
  boost::asio::awaitable<TaskResult> fetch_authorized_task(const std::string& task_id,
                                                           const std::optional<A2aPrincipal>& caller) const;
};

// Refuses any requested extension: the service supports none.
std::expected<void, A2aError> check_requested_extensions(const std::vector<std::string>& extensions);
// Passes when no modes are given or one equals an output mode of the executor exactly.
std::expected<void, A2aError> check_accepted_output_modes(const A2aServiceCore& service,
                                                          const std::vector<std::string>& accepted);
std::expected<AgentCard, A2aError> get_extended_agent_card(const A2aServiceCore& service);
// ["a", "b"]: each text quoted and escaped, joined by ", ".
std::string quoted_list(const std::vector<std::string>& texts);

// The send path of SendMessage and SendStreamingMessage: the outcome as stored.
using SendOutcome = std::expected<ExecutorOutcome, A2aError>;
boost::asio::awaitable<SendOutcome> handle_send_outcome(const A2aServiceCore& service, const core::JsonText& params,
                                                        const std::optional<A2aPrincipal>& caller,
                                                        const std::vector<std::string>& extensions);
// The same answered as the JSON form of a Task or a Message.
boost::asio::awaitable<JsonResult> handle_send(const A2aServiceCore& service, const core::JsonText& params,
                                               const std::optional<A2aPrincipal>& caller,
                                               const std::vector<std::string>& extensions);

// Answers one call of `method`.
boost::asio::awaitable<JsonResult> dispatch(std::shared_ptr<const A2aServiceCore> service, ParsedRequest request,
                                            A2aMethod method);

// The methods a service answers: SendMessage, GetTask, ListTasks, CancelTask always;
// GetExtendedAgentCard with an extended card; the four push methods with push
// notifications; SendStreamingMessage and SubscribeToTask with streaming.
std::vector<A2aMethod> registered_methods(const A2aServiceCore& service);
// Whether `method` is among them (what the route table holds, without building it).
bool answers_method(const A2aServiceCore& service, A2aMethod method) noexcept;

struct RouteKey {
  std::uint32_t major = 1;
  std::uint32_t minor = 0;
  A2aMethod method = A2aMethod::SendMessage;
  friend bool operator==(const RouteKey&, const RouteKey&) = default;
};
struct RouteKeyHash {
  std::size_t operator()(const RouteKey& k) const noexcept {
    return (static_cast<std::size_t>(k.major) * 1000003u + k.minor) * 31u + static_cast<std::size_t>(k.method);
  }
};
using RouteHandler = std::function<boost::asio::awaitable<JsonResult>(ParsedRequest)>;
using RouteTable = std::unordered_map<RouteKey, std::shared_ptr<const RouteHandler>, RouteKeyHash>;

// One handler per registered method under the service's version; each keeps the service alive.
RouteTable build_route_table(std::shared_ptr<const A2aServiceCore> service);

}  // namespace rudivir::a2a

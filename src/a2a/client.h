// The calling side of the agent-to-agent protocol over its JSON-RPC binding: the
// remote agent's card is derived from a base URL, fetched and read, its JSON-RPC
// endpoint chosen (internal hosts refused), and its single-response methods called
// with correlated request ids, one exchange per call through an HttpTransport.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "a2a/card.h"
#include "a2a/error.h"
#include "a2a/jsonrpc.h"
#include "a2a/jsonrpc_error.h"
#include "a2a/records.h"
#include "a2a/transport.h"
#include "core/json_text.h"

namespace rudivir::a2a {

struct ClientOptions {
  std::optional<std::string> credential;  // sent verbatim as Authorization
  std::vector<std::string> extensions;    // sent as A2A-Extensions, in order
  bool allow_private_card_endpoints = false;
  TransportOptions transport;              // allow_private_network and the test seams
};

// The next request id: "rudivir-a2a-{nanoseconds in hex}-{process-wide sequence}".
std::string next_request_id();

// The answer as the client reads it; "result" and "error" null read as absent.
struct JsonRpcResponse {
  std::string jsonrpc;
  RpcId id;
  std::optional<core::JsonText> result;
  std::optional<JsonRpcError> error;
};
std::expected<JsonRpcResponse, core::JsonError> read_jsonrpc_response(std::string_view text);

// String("..."), Number(n) or Null.
std::string rpc_id_debug(const RpcId& id);

class A2aClient {
 public:
  // Fails with "could not build an HTTP client: ..." (kind INTERNAL_ERROR) or one
  // of the base-URL errors (INVALID_PARAMS).
  static std::expected<A2aClient, A2aError> create(std::string_view base_url, ClientOptions options = {});

  const std::string& agent_card_url() const noexcept { return card_url_; }
  const HttpTransport& transport() const noexcept { return transport_; }

  boost::asio::awaitable<std::expected<AgentCard, A2aError>> fetch_agent_card() const;
  // Sends nothing.
  std::expected<std::string, A2aError> rpc_endpoint(const AgentCard& card) const;
  // The "result" of the answer; params absent sends no "params" member.
  boost::asio::awaitable<std::expected<core::JsonText, A2aError>> call(std::string endpoint, A2aMethod method,
                                                                       std::optional<core::JsonText> params) const;
  // The peer's result unchanged: a task or a message, bare or wrapped.
  boost::asio::awaitable<std::expected<core::JsonText, A2aError>> send_message(std::string endpoint,
                                                                               Message message) const;
  boost::asio::awaitable<std::expected<Task, A2aError>> get_task(std::string endpoint, std::string id) const;
  boost::asio::awaitable<std::expected<Task, A2aError>> cancel_task(std::string endpoint, std::string id) const;
  // Params passed through unchanged; none sends the empty object.
  boost::asio::awaitable<std::expected<core::JsonText, A2aError>> list_tasks(
      std::string endpoint, std::optional<core::JsonText> params) const;
  // One exchange with no headers and no body; a failure is its message alone.
  boost::asio::awaitable<std::expected<TransportResponse, std::string>> fetch_raw(std::string url,
                                                                                  TransportMethod method) const;

  // The headers of a call, or of the card fetch.
  TransportHeaders request_headers(bool card_fetch) const;

 private:
  A2aClient(HttpTransport transport, std::string card_url, ClientOptions options)
      : transport_(std::move(transport)), card_url_(std::move(card_url)), options_(std::move(options)) {}

  boost::asio::awaitable<std::expected<TransportResponse, A2aError>> send_request(TransportRequest request) const;
  boost::asio::awaitable<std::expected<Task, A2aError>> task_call(std::string endpoint, A2aMethod method,
                                                                  std::string id) const;

  HttpTransport transport_;
  std::string card_url_;
  ClientOptions options_;
};

}  // namespace rudivir::a2a

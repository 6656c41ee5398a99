// Elicitation: server-side code asks the connected MCP client for input while a request
// is served. request_input sends an `elicitation/create` request through the bound
// transport under a fresh id and parks until the client's answer (provide_input), a
// cancel, a time-out or a transport change ends it; the answer is checked against the
// `type` and `required` keywords of an optional schema.
//
//   auto system = std::make_shared<ElicitationSystem>(transport);
//   auto answer = co_await system->request_input("Name?", schema, std::chrono::seconds(30));
//   // meanwhile, when the client answers: system->provide_input(id, content);
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json_text.h"
#include "core/string_hash.h"
#include "core/value.h"
#include "mcp/error.h"
#include "mcp/protocol/jsonrpc.h"

namespace rudivir::mcp {

// Carries server-to-client requests to the client.
class ElicitationTransport {
 public:
  virtual ~ElicitationTransport() = default;
  virtual boost::asio::awaitable<std::expected<void, McpError>> send(JsonRpcRequest request) = 0;
};

// The schema check of an answer: "type mismatch: schema requires '<t>', got '<kind>'",
// "required fields declared but value is not an object", "missing required field '<f>'".
// A schema that is not an object accepts everything. "integer" is a number written
// without fraction or exponent, at any magnitude.
std::expected<void, std::string> check_elicitation_schema(const core::JsonText& schema, const core::JsonText& content);

class ElicitationSystem {
 public:
  explicit ElicitationSystem(std::shared_ptr<ElicitationTransport> transport = nullptr);
  ~ElicitationSystem();
  ElicitationSystem(const ElicitationSystem&) = delete;
  ElicitationSystem& operator=(const ElicitationSystem&) = delete;

  // Must run on a strand of a multi-threaded host (it races the answer with a timer).
  // Errors: Transport "no elicitation transport bound", the transport's send error,
  // ElicitationTimeout, RequestCancelled, TransportRebound, SchemaValidation, Transport
  // "elicitation awaiter dropped (request_id=<id>)".
  // The schema and the answer are exact JSON texts.
  boost::asio::awaitable<std::expected<core::JsonText, McpError>> request_input(std::string prompt,
                                                                              std::optional<core::JsonText> schema,
                                                                              std::chrono::milliseconds timeout);
  // True when a waiting caller received the content; a late or unknown answer is dropped.
  bool provide_input(std::string_view request_id, core::JsonText content);
  bool cancel_request(std::string_view request_id, std::string reason);
  // Fails every pending request with TransportRebound first.
  void bind_transport(std::shared_ptr<ElicitationTransport> transport);
  void unbind_transport();
  bool is_transport_bound() const;
  std::size_t pending_count() const;

 private:
  struct Awaiter;
  std::shared_ptr<Awaiter> take(std::string_view request_id);
  // Fails and removes every pending request; returns how many there were.
  std::size_t fail_all_pending();

  mutable std::mutex pending_mutex_;
  std::unordered_map<std::string, std::shared_ptr<Awaiter>, core::StringHash, std::equal_to<>> pending_;
  mutable std::shared_mutex transport_mutex_;
  std::shared_ptr<ElicitationTransport> transport_;
};

}  // namespace rudivir::mcp

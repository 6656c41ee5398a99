// What every AI node keeps and does alike: its HTTP client (built once at creation and
// shared by its executions), the base-URL overrides read when it was built and its
// build-time governance opt-out; the creation of the nodes configured by `ungoverned`
// alone; and the JSON exchanges of the nodes that read the whole reply at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node.h"
#include "core/value.h"
#include "http/client.h"
#include "nodes/ai/provider.h"
#include "nodes/async_library_node.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::ai {

// The provider call blocks its thread in the HTTP client, so the runtime's executions run
// on the blocking pool: execute_async runs execute() there on a copy of the node (the wait
// may be abandoned on cancellation, and the call must not outlive what it reads).
class ProviderNode : public AsyncLibraryNode {
 public:
  ProviderNode(std::vector<core::ParamDef> inputs, std::vector<core::ParamDef> outputs, bool ungoverned,
               http::Client client, BaseUrlOverrides overrides)
      : AsyncLibraryNode(std::move(inputs), std::move(outputs)),
        ungoverned_(ungoverned),
        client_(std::move(client)),
        overrides_(std::move(overrides)) {}

  boost::asio::awaitable<std::expected<core::ValueMap, core::NodeError>> execute_async(
      const core::ExecutionContext& ctx, core::ValueMap inputs) const final;
  // The execution itself, blocking; the nodes implement it.
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override = 0;

 protected:
  virtual std::shared_ptr<const ProviderNode> clone() const = 0;

  bool ungoverned_;
  http::Client client_;
  BaseUrlOverrides overrides_;
};

// The base of a concrete AI node: its copy for execute_async.
template <class Derived>
class ProviderNodeOf : public ProviderNode {
 public:
  using ProviderNode::ProviderNode;

 protected:
  std::shared_ptr<const ProviderNode> clone() const final {
    return std::make_shared<Derived>(static_cast<const Derived&>(*this));
  }
};

// Which redirect rule the node's client applies.
enum class ClientGuard : std::uint8_t {
  Credential,  // also refuses redirects that leave the origin the key was sent to
  Basic,
};

std::expected<http::Client, core::NodeError> build_client(ClientGuard guard, std::uint64_t timeout_ms);

// create() of a node whose only configuration key is `ungoverned`; NodeT is constructed
// from (ungoverned, client, overrides).
template <class NodeT>
std::expected<std::unique_ptr<core::Node>, core::NodeError> create_provider_node(const core::ValueMap& config,
                                                                                 ClientGuard guard,
                                                                                 std::uint64_t timeout_ms) {
  auto ungoverned = read_ungoverned(config);
  if (!ungoverned) return std::unexpected(std::move(ungoverned.error()));
  auto client = build_client(guard, timeout_ms);
  if (!client) return std::unexpected(std::move(client.error()));
  return std::make_unique<NodeT>(*ungoverned, std::move(*client), read_overrides());
}

// The texts of one JSON exchange: "{api} request failed: ...", "Failed to parse {reply}: ..."
// and "{api} returned {status}: {body as JSON}".
struct ExchangeTexts {
  std::string_view api;
  std::string_view reply;
};

// Sends the request, reads the whole body and parses it as JSON whatever the status, then
// refuses a status outside 200..299. Every failure is a message alone, credentials masked.
std::expected<core::Value, core::NodeError> exchange_json(const http::Client& client, const http::Request& request,
                                                          ExchangeTexts texts);

// A reply's text (ill-formed UTF-8 replaced) and its JSON document.
struct JsonReply {
  std::string text;
  core::Value json;
};

// Sends the request and refuses a status outside 200..299 before parsing the body:
// "{api} request failed: ...", "failed to read {api} response: ..." (a body past the
// client's limit), "{api} returned error status {status}: {excerpt}" and "{api} returned
// invalid JSON: ..."; the client's or the parser's own text is also the error's detail.
std::expected<JsonReply, core::NodeError> fetch_json(const http::Client& client, const http::Request& request,
                                                     std::string_view api);

}  // namespace rudivir::nodes::ai

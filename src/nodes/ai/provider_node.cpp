/*
 * Carries a node's blocking execution onto the pool and provides two ways to turn an HTTP exchange
 * into JSON. Both exchanges test the header values before sending, repair ill-formed UTF-8 before
 * parsing and report failures as execution errors. They differ in order: exchange_json parses
 * first and judges the status afterwards, while fetch_json judges the status first and also
 * returns the text. That order decides which message an error reply without JSON produces.
 */
#include "nodes/ai/provider_node.h"

#include <fmt/format.h>

#include "core/async/blocking_pool.h"
#include "core/json.h"
#include "nodes/http/http_support.h"
#include "utf8/utf8.h"

namespace rudivir::nodes::ai {

boost::asio::awaitable<std::expected<core::ValueMap, core::NodeError>> ProviderNode::execute_async(
    const core::ExecutionContext& ctx, core::ValueMap inputs) const {
  // The task owns everything it reads: a clone of the node, a copy of the context and the moved
  // inputs. Capturing `this` or a reference to ctx would leave it dangling if the wait were
  // abandoned while the call still runs. `mutable` lets the inputs be moved on into execute().
  auto pending = core::async::run_blocking(
      [self = clone(), ctx = ctx, inputs = std::move(inputs)]() mutable { return self->execute(ctx, std::move(inputs)); });
  auto done = co_await std::move(pending);
  // Two results are nested here. This outer one fails only when the pool's run did; cancellation
  // keeps its own error kind and other pool failures become internal errors.
  if (!done) {
    if (done.error().kind() == core::async::AsyncError::Kind::Cancelled) co_return std::unexpected(core::NodeError::cancelled());
    co_return std::unexpected(core::NodeError::internal(std::string(done.error().message())));
  }
  // Unwraps the outer layer only, so an error returned by execute() itself reaches the caller
  // unchanged.
  co_return std::move(*done);
}

std::expected<http::Client, core::NodeError> build_client(ClientGuard guard, std::uint64_t timeout_ms) {
  return guard == ClientGuard::Credential ? build_guarded_http_client(timeout_ms)
                                          : build_basic_guarded_http_client(timeout_ms);
}

std::expected<core::Value, core::NodeError> exchange_json(const http::Client& client, const http::Request& request,
                                                          ExchangeTexts texts) {
  // Tested before sending, so a key with a forbidden byte is reported as a failed request without
  // any network traffic.
  if (auto ok = check_key_headers(request); !ok) {
    return std::unexpected(core::NodeError::execution_failed(fmt::format("{} request failed: {}", texts.api, ok.error())));
  }
  auto response = client.send(request);
  if (!response) {
    const std::string error = client_error_text(response.error());
    // A body past the client's limit could not be read in full.
    if (response.error().kind == http::ErrorKind::TooLarge) {
      return std::unexpected(core::NodeError::execution_failed(fmt::format("Failed to parse {}: {}", texts.reply, error)));
    }
    return std::unexpected(core::NodeError::execution_failed(fmt::format("{} request failed: {}", texts.api, error)));
  }
  // Parsing comes before the status test because the status error below prints the parsed body. As
  // a result, a 502 answered with an HTML page is reported as "Failed to parse ..." and its status
  // does not appear.
  auto parsed = core::read_json_value(utf8::replace_ill_formed(response->body));
  if (!parsed) {
    return std::unexpected(core::NodeError::execution_failed(
        fmt::format("Failed to parse {}: {}", texts.reply, parsed.error().to_string())));
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(core::NodeError::execution_failed(
        fmt::format("{} returned {}: {}", texts.api, status_text(response->status), core::to_json(*parsed))));
  }
  return std::move(*parsed);
}

std::expected<JsonReply, core::NodeError> fetch_json(const http::Client& client, const http::Request& request,
                                                     std::string_view api) {
  if (auto ok = check_key_headers(request); !ok) {
    return std::unexpected(core::NodeError::execution_failed(fmt::format("{} request failed: {}", api, ok.error()), ok.error()));
  }
  auto response = client.send(request);
  if (!response) {
    const std::string text = client_error_text(response.error());
    if (response.error().kind == http::ErrorKind::TooLarge) {
      return std::unexpected(core::NodeError::execution_failed(fmt::format("failed to read {} response: {}", api, text), text));
    }
    return std::unexpected(core::NodeError::execution_failed(fmt::format("{} request failed: {}", api, text), text));
  }
  // The text is stored already repaired, so the excerpt, the parser and the caller all see the
  // same bytes; `json` is filled in only once parsing succeeds.
  JsonReply reply{utf8::replace_ill_formed(response->body), core::Value()};
  // Here a 502 with an HTML page is reported with its status and at most 500 bytes of the page,
  // and the body is not parsed.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(core::NodeError::execution_failed(fmt::format(
        "{} returned error status {}: {}", api, status_text(response->status), utf8_excerpt(reply.text))));
  }
  auto parsed = core::read_json_value(reply.text);
  if (!parsed) {
    const std::string parse_error = parsed.error().to_string();
    return std::unexpected(
        core::NodeError::execution_failed(fmt::format("{} returned invalid JSON: {}", api, parse_error), parse_error));
  }
  // Reached only with a 2xx status and a parsed body, so a returned JsonReply has both fields set.
  reply.json = std::move(*parsed);
  return reply;
}

}  // namespace rudivir::nodes::ai

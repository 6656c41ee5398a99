/*
 * Reads what the HTTP transports need out of response headers and bodies, and lets a coroutine
 * await a blocking exchange. The header and text helpers keep no state and report no errors: a
 * header that fails its check counts as missing, and broken text is repaired. ErrorBody does hold
 * state, gathering chunks through add until it returns false and rendering them in text.
 * run_exchange ties the exchange's stop token to its own coroutine frame, so leaving that frame in
 * whatever way requests the stop.
 */
#include "mcp/transport/internal/http_exchange.h"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "core/async/blocking_pool.h"
#include "mcp/protocol/response_match.h"
#include "netguard/http_guard.h"
#include "redact/url_mask.h"
#include "utf8/utf8.h"

namespace rudivir::mcp::internal {

namespace {

// Stops the exchange's token when the awaiting frame goes away.
struct StopOnExit {
  std::stop_source source;
  ~StopOnExit() { source.request_stop(); }
};

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::string_view> checked_header(const http::ResponseHead& head, std::string_view name) {
  auto value = head.header(name);
  if (!value) return std::nullopt;
  for (char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    // One CR, DEL or byte from 0x80 up rejects the whole value; a space (0x20) passes.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return value;
}

std::size_t announced_length(const http::ResponseHead& head, std::size_t ceiling) noexcept {
  auto value = head.header("content-length");
  // Twenty digits are enough for the largest 64-bit number, 18446744073709551615.
  if (!value || value->empty() || value->size() > 20) return 0;
  std::size_t n = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), n);
  // from_chars stops at the first non-digit, so "12, 12" parses as 12 but ends early and gives 0,
  // as does a number that overflows.
  if (error != std::errc() || end != value->data() + value->size() || n > ceiling) return 0;
  return n;
}

bool is_event_stream(std::optional<std::string_view> content_type) noexcept {
  if (!content_type) return false;
  std::string_view value = *content_type;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  constexpr std::string_view kEventStream = "text/event-stream";
  if (value.size() < kEventStream.size()) return false;
  for (std::size_t i = 0; i < kEventStream.size(); ++i) {
    if (ascii_lower(value[i]) != kEventStream[i]) return false;
  }
  return true;
}

bool is_blank(std::string_view bytes) noexcept {
  for (char c : bytes) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  if (utf8::is_valid(bytes)) return std::string(bytes);
  return utf8::replace_ill_formed(bytes);
}

std::string decode_utf8_lossy(std::string&& bytes) {
  if (utf8::is_valid(bytes)) return std::move(bytes);
  return utf8::replace_ill_formed(bytes);
}

bool is_awaited_reply(const JsonRpcMessageClass& message_class, std::string_view data) {
  switch (message_class.kind) {
    case JsonRpcMessageClass::Kind::AwaitsResponse: return is_response_to(data, message_class.id);
    // No id is compared here: the first non-empty data counts as the reply.
    case JsonRpcMessageClass::Kind::Unrecognised: return !data.empty();
    case JsonRpcMessageClass::Kind::NoResponse: return false;
  }
  return false;
}

bool ErrorBody::add(std::string_view chunk) {
  // bytes_ never grows past the limit, so this cannot wrap. With 65,000 bytes held, a chunk of
  // 1,000 finds room for 536; those are kept and the rest is dropped. A chunk that fits exactly
  // still returns true, leaving truncated_ unset.
  const std::size_t room = kErrorBodyLimit - bytes_.size();
  if (chunk.size() > room) {
    bytes_.append(chunk.substr(0, room));
    truncated_ = true;
    return false;
  }
  bytes_.append(chunk);
  return true;
}

std::string ErrorBody::text() const {
  // The cut may split a multi-byte character, which the lossy decoding repairs before masking.
  std::string out = redact::mask_url_credentials(decode_utf8_lossy(bytes_));
  if (truncated_) out += fmt::format(" [truncated at {} bytes; the server sent more]", kErrorBodyLimit);
  return out;
}

std::string chain_text(const http::Error& error) { return netguard::render_error_chain(error); }

boost::asio::awaitable<std::expected<void, McpError>> run_exchange(std::function<void(std::stop_token)> exchange) {
  StopOnExit stop;
  // The token shares ownership of the stop state, so the pool's thread can still query it after
  // this frame is gone.
  auto pending = core::async::run_blocking(
      [exchange = std::move(exchange), token = stop.source.get_token()]() { exchange(token); });
  auto done = co_await std::move(pending);
  // Covers only a run that did not complete; the exchange must pass on its own outcome through
  // what it captured.
  if (!done) {
    co_return std::unexpected(
        McpError::transport(fmt::format("the HTTP exchange did not complete: {}", done.error().message())));
  }
  co_return std::expected<void, McpError>{};
}

}  // namespace rudivir::mcp::internal

/*
 * Sends one HTTP request and turns the result into either a response or a classified failure. A
 * guarded transport checks addresses twice: a host written literally in the URL is judged before
 * sending, and a name is judged by a resolver wrapper that drops internal addresses. Redirects are
 * refused in both modes, since a new target would not have passed those checks. The work is done
 * by a blocking exchange; the awaitable versions run it in place or on the blocking pool. Copies
 * of a transport share one immutable state holding the client.
 */
#include "a2a/transport.h"

#include <fmt/format.h>

#include "core/async/block_on.h"
#include "core/async/blocking_pool.h"
#include "http/client.h"
#include "netguard/address_guard.h"
#include "redact/url_mask.h"
#include "url/url.h"
#include "utf8/utf8.h"

namespace rudivir::a2a {

// With no default label, a compiler can warn when an enumerator is added without a name here; the
// final return covers values outside the enumeration.
std::string_view variant_name(ClientFailureKind kind) noexcept {
  switch (kind) {
    case ClientFailureKind::PolicyDenied: return "PolicyDenied";
    case ClientFailureKind::DnsFailed: return "DnsFailed";
    case ClientFailureKind::ConnectionFailed: return "ConnectionFailed";
    case ClientFailureKind::TimedOut: return "TimedOut";
    case ClientFailureKind::NetworkFailed: return "NetworkFailed";
    case ClientFailureKind::Undetermined: return "Undetermined";
  }
  return "Undetermined";
}

// Quotes and backslashes in the message are escaped so that the closing quote stays recognisable:
// a"b is printed as a\"b. Doubled braces are fmt's way of writing a literal one.
std::string ClientFailure::debug() const {
  std::string quoted;
  for (char c : message) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return fmt::format("ClientFailure {{ kind: {}, message: \"{}\" }}", variant_name(kind), quoted);
}

// A parsed URL without credentials is returned exactly as given, so error messages quote the
// caller's own spelling.
std::string masked_url(std::string_view url) {
  auto parsed = url::parse(url);
  if (!parsed || !parsed->has_credentials()) return std::string(url);
  return redact::mask_url_credentials(url);
}

std::string_view http_method_text(TransportMethod method) noexcept {
  return method == TransportMethod::Post ? "POST" : "GET";
}

namespace {

// Decides which response header values count as text: printable ASCII and TAB. This is stricter
// than the rule for values being sent, where bytes from 0x80 up are allowed.
bool is_visible_or_tab(std::string_view value) noexcept {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// These are the characters HTTP permits in a header name, so a space, a colon or a control byte
// makes the name invalid.
bool is_token_char(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_header_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  return true;
}

// Control bytes other than TAB; bytes 0x80 and above pass.
bool is_header_value(std::string_view value) noexcept {
  // The unsigned type matters: as a signed char, a byte such as 0xC3 would be negative, fall below
  // 0x20 and be rejected. Line breaks must be rejected, because they would end the header early on
  // the wire.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Changes A to Z only and does not depend on the locale, which suits header names, as these are
// compared without regard to case.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string shown(std::string_view url) { return masked_url(url); }

// The normalised host of a URL that parses and has one.
std::optional<std::string> literal_host(std::string_view url_text) {
  // Taking the host from the parser means the check sees the normalised form, so 0x7f.1 arrives
  // here as 127.0.0.1. Without a host the result is empty and the guard has nothing to judge.
  auto parsed = url::parse(url_text);
  if (!parsed || !parsed->host || parsed->host->kind == url::HostKind::Empty) return std::nullopt;
  return parsed->host->serialize();
}

// An address is judged by its range, and anything that does not parse as one is judged as a name,
// which is how localhost is caught without a lookup.
bool host_is_internal(std::string_view host) {
  if (auto ip = netguard::parse_host_ip(host)) return netguard::is_private_ip(*ip, false);
  return netguard::is_internal_hostname(host);
}

// Names in order of first appearance, the values of one name together.
TransportHeaders collect_text_headers(const std::vector<http::Header>& headers) {
  // order and values are parallel: values[i] belongs to order[i]. For X-A: 1, X-B: 2, X-A: 3 the
  // result is x-a 1, x-a 3, x-b 2. A header whose value is not plain text is left out before its
  // name is recorded.
  TransportHeaders out;
  std::vector<std::string> order;
  std::vector<std::vector<std::string>> values;
  for (const auto& h : headers) {
    if (!is_visible_or_tab(h.value)) continue;
    std::string name = lower_ascii(h.name);
    std::size_t i = 0;
    while (i < order.size() && order[i] != name) ++i;
    if (i == order.size()) {
      order.push_back(name);
      values.emplace_back();
    }
    values[i].push_back(h.value);
  }
  for (std::size_t i = 0; i < order.size(); ++i)
    for (auto& v : values[i]) out.emplace_back(order[i], std::move(v));
  return out;
}

}  // namespace

// Wraps a lookup so that callers see only addresses that are not internal; an empty lookup falls
// back to the system resolver. The two failures carry different kinds, Other for a failed lookup
// and PermissionDenied for a refusal, so that they can be told apart later.
http::Resolver guarded_resolver(http::Resolver lookup) {
  return [lookup = std::move(lookup)](std::string_view host) -> std::expected<std::vector<http::IpAddr>, http::ResolveError> {
    auto found = lookup ? lookup(host) : http::system_resolve(host);
    // A failed lookup keeps its own text; an empty answer is refused below.
    if (!found) return std::unexpected(http::ResolveError{http::ResolveErrorKind::Other, found.error().message});
    std::vector<http::IpAddr> all = std::move(*found);
    std::vector<http::IpAddr> kept;
    for (const auto& ip : all)
      if (!netguard::is_private_ip(ip, false)) kept.push_back(ip);
    // Some public addresses are enough to go on, as the connection can then use only those. all
    // was copied from, not moved from, so its size is still valid for the message.
    if (kept.empty()) {
      return std::unexpected(http::ResolveError{
          http::ResolveErrorKind::PermissionDenied,
          fmt::format("DNS resolution for '{}' yielded only internal addresses ({} of {} filtered); refusing to connect",
                      host, all.size(), all.size())});
    }
    return kept;
  };
}

struct HttpTransport::Shared {
  http::Client client;
  bool allow_private_network = false;
};

std::expected<HttpTransport, std::string> HttpTransport::build(const TransportOptions& options) {
  // The client must not follow redirects itself, or it would contact a target that never passed
  // the literal-host check. The one configured timeout serves both as the overall and as the
  // connect limit.
  http::ClientBuilder builder;
  builder.no_redirects().timeout(options.timeout).connect_timeout(options.timeout).max_body_bytes(kRpcBodyLimit);
  // A guarded transport always gets the wrapper, even with no lookup given. An open one uses a
  // supplied lookup unfiltered and otherwise keeps the client's default resolver.
  if (!options.allow_private_network) {
    builder.resolver(guarded_resolver(options.lookup));
  } else if (options.lookup) {
    builder.resolver(options.lookup);
  }
  auto client = builder.build();
  if (!client) return std::unexpected(client.error().to_string());
  return HttpTransport(std::make_shared<const Shared>(Shared{std::move(*client), options.allow_private_network}));
}

std::expected<HttpTransport, std::string> build_guarded_transport() { return HttpTransport::build({}); }

bool HttpTransport::allow_private_network() const noexcept { return shared_->allow_private_network; }

std::expected<TransportResponse, ClientFailure> HttpTransport::exchange_blocking(const TransportRequest& request) const {
  if (!shared_->allow_private_network) {
    // Only hosts that are internal as written stop here. An ordinary name passes and is judged by
    // the guarded resolver, and a URL that does not parse is left for the client to reject.
    if (auto host = literal_host(request.url); host && host_is_internal(*host)) {
      return std::unexpected(ClientFailure{
          ClientFailureKind::PolicyDenied,
          fmt::format("refusing to request '{}': host '{}' is an internal address (private, loopback, link-local or "
                      "metadata) written literally, so no DNS resolution occurs and the resolver guard cannot see it",
                      shown(request.url), *host)});
    }
  }
  http::Request out;
  out.method = std::string(http_method_text(request.method));
  out.url = request.url;
  // All headers are checked before anything is sent, so one bad header means no request at all.
  // Repeated names are pushed as separate entries and keep their order.
  for (const auto& [name, value] : request.headers) {
    if (!is_header_name(name)) {
      return std::unexpected(ClientFailure{ClientFailureKind::NetworkFailed,
                                           fmt::format("invalid HTTP header name '{}'", name)});
    }
    if (!is_header_value(value)) {
      return std::unexpected(ClientFailure{ClientFailureKind::NetworkFailed,
                                           fmt::format("invalid HTTP header value for '{}'", name)});
    }
    out.headers.push_back({name, value});
  }
  if (request.body) out.body = *request.body;

  // The handlers below fill these by reference while send runs, and they record why a transfer was
  // stopped, which the checks after send rely on.
  std::optional<http::ResponseHead> head;
  std::string body;
  bool too_large = false;
  http::StreamHandler handler;
  handler.on_head = [&](const http::ResponseHead& h) {
    head = h;
    // A redirect's body is never read.
    return h.status < 300 || h.status > 399;
  };
  handler.on_data = [&](std::string_view chunk) {
    // The test comes before the append, so the stored body never exceeds the limit, and a body of
    // exactly the limit passes. With 1024 allowed and 1000 held, 24 more bytes are accepted and 25
    // stop the transfer.
    if (body.size() + chunk.size() > request.max_body_bytes) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto sent = shared_->client.send(out, handler);
  // The head is examined before the result of send, because the handler itself cut the transfer
  // short and the refusal must be reported as such, whatever send returned. The same holds for the
  // size check that follows.
  if (head && head->status >= 300 && head->status <= 399) {
    auto location = head->header("location");
    std::string shown_location =
        location && is_visible_or_tab(*location) ? std::string(*location) : std::string("<no Location header>");
    return std::unexpected(ClientFailure{
        ClientFailureKind::PolicyDenied,
        fmt::format("refused to follow HTTP {} redirect from {} to '{}': following it would bypass the address checks "
                    "made before the request",
                    head->status, shown(request.url), shown_location)});
  }
  if (too_large) {
    return std::unexpected(ClientFailure{ClientFailureKind::NetworkFailed,
                                         fmt::format("response body exceeds {} bytes", request.max_body_bytes)});
  }
  if (!sent) {
    // Kinds without a case of their own stay NetworkFailed. The text is masked before it leaves,
    // so that URL credentials in it are not passed on.
    const http::Error& e = sent.error();
    ClientFailureKind kind = ClientFailureKind::NetworkFailed;
    switch (e.kind) {
      // Only the guarded resolver refuses by policy, and only it fails a lookup of its own.
      case http::ErrorKind::RefusedByPolicy: kind = ClientFailureKind::PolicyDenied; break;
      case http::ErrorKind::Resolve:
        kind = shared_->allow_private_network ? ClientFailureKind::ConnectionFailed : ClientFailureKind::DnsFailed;
        break;
      case http::ErrorKind::Timeout: kind = ClientFailureKind::TimedOut; break;
      case http::ErrorKind::Connect: kind = ClientFailureKind::ConnectionFailed; break;
      default: break;
    }
    return std::unexpected(ClientFailure{kind, redact::mask_url_credentials(e.to_string())});
  }
  TransportResponse response;
  response.status = static_cast<std::uint16_t>(sent->status);
  response.headers = collect_text_headers(sent->headers);
  // The body is always valid UTF-8 for the caller: well-formed text is moved without a copy, and
  // otherwise ill-formed bytes are replaced.
  response.body = utf8::is_valid(body) ? std::move(body) : utf8::replace_ill_formed(body);
  return response;
}

boost::asio::awaitable<std::expected<TransportResponse, ClientFailure>> HttpTransport::exchange(
    TransportRequest request) const {
  // A caller driving this call on its own plain thread may block there, so the exchange
  // runs in place: no hand-off to the blocking pool and no wake-up back. Whatever else
  // that thread drives waits meanwhile, and a cancellation waits for the exchange's timeout.
  if (core::async::drives_caller_loop()) co_return exchange_blocking(request);
  // Every awaitable is built before it is awaited: temporaries inside a co_await
  // expression are not reliably destroyed once.
  auto job = [transport = *this, request = std::move(request)]() { return transport.exchange_blocking(request); };
  // The job owns the request and a copy of the transport, so the client stays alive until the pool
  // has finished, even if the caller's transport is gone by then.
  auto pending = core::async::run_blocking(std::move(job));
  auto done = co_await std::move(pending);
  // This failure comes from running the job on the pool; the outcome of the exchange itself is
  // inside the value returned next.
  if (!done) co_return std::unexpected(ClientFailure{ClientFailureKind::NetworkFailed, std::string(done.error().message())});
  co_return std::move(*done);
}

// For callers that need only a text to show: the failure kind is dropped, so refusals and
// time-outs can no longer be distinguished except by message.
boost::asio::awaitable<std::expected<TransportResponse, std::string>> HttpTransport::fetch_text(
    TransportRequest request) const {
  auto pending = exchange(std::move(request));
  auto done = co_await std::move(pending);
  if (!done) co_return std::unexpected(std::move(done.error().message));
  co_return std::move(*done);
}

}  // namespace rudivir::a2a

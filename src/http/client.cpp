/*
 * Sends HTTP requests through libcurl, following redirects in its own loop so that each hop passes
 * the same checks. For each hop the loop works out which addresses may be connected to, builds the
 * header lines, sets every option afresh on a pooled handle and runs the transfer. The libcurl
 * callbacks write into one per-hop state object: the response head, the byte counts, and flags
 * saying why they stopped a transfer. After the transfer those flags decide between returning the
 * head, reporting a specific error and going on to the next URL. Idle handles are shared between
 * requests under a mutex.
 */
#include "http/client.h"

#include "url/url.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

namespace rudivir::http {

namespace {

// Total bound used when no per-host limit is configured: with 16 handles idle, the next one
// returned is closed instead of kept.
constexpr std::size_t kMaxIdleHandles = 16;
// The bound on idle handles when the pool is sized per origin.
constexpr std::size_t kMaxIdleHandlesPerClient = 256;

// The outcome of the first call is kept and handed to every later caller, so a failed
// initialisation is reported each time and is not retried. call_once makes concurrent first
// callers wait for the one that runs.
CURLcode global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The grammar for methods and header names: at least one character, each a letter, a digit or one
// of the listed marks. A space or a colon fails, so a name cannot run into its value and a method
// cannot spill into the rest of the request line.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    // isalnum is undefined for negative values, which a plain char holds for bytes above 127 where
    // char is signed.
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  // The length 3 is spelled out because the set contains a NUL, which would otherwise end it after
  // CR and LF. CR or LF in a value would start a new line in the request, and NUL would cut the
  // value short once it is passed on as a C string.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Error make_error(ErrorKind kind, std::string message, std::vector<std::string> causes = {}) {
  return Error{kind, std::move(message), std::move(causes)};
}

Error connect_error(ErrorKind kind, std::string cause) {
  return make_error(kind, "error trying to connect", {std::move(cause)});
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Returns false when libcurl runs out of memory; the list then still owns its earlier entries. The
// item is copied by libcurl, so a temporary string is fine here.
bool slist_append(Slist& list, const std::string& item) {
  curl_slist* next = curl_slist_append(list.get(), item.c_str());
  if (next == nullptr) return false;
  // For a non-empty list libcurl returns the same head pointer. Ownership must be let go first, or
  // reset would free the very list it is about to hold.
  list.release();
  list.reset(next);
  return true;
}

// A part that is absent and a part that cannot be read both come back as an empty string. The text
// belongs to libcurl and has to be freed with curl_free after it is copied.
std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

// A URL as the transfer will use it: WHATWG-normalised (so "0x7f.1" is
// 127.0.0.1 and an IDN is its ASCII form), without the fragment.
struct Target {
  std::string url;
  std::string scheme;
  std::string host;  // IPv6 without brackets
  long port = 0;
  std::optional<IpAddr> literal;
};

Error invalid_url(std::string cause) { return make_error(ErrorKind::InvalidUrl, "invalid URL", {std::move(cause)}); }

// Turns a parsed URL into what a hop needs. An IP host is kept as a literal too, so that
// admit_addresses can admit it directly without a name lookup.
std::expected<Target, Error> target_from(const url::Url& parsed) {
  if (parsed.scheme != "http" && parsed.scheme != "https") return std::unexpected(invalid_url("scheme is not http or https"));
  if (!parsed.host || parsed.host->kind == url::HostKind::Empty) return std::unexpected(invalid_url("no host"));
  Target out;
  out.scheme = parsed.scheme;
  out.port = parsed.effective_port().value_or(0);
  const url::Host& host = *parsed.host;
  switch (host.kind) {
    case url::HostKind::IPv4: {
      out.literal = IpAddr::v4(host.ipv4);
      break;
    }
    case url::HostKind::IPv6: {
      std::array<std::uint8_t, 16> bytes{};
      for (std::size_t i = 0; i < 8; ++i) {
        // Each of the eight pieces is a 16-bit number stored high byte first: 0x2001 in piece 0
        // gives bytes 0x20 and 0x01.
        bytes[2 * i] = static_cast<std::uint8_t>(host.ipv6[i] >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(host.ipv6[i]);
      }
      out.literal = IpAddr::v6(bytes);
      break;
    }
    default:
      break;
  }
  // For a literal the host is its printed address, so two spellings of one address compare equal
  // in same_origin and share a pool origin.
  out.host = out.literal ? out.literal->to_string() : host.name;
  out.url = parsed.href(/*exclude_fragment=*/true);
  // libcurl parses the normalised text again; it must agree that it is a URL.
  CurlUrl handle(curl_url());
  if (!handle) return std::unexpected(make_error(ErrorKind::Internal, "HTTP client error", {"out of memory"}));
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, out.url.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(invalid_url(curl_url_strerror(rc)));
  }
  return out;
}

std::expected<Target, Error> parse_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return std::unexpected(invalid_url(std::string(parsed.error().name())));
  return target_from(*parsed);
}

// The absolute URL a Location header points to, relative to `base`. Any
// scheme is accepted here so the redirect rule can name the refusal.
std::expected<std::string, std::string> resolve_location(const std::string& base, std::string_view location) {
  auto base_url = url::parse(base);
  if (!base_url) return std::unexpected(std::string(base_url.error().name()));
  auto target = url::parse(location, &*base_url);
  if (!target) return std::unexpected(std::string(target.error().name()));
  return target->href();
}

// All three parts must match, so a redirect from http to https on the same host counts as a change
// of origin.
bool same_origin(const Target& a, const Target& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State of one transfer (one hop of a redirect chain), shared with the
// libcurl callbacks.
struct Hop {
  const ClientConfig* config = nullptr;
  const StreamHandler* stream = nullptr;
  // Null when the caller streams; on_body appends to it only when there is no stream handler.
  std::string* body = nullptr;
  std::stop_token stop;
  bool head_request = false;
  // Filled by admit_addresses before the transfer starts, then consulted by on_open_socket.
  std::vector<IpAddr> admitted;
  // The last address that was refused a socket. It lets map_curl_error tell a refusal by policy
  // from an ordinary failure to connect.
  std::optional<IpAddr> vetoed;
  ResponseHead head;
  // Set by finish_head and cleared by each new status line, so on_body and execute can tell
  // whether the head still has to be completed.
  bool head_done = false;
  bool redirect = false;
  // Runs over the whole hop and is not reset by a new status line, so a long series of interim
  // responses also counts towards the limit.
  std::uint64_t header_bytes = 0;
  std::uint64_t body_bytes = 0;
  bool headers_too_large = false;
  bool body_too_large = false;
  // Marks a cut-off that is not a failure: execute carries on with the redirect although the
  // transfer ended in a write error.
  bool redirect_body_dropped = false;
  bool stream_stopped = false;
};

// Decides what happens once the head is complete: follow a redirect, refuse a body announced as
// too long, or show the head to the stream handler. It is reached from the blank line in
// on_header, from the first body bytes, or from execute after the transfer. False means stop, with
// the reason left in a flag.
bool finish_head(Hop& hop) {
  hop.head_done = true;
  if (hop.config->redirect_rule && is_redirect_status(hop.head.status) &&
      find_header(hop.head.headers, "location")) {
    // Returning here skips the length check and on_head, so a stream handler does not see the
    // heads of redirects that are followed. Without a redirect rule, or without a Location, a 3xx
    // answer is handled like any other response.
    hop.redirect = true;
    return true;
  }
  // A HEAD or 304 answer's length describes a body that is not sent.
  auto length = (hop.head_request || hop.head.status == 304) ? std::nullopt
                                                               : find_header(hop.head.headers, "content-length");
  if (length) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    // A number too big for 64 bits is certainly over the limit. Text that is not purely a number,
    // such as "12, 12", is ignored here, and on_body enforces the limit by counting.
    if (ec == std::errc::result_out_of_range ||
        (ec == std::errc() && end == length->data() + length->size() && value > hop.config->max_body_bytes)) {
      hop.body_too_large = true;
      return false;
    }
  }
  if (hop.stream != nullptr && hop.stream->on_head && !hop.stream->on_head(hop.head)) {
    hop.stream_stopped = true;
    return false;
  }
  return true;
}

// Called by libcurl with one header line at a time. Returning anything but the given length makes
// the transfer fail with CURLE_WRITE_ERROR, so returning 0 is the way to stop it.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  std::size_t length = size * count;
  hop.header_bytes += length;
  if (hop.header_bytes > hop.config->max_header_bytes) {
    hop.headers_too_large = true;
    return 0;
  }
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response starts (after an interim 1xx one, say).
    hop.head.headers.clear();
    hop.head.status = 0;
    hop.head_done = false;
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      // For "HTTP/1.1 200 OK" the space is at index 8, so the three characters from index 9 give
      // 200. Without a space the status stays 0.
      std::string_view code = line.substr(space + 1, 3);
      int status = 0;
      std::from_chars(code.data(), code.data() + code.size(), status);
      hop.head.status = status;
    }
    return length;
  }
  if (line.empty()) {
    // The blank line ends a header block. One that ends an interim 1xx response is passed over,
    // and the next status line clears its headers.
    if (hop.head.status >= 200 && !finish_head(hop)) return 0;
    return length;
  }
  // A line starting with a space or tab continues the previous header: a value "a" followed by the
  // line "  b" becomes "a b". This test has to come before the search for a colon, since a
  // continuation may contain one.
  if ((line.front() == ' ' || line.front() == '\t') && !hop.head.headers.empty()) {
    std::string& value = hop.head.headers.back().value;
    value += ' ';
    value += trim_ows(line);
    return length;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  hop.head.headers.push_back(
      Header{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  std::size_t length = size * count;
  if (!hop.head_done) {
    if (!finish_head(hop)) return 0;
  }
  // Counted before delivery, so the chunk that crosses the limit is not passed on. With a limit of
  // 10 and two chunks of 6 bytes, the first is delivered and the second stops the transfer at 12.
  hop.body_bytes += length;
  // The cap is the smaller of the configured body limit and 64 KiB. Reading a short body to its
  // end leaves the connection fit for reuse, whereas cutting it off may cost the connection.
  if (hop.redirect) {
    // The body of a redirect being followed is dropped; a long one is cut off.
    if (hop.body_bytes > std::min<std::uint64_t>(hop.config->max_body_bytes, 64u << 10)) {
      hop.redirect_body_dropped = true;
      return 0;
    }
    return length;
  }
  if (hop.body_bytes > hop.config->max_body_bytes) {
    hop.body_too_large = true;
    return 0;
  }
  if (hop.stream != nullptr) {
    if (hop.stream->on_data && !hop.stream->on_data(std::string_view(data, length))) {
      hop.stream_stopped = true;
      return 0;
    }
    return length;
  }
  hop.body->append(data, length);
  return length;
}

// libcurl calls this regularly during a transfer. A non-zero result aborts it with
// CURLE_ABORTED_BY_CALLBACK, which map_curl_error reports as a cancellation.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const Hop& hop = *static_cast<const Hop*>(user);
  return hop.stop.stop_requested() ? 1 : 0;
}

// The last word on every connection: only an address admitted for this hop
// gets a socket, whatever libcurl resolved or cached.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  Hop& hop = *static_cast<Hop*>(user);
  std::optional<IpAddr> ip = IpAddr::from_sockaddr(&address->addr);
  if (!ip || std::find(hop.admitted.begin(), hop.admitted.end(), *ip) == hop.admitted.end()) {
    // An address of a kind that cannot be converted is recorded as a default IpAddr, so the
    // refusal is still noted.
    hop.vetoed = ip.value_or(IpAddr{});
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC sets the flag as the socket is created, leaving no moment in which a child
  // process started by another thread could inherit it.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The flags are examined before the code, because a stop by on_header or on_body reaches here as a
// plain CURLE_WRITE_ERROR, which the switch would turn into an internal error. Flags such as
// headers_too_large hold the real reason.
Error map_curl_error(CURLcode rc, const Hop& hop, const char* error_buffer) {
  const ClientConfig& config = *hop.config;
  std::string cause = (error_buffer != nullptr && error_buffer[0] != '\0') ? error_buffer : curl_easy_strerror(rc);
  if (hop.headers_too_large) {
    return make_error(ErrorKind::TooLarge,
                      fmt::format("response headers exceed the limit of {} bytes", config.max_header_bytes));
  }
  if (hop.body_too_large) {
    return make_error(ErrorKind::TooLarge,
                      fmt::format("response body exceeds the limit of {} bytes", config.max_body_bytes));
  }
  if (hop.stream_stopped) return make_error(ErrorKind::Cancelled, "request stopped by the stream handler");
  if (rc == CURLE_ABORTED_BY_CALLBACK) return make_error(ErrorKind::Cancelled, "request cancelled");
  // The code is checked as well as the address: one address may be refused while another connects,
  // and a later failure of that transfer is not a refusal.
  if (rc == CURLE_COULDNT_CONNECT && hop.vetoed) {
    return connect_error(ErrorKind::RefusedByPolicy,
                         fmt::format("connection to {} was not admitted", hop.vetoed->to_string()));
  }
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return make_error(ErrorKind::InvalidUrl, "invalid URL", {std::move(cause)});
    case CURLE_COULDNT_RESOLVE_HOST:
      return connect_error(ErrorKind::Resolve, std::move(cause));
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return make_error(ErrorKind::Proxy, "proxy error", {std::move(cause)});
    case CURLE_COULDNT_CONNECT:
      return connect_error(ErrorKind::Connect, std::move(cause));
    case CURLE_OPERATION_TIMEDOUT:
      return make_error(ErrorKind::Timeout, "operation timed out", {std::move(cause)});
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return make_error(ErrorKind::Tls, "TLS error", {std::move(cause)});
    case CURLE_FILESIZE_EXCEEDED:
      return make_error(ErrorKind::TooLarge,
                        fmt::format("response body exceeds the limit of {} bytes", config.max_body_bytes));
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return make_error(ErrorKind::Io, "connection error", {std::move(cause)});
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
      return make_error(ErrorKind::Protocol, "invalid HTTP response", {std::move(cause)});
    default:
      return make_error(ErrorKind::Internal, "HTTP client error", {std::move(cause)});
  }
}

// Requests that carry a body (possibly empty), sent with POSTFIELDS.
bool sends_body(std::string_view method, const std::string& body) {
  // POST, PUT and PATCH count even with an empty body, so that they go out with a body of length
  // zero. Other methods count only when there is something to send.
  return !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
}

void remove_headers(std::vector<Header>& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const Header& h) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return iequals(h.name, n); });
  });
}

}  // namespace

// Names match without regard to ASCII case and the first match wins. The returned view points into
// the header's own string, so it must not outlive or survive a change to the list.
std::optional<std::string_view> find_header(std::span<const Header> headers, std::string_view name) {
  for (const Header& header : headers) {
    if (iequals(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

RedirectRule limited_redirects(std::size_t max_redirects) {
  return [max_redirects](std::string_view, std::span<const std::string> visited) -> std::optional<std::string> {
    // The list of visited URLs starts with the original one, so its size is one more than the
    // redirects followed so far. With a maximum of 2, the sizes 1 and 2 pass and the third
    // redirect is refused at size 3; a maximum of 0 refuses the first.
    if (visited.size() > max_redirects) return std::string("too many redirects");
    return std::nullopt;
  };
}

// The state behind a client: its configuration and a pool of idle curl handles. A handle is in the
// pool or out on a lease, not both, so one request has it to itself while a transfer runs.
struct Client::Shared {
  using Clock = std::chrono::steady_clock;
  // An idle handle keeps its connections alive; `origin` is where it last talked to.
  struct Idle {
    CURL* handle;
    std::string origin;
    Clock::time_point since;
  };

  ClientConfig config;
  // Guards the idle list. The configuration is read without it, as the methods here do not change
  // it after construction.
  std::mutex mutex;
  std::vector<Idle> idle;

  explicit Shared(ClientConfig c) : config(std::move(c)) {}
  ~Shared() {
    for (const Idle& entry : idle) curl_easy_cleanup(entry.handle);
  }

  // A handle that last talked to `origin` when one idles (its connection is reused),
  // else any idle handle, else a new one. Handles idle past the time-out are closed.
  CURL* acquire(std::string_view origin) {
    // Collected under the lock but closed after it is released, since closing a handle can involve
    // network work that other requests should not wait for.
    std::vector<CURL*> expired;
    CURL* found = nullptr;
    {
      std::lock_guard lock(mutex);
      if (config.idle_timeout) {
        const auto cutoff = Clock::now() - *config.idle_timeout;
        std::erase_if(idle, [&](const Idle& entry) {
          if (entry.since >= cutoff) return false;
          expired.push_back(entry.handle);
          return true;
        });
      }
      // Handles are added at the back, so searching from the end finds the one released most
      // recently for this origin.
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->origin == origin) {
          found = it->handle;
          // The base of a reverse iterator points one element past the one it refers to, so
          // stepping once more before taking the base gives the element itself.
          idle.erase(std::next(it).base());
          break;
        }
      }
      if (found == nullptr && !idle.empty()) {
        found = idle.back().handle;
        idle.pop_back();
      }
    }
    for (CURL* handle : expired) curl_easy_cleanup(handle);
    return found != nullptr ? found : curl_easy_init();
  }

  // Takes ownership of the handle and either keeps it or closes it. The reset clears the options
  // but leaves live connections in place, which is what makes pooling worthwhile.
  void release(CURL* handle, std::string origin) {
    // Drop every pointer into the finished request before the handle idles.
    curl_easy_reset(handle);
    {
      std::lock_guard lock(mutex);
      bool keep = false;
      if (config.max_idle_per_host) {
        std::size_t same = 0;
        for (const Idle& entry : idle) same += entry.origin == origin ? 1 : 0;
        // The per-origin limit applies together with the total one. With a limit of 2, a third
        // handle for the same origin is closed, and a limit of 0 keeps none.
        keep = same < *config.max_idle_per_host && idle.size() < kMaxIdleHandlesPerClient;
      } else {
        keep = idle.size() < kMaxIdleHandles;
      }
      if (keep) {
        idle.push_back(Idle{handle, std::move(origin), Clock::now()});
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

  std::expected<ResponseHead, Error> execute(const Request& request, std::string* body,
                                             const StreamHandler* stream, std::stop_token stop);
};

namespace {

// Gives the handle back on every way out of execute, including the early error returns. The handle
// is null when none could be created, and then there is nothing to return.
struct Lease {
  Client::Shared* shared;
  CURL* handle;
  std::string origin;
  ~Lease() {
    if (handle != nullptr) shared->release(handle, std::move(origin));
  }
};

std::string origin_of(const Target& target) { return fmt::format("{}://{}:{}", target.scheme, target.host, target.port); }

// The addresses one hop may connect to, and the CURLOPT_RESOLVE lines that
// pin them.
std::expected<void, Error> admit_addresses(const ClientConfig& config, const Target& target,
                                           std::vector<IpAddr>& admitted, Slist& pins) {
  admitted.clear();
  auto pin = [&](const std::string& host, long port, std::span<const IpAddr> addresses) -> bool {
    // "+": the entry ages out of libcurl's cache like a looked-up one, so a
    // long-lived client does not collect one entry per host forever.
    std::string line = fmt::format("+{}:{}:", host, port);
    // The addresses are joined with commas and IPv6 ones get brackets, because their own colons
    // would clash with the separators. Host example.com, port 443, an IPv4 address a and an IPv6
    // address b give "+example.com:443:a,[b]".
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      if (i > 0) line += ',';
      if (addresses[i].is_v6()) {
        line += '[';
        line += addresses[i].to_string();
        line += ']';
      } else {
        line += addresses[i].to_string();
      }
    }
    return slist_append(pins, line);
  };
  // Literal addresses do not go through the resolver, so the filter is their check. It comes
  // before the proxy branch and therefore applies to proxied requests as well.
  if (target.literal && config.address_filter) {
    if (auto reason = config.address_filter(*target.literal)) {
      return std::unexpected(connect_error(ErrorKind::RefusedByPolicy, std::move(*reason)));
    }
  }
  if (!config.proxy.empty()) {
    // Through a proxy the only peer is the proxy, and the proxy resolves the target. A
    // proxy must not be a way around the resolver's policy: the name is resolved here
    // first and refused as a direct request would be (the proxy's own answer may still
    // differ, but a name the policy refuses never leaves).
    if (!target.literal && config.resolver) {
      // Only the verdict matters here. The addresses are discarded, because the socket will go to
      // the proxy and only its address belongs in the admitted list.
      auto addresses = config.resolver(target.host);
      if (!addresses) {
        ErrorKind kind = addresses.error().kind == ResolveErrorKind::PermissionDenied ? ErrorKind::RefusedByPolicy
                                                                                       : ErrorKind::Resolve;
        return std::unexpected(connect_error(kind, std::move(addresses.error().message)));
      }
      if (addresses->empty()) {
        return std::unexpected(connect_error(ErrorKind::Resolve, fmt::format("no address for '{}'", target.host)));
      }
    }
    auto proxy = [&]() -> std::expected<Target, Error> {
      CurlUrl handle(curl_url());
      std::string text = config.proxy;
      if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK) {
        return std::unexpected(make_error(ErrorKind::Proxy, "proxy error", {"invalid proxy URL"}));
      }
      std::string host = url_part(handle.get(), CURLUPART_HOST);
      std::string port = url_part(handle.get(), CURLUPART_PORT);
      Target out;
      out.literal = IpAddr::parse(host);
      out.host = out.literal && out.literal->is_v6() ? out.literal->to_string() : host;
      // An absent port reads as an empty string, which atol turns into 0 and so selects the
      // default below. The port has to be the one libcurl will use, since a pinned entry is looked
      // up by host and port together.
      out.port = std::atol(port.c_str());
      // libcurl's default proxy ports.
      if (out.port == 0) out.port = url_part(handle.get(), CURLUPART_SCHEME) == "https" ? 443 : 1080;
      return out;
    }();
    if (!proxy) return std::unexpected(proxy.error());
    // A literal proxy address needs no pin, as libcurl has no name to look up.
    if (proxy->literal) {
      admitted.push_back(*proxy->literal);
      return {};
    }
    auto addresses = system_resolve(proxy->host);
    if (!addresses || addresses->empty()) {
      return std::unexpected(make_error(ErrorKind::Proxy, "proxy error",
                                        {addresses ? std::string("no address") : addresses.error().message}));
    }
    admitted = std::move(*addresses);
    if (!pin(proxy->host, proxy->port, admitted)) {
      return std::unexpected(make_error(ErrorKind::Internal, "HTTP client error", {"out of memory"}));
    }
    return {};
  }
  if (target.literal) {
    admitted.push_back(*target.literal);
    return {};
  }
  auto addresses = config.resolver ? config.resolver(target.host) : system_resolve(target.host);
  if (!addresses) {
    ErrorKind kind = addresses.error().kind == ResolveErrorKind::PermissionDenied ? ErrorKind::RefusedByPolicy
                                                                                   : ErrorKind::Resolve;
    return std::unexpected(connect_error(kind, std::move(addresses.error().message)));
  }
  if (addresses->empty()) {
    return std::unexpected(connect_error(ErrorKind::Resolve, fmt::format("no address for '{}'", target.host)));
  }
  // The same addresses are admitted and pinned, so libcurl connects to the answer that was checked
  // here instead of making a lookup of its own that could differ.
  admitted = std::move(*addresses);
  bool ok = pin(target.host, target.port, admitted);
  if (ok && target.host.size() > 1 && target.host.back() == '.') {
    // libcurl may look the name up without its final dot.
    ok = pin(target.host.substr(0, target.host.size() - 1), target.port, admitted);
  }
  if (!ok) return std::unexpected(make_error(ErrorKind::Internal, "HTTP client error", {"out of memory"}));
  return {};
}

// Builds the lines for CURLOPT_HTTPHEADER. A default header gives way to a request header of the
// same name, while repeated names within the request are all sent.
std::expected<Slist, Error> header_list(const ClientConfig& config, const std::vector<Header>& headers,
                                        bool has_body) {
  Slist list;
  auto add = [&](const Header& header) -> std::expected<void, Error> {
    if (!is_token(header.name)) {
      return std::unexpected(make_error(ErrorKind::InvalidRequest, "invalid request",
                                        {fmt::format("invalid header name '{}'", header.name)}));
    }
    if (!is_valid_header_value(header.value)) {
      return std::unexpected(make_error(ErrorKind::InvalidRequest, "invalid request",
                                        {fmt::format("invalid value for header '{}'", header.name)}));
    }
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    if (!slist_append(list, line)) {
      return std::unexpected(make_error(ErrorKind::Internal, "HTTP client error", {"out of memory"}));
    }
    return {};
  };
  for (const Header& header : config.default_headers) {
    if (find_header(headers, header.name)) continue;
    if (auto r = add(header); !r) return std::unexpected(r.error());
  }
  for (const Header& header : headers) {
    if (auto r = add(header); !r) return std::unexpected(r.error());
  }
  // A name followed by a colon and nothing else tells libcurl to leave out a header it would add
  // itself. That is done only when neither the request nor the defaults supply one.
  auto present = [&](std::string_view name) {
    return find_header(headers, name) || find_header(config.default_headers, name);
  };
  // No "Expect: 100-continue" round trip, and no form content type made up by libcurl.
  if (!present("expect")) slist_append(list, "Expect:");
  if (has_body && !present("content-type")) slist_append(list, "Content-Type:");
  return list;
}

}  // namespace

// Runs the request and its redirects. The body string is for a buffered response and the stream
// handler for a streamed one; the callers pass exactly one of them, and on_body relies on that. On
// success the head of the last hop is returned.
std::expected<ResponseHead, Error> Client::Shared::execute(const Request& request, std::string* body,
                                                           const StreamHandler* stream, std::stop_token stop) {
  if (!is_token(request.method)) {
    return std::unexpected(make_error(ErrorKind::InvalidRequest, "invalid request",
                                      {fmt::format("invalid method '{}'", request.method)}));
  }
  if (request.timeout && request.timeout->count() < 0) {
    return std::unexpected(make_error(ErrorKind::InvalidRequest, "invalid request", {"negative time-out"}));
  }
  if (request.method == "HEAD" && !request.body.empty()) {
    return std::unexpected(make_error(ErrorKind::InvalidRequest, "invalid request", {"a HEAD request has no body"}));
  }
  auto target = parse_url(request.url);
  if (!target) return std::unexpected(target.error());

  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds total = request.timeout.value_or(config.timeout);
  std::optional<Clock::time_point> deadline;
  // One deadline covers the whole redirect chain. A total of zero sets none.
  if (total.count() > 0) deadline = Clock::now() + total;

  std::string method = request.method;
  // The caller's body until a redirect turns the request into a GET.
  static const std::string kNoBody;
  // A pointer is used so that the body is not copied. It must refer to something that outlives the
  // loop, which holds for the caller's request and for the static empty string.
  const std::string* request_body = &request.body;
  std::vector<Header> headers = request.headers;
  std::vector<std::string> visited{target->url};

  Lease lease{this, nullptr, origin_of(*target)};
  lease.handle = acquire(lease.origin);
  if (lease.handle == nullptr) {
    return std::unexpected(make_error(ErrorKind::Internal, "HTTP client error", {"curl_easy_init failed"}));
  }
  CURL* curl = lease.handle;

  for (;;) {
    // on_progress is polled only during a transfer, so this catches a stop requested before the
    // first hop or between two hops.
    if (stop.stop_requested()) return std::unexpected(make_error(ErrorKind::Cancelled, "request cancelled"));
    Hop hop;
    hop.config = &config;
    hop.stream = stream;
    hop.body = body;
    hop.stop = stop;
    hop.head_request = method == "HEAD";
    hop.head.url = target->url;
    // Each hop starts with an empty body, so nothing from an earlier answer is mixed into the
    // final one.
    if (body != nullptr) body->clear();

    Slist pins;
    if (auto admitted = admit_addresses(config, *target, hop.admitted, pins); !admitted) {
      return std::unexpected(admitted.error());
    }
    bool has_body = method != "HEAD" && sends_body(method, *request_body);
    auto header_lines = header_list(config, headers, has_body);
    if (!header_lines) return std::unexpected(header_lines.error());

    std::chrono::milliseconds connect_timeout = config.connect_timeout;
    std::chrono::milliseconds hop_timeout{0};
    if (deadline) {
      // Measured after the addresses are resolved, so lookup time is charged to the request: with
      // a total of 10 s and 3 s spent resolving, 7 s are left for the transfer.
      hop_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      // The remainder is cut to whole milliseconds, so 0.4 ms left counts as 0. It must not reach
      // libcurl, where a time-out of 0 means no limit.
      if (hop_timeout.count() <= 0) {
        return std::unexpected(make_error(ErrorKind::Timeout, "operation timed out"));
      }
      connect_timeout = std::min(connect_timeout, hop_timeout);
    }

    char error_buffer[CURL_ERROR_SIZE] = {};
    // The previous hop's options have to go, both because they point to objects that were
    // destroyed with that pass of the loop and because a method set for a POST would otherwise
    // stick to the GET that follows it.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_URL, target->url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy string also switches off the *_proxy environment variables.
    curl_easy_setopt(curl, CURLOPT_PROXY, config.proxy.c_str());
    // Either value overrides the no_proxy environment variable: "*" exempts every host from
    // proxying, and an empty string exempts none.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, config.proxy.empty() ? "*" : "");
    // Keeps a proxy's reply to CONNECT away from on_header, which would otherwise take its 200 for
    // the real response and finish the head too early.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_RESOLVE, pins.get());
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &hop);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop);
    // The progress callback is called only when this is switched off, and cancellation depends on
    // it.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &hop);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(hop_timeout.count()));
    if (config.idle_timeout) {
      // A cached connection idle for longer is closed instead of reused.
      auto age = std::chrono::ceil<std::chrono::seconds>(*config.idle_timeout).count();
      curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<decltype(age)>(age, 1)));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_lines->get());
    if (!config.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, config.user_agent.c_str());
    if (!config.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, config.ca_file.c_str());
    if (method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !has_body) {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
      if (has_body) {
        // libcurl keeps the pointer without copying the data, so the body must stay unchanged
        // until the transfer ends. The explicit size lets it contain NUL bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request_body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body->size()));
      }
      // Setting POSTFIELDS already makes the request a POST. For a PUT this replaces just the
      // method word, and a DELETE without a body goes out as a plain request with its name
      // changed.
      if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CURLcode rc = curl_easy_perform(curl);
    // A write error caused by cutting off a redirect's body is expected; the head has already been
    // read and the loop can go on.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && hop.redirect_body_dropped)) {
      if (body != nullptr) body->clear();
      return std::unexpected(map_curl_error(rc, hop, error_buffer));
    }
    if (!hop.head_done && hop.head.status >= 200) {
      // No blank line seen (HEAD over HTTP/2, say): the head is complete now.
      if (!finish_head(hop)) {
        // A false result means finish_head has set a flag. CURLE_WRITE_ERROR stands in for the
        // code the callbacks would have caused, and the flag picks the message.
        return std::unexpected(map_curl_error(CURLE_WRITE_ERROR, hop, error_buffer));
      }
    }
    if (!hop.redirect) return std::move(hop.head);

    // Follow the redirect ourselves so the rule can judge every hop.
    std::string_view location = *find_header(hop.head.headers, "location");
    auto next_url = resolve_location(target->url, location);
    if (!next_url) {
      return std::unexpected(make_error(ErrorKind::RedirectRefused, "redirect refused: invalid redirect location",
                                        {std::move(next_url.error())}));
    }
    // The rule sees the absolute URL and the URLs requested so far, the original first. It runs
    // before the check for http or https, so it can give its own reason for refusing another
    // scheme.
    if (auto reason = config.redirect_rule(*next_url, visited)) {
      return std::unexpected(make_error(ErrorKind::RedirectRefused, "redirect refused: " + *reason));
    }
    auto next = parse_url(*next_url);
    if (!next) {
      return std::unexpected(make_error(ErrorKind::RedirectRefused, "redirect refused: invalid redirect location",
                                        next.error().causes));
    }
    int status = hop.head.status;
    // A POST answered with 302 continues as a GET without its body or the headers describing it. A
    // PUT answered with 302, and any method answered with 307 or 308, is repeated unchanged with
    // its body.
    if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      request_body = &kNoBody;
      remove_headers(headers, {"content-type", "content-length", "content-encoding", "transfer-encoding"});
    }
    if (!same_origin(*target, *next)) {
      // Credentials were meant for the origin the caller chose.
      remove_headers(headers, {"authorization", "proxy-authorization", "cookie"});
    }
    // The URL is recorded before next is moved from.
    visited.push_back(next->url);
    target = std::move(next);
    // Files the handle under the origin it is about to use, so that a later request to that origin
    // can find the connection.
    lease.origin = origin_of(*target);
  }
}

// Checks the settings once, so that a bad one is reported here and not by the first request. The
// client gets a copy of the configuration, and later changes to the builder do not reach it.
std::expected<Client, Error> ClientBuilder::build() const {
  if (CURLcode rc = global_init(); rc != CURLE_OK) {
    return std::unexpected(make_error(ErrorKind::Internal, "HTTP client error", {curl_easy_strerror(rc)}));
  }
  for (const Header& header : config_.default_headers) {
    if (!is_token(header.name) || !is_valid_header_value(header.value)) {
      return std::unexpected(make_error(ErrorKind::InvalidRequest, "invalid request",
                                        {fmt::format("invalid default header '{}'", header.name)}));
    }
  }
  if (config_.connect_timeout.count() < 0 || config_.timeout.count() < 0) {
    return std::unexpected(make_error(ErrorKind::InvalidRequest, "invalid request", {"negative time-out"}));
  }
  if (!is_valid_header_value(config_.user_agent)) {
    return std::unexpected(make_error(ErrorKind::InvalidRequest, "invalid request", {"invalid user agent"}));
  }
  if (!config_.proxy.empty()) {
    CurlUrl handle(curl_url());
    // Parsed with the same guessing of a missing scheme as in admit_addresses, so a proxy given as
    // just a host and port is accepted in both places.
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, config_.proxy.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK) {
      return std::unexpected(make_error(ErrorKind::Proxy, "proxy error", {"invalid proxy URL"}));
    }
  }
  return Client(std::make_shared<Client::Shared>(config_));
}

std::expected<Response, Error> Client::send(const Request& request, std::stop_token stop) const {
  Response response;
  auto head = shared_->execute(request, &response.body, nullptr, std::move(stop));
  if (!head) return std::unexpected(std::move(head.error()));
  // Assigns only the head part of the response; the body was written in place by execute and stays
  // as it is.
  static_cast<ResponseHead&>(response) = std::move(*head);
  return response;
}

std::expected<ResponseHead, Error> Client::send(const Request& request, const StreamHandler& handler,
                                                std::stop_token stop) const {
  // With a null body pointer, the data goes to the handler alone. The handler is passed by address
  // and is used only until this call returns.
  return shared_->execute(request, nullptr, &handler, std::move(stop));
}

// The reference points into the shared state and is valid only as long as that state lives.
const ClientConfig& Client::config() const noexcept { return shared_->config; }

namespace internal {
// The one curl_global_init of the process, shared with the mail sender.
int curl_global_once() { return static_cast<int>(global_init()); }
}  // namespace internal

}  // namespace rudivir::http

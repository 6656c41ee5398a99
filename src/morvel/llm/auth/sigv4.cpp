/*
 * Signs HTTP requests with AWS Signature Version 4. The strategy's apply takes a snapshot of the
 * credentials and the time and hands them with the request to sigv4_headers, which validates the
 * input, builds the canonical request, derives a signing key and returns the headers to append.
 * The small helpers produce the canonical path, query and header forms, which must match byte for
 * byte what the service computes. The signature covers method, path, query, body and most headers,
 * so apply has to run after these are final.
 */
#include "morvel/llm/auth/sigv4.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <utility>

#include "core/log.h"
#include "crypto/hex.h"
#include "crypto/hmac_sha2.h"
#include "crypto/sha.h"
#include "crypto/wipe.h"
#include "morvel/llm/auth/token_cache.h"
#include "url/url.h"
#include "utf8/utf8.h"

namespace rudivir::morvel::auth {

// Wipes the full capacity of the secret key and, if present, the session token. The access key id
// is not wiped, as it is sent in clear in the authorization header.
AwsCredentials::~AwsCredentials() {
  crypto::secure_wipe(secret_access_key.data(), secret_access_key.capacity());
  if (session_token) crypto::secure_wipe(session_token->data(), session_token->capacity());
}

namespace {

// Used both as the first line of the string to sign and as the scheme of the authorization header,
// which have to agree.
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// The characters HTTP allows in a token, such as a method or a header name.
bool tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The emptiness test is needed because std::all_of is true for an empty range.
bool token_text(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return tchar(static_cast<unsigned char>(c)); });
}

// A value the HTTP layer cannot put on a header line.
bool unsendable_value(std::string_view value) {
  // The length 3 is given so that the NUL counts as one of the searched characters; without it the
  // view would end before the NUL.
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The characters Signature Version 4 leaves unencoded. All other bytes become %XX, apart from a
// slash where the caller keeps it.
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Appends to `out`. With keep_slash, as used for paths, '/' passes through; for query names and
// values it becomes %2F.
void uri_encode(std::string& out, std::string_view text, bool keep_slash) {
  for (char ch : text) {
    // The unsigned value is needed for the table lookups: a plain char may be negative for bytes
    // from 0x80 up, and the shift would then give a negative index.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || (keep_slash && c == '/')) {
      out += ch;
    } else {
      // Hex digits are upper case, as the signing rules demand: byte 0xC3 becomes "%C3".
      out += '%';
      out += crypto::kUpperHexDigits[c >> 4];
      out += crypto::kUpperHexDigits[c & 0x0F];
    }
  }
}

// The path as written in the URL text (before any query or fragment).
std::string_view raw_path(std::string_view url) {
  // Works on the URL text instead of the parsed URL, so the percent-encoding is signed as the
  // caller wrote it.
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  std::size_t start = rest.find_first_of("/?#");
  if (start == std::string_view::npos || rest[start] != '/') return {};
  rest = rest.substr(start);
  return rest.substr(0, rest.find_first_of("?#"));
}

std::string_view raw_query(std::string_view url) {
  std::size_t q = url.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = url.substr(q + 1);
  return rest.substr(0, rest.find('#'));
}

// Dot segments and empty segments removed, then every segment encoded once more (the
// path already carries its own percent-encoding: services other than S3 sign it twice).
std::string canonical_uri(std::string_view path) {
  // A URL without a path is signed as the root.
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  // The bound is inclusive so that a trailing slash gives one last empty segment, which is
  // skipped; the break then ends the loop. "/a/../b//c/" leaves the segments b and c and becomes
  // "/b/c/".
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    std::string_view segment = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (segment == "..") {
      // A ".." at the root has nothing to remove and is ignored.
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string joined = path.front() == '/' ? "/" : "";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i != 0) joined += '/';
    joined += segments[i];
  }
  // Skipping empty segments lost the trailing slash, so it is put back. When no segments remain,
  // the leading slash is already the whole path and a second one would be wrong.
  if (!segments.empty() && path.back() == '/') joined += '/';
  std::string out;
  // A percent sign already in the path is encoded again: "/a%20b" is signed as "/a%2520b".
  uri_encode(out, joined, true);
  return out;
}

// "b=2&a=1&a" becomes "a=&a=1&b=2": pairs are sorted, a name without '=' gets an empty value,
// repeated names are kept and empty pairs are dropped.
std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string key;
    std::string value;
    // Decoding first and encoding again gives one spelling however the caller escaped the text, so
    // "%7e" and "~" are signed alike.
    uri_encode(key, url::percent_decode(pair.substr(0, eq), true), false);
    if (eq != std::string_view::npos) uri_encode(value, url::percent_decode(pair.substr(eq + 1), true), false);
    pairs.emplace_back(std::move(key), std::move(value));
  }
  // Sorted after encoding, by name and then by value, because the order is defined on the encoded
  // bytes.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += key;
    out += '=';
    out += value;
  }
  return out;
}

// Lowers ASCII letters only and does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Trimmed, with every run of white space inside made one space.
std::string header_value(std::string_view value) {
  std::string out;
  bool pending_space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      // A space is only noted here and written when another character follows, so trailing white
      // space disappears; the test on `out` drops leading white space. "  a \t b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

// Expects a lower-cased name. These headers are still sent but stay unsigned: authorization
// carries the signature itself, and the others may be set or changed on the way.
bool excluded(std::string_view name) {
  return name == "authorization" || name == "user-agent" || name == "x-amzn-trace-id" || name == "transfer-encoding";
}

crypto::Sha2Mac hmac(crypto::ByteView key, std::string_view data) {
  return crypto::hmac_sha2(crypto::Sha2::Sha256, key, crypto::as_bytes(data));
}

struct AmzTime {
  std::string date;      // YYYYMMDD
  std::string datetime;  // YYYYMMDD'T'HHMMSS'Z'
};

// Gives both spellings from one instant, so the date in the scope cannot differ from the one in
// the timestamp. 1440938160 seconds after the epoch gives "20150830" and "20150830T123600Z". Times
// before the epoch are refused.
std::optional<AmzTime> amz_time(std::chrono::system_clock::time_point time) {
  if (time.time_since_epoch().count() < 0) return std::nullopt;
  auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  auto days = std::chrono::floor<std::chrono::days>(seconds);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss hms(seconds - days);
  int year = static_cast<int>(ymd.year());
  // A fifth year digit would break the fixed-width date.
  if (year > 9999) return std::nullopt;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d%02u%02u", year, static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  AmzTime out;
  out.date = buffer;
  std::snprintf(buffer, sizeof buffer, "T%02d%02d%02dZ", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  out.datetime = out.date + buffer;
  return out;
}

// Region and service become parts of the slash-separated scope, so a '/' in either would shift its
// fields. Letters, digits, '-' and '_' are accepted, and an empty word is not.
bool scope_word(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

class AwsSigV4 final : public AuthStrategy {
 public:
  AwsSigV4(std::string region, std::string service, AwsCredentials credentials,
           std::function<std::chrono::system_clock::time_point()> wall)
      : region_(std::move(region)),
        service_(std::move(service)),
        credentials_(std::make_shared<const AwsCredentials>(std::move(credentials))),
        wall_(std::move(wall)) {}

  std::string_view name() const noexcept override { return "aws_sigv4"; }
  std::optional<std::string> static_credential() const override { return std::nullopt; }

  // Signs the request as it stands and appends the headers. They are added, not replaced, so the
  // request should arrive unsigned. On failure nothing has been appended and the request is
  // unchanged.
  std::expected<void, AuthStrategyError> apply(http::Request& request) const override {
    // The snapshot keeps one set of credentials alive and unchanged for the whole signature, so
    // the key id, secret and session token belong together.
    auto snapshot = credentials_.load();
    // An empty `wall_` means the system clock; a given one fixes the time, which makes the
    // signature reproducible.
    auto now = wall_ ? wall_() : std::chrono::system_clock::now();
    auto headers = sigv4_headers(request, region_, service_, *snapshot, now);
    if (!headers) return std::unexpected(rejected(name(), headers.error()));
    for (auto& header : *headers) request.headers.push_back(std::move(header));
    RUDIVIR_LOG(core::LogLevel::Debug, kAuthTarget, "llm.auth.sigv4.applied", {"auth_strategy_kind", name()},
                {"region", region_}, {"service", service_});
    return {};
  }

  boost::asio::awaitable<std::expected<void, AuthStrategyError>> invalidate() const override {
    // Static keys cannot be renewed here.
    co_return std::unexpected(AuthStrategyError{AuthStrategyError::Kind::Expired, {}, {}, 0});
  }

 private:
  std::string region_;
  std::string service_;
  std::atomic<std::shared_ptr<const AwsCredentials>> credentials_;
  std::function<std::chrono::system_clock::time_point()> wall_;
};

}  // namespace

// Returns the headers to add without touching the request. The error text names the group of
// checks that failed and carries no header, key or URL content.
std::expected<std::vector<http::Header>, std::string_view> sigv4_headers(const http::Request& request,
                                                                         std::string_view region,
                                                                         std::string_view service,
                                                                         const AwsCredentials& credentials,
                                                                         std::chrono::system_clock::time_point time) {
  for (const auto& header : request.headers) {
    if (!token_text(header.name) || unsendable_value(header.value)) return std::unexpected("stream-body");
  }
  auto when = amz_time(time);
  // These checks cover what goes into the scope and the authorization header, where odd characters
  // could break the format.
  if (!when || !scope_word(region) || !scope_word(service) || credentials.access_key_id.empty() ||
      !printable_key(credentials.access_key_id)) {
    return std::unexpected("sigv4-params");
  }
  if (!token_text(request.method)) return std::unexpected("signable-request");
  auto parsed = url::parse(request.url);
  // A host is needed because "host" is always among the signed headers.
  if (!parsed || !parsed->host || parsed->host->kind == url::HostKind::Empty) {
    return std::unexpected("signable-request");
  }
  for (const auto& header : request.headers) {
    if (!utf8::is_valid(header.value)) return std::unexpected("signable-request");
  }

  // Canonical headers: lower-cased names, sorted; values of a repeated name joined by ",".
  std::vector<std::pair<std::string, std::string>> headers;
  bool has_host = false;
  for (const auto& header : request.headers) {
    std::string name = lower(header.name);
    if (excluded(name)) continue;
    has_host = has_host || name == "host";
    headers.emplace_back(std::move(name), header_value(header.value));
  }
  // Added for signing only. It is not among the returned headers, so the host the request is sent
  // with has to match the URL.
  if (!has_host) headers.emplace_back("host", parsed->host_and_port());
  // Signed with the same text that is returned below, as is the date in the scope; the service
  // checks them against each other.
  headers.emplace_back("x-amz-date", when->datetime);
  if (credentials.session_token) headers.emplace_back("x-amz-security-token", header_value(*credentials.session_token));
  // A stable sort keeps the values of a repeated name in request order, which is the order they
  // are joined in.
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical_headers;
  std::string signed_headers;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i != 0 && headers[i].first == headers[i - 1].first) {
      // The last character is the newline that closed the previous value. Overwriting it continues
      // that line, so x-a with values 1 and 2 gives "x-a:1,2", and the name enters signed_headers
      // only once.
      canonical_headers.back() = ',';
      canonical_headers += headers[i].second;
      canonical_headers += '\n';
      continue;
    }
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += headers[i].first;
    canonical_headers += headers[i].first;
    canonical_headers += ':';
    canonical_headers += headers[i].second;
    canonical_headers += '\n';
  }

  std::string canonical_request;
  canonical_request.reserve(256 + canonical_headers.size());
  canonical_request += request.method;
  canonical_request += '\n';
  canonical_request += canonical_uri(raw_path(request.url));
  canonical_request += '\n';
  canonical_request += canonical_query(raw_query(request.url));
  canonical_request += '\n';
  canonical_request += canonical_headers;
  // The header block already ends in a newline, so this one makes the empty line that separates it
  // from the list of signed names.
  canonical_request += '\n';
  canonical_request += signed_headers;
  canonical_request += '\n';
  // The hash of the body as it is now; a body changed after signing no longer matches.
  canonical_request += crypto::sha256_hex(request.body);

  // Limits the signature to one day, region and service, for example
  // "20150830/us-east-1/bedrock/aws4_request". The same text goes into the string to sign and the
  // Credential field.
  std::string scope = when->date;
  scope += '/';
  scope += region;
  scope += '/';
  scope += service;
  scope += "/aws4_request";
  std::string string_to_sign = std::string(kAlgorithm) + "\n" + when->datetime + "\n" + scope + "\n" +
                               crypto::sha256_hex(canonical_request);

  // The key is derived in a chain, each result keying the next step: date, region, service, then
  // the fixed "aws4_request". The order is part of the scheme, and another order gives a signature
  // the service rejects.
  std::string seed = "AWS4" + credentials.secret_access_key;
  auto k_date = hmac(crypto::as_bytes(seed), when->date);
  // Holds the secret key in clear, so it is wiped as soon as the first step has used it.
  crypto::secure_wipe(seed.data(), seed.capacity());
  auto k_region = hmac(k_date.view(), region);
  auto k_service = hmac(k_region.view(), service);
  auto k_signing = hmac(k_service.view(), "aws4_request");
  auto signature = hmac(k_signing.view(), string_to_sign);
  // The intermediate keys could sign other requests in the same scope, so they are cleared once
  // the signature exists. The signature itself is sent and needs no wipe.
  for (auto* mac : {&k_date, &k_region, &k_service, &k_signing}) crypto::secure_wipe(mac->bytes.data(), mac->bytes.size());
  if (signature.size != 32) return std::unexpected("sign-failed");

  std::vector<http::Header> out;
  out.push_back({"x-amz-date", when->datetime});
  // SignedHeaders lists the names in the order they were signed, so the service can rebuild the
  // same header block.
  out.push_back({"authorization", std::string(kAlgorithm) + " Credential=" + credentials.access_key_id + "/" + scope +
                                      ", SignedHeaders=" + signed_headers +
                                      ", Signature=" + crypto::hex_encode(signature.view())});
  // Sent as given, while the signed form is trimmed and has its white space collapsed.
  if (credentials.session_token) out.push_back({"x-amz-security-token", *credentials.session_token});
  return out;
}

// Does not check its arguments: a bad region, service or key id shows up as an error on the first
// apply.
std::shared_ptr<const AuthStrategy> aws_sigv4_strategy(std::string region, std::string service,
                                                       AwsCredentials credentials,
                                                       std::function<std::chrono::system_clock::time_point()> wall) {
  return std::make_shared<AwsSigV4>(std::move(region), std::move(service), std::move(credentials), std::move(wall));
}

}  // namespace rudivir::morvel::auth

/*
 * Turns an external-account credential file into a strategy that obtains Google access tokens for
 * a federated workload. The parser checks the settings, picks a file or URL as the source of the
 * subject token and builds the strategy. Each mint then fetches the subject token, exchanges it at
 * the token service and, if an impersonation URL is set, trades that result for a service account
 * token. The base class caches the outcome and calls the mint under its lock. A failing step ends
 * the mint with a fingerprint that tells where it stopped.
 */
#include "morvel/llm/auth/workload_identity.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/file_read.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/timestamp.h"
#include "crypto/wipe.h"
#include "morvel/llm/auth/exchange.h"
#include "morvel/llm/auth/gcp.h"
#include "morvel/llm/auth/gcp_records.h"
#include "morvel/llm/client.h"
#include "netguard/http_guard.h"
#include "url/url.h"
#include "utf8/utf8.h"

namespace rudivir::morvel::auth {

namespace {

using Clock = std::chrono::system_clock;
using core::LogLevel;

constexpr std::string_view kKind = "gcp_workload_identity";
// The subject-token file limit is 1 << 20 = 1,048,576 bytes.
constexpr std::uint64_t kMaxSubjectFileBytes = 1u << 20;

// A text wiped when it goes out of scope.
struct WipedText {
  std::string text;
  WipedText() = default;
  explicit WipedText(std::string value) : text(std::move(value)) {}
  // Deleting the copy operations also leaves the type without a move, so the text stays with this
  // one owner until the destructor runs.
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  // Covers the capacity rather than the size, which includes bytes beyond the current end of the
  // text.
  ~WipedText() { crypto::secure_wipe(text.data(), text.capacity()); }
};

struct FileSource {
  std::string path;
};
struct UrlSource {
  std::string url;
  // A sorted map, so the headers are sent in name order. Names differing only in case are separate
  // entries.
  std::map<std::string, std::string> headers;
};

// Accepts the characters HTTP allows in a header name. Empty text, a space or a colon is refused.
bool header_token(std::string_view text) {
  if (text.empty()) return false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool header_value(std::string_view text) {
  // Empty text passes, as do tabs and bytes from 0x80 up. Carriage return and line feed are
  // refused because they would end the header line. The unsigned cast matters: where char is
  // signed, byte 0xC3 would be negative and fall under the 0x20 test.
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Opened without blocking and required to be a regular file: a pipe named as the
// subject-token file cannot hang the mint.
std::optional<std::string> read_text_file(const std::string& path) {
  auto text = core::read_regular_file(path, kMaxSubjectFileBytes);
  if (!text) return std::nullopt;
  // Ill-formed UTF-8 in a file is refused, whereas a URL answer is repaired in subject_token().
  // The rejected bytes are wiped before the buffer is dropped.
  if (!utf8::is_valid(*text)) {
    crypto::secure_wipe(text->data(), text->capacity());
    return std::nullopt;
  }
  return std::move(*text);
}

// The domain of Google's own API hosts, where the token service and the impersonation
// endpoint of a federated workload live.
constexpr std::string_view kGoogleApisDomain = "googleapis.com";

bool is_google_api_host(std::string_view host) {
  if (host == kGoogleApisDomain) return true;
  // The character before the suffix must be a dot. In "sts.googleapis.com" the index is 18 - 14 -
  // 1 = 3, which is the dot; in "evilgoogleapis.com" index 3 is "l", so the host is refused. The
  // size test keeps that index in range and demands something before the dot.
  return host.size() > kGoogleApisDomain.size() + 1 && host.ends_with(kGoogleApisDomain) &&
         host[host.size() - kGoogleApisDomain.size() - 1] == '.';
}

// Whether a credential file may send a token to `text`: https on a Google API host, or the
// origin the operator's "google_oauth" base-URL override names (a local token service). A
// planted file must not carry the subject or bearer token anywhere else.
bool allowed_token_endpoint(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed || !parsed->host) return false;
  auto overrides = read_base_url_overrides();
  // The override adds an origin and does not replace the Google rule: when it is absent,
  // unreadable or different, the check below still decides. Scheme, host and port must agree,
  // while the path is ignored. An override on plain http therefore admits that http origin.
  if (auto entry = overrides.find("google_oauth"); entry != overrides.end()) {
    auto over = url::parse(entry->second);
    if (over && over->host && over->scheme == parsed->scheme && over->host_and_port() == parsed->host_and_port()) {
      return true;
    }
  }
  return parsed->scheme == "https" && is_google_api_host(parsed->host->serialize());
}

// Builds a body of the form {"scope":[...],"lifetime":"3600s"}. Scopes are an array here, but a
// space-separated string in the token-service form. The lifetime matches the 3600 s fallback in
// run_mint(); change both together.
std::string impersonation_body(const std::vector<std::string>& scopes) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("scope");
  w.begin_array();
  for (const auto& scope : scopes) w.string(scope);
  w.end_array();
  w.key("lifetime");
  w.string("3600s");
  w.end_object();
  return out;
}

// Settings are fixed at construction and the mint is const, so the changing state sits in the base
// class's cache.
class GcpWorkloadIdentity final : public MintingStrategy {
 public:
  GcpWorkloadIdentity(RawExternal external, std::variant<FileSource, UrlSource> source,
                      std::optional<std::string> field_name, AuthClocks clocks)
      : MintingStrategy(std::move(clocks)),
        audience_(std::move(external.audience)),
        subject_token_type_(std::move(external.subject_token_type)),
        token_url_(std::move(external.token_url)),
        impersonation_url_(std::move(external.service_account_impersonation_url)),
        source_(std::move(source)),
        field_name_(std::move(field_name)),
        scopes_{std::string(kCloudPlatformScope)},
        // The subject-token and token-service URLs are the workload's own (often local):
        // no private-address resolver, the guarded redirect policy.
        http_(make_auth_http(netguard::netguard_client_builder(), false)) {}

  std::string_view name() const noexcept override { return kKind; }

 protected:
  std::string_view busy_fingerprint() const noexcept override {
    // Names the first exchange a mint would make. A file source needs none for the subject token,
    // so its first is the token service; a URL source starts with the subject request. The values
    // must match those that subject_token() and run_mint() give for an exchange without a
    // response.
    return std::holds_alternative<FileSource>(source_) ? "6672808f" : "851d0733";
  }

  // Wraps run_mint() in start and end log events and passes its result on unchanged. The latency
  // comes from the monotonic clock, so a wall-clock adjustment does not distort it.
  boost::asio::awaitable<std::expected<MintedToken, AuthStrategyError>> mint() const override {
    const auto start = clocks().mono_now();
    RUDIVIR_LOG(LogLevel::Info, kAuthTarget, "auth.gcp_workload_identity.mint.start", {"auth_strategy_kind", kKind});
    auto pending = run_mint();
    auto minted = co_await std::move(pending);
    if (minted) {
      RUDIVIR_LOG(LogLevel::Info, kAuthTarget, "auth.gcp_workload_identity.mint.ok", {"auth_strategy_kind", kKind},
                  {"latency_ms", clocks().latency_ms(start)});
    } else {
      RUDIVIR_LOG(LogLevel::Error, kAuthTarget, "auth.gcp_workload_identity.mint.error", {"auth_strategy_kind", kKind},
                  {"latency_ms", clocks().latency_ms(start)});
    }
    co_return minted;
  }

 private:
  // Reads the source anew on each mint, so a subject token replaced in the file or behind the URL
  // is picked up at the next renewal.
  boost::asio::awaitable<std::expected<std::string, AuthStrategyError>> subject_token() const {
    if (const auto* file = std::get_if<FileSource>(&source_)) {
      auto text = read_text_file(file->path);
      if (!text) co_return std::unexpected(rejected(kKind, "840f8e13"));
      WipedText body(std::move(*text));
      co_return extract_subject_token(body.text, field_name_);
    }
    const auto& url = std::get<UrlSource>(source_);
    http::Request request = http::Request::get(url.url);
    for (const auto& [name, value] : url.headers) {
      // A header the HTTP layer cannot carry makes the request fail to send.
      if (!header_token(name) || !header_value(value)) co_return std::unexpected(rejected(kKind, "851d0733"));
      request.headers.push_back({name, value});
    }
    auto pending = bounded_exchange(http_, false, std::move(request), clocks().exchange_bound);
    auto answer = co_await std::move(pending);
    // The order of the checks separates the failures: no response at all, then a refusing status,
    // then a body that could not be used.
    if (!answer.head_seen) co_return std::unexpected(rejected(kKind, "851d0733"));
    if (!answer.success_status()) co_return std::unexpected(rejected(kKind, "96771f3d"));
    if (!answer.body_ok) co_return std::unexpected(rejected(kKind, "402a4772"));
    // Ill-formed UTF-8 is replaced in a new copy, so two buffers hold the token: this one is wiped
    // at scope end, the received one on the next line.
    WipedText body(utf8::replace_ill_formed(answer.body));
    crypto::secure_wipe(answer.body);
    co_return extract_subject_token(body.text, field_name_);
  }

  // Runs the stages in sequence, each needing the token of the one before. An error returns at
  // once, and the cache then keeps what it had.
  boost::asio::awaitable<std::expected<MintedToken, AuthStrategyError>> run_mint() const {
    auto pending_subject = subject_token();
    auto subject_result = co_await std::move(pending_subject);
    if (!subject_result) co_return std::unexpected(std::move(subject_result.error()));
    WipedText subject(std::move(*subject_result));

    // OAuth wants several scopes as one string with single spaces between them; a lone scope is
    // sent without any.
    std::string scope;
    for (const auto& s : scopes_) {
      if (!scope.empty()) scope += ' ';
      scope += s;
    }
    // An OAuth 2.0 token exchange: the workload's own subject token goes in, an access token comes
    // back.
    http::Request sts = http::Request::post(token_url_,
                                            form_body({{"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
                                                       {"requested_token_type", "urn:ietf:params:oauth:token-type:access_token"},
                                                       {"audience", audience_},
                                                       {"scope", scope},
                                                       {"subject_token", subject.text},
                                                       {"subject_token_type", subject_token_type_}}),
                                            "application/x-www-form-urlencoded");
    auto pending_sts = bounded_exchange(http_, false, std::move(sts), clocks().exchange_bound);
    auto sts_answer = co_await std::move(pending_sts);
    if (!sts_answer.head_seen) co_return std::unexpected(rejected(kKind, "6672808f"));
    if (!sts_answer.success_status()) co_return std::unexpected(rejected(kKind, "2ca878b1"));
    if (!sts_answer.body_ok) co_return std::unexpected(rejected(kKind, "23bb851a"));
    auto decoded = core::record_from_json<OptionalExpiryResp>(sts_answer.body);
    // Wiped before the decode result is tested, so a body that fails to decode is cleared too.
    crypto::secure_wipe(sts_answer.body);
    if (!decoded) co_return std::unexpected(rejected(kKind, "23bb851a"));
    WipedText sts_token(std::move(decoded->access_token));

    // Without impersonation the token-service token is itself the result. Its lifetime counts from
    // a clock reading taken after the answer arrived, and an expiry beyond the clock's range is
    // reported like an unreadable body.
    if (!impersonation_url_) {
      auto expires_at = expiry_after(clocks().now(), decoded->expires_in);
      if (!expires_at) co_return std::unexpected(rejected(kKind, "23bb851a"));
      co_return MintedToken{make_secret(sts_token.text), *expires_at};
    }

    http::Request imp = http::Request::post(*impersonation_url_, impersonation_body(scopes_), "application/json");
    // The token-service token only authorizes this call; the cache receives the impersonated one.
    imp.headers.push_back({"Authorization", "Bearer " + sts_token.text});
    auto pending_imp = bounded_exchange(http_, false, std::move(imp), clocks().exchange_bound);
    auto imp_answer = co_await std::move(pending_imp);
    if (!imp_answer.head_seen) co_return std::unexpected(rejected(kKind, "9a1ae357"));
    if (!imp_answer.success_status()) co_return std::unexpected(rejected(kKind, "00d98509"));
    if (!imp_answer.body_ok) co_return std::unexpected(rejected(kKind, "092538d2"));
    auto imp_decoded = core::record_from_json<ImpResp>(imp_answer.body);
    crypto::secure_wipe(imp_answer.body);
    if (!imp_decoded) co_return std::unexpected(rejected(kKind, "092538d2"));
    WipedText token(std::move(imp_decoded->accessToken));
    const auto now = clocks().now();
    // Stays empty when the answer has no expiry time, or one that does not parse or is out of
    // range; the fallback below then applies.
    std::optional<Clock::time_point> expires_at;
    if (imp_decoded->expireTime) {
      auto parsed = core::parse_rfc3339(*imp_decoded->expireTime);
      // Whole seconds, within the clock's range.
      if (parsed && parsed->secs > 0 && parsed->secs < 9'000'000'000) {
        expires_at = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(parsed->secs)));
      }
    }
    // Assumes the lifetime that impersonation_body() asked for. With now at 1,000 s the expiry is
    // 4,600 s, and the cache stops reusing the token at 4,540 s, when 60 s are left.
    if (!expires_at) expires_at = expiry_after(now, 3600);
    if (!expires_at) co_return std::unexpected(rejected(kKind, "092538d2"));
    co_return MintedToken{make_secret(token.text), *expires_at};
  }

  std::string audience_;
  std::string subject_token_type_;
  std::string token_url_;
  // Unset means run_mint() stops after the token service.
  std::optional<std::string> impersonation_url_;
  // Also decides the busy fingerprint.
  std::variant<FileSource, UrlSource> source_;
  // Unset means the source's body is the token as plain text; set, it names the JSON member
  // holding it.
  std::optional<std::string> field_name_;
  std::vector<std::string> scopes_;
  AuthHttp http_;
};

}  // namespace

// Returns an owned copy, since the callers wipe the body behind the view once they are done.
std::expected<std::string, AuthStrategyError> extract_subject_token(std::string_view body,
                                                                    const std::optional<std::string>& field_name) {
  if (!field_name) {
    // Token files often end in a newline: "abc" plus a line feed yields "abc". Text that is
    // nothing but white space is an error.
    std::string_view trimmed = utf8::trim_white_space(body);
    if (trimmed.empty()) return std::unexpected(rejected(kKind, "2e189190"));
    return std::string(trimmed);
  }
  auto value = core::read_json_value(body);
  if (!value) return std::unexpected(rejected(kKind, "b739c033"));
  const core::ValueMap* object = value->as_object();
  // A body that is not an object, a missing member, a member without text and an empty text all
  // lead to the same fingerprint. Unlike the plain form, the member's text is not trimmed.
  const core::Value* member = object ? object->get(*field_name) : nullptr;
  auto text = member ? member->as_str() : std::nullopt;
  if (!text || text->empty()) return std::unexpected(rejected(kKind, "9d91a0ad"));
  return std::string(*text);
}

// Validates and builds without contacting an endpoint or reading the subject-token file, so a
// missing file shows up only at the first mint.
std::expected<std::shared_ptr<const AuthStrategy>, AuthStrategyError> parse_external_account(std::string_view text,
                                                                                             AuthClocks clocks) {
  auto external = core::record_from_json<RawExternal>(text);
  const AuthStrategyError missing{AuthStrategyError::Kind::NoCredential, std::string(kKind), {}, 0};
  if (!external) return std::unexpected(missing);
  // Refers into the parsed record, so it must not be used after that record is moved into the
  // strategy at the end.
  const RawCredSource& source = external->credential_source;
  // Tested first, so a file naming an executable is refused even if it also names a file or URL.
  if (source.executable) {
    return std::unexpected(AuthStrategyError{AuthStrategyError::Kind::UnsupportedConfiguration, std::string(kKind),
                                             "executable credential source not supported", 0});
  }
  // Both endpoints receive a token, so both must pass. The required URL is wrapped in an optional
  // to give the pairs one type, and an absent impersonation URL is skipped. The message names the
  // member but not its value.
  for (auto [member, value] : {std::pair{std::string_view("token_url"), std::optional<std::string>(external->token_url)},
                               std::pair{std::string_view("service_account_impersonation_url"),
                                         external->service_account_impersonation_url}}) {
    if (value && !allowed_token_endpoint(*value)) {
      return std::unexpected(AuthStrategyError{
          AuthStrategyError::Kind::UnsupportedConfiguration, std::string(kKind),
          std::string(member) + " must be an https URL on a Google API host (" + std::string(kGoogleApisDomain) +
              " or a subdomain of it), or the origin of the google_oauth entry of " + std::string(kBaseUrlOverridesEnv),
          0});
    }
  }
  std::optional<std::string> field_name;
  // Only the type "json" selects a member. With no format or another type the body is read as
  // plain text, and a configured field name has no effect.
  if (source.format && source.format->type && *source.format->type == "json") {
    field_name = source.format->subject_token_field_name.value_or(default_subject_token_field_name());
  }
  std::variant<FileSource, UrlSource> chosen;
  // A file takes precedence when both are given. With neither, the result is the same NoCredential
  // error as for text that does not decode.
  if (source.file) {
    chosen = FileSource{*source.file};
  } else if (source.url) {
    chosen = UrlSource{*source.url, source.headers.value_or(std::map<std::string, std::string>{})};
  } else {
    return std::unexpected(missing);
  }
  // The source and field name were copied out above, so moving the record here does not disturb
  // them.
  return std::make_shared<GcpWorkloadIdentity>(std::move(*external), std::move(chosen), std::move(field_name),
                                               std::move(clocks));
}

}  // namespace rudivir::morvel::auth

/*
 * Turns Google credentials into strategies that mint access tokens. Discovery reads an environment
 * variable, then a file, then the JSON text, whose "type" picks the strategy; with no path set,
 * the metadata server is used. A mint builds one HTTP request, runs it through bounded_exchange,
 * decodes the JSON answer and returns the token with its expiry, or an error carrying a short
 * fingerprint for the step that failed. Credentials are read once, shared as const and not changed
 * by a mint. Buffers that held keys or tokens are wiped as soon as the next step has what it
 * needs, so the order of wipes and reads matters.
 */
#include "morvel/llm/auth/gcp.h"

#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "core/file_read.h"
#include "core/log.h"
#include "jose/jws.h"
#include "crypto/pkey.h"
#include "crypto/wipe.h"
#include "morvel/llm/auth/exchange.h"
#include "morvel/llm/auth/gcp_records.h"
#include "morvel/llm/auth/workload_identity.h"
#include "morvel/llm/chat.h"
#include "morvel/llm/presets.h"
#include "netguard/http_guard.h"
#include "utf8/utf8.h"

namespace rudivir::morvel::auth {

// Wipes the whole capacity, not just the size, so bytes left behind the current end of the string
// go too. Each copy of the record wipes its own buffer when it dies.
RawKey::~RawKey() { crypto::secure_wipe(private_key.data(), private_key.capacity()); }
// Only the secret members are wiped; client_id and token_uri are left to the ordinary string
// destructor.
RawAuthorizedUser::~RawAuthorizedUser() {
  crypto::secure_wipe(client_secret.data(), client_secret.capacity());
  crypto::secure_wipe(refresh_token.data(), refresh_token.capacity());
}

namespace {

using Clock = std::chrono::system_clock;
using core::LogLevel;

// `kind` is the strategy the failure is reported under: "gcp_adc" while the file's type is still
// unknown, the strategy's own name once the type has been read.
AuthStrategyError no_credential(std::string_view kind) {
  return AuthStrategyError{AuthStrategyError::Kind::NoCredential, std::string(kind), {}, 0};
}

// Space-separated, as the OAuth scope parameter is written: {"a", "b"} gives "a b", one scope
// gives itself and an empty list gives "".
std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& scope : scopes) {
    if (!out.empty()) out += ' ';
    out += scope;
  }
  return out;
}

// The token of an answer, with the decoded copy wiped.
MintedToken take_token(std::string& access_token, Clock::time_point expires_at) {
  // The secret is made before the wipe because both work on the same string. The parameter is a
  // non-const reference so that the caller's buffer is the one cleared, and the caller must not
  // read it afterwards.
  MintedToken out{make_secret(access_token), expires_at};
  crypto::secure_wipe(access_token.data(), access_token.capacity());
  return out;
}

// The claims of the service-account assertion. They are filled by position in
// service_account_assertion, so reordering the members changes which claim gets which value.
struct JwtClaims {
  std::string iss;
  std::string scope;
  std::string aud;
  std::uint64_t exp = 0;
  std::uint64_t iat = 0;
};

}  // namespace
}  // namespace rudivir::morvel::auth

// The specialization has to sit outside the auth namespace, which is why that namespace is closed
// and opened again around it. It must also come before record_to_json is used on JwtClaims, or the
// primary template would be picked there.
template <>
struct rudivir::core::RecordTraits<rudivir::morvel::auth::JwtClaims> {
  using T = rudivir::morvel::auth::JwtClaims;
  // The field names below are the registered JWT claim names plus "scope", and they go on the wire
  // as written.
  static constexpr std::string_view name = "JwtClaims";
  static constexpr auto fields = std::make_tuple(field("iss", &T::iss), field("scope", &T::scope), field("aud", &T::aud),
                                                 field("exp", &T::exp), field("iat", &T::iat));
};

namespace rudivir::morvel::auth {
namespace {

// ---- service account ("gcp_oauth") -----------------------------------------------------

class GcpServiceAccountKey final : public MintingStrategy {
 public:
  // `token` is already resolved by the caller, so the strategy does not look at overrides itself.
  // Its loopback flag decides both whether a loopback client is built and which client the mint
  // uses.
  GcpServiceAccountKey(std::shared_ptr<const RawKey> key, Target token, AuthClocks clocks)
      : MintingStrategy(std::move(clocks)),
        key_(std::move(key)),
        token_(std::move(token)),
        scopes_{std::string(kCloudPlatformScope)},
        http_(make_auth_http(netguard::guarded_client_builder(), token_.loopback)) {}

  std::string_view name() const noexcept override { return "gcp_oauth"; }

 protected:
  // The same fingerprint that mint returns when no response head arrives.
  std::string_view busy_fingerprint() const noexcept override { return "048a6182"; }

  // Signs a fresh assertion, trades it for an access token and returns that token. No state of the
  // strategy changes, so a failed mint leaves nothing to undo and the next one starts from the key
  // again.
  boost::asio::awaitable<std::expected<MintedToken, AuthStrategyError>> mint() const override {
    // The monotonic clock measures latency only; the assertion's times and the token's expiry come
    // from the wall clock, clocks().now().
    const auto start = clocks().mono_now();
    const std::string scope = join_scopes(scopes_);
    // The log lines carry this fingerprint in place of the scope text.
    const std::string scopes_hash = name_fingerprint(scope);
    RUDIVIR_LOG(LogLevel::Info, kAuthTarget, "auth.gcp_oauth.mint.start", {"auth_strategy_kind", name()},
                {"scopes_hash", scopes_hash});
    // A view into key_, which the strategy holds for its whole life, so it stays valid while the
    // assertion is built. Without a key id in the file it stays empty and the header gets none.
    std::optional<std::string_view> kid;
    if (key_->private_key_id) kid = *key_->private_key_id;
    // The audience is the URL the request is sent to. When an override moves the token endpoint,
    // the signed `aud` moves with it.
    auto assertion = service_account_assertion(key_->private_key, kid, key_->client_email, scope, token_.url,
                                               clocks().now());
    if (!assertion) co_return std::unexpected(rejected(name(), assertion.error()));
    // form_body builds its own string from the assertion, so the local copy can be wiped right
    // after this statement but not before it.
    http::Request request = http::Request::post(
        token_.url,
        form_body({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", *assertion}}),
        "application/x-www-form-urlencoded");
    crypto::secure_wipe(assertion->data(), assertion->capacity());
    auto pending = bounded_exchange(http_, token_.loopback, std::move(request), clocks().exchange_bound);
    auto answer = co_await std::move(pending);
    // No head means the request was not sent or got no response, so there is no status to log.
    // This test must come before the status test, since `status` is still 0 here and would
    // otherwise be reported as an upstream answer.
    if (!answer.head_seen) {
      RUDIVIR_LOG(LogLevel::Error, kAuthTarget, "auth.gcp_oauth.mint.error", {"auth_strategy_kind", name()},
                  {"latency_ms", clocks().latency_ms(start)}, {"scopes_hash", scopes_hash});
      co_return std::unexpected(rejected(name(), "048a6182"));
    }
    // The body of such an answer was not read, so the status is all there is to report.
    if (!answer.success_status()) {
      RUDIVIR_LOG(LogLevel::Error, kAuthTarget, "auth.gcp_oauth.mint.error", {"auth_strategy_kind", name()},
                  {"latency_ms", clocks().latency_ms(start)}, {"scopes_hash", scopes_hash},
                  {"upstream_status", answer.status});
      co_return std::unexpected(rejected(name(), "462d882c"));
    }
    // A 2xx answer whose body did not arrive complete, for example one over the answer cap, gets
    // the same fingerprint as one that does not decode: either way there is no usable token.
    if (!answer.body_ok) co_return std::unexpected(rejected(name(), "e7c34e29"));
    // TokenResp requires both members, so an answer without expires_in fails here instead of
    // getting a default lifetime.
    auto decoded = core::record_from_json<TokenResp>(answer.body);
    // Wiped before the result is checked, so the raw answer is cleared on the failure path as
    // well.
    crypto::secure_wipe(answer.body);
    if (!decoded) co_return std::unexpected(rejected(name(), "e7c34e29"));
    // Counted from the time the answer was handled, not from `start`. An empty result means no
    // expiry could be formed, and the token is dropped as unreadable.
    auto expires_at = expiry_after(clocks().now(), decoded->expires_in);
    if (!expires_at) {
      // take_token is not reached on this path, so the decoded token has to be wiped here.
      crypto::secure_wipe(decoded->access_token);
      co_return std::unexpected(rejected(name(), "e7c34e29"));
    }
    MintedToken minted = take_token(decoded->access_token, *expires_at);
    RUDIVIR_LOG(LogLevel::Info, kAuthTarget, "auth.gcp_oauth.mint.ok", {"auth_strategy_kind", name()},
                {"latency_ms", clocks().latency_ms(start)}, {"scopes_hash", scopes_hash});
    co_return minted;
  }

 private:
  std::shared_ptr<const RawKey> key_;
  // Must stay declared before http_: members are initialized in declaration order, and http_ reads
  // token_.loopback in the constructor.
  Target token_;
  std::vector<std::string> scopes_;
  AuthHttp http_;
};

// ---- metadata server ("gcp_metadata") ---------------------------------------------------

class GcpMetadataServer final : public MintingStrategy {
 public:
  // Takes no credential, only clocks. An override entry can move scheme, host and port of the
  // token URL while its path stays. Nothing is sent from here.
  explicit GcpMetadataServer(AuthClocks clocks)
      : MintingStrategy(std::move(clocks)),
        token_(credential_target("gcp_metadata", kGcpMetadataTokenUrl)),
        // The metadata server is a link-local service: no private-address resolver.
        http_(make_auth_http(std::move(netguard::netguard_client_builder().redirect_rule(netguard::metadata_redirect_policy)),
                             token_.loopback)) {}

  std::string_view name() const noexcept override { return "gcp_metadata"; }

 protected:
  std::string_view busy_fingerprint() const noexcept override { return "167c372e"; }

  // Same course as the service-account mint, but a plain GET with nothing to sign: the server
  // answers for the machine's default service account.
  boost::asio::awaitable<std::expected<MintedToken, AuthStrategyError>> mint() const override {
    const auto start = clocks().mono_now();
    RUDIVIR_LOG(LogLevel::Info, kAuthTarget, "auth.gcp_metadata.mint.start", {"auth_strategy_kind", name()});
    http::Request request = http::Request::get(token_.url);
    // The metadata server refuses requests without this header, which shows that the caller meant
    // to reach it.
    request.headers.push_back({"Metadata-Flavor", "Google"});
    auto pending = bounded_exchange(http_, token_.loopback, std::move(request), clocks().exchange_bound);
    auto answer = co_await std::move(pending);
    if (!answer.head_seen) {
      RUDIVIR_LOG(LogLevel::Error, kAuthTarget, "auth.gcp_metadata.mint.error", {"auth_strategy_kind", name()},
                  {"latency_ms", clocks().latency_ms(start)});
      co_return std::unexpected(rejected(name(), "167c372e"));
    }
    if (!answer.success_status()) {
      RUDIVIR_LOG(LogLevel::Error, kAuthTarget, "auth.gcp_metadata.mint.error", {"auth_strategy_kind", name()},
                  {"latency_ms", clocks().latency_ms(start)}, {"upstream_status", answer.status});
      co_return std::unexpected(rejected(name(), "d9996830"));
    }
    if (!answer.body_ok) co_return std::unexpected(rejected(name(), "7283d7e7"));
    // Here an absent expires_in is accepted and counts as 3600 seconds; a present one still has to
    // be a valid unsigned number.
    auto decoded = core::record_from_json<OptionalExpiryResp>(answer.body);
    crypto::secure_wipe(answer.body);
    if (!decoded) co_return std::unexpected(rejected(name(), "7283d7e7"));
    auto expires_at = expiry_after(clocks().now(), decoded->expires_in);
    if (!expires_at) {
      // As in the service-account mint, a token that will not be returned is cleared before
      // leaving.
      crypto::secure_wipe(decoded->access_token);
      co_return std::unexpected(rejected(name(), "7283d7e7"));
    }
    MintedToken minted = take_token(decoded->access_token, *expires_at);
    RUDIVIR_LOG(LogLevel::Info, kAuthTarget, "auth.gcp_metadata.mint.ok", {"auth_strategy_kind", name()},
                {"latency_ms", clocks().latency_ms(start)});
    co_return minted;
  }

 private:
  // Declared before http_ for the same reason as in the service-account strategy: the client setup
  // reads its loopback flag.
  Target token_;
  AuthHttp http_;
};

// ---- authorized user ("gcp_authorized_user") --------------------------------------------

class GcpAuthorizedUser final : public MintingStrategy {
 public:
  // `user` is shared and const: mints read the client id, client secret and refresh token from it
  // and do not write back.
  GcpAuthorizedUser(std::shared_ptr<const RawAuthorizedUser> user, Target token, AuthClocks clocks)
      : MintingStrategy(std::move(clocks)),
        user_(std::move(user)),
        token_(std::move(token)),
        http_(make_auth_http(netguard::guarded_client_builder(), token_.loopback)) {}

  std::string_view name() const noexcept override { return "gcp_authorized_user"; }

 protected:
  std::string_view busy_fingerprint() const noexcept override { return "493762ec"; }

  // Trades the stored refresh token for an access token. The same refresh token is sent on every
  // mint, since the answer record has no member for a new one and skips it if the server sends it.
  boost::asio::awaitable<std::expected<MintedToken, AuthStrategyError>> mint() const override {
    const auto start = clocks().mono_now();
    RUDIVIR_LOG(LogLevel::Info, kAuthTarget, "auth.gcp_authorized_user.mint.start", {"auth_strategy_kind", name()});
    // The credentials travel in the form body, not in the URL.
    http::Request request = http::Request::post(token_.url,
                                                form_body({{"grant_type", "refresh_token"},
                                                           {"client_id", user_->client_id},
                                                           {"client_secret", user_->client_secret},
                                                           {"refresh_token", user_->refresh_token}}),
                                                "application/x-www-form-urlencoded");
    auto pending = bounded_exchange(http_, token_.loopback, std::move(request), clocks().exchange_bound);
    auto answer = co_await std::move(pending);
    if (!answer.head_seen) {
      RUDIVIR_LOG(LogLevel::Error, kAuthTarget, "auth.gcp_authorized_user.mint.error", {"auth_strategy_kind", name()},
                  {"latency_ms", clocks().latency_ms(start)});
      co_return std::unexpected(rejected(name(), "493762ec"));
    }
    // A refused refresh token ends up here as a non-2xx status and is logged by number only.
    if (!answer.success_status()) {
      RUDIVIR_LOG(LogLevel::Error, kAuthTarget, "auth.gcp_authorized_user.mint.error", {"auth_strategy_kind", name()},
                  {"latency_ms", clocks().latency_ms(start)}, {"upstream_status", answer.status});
      co_return std::unexpected(rejected(name(), "a4e868b6"));
    }
    if (!answer.body_ok) co_return std::unexpected(rejected(name(), "3c571da5"));
    auto decoded = core::record_from_json<OptionalExpiryResp>(answer.body);
    crypto::secure_wipe(answer.body);
    if (!decoded) co_return std::unexpected(rejected(name(), "3c571da5"));
    auto expires_at = expiry_after(clocks().now(), decoded->expires_in);
    if (!expires_at) {
      crypto::secure_wipe(decoded->access_token);
      co_return std::unexpected(rejected(name(), "3c571da5"));
    }
    // After this call decoded->access_token is wiped, so the token must be read from `minted`.
    MintedToken minted = take_token(decoded->access_token, *expires_at);
    RUDIVIR_LOG(LogLevel::Info, kAuthTarget, "auth.gcp_authorized_user.mint.ok", {"auth_strategy_kind", name()},
                {"latency_ms", clocks().latency_ms(start)});
    co_return minted;
  }

 private:
  std::shared_ptr<const RawAuthorizedUser> user_;
  Target token_;
  AuthHttp http_;
};

// A file's own token URL as written; the built-in one (possibly overridden) otherwise.
Target token_target(const std::optional<std::string>& written) {
  // A URL from the file goes through the main client with its guards, even if it points at a
  // loopback address, because only an override entry sets the loopback flag. A present but empty
  // text counts as written and does not fall back to the built-in URL.
  if (written) return Target{*written, false};
  return credential_target("google_oauth", kGoogleTokenUrl);
}

constexpr std::uint64_t kMaxCredentialFileBytes = 1u << 20;

}  // namespace

// Checks the clock, then the key, then signs, and the first failure names the result. Nothing is
// cached: the PEM text is parsed again on each call.
std::expected<std::string, std::string_view> service_account_assertion(std::string_view private_key_pem,
                                                                       std::optional<std::string_view> kid,
                                                                       std::string_view client_email,
                                                                       std::string_view scope,
                                                                       std::string_view audience,
                                                                       std::chrono::system_clock::time_point now) {
  // A negative time would turn into a huge unsigned number in the cast below.
  if (now.time_since_epoch().count() < 0) return std::unexpected(std::string_view("abe9fbea"));
  const auto iat =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  // Compares before adding, so the sum cannot wrap to a small, long-expired time. An iat of
  // 1700000000 gives an exp of 1700003600.
  const std::uint64_t exp =
      iat > std::numeric_limits<std::uint64_t>::max() - 3600 ? std::numeric_limits<std::uint64_t>::max() : iat + 3600;
  // Positional: exp comes before iat, and as both are std::uint64_t a swap would still compile.
  JwtClaims claims{std::string(client_email), std::string(scope), std::string(audience), exp, iat};
  // The decoded key lives only in this function; the crypto library wipes it on release.
  auto private_key = crypto::read_private_key_pem(private_key_pem);
  // RS256 needs an RSA key, so a readable key of another type, such as an elliptic-curve one, is
  // refused just like an unreadable one.
  if (!private_key || private_key->type() != crypto::KeyType::Rsa) return std::unexpected(std::string_view("bf0145ab"));
  auto signed_jwt = crypto::jose::sign_compact(crypto::jose::ensure_crypto_provider(), crypto::jose::Algorithm::RS256,
                                               crypto::jose::SigningKey::asymmetric(*private_key),
                                               crypto::jose::jwt_header_json(crypto::jose::Algorithm::RS256, kid),
                                               core::record_to_json(claims));
  if (!signed_jwt) return std::unexpected(std::string_view("0076bc59"));
  // Dereferencing the named result gives an lvalue, so without the move the token text would be
  // copied.
  return std::move(*signed_jwt);
}

// The type comes from the credential file and ends up in an error, so free text is not echoed.
// "external_account_authorized_user" is 32 bytes of allowed characters and is returned as is;
// "Service-Account" has capitals and a hyphen and is replaced by its fingerprint.
std::string safe_credential_type(std::string_view type) {
  // Emptiness is tested here because the loop below would accept an empty text.
  bool canonical = !type.empty() && type.size() <= 64;
  for (char c : type) canonical = canonical && ((c >= 'a' && c <= 'z') || c == '_');
  if (canonical) return std::string(type);
  return "<non-canonical:" + name_fingerprint(type) + ">";
}

std::string default_subject_token_field_name() { return "access_token"; }

// Reads the text twice: first for "type" alone, then with the record of that type, since the
// required members differ between types.
std::expected<std::shared_ptr<const AuthStrategy>, AuthStrategyError> gcp_auth_from_json(std::string_view text,
                                                                                         AuthClocks clocks) {
  auto peek = core::record_from_json<TypePeek>(text);
  // Malformed JSON and a missing or null "type" give the same error, as neither tells which
  // strategy was meant.
  if (!peek || !peek->type) return std::unexpected(no_credential("gcp_adc"));
  const std::string& type = *peek->type;
  if (type == "service_account") {
    auto key = core::record_from_json<RawKey>(text);
    if (!key) return std::unexpected(no_credential("gcp_oauth"));
    Target token = token_target(key->token_uri);
    // Keeps the record in step with the resolved target, so both hold the URL actually used.
    key->token_uri = token.url;
    // RawKey declares a destructor and so has no implicit move constructor: the std::move copies
    // the record, and the local original is wiped when `key` goes out of scope.
    return std::make_shared<GcpServiceAccountKey>(std::make_shared<const RawKey>(std::move(*key)), std::move(token),
                                                  std::move(clocks));
  }
  // Same steps as for a service account: read the record, resolve the token URL, share the record
  // as const.
  if (type == "authorized_user") {
    auto user = core::record_from_json<RawAuthorizedUser>(text);
    if (!user) return std::unexpected(no_credential("gcp_authorized_user"));
    Target token = token_target(user->token_uri);
    user->token_uri = token.url;
    return std::make_shared<GcpAuthorizedUser>(std::make_shared<const RawAuthorizedUser>(std::move(*user)),
                                               std::move(token), std::move(clocks));
  }
  if (type == "external_account") return parse_external_account(text, std::move(clocks));
  // The type goes through safe_credential_type first, so the error cannot carry arbitrary text
  // from the file.
  return std::unexpected(AuthStrategyError{AuthStrategyError::Kind::UnsupportedGcpCredentialType,
                                           safe_credential_type(type), "gcp_adc", 0});
}

std::expected<std::shared_ptr<const AuthStrategy>, AuthStrategyError> gcp_auth_from_file(const std::string& path,
                                                                                         AuthClocks clocks) {
  // Non-blocking and regular files only: a named pipe in the file's place would otherwise
  // hang the caller. Which of missing, unreadable, not a file, oversized or not UTF-8 it
  // was is not said: the error never describes the file.
  auto text = core::read_regular_file(path, kMaxCredentialFileBytes);
  if (!text) return std::unexpected(no_credential("gcp_adc"));
  // The UTF-8 check comes before parsing, and both arms of the conditional need the same type,
  // hence the spelled-out error arm. The result is held in a local so that the text can be wiped
  // before returning.
  auto result = utf8::is_valid(*text) ? gcp_auth_from_json(*text, std::move(clocks))
                                      : std::expected<std::shared_ptr<const AuthStrategy>, AuthStrategyError>(
                                            std::unexpected(no_credential("gcp_adc")));
  // Must follow the parse, which reads this buffer through a view. The file text may hold a
  // private key or refresh token, so it is cleared on success and on failure alike.
  crypto::secure_wipe(text->data(), text->capacity());
  return result;
}

// Only an unset or empty variable selects the metadata server. If a path is given and its file
// cannot be used, that error is returned with no fallback.
std::expected<std::shared_ptr<const AuthStrategy>, AuthStrategyError> gcp_auth_from_env(AuthClocks clocks) {
  auto path = env_nonempty("GOOGLE_APPLICATION_CREDENTIALS");
  if (!path) return std::make_shared<GcpMetadataServer>(std::move(clocks));
  return gcp_auth_from_file(*path, std::move(clocks));
}

}  // namespace rudivir::morvel::auth

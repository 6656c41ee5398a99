#include "morvel/llm/auth/azure_entra.h"

#include <utility>

#include "core/file_read.h"
#include "core/log.h"
#include "crypto/wipe.h"
#include "morvel/llm/auth/exchange.h"
#include "morvel/llm/auth/gcp_records.h"
#include "morvel/llm/chat.h"
#include "morvel/llm/presets.h"
#include "netguard/http_guard.h"
#include "url/url.h"
#include "utf8/utf8.h"

namespace rudivir::morvel::auth {

namespace {

using core::LogLevel;

constexpr std::string_view kKind = "azure_entra";
constexpr std::uint64_t kMaxTokenFileBytes = 1u << 20;
constexpr std::uint64_t kDefaultLifetime = 3600;

class AzureApiKeyStrategy final : public AuthStrategy {
 public:
  explicit AzureApiKeyStrategy(std::string key) : key_(std::move(key)) {}
  ~AzureApiKeyStrategy() override { crypto::secure_wipe(key_.data(), key_.capacity()); }
  AzureApiKeyStrategy(const AzureApiKeyStrategy&) = delete;
  AzureApiKeyStrategy& operator=(const AzureApiKeyStrategy&) = delete;

  std::string_view name() const noexcept override { return kKind; }
  std::optional<std::string> static_credential() const override { return std::nullopt; }
  std::expected<void, AuthStrategyError> apply(http::Request& request) const override {
    if (!printable_key(key_)) {
      return std::unexpected(AuthStrategyError{AuthStrategyError::Kind::InvalidApiKey, std::string(kKind), {}, key_.size()});
    }
    request.headers.push_back({"api-key", key_});
    return {};
  }

 private:
  std::string key_;
};

// A percent-encoded query component (the metadata service reads `resource` and `client_id`).
std::string query_component(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0F];
    }
  }
  return out;
}

class AzureTokenStrategy final : public MintingStrategy {
 public:
  // Exactly one of `workload` and `managed` is set.
  AzureTokenStrategy(std::optional<AzureWorkload> workload, std::optional<AzureManaged> managed, std::string scope,
                     AuthClocks clocks)
      : MintingStrategy(std::move(clocks)),
        workload_(std::move(workload)),
        managed_(std::move(managed)),
        scope_(std::move(scope)) {
    if (workload_) {
      tenant_hash_ = name_fingerprint(workload_->tenant_id);
      // The tenant is the path of the token URL; one that could not form it is caught at send.
      target_ = credential_target("azure_login", std::string(kAzureLoginOrigin) + "/" + workload_->tenant_id +
                                                     "/oauth2/v2.0/token");
      http_ = make_auth_http(netguard::guarded_client_builder(), target_.loopback);
    } else {
      tenant_hash_ = managed_->client_id ? name_fingerprint(*managed_->client_id) : std::string("<system>");
      std::string url = std::string(kAzureImdsTokenUrl) + "?api-version=2018-02-01&resource=" + query_component(scope_);
      if (managed_->client_id) url += "&client_id=" + query_component(*managed_->client_id);
      target_ = credential_target("azure_imds", url);
      // The metadata service listens on a link-local address: no private-address resolver.
      http::ClientBuilder builder;
      builder.redirect_rule(netguard::guard_redirect_policy_allow_private);
      http_ = make_auth_http(std::move(builder), target_.loopback);
    }
  }

  std::string_view name() const noexcept override { return kKind; }

 protected:
  std::string_view busy_fingerprint() const noexcept override { return workload_ ? "173cf99d" : "c2918aaf"; }

  boost::asio::awaitable<std::expected<MintedToken, AuthStrategyError>> mint() const override {
    const auto start = clocks().mono_now();
    const std::string_view mode = workload_ ? "workload" : "managed";
    RUDIVIR_LOG(LogLevel::Info, kAuthTarget, "auth.azure_entra.mint.start", {"auth_strategy_kind", kKind},
                {"mode", mode}, {"tenant_hash", tenant_hash_});
    auto pending = workload_ ? mint_workload() : mint_managed();
    auto minted = co_await std::move(pending);
    if (minted) {
      RUDIVIR_LOG(LogLevel::Info, kAuthTarget, "auth.azure_entra.mint.ok", {"auth_strategy_kind", kKind},
                  {"mode", mode}, {"tenant_hash", tenant_hash_}, {"latency_ms", clocks().latency_ms(start)});
    } else {
      RUDIVIR_LOG(LogLevel::Error, kAuthTarget, "auth.azure_entra.mint.error", {"auth_strategy_kind", kKind},
                  {"mode", mode}, {"tenant_hash", tenant_hash_}, {"latency_ms", clocks().latency_ms(start)});
    }
    co_return minted;
  }

 private:
  boost::asio::awaitable<std::expected<MintedToken, AuthStrategyError>> mint_workload() const {
    // A tenant id is one path segment; anything else could not form the token URL.
    const std::string& tenant = workload_->tenant_id;
    for (char c : tenant) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_')) {
        co_return std::unexpected(rejected(kKind, "173cf99d"));
      }
    }
    if (tenant == "." || tenant == "..") co_return std::unexpected(rejected(kKind, "173cf99d"));
    std::string federated;
    // Opened without blocking and required to be a regular file: a pipe named as the
    // token file cannot hang the mint.
    if (auto text = core::read_regular_file(workload_->token_file, kMaxTokenFileBytes)) {
      federated = std::move(*text);
    } else {
      co_return std::unexpected(rejected(kKind, "5aed73f6"));
    }
    if (!utf8::is_valid(federated)) {
      crypto::secure_wipe(federated.data(), federated.capacity());
      co_return std::unexpected(rejected(kKind, "5aed73f6"));
    }
    std::string_view assertion = utf8::trim_white_space(federated);
    if (assertion.empty()) {
      crypto::secure_wipe(federated.data(), federated.capacity());
      co_return std::unexpected(rejected(kKind, "78e886ad"));
    }
    http::Request request = http::Request::post(
        target_.url,
        form_body({{"grant_type", "client_credentials"},
                   {"client_id", workload_->client_id},
                   {"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
                   {"client_assertion", assertion},
                   {"scope", scope_}}),
        "application/x-www-form-urlencoded");
    crypto::secure_wipe(federated.data(), federated.capacity());
    auto pending = bounded_exchange(http_, target_.loopback, std::move(request), clocks().exchange_bound);
    auto answer = co_await std::move(pending);
    if (!answer.head_seen) co_return std::unexpected(rejected(kKind, "173cf99d"));
    if (!answer.success_status()) co_return std::unexpected(rejected(kKind, "1598d8ff"));
    if (!answer.body_ok) co_return std::unexpected(rejected(kKind, "5fcde894"));
    auto decoded = core::record_from_json<OptionalExpiryResp>(answer.body);
    crypto::secure_wipe(answer.body);
    if (!decoded) co_return std::unexpected(rejected(kKind, "5fcde894"));
    auto expires_at = expiry_after(clocks().now(), decoded->expires_in);
    MintedToken minted{make_secret(decoded->access_token), expires_at.value_or(std::chrono::system_clock::time_point{})};
    crypto::secure_wipe(decoded->access_token.data(), decoded->access_token.capacity());
    if (!expires_at) co_return std::unexpected(rejected(kKind, "5fcde894"));
    co_return minted;
  }

  boost::asio::awaitable<std::expected<MintedToken, AuthStrategyError>> mint_managed() const {
    http::Request request = http::Request::get(target_.url);
    request.headers.push_back({"Metadata", "true"});
    auto pending = bounded_exchange(http_, target_.loopback, std::move(request), clocks().exchange_bound);
    auto answer = co_await std::move(pending);
    if (!answer.head_seen) co_return std::unexpected(rejected(kKind, "c2918aaf"));
    if (!answer.success_status()) co_return std::unexpected(rejected(kKind, "6dbf01d1"));
    if (!answer.body_ok) co_return std::unexpected(rejected(kKind, "04af8148"));
    auto decoded = core::record_from_json<ImdsResp>(answer.body);
    crypto::secure_wipe(answer.body);
    if (!decoded) co_return std::unexpected(rejected(kKind, "04af8148"));
    auto expires_at = expiry_after(clocks().now(), imds_lifetime(decoded->expires_in));
    MintedToken minted{make_secret(decoded->access_token), expires_at.value_or(std::chrono::system_clock::time_point{})};
    crypto::secure_wipe(decoded->access_token.data(), decoded->access_token.capacity());
    if (!expires_at) co_return std::unexpected(rejected(kKind, "04af8148"));
    co_return minted;
  }

  std::optional<AzureWorkload> workload_;
  std::optional<AzureManaged> managed_;
  std::string scope_;
  std::string tenant_hash_;
  Target target_;
  AuthHttp http_;
};

}  // namespace

std::uint64_t imds_lifetime(const std::optional<core::Value>& expires_in) {
  if (!expires_in) return kDefaultLifetime;
  if (auto integer = expires_in->as_integer()) return *integer >= 0 ? static_cast<std::uint64_t>(*integer) : kDefaultLifetime;
  auto text = expires_in->as_str();
  if (!text) return kDefaultLifetime;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultLifetime;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultLifetime;
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value)) {
      return kDefaultLifetime;
    }
  }
  return value;
}

std::shared_ptr<const AuthStrategy> azure_entra_api_key(std::string key) {
  return std::make_shared<AzureApiKeyStrategy>(std::move(key));
}

std::shared_ptr<const AuthStrategy> azure_entra_workload(AzureWorkload workload, AuthClocks clocks, std::string scope) {
  return std::make_shared<AzureTokenStrategy>(std::move(workload), std::nullopt, std::move(scope), std::move(clocks));
}

std::shared_ptr<const AuthStrategy> azure_entra_managed(AzureManaged managed, AuthClocks clocks, std::string scope) {
  return std::make_shared<AzureTokenStrategy>(std::nullopt, std::move(managed), std::move(scope), std::move(clocks));
}

std::expected<std::shared_ptr<const AuthStrategy>, AuthStrategyError> azure_entra_from_env(AuthClocks clocks) {
  if (auto key = env_nonempty("AZURE_OPENAI_API_KEY")) return azure_entra_api_key(std::move(*key));
  auto token_file = env_nonempty("AZURE_FEDERATED_TOKEN_FILE");
  auto tenant = env_nonempty("AZURE_TENANT_ID");
  auto client = env_nonempty("AZURE_CLIENT_ID");
  if (client) {
    if (token_file && tenant) {
      return azure_entra_workload(AzureWorkload{std::move(*tenant), std::move(*client), std::move(*token_file)},
                                  std::move(clocks));
    }
    return azure_entra_managed(AzureManaged{std::move(*client)}, std::move(clocks));
  }
  auto use_managed = env_nonempty("AZURE_USE_MANAGED_IDENTITY");
  if (use_managed && (*use_managed == "1" || *use_managed == "true" || *use_managed == "TRUE")) {
    return azure_entra_managed(AzureManaged{std::nullopt}, std::move(clocks));
  }
  return std::unexpected(AuthStrategyError{AuthStrategyError::Kind::NoCredential, std::string(kKind), {}, 0});
}

}  // namespace rudivir::morvel::auth

// The records of Google credential files and token answers, read through the core record
// layer: members not listed are skipped, a member given twice or of the wrong type is a
// reading error, null counts as absent for optional members, trailing data is refused.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/record.h"
#include "core/value.h"

namespace rudivir::morvel::auth {

struct TypePeek {
  std::optional<std::string> type;
};

// "service_account"
struct RawKey {
  std::string client_email;
  std::string private_key;
  std::optional<std::string> private_key_id;
  std::optional<std::string> token_uri;
  ~RawKey();
};

// "authorized_user"
struct RawAuthorizedUser {
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
  std::optional<std::string> token_uri;
  ~RawAuthorizedUser();
};

// How a subject token is read out of a file or an answer: the whole text, or one member of
// a JSON document when `type` is "json".
struct RawFormat {
  std::optional<std::string> type;
  std::optional<std::string> subject_token_field_name;
};

// Where the subject token of a workload identity comes from; `executable` is kept only so
// that its presence can be refused.
struct RawCredSource {
  std::optional<std::string> file;
  std::optional<std::string> url;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<RawFormat> format;
  std::optional<core::Value> executable;
};

// "external_account"
struct RawExternal {
  std::string audience;
  std::string subject_token_type;
  std::string token_url;
  std::optional<std::string> service_account_impersonation_url;
  RawCredSource credential_source;
};

// Token answers.
struct TokenResp {  // the JWT-bearer grant: both required
  std::string access_token;
  std::uint64_t expires_in = 0;
};
struct OptionalExpiryResp {  // metadata, refresh token, STS, Entra: an absent expires_in is an hour
  std::string access_token;
  std::uint64_t expires_in = 3600;  // null, a text, a negative number or a fraction is refused
};
struct ImpResp {
  std::string accessToken;
  std::optional<std::string> expireTime;
};
struct ImdsResp {
  std::string access_token;
  std::optional<core::Value> expires_in;
};

}  // namespace rudivir::morvel::auth

template <>
struct rudivir::core::RecordTraits<rudivir::morvel::auth::TypePeek> {
  using T = rudivir::morvel::auth::TypePeek;
  static constexpr std::string_view name = "TypePeek";
  static constexpr auto fields = std::make_tuple(field("type", &T::type));
};
template <>
struct rudivir::core::RecordTraits<rudivir::morvel::auth::RawKey> {
  using T = rudivir::morvel::auth::RawKey;
  static constexpr std::string_view name = "RawKey";
  static constexpr auto fields =
      std::make_tuple(field("client_email", &T::client_email), field("private_key", &T::private_key),
                      field("private_key_id", &T::private_key_id), field("token_uri", &T::token_uri));
};
template <>
struct rudivir::core::RecordTraits<rudivir::morvel::auth::RawAuthorizedUser> {
  using T = rudivir::morvel::auth::RawAuthorizedUser;
  static constexpr std::string_view name = "RawAuthorizedUser";
  static constexpr auto fields =
      std::make_tuple(field("client_id", &T::client_id), field("client_secret", &T::client_secret),
                      field("refresh_token", &T::refresh_token), field("token_uri", &T::token_uri));
};
template <>
struct rudivir::core::RecordTraits<rudivir::morvel::auth::RawFormat> {
  using T = rudivir::morvel::auth::RawFormat;
  static constexpr std::string_view name = "RawFormat";
  static constexpr auto fields =
      std::make_tuple(field("type", &T::type), field("subject_token_field_name", &T::subject_token_field_name));
};
template <>
struct rudivir::core::RecordTraits<rudivir::morvel::auth::RawCredSource> {
  using T = rudivir::morvel::auth::RawCredSource;
  static constexpr std::string_view name = "RawCredSource";
  static constexpr auto fields =
      std::make_tuple(field("file", &T::file), field("url", &T::url), field("headers", &T::headers),
                      field("format", &T::format), field("executable", &T::executable));
};
template <>
struct rudivir::core::RecordTraits<rudivir::morvel::auth::RawExternal> {
  using T = rudivir::morvel::auth::RawExternal;
  static constexpr std::string_view name = "RawExternal";
  static constexpr auto fields =
      std::make_tuple(field("audience", &T::audience), field("subject_token_type", &T::subject_token_type),
                      field("token_url", &T::token_url),
                      field("service_account_impersonation_url", &T::service_account_impersonation_url),
                      field("credential_source", &T::credential_source));
};
template <>
struct rudivir::core::RecordTraits<rudivir::morvel::auth::TokenResp> {
  using T = rudivir::morvel::auth::TokenResp;
  static constexpr std::string_view name = "TokenResp";
  static constexpr auto fields = std::make_tuple(field("access_token", &T::access_token), field("expires_in", &T::expires_in));
};
template <>
struct rudivir::core::RecordTraits<rudivir::morvel::auth::OptionalExpiryResp> {
  using T = rudivir::morvel::auth::OptionalExpiryResp;
  static constexpr std::string_view name = "TokenResp";
  static constexpr auto fields =
      std::make_tuple(field("access_token", &T::access_token), field_default("expires_in", &T::expires_in));
};
template <>
struct rudivir::core::RecordTraits<rudivir::morvel::auth::ImpResp> {
  using T = rudivir::morvel::auth::ImpResp;
  static constexpr std::string_view name = "ImpResp";
  static constexpr auto fields = std::make_tuple(field("accessToken", &T::accessToken), field("expireTime", &T::expireTime));
};
template <>
struct rudivir::core::RecordTraits<rudivir::morvel::auth::ImdsResp> {
  using T = rudivir::morvel::auth::ImdsResp;
  static constexpr std::string_view name = "ImdsResp";
  static constexpr auto fields = std::make_tuple(field("access_token", &T::access_token), field("expires_in", &T::expires_in));
};

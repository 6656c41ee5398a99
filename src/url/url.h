// WHATWG URL parsing and serialisation: the basic URL parser for special
// (http, https, ws, wss, ftp, file) and non-special schemes, the host parser
// (domains through UTS 46 processing, IPv4 in all its WHATWG forms, IPv6,
// opaque hosts), percent-encoding, path normalisation, and href / origin
// serialisation.
//
// Input is UTF-8; invalid sequences are read as U+FFFD. Domains go through UTS 46
// processing as the URL standard sets it (ICU), so labels that IDNA2008 alone would
// refuse, emoji among them, are accepted as browsers accept them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rudivir::url {

enum class HostKind : std::uint8_t { Domain, IPv4, IPv6, Opaque, Empty };

struct Host {
  HostKind kind = HostKind::Empty;
  // Domain: ASCII, lower case. Opaque: percent-encoded text. Otherwise empty.
  std::string name;
  std::uint32_t ipv4 = 0;  // host order: 127.0.0.1 is 0x7f000001
  std::array<std::uint16_t, 8> ipv6{};

  // As in an href: IPv6 in brackets.
  std::string serialize() const;

  friend bool operator==(const Host&, const Host&) = default;
};

// Why a parse failed; the names follow the standard's validation error names.
enum class ErrorKind : std::uint8_t {
  MissingSchemeNonRelativeUrl,
  InvalidCredentials,
  HostMissing,
  PortOutOfRange,
  PortInvalid,
  DomainToAscii,
  DomainInvalidCodePoint,
  HostInvalidCodePoint,
  IPv4TooManyParts,
  IPv4NonNumericPart,
  IPv4OutOfRangePart,
  IPv6Unclosed,
  IPv6InvalidCompression,
  IPv6TooManyPieces,
  IPv6MultipleCompression,
  IPv6InvalidCodePoint,
  IPv6TooFewPieces,
  IPv4InIPv6TooManyPieces,
  IPv4InIPv6InvalidCodePoint,
  IPv4InIPv6OutOfRangePart,
  IPv4InIPv6TooFewParts,
};

struct UrlError {
  ErrorKind kind;

  // "missing-scheme-non-relative-URL", "host-missing", ...
  std::string_view name() const noexcept;
  // "invalid URL: " followed by the name.
  std::string message() const;

  friend bool operator==(const UrlError&, const UrlError&) = default;
};

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<Host> host;
  std::optional<std::uint16_t> port;  // absent when it equals the scheme's default
  // Path segments (percent-encoded), unless the URL has an opaque path.
  std::vector<std::string> path;
  std::optional<std::string> opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const noexcept;
  bool has_opaque_path() const noexcept { return opaque_path.has_value(); }
  bool has_credentials() const noexcept { return !username.empty() || !password.empty(); }

  // The explicit port, else the scheme's default port, else nothing.
  std::optional<std::uint16_t> effective_port() const noexcept;

  std::string href(bool exclude_fragment = false) const;
  // "/a/b", or the opaque path.
  std::string pathname() const;
  // host[:port]; empty without a host.
  std::string host_and_port() const;
  // "scheme://host[:port]" for http(s), ws(s) and ftp (and blob URLs that wrap
  // one); "null" for an opaque origin.
  std::string origin() const;
};

// Parses `input` as an absolute URL, or relative to `base` when one is given.
std::expected<Url, UrlError> parse(std::string_view input, const Url* base = nullptr);

// The host parser on its own. `special` selects domain processing (true) or an
// opaque host (false); the input is what the URL writes between "//" (and any
// credentials) and the port.
std::expected<Host, UrlError> parse_host(std::string_view input, bool special = true);

// Percent-decoding: "%XX" (either case) becomes its byte and a "%" not followed by two
// hexadecimal digits stays as it is; with `plus_is_space` (form decoding) "+" becomes a
// space. The bytes are not checked: callers that need UTF-8 or refuse NUL check after.
std::string percent_decode(std::string_view text, bool plus_is_space = false);
// Form-decodes one query or form component ("+" is a space) and refuses what no caller
// can take as text: a NUL byte or bytes that are not UTF-8.
std::optional<std::string> form_decode_text(std::string_view component);

bool is_special_scheme(std::string_view scheme) noexcept;
// 80 for http and ws, 443 for https and wss, 21 for ftp; nothing otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

std::string serialize_ipv4(std::uint32_t address);
// Compressed, lower-case, without brackets.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);

}  // namespace rudivir::url

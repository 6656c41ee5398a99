// The basic URL parser (without state override) and the URL serialiser.
#include "url/url.h"

#include <fmt/format.h>

#include "url/internal/encode.h"
#include "utf8/utf8.h"

namespace rudivir::url {
namespace {

using internal::append_encoded;
using internal::ascii_lower;
using internal::EncodeSet;
using internal::is_ascii_alpha;
using internal::is_ascii_digit;

// An int outside 0 to 255, so that no input byte can be mistaken for the end: NUL and 0xFF remain
// ordinary data.
constexpr int kEof = -1;

// The places in a URL the parser can be at. A state handles the byte under the pointer, or kEof,
// and may pass the same byte on to its successor by stepping the pointer back.
enum class State : std::uint8_t {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Takes the raw form, so "C:" and "C|" both match. Nothing may follow the second character;
// callers cut the text first.
bool is_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

// For segments already stored: the Path state turns "C|" into "C:" when it is the first segment of
// a file URL, so only the colon form is expected there.
bool is_normalized_windows_drive_letter(std::string_view s) noexcept {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// The letter must fill a whole segment: "C:" and "C:/x" match, while "C:x" is an ordinary relative
// name.
bool starts_with_windows_drive_letter(std::string_view s) noexcept {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Folds ASCII letters only, independent of locale; the bytes go through unsigned char so that
// those above 0x7F are not negative.
bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A dot may also be written as "%2e" in either case, so "a/%2E/b" resolves as "a/./b" does.
bool is_single_dot(std::string_view s) noexcept { return s == "." || iequals(s, "%2e"); }

// Either dot, or both, may be percent-encoded, which gives four spellings to test.
bool is_double_dot(std::string_view s) noexcept {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) {
    return;
  }
  if (!url.path.empty()) url.path.pop_back();
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::string preprocess(std::string_view input) {
  // The range is half-open, and input made only of spaces ends with begin == end and an empty
  // result. The comparisons use unsigned char because a signed char would make bytes from 0x80 up
  // negative and trim them too.
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const char c = input[i];
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  // The repair comes after the removal, so it judges the text the parser will really see. From
  // here on the parser works byte by byte and relies on the input being well-formed.
  if (!utf8::is_valid(out)) out = utf8::replace_ill_formed_runs(out);
  return out;
}

// Holds the state of one parse. The base is borrowed and must outlive run(), and run() moves the
// result out, so an instance serves for a single call.
class Parser {
 public:
  Parser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  std::expected<Url, UrlError> run();

 private:
  // Gives the byte as 0 to 255, or kEof on either side of the input, so lookahead such as at(p +
  // 1) needs no bounds check.
  int at(std::ptrdiff_t i) const noexcept {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size() ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
                                                                  : kEof;
  }
  // Empty at or past the end, which makes the drive letter test answer false there.
  std::string_view remaining_from(std::ptrdiff_t i) const noexcept {
    const auto start = static_cast<std::size_t>(i);
    return start < input_.size() ? std::string_view(input_).substr(start) : std::string_view();
  }
  // Cached: the special-scheme test runs for nearly every input byte.
  bool special() const noexcept { return special_; }
  // The scheme must be set through here only: assigning url_.scheme directly would leave special_
  // stale, and with it the choice of backslash handling, host parsing and query encoding.
  void set_scheme(std::string scheme) {
    url_.scheme = std::move(scheme);
    special_ = is_special_scheme(url_.scheme);
  }

  std::string input_;
  const Url* base_;
  Url url_;
  bool special_ = false;
};

// Walks the input with one switch over the state. The buffer collects the component being read
// until its delimiter shows what it was; finished parts go into url_. An error returns at once and
// the partial URL is dropped.
std::expected<Url, UrlError> Parser::run() {
  State state = State::SchemeStart;
  std::string buffer;
  // Stays set after the first "@", so that a later one can be recognised as showing that the
  // earlier "@" was part of the credentials.
  bool at_sign_seen = false;
  // A colon inside "[...]" belongs to an IPv6 address and must not start the port.
  bool inside_brackets = false;
  // Only the first ":" separates the user name from the password; later colons are password text,
  // even after another "@".
  bool password_token_seen = false;
  auto fail = [](ErrorKind kind) { return std::unexpected(UrlError{kind}); };

  // Signed, since the pointer can drop to -1 for a restart and is compared with this size.
  const auto size = static_cast<std::ptrdiff_t>(input_.size());
  // There is no loop condition because the states must also see kEof to finish their component. A
  // "--p" in a state cancels this increment, so the next state gets the same byte again.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (c != kEof && is_ascii_alpha(static_cast<unsigned char>(c))) {
          buffer.push_back(static_cast<char>(ascii_lower(static_cast<unsigned char>(c))));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (c != kEof && (is_ascii_alpha(static_cast<unsigned char>(c)) || is_ascii_digit(static_cast<unsigned char>(c)) ||
                          c == '+' || c == '-' || c == '.')) {
          buffer.push_back(static_cast<char>(ascii_lower(static_cast<unsigned char>(c))));
        } else if (c == ':') {
          set_scheme(std::move(buffer));
          // A moved-from string has no specified content, and the next states expect an empty
          // buffer.
          buffer.clear();
          if (url_.scheme == "file") {
            state = State::File;
          } else if (special() && base_ != nullptr && base_->scheme == url_.scheme) {
            // With a base of the same scheme, "http:foo" is a relative reference; without one,
            // "foo" is read as the authority.
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // No slash after the scheme, as in "mailto:x": the rest, up to "?" or "#", is kept as
            // one string. The optional must hold a value before OpaquePath appends to it.
            url_.opaque_path.emplace();
            state = State::OpaquePath;
          }
        } else {
          // What looked like a scheme had no colon, as in "foo/bar". The text is read again from
          // its first byte: -1 becomes 0 with the loop's increment.
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;

      case State::NoScheme:
        // Without a scheme a base is required, and a base with an opaque path has no segments to
        // resolve against, so only a fragment can be applied to it.
        if (base_ == nullptr || (base_->has_opaque_path() && c != '#')) {
          return fail(ErrorKind::MissingSchemeNonRelativeUrl);
        }
        if (base_->has_opaque_path() && c == '#') {
          // Everything but the fragment comes from the base, which is then extended by the new
          // fragment.
          set_scheme(base_->scheme);
          url_.opaque_path = base_->opaque_path;
          url_.query = base_->query;
          url_.fragment.emplace();
          state = State::Fragment;
        } else if (base_->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          // A file base goes through File, which knows about drive letters; Relative does not.
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        // The base is not null here: both ways into this state, NoScheme and
        // SpecialRelativeOrAuthority, have checked it.
        set_scheme(base_->scheme);
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          // Starts as a copy of the base and then replaces what the reference gives. Against
          // "/a/b?q", an empty reference keeps path and query, "?x" replaces the query, and "c"
          // drops the query and the last segment to give "/a/c".
          url_.username = base_->username;
          url_.password = base_->password;
          url_.host = base_->host;
          url_.port = base_->port;
          url_.path = base_->path;
          url_.query = base_->query;
          if (c == '?') {
            // Replaces the copied query by an empty one, which Query then extends; a lone "?"
            // therefore leaves a present but empty query.
            url_.query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment.emplace();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query.reset();
            shorten_path(url_);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        // A second slash starts a new authority. With just one, the authority of the base is kept
        // but its path and query are not.
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url_.username = base_->username;
          url_.password = base_->password;
          url_.host = base_->host;
          url_.port = base_->port;
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // Puts back the "@" that the previous round took for the end of the credentials. In
          // "a@b@c" the first "@" stores "a"; at the second the buffer becomes "%40b" and is added
          // to the user name, leaving "c" as the host.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password : url_.username, b, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail(ErrorKind::InvalidCredentials);
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          // A port without a host is refused for every scheme.
          if (buffer.empty()) return fail(ErrorKind::HostMissing);
          auto host = parse_host(buffer, special());
          if (!host) return std::unexpected(host.error());
          url_.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          // Only special schemes must name a host; for others the empty text goes on to
          // parse_host.
          if (special() && buffer.empty()) return fail(ErrorKind::HostMissing);
          auto host = parse_host(buffer, special());
          if (!host) return std::unexpected(host.error());
          url_.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Port:
        if (c != kEof && is_ascii_digit(static_cast<unsigned char>(c))) {
          // Only the value matters: drop leading zeros, and six digits are
          // already out of range.
          if (buffer == "0") buffer.clear();
          if (buffer.size() < 6) buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            unsigned long value = 0;
            // Cannot overflow, as the buffer holds at most six digits. The cap does not hide an
            // error: without leading zeros six digits are at least 100000, above the limit.
            for (char d : buffer) value = value * 10 + static_cast<unsigned long>(d - '0');
            if (value > 65535) return fail(ErrorKind::PortOutOfRange);
            const auto port = static_cast<std::uint16_t>(value);
            if (default_port(url_.scheme) == port) {
              url_.port.reset();
            } else {
              url_.port = port;
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail(ErrorKind::PortInvalid);
        }
        break;

      case State::File:
        set_scheme("file");
        // A file URL always has a host, empty unless one is given, so href() writes the "//".
        url_.host = Host{};
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_ != nullptr && base_->scheme == "file") {
          url_.host = base_->host;
          url_.path = base_->path;
          url_.query = base_->query;
          if (c == '?') {
            url_.query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment.emplace();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query.reset();
            // The test needs the text ahead, not just this byte: "C:/x" discards the whole base
            // path, while "x" replaces only its last segment.
            if (!starts_with_windows_drive_letter(remaining_from(p))) {
              shorten_path(url_);
            } else {
              url_.path.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base_ != nullptr && base_->scheme == "file") {
            url_.host = base_->host;
            if (!starts_with_windows_drive_letter(remaining_from(p)) && !base_->path.empty() &&
                is_normalized_windows_drive_letter(base_->path[0])) {
              url_.path.push_back(base_->path[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The buffer is kept: it becomes the path's first segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url_.host = Host{};
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, true);
            if (!host) return std::unexpected(host.error());
            // For file URLs "localhost" means the same as no host name, so both end up with the
            // empty host.
            if (host->kind == HostKind::Domain && host->name == "localhost") host = Host{};
            url_.host = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        // A special URL gets at least one segment: even at the end of input the pointer steps back
        // so that Path runs on kEof and stores an empty one, giving "/". Other schemes may keep an
        // empty path.
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url_.query.emplace();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path(url_);
            // Dots at the end still name a directory: "/a/b/.." becomes "/a/", through an empty
            // last segment. When a slash follows, the next segment provides the ending instead.
            if (!slash) url_.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url_.path.emplace_back();
          } else {
            // Only the first segment of a file URL can be a drive, and storing it with ":" is what
            // shorten_path relies on.
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url_.path.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url_.query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment.emplace();
            state = State::Fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url_.query.emplace();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          // Slashes and dots have no meaning in an opaque path, so nothing is split or resolved.
          append_encoded(*url_.opaque_path, static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#') {
          url_.fragment.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          append_encoded(*url_.query, static_cast<unsigned char>(c),
                         special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        break;

      case State::Fragment:
        if (c != kEof) append_encoded(*url_.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    // The machine stops once a run leaves the pointer on the end of input.
    if (p >= size) break;
  }
  return std::move(url_);
}

}  // namespace

bool is_special_scheme(std::string_view scheme) noexcept {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// "file" is special yet has no default port, so callers must not derive one from the other.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string_view UrlError::name() const noexcept {
  switch (kind) {
    case ErrorKind::MissingSchemeNonRelativeUrl: return "missing-scheme-non-relative-URL";
    case ErrorKind::InvalidCredentials: return "invalid-credentials";
    case ErrorKind::HostMissing: return "host-missing";
    case ErrorKind::PortOutOfRange: return "port-out-of-range";
    case ErrorKind::PortInvalid: return "port-invalid";
    case ErrorKind::DomainToAscii: return "domain-to-ASCII";
    case ErrorKind::DomainInvalidCodePoint: return "domain-invalid-code-point";
    case ErrorKind::HostInvalidCodePoint: return "host-invalid-code-point";
    case ErrorKind::IPv4TooManyParts: return "IPv4-too-many-parts";
    case ErrorKind::IPv4NonNumericPart: return "IPv4-non-numeric-part";
    case ErrorKind::IPv4OutOfRangePart: return "IPv4-out-of-range-part";
    case ErrorKind::IPv6Unclosed: return "IPv6-unclosed";
    case ErrorKind::IPv6InvalidCompression: return "IPv6-invalid-compression";
    case ErrorKind::IPv6TooManyPieces: return "IPv6-too-many-pieces";
    case ErrorKind::IPv6MultipleCompression: return "IPv6-multiple-compression";
    case ErrorKind::IPv6InvalidCodePoint: return "IPv6-invalid-code-point";
    case ErrorKind::IPv6TooFewPieces: return "IPv6-too-few-pieces";
    case ErrorKind::IPv4InIPv6TooManyPieces: return "IPv4-in-IPv6-too-many-pieces";
    case ErrorKind::IPv4InIPv6InvalidCodePoint: return "IPv4-in-IPv6-invalid-code-point";
    case ErrorKind::IPv4InIPv6OutOfRangePart: return "IPv4-in-IPv6-out-of-range-part";
    case ErrorKind::IPv4InIPv6TooFewParts: return "IPv4-in-IPv6-too-few-parts";
  }
  // Reached only for a value outside the enumerators. With no default label in the switch,
  // compilers can warn about an enumerator left out.
  return "invalid-URL";
}

std::string UrlError::message() const { return fmt::format("invalid URL: {}", name()); }

bool Url::is_special() const noexcept { return is_special_scheme(scheme); }

std::optional<std::uint16_t> Url::effective_port() const noexcept {
  if (port) return port;
  return default_port(scheme);
}

// Each segment brings its own slash: one empty segment gives "/", no segments give an empty
// string.
std::string Url::pathname() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  for (const std::string& segment : path) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::host_and_port() const {
  if (!host) return {};
  std::string out = host->serialize();
  if (port) fmt::format_to(std::back_inserter(out), ":{}", *port);
  return out;
}

std::string Url::href(bool exclude_fragment) const {
  std::string out = scheme;
  out.push_back(':');
  // Without a host, the path {"", "x"} under "foo" is written "foo:/.//x"; parsing drops the "."
  // segment and yields the same path again.
  if (host) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) {
        out.push_back(':');
        out += password;
      }
      out.push_back('@');
    }
    out += host_and_port();
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Keeps "//" at the start of the path from reading as an authority.
    out += "/.";
  }
  out += pathname();
  if (query) {
    out.push_back('?');
    out += *query;
  }
  if (fragment && !exclude_fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    return scheme + "://" + host_and_port();
  }
  return "null";
}

// The base is used as it stands, being already parsed, and only has to live for the length of the
// call.
std::expected<Url, UrlError> parse(std::string_view input, const Url* base) {
  return Parser(preprocess(input), base).run();
}

}  // namespace rudivir::url

#include "core/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "crypto/hex.h"

namespace rudivir::core {
namespace {

UuidError invalid_character(char c, std::size_t index) {
  std::string m = "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `";
  m += c;
  m += "` at ";
  m += std::to_string(index + 1);
  return UuidError{std::move(m)};
}

}  // namespace

std::expected<Uuid, std::string> Uuid::new_v4() {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

std::expected<Uuid, UuidError> Uuid::parse(std::string_view text) {
  std::string_view s = text;
  std::size_t base = 0;
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") {
    s.remove_prefix(9);
    base = 9;
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
    base = 1;
  }
  std::array<std::uint8_t, 16> b{};
  if (s.size() == 32) {
    for (std::size_t i = 0; i < 32; ++i) {
      int h = crypto::hex_digit_value(s[i]);
      if (h < 0) return std::unexpected(invalid_character(s[i], base + i));
      b[i / 2] = static_cast<std::uint8_t>((b[i / 2] << 4) | h);
    }
    return Uuid(b);
  }
  if (s.size() == 36) {
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < 36; ++i) {
      bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_place) {
        if (s[i] != '-') {
          return std::unexpected(
              UuidError{"invalid group length in group " + std::to_string(i == 8 ? 0 : i == 13 ? 1 : i == 18 ? 2 : 3) +
                        ": expected " + (i == 8 ? "8" : "4") + ", found more"});
        }
        continue;
      }
      int h = crypto::hex_digit_value(s[i]);
      if (h < 0) return std::unexpected(invalid_character(s[i], base + i));
      b[nibble / 2] = static_cast<std::uint8_t>((b[nibble / 2] << 4) | h);
      ++nibble;
    }
    return Uuid(b);
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '-' && crypto::hex_digit_value(s[i]) < 0) return std::unexpected(invalid_character(s[i], base + i));
  }
  return std::unexpected(UuidError{"invalid length: expected length 32 for simple format, found " +
                                   std::to_string(s.size())});
}

bool Uuid::is_nil() const noexcept {
  for (auto x : bytes_)
    if (x != 0) return false;
  return true;
}

void Uuid::append_hyphenated(std::string& out) const {
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    crypto::append_hex(out, bytes_[i]);
  }
}

std::string Uuid::hyphenated() const {
  std::string s;
  s.reserve(36);
  append_hyphenated(s);
  return s;
}

std::string Uuid::simple() const {
  std::string s;
  s.reserve(32);
  for (auto x : bytes_) crypto::append_hex(s, x);
  return s;
}

}  // namespace rudivir::core

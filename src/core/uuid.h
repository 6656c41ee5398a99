// UUIDs: 16 bytes, written as 36-character lower-case hyphenated text
// (8-4-4-4-12) or as 32 plain hexadecimal digits; read from the hyphenated,
// plain, braced ("{...}") and "urn:uuid:" forms in either case.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace rudivir::core {

struct UuidError {
  std::string message;  // what is wrong with the text
};

class Uuid {
 public:
  constexpr Uuid() = default;
  constexpr explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random version 4 UUID from the cryptographic generator (seeded from the
  // operating system); fails only when that generator does.
  static std::expected<Uuid, std::string> new_v4();
  static std::expected<Uuid, UuidError> parse(std::string_view text);

  const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }
  bool is_nil() const noexcept;
  unsigned version() const noexcept { return bytes_[6] >> 4; }

  // 8-4-4-4-12 lower-case.
  std::string hyphenated() const;
  // 32 lower-case hexadecimal digits.
  std::string simple() const;
  void append_hyphenated(std::string& out) const;

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;
  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace rudivir::core

template <>
struct std::hash<rudivir::core::Uuid> {
  std::size_t operator()(const rudivir::core::Uuid& u) const noexcept {
    std::uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = (a << 8) | u.bytes()[i];
    for (int i = 8; i < 16; ++i) b = (b << 8) | u.bytes()[i];
    return std::hash<std::uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};

// Numeric order of dotted version texts ("1.10" after "1.9"), used to list and pick
// the versions of a registered workflow. Every text is a valid version.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>
#include <vector>

namespace rudivir::core {

// Splits at every "." and reads each piece as an unsigned 64-bit decimal with an
// optional leading "+"; a piece that does not read (empty, signs, other characters,
// overflow) counts as 0. "" gives {0}; "1." gives {1, 0}.
std::vector<std::uint64_t> parse_version(std::string_view text);

// Compares piece by piece from the left; when one list is a prefix of the other the
// shorter one is smaller. Allocates nothing.
std::strong_ordering compare_versions(std::string_view a, std::string_view b) noexcept;

// Strict weak order for std::stable_sort and friends.
struct VersionLess {
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    return compare_versions(a, b) < 0;
  }
};

}  // namespace rudivir::core

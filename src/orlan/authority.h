// Constant-time checks of the authority-session handles a caller presents: the custody
// lease of a session and the authority projection bound to it. Both carry a 32-byte
// secret minted by the session store that callers never see, so a handle rebuilt from
// its visible parts never matches.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace rudivir::orlan {

using SessionSecret = std::array<std::uint8_t, 32>;

struct SessionLease {
  SessionSecret secret{};
  std::uint64_t generation = 0;  // 0 for the lease minted with the session
};

struct AuthorityProjection {
  std::string session_id;
  std::uint64_t generation = 0;
  SessionSecret secret{};
  std::map<std::string, std::string> payload;  // caller-visible; not compared
};

// The 16 bytes of each of two fresh random version-4 UUIDs; nothing when the random
// source fails.
std::optional<SessionSecret> mint_session_secret();

// All 32 secret bytes are compared without an early exit; the generation only after them.
bool lease_matches_session(const SessionLease& current, const SessionLease& presented) noexcept;

// Secret (constant time), then generation, then session id; the payload takes no part.
bool projection_matches(const AuthorityProjection& bound, const AuthorityProjection& presented) noexcept;

}  // namespace rudivir::orlan

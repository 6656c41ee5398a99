/*
 * Mints session secrets and checks presented leases and projections against the ones held. Both
 * checks test the secret first and reach the ordinary comparisons only once it matches.
 */
#include "orlan/authority.h"

#include <algorithm>

#include "core/uuid.h"

namespace rudivir::orlan {
namespace {

bool secrets_equal(const SessionSecret& a, const SessionSecret& b) noexcept {
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // A differing byte leaves bits that no later OR can clear: 0x41 ^ 0x43 sets 0x02, so diff
    // stays nonzero.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    // Keeps the compiler from ending the loop at the first difference.
    asm volatile("" : "+r"(diff));
  }
  return diff == 0;
}

}  // namespace

std::optional<SessionSecret> mint_session_secret() {
  auto a = core::Uuid::new_v4();
  auto b = core::Uuid::new_v4();
  if (!a || !b) return std::nullopt;
  SessionSecret s{};
  std::copy(a->bytes().begin(), a->bytes().end(), s.begin());
  // Fills bytes 16 to 31. A version-4 UUID fixes 6 of its 128 bits, leaving 244 random bits in the
  // secret.
  std::copy(b->bytes().begin(), b->bytes().end(), s.begin() + 16);
  return s;
}

bool lease_matches_session(const SessionLease& current, const SessionLease& presented) noexcept {
  if (!secrets_equal(current.secret, presented.secret)) return false;
  return current.generation == presented.generation;
}

bool projection_matches(const AuthorityProjection& bound, const AuthorityProjection& presented) noexcept {
  if (!secrets_equal(bound.secret, presented.secret)) return false;
  if (bound.generation != presented.generation) return false;
  return bound.session_id == presented.session_id;
}

}  // namespace rudivir::orlan

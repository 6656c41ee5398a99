/*
 * Exercises a registry that maps an organisation id to its authority, through inserts, rotation,
 * lookups, listing, removal and a poisoned lock. Results come in two layers: the outer one carries
 * an error, and for lookups and removals the inner one may be empty, so one `*` unwraps the error
 * layer and a second reaches the authority. Refusals are compared by full error text, and log
 * events are read from a capture opened just before the call under test.
 */
#include "qorv/authority_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"

namespace rudivir::qorv {
namespace {

// The third member is fixed, so two results are equal exactly when organisation and key match.
// Lookups and removals below compare whole authorities on that basis.
OrganizationalAuthority authority(std::string org, std::string key = "aa") {
  return {std::move(org), std::move(key), {"llm_call"}};
}

// Takes the first field with the key. A missing key gives an empty string, so the comparison fails
// instead of the test crashing, while a value that is not a string makes std::get throw.
std::string field(const core::OwnedLogEvent& e, std::string_view key) {
  for (const auto& f : e.fields) {
    if (f.key == key) return std::get<std::string>(f.value);
  }
  return {};
}

TEST(AuthorityRegistryTest, RegisterNeverOverwrites) {
  AuthorityRegistry r;
  ASSERT_TRUE(r.register_authority(authority("acme-corp", "k1")));
  core::ScopedLogCapture capture(core::LogLevel::Info);
  // The very same key is offered again and still refused: an insert is not treated as a harmless
  // repeat.
  auto again = r.register_authority(authority("acme-corp", "k1"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(),
            "authority for org_id 'acme-corp' already registered; use replace(force_replace=true) to intentionally "
            "rotate");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, core::LogLevel::Warn);
  EXPECT_EQ(events[0].target, "rudivir.qorv.authority_registry");
  EXPECT_EQ(field(events[0], "event"), "register.hijack_attempt");
  EXPECT_EQ(field(events[0], "org_id"), "acme-corp");
  EXPECT_EQ(field(events[0], "message"),
            "register() refused — entry already exists; use replace(force_replace=true) for intentional rotation");
  EXPECT_EQ(**r.lookup("acme-corp"), authority("acme-corp", "k1"));
  // Ids are case-sensitive, and an unknown id is an empty inner value, not an error.
  EXPECT_EQ(*r.lookup("Acme-corp"), std::nullopt);
}

// Eight threads registering one organisation at once: one wins, seven are refused, and
// the table holds the winner's key (run under ThreadSanitizer in the sanitizer build).
TEST(AuthorityRegistryTest, ConcurrentRegistersLeaveOneWinner) {
  AuthorityRegistry r;
  std::atomic<int> winners{0};
  std::atomic<int> refused{0};
  std::atomic<int> winner_index{-1};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop changes it while earlier threads are still
    // running.
    threads.emplace_back([&, i] {
      if (r.register_authority(authority("race", std::to_string(i)))) {
        ++winners;
        winner_index = i;
      } else {
        ++refused;
      }
      (void)r.lookup("race");
      (void)r.list_orgs();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  EXPECT_EQ((**r.lookup("race")).public_key_hex, std::to_string(winner_index.load()));
  EXPECT_EQ(*r.size(), 1u);
}

TEST(AuthorityRegistryTest, ReplaceRefusalsInOrder) {
  AuthorityRegistry r;
  struct Case {
    std::string org;
    OrganizationalAuthority offered;
    bool force;
    std::string message;
  };
  // Each row gets past the check that stopped the row before. Row one also has a mismatched org_id
  // but reports the missing force flag, row two sets the flag and meets the mismatch, and row
  // three matches and finds nothing to replace.
  const Case cases[] = {
      {"acme-corp", authority("other"), false,
       "replace() refused for org_id 'acme-corp' — pass force_replace=true to acknowledge that the existing authority "
       "will be overwritten"},
      {"acme-corp", authority("other"), true,
       "invalid configuration: replace() refused — authority.org_id='other' does not match org_id='acme-corp' "
       "argument"},
      {"acme-corp", authority("acme-corp"), true,
       "no existing authority for org_id 'acme-corp' — use register() for fresh inserts"},
  };
  for (const auto& c : cases) {
    auto res = r.replace(c.org, c.offered, c.force);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().to_string(), c.message);
  }
  EXPECT_EQ(*r.size(), 0u);

  ASSERT_TRUE(r.register_authority(authority("acme-corp", "k1")));
  core::ScopedLogCapture capture(core::LogLevel::Info);
  ASSERT_TRUE(r.replace("acme-corp", authority("acme-corp", "k2"), true));
  EXPECT_EQ((*r.lookup("acme-corp"))->public_key_hex, "k2");
  EXPECT_EQ(*r.size(), 1u);
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(field(events[0], "event"), "replace.ok");
}

TEST(AuthorityRegistryTest, ListingRemovalAndPoison) {
  AuthorityRegistry r;
  EXPECT_TRUE(r.list_orgs()->empty());
  EXPECT_EQ(*r.unregister("nobody"), std::nullopt);
  for (const char* org : {"b", "B", "a", "ab"}) ASSERT_TRUE(r.register_authority(authority(org)));
  // Byte order, not alphabetical: 'B' (0x42) sorts before 'a' (0x61), and "a" before its extension
  // "ab".
  EXPECT_EQ(*r.list_orgs(), (std::vector<std::string>{"B", "a", "ab", "b"}));
  EXPECT_EQ(*r.unregister("ab"), authority("ab"));
  EXPECT_FALSE(*r.contains("ab"));
  EXPECT_TRUE(*r.contains("B"));

  r.poison();
  EXPECT_EQ(r.size().error().to_string(), "internal error: authority registry lock poisoned");
  EXPECT_EQ(r.lookup("a").error().to_string(), "internal error: authority registry lock poisoned");
  // The force check comes before the lock.
  EXPECT_EQ(r.replace("a", authority("a"), false).error().kind, QorvError::Kind::ReplaceRequiresForce);
}

}  // namespace
}  // namespace rudivir::qorv

/*
 * Checks the path globs, the path normaliser and the enforcer that turns an action and its context
 * into a verdict. The enforcer normalises a path before it compares it with blocked paths,
 * patterns and allowlists, so all three parts meet in one check. An enforcer also keeps session
 * state: the cost spent so far, the start time and the last approved use of an action. Tests of
 * clock rules therefore pass fixed times to check_at, and tests that compare entry points give
 * each its own enforcer.
 */
#include "trust_directory/enforcer.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace rudivir::trust_directory {
namespace {

TEST(Glob, TranslationMatchesAsTheSyntaxSays) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  // Each row compiles a single pattern. Several rows pin choices that differ between glob
  // dialects: "?" matches "/" as well, "]" straight after "[" is an ordinary member of the class,
  // an alternate may be empty, and parentheses and dots stand for themselves.
  const Case cases[] = {
      {"*.key", "/home/user/id.key", true},  // `*` crosses "/"
      {"*.key", "/home/user/id.keys", false},
      {"?", "/", true},
      {"/data/**/x", "/data/a/b/x", true},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[!a-c]x", "dx", true},
      {"[]]", "]", true},
      {"foo{,.txt}", "foo.txt", true},
      {"foo{,.txt}", "foo", false},
      {"{a,b}/*.env", "b/prod.env", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"a.b", "axb", false},
      {"(x)", "(x)", true},
      {"*.KEY", "/a.key", false},  // case-sensitive
      {"a*b", "ab", true},
      {"a*b", "ba", false},
      {"ab*", "xab", false},
      {"exact", "exact", true},
      {"exact", "exactly", false},
      {"x,y", "x,y", true},
      {"*.[ch]", "a.c", true},
      {"{a,b}c", "c", false},
      {"\\*x", "*x", true},
      {"\\*x", "ax", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    auto set = GlobSet::compile({c.pattern});
    ASSERT_TRUE(set) << set.error().to_string();
    EXPECT_EQ(set->matches(c.path), c.matches);
  }
  // A set matches when any of its globs does, whichever of them the path's ends admit.
  auto set = GlobSet::compile({"secret/**", "*.pem", "exact"});
  ASSERT_TRUE(set);
  for (const char* path : {"secret/x", "a/b.pem", "exact", "secret/a.pem"}) EXPECT_TRUE(set->matches(path)) << path;
  for (const char* path : {"data/secret/x", "a.pem.txt", "exact.pem2", "", "secret"}) {
    EXPECT_FALSE(set->matches(path)) << path;
  }
  struct Bad {
    const char* pattern;
    const char* message;
  };
  // A malformed pattern fails the compilation and is named in the error; it does not turn into a
  // glob that matches nothing.
  const Bad bad[] = {{"[abc", "constraint violation: invalid glob pattern '[abc': unclosed character class; missing ']'"},
                     {"{a,b", "constraint violation: invalid glob pattern '{a,b': unclosed alternate group; missing '}'"}};
  for (const Bad& b : bad) {
    auto set = GlobSet::compile({b.pattern});
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().to_string(), b.message);
  }
}

TEST(NormalizePath, CollapsesLexically) {
  // Worked through: "." is dropped, "in" is cancelled by the ".." after it, and the empty part
  // between the two slashes disappears. The file system is not consulted, so symbolic links play
  // no part.
  EXPECT_EQ(normalize_path("/data/./in/../out//x.txt"), "/data/out/x.txt");
  // A ".." with nothing left to cancel is dropped, both at the root and at the start of a relative
  // path.
  EXPECT_EQ(normalize_path("/../etc/passwd"), "/etc/passwd");
  EXPECT_EQ(normalize_path("../secret"), "secret");
  EXPECT_EQ(normalize_path("/etc/"), "/etc");
}

// Checks skip the rewrite for paths that are already normal; the test says which those are.
TEST(NormalizePath, NormalisedPathsAreThoseLeftUnchanged) {
  const char* paths[] = {"",       "/",      "//",    "a",     "/a",     "a/",      "/a/",    "a//b",   "a/./b",
                         "./a",    "a/.",    "..",    "/..",   "a/..",   "../a",    ".a",     "a..b",   "...",
                         "/a/b/c", "a/b.c",  "/a/.b", "/.",    "//a",    "a/b/../c", "\\a", "a\\..", "/a b/c"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    // The normaliser itself is the reference, so a new path can be added without working out its
    // answer. A wrong true matters most: the check would then skip the rewrite and compare the raw
    // path with the rules.
    EXPECT_EQ(is_normalised_path(path), normalize_path(path) == path);
  }
}

core::Timestamp at_hour(int hour) { return core::Timestamp{1767225600 + hour * 3600, 0}; }  // 2026-01-01

TEST(StrictEnforcer, StepsGiveTheirVerdictsInOrder) {
  ConstraintEnvelope e;
  e.operational.blocked_actions = {"deploy"};
  // "deploy" stands in both lists, so the first case shows that a block outweighs an allowance.
  e.operational.allowed_actions = TextList{"read", "write", "deploy", "send"};
  e.communication.blocked_channels = {"sms"};
  e.communication.requires_review = true;
  e.data_access.blocked_paths = {"/etc/"};
  e.data_access.blocked_patterns = {"*.key"};
  // Entries cover whole path components: "/data" admits "/data/in/x" but not "/database/x".
  e.data_access.read_paths = TextList{"/data", "/home"};
  e.data_access.write_paths = TextList{"/data/out"};
  // The window wraps past midnight: hours 23 and 3 lie inside it and 12 lies outside.
  e.temporal.allowed_hours = std::vector<HourWindow>{{22, 6}};
  auto enforcer = *StrictEnforcer::build(e);
  struct Case {
    const char* action;
    EnforcementContext ctx;
    int hour;
    Verdict verdict;
    const char* reason;
  };
  // Read the rows as a sequence of steps: action lists, channel, blocked path, blocked pattern,
  // allowlists, hours and then the communication rule. The row at hour 12 has a path that
  // normalises to "/data/in/x" and passes the read list, so the hours decide. The write at hour 3
  // is approved although requires_review is set, because it names no channel.
  const Case cases[] = {
      {"deploy", {}, 23, Verdict::Blocked, "action 'deploy' is in the blocked list"},
      {"other", {}, 23, Verdict::Blocked, "action 'other' is not in the allowed list"},
      {"send", {.channel = "sms"}, 23, Verdict::Blocked, "channel 'sms' is blocked"},
      {"read", {.resource_path = "/etc/passwd"}, 23, Verdict::Blocked, "path '/etc/passwd' is blocked"},
      {"read", {.resource_path = "/home/user/id.key"}, 23, Verdict::Blocked,
       "path '/home/user/id.key' matches a blocked pattern"},
      {"read", {.resource_path = "/database/x"}, 23, Verdict::Blocked, "path '/database/x' is not in the read allowlist"},
      {"write", {.resource_path = "/data/in/x"}, 23, Verdict::Blocked, "path '/data/in/x' is not in the write allowlist"},
      {"read", {.resource_path = "/data/../data/in/x"}, 12, Verdict::Blocked, "Action attempted outside allowed hours"},
      {"write", {.resource_path = "/data/out/x"}, 3, Verdict::AutoApproved, nullptr},
      {"send", {.channel = "email"}, 3, Verdict::Flagged, "communication requires human review"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    VerdictDetail d = enforcer->check_at(c.action, c.ctx, at_hour(c.hour));
    EXPECT_EQ(d.verdict, c.verdict);
    // A null reason in the table stands for a verdict that carries no explanation.
    EXPECT_EQ(d.reason.value_or(""), c.reason ? c.reason : "");
  }
}

// The check that never waits and the verdict-only checks answer as check does (reasons
// included), for every step that reads no clock.
TEST(StrictEnforcer, TryingAndVerdictOnlyChecksAgreeWithCheck) {
  ConstraintEnvelope e;
  e.operational.blocked_actions = {"deploy"};
  e.communication.blocked_channels = {"sms"};
  e.data_access.blocked_paths = {"/etc/"};
  e.data_access.blocked_patterns = {"*.key"};
  e.data_access.read_paths = TextList{"/data"};
  // The costs in the cases are chosen around these two limits. 6.0 is over the limit of 5.0 per
  // action; 4.0 passes; 4.5 is within the action limit but would bring the session to 8.5, over
  // 8.0.
  e.financial.max_cost_per_action = 5.0;
  e.financial.max_cost_per_session = 8.0;
  const std::pair<const char*, EnforcementContext> cases[] = {
      {"deploy", {}},
      {"read", {.channel = "sms"}},
      {"read", {.resource_path = "/etc//passwd"}},
      {"read", {.resource_path = "/data/./in/../id.key"}},
      {"read", {.resource_path = "/other"}},
      {"read", {.resource_path = "/data/x", .estimated_cost = 6.0}},
      {"read", {.resource_path = "/data/x", .estimated_cost = 4.0}},
      {"read", {.resource_path = "/data/x", .estimated_cost = 4.5}},
      {"read", {.resource_path = "data"}},
  };
  // Each entry point gets its own enforcer because an approval adds to the session cost. On a
  // shared one, the second call with cost 4.0 would already meet a different budget.
  auto by_check = *StrictEnforcer::build(e);
  auto by_try = *StrictEnforcer::build(e);
  auto by_verdict = *StrictEnforcer::build(e);
  auto by_try_verdict = *StrictEnforcer::build(e);
  for (const auto& [action, ctx] : cases) {
    SCOPED_TRACE(std::string(action) + " " + ctx.resource_path.value_or("-"));
    const VerdictDetail expected = by_check->check(action, ctx);
    const std::optional<VerdictDetail> tried = by_try->try_check(action, ctx);
    // An empty result would mean that the call gave up instead of waiting. With a single thread
    // nothing holds the enforcer, so there must be an answer.
    ASSERT_TRUE(tried);
    EXPECT_EQ(tried->verdict, expected.verdict);
    EXPECT_EQ(tried->reason, expected.reason);
    EXPECT_EQ(by_verdict->check_verdict(action, ctx), expected.verdict);
    EXPECT_EQ(by_try_verdict->try_check_verdict(action, ctx), std::optional(expected.verdict));
  }
  // The reason quotes the normalised path, not the text the caller passed.
  EXPECT_EQ(by_check->check("read", {.resource_path = "/data/./a/../id.key"}).reason,
            std::optional<std::string>("path '/data/id.key' matches a blocked pattern"));
  for (const auto& enforcer : {by_check, by_try, by_verdict, by_try_verdict}) {
    // Only the action with cost 4.0 added to the total. An entry point that answered correctly but
    // failed to book the cost, or booked a refused one, would be found here.
    EXPECT_EQ(enforcer->session_cost(), 4.0);
    EXPECT_TRUE(enforcer->session_start());
  }
}

TEST(StrictEnforcer, SessionRulesCountOnlyApprovedActions) {
  ConstraintEnvelope e;
  e.financial.max_cost_per_session = 100.0;
  e.financial.max_cost_per_action = 60.0;
  e.temporal.cooldown_minutes = 5;
  e.temporal.max_session_hours = 1.0;
  auto enforcer = *StrictEnforcer::build(e);
  const core::Timestamp t0 = at_hour(0);
  auto cost = [](double c) { return EnforcementContext{.estimated_cost = c}; };
  EXPECT_EQ(enforcer->check_at("a", cost(50), t0).verdict, Verdict::AutoApproved);
  // 90 seconds after the approved "a" is 1.5 minutes, short of the 5 required.
  EXPECT_EQ(enforcer->check_at("a", {}, {t0.secs + 90, 0}).reason,
            "Action 'a' attempted within cooldown period (1.5min elapsed, 5min required)");
  // "b" runs at the same instant as "a" without meeting the cooldown, which is kept per action
  // name. This attempt is over the action limit, so it neither spends budget nor starts a
  // cooldown; otherwise the next "b" would be refused.
  EXPECT_EQ(enforcer->check_at("b", cost(61), t0).reason,
            "Estimated cost (61.00) exceeds per-action limit (60.00) -- requires human review");
  EXPECT_EQ(enforcer->check_at("b", cost(50), t0).verdict, Verdict::AutoApproved);  // exactly the limit
  // 50 and 50 have used up the budget, so even 0.50 more is too much. The total stays at 100
  // afterwards.
  EXPECT_EQ(enforcer->check_at("c", cost(0.5), t0).reason,
            "Session cost budget exhausted (current: 100.00, action: 0.50, limit: 100.00)");
  EXPECT_EQ(enforcer->session_cost(), 100.0);
  // Three hours after the first approval at t0, against a session limit of one hour.
  EXPECT_EQ(enforcer->check_at("d", {}, {t0.secs + 3 * 3600, 0}).reason,
            "Session time limit exceeded (3.0h elapsed, 1.0h limit) -- requires human review");
  enforcer->reset_session();
  EXPECT_FALSE(enforcer->session_start());
}

// Eight threads make 50 attempts each, 400 in all, for a budget that covers 100. Testing the
// budget and adding the cost must be one indivisible step: if two threads could both see 99 spent,
// both would be approved and the total would reach 101.
TEST(StrictEnforcer, ConcurrentChecksNeverExceedTheBudget) {
  ConstraintEnvelope e;
  e.financial.max_cost_per_session = 100.0;
  auto enforcer = *StrictEnforcer::build(e);
  std::atomic<int> approved{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto d = enforcer->check("act" + std::to_string(t), EnforcementContext{.estimated_cost = 1.0});
        if (d.verdict == Verdict::AutoApproved) ++approved;
      }
    });
  }
  // All threads must have finished before the counter and the session cost are compared.
  for (auto& th : threads) th.join();
  EXPECT_EQ(approved.load(), 100);
  // Whole numbers of this size add up exactly in a double, so comparing for equality is sound.
  EXPECT_EQ(enforcer->session_cost(), 100.0);
}

// The action lists are searched as sets; the verdicts and reasons are those of a plain
// search of the lists (the oracle), duplicates and empty names included.
TEST(StrictEnforcerTest, ActionListsAnswerAsAListSearchOnRandomInput) {
  // The fixed seed gives the same lists on every run, so a failing round can be repeated.
  std::mt19937 rng(9);
  // Names that a careless comparison would merge: a trailing space, another case, and "a" followed
  // by a null character. The last needs its length spelled out, as the string would otherwise end
  // at the null and equal "a".
  const std::vector<std::string> names = {"", "a", "b", "deploy", "deploy ", "Deploy", std::string("a\0", 2)};
  auto random_list = [&] {
    // Lists have 0 to 3 entries drawn with repetition, so empty lists and duplicates both turn up.
    TextList out(rng() % 4);
    for (auto& name : out) name = names[rng() % names.size()];
    return out;
  };
  for (int round = 0; round < 200; ++round) {
    ConstraintEnvelope envelope;
    envelope.operational.blocked_actions = random_list();
    // About half of the rounds have no allowed list at all. That differs from an empty list:
    // without one every unblocked action passes, while an empty one admits none.
    if (rng() % 2 == 0) envelope.operational.allowed_actions = random_list();
    // build takes the envelope by move, so the reference search below needs its own copy.
    const ConstraintEnvelope kept = envelope;
    auto enforcer = StrictEnforcer::build(std::move(envelope));
    ASSERT_TRUE(enforcer);
    for (const std::string& action : names) {
      auto in = [&](const TextList& list) { return std::find(list.begin(), list.end(), action) != list.end(); };
      std::optional<std::string> reason;
      // The blocked list is consulted first, so a name found in both lists gets the blocked
      // reason.
      if (in(kept.operational.blocked_actions)) {
        reason = "action '" + action + "' is in the blocked list";
      } else if (kept.operational.allowed_actions && !in(*kept.operational.allowed_actions)) {
        reason = "action '" + action + "' is not in the allowed list";
      }
      const VerdictDetail got = (*enforcer)->check(action, {});
      EXPECT_EQ(got.verdict, reason ? Verdict::Blocked : Verdict::AutoApproved) << round;
      EXPECT_EQ(got.reason, reason) << round;
    }
  }
}

}  // namespace
}  // namespace rudivir::trust_directory

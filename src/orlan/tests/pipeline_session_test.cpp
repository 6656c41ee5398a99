/*
 * Tests both sides of session handling: the HTTP layer that finds or creates a session for a
 * request, and the in-memory store behind it. The layer tests run a small router in process or
 * over a real listener and compare the cookie, the response and what ended up in the store. Writes
 * made by a handler are applied after it returns, so a failing store can still turn its answer
 * into a 503. The store tests move a manual clock to reach expiry and fill the store to its
 * bounds. Authority sessions follow stricter rules, where each read needs the current lease and
 * the projection bound last.
 */
#include "orlan/pipeline/session.h"

#include "core/async/block_on.h"
#include "orlan/tests/pipeline_test_util.h"
#include "orlan/tests/test_http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace rudivir::orlan::pipeline {
namespace {

using boost::asio::awaitable;
using http::Request;
using http::Response;
using http::Router;

using pipeline::testing::wait;

// Sessions whose clock the test moves.
struct ManualClock {
  // Held by shared_ptr, so clock functions already handed to a store see later changes. The fixed
  // start keeps expiry independent of the real time.
  std::shared_ptr<std::atomic<std::int64_t>> secs = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
  // The returned function holds its own reference to the counter and reads it anew on each call,
  // so adding to secs ages the store's content at once.
  MemorySessionStore::Clock fn() const {
    auto s = secs;
    return [s] { return SessionClock::time_point(std::chrono::seconds(s->load())); };
  }
};

// Answers with the session id as the body, or "-" without a session, which lets a test learn an id
// it could not know beforehand. The handler also sets a cookie of its own, to show whether the
// layer replaces it or leaves it.
Router echo_session(std::shared_ptr<const SessionConfig> config, std::shared_ptr<SessionBackend> store) {
  Router r;
  r.get("/s", [](Request req) -> awaitable<Response> {
    auto* s = req.extensions.get<Session>();
    Response resp = Response::text(200, s ? s->id : "-");
    resp.headers.add("set-cookie", "mine=1");
    co_return resp;
  });
  r.layer(session_layer(std::move(config), std::move(store)));
  return r;
}

TEST(SessionId, HeaderBeforeCookieAndCookieParsing) {
  SessionConfig config;
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> id;
  };
  // The header wins over the cookie and is taken untrimmed, but an empty or non-ASCII header value
  // falls through to the cookie. Cookie values are trimmed, empty ones are passed over for a later
  // one of the same name, and the name must match whole: orlan_sessionx and xorlan_session do not
  // count. In the case with two Cookie headers the id in the second is not found.
  std::vector<Case> cases = {
      {{{"x-session-id", "h1"}, {"cookie", "orlan_session=c1"}}, "h1"},
      {{{"X-Session-Id", " h1"}}, " h1"},
      {{{"x-session-id", ""}, {"cookie", "orlan_session=c1"}}, "c1"},
      {{{"x-session-id", "h\xC3\xA9"}, {"cookie", "orlan_session=c1"}}, "c1"},
      {{{"cookie", "a=1; orlan_session= abc ; b=2"}}, "abc"},
      {{{"cookie", "orlan_session=; orlan_session=second"}}, "second"},
      {{{"cookie", "orlan_sessionx=1; xorlan_session=2"}}, std::nullopt},
      {{{"cookie", "orlan_session=c\xC3\xA9"}}, std::nullopt},
      {{{"cookie", "a=1"}, {"cookie", "orlan_session=late"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    http::Headers h;
    // Headers are added one by one rather than set, so the case with two Cookie headers keeps
    // both.
    for (auto& [k, v] : c.headers) h.add(k, v);
    EXPECT_EQ(presented_session_id(h, config), c.id);
  }
}

TEST(SessionLayer, CookiesOverHttp) {
  auto store = std::make_shared<MemorySessionStore>();
  auto known = Session{"known-id", {}, SessionClock::now(), SessionClock::now()};
  // The session has to be stored before the first request, because an id the store does not know
  // is replaced by a new one.
  wait(store->save(known));
  orlan::testing::ServerFixture server(echo_session(std::make_shared<const SessionConfig>(), store));
  // Prints five lines: body and cookie for a known cookie, the body alone for a known header
  // beside an unknown cookie, then body and cookie for an unknown cookie.
  auto out = orlan::testing::run_python(R"PY(
import sys, requests
base = "http://127.0.0.1:%s/s" % sys.argv[1]
r = requests.get(base, headers={"cookie": "orlan_session=known-id"})
print(r.text); print(r.headers.get("set-cookie"))
r = requests.get(base, headers={"x-session-id": "known-id", "cookie": "orlan_session=unknown"})
print(r.text)
r = requests.get(base, headers={"cookie": "orlan_session=unknown"})
print(r.text); print(r.headers.get("set-cookie"))
)PY", server.port());
  ASSERT_EQ(out.status, 0) << out.out;
  std::vector<std::string> lines;
  std::istringstream in(out.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // An ASSERT, since the checks below index up to lines[4].
  ASSERT_EQ(lines.size(), 5u) << out.out;
  EXPECT_EQ(lines[0], "known-id");
  // The handler's own cookie is replaced.
  EXPECT_EQ(lines[1], "orlan_session=known-id; Path=/; SameSite=Lax; HttpOnly");
  EXPECT_EQ(lines[2], "known-id");
  EXPECT_EQ(lines[3].size(), 36u);  // an unknown id is never adopted
  EXPECT_NE(lines[3], "unknown");
  // The cookie must carry the same new id that the handler saw in its session.
  EXPECT_EQ(lines[4], "orlan_session=" + lines[3] + "; Path=/; SameSite=Lax; HttpOnly");
  EXPECT_EQ(store->session_count(), 1u);  // the handler wrote nothing: the new session was not kept
}

// Runs one request without a session for each configuration, so the layer has to make a new id and
// decide whether it can send the cookie.
TEST(SessionLayer, CookieSettings) {
  struct Case {
    SessionConfig config;
    std::optional<std::string> cookie;  // with "ID" for the id
  };
  SessionConfig off;
  off.set_cookie = false;
  SessionConfig secure;
  secure.secure = true;
  secure.http_only = false;
  secure.same_site = "Strict";
  SessionConfig broken;
  // The line break would start a second header, so with this value the layer sends no session
  // cookie at all.
  broken.same_site = "Lax\nSet-Cookie: evil=1";
  // The secure case also turns http_only off, so Secure appears at the end and HttpOnly is
  // missing.
  std::vector<Case> cases = {
      {off, std::nullopt},
      {secure, "orlan_session=ID; Path=/; SameSite=Strict; Secure"},
      {broken, std::nullopt},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<MemorySessionStore>();
    Router r = echo_session(std::make_shared<const SessionConfig>(c.config), store);
    Request req;
    req.target = "/s";
    Response resp = wait(r.call(std::move(req)));
    auto cookies = resp.headers.get_all("set-cookie");
    if (!c.cookie) {
      // Without the session cookie the handler's own stays.
      ASSERT_EQ(cookies.size(), 1u);
      EXPECT_EQ(cookies[0], "mine=1");
    } else {
      std::string want = *c.cookie;
      // The body is the new session's id, which cannot be known beforehand, so it is put in place
      // of "ID" before the comparison.
      want.replace(want.find("ID"), 2, resp.body);
      ASSERT_EQ(cookies.size(), 1u);
      EXPECT_EQ(cookies[0], want);
    }
  }
}

// A found session is not written back, so a handler's save through the store survives.
TEST(SessionLayer, FoundSessionIsNotSavedBack) {
  auto store = std::make_shared<MemorySessionStore>();
  wait(store->save(Session{"s1", {}, SessionClock::now(), SessionClock::now()}));
  Router r;
  r.get("/w", [store](Request req) -> awaitable<Response> {
    // Works on a copy and saves it directly, past the layer. If the layer then stored the session
    // it had loaded before the handler ran, "n" would be lost again.
    Session s = *req.extensions.get<Session>();
    s.data["n"] = core::Value(std::int64_t{1});
    co_await store->save(std::move(s));
    co_return Response::text(200, "ok");
  });
  r.layer(session_layer(std::make_shared<const SessionConfig>(), store));
  Request req;
  req.target = "/w";
  req.headers.add("x-session-id", "s1");
  wait(r.call(std::move(req)));
  auto loaded = wait(store->load("s1"));
  // Two levels: the load must not have failed, and it must have found the session.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->data.size(), 1u);
}

// Takes one store with a lifetime of 60 seconds and room for 3 sessions through eviction, expiry
// and sweeping. The steps depend on each other, so their order matters.
TEST(MemorySessionStoreTest, ExpiryAndCapacity) {
  ManualClock clock;
  MemorySessionStore store(std::chrono::seconds(60), 3, clock.fn());
  // These times come from the real clock, but expiry follows the store's manual clock, so they do
  // not decide when an entry lapses.
  auto at = SessionClock::now();
  for (std::string id : {"a", "b", "c"}) EXPECT_TRUE(wait(store.save(Session{id, {}, at, at})));
  EXPECT_TRUE(*wait(store.load("a")));  // a is now used more recently than b
  // Full: the least recently used session makes room.
  EXPECT_TRUE(wait(store.save(Session{"d", {}, at, at})));
  // The store held a, b and c, and loading a left b as the least recently used, so saving d drops
  // b and keeps a, c and d.
  EXPECT_EQ(store.session_count(), 3u);
  EXPECT_FALSE(*wait(store.load("b")));
  EXPECT_TRUE(*wait(store.load("a")));
  EXPECT_TRUE(wait(store.save(Session{"a", {}, at, at})));  // an existing id is no growth
  EXPECT_EQ(store.session_count(), 3u);
  *clock.secs += 61;
  EXPECT_FALSE(*wait(store.load("c")));  // expired
  EXPECT_TRUE(wait(store.save(Session{"e", {}, at, at})));
  EXPECT_TRUE(wait(store.save(Session{"f", {}, at, at})));  // at the bound: the sweep makes room
  // Only e and f remain; a, c and d were all last used more than 60 seconds ago.
  EXPECT_EQ(store.session_count(), 2u);
  // Authority sessions are apart: plain sessions never push them out.
  ASSERT_TRUE(store.create_authority_session({{"principal", "p"}}));
  // Ten saves into room for three push out only plain sessions, so the authority session is still
  // counted below.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(wait(store.save(Session{"g" + std::to_string(i), {}, at, at})));
  EXPECT_EQ(store.authority_count(), 1u);
  EXPECT_EQ(store.session_count(), 3u);

  // With a capacity of 0 there is nothing to push out, so the save is refused with a store error.
  MemorySessionStore none(std::chrono::seconds(60), 0, clock.fn());
  auto refused = wait(none.save(Session{"a", {}, at, at}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SessionError::Kind::Store);
}

// A store whose saves fail on demand.
class FailingStore : public SessionBackend {
 public:
  // Public, so that tests can see what was really stored, past the failing save.
  std::shared_ptr<MemorySessionStore> inner = std::make_shared<MemorySessionStore>();
  std::atomic<bool> fail{false};
  // Loading ignores the flag, so only the writing side fails.
  awaitable<std::expected<std::optional<Session>, SessionError>> load(std::string id) override {
    co_return co_await inner->load(std::move(id));
  }
  awaitable<std::expected<void, SessionError>> save(Session s) override {
    // Checked before the inner store is called, so a refused save leaves it unchanged.
    if (fail) co_return std::unexpected(SessionError{SessionError::Kind::Store, "disk full", 0});
    co_return co_await inner->save(std::move(s));
  }
};

// A small site with a login. Its handlers write through SessionWrites instead of changing the
// Session, and the layer applies these writes to the stored session afterwards. /page writes
// nothing, which makes it the request that should leave no trace in the store.
Router login_app(std::shared_ptr<SessionBackend> store) {
  Router r;
  r.get("/page", [](Request) -> awaitable<Response> { co_return Response::text(200, "page"); });
  r.post("/login", [](Request req) -> awaitable<Response> {
    // The pointer is used unchecked, which holds only because the session layer wraps this route;
    // the same goes for the Session read in /me.
    req.extensions.get<SessionWrites>()->set("user", core::Value(std::string("ada")));
    co_return Response::text(200, "welcome");
  });
  r.post("/theme", [](Request req) -> awaitable<Response> {
    req.extensions.get<SessionWrites>()->set("theme", core::Value(std::string("dark")));
    co_return Response::text(200, "ok");
  });
  r.get("/me", [](Request req) -> awaitable<Response> {
    const Session* s = req.extensions.get<Session>();
    auto it = s->data.find("user");
    co_return Response::text(200, it == s->data.end() ? "nobody" : std::string(it->second.as_string()->view()));
  });
  r.layer(session_layer(std::make_shared<const SessionConfig>(), std::move(store)));
  return r;
}

// Cuts "orlan_session=<id>; Path=/; ..." at the first semicolon, leaving the pair a client sends
// back. Without a set-cookie header the result is empty, and the call helpers below then send no
// cookie.
std::string cookie_of(const Response& r) {
  std::string c(r.headers.get("set-cookie").value_or(""));
  return c.substr(0, c.find(';'));
}

// Cookieless requests store nothing, so a flood leaves room for logins; a store kept full
// by written sessions pushes out the oldest, never the login just made.
TEST(SessionLayer, FloodLeavesLoginsWorking) {
  auto store = std::make_shared<MemorySessionStore>(std::chrono::seconds(3600), 50);
  Router app = login_app(store);
  auto call = [&](std::string method, std::string target, std::string cookie = {}) {
    Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    if (!cookie.empty()) req.headers.add("cookie", cookie);
    return wait(app.call(std::move(req)));
  };
  // A hundred times the capacity of 50. If each of these requests stored a session, the count
  // below could not be 0.
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(call("GET", "/page").status, 200);
  EXPECT_EQ(store->session_count(), 0u);
  std::vector<std::string> logins;
  for (int i = 0; i < 200; ++i) {
    Response in = call("POST", "/login");
    ASSERT_EQ(in.status, 200);
    logins.push_back(cookie_of(in));
    // Checked straight after each login. From the 51st on the store is already full, so each login
    // must displace an older session and not itself.
    EXPECT_EQ(call("GET", "/me", logins.back()).body, "ada") << i;
  }
  EXPECT_LE(store->session_count(), 50u);
  // The first session was last used right after its login, so it went early. Its cookie is now
  // unknown, the request gets a new session without "user", and the answer is "nobody".
  EXPECT_EQ(call("GET", "/me", logins.front()).body, "nobody");  // the oldest was pushed out
}

TEST(SessionLayer, FailedSaveAnswers503AndWritesApplyToTheStoredSession) {
  auto store = std::make_shared<FailingStore>();
  Router r = login_app(store);
  auto call = [&](std::string method, std::string target, std::string cookie = {}) {
    Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    if (!cookie.empty()) req.headers.add("cookie", cookie);
    return wait(r.call(std::move(req)));
  };
  store->fail = true;
  Response refused = call("POST", "/login");
  // The handler itself had answered 200, but its write is saved only after it returns, and the
  // failed save replaces that answer.
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(store->inner->session_count(), 0u);
  EXPECT_EQ(call("GET", "/page").status, 200);  // nothing written, nothing saved: no failure

  store->fail = false;
  std::string cookie = cookie_of(call("POST", "/login"));
  // Another key written by a later request joins the stored session.
  EXPECT_EQ(call("POST", "/theme", cookie).status, 200);
  // Takes the part after "=", which is the bare id the store uses as key.
  auto id = cookie.substr(cookie.find('=') + 1);
  auto loaded = wait(store->inner->load(id));
  ASSERT_TRUE(loaded && *loaded);
  // Both "user" and "theme" are there, so a write adds its key to the stored data and does not
  // replace the whole.
  EXPECT_EQ((*loaded)->data.size(), 2u);
  EXPECT_EQ(call("GET", "/me", cookie).body, "ada");
}

// Follows one authority session through its life. A lease shows who may act and carries a
// generation, a projection is a view bound to the session, and a transition swaps the record only
// if lease, projection and expected record all fit. Each refusal is followed by a check that the
// valid combination still works.
TEST(AuthoritySessions, LeasesProjectionsAndTransitions) {
  ManualClock clock;
  MemorySessionStore store(std::chrono::seconds(3600), MemorySessionStore::kDefaultSessionCapacity, clock.fn());
  AuthorityRecord record{{"principal", "p1"}, {"tenant", "t1"}};
  auto created = store.create_authority_session(record);
  ASSERT_TRUE(created);
  const std::string& id = created->session_id;
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(created->lease.generation, 0u);

  // The lease is current but nothing has been bound yet, so even a projection naming the right
  // session and generation is refused.
  auto unbound = store.read_authority_session(id, created->lease, AuthorityProjection{id, 0, {}, {}});
  EXPECT_EQ(unbound.error().kind, SessionError::Kind::ProjectionNotBound);

  auto first = store.bind_authority_projection(id, created->lease, {{"view", "v0"}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 0u);
  EXPECT_EQ(store.read_authority_session(id, created->lease, first->projection).value(), record);

  AuthorityProjection copied = first->projection;
  // One flipped bit in the secret is enough to have the copy refused; all its other fields still
  // match.
  copied.secret[0] ^= 1;
  EXPECT_EQ(store.read_authority_session(id, created->lease, copied).error().kind, SessionError::Kind::ForgedProjection);

  // Binding again replaces the earlier projection but leaves the generation at 0. The first
  // projection is therefore refused although its generation still fits.
  auto second = store.bind_authority_projection(id, created->lease, {{"view", "v1"}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->generation, 0u);
  EXPECT_EQ(store.read_authority_session(id, created->lease, first->projection).error().kind,
            SessionError::Kind::ForgedProjection);

  AuthorityRecord wrong{{"principal", "p1"}, {"tenant", "t2"}};
  AuthorityRecord next{{"principal", "p1"}, {"tenant", "t3"}};
  // The stored tenant is t1 while the caller expects t2, so nothing is changed, as the read below
  // confirms: lease, projection and record are as before.
  auto mismatch = store.transition_authority_session(id, created->lease, second->projection, wrong, next, {});
  EXPECT_EQ(mismatch.error().message(),
            "authority record mismatch for session " + id + ": the current record is not the expected value");
  EXPECT_EQ(store.read_authority_session(id, created->lease, second->projection).value(), record);

  // Two transitions with the same lease: exactly one wins.
  std::atomic<int> wins{0}, stale{0};
  std::vector<std::thread> racers;
  std::optional<AuthorityTransition> winner;
  std::mutex m;
  for (int i = 0; i < 2; ++i) {
    // Both threads present the same lease and the same expected record. The first transition moves
    // the generation from 0 to 1, which makes the other's lease stale.
    racers.emplace_back([&] {
      auto t = store.transition_authority_session(id, created->lease, second->projection, record, next, {{"view", "v2"}});
      if (t) {
        ++wins;
        // Guards the optional in case both threads should ever win; the counters are atomic
        // already.
        std::lock_guard lock(m);
        winner = *t;
      } else if (t.error().kind == SessionError::Kind::StaleLease) {
        ++stale;
      }
    });
  }
  // The joins must come before winner is read, since the threads write it through a reference.
  for (auto& t : racers) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(stale.load(), 1);
  ASSERT_TRUE(winner);
  EXPECT_EQ(winner->generation, 1u);
  EXPECT_EQ(winner->projection.generation, 1u);

  // An old lease is refused even together with the new projection, and the reverse pairing below
  // fails as well: both must come from the latest transition.
  auto old = store.read_authority_session(id, created->lease, winner->projection);
  EXPECT_EQ(old.error().message(),
            "stale session lease for session " + id + ": lease generation 0 is no longer current");
  EXPECT_EQ(store.read_authority_session(id, winner->lease, second->projection).error().kind,
            SessionError::Kind::ForgedProjection);
  EXPECT_EQ(store.read_authority_session(id, winner->lease, winner->projection).value(), next);

  *clock.secs += 3601;
  auto gone = store.read_authority_session(id, winner->lease, winner->projection);
  EXPECT_EQ(gone.error().message(), "session not found: " + id);
  // The expired session is gone from the count too, so it was removed and not merely hidden.
  EXPECT_EQ(store.authority_count(), 0u);
}

// Unlike plain sessions, authority sessions are not pushed out by newer ones: when the store is
// full, a create is refused until something has expired.
TEST(AuthoritySessions, CapacityBoundSweepsExpired) {
  ManualClock clock;
  MemorySessionStore store(std::chrono::seconds(60), MemorySessionStore::kDefaultSessionCapacity, clock.fn());
  auto oldest = store.create_authority_session({});
  ASSERT_TRUE(oldest);
  *clock.secs += 30;
  // Starts at 1 because the session made above already takes one place. These are 30 seconds
  // younger than it.
  for (std::size_t i = 1; i < MemorySessionStore::kAuthorityCapacity; ++i) ASSERT_TRUE(store.create_authority_session({}));
  auto full = store.create_authority_session({});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "authority session store at capacity (4096); create refused");
  *clock.secs += 31;  // only the oldest has now been idle longer than the lifetime
  EXPECT_TRUE(store.create_authority_session({}));
  // At 61 seconds the first session is over the 60 second lifetime, while the others stand at 31.
  // One place came free and the new session took it, so the store is full again.
  EXPECT_EQ(store.authority_count(), MemorySessionStore::kAuthorityCapacity);
}

// Sixteen threads make 300 attempts each, 4800 in all, for 4096 places. Exactly 4096 must succeed
// and 704 be refused; a capacity check made apart from the insert could let the count run past the
// bound.
TEST(AuthoritySessions, ConcurrentCreatesNeverPassTheBound) {
  MemorySessionStore store;
  std::atomic<std::size_t> created{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto made = store.create_authority_session({{"k", "v"}});
        if (made) {
          ++created;
        } else {
          EXPECT_EQ(made.error().kind, SessionError::Kind::Capacity);
          ++refused;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), MemorySessionStore::kAuthorityCapacity);
  EXPECT_EQ(refused.load(), 16u * 300u - MemorySessionStore::kAuthorityCapacity);
  EXPECT_EQ(store.authority_count(), MemorySessionStore::kAuthorityCapacity);
}

// The second field is a reason for a store error and a session id for the other two kinds, and the
// message is built around it accordingly.
TEST(SessionErrorText, Messages) {
  using K = SessionError::Kind;
  EXPECT_EQ((SessionError{K::Store, "disk", 0}).message(), "session store error: disk");
  EXPECT_EQ((SessionError{K::CustodyHeld, "s", 0}).message(),
            "session s already holds an active custody lease; present it via `transition` or use `steal_lease` to seize "
            "custody");
  EXPECT_EQ((SessionError{K::ProjectionNotBound, "s", 0}).message(), "no authority projection is bound to session s");
}

}  // namespace
}  // namespace rudivir::orlan::pipeline

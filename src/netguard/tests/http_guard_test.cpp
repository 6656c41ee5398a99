/*
 * Exercises the guard at three levels: the resolver and redirect rules as plain functions, the
 * builders' configuration, and whole requests against a local server. Lookups come from a fixed
 * table, except where the system resolver itself is under test. A request passes the literal
 * filter or the resolver, then the redirect rule at each hop, and the tests tell these stages
 * apart by error text. The server's request count shows whether a refusal came before any request
 * was sent.
 */
#include "netguard/http_guard.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/tests/local_server.h"

namespace rudivir::netguard {
namespace {

using http::IpAddr;
using http::testing::LocalServer;
using http::testing::ServerReply;
using http::testing::ServerRequest;

using Lookup = std::expected<std::vector<IpAddr>, http::ResolveError>;

// For literals known to parse: the result is dereferenced without a check, so a typing mistake in
// a test's address is not reported as a failure.
IpAddr ip(std::string_view text) { return *IpAddr::parse(text); }

std::vector<IpAddr> ips(std::initializer_list<std::string_view> texts) {
  std::vector<IpAddr> out;
  for (std::string_view t : texts) out.push_back(ip(t));
  return out;
}

// A lookup that answers from a table and never touches the network.
http::Resolver table_lookup(std::vector<std::pair<std::string, std::vector<IpAddr>>> table) {
  // The table is moved into the closure, so the resolver owns its rows and can outlive the test's
  // local variables.
  return [table = std::move(table)](std::string_view host) -> Lookup {
    for (const auto& [name, addresses] : table) {
      // The comparison is exact, so names have to arrive in the table's spelling. A row with no
      // addresses answers with an empty list, which is a success and differs from the NotFound
      // below.
      if (name == host) return addresses;
    }
    return std::unexpected(http::ResolveError{http::ResolveErrorKind::NotFound, "no such host"});
  };
}

// Builds a set that the test expects to be valid. The ranges must suit the policy, since the value
// is dereferenced even after the expectation has failed.
FirstHop first_hop(PrivateAddressPolicy policy, std::initializer_list<std::string_view> cidrs) {
  auto made = FirstHop::create(policy, cidrs);
  EXPECT_TRUE(made.has_value());
  return *made;
}

// A refused name must give PermissionDenied with the guard's own text, while a failed lookup keeps
// its own error. Comparing whole vectors checks the order as well as the members.
TEST(GuardedResolverTest, KeepsOnlyAdmittedAddressesInLookupOrder) {
  auto lookup = table_lookup({
      {"loop.test", ips({"127.0.0.1"})},
      {"mixed.test", ips({"10.0.0.5", "203.0.113.7"})},
      {"six.test", ips({"::1", "fd00::1", "fd00:ec2::254", "2001:db8::1", "::ffff:192.168.0.1"})},
      {"empty.test", {}},
  });
  using P = PrivateAddressPolicy;
  struct Case {
    const char* name;
    P policy;
    std::vector<std::string_view> first_hop_cidrs;  // empty: no first hop
    const char* host;
    std::vector<IpAddr> kept;                       // empty: refused
  };
  const std::vector<Case> cases = {
      {"loopback refused", P::RefusePrivate, {}, "loop.test", {}},
      {"loopback allowed", P::AllowLoopback, {}, "loop.test", ips({"127.0.0.1"})},
      {"private dropped", P::RefusePrivate, {}, "mixed.test", ips({"203.0.113.7"})},
      {"first hop covers", P::AllowInternalUnicast, {"10.0.0.0/24"}, "mixed.test", ips({"10.0.0.5", "203.0.113.7"})},
      {"first hop misses", P::AllowInternalUnicast, {"10.1.0.0/16"}, "mixed.test", ips({"203.0.113.7"})},
      {"ipv6 internal unicast", P::AllowInternalUnicast, {}, "six.test",
       ips({"fd00::1", "2001:db8::1", "::ffff:192.168.0.1"})},
      {"ipv6 refuse", P::RefusePrivate, {}, "six.test", ips({"2001:db8::1"})},
      {"no answer", P::AllowLoopback, {}, "empty.test", {}},
  };
  for (const Case& c : cases) {
    // Fresh for each case, because the resolver shares the object and treats it as constant; it is
    // filled in before the resolver receives it.
    auto settings = std::make_shared<GuardSettings>();
    settings->policy = c.policy;
    if (!c.first_hop_cidrs.empty()) {
      // The set is created under the same policy as the settings. A different one could accept
      // ranges that the resolver's policy refuses.
      auto hop = FirstHop::create(c.policy, std::span<const std::string_view>(c.first_hop_cidrs));
      ASSERT_TRUE(hop) << c.name;
      settings->first_hop = *hop;
    }
    GuardedResolver resolver(settings, lookup);
    auto result = resolver.resolve(c.host);
    if (c.kept.empty()) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind, http::ResolveErrorKind::PermissionDenied) << c.name;
      EXPECT_EQ(result.error().message,
                fmt::format("DNS resolution for '{}' returned only private/blocked IP addresses", c.host));
    } else {
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ(*result, c.kept) << c.name;
    }
  }
  // Default settings mean RefusePrivate with no first hop. They play no part here, since the
  // lookup fails before there is an address to filter.
  GuardedResolver resolver(std::make_shared<GuardSettings>(), lookup);
  auto missing = resolver.resolve("missing.test");
  ASSERT_FALSE(missing);  // the lookup's own error passes through unchanged
  EXPECT_EQ(missing.error().kind, http::ResolveErrorKind::NotFound);
  EXPECT_EQ(missing.error().message, "no such host");
}

std::vector<std::string> chain(std::initializer_list<std::string> urls) { return urls; }

TEST(RedirectRulesTest, ClassifyRedirect) {
  // Nine and ten visited URLs lie on either side of the limit. The initial request counts as one
  // of them, so the ninth redirect passes and the tenth is refused.
  std::vector<std::string> nine(9, "https://example.com/");
  std::vector<std::string> ten(10, "https://example.com/");
  struct Case {
    std::string target;
    std::vector<std::string> visited;
    RedirectVerdict verdict;
  };
  // The Downgrade row went from https to http earlier in its chain, and its last URL is already
  // http. It is still refused, so comparing with the last URL alone would not do. Text that is not
  // a URL counts as BadScheme. 10.0.0.1.example is a name that merely begins like an address, and
  // passes.
  const Case cases[] = {
      {"https://example.com/next", nine, RedirectVerdict::Pass},
      {"https://example.com/next", ten, RedirectVerdict::TooManyRedirects},
      {"ftp://example.com/file", chain({"http://example.com/"}), RedirectVerdict::BadScheme},
      {"javascript:alert(1)", chain({"http://example.com/"}), RedirectVerdict::BadScheme},
      {"not a url", chain({"http://example.com/"}), RedirectVerdict::BadScheme},
      {"http://example.com/", chain({"https://example.com/", "http://example.com/a"}), RedirectVerdict::Downgrade},
      {"http://127.0.0.1/", chain({"http://example.com/"}), RedirectVerdict::PrivateTarget},
      {"http://[::1]/", chain({"http://example.com/"}), RedirectVerdict::PrivateTarget},
      {"http://localhost:8080/", chain({"http://example.com/"}), RedirectVerdict::PrivateTarget},
      {"http://api.LOCALHOST./", chain({"http://example.com/"}), RedirectVerdict::PrivateTarget},
      {"http://0x7f.1/", chain({"http://example.com/"}), RedirectVerdict::PrivateTarget},
      {"http://2130706433/", chain({"http://example.com/"}), RedirectVerdict::PrivateTarget},
      {"http://169.254.169.254/latest", chain({"http://example.com/"}), RedirectVerdict::PrivateTarget},
      {"http://[::ffff:10.0.0.1]/", chain({"http://example.com/"}), RedirectVerdict::PrivateTarget},
      {"http://10.0.0.1.example/", chain({"http://example.com/"}), RedirectVerdict::Pass},
      {"HTTPS://Example.COM/x", chain({"http://example.com/"}), RedirectVerdict::Pass},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_redirect(c.target, c.visited), c.verdict) << c.target;
  }
}

TEST(RedirectRulesTest, RulesByVerdictAndOrigin) {
  using Rule = std::optional<std::string> (*)(std::string_view, std::span<const std::string>);
  // The credential rule compares whole origins, so a change of scheme from http to https is enough
  // to give this reason.
  const std::string origin = "target leaves the origin the credential header was sent to";
  const std::string elsewhere =
      "a redirect to a different host or port is refused under a relaxed first-hop policy; the policy admits only "
      "the destination the caller chose";
  const std::string follow;  // empty: the rule follows
  const std::string priv = "target is a private network address";
  // The last four strings hold the expected reason under each rule, with empty meaning that the
  // redirect is followed.
  struct Case {
    std::string target;
    std::vector<std::string> visited;
    std::string strict, trusted, credential, relaxed;
  };
  const Case cases[] = {
      {"https://example.com/", chain({"https://example.com/a", "https://example.com/b"}), follow, follow, follow,
       follow},
      {"http://example.com/", chain({"https://example.com/"}), "target downgrades the connection from https to http",
       "target downgrades the connection from https to http", "target downgrades the connection from https to http",
       "target downgrades the connection from https to http"},
      {"ftp://example.com/", chain({"http://example.com/"}), "target scheme is not http or https",
       "target scheme is not http or https", "target scheme is not http or https",
       "target scheme is not http or https"},
      {"http://127.0.0.1/", chain({"http://example.com/"}), "target is a private network address", follow,
       "target is a private network address", "target is a private network address"},
      {"http://[::1]/", chain({"http://example.com/"}), "target is a private network address", follow,
       "target is a private network address", "target is a private network address"},
      {"http://localhost/", chain({"http://example.com/"}), "target is a private network address", follow,
       "target is a private network address", "target is a private network address"},
      {"http://other.example/", chain({"http://example.com/"}), follow, follow, origin, elsewhere},
      {"http://example.com:8080/", chain({"http://example.com/"}), follow, follow, origin, elsewhere},
      {"https://example.com/", chain({"http://example.com/"}), follow, follow, origin, follow},
      {"http://EXAMPLE.com:80/x", chain({"http://example.com/"}), follow, follow, follow, follow},
      // Relaxed compares with the first URL, credential with the last one.
      {"https://example.com/c", chain({"http://example.com/", "https://example.com/b"}), follow, follow, follow,
       follow},
      {"https://example.com:8443/", chain({"http://example.com/"}), follow, follow, origin, elsewhere},
      {"https://example.com/", chain({"https://example.com:8443/", "https://example.com/"}), follow, follow, follow,
       elsewhere},
      // Private targets: trusted never follows one refused under every policy; relaxed
      // follows one only on the destination the caller chose.
      {"http://169.254.169.254/latest", chain({"http://example.com/"}), priv, priv, priv, priv},
      {"http://[::ffff:a9fe:a9fe]/", chain({"http://example.com/"}), priv, priv, priv, priv},
      {"http://[fd00:ec2::254]/", chain({"http://example.com/"}), priv, priv, priv, priv},
      {"http://100.100.100.200/", chain({"http://example.com/"}), priv, priv, priv, priv},
      {"http://10.0.0.1/", chain({"http://example.com/"}), priv, follow, priv, priv},
      {"http://127.0.0.1:8080/b", chain({"http://127.0.0.1:8080/a"}), priv, follow, priv, follow},
      {"http://LOCALHOST:8080/b", chain({"http://localhost:8080/a", "http://localhost:8080/c"}), priv, follow, priv,
       follow},
      {"http://127.0.0.1:9090/b", chain({"http://127.0.0.1:8080/a"}), priv, follow, priv, priv},
      {"http://127.0.0.2:8080/b", chain({"http://127.0.0.1:8080/a"}), priv, follow, priv, priv},
  };
  // Must be in the same order as `expected` below, because index i pairs a rule with its column.
  const std::pair<const char*, Rule> rules[] = {{"strict", strict_redirect_policy},
                                                {"trusted", trusted_redirect_policy},
                                                {"credential", credential_redirect_policy},
                                                {"relaxed", relaxed_redirect_policy}};
  for (const Case& c : cases) {
    const std::string* expected[] = {&c.strict, &c.trusted, &c.credential, &c.relaxed};
    for (std::size_t i = 0; i < 4; ++i) {
      auto answer = rules[i].second(c.target, c.visited);
      // value_or("") turns "follow" into the empty string used by the table, so an empty refusal
      // reason would look the same as following.
      EXPECT_EQ(answer.value_or(""), *expected[i]) << rules[i].first << " " << c.target;
    }
  }
  // With no visited URL the two helpers answer in opposite ways: there is no origin to leave, so
  // this one reports false, whereas redirect_keeps_destination refuses because it has nothing to
  // compare with.
  EXPECT_FALSE(redirect_leaves_origin("http://elsewhere/", {}));
  EXPECT_EQ(redirect_keeps_destination("http://example.com/", {}),
            "redirect with no originating request cannot be checked");
}

// Hops between public, private and link-local hosts are followed, as no origin or address check
// applies. The limit, scheme and downgrade refusals remain, with the same texts as the other
// rules.
TEST(RedirectRulesTest, MetadataRuleFollowsLinkLocalTargetsAnywhere) {
  std::vector<std::string> nine;
  for (int i = 0; i < 9; ++i) nine.push_back("http://169.254.169.254/" + std::to_string(i));
  // Copied before the tenth URL is added, so `nine` stays at the last accepted length.
  std::vector<std::string> ten = nine;
  ten.push_back("http://169.254.169.254/9");
  struct Case {
    std::string target;
    std::vector<std::string> visited;
    std::string expected;  // empty: followed
  };
  const std::vector<Case> cases = {
      {"http://169.254.169.254/token", {"http://metadata.google.internal/x"}, ""},
      {"http://10.0.0.1/", {"http://169.254.169.254/x"}, ""},
      {"http://other.example:8080/", {"http://169.254.169.254/x"}, ""},
      {"http://169.254.169.254/x", nine, ""},
      {"http://169.254.169.254/x", ten, "too many redirects"},
      {"ftp://169.254.169.254/x", {"http://169.254.169.254/"}, "target scheme is not http or https"},
      {"http://169.254.169.254/x", {"https://metadata.example/"}, "target downgrades the connection from https to http"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metadata_redirect_policy(c.target, c.visited).value_or(""), c.expected) << c.target;
    // Both names run over the same rows, so a change made to one rule and not to the other shows
    // up here.
    EXPECT_EQ(guard_redirect_policy_allow_private(c.target, c.visited).value_or(""), c.expected) << c.target;
  }
}

TEST(RenderErrorChainTest, CapsTheCausesAtSixteen) {
  // Makes n numbered causes, c1 to cn, so a dropped or reordered cause can be seen in the rendered
  // text.
  auto causes = [](int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) out.push_back(fmt::format("c{}", i));
    return out;
  };
  std::string sixteen = "top";
  for (int i = 1; i <= 16; ++i) sixteen += fmt::format(": c{}", i);
  EXPECT_EQ(render_error_chain("top", causes(0)), "top");
  EXPECT_EQ(render_error_chain("top", causes(16)), sixteen);
  // With 17 causes the last is replaced by one ": ...", and 20 causes give the same text: the mark
  // says that more follow, not how many.
  EXPECT_EQ(render_error_chain("top", causes(17)), sixteen + ": ...");
  EXPECT_EQ(render_error_chain("top", causes(20)), sixteen + ": ...");
  http::Error error{http::ErrorKind::Connect, "error trying to connect", {"refused"}};
  EXPECT_EQ(render_error_chain(error), "error trying to connect: refused");
}

// /chain?n=K answers with K redirects in a row and then "done". /to redirects to whatever its url
// parameter holds, so a test can choose the target. Other paths answer "hello".
ServerReply routes(const ServerRequest& r) {
  if (r.path() == "/chain") {
    // std::stoi throws on text that is not a number, so /chain has to be requested with a numeric
    // n.
    int n = std::stoi(r.query("n"));
    if (n == 0) return {200, {}, "done"};
    return {302, {{"Location", "/chain?n=" + std::to_string(n - 1)}}, {}};
  }
  if (r.path() == "/to") return {302, {{"Location", r.query("url")}}, {}};
  return {200, {}, "hello"};
}

// A failed build is recorded by EXPECT, and the client is dereferenced all the same, so use this
// with builders that are expected to build.
http::Client build(const http::ClientBuilder& builder) {
  auto client = builder.build();
  EXPECT_TRUE(client.has_value());
  return *client;
}

TEST(GuardedClientTest, NamesAreJudgedOnTheirAddressesBeforeAnyConnection) {
  LocalServer server(routes);
  std::string port = std::to_string(server.port());
  // 10.0.0.5 is never admitted below, so no test ever connects to it.
  auto lookup = table_lookup({{"svc.test", ips({"10.0.0.5", "127.0.0.1"})}});

  auto refused = build(guarded_client_builder(lookup)).send(http::Request::get("http://svc.test:" + port + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::ErrorKind::RefusedByPolicy);
  // The rendered chain shows both parts: the client's connect message and, as its cause, the
  // resolver's refusal with the host name.
  EXPECT_EQ(render_error_chain(refused.error()),
            "error trying to connect: DNS resolution for 'svc.test' returned only private/blocked IP addresses");
  // Zero requests show that the refusal did not depend on a reply from the server.
  EXPECT_EQ(server.request_count(), 0u);

  // The table compares names exactly and holds svc.test, so this request succeeds only if the host
  // is lower-cased before the lookup.
  auto admitted = build(loopback_client_builder(lookup)).send(http::Request::get("http://SVC.test:" + port + "/"));
  ASSERT_TRUE(admitted) << admitted.error().to_string();
  EXPECT_EQ(admitted->body, "hello");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(GuardedClientTest, SystemResolverAnswersAreFilteredToo) {
  // "localhost" comes from the hosts file: loopback only, no traffic elsewhere.
  auto local = http::system_resolve("localhost");
  if (!local || local->empty()) GTEST_SKIP() << "localhost does not resolve here";
  LocalServer server(routes);
  std::string url = "http://localhost:" + std::to_string(server.port()) + "/";
  // No lookup is passed, so the builder falls back to the system resolver and its answers go
  // through the same filter as injected ones.
  auto refused = build(guarded_client_builder()).send(http::Request::get(url));
  ASSERT_FALSE(refused);
  EXPECT_EQ(render_error_chain(refused.error()),
            "error trying to connect: DNS resolution for 'localhost' returned only private/blocked IP addresses");
  EXPECT_EQ(server.request_count(), 0u);
  auto admitted = build(loopback_client_builder()).send(http::Request::get(url));
  ASSERT_TRUE(admitted) << admitted.error().to_string();
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(GuardedClientTest, LiteralHostsAreJudgedAfterNormalisation) {
  LocalServer server(routes);
  std::string port = std::to_string(server.port());
  auto guarded = build(guarded_client_builder());
  // Six spellings of one address: 0177 is octal for 127, and 127.1 leaves the last part to fill
  // three bytes. A literal needs no name lookup, so the resolver's filter would not see it, and
  // the literal filter has to refuse it.
  for (std::string host : {"127.0.0.1", "0x7f.1", "2130706433", "127.1", "0177.0.0.01", "[::ffff:127.0.0.1]"}) {
    auto response = guarded.send(http::Request::get("http://" + host + ":" + port + "/"));
    ASSERT_FALSE(response) << host;
    EXPECT_EQ(response.error().kind, http::ErrorKind::RefusedByPolicy) << host;
  }
  auto first_hop_other = build(
      first_hop_client_builder(first_hop(PrivateAddressPolicy::AllowInternalUnicast, {"10.0.0.0/8"})).builder);
  EXPECT_FALSE(first_hop_other.send(http::Request::get(server.url("/"))));
  EXPECT_EQ(server.request_count(), 0u);

  auto first_hop_loop = build(first_hop_client_builder(
                                  first_hop(PrivateAddressPolicy::AllowInternalUnicastAndLoopback, {"127.0.0.0/8"}))
                                  .builder);
  EXPECT_TRUE(first_hop_loop.send(http::Request::get("http://0x7f.1:" + port + "/")));
  // The unfiltered builders leave literal checks to their callers.
  EXPECT_TRUE(build(netguard_client_builder()).send(http::Request::get(server.url("/"))));
  EXPECT_TRUE(build(trusted_client_builder()).send(http::Request::get(server.url("/"))));
  // The three successful requests just above. The refused ones before them left the count at zero.
  EXPECT_EQ(server.request_count(), 3u);
}

TEST(GuardedClientTest, PolicyBuildersShareTheirSettingsAndPickTheRule) {
  auto refuse = policy_client_builder(PrivateAddressPolicy::RefusePrivate);
  ASSERT_TRUE(refuse.settings);
  EXPECT_EQ(refuse.settings->policy, PrivateAddressPolicy::RefusePrivate);
  // One owner is this struct and another is the resolver inside the builder. A count of 1 would
  // mean that the resolver works from a separate copy of the settings.
  EXPECT_GE(refuse.settings.use_count(), 2);  // the resolver holds the same object
  auto rule = refuse.builder.config().redirect_rule;
  std::vector<std::string> visited{"http://example.com/"};
  EXPECT_EQ(rule("https://example.com/", visited), std::nullopt);           // strict follows a pass
  // A public target on another host tells the rules apart: strict follows it here, and the
  // AllowLoopback builder below refuses it, which shows that it was given the relaxed rule.
  EXPECT_EQ(rule("http://other.example/", visited), std::nullopt);

  auto loop = policy_client_builder(PrivateAddressPolicy::AllowLoopback);
  EXPECT_EQ(loop.settings->policy, PrivateAddressPolicy::AllowLoopback);
  EXPECT_NE(loop.builder.config().redirect_rule("http://other.example/", visited), std::nullopt);  // relaxed

  auto hop = first_hop_client_builder(first_hop(PrivateAddressPolicy::AllowInternalUnicast, {"10.1.0.0/16"}));
  ASSERT_TRUE(hop.settings->first_hop);
  EXPECT_EQ(hop.settings->first_hop->cidrs().at(0).to_string(), "10.1.0.0/16");
  // GuardSettings starts out as RefusePrivate, so this value shows that the builder took the
  // policy over from the first hop.
  EXPECT_EQ(hop.settings->policy, PrivateAddressPolicy::AllowInternalUnicast);
}

TEST(GuardedClientTest, RedirectsFollowTheBuildersRule) {
  LocalServer server(routes);
  auto trusted = build(trusted_client_builder());
  // When the ninth redirect is judged, the chain holds the initial request and eight followed
  // hops, nine URLs in all, which is still within the limit. With n=10 one more redirect is judged
  // against ten URLs and refused.
  auto nine = trusted.send(http::Request::get(server.url("/chain?n=9")));
  ASSERT_TRUE(nine) << nine.error().to_string();
  EXPECT_EQ(nine->body, "done");
  auto ten = trusted.send(http::Request::get(server.url("/chain?n=10")));
  ASSERT_FALSE(ten);
  // A refused redirect has its own kind, distinct from RefusedByPolicy, which marks a host refused
  // before connecting.
  EXPECT_EQ(ten.error().kind, http::ErrorKind::RedirectRefused);
  EXPECT_EQ(ten.error().message, "redirect refused: too many redirects");

  // A redirect may stay on the internal destination the caller chose, and go no
  // other internal place, even where the policy admits it.
  auto loopback = build(loopback_client_builder());
  auto same = loopback.send(http::Request::get(server.url("/to?url=" + server.url("/"))));
  ASSERT_TRUE(same) << same.error().to_string();
  EXPECT_EQ(same->body, "hello");
  // The address is the one the caller chose and the policy admits loopback, but port 1 is not the
  // server's port. The relaxed rule takes host and port together as the destination, so it
  // refuses.
  auto bounced = loopback.send(http::Request::get(server.url("/to?url=http://127.0.0.1:1/")));
  ASSERT_FALSE(bounced);
  EXPECT_EQ(bounced.error().message, "redirect refused: target is a private network address");
  auto scheme = loopback.send(http::Request::get(server.url("/to?url=ftp://example.com/")));
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().message, "redirect refused: target scheme is not http or https");
}

TEST(GuardedClientTest, TrustedClientReachesPrivateButNeverMetadataAddresses) {
  LocalServer server(routes);
  const std::string port = std::to_string(server.port());
  // Nothing below connects to a refused address: each is turned away before a socket.
  auto lookup = table_lookup({{"metadata.test", ips({"169.254.169.254", "fd00:ec2::254"})},
                              {"mixed.test", ips({"169.254.169.254", "127.0.0.1"})},
                              {"cgnat.test", ips({"100.100.100.200"})}});
  // Private answers are kept by this client, while link-local, shared-range and metadata addresses
  // are still dropped, so the same table gives both outcomes.
  auto trusted = build(trusted_client_builder(lookup));

  auto mixed = trusted.send(http::Request::get("http://mixed.test:" + port + "/"));
  ASSERT_TRUE(mixed) << mixed.error().to_string();  // only the loopback answer is kept
  EXPECT_EQ(mixed->body, "hello");

  struct Case {
    std::string url;
    std::string error;
  };
  // The rows reach three different stages. A name is refused by the resolver, a literal by the
  // address filter and a redirect to a literal by the redirect rule. A redirect to metadata.test
  // passes the rule, because a name shows no address yet, and is stopped when the next hop
  // resolves it.
  const std::vector<Case> cases = {
      {"http://metadata.test/latest",
       "error trying to connect: DNS resolution for 'metadata.test' returned only private/blocked IP addresses"},
      {"http://cgnat.test/",
       "error trying to connect: DNS resolution for 'cgnat.test' returned only private/blocked IP addresses"},
      {"http://169.254.169.254/latest", "error trying to connect: IP address 169.254.169.254 is a private/blocked address"},
      {"http://0xa9fea9fe/", "error trying to connect: IP address 169.254.169.254 is a private/blocked address"},
      {"http://[::ffff:169.254.169.254]/",
       "error trying to connect: IP address ::ffff:a9fe:a9fe is a private/blocked address"},
      {server.url("/to?url=http://169.254.169.254/latest"), "redirect refused: target is a private network address"},
      {server.url("/to?url=http://metadata.test:" + port + "/"),
       "error trying to connect: DNS resolution for 'metadata.test' returned only private/blocked IP addresses"},
  };
  for (const auto& c : cases) {
    auto response = trusted.send(http::Request::get(c.url));
    ASSERT_FALSE(response) << c.url;
    // Comparing the whole chain shows which stage refused. Checking for failure alone would also
    // accept a refused or timed-out connection.
    EXPECT_EQ(render_error_chain(response.error()), c.error) << c.url;
  }
  // Two requests above reached the server (mixed.test and the redirecting hop of
  // the first redirect), one more for the second redirect's first hop.
  EXPECT_EQ(server.request_count(), 3u);
}

}  // namespace
}  // namespace rudivir::netguard

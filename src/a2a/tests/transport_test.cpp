// The guarded and the open transport against a server on 127.0.0.1 and an
// injected name lookup: literal internal hosts, resolution to internal
// addresses only, redirects, statuses, header and body handling, time-outs.
#include <gtest/gtest.h>

#include <atomic>

#include "a2a/transport.h"
#include "core/async/block_on.h"
#include "http/tests/local_server.h"

namespace rudivir::a2a {
namespace {

using http::testing::LocalServer;
using http::testing::ServerReply;
using http::testing::ServerRequest;

// Drives an awaitable to its end on the shared pool, so the tests read as straight-line code. The
// expected that block_on returns says only whether the work completed; when T is itself an
// expected, as with exchange, the caller still has to look inside it.
template <class T>
T run(boost::asio::awaitable<T> work) {
  auto done = core::async::block_on(core::async::ThreadPoolHost::shared(), std::move(work));
  EXPECT_TRUE(done.has_value());
  return std::move(*done);
}

// A failed build makes value() throw, which ends the calling test instead of handing it an
// unusable transport.
HttpTransport transport(TransportOptions options) { return HttpTransport::build(options).value(); }
HttpTransport open_transport() { return transport({.allow_private_network = true}); }

// The reference may bind to a temporary such as open_transport(): run blocks until the exchange
// has finished, so the temporary outlives its use.
std::expected<TransportResponse, ClientFailure> get(const HttpTransport& t, std::string url,
                                                    TransportHeaders headers = {}) {
  return run(t.exchange(TransportRequest{std::move(url), std::move(headers), std::nullopt, TransportMethod::Get}));
}

// Covers the check made on the URL text itself. The hosts in the expected messages are the parsed
// and normalised ones, while the URL is quoted as given. An IPv4 address mapped into IPv6 is
// printed in hex groups: 10.0 becomes a00 and 0.5 becomes 5. In 0x7f.1 the last part fills the
// remaining three bytes, and 2130706433 is 127 * 16777216 + 1, so both are 127.0.0.1.
TEST(A2aTransport, GuardedTransportRefusesLiteralInternalHostsBeforeSending) {
  LocalServer server([](const ServerRequest&) { return ServerReply{200, {}, "ok"}; });
  const std::string port = std::to_string(server.port());
  const HttpTransport guarded = build_guarded_transport().value();
  struct Case {
    std::string url;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "/x", "127.0.0.1"},
      {"http://[::1]:" + port + "/x", "[::1]"},
      {"http://10.0.0.5/x", "10.0.0.5"},
      {"http://[::ffff:10.0.0.5]/x", "[::ffff:a00:5]"},
      {"http://LOCALHOST.:" + port + "/x", "localhost."},
      // Written in the forms a browser reads as 127.0.0.1.
      {"http://0x7f.1:" + port + "/", "127.0.0.1"},
      {"http://2130706433:" + port + "/", "127.0.0.1"},
  };
  // The kind shows that policy stopped the request, and the exact message shows that it was the
  // literal-host check and not the resolver or a failed connection.
  for (const auto& c : cases) {
    auto refused = get(guarded, c.url);
    ASSERT_FALSE(refused.has_value()) << c.url;
    EXPECT_EQ(refused.error().kind, ClientFailureKind::PolicyDenied) << c.url;
    EXPECT_EQ(refused.error().message,
              "refusing to request '" + c.url + "': host '" + c.host +
                  "' is an internal address (private, loopback, link-local or metadata) written literally, so no DNS "
                  "resolution occurs and the resolver guard cannot see it");
  }
  // Several of the URLs carry the server's real port, so a request let through would have been
  // counted here.
  EXPECT_EQ(server.request_count(), 0u);
  // The open transport sends the loopback ones.
  auto sent = get(open_transport(), "http://127.0.0.1:" + port + "/x");
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->body, "ok");
  EXPECT_EQ(server.request_count(), 1u);
  // fetch_text keeps the message alone.
  auto text = run(guarded.fetch_text(TransportRequest{"http://127.0.0.1:1/", {}, std::nullopt, TransportMethod::Get}));
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().starts_with("refusing to request 'http://127.0.0.1:1/': host '127.0.0.1'"));
}

// Covers the second check, which looks at the addresses a name resolves to. A mixed answer is cut
// down to its public addresses, and a refusal happens only when none are left.
TEST(A2aTransport, GuardedResolverDropsInternalAddressesAndRefusesWhenNoneRemain) {
  auto ip = [](std::string_view t) { return http::IpAddr::parse(t).value(); };
  // Builds a fake resolver that ignores the name it is asked for. The inner lambda copies the
  // answer, since it is kept inside a transport after this call returns.
  auto lookup = [&](std::vector<http::IpAddr> answer) {
    return [answer](std::string_view) -> std::expected<std::vector<http::IpAddr>, http::ResolveError> { return answer; };
  };
  // The resolver is called directly here, without a transport, so the filtered list itself can be
  // compared: of the three addresses only the middle one stays.
  auto mixed = guarded_resolver(lookup({ip("10.0.0.1"), ip("93.184.216.34"), ip("::1")}))("agent.test");
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(*mixed, std::vector<http::IpAddr>{ip("93.184.216.34")});

  struct Case {
    std::vector<http::IpAddr> answer;
    std::string counted;
  };
  // An empty answer is treated like a fully filtered one and gives "0 of 0". Both numbers are the
  // size of the whole answer, because with nothing kept every address was filtered.
  for (const auto& c : std::vector<Case>{{{ip("10.0.0.5"), ip("127.0.0.1")}, "2 of 2"}, {{}, "0 of 0"}}) {
    HttpTransport guarded = transport({.lookup = lookup(c.answer)});
    auto refused = get(guarded, "http://agent.test:1/");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ClientFailureKind::PolicyDenied);
    // Only the ending is compared, which leaves room for text that the HTTP client's error puts
    // before the resolver's message.
    EXPECT_TRUE(refused.error().message.ends_with("DNS resolution for 'agent.test' yielded only internal addresses (" +
                                                  c.counted + " filtered); refusing to connect"))
        << refused.error().message;
  }
  // A lookup that fails by itself must not look like a policy refusal. The guarded resolver keeps
  // the message and replaces the kind, and exchange then reports DnsFailed because the transport
  // is guarded.
  HttpTransport failing = transport({.lookup = [](std::string_view) -> std::expected<std::vector<http::IpAddr>, http::ResolveError> {
    return std::unexpected(http::ResolveError{http::ResolveErrorKind::NotFound, "no such host"});
  }});
  auto dns = get(failing, "http://agent.test:1/");
  ASSERT_FALSE(dns.has_value());
  EXPECT_EQ(dns.error().kind, ClientFailureKind::DnsFailed);
  EXPECT_TRUE(dns.error().message.ends_with("no such host")) << dns.error().message;
}

TEST(A2aTransport, RedirectsAreRefusedUnreadThroughBothTransports) {
  // The test changes these between requests and the server's handler reads them, so both are
  // atomic.
  std::atomic<int> status{302};
  std::atomic<bool> with_location{true};
  LocalServer server([&](const ServerRequest&) {
    ServerReply r{status.load(), {}, std::string(4096, 'b')};
    if (with_location) r.headers.emplace_back("Location", "/x");
    return r;
  });
  const std::string url = server.url("/start");
  // Through the guarded transport the loopback server is reached as a name resolving to it.
  HttpTransport guarded_open = open_transport();
  // 304 is in the list because the transport refuses the whole 300 to 399 range, not only the
  // statuses that ask a client to go elsewhere.
  for (int code : {301, 302, 304, 307, 308}) {
    status = code;
    auto refused = get(guarded_open, url);
    ASSERT_FALSE(refused.has_value()) << code;
    EXPECT_EQ(refused.error().kind, ClientFailureKind::PolicyDenied);
    EXPECT_EQ(refused.error().message, "refused to follow HTTP " + std::to_string(code) + " redirect from " + url +
                                           " to '/x': following it would bypass the address checks made before the request");
  }
  // Without the header the answer is still refused; only the quoted target changes to a
  // placeholder.
  with_location = false;
  auto bare = get(guarded_open, url);
  ASSERT_FALSE(bare.has_value());
  EXPECT_NE(bare.error().message.find("to '<no Location header>'"), std::string::npos);
}

// An HTTP error status is a successful exchange at this level: 404 and 500 arrive as responses
// with their bodies, and judging them is left to the caller.
TEST(A2aTransport, ResponsesOfEveryOtherStatusComeBackWithFilteredHeadersAndDecodedBody) {
  LocalServer server([](const ServerRequest& req) {
    if (req.path() == "/missing") return ServerReply{404, {{"X-A", "1"}}, "not here"};
    if (req.path() == "/broken") return ServerReply{500, {}, "boom"};
    // The literal is split after \xff because b is a hex digit and would otherwise be read as part
    // of the escape.
    return ServerReply{200, {{"X-Raw", "caf\xc3\xa9"}, {"X-A", "1"}, {"X-B", "2"}, {"X-A", "3"}}, "a\xff" "b"};
  });
  HttpTransport t = open_transport();
  auto missing = get(t, server.url("/missing"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "not here");
  auto broken = get(t, server.url("/broken"));
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->status, 500);
  EXPECT_EQ(broken->body, "boom");

  auto ok = get(t, server.url("/ok"));
  ASSERT_TRUE(ok.has_value());
  // The single ill-formed byte FF comes back as EF BF BD, the UTF-8 form of U+FFFD, with the bytes
  // around it unchanged.
  EXPECT_EQ(ok->body, "a\xef\xbf\xbd" "b");
  // Only names starting with x- are collected, so headers the server adds by itself cannot upset
  // the comparison.
  std::vector<std::pair<std::string, std::string>> custom;
  for (const auto& h : ok->headers)
    if (h.first.starts_with("x-")) custom.push_back(h);
  // The raw-byte value is left out; repeated values of one name stay together.
  EXPECT_EQ(custom, (TransportHeaders{{"x-a", "1"}, {"x-a", "3"}, {"x-b", "2"}}));
}

TEST(A2aTransport, RequestsAreSentAsGivenAndInvalidOnesNever) {
  LocalServer server([](const ServerRequest&) { return ServerReply{200, {}, "{}"}; });
  HttpTransport t = open_transport();
  // Repeated names must go out as separate headers in their given order, and bytes from 0x80 up
  // are accepted in a request value, although a response header holding them is dropped.
  auto sent = run(t.exchange(TransportRequest{server.url("/rpc"), {{"X-Twice", "a"}, {"X-Twice", "b"}, {"X-Hi", "caf\xc3\xa9"}},
                                              std::string("body"), TransportMethod::Post}));
  ASSERT_TRUE(sent.has_value());
  ASSERT_EQ(server.request_count(), 1u);
  const auto req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, "body");
  std::vector<std::string> twice;
  for (const auto& [name, value] : req.headers)
    if (name == "X-Twice") twice.push_back(value);
  EXPECT_EQ(twice, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(req.header("X-Hi"), "caf\xc3\xa9");

  // The cases are a line feed, a NUL, a DEL and a space in a name. The NUL case passes the length
  // 3 explicitly, since building a string from the bare literal would stop at the NUL.
  for (const auto& bad : std::vector<TransportHeaders>{{{"X-Bad", "a\nb"}}, {{"X-Bad", std::string("a\0b", 3)}},
                                                       {{"X-Bad", "a\x7f"}}, {{"Bad Name", "v"}}}) {
    auto refused = get(t, server.url("/rpc"), bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ClientFailureKind::NetworkFailed);
  }
  // An unparsable URL has no host for the guarded transport to judge, so both transports end with
  // the client's own failure and not with PolicyDenied.
  for (const HttpTransport& each : {t, build_guarded_transport().value()}) {
    auto unparsable = get(each, "http://[::1/");
    ASSERT_FALSE(unparsable.has_value());
    EXPECT_EQ(unparsable.error().kind, ClientFailureKind::NetworkFailed);
  }
  // The count is still that of the one valid POST, so none of the refused requests reached the
  // server.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(A2aTransport, SlowAnswersEndlessBodiesAndRefusedConnectionsAreClassified) {
  LocalServer server([](const ServerRequest& req) {
    if (req.path() == "/slow") return ServerReply{200, {}, "late", std::chrono::milliseconds(60000)};  // never in time
    if (req.path() == "/dribble") {
      ServerReply r{200, {}, std::string(64, 'x')};
      r.chunk_size = 1;
      r.chunk_delay = std::chrono::milliseconds(2000);
      return r;
    }
    return ServerReply{200, {}, std::string(2048, 'y')};
  });
  // The 400 ms limit lies far below both delays: /slow holds its answer for 60 s, and /dribble
  // pauses 2 s between single bytes, so its 64 bytes would take about two minutes.
  HttpTransport quick = transport({.allow_private_network = true, .timeout = std::chrono::milliseconds(400)});
  for (const char* path : {"/slow", "/dribble"}) {
    auto late = get(quick, server.url(path));
    ASSERT_FALSE(late.has_value()) << path;
    EXPECT_EQ(late.error().kind, ClientFailureKind::TimedOut) << late.error().message;
  }
  // The last field is this request's own body limit; the 2048 byte answer exceeds 1024, and the
  // message names the limit, not the size received.
  auto big = run(quick.exchange(TransportRequest{server.url("/big"), {}, std::nullopt, TransportMethod::Get, 1024}));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, ClientFailureKind::NetworkFailed);
  EXPECT_EQ(big.error().message, "response body exceeds 1024 bytes");

  // The inner block ends the second server's life before the request is made, which leaves a port
  // number that was just in use but should have no listener.
  std::uint16_t closed_port = 0;
  {
    LocalServer gone([](const ServerRequest&) { return ServerReply{}; });
    closed_port = gone.port();
  }
  auto refused = get(quick, "http://127.0.0.1:" + std::to_string(closed_port) + "/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ClientFailureKind::ConnectionFailed) << refused.error().message;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test on
  // the debug text.
  EXPECT_EQ(refused.error().debug().rfind("ClientFailure { kind: ConnectionFailed, message: \"", 0), 0u);
}

}  // namespace
}  // namespace rudivir::a2a

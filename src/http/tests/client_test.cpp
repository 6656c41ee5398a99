/*
 * Exercises the HTTP client against servers running inside the test process. Apart from the one
 * acting as a proxy, each LocalServer answers through routes, which builds its reply from the
 * request alone, so the URL a test sends chooses what it meets: a redirect, a slow answer, a large
 * body or a stream. Tests check the returned response or error and, where a request must not go
 * out, the server's own request count as well. The last test uses a KeepAliveServer instead, whose
 * count of accepted connections shows whether the client reused one.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "http/tests/keep_alive_server.h"
#include "http/tests/local_server.h"

namespace rudivir::http {
namespace {

using testing::LocalServer;
using testing::ServerReply;
using testing::ServerRequest;
using namespace std::chrono_literals;

// The path picks the reply and the query sets its numbers. std::stoi and std::stoul throw on text
// without digits, so a URL for /redirect, /chain, /large, /slow or /headers must carry the number
// its route reads.
ServerReply routes(const ServerRequest& r) {
  std::string path = r.path();
  if (path == "/ok") return {200, {{"X-Reply", "yes"}}, "hello"};
  if (path == "/echo") {
    return {200, {}, r.method + "|" + r.body + "|ct=" + r.header("content-type") +
                         "|auth=" + r.header("authorization") + "|cookie=" + r.header("cookie")};
  }
  if (path == "/redirect") return {std::stoi(r.query("code")), {{"Location", r.query("to")}}, "moved"};
  if (path == "/chain") {
    // Counts down by redirects with a relative Location: n=2 leads to n=1, then to n=0, which
    // answers 200, so n is the number of redirects in the chain.
    int n = std::stoi(r.query("n"));
    if (n == 0) return {200, {}, "done"};
    return {302, {{"Location", "/chain?n=" + std::to_string(n - 1)}}, {}};
  }
  if (path == "/large") {
    ServerReply reply{200, {}, std::string(std::stoul(r.query("n")), 'x')};
    if (!r.query("chunk").empty()) reply.chunk_size = std::stoul(r.query("chunk"));
    return reply;
  }
  if (path == "/slow") {
    ServerReply reply{200, {}, "late"};
    reply.delay = std::chrono::milliseconds(std::stoi(r.query("ms")));
    return reply;
  }
  if (path == "/stream") {
    ServerReply reply{200, {{"Content-Type", "text/event-stream"}}, "data: 1\n\ndata: 2\n\ndata: 3\n\n"};
    // One event, such as "data: 1" with its two line ends, is 9 bytes, so the 27-byte body divides
    // into three pieces of one event each.
    reply.chunk_size = 9;
    reply.chunk_delay = 5ms;
    return reply;
  }
  if (path == "/headers") {
    ServerReply reply{200, {}, "h"};
    for (int i = 0; i < std::stoi(r.query("n")); ++i) {
      reply.headers.emplace_back("X-Filler-" + std::to_string(i), std::string(100, 'v'));
    }
    return reply;
  }
  return {404, {}, "not found"};
}

Client make_client(ClientBuilder builder = {}) {
  auto client = builder.build();
  EXPECT_TRUE(client.has_value());
  return *client;
}

TEST(HttpClientTest, GetReturnsStatusHeadersBodyAndUrl) {
  LocalServer server(routes);
  Client client = make_client();
  auto response = client.send(Request::get(server.url("/ok")));
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello");
  EXPECT_EQ(response->header("x-REPLY"), "yes");
  EXPECT_EQ(response->url, server.url("/ok"));

  auto missing = client.send(Request::get(server.url("/nothing")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);  // a status is a response, not an error
}

TEST(HttpClientTest, PostSendsBodyAndOnlyTheCallersContentType) {
  LocalServer server(routes);
  Client client = make_client();
  auto response = client.send(Request::post(server.url("/echo"), "{\"a\":1}", "application/json"));
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(response->body, "POST|{\"a\":1}|ct=application/json|auth=|cookie=");

  Request put{"PUT", server.url("/echo"), {}, "raw", {}};
  response = client.send(put);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "PUT|raw|ct=|auth=|cookie=");  // no made-up form content type
  // An Expect header would make the client wait for a 100 Continue before it sends the body. The
  // PUT is the server's latest request at this point, so back() finds it.
  EXPECT_FALSE(server.requests().back().has_header("expect"));

  response = client.send(Request{"GET", server.url("/echo"), {}, "query", {}});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "GET|query|ct=|auth=|cookie=");  // a GET body is sent, not dropped
}

TEST(HttpClientTest, RedirectStatusesKeepOrChangeTheMethod) {
  LocalServer server(routes);
  Client client = make_client();
  struct Case {
    int code;
    std::string expected;
  };
  // After 301, 302 and 303 the POST becomes a GET and loses both its body and its Content-Type;
  // 307 and 308 repeat method, body and header unchanged.
  for (const Case& c : {Case{301, "GET||ct=|auth=|cookie="}, Case{302, "GET||ct=|auth=|cookie="},
                        Case{303, "GET||ct=|auth=|cookie="}, Case{307, "POST|payload|ct=text/plain|auth=|cookie="},
                        Case{308, "POST|payload|ct=text/plain|auth=|cookie="}}) {
    auto response = client.send(Request::post(
        server.url("/redirect?code=" + std::to_string(c.code) + "&to=/echo"), "payload", "text/plain"));
    ASSERT_TRUE(response) << c.code << ": " << response.error().to_string();
    EXPECT_EQ(response->status, 200) << c.code;
    EXPECT_EQ(response->body, c.expected) << c.code;
    EXPECT_EQ(response->url, server.url("/echo")) << c.code;
  }
}

TEST(HttpClientTest, RedirectRuleSeesEveryHopAndCanRefuse) {
  LocalServer server(routes);
  std::vector<std::pair<std::string, std::vector<std::string>>> seen;
  // The rule records its arguments and refuses the hop to n=0. Starting from n=2 it is asked
  // twice: about n=1 with one visited URL, then about n=0 with two, and that second answer ends
  // the request.
  Client client = make_client(ClientBuilder().redirect_rule(
      [&](std::string_view target, std::span<const std::string> visited) -> std::optional<std::string> {
        seen.emplace_back(std::string(target), std::vector<std::string>(visited.begin(), visited.end()));
        if (target.find("n=0") != std::string_view::npos) return std::string("no zero");
        return std::nullopt;
      }));
  auto response = client.send(Request::get(server.url("/chain?n=2")));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::RedirectRefused);
  EXPECT_EQ(response.error().to_string(), "redirect refused: no zero");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, server.url("/chain?n=1"));
  EXPECT_EQ(seen[0].second, std::vector<std::string>{server.url("/chain?n=2")});
  EXPECT_EQ(seen[1].first, server.url("/chain?n=0"));
  EXPECT_EQ(seen[1].second, (std::vector<std::string>{server.url("/chain?n=2"), server.url("/chain?n=1")}));
  EXPECT_EQ(server.request_count(), 2u);  // the refused hop is never requested
}

TEST(HttpClientTest, RedirectLimitAndNoRedirects) {
  LocalServer server(routes);
  auto limited = make_client(ClientBuilder().redirect_rule(limited_redirects(3)));
  // n=3 takes exactly the three redirects allowed; n=4 needs a fourth, which the rule refuses.
  auto ok = limited.send(Request::get(server.url("/chain?n=3")));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->body, "done");
  auto refused = limited.send(Request::get(server.url("/chain?n=4")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "redirect refused: too many redirects");

  auto none = make_client(ClientBuilder().no_redirects());
  auto moved = none.send(Request::get(server.url("/chain?n=1")));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->header("location"), "/chain?n=0");
}

TEST(HttpClientTest, CredentialHeadersStayWithTheirOrigin) {
  LocalServer first(routes);
  LocalServer second(routes);
  Client client = make_client();
  // A 307 keeps the request as it is, so a header missing at /echo was removed because of the
  // change of origin and not because of a change of method.
  Request request = Request::get(first.url("/redirect?code=307&to=/echo"));
  request.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "c=1"}};
  auto same = client.send(request);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->body, "GET||ct=|auth=Bearer secret|cookie=c=1");

  request.url = first.url("/redirect?code=307&to=" + second.url("/echo"));
  auto other = client.send(request);
  ASSERT_TRUE(other) << other.error().to_string();
  EXPECT_EQ(other->body, "GET||ct=|auth=|cookie=");
}

TEST(HttpClientTest, BodiesAndHeadersAreBounded) {
  LocalServer server(routes);
  Client client = make_client(ClientBuilder().max_body_bytes(1000).max_header_bytes(4096));
  struct Case {
    std::string path;
    bool ok;
  };
  // The limit is inclusive: 1000 bytes pass and 1001 fail. The chunk cases check the total over
  // several pieces: 5000 bytes in pieces of 300 pass the limit with the fourth piece, at 1200.
  for (const Case& c : {Case{"/large?n=1000", true}, Case{"/large?n=1001", false},
                        Case{"/large?n=1000&chunk=100", true}, Case{"/large?n=5000&chunk=300", false}}) {
    auto response = client.send(Request::get(server.url(c.path)));
    EXPECT_EQ(response.has_value(), c.ok) << c.path;
    if (!response) {
      EXPECT_EQ(response.error().kind, ErrorKind::TooLarge) << c.path;
      EXPECT_EQ(response.error().message, "response body exceeds the limit of 1000 bytes");
    }
  }
  // A HEAD answer announces a length it does not send.
  auto head = client.send(Request{"HEAD", server.url("/large?n=5000"), {}, {}, {}});
  ASSERT_TRUE(head) << head.error().to_string();
  EXPECT_EQ(head->header("content-length"), "5000");
  EXPECT_EQ(head->body, "");

  // Sixty values of 100 bytes make 6000 bytes before the names are counted, well over 4096.
  auto headers = client.send(Request::get(server.url("/headers?n=60")));
  ASSERT_FALSE(headers);
  EXPECT_EQ(headers.error().kind, ErrorKind::TooLarge);
  EXPECT_EQ(headers.error().message, "response headers exceed the limit of 4096 bytes");
}

TEST(HttpClientTest, TotalTimeoutCoversTheWholeRequest) {
  LocalServer server(routes);
  Client client = make_client(ClientBuilder().timeout(200ms));
  auto start = std::chrono::steady_clock::now();
  // The server would answer a minute later: ending well before that is the timeout's doing.
  auto response = client.send(Request::get(server.url("/slow?ms=60000")));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::Timeout);
  // The bound is far above 200 ms, which leaves room for a loaded machine, and still far below the
  // server's 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  Request quick = Request::get(server.url("/slow?ms=10"));
  quick.timeout = 30s;
  EXPECT_TRUE(client.send(quick));
}

TEST(HttpClientTest, StopTokenCancels) {
  LocalServer server(routes);
  Client client = make_client();
  std::stop_source stop;
  // send() blocks this thread, so the stop has to come from another one; the 100 ms give the
  // request time to get under way.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto response = client.send(Request::get(server.url("/slow?ms=60000")), stop.get_token());
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a
  // std::thread that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(HttpClientTest, StreamingDeliversHeadThenChunksAndSkipsRedirects) {
  LocalServer server(routes);
  Client client = make_client();
  std::vector<int> heads;
  std::string data;
  int chunks = 0;
  // These checks run during send(), on this thread. Both callbacks return true to go on, and the
  // head already carries the URL of the redirect's target when it arrives.
  StreamHandler handler{[&](const ResponseHead& head) {
                          heads.push_back(head.status);
                          EXPECT_EQ(head.url, server.url("/stream"));
                          EXPECT_EQ(head.header("content-type"), "text/event-stream");
                          return true;
                        },
                        [&](std::string_view chunk) {
                          data += chunk;
                          ++chunks;
                          return true;
                        }};
  auto head = client.send(Request::get(server.url("/redirect?code=302&to=/stream")), handler);
  ASSERT_TRUE(head) << head.error().to_string();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->url, server.url("/stream"));
  EXPECT_EQ(heads, std::vector<int>{200});  // the 302 never reaches the handler
  EXPECT_EQ(data, "data: 1\n\ndata: 2\n\ndata: 3\n\n");
  // Pieces may be joined on their way, so the exact number is not fixed; more than one shows that
  // the body was not collected first.
  EXPECT_GT(chunks, 1);

  // The head callback may be left empty. Refusing the first chunk stops the request, which is
  // reported with the same kind as a stop token.
  StreamHandler stopper{nullptr, [&](std::string_view) { return false; }};
  auto stopped = client.send(Request::get(server.url("/stream")), stopper);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, ErrorKind::Cancelled);
}

TEST(HttpClientTest, InjectedResolverIsAskedOnceAndItsAnswerPinned) {
  LocalServer server(routes);
  std::vector<std::string> asked;
  Client client = make_client(ClientBuilder().resolver([&](std::string_view host)
                                                           -> std::expected<std::vector<IpAddr>, ResolveError> {
    asked.emplace_back(host);
    if (host == "refused.invalid") {
      return std::unexpected(ResolveError{ResolveErrorKind::PermissionDenied, "only private addresses"});
    }
    if (host == "missing.invalid") return std::unexpected(ResolveError{ResolveErrorKind::NotFound, "no such name"});
    return std::vector<IpAddr>{IpAddr::v4(127, 0, 0, 1)};
  }));
  // ".invalid" never resolves, so success proves libcurl used the pinned answer.
  std::string port = std::to_string(server.port());
  // The host is put in lower case before the resolver sees it, and the Host header carries the
  // same form. The relative redirect stays on this host, so the name is asked again for the second
  // hop.
  auto response = client.send(Request::get("http://Service.INVALID:" + port + "/redirect?code=302&to=/ok"));
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(response->body, "hello");
  EXPECT_EQ(asked, (std::vector<std::string>{"service.invalid", "service.invalid"}));  // once per hop
  EXPECT_EQ(server.requests().front().header("host"), "service.invalid:" + port);
  asked.clear();
  // A non-ASCII name is lower-cased and turned into its Punycode form before the resolver is
  // asked.
  ASSERT_TRUE(client.send(Request::get("http://B\u00dcCHER.invalid:" + port + "/ok")));
  EXPECT_EQ(asked, std::vector<std::string>{"xn--bcher-kva.invalid"});

  auto refused = client.send(Request::get("http://refused.invalid:" + port + "/ok"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::RefusedByPolicy);
  EXPECT_TRUE(refused.error().is_connect());
  EXPECT_EQ(refused.error().to_string(), "error trying to connect: only private addresses");

  auto missing = client.send(Request::get("http://missing.invalid:" + port + "/ok"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Resolve);
  // The three are the redirect, its target and the request to the Punycode host; the refused and
  // the missing name cost no request.
  EXPECT_EQ(server.request_count(), 3u);
}

TEST(HttpClientTest, ALaterAnswerNeverReachesTheEarlierAddress) {
  // DNS rebinding the other way round: the first answer is pinned in libcurl's
  // cache; a later answer for the same name must replace it, never mix with it.
  LocalServer server(routes);
  int calls = 0;
  Client client = make_client(ClientBuilder().resolver([&](std::string_view) {
    ++calls;
    // The second answer is another loopback address; the test relies on the server not answering
    // there.
    IpAddr answer = calls == 1 ? IpAddr::v4(127, 0, 0, 1) : IpAddr::v4(127, 0, 0, 3);
    return std::expected<std::vector<IpAddr>, ResolveError>(std::vector<IpAddr>{answer});
  }));
  std::string url = "http://rebind.invalid:" + std::to_string(server.port()) + "/ok";
  ASSERT_TRUE(client.send(Request::get(url)));
  // Success here would mean that the first answer, or the connection kept from the first request,
  // was used again in spite of the new answer.
  auto second = client.send(Request::get(url));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is_connect()) << second.error().to_string();
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClientTest, AddressFilterJudgesNormalisedLiterals) {
  LocalServer server(routes);
  int judged = 0;
  Client client = make_client(ClientBuilder().address_filter([&](const IpAddr& ip) -> std::optional<std::string> {
    ++judged;
    if (ip == IpAddr::v4(127, 0, 0, 1)) return std::string("loopback refused");
    return std::nullopt;
  }));
  std::string port = std::to_string(server.port());
  // Five spellings of one address: 0x7f and 0177 are 127 in hexadecimal and octal, 2130706433 is
  // 127 * 2^24 + 1, and 127.1 leaves out the zero bytes. The filter must see the same IpAddr for
  // each, and is called once per request.
  for (std::string host : {"127.0.0.1", "0x7f.1", "2130706433", "127.1", "0177.0.0.1"}) {
    auto response = client.send(Request::get("http://" + host + ":" + port + "/ok"));
    ASSERT_FALSE(response) << host;
    EXPECT_EQ(response.error().kind, ErrorKind::RefusedByPolicy) << host;
  }
  EXPECT_EQ(judged, 5);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClientTest, EnvironmentProxiesAreIgnoredAndAConfiguredOneIsUsed) {
  LocalServer server(routes);
  LocalServer proxy([](const ServerRequest&) { return ServerReply{200, {}, "via proxy"}; });
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.url("").c_str(), 1);
  ::setenv("ALL_PROXY", proxy.url("").c_str(), 1);
  Client direct = make_client();
  auto response = direct.send(Request::get(server.url("/ok")));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  // The variables are removed before this first ASSERT, since a failed ASSERT returns from the
  // test and would leave them set for later tests.
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(response->body, "hello");
  EXPECT_EQ(proxy.request_count(), 0u);

  // The resolver still judges the target's name; the proxy is asked only when it passes.
  std::vector<std::string> resolved;
  Client proxied = make_client(ClientBuilder().proxy(proxy.url("")).resolver([&](std::string_view host) {
    resolved.emplace_back(host);
    if (host == "inside.invalid") {
      return std::expected<std::vector<IpAddr>, ResolveError>(
          std::unexpected(ResolveError{ResolveErrorKind::PermissionDenied, "refused by policy"}));
    }
    // An empty list is a successful lookup without an address; the client reports it as Resolve,
    // not as a refusal by policy.
    if (host == "nowhere.invalid") return std::expected<std::vector<IpAddr>, ResolveError>(std::vector<IpAddr>{});
    return std::expected<std::vector<IpAddr>, ResolveError>(std::vector<IpAddr>{*IpAddr::parse("192.0.2.10")});
  }));
  auto via = proxied.send(Request::get("http://behind.invalid/x"));
  ASSERT_TRUE(via) << via.error().to_string();
  EXPECT_EQ(via->body, "via proxy");
  // An HTTP proxy gets the full URL in the request line, and here it holds the host name, not the
  // address the resolver gave.
  EXPECT_EQ(proxy.requests().at(0).target, "http://behind.invalid/x");
  auto inside = proxied.send(Request::get("http://inside.invalid/x"));
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().kind, ErrorKind::RefusedByPolicy);
  EXPECT_EQ(proxied.send(Request::get("http://nowhere.invalid/x")).error().kind, ErrorKind::Resolve);
  EXPECT_EQ(resolved, (std::vector<std::string>{"behind.invalid", "inside.invalid", "nowhere.invalid"}));
  // Three names were resolved but one request reached the proxy: the other two failed before it
  // was asked.
  EXPECT_EQ(proxy.request_count(), 1u);
}

TEST(HttpClientTest, BadInputIsRefusedBeforeAnythingIsSent) {
  LocalServer server(routes);
  Client client = make_client();
  struct Case {
    Request request;
    ErrorKind kind;
  };
  // The first five fail on the URL: no scheme, a scheme other than http and https, a space in the
  // host, an unclosed bracket. The last three use a working URL, so only the header or the method
  // can cause the refusal; a line break in either would otherwise start a new line in the request.
  std::vector<Case> cases = {
      {Request::get("not a url"), ErrorKind::InvalidUrl},
      {Request::get("ftp://127.0.0.1/file"), ErrorKind::InvalidUrl},
      {Request::get("file:///etc/passwd"), ErrorKind::InvalidUrl},
      {Request::get("http://a b/"), ErrorKind::InvalidUrl},
      {Request::get("http://[::1/"), ErrorKind::InvalidUrl},
      {Request{"GET", server.url("/ok"), {{"X-A", "a\r\nX-Injected: 1"}}, {}, {}}, ErrorKind::InvalidRequest},
      {Request{"GET", server.url("/ok"), {{"Bad Name", "a"}}, {}, {}}, ErrorKind::InvalidRequest},
      {Request{"GET /x HTTP/1.1\r\n", server.url("/ok"), {}, {}, {}}, ErrorKind::InvalidRequest},
  };
  for (const Case& c : cases) {
    auto response = client.send(c.request);
    ASSERT_FALSE(response) << c.request.url;
    EXPECT_EQ(response.error().kind, c.kind) << c.request.url << ": " << response.error().to_string();
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClientTest, ConnectionFailureIsAConnectError) {
  // The port comes from a server that the inner block has already destroyed, so nothing is
  // expected to listen on it.
  int port;
  {
    LocalServer closed(routes);
    port = closed.port();
  }
  Client client = make_client();
  auto response = client.send(Request::get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::Connect);
  EXPECT_EQ(response.error().message, "error trying to connect");
}

TEST(HttpClientTest, OneClientServesManyThreads) {
  LocalServer server(routes);
  Client client = make_client();
  // Atomic because eight threads add to it at once; 8 threads with 5 requests each give 40.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto response = client.send(Request::get(server.url("/ok")));
        if (response && response->body == "hello") ++ok;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), 40);
}

TEST(HttpClientTest, IdleConnectionsFollowThePoolSettings) {
  struct Case {
    std::optional<std::size_t> per_host;
    std::optional<std::chrono::milliseconds> idle_timeout;
    std::chrono::milliseconds pause;
    int connections;  // for three sequential requests
  };
  // Three requests in a row open one connection when it is reused and three when it is not. In the
  // last row the 30 ms pause outlasts the 1 ms idle time-out, so each request finds the previous
  // connection too old.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0ms, 1},  // default: reused
      {32, 90s, 0ms, 1},
      {0, std::nullopt, 0ms, 3},            // nothing kept idle
      {32, 1ms, 30ms, 3},                   // closed once idle past the time-out
  };
  for (const auto& c : cases) {
    testing::KeepAliveServer server("ok", "text/plain");
    {
      // The inner scope ends the client, and its pool with it, before the server's count is read.
      ClientBuilder builder;
      if (c.per_host) builder.max_idle_per_host(*c.per_host);
      if (c.idle_timeout) builder.idle_timeout(*c.idle_timeout);
      Client client = *builder.build();
      for (int i = 0; i < 3; ++i) {
        if (i > 0) std::this_thread::sleep_for(c.pause);
        auto response = client.send(Request::get(server.base() + "/"));
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->body, "ok");
      }
    }
    EXPECT_EQ(server.accepted(), c.connections) << (c.per_host ? *c.per_host : 99);
  }
}

}  // namespace
}  // namespace rudivir::http

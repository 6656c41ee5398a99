// The A2A channel of the platform: the RPC mount path from the card, the answer conversion,
// the card route with its entity tag, and the Origin gate in front of both routes.
#include <gtest/gtest.h>

#include "a2a/card.h"
#include "a2a/card_serving.h"
#include "a2a/executor.h"
#include "core/async/block_on.h"
#include "core/json.h"
#include "core/log.h"
#include "orlan/a2a/router.h"
#include "orlan/tests/platform_test_util.h"

namespace rudivir::orlan {
namespace {

// Answers a request with the very message it received: the message is moved into the outcome and
// the event sink stays unused. The routing tests need an executor to build a service, but none of
// them looks at what it produces.
class Silent final : public a2a::A2aExecutor {
 public:
  boost::asio::awaitable<a2a::ExecutorResult> execute(a2a::RequestContext, a2a::Message message,
                                                      a2a::ExecutorEventSink&) override {
    co_return a2a::ExecutorOutcome(std::move(message));
  }
  std::vector<std::string> output_modes() const override { return {"text/plain"}; }
};

// Builds a service whose card advertises the given URL as its RPC interface. No test connects to
// that address; what matters is its path, which the router turns into the mount point, so the
// default yields /a2a/rpc and a URL without a path makes the router build fail.
std::shared_ptr<a2a::A2aServiceCore> service(std::string url = "http://example.test:9/a2a/rpc") {
  return std::make_shared<a2a::A2aServiceCore>(a2a::base_agent_card("echo", "says it back", {}), std::move(url),
                                               std::make_shared<Silent>());
}

TEST(A2aRouter, MountPathFromTheCard) {
  // One text serves five cases: a missing list, a list of the wrong type, a binding that is not
  // text and a JSONRPC entry without a URL are all reported as having no JSONRPC interface.
  const std::string none =
      "configuration error: A2A service card advertises no JSONRPC interface, so there is no path to mount its RPC "
      "endpoint at";
  struct Case {
    const char* name;
    std::string card;
    std::string outcome;  // the path, or the error's display text (a prefix when it ends with "…")
  };
  const Case cases[] = {
      {"lower-case binding", R"({"supportedInterfaces":[{"protocolBinding":"jsonrpc","url":"https://h/a2a/rpc"}]})",
       "/a2a/rpc"},
      {"second interface", R"({"supportedInterfaces":[{"protocolBinding":"GRPC","url":"https://h/g"},)"
                           R"({"protocolBinding":"JsonRpc","url":"https://h/x/y?q=1#f"}]})",
       "/x/y"},
      {"first JSONRPC without url", R"({"supportedInterfaces":[{"protocolBinding":"JSONRPC"},)"
                                    R"({"protocolBinding":"JSONRPC","url":"https://h/late"}]})",
       none},
      {"no interfaces", R"({"name":"x"})", none},
      {"interfaces not an array", R"({"supportedInterfaces":{}})", none},
      {"binding not text", R"({"supportedInterfaces":[{"protocolBinding":1,"url":"https://h/a"}]})", none},
      {"root path", R"({"supportedInterfaces":[{"protocolBinding":"JSONRPC","url":"https://h/"}]})",
       "configuration error: A2A service card advertises interface URL 'https://h/', whose path is the site root; "
       "mounting the RPC endpoint there would collide with the application's own root route"},
      {"no path", R"({"supportedInterfaces":[{"protocolBinding":"JSONRPC","url":"https://h"}]})",
       "configuration error: A2A service card advertises interface URL 'https://h', whose path is the site root…"},
      {"relative url", R"({"supportedInterfaces":[{"protocolBinding":"JSONRPC","url":"/a2a"}]})",
       "configuration error: A2A service card advertises an unparseable interface URL: …"},
      {"path normalised", R"({"supportedInterfaces":[{"protocolBinding":"JSONRPC","url":"https://h/a/../b c"}]})",
       "/b%20c"},
  };
  for (const Case& c : cases) {
    // The parse result is dereferenced unchecked, so the card in a new case must be well-formed
    // JSON, even where its content is meant to be refused.
    auto got = a2a_rpc_mount_path(*core::read_json_value(c.card));
    // Path and error text are folded into one string, so a single comparison covers success and
    // failure. A case that expects a path therefore fails with the error text in view.
    std::string text = got ? *got : got.error().message();
    // The ellipsis takes several bytes in UTF-8, so its length is taken from the literal rather
    // than counted as one character. What remains must be a prefix of the actual text.
    if (c.outcome.ends_with("…")) {
      EXPECT_TRUE(text.starts_with(c.outcome.substr(0, c.outcome.size() - std::string_view("…").size())))
          << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.outcome) << c.name;
    }
  }
  // The overload for a whole service must reach the same path as the one that reads a bare card.
  EXPECT_EQ(a2a_rpc_mount_path(*service()), "/a2a/rpc");
}

TEST(A2aRouter, AnswerConversion) {
  // The capture has to exist before the conversions run, because the warnings counted at the end
  // are logged while the headers are converted.
  core::ScopedLogCapture capture;
  struct Case {
    std::uint16_t status;
    int want;
    bool body;
  };
  // Statuses from 200 to 999 pass through; 99, 100, 150 and 1000 turn into 500 but keep the body.
  // 204 and 304 keep their status and lose the body they were given, since HTTP allows them none.
  for (Case c : {Case{200, 200, true}, Case{150, 500, true}, Case{100, 500, true}, Case{99, 500, true},
                 Case{1000, 500, true}, Case{204, 204, false}, Case{304, 304, false}, Case{999, 999, true}}) {
    http::Response r = a2a_answer_to_response(c.status, std::string("{}"), {});
    EXPECT_EQ(r.status, c.want) << c.status;
    EXPECT_EQ(r.body, c.body ? "{}" : "") << c.status;
  }
  // A header that cannot be written is left out and the rest of the answer stands. The space in a
  // name and the carriage return in a value are refused, while a tab inside a value is legal. Four
  // headers go in, two come out, and the other two account for the two warnings expected below.
  http::Response r = a2a_answer_to_response(
      200, std::nullopt, {{"etag", "\"a\""}, {"bad name", "x"}, {"x-cr", "a\rb"}, {"x-tab", "a\tb"}});
  EXPECT_EQ(r.headers.get("etag"), "\"a\"");
  EXPECT_EQ(r.headers.get("x-tab"), "a\tb");
  EXPECT_EQ(r.headers.size(), 2u);
  std::size_t warned = 0;
  for (const auto& e : capture.events()) warned += e.event == "orlan.a2a.card_header_unencodable";
  EXPECT_EQ(warned, 2u);
}

TEST(A2aRouter, CardRouteAndGateOnARunningPlatform) {
  // The test keeps its own handle on the service, so the expected tag and body can be built from
  // the same card the platform serves. This relies on build_served_card giving the same result for
  // the same service on each call.
  auto svc = service();
  Orlan app = testing::local_app();
  // The configuration is copied, changed and set back before the application is moved into the
  // running platform; after that move the local object can no longer be used to alter it.
  OrlanConfig c = app.config();
  c.a2a_allowed_origins = {"https://app.example"};
  // Curl sends no Origin header unless told to, so the plain requests below depend on this
  // setting, while a foreign origin must still be refused.
  c.a2a_allow_absent_origin = true;
  app.set_config(std::move(c));
  app.set_a2a_service(svc);
  testing::RunningPlatform platform(std::move(app));
  ASSERT_NE(platform.port(), 0);
  const std::string url = platform.url("/.well-known/agent-card.json");
  auto full = testing::curl(url);
  EXPECT_EQ(full.status, 200);
  const std::string etag = a2a::build_served_card(*svc).etag;
  EXPECT_NE(full.headers.find("Cache-Control: public, max-age=300"), std::string::npos) << full.headers;
  EXPECT_NE(full.headers.find(etag), std::string::npos) << full.headers;
  EXPECT_EQ(full.body, a2a::build_served_card(*svc).body);
  // The card's own headers come in name order, as they always have; a 304 leaves out the
  // content type.
  auto in_order = [](const std::string& head, std::vector<std::string> names) {
    std::size_t at = 0;
    for (const auto& name : names) {
      const std::size_t found = head.find("\r\n" + name + ": ", at);
      if (found == std::string::npos) return false;
      at = found + 1;
    }
    return true;
  };
  EXPECT_TRUE(in_order(full.headers, {"Cache-Control", "Content-Type", "ETag", "Last-Modified"})) << full.headers;
  // The three forms that must count as a match are the exact tag, a list with the tag in second
  // place, and the star.
  for (std::string condition : {etag, "\"other\", " + etag, std::string("*")}) {
    auto cached = testing::curl("-H 'If-None-Match: " + condition + "' " + url);
    EXPECT_EQ(cached.status, 304) << condition;
    EXPECT_EQ(cached.body, "") << condition;
    EXPECT_TRUE(in_order(cached.headers, {"Cache-Control", "ETag", "Last-Modified"})) << cached.headers;
    EXPECT_EQ(cached.headers.find("Content-Type"), std::string::npos) << cached.headers;
  }
  EXPECT_EQ(testing::curl("-H 'If-None-Match: \"other\"' " + url).status, 200);
  // A value with a byte above 0x7E counts as absent: the full card.
  EXPECT_EQ(testing::curl("-H $'If-None-Match: " + etag + "\\xc3\\xa9' " + url).status, 200);

  EXPECT_EQ(testing::curl("-H 'Origin: https://app.example' " + url).status, 200);
  auto refused = testing::curl("-H 'Origin: https://evil.example' " + url);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "origin not allowed");
  // The same refusal on the RPC path shows that the gate covers both routes, not the card alone.
  auto rpc = testing::curl("-H 'Origin: https://evil.example' -X POST --data '{}' " + platform.url("/a2a/rpc"));
  EXPECT_EQ(rpc.status, 403);
  // An empty object is no valid JSON-RPC call, yet the status is 200, because JSON-RPC reports
  // such errors in the body. The check is that a request without an origin gets past the gate to
  // the endpoint.
  auto reached = testing::curl("-X POST -H 'content-type: application/json' --data '{}' " + platform.url("/a2a/rpc"));
  EXPECT_EQ(reached.status, 200) << reached.body;
}

// The bytes on the wire, requests sent together on one connection: a 304 is its three
// headers and nothing after the blank line (the next answer follows at once), a 200 carries
// the card with its length. The date is the only part that varies.
TEST(A2aRouter, CardAnswersOnTheWire) {
  auto svc = service();
  Orlan app = testing::local_app();
  OrlanConfig c = app.config();
  c.a2a_allow_absent_origin = true;
  app.set_config(std::move(c));
  app.set_a2a_service(svc);
  testing::RunningPlatform platform(std::move(app));
  ASSERT_NE(platform.port(), 0);
  const a2a::ServedAgentCard served = a2a::build_served_card(*svc);
  // The tag is pasted into a single-quoted Python string, so it must hold no single quote or
  // backslash. Six requests go out together, followed by a seventh that asks for the connection to
  // be closed; without that one the read loop would see no end of stream and run into its timeout.
  // The date is replaced by a fixed mark so that the remaining bytes can be compared exactly.
  auto r = testing::run_python("etag = '" + served.etag + "'\n" + R"PY(
import re, socket, sys
port = int(sys.argv[1])
get = "GET /.well-known/agent-card.json HTTP/1.1\r\nHost: x\r\n"
conditions = [etag, None, '"other", ' + etag, "*", '"other"', etag]
s = socket.create_connection(("127.0.0.1", port)); s.settimeout(10)
s.sendall("".join(get + ("If-None-Match: %s\r\n" % c if c else "") + "\r\n" for c in conditions).encode()
          + b"GET /.well-known/agent-card.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk: break
    data += chunk
print(re.sub(rb"Last-Modified: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT", b"Last-Modified: <date>", data).decode())
)PY",
                               platform.port());
  const std::string not_modified = "HTTP/1.1 304 Not Modified\r\nCache-Control: public, max-age=300\r\nETag: " +
                                   served.etag + "\r\nLast-Modified: <date>\r\n\r\n";
  const std::string head = "HTTP/1.1 200 OK\r\nCache-Control: public, max-age=300\r\nContent-Type: application/json\r\n"
                           "ETag: " + served.etag + "\r\nLast-Modified: <date>\r\n";
  const std::string full = head + "Content-Length: " + std::to_string(served.body.size()) + "\r\n\r\n" + served.body;
  // Only the answer to the closing request carries the Connection header, which is written between
  // the card's own headers and the length.
  const std::string last =
      head + "Connection: close\r\nContent-Length: " + std::to_string(served.body.size()) + "\r\n\r\n" + served.body;
  // The order follows the conditions sent: matching tag, none, list with the tag, star, foreign
  // tag, matching tag, and the closing request without a condition. A stray body byte after a 304
  // would shift the following text and break the equality. The final newline comes from Python's
  // print.
  EXPECT_EQ(r.out, not_modified + full + not_modified + not_modified + full + not_modified + last + "\n");
}

TEST(A2aRouter, BuildFailsOnACardWithoutAPath) {
  Orlan app = testing::local_app();
  OrlanConfig c = app.config();
  c.a2a_allow_absent_origin = true;
  app.set_config(std::move(c));
  app.set_a2a_service(service("https://example.test"));
  // Setting the service reports nothing; the card's missing path surfaces when the router is
  // built, as an error value.
  auto built = app.router();
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().message().starts_with("configuration error: A2A service card advertises interface URL"))
      << built.error().message();
}

}  // namespace
}  // namespace rudivir::orlan

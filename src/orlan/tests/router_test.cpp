/*
 * Exercises routing, header storage, request extensions and JSON body checks in memory, without a
 * socket. Router tests build a local Router, send requests through call, and read from the echo
 * handler's body which route won and what it captured. The coroutines run on one thread pool
 * shared by these tests, while the test thread blocks for the result.
 */
#include "orlan/router.h"

#include "core/async/block_on.h"
#include "core/async/executor_host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace rudivir::orlan::http {
namespace {

using boost::asio::awaitable;

// Built on first use and kept until the process exits, so the tests do not each start a thread.
core::async::ThreadPoolHost& host() {
  static core::async::ThreadPoolHost h("orlan-router", 1);
  return h;
}

// Runs one request to completion. With stable set it goes through call_stable instead of call. A
// failed run marks the test as failed and yields a default Response, so the caller's later checks
// still execute.
Response call(const Router& r, std::string method, std::string target, bool stable = false) {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  auto out = core::async::block_on(host(), stable ? r.call_stable(std::move(req)) : r.call(std::move(req)));
  EXPECT_TRUE(out.has_value());
  return out ? std::move(*out) : Response{};
}

// Answers "<tag> <template> <captures...>".
Handler echo(std::string tag) {
  // An awaitable starts suspended, and the coroutine reads tag through the lambda object. The
  // stored handler must therefore stay alive until the coroutine has finished.
  return [tag](Request req) -> awaitable<Response> {
    std::string body = tag;
    if (auto* m = req.extensions.get<MatchedPath>()) body += " " + m->template_path;
    if (auto* p = req.extensions.get<PathParams>())
      for (auto& [k, v] : p->values) body += " " + k + "=" + v;
    co_return Response::text(200, body);
  };
}

TEST(RouterTest, MatchingTable) {
  Router r;
  r.get("/", echo("root"))
      .get("/users/{id}", echo("user"))
      .get("/users/me", echo("me"))
      .post("/users/{id}", echo("post-user"))
      .get("/files/{*rest}", echo("files"))
      .get("/files/{name}", echo("file"))
      .get("/a/{x}/b/{y}", echo("ab"));

  // The query is cut off before matching and captures are percent-decoded, so a%20b arrives as "a
  // b". A known path with the wrong method gives 405, an unknown path 404, both with empty bodies.
  // The fourteen-segment target checks that a catch-all takes a long tail whole.
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
  } cases[] = {
      {"GET", "/", 200, "root /"},
      {"GET", "/users/42?x=1", 200, "user /users/{id} id=42"},
      {"GET", "/users/me", 200, "me /users/me"},  // the literal beats the capture
      {"POST", "/users/7", 200, "post-user /users/{id} id=7"},
      {"GET", "/users/a%20b", 200, "user /users/{id} id=a b"},
      {"GET", "/files/x/y/z.txt", 200, "files /files/{*rest} rest=x/y/z.txt"},
      {"GET", "/files/one", 200, "file /files/{name} name=one"},  // the capture beats the catch-all
      {"GET", "/files/1/2/3/4/5/6/7/8/9/10/11/12/13/14", 200, "files /files/{*rest} rest=1/2/3/4/5/6/7/8/9/10/11/12/13/14"},
      {"GET", "/a/1/b/2", 200, "ab /a/{x}/b/{y} x=1 y=2"},
      {"GET", "/users", 404, ""},
      {"GET", "/users/1/extra", 404, ""},
      {"GET", "/nothing", 404, ""},
      {"DELETE", "/users/7", 405, ""},
  };
  for (const Case& c : cases) {
    // A call that does not hold the routes (a listener's) routes alike.
    for (bool stable : {false, true}) {
      Response resp = call(r, c.method, c.target, stable);
      EXPECT_EQ(resp.status, c.status) << c.method << " " << c.target << " " << stable;
      EXPECT_EQ(resp.body, c.body) << c.method << " " << c.target << " " << stable;
    }
  }
  // HEAD is listed although only GET and POST were registered, because a GET route answers it too.
  EXPECT_EQ(call(r, "DELETE", "/users/7").headers.get("allow"), "GET, HEAD, POST");
  EXPECT_EQ(call(r, "DELETE", "/users/7", true).headers.get("allow"), "GET, HEAD, POST");
  EXPECT_EQ(call(r, "HEAD", "/users/me", true).headers.get("content-length"), "12");  // "me /users/me"
}

TEST(RouterTest, HeadIsAnsweredByGetWithoutBody) {
  Router r;
  r.get("/x", echo("hello"));
  Response resp = call(r, "HEAD", "/x");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "");
  EXPECT_EQ(resp.headers.get("content-length"), "8");  // "hello /x"

  // A HEAD handler of its own wins.
  r.route("/x", "HEAD", echo("own"));
  // The explicit handler's body comes back as it was made; only an answer borrowed from GET has
  // its body removed.
  EXPECT_EQ(call(r, "HEAD", "/x").body, "own /x");
}

TEST(RouterTest, NestMergeAndFallback) {
  Router api;
  // Once nested, "/" becomes exactly /api, with no trailing slash, and handlers see the full
  // template including the prefix.
  api.get("/", echo("api-root")).get("/items/{id}", echo("item"));
  Router other;
  // Merging adds no prefix, so this path is spelled in full to meet the nested one. The fallback
  // comes along with the merge and later answers /zzz.
  other.post("/api/items/{id}", echo("item-post"));
  other.fallback([](Request) -> awaitable<Response> { co_return Response::text(404, "custom"); });

  Router app;
  app.nest("/api", api).merge(other);
  EXPECT_EQ(call(app, "GET", "/api").body, "api-root /api");
  EXPECT_EQ(call(app, "GET", "/api/items/3").body, "item /api/items/{id} id=3");
  // Merging joined the methods of the same path.
  EXPECT_EQ(call(app, "POST", "/api/items/3").body, "item-post /api/items/{id} id=3");
  Response miss = call(app, "GET", "/zzz");
  EXPECT_EQ(miss.status, 404);
  EXPECT_EQ(miss.body, "custom");
  // Nesting copied the routes: the original router is unchanged.
  EXPECT_EQ(call(api, "GET", "/api").status, 404);
}

TEST(RouterTest, LayerWrapsOnlyRoutesPresentAndTheFallback) {
  auto tag_layer = [](std::string tag) {
    // The returned handler holds its own copy of inner, so each added layer keeps the chain
    // beneath it alive.
    return Layer([tag](Handler inner) -> Handler {
      return [tag, inner](Request req) -> awaitable<Response> {
        auto pending = inner(std::move(req));
      Response r = co_await std::move(pending);
        // The header is added after the inner handler has finished, so the innermost layer's tag
        // comes first: "one", then "two".
        r.headers.add("x-layer", tag);
        co_return r;
      };
    });
  };
  Router r;
  r.get("/before", echo("b"));
  r.layer(tag_layer("one"));
  r.get("/after", echo("a"));
  r.layer(tag_layer("two"));

  EXPECT_EQ(call(r, "GET", "/before").headers.get_all("x-layer"), (std::vector<std::string_view>{"one", "two"}));
  EXPECT_EQ(call(r, "GET", "/after").headers.get_all("x-layer"), (std::vector<std::string_view>{"two"}));
  EXPECT_EQ(call(r, "GET", "/missing").headers.get_all("x-layer"), (std::vector<std::string_view>{"one", "two"}));
  // The answer for a method the path lacks passes through both layers as well, just like the
  // fallback above.
  EXPECT_EQ(call(r, "PUT", "/before").headers.get_all("x-layer"), (std::vector<std::string_view>{"one", "two"}));
}

TEST(RouterTest, MalformedTemplatesAreRefused) {
  Router r;
  // In order: no leading slash, an unclosed brace, a catch-all that is not last, an empty name,
  // and a capture sharing its segment with literal text. Each is refused at registration, before
  // any request.
  for (const char* bad : {"no-slash", "/a/{", "/a/{*rest}/b", "/a/{}", "/a/x{y}"})
    EXPECT_THROW(r.get(bad, echo("x")), std::invalid_argument) << bad;
}

TEST(HeadersTest, RefuseControlBytes) {
  Headers h;
  EXPECT_TRUE(h.add("x-ok", "a\tb"));
  EXPECT_FALSE(h.add("x-bad", "a\r\nset-cookie: evil=1"));
  // The explicit length of 3 keeps the zero byte and what follows; built from the literal alone,
  // the string would end at "a".
  EXPECT_FALSE(h.add("x-bad", std::string("a\0b", 3)));
  EXPECT_FALSE(h.add("bad name", "v"));
  // A refused set leaves the earlier value in place, as the next lines show.
  EXPECT_FALSE(h.set("x-ok", "line\n"));
  EXPECT_EQ(h.get("X-OK"), "a\tb");
  EXPECT_EQ(h.size(), 1u);
  h.add("x-ok", "second");
  // Replaces both stored values with one, where add would have appended a third.
  h.set("x-ok", "only");
  EXPECT_EQ(h.get_all("x-ok"), (std::vector<std::string_view>{"only"}));
}

// Both checks at every place of values long and short (the loops take whole blocks of bytes
// and then the rest one by one): a value check refuses control bytes but tab, and DEL; the
// printable check refuses those and every byte above 0x7E as well.
TEST(HeadersTest, ByteChecksAtEveryPlace) {
  struct Case {
    unsigned char byte;
    bool valid, printable;
  } cases[] = {
      {0x00, false, false}, {0x08, false, false}, {'\t', true, true},   {'\n', false, false},
      {'\r', false, false}, {0x1F, false, false}, {' ', true, true},    {'~', true, true},
      {0x7F, false, false}, {0x80, true, false},  {0xC3, true, false}, {0xFF, true, false},
  };
  for (const Case& c : cases) {
    // The lengths sit on and next to 8, 16 and 32, where a loop over blocks hands over to the
    // byte-by-byte rest.
    for (std::size_t length : {1u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 64u, 100u}) {
      // First, middle and last place: for length 17 these are 0, 8 and 16, the last falling just
      // past a block of 16.
      for (std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
        std::string value(length, 'a');
        // The other bytes are all 'a', which passes both checks, so this byte alone decides the
        // result. Where char is signed, 0x80 and above become negative here, and the checks must
        // still treat them as high bytes.
        value[at] = static_cast<char>(c.byte);
        EXPECT_EQ(valid_header_value(value), c.valid) << int(c.byte) << " " << length << " " << at;
        EXPECT_EQ(printable_ascii(value), c.printable) << int(c.byte) << " " << length << " " << at;
      }
    }
  }
  EXPECT_TRUE(valid_header_value(""));
  EXPECT_TRUE(printable_ascii(""));
}

// Values inserted as made, two of them aliasing one block: found under their own types,
// replaced like any other value, and the block let go with the last of them.
TEST(ExtensionsTest, SharedValuesAreFoundAndReplaced) {
  struct Pair {
    MatchedPath path;
    PathParams params;
  };
  // Observes the block without owning it, so expiry shows exactly when the last owner lets go.
  std::weak_ptr<Pair> watch;
  {
    Extensions e;
    auto block = std::make_shared<Pair>(Pair{MatchedPath{"/a/{x}"}, PathParams{{{"x", "1"}}}});
    watch = block;
    // The pointer refers to a member but shares ownership of the whole Pair, so either entry alone
    // keeps both members alive.
    e.insert_shared(std::shared_ptr<MatchedPath>(block, &block->path));
    e.insert_shared(std::shared_ptr<PathParams>(block, &block->params));
    // Equal addresses show that the value was stored as given, not copied.
    EXPECT_EQ(e.get<MatchedPath>(), &block->path);
    EXPECT_EQ(e.get<PathParams>()->get("x"), "1");
    block.reset();
    EXPECT_FALSE(watch.expired());  // held by the extensions
    e.insert(MatchedPath{"/b"});
    EXPECT_EQ(e.get<MatchedPath>()->template_path, "/b");
    EXPECT_FALSE(watch.expired());  // the parameters still point into it
    e.insert(PathParams{});
    // Expires while the extensions still exist, so replacing the values released the block, not
    // the end of the scope.
    EXPECT_TRUE(watch.expired());
  }
}

}  // namespace
}  // namespace rudivir::orlan::http

#include "orlan/json_body.h"

namespace rudivir::orlan::http {
namespace {

TEST(JsonBodyTest, ContentTypeAndParse) {
  // Without a content type the header is left out altogether, which is different from sending an
  // empty one.
  auto make = [](std::optional<std::string> ct, std::string body) {
    Request r;
    r.method = "POST";
    if (ct) r.headers.add("content-type", *ct);
    r.body = std::move(body);
    return r;
  };
  // These arrays sit on either side of the nesting limit: 127 levels are accepted and 128 give
  // 400, although both are well-formed JSON.
  std::string deep128(128, '[');
  deep128 += std::string(128, ']');
  std::string deep127(127, '[');
  deep127 += std::string(127, ']');
  struct Case {
    std::optional<std::string> ct;
    std::string body;
    unsigned status;  // 0: accepted
  } cases[] = {
      {"application/json", R"({"a":1})", 0},
      {"Application/JSON; charset=utf-8", "[1,2]", 0},
      {"application/problem+json", "null", 0},
      {std::nullopt, "{}", 415},
      {"text/plain", "{}", 415},
      {"application/jsonx", "{}", 415},
      {"application/json", "{bad", 400},
      {"application/json", "", 400},
      {"application/json", deep127, 0},
      {"application/json", deep128, 400},
  };
  for (const Case& c : cases) {
    auto out = json_body(make(c.ct, c.body));
    if (c.status == 0) {
      EXPECT_TRUE(out.has_value()) << c.body.substr(0, 20);
    } else {
      // Stops here on unexpected success, since the next line reads the error. Only the first 20
      // characters are printed because the nested bodies run to about 256.
      ASSERT_FALSE(out.has_value()) << c.body.substr(0, 20);
      EXPECT_EQ(out.error().status, c.status) << c.body.substr(0, 20);
    }
  }
}

}  // namespace
}  // namespace rudivir::orlan::http

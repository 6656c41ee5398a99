#include "url/url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "crypto/hex.h"

namespace rudivir::url {
namespace {

struct Case {
  const char* input;
  const char* base;    // nullptr: parsed as an absolute URL
  const char* href;    // nullptr: the parse fails
  const char* origin;
};

// Expected values were taken once from a browser-grade implementation
// (Node.js's WHATWG URL class) and frozen here.
constexpr Case kCases[] = {
    {"http://0x7f.1/", nullptr, "http://127.0.0.1/", "http://127.0.0.1"},
    {"http://2130706433/", nullptr, "http://127.0.0.1/", "http://127.0.0.1"},
    {"http://0177.0.0.1/", nullptr, "http://127.0.0.1/", "http://127.0.0.1"},
    {"http://127.1/", nullptr, "http://127.0.0.1/", "http://127.0.0.1"},
    {"http://0x7f000001/", nullptr, "http://127.0.0.1/", "http://127.0.0.1"},
    {"http://127.0.0.1./", nullptr, "http://127.0.0.1/", "http://127.0.0.1"},
    {"http://1.2.3.4.5/", nullptr, nullptr, nullptr},
    {"http://256.0.0.1/", nullptr, nullptr, nullptr},
    {"http://1.256/", nullptr, "http://1.0.1.0/", "http://1.0.1.0"},
    {"http://4294967295/", nullptr, "http://255.255.255.255/", "http://255.255.255.255"},
    {"http://4294967296/", nullptr, nullptr, nullptr},
    {"http://0x/", nullptr, "http://0.0.0.0/", "http://0.0.0.0"},
    {"http://09.0.0.1/", nullptr, nullptr, nullptr},
    {"http://1.2.3.09/", nullptr, nullptr, nullptr},
    {"http://foo.09/", nullptr, nullptr, nullptr},
    {"http://foo.0x4/", nullptr, nullptr, nullptr},
    {"http://127.0.0.1../", nullptr, "http://127.0.0.1../", "http://127.0.0.1.."},
    {"http://１２７.０.０.１/", nullptr, "http://127.0.0.1/", "http://127.0.0.1"},
    {"http://%31%32%37.0.0.1/", nullptr, "http://127.0.0.1/", "http://127.0.0.1"},
    {"http://[::1]/", nullptr, "http://[::1]/", "http://[::1]"},
    {"http://[0:0:0:0:0:0:0:1]:8080/x", nullptr, "http://[::1]:8080/x", "http://[::1]:8080"},
    {"http://[::ffff:127.0.0.1]/", nullptr, "http://[::ffff:7f00:1]/", "http://[::ffff:7f00:1]"},
    {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/", "http://[1:0:0:2::3]"},
    {"http://[1:0:0:0:2:0:0:3]/", nullptr, "http://[1::2:0:0:3]/", "http://[1::2:0:0:3]"},
    {"http://[2001:DB8::1]/", nullptr, "http://[2001:db8::1]/", "http://[2001:db8::1]"},
    {"http://[::]/", nullptr, "http://[::]/", "http://[::]"},
    {"http://[1::2::3]/", nullptr, nullptr, nullptr},
    {"http://[::1/", nullptr, nullptr, nullptr},
    {"http://[fe80::1%25en0]/", nullptr, nullptr, nullptr},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr, nullptr},
    {"http://[1:2:3:4:5:6:7]/", nullptr, nullptr, nullptr},
    {"http://[::1.2.3]/", nullptr, nullptr, nullptr},
    {"http://[::1.2.3.256]/", nullptr, nullptr, nullptr},
    {"http://[::01.2.3.4]/", nullptr, nullptr, nullptr},
    {"http://[1:2:3:4:5:6:7:1.2.3.4]/", nullptr, nullptr, nullptr},
    {"http://[:1]/", nullptr, nullptr, nullptr},
    {"http://[1:]/", nullptr, nullptr, nullptr},
    {"http://[64:ff9b::10.0.0.1]/", nullptr, "http://[64:ff9b::a00:1]/", "http://[64:ff9b::a00:1]"},
    {"http://Bücher.DE/", nullptr, "http://xn--bcher-kva.de/", "http://xn--bcher-kva.de"},
    {"http://faß.de/", nullptr, "http://xn--fa-hia.de/", "http://xn--fa-hia.de"},
    {"http://ＥＸＡＭＰＬＥ．com/", nullptr, "http://example.com/", "http://example.com"},
    // Hosts through UTS 46 processing, emoji labels included; hyphen places and label
    // lengths are not judged, joiners out of context and broken A-labels are.
    {"http://\xF0\x9F\x92\xA9.la/", nullptr, "http://xn--ls8h.la/", "http://xn--ls8h.la"},
    {"http://%F0%9F%92%A9.la/", nullptr, "http://xn--ls8h.la/", "http://xn--ls8h.la"},
    {"http://%E2%98%83.net/", nullptr, "http://xn--n3h.net/", "http://xn--n3h.net"},
    {"http://\xF0\x9F\x98\x80\xF0\x9F\x98\x80.example/", nullptr, "http://xn--e28ha.example/", "http://xn--e28ha.example"},
    {"http://\xE2\x9D\xA4.com/", nullptr, "http://xn--qei.com/", "http://xn--qei.com"},
    {"http://XN--N3H.net/", nullptr, "http://xn--n3h.net/", "http://xn--n3h.net"},
    {"http://xn--zca.XN--ZCA/", nullptr, "http://xn--zca.xn--zca/", "http://xn--zca.xn--zca"},
    {"http://\xC3\x9F.de/", nullptr, "http://xn--zca.de/", "http://xn--zca.de"},
    {"http://faß.ExAmple/", nullptr, "http://xn--fa-hia.example/", "http://xn--fa-hia.example"},
    {"http://βόλος.com/", nullptr, "http://xn--nxasmm1c.com/", "http://xn--nxasmm1c.com"},
    {"http://例子。测试/", nullptr, "http://xn--fsqu00a.xn--0zwm56d/", "http://xn--fsqu00a.xn--0zwm56d"},
    {"http://a%E3%80%82b/", nullptr, "http://a.b/", "http://a.b"},
    {"http://ab%C2%ADc.com/", nullptr, "http://abc.com/", "http://abc.com"},
    {"http://\xE2\x84\x8C.com/", nullptr, "http://h.com/", "http://h.com"},
    {"http://\xE2\x92\xB6.com/", nullptr, "http://a.com/", "http://a.com"},
    {"http://\xE2\x85\xAB.com/", nullptr, "http://xii.com/", "http://xii.com"},
    {"http://\xCA\xBCn.com/", nullptr, "http://xn--n-y6a.com/", "http://xn--n-y6a.com"},
    {"http://\xD8\xA7" "1.com/", nullptr, "http://xn--1-ymc.com/", "http://xn--1-ymc.com"},
    {"http://-\xC3\xA9.com/", nullptr, "http://xn----bga.com/", "http://xn----bga.com"},
    {"http://\xC3\xA9-.com/", nullptr, "http://xn----9fa.com/", "http://xn----9fa.com"},
    {"http://ab--\xC3\xA9.com/", nullptr, "http://xn--ab---epa.com/", "http://xn--ab---epa.com"},
    {"http://\xC3\xA9..com/", nullptr, "http://xn--9ca..com/", "http://xn--9ca..com"},
    {"http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xC3\xA9.com/", nullptr, "http://xn--aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-9eg.com/", "http://xn--aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-9eg.com"},
    {"http://a.b-.c/", nullptr, "http://a.b-.c/", "http://a.b-.c"},
    {"http://ab--c.d/", nullptr, "http://ab--c.d/", "http://ab--c.d"},
    {"http://a_b.com/", nullptr, "http://a_b.com/", "http://a_b.com"},
    {"http://example.com./", nullptr, "http://example.com./", "http://example.com."},
    {"http://a\xE2\x80\x8C" "b.com/", nullptr, nullptr, nullptr},
    {"http://%EF%BF%BD/", nullptr, nullptr, nullptr},
    {"http://xn--a.de/", nullptr, nullptr, nullptr},
    {"http://xn--/", nullptr, nullptr, nullptr},
    {"http://x。y/", nullptr, "http://x.y/", "http://x.y"},
    {"http://xn--nxasmq6b/", nullptr, "http://xn--nxasmq6b/", "http://xn--nxasmq6b"},
    {"http://XN--NXASMQ6B.com/", nullptr, "http://xn--nxasmq6b.com/", "http://xn--nxasmq6b.com"},
    {"http://xn--/", nullptr, nullptr, nullptr},
    {"http://ex%41mple.com/", nullptr, "http://example.com/", "http://example.com"},
    {"http://exa mple.com/", nullptr, nullptr, nullptr},
    {"http://ex<ample/", nullptr, nullptr, nullptr},
    {"http://ex%00ample/", nullptr, nullptr, nullptr},
    {"http://a%25b/", nullptr, nullptr, nullptr},
    {"http://-x.com/", nullptr, "http://-x.com/", "http://-x.com"},
    {"http://a_b.com/", nullptr, "http://a_b.com/", "http://a_b.com"},
    {"http://ⓐ.com/", nullptr, "http://a.com/", "http://a.com"},
    {"http://example.com:80/", nullptr, "http://example.com/", "http://example.com"},
    {"https://example.com:443/", nullptr, "https://example.com/", "https://example.com"},
    {"https://example.com:0443/", nullptr, "https://example.com/", "https://example.com"},
    {"http://example.com:65535/", nullptr, "http://example.com:65535/", "http://example.com:65535"},
    {"http://example.com:65536/", nullptr, nullptr, nullptr},
    {"http://example.com:8o/", nullptr, nullptr, nullptr},
    {"http://example.com:/", nullptr, "http://example.com/", "http://example.com"},
    {"ftp://example.com:21/", nullptr, "ftp://example.com/", "ftp://example.com"},
    {"ws://example.com:80/", nullptr, "ws://example.com/", "ws://example.com"},
    {"wss://example.com:443/", nullptr, "wss://example.com/", "wss://example.com"},
    {"foo://example.com:80/", nullptr, "foo://example.com:80/", "null"},
    {"http://user:pa ss@host/", nullptr, "http://user:pa%20ss@host/", "http://host"},
    {"http://us@er:p@ss@host/", nullptr, "http://us%40er:p%40ss@host/", "http://host"},
    {"http://:pw@host/", nullptr, "http://:pw@host/", "http://host"},
    {"http://user:@host/", nullptr, "http://user@host/", "http://host"},
    {"http://@host/", nullptr, "http://host/", "http://host"},
    {"http://user@/", nullptr, nullptr, nullptr},
    {"http://a/b/../c/./d/..", nullptr, "http://a/c/", "http://a"},
    {"http://a/b/%2e%2E/c/%2e/", nullptr, "http://a/c/", "http://a"},
    {"http://a/b/.%2e/c", nullptr, "http://a/c", "http://a"},
    {"http://a/../../x", nullptr, "http://a/x", "http://a"},
    {"http://a/b/c/.", nullptr, "http://a/b/c/", "http://a"},
    {"http://a\\b\\c", nullptr, "http://a/b/c", "http://a"},
    {"http://a/ <>\"`{}^|/", nullptr, "http://a/%20%3C%3E%22%60%7B%7D^|/", "http://a"},
    {"http://a/?q= '\"<>`#f `<>\"", nullptr, "http://a/?q=%20%27%22%3C%3E`#f%20%60%3C%3E%22", "http://a"},
    {"foo://a/?q= '\"<>`#f", nullptr, "foo://a/?q=%20'%22%3C%3E`#f", "null"},
    {"http://a/é?é#é", nullptr, "http://a/%C3%A9?%C3%A9#%C3%A9", "http://a"},
    {"  \thttp://a/\n b\r  ", nullptr, "http://a/%20b", "http://a"},
    {"HTTP://EXAMPLE.COM/Path", nullptr, "http://example.com/Path", "http://example.com"},
    {"http:example.com/", nullptr, "http://example.com/", "http://example.com"},
    {"http:/example.com/", nullptr, "http://example.com/", "http://example.com"},
    {"http:\\\\example.com\\a", nullptr, "http://example.com/a", "http://example.com"},
    {"http://", nullptr, nullptr, nullptr},
    {"http:///x", nullptr, "http://x/", "http://x"},
    {"//example.com/x", nullptr, nullptr, nullptr},
    {"x", nullptr, nullptr, nullptr},
    {"", nullptr, nullptr, nullptr},
    {"mailto:User@Example.COM", nullptr, "mailto:User@Example.COM", "null"},
    {"data:text/plain,a b", nullptr, "data:text/plain,a b", "null"},
    {"javascript:alert(1) ", nullptr, "javascript:alert(1)", "null"},
    {"foo:space ?q", nullptr, "foo:space ?q", "null"},
    {"foo://host/p?q#f", nullptr, "foo://host/p?q#f", "null"},
    {"foo://HOST/", nullptr, "foo://HOST/", "null"},
    {"foo://h%41st/", nullptr, "foo://h%41st/", "null"},
    {"foo://ex<ample/", nullptr, nullptr, nullptr},
    {"foo://[::1]/", nullptr, "foo://[::1]/", "null"},
    {"foo:///x", nullptr, "foo:///x", "null"},
    {"foo:/.//x", nullptr, "foo:/.//x", "null"},
    {"foo:/a/..//x", nullptr, "foo:/.//x", "null"},
    {"foo://", nullptr, "foo://", "null"},
    {"sc://ñ.com/", nullptr, "sc://%C3%B1.com/", "null"},
    {"file:///C:/a/../..", nullptr, "file:///C:/", "null"},
    {"file:///C|/x", nullptr, "file:///C:/x", "null"},
    {"file://localhost/etc/passwd", nullptr, "file:///etc/passwd", "null"},
    {"file://LOCALHOST/x", nullptr, "file:///x", "null"},
    {"file://host/share", nullptr, "file://host/share", "null"},
    {"file:c:\\foo\\bar", nullptr, "file:///c:/foo/bar", "null"},
    {"file:/x/y", nullptr, "file:///x/y", "null"},
    {"file://C:/x", nullptr, "file:///C:/x", "null"},
    {"file:..", nullptr, "file:///", "null"},
    {"file://[::1]/x", nullptr, "file://[::1]/x", "null"},
    {"FILE://x/y?z#w", nullptr, "file://x/y?z#w", "null"},
    {"http://example.com/%zz%41", nullptr, "http://example.com/%zz%41", "http://example.com"},
    {"http://[::127.0.0.1]/", nullptr, "http://[::7f00:1]/", "http://[::7f00:1]"},
    {"http://a:b@c:d@e/", nullptr, "http://a:b%40c%3Ad@e/", "http://e"},
    {"foo://h:99999/", nullptr, nullptr, nullptr},
    {"foo://h:/", nullptr, "foo://h/", "null"},
    {"blob:https://a.example:8443/uuid", nullptr, "blob:https://a.example:8443/uuid", "https://a.example:8443"},
    {"blob:foo://a/b", nullptr, "blob:foo://a/b", "null"},
    {"ws://h/p#f g", nullptr, "ws://h/p#f%20g", "ws://h"},
    {"http://h/p?a=b&c=%zz'", nullptr, "http://h/p?a=b&c=%zz%27", "http://h"},
    {"http://a.b.c.0x10/", nullptr, nullptr, nullptr},
    {"http://1.0x100.1/", nullptr, nullptr, nullptr},
    {"http://0x100000000/", nullptr, nullptr, nullptr},
    {"http://00000000000000000000000000000177.1/", nullptr, "http://127.0.0.1/", "http://127.0.0.1"},
    {"http://[0::0:0:0:0:0:0:0]/", nullptr, nullptr, nullptr},
    {"http://[0:0::0:0:1.2.3.4]/", nullptr, "http://[::102:304]/", "http://[::102:304]"},
    {"https://ex%2Eample.com./", nullptr, "https://ex.ample.com./", "https://ex.ample.com."},
    {"http://a..b/", nullptr, "http://a..b/", "http://a..b"},
    {"http://./", nullptr, "http://./", "http://."},
    {"http://../", nullptr, "http://../", "http://.."},
    {"non-spec:/..//p", nullptr, "non-spec:/.//p", "null"},
    // Node.js 20 prints "non-spec:" here; the standard's path state leaves one
    // empty segment after a final "..", as for special URLs.
    {"non-spec:/a/../..", nullptr, "non-spec:/", "null"},
    {"http://h/a/%2e./b", nullptr, "http://h/b", "http://h"},
    {"file:///a/b/../../../c", nullptr, "file:///c", "null"},
    {"file:///C:/../x", nullptr, "file:///C:/x", "null"},
    {"file:/C|", nullptr, "file:///C:", "null"},
    {"file://localhost/C:/x", nullptr, "file:///C:/x", "null"},
    {"../c", "http://a/b/d/e", "http://a/b/c", "http://a"},
    {"/x?y", "http://u:p@a:81/b/c?q#f", "http://u:p@a:81/x?y", "http://a:81"},
    {"?n", "http://a/b/c?q#f", "http://a/b/c?n", "http://a"},
    {"#g", "http://a/b/c?q#f", "http://a/b/c?q#g", "http://a"},
    {"", "http://a/b/c?q#f", "http://a/b/c?q", "http://a"},
    {"//h2/p", "https://a/b", "https://h2/p", "https://h2"},
    {"\\\\h2\\p", "https://a/b", "https://h2/p", "https://h2"},
    {"http:g", "http://a/b/c", "http://a/b/g", "http://a"},
    {"https:g", "http://a/b/c", "https://g/", "https://g"},
    {"#x", "mailto:a@b", "mailto:a@b#x", "null"},
    {"x", "mailto:a@b", nullptr, nullptr},
    {"d", "file:///C:/a/b", "file:///C:/a/d", "null"},
    {"/d", "file:///C:/a/b", "file:///C:/d", "null"},
    {"..\\..\\x", "file:///a/b/c", "file:///x", "null"},
    {"a", "foo://h/b/c", "foo://h/b/a", "null"},
};

TEST(UrlParse, MatchesReferenceTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("input: ") + c.input + (c.base ? std::string(" base: ") + c.base : ""));
    std::optional<Url> base;
    if (c.base != nullptr) {
      auto parsed_base = parse(c.base);
      ASSERT_TRUE(parsed_base.has_value());
      base = std::move(*parsed_base);
    }
    auto url = parse(c.input, base ? &*base : nullptr);
    if (c.href == nullptr) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->origin(), c.origin);
    // Serialising is idempotent: the href parses back to itself.
    auto again = parse(url->href());
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->href(), c.href);
  }
}

std::string to_hex(std::string_view bytes) { return crypto::hex_encode(bytes); }

// The frozen table still agrees with Node's URL class, where Node is installed: each
// row's href and origin, or its refusal. Texts travel hex-encoded to stay byte-exact.
TEST(UrlParse, ReferenceTableAgreesWithNode) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const auto dir = std::filesystem::temp_directory_path() / ("rudivir-url-node-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream in(dir / "cases.txt");
    for (const Case& c : kCases) in << to_hex(c.input) << ' ' << (c.base ? to_hex(c.base) : "-") << '\n';
  }
  const std::string script =
      "const fs=require('fs');const h=s=>Buffer.from(s,'hex').toString('utf8');"
      "const x=s=>Buffer.from(s,'utf8').toString('hex');"
      "for(const l of fs.readFileSync(process.argv[2],'utf8').split('\\n')){if(!l)continue;"
      "const [i,b]=l.split(' ');let r;"
      "try{const u=b==='-'?new URL(h(i)):new URL(h(i),h(b));r=x(u.href)+' '+x(u.origin);}"
      "catch(e){r='-';}console.log(r);}";
  {
    std::ofstream js(dir / "check.js");
    js << script;
  }
  const std::string command = "node '" + (dir / "check.js").string() + "' '" + (dir / "cases.txt").string() +
                              "' > '" + (dir / "out.txt").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream out(dir / "out.txt");
  std::string line;
  for (const Case& c : kCases) {
    ASSERT_TRUE(std::getline(out, line)) << "node stopped early";
    // Node 20 drops the empty segment that ".." leaves at the end of this path; the URL
    // standard (and the table) keeps it.
    if (std::string_view(c.input) == "non-spec:/a/../..") continue;
    const std::string expected = c.href ? to_hex(c.href) + ' ' + to_hex(c.origin) : "-";
    EXPECT_EQ(line, expected) << "input: " << c.input;
  }
  std::filesystem::remove_all(dir);
}

TEST(UrlParse, HostKindsAndValues) {
  struct HostCase {
    const char* input;
    HostKind kind;
    const char* serialized;
  };
  const HostCase cases[] = {
      {"http://0x7f.1/", HostKind::IPv4, "127.0.0.1"},
      {"http://[::ffff:127.0.0.1]/", HostKind::IPv6, "[::ffff:7f00:1]"},
      {"http://Example.COM/", HostKind::Domain, "example.com"},
      {"foo://Example.COM/", HostKind::Opaque, "Example.COM"},
      {"foo:///x", HostKind::Empty, ""},
      {"file:///x", HostKind::Empty, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse(c.input);
    ASSERT_TRUE(url.has_value());
    ASSERT_TRUE(url->host.has_value());
    EXPECT_EQ(url->host->kind, c.kind);
    EXPECT_EQ(url->host->serialize(), c.serialized);
  }
  auto v4 = parse("http://2130706433/");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->host->ipv4, 0x7f000001u);
  auto v6 = parse("http://[1:2::ff]/");
  ASSERT_TRUE(v6.has_value());
  const std::array<std::uint16_t, 8> expected{1, 2, 0, 0, 0, 0, 0, 0xff};
  EXPECT_EQ(v6->host->ipv6, expected);
  EXPECT_FALSE(parse("mailto:a@b")->host.has_value());
}

TEST(UrlParse, FailuresNameTheirCause) {
  struct FailCase {
    const char* input;
    ErrorKind kind;
  };
  const FailCase cases[] = {
      {"x", ErrorKind::MissingSchemeNonRelativeUrl},
      {"http://", ErrorKind::HostMissing},
      {"http://user@/", ErrorKind::InvalidCredentials},
      {"http://h:65536/", ErrorKind::PortOutOfRange},
      {"http://h:8o/", ErrorKind::PortInvalid},
      {"http://a%25b/", ErrorKind::DomainInvalidCodePoint},
      {"foo://a<b/", ErrorKind::HostInvalidCodePoint},
      {"http://1.2.3.4.5/", ErrorKind::IPv4TooManyParts},
      {"http://1.2.3.09/", ErrorKind::IPv4NonNumericPart},
      {"http://256.0.0.1/", ErrorKind::IPv4OutOfRangePart},
      {"http://[::1/", ErrorKind::IPv6Unclosed},
      {"http://[:1]/", ErrorKind::IPv6InvalidCompression},
      {"http://[1::2::3]/", ErrorKind::IPv6MultipleCompression},
      {"http://[1:2:3:4:5:6:7]/", ErrorKind::IPv6TooFewPieces},
      {"http://[fe80::1%25en0]/", ErrorKind::IPv6InvalidCodePoint},
      {"http://[::1.2.3.256]/", ErrorKind::IPv4InIPv6OutOfRangePart},
      {"http://[::1.2.3]/", ErrorKind::IPv4InIPv6TooFewParts},
      {"http://xn--/", ErrorKind::DomainToAscii},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse(c.input);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().kind, c.kind) << url.error().message();
  }
  EXPECT_EQ(parse("x").error().message(), "invalid URL: missing-scheme-non-relative-URL");
}

TEST(UrlParse, RefusesLabelsTheBidiAndAceRulesForbid) {
  // UTS 46 with CheckBidi refuses these; Node 20's parser lets them through. Refusing is
  // the safe side for a host that decides where traffic goes.
  for (const char* input : {"http://1\xD8\xA7.com/", "http://\xD9\xA1\xD9\xA2\xD9\xA3.com/",
                            "http://a\xD7\x90.com/", "http://xn--ab-.com/"}) {
    SCOPED_TRACE(input);
    auto url = parse(input);
    ASSERT_FALSE(url.has_value()) << url->href();
    EXPECT_EQ(url.error().kind, ErrorKind::DomainToAscii);
  }
  // Node refuses these too.
  for (const char* input : {"http://\xD7\x90" "a.com/", "http://\xD7\x90-.com/"}) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(parse(input).has_value());
  }
}

TEST(PercentDecode, PlainAndFormDecoding) {
  struct Case {
    std::string raw, plain, form;
  };
  const Case cases[] = {
      {"a+b%20c", "a+b c", "a b c"},
      {"%41%62", "Ab", "Ab"},
      {"100%", "100%", "100%"},
      {"%4", "%4", "%4"},
      {"%4g", "%4g", "%4g"},
      {"%zz", "%zz", "%zz"},
      {"%%41", "%A", "%A"},
      {"%2B", "+", "+"},  // an encoded plus stays a plus
      {"%C3%a9", "\xC3\xA9", "\xC3\xA9"},
      {"%ff%00", std::string("\xFF\0", 2), std::string("\xFF\0", 2)},  // bytes are not judged
      {"", "", ""},
      {"%", "%", "%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(percent_decode(c.raw), c.plain);
    EXPECT_EQ(percent_decode(c.raw, true), c.form);
  }
}

TEST(UrlParse, IllFormedUtf8ReadsAsReplacementCharacter) {
  auto url = parse("http://a/\xff\xfe?\xc3");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "http://a/%EF%BF%BD%EF%BF%BD?%EF%BF%BD");
}

TEST(UrlParse, LongPortDigitRunsStayBounded) {
  EXPECT_EQ(parse("http://h:" + std::string(5000, '0') + "81/")->href(), "http://h:81/");
  EXPECT_EQ(parse("http://h:" + std::string(5000, '9') + "/").error().kind, ErrorKind::PortOutOfRange);
}

TEST(UrlParse, EffectivePortAndPathname) {
  auto url = parse("https://h/a/b?q");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->effective_port(), 443);
  EXPECT_EQ(url->pathname(), "/a/b");
  EXPECT_EQ(url->href(true), "https://h/a/b?q");
  EXPECT_EQ(parse("foo://h/")->effective_port(), std::nullopt);
  EXPECT_EQ(parse("http://h:8080/")->effective_port(), 8080);
}

// Random splices of the characters that steer the parser: nothing may crash,
// and a parsed URL's href must parse back to itself.
TEST(UrlParse, HrefIsAFixedPointOnRandomInput) {
  const char* const pieces[] = {"http:", "https:", "file:", "foo:", "ws:", "/", "//", "\\", ".", "..", "%2e",
                                "?", "#", "@", ":", "[", "]", "::1", "0x7f", "1", "256", "0", "a", "B",
                                "\xC3\xA9", "%41", "%zz", " ", "|", "C:", "localhost", "xn--", "-", "'", "\"",
                                "<", "^", "`", "{", "%00", "%25", "\xEF\xBC\x8E", "\xE3\x80\x82"};
  const char* const bases[] = {"http://a/b/c?q#f", "file:///C:/x/y", "foo://h/p/q", "mailto:x@y"};
  std::uint32_t seed = 12345;
  auto next = [&](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  std::vector<Url> parsed_bases;
  for (const char* b : bases) parsed_bases.push_back(*parse(b));
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    const auto count = 1 + next(10);
    for (std::uint32_t j = 0; j < count; ++j) input += pieces[next(std::size(pieces))];
    const Url* base = next(3) == 0 ? &parsed_bases[next(std::size(bases))] : nullptr;
    auto url = parse(input, base);
    if (!url) continue;
    const std::string href = url->href();
    auto again = parse(href);
    ASSERT_TRUE(again.has_value()) << input << " -> " << href << ": " << again.error().message();
    ASSERT_EQ(again->href(), href) << input;
  }
}

TEST(Ipv6Serialize, CompressesFirstLongestZeroRun) {
  EXPECT_EQ(serialize_ipv6({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3");
  EXPECT_EQ(serialize_ipv6({1, 0, 0, 2, 0, 0, 3, 4}), "1::2:0:0:3:4");
  EXPECT_EQ(serialize_ipv6({1, 0, 2, 0, 3, 0, 4, 0}), "1:0:2:0:3:0:4:0");
  EXPECT_EQ(serialize_ipv6({0, 0, 0, 0, 0, 0, 0, 0}), "::");
  EXPECT_EQ(serialize_ipv6({1, 0, 0, 0, 0, 0, 0, 0}), "1::");
}

}  // namespace
}  // namespace rudivir::url

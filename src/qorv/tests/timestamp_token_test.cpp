// Time-stamp tokens from `openssl ts -reply` and hand-built faulty ones (tsa_peer.py), the
// reply parser, and the client against an HTTP authority the test starts on 127.0.0.1.
#include "qorv/timestamp_token.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "crypto/sha.h"
#include "qorv/tsa_client.h"
#include "run_async.h"
#include "test_support/eventually.h"

namespace rudivir::qorv {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const std::string kPeer = std::string(RUDIVIR_SOURCE_DIR) + "/src/qorv/tests/peers/tsa_peer.py";
constexpr std::int64_t kBuiltGenTime = 1'700'000'000;

Hash32 payload() { return crypto::sha256(std::string_view("trust block payload")); }

std::string prefixed(std::string_view text) { return "RFC 3161 timestamp error: " + std::string(text); }

class TsaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/rudivir-tsa-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    const std::string cmd = "/usr/bin/python3 " + kPeer + " make " + dir_;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static Bytes file(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  static std::expected<core::Timestamp, QorvError> verify(const Bytes& token, core::Timestamp issued_at,
                                                          std::optional<std::uint64_t> nonce = std::nullopt,
                                                          std::optional<Bytes> pinned = std::nullopt) {
    std::optional<crypto::ByteView> pin;
    if (pinned) pin = crypto::ByteView(*pinned);
    return verify_timestamp_token(token, payload(), issued_at, nonce, std::chrono::seconds(300), pin);
  }

  static std::string failure_of(const std::expected<core::Timestamp, QorvError>& r) {
    return r ? std::string("verified") : r.error().to_string();
  }

  static inline std::string dir_;
};

// A TSA process of the peer; stopped (by its own pid) when the object goes.
class TsaServer {
 public:
  TsaServer(const std::string& dir, const std::string& kind, const std::string& mode, bool tls = false) {
    const std::string port_file = dir + "/port-" + std::to_string(counter_++);
    pid_ = fork();
    if (pid_ == 0) {
      // The server must not hold the test's output open.
      if (FILE* sink = std::freopen("/dev/null", "w", stdout); sink == nullptr) _exit(126);
      if (FILE* sink = std::freopen("/dev/null", "w", stderr); sink == nullptr) _exit(126);
      execl("/usr/bin/python3", "python3", kPeer.c_str(), "serve", dir.c_str(), kind.c_str(), mode.c_str(),
            port_file.c_str(), tls ? "tls" : "plain", static_cast<char*>(nullptr));
      _exit(127);
    }
    test_support::eventually([&] { return fs::exists(port_file); });
    std::ifstream in(port_file);
    in >> port_;
    url_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/tsa";
  }
  ~TsaServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  TsaServer(const TsaServer&) = delete;
  TsaServer& operator=(const TsaServer&) = delete;

  const std::string& url() const { return url_; }

 private:
  static inline int counter_ = 0;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string url_;
};

TEST_F(TsaTest, OpensslTokensOfEachKeyTypeVerify) {
  const auto now = core::Timestamp::now();
  for (const std::string kind : {"rsa", "p256", "p384"}) {
    SCOPED_TRACE(kind);
    const Bytes token = file(kind + ".token");
    auto unpinned = verify(token, now);
    ASSERT_TRUE(unpinned) << unpinned.error().to_string();
    EXPECT_LE(std::abs(unpinned->secs - now.secs), 300);
    auto pinned = verify(token, now, std::nullopt, file(kind + ".der"));
    ASSERT_TRUE(pinned) << pinned.error().to_string();
    EXPECT_EQ(pinned->secs, unpinned->secs);
    // Another authority's certificate, pinned, is not the signer.
    const std::string other = kind == "rsa" ? "p256" : "rsa";
    EXPECT_EQ(failure_of(verify(token, now, std::nullopt, file(other + ".der"))),
              prefixed("pinned TSA certificate does not match the token's SignerInfo"));
    // The requests asked for no nonce, so a token cannot echo one.
    EXPECT_EQ(failure_of(verify(token, now, 7)),
              prefixed("token nonce None does not echo the request nonce 7"));
  }
}

TEST_F(TsaTest, BuiltTokensAcceptedWhereTheRulesAllow) {
  const core::Timestamp issued{kBuiltGenTime, 0};
  for (const std::string name : {"built", "ski", "p256_sha384", "eku_two", "nonce8", "big_nonce"}) {
    SCOPED_TRACE(name);
    auto r = verify(file(name + ".token"), issued);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->secs, kBuiltGenTime);
  }
  EXPECT_TRUE(verify(file("big_nonce.token"), issued, 18446744073709551615ull));
}

TEST_F(TsaTest, GenTimeToleranceComparesWholeSeconds) {
  const Bytes late = file("late.token");  // genTime 1700000301
  EXPECT_EQ(failure_of(verify(late, {1'700'000'000, 0})),
            prefixed("token genTime (1700000301) differs from issued_at (1700000000) by 301s, exceeding tolerance 300s"));
  // Exactly the tolerance passes, and a fraction of the issue second is dropped.
  EXPECT_TRUE(verify(late, {1'700'000'001, 999'999'999}));
  EXPECT_TRUE(verify(late, {1'700'000'601, 0}));
  EXPECT_EQ(failure_of(verify(late, {1'700'000'602, 0})),
            prefixed("token genTime (1700000301) differs from issued_at (1700000602) by 301s, exceeding tolerance 300s"));
  // A difference that overflows signed arithmetic counts as the largest one.
  EXPECT_EQ(failure_of(verify(late, {std::numeric_limits<std::int64_t>::min(), 0})),
            prefixed("token genTime (1700000301) differs from issued_at (-9223372036854775808) by "
                     "18446744073709551615s, exceeding tolerance 300s"));
}

TEST_F(TsaTest, FaultyTokensFailWithTheirCheck) {
  const core::Timestamp issued{kBuiltGenTime, 0};
  struct Case {
    std::string token;
    std::optional<std::uint64_t> nonce;
    std::string text;  // exact, or a prefix when it ends with ": "
  };
  const std::vector<Case> cases = {
      {"frac", {}, "decode TSTInfo: "},
      {"sha384_imprint", {}, "token messageImprint hash algorithm is not SHA-256: 2.16.840.1.101.3.4.2.2"},
      {"nonce8", 7, "token nonce Some(8) does not echo the request nonce 7"},
      {"no_signer", {}, "token has no SignerInfo"},
      {"two_signers", {}, "token has multiple SignerInfos (expected exactly one)"},
      {"no_certs", {}, "token embeds no certificates and no certificate was pinned"},
      {"empty_certs", {}, "no embedded certificate matches the token's SignerInfo identifier"},
      {"eku_noncritical", {}, "signer certificate's Extended Key Usage extension is not critical"},
      {"eku_server_only", {}, "signer certificate's Extended Key Usage does not include id-kp-timeStamping"},
      {"p521", {}, "unsupported EC curve 1.3.132.0.35 (only P-256 and P-384 are supported)"},
      {"pss", {},
       "unsupported signature algorithm 1.2.840.113549.1.1.10 (only RSA PKCS#1 v1.5 and ECDSA P-256/P-384, each "
       "over SHA-256/384/512, are supported)"},
      {"bad_signature", {}, "TSA RSA signature verification failed: "},
      {"rsa8192", {}, "parse RSA public key: RSA modulus of 8192 bits exceeds 4096 bits"},
      {"trailing", {}, "decode token ContentInfo: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const std::string got = failure_of(verify(file(c.token + ".token"), issued, c.nonce));
    const std::string want = prefixed(c.text);
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(want) && got.size() > want.size()) << got;
    } else {
      EXPECT_EQ(got, want);
    }
  }
  // The payload is compared as given: another hash fails even with a valid token.
  Hash32 other = payload();
  other[0] ^= 1;
  auto r = verify_timestamp_token(file("built.token"), other, issued, std::nullopt, std::chrono::seconds(300),
                                  std::nullopt);
  EXPECT_EQ(failure_of(r), prefixed("token messageImprint does not match the block payload_hash"));
}

TEST_F(TsaTest, PinnedCertificateIsReadAsDer) {
  const Bytes token = file("built.token");
  const core::Timestamp issued{kBuiltGenTime, 0};
  // The pin decides even when the token embeds a matching certificate.
  EXPECT_EQ(failure_of(verify(token, issued, std::nullopt, file("rsa.der"))),
            prefixed("pinned TSA certificate does not match the token's SignerInfo"));
  const std::string got = failure_of(verify(token, issued, std::nullopt, file("rsa.crt")));
  EXPECT_TRUE(got.starts_with(prefixed("decode pinned TSA certificate: "))) << got;
  // Bit flips never crash the reader; in the signature (the token's last octets) they
  // never verify. Flips in fields nothing checks (the embedded certificate's own signature,
  // its validity) may still verify.
  const Bytes good = file("p256.token");
  for (std::size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    bad[i] ^= 0x40;
    auto r = verify(bad, core::Timestamp::now());
    if (i + 40 >= good.size()) {
      EXPECT_FALSE(r) << "byte " << i;
    }
  }
}

TEST_F(TsaTest, ReplyParserTakesTheTokenOfGrantedReplies) {
  struct Case {
    std::string reply;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"status2.resp", "TSA did not grant the timestamp (PKIStatus=2): unsupported algorithm"},
      {"status2_bare.resp", "TSA did not grant the timestamp (PKIStatus=2): "},
      {"status0_empty.resp", "TSA returned granted PKIStatus=0 but no TimeStampToken"},
  };
  for (const auto& c : cases) {
    auto r = parse_timestamp_response(file(c.reply));
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error().to_string(), prefixed(c.text));
  }
  auto trailing = parse_timestamp_response(file("trailing.resp"));
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().to_string().starts_with(prefixed("decode TimeStampResp: "))) << trailing.error().to_string();
  auto with_mods = parse_timestamp_response(file("status1.resp"));
  ASSERT_TRUE(with_mods);
  EXPECT_EQ(*with_mods, file("built.token"));
  auto openssl_reply = parse_timestamp_response(file("rsa.tsr"));
  ASSERT_TRUE(openssl_reply);
  EXPECT_EQ(*openssl_reply, file("rsa.token"));
}

TEST_F(TsaTest, ClientFetchesAndVerifiesTokens) {
  core::ScopedLogCapture capture(core::LogLevel::Info);
  for (const std::string kind : {"rsa", "p384"}) {
    TsaServer server(dir_, kind, "ok");
    TsaConfig config;
    config.url = server.url();
    config.pinned_cert = file(kind + ".der");
    auto record = testing::run(request_timestamp(config, payload(), core::Timestamp::now()));
    ASSERT_TRUE(record) << record.error().to_string();
    EXPECT_TRUE(record->verified);
    EXPECT_EQ(record->tsa_url, server.url());
    EXPECT_TRUE(verify(record->tsa_response, core::Timestamp::now()));
  }
  std::vector<std::string> events;
  for (const auto& ev : capture.events()) {
    if (ev.target == "qorv::rfc3161") events.push_back(ev.event);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"rfc3161.tsa.request.start", "rfc3161.tsa.request.ok",
                                              "rfc3161.tsa.request.start", "rfc3161.tsa.request.ok"}));
}

TEST_F(TsaTest, ClientFailuresNameTheirStep) {
  {
    TsaServer accepted(dir_, "p256", "202");
    TsaConfig config;
    config.url = accepted.url();
    EXPECT_TRUE(testing::run(request_timestamp(config, payload(), core::Timestamp::now())));
  }
  struct Case {
    std::string mode;
    std::string text;  // after the URL-free prefix; "{url}" stands for the server's URL
  };
  const std::vector<Case> cases = {
      {"404", "TSA {url} returned HTTP 404 Not Found"},
      {"503", "TSA {url} returned HTTP 503 Service Unavailable"},
      {"canned:" + dir_ + "/status2.resp", "TSA did not grant the timestamp (PKIStatus=2): unsupported algorithm"},
      // A token that does not echo the request's nonce is refused.
      {"canned:" + dir_ + "/status1.resp", "token nonce None does not echo the request nonce "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TsaServer server(dir_, "rsa", c.mode);
    TsaConfig config;
    config.url = server.url();
    auto r = testing::run(request_timestamp(config, payload(), core::Timestamp{kBuiltGenTime, 0}));
    ASSERT_FALSE(r);
    std::string want = c.text;
    if (auto at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, server.url());
    EXPECT_TRUE(r.error().to_string().starts_with(prefixed(want))) << r.error().to_string();
  }
  // An https authority redirecting to plain http is refused as a downgrade.
  TsaServer plain(dir_, "rsa", "ok");
  TsaServer tls(dir_, "rsa", "redirect:" + plain.url(), true);
  TsaConfig config;
  config.url = tls.url();
  config.ca_file = dir_ + "/tls.crt";
  auto r = testing::run(request_timestamp(config, payload(), core::Timestamp::now()));
  ASSERT_FALSE(r);
  const std::string text = r.error().to_string();
  EXPECT_TRUE(text.starts_with(prefixed("TSA request to " + tls.url() + " failed: "))) << text;
  EXPECT_NE(text.find("downgrade"), std::string::npos) << text;
  // Nothing listens: the send fails with the configured URL named.
  TsaConfig closed;
  closed.url = "http://127.0.0.1:1/tsa";
  closed.request_timeout = std::chrono::milliseconds(5000);
  auto refused = testing::run(request_timestamp(closed, payload(), core::Timestamp::now()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with(prefixed("TSA request to http://127.0.0.1:1/tsa failed: ")));
}

}  // namespace
}  // namespace rudivir::qorv

#include "qorv/timestamp_request.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "crypto/hex.h"

namespace rudivir::qorv {
namespace {

Hash32 digest() {
  Hash32 d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(0xC0 + i);
  return d;
}

std::string hex(const std::vector<std::uint8_t>& v) { return crypto::hex_encode(crypto::ByteView(v)); }

// The request openssl writes for the same digest, or empty when openssl is not there.
std::string openssl_query(const std::string& extra) {
  const std::string cmd = "openssl ts -query -sha256 -digest " + crypto::hex_encode(crypto::ByteView(digest())) +
                          " -cert " + extra + " 2>/dev/null";
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return {};
  std::vector<std::uint8_t> out;
  int c;
  while ((c = std::fgetc(pipe)) != EOF) out.push_back(static_cast<std::uint8_t>(c));
  ::pclose(pipe);
  return hex(out);
}

TEST(TimestampRequestTest, MatchesOpensslWithoutNonce) {
  auto request = build_timestamp_request(digest(), false);
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->nonce);
  ASSERT_EQ(request->der.size(), 59u);
  EXPECT_EQ(hex(request->der), "30390201013031300d060960864801650304020105000420" +
                                   crypto::hex_encode(crypto::ByteView(digest())) + "0101ff");
  const auto reference = openssl_query("-no_nonce");
  if (reference.empty()) GTEST_SKIP() << "openssl not available";
  EXPECT_EQ(hex(request->der), reference);

  const std::vector<std::uint8_t> policy = {0x2A, 0x03, 0x04};  // 1.2.3.4
  EXPECT_EQ(hex(encode_timestamp_request(digest(), std::nullopt, policy)),
            openssl_query("-no_nonce -tspolicy 1.2.3.4"));
}

TEST(TimestampRequestTest, NonceIntegerForms) {
  struct Case {
    std::uint64_t nonce;
    std::string integer;
  };
  const Case cases[] = {
      {0, "020100"},
      {0x7F, "02017f"},
      {0x80, "02020080"},
      {0x0102, "02020102"},
      {UINT64_MAX, "020900ffffffffffffffff"},
  };
  const std::string imprint = "3031300d060960864801650304020105000420" + crypto::hex_encode(crypto::ByteView(digest()));
  for (const auto& c : cases) {
    const auto der = hex(encode_timestamp_request(digest(), c.nonce, std::nullopt));
    const std::size_t body = 3 + 51 + c.integer.size() / 2 + 3;
    char outer[32];
    std::snprintf(outer, sizeof outer, "30%02zx", body);
    EXPECT_EQ(der, std::string(outer) + "020101" + imprint + c.integer + "0101ff") << c.nonce;
  }
  auto drawn = build_timestamp_request(digest(), true);
  ASSERT_TRUE(drawn && drawn->nonce);
  EXPECT_EQ(drawn->der, encode_timestamp_request(digest(), drawn->nonce, std::nullopt));
  EXPECT_EQ(build_timestamp_request(digest(), false, std::vector<std::uint8_t>(40, 1)).error().kind,
            QorvError::Kind::InvalidConfiguration);
}

}  // namespace
}  // namespace rudivir::qorv

/*
 * Checks a DER reader and writer against short byte strings written as hex literals. Structural
 * cases go through the reader and then a recursive value check, and a table pairs each input with
 * the expected verdict. The other tests decode SET OF contents, integers, object identifiers and
 * times into values, and read a written element back.
 */
#include "crypto/der.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/hex.h"

namespace rudivir::crypto {
namespace {

// The result is dereferenced unchecked, so the text must be valid hex.
std::vector<std::uint8_t> hex(const std::string& text) { return *hex_decode(text); }

// Reads the input as one value and checks it all the way down.
bool accepted(const std::string& input) {
  // False covers a refusal by either stage, so a failing case does not show whether the reader or
  // the value check turned it down.
  auto bytes = hex(input);
  auto element = der_read_single(bytes);
  return element && der_check_value(*element).has_value();
}

TEST(DerReaderTest, AcceptsOnlyDistinguishedEncodings) {
  struct Case {
    const char* input;
    bool ok;
    const char* why;
  };
  // INTEGER is two's complement in the fewest octets: 020200ff is 255, since a lone ff would mean
  // -1, while 0202ff80 is refused because 80 alone already means -128. The first content octet of
  // a BIT STRING counts unused bits, 0 to 7.
  const std::vector<Case> cases = {
      {"020100", true, "zero"},
      {"020200ff", true, "positive with sign octet"},
      {"02020080", true, "sign octet before a set top bit"},
      {"02020001", false, "non-minimal positive INTEGER"},
      {"0202ff80", false, "non-minimal negative INTEGER"},
      {"0200", false, "empty INTEGER"},
      {"3080020100" "0000", false, "indefinite length"},
      {"30810302010" "0", false, "long form for a short length"},
      {"3082000302010" "0", false, "length with a leading zero octet"},
      {"3085000000000300", false, "five length octets"},
      {"0101ff", true, "TRUE"},
      {"010101", false, "BOOLEAN other than 00/FF"},
      {"030100", true, "empty BIT STRING"},
      {"030107", false, "unused bits without content"},
      {"03020880", false, "eight unused bits"},
      {"0500", true, "NULL"},
      {"050100", false, "NULL with content"},
      {"06032a0304", true, "OID 1.2.3.4"},
      {"06022a80", false, "OID with a truncated arc"},
      {"06032a8001", false, "OID arc with a leading 0x80"},
      {"170d3233313131343232313332305a", true, "UTCTime"},
      {"170b323331313134323231335a", false, "UTCTime without seconds"},
      {"180f32303233313131343232313332305a", true, "GeneralizedTime"},
      {"181132303233313131343232313332302e355a", false, "GeneralizedTime with a fraction"},
      {"180f32303233313133313232313332305a", false, "November 31st"},
      {"180f31393639313233313233353935395a", false, "before 1970"},
      {"2403040100", false, "constructed OCTET STRING"},
      {"0702aabb", false, "universal tag outside the accepted list"},
      {"1f2000", false, "multi-octet tag"},
      {"3003020100" "00", false, "trailing byte"},
      {"30030201", false, "value runs past its input"},
      {"a0050203010001", true, "context tag around an INTEGER"},
  };
  for (const auto& c : cases) {
    const std::string input(c.input);
    if (input.size() % 2 != 0) {
      EXPECT_FALSE(c.ok);
      continue;
    }
    EXPECT_EQ(accepted(input), c.ok) << c.why;
  }
}

TEST(DerReaderTest, SetOfIsSortedAndRefusesDuplicates) {
  // Three elements back to back, without a SET header. Ordering follows the encoded bytes, so the
  // BOOLEAN (tag 01) comes first, then INTEGER 1, then 2.
  const auto input = hex("020102" "020101" "0101ff");
  auto sorted = der_read_set_of(input);
  ASSERT_TRUE(sorted);
  ASSERT_EQ(sorted->size(), 3u);
  EXPECT_EQ(sorted->at(0).tag, der::kBoolean);
  EXPECT_EQ(sorted->at(1).content[0], 1);
  EXPECT_EQ(sorted->at(2).content[0], 2);
  const auto twice = hex("020101" "020101");
  EXPECT_FALSE(der_read_set_of(twice));
}

TEST(DerReaderTest, NumbersTimesAndIdentifiers) {
  // A 00 sign octet and eight ff octets: nine content octets, yet the value 2^64-1 still fits 64
  // bits.
  auto nine = hex("020900ffffffffffffffff");
  auto element = der_read_single(nine);
  ASSERT_TRUE(element);
  EXPECT_EQ(*der_unsigned(*element, 64), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_FALSE(der_unsigned(*element, 32));
  auto negative = hex("0201ff");
  EXPECT_FALSE(der_unsigned(*der_read_single(negative), 64));
  // Content octets only, without tag and length. 2a is 42 = 1*40+2, giving 1.2, and 86 48 is
  // 6*128+72 = 840.
  auto oid = hex("2a864886f70d010702");
  EXPECT_EQ(der_oid_text(oid), "1.2.840.113549.1.7.2");
  auto p521 = hex("2b81040023");
  EXPECT_EQ(der_oid_text(p521), "1.3.132.0.35");
  auto utc = hex("170d3530303130313030303030305a");  // 1950 is before the accepted range
  EXPECT_FALSE(der_time(*der_read_single(utc)));
  auto gen = hex("180f32303233313131343232313332305a");
  EXPECT_EQ(*der_time(*der_read_single(gen)), 1'700'000'000);
  // Writer: minimal lengths on both sides of 128.
  std::vector<std::uint8_t> big(200, 0xAB);
  auto encoded = der_encode(der::kOctetString, big);
  // 200 exceeds 127, so the length takes two octets, 81 c8, after the tag.
  EXPECT_EQ(encoded[1], 0x81);
  EXPECT_EQ(encoded[2], 200);
  EXPECT_TRUE(der_read_single(encoded, der::kOctetString));
}

}  // namespace
}  // namespace rudivir::crypto

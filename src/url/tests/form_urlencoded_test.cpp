#include "url/form_urlencoded.h"

#include <gtest/gtest.h>

#include <string>

namespace rudivir::url {
namespace {

TEST(FormUrlencoded, KeepsTheUnreservedSetAndEncodesEveryOtherByte) {
  EXPECT_EQ(form_urlencode("AZaz09*-._"), "AZaz09*-._");
  EXPECT_EQ(form_urlencode("a b+c&d=e~"), "a+b%2Bc%26d%3De%7E");
  EXPECT_EQ(form_urlencode(std::string("\x00\x7f\xc3\xa9", 4)), "%00%7F%C3%A9");
  EXPECT_EQ(form_urlencode(""), "");
  std::string out = "x=";
  append_form_urlencoded(out, "read write");
  EXPECT_EQ(out, "x=read+write");
}

}  // namespace
}  // namespace rudivir::url

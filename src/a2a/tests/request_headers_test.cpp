/*
 * Checks that configured headers reach a JSON-RPC request unchanged, while the agent card request,
 * which has no body, loses Content-Type in either letter case and gains an Accept header at the
 * end.
 */
#include "a2a/request_headers.h"

#include <gtest/gtest.h>

namespace rudivir::a2a {
namespace {

TEST(RequestHeadersTest, TheAgentCardFetchDropsContentTypeAndAsksForJson) {
  const HeaderList configured = {
      {"Authorization", "Bearer t"}, {"Content-Type", "text/plain"}, {"CONTENT-TYPE", "x"}, {"content-types", "y"}};
  EXPECT_EQ(json_rpc_request_headers(configured), configured);
  EXPECT_EQ(agent_card_request_headers(configured),
            (HeaderList{{"Authorization", "Bearer t"}, {"content-types", "y"}, {"Accept", "application/json"}}));
  EXPECT_EQ(agent_card_request_headers({}), (HeaderList{{"Accept", "application/json"}}));
  // Only the whole name is dropped: one letter fewer or an underscore keeps the header.
  EXPECT_TRUE(keep_on_bodiless_request("content-typ"));
  EXPECT_TRUE(keep_on_bodiless_request("content_type"));
  EXPECT_FALSE(keep_on_bodiless_request("Content-type"));
}

}  // namespace
}  // namespace rudivir::a2a

/*
 * Pins the status that sample tokens map to, and the exact refusal text returned for a token that
 * is not active.
 */
#include "trust_sign/algorithm_id.h"

#include <gtest/gtest.h>

namespace rudivir::trust_sign {
namespace {

TEST(AlgorithmId, FixedTokenTable) {
  struct Case {
    std::string_view token;
    AlgorithmStatus status;
  };
  // Matching is exact: upper case or one trailing space turns the active token into an
  // unregistered one, so callers must not expect any trimming or case folding.
  const Case cases[] = {
      {"qorv-v1", AlgorithmStatus::Active},
      {"QORV-V1", AlgorithmStatus::Unregistered},
      {"qorv-v1 ", AlgorithmStatus::Unregistered},
      {"", AlgorithmStatus::Unregistered},
      {"qorv-v1.1", AlgorithmStatus::Reserved},
      {"qorv-v2.ml-dsa", AlgorithmStatus::Reserved},
      {"qorv-v2.slh-dsa", AlgorithmStatus::Reserved},
      {"qorv-v2", AlgorithmStatus::ReservedUnregistered},
  };
  for (const auto& c : cases) EXPECT_EQ(algorithm_status(c.token), c.status) << c.token;
  auto refused = require_active_algorithm("qorv-v2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            R"(unsupported-algorithm: "qorv-v2" is reserved-unregistered; active tokens are ["qorv-v1"])");
}

}  // namespace
}  // namespace rudivir::trust_sign

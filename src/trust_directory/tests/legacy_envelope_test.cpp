/*
 * Checks how free-text constraints are turned into an envelope: words found in a string, whatever
 * their case, choose the blocked list it joins, and the string is stored unchanged.
 */
#include "trust_directory/legacy_envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rudivir::trust_directory {
namespace {

TEST(LegacyEnvelope, SortsStringsByTheWordsTheyContain) {
  std::vector<std::string> constraints = {"No writes to /etc", "Max COST $5", "no Email",
                                          "File cost limits", "deploy",      "no writes to /etc"};
  ConstraintEnvelope e = envelope_from_legacy_strings(constraints);
  // Spellings that differ only in case both stay, in input order. A string that matches no list's
  // words, such as "deploy", falls back to blocked actions; "Max COST $5" lands there too.
  EXPECT_EQ(e.data_access.blocked_paths, (TextList{"No writes to /etc", "File cost limits", "no writes to /etc"}));
  EXPECT_EQ(e.operational.blocked_actions, (TextList{"Max COST $5", "deploy"}));
  EXPECT_EQ(e.communication.blocked_channels, TextList{"no Email"});
  EXPECT_TRUE(e.financial.budget_tracking);
  EXPECT_FALSE(e.operational.allowed_actions.has_value());
  EXPECT_FALSE(e.signed_by.has_value());

  EXPECT_EQ(envelope_from_legacy_strings({}), ConstraintEnvelope{});
  // Unicode lower-casing: the Kelvin sign makes "SLAC\u212A" read as "slack".
  std::vector<std::string> kelvin = {"SLAC\u212A", "\xff PATH"};
  ConstraintEnvelope k = envelope_from_legacy_strings(kelvin);
  EXPECT_EQ(k.communication.blocked_channels, TextList{"SLAC\u212A"});
  EXPECT_EQ(k.data_access.blocked_paths, TextList{"\xff PATH"});
  std::vector<std::string> file_only = {"config FILE"};
  EXPECT_FALSE(envelope_from_legacy_strings(file_only).financial.budget_tracking);
}

}  // namespace
}  // namespace rudivir::trust_directory

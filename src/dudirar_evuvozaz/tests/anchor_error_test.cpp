/*
 * Pins the full text display() gives for the empty, bare line number and not grep-stable anchor
 * errors, and one phrase of the mesh tuple message.
 */
#include <gtest/gtest.h>

#include "dudirar_evuvozaz/anchor_error.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

TEST(AnchorErrorTest, Messages) {
  using K = AnchorError::Kind;
  const std::pair<AnchorError, const char*> cases[] = {
      {{K::Empty, ""}, "derives_from anchor is empty"},
      {{K::BareLineNumber, "42"},
       "derives_from anchor `42` is a bare line number \u2014 endpoints MUST be a grep-stable \u00a7section OR <path> + "
       "named-symbol anchor"},
      {{K::NotGrepStable, "foo"},
       "derives_from anchor `foo` is not grep-stable \u2014 it is neither a \u00a7section heading nor a <path> + "
       "named-symbol anchor"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
  // Only the phrase quoting the anchor is checked here, so the rest of this message can be
  // reworded without failing the test.
  const AnchorError mesh{K::MeshTuple, "kp://a/b"};
  EXPECT_NE(mesh.display().find("`kp://a/b` is a mesh tuple"), std::string::npos);
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz

/*
 * Pins what the error type shows to the outside: its display texts, the names and classes it maps
 * to for Python, and the fingerprint that stands in for a text. Most tests are tables that build
 * an error through its factory function and compare the result exactly. The Python message leaves
 * out the display text and gives only its fingerprint and length. The last test sends texts to a
 * peer as JSON and compares the peer's fingerprints with those computed here.
 */
#include "qorv/qorv_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "ed25519_peer.h"

namespace rudivir::qorv {
namespace {

TEST(QorvErrorTest, DisplayTexts) {
  struct Case {
    QorvError error;
    std::string text;
  };
  // The argument order matters as much as the wording: block_index_out_of_range(5, 3) takes the
  // index first and the chain length second, while financial_violation takes the actual amount
  // before the maximum, both in cents. Chain resolution and constraint errors each share a common
  // opening, followed by the detail of the particular case.
  const std::vector<Case> cases{
      {QorvError::empty_chain(), "chain is empty"},
      {QorvError::nonce_replay(), "nonce replay detected"},
      {QorvError::block_index_out_of_range(5, 3), "block index 5 out of range (chain length: 3)"},
      {QorvError::challenge_expired(400, 300), "challenge expired: age 400s exceeds max 300s"},
      {QorvError::resource_limit_exceeded("digest_depth", 50, 51),
       "resource limit exceeded: digest_depth (limit: 50, used: 51)"},
      {QorvError::not_found("delegation", "d-1"), "delegation not found: d-1"},
      {QorvError::posture_transition_denied("Supervised", "Autonomous", "no evidence"),
       "posture transition denied from Supervised to Autonomous: no evidence"},
      {QorvError::capability_denied("deploy", "Autonomous", "Supervised"),
       "capability denied: deploy requires posture Autonomous, current: Supervised"},
      {QorvError::revoked_record("r1", "key leak"), "record r1 has been revoked: key leak"},
      {QorvError::expired_credential("r2"), "credential expired: record r2"},
      {QorvError::broken_chain(2, "rec-9"), "chain resolution failed: broken chain at position 2: missing record rec-9"},
      {QorvError::cycle({"a", "b"}), "chain resolution failed: circular reference detected among records: [a, b]"},
      {QorvError::genesis_authority_missing("org"), "chain resolution failed: genesis authority not found: org"},
      {QorvError::financial_violation("max_spend", 150, 100),
       "constraint violated: financial constraint violated: max_spend (actual: 150 cents, max: 100 cents)"},
      {QorvError::operational_violation("delete", "blocked"),
       "constraint violated: operational constraint violated: delete \u2014 blocked"},
      {QorvError::communication_violation("sms", "not allowed"),
       "constraint violated: communication constraint violated on channel sms: not allowed"},
      {QorvError::data_access_violation("secret", "public"),
       "constraint violated: data access constraint violated: classification secret, required public"},
      {QorvError::tightening_violation("financial", "wider"),
       "constraint violated: constraint tightening violation in financial: wider"},
      {QorvError::algorithm(trust_sign::AlgorithmError{"qorv-v2", trust_sign::AlgorithmStatus::ReservedUnregistered}),
       "unsupported-algorithm: \"qorv-v2\" is reserved-unregistered; active tokens are [\"qorv-v1\"]"},
      {QorvError::algorithm_invalid_shape("null"), "alg_id must be a non-empty string, got null"},
      {QorvError::duplicate_authority("acme"),
       "authority for org_id 'acme' already registered; use replace(force_replace=true) to intentionally rotate"},
      {QorvError::replace_requires_force("acme"),
       "replace() refused for org_id 'acme' \u2014 pass force_replace=true to acknowledge that the existing "
       "authority will be overwritten"},
      {QorvError::no_such_authority("acme"),
       "no existing authority for org_id 'acme' \u2014 use register() for fresh inserts"},
      {QorvError::rfc3161("bad"), "RFC 3161 timestamp error: bad"},
      {QorvError::multi_sig("too many signers: 33 (max 32)"), "multi-sig error: too many signers: 33 (max 32)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(QorvErrorTest, DisjointAllowListQuotesEachList) {
  // The lists are non-empty but share no entry. Their intersection would be empty, and because an
  // empty list reads as "no restriction", merging them would widen rights instead of narrowing
  // them; hence an error.
  auto e = QorvError::disjoint_allow_list("operational", {"read"}, {"write"});
  EXPECT_EQ(e.to_string(),
            "operational allow-lists are disjoint: [\"read\"] vs [\"write\"]. Their intersection is empty, which "
            "is read as 'no restriction' and would widen both parents; refusing rather than emitting an "
            "unrestricted envelope");
  // An empty list gives just the brackets. Entries are quoted, unlike the record ids in the
  // circular reference text, which appear bare as [a, b].
  EXPECT_EQ(quoted_list({}), "[]");
  EXPECT_EQ(quoted_list({"a", "b"}), "[\"a\", \"b\"]");
}

TEST(QorvErrorTest, PythonNamesAndClasses) {
  struct Case {
    QorvError error;
    std::string_view name, cls;
  };
  // Several factories can share one Python name: a cycle is reported as ChainResolution and a
  // temporal violation as ConstraintViolation. Some kinds have no name of their own and fall back
  // to QorvError for both name and class, so a Python caller cannot tell those apart by name.
  const std::vector<Case> cases{
      {QorvError::nonce_replay(), "NonceReplay", "QorvEnvelopeError"},
      {QorvError::trust_clock_unverifiable("x"), "QorvError", "QorvError"},
      {QorvError::internal("x"), "QorvError", "QorvError"},
      {QorvError::no_such_authority("x"), "QorvError", "QorvError"},
      {QorvError::multi_sig("x"), "MultiSig", "QorvDelegationError"},
      {QorvError::cycle({}), "ChainResolution", "QorvAuthorityError"},
      {QorvError::temporal_violation("x"), "ConstraintViolation", "QorvConstraintError"},
      {QorvError::serialization("x"), "Serialization", "QorvValidationError"},
      {QorvError::disjoint_allow_list("financial", {}, {}), "DisjointAllowList", "QorvDelegationError"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.python_name(), c.name) << c.error.to_string();
    EXPECT_EQ(c.error.python_class(), c.cls) << c.error.to_string();
  }
  // display_len counts the hidden text: "chain is empty" has 14 characters.
  EXPECT_EQ(QorvError::empty_chain().python_message(), "EmptyChain: qorv error (fingerprint=c35b, display_len=14)");
  const std::string replay = QorvError::nonce_replay().python_message();
  // rfind with position 0 tests for a prefix. The fingerprint itself is left open here; only what
  // surrounds it is checked, with length 21 for "nonce replay detected".
  EXPECT_EQ(replay.rfind("NonceReplay: qorv error (fingerprint=", 0), 0u);
  EXPECT_NE(replay.find(", display_len=21)"), std::string::npos);
}

TEST(QorvErrorTest, FingerprintsMatchCPythonHash) {
  // Covers the edges of the hash: an empty text, a long one, and one with characters that take
  // more than one byte in UTF-8, where hashing characters instead of bytes would give another
  // result.
  const std::vector<std::string> texts{"chain is empty", "nonce replay detected", "",
                                       QorvError::no_such_authority("\u00c4rzte").to_string(),
                                       std::string(100, 'x')};
  std::string request = "{\"fingerprints\":[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) request += ',';
    // Each text goes through the JSON writer, so it arrives quoted and escaped; only the
    // surrounding object is put together by hand.
    request += core::to_json(core::Value(texts[i]));
  }
  request += "]}";
  const core::Value answer = testing::run_ed25519_peer(request);
  const auto* object = answer.as_object();
  ASSERT_NE(object, nullptr);
  const auto* list = object->get("fingerprints")->as_array();
  ASSERT_NE(list, nullptr);
  // The answers carry no key and are matched to the texts by position, so the counts must agree
  // before the loop indexes the list.
  ASSERT_EQ(list->size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(static_cast<std::int64_t>(error_fingerprint(texts[i])), (*list)[i].as_integer().value_or(-1)) << texts[i];
}

}  // namespace
}  // namespace rudivir::qorv

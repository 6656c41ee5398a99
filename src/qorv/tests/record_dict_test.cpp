/*
 * Follows a delegation record and a constraint envelope through their dict form, where a top-level
 * algorithm token is checked before the typed read, and pins the scoring and verdict tables. A
 * delegation is built, signed, written and read back; reading also examines the delegator key, so
 * a bad key fails there with the verifier's own message. The envelope path removes the token first
 * because its record refuses unknown keys. The score tests use extremes of the integer range to
 * show where the tables level off.
 */
#include "qorv/record_dict.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json_text.h"
#include "qorv/binding_forms.h"
#include "qorv/delegation.h"
#include "qorv/trust_score.h"
#include "qorv/verdict.h"
#include "test_keys.h"

namespace rudivir::qorv {
namespace {

using testing::seeded;

DelegationRecord signed_record(const KeyPair& keys) {
  DelegationRecord r;
  r.delegation_id = *core::Uuid::parse("00000000-0000-4000-8000-000000000001");
  r.delegator = "root";
  r.delegate = "alice";
  r.capabilities = {ActionType::LlmCall};
  r.scope = {"ops", {"read"}, 100};
  r.created_at = core::Timestamp{1'767'225'600, 0};
  r.signing_payload_version = SigningPayloadVersion::V2Complete;
  r.delegator_public_key = keys.public_key;
  // The signature has to come last, because the payload is computed from the record as it stands;
  // a field set afterwards could leave a signature that no longer matches.
  r.signature = *sign(keys, *delegation_signing_payload(r));
  return r;
}

std::string dict_text(const DelegationRecord& r) { return *delegation_record_dict_json(r); }

std::string error_of(const std::expected<void, QorvError>& r) { return r ? "ok" : r.error().to_string(); }

template <class T>
std::string outcome(const std::expected<T, std::string>& r) {
  return r ? "ok" : r.error();
}

TEST(RecordDictTest, DelegationGateReaderAndVerifier) {
  const DelegationRecord r = signed_record(seeded(3));
  auto read = delegation_record_from_dict_json(dict_text(r));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, r);

  struct Case {
    std::string json;
    std::string message;
  };
  // The gate works from the outside in: a JSON object, then the presence, type and value of the
  // token, and the record's fields last. A token nested deeper does not count: with alg_id inside
  // an array, the top-level null is what gets judged.
  const Case cases[] = {
      {"[1]", "record dict must be a JSON object"},
      {"{", "invalid record dict: EOF while parsing an object at line 1 column 1"},
      {"{}", "missing alg_id: every L2 record dict must carry a top-level alg_id"},
      {R"({"zz":1,"b":2})", "missing alg_id: every L2 record dict must carry a top-level alg_id"},
      {R"({"a":[1,{"alg_id":"qorv-v1"}],"alg_id":null})", "alg_id must be a string"},
      {R"({"alg_id":{"x":"qorv-v1"}})", "alg_id must be a string"},
      {R"({"alg_id":"qorv-v1.1"})", R"(unsupported-algorithm: "qorv-v1.1" is reserved; active tokens are ["qorv-v1"])"},
      {R"({"alg_id":"qorv-v1"})", "cannot deserialize delegation record: missing field `delegation_id`"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(delegation_record_from_dict_json(c.json)), c.message) << c.json;
}

TEST(RecordDictTest, KeyThatIsNoPointIsReportedFirst) {
  DelegationRecord r = signed_record(seeded(3));
  Hash32 not_a_point{};
  not_a_point[0] = 2;
  r.delegator_public_key = not_a_point;
  const std::string key_error =
      "signature verification failed: invalid delegator public key: signature error: Cannot decompress Edwards point";
  EXPECT_EQ(outcome(delegation_record_from_dict_json(dict_text(r))), key_error);
  // Past the digest limits as well: the key is still what is reported.
  r.scope.operations.assign(600, "op");
  EXPECT_EQ(error_of(verify_delegation_record(r)), key_error);
  // The 600 operations also made the old signature stale. With the good key restored the limit is
  // reported, so it is checked before the signature is judged.
  r.delegator_public_key = seeded(3).public_key;
  EXPECT_EQ(error_of(verify_delegation_record(r)),
            "resource limit exceeded: digest_container_children (limit: 500, used: 600)");
}

TEST(RecordDictTest, EnvelopeLosesItsTokenWhereverItStands) {
  const std::string base =
      R"("dimensions":{"communication":null,"data_access":null,"financial":null,"operational":null,"temporal":null},)"
      R"("envelope_id":"0b6a3f0e-1c2d-4e5f-8a9b-0c1d2e3f4a5b","issued_at":"2026-01-01T00:00:00Z","issuer":"ops",)"
      R"("subject":{"id":"a","name":null,"subject_type":"Agent"},"version":"1.0")";
  for (const std::string& json : {"{\"alg_id\":\"qorv-v1\"," + base + "}", "{" + base + ",\"alg_id\":\"qorv-v1\"}"}) {
    auto envelope = envelope_from_dict_json(json);
    ASSERT_TRUE(envelope) << envelope.error();
    EXPECT_EQ(envelope->issuer, "ops");
  }
  // The listed names do not include alg_id, so the token was already gone when the closed reader
  // met aaa.
  EXPECT_EQ(outcome(envelope_from_dict_json("{\"alg_id\":\"qorv-v1\",\"aaa\":1," + base + "}")),
            "cannot deserialize constraint envelope: unknown field `aaa`, expected one of `envelope_id`, `version`, "
            "`issued_at`, `expires_at`, `issuer`, `subject`, `dimensions`, `chain_ref`, `context`, "
            "`reasoning_trace`, `signed_by`, `signed_at`, `signature`, `gradient_thresholds`, `posture_ceiling`");
}

TEST(TrustScoreTest, Tables) {
  EXPECT_EQ(posture_score("pseudo_agent"), 0u);
  EXPECT_EQ(posture_score("delegated"), 100u);
  EXPECT_EQ(posture_score("Delegated"), std::nullopt);
  EXPECT_EQ(chain_depth_score(0), 0u);
  EXPECT_EQ(chain_depth_score(3), 60u);
  // The score does not keep rising with depth: none gives 0, 3 gives 60, and the largest value
  // gives 40 rather than falling back to 0.
  EXPECT_EQ(chain_depth_score(UINT64_MAX), 40u);
  EXPECT_EQ(constraint_coverage_score(UINT64_MAX), 100u);
  // The second argument works in steps: going from 29 to 30 lifts the score from 75 to 80.
  EXPECT_EQ(track_record_score(100, 29), 75u);
  EXPECT_EQ(track_record_score(100, 30), 80u);
  EXPECT_EQ(track_record_score(UINT64_MAX, UINT64_MAX), 100u);
  EXPECT_TRUE(TrustScoreConfig{}.is_valid());
  // The weights may miss a sum of 1 by a small margin: 1.02 is refused and 1.01 accepted.
  EXPECT_FALSE((TrustScoreConfig{0.25f, 0.25f, 0.25f, 0.25f, 0.02f}.is_valid()));
  EXPECT_TRUE((TrustScoreConfig{0.25f, 0.25f, 0.25f, 0.25f, 0.01f}.is_valid()));
  // The first 52 characters end at the initial of the third label, so just the first two weights
  // are compared; 1e-7 must be printed without an exponent.
  EXPECT_EQ((TrustScoreConfig{0.1f, 1e-7f, 3e38f, -0.0f, 0.0f}.to_string()).substr(0, 52),
            "QorvTrustScoreConfig(posture=0.1, chain=0.0000001, c");
}

TEST(VerdictTest, Parsing) {
  // Parsing accepts autoapproved although the text form is auto_approved, and a capital letter is
  // refused, as Held shows.
  EXPECT_EQ(parse_verdict("autoapproved"), QorvVerdict::AutoApproved);
  EXPECT_EQ(parse_verdict("blocked"), QorvVerdict::Blocked);
  EXPECT_EQ(parse_verdict("Held"), std::nullopt);
  EXPECT_EQ(parse_verdict(""), std::nullopt);
  EXPECT_EQ(verdict_text(QorvVerdict::AutoApproved), "auto_approved");
  EXPECT_TRUE(verdict_is_allowed(QorvVerdict::Flagged));
  EXPECT_FALSE(verdict_is_allowed(QorvVerdict::Held));
  EXPECT_EQ(parse_held_behavior("resumable"), HeldBehavior::Resumable);
  EXPECT_EQ(parse_held_behavior("QUEUE"), std::nullopt);
}

}  // namespace
}  // namespace rudivir::qorv

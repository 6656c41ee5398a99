/*
 * Checks the audit logger node and the store behind it against results worked out a second way. A
 * node test runs JSON inputs through the node, takes `audit_id` from the outputs, fetches the
 * entry recorded under it, and recomputes the signature as an HMAC over that entry's canonical
 * form. These tests share the process-wide `enterprise_audit_store()`, so they look up their own
 * ids or compare its size before and after. The larger store tests build a store of their own,
 * which lets them demand exact sizes, and compare it with a plain map or with values derived from
 * the write's number. The concurrent tests join their threads before they read what was gathered.
 */
#include <array>
#include <atomic>
#include <cctype>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crypto/hex.h"
#include "crypto/hmac.h"
#include "nodes/enterprise/audit_logger_node.h"
#include "nodes/enterprise/enterprise_stores.h"
#include "nodes/tests/edge_test_support.h"
#include "nodes/tests/enterprise_test_support.h"

namespace rudivir::nodes::testing {
namespace {

using enterprise::EnterpriseAuditEntry;
using enterprise::enterprise_audit_store;

constexpr std::string_view kType = "EnterpriseAuditLoggerNode";
// The signatures are recomputed with the literal key `s3cret` throughout the tests, so this
// configuration and those literals must change together.
constexpr std::string_view kKey = R"({"signing_key": "s3cret"})";

// Fetches the entry that a run recorded, using the run's own `audit_id` output as the key. The
// outputs must hold that field, since the result of `get` is dereferenced directly. An id the
// store does not know fails the expectation, with the id as its message, and yields a default
// entry.
EnterpriseAuditEntry stored(const core::ValueMap& out) {
  EnterpriseAuditEntry entry;
  std::string id(out.get("audit_id")->as_str().value_or(""));
  EXPECT_TRUE(enterprise_audit_store().find_shared(id, [&](const enterprise::AuditId&, const EnterpriseAuditEntry& e) {
    // The entry is copied out of the callback, so the caller can inspect or alter it without
    // touching what the store holds.
    entry = e;
  })) << id;
  return entry;
}

// Builds a new text from a copy of the old one, so an entry can be changed in one field while the
// entry it was copied from keeps its value.
core::SharedText appended(const core::SharedText& text, std::string_view more) {
  return core::SharedText(text.str() + std::string(more));
}

// Frames a text as its length, a colon, the text and a comma: `login` becomes `5:login,` and an
// empty text becomes `0:,`. The length counts bytes, so a two-byte UTF-8 letter such as é adds
// two.
std::string frame(std::string_view text) { return std::to_string(text.size()) + ":" + std::string(text) + ","; }

// Computes the expected signature straight from the HMAC primitive, without `audit_signature`, so
// that a mistake in the node's own signing path cannot cancel itself out in the comparison.
std::string hmac_hex(std::string_view key, std::string_view data) {
  auto mac = crypto::hmac_sha256(key, data);
  return crypto::hex_encode(crypto::ByteView(mac.data(), mac.size()));
}

// The `create: ` prefix is added by `run_node` when the registry refuses the configuration, so
// matching it shows that a bad key is refused before anything is executed.
TEST(EnterpriseAuditLogger, CreationNeedsARealKey) {
  const std::string message =
      "create: invalid input 'signing_key': expected a non-empty signing key supplied by configuration (audit "
      "signatures are unforgeable only if the key is a real secret; there is deliberately no default), got no "
      "`signing_key`, or an empty one";
  // An absent key, an empty one, a blank one, a number and null all give the same message. A blank
  // key counts as empty because the key is trimmed.
  for (std::string_view config : {R"({})", R"({"signing_key": ""})", R"({"signing_key": "   "})",
                                  R"({"signing_key": 5})", R"({"signing_key": null})"}) {
    EXPECT_EQ(err(kType, R"({"event_type": "e", "actor_id": "a", "action": "x"})", config), message) << config;
  }
  // A one-character key is enough, and configuration fields the node does not know are ignored
  // whatever their type.
  ok(kType, R"({"event_type": "e", "actor_id": "a", "action": "x"})",
     R"({"signing_key": "k", "whatever": [1], "timeout": "x"})");
}

// The minimal entry, rebuilt byte by byte from the outputs alone, is what the signature
// covers.
TEST(EnterpriseAuditLogger, MinimalEntrySignsTheFramedFields) {
  core::ValueMap out = ok(kType, R"({"event_type": "login", "actor_id": "u1", "action": "read"})", kKey);
  // Asserted before the fields are read, because the lines below dereference them without a check.
  ASSERT_EQ(out.size(), 4u);
  std::string id(out.get("audit_id")->as_str().value_or(""));
  std::string ts(out.get("timestamp")->as_str().value_or(""));
  EXPECT_EQ(id.size(), 36u);
  // In the hyphenated UUID form, eight digits, a hyphen, four digits and a hyphen fill positions 0
  // to 13, so position 14 is the version digit.
  EXPECT_EQ(id[14], '4');
  EXPECT_TRUE(ts.ends_with("+00:00")) << ts;
  EXPECT_EQ(*out.get("stored"), core::Value(true));

  // The order is fixed: form tag, id, event type, actor id, actor role, resource, action, outcome,
  // tenant, metadata, scope count, scope elements, timestamp. Inputs left out appear as their
  // defaults: `user`, `{}`, `unknown`, `default`, `{}` and a count of 0. Swapping two fields or
  // changing a default changes each signature made from then on.
  std::string canonical = frame("rudivir.audit.entry.v2") + frame(id) + "5:login," + "2:u1," + "4:user," + "2:{}," +
                          "4:read," + "7:unknown," + "7:default," + "2:{}," + "1:0," + frame(ts);
  EXPECT_EQ(out.get("signature")->as_str().value_or(""), hmac_hex("s3cret", canonical));

  EnterpriseAuditEntry entry = stored(out);
  // The stored entry must give the same bytes as the form rebuilt from the outputs; otherwise a
  // signature could not be checked later from the store alone.
  EXPECT_EQ(enterprise::audit_canonical_form(entry), canonical);
  ASSERT_TRUE(entry.signature.has_value());
  EXPECT_EQ(entry.signature->view(), out.get("signature")->as_str().value_or(""));
  // The store writes the entry's texts anew for its reader: the same bytes as the outputs.
  EXPECT_EQ(entry.audit_id.view(), id);
  EXPECT_EQ(entry.timestamp.view(), ts);
}

// The outputs are the four of the entry whatever else came in: inputs sorting before, among
// and after them, inputs named like them (which sign nothing and output nothing of their
// own), and enough inputs that they fill a tree of several levels.
TEST(EnterpriseAuditLogger, OutputsAreTheEntrysAloneWhateverElseCameIn) {
  core::ValueMap many;
  // Padding to three digits gives `extra000` to `extra599`, so the text order of the keys is also
  // their numeric order.
  for (int i = 0; i < 600; ++i) many.insert(fmt::format("extra{:03}", i), core::Value(i));
  const std::vector<std::pair<std::string, core::ValueMap>> cases = {
      {"nothing else", {}},
      {"before", {{"aaa", core::Value(1)}}},
      {"among and after", {{"b", core::Value("x")}, {"sz", core::Value(2)}, {"zzz", core::Value::empty_object()}}},
      {"an output's name", {{"audit_id", core::Value("forged")}}},
      {"every output's name",
       {{"audit_id", core::Value("forged")}, {"signature", core::Value("00")}, {"stored", core::Value(false)},
        {"timestamp", core::Value(0)}}},
      {"an output's name last", {{"timestamp", core::Value("1970-01-01T00:00:00+00:00")}}},
      {"many", many},
  };
  // Each case starts from the same minimal inputs and adds its extras one by one, so the only
  // difference between cases is what else came in.
  for (const auto& [name, extra] : cases) {
    core::ValueMap inputs = json_map(R"({"event_type": "login", "actor_id": "u1", "action": "read"})");
    for (const auto& [key, value] : extra) inputs.insert(key, value);
    auto out = run_node(kType, json_map(kKey), std::move(inputs));
    ASSERT_TRUE(out) << name << ": " << out.error();
    std::vector<std::string> keys;
    for (const auto& [key, value] : *out) keys.push_back(key.str());
    // The keys are compared in the order the map yields them, so this pins the set of outputs and
    // their alphabetical order together.
    EXPECT_EQ(keys, (std::vector<std::string>{"audit_id", "signature", "stored", "timestamp"})) << name;
    EXPECT_EQ(*out->get("stored"), core::Value(true)) << name;
    // The lookup goes through the output id, so a `forged` id passed on from the inputs would
    // already fail here, before the signature is compared.
    const EnterpriseAuditEntry entry = stored(*out);
    EXPECT_EQ(entry.audit_id.view(), out->get("audit_id")->as_str().value_or("")) << name;
    EXPECT_EQ(entry.timestamp.view(), out->get("timestamp")->as_str().value_or("")) << name;
    EXPECT_EQ(out->get("signature")->as_str().value_or(""),
              hmac_hex("s3cret", enterprise::audit_canonical_form(entry)))
        << name;
    EXPECT_EQ(entry.event_type.view(), "login") << name;
  }
}

// Defaults stand in for absent fields, not for empty ones: an empty event type, role or tenant is
// recorded as empty. The outcome is the exception, being trimmed first and replaced by `unknown`
// when nothing is left.
TEST(EnterpriseAuditLogger, FieldsAreNormalisedAsRecorded) {
  core::ValueMap out = ok(kType,
                          R"({"event_type": "", "actor_id": "a", "action": "x", "actor_role": "",
                              "outcome": "  failure ", "tenant_id": "", "resource": "doc",
                              "metadata": {"b": [true, null], "a": "q\"\n\u0001é"},
                              "regulatory_scope": [" sox ", "gdpr"]})",
                          kKey);
  EnterpriseAuditEntry entry = stored(out);
  EXPECT_EQ(entry.actor_role.view(), "");
  EXPECT_EQ(entry.outcome.view(), "failure");
  EXPECT_EQ(entry.tenant_id.view(), "");
  // Scope elements keep their surrounding spaces, unlike the outcome.
  EXPECT_EQ(entry.regulatory_scope, core::Value::array({" sox ", "gdpr"}));
  std::string form = enterprise::audit_canonical_form(entry);
  // The resource is recorded as JSON, so the text `doc` is framed with its quotes and counts five
  // bytes. The empty event type, role and tenant each appear as `0:,`, which keeps their places in
  // the form.
  EXPECT_NE(form.find("0:,1:a,0:,5:\"doc\",1:x,7:failure,0:,"), std::string::npos) << form;
  // The metadata went in with `b` before `a` and comes out sorted by key, without spaces. The
  // quote, the newline and the control character are written as escapes, while é stays as its
  // UTF-8 bytes. The scope follows as its element count and then each element, with ` sox `
  // counted as five.
  EXPECT_NE(form.find(frame(R"({"a":"q\"\n\u0001é","b":[true,null]})") + "1:2,5: sox ,4:gdpr,"), std::string::npos)
      << form;

  EXPECT_EQ(
      stored(ok(kType, R"({"event_type": "e", "actor_id": "a", "action": "x", "outcome": "   "})", kKey)).outcome.view(),
      "unknown");
  EXPECT_EQ(stored(ok(kType, R"({"event_type": "e", "actor_id": "a", "action": "x", "outcome": "ok"})", kKey))
                .outcome.view(),
            "ok");
  // An explicit null is accepted as a scope and recorded as null rather than turned into an empty
  // array.
  EXPECT_TRUE(
      stored(ok(kType, R"({"event_type": "e", "actor_id": "a", "action": "x", "regulatory_scope": null})", kKey))
          .regulatory_scope.is_null());
}

TEST(EnterpriseAuditLogger, FloatsNeverReadAsIntegers) {
  // The map is built from typed values, so which numbers are floats does not depend on how a JSON
  // parser reads them.
  core::ValueMap metadata;
  metadata.insert("a", core::Value(1.0));
  metadata.insert("b", core::Value(0.00001));
  metadata.insert("c", core::Value(1e-6));
  metadata.insert("d", core::Value(1e16));
  metadata.insert("e", core::Value(123.456));
  metadata.insert("f", core::Value(7));
  core::ValueMap inputs = json_map(R"({"event_type": "e", "actor_id": "a", "action": "x"})");
  inputs.insert("metadata", core::Value(std::move(metadata)));
  auto out = run_node(kType, json_map(kKey), std::move(inputs));
  ASSERT_TRUE(out) << out.error();
  std::string form = enterprise::audit_canonical_form(stored(*out));
  // The float 1.0 keeps its `.0` while the integer 7 has none, so the two kinds stay apart in the
  // signed bytes. The neighbours 0.00001 and 1e-6 pin the point where small floats change to
  // exponent form.
  EXPECT_NE(form.find(frame(R"({"a":1.0,"b":0.00001,"c":1e-6,"d":1e16,"e":123.456,"f":7})")), std::string::npos)
      << form;
}

// Runs share their frozen inputs: one container recorded by entry after entry, then a
// changed copy of it (which is a container of its own), then a new container at whatever
// address. Each signature covers the JSON of what its own entry recorded.
TEST(EnterpriseAuditLogger, SharedFrozenFieldsSignWhatEachEntryRecorded) {
  // Freezes the value before handing it out, so that copies made from it stand for one shared
  // container, as a run's inputs do.
  const auto frozen = [](std::string_view json) {
    core::Value value(json_map(json));
    value.freeze();
    return value;
  };
  core::Value metadata = frozen(R"({"ip": "10.0.0.1", "tags": ["a", {"b": 1}]})");
  // The copy is changed after `metadata` was frozen. The write must land in a container of its
  // own, which the later cases prove by recording `metadata` again without `z`.
  core::Value changed = metadata;
  changed.as_object()->insert("z", core::Value(2));
  changed.freeze();
  // This copy is changed two levels down, inside the `tags` array, and is left unfrozen. A signer
  // that looked only at the outermost container could miss such a change.
  core::Value nested_changed = metadata;
  (*nested_changed.as_object()->get("tags")->as_array())[0] = core::Value("c");
  // The order matters: the same container twice in a row, then a changed copy, then the first one
  // again. JSON text kept from an earlier entry and wrongly used again would show up as the wrong
  // bytes in the next case.
  const std::pair<core::Value, std::string_view> cases[] = {
      {metadata, R"({"ip":"10.0.0.1","tags":["a",{"b":1}]})"},
      {metadata, R"({"ip":"10.0.0.1","tags":["a",{"b":1}]})"},
      {changed, R"({"ip":"10.0.0.1","tags":["a",{"b":1}],"z":2})"},
      {metadata, R"({"ip":"10.0.0.1","tags":["a",{"b":1}]})"},
      {nested_changed, R"({"ip":"10.0.0.1","tags":["c",{"b":1}]})"},
      {frozen(R"({"q": 1})"), R"({"q":1})"},
      {frozen(R"({"q": 2})"), R"({"q":2})"},
      {core::Value(json_map(R"({"q": 3})")), R"({"q":3})"},
  };
  for (const auto& [value, json] : cases) {
    core::ValueMap inputs = json_map(R"({"event_type": "e", "actor_id": "a", "action": "x"})");
    inputs.insert("metadata", value);
    inputs.insert("resource", value);
    auto out = run_node(kType, json_map(kKey), std::move(inputs));
    ASSERT_TRUE(out) << out.error();
    const std::string form = enterprise::audit_canonical_form(stored(*out));
    // The same value is both resource and metadata, so its framed text alone could not tell which
    // field was found. The resource is followed by the action, `1:x,`, and the metadata by the
    // empty scope's count, `1:0,`. For `{"q":1}` the two searches are for `7:{"q":1},1:x,` and
    // `7:{"q":1},1:0,`.
    EXPECT_NE(form.find(frame(json) + "1:x,"), std::string::npos) << form;
    EXPECT_NE(form.find(frame(json) + "1:0,"), std::string::npos) << form;
    EXPECT_EQ(out->get("signature")->as_str().value_or(""), hmac_hex("s3cret", form)) << json;
  }

  // A shared scope is recorded as the very array the inputs hold.
  core::Value scope = core::Value::array({"sox", "gdpr"});
  scope.freeze();
  core::ValueMap inputs = json_map(R"({"event_type": "e", "actor_id": "a", "action": "x"})");
  inputs.insert("regulatory_scope", scope);
  auto out = run_node(kType, json_map(kKey), std::move(inputs));
  ASSERT_TRUE(out) << out.error();
  const EnterpriseAuditEntry entry = stored(*out);
  // These are pointers, so equality means one shared array and not merely equal contents.
  // `std::as_const` selects the read-only accessor for both sides.
  EXPECT_EQ(std::as_const(entry.regulatory_scope).as_array(), std::as_const(scope).as_array());
  EXPECT_NE(enterprise::audit_canonical_form(entry).find("1:2,3:sox,4:gdpr,"), std::string::npos);
}

TEST(EnterpriseAuditLogger, TrimmedKeyAndTamperDetection) {
  core::ValueMap out = ok(kType, R"({"event_type": "e", "actor_id": "a", "action": "x",
                                     "resource": {"id": 1}, "regulatory_scope": ["hipaa"]})",
                          R"({"signing_key": "  s3cret\t"})");
  EnterpriseAuditEntry entry = stored(out);
  std::string signature(out.get("signature")->as_str().value_or(""));
  // The configured key had spaces and a tab around it, yet the signature equals the one made with
  // the bare key, so the node trims before it signs.
  EXPECT_EQ(enterprise::audit_signature("s3cret", entry), signature);
  // `audit_signature` takes the key as given: one trailing space makes a different key. Whoever
  // verifies a signature must therefore pass the trimmed key.
  EXPECT_NE(enterprise::audit_signature("s3cret ", entry), signature);

  // Each function changes one thing in a copy of the entry, and together they touch each signed
  // field. A field added to the canonical form needs its own change here, or its absence from the
  // signature would go unnoticed.
  std::vector<void (*)(EnterpriseAuditEntry&)> changes = {
      [](EnterpriseAuditEntry& e) {
        std::string id = e.audit_id.str();
        // An `a` becomes `b` and any other digit becomes `a`, so the id is sure to differ whatever
        // was generated.
        id[0] = id[0] == 'a' ? 'b' : 'a';
        e.audit_id = core::SharedText(id);
      },
      [](EnterpriseAuditEntry& e) { e.event_type = appended(e.event_type, "!"); },
      [](EnterpriseAuditEntry& e) { e.actor_id = appended(e.actor_id, "!"); },
      [](EnterpriseAuditEntry& e) { e.actor_role = appended(e.actor_role, "!"); },
      [](EnterpriseAuditEntry& e) { e.resource = core::Value("x"); },
      [](EnterpriseAuditEntry& e) { e.action = appended(e.action, "!"); },
      [](EnterpriseAuditEntry& e) { e.outcome = appended(e.outcome, "!"); },
      [](EnterpriseAuditEntry& e) { e.tenant_id = appended(e.tenant_id, "!"); },
      [](EnterpriseAuditEntry& e) { e.metadata = core::Value(1); },
      [](EnterpriseAuditEntry& e) { e.regulatory_scope.as_array()->push_back(core::Value("x")); },
      [](EnterpriseAuditEntry& e) { (*e.regulatory_scope.as_array())[0] = core::Value("hipa"); },
      [](EnterpriseAuditEntry& e) { e.timestamp = appended(e.timestamp, "0"); },
      // Moving a byte across a field boundary must not keep the framing.
      [](EnterpriseAuditEntry& e) {
        // With event type `e` and actor `a` this gives `ea` and an empty actor. Joined without
        // lengths both read `ea`, but framed they are `1:e,1:a,` and `2:ea,0:,`. The event type
        // has to be extended first, while the actor still holds the byte being moved.
        e.event_type = appended(e.event_type, e.actor_id.view().substr(0, 1));
        e.actor_id = core::SharedText(e.actor_id.view().substr(1));
      },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A fresh copy for each change keeps the changes from adding up, so a failure points at the
    // one with that index.
    EnterpriseAuditEntry changed = entry;
    changes[i](changed);
    EXPECT_NE(enterprise::audit_signature("s3cret", changed), signature) << "change " << i;
  }

  core::ValueMap again = ok(kType, R"({"event_type": "e", "actor_id": "a", "action": "x",
                                       "resource": {"id": 1}, "regulatory_scope": ["hipaa"]})",
                            R"({"signing_key": "s3cret"})");
  // The inputs and the effective key are those of the first run. The id differs because each run
  // generates its own, and the signature differs because it covers the id.
  EXPECT_NE(*again.get("audit_id"), *out.get("audit_id"));
  EXPECT_NE(*again.get("signature"), *out.get("signature"));
}

TEST(EnterpriseAuditLogger, RefusedInputsStoreNothing) {
  struct Case {
    std::string_view inputs;
    std::string_view message;
  };
  // A required input of the wrong type is reported as missing, not as invalid. For the scope, the
  // message names the kind of value given, or the first bad element by its index from 0. Blank
  // covers Unicode white space too, as the ideographic and no-break spaces in the last case show.
  const Case cases[] = {
      {R"({})", "missing required input: event_type"},
      {R"({"event_type": 5, "actor_id": "a", "action": "x"})", "missing required input: event_type"},
      {R"({"event_type": "e", "action": "x"})", "missing required input: actor_id"},
      {R"({"event_type": "e", "actor_id": "a", "action": ["x"]})", "missing required input: action"},
      {R"({"event_type": "e", "actor_id": "a", "action": "x", "regulatory_scope": "x"})",
       "invalid input 'regulatory_scope': expected an array of non-empty strings, got a string (not an array)"},
      {R"({"event_type": "e", "actor_id": "a", "action": "x", "regulatory_scope": {}})",
       "invalid input 'regulatory_scope': expected an array of non-empty strings, got an object (not an array)"},
      {R"({"event_type": "e", "actor_id": "a", "action": "x", "regulatory_scope": ["a", 1]})",
       "invalid input 'regulatory_scope': expected an array of non-empty strings, got element 1 is an integer"},
      {R"({"event_type": "e", "actor_id": "a", "action": "x", "regulatory_scope": [""]})",
       "invalid input 'regulatory_scope': expected an array of non-empty strings, got element 0 is blank"},
      {R"({"event_type": "e", "actor_id": "a", "action": "x", "regulatory_scope": ["ok", " \t"]})",
       "invalid input 'regulatory_scope': expected an array of non-empty strings, got element 1 is blank"},
      {R"({"event_type": "e", "actor_id": "a", "action": "x", "regulatory_scope": ["\u3000\u00a0\n"]})",
       "invalid input 'regulatory_scope': expected an array of non-empty strings, got element 0 is blank"},
  };
  for (const Case& c : cases) {
    // The store is shared with the other tests, so the size is compared with the one just before
    // the run and not with zero.
    std::size_t before = enterprise_audit_store().size();
    EXPECT_EQ(err(kType, c.inputs, kKey), c.message) << c.inputs;
    EXPECT_EQ(enterprise_audit_store().size(), before) << c.inputs;
  }
}

// A frozen scope shared by run after run is checked as a new one is: taken when it is a scope
// (texts starting with any character, white space inside), refused each time it is not, and
// never taken for having been signed before (a signature checks nothing).
TEST(EnterpriseAuditLogger, SharedFrozenScopesAreCheckedAsAnyOther) {
  // One node serves the whole test, so whatever it may keep from one run is present in the next.
  auto node = full_registry().create(kType, json_map(kKey));
  ASSERT_TRUE(node);
  const core::ExecutionContext ctx{"run", "n", {}, std::nullopt};
  const auto frozen = [](core::Value value) {
    value.freeze();
    return value;
  };
  const auto run = [&](const core::Value& scope) {
    core::ValueMap inputs = json_map(R"({"event_type": "e", "actor_id": "a", "action": "x"})");
    inputs.insert("regulatory_scope", scope);
    return (*node)->execute(ctx, std::move(inputs));
  };
  // Each element looks close to blank or unusual without being so: a non-ASCII first letter, a
  // leading space, a space inside, and the control character 0x7f, which is not white space.
  const core::Value good = frozen(core::Value::array({"sox", "\xc3\xa9t\xc3\xa9", " gdpr", "a b", "\x7f"}));
  // The second element is the UTF-8 form of U+3000, the ideographic space, so it is blank although
  // it holds no ASCII space. The good first element makes the reported index 1.
  const core::Value blank = frozen(core::Value::array({"sox", "\xe3\x80\x80"}));
  const core::Value number = frozen(core::Value::array({core::Value(1)}));
  const std::string blank_message =
      "invalid input 'regulatory_scope': expected an array of non-empty strings, got element 1 is blank";
  // The good scope is run again after refusals and the bad ones after a success, so neither
  // verdict may carry over to another container.
  for (int round = 0; round < 2; ++round) {
    auto taken = run(good);
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(stored(*taken).regulatory_scope, good);
    for (int i = 0; i < 2; ++i) {
      auto refused = run(blank);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), blank_message);
    }
    auto refused = run(number);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "invalid input 'regulatory_scope': expected an array of non-empty strings, got element 0 is an integer");
  }
  EnterpriseAuditEntry signed_entry;
  signed_entry.resource = frozen(core::Value::empty_object());
  signed_entry.metadata = frozen(core::Value::empty_object());
  signed_entry.regulatory_scope = blank;
  const crypto::HmacSha256Key key(std::string_view("s3cret"));
  // The result is dropped on purpose: the call is there only so that this very container has been
  // signed, outside the node, before the node is given it again.
  enterprise::audit_signature(key, signed_entry);
  auto refused = run(blank);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), blank_message);
}

TEST(EnterpriseAuditLogger, LogsEachStoredEntry) {
  // The capture has to exist before the run, since the event is emitted while the node executes.
  CaptureEnterpriseLogs logs;
  core::ValueMap out = ok(kType, R"({"event_type": "e", "actor_id": "a", "action": "x"})", kKey);
  auto events = logs.sink().events_named("enterprise audit event logged");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "rudivir_nodes::enterprise::audit_logger");
  EXPECT_EQ(events[0].level, core::LogLevel::Info);
  // Without this flag the loop would pass when no field is called `audit_id`, as there would be
  // nothing to compare.
  bool saw_id = false;
  for (const auto& field : events[0].fields) {
    if (field.key == "audit") {
      EXPECT_EQ(field.value, core::OwnedLogValue(true));
    }
    if (field.key == "audit_id") {
      saw_id = true;
      EXPECT_EQ(field.value, core::OwnedLogValue(std::string(out.get("audit_id")->as_str().value_or(""))));
    }
  }
  EXPECT_TRUE(saw_id);
}

// Threads write entries at once, alternating between inputs they all share (frozen, as a
// run's are: their texts and containers are shared by reference count) and inputs of their
// own; every entry is stored and its signature covers what it recorded.
TEST(EnterpriseAuditLogger, ConcurrentRunsEachStoreOneEntry) {
  auto node = full_registry().create(kType, json_map(kKey));
  ASSERT_TRUE(node);
  const core::ExecutionContext ctx{"run", "n", {}, std::nullopt};
  core::Value shared(json_map(R"({"event_type": "e", "actor_id": "a", "action": "x", "outcome": " ok ",
                                   "resource": {"kind": "doc", "id": 7}, "metadata": {"ip": "10.0.0.1"},
                                   "regulatory_scope": ["sox", "gdpr"]})"));
  shared.freeze();
  // A reference into `shared`, which must therefore outlive the threads. It is taken through the
  // const accessor because the value is frozen and used by several threads.
  const core::ValueMap& shared_inputs = *std::as_const(shared).as_object();
  constexpr int kThreads = 8;
  constexpr int kRuns = 200;
  std::atomic<int> failures{0};
  // Sized for the threads before they start. Each one appends only to its own list, so the lists
  // need no lock, and they are read after the joins.
  std::vector<std::vector<std::pair<std::string, std::string>>> signed_ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing its own `t` while the
    // thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        // Even runs copy the shared map, and odd ones parse inputs that carry the thread and run
        // number. The two kinds thus alternate within a thread as well as overlap between threads.
        core::ValueMap inputs = i % 2 == 0 ? shared_inputs
                                           : json_map(fmt::format(R"({{"event_type": "e", "actor_id": "a{}",
                                                                      "action": "x", "metadata": {{"i": {}}}}})",
                                                                  t, i));
        auto out = (*node)->execute(ctx, std::move(inputs));
        if (!out) {
          ++failures;
          continue;
        }
        signed_ids[t].emplace_back(out->get("audit_id")->as_str().value_or(""),
                                   out->get("signature")->as_str().value_or(""));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& list : signed_ids) {
    ASSERT_EQ(list.size(), std::size_t{kRuns});
    for (const auto& [id, signature] : list) {
      EnterpriseAuditEntry entry;
      ASSERT_TRUE(enterprise_audit_store().find_shared(id, [&](const enterprise::AuditId&, const EnterpriseAuditEntry& e) {
        entry = e;
      })) << id;
      // Recomputed from the stored entry after the joins, so fields taken from another thread's
      // entry would not match the signature handed out with this id.
      EXPECT_EQ(hmac_hex("s3cret", enterprise::audit_canonical_form(entry)), signature) << id;
    }
  }
  // The entries record the outcome trimmed, as `ok`. The spaces still being here shows that the
  // runs did not write through to the inputs they share.
  EXPECT_EQ(shared_inputs.get("outcome")->as_str(), " ok ");
  EXPECT_TRUE(shared.is_frozen());
}

// The store's tables grow through many rehashes: every entry stays where it was put and is
// found by its id and by its id's text (as a view into other text too), a second insert of
// an id replaces its entry, and an erased id is gone.
TEST(EnterpriseAuditLogger, StoreKeepsEveryEntryInPlaceThroughGrowth) {
  enterprise::EnterpriseAuditStore store;
  constexpr int kEntries = 20'000;
  // Both ends of the id vary with the number: 1 gives `00000001-0000-4000-8000-000000001eef`. The
  // largest product, about 158 million, still fits an int.
  const auto id_of = [](int i) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i * 7919); };
  const auto key_of = [&](int i) { return *enterprise::audit_id_of_text(id_of(i)); };
  // Keeps the address of the first entry beyond the callback, to be compared once the remaining
  // 19,999 inserts have grown the tables.
  const EnterpriseAuditEntry* first = nullptr;
  for (int i = 0; i < kEntries; ++i) {
    EnterpriseAuditEntry entry;
    entry.audit_id = core::SharedText(id_of(i));
    entry.event_type = core::SharedText(std::to_string(i));
    store.insert_or_assign(key_of(i), std::move(entry));
    if (i == 0) {
      store.find_shared(id_of(0), [&](const enterprise::AuditId&, const EnterpriseAuditEntry& e) { first = &e; });
    }
  }
  ASSERT_EQ(store.size(), std::size_t{kEntries});
  for (int i = 0; i < kEntries; ++i) {
    const std::string text = fmt::format("<{}>", id_of(i));
    // The view starts one character into the text and is followed by `>`, so a lookup that relied
    // on a terminating NUL or on the start of the string would fail.
    const std::string_view id = std::string_view(text).substr(1, 36);
    const EnterpriseAuditEntry* at = nullptr;
    ASSERT_TRUE(store.find_shared(id, [&](const enterprise::AuditId& key, const EnterpriseAuditEntry& e) {
      EXPECT_EQ(key.hyphenated(), id);
      EXPECT_EQ(e.event_type.view(), std::to_string(i));
      at = &e;
    })) << id;
    if (i == 0) {
      EXPECT_EQ(at, first);
    }
    const EnterpriseAuditEntry* by_key = nullptr;
    ASSERT_TRUE(store.find_shared(key_of(i), [&](const enterprise::AuditId&, const EnterpriseAuditEntry& e) { by_key = &e; }));
    EXPECT_EQ(by_key, at);
  }
  EXPECT_FALSE(store.contains(id_of(kEntries)));
  EXPECT_FALSE(store.contains(key_of(kEntries)));

  EnterpriseAuditEntry again;
  again.event_type = core::SharedText("replaced");
  // The new entry carries no id text of its own: the key passed in decides its place, and the size
  // stays the same because the id was already there.
  store.insert_or_assign(key_of(5), std::move(again));
  EXPECT_EQ(store.size(), std::size_t{kEntries});
  store.find_shared(id_of(5), [](const enterprise::AuditId&, const EnterpriseAuditEntry& e) {
    EXPECT_EQ(e.event_type.view(), "replaced");
  });
  EXPECT_TRUE(store.erase(id_of(5)));
  EXPECT_FALSE(store.contains(id_of(5)));
  // A second erase of the same id reports false, and the size drops by one only.
  EXPECT_FALSE(store.erase(id_of(5)));
  EXPECT_EQ(store.size(), std::size_t{kEntries - 1});
}

// Runs share their frozen inputs field by field: each case below records the shared inputs
// with one recorded field changed (or dropped), and is followed by a run of the shared inputs
// unchanged. Every signature covers what its own entry recorded, rebuilt from the stored
// entry alone, and the entry records the field as given.
TEST(EnterpriseAuditLogger, EntriesSharingAllButOneFieldSignTheirOwn) {
  auto node = full_registry().create(kType, json_map(kKey));
  ASSERT_TRUE(node);
  const core::ExecutionContext ctx{"run", "n", {}, std::nullopt};
  core::Value shared(json_map(R"({"event_type": "e", "actor_id": "a", "actor_role": "r", "action": "x",
                                   "outcome": "ok", "tenant_id": "t", "resource": {"id": 1},
                                   "metadata": {"ip": "10.0.0.1"}, "regulatory_scope": ["sox", "gdpr"]})"));
  shared.freeze();
  const core::ValueMap& shared_inputs = *std::as_const(shared).as_object();
  const auto frozen = [](core::Value value) {
    value.freeze();
    return value;
  };
  struct Case {
    std::string_view field;
    std::optional<core::Value> value;  // none: the field is left out
    std::string_view recorded;         // the field's framed text in the canonical form
  };
  // Some values equal the shared field in content but live in another container, such as the
  // resource `{"id": 1}`. Others are recorded differently from how they were given: ` ok ` as
  // `2:ok,`, and a null scope as `1:0,`.
  const Case cases[] = {
      {"event_type", core::Value("e2"), "2:e2,"},
      {"event_type", core::Value(""), "0:,"},
      {"actor_id", core::Value("b"), "1:b,"},
      {"actor_role", core::Value("admin"), "5:admin,"},
      {"actor_role", std::nullopt, "4:user,"},
      {"action", core::Value("y"), "1:y,"},
      {"outcome", core::Value(" ok "), "2:ok,"},
      {"outcome", std::nullopt, "7:unknown,"},
      {"tenant_id", core::Value("u"), "1:u,"},
      {"tenant_id", std::nullopt, "7:default,"},
      {"resource", frozen(core::Value(json_map(R"({"id": 2})"))), R"(8:{"id":2},)"},
      {"resource", core::Value(json_map(R"({"id": 1})")), R"(8:{"id":1},)"},
      {"resource", std::nullopt, "2:{},"},
      {"resource", core::Value("doc"), R"(5:"doc",)"},
      {"metadata", frozen(core::Value(json_map(R"({"ip": "10.0.0.2"})"))), R"(17:{"ip":"10.0.0.2"},)"},
      {"metadata", std::nullopt, "2:{},"},
      {"regulatory_scope", frozen(core::Value::array({"sox"})), "1:1,3:sox,"},
      {"regulatory_scope", frozen(core::Value::array({"sox", "hipaa"})), "1:2,3:sox,5:hipaa,"},
      {"regulatory_scope", core::Value::array({"sox", "gdpr"}), "1:2,3:sox,4:gdpr,"},
      {"regulatory_scope", core::Value(), "1:0,"},
      {"regulatory_scope", std::nullopt, "1:0,"},
  };
  // Runs once, then checks that the framed field occurs in the canonical form and that the
  // signature matches the HMAC of that form. The first check catches a wrong record, the second a
  // signature made over other bytes.
  const auto run = [&](core::ValueMap inputs, std::string_view recorded, const std::string& label) {
    auto out = (*node)->execute(ctx, std::move(inputs));
    ASSERT_TRUE(out) << label << ": " << out.error().message();
    const EnterpriseAuditEntry entry = stored(*out);
    const std::string form = enterprise::audit_canonical_form(entry);
    EXPECT_NE(form.find(recorded), std::string::npos) << label << ": " << form;
    EXPECT_EQ(out->get("signature")->as_str().value_or(""), hmac_hex("s3cret", form)) << label;
  };
  run(shared_inputs, "2:ok,", "shared");
  run(shared_inputs, "2:ok,", "shared again");
  for (const Case& c : cases) {
    // The copy is what gets changed; `shared_inputs` itself must stay as it is for the runs in
    // between.
    core::ValueMap inputs = shared_inputs;
    if (c.value) {
      inputs.insert(c.field, *c.value);
    } else {
      inputs.remove(c.field);
    }
    const std::string label = fmt::format("{} = {}", c.field, c.value ? c.value->debug() : "absent");
    run(inputs, c.recorded, label);
    // The repeat covers a run whose fields equal those of the run just before it, and the shared
    // run after it covers the change back. Its expected text spans action to scope, so a leftover
    // from the case in any of those fields shows up.
    run(inputs, c.recorded, label + ", again");
    run(shared_inputs, R"(1:x,2:ok,1:t,17:{"ip":"10.0.0.1"},1:2,3:sox,4:gdpr,)", "shared after " + label);
  }
  // Between runs recording the same fields, signatures of entries recording them too under
  // ids of other lengths: each signs its own id, and so does the run after it.
  auto out = (*node)->execute(ctx, shared_inputs);
  ASSERT_TRUE(out);
  const crypto::HmacSha256Key key(std::string_view("s3cret"));
  // The ids have 5, 40, 0 and 36 characters. The last is as long as a normal id but has no
  // hyphens, so a signer that expects an id of fixed length and form is put to the test.
  for (std::string_view id : {"short", "an-id-of-more-than-thirty-six-characters", "", "0123456789abcdef0123456789abcdef0123"}) {
    EnterpriseAuditEntry entry = stored(*out);
    entry.audit_id = core::SharedText(id);
    EXPECT_EQ(enterprise::audit_signature(key, entry), hmac_hex("s3cret", enterprise::audit_canonical_form(entry))) << id;
    run(shared_inputs, R"(1:x,2:ok,1:t,17:{"ip":"10.0.0.1"},1:2,3:sox,4:gdpr,)", fmt::format("shared after id {}", id));
  }
}

// `count` distinct ids, spread over the shards.
std::vector<enterprise::AuditId> distinct_ids(int count) {
  std::vector<enterprise::AuditId> ids;
  for (int i = 0; i < count; ++i) {
    // The multiplication is unsigned and wraps at 32 bits, which scatters the leading digits: 1
    // gives `9e3779b9` and 2 gives `3c6ef372`. The last group holds the plain number and by itself
    // keeps the ids distinct.
    ids.push_back(*enterprise::audit_id_of_text(fmt::format("{:08x}-0000-4000-8000-{:012x}", i * 2654435761u, i)));
  }
  return ids;
}

// The store against a plain map: inserts, replacements, erasures and lookups of a few ids,
// in an order that puts several writes of one id in the same not yet indexed batch and
// takes erased slots again. An entry keeps its address from its first insert until erased,
// replacements included.
TEST(EnterpriseAuditLogger, StoreMatchesAPlainMapOfItsIds) {
  enterprise::EnterpriseAuditStore store;
  std::map<enterprise::AuditId, std::string> model;
  std::map<enterprise::AuditId, const EnterpriseAuditEntry*> addresses;
  // A fixed seed makes the sequence of operations the same in each run, so a failing step number
  // can be reproduced.
  std::mt19937 random(20261220);
  const std::vector<enterprise::AuditId> ids = distinct_ids(97);
  // Looks an id up by key on even steps and by its text on odd ones, then compares presence,
  // content and address with the two maps.
  const auto look_up = [&](const enterprise::AuditId& id, int step) {
    const EnterpriseAuditEntry* at = nullptr;
    std::string seen;
    const bool found = step % 2 == 0 ? store.find_shared(id, [&](const enterprise::AuditId& key, const EnterpriseAuditEntry& e) {
      EXPECT_EQ(key, id);
      seen = e.event_type.str();
      at = &e;
    })
                                     : store.find_shared(id.hyphenated(), [&](const enterprise::AuditId&, const EnterpriseAuditEntry& e) {
                                         seen = e.event_type.str();
                                         at = &e;
                                       });
    auto expected = model.find(id);
    ASSERT_EQ(found, expected != model.end()) << "step " << step;
    ASSERT_EQ(store.contains(id), found) << "step " << step;
    if (!found) return;
    EXPECT_EQ(seen, expected->second) << "step " << step;
    // The first sighting records the address, and later ones must match it. `emplace` leaves an
    // existing address alone, so `fresh` tells the two situations apart.
    auto [known, fresh] = addresses.emplace(id, at);
    if (!fresh) {
      EXPECT_EQ(known->second, at) << "step " << step;
    }
  };
  for (int step = 0; step < 20'000; ++step) {
    const enterprise::AuditId& id = ids[random() % ids.size()];
    // Of ten equally likely values, six write, two erase, one looks up and one counts. Reads are
    // rare, so writes and erasures pile up between them.
    const unsigned op = random() % 10;
    if (op < 6) {
      EnterpriseAuditEntry entry;
      entry.event_type = core::SharedText(std::to_string(step));
      store.insert_or_assign(id, std::move(entry));
      model[id] = std::to_string(step);
    } else if (op < 8) {
      const bool erased = step % 2 == 0 ? store.erase(id) : store.erase(id.hyphenated());
      ASSERT_EQ(erased, model.erase(id) == 1) << "step " << step;
      // The address is forgotten with the entry, because the id may be placed in another slot when
      // it is written again.
      addresses.erase(id);
    } else if (op < 9) {
      look_up(id, step);
    } else {
      ASSERT_EQ(store.size(), model.size()) << "step " << step;
    }
  }
  for (const enterprise::AuditId& id : ids) look_up(id, 0);
  EXPECT_EQ(store.size(), model.size());
}

// Runs of writes of many lengths, none looked up before its run ends, through enough entries
// that every shard fills several blocks past its first chunks: an id written more than once
// in a run keeps its last write at the address of its first insert, and erasures between the
// runs leave slots that later writes take again. Each round is checked whole against a plain
// map, counted before or after its lookups.
TEST(EnterpriseAuditLogger, StoreTakesRunsOfWritesOfAnyLengthBeforeALookup) {
  enterprise::EnterpriseAuditStore store;
  std::map<enterprise::AuditId, std::string> model;
  std::map<enterprise::AuditId, const EnterpriseAuditEntry*> addresses;
  std::mt19937 random(20261221);
  const std::vector<enterprise::AuditId> ids = distinct_ids(30'000);
  int write = 0;
  // The short lengths sit on both sides of 32, and the long ones write far more than the store can
  // hold in its first blocks. Entries left from one run stay in the store for the next.
  for (const int run : {1, 31, 32, 33, 257, 4'000, 50'000}) {
    // `write` keeps counting across the runs, so each write has a text of its own and a lookup
    // shows exactly which write survived.
    for (int i = 0; i < run; ++i, ++write) {
      const enterprise::AuditId& id = ids[random() % ids.size()];
      EnterpriseAuditEntry entry;
      entry.event_type = core::SharedText(std::to_string(write));
      store.insert_or_assign(id, std::move(entry));
      model[id] = std::to_string(write);
    }
    // Odd lengths ask for the size before any lookup, even ones after. The count must be right
    // even when it is the first call to follow the writes.
    const bool count_first = run % 2 == 1;
    if (count_first) {
      ASSERT_EQ(store.size(), model.size()) << "run " << run;
    }
    // Goes through the ids that were not written too, so an entry that should be absent is noticed
    // as well as one that is lost.
    for (const enterprise::AuditId& id : ids) {
      const EnterpriseAuditEntry* at = nullptr;
      std::string seen;
      const bool found = store.find_shared(id, [&](const enterprise::AuditId& key, const EnterpriseAuditEntry& e) {
        EXPECT_EQ(key, id);
        seen = e.event_type.str();
        at = &e;
      });
      auto expected = model.find(id);
      ASSERT_EQ(found, expected != model.end()) << "run " << run << ": " << id.hyphenated();
      if (!found) continue;
      EXPECT_EQ(seen, expected->second) << "run " << run;
      auto [known, fresh] = addresses.emplace(id, at);
      if (!fresh) {
        EXPECT_EQ(known->second, at) << "run " << run;
      }
    }
    if (!count_first) {
      ASSERT_EQ(store.size(), model.size()) << "run " << run;
    }
    // Erases about an eighth as many ids as were written, and at least one: 1 for a run of 1, 5
    // for 32, 6,251 for 50,000. An id drawn may be absent, in which case both sides must report
    // that nothing was erased.
    for (int i = 0; i < run / 8 + 1; ++i) {
      const enterprise::AuditId& id = ids[random() % ids.size()];
      ASSERT_EQ(store.erase(id), model.erase(id) == 1) << "run " << run;
      addresses.erase(id);
    }
  }
}

// Threads write entries of their own ids and replace those of ids they all share, while
// others look entries up and count them. No write is lost or mixed with another: each entry
// holds the two fields of one write, in its own id's place.
// An entry stored with its instant and MAC in place of its id, timestamp and signature texts
// is read with those texts written out, once (a second read sees the same buffers), and only
// by a reader (a membership check writes nothing). A replacement of either kind, in or after
// the batch of the first insert, and a later entry in an erased one's slot, are read with
// their own texts only.
TEST(EnterpriseAuditLogger, StoreWritesTheTextsOfASignedEntryForItsReaders) {
  enterprise::EnterpriseAuditStore store;
  std::array<std::uint8_t, 32> mac{};
  // The cast keeps the low byte, so index 7 gives 264 and thus 8. The bytes all differ, which
  // exposes a hex text with bytes swapped or dropped.
  for (std::size_t i = 0; i < mac.size(); ++i) mac[i] = static_cast<std::uint8_t>(i * 37 + 5);
  const std::string mac_hex = crypto::hex_encode(crypto::ByteView(mac.data(), mac.size()));
  // Sets the event type only, so an id, timestamp or signature seen in a lookup must have come
  // from the store.
  const auto entry_of = [](std::string_view event) {
    EnterpriseAuditEntry entry;
    entry.event_type = core::SharedText(event);
    return entry;
  };
  struct Case {
    core::Timestamp at;
    std::string_view timestamp;
  };
  // The fraction is written with no digits, three, six or nine, whichever is the fewest that lose
  // nothing: 120,000,000 ns gives `.120`, 1,000 ns `.000001` and 7 ns `.000000007`.
  const std::vector<Case> instants = {
      {{0, 0}, "1970-01-01T00:00:00+00:00"},
      {{1766272000, 120'000'000}, "2025-12-20T23:06:40.120+00:00"},
      {{1766272000, 1'000}, "2025-12-20T23:06:40.000001+00:00"},
      {{1766272000, 7}, "2025-12-20T23:06:40.000000007+00:00"},
  };
  int n = 0;
  // The counter runs through the whole test, so no id comes back in a later part and a hit on an
  // erased id cannot be a new entry.
  const auto next_id = [&] { return *enterprise::audit_id_of_text(fmt::format("{:08x}-0000-4000-8000-000000000000", ++n)); };
  for (const Case& c : instants) {
    const enterprise::AuditId id = next_id();
    store.insert_or_assign(id, entry_of("signed"), c.at, mac);
    ASSERT_TRUE(store.contains(id));
    const EnterpriseAuditEntry* first = nullptr;
    EnterpriseAuditEntry seen;
    ASSERT_TRUE(store.find_shared(id.hyphenated(), [&](const enterprise::AuditId&, const EnterpriseAuditEntry& e) {
      first = &e;
      // The copy keeps the texts of the first read at hand, so the second read can be compared
      // with them buffer by buffer.
      seen = e;
    }));
    EXPECT_EQ(seen.audit_id.view(), id.hyphenated());
    EXPECT_EQ(seen.timestamp.view(), c.timestamp);
    ASSERT_TRUE(seen.signature.has_value());
    EXPECT_EQ(seen.signature->view(), mac_hex);
    EXPECT_EQ(seen.event_type.view(), "signed");
    ASSERT_TRUE(store.find_shared(id, [&](const enterprise::AuditId&, const EnterpriseAuditEntry& e) {
      EXPECT_EQ(&e, first);
      EXPECT_TRUE(e.audit_id.same_buffer(seen.audit_id));
      EXPECT_TRUE(e.timestamp.same_buffer(seen.timestamp));
      EXPECT_TRUE(e.signature->same_buffer(*seen.signature));
    }));
  }

  // Each row writes one id twice (read between the two writes or not) and then reads it.
  const core::Timestamp at{1766272000, 0};
  for (const bool read_between : {false, true}) {
    for (const bool first_signed : {false, true}) {
      for (const bool second_signed : {false, true}) {
        const enterprise::AuditId id = next_id();
        const auto write = [&](bool is_signed, std::string_view event) {
          if (is_signed) {
            store.insert_or_assign(id, entry_of(event), at, mac);
          } else {
            store.insert_or_assign(id, entry_of(event));
          }
        };
        write(first_signed, "first");
        // The empty callback is enough: the lookup itself makes the store write out the texts of a
        // signed first write, which the second write then has to replace.
        if (read_between) store.find_shared(id, [](const enterprise::AuditId&, const EnterpriseAuditEntry&) {});
        write(second_signed, "second");
        const std::string row = fmt::format("read between {}, signed {} then {}", read_between, first_signed, second_signed);
        ASSERT_TRUE(store.find_shared(id, [&](const enterprise::AuditId&, const EnterpriseAuditEntry& e) {
          EXPECT_EQ(e.event_type.view(), "second") << row;
          // The last write alone decides. After a plain one the three texts are absent even if a
          // signed entry stood there before and had been read.
          EXPECT_EQ(e.audit_id.view(), second_signed ? id.hyphenated() : "") << row;
          EXPECT_EQ(e.timestamp.view(), second_signed ? "2025-12-20T23:06:40+00:00" : "") << row;
          EXPECT_EQ(e.signature.has_value(), second_signed) << row;
        })) << row;
      }
    }
  }

  // Signed entries erased before any read leave nothing of their texts to the entries that
  // take their slots (enough of both that every shard sees some).
  std::vector<enterprise::AuditId> erased;
  for (int i = 0; i < 256; ++i) {
    erased.push_back(next_id());
    store.insert_or_assign(erased.back(), entry_of("erased"), at, mac);
  }
  // Erased without a lookup in between, so the instants and MACs are still waiting to be written
  // out when the slots are given up.
  for (const auto& id : erased) ASSERT_TRUE(store.erase(id));
  for (int i = 0; i < 256; ++i) {
    const enterprise::AuditId id = next_id();
    store.insert_or_assign(id, entry_of("plain"));
    ASSERT_TRUE(store.find_shared(id, [&](const enterprise::AuditId&, const EnterpriseAuditEntry& e) {
      EXPECT_EQ(e.event_type.view(), "plain");
      EXPECT_TRUE(e.audit_id.empty());
      EXPECT_TRUE(e.timestamp.empty());
      EXPECT_FALSE(e.signature.has_value());
    }));
  }
  for (const auto& id : erased) EXPECT_FALSE(store.contains(id));

  // And plain entries erased leave their slots to signed ones that are read with their texts.
  std::vector<enterprise::AuditId> plain;
  for (int i = 0; i < 256; ++i) {
    plain.push_back(next_id());
    store.insert_or_assign(plain.back(), entry_of("plain"));
  }
  for (const auto& id : plain) ASSERT_TRUE(store.erase(id));
  for (int i = 0; i < 256; ++i) {
    const enterprise::AuditId id = next_id();
    store.insert_or_assign(id, entry_of("signed"), at, mac);
    ASSERT_TRUE(store.find_shared(id, [&](const enterprise::AuditId&, const EnterpriseAuditEntry& e) {
      EXPECT_EQ(e.audit_id.view(), id.hyphenated());
      EXPECT_EQ(e.timestamp.view(), "2025-12-20T23:06:40+00:00");
      ASSERT_TRUE(e.signature.has_value());
      EXPECT_EQ(e.signature->view(), mac_hex);
    }));
  }
}

TEST(EnterpriseAuditLogger, StoreTakesWritesAndLookupsFromManyThreads) {
  enterprise::EnterpriseAuditStore store;
  constexpr int kWriters = 8;
  constexpr int kOwn = 2'000;
  constexpr int kShared = 64;
  // Owner 0 stands for the ids that the writers share, and writer `t` uses owner `t + 1` for its
  // own, so the two groups cannot meet.
  const auto id_of = [](int owner, int i) {
    return *enterprise::audit_id_of_text(fmt::format("{:08x}-0000-4000-8000-{:012x}", owner, i));
  };
  // Odd writers store signed entries, whose texts the store writes under readers' lookups:
  // the MAC and instant of "t:i" are made from t and i.
  const auto mac_of = [](int t, int i) {
    // Three bytes are enough to tell the writes apart, as `i` stays below 2,000: for 1,999 the low
    // byte is 0xcf and the next one 7.
    std::array<std::uint8_t, 32> mac{};
    mac[0] = static_cast<std::uint8_t>(t);
    mac[1] = static_cast<std::uint8_t>(i);
    mac[2] = static_cast<std::uint8_t>(i >> 8);
    return mac;
  };
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  // Works out from the event text `t:i` what the rest of the entry must look like and counts each
  // mismatch. It runs inside lookups on several threads, hence the atomic counter.
  const auto check = [&](const enterprise::AuditId& key, const EnterpriseAuditEntry& e) {
    // One write puts the same text in both fields, so a difference means that two writes were
    // mixed.
    if (e.event_type.view() != e.actor_id.view()) ++torn;
    const std::string text = e.event_type.str();
    const int t = std::stoi(text.substr(0, text.find(':')));
    const int i = std::stoi(text.substr(text.find(':') + 1));
    // Even writers store plain entries. On a shared id such an entry may have replaced a signed
    // one, whose id, timestamp and signature must then be gone.
    if (t % 2 == 0) {
      if (e.signature || !e.audit_id.empty() || !e.timestamp.empty()) ++torn;
      return;
    }
    const auto mac = mac_of(t, i);
    if (!e.signature || e.signature->view() != crypto::hex_encode(crypto::ByteView(mac.data(), mac.size())) ||
        e.audit_id.view() != key.hyphenated() ||
        e.timestamp.view() != core::format_rfc3339({i, 0}, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero)) {
      ++torn;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOwn; ++i) {
        const std::string text = fmt::format("{}:{}", t, i);
        // Each step writes two entries with the same text, one under an id of the writer's own and
        // one under a shared id that the other writers are replacing too.
        for (const auto& id : {id_of(t + 1, i), id_of(0, i % kShared)}) {
          EnterpriseAuditEntry entry;
          entry.event_type = core::SharedText(text);
          entry.actor_id = core::SharedText(text);
          if (t % 2 == 1) {
            store.insert_or_assign(id, std::move(entry), core::Timestamp{i, 0}, mac_of(t, i));
          } else {
            store.insert_or_assign(id, std::move(entry));
          }
        }
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 random(r);
      while (writing.load()) {
        const int owner = static_cast<int>(random() % (kWriters + 1));
        const int i = static_cast<int>(random() % kOwn);
        // An id that has not been written yet is simply not found, so the result is ignored; only
        // entries that are found get checked.
        store.find_shared(id_of(owner, owner == 0 ? i % kShared : i),
                          [&](const enterprise::AuditId& key, const EnterpriseAuditEntry& e) { check(key, e); });
        if (i % 64 == 0) {
          // Only an upper bound can hold while writers are at work: 8 times 2,000 plus 64, or
          // 16,064 entries.
          EXPECT_LE(store.size(), std::size_t{kWriters * kOwn + kShared});
        }
      }
    });
  }
  // The writers are joined before the flag is cleared, and the readers after it. Joining the
  // readers first would wait forever, since they loop until the flag is false.
  for (int t = 0; t < kWriters; ++t) threads[t].join();
  writing = false;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(torn.load(), 0);
  ASSERT_EQ(store.size(), std::size_t{kWriters * kOwn + kShared});
  for (int t = 0; t < kWriters; ++t) {
    for (int i = 0; i < kOwn; ++i) {
      ASSERT_TRUE(store.find_shared(id_of(t + 1, i), [&](const enterprise::AuditId& key, const EnterpriseAuditEntry& e) {
        EXPECT_EQ(e.event_type.view(), fmt::format("{}:{}", t, i));
        check(key, e);
      }));
    }
  }
  for (int i = 0; i < kShared; ++i) {
    ASSERT_TRUE(store.find_shared(id_of(0, i), [&](const enterprise::AuditId& key, const EnterpriseAuditEntry& e) {
      // The last write of a shared id is some writer's last write of it.
      const std::string text = e.event_type.str();
      const int writer = std::stoi(text.substr(0, text.find(':')));
      // The expression gives the largest step below 2,000 that falls on shared id `i`: 1,984 for
      // id 0, 1,999 for id 15 and 1,936 for id 16. Which writer came last is open, but its earlier
      // steps must not survive.
      EXPECT_EQ(text, fmt::format("{}:{}", writer, (kOwn - 1 - i) / kShared * kShared + i)) << text;
      check(key, e);
    }));
  }
  EXPECT_EQ(torn.load(), 0);
}

// An entry is found by the very text of its id and by no other spelling of the same bits,
// nor by a text that is no id.
TEST(EnterpriseAuditLogger, StoreFindsAnEntryOnlyByItsIdsExactText) {
  core::ValueMap out = ok(kType, R"({"event_type": "e", "actor_id": "a", "action": "x"})", kKey);
  const std::string id(out.get("audit_id")->as_str().value_or(""));
  ASSERT_TRUE(enterprise_audit_store().contains(id));
  ASSERT_TRUE(enterprise::audit_id_of_text(id));
  // The id has to survive the way from text to key and back unchanged, since the store writes an
  // entry's id text from its key.
  EXPECT_EQ(enterprise::audit_id_of_text(id)->hyphenated(), id);

  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string no_hyphens;
  for (char c : id) {
    if (c != '-') no_hyphens += c;
  }
  std::string shifted_hyphen = id;
  // Exchanges the first hyphen with the digit after it. Length and characters stay the same, so
  // only a check of the hyphen's position can refuse it.
  std::swap(shifted_hyphen[8], shifted_hyphen[9]);
  std::string not_hex = id;
  not_hex[0] = 'g';
  std::string with_nul = id;
  // The text keeps its 36 characters and ends in a NUL, which must be refused like any other
  // character that is no hex digit.
  with_nul[35] = '\0';
  const std::string not_ids[] = {
      upper, "{" + id + "}", "urn:uuid:" + id, no_hyphens, id + " ", " " + id, id.substr(0, 35), shifted_hyphen,
      not_hex, with_nul, "",
  };
  // The parser and both lookups are tried separately, because the store accepts the text directly
  // and must refuse it without help from the caller.
  for (const std::string& text : not_ids) {
    EXPECT_FALSE(enterprise::audit_id_of_text(text).has_value()) << text;
    EXPECT_FALSE(enterprise_audit_store().contains(text)) << text;
    EXPECT_FALSE(enterprise_audit_store().find_shared(text, [](const auto&, const auto&) {})) << text;
  }
  // The nil id, which a text that is no id hashes as, is never stored.
  EXPECT_FALSE(enterprise_audit_store().contains(std::string(36, '0').replace(8, 1, "-").replace(13, 1, "-")
                                                   .replace(18, 1, "-").replace(23, 1, "-")));
}

}  // namespace
}  // namespace rudivir::nodes::testing

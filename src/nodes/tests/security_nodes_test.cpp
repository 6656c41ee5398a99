// The security nodes run one at a time through a workflow built from the full registry.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/workflow_builder.h"
#include "crypto/blake3.h"
#include "crypto/ed25519.h"
#include "crypto/hex.h"
#include "crypto/pkey.h"
#include "core/json.h"
#include "core/base64url.h"
#include "crypto/sha.h"
#include "nodes/registration.h"
#include "nodes/security/auth_nodes.h"
#include "nodes/security/directory.h"
#include "nodes/security/jwt_auth_node.h"
#include "nodes/security/security_nodes.h"
#include "nodes/security/security_support.h"
#include "runtime/runtime.h"
#include "../../http/tests/local_server.h"

namespace rudivir::nodes {
namespace {

using core::Value;
using core::ValueMap;

// Fixture for tests that go through a whole run. GoogleTest builds a new fixture object for each
// test, so every test starts with its own registry and runtime, and a node created in one test is
// not seen by the next. Process-wide state, such as the JWT signing ceiling, is not reset here.
class SecurityNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registration comes before the runtime is created, so the registry that the runtime is handed
    // is already filled. The tests later build workflows and create nodes from this same registry.
    register_all_nodes(*registry_);
    auto rt = runtime::Runtime::create({}, registry_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dereferences an
    // unset runtime_.
    ASSERT_TRUE(rt.has_value());
    runtime_ = *rt;
  }

  // The node's outputs, or the text of the failure that ended the run.
  std::expected<ValueMap, std::string> run(std::string_view type, ValueMap inputs) {
    // The workflow is a single node called "n" with an empty configuration. Tests that need
    // configuration, or one node kept over several calls, create the node from the registry
    // instead of using this helper.
    core::WorkflowBuilder b;
    b.add_node(std::string(type), "n", {});
    auto wf = std::move(b).build(*registry_);
    EXPECT_TRUE(wf.has_value()) << (wf ? "" : wf.error().message());
    // EXPECT_TRUE does not leave the function, so this return is what keeps the failed build from
    // being dereferenced below.
    if (!wf) return std::unexpected("build failed");
    auto result = runtime_->execute_blocking(*wf, std::move(inputs));
    if (!result) {
      // A failing node arrives wrapped in a NodeFailed error. Taking its source yields the node's
      // own message, which is what the tests compare; other runtime errors are returned with their
      // own text.
      const auto* failed = result.error().get_if<runtime::RuntimeError::NodeFailed>();
      return std::unexpected(failed != nullptr ? failed->source.message() : result.error().message());
    }
    // Results are keyed by node id, so this has to be the id given to add_node above.
    return result->results.at("n");
  }

  // For runs that must succeed. A failure is recorded with its text, but the test goes on with an
  // empty map, so a later lookup finds nothing under its key.
  ValueMap ok(std::string_view type, ValueMap inputs) {
    auto out = run(type, std::move(inputs));
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
    return out ? std::move(*out) : ValueMap{};
  }

  // The failure text, which must name the node's error.
  std::string failure(std::string_view type, ValueMap inputs) {
    // When the run succeeds against expectation, the result is an empty string. Searching that for
    // a non-empty fragment yields npos, so the caller's own check fails as well.
    auto out = run(type, std::move(inputs));
    EXPECT_FALSE(out.has_value());
    return out ? std::string() : out.error();
  }

  // Declared before runtime_, so it is built first and, as members are destroyed in reverse order,
  // this reference to the registry is released after the runtime's.
  std::shared_ptr<core::NodeRegistry> registry_ = std::make_shared<core::NodeRegistry>();
  std::shared_ptr<runtime::Runtime> runtime_;
};

// Reads a String output. A missing key records a failure naming that key; a value of another type
// returns the placeholder, so the caller's comparison fails with readable text instead of a null
// dereference.
std::string text(const ValueMap& map, std::string_view key) {
  const Value* value = map.get(key);
  EXPECT_NE(value, nullptr) << key;
  const core::SharedText* s = value != nullptr ? value->as_string() : nullptr;
  return s != nullptr ? std::string(s->view()) : std::string("<not a string>");
}

// Reads a Bytes output, recording a failure when the key is missing or holds another type. The
// string is built from pointer and size, because digests, nonces and ciphertexts may contain zero
// bytes that would end a C string early.
std::string bytes(const ValueMap& map, std::string_view key) {
  const Value* value = map.get(key);
  const core::SharedBytes* b = value != nullptr ? value->as_bytes() : nullptr;
  EXPECT_NE(b, nullptr) << key;
  return b != nullptr ? std::string(reinterpret_cast<const char*>(b->span().data()), b->span().size())
                      : std::string();
}

// Makes a Bytes value where Value("...") makes a String. Tests use the two side by side to show
// which inputs accept both and which treat Bytes as missing.
Value raw(std::string_view data) { return Value::from_bytes(data); }

// Pins what a client reading the registry sees for six of the nodes: the category, the version,
// and inputs that carry neither a description nor a default.
TEST_F(SecurityNodes, RegisteredWithMetadataWithoutDescriptions) {
  for (std::string_view type : {"EncryptionNode", "HashingNode", "InputSanitizationNode",
                                "OutputEncodingNode", "SignatureVerificationNode", "DataMaskingNode"}) {
    const core::NodeMetadata* meta = registry_->get(type);
    // Fatal, since the metadata pointer is dereferenced on the next lines.
    ASSERT_NE(meta, nullptr) << type;
    EXPECT_EQ(meta->category, "security");
    EXPECT_EQ(meta->version, "0.1.0");
    for (const auto& param : meta->inputs) {
      EXPECT_FALSE(param.description.has_value()) << type;
      EXPECT_FALSE(param.default_value.has_value()) << type;
    }
    // Arbitrary configuration keys are accepted and ignored.
    EXPECT_TRUE(registry_->create(type, ValueMap{{"anything", Value(1)}}).has_value()) << type;
  }
}

// Checks that encryption and decryption fit each other, including for an empty plaintext. The key
// goes in as a String when sealing and as Bytes when opening, so both forms have to mean the same
// 32 bytes.
TEST_F(SecurityNodes, EncryptThenDecryptRoundTrips) {
  const std::string key(32, 'k');
  for (const std::string& plain : {std::string(), std::string("attack at dawn")}) {
    auto sealed = ok("EncryptionNode", ValueMap{{"operation", Value("encrypt")},
                                                {"data", raw(plain)},
                                                {"key", Value(key)},
                                                {"aad", Value("hdr")}});
    // The result is 16 bytes longer than the plaintext, the room for the authentication tag: the
    // empty text gives 16 bytes and the 14 characters of the second text give 30. Decryption needs
    // those bytes to detect a change.
    EXPECT_EQ(bytes(sealed, "result").size(), plain.size() + 16);
    // The node returns the nonce it chose. The caller has to keep it with the result, since
    // decryption refuses to run without one.
    EXPECT_EQ(bytes(sealed, "nonce").size(), 12u);
    // The result and nonce are passed on exactly as the first run returned them, with the same
    // additional data. Everything except the key's type has to match the sealing call.
    auto opened = ok("EncryptionNode", ValueMap{{"operation", Value("decrypt")},
                                                {"data", *sealed.get("result")},
                                                {"key", raw(key)},
                                                {"nonce", *sealed.get("nonce")},
                                                {"aad", Value("hdr")}});
    EXPECT_EQ(bytes(opened, "result"), plain);
    // Other aad: the decryption error, never partial plaintext.
    EXPECT_NE(failure("EncryptionNode", ValueMap{{"operation", Value("decrypt")},
                                                 {"data", *sealed.get("result")},
                                                 {"key", raw(key)},
                                                 {"nonce", *sealed.get("nonce")},
                                                 {"aad", Value("hdx")}})
                  .find("decryption failed (authentication failed or wrong key): "),
              std::string::npos);
  }
  // Fresh nonces differ; a given nonce is used and returned.
  auto a = ok("EncryptionNode", ValueMap{{"operation", Value("encrypt")}, {"data", Value("x")}, {"key", Value(key)}});
  // The same inputs as the run before, so a difference between the two nonces can only come from
  // the node drawing a new one for each run.
  auto b = ok("EncryptionNode", ValueMap{{"operation", Value("encrypt")}, {"data", Value("x")}, {"key", Value(key)}});
  EXPECT_NE(bytes(a, "nonce"), bytes(b, "nonce"));
  auto given = ok("EncryptionNode", ValueMap{{"operation", Value("encrypt")}, {"data", Value("x")},
                                             {"key", Value(key)}, {"nonce", Value("123456789012")}});
  EXPECT_EQ(bytes(given, "nonce"), "123456789012");
}

// Each case holds one or more faulty inputs, and the expected text shows which is reported first.
// Reordering the node's checks would change the message a user sees, and this test would catch it.
TEST_F(SecurityNodes, EncryptionRefusesBadInputsInOrder) {
  const Value key(std::string(32, 'k'));
  struct Case {
    ValueMap inputs;
    std::string error;
  };
  std::vector<Case> cases;
  // An operation of the wrong type counts as missing, unlike a key of the wrong type, which two
  // cases below is reported with its type and value.
  cases.push_back({ValueMap{{"operation", Value(1)}, {"data", Value("x")}, {"key", key}},
                   "missing required input: operation"});
  // Two faults at once: "sign" is no valid operation and data is absent. The absence is reported,
  // so presence of the inputs is checked before the operation's spelling.
  cases.push_back({ValueMap{{"operation", Value("sign")}, {"key", key}}, "missing required input: data"});
  cases.push_back({ValueMap{{"operation", Value("encrypt")}, {"data", Value("x")}, {"key", Value(5)}},
                   "invalid input 'key': expected Bytes or String, got Integer(5)"});
  // 64 letters "a" would also read as the hex form of a 32-byte key. The error counts 64 bytes,
  // which shows that text is taken as raw bytes and not decoded.
  cases.push_back({ValueMap{{"operation", Value("encrypt")}, {"data", Value("x")}, {"key", Value(std::string(64, 'a'))}},
                   "invalid input 'key': expected 32 bytes (AES-256), got 64 bytes"});
  // Operation names are compared with their case, so "Encrypt" is refused and repeated in the
  // message as it was given.
  cases.push_back({ValueMap{{"operation", Value("Encrypt")}, {"data", Value("x")}, {"key", key}},
                   "invalid input 'operation': expected encrypt or decrypt, got Encrypt"});
  cases.push_back({ValueMap{{"operation", Value("encrypt")}, {"data", Value("x")}, {"key", key}, {"nonce", Value("12345678901")}},
                   "invalid input 'nonce': expected 12 bytes, got 11 bytes"});
  // The nonce is optional for encryption, where a fresh one is drawn, but required for decryption,
  // where only the one used for sealing can work.
  cases.push_back({ValueMap{{"operation", Value("decrypt")}, {"data", Value("x")}, {"key", key}},
                   "missing required input: nonce"});
  // "short" has five bytes, fewer than the 16 that a sealed empty text has. It ends in the same
  // decryption error as a wrong key, not in a separate length message.
  cases.push_back({ValueMap{{"operation", Value("decrypt")}, {"data", Value("short")}, {"key", key}, {"nonce", Value("123456789012")}},
                   "decryption failed (authentication failed or wrong key): "});
  // The loop variable is a non-const reference because the inputs are moved out of the case. The
  // error is compared as a fragment, so text after the fixed part may vary.
  for (Case& c : cases) {
    const std::string error = failure("EncryptionNode", std::move(c.inputs));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// Covers the three plain digests and the comparison with a stored digest. The expected SHA-256
// values come from the crypto library itself, so the test ties the node to that library.
TEST_F(SecurityNodes, HashingDigestsAndVerifies) {
  const std::string abc = crypto::sha256_hex(std::string_view("abc"));
  const std::string abcxyz = crypto::sha256_hex(std::string_view("abcxyz"));
  auto plain = ok("HashingNode", ValueMap{{"data", Value("abc")}, {"algorithm", Value("sha256")}});
  EXPECT_EQ(text(plain, "hash"), abc);
  // Without a hash to verify, the key is still in the output but holds Null, so a reader can tell
  // "not asked" from "did not match".
  EXPECT_TRUE(plain.get("matches")->is_null());
  // The salt is appended to the data before hashing: "abc" with salt "xyz" has to give the digest
  // of "abcxyz". Putting it in front would change each salted digest that has been stored.
  auto salted = ok("HashingNode", ValueMap{{"data", Value("abc")}, {"algorithm", Value("sha256")}, {"salt", Value("xyz")}});
  EXPECT_EQ(text(salted, "hash"), abcxyz);
  // SHA-512 yields 64 bytes, hence 128 hex characters.
  EXPECT_EQ(text(ok("HashingNode", ValueMap{{"data", Value("abc")}, {"algorithm", Value("sha512")}}), "hash").size(), 128u);
  EXPECT_EQ(text(ok("HashingNode", ValueMap{{"data", Value("abc")}, {"algorithm", Value("blake3")}}), "hash"),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");

  std::string upper = abc;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string given;
    bool matches;
  };
  // Comparison is by exact text. The upper-case form of the right digest and a digest cut to 63
  // characters both give false, and the short one does not end the run with an error.
  for (const Case& c : {Case{abc, true}, Case{upper, false}, Case{abc.substr(1), false}}) {
    auto out = ok("HashingNode", ValueMap{{"data", Value("abc")}, {"algorithm", Value("sha256")},
                                          {"hash_to_verify", Value(c.given)}});
    EXPECT_EQ(*out.get("matches"), Value(c.matches)) << c.given;
    // When verifying, the hash output repeats the string that was given, even if it did not match,
    // and is not the digest just computed.
    EXPECT_EQ(text(out, "hash"), c.given);
  }
  // Algorithm names are matched with their case, so "SHA256" is refused and the message lists the
  // accepted spellings.
  EXPECT_NE(failure("HashingNode", ValueMap{{"data", Value("abc")}, {"algorithm", Value("SHA256")}})
                .find("expected argon2id, blake3, sha256, or sha512, got SHA256"),
            std::string::npos);
}

// Argon2id differs from the plain digests: its output is a string carrying its own parameters and
// salt, verification reads them from there, and those stored parameters are bounded before they
// are used.
TEST_F(SecurityNodes, Argon2idHashesVerifiesAndGuardsCosts) {
  auto first = ok("HashingNode", ValueMap{{"data", Value("pw")}, {"algorithm", Value("argon2id")}});
  auto second = ok("HashingNode", ValueMap{{"data", Value("pw")}, {"algorithm", Value("argon2id")}});
  const std::string phc = text(first, "hash");
  // The string starts with the algorithm, its version and the costs: 19456 KiB of memory, two
  // passes, one lane. Changing the node's defaults shows up here.
  EXPECT_TRUE(phc.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << phc;
  // With no salt given, a new one is drawn for each run, so the same password gives two different
  // strings. Equality of the strings therefore cannot be used to check a password.
  EXPECT_NE(phc, text(second, "hash"));
  // Both passwords are checked against the first stored string. The wrong one, "px", yields false
  // in a successful run, so a caller has to read the output and not rely on a failure.
  for (const auto& [data, matches] : {std::pair{"pw", true}, std::pair{"px", false}}) {
    auto out = ok("HashingNode", ValueMap{{"data", Value(data)}, {"algorithm", Value("argon2id")},
                                          {"hash_to_verify", Value(phc)}});
    EXPECT_EQ(*out.get("matches"), Value(matches));
  }
  // A salt supplied by the caller makes the result repeatable, which the comparison of two
  // separate runs below relies on.
  const Value salt("c29tZXNhbHRzb21lc2FsdA");
  EXPECT_EQ(text(ok("HashingNode", ValueMap{{"data", Value("pw")}, {"algorithm", Value("argon2id")}, {"salt", salt}}), "hash"),
            text(ok("HashingNode", ValueMap{{"data", Value("pw")}, {"algorithm", Value("argon2id")}, {"salt", salt}}), "hash"));

  struct Case {
    ValueMap inputs;
    std::string error;  // empty: the run succeeds with matches false
  };
  std::vector<Case> cases;
  // Builds a verification of the password "pw" against any stored string, so the cases below
  // differ only in that string.
  auto verify = [](std::string stored) {
    return ValueMap{{"data", Value("pw")}, {"algorithm", Value("argon2id")}, {"hash_to_verify", Value(stored)}};
  };
  // Two stages can refuse a salt. "abc" is rejected as a salt outright, while "abcd" in the next
  // case gets past that check and fails in the hashing step, which has another message.
  cases.push_back({ValueMap{{"data", Value("pw")}, {"algorithm", Value("argon2id")}, {"salt", Value("abc")}},
                   "invalid salt for argon2id: "});
  cases.push_back({ValueMap{{"data", Value("pw")}, {"algorithm", Value("argon2id")}, {"salt", Value("abcd")}},
                   "argon2id hashing failed: "});
  cases.push_back({verify("not a hash"), "invalid argon2id hash format: "});
  // A well-formed string that ends after the salt has no digest to compare with. It counts as no
  // match, not as a format error, hence the empty error text.
  cases.push_back({verify("$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHQ"), ""});
  // The form is valid but the version is 18 and not 19, so this is reported as a verification
  // error, apart from the format error of the case with no structure at all.
  cases.push_back({verify("$argon2id$v=18$m=19456,t=2,p=1$c29tZXNhbHQ$aGFzaGhhc2hoYXNo"),
                   "argon2id verification error: "});
  // A stored string asking for 4 GiB of memory is refused before any work.
  cases.push_back({verify("$argon2id$v=19$m=4194304,t=2,p=1$c29tZXNhbHQ$aGFzaGhhc2hoYXNo"),
                   "argon2id verification error: "});
  // The counterpart for time: memory is tiny, but four million passes are asked for. Both costs
  // need a bound, since either alone can keep the process busy.
  cases.push_back({verify("$argon2id$v=19$m=8,t=4000000,p=1$c29tZXNhbHQ$aGFzaGhhc2hoYXNo"),
                   "argon2id verification error: "});
  for (Case& c : cases) {
    // An empty expected text marks a run that must succeed with matches false. Looking for an
    // empty string in an error would succeed for any error, so this branch cannot be folded into
    // the other.
    if (c.error.empty()) {
      EXPECT_EQ(*ok("HashingNode", std::move(c.inputs)).get("matches"), Value(false));
    } else {
      const std::string error = failure("HashingNode", std::move(c.inputs));
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

// Pins the exact output of the six encodings, including which characters are left alone, because
// consumers decode or embed this text as it stands.
TEST_F(SecurityNodes, OutputEncodings) {
  struct Case {
    std::string data;
    std::string encoding;
    std::string encoded;
  };
  // Rows worth noting: html escapes <, > and & but leaves quotes. url encodes the hyphen too, and
  // é as its two UTF-8 bytes. "hi?" is three bytes, so base64url needs no padding, and its last
  // six bits, 63, become "_" where base64 has "/". json includes the surrounding quotes, so empty
  // data gives two quote characters.
  for (const Case& c : {Case{"a<b>&\"'", "html", "a&lt;b&gt;&amp;\"'"},
                        Case{"a b-é", "url", "a%20b%2D%C3%A9"},
                        Case{"hi", "base64", "aGk="},
                        Case{"hi?", "base64url", "aGk_"},
                        Case{"é", "hex", "c3a9"},
                        Case{"\t\"\\\x01/é", "json", "\"\\t\\\"\\\\\\u0001/é\""},
                        Case{"", "json", "\"\""},
                        Case{"", "html", ""}}) {
    auto out = ok("OutputEncodingNode", ValueMap{{"data", Value(c.data)}, {"encoding", Value(c.encoding)}});
    EXPECT_EQ(text(out, "encoded"), c.encoded) << c.encoding;
    EXPECT_EQ(text(out, "encoding_used"), c.encoding);
  }
  // Encoding names are compared with their case, and the refused spelling is repeated in the
  // message.
  EXPECT_NE(failure("OutputEncodingNode", ValueMap{{"data", Value("x")}, {"encoding", Value("HTML")}})
                .find("expected html, url, base64, base64url, hex, or json, got HTML"),
            std::string::npos);
  // This node takes text only: Bytes data is reported as missing, even for hex, where raw bytes
  // could make sense.
  EXPECT_NE(failure("OutputEncodingNode", ValueMap{{"data", raw("x")}, {"encoding", Value("hex")}})
                .find("missing required input: data"),
            std::string::npos);
}

// Each mode has its own rules, and the notes form an ordered list, compared as a whole. A note
// says what was found or done; for SQL patterns it can stand beside text that was left in place.
TEST_F(SecurityNodes, SanitisersCleanAndNoteEachChange) {
  struct Case {
    std::string input;
    std::string mode;
    std::string sanitized;
    std::vector<std::string> notes;
  };
  // In url mode a blocked scheme empties the result, and its note keeps the input's spelling. In
  // filename mode outer spaces and a trailing dot go without a note. In sql_safe mode one note
  // covers several equal changes: "it's 'x';" has three quotes and one quote note. Patterns such
  // as 1=1 are reported in lower case but not removed, so "OR 1=1" stays in the output.
  for (const Case& c : std::vector<Case>{
           {"JavaScript:alert(1)", "url", "", {"dangerous URL scheme blocked: JavaScript"}},
           {" javascript:x", "url", "%20javascript%3Ax", {"unsafe URL characters encoded"}},
           {"abc123", "url", "abc123", {}},
           {"../etc/passwd", "filename", "etcpasswd", {"path traversal sequences removed", "path separators removed"}},
           {"  report?.txt.  ", "filename", "report.txt", {"illegal filename characters removed"}},
           {"...", "filename", "", {"path traversal sequences removed"}},
           {"a./.b", "filename", "a..b", {"path separators removed"}},
           {std::string("a\0b", 3), "filename", "ab", {"null bytes removed"}},
           {"it's 'x';", "sql_safe", "it''s ''x''", {"single quote escaped", "semicolons removed"}},
           {"a_b OR 1=1", "sql_safe", "a\\_b OR 1=1",
            {"'_' escaped", "SQL injection pattern detected: 1=1", "SQL injection pattern detected: or 1=1"}},
           {"<b>hi</b>", "html", "<b>hi</b>", {}},
           {"<p onclick=\"x()\">a<script>evil()</script></p>", "html", "<p>a</p>",
            {"removed dangerous pattern: <script", "removed dangerous pattern: onclick="}},
           {"<a href=\"javascript:x\">l</a><a href=\"/ok\">m</a>", "html",
            "<a rel=\"noopener noreferrer\">l</a><a href=\"/ok\" rel=\"noopener noreferrer\">m</a>",
            {"removed dangerous pattern: javascript:"}},
           {"<blink>x</blink>", "html", "x", {"HTML tags stripped or modified"}},
       }) {
    auto out = ok("InputSanitizationNode", ValueMap{{"input", Value(c.input)}, {"sanitization_type", Value(c.mode)}});
    EXPECT_EQ(text(out, "sanitized"), c.sanitized) << c.input;
    // The flag depends only on whether the text differs from the input, not on the notes.
    EXPECT_EQ(*out.get("changes_made"), Value(c.sanitized != c.input)) << c.input;
    core::ValueArray notes;
    for (const auto& note : c.notes) notes.emplace_back(note);
    EXPECT_EQ(*out.get("removed_elements"), Value(notes)) << c.input;
  }
  // A list of allowed tags replaces the default one: <b>, kept in an earlier row, is now dropped
  // and its text stays. The number in the list is ignored and does not fail the run.
  auto custom = ok("InputSanitizationNode",
                   ValueMap{{"input", Value("<b>x</b><i>y</i>")}, {"sanitization_type", Value("html")},
                            {"allow_tags", Value::array({Value("i"), Value(3)})}});
  EXPECT_EQ(text(custom, "sanitized"), "x<i>y</i>");
  // The name has to be one of the four listed; the short form "sql" is not accepted for sql_safe.
  EXPECT_NE(failure("InputSanitizationNode", ValueMap{{"input", Value("x")}, {"sanitization_type", Value("sql")}})
                .find("expected html, sql_safe, filename, or url, got sql"),
            std::string::npos);
}

// Signing takes the 32-byte seed and verification the public key, both through the same "key"
// input. The operation decides which one is meant.
TEST_F(SecurityNodes, SignsAndVerifiesEd25519) {
  const std::string seed(32, '\x07');
  // The public key is derived from the seed directly through the library, since the sign operation
  // returns the signature and not the key needed to verify it.
  auto pair = crypto::ed25519_from_seed(crypto::as_bytes(seed));
  ASSERT_TRUE(pair.has_value());
  const std::string public_key(reinterpret_cast<const char*>(pair->public_key.data()), 32);
  auto signed1 = ok("SignatureVerificationNode", ValueMap{{"operation", Value("sign")}, {"data", Value("msg")}, {"key", raw(seed)}});
  // The same message, once as String and once as Bytes. Ed25519 signatures are deterministic, so
  // equal signatures prove that both forms were signed as the same bytes.
  auto signed2 = ok("SignatureVerificationNode", ValueMap{{"operation", Value("sign")}, {"data", raw("msg")}, {"key", raw(seed)}});
  EXPECT_EQ(bytes(signed1, "signature"), bytes(signed2, "signature"));
  // Signing reports valid as true as well, so the output has this key for both operations.
  EXPECT_EQ(*signed1.get("valid"), Value(true));
  EXPECT_EQ(text(signed1, "algorithm_used"), "ed25519");
  // A changed message gives valid false in a successful run. The numeric algorithm passed here is
  // ignored, as a value that is not a string falls back to ed25519.
  for (const auto& [data, valid] : {std::pair{"msg", true}, std::pair{"msh", false}}) {
    auto out = ok("SignatureVerificationNode", ValueMap{{"operation", Value("verify")}, {"data", Value(data)},
                                                        {"key", raw(public_key)}, {"signature", *signed1.get("signature")},
                                                        {"algorithm", Value(7)}});
    EXPECT_EQ(*out.get("valid"), Value(valid));
  }
  struct Case {
    ValueMap inputs;
    std::string error;
  };
  std::vector<Case> cases;
  // Some libraries store the secret key as seed followed by public key, 64 bytes. That form is
  // refused; only the 32-byte seed is taken.
  cases.push_back({ValueMap{{"operation", Value("sign")}, {"data", Value("m")}, {"key", raw(seed + public_key)}},
                   "expected 32-byte Ed25519 secret key, got 64 bytes"});
  // The key is too short as well, but the missing signature is what is reported, so presence comes
  // before length.
  cases.push_back({ValueMap{{"operation", Value("verify")}, {"data", Value("m")}, {"key", raw("short")}},
                   "missing required input: signature"});
  // Both lengths are wrong here, 31 and 63 bytes. The key is named first; the next case repairs
  // the key and then gets the signature's message.
  cases.push_back({ValueMap{{"operation", Value("verify")}, {"data", Value("m")}, {"key", raw(public_key.substr(1))}, {"signature", raw(std::string(63, 's'))}},
                   "expected 32-byte Ed25519 public key, got 31 bytes"});
  cases.push_back({ValueMap{{"operation", Value("verify")}, {"data", Value("m")}, {"key", raw(public_key)}, {"signature", raw(std::string(63, 's'))}},
                   "expected 64-byte Ed25519 signature, got 63 bytes"});
  // The identity point: a small-order key that would accept forged signatures.
  cases.push_back({ValueMap{{"operation", Value("verify")}, {"data", Value("m")},
                            {"key", raw(std::string("\x01") + std::string(31, '\0'))}, {"signature", raw(std::string(64, '\0'))}},
                   "invalid Ed25519 public key: "});
  // A string that is not exactly "ed25519" is refused, in contrast to the number above, which was
  // ignored.
  cases.push_back({ValueMap{{"operation", Value("sign")}, {"data", Value("m")}, {"key", raw(seed)}, {"algorithm", Value("Ed25519")}},
                   "invalid input 'algorithm': expected ed25519, got Ed25519"});
  cases.push_back({ValueMap{{"operation", Value("check")}, {"data", Value("m")}, {"key", raw(seed)}},
                   "invalid input 'operation': expected sign or verify, got check"});
  for (Case& c : cases) {
    const std::string error = failure("SignatureVerificationNode", std::move(c.inputs));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// Covers the three strategies, the choice of patterns and the handling of text outside ASCII. The
// pattern table, not the position in the text, sets the order in which fields are reported.
TEST_F(SecurityNodes, MasksSensitiveValuesInTableOrder) {
  // The inputs beside data go in extra, so a row with an empty map runs with the defaults: the
  // built-in patterns and the partial strategy.
  struct Case {
    std::string data;
    ValueMap extra;
    std::string masked;
    std::vector<std::string> fields;
    std::int64_t count;
  };
  // The hash strategy replaces a value with a tag holding the first 8 hex digits of its BLAKE3
  // digest. The same value gets the same tag wherever it occurs, so masked records can still be
  // matched with each other.
  const std::string hash_of_ssn =
      "[HASH:" + crypto::hex_encode(crypto::blake3(std::string_view("123-45-6789"))).substr(0, 8) + "]";
  std::vector<Case> cases;
  // Partial masking shows the first four bytes and stars the rest, spaces included: the card
  // number is 19 characters long, so 15 stars follow.
  cases.push_back({"card 4111 1111 1111 1111 end", {}, "card 4111*************** end", {"credit_card"}, 1});
  // Full masking keeps the length: 11 characters become 11 stars.
  cases.push_back({"ssn 123-45-6789", ValueMap{{"masking_strategy", Value("full")}}, "ssn ***********", {"ssn"}, 1});
  cases.push_back({"ssn 123-45-6789", ValueMap{{"masking_strategy", Value("hash")}}, "ssn " + hash_of_ssn, {"ssn"}, 1});
  // The first address stands before the number in the text, yet "ssn" is listed before "email". A
  // field is listed once while the count covers each masked value, hence two names and a count of
  // 3.
  cases.push_back({"a@x.io 123-45-6789 b@y.org", ValueMap{{"masking_strategy", Value("full")}},
                   "****** *********** *******", {"ssn", "email"}, 3});
  // Naming patterns limits the masking to them, so the number stays readable. The entry that is
  // not a string is skipped.
  cases.push_back({"a@x.io 123-45-6789", ValueMap{{"patterns", Value::array({Value("email"), Value(1)})}},
                   "a@x.** 123-45-6789", {"email"}, 1});
  // Pattern names are matched with their case, and an unknown one is no error: the list selects
  // nothing and the text comes back unchanged.
  cases.push_back({"a@x.io", ValueMap{{"patterns", Value::array({Value("EMAIL")})}}, "a@x.io", {}, 0});
  // A strategy that is not a string falls back to partial, which leaves "1.2." and three stars. An
  // unknown string, by contrast, fails the run, as checked at the end.
  cases.push_back({"ip 1.2.3.4", ValueMap{{"masking_strategy", Value(3)}}, "ip 1.2.***", {"ip_address"}, 1});
  // Card digits already masked are not found again as a phone number.
  cases.push_back({"4111111111111111", {}, "4111************", {"credit_card"}, 1});
  cases.push_back({"key sk-abcdefghijklmnop", {}, "key sk-a***************", {"api_key"}, 1});
  // Unicode digits count as digits; the visible part never splits a character.
  cases.push_back({"\u0661\u0662\u0663-\u0664\u0665-\u0666\u0667\u0668\u0669", ValueMap{{"patterns", Value::array({Value("ssn")})}},
                   "\u0661\u0662" + std::string(16, '*'), {"ssn"}, 1});
  // The visible part is counted in bytes. In the row above, each digit takes two bytes, 20 in all
  // with the hyphens, so four bytes show two digits and 16 stars follow. Here the value has 13
  // bytes; the first two digits take 2 + 1 = 3, a third would end at byte 5, so the cut moves back
  // to 3 and 10 stars follow.
  cases.push_back({"\u06611\u0661-45-6789", ValueMap{{"patterns", Value::array({Value("ssn")})}},
                   "\u06611" + std::string(10, '*'), {"ssn"}, 1});
  for (Case& c : cases) {
    // The case's other inputs become the base map and data is added to it. The inputs of a case
    // are used up by this, which is why the loop takes it by non-const reference.
    ValueMap inputs = std::move(c.extra);
    inputs.insert("data", Value(c.data));
    auto out = ok("DataMaskingNode", std::move(inputs));
    EXPECT_EQ(text(out, "masked_data"), c.masked) << c.data;
    core::ValueArray fields;
    for (const auto& f : c.fields) fields.emplace_back(f);
    EXPECT_EQ(*out.get("fields_masked"), Value(fields)) << c.data;
    EXPECT_EQ(*out.get("mask_count"), Value(c.count)) << c.data;
  }
  EXPECT_NE(failure("DataMaskingNode", ValueMap{{"data", Value("x")}, {"masking_strategy", Value("Full")}})
                .find("expected full, partial, or hash, got Full"),
            std::string::npos);
}

constexpr std::string_view kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // "12345678901234567890"

// Checks the published HOTP codes for the counters 0 to 9 with six digits, so the node agrees with
// authenticators that follow the standard.
TEST_F(SecurityNodes, HotpMatchesTheRfcValues) {
  const std::vector<std::string> codes = {"755224", "287082", "359152", "969429", "338314",
                                          "254676", "287922", "162583", "399871", "520489"};
  for (std::size_t counter = 0; counter < codes.size(); ++counter) {
    auto out = ok("MFANode", ValueMap{{"mode", Value("hotp_validate")}, {"secret", Value(kRfcSecret)},
                                      {"code", Value(codes[counter])}, {"counter", Value(counter)}});
    EXPECT_EQ(*out.get("valid"), Value(true)) << counter;
    // The node keeps no counter. It returns the next one, and the caller has to store it and pass
    // it in the next time.
    EXPECT_EQ(*out.get("next_counter"), Value(counter + 1));
  }
  // The secret is written in lower case with a hyphen and a space, as people copy it, and the code
  // is one more than the right one for counter 0. The result has to come from the code alone, not
  // from the way the secret is written.
  auto wrong = ok("MFANode", ValueMap{{"mode", Value("hotp_validate")}, {"secret", Value("gezd-gnbv gy3tqojqgezdgnbvgy3tqojq")},
                                      {"code", Value("755225")}, {"counter", Value(0)}});
  EXPECT_EQ(*wrong.get("valid"), Value(false));
  // next_counter is given for a refused code too, here 1 for counter 0.
  EXPECT_EQ(*wrong.get("next_counter"), Value(1));
}

// Tests the code function without the node, since the node works with the current time and the
// published values belong to fixed ones.
TEST(MfaCodes, TotpCountersOfTheRfcTimes) {
  auto key = security::decode_base32_secret(kRfcSecret);
  ASSERT_TRUE(key.has_value());
  struct Case {
    std::uint64_t time;
    std::string_view code;
  };
  // The codes are strings because a leading zero counts, as in "07081804". The largest time does
  // not fit in 32 bits, so the time has to be a 64-bit number.
  for (const Case& c : {Case{59, "94287082"}, Case{1111111109, "07081804"}, Case{1111111111, "14050471"},
                        Case{1234567890, "89005924"}, Case{2000000000, "69279037"},
                        Case{20000000000, "65353130"}}) {
    // TOTP is HOTP with the number of 30-second steps as counter. Time 59 gives counter 1;
    // 1111111109 and 1111111111 are two seconds apart but fall into steps 37037036 and 37037037,
    // so their codes differ.
    EXPECT_EQ(security::hotp_code(*key, c.time / 30, 8), c.code) << c.time;
  }
  // Lower case, spaces and hyphens decode like the clean form; padding and digits outside
  // the alphabet are refused.
  EXPECT_EQ(security::decode_base32_secret("gezd gnbv-gy3t\tqojq gezdgnbvgy3tqojq").value(), *key);
  // These cover padding and the digits 0, 1 and 8, which Base32 does not use. None of them is
  // silently dropped or replaced by a similar letter.
  for (std::string_view bad : {"GEZDGNBV=", "GEZ1", "GEZ8", "GE0Z"}) {
    auto decoded = security::decode_base32_secret(bad);
    ASSERT_FALSE(decoded.has_value()) << bad;
    EXPECT_NE(decoded.error().message().find("expected valid base32 characters, got invalid character '"),
              std::string::npos);
  }
  // An empty secret decodes to an empty key and is not an error at this level.
  EXPECT_TRUE(security::decode_base32_secret("").value().empty());
  // Full case mapping: a sharp s upper-cases to SS, two Base32 letters.
  EXPECT_EQ(security::decode_base32_secret("\u00df\u00df\u00df\u00df").value(), security::decode_base32_secret("SSSSSSSS").value());
}

// Runs the time-based and the backup modes of the node, then its input errors. The codes here
// depend on the clock and on random values, so the test checks their form and how they relate
// instead of fixed text.
TEST_F(SecurityNodes, TotpAndBackupCodes) {
  auto generated = ok("MFANode", ValueMap{{"mode", Value("totp_generate")}, {"secret", Value(kRfcSecret)}});
  const std::string code = text(generated, "code");
  EXPECT_EQ(code.size(), 6u);
  const std::int64_t remaining = *generated.get("time_remaining")->as_integer();
  // The time left in the current step runs from 30 at its start down to 1 and does not reach 0,
  // because at that moment the next step begins with 30 again.
  EXPECT_GE(remaining, 1);
  EXPECT_LE(remaining, 30);
  // Without a mode the node validates a TOTP code.
  auto validated = ok("MFANode", ValueMap{{"secret", Value(kRfcSecret)}, {"code", Value(code)}, {"mode", Value(5)}});
  EXPECT_EQ(*validated.get("valid"), Value(true));

  // Generating backup codes needs no secret, as the codes are random and not derived from one.
  auto backup = ok("MFANode", ValueMap{{"mode", Value("backup_generate")}});
  const core::ValueArray& codes = *backup.get("backup_codes")->as_array();
  const core::ValueArray& hashes = *backup.get("backup_hashes")->as_array();
  // Fatal, because the loop below indexes both lists with the same i and the later cases use fixed
  // positions.
  ASSERT_EQ(codes.size(), 10u);
  ASSERT_EQ(hashes.size(), 10u);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::string_view c = codes[i].as_string()->view();
    EXPECT_EQ(c.size(), 8u);
    // The first character is never zero, so a code keeps its eight digits even if it is handled as
    // a number on the way. The refused code "00000000" below relies on this.
    EXPECT_NE(c.front(), '0');
    // The two lists run in parallel: hash i belongs to code i and is the BLAKE3 digest of its
    // text. The caller shows the codes to the user and stores the hashes.
    EXPECT_EQ(hashes[i].as_string()->view(), crypto::hex_encode(crypto::blake3(c)));
  }
  const std::string upper_hash = [&] {
    std::string h(hashes[0].as_string()->view());
    for (char& ch : h) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return h;
  }();
  struct Case {
    Value code;
    Value list;
    bool valid;
  };
  // A code is valid if its digest is anywhere in the list, here at position 3. "00000000" cannot
  // have been generated, so its false does not depend on chance. An upper-case digest does not
  // match, entries that are not strings are skipped, and an empty list is simply false.
  for (const Case& c : {Case{codes[3], Value(hashes), true},
                        Case{Value("00000000"), Value(hashes), false},
                        Case{codes[0], Value::array({Value(1), Value(upper_hash)}), false},
                        Case{codes[0], Value::empty_array(), false}}) {
    auto out = ok("MFANode", ValueMap{{"mode", Value("backup_validate")}, {"code", c.code}, {"backup_hashes", c.list}});
    EXPECT_EQ(*out.get("valid"), Value(c.valid));
  }

  struct Failure {
    ValueMap inputs;
    std::string error;
  };
  std::vector<Failure> failures;
  failures.push_back({ValueMap{{"mode", Value("sms")}}, "invalid input 'mode': expected totp_validate, totp_generate, hotp_validate, backup_generate, or backup_validate, got sms"});
  // With no mode the node validates a TOTP code, so a code alone makes it ask for the secret.
  failures.push_back({ValueMap{{"code", Value("1")}}, "missing required input: secret"});
  // The two backup_validate cases show that each of its inputs is named on its own: here the
  // stored hashes are missing, in the next case the code.
  failures.push_back({ValueMap{{"mode", Value("backup_validate")}, {"code", Value("1")}}, "missing required input: backup_hashes"});
  failures.push_back({ValueMap{{"mode", Value("backup_validate")}}, "missing required input: code"});
  failures.push_back({ValueMap{{"mode", Value("hotp_validate")}, {"secret", Value(kRfcSecret)}, {"code", Value("1")}}, "missing required input: counter"});
  // A period of zero cannot divide time into steps, so it has to be refused before the counter is
  // computed.
  failures.push_back({ValueMap{{"mode", Value("totp_generate")}, {"secret", Value(kRfcSecret)}, {"period", Value(0)}}, "invalid input 'period'"});
  failures.push_back({ValueMap{{"mode", Value("totp_generate")}, {"secret", Value(kRfcSecret)}, {"digits", Value(10)}}, "invalid input 'digits'"});
  // The window sets how far from the current step a code may lie. A very large one would accept
  // far too many codes and cost a computation for each, so it is bounded.
  failures.push_back({ValueMap{{"secret", Value(kRfcSecret)}, {"code", Value("1")}, {"window", Value(1000000)}}, "invalid input 'window'"});
  // next_counter is the counter plus one, and INT64_MAX has no successor in a signed 64-bit value.
  failures.push_back({ValueMap{{"mode", Value("hotp_validate")}, {"secret", Value(kRfcSecret)}, {"code", Value("1")}, {"counter", Value(INT64_MAX)}}, "invalid input 'counter'"});
  for (Failure& f : failures) {
    const std::string error = failure("MFANode", std::move(f.inputs));
    EXPECT_NE(error.find(f.error), std::string::npos) << error;
  }
}

// The ceiling is process-wide, so one test walks its whole life: installed, lowered,
// refused when raised, lowered again, left alone.
TEST(JwtConfig, ProcessCeilingTightensButNeverRises) {
  // Parses a configuration without creating a node. Parsing is what installs or lowers the
  // ceiling, so the calls below act on shared state and their order matters.
  auto make = [](ValueMap config) { return security::parse_jwt_auth_config(config); };
  // Another test in this process may have installed it already, never below 600.
  const auto before = security::process_signing_ceiling();
  // A configuration that does not enable asymmetric signing must leave the ceiling as it was,
  // whether or not one had been installed.
  ASSERT_TRUE(make({}).has_value());
  EXPECT_EQ(security::process_signing_ceiling(), before);
  // Enables signing with a per-node limit of 5. Without an argument the process-wide key is left
  // out altogether, which differs from setting it to Null, as the first error case shows.
  const auto enabled = [](std::optional<std::int64_t> process) {
    ValueMap config{{"allow_asymmetric_signing", Value(true)}, {"max_asymmetric_signs_per_minute", Value(5)}};
    if (process) config.insert("max_process_asymmetric_signs_per_minute", Value(*process));
    return config;
  };
  // Enabling signing without naming a ceiling installs the default of 600 signatures per minute.
  ASSERT_TRUE(make(enabled(std::nullopt)).has_value());
  EXPECT_EQ(security::process_signing_ceiling(), 600u);
  ASSERT_TRUE(make(enabled(100)).has_value());
  EXPECT_EQ(security::process_signing_ceiling(), 100u);
  // 200 lies below the default but above the 100 just set, so it is refused. This is what stops
  // one node from loosening a limit that another relies on.
  auto raised = make(enabled(200));
  ASSERT_FALSE(raised.has_value());
  EXPECT_EQ(raised.error().message(),
            "invalid input 'max_process_asymmetric_signs_per_minute': expected a value <= the ceiling another node in "
            "this process already asserted (100); the process-wide ceiling can be tightened but never raised, got 200");
  ASSERT_TRUE(make(enabled(50)).has_value());
  // Leaving the key out means "no wish", not "600": the ceiling stays at 50 and the configuration
  // is accepted.
  ASSERT_TRUE(make(enabled(std::nullopt)).has_value());
  EXPECT_EQ(security::process_signing_ceiling(), 50u);

  struct Case {
    ValueMap config;
    std::string error;
  };
  std::vector<Case> cases;
  // The value is Null, yet the error speaks of it as set: being present is enough. Signing is also
  // disabled outright here, so the key would have no effect.
  cases.push_back({ValueMap{{"allow_asymmetric_signing", Value(false)}, {"max_process_asymmetric_signs_per_minute", Value()}},
                   "invalid input 'max_process_asymmetric_signs_per_minute': expected absent, or `allow_asymmetric_signing` = true; "
                   "a process-wide ceiling on a node that cannot sign asymmetrically would have no effect, got set while "
                   "asymmetric signing is disabled"});
  // There is no default for the per-node limit. Whoever enables asymmetric signing has to name
  // one.
  cases.push_back({ValueMap{{"allow_asymmetric_signing", Value(true)}},
                   "invalid input 'max_asymmetric_signs_per_minute': expected an integer >= 1; required whenever "
                   "`allow_asymmetric_signing` is true, got absent or non-integer"});
  // 4294967296 is 2 to the power 32, one more than the largest unsigned 32-bit value. Without the
  // range check, narrowing it would give 0.
  cases.push_back({ValueMap{{"allow_asymmetric_signing", Value(true)}, {"max_asymmetric_signs_per_minute", Value(4294967296)}},
                   "invalid input 'max_asymmetric_signs_per_minute': expected an integer in 1..=4294967295, got 4294967296"});
  cases.push_back({ValueMap{{"allow_asymmetric_signing", Value(true)}, {"max_asymmetric_signs_per_minute", Value(0)}},
                   "invalid input 'max_asymmetric_signs_per_minute': expected an integer in 1..=4294967295, got 0"});
  // 601 is above the default of 600 and above the 50 now in force, so just the reported value is
  // compared.
  cases.push_back({enabled(601), "got 601"});
  // Unlike many nodes in this file, which ignore unknown configuration keys, this parser refuses
  // them, so a misspelt limit is not overlooked.
  cases.push_back({ValueMap{{"surprise", Value(1)}}, "invalid input 'surprise'"});
  for (Case& c : cases) {
    auto built = make(std::move(c.config));
    ASSERT_FALSE(built.has_value()) << c.error;
    EXPECT_NE(built.error().message().find(c.error), std::string::npos) << built.error().message();
  }
  // A per-node limit may be set while signing is disabled, although the process-wide one may not.
  EXPECT_TRUE(make(ValueMap{{"allow_asymmetric_signing", Value(false)}, {"max_asymmetric_signs_per_minute", Value(10)}}).has_value());
  // None of the refused configurations has moved the ceiling. The 50 remains in force for whatever
  // runs later in this process.
  EXPECT_EQ(security::process_signing_ceiling(), 50u);
}

// Covers the HMAC algorithms: signing and validating fit together, the claims are judged as
// expected, and input errors appear in a fixed order.
TEST_F(SecurityNodes, JwtSignsAndValidates) {
  // 32 characters is the shortest secret accepted for HMAC; an error case below uses 31.
  const std::string secret(32, 's');
  auto signed_token = ok("JWTAuthNode", ValueMap{{"mode", Value("sign")}, {"secret", Value(secret)},
                                                 {"payload", Value(ValueMap{{"sub", Value("u1")}})},
                                                 {"expiry_seconds", Value(60)}});
  const std::string token = text(signed_token, "token");
  EXPECT_EQ(token.substr(0, token.find('.')), "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9");  // {"typ":"JWT","alg":"HS256"}
  // No mode is given, so the node validates. The algorithm is accepted in lower case, since it is
  // upper-cased before the lookup.
  auto validated = ok("JWTAuthNode", ValueMap{{"token", Value(token)}, {"secret", Value(secret)}, {"algorithm", Value("hs256")}});
  EXPECT_EQ(*validated.get("valid"), Value(true));
  EXPECT_EQ(text(validated, "subject"), "u1");
  const ValueMap& claims = *validated.get("claims")->as_object();
  // Signing adds iat and exp itself, and the lifetime is counted from iat: with 60 seconds, exp is
  // iat + 60.
  EXPECT_EQ(*claims.get("exp")->as_integer(), *claims.get("iat")->as_integer() + 60);
  EXPECT_EQ(*validated.get("expires_at"), *signed_token.get("expires_at"));

  // A payload's own exp is kept; expires_at still reports now + expiry.
  auto own_exp = ok("JWTAuthNode", ValueMap{{"mode", Value("sign")}, {"secret", Value(secret)},
                                            {"payload", Value(ValueMap{{"exp", Value(5)}})}});
  // An exp of 5 lies far in the past. With the expiry check off the token is valid, and expires_at
  // shows the token's own value.
  auto relaxed = ok("JWTAuthNode", ValueMap{{"token", *own_exp.get("token")}, {"secret", Value(secret)}, {"validate_exp", Value(false)}});
  EXPECT_EQ(*relaxed.get("expires_at"), Value(5));
  // The signing run reported a time near the present and not the 5 from the payload. A value above
  // one billion can only have come from the clock.
  EXPECT_GT(*own_exp.get("expires_at")->as_integer(), 1'000'000'000);
  auto strict = ok("JWTAuthNode", ValueMap{{"token", *own_exp.get("token")}, {"secret", Value(secret)}});
  // A refused token yields just false and an empty set of claims. Comparing the whole map makes
  // sure that no subject, expiry or reason comes with it.
  EXPECT_EQ(strict, (ValueMap{{"valid", Value(false)}, {"claims", Value::empty_object()}}));

  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    ValueMap payload;
    std::string algorithm;
    bool check_exp;
    bool valid;
  };
  // A token that expired 50 seconds ago passes and one from 70 seconds ago does not, so the
  // tolerance for clock differences lies between. A token with an audience is refused, as text or
  // as a list, since no expected audience is configured. An exp of 1.5 fails the expiry check but
  // passes when that is off.
  for (const Case& c : std::vector<Case>{
           {ValueMap{{"exp", Value(now - 50)}}, "HS256", true, true},
           {ValueMap{{"exp", Value(now - 70)}}, "HS256", true, false},
           {ValueMap{{"exp", Value(now - 70)}}, "HS256", false, true},
           {ValueMap{{"exp", Value(now + 100)}}, "HS384", true, false},  // signed with HS256
           {ValueMap{{"exp", Value(now + 100)}, {"aud", Value("svc")}}, "HS256", true, false},
           {ValueMap{{"exp", Value(now + 100)}, {"aud", Value::array({Value("svc")})}}, "HS256", true, false},
           {ValueMap{{"exp", Value(1.5)}}, "HS256", false, true},
           {ValueMap{{"exp", Value(1.5)}}, "HS256", true, false},
       }) {
    // Signing uses the default HS256 in each row. The row that validates with HS384 therefore
    // tests that the algorithm comes from the input and not from the token's header.
    auto made = ok("JWTAuthNode", ValueMap{{"mode", Value("sign")}, {"secret", Value(secret)}, {"payload", Value(c.payload)}});
    auto out = ok("JWTAuthNode", ValueMap{{"token", *made.get("token")}, {"secret", Value(secret)},
                                          {"algorithm", Value(c.algorithm)}, {"validate_exp", Value(c.check_exp)}});
    EXPECT_EQ(*out.get("valid"), Value(c.valid)) << core::to_json(Value(c.payload));
    // A fractional exp cannot be given as an integer time, so expires_at is left out completely,
    // which is why the pointer itself is compared with null.
    if (c.valid && c.payload.get("exp")->is_float()) {
      EXPECT_EQ(out.get("expires_at"), nullptr);
    }
  }

  struct Failure {
    ValueMap inputs;
    std::string error;
  };
  std::vector<Failure> failures;
  failures.push_back({ValueMap{{"secret", Value(5)}}, "missing required input: secret"});
  // Given as "ps256" but reported as "PS256", because the name is upper-cased first. The algorithm
  // exists in the JWT standard but is not offered here.
  failures.push_back({ValueMap{{"secret", Value(secret)}, {"algorithm", Value("ps256")}},
                      "invalid input 'algorithm': expected one of: HS256, HS384, HS512, RS256, RS384, RS512, ES256, ES384, got PS256"});
  // Both the secret and the mode are wrong, and the secret is named. The minimum of 32 characters
  // applies to HS512 too, in spite of its longer digest.
  failures.push_back({ValueMap{{"secret", Value(std::string(31, 's'))}, {"algorithm", Value("HS512")}, {"mode", Value("Sign")}},
                      "invalid input 'secret': expected at least 32 characters for HMAC algorithms, got 31 characters"});
  failures.push_back({ValueMap{{"secret", Value(secret)}, {"mode", Value("Sign")}}, "invalid input 'mode': expected 'validate' or 'sign', got Sign"});
  failures.push_back({ValueMap{{"secret", Value(secret)}, {"mode", Value("sign")}}, "missing required input: payload"});
  // A mode that is not a string counts as absent, so the node validates and asks for a token. The
  // misspelt string "Sign" two cases above is an error.
  failures.push_back({ValueMap{{"secret", Value(secret)}, {"mode", Value(5)}}, "missing required input: token"});
  // The secret "pem" is no key at all, yet the error is about permission: whether asymmetric
  // signing is enabled is decided before the key is parsed.
  failures.push_back({ValueMap{{"secret", Value("pem")}, {"mode", Value("sign")}, {"algorithm", Value("RS256")}, {"payload", Value(ValueMap{})}},
                      "invalid input 'algorithm': expected an HMAC algorithm (HS256/HS384/HS512); asymmetric signing requires node config "
                      "`allow_asymmetric_signing` = true with `max_asymmetric_signs_per_minute` set, got RS256 with asymmetric signing not enabled"});
  for (Failure& f : failures) {
    const std::string error = failure("JWTAuthNode", std::move(f.inputs));
    EXPECT_NE(error.find(f.error), std::string::npos) << error;
  }
}

// Asymmetric signing costs far more than HMAC, so it is counted. The test uses up the quota of one
// node and checks that validation is not affected by it.
TEST_F(SecurityNodes, JwtAsymmetricSigningIsMeteredPerNode) {
  // The keys are generated for each run, so no private key needs to be kept in the source.
  auto rsa = crypto::generate_rsa_key(2048);
  auto ec = crypto::generate_ec_key(crypto::EcCurve::P256);
  ASSERT_TRUE(rsa && ec);
  // The node is created directly and reused, because the quota belongs to the instance. The run
  // helper would build a new node with an empty configuration for each call.
  auto node = registry_->create("JWTAuthNode", ValueMap{{"allow_asymmetric_signing", Value(true)},
                                                        {"max_asymmetric_signs_per_minute", Value(2)}});
  ASSERT_TRUE(node.has_value());
  const core::ExecutionContext ctx{"run", "jwt", {}, std::nullopt};
  // Signs the same small payload with a given key and algorithm through the shared node, so each
  // call counts against the same quota.
  auto sign = [&](const std::string& pem, std::string_view algorithm) {
    return (*node)->execute(ctx, ValueMap{{"mode", Value("sign")}, {"secret", Value(pem)}, {"algorithm", Value(algorithm)},
                                          {"payload", Value(ValueMap{{"sub", Value("x")}})}});
  };
  auto first = sign(rsa->to_pkcs8_pem(), "RS256");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // An unusable key still spends a grant.
  auto wrong_key = sign(rsa->to_pkcs8_pem(), "ES256");
  ASSERT_FALSE(wrong_key.has_value());
  // An RSA key offered for ES256 fails while the key is parsed, which happens after the grant was
  // taken.
  EXPECT_NE(wrong_key.error().message().find("invalid EC PEM key for signing: "), std::string::npos);
  // The key and algorithm are right this time. The limit is 2 per minute, the successful RS256
  // call took the first grant and the failed ES256 call the second, so none is left.
  auto third = sign(ec->to_pkcs8_pem(), "ES256");
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message(),
            "resource limit exceeded: JWTAuthNode asymmetric signing (per-node-instance bound) (limit: 2 signatures/minute "
            "for this node instance (`max_asymmetric_signs_per_minute`))");
  // Validation works with the quota used up, as it is not counted. It takes the public PEM, which
  // cannot sign.
  auto checked = (*node)->execute(ctx, ValueMap{{"token", *first->get("token")}, {"secret", Value(rsa->public_pem())},
                                                {"algorithm", Value("RS256")}});
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(*checked->get("valid"), Value(true));
}

// Checks length, alphabet and digest for each format. The tokens are random, so their exact text
// cannot be compared.
TEST_F(SecurityNodes, GeneratesTokensInEachFormat) {
  struct Case {
    ValueMap inputs;
    std::size_t size;
    std::string_view alphabet;  // every character of the token must be in it
  };
  constexpr std::string_view kHex = "0123456789abcdef";
  constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<Case> cases;
  // The default is 32 random bytes in hex, two characters for each byte, so 64.
  cases.push_back({ValueMap{}, 64, kHex});
  // The largest length allowed: 1024 bytes give 2048 hex characters. The numeric format is ignored
  // and hex is used.
  cases.push_back({ValueMap{{"format", Value(7)}, {"length", Value(1024)}}, 2048, kHex});
  // 32 bytes are 256 bits, and at six bits a character that takes 43 characters, as base64url is
  // written without padding.
  cases.push_back({ValueMap{{"format", Value("base64url")}}, 43, "-_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"});
  // Three bytes fill four Base64 characters exactly, so no padding appears and the alphabet can
  // leave out "=".
  cases.push_back({ValueMap{{"format", Value("base64")}, {"length", Value(3)}}, 4, "+/ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"});
  // For alphanumeric tokens the length counts characters and not bytes, so 10 gives 10.
  cases.push_back({ValueMap{{"format", Value("alphanumeric")}, {"length", Value(10)}}, 10, kAlnum});
  // A UUID has a fixed form of 36 characters with its hyphens, so the length is ignored.
  cases.push_back({ValueMap{{"format", Value("uuid")}, {"length", Value(5)}}, 36, "-0123456789abcdef"});
  for (Case& c : cases) {
    auto out = ok("TokenGenerationNode", std::move(c.inputs));
    const std::string token = text(out, "token");
    EXPECT_EQ(token.size(), c.size) << token;
    // npos means that no character outside the alphabet was found.
    EXPECT_EQ(token.find_first_not_of(c.alphabet), std::string::npos) << token;
    EXPECT_EQ(text(out, "hash"), crypto::hex_encode(crypto::blake3(token)));
  }
  // One byte fills two Base64 characters, and standard Base64 pads the group with two equals
  // signs.
  auto padded = ok("TokenGenerationNode", ValueMap{{"format", Value("base64")}, {"length", Value(1)}});
  EXPECT_TRUE(text(padded, "token").ends_with("=="));
  auto uuid = ok("TokenGenerationNode", ValueMap{{"format", Value("uuid")}});
  // In the text form of a UUID, eight digits, a hyphen, four digits and a hyphen come first, so
  // index 14 holds the version digit. A 4 marks a random UUID.
  EXPECT_EQ(text(uuid, "token")[14], '4');
  auto prefixed = ok("TokenGenerationNode", ValueMap{{"prefix", Value("sk_")}, {"length", Value(4)}});
  // Four bytes make eight hex characters, plus three for the prefix. The length input does not
  // count the prefix.
  EXPECT_EQ(text(prefixed, "token").size(), 11u);
  EXPECT_TRUE(text(prefixed, "token").starts_with("sk_"));
  // The digest covers the token with its prefix. Whoever checks a token later has to hash the full
  // string as it was handed out.
  EXPECT_EQ(text(prefixed, "hash"), crypto::hex_encode(crypto::blake3(text(prefixed, "token"))));
  // A length of -1 is read as an unsigned 64-bit value and so reported as 2 to the power 64 less
  // one. That case also has a bad format, which shows that the length is checked first.
  for (const auto& [inputs, error] : std::vector<std::pair<ValueMap, std::string>>{
           {ValueMap{{"length", Value(0)}}, "expected between 1 and 1024, got 0"},
           {ValueMap{{"length", Value(-1)}, {"format", Value("HEX")}}, "got 18446744073709551615"},
           {ValueMap{{"format", Value("HEX")}}, "expected 'hex', 'base64', 'base64url', 'alphanumeric', or 'uuid', got HEX"}}) {
    const std::string message = failure("TokenGenerationNode", inputs);
    EXPECT_NE(message.find(error), std::string::npos) << message;
  }
  // The authentication family's node keeps the name.
  EXPECT_EQ(registry_->get("TokenGenerationNode")->category, "auth");
}

// The expected key can be given as plain text or as its BLAKE3 digest. In both cases a key that
// does not match gives false, not a failure.
TEST_F(SecurityNodes, ChecksApiKeysAgainstTheirDigest) {
  const std::string digest = crypto::hex_encode(crypto::blake3(std::string_view("k-123")));
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    ValueMap inputs;
    bool valid;
  };
  std::vector<Case> cases;
  cases.push_back({ValueMap{{"expected_key", Value("k-123")}}, true});
  cases.push_back({ValueMap{{"expected_hash", Value(digest)}}, true});
  // The stored digest is compared as text in lower case, so the same digest in upper case does not
  // match.
  cases.push_back({ValueMap{{"expected_hash", Value(upper)}}, false});
  // A text that cannot be a digest is treated as not matching and brings no format error.
  cases.push_back({ValueMap{{"expected_hash", Value("not a digest")}}, false});
  // A digest that is not a string is ignored and the plain key is used in its place. The key
  // location, also of the wrong type, falls back in the same way.
  cases.push_back({ValueMap{{"expected_hash", Value(1)}, {"expected_key", Value("k-123")}, {"key_location", Value(3)}}, true});
  cases.push_back({ValueMap{{"expected_key", Value("k-124")}, {"key_id", Value("id1")}, {"permissions", Value("admin")}}, false});
  for (Case& c : cases) {
    // Read before the inputs are moved into the run, after which the map may no longer be looked
    // at.
    const bool has_id = c.inputs.get("key_id") != nullptr;
    c.inputs.insert("api_key", Value("k-123"));
    auto out = ok("APIKeyAuthNode", std::move(c.inputs));
    EXPECT_EQ(*out.get("valid"), Value(c.valid));
    // The id and the permissions are passed through unchanged, even for the refused key, and
    // permissions may be a plain string. A caller has to look at valid before granting what
    // permissions says.
    if (has_id) {
      EXPECT_EQ(text(out, "key_id"), "id1");
      EXPECT_EQ(*out.get("permissions"), Value("admin"));
    }
  }
  EXPECT_NE(failure("APIKeyAuthNode", ValueMap{{"api_key", Value("k")}, {"key_location", Value("Header")}, {"expected_key", Value("k")}})
                .find("expected 'header', 'query_param', or 'bearer_token', got Header"),
            std::string::npos);
  // With neither form of the expected key there is nothing to compare with. That is an error, so a
  // missing setting does not look like a refused key.
  EXPECT_NE(failure("APIKeyAuthNode", ValueMap{{"api_key", Value("k")}}).find("missing required input: expected_hash or expected_key"),
            std::string::npos);
}

// Walks one session through its life on a single node. The steps build on each other: the same id
// is created, validated and refreshed, and a second session is used for expiry and revocation.
TEST(SessionManager, LifecycleOnOneInstance) {
  core::NodeRegistry registry;
  register_all_nodes(registry);
  auto node = registry.create("SessionManagerNode", ValueMap{{"ignored", Value(1)}});
  // A second node of the same type, used to show that sessions belong to the instance that created
  // them.
  auto other = registry.create("SessionManagerNode", ValueMap{});
  ASSERT_TRUE(node && other);
  const core::ExecutionContext ctx{"run", "s", {}, std::nullopt};
  // Calls a given node directly, so its sessions last between calls. A failure is recorded and an
  // empty map returned, as in the fixture's helper.
  auto run = [&](const std::unique_ptr<core::Node>& n, ValueMap inputs) {
    auto out = n->execute(ctx, std::move(inputs));
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
    return out ? std::move(*out) : ValueMap{};
  };
  // Expiries lie their lifetime after the call, which lies between the clock read before it and after.
  const auto unix_secs = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  // The clock is read on both sides of the call. A single reading compared for equality would fail
  // whenever the second changes in between.
  const std::int64_t now = unix_secs();
  auto created = run(*node, ValueMap{{"mode", Value("create")}, {"user_id", Value("u1")},
                                     {"metadata", Value(ValueMap{{"role", Value("admin")}})}});
  const std::int64_t created_to = unix_secs();
  const Value id = *created.get("session_id");
  const Value token = *created.get("token");
  // 36 characters is the text form of a UUID. The 43 characters of the token are what 32 bytes
  // take in unpadded base64url. The id names the session, and the token proves the right to use
  // it.
  EXPECT_EQ(id.as_string()->view().size(), 36u);
  EXPECT_EQ(token.as_string()->view().size(), 43u);
  // The default lifetime is 3600 seconds, one hour.
  EXPECT_GE(*created.get("expires_at")->as_integer(), now + 3600);
  EXPECT_LE(*created.get("expires_at")->as_integer(), created_to + 3600);

  auto valid = run(*node, ValueMap{{"mode", Value("validate")}, {"session_id", id}, {"token", token}});
  EXPECT_EQ(*valid.get("valid"), Value(true));
  EXPECT_EQ(*valid.get("user_id"), Value("u1"));
  EXPECT_EQ(*valid.get("metadata"), Value(ValueMap{{"role", Value("admin")}}));
  // With the right id but a wrong token the answer is just false, with no user or metadata. The
  // unknown session in the next check gives the same map, so the two cases cannot be told apart
  // from outside.
  EXPECT_EQ(run(*node, ValueMap{{"mode", Value("validate")}, {"session_id", id}, {"token", Value("x")}}),
            (ValueMap{{"valid", Value(false)}}));
  EXPECT_EQ(run(*other, ValueMap{{"mode", Value("validate")}, {"session_id", id}, {"token", token}}),
            (ValueMap{{"valid", Value(false)}}));

  const std::int64_t refresh_from = unix_secs();
  // A refresh takes the id without the token. The new lifetime is counted from now and replaces
  // the old one, so here the expiry moves from about an hour ahead to 60 seconds ahead.
  auto refreshed = run(*node, ValueMap{{"mode", Value("refresh")}, {"session_id", id}, {"ttl_seconds", Value(60)}});
  const std::int64_t refresh_to = unix_secs();
  EXPECT_EQ(*refreshed.get("valid"), Value(true));
  EXPECT_GE(*refreshed.get("expires_at")->as_integer(), refresh_from + 60);
  EXPECT_LE(*refreshed.get("expires_at")->as_integer(), refresh_to + 60);

  // A lifetime of zero is accepted and the session is expired from the start, which tests expiry
  // without waiting. The metadata may be any value, here a string.
  auto expired = run(*node, ValueMap{{"mode", Value("create")}, {"user_id", Value("u2")}, {"ttl_seconds", Value(0)},
                                     {"metadata", Value("x")}});
  const Value expired_id = *expired.get("session_id");
  EXPECT_EQ(*run(*node, ValueMap{{"mode", Value("validate")}, {"session_id", expired_id}, {"token", *expired.get("token")}})
                 .get("valid"),
            Value(false));
  // An expired session cannot be brought back by refreshing it.
  EXPECT_EQ(*run(*node, ValueMap{{"mode", Value("refresh")}, {"session_id", expired_id}}).get("valid"), Value(false));
  // The expired session is still stored after the two refused calls, so the first revocation finds
  // it and reports true. The second one finds nothing and reports false without failing.
  EXPECT_EQ(*run(*node, ValueMap{{"mode", Value("revoke")}, {"session_id", expired_id}}).get("revoked"), Value(true));
  EXPECT_EQ(*run(*node, ValueMap{{"mode", Value("revoke")}, {"session_id", expired_id}}).get("revoked"), Value(false));

  // The last case has a lifetime of INT64_MAX, which added to the current time would overflow a
  // signed 64-bit value, so it has to be refused first.
  for (const auto& [inputs, error] : std::vector<std::pair<ValueMap, std::string>>{
           {ValueMap{}, "missing required input: mode"},
           {ValueMap{{"mode", Value("Create")}}, "expected 'create', 'validate', 'refresh', or 'revoke', got Create"},
           {ValueMap{{"mode", Value("create")}}, "missing required input: user_id"},
           {ValueMap{{"mode", Value("validate")}, {"session_id", id}}, "missing required input: token"},
           {ValueMap{{"mode", Value("create")}, {"user_id", Value("u")}, {"ttl_seconds", Value(INT64_MAX)}}, "invalid input 'ttl_seconds'"}}) {
    auto out = (*node)->execute(ctx, inputs);
    ASSERT_FALSE(out.has_value()) << error;
    EXPECT_NE(out.error().message().find(error), std::string::npos) << out.error().message();
  }
}

// The score, the strength and the list of issues are separate results. The password is valid when
// the list is empty, while the strength follows from the score alone.
TEST_F(SecurityNodes, JudgesPasswordStrength) {
  struct Case {
    ValueMap inputs;
    std::int64_t score;
    std::string strength;
    std::vector<std::string> issues;
  };
  std::vector<Case> cases;
  cases.push_back({ValueMap{{"password", Value("Aa1!Bb2@c")}}, 72, "strong", {}});
  // A listed common password scores 0 although it has eight letters. Its issues come in a fixed
  // order: missing kinds of characters first, then the remark on being common.
  cases.push_back({ValueMap{{"password", Value("password")}}, 0, "weak",
                   {"password must contain at least one uppercase letter", "password must contain at least one digit",
                    "password must contain at least one special character", "password is too common"}});
  // The list of common passwords is searched without regard to case, so "PASSWORD" is found. The
  // two requirements switched off leave no issue behind.
  cases.push_back({ValueMap{{"password", Value("PASSWORD")}, {"require_digit", Value(false)}, {"require_special", Value(false)}},
                   8, "weak", {"password must contain at least one lowercase letter", "password is too common"}});
  // An empty password is judged and not treated as missing input: it gets an issue for the length
  // and for each required kind of character.
  cases.push_back({ValueMap{{"password", Value("")}}, 0, "weak",
                   {"password must be at least 8 characters (got 0)", "password must contain at least one uppercase letter",
                    "password must contain at least one lowercase letter", "password must contain at least one digit",
                    "password must contain at least one special character"}});
  // Both bounds are inclusive, so four characters pass a minimum and a maximum of four. The score
  // of 49 is "fair", while the 52 in the next row is already "strong".
  cases.push_back({ValueMap{{"password", Value("Aa1!")}, {"min_length", Value(4)}, {"max_length", Value(4)}}, 49, "fair", {}});
  // Letters and numbers of any script are not special characters.
  cases.push_back({ValueMap{{"password", Value("Aa1\u00e9\u0663xyz")}, {"max_length", Value(-1)}}, 52, "strong",
                   {"password must contain at least one special character"}});
  // The issue makes this password invalid, yet its strength is "strong" at a score of 57, so a
  // caller must not take the strength for a verdict.
  cases.push_back({ValueMap{{"password", Value("Aa1!Bb2@c")}, {"min_length", Value(-1)}, {"require_upper", Value(1)}}, 57, "strong",
                   {"password must be at least -1 characters (got 9)"}});
  for (Case& c : cases) {
    auto out = ok("CredentialValidatorNode", std::move(c.inputs));
    core::ValueArray issues;
    for (const auto& i : c.issues) issues.emplace_back(i);
    EXPECT_EQ(*out.get("issues"), Value(issues));
    EXPECT_EQ(*out.get("valid"), Value(c.issues.empty()));
    EXPECT_EQ(*out.get("score"), Value(c.score)) << core::to_json(*out.get("issues"));
    EXPECT_EQ(text(out, "strength"), c.strength);
  }
}

// Checks how severities are read, when an alert is raised and which error comes from creating the
// node and which from running it.
TEST(SecurityEvent, SeveritiesThresholdsAndErrors) {
  core::NodeRegistry registry;
  register_all_nodes(registry);
  EXPECT_EQ(registry.get("SecurityEventNode")->category, "admin");
  const core::ExecutionContext ctx{"run", "e", {}, std::nullopt};
  // A node is created for each call because the alert threshold is part of the configuration. The
  // "create: " prefix marks errors from that step, so a case can state where it expects the
  // refusal.
  auto run = [&](ValueMap config, ValueMap inputs) -> std::expected<ValueMap, std::string> {
    auto node = registry.create("SecurityEventNode", std::move(config));
    if (!node) return std::unexpected("create: " + node.error().message());
    auto out = (*node)->execute(ctx, std::move(inputs));
    if (!out) return std::unexpected(out.error().message());
    return std::move(*out);
  };
  struct Case {
    ValueMap config;
    std::string severity;
    bool alert;
  };
  // Severities are read without regard to case and have short forms such as "CRIT", "Fatal", "err"
  // and "warn". By default an alert starts at error, so a warning raises none. With "info" as
  // threshold a warning does, and the threshold 3, not a string, falls back to the default.
  for (const Case& c : std::vector<Case>{{ValueMap{}, "CRIT", true},
                                         {ValueMap{}, "Fatal", true},
                                         {ValueMap{}, "critical", true},
                                         {ValueMap{}, "err", true},
                                         {ValueMap{}, "WARNING", false},
                                         {ValueMap{{"alert_threshold", Value("info")}}, "WARNING", true},
                                         {ValueMap{{"alert_threshold", Value(3)}}, "warn", false}}) {
    auto out = run(c.config, ValueMap{{"event_type", Value("login_failure")}, {"severity", Value(c.severity)}});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out->get("alert_triggered"), Value(c.alert)) << c.severity;
    EXPECT_EQ(*out->get("propagated"), Value(true));
    EXPECT_EQ(out->get("event_id")->as_string()->view().size(), 36u);
  }
  struct Failure {
    ValueMap config;
    ValueMap inputs;
    std::string error;
  };
  // Event types are matched with their case, while severities are lower-cased first: "Severe"
  // comes back as "severe". A bad threshold is refused when the node is created, and the message
  // names it 'severity'.
  for (const Failure& f : std::vector<Failure>{
           {ValueMap{}, ValueMap{{"event_type", Value("Login_Attempt")}, {"severity", Value("info")}},
            "invalid input 'event_type': expected one of: login_attempt, login_success, login_failure, logout, "
            "permission_denied, suspicious_activity, account_locked, password_change, mfa_failure, token_revoked, "
            "brute_force_detected, got Login_Attempt"},
           {ValueMap{}, ValueMap{{"event_type", Value("logout")}, {"severity", Value("Severe")}},
            "invalid input 'severity': expected one of: info, warning, error, critical, got severe"},
           {ValueMap{}, ValueMap{{"severity", Value("info")}}, "missing required input: event_type"},
           {ValueMap{{"alert_threshold", Value("severe")}}, ValueMap{}, "create: invalid input 'severity'"}}) {
    auto out = run(f.config, f.inputs);
    ASSERT_FALSE(out.has_value());
    EXPECT_NE(out.error().find(f.error), std::string::npos) << out.error();
  }
}

// The node shapes records and keeps none: a created user does not appear in a list. The test
// checks which fields the node fills in and which the caller may set.
TEST_F(SecurityNodes, ShapesUserRecords) {
  auto created = ok("UserManagementNode", ValueMap{{"operation", Value("create")}, {"user_data", Value(ValueMap{{"name", Value("a")}})}});
  const ValueMap& user = *created.get("user")->as_object();
  EXPECT_EQ(user.get("id")->as_string()->view().size(), 36u);
  EXPECT_EQ(*user.get("name"), Value("a"));
  // Both stamps are equal on creation, so a record that has not been changed can be recognised by
  // comparing them.
  EXPECT_EQ(*user.get("created_at"), *user.get("updated_at"));
  // Times are written with the offset +00:00 and not with a "Z", which matters to anyone who
  // compares them as text.
  EXPECT_TRUE(std::string(user.get("created_at")->as_string()->view()).ends_with("+00:00"));

  // A string id from the caller is kept. created_at is kept whatever its type, here the number 5,
  // so imported records do not lose their original value.
  auto kept = ok("UserManagementNode", ValueMap{{"operation", Value("create")},
                                                {"user_data", Value(ValueMap{{"id", Value("u1")}, {"created_at", Value(5)}})}});
  EXPECT_EQ(*kept.get("user")->as_object()->get("id"), Value("u1"));
  EXPECT_EQ(*kept.get("user")->as_object()->get("created_at"), Value(5));
  // An id that is not a string is replaced by a generated one, so the id in the result can be
  // relied on to be text.
  auto replaced = ok("UserManagementNode", ValueMap{{"operation", Value("create")}, {"user_data", Value(ValueMap{{"id", Value(7)}})}});
  EXPECT_TRUE(replaced.get("user")->as_object()->get("id")->is_string());

  // In an update the id comes from user_id and overrides the one in the data, so an update cannot
  // rename a record. The caller's updated_at is replaced as well.
  auto updated = ok("UserManagementNode", ValueMap{{"operation", Value("update")}, {"user_id", Value("u1")},
                                                   {"user_data", Value(ValueMap{{"id", Value("other")}, {"updated_at", Value("x")}})}});
  EXPECT_EQ(*updated.get("user")->as_object()->get("id"), Value("u1"));
  EXPECT_NE(*updated.get("user")->as_object()->get("updated_at"), Value("x"));

  auto deleted = ok("UserManagementNode", ValueMap{{"operation", Value("delete")}, {"user_id", Value("u1")}});
  EXPECT_EQ(*deleted.get("deleted"), Value(true));
  EXPECT_TRUE(text(deleted, "deleted_at").ends_with("+00:00"));
  // A list is empty with a total of 0 and repeats the page that was asked for. The page size is
  // accepted but not part of the output.
  EXPECT_EQ(ok("UserManagementNode", ValueMap{{"operation", Value("list")}, {"page", Value(3)}, {"page_size", Value(50)}}),
            (ValueMap{{"users", Value::empty_array()}, {"total", Value(0)}, {"page", Value(3)}, {"success", Value(true)}}));
  // A page given as a string is ignored, not converted, and the first page is used.
  EXPECT_EQ(*ok("UserManagementNode", ValueMap{{"operation", Value("list")}, {"page", Value("3")}}).get("page"), Value(1));
  // A user_id of the wrong type counts as missing, while user_data of the wrong type gets a
  // message with its type and value.
  for (const auto& [inputs, error] : std::vector<std::pair<ValueMap, std::string>>{
           {ValueMap{{"operation", Value("read")}, {"user_id", Value(1)}}, "missing required input: user_id"},
           {ValueMap{{"operation", Value("create")}, {"user_data", Value(1)}}, "invalid input 'user_data': expected Object, got Integer(1)"},
           {ValueMap{{"operation", Value("remove")}}, "expected one of: create, read, update, delete, list, search, got remove"}}) {
    const std::string message = failure("UserManagementNode", inputs);
    EXPECT_NE(message.find(error), std::string::npos) << message;
  }
}

// A sample entry with its distinguished name and attributes. An attribute holds a list of values,
// as in LDAP, and each call returns a fresh copy that a test can move or store.
security::LdapEntry alice() {
  return security::LdapEntry{"cn=Alice,ou=People,dc=org",
                             {{"objectClass", {"person"}}, {"cn", {"Alice"}}, {"uid", {"alice"}}}};
}

// The matcher knows a part of the LDAP filter language. What it does not know matches nothing and
// raises no error, so a filter it cannot read returns no entries and not all of them.
TEST(Directory, FilterSubset) {
  const security::LdapEntry entry = alice();
  struct Case {
    std::string_view filter;
    bool matches;
  };
  // Known forms are equality, presence, a star at the end, & and |. An empty & is true and an
  // empty | is false, the neutral values of the two. Stray text between parts is skipped. Names
  // and values are compared with their case. A star in the middle, negation with ! and a filter
  // without parentheses do not match.
  for (const Case& c : {Case{"(cn=Alice)", true}, Case{"(cn=Al*)", true}, Case{"(cn=*)", true},
                        Case{"(|(cn=Bob)(cn=Alice))", true}, Case{"(&)", true}, Case{"  (objectClass=*)  ", true},
                        Case{"(&(cn=Alice) junk (uid=alice))", true}, Case{"(cn=alice)", false}, Case{"(CN=Alice)", false},
                        Case{"(cn=al*)", false}, Case{"(cn=A*e)", false}, Case{"(mail=*)", false},
                        Case{"(&(objectClass=person)(cn=Bob))", false}, Case{"(|)", false}, Case{"cn=Alice", false},
                        Case{"(!(cn=Bob))", false}, Case{"(cn)", false}}) {
    EXPECT_EQ(security::ldap_filter_matches(entry, c.filter), c.matches) << c.filter;
  }
}

// Tests the in-memory directory by itself, first empty and then filled. The two stored entries
// differ in one point: the second has no objectClass, which decides how many a presence filter
// finds.
TEST(Directory, BackendScopeCredentialsAndGroups) {
  security::InMemoryLdapBackend backend;
  // An unknown name in an empty directory is a refused login and not an error. The result is
  // compared with false, so an error would fail the check.
  EXPECT_EQ(backend.authenticate("cn=x", "pw"), false);
  EXPECT_TRUE(backend.search("", "(objectClass=*)", {})->empty());
  backend.put_entry(alice());
  backend.put_entry(security::LdapEntry{"cn=NoClass,ou=People,dc=org", {{"cn", {"NoClass"}}}});
  ASSERT_TRUE(backend.set_password("cn=Alice,ou=People,dc=org", "s3cret").has_value());
  backend.add_group_member("admins", "cn=Alice,ou=People,dc=org");
  // Added twice on purpose: the group must appear once in the answer below.
  backend.add_group_member("admins", "cn=Alice,ou=People,dc=org");
  // The same name in other case is stored as a different member, so "staff" is not among the
  // groups found for the usual spelling. Search bases, by contrast, are compared without regard to
  // case.
  backend.add_group_member("staff", "CN=ALICE,ou=People,dc=org");

  EXPECT_EQ(backend.authenticate("cn=Alice,ou=People,dc=org", "s3cret"), true);
  EXPECT_EQ(backend.authenticate("cn=Alice,ou=People,dc=org", "S3cret"), false);
  // A base covers the entries below it, in any case, and an empty base covers the whole directory.
  // "org" finds nothing, since it has to match whole parts such as "dc=org" and not just the end
  // of the text. Where the count is 1 and not 2, the entry without objectClass was filtered out.
  for (const auto& [base, count] : {std::pair{"OU=people,DC=Org", 1u}, std::pair{"dc=net", 0u}, std::pair{"", 1u},
                                    std::pair{"org", 0u}}) {
    EXPECT_EQ(backend.search(base, "(objectClass=*)", {})->size(), count) << base;
  }
  // The list of attributes limits what is returned. The entry has no mail, and that is left out
  // and not returned empty, so one attribute remains.
  auto picked = backend.search("", "(cn=Alice)", {"cn", "mail"});
  ASSERT_EQ(picked->size(), 1u);
  EXPECT_EQ((*picked)[0].attributes.size(), 1u);
  EXPECT_EQ(*backend.get_groups("cn=Alice,ou=People,dc=org"), std::vector<std::string>{"admins"});
  // A blank filter is an error, while the malformed one at the end finds nothing. This keeps a
  // forgotten filter from looking like an empty directory.
  auto blank = backend.search("", "   ", {});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(),
            "invalid input 'filter': expected a non-empty LDAP filter, e.g. \"(objectClass=*)\" (RFC 4515), got empty filter string");
  EXPECT_TRUE(backend.search("", "cn=x", {})->empty());
}

// Runs the directory node twice: first from the registry, where its directory is empty, then built
// around a prepared one. The first part can therefore check the shape of negative answers.
TEST(Directory, NodesOfOneRegistryShareTheBackend) {
  core::NodeRegistry registry;
  register_all_nodes(registry);
  auto node = registry.create("DirectoryIntegrationNode", ValueMap{{"anything", Value(1)}});
  ASSERT_TRUE(node.has_value());
  const core::ExecutionContext ctx{"run", "d", {}, std::nullopt};
  auto run = [&](ValueMap inputs) { return (*node)->execute(ctx, std::move(inputs)); };
  // success says that the operation was carried out, authenticated says how it ended. A refused
  // login is thus a success with authenticated false.
  EXPECT_EQ(*run(ValueMap{{"operation", Value("authenticate")}, {"dn", Value("cn=a")}, {"password", Value("p")}}),
            (ValueMap{{"success", Value(true)}, {"authenticated", Value(false)}}));
  EXPECT_EQ(*run(ValueMap{{"operation", Value("search_users")}, {"base_dn", Value("")}, {"filter", Value("(objectClass=*)")}}),
            (ValueMap{{"success", Value(true)}, {"users", Value::empty_array()}}));
  // Here an unknown user makes success false, and the user is present as Null, unlike the refused
  // login above.
  EXPECT_EQ(*run(ValueMap{{"operation", Value("sync_user")}, {"user_dn", Value("cn=a")}}),
            (ValueMap{{"success", Value(false)}, {"user", Value()}}));
  // The inputs are checked one by one for the chosen operation. A filter that is absent and one
  // that is blank have different endings, so the user can tell which happened.
  for (const auto& [inputs, error] : std::vector<std::pair<ValueMap, std::string>>{
           {ValueMap{{"operation", Value("Authenticate")}}, "expected authenticate, search_users, get_groups, or sync_user, got Authenticate"},
           {ValueMap{{"operation", Value("authenticate")}, {"dn", Value("x")}}, "missing required input: password"},
           {ValueMap{{"operation", Value("search_users")}, {"filter", Value("(cn=*)")}}, "missing required input: base_dn"},
           {ValueMap{{"operation", Value("search_users")}, {"base_dn", Value("")}}, "got no filter input"},
           {ValueMap{{"operation", Value("search_users")}, {"base_dn", Value("")}, {"filter", Value(" ")}}, "got empty filter string"},
           {ValueMap{{"operation", Value("get_groups")}}, "missing required input: user_dn"}}) {
    auto out = run(inputs);
    ASSERT_FALSE(out.has_value()) << error;
    EXPECT_NE(out.error().message().find(error), std::string::npos) << out.error().message();
  }

  // A seeded backend behind the node: sync_user returns the entry with its groups.
  auto backend = std::make_shared<security::InMemoryLdapBackend>();
  backend->put_entry(alice());
  backend->add_group_member("admins", "cn=Alice,ou=People,dc=org");
  // Created directly because the registry offers no way here to hand in a backend. The test keeps
  // its own reference to the shared backend.
  security::DirectoryIntegrationNode seeded(backend);
  auto synced = seeded.execute(ctx, ValueMap{{"operation", Value("sync_user")}, {"user_dn", Value("cn=Alice,ou=People,dc=org")}});
  ASSERT_TRUE(synced.has_value());
  const ValueMap& user = *synced->get("user")->as_object();
  // The groups are looked up by the user's distinguished name and added to the entry, so a caller
  // needs no second call for them.
  EXPECT_EQ(*user.get("groups"), Value::array({Value("admins")}));
  EXPECT_EQ(*user.get("attributes")->as_object()->get("cn"), Value::array({Value("Alice")}));
  auto searched = seeded.execute(ctx, ValueMap{{"operation", Value("search_users")}, {"base_dn", Value("dc=org")},
                                               {"filter", Value("(uid=ali*)")}});
  EXPECT_EQ(searched->get("users")->as_array()->size(), 1u);
}

// The node decides whether a secret is due for replacement, from its age, length and characters,
// and supplies a new value if so. The test covers the decision first and the form of the new value
// after it.
TEST_F(SecurityNodes, DecidesSecretRotation) {
  const auto unix_secs = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  const std::int64_t now = unix_secs();
  const std::string long_value(40, 'a');
  // With no creation time the secret is not treated as old. 40 characters are above the default
  // minimum of 32, so nothing speaks for a rotation and new_value is Null.
  auto fine = ok("SecretRotationNode", ValueMap{{"secret_type", Value("api_key")}, {"current_value", Value(long_value)}});
  const std::int64_t decided_to = unix_secs();
  EXPECT_EQ(*fine.get("rotation_needed"), Value(false));
  EXPECT_EQ(text(fine, "rotation_reason"), "no rotation needed");
  EXPECT_TRUE(fine.get("new_value")->is_null());
  // Ninety days after the call, which lies between the clock read before it and after.
  EXPECT_GE(*fine.get("expires_at")->as_integer(), now + 7776000);
  // The default lifetime is 90 days of 86400 seconds, 7776000 in all.
  EXPECT_LE(*fine.get("expires_at")->as_integer(), decided_to + 7776000);

  struct Case {
    ValueMap inputs;
    std::string reason;  // empty: no rotation
  };
  std::vector<Case> cases;
  // One second more than 90 days counts as 90 whole days, and reaching the maximum is enough to be
  // due.
  cases.push_back({ValueMap{{"created_at", Value(now - 90 * 86400 - 1)}}, "secret is 90 days old (max: 90)"});
  // One hour short of 90 days is not yet due. The hour leaves room for the time that passes
  // between reading the clock and the run.
  cases.push_back({ValueMap{{"created_at", Value(now - 90 * 86400 + 3600)}}, ""});
  // Ages whose difference overflows: the far past is due, the far future is not.
  cases.push_back({ValueMap{{"created_at", Value(INT64_MIN)}}, "secret is 106751991167300 days old (max: 90)"});
  // A time in the far future gives a negative age and so no rotation. For the far past in the row
  // above, the age stops at INT64_MAX seconds; divided by 86400 that is the 106751991167300 days
  // in the message.
  cases.push_back({ValueMap{{"created_at", Value(INT64_MAX)}}, ""});
  // Reasons are collected and joined with a semicolon, the age before the length, so the user sees
  // them together.
  cases.push_back({ValueMap{{"current_value", Value("0123456789")}, {"created_at", Value(now - 100 * 86400)}},
                   "secret is 100 days old (max: 90); secret length 10 is below minimum 32"});
  // Forty letters "a" have no special character. The minimum length given as a string is ignored,
  // and the default of 32, which the value meets, stays in force.
  cases.push_back({ValueMap{{"rotation_policy", Value(ValueMap{{"require_special", Value(true)}, {"min_length", Value("x")}})}},
                   "secret does not contain special characters"});
  cases.push_back({ValueMap{{"current_value", Value(long_value + "-")}, {"rotation_policy", Value(ValueMap{{"require_special", Value(true)}})}}, ""});
  for (Case& c : cases) {
    // The rows leave out what they do not test: the type is set for each of them, and the long
    // value is filled in where the row has none of its own.
    c.inputs.insert("secret_type", Value("password"));
    if (c.inputs.get("current_value") == nullptr) c.inputs.insert("current_value", Value(long_value));
    auto out = ok("SecretRotationNode", std::move(c.inputs));
    EXPECT_EQ(text(out, "rotation_reason"), c.reason.empty() ? "no rotation needed" : c.reason);
    EXPECT_EQ(*out.get("rotation_needed"), Value(!c.reason.empty()));
    // new_value is looked at only when a rotation is expected; otherwise it is Null and the text
    // helper would return its placeholder.
    if (!c.reason.empty()) {
      // A generated password has 32 characters, the default minimum, so the node would not at once
      // find its own value too short.
      EXPECT_EQ(text(out, "new_value").size(), 32u);
      EXPECT_EQ(text(out, "new_value").find_first_not_of(
                    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()-_=+"),
                std::string::npos);
    }
  }
  struct Generated {
    std::string type;
    std::size_t size;
    std::string prefix;
  };
  // The minimum of 40 sizes the new value by type. An API key gets 40 characters after the eight
  // of its prefix, 48 in all. A JWT secret has 54 characters, which is what 40 bytes take in
  // unpadded base64url. A certificate type gets 40 characters.
  for (const Generated& g : {Generated{"api_key", 48, "rudivir_"}, Generated{"jwt_secret", 54, ""},
                             Generated{"certificate", 40, ""}}) {
    // The current value "short" is below the minimum, which forces the rotation that produces a
    // new value.
    auto out = ok("SecretRotationNode", ValueMap{{"secret_type", Value(g.type)}, {"current_value", Value("short")},
                                                 {"rotation_policy", Value(ValueMap{{"min_length", Value(40)}})}});
    EXPECT_EQ(text(out, "new_value").size(), g.size) << g.type;
    EXPECT_TRUE(text(out, "new_value").starts_with(g.prefix));
  }
  // The minimum length decides how much is generated, so 1 << 30, over a billion characters, is
  // refused and not attempted.
  EXPECT_NE(failure("SecretRotationNode", ValueMap{{"secret_type", Value("password")}, {"current_value", Value("x")},
                                                   {"rotation_policy", Value(ValueMap{{"min_length", Value(1 << 30)}})}})
                .find("invalid input 'rotation_policy'"),
            std::string::npos);
  EXPECT_NE(failure("SecretRotationNode", ValueMap{{"secret_type", Value("password")}}).find("missing required input: current_value"),
            std::string::npos);
}

// Self-signed, P-256, serial 0xFF (encoded with a leading zero octet), valid during 2020,
// with the alternative names a.test, b.test and 10.0.0.1.
constexpr std::string_view kCertificate =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBiTCCAS+gAwIBAgICAP8wCgYIKoZIzj0EAwIwOzELMAkGA1UEBhMCREUxFTAT\n"
    "BgNVBAoMDFJ1ZGl2aXIgVGVzdDEVMBMGA1UEAwwMZXhhbXBsZS50ZXN0MB4XDTIw\n"
    "MDEwMTAwMDAwMFoXDTIxMDEwMTAwMDAwMFowOzELMAkGA1UEBhMCREUxFTATBgNV\n"
    "BAoMDFJ1ZGl2aXIgVGVzdDEVMBMGA1UEAwwMZXhhbXBsZS50ZXN0MFkwEwYHKoZI\n"
    "zj0CAQYIKoZIzj0DAQcDQgAENjS6J5dsJGPF3YZTVuCWM8r3AVgQH8OpHxOwjVaP\n"
    "Z9q4WFe71ft8Qn/Oqr74gx3s1Aiw7pnslTZ8roNRg70tZaMjMCEwHwYDVR0RBBgw\n"
    "FoIGYS50ZXN0ggZiLnRlc3SHBAoAAAEwCgYIKoZIzj0EAwIDSAAwRQIhAJvt+HR3\n"
    "BIUUeqeDg6orGY+GOC3lpSA8H3bXHhWVCjB9AiBSbJrrbjsQFlwXdzJOy0XjWflz\n"
    "/sZRSAdCEDKx5pxtFw==\n"
    "-----END CERTIFICATE-----\n";

// Compares the complete output for a fixed certificate and then checks how unreadable input is
// reported.
TEST_F(SecurityNodes, ReadsCertificates) {
  const ValueMap expected{
      {"subject", Value("C=DE, O=Rudivir Test, CN=example.test")},
      {"issuer", Value("C=DE, O=Rudivir Test, CN=example.test")},
      {"valid_from", Value(1577836800)},
      {"valid_until", Value(1609459200)},
      {"is_expired", Value(true)},
      {"san_entries", Value::array({Value("DNSName(a.test)"), Value("DNSName(b.test)"), Value("IPAddress(0a:00:00:01)")})},
      {"fingerprint", Value("4fa5f07b6662f192ecd5baad0d0f0164e3866966bdb65fdc4730d93a80cc5ee9")},
      {"serial", Value("ff")}};
  // Every operation reads the same; a second certificate in the text is ignored.
  for (std::string_view operation : {"parse", "validate", "check_expiry"}) {
    // Whole maps are compared, so an additional or missing output would fail the test as well as a
    // wrong value.
    EXPECT_EQ(ok("CertificateNode", ValueMap{{"operation", Value(operation)},
                                            {"certificate", Value(std::string(kCertificate) + std::string(kCertificate))}}),
              expected);
  }
  struct Case {
    ValueMap inputs;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({ValueMap{{"operation", Value("Parse")}, {"certificate", Value(kCertificate)}},
                   "invalid input 'operation': expected parse, validate, or check_expiry, got Parse"});
  // The PEM text has to be a String. The same characters as Bytes count as missing.
  cases.push_back({ValueMap{{"operation", Value("parse")}, {"certificate", raw(kCertificate)}}, "missing required input: certificate"});
  cases.push_back({ValueMap{{"operation", Value("parse")}, {"certificate", Value("no pem here")}}, "failed to parse PEM data: "});
  // The PEM frame is complete and its content decodes, but the bytes are no certificate. The
  // message differs from the one for text without a PEM block, so the two stages can be told
  // apart.
  cases.push_back({ValueMap{{"operation", Value("parse")},
                            {"certificate", Value("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}},
                   "failed to parse X.509 DER data: "});
  for (Case& c : cases) {
    const std::string message = failure("CertificateNode", std::move(c.inputs));
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
  }
  auto node = registry_->create("CertificateNode", ValueMap{});
  // The node itself declares eight outputs, as many as the map above holds, while its registry
  // metadata lists four. Both numbers are pinned, because clients may read either.
  EXPECT_EQ((*node)->output_params().size(), 8u);
  EXPECT_EQ(registry_->get("CertificateNode")->outputs.size(), 4u);
}

// The node prepares the first step of an OAuth login with PKCE and sends nothing itself. It
// returns the address to visit, plus the state and the verifier, which the caller must keep for
// the later steps.
TEST_F(SecurityNodes, BuildsSsoAuthorisationUrls) {
  auto google = ok("SSONode", ValueMap{{"provider", Value("google")}, {"client_id", Value("cid")},
                                       {"redirect_uri", Value("https://app.test/cb")}, {"client_secret", Value("s")}});
  const std::string url = text(google, "auth_url");
  const std::string state = text(google, "state");
  const std::string verifier = text(google, "code_verifier");
  // The state has the length of 16 bytes in unpadded base64url and the verifier that of 32. Both
  // are new for each run, so the test reads them from the output and builds the expected address
  // around them.
  EXPECT_EQ(state.size(), 22u);
  EXPECT_EQ(verifier.size(), 43u);
  // The whole address is compared, so the order of the parameters counts too. The challenge is the
  // SHA-256 digest of the verifier in base64url, which lets the provider check the verifier later
  // without having seen it before.
  EXPECT_EQ(url, "https://accounts.google.com/o/oauth2/v2/auth?response_type=code&client_id=cid&redirect_uri=https%3A%2F%2Fapp.test%2Fcb&state=" +
                     state + "&scope=openid+profile+email&code_challenge=" +
                     core::base64url_encode(crypto::sha256(verifier)) + "&code_challenge_method=S256");
  // The address passes through the user's browser, so the client secret given above must not be
  // part of it.
  EXPECT_EQ(url.find("client_secret"), std::string::npos);

  // A state supplied by the caller is used as it is, even when empty; a new one is made only if
  // the input is absent. Without scopes, each provider has its own default list.
  auto github = ok("SSONode", ValueMap{{"provider", Value("github")}, {"client_id", Value("c")}, {"redirect_uri", Value("r")},
                                       {"state", Value("")}});
  EXPECT_NE(text(github, "auth_url").find("&state=&scope=read%3Auser+user%3Aemail&"), std::string::npos);
  // Scopes from the caller replace the default. The number among them is skipped and the others
  // are joined with a plus sign, the form encoding of a space.
  auto scoped = ok("SSONode", ValueMap{{"provider", Value("github")}, {"client_id", Value("c")}, {"redirect_uri", Value("r")},
                                       {"scopes", Value::array({Value("openid"), Value(5), Value("email")})}});
  EXPECT_NE(text(scoped, "auth_url").find("&scope=openid+email&"), std::string::npos);
  // An empty list is taken at its word: the scope parameter is there but empty, and the default is
  // not used.
  auto empty = ok("SSONode", ValueMap{{"provider", Value("github")}, {"client_id", Value("c")}, {"redirect_uri", Value("r")},
                                      {"scopes", Value::empty_array()}});
  EXPECT_NE(text(empty, "auth_url").find("&scope=&"), std::string::npos);

  // Without a tenant the path contains "common". The address for the token exchange is built from
  // the same tenant, as the next case shows.
  auto azure = ok("SSONode", ValueMap{{"provider", Value("azure_ad")}, {"client_id", Value("c")}, {"redirect_uri", Value("r")}});
  EXPECT_TRUE(text(azure, "auth_url").starts_with("https://login.microsoftonline.com/common/oauth2/v2.0/authorize?"));
  EXPECT_EQ(text(azure, "token_url"), "https://login.microsoftonline.com/common/oauth2/v2.0/token");
  auto team = ok("SSONode", ValueMap{{"provider", Value("azure_ad")}, {"client_id", Value("c")}, {"redirect_uri", Value("r")},
                                     {"tenant", Value("team42")}});
  EXPECT_EQ(text(team, "token_url"), "https://login.microsoftonline.com/team42/oauth2/v2.0/token");

  // In the first case the provider is unknown as well, yet the missing client_id is reported
  // first. The tenant becomes part of the address's path, so characters that could change the path
  // or start a query have to be refused.
  for (const auto& [inputs, error] : std::vector<std::pair<ValueMap, std::string>>{
           {ValueMap{{"provider", Value("custom")}, {"redirect_uri", Value("r")}}, "missing required input: client_id"},
           {ValueMap{{"provider", Value("Google")}, {"client_id", Value("c")}, {"redirect_uri", Value("r")}},
            "invalid input 'provider': expected 'github', 'google', or 'azure_ad', got Google"},
           {ValueMap{{"provider", Value("azure_ad")}, {"client_id", Value("c")}, {"redirect_uri", Value("r")}, {"tenant", Value("../evil?x=")}},
            "invalid input 'tenant'"}}) {
    const std::string message = failure("SSONode", inputs);
    EXPECT_NE(message.find(error), std::string::npos) << message;
  }
}

// The score is the share of checks passed. Each regulation contributes three checks, and the rows
// give the expected number of violations together with the fraction that follows.
TEST_F(SecurityNodes, ScoresCompliance) {
  struct Case {
    ValueMap data;
    std::vector<Value> regulations;
    std::size_t violations;
    double score;
  };
  std::vector<Case> cases;
  // With no regulations nothing is checked, and the score is 1.0, not a division by zero.
  cases.push_back({ValueMap{{"email", Value("a@b.c")}}, {}, 0, 1.0});
  // Two regulations make six checks, of which five are violated, so the score is 1/6.
  cases.push_back({ValueMap{{"revenue", Value(1)}, {"email", Value("x")}}, {Value("sox"), Value("gdpr")}, 5, 1.0 / 6});
  // The consent is false, the purpose Null and the expiry empty, yet there is no violation: the
  // check asks whether these fields exist, not what they contain.
  cases.push_back({ValueMap{{"name", Value("x")}, {"consent_given", Value(false)}, {"purpose", Value()},
                            {"expires_at", Value("")}}, {Value("gdpr")}, 0, 1.0});
  // Data without any field that a regulation cares about violates nothing, even with three
  // regulations asked for.
  cases.push_back({ValueMap{{"other", Value(1)}}, {Value("gdpr"), Value("hipaa"), Value("sox")}, 0, 1.0});
  cases.push_back({ValueMap{{"card_number", Value("4111111111111111")}}, {Value("pci_dss")}, 2, 1.0 / 3});
  // The same card number as in the row above with an encryption mark added: one of the two
  // violations goes away and the score rises from 1/3 to 2/3.
  cases.push_back({ValueMap{{"card_number", Value("4111111111111111")}, {"encrypted", Value(true)}}, {Value("pci_dss")}, 1, 2.0 / 3});
  // Card numbers are also found as integers and inside nested arrays and objects, so data cannot
  // escape the check by its structure.
  cases.push_back({ValueMap{{"nested", Value::array({Value(ValueMap{{"n", Value(4111111111111111)}})})}}, {Value("pci_dss")}, 1, 2.0 / 3});
  // The regulation is named twice and is checked twice: two violations out of six checks give 4/6.
  // Duplicates are not merged.
  cases.push_back({ValueMap{{"n", Value(411111111111111)}, {"cvv", Value("123")}}, {Value("pci_dss"), Value("pci_dss")}, 2, 4.0 / 6});
  cases.push_back({ValueMap{{"diagnosis", Value("x")}}, {Value("hipaa")}, 3, 0.0});
  for (Case& c : cases) {
    auto out = ok("ComplianceCheckNode", ValueMap{{"data", Value(c.data)}, {"regulations", Value(core::ValueArray(c.regulations))}});
    EXPECT_EQ(out.get("violations")->as_array()->size(), c.violations) << core::to_json(Value(c.data));
    // There is one recommendation for each violation, so a caller can show the two lists side by
    // side.
    EXPECT_EQ(out.get("recommendations")->as_array()->size(), c.violations);
    EXPECT_EQ(*out.get("compliant"), Value(c.violations == 0));
    EXPECT_DOUBLE_EQ(*out.get("compliance_score")->as_float(), c.score);
  }
  auto pci = ok("ComplianceCheckNode", ValueMap{{"data", Value(ValueMap{{"pan", Value("4111-1111-1111-1111")}})},
                                                {"regulations", Value::array({Value("pci_dss")})}});
  // The hyphens in the number do not hide it. The messages name the rule they come from, and their
  // order is fixed.
  EXPECT_EQ(*pci.get("violations"), Value::array({Value("PCI DSS 3.4: PAN data found in plain text"),
                                                  Value("PCI DSS 3.4: No encryption indicator for stored cardholder data")}));
  // The first case has a valid name before the wrong one, so the whole list is checked and not
  // just its start. An entry that is not a string is refused here, whereas many nodes in this file
  // skip such entries.
  for (const auto& [inputs, error] : std::vector<std::pair<ValueMap, std::string>>{
           {ValueMap{{"data", Value(ValueMap{})}, {"regulations", Value::array({Value("sox"), Value("GDPR")})}},
            "invalid input 'regulations': expected gdpr, pci_dss, hipaa, or sox, got GDPR"},
           {ValueMap{{"data", Value(ValueMap{})}, {"regulations", Value::array({Value(1)})}},
            "expected gdpr, pci_dss, hipaa, or sox, got "},
           {ValueMap{{"data", Value("x")}, {"regulations", Value("x")}}, "missing required input: data"},
           {ValueMap{{"data", Value(ValueMap{})}}, "missing required input: regulations"}}) {
    const std::string message = failure("ComplianceCheckNode", inputs);
    EXPECT_NE(message.find(error), std::string::npos) << message;
  }
}

// Scores single requests first, then the request rate, which needs several calls. Patterns are
// reported in lower case, whatever the case in the request.
TEST_F(SecurityNodes, ScoresRequestThreats) {
  // An absent checks value means that the input is left out, which runs the default checks. That
  // is not the same as an empty list, which runs none.
  struct Case {
    ValueMap request;
    std::optional<Value> checks;
    std::string level;
    std::vector<std::string> descriptions;
  };
  std::vector<Case> cases;
  cases.push_back({ValueMap{}, std::nullopt, "low", {"IP 0.0.0.0 matches suspicious range 0.*"}});
  // One address can match two rules. The second indicator lifts the level from "low" to "medium".
  cases.push_back({ValueMap{{"ip", Value("198.51.100.7")}}, std::nullopt, "medium",
                   {"IP 198.51.100.7 matches suspicious range 198.51.100.*", "IP 198.51.100.7 belongs to a documentation/test range"}});
  // The body contains two suspicious phrases, but one indicator is given: the first pattern found
  // stands for the whole category.
  cases.push_back({ValueMap{{"ip", Value("8.8.8.8")}, {"body", Value("x' OR 1=1 UNION SELECT")}}, std::nullopt, "medium",
                   {"SQL injection pattern detected: ' or 1=1"}});
  // The method is searched as well, not just path and body. Naming the check limits the run to it.
  cases.push_back({ValueMap{{"ip", Value("8.8.8.8")}, {"method", Value("a && b")}}, Value::array({Value("attack_patterns")}), "medium",
                   {"Command injection pattern detected: &&"}});
  // Four kinds of attack and a suspicious address in one request reach the level "critical". The
  // indicators follow the order of the checks, not the position of the patterns in the request.
  cases.push_back({ValueMap{{"ip", Value("127.0.0.1")}, {"path", Value("/../etc/passwd")}, {"body", Value("<script>$(x)' or 1=1")}},
                   std::nullopt, "critical",
                   {"IP 127.0.0.1 matches suspicious range 127.*", "SQL injection pattern detected: ' or 1=1",
                    "XSS pattern detected: <script>", "Path traversal pattern detected: ../",
                    "Command injection pattern detected: $("}});
  cases.push_back({ValueMap{{"ip", Value("127.0.0.1")}}, Value::empty_array(), "none", {}});
  // Unknown check names and values that are not strings are ignored, so this list ends up running
  // nothing, like the empty one above.
  cases.push_back({ValueMap{{"ip", Value("127.0.0.1")}}, Value::array({Value("nothing"), Value(3)}), "none", {}});
  for (Case& c : cases) {
    ValueMap inputs{{"request_data", Value(c.request)}};
    if (c.checks) inputs.insert("check_types", *c.checks);
    auto out = ok("ThreatDetectionNode", std::move(inputs));
    EXPECT_EQ(text(out, "threat_level"), c.level) << core::to_json(Value(c.request));
    std::vector<std::string> found;
    for (const Value& i : *out.get("indicators")->as_array()) {
      found.emplace_back(i.as_object()->get("description")->as_string()->view());
    }
    EXPECT_EQ(found, c.descriptions);
    // Several indicators together could add up to more than 1, so the score is held at that value.
    EXPECT_LE(*out.get("score")->as_float(), 1.0);
  }
  EXPECT_EQ(text(ok("ThreatDetectionNode", ValueMap{{"request_data", Value(ValueMap{{"ip", Value("127.0.0.1")}, {"path", Value("/../etc/passwd")}, {"body", Value("<script>$(x)' or 1=1")}})}}), "recommended_action"), "ban");

  // The rate is counted per address across runs; the third request within a minute trips a threshold of 2.
  auto node = registry_->create("ThreatDetectionNode", ValueMap{{"rate_threshold", Value(2)}});
  // The threshold is given as a Float on purpose. It is not accepted as 50 but ignored, as the
  // last rate check relies on.
  auto lenient = registry_->create("ThreatDetectionNode", ValueMap{{"rate_threshold", Value(50.0)}});
  ASSERT_TRUE(node && lenient);
  const core::ExecutionContext ctx{"run", "t", {}, std::nullopt};
  // The remainder keeps the last part between 0 and 249, so the text is a valid address. Using the
  // process id makes the address differ between most processes that run this test.
  const std::string address = "203.0.113." + std::to_string(::getpid() % 250);
  // Sends one request with the rate check alone and returns the number of indicators. A failed run
  // gives 99, which cannot be mistaken for "none found".
  auto rate = [&](const std::unique_ptr<core::Node>& n) {
    auto out = n->execute(ctx, ValueMap{{"request_data", Value(ValueMap{{"ip", Value(address)}})},
                                        {"check_types", Value::array({Value("rate_analysis")})}});
    return out ? out->get("indicators")->as_array()->size() : 99u;
  };
  // The count belongs to the address and is shared by both nodes: this is request 1, the lenient
  // node sends request 2, and the next call is request 3. The node thus reports three although it
  // has seen just two itself.
  EXPECT_EQ(rate(*node), 0u);
  EXPECT_EQ(rate(*lenient), 0u);
  auto third = (*node)->execute(ctx, ValueMap{{"request_data", Value(ValueMap{{"ip", Value(address)}})},
                                              {"check_types", Value::array({Value("rate_analysis")})}});
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third->get("indicators"),
            Value::array({Value(ValueMap{{"category", Value("rate_analysis")},
                                         {"description", Value("High request rate from " + address + ": 3 req/min (threshold: 2)")},
                                         {"severity", Value(0.25)}})}));
  EXPECT_EQ(rate(*lenient), 0u);  // a Float threshold falls back to 100
  EXPECT_NE(failure("ThreatDetectionNode", ValueMap{{"request_data", Value("x")}}).find("missing required input: request_data"),
            std::string::npos);
}

// Compares a session with the user's usual behaviour. The first case triggers each of the five
// rules at once, and the others show what keeps a rule quiet.
TEST_F(SecurityNodes, AnalysesSessionBehaviour) {
  core::ValueArray many;
  // Every third action starting with the first is an export: i = 0, 3 and so on up to 39, which
  // makes 14 of the 41. An export counts both as an admin action and as a data access.
  for (int i = 0; i < 41; ++i) many.emplace_back(i % 3 == 0 ? "export_data" : "view");
  struct Case {
    ValueMap session;
    std::optional<ValueMap> baseline;
    std::vector<std::string> anomalies;
  };
  std::vector<Case> cases;
  // 41 actions stand against a usual 20. Three addresses hold two different ones. The second 36000
  // is hour 10 and passes, while 3600.5 falls in hour 1, outside the default range of 8 to 20.
  // Role and user are not given and read as "user" and "unknown".
  cases.push_back({ValueMap{{"actions", Value(many)}, {"ip_addresses", Value::array({Value("a"), Value("b"), Value("a")})},
                            {"timestamps", Value::array({Value(36000), Value(3600.5)})}},
                   ValueMap{{"avg_actions", Value(20)}, {"avg_data_access", Value(2.5)}},
                   {"High action frequency: 41 actions (baseline avg: 20)",
                    "Multiple IPs in session: 2 unique IPs detected for user unknown",
                    "Activity outside normal hours (hour 1, normal: 8-20)",
                    "Non-admin user (user) performed 14 admin action(s)",
                    "High data access volume: 14 data operations (baseline avg: 2.5)"}});
  // The admin role permits the admin action, and without a baseline the odd timestamp raises
  // nothing either.
  cases.push_back({ValueMap{{"actions", Value::array({Value("drop_table")})}, {"role", Value("admin")},
                            {"timestamps", Value::array({Value(-5)})}},
                   std::nullopt, {}});
  cases.push_back({ValueMap{{"timestamps", Value::array({Value(-5)})}, {"user_id", Value("u")}},
                   ValueMap{{"normal_hour_start", Value(0)}, {"normal_hour_end", Value(7.5)}}, {}});
  // A negative timestamp is read as hour 0. The range from 9 to 5 is not taken to run over
  // midnight, so hour 0 lies outside it.
  cases.push_back({ValueMap{{"timestamps", Value::array({Value(-5)})}},
                   ValueMap{{"normal_hour_start", Value(9)}, {"normal_hour_end", Value(5)}},
                   {"Activity outside normal hours (hour 0, normal: 9-5)"}});
  for (Case& c : cases) {
    // The session is copied into the inputs and not moved, because the first case is used again
    // after the loop.
    ValueMap inputs{{"session_data", Value(c.session)}};
    if (c.baseline) inputs.insert("baseline", Value(*c.baseline));
    auto out = ok("BehaviorAnalysisNode", std::move(inputs));
    core::ValueArray expected;
    for (const auto& a : c.anomalies) expected.emplace_back(a);
    EXPECT_EQ(*out.get("anomalies"), Value(expected));
    EXPECT_EQ(*out.get("behavior_profile")->as_object()->get("anomaly_count"), Value(c.anomalies.size()));
  }
  auto all = ok("BehaviorAnalysisNode", ValueMap{{"session_data", Value(cases[0].session)}, {"baseline", Value(*cases[0].baseline)}});
  // Five anomalies bring the risk to its upper limit of 1.0.
  EXPECT_EQ(*all.get("risk_score"), Value(1.0));
  EXPECT_EQ(*all.get("is_anomalous"), Value(true));
  EXPECT_EQ(*all.get("behavior_profile"), Value(ValueMap{{"user_id", Value("unknown")}, {"total_actions", Value(41)},
                                                         {"unique_ips", Value(2)}, {"admin_actions", Value(14)},
                                                         {"data_access_actions", Value(14)}, {"anomaly_count", Value(5)}}));
  // An Integer threshold is ignored (0.6 applies); a Float one is taken.
  const ValueMap two_ips{{"session_data", Value(ValueMap{{"ip_addresses", Value::array({Value("a"), Value("b")})}})}};
  // Two addresses in one session are a single anomaly whose risk lies between the two thresholds.
  // It is anomalous for this node with 0.2 and not for the other, where the integer 0 is ignored
  // and the default applies; with a real threshold of 0 it would have been.
  auto strict = registry_->create("BehaviorAnalysisNode", ValueMap{{"anomaly_threshold", Value(0.2)}});
  auto integer = registry_->create("BehaviorAnalysisNode", ValueMap{{"anomaly_threshold", Value(0)}});
  const core::ExecutionContext ctx{"run", "b", {}, std::nullopt};
  EXPECT_EQ(*(*strict)->execute(ctx, two_ips)->get("is_anomalous"), Value(true));
  EXPECT_EQ(*(*integer)->execute(ctx, two_ips)->get("is_anomalous"), Value(false));
  EXPECT_NE(failure("BehaviorAnalysisNode", ValueMap{}).find("missing required input: session_data"), std::string::npos);
}

// A flow runs its steps in order and authenticates only if they succeed. The test first builds a
// flow that passes, then breaks one step at a time.
TEST_F(SecurityNodes, RunsAuthenticationFlows) {
  // The stored password hash comes from the hashing node, so the credential step is checked
  // against what that node really produces.
  const std::string phc = text(ok("HashingNode", ValueMap{{"data", Value("pw")}, {"algorithm", Value("argon2id")}}), "hash");
  auto key = security::decode_base32_secret(kRfcSecret);
  // The code is computed here for the current 30-second step, since the flow checks it against the
  // clock and a fixed code would not be valid.
  const std::uint64_t counter = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch()).count()) / 30;
  const std::string code = security::hotp_code(*key, counter, 6);
  // Builds one step as the node expects it. The name is optional so that the naming of unnamed
  // steps can be tested.
  auto step = [](std::optional<std::string> name, std::string type, ValueMap params) {
    ValueMap s{{"type", Value(type)}, {"params", Value(std::move(params))}};
    if (name) s.insert("name", Value(*name));
    return Value(std::move(s));
  };
  auto flow = ok("AuthFlowNode", ValueMap{{"steps", Value::array({
      step("login", "credential_check", ValueMap{{"username", Value("ann")}, {"password", Value("pw")}, {"password_hash", Value(phc)}}),
      step("otp", "mfa_check", ValueMap{{"code", Value(code)}, {"secret", Value(kRfcSecret)}}),
      step(std::nullopt, "rate_limit_check", ValueMap{{"current_attempts", Value(2)}}),
      step("ip", "ip_check", ValueMap{{"ip_address", Value("1.2.3.4")}, {"blocked_ips", Value::array({Value(1), Value("5.6.7.8")})}})})}});
  EXPECT_EQ(*flow.get("authenticated"), Value(true));
  // A step without a name is called after its position counted from zero, so the third one is
  // "step_2" and its result is stored under that name.
  EXPECT_EQ(*flow.get("completed_steps"), Value::array({Value("login"), Value("otp"), Value("step_2"), Value("ip")}));
  // When all steps pass, the key for the failed step is absent and not Null.
  EXPECT_EQ(flow.get("failed_step"), nullptr);
  // The default maximum is 5 attempts, so 2 used leave 3. The step does not count attempts itself;
  // the caller supplies the number.
  EXPECT_EQ(*flow.get("results")->as_object()->get("step_2"),
            Value(ValueMap{{"rate_limited", Value(false)}, {"remaining_attempts", Value(3)}}));

  // Presence alone never authenticates: each failure names why.
  struct Case {
    Value step;
    std::string error;
  };
  // A wrong step does not fail the run: the error is stored as that step's result. The five-digit
  // code is refused for its length before the missing secret is noticed. The wrong code is chosen
  // so that it cannot equal the right one. The limit is inclusive, so 5 of 5 attempts is too many.
  for (const Case& c : std::vector<Case>{
           {step("s", "credential_check", ValueMap{{"username", Value("ann")}, {"password", Value("pw")}}),
            "password_hash is required to verify the password"},
           {step("s", "credential_check", ValueMap{{"username", Value("ann")}, {"password", Value("px")}, {"password_hash", Value(phc)}}),
            "invalid username or password"},
           {step("s", "credential_check", ValueMap{{"password", Value("pw")}}), "username is required"},
           {step("s", "mfa_check", ValueMap{{"code", Value("12345")}}), "MFA code must be at least 6 digits"},
           {step("s", "mfa_check", ValueMap{{"code", Value("123456")}}), "secret is required to verify the MFA code"},
           {step("s", "mfa_check", ValueMap{{"code", Value(code == "000000" ? "000001" : "000000")}, {"secret", Value(kRfcSecret)}}),
            "invalid MFA code"},
           {step("s", "rate_limit_check", ValueMap{{"current_attempts", Value(5)}}), "rate limit exceeded: 5 >= 5"},
           {step("s", "ip_check", ValueMap{{"ip_address", Value("5.6.7.8")}, {"blocked_ips", Value::array({Value("5.6.7.8")})}}),
            "IP address 5.6.7.8 is blocked"},
           {step("s", "retina_scan", ValueMap{}), "unknown auth step type: retina_scan"}}) {
    auto out = ok("AuthFlowNode", ValueMap{{"steps", Value::array({c.step})}});
    EXPECT_EQ(*out.get("authenticated"), Value(false));
    EXPECT_EQ(*out.get("failed_step"), Value("s"));
    EXPECT_EQ(*out.get("results")->as_object()->get("s"), Value(ValueMap{{"error", Value(c.error)}})) << c.error;
  }
  // Without stop_on_fail the later steps still run; the last failure is reported.
  auto all = ok("AuthFlowNode", ValueMap{{"stop_on_fail", Value(false)}, {"steps", Value::array({
      step("a", "ip_check", ValueMap{}), step("b", "rate_limit_check", ValueMap{}), step("c", "mfa_check", ValueMap{})})}});
  // Only the rate check succeeds without parameters, since zero attempts are below the limit. The
  // steps before and after it fail, and the last of them is the one named.
  EXPECT_EQ(*all.get("completed_steps"), Value::array({Value("b")}));
  EXPECT_EQ(*all.get("failed_step"), Value("c"));
  auto stopped = ok("AuthFlowNode", ValueMap{{"steps", Value::array({step("a", "ip_check", ValueMap{}), step("b", "rate_limit_check", ValueMap{})})}});
  // Stopping is the default: after the first failure the second step is not run and leaves no
  // result.
  EXPECT_EQ(stopped.get("results")->as_object()->size(), 1u);

  // A flow without steps must not count as passed, so an empty list is an error. Errors in the
  // list name the position from zero, and the field where one is missing.
  for (const auto& [inputs, error] : std::vector<std::pair<ValueMap, std::string>>{
           {ValueMap{}, "missing required input: steps"},
           {ValueMap{{"steps", Value(5)}}, "invalid input 'steps': expected array of step objects, got Integer(5)"},
           {ValueMap{{"steps", Value::empty_array()}}, "empty array (an authentication flow must declare at least one step)"},
           {ValueMap{{"steps", Value::array({step("a", "ip_check", ValueMap{}), Value(1)})}}, "invalid input 'steps[1]'"},
           {ValueMap{{"steps", Value::array({Value(ValueMap{{"name", Value("x")}})})}},
            "invalid input 'steps[0].type': expected string step type, got missing"}}) {
    const std::string message = failure("AuthFlowNode", inputs);
    EXPECT_NE(message.find(error), std::string::npos) << message;
  }
}

// Registers the security family by itself, which shows its own token node. In the full registry,
// the node from the authentication family takes that name.
TEST(SecurityFamily, RegistersTwelveTypesIntoAnEmptyRegistry) {
  core::NodeRegistry registry;
  security::register_security_nodes(registry);
  EXPECT_EQ(registry.size(), 12u);
  EXPECT_EQ(registry.get("TokenGenerationNode")->category, "security");
  auto node = registry.create("TokenGenerationNode", ValueMap{{"x", Value(1)}});
  ASSERT_TRUE(node.has_value());
  const core::ExecutionContext ctx{"run", "t", {}, std::nullopt};
  // Here entropy is reported next to the token, and the cases check that it describes the random
  // part.
  struct Case {
    ValueMap inputs;
    std::size_t size;
    double entropy;
  };
  // In this node the length counts characters, not bytes: 32 hex digits of 4 bits each give 128
  // bits, and 10 Base64 characters of 6 bits give 60. The prefix lengthens the token to 12 but
  // adds no entropy. A random UUID has 122 free bits, as version and variant are fixed.
  for (Case& c : std::vector<Case>{{ValueMap{}, 32, 128.0},
                                   {ValueMap{{"format", Value("base64")}, {"length", Value(10)}, {"prefix", Value("k_")}}, 12, 60.0},
                                   {ValueMap{{"format", Value("uuid")}}, 36, 122.0}}) {
    auto out = (*node)->execute(ctx, c.inputs);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->get("token")->as_string()->view().size(), c.size);
    EXPECT_DOUBLE_EQ(*out->get("entropy_bits")->as_float(), c.entropy);
  }
  auto bad = (*node)->execute(ctx, ValueMap{{"length", Value(0)}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid input 'length': expected between 1 and 1024, got 0");

  // The same name in the full registry belongs to the other family, as its category shows. The
  // eleven remaining names stay with the security family.
  core::NodeRegistry all;
  register_all_nodes(all);
  EXPECT_EQ(all.get("TokenGenerationNode")->category, "auth");
  for (std::string_view name : {"EncryptionNode", "HashingNode", "CertificateNode", "InputSanitizationNode", "OutputEncodingNode",
                                "SecretRotationNode", "SignatureVerificationNode", "DataMaskingNode", "ComplianceCheckNode",
                                "ThreatDetectionNode", "BehaviorAnalysisNode"}) {
    EXPECT_EQ(all.get(name)->category, "security") << name;
  }
}

// Tests the helpers that the nodes share for reading binary input and writing hex.
TEST(SecuritySupport, ByteInputsAndEncodings) {
  using security::bytes_from_value;
  auto from_text = bytes_from_value(Value("abc"), "data");
  auto from_bytes = bytes_from_value(Value::from_bytes(std::string_view("abc")), "data");
  ASSERT_TRUE(from_text && from_bytes);
  // Text and Bytes with the same content must come out as the same bytes, which is why a key can
  // be given in either form.
  EXPECT_TRUE(std::ranges::equal(from_text->span(), from_bytes->span()));
  // The helper refuses Null itself, and the name passed in appears in its message so that the user
  // knows which input is meant.
  auto null = bytes_from_value(Value(), "data");
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(null.error().message(), "invalid input 'data': expected Bytes or String, got Null");
  // Chosen for the zeros: a leading zero byte and a byte below 0x10 each have to keep both digits,
  // otherwise the text would be shorter than eight characters.
  const std::uint8_t raw_bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(security::hex_lower(raw_bytes), "000fa0ff");
}

// Without a mode the node builds the authorisation address. Unlike the SSO node it takes the
// provider's address from the caller, so that address has to be parsed and extended and not just
// put in front.
TEST_F(SecurityNodes, OAuth2BuildsTheAuthorisationUrlWithPkce) {
  auto out = ok("OAuth2Node", ValueMap{{"client_id", Value("cid")}, {"redirect_uri", Value("https://app/cb")},
                                       {"auth_url", Value("https://ID.example/authorize?prompt=login")},
                                       {"scopes", Value(core::ValueArray{Value("openid"), Value(5), Value("email")})}});
  const std::string url = text(out, "auth_url");
  const std::string verifier = text(out, "code_verifier");
  const std::string state = text(out, "state");
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(state.size(), 22u);
  // The host is put in lower case, and the query that was already there stays in front with the
  // new parameters added after it. The scope comes last here, and the entry that is not a string
  // is dropped.
  EXPECT_EQ(url, "https://id.example/authorize?prompt=login&response_type=code&client_id=cid&redirect_uri=https%3A%2F%2Fapp%2Fcb&state=" +
                     state + "&code_challenge=" + security::code_challenge_s256(verifier) +
                     "&code_challenge_method=S256&scope=openid+email");
  // An empty state from the caller is kept. The scopes are a plain string and not a list, so they
  // are ignored and the scope parameter is left out altogether.
  auto given_state = ok("OAuth2Node", ValueMap{{"client_id", Value("c")}, {"redirect_uri", Value("r")},
                                               {"auth_url", Value("https://a/x")}, {"state", Value("")},
                                               {"scopes", Value("openid")}});
  EXPECT_NE(text(given_state, "auth_url").find("&state=&"), std::string::npos);
  EXPECT_EQ(text(given_state, "auth_url").find("scope="), std::string::npos);
  EXPECT_NE(failure("OAuth2Node", ValueMap{{"client_id", Value("c")}, {"redirect_uri", Value("r")},
                                           {"auth_url", Value("not a url")}})
                .find("valid URL"),
            std::string::npos);
  // An unknown mode is refused and named in the message; the comparison takes the case into
  // account.
  EXPECT_NE(failure("OAuth2Node", ValueMap{{"mode", Value("Exchange")}, {"client_id", Value("c")},
                                           {"redirect_uri", Value("r")}})
                .find("Exchange"),
            std::string::npos);
}

// Lets the node talk to a server in this process, so the request it sends can be compared and the
// replies can be chosen by path.
TEST_F(SecurityNodes, OAuth2ExchangesTheCodeAtTheTokenEndpoint) {
  // Declared before the server, whose handler writes to it by reference, so it is destroyed after
  // the server.
  std::string seen_body;
  http::testing::LocalServer server([&](const http::testing::ServerRequest& r) {
    seen_body = r.body;
    http::testing::ServerReply reply;
    if (r.path() == "/denied") {
      reply.status = 401;
      reply.body = "invalid_client";
    } else if (r.path() == "/odd") {
      // The lifetime is a string here, and there are no token type and no refresh token, to test
      // what happens with incomplete replies.
      reply.body = R"({"access_token":"t","expires_in":"3600"})";
    } else {
      reply.body = R"({"access_token":"at","refresh_token":"rt","token_type":"Bearer","expires_in":3600})";
    }
    return reply;
  });
  // Builds the same exchange for any path. No client secret is given, so the request shows how a
  // public client is handled.
  auto inputs = [&](std::string path) {
    return ValueMap{{"mode", Value("exchange")}, {"client_id", Value("cid")}, {"redirect_uri", Value("https://app/cb")},
                    {"code", Value("the code")}, {"code_verifier", Value("v")}, {"token_url", Value(server.url(path))}};
  };
  auto tokens = ok("OAuth2Node", inputs("/token"));
  EXPECT_EQ(text(tokens, "access_token"), "at");
  EXPECT_EQ(text(tokens, "refresh_token"), "rt");
  EXPECT_EQ(*tokens.get("expires_in"), Value(3600));
  // The body is form-encoded, with the space in the code as a plus sign. The missing client secret
  // is still sent as an empty parameter. This is checked before the next request overwrites the
  // captured body.
  EXPECT_EQ(seen_body,
            "grant_type=authorization_code&code=the+code&redirect_uri=https%3A%2F%2Fapp%2Fcb&client_id=cid&client_secret=&code_verifier=v");
  auto odd = ok("OAuth2Node", inputs("/odd"));
  // Just the access token is left: the fields missing from the reply are not filled in, and the
  // lifetime given as text is not converted.
  EXPECT_EQ(odd.size(), 1u);
  // For a refusal the message carries the status and the server's reply, which usually holds the
  // reason.
  EXPECT_NE(failure("OAuth2Node", inputs("/denied")).find("token exchange failed with status 401 Unauthorized: invalid_client"),
            std::string::npos);
  auto ftp = inputs("/x");
  // The new value replaces the address already in the map. A scheme other than HTTP is refused,
  // and the error names the input it came from.
  ftp.insert("token_url", Value("ftp://example.com/token"));
  EXPECT_NE(failure("OAuth2Node", std::move(ftp)).find("token_url"), std::string::npos);
}

}  // namespace
}  // namespace rudivir::nodes

/*
 * Checks how records turn into JSON text and back, and how their hashes and ids follow from their
 * content. Most tests build a record, render it with render_record, sometimes edit the text, and
 * parse it again, so that the writing and reading rules are held against each other. The expected
 * hashes are built from literal JSON or by a second, independent route. A decision's id is set by
 * create from its fields, so a test that changes a field calls create again before it looks at the
 * id. Tests that need real files work in a temporary directory of their own.
 */
#include "trust_directory/records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>

#include "crypto/sha.h"
#include "trust_directory/canonical.h"

namespace rudivir::trust_directory {
namespace {

// Owns a fresh directory for one test and removes it with its contents on scope exit, also when an
// ASSERT returns early.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp needs the name to end in six X characters and overwrites them in place, hence the
    // mutable string. The path copies the result before the buffer goes away.
    std::string tmpl = (fs::temp_directory_path() / "trustdir-rec-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// The temporary stream is closed at the end of the statement, so the bytes are on file before the
// caller reads them. Binary mode keeps them exactly as given, and an existing file is truncated,
// which lets one path serve many cases.
void put(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The result is dereferenced unchecked, so pass only texts that parse as RFC 3339.
core::Timestamp at(std::string_view text) { return *core::parse_rfc3339(text); }

TEST(ProjectManifest, NewManifestRendersThirteenLinesWithoutFinalLineFeed) {
  ProjectManifest m = ProjectManifest::create("demo", "ann");
  // Both times are pinned because the whole rendered text is compared below: eleven fields and two
  // braces make the thirteen lines, and the closing brace ends the text.
  m.created_at = m.updated_at = at("2026-03-01T10:00:00Z");
  const std::string text = render_record(m);
  EXPECT_EQ(text,
            "{\n"
            "  \"project_name\": \"demo\",\n"
            "  \"author\": \"ann\",\n"
            "  \"created_at\": \"2026-03-01T10:00:00Z\",\n"
            "  \"updated_at\": \"2026-03-01T10:00:00Z\",\n"
            "  \"version\": \"0.1.0\",\n"
            "  \"decision_count\": 0,\n"
            "  \"milestone_count\": 0,\n"
            "  \"anchor_count\": 0,\n"
            "  \"last_anchor_id\": null,\n"
            "  \"trust_posture\": null,\n"
            "  \"metadata\": {}\n"
            "}");
}

// Each case is a whole file text that either reads or fails with a message containing the given
// fragment. Unknown keys are skipped, while missing, repeated or wrongly typed known keys are
// refused.
TEST(RecordFiles, ReadingRulesAcceptAndRefuseAsStored) {
  TempDir dir;
  // The shared fields come without braces and without decision_count and metadata, so that each
  // case can add, spoil or omit those two. The first 19 characters are the project_name member
  // with its comma; the case with the invalid byte cuts them off with substr(19) and puts its own
  // project_name in front.
  const std::string base =
      R"("project_name":"p","author":"a","created_at":"2026-03-01T11:15:02+02:00","updated_at":"2026-03-01T10:00:00Z","version":"0.1.0","milestone_count":0,"anchor_count":0)";
  struct Case {
    const char* name;
    std::string text;
    // A fragment is enough, since the full message may also carry a position.
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {"optional keys absent", "{" + base + R"(,"decision_count":0,"metadata":{}})", nullptr},
      {"metadata missing", "{" + base + R"(,"decision_count":0})", "missing field `metadata`"},
      {"negative counter", "{" + base + R"(,"decision_count":-1,"metadata":{}})", "expected u64"},
      {"fraction counter", "{" + base + R"(,"decision_count":2.0,"metadata":{}})", "invalid type"},
      {"duplicate key", "{" + base + R"(,"decision_count":0,"decision_count":0,"metadata":{}})",
       "duplicate field `decision_count`"},
      {"extra key", "{" + base + R"(,"decision_count":0,"metadata":{},"extra":[1,{"x":2}]})", nullptr},
      {"two objects", "{" + base + R"(,"decision_count":0,"metadata":{}} {})", "trailing characters"},
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"not utf-8", "{\"project_name\":\"\xff\"," + base.substr(19) + ",\"decision_count\":0,\"metadata\":{}}",
       "invalid unicode code point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(dir.path / "manifest.json", c.text);
    auto m = read_json_file<ProjectManifest>(dir.path / "manifest.json");
    if (!c.error) {
      ASSERT_TRUE(m.has_value()) << m.error().to_string();
      // No case supplies these two keys, so absence has to read as an empty optional, not as an
      // error.
      EXPECT_FALSE(m->last_anchor_id.has_value());
      EXPECT_FALSE(m->trust_posture.has_value());
      // An offset time reads as UTC and is written back with Z.
      EXPECT_EQ(core::format_rfc3339(m->created_at), "2026-03-01T09:15:02Z");
      // An absent key is written back as an explicit null, so reading and rendering a file can
      // change its bytes.
      EXPECT_NE(render_record(*m).find("\"last_anchor_id\": null"), std::string::npos);
      // An unknown key is dropped on reading and does not come back when the record is written.
      EXPECT_EQ(render_record(*m).find("extra"), std::string::npos);
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().kind, TrustDirError::Kind::Serialization);
      EXPECT_NE(m.error().to_string().find(c.error), std::string::npos) << m.error().to_string();
    }
  }
}

TEST(RecordFiles, SymbolicLinkAndMissingFileAreIoErrors) {
  TempDir dir;
  ProjectManifest m = ProjectManifest::create("p", "a");
  ASSERT_TRUE(write_json_file(dir.path / "real.json", m));
  // The link points to a file that reads well by itself, so a failure can only come from the
  // refusal to follow the link.
  fs::create_symlink(dir.path / "real.json", dir.path / "link.json");
  for (const char* name : {"link.json", "absent.json"}) {
    auto r = read_json_file<ProjectManifest>(dir.path / name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, TrustDirError::Kind::Io);
    EXPECT_TRUE(r.error().to_string().starts_with("I/O error: "));
  }
  struct stat st{};
  ASSERT_EQ(::stat((dir.path / "real.json").c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions: write_json_file gives the owner
  // read and write access and nobody else any.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An absent parent and a null parent must give equal records, even when an unknown key such as tsa
// is present too.
TEST(AnchorRecord, ReadsNullOrAbsentParentAndNamesFirstMissingKey) {
  const std::string tail = R"("record_id":"dec-1","record_hash":"h","signature":"s","created_at":"2026-01-01T00:00:00Z")";
  auto a = core::record_from_json<AnchorRecord>(R"({"anchor_id":"anc-1","anchor_type":"decision",)" + tail + "}");
  auto b = core::record_from_json<AnchorRecord>(
      R"({"anchor_id":"anc-1","anchor_type":"decision","parent_anchor_id":null,"tsa":{"x":1},)" + tail + "}");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Both record_id and signature are missing here; the error has to name record_id, the earlier
  // one.
  auto missing = core::record_from_json<AnchorRecord>(
      R"({"anchor_id":"anc-1","anchor_type":"decision","record_hash":"h","created_at":"2026-01-01T00:00:00Z"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("`record_id`"), std::string::npos);
}

// The expected ids are rebuilt by hand: a prefix, then the first 12 hex digits of SHA-256 over
// compact JSON with parent_anchor_id before record_hash. A root hashes an explicit null parent
// instead of leaving the key out, so dropping the key would change the root ids.
TEST(AnchorRecord, IdIsHashOfRecordHashAndParent) {
  const std::string h(64, 'a');
  const std::string expected_root =
      "anc-" + crypto::sha256_hex(std::string_view(R"({"parent_anchor_id":null,"record_hash":")" + h + "\"}"))
                   .substr(0, 12);
  EXPECT_EQ(derive_anchor_id(kAnchorPrefix, h, std::nullopt), expected_root);
  const std::string expected_child =
      "anc-posture-" +
      crypto::sha256_hex(std::string_view(R"({"parent_anchor_id":"anc-x","record_hash":")" + h + "\"}")).substr(0, 12);
  EXPECT_EQ(derive_anchor_id(kPostureAnchorPrefix, h, std::string("anc-x")), expected_child);
}

// Supplies a line feed, a non-ASCII letter and a fraction of a second, the parts of a record whose
// text form is easiest to get wrong. The time is fixed so that the hash is the same on each run.
DecisionRecord sample_decision() {
  DecisionRecord d;
  d.decision = "use postgres";
  d.rationale = "line1\nnaïve";
  d.decision_type = "architecture";
  d.alternatives = {"sqlite"};
  d.created_at = at("2026-03-01T10:00:00.120Z");
  return DecisionRecord::create(d);
}

TEST(DecisionRecord, IdFollowsContentAndSurvivesEquivalentRewrites) {
  DecisionRecord d = sample_decision();
  ASSERT_TRUE(d.id.starts_with("dec-"));
  // The id is the prefix plus the first 12 hex digits of the content hash, so it can be recomputed
  // from the record.
  EXPECT_EQ(d.id, "dec-" + d.content_hash().substr(0, 12));
  const std::string text = render_record(d);
  EXPECT_NE(text.find("\"confidence\": null"), std::string::npos);
  EXPECT_NE(text.find("\"rationale\": \"line1\\nnaïve\""), std::string::npos);
  EXPECT_NE(text.find("\"created_at\": \"2026-03-01T10:00:00.120Z\""), std::string::npos);

  // Edits the first match in a copy of the rendered text and parses the result. A missing match is
  // reported with EXPECT because ASSERT returns without a value and cannot be used in a lambda
  // that returns one.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    auto pos = t.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    t.replace(pos, from.size(), to);
    return DecisionRecord::from_json(t);
  };
  struct Case {
    const char* name;
    std::string_view from, to;
    bool same_hash;
  };
  // The hash covers the instant and not its spelling: 12:00 at +02:00 is 10:00 UTC and hashes
  // alike, while one millisecond more does not. The id stays outside the hash, so a foreign id
  // still reads and leaves the hash as it was.
  const Case cases[] = {
      {"other offset, same instant", "2026-03-01T10:00:00.120Z", "2026-03-01T12:00:00.120+02:00", true},
      {"other fraction", "2026-03-01T10:00:00.120Z", "2026-03-01T10:00:00.121Z", false},
      {"id changed only", d.id, "dec-000000000000", true},
      {"decision changed", "use postgres", "use mysql", false},
      {"capitalised type is custom", "\"architecture\"", "\"Architecture\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = replace(c.from, c.to);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(read->content_hash() == d.content_hash(), c.same_hash);
  }
  // Letter case matters for decision types: an unlisted spelling is kept as a custom type and
  // written back unchanged. The confidentiality level is a closed set, so a lower-case spelling
  // fails to read there.
  auto custom = replace("\"architecture\"", "\"Architecture\"");
  EXPECT_FALSE(is_named_decision_type(custom->decision_type));
  EXPECT_NE(render_record(*custom).find("\"Architecture\""), std::string::npos);
  EXPECT_FALSE(replace("\"Public\"", "\"public\"").has_value());
}

TEST(DecisionRecord, ConfidenceFormsHashAlike) {
  DecisionRecord base = sample_decision();
  struct Case {
    std::optional<double> confidence;
    const char* written;
  };
  // JSON has no NaN or infinity, so both are written as null and read back as no confidence. The
  // hash must treat them the same way, or a record would stop matching its own id after a round
  // trip.
  const Case cases[] = {{0.85, "0.85"}, {1.0, "1.0"}, {std::nan(""), "null"}, {INFINITY, "null"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    DecisionRecord d = base;
    d.confidence = c.confidence;
    // The copy still carries the id of the base record; create derives it again from the changed
    // confidence.
    d = DecisionRecord::create(d);
    const std::string text = render_record(d);
    EXPECT_NE(text.find(std::string("\"confidence\": ") + c.written), std::string::npos) << text;
    auto back = DecisionRecord::from_json(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->content_hash(), d.content_hash());
    EXPECT_EQ(d.id, "dec-" + back->content_hash().substr(0, 12));
  }
  // An integer confidence reads as the equal float.
  DecisionRecord one = base;
  one.confidence = 1.0;
  one = DecisionRecord::create(one);
  std::string text = render_record(one);
  // The first "1.0" in the text is the confidence, since the time's fraction reads ".120" and the
  // id holds no dot.
  text.replace(text.find("1.0"), 3, "1");
  EXPECT_EQ(DecisionRecord::from_json(text)->content_hash(), one.content_hash());
}

// The content hash written straight from the fields must give the bytes of the general
// road (the record's JSON read back, its id removed, canonicalised).
TEST(ContentHash, FieldWriterMatchesTheRecordJsonRoad) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> list;
    std::optional<double> confidence;
  };
  // The texts cover control characters, DEL, quotes, a code point beyond the 16-bit range and the
  // last one within it. The numbers cover both ends of the double range, negative zero and sizes
  // where plain and exponent notation may change over, since one differing digit or escape gives
  // another hash.
  const Case cases[] = {
      {"plain", "use postgres", {}, std::nullopt},
      {"escapes", "q\"b\\s/n\nt\tc\x01\x1f del\x7f end", {"\x7f", "\"", ""}, 0.5},
      {"non-ASCII", "naïve – ☃ 𝄞 \xef\xbf\xbf", {"é", "日本"}, 1.0},
      {"empty texts", "", {"", ""}, 0.0},
      {"negative zero", "z", {"a"}, -0.0},
      {"tiny", "t", {}, 5e-324},
      {"small exponent", "s", {}, 1e-7},
      {"just plain", "p", {}, 123456789012345.6},
      {"large exponent", "l", {}, 1e21},
      {"largest", "m", {}, 1.7976931348623157e308},
      {"not finite", "n", {}, std::nan("")},
      {"many", "x", std::vector<std::string>(40, "item"), 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecisionRecord d;
    d.decision = c.text;
    d.rationale = c.text + c.text;
    d.decision_type = c.text.empty() ? "testing" : c.text;
    d.confidence = c.confidence;
    d.alternatives = c.list;
    d.risks = c.list;
    d.related_decisions = {c.text};
    d.evidence = c.list;
    d.created_at = at("2026-03-01T10:00:00.123456789Z");
    // These two values differ from the defaults, which the spelt-out text at the end of this test
    // covers.
    d.review_requirement = ReviewRequirement::Full;
    d.confidentiality = ConfidentialityLevel::TopSecret;
    d = DecisionRecord::create(d);
    // content_hash is the direct writer and content_hash_of the general route; after that the hash
    // must also survive rendering and parsing.
    EXPECT_EQ(d.content_hash(), content_hash_of(d));
    auto back = DecisionRecord::from_json(render_record(d));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->content_hash(), d.content_hash());

    // Runs each text with both optional arguments absent and then with both set, so null and
    // string forms are compared.
    for (bool with_file : {false, true}) {
      std::optional<std::string> file;
      if (with_file) file = c.text;
      MilestoneRecord m = MilestoneRecord::create(c.text, c.text + "!", file, file, at("2026-01-01T00:00:00Z"));
      EXPECT_EQ(m.content_hash(), content_hash_of(m));
    }
  }
  // One pre-image spelt out, so that a fault shared by both roads shows as well.
  DecisionRecord d;
  d.decision = "é\x7f";
  d.rationale = "r";
  d.decision_type = "testing";
  d.confidence = 0.25;
  d.risks = {"𝄞"};
  d.created_at = at("2026-03-01T10:00:00Z");
  // The hashed text is compact, has its keys in alphabetical order, leaves out the id and writes
  // non-ASCII and DEL as lower-case escapes. U+1D11E lies above 16 bits and becomes the surrogate
  // pair d834 dd1e. Fields left unset still appear, as empty lists or default names.
  EXPECT_EQ(d.content_hash(),
            crypto::sha256_hex(std::string_view(
                R"({"alternatives":[],"confidence":0.25,"confidentiality":"Public","created_at":"2026-03-01T10:00:00Z",)"
                R"("decision":"\u00e9\u007f","decision_type":"testing","evidence":[],"rationale":"r",)"
                R"("related_decisions":[],"review_requirement":"standard","risks":["\ud834\udd1e"]})")));
}

TEST(MilestoneRecord, MissingOptionalKeysReadAsNoneAndHashAlike) {
  MilestoneRecord m = MilestoneRecord::create("1.0", "first", std::nullopt, std::nullopt, at("2026-01-01T00:00:00Z"));
  // The text lacks the optional keys altogether, yet hashes like a record made with empty
  // optionals, so absence and null count as the same content.
  auto read = core::record_from_json<MilestoneRecord>(
      R"({"id":")" + m.id + R"(","version":"1.0","description":"first","created_at":"2026-01-01T00:00:00Z"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->content_hash(), m.content_hash());
  EXPECT_NE(render_record(*read).find("\"file_hash\": null"), std::string::npos);
  EXPECT_TRUE(m.id.starts_with("ms-"));
}

TEST(TrustLevel, ManifestTextsReadAsTheTableSays) {
  struct Case {
    std::optional<std::string> text;
    std::optional<TrustLevel> level;
  };
  // Only the first letter may vary in case among these texts; full capitals and a leading space
  // yield no level, as does an absent text.
  const Case cases[] = {{"Supervised", TrustLevel::Supervised}, {"supervised", TrustLevel::Supervised},
                        {"SUPERVISED", std::nullopt},           {" Full", std::nullopt},
                        {"full", TrustLevel::Full},             {std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(trust_level_from_manifest(c.text), c.level) << c.text.value_or("<none>");
  }
  EXPECT_EQ(verdict_name(Verdict::AutoApproved), "auto_approved");
  // Verdicts are ordered, with Flagged ranking below Held, so reordering the enumerators would
  // change comparisons.
  EXPECT_LT(Verdict::Flagged, Verdict::Held);
}

TEST(GenesisBlock, ReadingRefusesBadCapabilitiesAndMetadata) {
  // The constraints hold an unknown comment key and lack reasoning_required and allowed_tools. The
  // trailing comma lets each tail supply the last two members and the closing brace.
  const std::string head =
      R"({"org_id":"o","public_key_hex":"00","created_at":"2026-01-01T00:00:00Z","constraints":{"allow_network":true,"allow_filesystem":false,"allow_code_execution":false,"allow_state_mutation":true,"allow_delegation":false,"max_context_tokens":16384,"comment":1},)";
  struct Case {
    const char* tail;
    bool ok;
  };
  // Capability names are matched with their case, and metadata values must be strings, so the
  // number 1 is refused.
  const Case cases[] = {{R"("capabilities":["LlmCall"],"metadata":{"a":"b"}})", true},
                        {R"("capabilities":["llmcall"],"metadata":{}})", false},
                        {R"("capabilities":[],"metadata":{"a":1}})", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    auto g = core::record_from_json<qorv::GenesisBlock>(head + c.tail);
    EXPECT_EQ(g.has_value(), c.ok);
    if (g) {
      // Absent constraint keys read as false and as no tool list, which is distinct from an empty
      // list.
      EXPECT_FALSE(g->constraints.reasoning_required);
      EXPECT_FALSE(g->constraints.allowed_tools.has_value());
    }
  }
}

}  // namespace
}  // namespace rudivir::trust_directory

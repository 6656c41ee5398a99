// The JSON forms of the organisation definition, the address wire form, role and
// task envelopes, clearances and effective-envelope snapshots: what reads, what is
// refused with which message and position, and what is written back.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "governance/address_json.h"
#include "zelk/clearance.h"
#include "zelk/envelope_json.h"
#include "zelk/org_definition.h"
#include "zelk/tests/small_envelope.h"

namespace rudivir::zelk {
namespace {

using fixtures::small_envelope;

// The text is built once and then shared by reference. The builders below splice it into larger
// records, so input and expected output hold exactly the same envelope bytes.
const std::string& envelope_json() {
  static const std::string text = core::record_to_json(small_envelope());
  return text;
}

// Serves as reader input and also as expected writer output in the snapshot test, so its key order
// and lack of spaces must match what the writer produces.
constexpr std::string_view kD1R1 =
    R"({"segments":[{"node_type":"Department","sequence":1},{"node_type":"Role","sequence":1}]})";

// Each pair is a Department followed at once by a Role, which the address rules require. The tail
// is appended as it stands, so it has to bring its own leading comma: segments(50, one more Role)
// gives 2 * 50 + 1 = 101 segments, one above the limit of 100.
std::string segments(int pairs, std::string_view tail = {}) {
  std::string out = R"({"segments":[)";
  for (int i = 0; i < pairs; ++i) {
    if (i) out += ',';
    out += R"({"node_type":"Department","sequence":1},{"node_type":"Role","sequence":1})";
  }
  out += tail;
  return out + "]}";
}

// "ok", or the reader's full message with its position.
template <class T>
std::string outcome(std::string_view json) {
  auto r = core::record_from_json<T>(json);
  return r ? std::string("ok") : r.error().to_string();
}

// The position text of a failure at the end of a one-line text, or just after `token`.
std::string at_end(std::string_view json) { return " at line 1 column " + std::to_string(json.size()); }
std::string after(std::string_view json, std::string_view token) {
  return " at line 1 column " + std::to_string(json.rfind(token) + token.size());
}

// The codec reads one value, and end() is what refuses anything after it, so both must succeed
// before the answer is "ok". The decoded address itself is not compared here.
std::string strict_address_outcome(std::string_view json) {
  core::JsonReader r(json);
  governance::Address a;
  if (auto res = governance::StrictAddressCodec::read(r, a); !res) return res.error().to_string();
  if (auto end = r.end(); !end) return end.error().to_string();
  return "ok";
}

// A role envelope with `more` fields after the required ones.
std::string role_envelope(std::string_view version = "1", std::string_view more = {}) {
  // The version goes in as raw JSON text without quotes, so -1, 1.5 and the largest 64-bit number
  // reach the reader exactly as written. The extra text must start with a comma because it follows
  // a finished field.
  return std::string(R"({"role_address":)") + std::string(kD1R1) + R"(,"envelope":)" + envelope_json() +
         R"(,"set_by":)" + std::string(kD1R1) + R"(,"version":)" + std::string(version) +
         R"(,"created_at":"2026-01-01T00:00:00Z","modified_at":"2026-01-01T00:00:00Z")" + std::string(more) + "}";
}

// An empty skip name matches none of the fields, so the result is then a complete record. Like the
// version above, created_by is raw JSON, which lets a caller put a string where an address object
// belongs.
std::string task_envelope_without(std::string_view skip, std::string_view created_by = kD1R1) {
  const std::pair<std::string_view, std::string> fields[] = {
      {"task_id", R"("t1")"},
      {"role_address", std::string(kD1R1)},
      {"envelope", envelope_json()},
      {"expires_at", R"("2026-01-01T00:00:00Z")"},
      {"created_by", std::string(created_by)},
  };
  std::string out = "{";
  for (const auto& [name, value] : fields) {
    if (name == skip) continue;
    // The separator depends on what has been written, not on the loop position. With task_id
    // skipped, the text still holds just the brace when role_address arrives, so no stray comma
    // follows it.
    if (out.size() > 1) out += ',';
    out += '"' + std::string(name) + "\":" + value;
  }
  return out + "}";
}

// Runs one table of texts through the reader of each record type. Messages are compared whole, so
// a change in wording, in the order of checks or in the reported column fails a row.
TEST(GovernanceRecordJson, ReadingRules) {
  using Reader = std::function<std::string(std::string_view)>;
  // Rows refer to these function objects by reference, so they have to be declared before the
  // table and live as long as it does.
  const Reader org = outcome<OrgDefinition>, dept = outcome<DepartmentConfig>, role = outcome<RoleConfig>,
               address = strict_address_outcome, role_env = outcome<RoleEnvelope>, task = outcome<TaskEnvelope>,
               clearance = outcome<RoleClearance>, level = outcome<ClassificationLevel>,
               vetting = outcome<VettingStatus>;
  // The outer object is one level, so 126 arrays make 127 levels and still read. One more array
  // makes 128 and is refused. The arrays sit under a key the record does not know, which shows
  // that depth is counted in skipped values too.
  const std::string deep_ok = R"({"org_id":"o","name":"n","departments":[],"x":)" + std::string(126, '[') +
                              std::string(126, ']') + "}";
  // The text before the arrays is 46 characters long, so the bracket that goes too deep, the
  // 127th, stands at column 46 + 127 = 173, the column expected below.
  const std::string too_deep = R"({"org_id":"o","name":"n","departments":[],"x":)" + std::string(127, '[') +
                               std::string(127, ']') + "}";
  // Ends in a comma and already holds compartments. The row that adds compartments again is
  // refused at column 117, the closing quote of the repeated key, before its value is read.
  const std::string clearance_head = R"({"role_id":"r","max_clearance":"secret","compartments":[],)";
  // Columns follow how far the reader has got. A missing field or a short array is reported at the
  // closing bracket, and a string of the wrong type at its closing quote. A map found where a list
  // belongs is reported one column before its brace, which has not been consumed: column 39 for a
  // brace at 40.
  struct Case {
    // Records also read from arrays in field order. Trailing fields with defaults may be left off,
    // so ["d","D","h"] is a department, but ["d","D"] lacks the required head role. A clearance
    // needs six elements because its last field, nda_signed, is required.
    const Reader& read;
    // Address checks run at two moments. A sequence number is checked as its segment closes, so a
    // 0 in the first segment is reported before the misspelt node type in the second. The
    // Department-then-Role rule and the 100-segment limit are checked once the whole address is
    // read, hence the column at the end of the text. Sequence numbers are 32-bit: 4294967295 reads
    // and 4294967296 does not.
    std::string json;
    // Enumerations accept two spellings of each variant, such as TopSecret and top_secret, and
    // also an object with the variant as key and null as value. Matching is case-sensitive, so
    // TOP_SECRET is refused.
    std::string outcome;
  } cases[] = {
      // Organisation definition: required, defaults, unknown and repeated keys, array form.
      {org, R"({"org_id":"o","name":"n","departments":[]})", "ok"},
      {org, R"({"org_id":"o","name":"n"})", "missing field `departments` at line 1 column 25"},
      {org, "{\n  \"org_id\": \"o\",\n  \"name\": \"n\"\n}", "missing field `departments` at line 4 column 1"},
      {org, R"({"participants":[{"a":null}],"org_id":"o","name":"n","departments":[]})", "ok"},
      {org, R"({"org_id":"o","name":"n","org_id":"p","departments":[]})",
       "duplicate field `org_id` at line 1 column 33"},
      {org, R"(["o","n",[]])", "ok"},
      {org, R"(["o","n"])", "invalid length 2, expected struct OrgDefinition with 3 elements at line 1 column 9"},
      {org, R"(["o","n",[],1])", "trailing characters at line 1 column 13"},
      {org, R"({"org_id":"o","name":"n","departments":[]} x)", "trailing characters at line 1 column 44"},
      {org, " {\"org_id\":\"o\",\"name\":\"n\",\"departments\":[]} \n", "ok"},
      {org, R"({"org_id":"o","name":"n","departments":{}})",
       "invalid type: map, expected a sequence at line 1 column 39"},
      {org, R"("acme")", "invalid type: string \"acme\", expected struct OrgDefinition at line 1 column 6"},
      {org, deep_ok, "ok"},
      {org, too_deep, "recursion limit exceeded at line 1 column 173"},
      {dept, R"({"id":"d","name":"D","head_role_id":"h","participants":1})", "ok"},
      {dept, R"(["d","D","h"])", "ok"},
      {dept, R"(["d","D"])", "invalid length 2, expected struct DepartmentConfig with 6 elements at line 1 column 9"},
      {dept, R"({"id":"d","name":"D","head_role_id":"h","teams":[{"id":"t","name":"T"}]})",
       "missing field `lead_role_id` at line 1 column 70"},
      {dept, R"({"id":"d","name":"D","head_role_id":"h","teams":[["t","T"]]})",
       "invalid length 2, expected struct TeamConfig with 4 elements at line 1 column 58"},
      {role, R"(["r","R"])", "ok"},
      {role, R"(["r"])", "invalid length 1, expected struct RoleConfig with 9 elements at line 1 column 5"},
      {role, R"({"id":"r","name":"R","is_vacant":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 38"},
      {role, R"({"id":"r","name":"R","agent_id":null,"agent_id":"a"})",
       "duplicate field `agent_id` at line 1 column 47"},
      // The address wire form.
      {address, std::string(kD1R1), "ok"},
      {address, R"([[["Department",1],["Role",1]]])", "ok"},
      {address, R"({"segments":[{"node_type":{"Role":null},"sequence":4294967295}]})", "ok"},
      {address, R"({"segments":[]})", "address must contain at least one segment at line 1 column 15"},
      {address, R"({"segments":[{"node_type":"Department","sequence":1}]})",
       "Department (D) segment must be immediately followed by a Role (R) segment at line 1 column 54"},
      {address, R"({"segments":[{"node_type":"Department","sequence":1},{"node_type":"Team","sequence":1}]})",
       "Department (D) segment must be immediately followed by a Role (R) segment at line 1 column 88"},
      {address, R"({"segments":[{"node_type":"Role","sequence":0},{"node_type":"department","sequence":1}]})",
       "invalid sequence number '0': must be >= 1 at line 1 column 46"},
      {address, R"({"segments":[{"node_type":"department","sequence":1}]})",
       "unknown variant `department`, expected one of `Department`, `Team`, `Role` at line 1 column 38"},
      {address, R"({"segments":[{"node_type":"Role","sequence":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 54"},
      {address, R"({"segments":[{"node_type":"Role","sequence":-1}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 46"},
      {address, R"({"segments":[{"node_type":"Role"}]})", "missing field `sequence` at line 1 column 33"},
      {address, R"("D1-R1")", "invalid type: string \"D1-R1\", expected struct AddressWire at line 1 column 7"},
      {address, segments(50), "ok"},
      {address, segments(50, R"(,{"node_type":"Role","sequence":1})"),
       "segment must be a type character (D/T/R) followed by a positive integer, got: 'address has 101 segments, "
       "maximum is 100'" + at_end(segments(50, R"(,{"node_type":"Role","sequence":1})"))},
      // Role and task envelopes.
      {role_env, role_envelope(), "ok"},
      {role_env, role_envelope("18446744073709551615", R"(,"allow_bridge":true)"), "ok"},
      {role_env, role_envelope("-1"), "invalid value: integer `-1`, expected u64" + after(role_envelope("-1"), "-1")},
      {role_env, role_envelope("1.5"),
       "invalid type: floating point `1.5`, expected u64" + after(role_envelope("1.5"), "1.5")},
      {role_env, R"({"role_address":{"segments":[{"node_type":"Role","sequence":0}]}})",
       "invalid sequence number '0': must be >= 1 at line 1 column 62"},
      {task, task_envelope_without(""), "ok"},
      {task, task_envelope_without("", R"("D1-R1")"),
       "invalid type: string \"D1-R1\", expected struct AddressWire" +
           after(task_envelope_without("", R"("D1-R1")"), R"("D1-R1")")},
      // Clearances and the two enumerations.
      {clearance, clearance_head + R"("vetting_status":"active","nda_signed":false})", "ok"},
      {clearance, R"(["r","TopSecret",[],"Active",null,true])", "ok"},
      {clearance, R"(["r","TopSecret",[],"Active",null])",
       "invalid length 5, expected struct RoleClearance with 6 elements at line 1 column 34"},
      {clearance, R"({"role_id":"r","max_clearance":"secret","vetting_status":"active","nda_signed":false})",
       "missing field `compartments` at line 1 column 85"},
      {clearance, clearance_head + R"("vetting_status":"active","nda_signed":false,"compartments":[]})",
       "duplicate field `compartments` at line 1 column 117"},
      {clearance, R"({"role_id":"r","max_clearance":"secret","compartments":"a"})",
       "invalid type: string \"a\", expected a sequence at line 1 column 58"},
      {level, R"("TopSecret")", "ok"},
      {level, R"("top_secret")", "ok"},
      {level, R"({"Confidential":null})", "ok"},
      {level, R"("TOP_SECRET")",
       "unknown variant `TOP_SECRET`, expected one of `Public`, `public`, `Restricted`, `restricted`, "
       "`Confidential`, `confidential`, `Secret`, `secret`, `TopSecret`, `top_secret` at line 1 column 12"},
      {level, "{1:null}", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {level, "3", "expected value at line 1 column 1"},
      {vetting, R"("Revoked")", "ok"},
      {vetting, R"("granted")",
       "unknown variant `granted`, expected one of `Pending`, `pending`, `Active`, `active`, `Suspended`, "
       "`suspended`, `Expired`, `expired`, `Revoked`, `revoked` at line 1 column 9"},
  };
  // The failure text is cut to 200 characters because the nesting and envelope rows are long.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.outcome) << c.json.substr(0, 200);
  // Every field of a task envelope is required.
  for (std::string_view field : {"task_id", "role_address", "envelope", "expires_at", "created_by"}) {
    // Leaves out one field at a time. The absence is noticed only when the object closes, so the
    // expected column is the length of the whole text.
    const std::string json = task_envelope_without(field);
    EXPECT_EQ(outcome<TaskEnvelope>(json), "missing field `" + std::string(field) + "`" + at_end(json));
  }
}

// Checks the other direction as well: absent fields get defaults on reading, and writing puts
// those defaults out explicitly, in a fixed order.
TEST(GovernanceRecordJson, DefaultsReadAndEveryFieldWritten) {
  // The keys come in the reverse of the order in which they are written, so reading cannot depend
  // on key order.
  auto org = core::record_from_json<OrgDefinition>(
      R"({"departments":[{"head_role_id":"h","name":"D","id":"d","roles":[{"name":"R","id":"r"}]}],)"
      R"("name":"n","org_id":"o"})");
  ASSERT_TRUE(org) << org.error().to_string();
  // Refers into the parsed organisation, so it is valid only while org lives unchanged.
  const RoleConfig& r = org->departments[0].roles[0];
  EXPECT_EQ(r, (RoleConfig{"r", "R"}));
  EXPECT_TRUE(org->departments[0].teams.empty());
  EXPECT_TRUE(org->departments[0].departments.empty());
  // Absent optional values are written as null and flags as false, so the output has the same nine
  // keys whether or not the input gave them.
  EXPECT_EQ(core::record_to_json(r),
            R"({"id":"r","name":"R","reports_to_role_id":null,"is_vacant":false,"is_external":false,)"
            R"("agent_id":null,"is_primary_for_unit":false,"unit_id":null,"auto_suspend_on_vacancy":false})");

  // The array form of a role with every field, and a definition round trip.
  auto full = core::record_from_json<RoleConfig>(R"(["r","R","boss",true,true,"a-1",true,"u",true])");
  ASSERT_TRUE(full) << full.error().to_string();
  // The third element lands here and the ninth in auto_suspend_on_vacancy, which ties the array
  // positions to the order used for writing.
  EXPECT_EQ(full->reports_to_role_id, "boss");
  EXPECT_TRUE(full->auto_suspend_on_vacancy);
  // Spaces are placed inside the strings on purpose: the whitespace check further down must tell
  // them from spaces between tokens.
  OrgDefinition def{"o p", "Name with spaces", {}};
  DepartmentConfig d{"d", "D", "h", {}, {*full}, {}};
  // Gives the definition a team with its own role and, next, a nested department, so the round
  // trip passes through each list a department can hold.
  d.teams.push_back(TeamConfig{"t", "T", "lead", {RoleConfig{"lead", "Lead"}}});
  d.departments.push_back(DepartmentConfig{"d2", "D2", "h2", {}, {}, {}});
  def.departments.push_back(d);
  const std::string text = core::record_to_json(def);
  EXPECT_TRUE(text.starts_with(R"({"org_id":"o p","name":"Name with spaces","departments":[{"id":"d","name":"D",)"
                               R"("head_role_id":"h","teams":[{"id":"t","name":"T","lead_role_id":"lead","roles":)"))
      << text;
  // Collects the characters outside strings by flipping a flag at each quote. This works because
  // none of the strings in this definition contains an escaped quote, which would flip the flag at
  // the wrong place.
  std::string outside_strings;
  bool in_string = false;
  for (char ch : text) {
    if (ch == '"') in_string = !in_string;
    if (!in_string) outside_strings += ch;
  }
  EXPECT_EQ(outside_strings.find_first_of(" \n\t\r"), std::string::npos) << text;
  // Equality after reading the text back covers what the prefix check leaves out, including the
  // role with all nine fields set.
  EXPECT_EQ(core::record_from_json<OrgDefinition>(text), def);

  // A role envelope without allow_bridge; time stamps from any offset, written in UTC.
  auto env = core::record_from_json<RoleEnvelope>(role_envelope("18446744073709551615"));
  ASSERT_TRUE(env) << env.error().to_string();
  EXPECT_FALSE(env->allow_bridge);
  // The largest unsigned 64-bit value. Passing it through a double on the way would round it to
  // 2^64, so this shows that the integer is kept exactly.
  EXPECT_EQ(env->version, 18446744073709551615ULL);
  EXPECT_TRUE(core::record_to_json(*env).ends_with(R"(,"allow_bridge":false})"));

  // Offsets are folded into UTC, which may change the date: 19:00 at -05:00 on 31 December becomes
  // midnight on 1 January. Fractions are written with no digits, or with three, six or nine,
  // whichever is the shortest that loses nothing: .0015 becomes .001500 and .000000 disappears.
  struct Stamp {
    std::string_view read, written;
  } stamps[] = {
      {"2026-01-01T02:00:00+02:00", "2026-01-01T00:00:00Z"},
      {"2026-01-01T00:00:00.500Z", "2026-01-01T00:00:00.500Z"},
      {"2025-12-31T19:00:00.0015-05:00", "2026-01-01T00:00:00.001500Z"},
      {"2026-01-01T00:00:00.000000001Z", "2026-01-01T00:00:00.000000001Z"},
      {"2026-01-01T00:00:00.000000Z", "2026-01-01T00:00:00Z"},
  };
  for (const auto& s : stamps) {
    // The field is removed by the builder and put back right after the opening brace with the
    // stamp under test. Without the removal the reader would meet expires_at twice and report a
    // duplicate field.
    auto t = task_envelope_from_json(task_envelope_without("expires_at").insert(
        1, R"("expires_at":")" + std::string(s.read) + "\","));
    ASSERT_TRUE(t) << t.error();
    const std::string written = core::record_to_json(*t);
    EXPECT_NE(written.find(R"("expires_at":")" + std::string(s.written) + '"'), std::string::npos) << s.read;
  }
}

// The named entry points put their own prefix before the reader's message, and that text is what
// callers see.
TEST(GovernanceRecordJson, FailuresCarryTheReaderTextAndKeepNothing) {
  // An address is itself a record with one element in array form, so an empty array fails as
  // length 0 and not as a wrong type. The closing bracket is at column 18.
  auto role = role_envelope_from_json(R"({"role_address":[]})");
  ASSERT_FALSE(role);
  EXPECT_EQ(role.error(), "invalid role envelope JSON: invalid length 0, expected struct AddressWire with 1 element "
                          "at line 1 column 18");
  auto task = task_envelope_from_json(task_envelope_without("expires_at"));
  ASSERT_FALSE(task);
  // Only the start is compared, because the column depends on the length of the embedded envelope.
  EXPECT_TRUE(task.error().starts_with("invalid task envelope JSON: missing field `expires_at` at line 1 column "))
      << task.error();
  EXPECT_TRUE(role_envelope_from_json(role_envelope()));
}

// Shows that reading is more lenient than writing: either spelling is accepted, but one form comes
// out.
TEST(GovernanceRecordJson, ClearanceAndSnapshotForms) {
  auto c = core::record_from_json<RoleClearance>(
      R"({"role_id":"r","max_clearance":"TopSecret","compartments":["b","a","a"],"vetting_status":"Active",)"
      R"("nda_signed":true})");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->max_clearance, ClassificationLevel::TopSecret);
  // Compartments come back sorted and without repeats, so b, a, a is written as a, b. The
  // enumerations are written in lower case with underscores, and the absent granted_by becomes
  // null.
  EXPECT_EQ(core::record_to_json(*c),
            R"({"role_id":"r","max_clearance":"top_secret","compartments":["a","b"],"vetting_status":"active",)"
            R"("granted_by":null,"nda_signed":true})");

  EffectiveEnvelopeSnapshot snap;
  snap.envelope = small_envelope();
  // The first two bytes are then set to 0 and 255, the ends of the byte range, so a signed or
  // textual rendering would show up.
  snap.version_hash.fill(7);
  snap.version_hash[0] = 0;
  snap.version_hash[1] = 255;
  // Seconds since 1970 and nanoseconds: 120000000 ns is 0.12 s, written with three digits as .120.
  snap.computed_at = core::Timestamp{1767225600, 120000000};
  std::string expected_hash = "[0,255";
  // Indexes 2 to 31 add thirty sevens to the two values already there, 32 in all. The hash is
  // written as an array of decimal numbers, not as a hex string.
  for (int i = 2; i < 32; ++i) expected_hash += ",7";
  expected_hash += ']';
  EXPECT_EQ(snapshot_to_json(snap), R"({"envelope":)" + envelope_json() + R"(,"chain":[],"version_hash":)" +
                                        expected_hash + R"(,"computed_at":"2026-01-01T00:00:00.120Z"})");
  // The chain is filled only after the empty form has been checked. The address is parsed from its
  // short text but written in the segments form.
  snap.chain.push_back(*governance::Address::parse("D1-R1"));
  EXPECT_NE(snapshot_to_json(snap).find(R"("chain":[)" + std::string(kD1R1) + "]"), std::string::npos);
}

}  // namespace
}  // namespace rudivir::zelk

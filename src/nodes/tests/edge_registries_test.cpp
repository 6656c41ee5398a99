// The edge nodes that keep process-wide books: state machines, clusters, data entries and
// migrations. Each test uses ids of its own, since the registries outlive every node.
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/uuid.h"
#include "crypto/sha.h"
#include "nodes/tests/edge_test_support.h"

namespace rudivir::nodes {
namespace {

using core::Value;
using core::ValueMap;
using testing::err;
using testing::json;
using testing::json_map;
using testing::ok;

// Drives nodes whose state lives in process-wide registries, using nothing but their operations.
// Each ok() or err() call runs a new node object, so whatever one call sees of another has passed
// through a registry. The steps within a test therefore depend on their order, and list operations
// may also show entries made by other tests. One test runs transitions from several threads to
// check that a move is made as one step.
std::string str(const ValueMap& m, std::string_view key) {
  const Value* v = m.get(key);
  // Returns a copy, because callers pass a temporary map, as in str(ok(...), "migration_id"), and
  // a view would outlive it. A missing or non-string member gives text that shows up plainly in a
  // failed comparison.
  return v != nullptr && v->is_string() ? std::string(v->string_unchecked().view()) : std::string("<absent>");
}

TEST(EdgeStateMachine, DefineTransitionResetAcrossNodes) {
  constexpr const char* kSm = "EdgeStateMachineNode";
  // Non-string states and malformed transitions are skipped.
  EXPECT_EQ(ok(kSm, R"({"operation":"define","machine_id":"sm-1","states":["a","b",1,"c"],
                        "transitions":[{"from":"a"},"x",{"from":"a","to":"b"},{"from":"b","to":"b"}]})"),
            json_map(R"({"machine_id":"sm-1","current_state":"a","success":true,"message":"State machine defined successfully"})"));
  // Only a to b and b to b survived the define, so c is declared but not reachable from a. A
  // refused move is a normal result with success false, not an error, and it leaves the state as
  // it was.
  EXPECT_EQ(ok(kSm, R"({"operation":"transition","machine_id":"sm-1","target_state":"c"})"),
            json_map(R"({"machine_id":"sm-1","current_state":"a","success":false,
                         "message":"transition from 'a' to 'c' is not allowed"})"));
  // An undeclared state gets its own message, distinct from a declared one that has no transition.
  EXPECT_EQ(ok(kSm, R"({"operation":"transition","machine_id":"sm-1","target_state":"zz"})"),
            json_map(R"({"machine_id":"sm-1","current_state":"a","success":false,"message":"invalid target state: zz"})"));
  EXPECT_EQ(ok(kSm, R"({"operation":"transition","machine_id":"sm-1","target_state":"b"})"),
            json_map(R"({"machine_id":"sm-1","current_state":"b","previous_state":"a","success":true,
                         "message":"Transition successful"})"));
  // (b, b) allows staying.
  EXPECT_TRUE(*ok(kSm, R"({"operation":"transition","machine_id":"sm-1","target_state":"b"})").get("success")->as_bool());
  // Another node object (a new one per run) sees the same machine.
  EXPECT_EQ(ok(kSm, R"({"operation":"get_state","machine_id":"sm-1"})"),
            json_map(R"({"machine_id":"sm-1","current_state":"b","initial_state":"a","history":["a","b","b"],
                         "success":true,"message":"State retrieved successfully"})"));
  EXPECT_EQ(ok(kSm, R"({"operation":"reset","machine_id":"sm-1"})"),
            json_map(R"({"machine_id":"sm-1","current_state":"a","previous_state":"b","success":true,
                         "message":"State machine reset to initial state"})"));
  // Reset does not add to the history; it starts again with the initial state alone.
  EXPECT_EQ(*ok(kSm, R"({"operation":"get_state","machine_id":"sm-1"})").get("history"), json(R"(["a"])"));

  // No transitions: any declared state, the current one included; a redefinition starts afresh.
  ok(kSm, R"({"operation":"define","machine_id":"sm-1","states":["x","y"],"initial_state":"y"})");
  ok(kSm, R"({"operation":"transition","machine_id":"sm-1","target_state":"y"})");
  // The first y is the given initial_state, which takes precedence over x, the first in the list;
  // the second is the move from y to itself.
  EXPECT_EQ(*ok(kSm, R"({"operation":"get_state","machine_id":"sm-1"})").get("history"), json(R"(["y","y"])"));

  const auto machines = ok(kSm, R"({"operation":"list"})");
  // The list may hold machines from other tests, so only this test's id is looked for.
  EXPECT_NE(std::string(machines.get("machines")->debug()).find("\"sm-1\""), std::string::npos);
}

TEST(EdgeStateMachine, RefusedInputs) {
  constexpr const char* kSm = "EdgeStateMachineNode";
  // Leaving out non-strings can empty the list: [1,2] is refused as an empty array, while a bare
  // string is refused for its type. An unknown machine is an execution failure, unlike a refused
  // transition.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"operation":"Define"})", "invalid input 'operation': expected define, transition, get_state, reset, list, got Define"},
      {R"({"operation":"define","states":["a"]})", "missing required input: machine_id"},
      {R"({"operation":"define","machine_id":"m"})", "missing required input: states"},
      {R"({"operation":"define","machine_id":"m","states":"idle"})",
       "invalid input 'states': expected array of strings, got String(\"idle\")"},
      {R"({"operation":"define","machine_id":"m","states":[1,2]})",
       "invalid input 'states': expected non-empty array of states, got empty array"},
      {R"({"operation":"define","machine_id":"m","states":["idle","busy"],"initial_state":"off"})",
       "invalid input 'initial_state': expected one of: idle, busy, got off"},
      {R"({"operation":"transition"})", "missing required input: machine_id"},
      {R"({"operation":"transition","machine_id":"never-defined","target_state":"a"})",
       "node execution failed: state machine 'never-defined' not found"},
      {R"({"operation":"reset","machine_id":"never-defined"})", "node execution failed: state machine 'never-defined' not found"},
  };
  for (const auto& [inputs, message] : cases) EXPECT_EQ(err(kSm, inputs), message) << inputs;
}

TEST(EdgeStateMachine, ConcurrentTransitionsNeverInterleave) {
  constexpr const char* kSm = "EdgeStateMachineNode";
  // There are no transitions from a state to itself, so a second move to the same target must
  // fail. That is what makes the alternation check below meaningful.
  ok(kSm, R"({"operation":"define","machine_id":"sm-race","states":["a","b"],
              "transitions":[{"from":"a","to":"b"},{"from":"b","to":"a"}]})");
  std::vector<std::jthread> threads;
  std::atomic<int> moved{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Neighbouring threads start on opposite targets and each swaps at every step: thread 0
        // asks for b, a, b and thread 1 for a, b, a. Many of the 1600 attempts may be refused, and
        // only the accepted ones are counted.
        const char* target = (t + i) % 2 == 0 ? "b" : "a";
        auto out = testing::run_node(kSm, std::string(R"({"operation":"transition","machine_id":"sm-race","target_state":")") + target + "\"}");
        if (out && *out->get("success")->as_bool()) ++moved;
      }
    });
  }
  // Destroying a std::jthread joins it, so after this moved is final and no transition is still
  // running when the history is read.
  threads.clear();
  // Every successful move appended exactly one entry, and the history alternates.
  const auto history = ok(kSm, R"({"operation":"get_state","machine_id":"sm-race"})").get("history")->array_unchecked();
  // One entry more than the moves, for the initial state.
  ASSERT_EQ(history.size(), static_cast<std::size_t>(moved.load()) + 1);
  // If two threads had both seen a and both moved to b, two equal entries would stand side by
  // side.
  for (std::size_t i = 1; i < history.size(); ++i) EXPECT_NE(history[i], history[i - 1]);
}

TEST(EdgeCoordination, MembershipLeaderAndQuorum) {
  constexpr const char* kCo = "EdgeCoordinationNode";
  // The 3 is dropped as a non-string, but the second "alpha" is kept, so the cluster counts four
  // members.
  EXPECT_EQ(ok(kCo, R"({"operation":"create_cluster","cluster_id":"c1","members":["zeta","alpha",3,"Beta","alpha"]})"),
            json_map(R"({"cluster_id":"c1","members":["zeta","alpha","Beta","alpha"],"success":true,
                         "message":"Cluster created successfully"})"));
  // Joining again succeeds and adds nothing: the count stays at 4.
  EXPECT_EQ(ok(kCo, R"({"operation":"join","cluster_id":"c1","member_id":"zeta"})"),
            json_map(R"({"cluster_id":"c1","member_id":"zeta","member_count":4,"success":true,"message":"Member joined cluster"})"));
  // Capital letters sort first; the member order is kept.
  EXPECT_EQ(*ok(kCo, R"({"operation":"elect_leader","cluster_id":"c1"})").get("leader"), Value("Beta"));
  EXPECT_EQ(*ok(kCo, R"({"operation":"get_members","cluster_id":"c1"})").get("members"),
            json(R"(["zeta","alpha","Beta","alpha"])"));
  // Leaving removes every occurrence; the leader leaving clears the leader.
  EXPECT_EQ(*ok(kCo, R"({"operation":"leave","cluster_id":"c1","member_id":"alpha"})").get("member_count"), Value(2));
  // Removing both alphas took the count from 4 to 2; a stranger leaving is no error and changes
  // nothing.
  EXPECT_EQ(*ok(kCo, R"({"operation":"leave","cluster_id":"c1","member_id":"stranger"})").get("member_count"), Value(2));
  ok(kCo, R"({"operation":"leave","cluster_id":"c1","member_id":"Beta"})");
  // zeta is still a member, yet the leader is null: no new leader is chosen until elect_leader is
  // called again.
  EXPECT_EQ(ok(kCo, R"({"operation":"get_leader","cluster_id":"c1"})"),
            json_map(R"({"cluster_id":"c1","leader":null,"success":true,"message":"Leader retrieved"})"));

  ok(kCo, R"({"operation":"create_cluster","cluster_id":"c-empty"})");
  // Like a refused transition, an election without members is a result with success false, not an
  // error.
  EXPECT_EQ(ok(kCo, R"({"operation":"elect_leader","cluster_id":"c-empty"})"),
            json_map(R"({"cluster_id":"c-empty","success":false,"message":"Cannot elect leader: no members in cluster"})"));

  struct Quorum {
    const char* cluster;
    const char* config;
    const char* expected;
  };
  ok(kCo, R"({"operation":"create_cluster","cluster_id":"c3","members":["a","b","c"]})");
  ok(kCo, R"({"operation":"create_cluster","cluster_id":"c4","members":["a","b","c","d"]})");
  // The expected numbers fit members times fraction, rounded up, with 0.5 as the default: 3 gives
  // 1.5 and so 2, 4 gives 2, and 4 at 1.5 gives 6, more than there are. An empty cluster needs 0
  // but still has no quorum.
  const Quorum quorums[] = {
      {"c-empty", "{}", R"({"has_quorum":false,"total_members":0,"quorum_needed":0,"message":"Cluster does NOT have quorum"})"},
      {"c3", "{}", R"({"has_quorum":true,"total_members":3,"quorum_needed":2,"message":"Cluster has quorum"})"},
      {"c4", R"({"quorum_fraction":1.5})", R"({"has_quorum":false,"total_members":4,"quorum_needed":6,"message":"Cluster does NOT have quorum"})"},
      // An Integer fraction is ignored.
      {"c4", R"({"quorum_fraction":1})", R"({"has_quorum":true,"total_members":4,"quorum_needed":2,"message":"Cluster has quorum"})"},
  };
  for (const Quorum& q : quorums) {
    // The rows hold only what varies; the id and success are added here so that the whole map can
    // be compared.
    ValueMap want = json_map(q.expected);
    want.insert("cluster_id", Value(q.cluster));
    want.insert("success", Value(true));
    EXPECT_EQ(ok(kCo, std::string(R"({"operation":"check_quorum","cluster_id":")") + q.cluster + "\"}", q.config), want)
        << q.cluster << q.config;
  }
  EXPECT_EQ(err(kCo, R"({"operation":"join","cluster_id":"nowhere","member_id":"a"})"),
            "node execution failed: cluster 'nowhere' not found");
  EXPECT_EQ(err(kCo, R"({"operation":"join","cluster_id":"c3"})"), "missing required input: member_id");
}

TEST(EdgeData, VersionsHashesSyncAndDiff) {
  constexpr const char* kData = "EdgeDataNode";
  ValueMap stored = ok(kData, R"({"operation":"store","key":"d1"})");
  // Data that is not given is stored as null, and the hash is taken over its JSON text, the four
  // characters of null.
  EXPECT_EQ(str(stored, "hash"), crypto::sha256_hex(std::string_view("null")));
  EXPECT_EQ(*ok(kData, R"({"operation":"retrieve","key":"d1"})").get("data"), Value());

  // Members in any order hash alike; the hashed text is compact with sorted keys.
  ValueMap a = ok(kData, R"({"operation":"store","key":"d1","data":{"b":[1,2.5,"x\u0001"],"a":true}})");
  EXPECT_EQ(*a.get("version"), Value(2));
  EXPECT_EQ(str(a, "hash"), crypto::sha256_hex(std::string_view(R"({"a":true,"b":[1,2.5,"x\u0001"]})")));
  ValueMap b = ok(kData, R"({"operation":"store","key":"d2","data":{"a":true,"b":[1,2.5,"x\u0001"]}})");
  EXPECT_EQ(str(a, "hash"), str(b, "hash"));
  // Storing equal data still raises the version: it counts writes, not changes.
  EXPECT_EQ(*ok(kData, R"({"operation":"store","key":"d1","data":{"a":true,"b":[1,2.5,"x\u0001"]}})").get("version"), Value(3));
  ValueMap diff = ok(kData, R"({"operation":"diff","source_key":"d1","target_key":"d2"})");
  // Identical refers to the data alone, since the versions are 3 and 1.
  EXPECT_EQ(*diff.get("identical"), Value(true));
  EXPECT_EQ(str(diff, "message"), "Data entries are identical");
  EXPECT_EQ(*diff.get("diff")->object_unchecked().get("source_version"), Value(3));
  EXPECT_EQ(*diff.get("diff")->object_unchecked().get("target_version"), Value(1));

  // Bytes come back as their base64 text, a NaN as null.
  ValueMap bytes_in;
  bytes_in.insert("operation", Value("store"));
  bytes_in.insert("key", Value("d-bytes"));
  // Built by hand because JSON text can carry neither bytes nor a NaN.
  bytes_in.insert("data", Value(core::ValueArray{Value::from_bytes(std::string_view("hi")), Value(std::nan(""))}));
  ASSERT_TRUE(testing::run_node(kData, {}, std::move(bytes_in)).has_value());
  EXPECT_EQ(*ok(kData, R"({"operation":"retrieve","key":"d-bytes"})").get("data"), json(R"(["aGk=",null])"));
  // Validation passes for the converted entry, so its hash agrees with the form in which it is
  // kept.
  EXPECT_EQ(*ok(kData, R"({"operation":"validate","key":"d-bytes"})").get("valid"), Value(true));

  // Sync takes the target's version + 1, never the source's.
  ok(kData, R"({"operation":"sync","source_key":"d1","target_key":"d2"})");
  EXPECT_EQ(*ok(kData, R"({"operation":"retrieve","key":"d2"})").get("version"), Value(2));
  ok(kData, R"({"operation":"sync","source_key":"d1","target_key":"d-new"})");
  // A target that did not exist starts at 1, although the source is at version 3.
  EXPECT_EQ(*ok(kData, R"({"operation":"retrieve","key":"d-new"})").get("version"), Value(1));

  EXPECT_EQ(ok(kData, R"({"operation":"delete","key":"d-new"})"),
            json_map(R"({"success":true,"message":"Deleted key 'd-new'"})"));
  // Deleting a missing key is a result with success false, whereas retrieve and validate report a
  // missing key as an error.
  EXPECT_EQ(ok(kData, R"({"operation":"delete","key":"d-new"})"),
            json_map(R"({"success":false,"message":"Key 'd-new' not found"})"));
  // The delete also dropped the version count, so the key begins at 1 again.
  EXPECT_EQ(*ok(kData, R"({"operation":"store","key":"d-new","data":1})").get("version"), Value(1));

  // Operations with two keys say which side was not found, source or target.
  const std::pair<const char*, const char*> errors[] = {
      {R"({"operation":"retrieve","key":"d-none"})", "node execution failed: key 'd-none' not found"},
      {R"({"operation":"validate","key":"d-none"})", "node execution failed: key 'd-none' not found"},
      {R"({"operation":"diff","source_key":"d1","target_key":"d-none"})", "node execution failed: target key 'd-none' not found"},
      {R"({"operation":"sync","source_key":"d-none","target_key":"d1"})", "node execution failed: source key 'd-none' not found"},
      {R"({"operation":"sync","source_key":"d1"})", "missing required input: target_key"},
      {R"({"operation":"store"})", "missing required input: key"},
      {R"({"operation":"get"})", "invalid input 'operation': expected store, retrieve, delete, sync, validate, diff, list, got get"},
  };
  for (const auto& [inputs, message] : errors) EXPECT_EQ(err(kData, inputs), message) << inputs;
}

TEST(EdgeMigration, PhasesByStrategy) {
  constexpr const char* kMig = "EdgeMigrationNode";
  ValueMap planned = ok(kMig, R"({"operation":"plan","source":"edge-a","target":"edge-b","strategy":"cold","canary_percent":150})");
  const std::string id = str(planned, "migration_id");
  ASSERT_TRUE(core::Uuid::parse(id).has_value());
  // The id is random, so only its form can be checked: a UUID of version 4.
  EXPECT_EQ(core::Uuid::parse(id)->version(), 4u);
  EXPECT_EQ(*planned.get("state"), Value("planned"));
  // Ends the JSON object that each call below leaves open after its operation, which is why it
  // starts with a comma and closes the brace.
  const std::string with_id = R"(,"migration_id":")" + id + "\"}";
  // The phases of the cold strategy after planned, one for each advance; the order of this list is
  // what is tested.
  for (const char* expected : {"in_progress", "source_stopped", "transferring", "validating", "completed"}) {
    ValueMap step = ok(kMig, R"({"operation":"advance")" + with_id);
    EXPECT_EQ(*step.get("state"), Value(expected));
    EXPECT_EQ(str(step, "message"), std::string("Advanced to ") + expected);
  }
  EXPECT_EQ(ok(kMig, R"({"operation":"advance")" + with_id),
            json_map((R"({"state":"completed","success":false,"message":"Cannot advance from state 'completed'","migration_id":")" + id + "\"}").c_str()));
  // A completed migration can be neither advanced nor rolled back, and both come back as results,
  // not errors.
  EXPECT_EQ(*ok(kMig, R"({"operation":"rollback")" + with_id).get("success"), Value(false));
  ValueMap status = ok(kMig, R"({"operation":"status")" + with_id);
  // 150 is brought down to the upper limit of 100, and it is kept even though the strategy is
  // cold.
  EXPECT_EQ(*status.get("canary_percent"), Value(100));
  EXPECT_EQ(*status.get("strategy"), Value("cold"));
  // The planned state and the five advances make six entries; the refused advance and rollback
  // left none.
  EXPECT_EQ(*status.get("history"),
            json(R"(["planned","in_progress","source_stopped","transferring","validating","completed"])"));

  // advance from planned does what start does; rollback then complete.
  const std::string other = str(ok(kMig, R"({"operation":"plan","source":"","target":"b","canary_percent":-5})"), "migration_id");
  const std::string with_other = R"(,"migration_id":")" + other + "\"}";
  EXPECT_EQ(str(ok(kMig, R"({"operation":"advance")" + with_other), "previous_state"), "planned");
  // Start is refused once the migration is under way, here after an advance had already moved it
  // out of planned.
  EXPECT_EQ(str(ok(kMig, R"({"operation":"start")" + with_other), "message"), "Cannot start migration in state 'in_progress'");
  ok(kMig, R"({"operation":"rollback")" + with_other);
  ok(kMig, R"({"operation":"complete")" + with_other);
  ValueMap other_status = ok(kMig, R"({"operation":"status")" + with_other);
  // Complete is accepted after a rollback, and the refused start has left no entry.
  EXPECT_EQ(*other_status.get("history"), json(R"(["planned","in_progress","rolled_back","completed"])"));
  // -5 is raised to 0, the lower limit. The same plan also shows that an empty source counts as
  // given.
  EXPECT_EQ(*other_status.get("canary_percent"), Value(0));
  EXPECT_EQ(*other_status.get("strategy"), Value("live"));

  ValueMap listed = ok(kMig, R"({"operation":"list"})");
  // At least two, as other tests in the process may have planned migrations too.
  EXPECT_GE(*listed.get("count")->as_integer(), 2);
  EXPECT_NE(listed.get("migrations")->debug().find(id), std::string::npos);

  const std::pair<const char*, const char*> errors[] = {
      {R"({"operation":"plan"})", "missing required input: source"},
      {R"({"operation":"plan","source":"a","target":"b","strategy":"Live"})",
       "invalid input 'strategy': expected live, cold, blue_green, canary, got Live"},
      {R"({"operation":"status","migration_id":"nope"})", "node execution failed: migration 'nope' not found"},
      {R"({"operation":"complete"})", "missing required input: migration_id"},
  };
  for (const auto& [inputs, message] : errors) EXPECT_EQ(err(kMig, inputs), message) << inputs;
  // A Float canary percent and an Integer strategy count as not given.
  ValueMap defaults = ok(kMig, R"({"operation":"plan","source":"a","target":"b","strategy":3,"canary_percent":25.0})");
  EXPECT_EQ(*defaults.get("strategy"), Value("live"));
  // 25.0 is a Float, so it is passed over for the default of 10 and not converted to 25.
  EXPECT_EQ(*ok(kMig, R"({"operation":"status","migration_id":")" + str(defaults, "migration_id") + "\"}").get("canary_percent"),
            Value(10));
}

}  // namespace
}  // namespace rudivir::nodes

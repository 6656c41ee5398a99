// The distillation pass and the legibility judge over the FIFO mock client, and once over
// the real HTTP client against a loopback provider double, checking the exact request.
#include "distill/pass.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "distill/tests/loopback_provider.h"
#include "http/tests/queued_server.h"
#include "morvel/llm/client.h"
#include "morvel/llm/distill.h"
#include "test_support/run.h"

namespace rudivir::distill {
namespace {

using test_support::run;

// One scripted model client for one test. The mock is shared with the client inside `context`, so
// a test can still read `call_count()` and `last_prompt()` after the pass has run.
struct Mocked {
  std::shared_ptr<morvel::MockLlmProvider> mock = std::make_shared<morvel::MockLlmProvider>();
  PassContext context;
  // Replies come out in the order they are queued, one per model call. A test must therefore list
  // them in call order: a document's distillation reply first, then its judge reply if the judge
  // is on.
  explicit Mocked(std::vector<std::string> replies) {
    for (auto& r : replies) mock->add_response(std::move(r));
    context = {std::make_shared<morvel::LlmClient>(morvel::LlmClient::with_mock(mock)), "mock-distill"};
  }
};

// Drives the coroutine to its end on the test's own thread, so mock counters can be read as soon
// as this returns. The default config leaves the legibility judge off.
std::expected<DistillOutcome, DistillError> pass(Mocked& m, std::vector<SourceDoc> docs, DistillConfig config = {}) {
  return run(run_distill_pass(m.context, std::move(docs), config));
}

// The offsets used in the replies below index these bytes: "Hello" is [0, 5), the space is byte 5
// and "world" is [6, 11). An end of 11 is therefore the last valid one.
const SourceDoc kGuide{"guide.md", "docs/guide.md", "Hello world"};  // 11 bytes

// The reply queue is empty as well, so the outcome must come from the early path alone: a default
// outcome whose JSON still lists each section, with zero coverage counters.
TEST(DistillPass, NoDocumentsNoCall) {
  Mocked m({});
  auto out = pass(m, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(m.mock->call_count(), 0u);
  EXPECT_EQ(*out, DistillOutcome{});
  EXPECT_EQ(outcome_json(*out),
            R"({"artifacts":[],"specs":[],"chunks":[],"descriptions":[],"anchors":[],)"
            R"("coverage":{"distilled_clusters":0,"fallback_chunked_clusters":0,"boilerplate_dropped_spans":0}})");
}

TEST(DistillPass, MaterialisesClustersWithIdsAnchorsAndCoverage) {
  // The object sits between chatter and a code fence and carries an unknown `extra` key. Both must
  // be tolerated: the pass cuts the object out of the text and ignores keys it does not use.
  Mocked m({"Sure! ```json\n"
            R"({"clusters":[{"description":"Greeting","anchor":"§ Intro","chunks":[{"start":0,"end":5},{"start":6,"end":11}]},)"
            R"({"description":"World","anchor":"§ Intro","chunks":[{"start":6,"end":11}]}],)"
            R"("boilerplate":[{"start":0,"end":11}],"extra":1})"
            "\n``` done"});
  auto out = pass(m, {kGuide});
  ASSERT_TRUE(out) << out.error().fmt();
  ASSERT_EQ(out->chunks.size(), 3u);
  // A chunk id is source id, "distilled", cluster index, chunk index. The chunk index restarts in
  // each cluster, which is why the third chunk is `1::0` and not `1::2`.
  EXPECT_EQ(out->chunks[0].chunk_id, "guide.md::distilled::0::0");
  EXPECT_EQ(out->chunks[1].chunk_id, "guide.md::distilled::0::1");
  EXPECT_EQ(out->chunks[2].chunk_id, "guide.md::distilled::1::0");
  // The span is kept as byte offsets into the source. Chunks 1 and 2 both cover [6, 11), so two
  // clusters may share the same text without being merged.
  EXPECT_EQ(out->chunks[1].source_ref, (SourceRef{"guide.md", "docs/guide.md", {6, 11}}));
  EXPECT_EQ(out->chunks[0].anchors, (std::vector<AnchorRef>{{"§ Intro", AnchorOrigin::Distilled}}));
  ASSERT_EQ(out->descriptions.size(), 2u);
  EXPECT_EQ(out->descriptions[0].cluster_id, "guide.md::cluster::0");
  // The description refers to its chunks by id and in reply order, which ties cluster 0 to exactly
  // its own two chunks.
  EXPECT_EQ(out->descriptions[0].chunk_refs,
            (std::vector<std::string>{"guide.md::distilled::0::0", "guide.md::distilled::0::1"}));
  // Equal anchors of two clusters stay two entries.
  EXPECT_EQ(out->anchors.size(), 2u);
  // Two distilled clusters, no fallback-chunked ones and one boilerplate span. The boilerplate [0,
  // 11) overlaps the chunks completely, yet it neither removes them nor causes a refusal.
  EXPECT_EQ(out->coverage, (DistillCoverage{2, 0, 1}));
  // The request the mock saw: the user message only.
  EXPECT_EQ(m.mock->last_prompt(), "Source id: guide.md\nLocator: docs/guide.md\n---\nHello world");
}

TEST(DistillPass, RefusalsEndThePass) {
  struct Case {
    std::string reply;
    std::string message;
  };
  // The second reply has both braces, but the closing one comes first, so there is no object to
  // cut out. The span rows then probe the edges for 11 bytes: end 12 is one too far, and [11, 11)
  // is within the length but empty. The last row shows that boilerplate spans are checked too,
  // even when there are no clusters.
  const std::vector<Case> cases = {
      {"no object here", "distillation pass failed: LLM response contained no JSON object"},
      {"} then {", "distillation pass failed: LLM response contained no JSON object"},
      {R"({"clusters":[{"description":"d","anchor":"a","chunks":[{"start":0,"end":12}]}]})",
       "distillation pass failed: span [0, 12) for source 'guide.md' exceeds content length 11"},
      {R"({"clusters":[{"description":"d","anchor":"a","chunks":[{"start":11,"end":11}]}]})",
       "distillation pass failed: invalid span [11, 11) for source 'guide.md': start must be < end"},
      {R"({"clusters":[{"description":"d","anchor":"a","chunks":[]}],"boilerplate":[{"start":0,"end":1}]})",
       "distillation pass failed: cluster 0 of source 'guide.md' has no backing chunk (\u00a74 unbacked anchor)"},
      {R"({"clusters":[],"boilerplate":[{"start":3,"end":2}]})",
       "distillation pass failed: invalid span [3, 2) for source 'guide.md': start must be < end"},
  };
  for (const auto& c : cases) {
    // A fresh mock for each case keeps an unused reply from leaking into the next one.
    Mocked m({c.reply});
    auto out = pass(m, {kGuide});
    ASSERT_FALSE(out) << c.reply;
    EXPECT_EQ(out.error().fmt(), c.message) << c.reply;
  }
  // Shape errors carry the reader's text after the fixed prefix.
  for (const char* reply : {R"({"boilerplate":[]})", R"({"clusters":[{"description":"d","anchor":"a","chunks":[{"start":-1,"end":2}]}]})",
                            R"({"clusters":[],"clusters":[]})", R"({"clusters":[]} x })"}) {
    // The four replies are a missing `clusters`, a negative offset, a duplicate key, and an object
    // followed by `x }`. In the last one the text is not cut at the first complete object: the
    // later closing brace pulls the trailing text in, and parsing fails.
    Mocked m({reply});
    auto out = pass(m, {kGuide});
    ASSERT_FALSE(out) << reply;
    // Just the prefix is compared, because the rest is the JSON reader's own wording and differs
    // from reply to reply.
    EXPECT_TRUE(out.error().fmt().starts_with(
        "distillation pass failed: distillation response was not the expected JSON: "))
        << out.error().fmt();
  }
}

TEST(DistillPass, Utf8BoundariesAndWholeSpans) {
  // Offsets count bytes, not characters. The text is 2 bytes long, so offset 1 is inside the
  // length but between the two bytes of the character.
  const SourceDoc two_byte{"guide.md", "", "\xC3\xA9"};  // one two-byte character
  Mocked bad({R"({"clusters":[{"description":"d","anchor":"a","chunks":[{"start":0,"end":1}]}]})"});
  auto refused = pass(bad, {two_byte});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(), "distillation pass failed: span [0, 1) for source 'guide.md' is not on a UTF-8 char boundary");
  // Ending at 2 covers the whole character, so the same document passes.
  Mocked good({R"({"clusters":[{"description":"d","anchor":"a","chunks":[{"start":0,"end":2}]}]})"});
  ASSERT_TRUE(pass(good, {two_byte}));
  // The empty locator still has its line.
  EXPECT_EQ(good.mock->last_prompt(), "Source id: guide.md\nLocator: \n---\n\xC3\xA9");
}

TEST(DistillPass, SecondDocumentFailureDropsEverything) {
  // Each document costs one call. The first reply is valid for `kGuide`, so the failure can come
  // only from the second document, and the caller gets an error and no partial outcome.
  Mocked m({R"({"clusters":[{"description":"d","anchor":"a","chunks":[{"start":0,"end":5}]}]})", "not json"});
  auto out = pass(m, {kGuide, SourceDoc{"b.md", "", "xx"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(m.mock->call_count(), 2u);
}

TEST(LegibilityJudge, GatesEachDocumentsDescriptions) {
  // This reply holds two clusters, so the judge has to give exactly two verdicts, matched to the
  // descriptions by position.
  const std::string one_cluster = R"({"clusters":[{"description":"Plain A","anchor":"a","chunks":[{"start":0,"end":5}]},)"
                                  R"({"description":"Plain B","anchor":"a","chunks":[{"start":6,"end":11}]}]})";
  DistillConfig judged;
  judged.require_legible_descriptions = true;
  {
    // The queue order is distillation, then judge. `last_prompt()` is therefore the judge's
    // prompt, with descriptions numbered from 0. A `reason` beside a positive verdict is accepted.
    Mocked m({one_cluster, R"({"verdicts":[{"legible":true},{"legible":true,"reason":"ok"}]})"});
    ASSERT_TRUE(pass(m, {kGuide}, judged));
    EXPECT_EQ(m.mock->last_prompt(), "Descriptions to judge (in order):\n0. Plain A\n1. Plain B\n");
  }
  {
    // Verdicts carry no description id, so a surplus one leaves the pairing in doubt. Three for
    // two is refused even though each says legible.
    Mocked m({one_cluster, R"({"verdicts":[{"legible":true},{"legible":true},{"legible":true}]})"});
    auto out = pass(m, {kGuide}, judged);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().fmt(),
              "distillation pass failed: legibility judge for source 'guide.md' returned 3 verdicts for 2 descriptions");
  }
  {
    // One negative verdict is enough to end the pass. It has its own error kind, so a caller can
    // tell it from a malformed judge reply.
    Mocked m({one_cluster, R"({"verdicts":[{"legible":true},{"legible":false}]})"});
    auto out = pass(m, {kGuide}, judged);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), DistillError::Kind::IllegibleDescription);
    EXPECT_EQ(out.error().fmt(), "cluster description failed the plain-language legibility gate");
  }
  {
    // A verdict without `legible` is an error of form; it is not read as either true or false.
    Mocked m({one_cluster, R"({"verdicts":[{"reason":"no legible"},{"legible":true}]})"});
    auto out = pass(m, {kGuide}, judged);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().fmt().starts_with(
        "distillation pass failed: legibility-judge response was not the expected JSON: missing field `legible`"))
        << out.error().fmt();
  }
  {
    // Off: no judge call, whatever follows in the queue. No clusters: never judged.
    Mocked m({one_cluster, R"({"clusters":[]})"});
    // The first pass takes the first reply and leaves the second queued. The judged pass then
    // receives `{"clusters":[]}`, and the count rises by one, not two, because there is no
    // description to judge.
    ASSERT_TRUE(pass(m, {kGuide}));
    EXPECT_EQ(m.mock->call_count(), 1u);
    ASSERT_TRUE(pass(m, {kGuide}, judged));
    EXPECT_EQ(m.mock->call_count(), 2u);
  }
}

// The real client against a loopback double of the provider.
class LiveProvider : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so the tests can use `context_` without checking the
  // client again.
  void SetUp() override {
    auto client = testing::loopback_client(server_);
    ASSERT_TRUE(client);
    context_ = {std::move(client), "gpt-test"};
  }
  // The override is an environment variable of the whole process. Left set, it would send later
  // tests' clients to a server that is gone. googletest runs this even when `SetUp` failed.
  void TearDown() override { testing::forget_loopback_provider(); }

  static http::testing::ServerReply completion(std::string_view content) {
    return testing::completion_reply(content);
  }

  // Exactly model, the system prompt and one user message, seed 42 and a JSON-object reply.
  static void expect_wire(const http::testing::ServerRequest& request, std::string_view system,
                          std::string_view user) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/chat/completions");
    auto body = core::read_json_value_map(request.body);
    ASSERT_TRUE(body) << request.body;
    // Comparing the complete key list makes an added field fail as surely as a missing one, which
    // checking single fields would not do.
    std::vector<std::string> keys;
    for (const auto& [k, v] : *body) keys.emplace_back(k.view());
    EXPECT_EQ(keys, (std::vector<std::string>{"messages", "model", "response_format", "seed"})) << request.body;
    EXPECT_EQ(*body->get("model"), core::Value("gpt-test"));
    EXPECT_EQ(*body->get("seed"), core::Value(std::int64_t{42}));
    EXPECT_EQ(core::to_json(*body->get("response_format")), R"({"type":"json_object"})");
    const auto* messages = body->get("messages")->as_array();
    ASSERT_EQ(messages->size(), 2u) << request.body;
    // The expected message is parsed and written again by the same JSON code as the actual one.
    // Differences in spacing or escaping then cancel out, and just the role and content are
    // compared.
    EXPECT_EQ(core::to_json((*messages)[0]), core::to_json(*core::read_json_value(
                                                 "{\"role\":\"system\",\"content\":" + core::to_json(core::Value(system)) + "}")));
    EXPECT_EQ(core::to_json((*messages)[1]), core::to_json(*core::read_json_value(
                                                 "{\"role\":\"user\",\"content\":" + core::to_json(core::Value(user)) + "}")));
  }

  // Starts with no queued replies; each test supplies its own through `answer()`. It is declared
  // before `context_`, so the context's client reference is released before the server is
  // destroyed.
  http::testing::QueuedServer server_{{}};
  PassContext context_;
};

TEST_F(LiveProvider, PassAndJudgeSendTheExactRequests) {
  // Pins the prompts' byte lengths. `expect_wire` compares the request with the same constants, so
  // it would not notice an edit to the prompt text itself.
  ASSERT_EQ(kDistillSystemPrompt.size(), 913u);
  ASSERT_EQ(kLegibilityJudgeSystemPrompt.size(), 453u);
  // First the reply for the distillation call, then the one for the judge; the two requests are
  // checked in that same order.
  server_.answer({completion(R"({"clusters":[{"description":"Plain","anchor":"§ Intro","chunks":[{"start":0,"end":5}]}]})"),
                  completion(R"({"verdicts":[{"legible":true}]})")});
  DistillConfig judged;
  judged.require_legible_descriptions = true;
  auto out = run(run_distill_pass(context_, {kGuide}, judged));
  ASSERT_TRUE(out) << out.error().fmt();
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  expect_wire(requests[0], kDistillSystemPrompt, "Source id: guide.md\nLocator: docs/guide.md\n---\nHello world");
  expect_wire(requests[1], kLegibilityJudgeSystemPrompt, "Descriptions to judge (in order):\n0. Plain\n");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test-secret");
}

TEST_F(LiveProvider, ClientFailuresArePrefixedAndCarryNoKey) {
  // The double repeats the key in its error body, as a provider might, so the key really does
  // travel back into the client's failure path.
  server_.answer({{401, {{"Content-Type", "application/json"}}, R"({"error":{"message":"bad key sk-test-secret"}})"}});
  // Must be in place before the pass runs, since the warning is logged during the call.
  core::ScopedLogCapture capture(core::LogLevel::Warn);
  auto out = run(run_distill_pass(context_, {kGuide}, {}));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().fmt().starts_with("distillation pass failed: distillation LLM call failed: ")) << out.error().fmt();
  EXPECT_EQ(out.error().fmt().find("sk-test-secret"), std::string::npos) << out.error().fmt();
  // The client's own warning about the failed call holds the echoed body too.
  bool saw_chat_error = false;
  // The key is looked for in each captured event name, and for the chat error in its `error` field
  // as well, where the echoed body would show up.
  for (const auto& event : capture.events()) {
    EXPECT_EQ(event.event.find("sk-test-secret"), std::string::npos) << event.event;
    if (event.event != "morvel.chat.error") continue;
    saw_chat_error = true;
    EXPECT_EQ(event.field("error").find("sk-test-secret"), std::string::npos) << event.field("error");
  }
  // Without this the loop would also pass when nothing had been logged, and the check for the key
  // would prove nothing.
  EXPECT_TRUE(saw_chat_error);
}

}  // namespace
}  // namespace rudivir::distill
